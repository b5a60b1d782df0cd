/*
 * Implements a reference-counted media sample over a buffer. Flags, times and data length live in
 * one properties record, which the single-value setters and SetProperties both write, and flag
 * bits in it tell which times are valid. The media type, buffer pointer and buffer size are kept
 * in separate members and filled in when the record is read out. The last Release hands the sample
 * to its allocator instead of deleting it here.
 */
#include "gstreamer/host_sample.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "embedded_runtime/media_sample_results.h"
#include "gstreamer/host_allocator.h"
#include "platform/com_api.h"

namespace gst_host {

HRESULT HostSample::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // IMediaSample2 first: every input pin asks for it with each sample.
  if (riid == IID_IMediaSample2 || riid == IID_IMediaSample || riid == IID_IUnknown) {
    *out = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG HostSample::AddRef() {
  // Relaxed order is enough because a caller adding a reference already relies on an existing one.
  return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG HostSample::Release() {
  // The acquire and release order makes writes by earlier holders visible to the thread that drops
  // the last reference. The count is kept in a local, so no member is read after the allocator has
  // the sample back.
  const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) allocator->Return(this);
  return left;
}

// The flag limits the sample to one allocator reference however often this is called while it is
// set.
void HostSample::KeepAllocator() {
  if (holdsAllocator) return;
  allocator->AddRef();
  holdsAllocator = true;
}

void HostSample::ResetProperties() {
  // The type's fields must be freed before the flag is cleared, or the sample would lose track of
  // them. Zeroing the record then leaves no valid times, no flags and a data length of 0.
  if (hasMediaType) FreeMediaTypeFields(mediaType);
  hasMediaType = false;
  props = AM_SAMPLE2_PROPERTIES{};
  props.cbData = sizeof(AM_SAMPLE2_PROPERTIES);
}

HRESULT HostSample::GetPointer(BYTE** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = data;
  return S_OK;
}

LONG HostSample::GetSize() {
  return size;
}

HRESULT HostSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (start == nullptr || stop == nullptr) return E_POINTER;
  if ((props.dwSampleFlags & AM_SAMPLE_TIMEVALID) == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = props.tStart;
  if ((props.dwSampleFlags & AM_SAMPLE_STOPVALID) != 0) {
    *stop = props.tStop;
    return S_OK;
  }
  *stop = props.tStart + 1;
  // A sample with a start but no stop still succeeds: a start of 1000 is reported as 1000 to 1001,
  // with a success code that tells the caller the stop is made up.
  return VFW_S_NO_STOP_TIME;
}

HRESULT HostSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  // Both bits are dropped first, so a null start clears the times even if a stop is given, and a
  // start alone does not keep an old stop valid.
  props.dwSampleFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
  if (start == nullptr) return S_OK;
  props.tStart = *start;
  props.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
  if (stop != nullptr) {
    props.tStop = *stop;
    props.dwSampleFlags |= AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT HostSample::IsSyncPoint() {
  return (props.dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetSyncPoint(BOOL syncPoint) {
  if (syncPoint) {
    props.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_SPLICEPOINT;
  }
  return S_OK;
}

HRESULT HostSample::IsPreroll() {
  return (props.dwSampleFlags & AM_SAMPLE_PREROLL) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetPreroll(BOOL preroll) {
  if (preroll) {
    props.dwSampleFlags |= AM_SAMPLE_PREROLL;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_PREROLL;
  }
  return S_OK;
}

LONG HostSample::GetActualDataLength() {
  return props.lActual;
}

HRESULT HostSample::SetActualDataLength(LONG length) {
  // Zero and the full buffer size are both accepted; a refused length leaves the old one in place.
  if (length < 0 || length > size) return VFW_E_BUFFER_OVERFLOW;
  props.lActual = length;
  return S_OK;
}

HRESULT HostSample::GetMediaType(AM_MEDIA_TYPE** type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (!hasMediaType) return S_FALSE;
  // The caller gets a separate copy and must free both its fields and the block itself.
  auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (block == nullptr) return E_OUTOFMEMORY;
  if (FAILED(CopyMediaTypeFields(block, &mediaType))) {
    FreeMediaTypeFields(*block);
    CoTaskMemFree(block);
    return E_OUTOFMEMORY;
  }
  *type = block;
  return S_OK;
}

HRESULT HostSample::SetMediaType(AM_MEDIA_TYPE* type) {
  // The old type goes before the new one is copied, so a failed copy leaves the sample with no
  // type and the type-changed flag clear.
  if (hasMediaType) FreeMediaTypeFields(mediaType);
  hasMediaType = false;
  props.pMediaType = nullptr;
  props.dwSampleFlags &= ~AM_SAMPLE_TYPECHANGED;
  if (type == nullptr) return S_OK;
  const HRESULT hr = mediaType.AssignFrom(*type);
  if (FAILED(hr)) return hr;
  hasMediaType = true;
  props.pMediaType = &mediaType;
  props.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

HRESULT HostSample::IsDiscontinuity() {
  return (props.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetDiscontinuity(BOOL discontinuity) {
  if (discontinuity) {
    props.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
  }
  return S_OK;
}

HRESULT HostSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
  static_cast<void>(start);
  static_cast<void>(stop);
  // Media times are not stored: SetMediaTime accepts them and drops them, and this keeps reporting
  // that none are set.
  return VFW_E_MEDIA_TIME_NOT_SET;
}

HRESULT HostSample::SetMediaTime(LONGLONG* start, LONGLONG* stop) {
  static_cast<void>(start);
  static_cast<void>(stop);
  return S_OK;
}

namespace {

// Stores `value` at `offset` of a properties record that may sit at any
// address.
template <typename T>
void PutAt(BYTE* record, size_t offset, T value) {
  // A pointer field (the media type, the buffer) holds the pointer itself:
  // its own bytes are what is stored.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  std::memcpy(record + offset, &value, sizeof(value));
}

}  // namespace

void HostSample::ReadProperties(AM_SAMPLE2_PROPERTIES* out) {
  *out = props;
  // These fields are filled from the members because the stored record is not kept current for
  // them; its buffer pointer and size stay zero after a reset.
  out->cbData = sizeof(AM_SAMPLE2_PROPERTIES);
  out->pMediaType = hasMediaType ? &mediaType : nullptr;
  out->pbBuffer = data;
  out->cbBuffer = size;
}

HRESULT HostSample::GetProperties(DWORD bytes, BYTE* out) {
  if (out == nullptr) return E_POINTER;
  if (bytes >= sizeof(AM_SAMPLE2_PROPERTIES)) {
    // The whole record, as every input pin asks for it once per sample (two
    // pins for each buffer in the element): one copy of a known size and the
    // four fields the stored record does not keep, rather than a record
    // built aside and copied over at a length known only at run time.
    std::memcpy(out, &props, sizeof(props));
    PutAt(out, offsetof(AM_SAMPLE2_PROPERTIES, cbData), static_cast<DWORD>(sizeof(AM_SAMPLE2_PROPERTIES)));
    AM_MEDIA_TYPE* const type = hasMediaType ? &mediaType : nullptr;
    PutAt(out, offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), type);
    PutAt(out, offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), data);
    PutAt(out, offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer), size);
    return S_OK;
  }
  AM_SAMPLE2_PROPERTIES now = props;
  // A shorter request gets just the leading part, and cbData says how much: asking for 16 bytes
  // returns the fields up to lActual with cbData set to 16.
  now.cbData = std::min<DWORD>(bytes, sizeof(AM_SAMPLE2_PROPERTIES));
  now.pbBuffer = data;
  now.cbBuffer = size;
  now.pMediaType = hasMediaType ? &mediaType : nullptr;
  std::memcpy(out, &now, now.cbData);
  return S_OK;
}

HRESULT HostSample::SetProperties(DWORD bytes, const BYTE* in) {
  if (in == nullptr) return E_POINTER;
  // The input must reach at least through lActual, which is the first 16 bytes; times and stream
  // id are optional.
  if (bytes < offsetof(AM_SAMPLE2_PROPERTIES, tStart)) return E_INVALIDARG;
  // Starting from the current record means that fields beyond a short input keep their values: 16
  // bytes change the flags and length but not the times.
  AM_SAMPLE2_PROPERTIES given = props;
  std::memcpy(&given, in, std::min<DWORD>(bytes, sizeof(AM_SAMPLE2_PROPERTIES)));
  // Checked before anything is stored, so a refused record leaves the sample unchanged.
  if (given.lActual < 0 || given.lActual > size) return VFW_E_BUFFER_OVERFLOW;
  // The buffer and the type are the sample's own; only flags, times and
  // length are taken.
  props.dwTypeSpecificFlags = given.dwTypeSpecificFlags;
  // The type-changed bit follows the sample's own type, not the caller's flags: if no type is set,
  // a caller passing the bit does not turn it on, and if one is set, leaving the bit out does not
  // clear it.
  props.dwSampleFlags = (given.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) | (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
  props.lActual = given.lActual;
  props.tStart = given.tStart;
  props.tStop = given.tStop;
  props.dwStreamId = given.dwStreamId;
  return S_OK;
}

}  // namespace gst_host
