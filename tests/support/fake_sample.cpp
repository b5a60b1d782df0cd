#include "tests/support/fake_sample.h"

#include <algorithm>
#include <cstring>

HRESULT FakeSample::QueryInterface(REFIID riid, void** out) {
  ++calls;
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample || (offersSample2 && riid == IID_IMediaSample2)) {
    *out = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeSample::GetPointer(BYTE** out) {
  ++calls;
  if (out == nullptr) return E_POINTER;
  if (SUCCEEDED(pointerResult)) *out = buffer;
  return pointerResult;
}

LONG FakeSample::GetSize() {
  ++calls;
  return size;
}

HRESULT FakeSample::GetTime(REFERENCE_TIME* outStart, REFERENCE_TIME* outStop) {
  ++calls;
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  if (SUCCEEDED(timeResult)) {
    *outStart = start;
    *outStop = stop;
  }
  return timeResult;
}

HRESULT FakeSample::SetTime(REFERENCE_TIME* newStart, REFERENCE_TIME* newStop) {
  ++calls;
  if (newStart != nullptr) start = *newStart;
  if (newStop != nullptr) stop = *newStop;
  return setResult;
}

HRESULT FakeSample::IsSyncPoint() {
  ++calls;
  return syncPointResult;
}

HRESULT FakeSample::SetSyncPoint(BOOL value) {
  ++calls;
  syncPointSet = value;
  return setResult;
}

HRESULT FakeSample::IsPreroll() {
  ++calls;
  return prerollResult;
}

HRESULT FakeSample::SetPreroll(BOOL value) {
  ++calls;
  prerollSet = value;
  return setResult;
}

LONG FakeSample::GetActualDataLength() {
  ++calls;
  return actualLength;
}

HRESULT FakeSample::SetActualDataLength(LONG length) {
  ++calls;
  actualLength = length;
  return setResult;
}

HRESULT FakeSample::GetMediaType(AM_MEDIA_TYPE** out) {
  ++calls;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mediaTypeResult != S_OK) return mediaTypeResult;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  *copy = mediaType;
  if (mediaType.cbFormat != 0) {
    copy->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mediaType.cbFormat));
    if (copy->pbFormat == nullptr) {
      CoTaskMemFree(copy);
      return E_OUTOFMEMORY;
    }
    std::memcpy(copy->pbFormat, mediaType.pbFormat, mediaType.cbFormat);
  }
  if (copy->pUnk != nullptr) copy->pUnk->AddRef();
  ++mediaTypesHandedOut;
  *out = copy;
  return S_OK;
}

HRESULT FakeSample::SetMediaType(AM_MEDIA_TYPE* type) {
  ++calls;
  givenNullMediaType = type == nullptr;
  if (type != nullptr) givenMediaType = *type;
  return setResult;
}

HRESULT FakeSample::IsDiscontinuity() {
  ++calls;
  return discontinuityResult;
}

HRESULT FakeSample::SetDiscontinuity(BOOL value) {
  ++calls;
  discontinuitySet = value;
  return setResult;
}

HRESULT FakeSample::GetMediaTime(LONGLONG* outStart, LONGLONG* outStop) {
  ++calls;
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  if (SUCCEEDED(mediaTimeResult)) {
    *outStart = mediaStart;
    *outStop = mediaStop;
  }
  return mediaTimeResult;
}

HRESULT FakeSample::SetMediaTime(LONGLONG* newStart, LONGLONG* newStop) {
  ++calls;
  if (newStart != nullptr) mediaStart = *newStart;
  if (newStop != nullptr) mediaStop = *newStop;
  return setResult;
}

HRESULT FakeSample::GetProperties(DWORD propertiesSize, BYTE* out) {
  ++calls;
  askedPropertiesSize = propertiesSize;
  if (out == nullptr) return E_POINTER;
  const DWORD bytes = std::min<DWORD>({propertiesSize, writtenBytes, sizeof(AM_SAMPLE2_PROPERTIES)});
  std::memcpy(out, &properties, bytes);
  return propertiesResult;
}

HRESULT FakeSample::SetProperties(DWORD propertiesSize, const BYTE* in) {
  ++calls;
  givenPropertiesSize = propertiesSize;
  if (in == nullptr) return E_POINTER;
  givenProperties.assign(in, in + propertiesSize);
  return setResult;
}
