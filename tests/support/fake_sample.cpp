/*
 * Plays scripted answers to a filter under test and keeps what the filter sends, so a test can
 * check both directions. Each interface method here goes through Record first, so a call then
 * refused for a null pointer still counts. Times, media times and the actual length share their
 * fields between setter and getter, so a value set is read back; flags, the media type and
 * property bytes go to separate fields and leave the getters' answers alone. Setters store before
 * they return `setResult`, so one told to fail has still changed the fields.
 */
#include "tests/support/fake_sample.h"

#include <algorithm>
#include <cstring>
#include <string>

void FakeSample::Record(const char* method) {
  ++calls;
  if (log != nullptr) log->push_back(std::string("sample ") + method);
}

HRESULT FakeSample::QueryInterface(REFIID riid, void** out) {
  Record("QueryInterface");
  if (out == nullptr) return E_POINTER;
  // One pointer serves all three interfaces because they form a single inheritance chain, which
  // also keeps the IUnknown identity the same.
  if (riid == IID_IUnknown || riid == IID_IMediaSample || (offersSample2 && riid == IID_IMediaSample2)) {
    *out = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeSample::GetPointer(BYTE** out) {
  Record("GetPointer");
  if (out == nullptr) return E_POINTER;
  // The pointer leads into the sample's own storage: resizing `largeBuffer` or destroying the
  // sample ends its validity. On a failure `*out` keeps what the caller had.
  if (SUCCEEDED(pointerResult)) *out = largeBuffer.empty() ? buffer : largeBuffer.data();
  return pointerResult;
}

LONG FakeSample::GetSize() {
  Record("GetSize");
  return size;
}

HRESULT FakeSample::GetTime(REFERENCE_TIME* outStart, REFERENCE_TIME* outStop) {
  Record("GetTime");
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  if (SUCCEEDED(timeResult)) {
    *outStart = start;
    *outStop = stop;
  }
  return timeResult;
}

HRESULT FakeSample::SetTime(REFERENCE_TIME* newStart, REFERENCE_TIME* newStop) {
  Record("SetTime");
  // `timeResult` stays as it was, so GetTime goes on failing until the test changes that too.
  if (newStart != nullptr) start = *newStart;
  if (newStop != nullptr) stop = *newStop;
  return setResult;
}

HRESULT FakeSample::IsSyncPoint() {
  Record("IsSyncPoint");
  return syncPointResult;
}

HRESULT FakeSample::SetSyncPoint(BOOL value) {
  Record("SetSyncPoint");
  syncPointSet = value;
  return setResult;
}

HRESULT FakeSample::IsPreroll() {
  Record("IsPreroll");
  return prerollResult;
}

HRESULT FakeSample::SetPreroll(BOOL value) {
  Record("SetPreroll");
  prerollSet = value;
  return setResult;
}

LONG FakeSample::GetActualDataLength() {
  Record("GetActualDataLength");
  return actualLength;
}

HRESULT FakeSample::SetActualDataLength(LONG length) {
  Record("SetActualDataLength");
  actualLength = length;
  return setResult;
}

HRESULT FakeSample::GetMediaType(AM_MEDIA_TYPE** out) {
  Record("GetMediaType");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Compared with S_OK rather than SUCCEEDED, because S_FALSE is a success code that means there
  // is no type to hand out.
  if (mediaTypeResult != S_OK) return mediaTypeResult;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  *copy = mediaType;
  // A length without a block goes out as it is, as a faulty sample sends it.
  if (mediaType.cbFormat != 0 && mediaType.pbFormat != nullptr) {
    // Replaces the test's pointer copied with the struct, so that the caller frees a block of its
    // own.
    copy->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mediaType.cbFormat));
    if (copy->pbFormat == nullptr) {
      CoTaskMemFree(copy);
      return E_OUTOFMEMORY;
    }
    std::memcpy(copy->pbFormat, mediaType.pbFormat, mediaType.cbFormat);
  }
  // Taken after the last step that can fail, so the failure path above has no reference to give
  // back.
  if (copy->pUnk != nullptr) copy->pUnk->AddRef();
  ++mediaTypesHandedOut;
  *out = copy;
  return S_OK;
}

HRESULT FakeSample::SetMediaType(AM_MEDIA_TYPE* type) {
  Record("SetMediaType");
  givenNullMediaType = type == nullptr;
  // A null type leaves the fields of an earlier call here. The copied pointers are still the
  // caller's and may be stale once the call returns.
  if (type != nullptr) givenMediaType = *type;
  return setResult;
}

HRESULT FakeSample::IsDiscontinuity() {
  Record("IsDiscontinuity");
  return discontinuityResult;
}

HRESULT FakeSample::SetDiscontinuity(BOOL value) {
  Record("SetDiscontinuity");
  discontinuitySet = value;
  return setResult;
}

HRESULT FakeSample::GetMediaTime(LONGLONG* outStart, LONGLONG* outStop) {
  Record("GetMediaTime");
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  if (SUCCEEDED(mediaTimeResult)) {
    *outStart = mediaStart;
    *outStop = mediaStop;
  }
  return mediaTimeResult;
}

HRESULT FakeSample::SetMediaTime(LONGLONG* newStart, LONGLONG* newStop) {
  Record("SetMediaTime");
  if (newStart != nullptr) mediaStart = *newStart;
  if (newStop != nullptr) mediaStop = *newStop;
  return setResult;
}

HRESULT FakeSample::GetProperties(DWORD propertiesSize, BYTE* out) {
  Record("GetProperties");
  askedPropertiesSize = propertiesSize;
  if (out == nullptr) return E_POINTER;
  // With `writtenBytes` 8 and 16 asked for, 8 bytes are copied and the caller's other 8 stay
  // untouched. The struct's size caps both, so the copy cannot read past `properties`.
  const DWORD bytes = std::min<DWORD>({propertiesSize, writtenBytes, sizeof(AM_SAMPLE2_PROPERTIES)});
  std::memcpy(out, &properties, bytes);
  return propertiesResult;
}

HRESULT FakeSample::SetProperties(DWORD propertiesSize, const BYTE* in) {
  Record("SetProperties");
  givenPropertiesSize = propertiesSize;
  if (in == nullptr) return E_POINTER;
  // Replaces the bytes of an earlier call; a null `in` leaves those in place though the new size
  // is already recorded.
  givenProperties.assign(in, in + propertiesSize);
  return setResult;
}
