// Doubles for the transform filter base: a concrete transform filter whose
// hooks are switchable and recorded, and an aggregatable seeking
// pass-through with the class object that the COM runtime hands out for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "platform/plain_lock.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/inner_unknown.h"
#include "transform/transform_filter_base.h"

// In a namespace of its own: other test programs' doubles share these names.
namespace transform_test {

inline constexpr CLSID kTestTransformClass = {0x7A1F0B22, 0x0005, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};

// A thread-safe record of calls, each "<who> <what>", in the order made.
class SharedLog {
 public:
  void Add(const std::string& entry) {
    ScopedPlainLock guard(entriesLock);
    entries.push_back(entry);
  }
  int Count(const std::string& entry) const {
    ScopedPlainLock guard(entriesLock);
    return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
  }
  std::vector<std::string> Entries() const {
    ScopedPlainLock guard(entriesLock);
    return entries;
  }
  void Clear() {
    ScopedPlainLock guard(entriesLock);
    entries.clear();
  }

 private:
  mutable PlainLock entriesLock;
  std::vector<std::string> entries GUARDED_BY(entriesLock);
};

inline const char* DirectionName(PIN_DIRECTION direction) {
  return direction == PINDIR_INPUT ? "in" : "out";
}

// The framework's transform pins, with the fields the tests set and read
// directly opened to them.
class TestTransformInputPin final : public TransformFilterInputPin {
 public:
  using PinBase::connectionType;
  using PinBase::runtimeError;
  using PinBase::segmentRate;
  using PinBase::segmentStart;
  using PinBase::segmentStop;
  using TransformFilterInputPin::TransformFilterInputPin;
};
class TestTransformOutputPin final : public TransformFilterOutputPin {
 public:
  using PinBase::connectionType;
  using PinBase::pinLock;
  using TransformFilterOutputPin::TransformFilterOutputPin;
};

// A transform filter whose PinAt makes both pins at once, or neither while
// `canMakePins` is false. Every hook records "filter <hook>[ <direction>]"
// and answers its switch; the optional ones fall back to the base when their
// switch is unset.
class TestTransformFilter : public TransformFilterBase {
 public:
  static inline std::atomic<int> live{0};

  TestTransformFilter() : TransformFilterBase(nullptr, kTestTransformClass) { ++live; }

  // The tests read the filter's state directly.
  using FilterBase::state;
  ~TestTransformFilter() override { --live; }

  // Creates a filter and takes its first reference through the inner
  // unknown.
  static ComPtr<IBaseFilter> Make(TestTransformFilter** raw) {
    auto* filter = new TestTransformFilter();
    *raw = filter;
    return ThroughInnerUnknown(filter);
  }

  PinBase* PinAt(LONG position) override {
    if (position < 0 || position > 1) return nullptr;
    if (!inputPin) {
      if (!canMakePins) return nullptr;
      ++pinCreations;
      inputPin = std::make_unique<TestTransformInputPin>(this, u"Input");
      outputPin = std::make_unique<TestTransformOutputPin>(this, u"Output");
    }
    return position == 0 ? static_cast<PinBase*>(inputPin.get()) : outputPin.get();
  }

  HRESULT AcceptsInputType(const AM_MEDIA_TYPE*) override { return Record("AcceptsInputType", acceptsInputResult); }
  HRESULT AcceptsTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) override {
    transformInput = input;
    transformOutput = output;
    return Record("AcceptsTransform", acceptsTransformResult);
  }
  HRESULT SizeOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    Record("SizeOutputBuffers", S_OK);
    if (FAILED(sizeResult)) return sizeResult;
    request->cBuffers = 2;
    request->cbBuffer = 4096;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }
  HRESULT ProposeOutputType(LONG position, MediaTypeRecord* type) override {
    Record("ProposeOutputType", S_OK);
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    type->majortype = MEDIATYPE_Video;
    type->formattype = FORMAT_VideoInfo;
    return S_OK;
  }
  HRESULT OnStreamingStart() override { return Record("OnStreamingStart", streamingStartResult); }
  HRESULT OnStreamingStop() override { return Record("OnStreamingStop", streamingStopResult); }
  HRESULT AdjustQuality(Quality quality) override {
    lastQuality = quality;
    return Record("AdjustQuality",
                  adjustQualityResult ? *adjustQualityResult : TransformFilterBase::AdjustQuality(quality));
  }
  HRESULT OnMediaTypeSet(PIN_DIRECTION direction, const AM_MEDIA_TYPE*) override {
    return Record(std::string("OnMediaTypeSet ") + DirectionName(direction), S_OK);
  }
  HRESULT OnConnectCheck(PIN_DIRECTION direction, IPin*) override {
    return Record(std::string("OnConnectCheck ") + DirectionName(direction), connectCheckResult);
  }
  HRESULT OnConnectionBroken(PIN_DIRECTION direction) override {
    // A failure here must not keep the connection.
    return Record(std::string("OnConnectionBroken ") + DirectionName(direction), E_FAIL);
  }
  HRESULT OnConnectionComplete(PIN_DIRECTION direction, IPin*) override {
    return Record(std::string("OnConnectionComplete ") + DirectionName(direction), connectionCompleteResult);
  }
  HRESULT ReceiveSample(IMediaSample*) override {
    Record("ReceiveSample", S_OK);
    if (duringReceive) duringReceive();
    return receiveResult;
  }
  HRESULT OnEndFlush() override {
    Record("OnEndFlush", S_OK);
    return endFlushResult ? *endFlushResult : TransformFilterBase::OnEndFlush();
  }

  // The filter's own count (references held through any of its interfaces).
  LONG References() const { return referenceCount.Value(); }

  SharedLog log;
  bool canMakePins = true;
  int pinCreations = 0;
  HRESULT acceptsInputResult = S_OK;
  HRESULT acceptsTransformResult = S_OK;
  HRESULT sizeResult = S_OK;
  HRESULT streamingStartResult = S_OK;
  HRESULT streamingStopResult = S_OK;
  std::optional<HRESULT> adjustQualityResult;
  HRESULT connectCheckResult = S_OK;
  HRESULT connectionCompleteResult = S_OK;
  HRESULT receiveResult = S_OK;
  std::optional<HRESULT> endFlushResult;
  // Runs inside ReceiveSample, on the streaming thread, under receiveLock.
  std::function<void()> duringReceive;
  const AM_MEDIA_TYPE* transformInput = nullptr;
  const AM_MEDIA_TYPE* transformOutput = nullptr;
  Quality lastQuality{};

 private:
  HRESULT Record(const std::string& hook, HRESULT result) {
    log.Add("filter " + hook);
    return result;
  }
};

// An aggregatable seeking pass-through. Its inner unknown counts the
// object's own references; ISeekingPassThru and IMediaSeeking forward
// QueryInterface, AddRef and Release to the controlling unknown.
class FakeSeekingPassThrough final : public ISeekingPassThru, public IMediaSeeking {
 public:
  static inline std::atomic<int> live{0};

  FakeSeekingPassThrough(IUnknown* controller, bool withPassThru, HRESULT init)
      : outer(controller), offersPassThru(withPassThru), initResult(init) {
    ++live;
  }
  ~FakeSeekingPassThrough() { --live; }

  // The non-delegating unknown: the only part that counts on this object.
  class Inner final : public IUnknown {
   public:
    explicit Inner(FakeSeekingPassThrough* object) : self(object) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      if (riid == IID_IUnknown) {
        *out = static_cast<IUnknown*>(this);
      } else if (riid == IID_ISeekingPassThru && self->offersPassThru) {
        *out = static_cast<ISeekingPassThru*>(self);
      } else if (riid == IID_IMediaSeeking) {
        *out = static_cast<IMediaSeeking*>(self);
      } else {
        return E_NOINTERFACE;
      }
      static_cast<IUnknown*>(*out)->AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
    ULONG STDMETHODCALLTYPE Release() override {
      const LONG left = --count;
      if (left == 0) delete self;
      return static_cast<ULONG>(left);
    }

   private:
    FakeSeekingPassThrough* const self;
    std::atomic<LONG> count{0};
  };

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return outer->QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer->Release(); }

  HRESULT STDMETHODCALLTYPE Init(BOOL supportRendering, IPin* pin) override {
    ++initCalls;
    initRenderer = supportRendering;
    initPin = pin;
    return initResult;
  }

  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRate(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

  Inner inner{this};
  IUnknown* const outer;  // not counted: it controls this object
  const bool offersPassThru;
  const HRESULT initResult;
  int initCalls = 0;
  BOOL initRenderer = TRUE;
  IPin* initPin = nullptr;  // not counted
};

// The class object registered for CLSID_SeekingPassThru. Each creation makes
// a new pass-through aggregated into the given outer unknown, as the switches
// say, and remembers the last one made (not counted).
class FakeSeekingClass final : public CountedInterface<IClassFactory, IID_IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ++creations;
    lastOuter = outer;
    // Aggregation hands out the inner unknown only.
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    if (FAILED(createResult)) return createResult;
    last = new FakeSeekingPassThrough(outer, offersPassThru, initResult);
    return last->inner.QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  HRESULT createResult = S_OK;
  bool offersPassThru = true;
  HRESULT initResult = S_OK;
  int creations = 0;
  IUnknown* lastOuter = nullptr;           // not counted
  FakeSeekingPassThrough* last = nullptr;  // not counted
};

}  // namespace transform_test
