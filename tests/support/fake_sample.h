// A counted media sample whose every answer a test sets, optionally with
// IMediaSample2. Getters answer from the public fields; setters record into
// them. Constructions, destructions, references and calls are counted.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// The calls of several fakes, in order, each as "<fake's name> <method>";
// the same log as the other fakes keep.
using CallLog = std::vector<std::string>;

class FakeSample final : public IMediaSample2 {
 public:
  // Samples constructed and not yet destroyed.
  static inline std::atomic<int> live{0};

  // `withSample2`: QueryInterface answers IID_IMediaSample2.
  explicit FakeSample(bool withSample2 = false) : offersSample2(withSample2) { ++live; }
  ~FakeSample() { --live; }
  FakeSample(const FakeSample&) = delete;
  FakeSample& operator=(const FakeSample&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  // IMediaSample
  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** out) override;
  LONG STDMETHODCALLTYPE GetSize() override;
  // Writes `start` and `stop` when `timeResult` is a success code.
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* outStart, REFERENCE_TIME* outStop) override;
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* newStart, REFERENCE_TIME* newStop) override;
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL value) override;
  HRESULT STDMETHODCALLTYPE IsPreroll() override;
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL value) override;
  LONG STDMETHODCALLTYPE GetActualDataLength() override;
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
  // On S_OK hands out a task-memory copy of `mediaType` with its own format
  // block and a reference on its pUnk (so a counted pUnk shows every copy
  // that is not freed), or, for a format length with a null block, that
  // length and no block; on any other result writes null.
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** out) override;
  // Records the fields of `type` (no format block, no reference) in
  // `givenMediaType`; null records a null type.
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL value) override;
  // Writes `mediaStart` and `mediaStop` when `mediaTimeResult` is a success.
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* outStart, LONGLONG* outStop) override;
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* newStart, LONGLONG* newStop) override;

  // IMediaSample2. GetProperties records the size asked for and copies the
  // first min(propertiesSize, writtenBytes) bytes of `properties`; SetProperties
  // records the size and the bytes it is given.
  HRESULT STDMETHODCALLTYPE GetProperties(DWORD propertiesSize, BYTE* out) override;
  HRESULT STDMETHODCALLTYPE SetProperties(DWORD propertiesSize, const BYTE* in) override;

  LONG Outstanding() const { return counter.Outstanding(); }
  // Every method call except AddRef and Release.
  int Calls() const { return calls; }

  // What the getters answer.
  const bool offersSample2;
  HRESULT syncPointResult = S_FALSE;
  HRESULT prerollResult = S_FALSE;
  HRESULT discontinuityResult = S_FALSE;
  HRESULT timeResult = E_FAIL;  // no time set
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  HRESULT mediaTypeResult = S_FALSE;
  // Owned by the test: the sample adds no reference to its pUnk and frees
  // no format block.
  AM_MEDIA_TYPE mediaType{};
  HRESULT mediaTimeResult = E_FAIL;
  LONGLONG mediaStart = 0;
  LONGLONG mediaStop = 0;
  HRESULT pointerResult = S_OK;
  BYTE buffer[64] = {};
  // When not empty, GetPointer answers it instead of `buffer` (set `size`
  // to match), for data larger than a few bytes.
  std::vector<BYTE> largeBuffer;
  LONG size = static_cast<LONG>(sizeof(buffer));
  LONG actualLength = 0;
  HRESULT propertiesResult = S_OK;
  AM_SAMPLE2_PROPERTIES properties{};
  DWORD writtenBytes = sizeof(AM_SAMPLE2_PROPERTIES);
  HRESULT setResult = S_OK;  // every setter's answer

  // What was asked of it. `log` (null by default; set it only while one
  // thread uses the sample) receives "sample <method>" for every call but
  // AddRef and Release.
  CallLog* log = nullptr;
  DWORD askedPropertiesSize = 0;
  DWORD givenPropertiesSize = 0;
  std::vector<BYTE> givenProperties;
  BOOL syncPointSet = FALSE, prerollSet = FALSE, discontinuitySet = FALSE;
  int mediaTypesHandedOut = 0;
  AM_MEDIA_TYPE givenMediaType{};
  bool givenNullMediaType = false;

 private:
  void Record(const char* method);

  ReferenceCounter counter;
  std::atomic<int> calls{0};
};
