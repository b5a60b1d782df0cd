// The filter graph's event sequence (IID_IGraphEventSequence): every event the
// graph queues for the application gets a sequence number, 1 for the first and
// one more for each next one. A renderer reads the number reached at each
// sample it receives, and a program reads each event's number beside it, so
// events can be matched to frames even when their parameters say nothing.
#pragma once

#include "embedded_runtime/runtime_ids.h"
#include "runtime/dshow_types.h"

// Answered by the filter graph manager (CLSID_FilterGraph) through
// QueryInterface on any of its interfaces.
struct IGraphEventSequence : IUnknown {
  // The sequence number of the last event queued so far, 0 before the first.
  // Lock-free and never blocking: a renderer calls it on its streaming thread
  // for every sample. An event whose number is at most the value read was
  // queued before the call.
  virtual LONGLONG STDMETHODCALLTYPE LastQueuedSequence() = 0;

  // IMediaEvent::GetEvent that also gives the event's sequence number. Takes
  // the oldest event off the queue; waits up to timeoutMs (0 polls, INFINITE
  // waits) and answers E_ABORT when none arrived. E_POINTER for a null
  // pointer. The parameters are released with IMediaEvent::FreeEventParams.
  virtual HRESULT STDMETHODCALLTYPE GetEventWithSequence(LONG* code, LONG_PTR* param1, LONG_PTR* param2,
                                                         LONGLONG* sequence, LONG timeoutMs) = 0;

  // The count of events dropped because memory ran out, since the graph was
  // made. Dropped events get no sequence number; the graph says once that it
  // dropped, with an EC_ERRORABORT (E_OUTOFMEMORY) event.
  virtual HRESULT STDMETHODCALLTYPE GetDroppedEventCount(LONGLONG* dropped) = 0;
};
