// Hostile neighbours of a filter: pins, a media type enumerator, an
// allocator and a graph that answer with failure codes, S_FALSE where S_OK
// is due, S_OK with nothing written, or that never end; and a bound for
// calls that might never return. Each counts its references like the other
// fakes of tests/support, so a test can check that they balance.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/gate.h"

// How long a call that should return is given before the test calls it a
// hang: long enough for a loaded machine and the sanitizers, short of the
// CTest time-out.
inline constexpr std::chrono::seconds kHangBound{10};

// Runs `call` on a helper thread and waits for it with a bound: a call that
// does not return within kHangBound is a hang (a deadlock or an endless
// loop), reported as a failure naming `what`. `rescue` (when given) is then
// run to let the call go, by opening a gate or ending an enumerator, and the
// call gets the bound once more. If it is still inside, the test can neither
// finish nor clean up: the process stops with the message, so CTest reports
// the hang instead of hanging itself.
inline ::testing::AssertionResult ReturnsInTime(const char* what, std::function<void()> call,
                                                const std::function<void()>& rescue = nullptr) {
  struct Shared {
    PlainLock doneLock;
    std::condition_variable changed;
    bool done GUARDED_BY(doneLock) = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread helper([shared, work = std::move(call)] {
    work();
    ScopedPlainLock guard(shared->doneLock);
    shared->done = true;
    shared->changed.notify_all();
  });
  const auto waitDone = [&shared] {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    ScopedPlainLock guard(shared->doneLock);
    while (!shared->done && guard.WaitUntil(shared->changed, deadline)) {
    }
    return shared->done;
  };
  if (waitDone()) {
    helper.join();
    return ::testing::AssertionSuccess();
  }
  if (rescue) rescue();
  if (!waitDone()) {
    std::fprintf(stderr, "%s: still inside after %lld s twice, even after the rescue: hung for good\n", what,
                 static_cast<long long>(kHangBound.count()));
    std::fflush(stderr);
    std::abort();
  }
  helper.join();
  return ::testing::AssertionFailure() << what << " did not return within " << kHangBound.count()
                                       << " s (a hang); it returned only once the test let it go";
}

// A helper thread that runs beside the test's own and whose end is waited
// for with a bound. A thread still inside when the object goes is a hang
// that the test could not undo: the process stops with a message, as in
// ReturnsInTime.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> work)
      : thread([this, run = std::move(work)] {
          run();
          done.Open();
        }) {}
  ~BoundedThread() {
    if (!thread.joinable()) return;
    if (!done.Wait()) {
      std::fprintf(stderr, "a helper thread is still inside after %lld s: hung for good\n",
                   static_cast<long long>(kHangBound.count()));
      std::fflush(stderr);
      std::abort();
    }
    thread.join();
  }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // True once the work has returned (the thread is then joined), false when
  // `bound` passed first.
  bool Finish(std::chrono::milliseconds bound = kHangBound) {
    if (!done.Wait(bound)) return false;
    if (thread.joinable()) thread.join();
    return true;
  }
  // The work has returned; no wait.
  bool Finished() { return done.IsOpen(); }

 private:
  Gate done;
  std::thread thread;
};

// A task-memory copy of `type` (which carries no format block), as an
// enumerator hands it out.
inline AM_MEDIA_TYPE* NewMediaTypeBlock(const AM_MEDIA_TYPE& type) {
  auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (block == nullptr) return nullptr;
  *block = type;
  block->cbFormat = 0;
  block->pbFormat = nullptr;
  block->pUnk = nullptr;
  return block;
}

// A media type enumerator that misbehaves in one way.
class HostileTypeEnumerator : public CountedInterface<IEnumMediaTypes, IID_IEnumMediaTypes> {
 public:
  enum class Mode {
    kTypes,       // the types given, then S_FALSE: a well-behaved one
    kNullItem,    // Next: S_OK and one fetched, with null written
    kClaimsMore,  // Next: the types given, but a fetched count beyond what was asked
    kNextFails,   // Next: E_UNEXPECTED, nothing written
    kResetFails,  // Reset: E_FAIL
    kEndless,     // Next: S_OK and a new copy of the first type, for ever (until End())
  };

  HostileTypeEnumerator(Mode enumeratorMode, std::vector<AM_MEDIA_TYPE> offered)
      : mode(enumeratorMode), types(std::move(offered)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** out, ULONG* fetched) override {
    ++nextCalls;
    if (out == nullptr) return E_POINTER;
    if (fetched != nullptr) *fetched = 0;
    if (count == 0) return S_OK;
    switch (mode) {
      case Mode::kNullItem:
        out[0] = nullptr;
        if (fetched != nullptr) *fetched = 1;
        return S_OK;
      case Mode::kNextFails:
        return E_UNEXPECTED;
      case Mode::kEndless:
        if (ended || types.empty()) return S_FALSE;
        out[0] = NewMediaTypeBlock(types[0]);
        if (fetched != nullptr) *fetched = 1;
        return S_OK;
      case Mode::kTypes:
      case Mode::kClaimsMore:
      case Mode::kResetFails:
        break;
    }
    if (position >= types.size()) return S_FALSE;
    // Only the first slot is ever written: the caller's array may hold one.
    out[0] = NewMediaTypeBlock(types[position++]);
    if (fetched != nullptr) *fetched = mode == Mode::kClaimsMore ? count + 4 : 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    position += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position = 0;
    return mode == Mode::kResetFails ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

  // An endless enumerator ends from now on (any thread).
  void End() { ended = true; }

  const Mode mode;
  const std::vector<AM_MEDIA_TYPE> types;
  std::atomic<int> nextCalls{0};

 private:
  size_t position = 0;
  std::atomic<bool> ended{false};
};

// A hostile pin's EnumMediaTypes: `result` on failure (null written); on a
// success code, `enumerator` (null allowed: S_OK with nothing) with a
// reference added.
inline HRESULT AnswerTypeEnumerator(IEnumMediaTypes* enumerator, HRESULT result, IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (FAILED(result)) return result;
  *out = enumerator;
  if (enumerator != nullptr) enumerator->AddRef();
  return result;
}

// How a peer answers QueryInterface for one of its optional interfaces.
enum class Offers {
  kYes,     // the interface, with a reference
  kNo,      // E_NOINTERFACE and null
  kNullOk,  // S_OK with null written
};

// A downstream (input) pin that, beyond FakeInputPin's switches, can answer
// QueryInterface for IMemInputPin with S_OK and null, QueryDirection with a
// failure that writes nothing, and EnumMediaTypes with a given enumerator.
class HostileInputPin : public FakeInputPin {
 public:
  explicit HostileInputPin(CallLog* callLog = nullptr) : FakeInputPin(true, callLog) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && riid == IID_IMemInputPin && memInputPin != Offers::kYes) {
      *out = nullptr;
      return memInputPin == Offers::kNullOk ? S_OK : E_NOINTERFACE;
    }
    return FakeInputPin::QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (FAILED(directionResult)) return directionResult;
    return FakeInputPin::QueryDirection(out);
  }
  // Counted; AnswerTypeEnumerator's answer.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    ++enumCalls;
    return AnswerTypeEnumerator(enumerator, enumResult, out);
  }

  // Runs `inNotifyAllocator` (when set) first: a pin that calls back into
  // its connector while the connection is being made.
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
    if (inNotifyAllocator) inNotifyAllocator();
    return FakeInputPin::NotifyAllocator(allocator, readOnly);
  }

  // Runs `inEndOfStream` (when set) first: a pin that calls back into the
  // filter from inside the end of stream it was sent.
  HRESULT STDMETHODCALLTYPE EndOfStream() override {
    if (inEndOfStream) inEndOfStream();
    return FakeInputPin::EndOfStream();
  }

  Offers memInputPin = Offers::kYes;
  HRESULT directionResult = S_OK;
  std::function<void()> inNotifyAllocator;
  std::function<void()> inEndOfStream;
  IEnumMediaTypes* enumerator = nullptr;  // borrowed
  int enumCalls = 0;
};

// An upstream (output) pin whose every answer a test sets: QueryDirection,
// QueryAccept, EnumMediaTypes and IQualityControl (QueryInterface and
// Notify). The methods an input pin never calls answer E_NOTIMPL and are
// counted in `unexpectedCalls`.
class HostileOutputPin final : public IPin, public IQualityControl {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *out = static_cast<IPin*>(this);
    } else if (riid == IID_IQualityControl && qualityControl != Offers::kNo) {
      if (qualityControl == Offers::kNullOk) return S_OK;
      *out = static_cast<IQualityControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override {
    if (out != nullptr) *out = nullptr;
    return Unexpected();
  }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return Unexpected(); }
  // `directionResult`; `direction` is written only on a success code.
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (out == nullptr) return E_POINTER;
    if (SUCCEEDED(directionResult)) *out = direction;
    return directionResult;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override {
    ++acceptCalls;
    return acceptResult;
  }
  // As HostileInputPin's.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    ++enumCalls;
    return AnswerTypeEnumerator(enumerator, enumResult, out);
  }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return Unexpected(); }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return Unexpected(); }

  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter*, Quality) override {
    ++notices;
    return notifyResult;
  }
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl*) override { return Unexpected(); }

  LONG Outstanding() const { return counter.Outstanding(); }

  PIN_DIRECTION direction = PINDIR_OUTPUT;
  HRESULT directionResult = S_OK;
  HRESULT acceptResult = S_OK;
  HRESULT enumResult = E_NOTIMPL;
  IEnumMediaTypes* enumerator = nullptr;  // borrowed
  Offers qualityControl = Offers::kYes;
  HRESULT notifyResult = S_OK;
  int acceptCalls = 0;
  int enumCalls = 0;
  int notices = 0;
  std::atomic<int> unexpectedCalls{0};

 private:
  HRESULT Unexpected() {
    ++unexpectedCalls;
    return E_NOTIMPL;
  }

  ReferenceCounter counter;
};

// A FakeAllocator whose GetProperties can fail, or report what it never
// granted (zero, negative or huge sizes).
class HostileAllocator : public FakeAllocator {
 public:
  using FakeAllocator::FakeAllocator;

  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override {
    if (out == nullptr) return E_POINTER;
    if (FAILED(getPropertiesResult)) return getPropertiesResult;
    *out = reported ? *reported : properties;
    return getPropertiesResult;
  }

  HRESULT getPropertiesResult = S_OK;
  std::optional<ALLOCATOR_PROPERTIES> reported;
};

// A FakeGraph that can answer QueryInterface for IFilterGraph2 or for
// IMediaEventSink with S_OK and null.
class HostileGraph : public FakeGraph {
 public:
  using FakeGraph::FakeGraph;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr &&
        ((riid == IID_IFilterGraph2 && graph2NullOk) || (riid == IID_IMediaEventSink && sinkNullOk))) {
      *out = nullptr;
      return S_OK;
    }
    return FakeGraph::QueryInterface(riid, out);
  }

  bool graph2NullOk = false;
  bool sinkNullOk = false;
};
