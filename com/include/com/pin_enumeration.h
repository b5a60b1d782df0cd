// Walking a filter's pins through IEnumPins: the one loop that the graph, the
// program and the plugin share.
#pragma once

#include <type_traits>
#include <utility>

#include "com/com_ptr.h"
#include "runtime/dshow_interfaces.h"

// Calls `visit(pin)` for each pin of `filter`, in the filter's order; a visit
// that returns bool stops the walk by returning false. The pin is borrowed for
// the call (keep a ComPtr to hold it longer). Returns the failure that ended
// the walk early (EnumPins or Next failed, or EnumPins handed out no
// enumerator: E_POINTER), after visiting the pins seen before it; S_OK when
// every pin was visited or the visit stopped. An enumerator that says S_OK
// but hands out no pin ends the walk like the end of the list.
template <class Visit>
HRESULT ForEachPin(IBaseFilter* filter, Visit&& visit) {
  ComPtr<IEnumPins> pins;
  const HRESULT listed = filter->EnumPins(pins.Receive());
  if (FAILED(listed)) return listed;
  if (!pins) return E_POINTER;
  for (;;) {
    ComPtr<IPin> pin;
    ULONG fetched = 0;
    const HRESULT next = pins->Next(1, pin.Receive(), &fetched);
    if (FAILED(next)) return next;
    if (next != S_OK || fetched != 1 || !pin) return S_OK;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, IPin*>, bool>) {
      if (!visit(pin.Get())) return S_OK;
    } else {
      visit(pin.Get());
    }
  }
}

// The same walk over the pins that tell their direction, calling
// `visit(pin, direction)`; a pin whose QueryDirection fails is skipped.
template <class Visit>
HRESULT ForEachPinWithDirection(IBaseFilter* filter, Visit&& visit) {
  return ForEachPin(filter, [&visit](IPin* pin) {
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (FAILED(pin->QueryDirection(&direction))) return true;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, IPin*, PIN_DIRECTION>, bool>) {
      return visit(pin, direction);
    } else {
      visit(pin, direction);
      return true;
    }
  });
}
