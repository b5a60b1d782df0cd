// The abstract base of every pin: identity, fields and the hooks through
// which the filter and the enumerators drive a pin.
//
// A pin has no reference count of its own: AddRef and Release on any of its
// interfaces act on the owning filter, which creates the pin and deletes it
// in its destructor. The IPin and IQualityControl methods are supplied by the
// connection protocol and by the concrete pins.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "filter_core/filter_base.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

class PinBase : public ComObjectBase,
                public OwnerForwarding<IPin, PinBase>,
                public OwnerForwarding<IQualityControl, PinBase> {
 public:
  // The pin is its own owner (never aggregated). A display name that cannot
  // be copied leaves the pin nameless; construction cannot fail.
  PinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName, PIN_DIRECTION pinDirection)
      : ComObjectBase(nullptr), direction(pinDirection), pinLock(filterLock), owningFilter(filter) {
    if (displayName != nullptr) {
      const size_t units = WideStringLength(displayName) + 1;
      pinName.reset(new (std::nothrow) WCHAR[units]);
      if (pinName) std::memcpy(pinName.get(), displayName, units * sizeof(WCHAR));
    }
  }
  // Destroyed only while unconnected (a peer holds a reference on the
  // filter), so `connectedPeer` is empty here. `connectionType` frees its own
  // format block and pUnk.
  ~PinBase() override = default;
  PinBase(const PinBase&) = delete;
  PinBase& operator=(const PinBase&) = delete;

  // Virtual operations, in this order.

  // IPin and IQualityControl; everything else goes to ComObjectBase.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IPin) return ReturnInterface(static_cast<IPin*>(this), out);
    if (riid == IID_IQualityControl) return ReturnInterface(static_cast<IQualityControl*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  // The pin's count is the filter's; the pin's own `referenceCount` stays 0.
  ULONG STDMETHODCALLTYPE InnerAddRef() override { return owningFilter->BaseFilterInterface()->AddRef(); }
  ULONG STDMETHODCALLTYPE InnerRelease() override { return owningFilter->BaseFilterInterface()->Release(); }

  // Optional. The version of the pin's media-type list, compared by the
  // media type enumerator; the default returns `typeVersion`. Any thread, no
  // lock.
  virtual LONG MediaTypeVersion() { return typeVersion; }
  // Optional. Called by the filter, under the filter lock, for a connected
  // pin when the filter leaves State_Stopped; a failure stops the state
  // change. Default: S_OK.
  virtual HRESULT Activate() { return S_OK; }
  // Required. Called by the filter's Stop under the filter lock.
  virtual HRESULT Deactivate() = 0;
  // Optional. Called by the filter's Run, under the filter lock, for a
  // connected pin with the run's start time; a failure stops the Run.
  // Default: S_OK.
  virtual HRESULT OnRun(REFERENCE_TIME start) {
    static_cast<void>(start);
    return S_OK;
  }
  // Required. S_OK accepts `type`; anything else rejects it. Must not keep
  // the pointer.
  virtual HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) = 0;
  // Optional. Takes the agreed type; the default deep-copies it into
  // `connectionType` (E_OUTOFMEMORY when the format block cannot be
  // allocated). Called under `pinLock`.
  virtual HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) { return connectionType.AssignFrom(*type); }
  // Optional. Checks a prospective peer; the default refuses a peer of this
  // pin's own direction (VFW_E_INVALID_DIRECTION). Called under `pinLock`.
  virtual HRESULT VetPeer(IPin* peer) {
    PIN_DIRECTION peerDirection = direction == PINDIR_INPUT ? PINDIR_OUTPUT : PINDIR_INPUT;
    // The call's result is not examined: a peer that writes nothing passes.
    static_cast<void>(peer->QueryDirection(&peerDirection));
    return peerDirection == direction ? VFW_E_INVALID_DIRECTION : S_OK;
  }
  // Required. Undoes what VetPeer, AdoptMediaType and FinishConnection set
  // up; harmless when there is nothing to release. Called under `pinLock`.
  virtual HRESULT ReleaseConnection() = 0;
  // Optional. The last step of a connection; a failure undoes it. Default:
  // S_OK. Called under `pinLock`.
  virtual HRESULT FinishConnection(IPin* peer) {
    static_cast<void>(peer);
    return S_OK;
  }
  // Optional. Fills `type` (a default record) with the pin's preferred type
  // at `position` and returns S_OK; anything else ends the enumeration there.
  // Default: E_UNEXPECTED. Any thread, no lock.
  virtual HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) {
    static_cast<void>(position);
    static_cast<void>(type);
    return E_UNEXPECTED;
  }

  // The pin has a peer. Read under `pinLock` for a stable answer.
  bool IsConnected() const { return static_cast<bool>(connectedPeer); }

  // Fields, read directly by the filter classes.

  // Display name (heap copy) or null. Set at construction only.
  std::unique_ptr<WCHAR[]> pinName;
  // The peer while connected, one reference held. Under `pinLock`.
  ComPtr<IPin> connectedPeer;
  const PIN_DIRECTION direction;
  // The filter's lock, used as the pin's; never created or freed here.
  CriticalSectionLock* const pinLock;
  // A streaming error was raised on this pin: set by the input side's
  // Receive on the streaming thread, cleared by Deactivate and EndFlush under
  // the filter lock, read by the streaming checks without a lock. Atomic
  // (one byte), because no one lock covers all of these.
  std::atomic<bool> runtimeError{false};
  // The filter that created the pin; not counted (the filter owns the pin).
  FilterBase* const owningFilter;
  // Where quality notices go instead of upstream; not counted. Under
  // `pinLock`.
  IQualityControl* qualitySink = nullptr;
  // What MediaTypeVersion returns; the pin bases never change it.
  LONG typeVersion = 1;
  // The type of the current (or last) connection. Under `pinLock`.
  MediaTypeRecord connectionType;
  // The last NewSegment values; written on the streaming thread without a
  // lock.
  REFERENCE_TIME segmentStart = 0;
  REFERENCE_TIME segmentStop = MAX_REFERENCE_TIME;
  double segmentRate = 1.0;
};
static_assert(sizeof(std::atomic<bool>) == 1, "runtimeError stays a byte flag");
