#include "filter_core/media_type_enumerator.h"

#include <cstdint>
#include <new>

HRESULT MediaTypeEnumerator::Create(FilterPin* owner, const MediaTypeEnumerator* source, IEnumMediaTypes** out) {
  *out = new (std::nothrow) MediaTypeEnumerator(owner, source);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

MediaTypeEnumerator::MediaTypeEnumerator(FilterPin* pinOwner, const MediaTypeEnumerator* source)
    : pin(pinOwner->PinInterface()), owner(pinOwner) {
  if (source == nullptr) {
    version = pinOwner->MediaTypeVersion();
    return;
  }
  position = source->position;
  version = source->version;
}

MediaTypeEnumerator::~MediaTypeEnumerator() = default;

HRESULT MediaTypeEnumerator::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (types == nullptr) return E_POINTER;
  if (Pin()->MediaTypeVersion() != version) return VFW_E_ENUM_OUT_OF_SYNC;
  if (fetched != nullptr) {
    *fetched = 0;
  } else if (count > 1) {
    return E_INVALIDARG;
  }

  ULONG gotten = 0;
  while (gotten < count && position < INT32_MAX) {
    MediaTypeRecord record;
    // The position moves on even when there is no type there.
    if (Pin()->ProposedMediaType(position++, &record) != S_OK) break;
    auto* const block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    types[gotten] = block;
    if (block == nullptr) break;  // the record frees its fields
    // The block now owns the record's format block and pUnk reference.
    record.MoveInto(*block);
    ++gotten;
  }
  if (fetched != nullptr) *fetched = gotten;
  return gotten == count ? S_OK : S_FALSE;
}

HRESULT MediaTypeEnumerator::Skip(ULONG count) {
  if (count == 0) return S_OK;
  if (Pin()->MediaTypeVersion() != version) return VFW_E_ENUM_OUT_OF_SYNC;
  // A skip past the last representable position cannot land on a type.
  const int64_t target = static_cast<int64_t>(position) + count;
  if (target > INT32_MAX) {
    position = INT32_MAX;
    return S_FALSE;
  }
  position = static_cast<LONG>(target);
  // Whether the last skipped type exists decides the answer.
  MediaTypeRecord record;
  return Pin()->ProposedMediaType(position - 1, &record) == S_OK ? S_OK : S_FALSE;
}

HRESULT MediaTypeEnumerator::Reset() {
  position = 0;
  version = Pin()->MediaTypeVersion();
  return S_OK;
}

HRESULT MediaTypeEnumerator::Clone(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  if (Pin()->MediaTypeVersion() != version) {
    *out = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  return Create(Pin(), this, out);
}
