// What the filter base and the enumerators need of a pin. The pin base
// implements it; the filter core sees nothing else of the pins, so it does
// not depend on the pin layer above it.
#pragma once

#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

class FilterPin {
 public:
  FilterPin(const FilterPin&) = delete;
  FilterPin& operator=(const FilterPin&) = delete;

  // The pin's IPin; no reference is added.
  virtual IPin* PinInterface() = 0;
  // The pin has a peer. Read under the filter's lock for a stable answer.
  virtual bool IsConnected() const = 0;
  // Called by the filter, under the filter lock, for a connected pin when
  // the filter leaves State_Stopped; a failure stops the state change.
  virtual HRESULT Activate() = 0;
  // Called by the filter's Run, under the filter lock, for a connected pin
  // with the run's start time; a failure stops the Run.
  virtual HRESULT OnRun(REFERENCE_TIME start) = 0;
  // The version of the pin's media-type list, compared by the media type
  // enumerator. Any thread, no lock.
  virtual LONG MediaTypeVersion() = 0;
  // Fills `type` (a default record) with the pin's preferred type at
  // `position` and returns S_OK; anything else ends the enumeration there.
  // Any thread, no lock.
  virtual HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) = 0;

 protected:
  FilterPin() = default;
  // Not deleted through this interface: the filter owns its pins by their
  // own classes.
  ~FilterPin() = default;
};
