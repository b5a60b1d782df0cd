// A counted peer pin with a switchable type list, and the media types the
// pin tests build from small numbers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "filter_core/media_type_record.h"
#include "platform/com_api.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// A subtype whose Data1 is `n`, so logs and checks can name types by number.
inline GUID TestSubtype(uint32_t n) {
  return {n, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
}

// A complete type: `major`, subtype `n`, FORMAT_VideoInfo with a 4-byte
// format block holding `n`, and `unk` (may be null) as pUnk.
inline std::unique_ptr<MediaTypeRecord> MakeTestType(const GUID& major, uint32_t n, IUnknown* unk = nullptr) {
  AM_MEDIA_TYPE plain{};
  plain.majortype = major;
  plain.subtype = TestSubtype(n);
  plain.bFixedSizeSamples = TRUE;
  plain.lSampleSize = 4;
  plain.formattype = FORMAT_VideoInfo;
  plain.pUnk = unk;
  BYTE format[4] = {static_cast<BYTE>(n), 0, 0, 0};
  plain.cbFormat = sizeof format;
  plain.pbFormat = format;
  auto record = std::make_unique<MediaTypeRecord>();
  static_cast<void>(record->AssignFrom(plain));
  return record;
}

// IEnumMediaTypes over a borrowed list of types; deletes itself on its last
// Release. `live` counts the enumerators that exist.
class FakeTypeEnumerator : public IEnumMediaTypes {
 public:
  static inline int live = 0;

  // `nextCalls`, when given, counts the calls of Next. With `okWithoutType`
  // Next hands out nothing and answers S_OK, as a faulty enumerator might
  // (three times, then S_FALSE).
  FakeTypeEnumerator(const std::vector<std::unique_ptr<MediaTypeRecord>>* list, HRESULT resetAnswer,
                     int* nextCalls = nullptr, bool okWithoutType = false)
      : types(list), resetResult(resetAnswer), nextCounter(nextCalls), emptyOk(okWithoutType) {
    ++live;
  }
  virtual ~FakeTypeEnumerator() { --live; }
  FakeTypeEnumerator(const FakeTypeEnumerator&) = delete;
  FakeTypeEnumerator& operator=(const FakeTypeEnumerator&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = --references;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // Hands out task-memory copies, one per call at most as the pins ask; a
  // type with a format length and no block goes out as it is.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** out, ULONG* fetched) override {
    if (nextCounter != nullptr) ++*nextCounter;
    if (emptyOk) {
      if (fetched != nullptr) *fetched = 0;
      // A few times only, so a caller that keeps asking fails its test
      // instead of hanging it.
      return ++emptyAnswers <= 3 ? S_OK : S_FALSE;
    }
    ULONG gotten = 0;
    while (gotten < count && position < types->size()) {
      auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      if (block == nullptr) break;
      const AM_MEDIA_TYPE& type = *(*types)[position++];
      if (IsValidMediaType(type)) {
        static_cast<void>(CopyMediaTypeFields(block, &type));
      } else {
        // As a faulty peer hands it out: the length without a block.
        *block = type;
        if (block->pUnk != nullptr) block->pUnk->AddRef();
      }
      out[gotten++] = block;
    }
    if (fetched != nullptr) *fetched = gotten;
    return gotten == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position = 0;
    return resetResult;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  const std::vector<std::unique_ptr<MediaTypeRecord>>* types;
  const HRESULT resetResult;
  int* const nextCounter;  // not owned; may be null
  const bool emptyOk;
  int emptyAnswers = 0;
  size_t position = 0;
  LONG references = 1;
};

// A counted IPin standing as the other end of a connection. It answers
// ReceiveConnection with `receiveResult` (recording the connector and the
// subtype of each offer), Disconnect with `disconnectResult`, and
// EnumMediaTypes with an enumerator over `types` (or `enumResult` when that
// is a failure), and QueryDirection with `direction`, or with
// `directionResult` and nothing written when that is a failure.
class FakePeerPin : public CountedInterface<IPin, IID_IPin> {
 public:
  explicit FakePeerPin(PIN_DIRECTION pinDirection) : direction(pinDirection) {}

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override {
    lastConnector = connector;
    offered.push_back(type->subtype.Data1);
    if (onReceive) onReceive();
    return receiveResult;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override {
    ++disconnectCalls;
    return disconnectResult;
  }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (out == nullptr) return E_POINTER;
    if (FAILED(directionResult)) return directionResult;
    *out = direction;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    ++enumCalls;
    *out = nullptr;
    if (FAILED(enumResult)) return enumResult;
    // On success *out holds the new enumerator's one reference.
    *out = new FakeTypeEnumerator(&types, resetResult, &nextCalls, okWithoutType);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  // Nothing was asked of the pin but its direction.
  bool Untouched() const { return offered.empty() && enumCalls == 0 && disconnectCalls == 0; }

  PIN_DIRECTION direction;
  HRESULT directionResult = S_OK;
  HRESULT receiveResult = S_OK;
  HRESULT disconnectResult = S_OK;
  HRESULT enumResult = S_OK;
  HRESULT resetResult = S_OK;  // what its enumerators' Reset answers
  bool okWithoutType = false;  // its enumerators' Next answers S_OK with no type
  std::vector<std::unique_ptr<MediaTypeRecord>> types;
  std::function<void()> onReceive;  // runs inside ReceiveConnection when set

  IPin* lastConnector = nullptr;  // not counted
  std::vector<uint32_t> offered;  // subtype Data1 of each ReceiveConnection
  int enumCalls = 0;
  int nextCalls = 0;  // Next on any of its enumerators
  int disconnectCalls = 0;
};
