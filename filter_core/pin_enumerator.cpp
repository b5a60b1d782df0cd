#include "filter_core/pin_enumerator.h"

#include <new>

HRESULT PinEnumerator::Create(FilterBase* owner, const PinEnumerator* source, IEnumPins** out) {
  *out = new (std::nothrow) PinEnumerator(owner, source);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

PinEnumerator::PinEnumerator(FilterBase* owner, const PinEnumerator* source) : filter(owner->BaseFilterInterface()) {
  if (source == nullptr) {
    version = Filter()->PinListVersion();
    pinCount = Filter()->PinCount();
    return;
  }
  position = source->position;
  pinCount = source->pinCount;
  version = source->version;
  // A copy that runs out of memory here simply remembers fewer pins.
  static_cast<void>(returnedPins.AppendAll(source->returnedPins));
}

PinEnumerator::~PinEnumerator() {
  filter.Reset();
  returnedPins.Clear();
}

void PinEnumerator::Refresh() {
  version = Filter()->PinListVersion();
  pinCount = Filter()->PinCount();
  position = 0;
}

HRESULT PinEnumerator::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (pins == nullptr) return E_POINTER;
  if (fetched != nullptr) {
    *fetched = 0;
  } else if (count > 1) {
    return E_INVALIDARG;
  }
  // A changed pin list starts the walk again; the pins already returned are
  // still skipped.
  if (Filter()->PinListVersion() != version) Refresh();

  const ULONG remaining = position < pinCount ? static_cast<ULONG>(pinCount - position) : 0;
  ULONG wanted = count < remaining ? count : remaining;
  if (wanted == 0) return S_FALSE;

  ULONG gotten = 0;
  LONG remembered = 0;
  while (position != pinCount && wanted > 0) {
    FilterPin* const pin = Filter()->PinAt(position);
    ++position;
    if (pin == nullptr) {
      // Take back what this call already handed out, so a failed call leaves
      // the caller with nothing to release and the enumerator with no memory
      // of pins the caller never got.
      for (ULONG i = 0; i < gotten; ++i) {
        pins[i]->Release();
        pins[i] = nullptr;
      }
      for (; remembered > 0; --remembered) static_cast<void>(returnedPins.RemoveTail());
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    if (returnedPins.FindNode(pin) != nullptr) continue;
    // The element carries one reference for the caller.
    IPin* const iface = pin->PinInterface();
    iface->AddRef();
    pins[gotten++] = iface;
    // Without memory for the node the pin is still returned, only not
    // remembered.
    if (returnedPins.Append(pin) != nullptr) ++remembered;
    --wanted;
  }
  if (fetched != nullptr) *fetched = gotten;
  return gotten == count ? S_OK : S_FALSE;
}

HRESULT PinEnumerator::Skip(ULONG count) {
  if (Filter()->PinListVersion() != version) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG remaining = position < pinCount ? static_cast<ULONG>(pinCount - position) : 0;
  if (count > remaining) return S_FALSE;
  position += static_cast<LONG>(count);
  return S_OK;
}

HRESULT PinEnumerator::Reset() {
  version = Filter()->PinListVersion();
  pinCount = Filter()->PinCount();
  position = 0;
  returnedPins.Clear();
  return S_OK;
}

HRESULT PinEnumerator::Clone(IEnumPins** out) {
  if (out == nullptr) return E_POINTER;
  if (Filter()->PinListVersion() != version) {
    *out = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  return Create(Filter(), this, out);
}
