// A counted, recording memory allocator whose every answer a test sets, and
// a class object that hands it out, so that code creating the runtime's
// allocator through CoCreateInstance gets this one instead.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// The calls of several fakes, in the order they were made, each as
// "<fake's name> <method>".
using CallLog = std::vector<std::string>;

class FakeAllocator : public IMemAllocator {
 public:
  // Allocators constructed and not yet destroyed.
  static inline std::atomic<int> live{0};

  // `fakeName` prefixes its entries in `log` (which may be null).
  explicit FakeAllocator(std::string fakeName = "allocator", CallLog* callLog = nullptr)
      : name(std::move(fakeName)), log(callLog) {
    ++live;
  }
  ~FakeAllocator() { --live; }
  FakeAllocator(const FakeAllocator&) = delete;
  FakeAllocator& operator=(const FakeAllocator&) = delete;

  // IUnknown and IMemAllocator.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  // Also counts, in `releasesToNone`, each Release that leaves no reference
  // outstanding: code that swaps one held allocator for the same one must
  // add the new reference before it gives back the old.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = counter.Drop();
    if (left == 1) ++releasesToNone;  // 1: only the test's own, uncounted use
    return left;
  }

  // Records `*request`. Answers `setPropertiesResult`; on a success code it
  // takes `grant` (when set, e.g. fewer or smaller buffers) or else the
  // request as its properties and writes them to *actual. Refused while
  // committed (VFW_E_ALREADY_COMMITTED), as a real allocator does.
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override;
  // Answer `commitResult` / `decommitResult`; a success changes `committed`.
  HRESULT STDMETHODCALLTYPE Commit() override;
  HRESULT STDMETHODCALLTYPE Decommit() override;
  // Records the arguments. VFW_E_NOT_COMMITTED while not committed; else
  // `getBufferResult`, handing out `cannedSample` with a reference added on
  // a success code (null otherwise).
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  LONG Outstanding() const { return counter.Outstanding(); }

  const std::string name;
  CallLog* const log;

  // What it answers.
  HRESULT setPropertiesResult = S_OK;
  std::optional<ALLOCATOR_PROPERTIES> grant;
  HRESULT commitResult = S_OK;
  HRESULT decommitResult = S_OK;
  HRESULT getBufferResult = S_OK;
  IMediaSample* cannedSample = nullptr;  // borrowed
  // Run at the end of every Decommit, on the caller's thread (a test's way
  // of knowing that a filter has begun to stop).
  std::function<void()> onDecommit;

  // What was asked of it, and its state.
  std::vector<ALLOCATOR_PROPERTIES> requests;
  ALLOCATOR_PROPERTIES properties{};
  bool committed = false;
  int commits = 0;
  int decommits = 0;
  int getBufferCalls = 0;
  std::atomic<int> releasesToNone{0};
  REFERENCE_TIME* lastStart = nullptr;
  REFERENCE_TIME* lastStop = nullptr;
  DWORD lastFlags = 0;

 private:
  void Record(const char* method);

  ReferenceCounter counter;
};

// A class object (IClassFactory) whose CreateInstance hands out `product`
// (borrowed, may be null), or fails with `createResult`. Refuses
// aggregation with CLASS_E_NOAGGREGATION. Records every request.
class FakeAllocatorClass : public CountedInterface<IClassFactory, IID_IClassFactory> {
 public:
  explicit FakeAllocatorClass(FakeAllocator* made = nullptr) : product(made) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  // Makes this the class object that CoCreateInstance finds for
  // CLSID_MemoryAllocator (COM initialised on the thread), until Revoke.
  HRESULT RegisterAsMemoryAllocator();
  HRESULT Revoke();

  FakeAllocator* product;
  HRESULT createResult = S_OK;
  int createCalls = 0;
  IUnknown* lastOuter = nullptr;
  IID lastInterface{};

 private:
  DWORD cookie = 0;
};
