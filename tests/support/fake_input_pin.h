// A counted downstream (input) pin for output pin tests: IPin and, unless
// built without it, IMemInputPin. Every answer is switchable and every call
// is recorded. Like a real input pin it holds a reference on its connector
// and on the allocator it was last told of, until Disconnect.
#pragma once

#include <functional>
#include <vector>

#include "com/com_ptr.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"

class FakeInputPin : public IPin, public IMemInputPin {
 public:
  struct Notice {
    IMemAllocator* allocator;  // not counted
    BOOL readOnly;
  };
  struct Segment {
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    double rate;
  };

  // `withMemInputPin`: QueryInterface answers IID_IMemInputPin. `log` (may
  // be null) receives "<name> <method>" for every call but the IUnknown
  // ones and QueryDirection.
  explicit FakeInputPin(bool withMemInputPin = true, CallLog* callLog = nullptr)
      : offersMemInputPin(withMemInputPin), log(callLog) {}
  FakeInputPin(const FakeInputPin&) = delete;
  FakeInputPin& operator=(const FakeInputPin&) = delete;

  // One count for both interfaces, as for a single object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  // IPin
  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override;
  // Answers `receiveConnectionResult`; on a success code keeps the
  // connector (one reference). VFW_E_ALREADY_CONNECTED while it has one.
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
  // Lets go of the connector and the allocator; S_FALSE when there was no
  // connector.
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override;
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override;
  // `onQueryAccept`'s answer when set, else `queryAcceptResult`.
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
  // Answers `enumResult` (a failure) and writes null: it offers no types.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IMemInputPin
  // Answers `getAllocatorResult`; on a success code hands out
  // `offeredAllocator` (may be null) with a reference added.
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  // Records the notice and answers notifyResults[n] for the n-th call (S_OK
  // past the list); on a success code keeps the allocator (one reference).
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  // Answers `requirementsResult`, writing `requirements` on a success code.
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* out) override;
  // Records the sample (not counted), runs `onReceive` when set and answers
  // `receiveResult`.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample**, LONG, LONG*) override;
  // Answers `receiveCanBlockResult`.
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

  LONG Outstanding() const { return counter.Outstanding(); }
  // Calls of any method but the IUnknown ones and QueryDirection.
  int Calls() const { return calls; }

  const bool offersMemInputPin;
  CallLog* const log;
  PIN_DIRECTION direction = PINDIR_INPUT;

  // What it answers.
  HRESULT receiveConnectionResult = S_OK;
  HRESULT enumResult = E_NOTIMPL;
  HRESULT getAllocatorResult = S_OK;
  IMemAllocator* offeredAllocator = nullptr;  // borrowed
  std::vector<HRESULT> notifyResults;
  HRESULT requirementsResult = E_NOTIMPL;
  ALLOCATOR_PROPERTIES requirements{};
  HRESULT receiveResult = S_OK;
  HRESULT queryAcceptResult = S_OK;
  // Hooks for streaming tests, run on the calling thread: a downstream that
  // takes its time over a type or a sample.
  std::function<HRESULT(const AM_MEDIA_TYPE*)> onQueryAccept;
  std::function<void(IMediaSample*)> onReceive;
  HRESULT receiveCanBlockResult = S_OK;
  HRESULT endOfStreamResult = S_OK;
  HRESULT beginFlushResult = S_OK;
  HRESULT endFlushResult = S_OK;
  HRESULT newSegmentResult = S_OK;
  std::function<void()> inNewSegment;                // runs inside NewSegment when set
  std::function<void()> inGetAllocatorRequirements;  // runs inside GetAllocatorRequirements when set

  // What was asked of it, and what it holds.
  ComPtr<IPin> connector;
  ComPtr<IMemAllocator> heldAllocator;
  std::vector<Notice> notices;
  std::vector<IMediaSample*> received;  // not counted
  std::vector<Segment> segments;
  int disconnects = 0;

 private:
  void Record(const char* method);

  ReferenceCounter counter;
  int calls = 0;
};
