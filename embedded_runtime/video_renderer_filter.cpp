/*
 * Receives video samples on one input pin, records them, checks their content on request and can
 * hold them until their time on the clock. Receive leads to Render, which checks the frame, offers
 * it to the sink, stores its record and then waits in WaitForPresentation. Run, Pause, Stop and a
 * flush reach a waiting sample by setting wakeEvent, on which it looks at the state again. End of
 * stream is kept as a pending flag until the filter runs, then raised as EC_COMPLETE. receiveLock
 * admits one sample or end of stream at a time; recordLock guards the counters and records that
 * other threads read.
 */
#include "video_renderer_filter.h"

#include <chrono>
#include <new>

#include "embedded_runtime/crc32c.h"
#include "system_clock.h"
#include "transform/transform_filter_output_pin.h"
#include "video_media_type.h"

// --- The input pin --------------------------------------------------------

VideoRendererInputPin::VideoRendererInputPin(VideoRendererFilter* filter, CriticalSectionLock* filterLock)
    : InputPinBase(filter, filterLock, u"In"), renderer(filter) {}

VideoRendererInputPin::~VideoRendererInputPin() {
  ScopedLock guard(&seekingLock);
  seekingPassThrough.Reset();
}

HRESULT VideoRendererInputPin::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid != IID_IMediaSeeking && riid != IID_IMediaPosition) return InputPinBase::InnerQueryInterface(riid, out);
  *out = nullptr;
  ComPtr<IUnknown> passThrough;
  {
    // The lock covers just the copy; the counted copy keeps the object alive for the query below.
    ScopedLock guard(&seekingLock);
    passThrough = seekingPassThrough;
  }
  if (!passThrough) {
    // Made outside the lock (it calls the COM runtime); the first one made
    // is kept.
    ComPtr<IUnknown> made;
    const HRESULT hr = CreateSeekingPassThrough(Owner(), TRUE, this, made.Receive());
    if (FAILED(hr)) return hr;
    ScopedLock guard(&seekingLock);
    // Two threads may both have made one. The later one adopts the stored object, and its own is
    // released after the lock is left, because `made` was declared before the guard.
    if (!seekingPassThrough) seekingPassThrough = made;
    passThrough = seekingPassThrough;
  }
  return passThrough->QueryInterface(riid, out);
}

HRESULT VideoRendererInputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  // S_FALSE is the refusal of a type.
  return VideoFormatFromMediaType(*type, nullptr) ? S_OK : S_FALSE;
}

HRESULT VideoRendererInputPin::AdoptMediaType(const AM_MEDIA_TYPE* type) {
  VideoFormat format{};
  // Parsed before the base class adopts the type, so a refusal changes nothing; the renderer's
  // format is set only once the base class has agreed.
  if (!VideoFormatFromMediaType(*type, &format)) return VFW_E_TYPE_NOT_ACCEPTED;
  const HRESULT hr = InputPinBase::AdoptMediaType(type);
  if (FAILED(hr)) return hr;
  renderer->SetFormat(format);
  return S_OK;
}

HRESULT VideoRendererInputPin::VerifyStreaming() {
  // Tested first, so a sample sent during a flush gets S_FALSE, which tells the sender to stop
  // without an error, even if the filter is stopped too.
  if (flushing) return S_FALSE;
  if (owningFilter->State() == State_Stopped) return VFW_E_WRONG_STATE;
  if (runtimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT VideoRendererInputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"In", out);
}

HRESULT VideoRendererInputPin::Receive(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  // Held through the whole of Render, including the wait for the sample's time. Code that must end
  // that wait therefore sets wakeEvent before it asks for this lock.
  ScopedLock guard(&renderer->receiveLock);
  const HRESULT hr = InputPinBase::Receive(sample);
  if (hr != S_OK) return hr;
  return renderer->Render(sample, sampleProps);
}

HRESULT VideoRendererInputPin::EndOfStream() {
  // Waits until the sample before it has been presented, so the end is not reported ahead of the
  // last frame.
  ScopedLock guard(&renderer->receiveLock);
  if (flushing) return S_OK;
  if (owningFilter->State() == State_Stopped) return VFW_E_WRONG_STATE;
  return renderer->TakeEndOfStream();
}

HRESULT VideoRendererInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  renderer->SegmentArrived(start);
  return InputPinBase::NewSegment(start, stop, rate);
}

HRESULT VideoRendererInputPin::BeginFlush() {
  ScopedLock guard(pinLock);
  const HRESULT hr = InputPinBase::BeginFlush();
  // Follows the base class's step, so a sample woken by it looks at the pin after that step.
  renderer->FlushStarted();
  return hr;
}

HRESULT VideoRendererInputPin::EndFlush() {
  ScopedLock guard(pinLock);
  const HRESULT hr = InputPinBase::EndFlush();
  renderer->FlushEnded();
  return hr;
}

// --- The filter -----------------------------------------------------------

VideoRendererFilter::VideoRendererFilter(IUnknown* outer)
    : FilterBase(outer, &filterLock, CLSID_EmbeddedVideoRenderer),
      wakeEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      adviseEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

VideoRendererFilter::~VideoRendererFilter() {
  if (wakeEvent != nullptr) CloseHandle(wakeEvent);
  if (adviseEvent != nullptr) CloseHandle(adviseEvent);
}

HRESULT VideoRendererFilter::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IVideoRendererControl) return ReturnInterface(static_cast<IVideoRendererControl*>(this), out);
  return FilterBase::InnerQueryInterface(riid, out);
}

LONG VideoRendererFilter::PinCount() {
  return 1;
}

FilterPin* VideoRendererFilter::PinAt(LONG position) {
  if (position != 0) return nullptr;
  ScopedLock guard(&filterLock);
  // The pin is made on first request and kept. Without memory the result is null, which FindPin
  // reports as E_OUTOFMEMORY, and a later call tries again.
  if (!inputPin) inputPin.reset(new (std::nothrow) VideoRendererInputPin(this, &filterLock));
  return inputPin.get();
}

HRESULT VideoRendererFilter::FindPin(LPCWSTR id, IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (id == nullptr) return E_POINTER;
  if (CompareWideStrings(id, u"In") != 0) return VFW_E_NOT_FOUND;
  FilterPin* const pin = PinAt(0);
  if (pin == nullptr) return E_OUTOFMEMORY;
  return ReturnInterface(pin->PinInterface(), reinterpret_cast<void**>(out));
}

HRESULT VideoRendererFilter::Pause() {
  ScopedLock guard(&filterLock);
  // Counters and records start afresh only when leaving Stopped; pausing a running filter keeps
  // them. The locks are taken in the order filter, receive, record.
  if (state == State_Stopped) {
    // No sample comes while stopped; the lock is for the analysis.
    ScopedLock receiveGuard(&receiveLock);
    ScopedPlainLock recordGuard(recordLock);
    patternCheck.Reset(format);
    records.clear();
    recordsLostFrom = -1;
    framesReceived = 0;
    framesFailed = 0;
    segmentCount = 0;
    lastSegmentStart = 0;
    endOfStream = false;
    completePending = false;
  }
  const HRESULT hr = BasePause();
  // A sample waiting on the clock wakes, finds the filter paused and goes on to wait for Run.
  SetEvent(wakeEvent);
  return hr;
}

HRESULT VideoRendererFilter::Stop() {
  ScopedLock guard(&filterLock);
  if (state == State_Stopped) return S_OK;
  // The state changes first, then the event is set, and receiveLock comes last. Asking for
  // receiveLock earlier would block Stop behind a sample that is still waiting for its time.
  state = State_Stopped;
  // A sample waiting for its time sees the state and returns.
  SetEvent(wakeEvent);
  HRESULT hr = S_OK;
  if (inputPin && inputPin->IsConnected()) hr = inputPin->Deactivate();
  // Nothing is done under this lock: getting it means that a sample already in Render has left.
  ScopedLock receiveGuard(&receiveLock);
  // A connected pin without an allocator has nothing to deactivate, so that answer counts as
  // success.
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

HRESULT VideoRendererFilter::Run(REFERENCE_TIME start) {
  ScopedLock guard(&filterLock);
  const HRESULT hr = FilterBase::Run(start);
  if (FAILED(hr)) return hr;
  SetEvent(wakeEvent);
  // Reports an end of stream that arrived while the filter was paused.
  CompleteIfRunning();
  return S_OK;
}

// Run and TakeEndOfStream both call this, so whichever comes second raises the event. The flag is
// tested and cleared under one lock, so two callers cannot both raise it, and the event itself
// goes out with recordLock released.
void VideoRendererFilter::CompleteIfRunning() {
  if (state != State_Running) return;
  {
    ScopedPlainLock recordGuard(recordLock);
    if (!completePending) return;
    completePending = false;
  }
  static_cast<void>(RaiseEvent(EC_COMPLETE, S_OK, 0));
}

// Allowed only while stopped, as are the two settings below. Render reads all three without
// filterLock, which works because Stop waits for the current sample before it gives filterLock up.
HRESULT VideoRendererFilter::SetCheckPattern(BOOL check) {
  ScopedLock guard(&filterLock);
  if (state != State_Stopped) return VFW_E_NOT_STOPPED;
  checkPattern = check != FALSE;
  return S_OK;
}

HRESULT VideoRendererFilter::SetRenderOnClock(BOOL onClock) {
  ScopedLock guard(&filterLock);
  if (state != State_Stopped) return VFW_E_NOT_STOPPED;
  renderOnClock = onClock != FALSE;
  return S_OK;
}

HRESULT VideoRendererFilter::SetFrameSink(IVideoFrameSink* sink) {
  ScopedLock guard(&filterLock);
  if (state != State_Stopped) return VFW_E_NOT_STOPPED;
  frameSink = sink;
  return S_OK;
}

HRESULT VideoRendererFilter::GetCounters(VideoRendererCounters* counters) {
  if (counters == nullptr) return E_POINTER;
  ScopedPlainLock recordGuard(recordLock);
  counters->framesReceived = framesReceived;
  counters->framesFailedCheck = framesFailed;
  counters->endOfStream = endOfStream ? TRUE : FALSE;
  return S_OK;
}

HRESULT VideoRendererFilter::GetFrameRecord(LONG index, VideoFrameRecord* record) {
  if (record == nullptr) return E_POINTER;
  ScopedPlainLock recordGuard(recordLock);
  if (index < 0 || index >= framesReceived) return E_INVALIDARG;
  // If keeping records failed at frame 30, frames 0 to 29 can still be read and frame 30 onwards
  // answer E_OUTOFMEMORY.
  if (recordsLostFrom >= 0 && index >= recordsLostFrom) return E_OUTOFMEMORY;  // received, not recorded
  const LONG keptEnd = recordsLostFrom >= 0 ? recordsLostFrom : framesReceived;
  // Were the window 100 and 250 frames received, index 150 would give 250 - 150 = 100 and be read
  // from slot 50, while index 149 would give 101 and be gone.
  if (keptEnd - index > static_cast<LONG>(kRecordWindow)) return VFW_E_NOT_FOUND;  // gone round the window
  *record = records[static_cast<size_t>(index) % kRecordWindow];
  return S_OK;
}

// S_OK means that enough frames came or that the stream ended; GetCounters tells which. The
// deadline is fixed once, so wake-ups for other changes do not lengthen the wait.
HRESULT VideoRendererFilter::WaitForFrames(LONG frames, DWORD timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ScopedPlainLock recordGuard(recordLock);
  while (framesReceived < frames && !endOfStream) {
    if (timeoutMs == INFINITE) {
      recordGuard.Wait(recordChanged);
    } else if (!recordGuard.WaitUntil(recordChanged, deadline)) {
      // Looked at once more after the time-out, so a frame that came at the last moment still
      // counts.
      if (framesReceived < frames && !endOfStream) return E_ABORT;
    }
  }
  return S_OK;
}

void VideoRendererFilter::SetFormat(const VideoFormat& newFormat) {
  ScopedPlainLock recordGuard(recordLock);
  // The pattern check takes up a new format at the next Pause out of Stopped, which reads it under
  // the same lock.
  format = newFormat;
}

LONGLONG VideoRendererFilter::EventSequenceNow() {
  // Copied once, so the null test and the call use the same pointer. -1 stands for no sequence to
  // ask.
  IGraphEventSequence* const sequence = eventSequence;
  return sequence != nullptr ? sequence->LastQueuedSequence() : -1;
}

HRESULT VideoRendererFilter::JoinFilterGraph(IFilterGraph* newGraph, LPCWSTR newName) {
  ScopedLock guard(&filterLock);
  const HRESULT hr = FilterBase::JoinFilterGraph(newGraph, newName);
  // Cleared before the result is looked at, so neither leaving the graph nor a failed join keeps a
  // pointer to the old one.
  eventSequence = nullptr;
  if (FAILED(hr) || newGraph == nullptr) return hr;
  ComPtr<IGraphEventSequence> sequence;
  // Held uncounted like the graph: the query's reference goes back with
  // `sequence`.
  if (SUCCEEDED(newGraph->QueryInterface(IID_IGraphEventSequence, sequence.ReceiveVoid()))) {
    eventSequence = sequence.Get();
  }
  return hr;
}

HRESULT VideoRendererFilter::Render(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) {
  VideoFrameRecord record{};
  // The sequence number and the time are taken first, so that checking, the sink and the wait do
  // not delay them.
  record.eventSequence = EventSequenceNow();
  record.receivedTime = EmbeddedMonotonicTime();
  record.start = props.tStart;
  record.stop = props.tStop;
  record.sampleFlags = props.dwSampleFlags;
  record.actualLength = props.lActual;
  record.mediaTimeValid = SUCCEEDED(sample->GetMediaTime(&record.mediaStart, &record.mediaStop)) ? TRUE : FALSE;
  if (!record.mediaTimeValid) record.mediaStart = record.mediaStop = 0;
  record.patternFrame = -1;

  const BYTE* data = props.pbBuffer;
  // A negative length counts as empty; cast to size_t it would become huge.
  const LONG length = props.lActual < 0 ? 0 : props.lActual;
  bool failed = false;
  if (checkPattern) {
    // One pass over the frame at the speed of memory: its CRC-32C against
    // the one the frame its media time names has. The CRC shows any one
    // changed byte, whatever its place.
    const uint32_t checksum = Crc32c(data, static_cast<size_t>(length));
    const auto size = static_cast<size_t>(length);
    // The media start time serves as the frame number, and the bound keeps it within 31 bits. A
    // sample without a usable number fails the check.
    const bool numbered = record.mediaTimeValid && record.mediaStart >= 0 && record.mediaStart <= 0x7FFFFFFF;
    const bool intact = numbered && patternCheck.Matches(static_cast<uint32_t>(record.mediaStart), checksum, size);
    failed = !intact;
    // Which frame it is, if it is one whole: the number it carries.
    const uint32_t carried = TestPatternStamp(data, size);
    // Tells a misplaced frame from a damaged one: if the media time says 7 and the data is all of
    // frame 9, the check fails and patternFrame is 9; if the data matches neither number, it is
    // -1.
    record.patternFrame =
        intact || patternCheck.Matches(carried, checksum, size) ? static_cast<LONG>(carried & 0x7FFFFFFF) : -1;
  }

  LONG index = 0;
  {
    ScopedPlainLock recordGuard(recordLock);
    // Still right after the lock is released, because receiveLock keeps out another Render: it is
    // the number this frame is counted under below.
    index = framesReceived;
  }
  if (IVideoFrameSink* const sink = frameSink) {
    // Called without recordLock, so the sink may ask for counters or records. If it fails, the
    // frame is neither recorded nor counted, and the error goes to the graph and to the sender.
    const HRESULT hr = sink->FrameReceived(index, data, length);
    if (FAILED(hr)) {
      static_cast<void>(RaiseEvent(EC_ERRORABORT, hr, 0));
      return hr;
    }
  }
  {
    ScopedPlainLock recordGuard(recordLock);
    record.segmentCount = segmentCount;
    record.segmentStart = lastSegmentStart;
    // Record k is frame k's: once a record could not be kept, no later one
    // is, so that none is ever taken for another frame's. The list grows to
    // the window and then goes round, so a stream of any length holds no
    // more than the window's records.
    if (recordsLostFrom < 0) {
      // While the list grows, record k lands at index k, which is also its slot modulo the window;
      // the first frame after that overwrites slot 0.
      if (records.size() < kRecordWindow) {
        try {
          records.push_back(record);
        } catch (const std::bad_alloc&) {
          // The count goes on; the records end before this frame.
          recordsLostFrom = framesReceived;
        }
      } else {
        records[static_cast<size_t>(framesReceived) % kRecordWindow] = record;
      }
    }
    ++framesReceived;
    if (failed) ++framesFailed;
  }
  // Comes before the wait for presentation, so WaitForFrames counts frames received, not frames
  // shown.
  recordChanged.notify_all();

  if (renderOnClock && (props.dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0) WaitForPresentation(props.tStart);
  return S_OK;
}

// Returns when the sample is due, when it is to be dropped, or when no timed wait is possible. The
// conditions are looked at again after each wake-up, so a signal left in wakeEvent from an earlier
// change costs one extra turn and nothing else.
void VideoRendererFilter::WaitForPresentation(REFERENCE_TIME sampleStart) {
  for (;;) {
    if (inputPin->flushing || state == State_Stopped) return;
    if (state != State_Running) {
      // Paused: held until Run (or a flush or Stop), which set the event.
      WaitForSingleObject(wakeEvent, INFINITE);
      continue;
    }
    // Clock and start time are read anew on each turn, since a Run after a pause can bring another
    // start time.
    const ComPtr<IReferenceClock> presentationClock = Clock();
    const REFERENCE_TIME base = StreamStartTime();
    // Without a clock, or one that cannot advise, the sample is shown now.
    if (!presentationClock) return;
    // On the runtime's own clock this thread times its wait itself: one
    // wake-up per sample, and none of the timer thread's.
    ComPtr<ISystemClockWait> ownClock;
    if (SUCCEEDED(presentationClock->QueryInterface(IID_ISystemClockWait, ownClock.ReceiveVoid()))) {
      REFERENCE_TIME due = 0;
      if (__builtin_add_overflow(base, sampleStart, &due)) return;
      // S_FALSE alone means an interruption; the time having come or a failed wait both end the
      // holding.
      if (ownClock->WaitUntil(due, wakeEvent) != S_FALSE) return;
      // A state change or flush: look again.
      continue;
    }
    // An advise cancelled on an earlier turn may have fired just before Unadvise; its leftover
    // signal would show this sample too early.
    ResetEvent(adviseEvent);
    DWORD_PTR cookie = 0;
    if (FAILED(presentationClock->AdviseTime(base, sampleStart, reinterpret_cast<HEVENT>(adviseEvent), &cookie))) {
      return;
    }
    // When both are signalled the lower index is reported, so a sample that is due is shown rather
    // than sent round again.
    const HANDLE handles[2] = {adviseEvent, wakeEvent};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return;
    // A state change or flush: the advise is no longer wanted; look again.
    static_cast<void>(presentationClock->Unadvise(cookie));
    // A failed wait gives up here; looking again could spin without end.
    if (result != WAIT_OBJECT_0 + 1) return;
  }
}

HRESULT VideoRendererFilter::TakeEndOfStream() {
  {
    ScopedPlainLock recordGuard(recordLock);
    endOfStream = true;
    completePending = true;
  }
  // An end of stream also releases WaitForFrames, however few frames have come.
  recordChanged.notify_all();
  CompleteIfRunning();
  return S_OK;
}

void VideoRendererFilter::SegmentArrived(REFERENCE_TIME start) {
  ScopedPlainLock recordGuard(recordLock);
  // Frames recorded from now on carry this count and start time.
  ++segmentCount;
  lastSegmentStart = start;
}

void VideoRendererFilter::FlushStarted() {
  SetEvent(wakeEvent);
}

void VideoRendererFilter::FlushEnded() {
  {
    ScopedPlainLock recordGuard(recordLock);
    // Withdraws an end of stream that belonged to the flushed data, along with an EC_COMPLETE not
    // yet raised. Counters and records stay, so frame numbers run on across a flush.
    endOfStream = false;
    completePending = false;
  }
  recordChanged.notify_all();
}

ComObjectBase* CreateVideoRendererFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) VideoRendererFilter(outer);
  if (filter == nullptr) {
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  // The constructor cannot report a failed CreateEvent, so it is asked for here, before anyone
  // else holds the filter; the destructor copes with null handles.
  if (!filter->HasEvents()) {
    delete filter;
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  return filter;
}
