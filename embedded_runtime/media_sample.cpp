#include "media_sample.h"

#include <algorithm>
#include <cstring>

#include "embedded_runtime/media_sample_results.h"
#include "memory_allocator.h"

namespace {

constexpr DWORD kKnownFlags =
    AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;

// A field of AM_SAMPLE2_PROPERTIES lies wholly within the first `size` bytes
// (pointer fields count with the size of the pointer).
#define PE_PROPERTY_WITHIN(size, field) \
  ((size) >= offsetof(AM_SAMPLE2_PROPERTIES, field) + sizeof(AM_SAMPLE2_PROPERTIES::field))

}  // namespace

MediaSample::MediaSample(MemoryAllocator* owningPool, BYTE* data, LONG dataSize)
    : ComObjectBase(nullptr), pool(owningPool), buffer(data), size(dataSize), actual(dataSize) {}

HRESULT MediaSample::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IMediaSample2) {
    // IMediaSample2 extends IMediaSample, so one pointer serves both interfaces.
    return ReturnInterface(static_cast<IMediaSample2*>(this), out);
  }
  return ComObjectBase::InnerQueryInterface(riid, out);
}

ULONG MediaSample::InnerRelease() {
  ULONG left = 0;
  // ReturnSample may delete this object, so the result is kept in a local and no member is read
  // afterwards.
  if (referenceCount.DropForReuse(&left)) pool->ReturnSample(this);
  return left;
}

void MediaSample::Recycle() {
  flags = 0;
  actual = size;
  start = stop = 0;
  mediaTimeValid = false;
  mediaStart = mediaStop = 0;
  typeSpecificFlags = 0;
  streamId = AM_STREAM_MEDIA;
  // Freeing the type here keeps a sample waiting in the pool from holding on to a format block.
  DropType();
}

void MediaSample::DropType() {
  if (!hasType) return;
  FreeMediaTypeFields(type);
  type.SetDefaults();
  hasType = false;
}

HRESULT MediaSample::GetPointer(BYTE** out) {
  if (out == nullptr) return E_POINTER;
  *out = buffer;
  return S_OK;
}

LONG MediaSample::GetSize() {
  return size;
}

// With a start of 1000 and no stop, this gives 1000 and 1001 with VFW_S_NO_STOP_TIME, which is a
// success code. On failure neither output is written.
HRESULT MediaSample::GetTime(REFERENCE_TIME* startOut, REFERENCE_TIME* stopOut) {
  if (startOut == nullptr || stopOut == nullptr) return E_POINTER;
  if ((flags & AM_SAMPLE_TIMEVALID) == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
  *startOut = start;
  if ((flags & AM_SAMPLE_STOPVALID) == 0) {
    *stopOut = start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *stopOut = stop;
  return S_OK;
}

HRESULT MediaSample::SetTime(REFERENCE_TIME* startIn, REFERENCE_TIME* stopIn) {
  // Both bits go first, so a null start clears the stop as well, and a start given alone cannot
  // leave an earlier stop marked valid.
  flags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
  if (startIn == nullptr) return S_OK;
  start = *startIn;
  flags |= AM_SAMPLE_TIMEVALID;
  if (stopIn != nullptr) {
    stop = *stopIn;
    flags |= AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT MediaSample::IsSyncPoint() {
  return (flags & AM_SAMPLE_SPLICEPOINT) != 0 ? S_OK : S_FALSE;
}

HRESULT MediaSample::SetSyncPoint(BOOL syncPoint) {
  SetFlag(AM_SAMPLE_SPLICEPOINT, syncPoint);
  return S_OK;
}

HRESULT MediaSample::IsPreroll() {
  return (flags & AM_SAMPLE_PREROLL) != 0 ? S_OK : S_FALSE;
}

HRESULT MediaSample::SetPreroll(BOOL preroll) {
  SetFlag(AM_SAMPLE_PREROLL, preroll);
  return S_OK;
}

LONG MediaSample::GetActualDataLength() {
  return actual;
}

HRESULT MediaSample::SetActualDataLength(LONG length) {
  if (length < 0) return E_INVALIDARG;
  // A length equal to the buffer size is accepted, and so is 0. A refused length leaves the old
  // one in place.
  if (length > size) return VFW_E_BUFFER_OVERFLOW;
  actual = length;
  return S_OK;
}

HRESULT MediaSample::GetMediaType(AM_MEDIA_TYPE** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // S_FALSE with a null pointer means the sample carries no type. Otherwise the caller gets a
  // separate copy that it must free.
  if (!hasType) return S_FALSE;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (FAILED(CopyMediaTypeFields(copy, &type))) {
    DeleteMediaTypeBlock(copy);
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

HRESULT MediaSample::SetMediaType(AM_MEDIA_TYPE* newType) {
  if (newType == nullptr) {
    DropType();
    return S_OK;
  }
  // Copied before the old type goes, so a sample can be given its own type.
  MediaTypeRecord copy;
  if (FAILED(copy.AssignFrom(*newType))) return E_OUTOFMEMORY;
  DropType();
  copy.MoveInto(type);
  hasType = true;
  return S_OK;
}

HRESULT MediaSample::IsDiscontinuity() {
  return (flags & AM_SAMPLE_DATADISCONTINUITY) != 0 ? S_OK : S_FALSE;
}

HRESULT MediaSample::SetDiscontinuity(BOOL discontinuity) {
  SetFlag(AM_SAMPLE_DATADISCONTINUITY, discontinuity);
  return S_OK;
}

HRESULT MediaSample::GetMediaTime(LONGLONG* startOut, LONGLONG* stopOut) {
  if (startOut == nullptr || stopOut == nullptr) return E_POINTER;
  if (!mediaTimeValid) return VFW_E_MEDIA_TIME_NOT_SET;
  *startOut = mediaStart;
  *stopOut = mediaStop;
  return S_OK;
}

HRESULT MediaSample::SetMediaTime(LONGLONG* startIn, LONGLONG* stopIn) {
  if (startIn == nullptr) {
    mediaTimeValid = false;
    return S_OK;
  }
  // Checked before any assignment, so a start without a stop leaves the previous media time
  // intact.
  if (stopIn == nullptr) return E_POINTER;
  mediaStart = *startIn;
  mediaStop = *stopIn;
  mediaTimeValid = true;
  return S_OK;
}

namespace {

// Stores `value` as `field` of a properties record that may sit at any
// address: one plain store where unaligned stores are allowed.
#define PE_PUT_PROPERTY(record, field, value)                                                \
  do {                                                                                       \
    const decltype(AM_SAMPLE2_PROPERTIES::field) stored = (value);                           \
    std::memcpy((record) + offsetof(AM_SAMPLE2_PROPERTIES, field), &stored, sizeof(stored)); \
  } while (false)

// Where the record has padding (after dwStreamId and at the end on 64-bit
// targets), the bytes are zero, as in a record built whole.
constexpr size_t kStreamIdEnd = offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD);
constexpr size_t kBufferSizeEnd = offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) + sizeof(LONG);

}  // namespace

HRESULT MediaSample::GetProperties(DWORD bytes, BYTE* out) {
  if (out == nullptr) return E_POINTER;
  if (bytes >= sizeof(AM_SAMPLE2_PROPERTIES)) {
    // The whole record, as every input pin asks for it once per sample:
    // written straight into the caller's, not built aside and copied over.
    PE_PUT_PROPERTY(out, cbData, sizeof(AM_SAMPLE2_PROPERTIES));
    PE_PUT_PROPERTY(out, dwTypeSpecificFlags, typeSpecificFlags);
    PE_PUT_PROPERTY(out, dwSampleFlags, flags | (hasType ? AM_SAMPLE_TYPECHANGED : 0));
    PE_PUT_PROPERTY(out, lActual, actual);
    PE_PUT_PROPERTY(out, tStart, start);
    PE_PUT_PROPERTY(out, tStop, stop);
    PE_PUT_PROPERTY(out, dwStreamId, streamId);
    // The sample's own copy: valid while the caller holds the sample.
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the field is a pointer; the macro sizes the field
    PE_PUT_PROPERTY(out, pMediaType, hasType ? &type : nullptr);
    PE_PUT_PROPERTY(out, pbBuffer, buffer);
    PE_PUT_PROPERTY(out, cbBuffer, size);
    if constexpr (offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) > kStreamIdEnd) {
      std::memset(out + kStreamIdEnd, 0, offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) - kStreamIdEnd);
    }
    if constexpr (sizeof(AM_SAMPLE2_PROPERTIES) > kBufferSizeEnd) {
      std::memset(out + kBufferSizeEnd, 0, sizeof(AM_SAMPLE2_PROPERTIES) - kBufferSizeEnd);
    }
    return S_OK;
  }
  AM_SAMPLE2_PROPERTIES properties{};
  const DWORD written = std::min<DWORD>(bytes, sizeof(properties));
  properties.cbData = written;
  properties.dwTypeSpecificFlags = typeSpecificFlags;
  properties.dwSampleFlags = flags | (hasType ? AM_SAMPLE_TYPECHANGED : 0);
  properties.lActual = actual;
  properties.tStart = start;
  properties.tStop = stop;
  properties.dwStreamId = streamId;
  // The sample's own copy: valid while the caller holds the sample.
  properties.pMediaType = hasType ? &type : nullptr;
  properties.pbBuffer = buffer;
  properties.cbBuffer = size;
  std::memcpy(out, &properties, written);
  return S_OK;
}

HRESULT MediaSample::SetProperties(DWORD bytes, const BYTE* in) {
  if (in == nullptr) return E_POINTER;
  if (bytes > sizeof(AM_SAMPLE2_PROPERTIES)) return E_INVALIDARG;
  AM_SAMPLE2_PROPERTIES given{};
  std::memcpy(&given, in, bytes);

  // Everything is checked, and the new type copied, before anything changes.
  if (PE_PROPERTY_WITHIN(bytes, pbBuffer) && given.pbBuffer != buffer) return E_INVALIDARG;
  if (PE_PROPERTY_WITHIN(bytes, cbBuffer) && given.cbBuffer != size) return E_INVALIDARG;
  const bool hasActual = PE_PROPERTY_WITHIN(bytes, lActual);
  if (hasActual && (given.lActual < 0 || given.lActual > size)) return E_INVALIDARG;
  const bool hasFlags = PE_PROPERTY_WITHIN(bytes, dwSampleFlags);
  // The pointer field itself is what must fit.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  const bool hasTypeField = PE_PROPERTY_WITHIN(bytes, pMediaType);
  const bool typeChanged =
      hasTypeField && given.pMediaType != nullptr && hasFlags && (given.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0;
  MediaTypeRecord newType;
  if (typeChanged && FAILED(newType.AssignFrom(*given.pMediaType))) return E_OUTOFMEMORY;

  if (PE_PROPERTY_WITHIN(bytes, dwTypeSpecificFlags)) typeSpecificFlags = given.dwTypeSpecificFlags;
  if (hasFlags) flags = given.dwSampleFlags & kKnownFlags;
  if (hasActual) actual = given.lActual;
  if (PE_PROPERTY_WITHIN(bytes, tStart)) start = given.tStart;
  if (PE_PROPERTY_WITHIN(bytes, tStop)) stop = given.tStop;
  if (PE_PROPERTY_WITHIN(bytes, dwStreamId)) streamId = given.dwStreamId;
  if (hasTypeField) {
    DropType();
    if (typeChanged) {
      newType.MoveInto(type);
      hasType = true;
    }
  }
  return S_OK;
}
