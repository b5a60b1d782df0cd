/*
 * Generates a stream of numbered video frames and pushes them downstream from a thread of its own,
 * with seeking offered on the output pin. Pause from Stopped copies the options and starts the
 * thread; Stream then loops, choosing under streamLock what to send next and calling downstream
 * with that lock released. Seek and Stop steer the thread through flags under streamLock and the
 * condition variable streamChanged, while they hold filterLock. Positions are kept as frame
 * numbers and turned into times only at the edges, by StreamTimeOfFrame and its inverse FrameAt.
 * optionsLock and streamLock are taken one after the other, not nested.
 */
#include "video_source_filter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "com/interface_guard.h"
#include "embedded_runtime/video_format.h"
#include "filter_core/media_type_record.h"
#include "video_media_type.h"

namespace {

// GetCapabilities reports this set and CheckCapabilities tests against it, so a capability added
// here is promised to callers by both.
constexpr DWORD kSourceCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                      AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

// REFERENCE_TIME counts units of 100 ns.
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// Frames sent as fast as possible carry no presentation time; seeking still
// needs a length per frame, so positions count them at 30 a second.
constexpr REFERENCE_TIME kNominalFrameDuration = kUnitsPerSecond / 30;

// The stream time of `frame` at numerator/denominator frames a second,
// exact for whole results and saturating instead of overflowing.
REFERENCE_TIME StreamTimeOfFrame(LONGLONG frame, DWORD numerator, DWORD denominator) {
  // A numerator of 0 means "no frame rate". The nominal length is rounded down to 333333, so frame
  // 30 lies at 9999990, just short of one second.
  if (numerator == 0) return frame * kNominalFrameDuration;
  // frame < 2^31 and denominator < 2^32, so the product fits.
  const LONGLONG scaled = frame * static_cast<LONGLONG>(denominator);
  // Whole seconds and the remainder are scaled apart, because scaling the product at once could
  // overflow. At 30000/1001, frame 1 gives whole 0 and rest 1001, so 1001 * 10000000 / 30000 =
  // 333666. The remainder is below 2^32, so its own scaling fits in 64 bits.
  const LONGLONG whole = scaled / numerator;
  const LONGLONG rest = scaled % numerator;
  // The extra 1 leaves room for the fraction added below, which is less than one second.
  if (whole > std::numeric_limits<REFERENCE_TIME>::max() / kUnitsPerSecond - 1) {
    return std::numeric_limits<REFERENCE_TIME>::max();
  }
  return whole * kUnitsPerSecond + rest * kUnitsPerSecond / numerator;
}

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

// --- The output pin -------------------------------------------------------

VideoSourceOutputPin::VideoSourceOutputPin(VideoSourceFilter* filter, CriticalSectionLock* filterLock)
    : OutputPinBase(filter, filterLock, u"Out"), source(filter) {}

// Seeking is answered on the pin itself, since it is the pin that implements IMediaSeeking by
// passing requests on to the filter.
HRESULT VideoSourceOutputPin::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMediaSeeking) return ReturnInterface(static_cast<IMediaSeeking*>(this), out);
  return OutputPinBase::InnerQueryInterface(riid, out);
}

// Compares subtype, width and height with the filter's own type; a different frame duration in the
// offered type does not matter. A type that does not fit gives S_FALSE, which is a success code,
// so callers must compare with S_OK.
HRESULT VideoSourceOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  MediaTypeRecord own;
  const HRESULT hr = source->CurrentMediaType(&own);
  if (FAILED(hr)) return hr;
  VideoFormat offered{};
  VideoFormat wanted{};
  if (!VideoFormatFromMediaType(*type, &offered) || !VideoFormatFromMediaType(own, &wanted)) return S_FALSE;
  const bool same =
      offered.subtype == wanted.subtype && offered.width == wanted.width && offered.height == wanted.height;
  return same ? S_OK : S_FALSE;
}

// There is one type to offer, at position 0. Positions past it return VFW_S_NO_MORE_ITEMS, also a
// success code, and leave the record untouched.
HRESULT VideoSourceOutputPin::ProposedMediaType(LONG position, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return source->CurrentMediaType(type);
}

// Raises the request to this pin's minimum of three buffers of one frame each and keeps larger
// wishes from downstream. The request is changed in place, so a second call for another allocator
// starts from the raised values.
HRESULT VideoSourceOutputPin::SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) {
  if (candidate == nullptr || request == nullptr) return E_POINTER;
  const LONG frameSize = source->FrameSize();
  request->cBuffers = std::max<LONG>(request->cBuffers, 3);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, frameSize);
  request->cbAlign = std::max<LONG>(request->cbAlign, 1);
  ALLOCATOR_PROPERTIES actual{};
  // An allocator may succeed and still grant something other than what was asked, so the granted
  // values are what count.
  const HRESULT hr = candidate->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator that grants less than one frame a buffer is of no use.
  if (actual.cbBuffer < frameSize || actual.cBuffers < 1) return E_FAIL;
  return S_OK;
}

// Settles on an allocator during connection. The caller receives it only after the input pin has
// been notified of it; on failure the out pointer stays null.
HRESULT VideoSourceOutputPin::NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (input == nullptr) return E_POINTER;
  const bool readOnly = source->ReadOnlyAllocator();
  ALLOCATOR_PROPERTIES request{};
  // An input pin need not have requirements. If it states none, the request stays zero and
  // SizeBuffers fills in the minimums.
  static_cast<void>(input->GetAllocatorRequirements(&request));
  if (request.cbAlign == 0) request.cbAlign = 1;

  // The downstream pin's allocator first, then one of the pin's own.
  ComPtr<IMemAllocator> candidate;
  // These three steps stand or fall together: if the offered allocator is missing, cannot be sized
  // or is refused in the notification, the pin tries one of its own instead of failing.
  if (SUCCEEDED(input->GetAllocator(candidate.Receive())) && candidate &&
      SUCCEEDED(SizeBuffers(candidate.Get(), &request)) &&
      SUCCEEDED(input->NotifyAllocator(candidate.Get(), readOnly ? TRUE : FALSE))) {
    *out = candidate.Detach();
    return S_OK;
  }
  HRESULT hr = CreateOwnAllocator(candidate.Receive());
  if (FAILED(hr)) return hr;
  if (!candidate) return VFW_E_NO_ALLOCATOR;
  hr = SizeBuffers(candidate.Get(), &request);
  if (FAILED(hr)) return hr;
  hr = input->NotifyAllocator(candidate.Get(), readOnly ? TRUE : FALSE);
  if (FAILED(hr)) return hr;
  *out = candidate.Detach();
  return S_OK;
}

HRESULT VideoSourceOutputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"Out", out);
}

// Quality messages are accepted and dropped: a late renderer makes this source neither skip frames
// nor change its rate.
HRESULT VideoSourceOutputPin::Notify(IBaseFilter* sender, Quality quality) {
  static_cast<void>(quality);
  return sender == nullptr ? E_POINTER : S_OK;
}

HRESULT VideoSourceOutputPin::GetCapabilities(DWORD* capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  *capabilities = kSourceCapabilities;
  return S_OK;
}

// Reduces the caller's set to what is supported. All supported gives S_OK, some S_FALSE, none
// E_FAIL; an empty question equals its empty answer and gives S_OK.
HRESULT VideoSourceOutputPin::CheckCapabilities(DWORD* capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  const DWORD asked = *capabilities;
  *capabilities = asked & kSourceCapabilities;
  if (*capabilities == asked) return S_OK;
  return *capabilities == 0 ? E_FAIL : S_FALSE;
}

HRESULT VideoSourceOutputPin::IsFormatSupported(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return SameGuid(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

HRESULT VideoSourceOutputPin::QueryPreferredFormat(GUID* format) {
  return GetTimeFormat(format);
}

HRESULT VideoSourceOutputPin::GetTimeFormat(GUID* format) {
  if (format == nullptr) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

// With a single time format, "supported" and "in use" are the same question.
HRESULT VideoSourceOutputPin::IsUsingTimeFormat(const GUID* format) {
  return IsFormatSupported(format);
}

HRESULT VideoSourceOutputPin::SetTimeFormat(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return SameGuid(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
}

HRESULT VideoSourceOutputPin::GetDuration(LONGLONG* duration) {
  if (duration == nullptr) return E_POINTER;
  source->Positions(duration, nullptr, nullptr);
  return S_OK;
}

HRESULT VideoSourceOutputPin::GetStopPosition(LONGLONG* stop) {
  if (stop == nullptr) return E_POINTER;
  source->Positions(nullptr, nullptr, stop);
  return S_OK;
}

HRESULT VideoSourceOutputPin::GetCurrentPosition(LONGLONG* current) {
  if (current == nullptr) return E_POINTER;
  source->Positions(nullptr, current, nullptr);
  return S_OK;
}

HRESULT VideoSourceOutputPin::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG sourceTime,
                                                const GUID* sourceFormat) {
  if (target == nullptr) return E_POINTER;
  // Null means the format in use, which is the only one.
  const bool targetOk = targetFormat == nullptr || SameGuid(*targetFormat, TIME_FORMAT_MEDIA_TIME);
  const bool sourceOk = sourceFormat == nullptr || SameGuid(*sourceFormat, TIME_FORMAT_MEDIA_TIME);
  if (!targetOk || !sourceOk) return E_INVALIDARG;
  *target = sourceTime;
  return S_OK;
}

// The flags and null pointers are checked in Seek, which also writes the adjusted times back when
// asked to.
HRESULT VideoSourceOutputPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return source->Seek(current, currentFlags, stop, stopFlags);
}

HRESULT VideoSourceOutputPin::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (current == nullptr && stop == nullptr) return E_POINTER;
  source->Positions(nullptr, current, stop);
  return S_OK;
}

// The whole clip can be reached from the start, whatever the current stop position is. Either
// pointer may be null.
HRESULT VideoSourceOutputPin::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest != nullptr) *earliest = 0;
  if (latest != nullptr) source->Positions(latest, nullptr, nullptr);
  return S_OK;
}

// Only normal speed is accepted; Stream announces its segments with the fixed rate 1.0, so another
// rate accepted here would have no effect there.
HRESULT VideoSourceOutputPin::SetRate(double rate) {
  return rate == 1.0 ? S_OK : E_INVALIDARG;
}

HRESULT VideoSourceOutputPin::GetRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}

// No preroll is needed because a seek starts exactly at the chosen frame; SendFrame marks its
// samples as sync points.
HRESULT VideoSourceOutputPin::GetPreroll(LONGLONG* preroll) {
  if (preroll == nullptr) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// --- The filter -----------------------------------------------------------

VideoSourceFilter::VideoSourceFilter(IUnknown* outer) : FilterBase(outer, &filterLock, CLSID_EmbeddedVideoSource) {}

// The thread runs on this object and its pin, so it must be joined before the members are
// destroyed. EndThreadLocked expects filterLock to be held.
VideoSourceFilter::~VideoSourceFilter() {
  ScopedLock guard(&filterLock);
  EndThreadLocked();
}

HRESULT VideoSourceFilter::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IVideoSourceControl) return ReturnInterface(static_cast<IVideoSourceControl*>(this), out);
  return FilterBase::InnerQueryInterface(riid, out);
}

LONG VideoSourceFilter::PinCount() {
  return 1;
}

// Makes the pin on first demand and keeps ownership. A null result for position 0 means memory ran
// out, which is how FindPin reports it.
FilterPin* VideoSourceFilter::PinAt(LONG position) {
  if (position != 0) return nullptr;
  ScopedLock guard(&filterLock);
  if (!outputPin) outputPin.reset(new (std::nothrow) VideoSourceOutputPin(this, &filterLock));
  return outputPin.get();
}

HRESULT VideoSourceFilter::FindPin(LPCWSTR id, IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (id == nullptr) return E_POINTER;
  if (CompareWideStrings(id, u"Out") != 0) return VFW_E_NOT_FOUND;
  FilterPin* const pin = PinAt(0);
  if (pin == nullptr) return E_OUTOFMEMORY;
  return ReturnInterface(pin->PinInterface(), reinterpret_cast<void**>(out));
}

// Only the step from Stopped starts a stream; pausing from Running leaves the thread as it is. The
// base pause comes first, so that no thread is started when it fails. With an unconnected pin the
// state changes but nothing streams.
HRESULT VideoSourceFilter::Pause() {
  ScopedLock guard(&filterLock);
  const bool starting = state == State_Stopped;
  if (starting) framesSent = 0;
  HRESULT hr = BasePause();
  if (FAILED(hr) || !starting || !outputPin || !outputPin->IsConnected()) return hr;

  // The thread works on this copy and so needs no optionsLock. The copy cannot go stale: format
  // and rate are fixed while connected, provider and observer until Stopped.
  StreamSettings settings{};
  {
    ScopedLock optionsGuard(&optionsLock);
    settings = {format, rateNumerator, rateDenominator, provider, observer};
  }
  {
    // The flags must be reset before the thread exists, since it reads them at once. A leftover
    // exitRequested would end it immediately, and a leftover idle would keep a stream that had
    // reached its end from playing again.
    ScopedPlainLock streamGuard(streamLock);
    exitRequested = false;
    holdRequested = false;
    held = false;
    idle = false;
    segmentDue = true;
    nextFrame = segmentFirst;
  }
  // std::thread reports failure by throwing, which must not leave a COM method; the guard makes it
  // an HRESULT for the check below.
  const HRESULT started = GuardInterfaceCall([&]() -> HRESULT {
    filterLock.AssertHeld();  // held above; the analysis does not see it in here
    streamingThread = std::thread(&VideoSourceFilter::Stream, this, settings);
    return S_OK;
  });
  if (FAILED(started)) {
    // No thread, no stream: undo the pause.
    static_cast<void>(outputPin->Deactivate());
    state = State_Stopped;
  }
  return started;
}

// The order matters: the exit flag is set first, so that a thread woken by the pin's deactivation
// finds it, and the join comes last, once nothing should hold the thread up. The join happens with
// filterLock held, so the streaming thread must not wait for that lock.
HRESULT VideoSourceFilter::Stop() {
  ScopedLock guard(&filterLock);
  if (state == State_Stopped) return S_OK;
  {
    ScopedPlainLock streamGuard(streamLock);
    exitRequested = true;
    streamChanged.notify_all();
  }
  // Decommitting wakes a thread waiting for a buffer; then it sees the end.
  HRESULT hr = S_OK;
  if (outputPin && outputPin->IsConnected()) hr = outputPin->Deactivate();
  EndThreadLocked();
  state = State_Stopped;
  // A pin without an allocator had nothing to decommit, so that answer does not make Stop fail.
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

// Needs filterLock; does nothing without a thread. Calling it after Stop has set the flag is
// harmless, and the destructor relies on it to set the flag.
void VideoSourceFilter::EndThreadLocked() {
  if (!streamingThread.joinable()) return;
  {
    ScopedPlainLock streamGuard(streamLock);
    exitRequested = true;
    streamChanged.notify_all();
  }
  // streamLock must be free here, because the thread takes it to see exitRequested.
  streamingThread.join();
  ScopedPlainLock streamGuard(streamLock);
  exitRequested = false;
  // The next start replays from where the last seek put the stream.
  nextFrame = segmentFirst;
}

// The options are copied under the lock and the type is built outside it. Without a frame rate the
// duration per frame stays 0.
HRESULT VideoSourceFilter::CurrentMediaType(MediaTypeRecord* type) {
  VideoFormat current{};
  REFERENCE_TIME perFrame = 0;
  {
    ScopedLock optionsGuard(&optionsLock);
    current = format;
    if (rateNumerator != 0) perFrame = StreamTimeOfFrame(1, rateNumerator, rateDenominator);
  }
  return BuildVideoMediaType(current, perFrame, type);
}

bool VideoSourceFilter::ReadOnlyAllocator() {
  ScopedLock optionsGuard(&optionsLock);
  return readOnlyAllocator;
}

int32_t VideoSourceFilter::FrameSize() {
  ScopedLock optionsGuard(&optionsLock);
  return VideoFrameSize(format);
}

// Returns rate and count as one consistent set, so that a caller's conversions all use the same
// values and it can take streamLock afterwards.
VideoSourceFilter::Timing VideoSourceFilter::CurrentTiming() {
  ScopedLock optionsGuard(&optionsLock);
  return {rateNumerator, rateDenominator, frameCount};
}

// The format is what a connection was agreed on, so it is refused once connected. The arguments
// are checked before any lock is taken.
HRESULT VideoSourceFilter::SetFormat(const GUID& subtype, LONG width, LONG height) {
  VideoSubtype kind = VideoSubtype::kRgb32;
  if (!VideoSubtypeFromGuid(subtype, &kind)) return VFW_E_TYPE_NOT_ACCEPTED;
  const VideoFormat candidate = {kind, width, height};
  if (!IsValidVideoFormat(candidate)) return E_INVALIDARG;
  ScopedLock guard(&filterLock);
  if (outputPin && outputPin->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  ScopedLock optionsGuard(&optionsLock);
  format = candidate;
  return S_OK;
}

// A zero denominator is refused, but a zero numerator is valid: frames then go out without time
// stamps.
HRESULT VideoSourceFilter::SetFrameRate(DWORD numerator, DWORD denominator) {
  if (denominator == 0) return E_INVALIDARG;
  ScopedLock guard(&filterLock);
  if (outputPin && outputPin->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  ScopedLock optionsGuard(&optionsLock);
  rateNumerator = numerator;
  rateDenominator = denominator;
  return S_OK;
}

// A new count also resets the positions to the whole clip, as the old first and stop frames may
// lie beyond the new end.
HRESULT VideoSourceFilter::SetFrameCount(LONG frames) {
  if (frames < 0) return E_INVALIDARG;
  ScopedLock guard(&filterLock);
  if (outputPin && outputPin->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  {
    ScopedLock optionsGuard(&optionsLock);
    frameCount = frames;
  }
  ScopedPlainLock streamGuard(streamLock);
  SetPositionsLocked(0, frames);
  return S_OK;
}

// The setting is read when the allocator is negotiated, so a change during a connection would not
// reach the downstream pin.
HRESULT VideoSourceFilter::SetReadOnlyAllocator(BOOL readOnly) {
  ScopedLock guard(&filterLock);
  if (outputPin && outputPin->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  ScopedLock optionsGuard(&optionsLock);
  readOnlyAllocator = readOnly != FALSE;
  return S_OK;
}

// Pause hands the pointer to the thread for the whole stream, hence the demand for Stopped.
// filterLock is enough, as Pause holds it when reading the pointer. Null goes back to the test
// pattern.
HRESULT VideoSourceFilter::SetFrameProvider(IVideoFrameProvider* newProvider) {
  ScopedLock guard(&filterLock);
  if (state != State_Stopped) return VFW_E_NOT_STOPPED;
  provider = newProvider;
  return S_OK;
}

HRESULT VideoSourceFilter::SetObserver(IVideoSourceObserver* newObserver) {
  ScopedLock guard(&filterLock);
  if (state != State_Stopped) return VFW_E_NOT_STOPPED;
  observer = newObserver;
  return S_OK;
}

HRESULT VideoSourceFilter::GetFrameSize(LONG* bytes) {
  if (bytes == nullptr) return E_POINTER;
  *bytes = FrameSize();
  return S_OK;
}

HRESULT VideoSourceFilter::GetFramesSent(LONG* frames) {
  if (frames == nullptr) return E_POINTER;
  *frames = framesSent;
  return S_OK;
}

// Searches on the rounded times that StreamTimeOfFrame yields instead of dividing, so a time
// reported by Positions leads back to its frame as long as neighbouring frames have different
// times. At 25/1, position 400000 gives frame 1 and 400001 gives frame 2. Positions past the end
// give the frame count.
LONG VideoSourceFilter::FrameAt(LONGLONG position, const Timing& timing) {
  if (position <= 0) return 0;
  // The first frame that starts at or after `position`.
  LONG low = 0;
  LONG high = timing.count;
  while (low < high) {
    const LONG middle = low + (high - low) / 2;
    if (StreamTimeOfFrame(middle, timing.numerator, timing.denominator) < position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Needs streamLock. The stop is never left before the first frame; an empty range makes Stream
// send a segment and then the end of stream. Clearing idle restarts a finished stream, but a
// waiting thread must still be notified by the caller.
void VideoSourceFilter::SetPositionsLocked(LONG first, LONG stop) {
  segmentFirst = first;
  nextFrame = first;
  stopFrame = std::max(first, stop);
  segmentDue = true;
  idle = false;
}

// Any pointer may be null. The current position is the next frame to send; while a frame is being
// delivered it is still that frame, since nextFrame moves on only afterwards.
void VideoSourceFilter::Positions(LONGLONG* duration, LONGLONG* current, LONGLONG* stop) {
  const Timing timing = CurrentTiming();
  if (duration != nullptr) *duration = StreamTimeOfFrame(timing.count, timing.numerator, timing.denominator);
  ScopedPlainLock streamGuard(streamLock);
  if (current != nullptr) *current = StreamTimeOfFrame(nextFrame, timing.numerator, timing.denominator);
  if (stop != nullptr) *stop = StreamTimeOfFrame(stopFrame, timing.numerator, timing.denominator);
}

// Works out both new positions as times, rounds them up to frame starts, then either just stores
// them or interrupts the running stream. filterLock is held to the end, so no Stop, Pause or
// second seek can come in between.
HRESULT VideoSourceFilter::Seek(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD currentHow = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopHow = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((currentHow != AM_SEEKING_NoPositioning && current == nullptr) ||
      (stopHow != AM_SEEKING_NoPositioning && stop == nullptr)) {
    return E_POINTER;
  }
  // An incremental position is measured from the current one, so it makes sense for the stop only.
  if (currentHow == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;

  ScopedLock guard(&filterLock);
  const Timing timing = CurrentTiming();
  LONGLONG currentTime = 0;
  LONGLONG stopTime = 0;
  {
    ScopedPlainLock streamGuard(streamLock);
    currentTime = StreamTimeOfFrame(nextFrame, timing.numerator, timing.denominator);
    stopTime = StreamTimeOfFrame(stopFrame, timing.numerator, timing.denominator);
  }
  if (currentHow == AM_SEEKING_AbsolutePositioning) currentTime = *current;
  if (currentHow == AM_SEEKING_RelativePositioning) currentTime += *current;
  if (stopHow == AM_SEEKING_AbsolutePositioning) stopTime = *stop;
  if (stopHow == AM_SEEKING_RelativePositioning) stopTime += *stop;
  // Uses the new current time, which is why the stop is worked out last. At 25/1, current 10000000
  // with increment 5000000 gives 15000000: first frame 25, stop frame 38, as frame 37 starts at
  // 14800000.
  if (stopHow == AM_SEEKING_IncrementalPositioning) stopTime = currentTime + *stop;
  if (currentHow == AM_SEEKING_NoPositioning && stopHow == AM_SEEKING_NoPositioning) return S_OK;

  const LONG first = FrameAt(currentTime, timing);
  const LONG last = FrameAt(stopTime, timing);
  // The caller gets the start of the chosen frame, which can be later than the time asked for.
  if ((currentFlags & AM_SEEKING_ReturnTime) != 0 && current != nullptr) {
    *current = StreamTimeOfFrame(first, timing.numerator, timing.denominator);
  }
  if ((stopFlags & AM_SEEKING_ReturnTime) != 0 && stop != nullptr) {
    *stop = StreamTimeOfFrame(std::max(first, last), timing.numerator, timing.denominator);
  }

  if (!streamingThread.joinable() || currentHow == AM_SEEKING_NoPositioning) {
    // Nothing streams (or only the end moves): the thread takes the new
    // positions when it next looks.
    ScopedPlainLock streamGuard(streamLock);
    if (currentHow == AM_SEEKING_NoPositioning) {
      // Frames already sent cannot be taken back, so an earlier stop ends the stream where it is.
      // Clearing idle lets a finished stream go on if the end moved out; no new segment is sent.
      stopFrame = std::max(nextFrame, last);
      idle = false;
    } else {
      SetPositionsLocked(first, last);
    }
    streamChanged.notify_all();
    return S_OK;
  }

  // Streaming: hold the thread, flush downstream so that whatever waits
  // there (a buffer held by a renderer, a Receive) lets go, then go on from
  // the new position with a new segment.
  {
    // The hold must be set before the flush: the thread freed by the flush then finds it and
    // parks, instead of sending another frame or taking the refusal for the end of its work.
    ScopedPlainLock streamGuard(streamLock);
    holdRequested = true;
    streamChanged.notify_all();
  }
  static_cast<void>(outputPin->SendBeginFlush());
  {
    // The thread may have been inside a downstream call until the flush freed it. Only when it
    // reports held is it certain that no old frame follows, so the flush may not end earlier.
    ScopedPlainLock streamGuard(streamLock);
    while (!held) streamGuard.Wait(streamChanged);
  }
  static_cast<void>(outputPin->SendEndFlush());
  ScopedPlainLock streamGuard(streamLock);
  // The positions are set before the hold is lifted, under the same lock, so the thread cannot go
  // on from the old ones.
  SetPositionsLocked(first, last);
  holdRequested = false;
  streamChanged.notify_all();
  return S_OK;
}

// The thread's body. Each round takes its decisions under streamLock and acts on local copies
// after releasing it, because downstream calls can block and Seek and Stop need the lock
// meanwhile.
void VideoSourceFilter::Stream(StreamSettings settings) {
  bool discontinuity = true;
  for (;;) {
    LONG frame = 0;
    LONG segmentStart = 0;
    LONG segmentStop = 0;
    bool sendSegment = false;
    bool sendEnd = false;
    {
      ScopedPlainLock streamGuard(streamLock);
      for (;;) {
        // Exit is tested before hold and idle, and every wait leads back here, so a stop gets
        // through from either.
        if (exitRequested) return;
        if (holdRequested) {
          held = true;
          streamChanged.notify_all();
          while (holdRequested && !exitRequested) streamGuard.Wait(streamChanged);
          held = false;
          continue;
        }
        // Nothing left to send: the thread stays alive and waits for a seek or a stop.
        if (idle) {
          streamGuard.Wait(streamChanged);
          continue;
        }
        break;
      }
      segmentStart = segmentFirst;
      segmentStop = stopFrame;
      // The flag is used up here, so a segment is announced once, ahead of its first frame, which
      // is then marked as a discontinuity.
      if (segmentDue) {
        segmentDue = false;
        sendSegment = true;
        discontinuity = true;
      }
      // Setting idle together with sendEnd keeps the end of stream from being sent again in the
      // next round. An empty segment comes here directly.
      if (nextFrame >= stopFrame) {
        sendEnd = true;
        idle = true;
      }
      frame = nextFrame;
    }
    if (sendSegment) {
      const REFERENCE_TIME start = StreamTimeOfFrame(segmentStart, settings.rateNumerator, settings.rateDenominator);
      const REFERENCE_TIME stop = StreamTimeOfFrame(segmentStop, settings.rateNumerator, settings.rateDenominator);
      static_cast<void>(outputPin->SendNewSegment(start, stop, 1.0));
    }
    if (sendEnd) {
      static_cast<void>(outputPin->SendEndOfStream());
      continue;
    }

    HRESULT failure = S_OK;
    const FrameOutcome outcome = SendFrame(settings, frame, segmentStart, discontinuity, &failure);
    bool report = false;
    {
      ScopedPlainLock streamGuard(streamLock);
      // Downstream took the frame, whatever comes next.
      if (outcome == FrameOutcome::kSent) ++framesSent;
      // A seek or a stop in the meantime decides what comes next.
      if (holdRequested || exitRequested) continue;
      // Only a delivered frame clears the discontinuity mark and moves the position on.
      if (outcome == FrameOutcome::kSent) {
        discontinuity = false;
        if (nextFrame == frame) nextFrame = frame + 1;
        continue;
      }
      // A frame that was not sent is not tried again; the thread idles until a seek or stop. A
      // refusal stays silent, running out of frames sends the end of stream, and a failure raises
      // EC_ERRORABORT first and then sends the end of stream.
      idle = true;
      report = outcome == FrameOutcome::kFailed;
      sendEnd = outcome != FrameOutcome::kRefused;
    }
    if (report) static_cast<void>(RaiseEvent(EC_ERRORABORT, failure, 0));
    if (sendEnd) static_cast<void>(outputPin->SendEndOfStream());
  }
}

// Fills and delivers one frame, called without streamLock as it may block for a buffer or in
// delivery. The failure code is written only for kFailed.
VideoSourceFilter::FrameOutcome VideoSourceFilter::SendFrame(const StreamSettings& settings, LONG frameNumber,
                                                             LONG segmentStart, bool discontinuity, HRESULT* failure) {
  ComPtr<IMediaSample> sample;
  HRESULT hr = outputPin->GetOutputBuffer(sample.Receive(), nullptr, nullptr, 0);
  // No buffer: the allocator was decommitted, that is the stream is being
  // stopped (downstream first). Not an error of the stream's own.
  if (FAILED(hr) || !sample) return FrameOutcome::kRefused;
  const int32_t frameSize = VideoFrameSize(settings.format);
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  // The buffer is checked again for each sample, since the fill below writes a whole frame into
  // it.
  if (FAILED(hr) || data == nullptr || sample->GetSize() < frameSize) {
    *failure = FAILED(hr) ? hr : VFW_E_BUFFER_OVERFLOW;
    return FrameOutcome::kFailed;
  }
  if (settings.provider != nullptr) {
    // The provider gets the frame's number in the clip, not in the segment, so it sees the same
    // numbers after a seek. S_FALSE ends the stream early without an error.
    hr = settings.provider->FillFrame(frameNumber, data, frameSize);
    if (hr == S_FALSE) return FrameOutcome::kNoMoreFrames;
    if (FAILED(hr)) {
      *failure = hr;
      return FrameOutcome::kFailed;
    }
  } else {
    FillTestPattern(settings.format, static_cast<uint32_t>(frameNumber), data, static_cast<size_t>(frameSize));
  }
  // Samples come from a pool and may have been used before, so length, times and flags are set
  // anew for each frame.
  static_cast<void>(sample->SetActualDataLength(frameSize));
  if (settings.rateNumerator != 0) {
    // Times count from the segment's start: at 25/1 with segment start 50, frame 51 runs from
    // 400000 to 800000. Each is derived from the frame number, so rounding does not add up and a
    // frame stops exactly where the next one starts; at 30000/1001 the starts are 0, 333666,
    // 667333 and 1001000.
    const REFERENCE_TIME origin = StreamTimeOfFrame(segmentStart, settings.rateNumerator, settings.rateDenominator);
    REFERENCE_TIME start = StreamTimeOfFrame(frameNumber, settings.rateNumerator, settings.rateDenominator) - origin;
    REFERENCE_TIME stop =
        StreamTimeOfFrame(frameNumber + 1LL, settings.rateNumerator, settings.rateDenominator) - origin;
    static_cast<void>(sample->SetTime(&start, &stop));
  } else {
    static_cast<void>(sample->SetTime(nullptr, nullptr));
  }
  // The media time carries the frame's number in the clip, which a seek does not shift and which
  // is present even without a frame rate.
  LONGLONG mediaStart = frameNumber;
  LONGLONG mediaStop = frameNumber + 1LL;
  static_cast<void>(sample->SetMediaTime(&mediaStart, &mediaStop));
  static_cast<void>(sample->SetSyncPoint(TRUE));
  static_cast<void>(sample->SetPreroll(FALSE));
  static_cast<void>(sample->SetDiscontinuity(discontinuity ? TRUE : FALSE));
  // The observer is told before delivery, because that call may not return until downstream is
  // done with the sample. It therefore also hears of frames that are then refused.
  if (settings.observer != nullptr) settings.observer->FrameHandedOff(frameNumber, EmbeddedMonotonicTime());
  hr = outputPin->DeliverSample(sample.Get());
  // Anything but S_OK counts as a refusal, including S_FALSE, the usual answer of a flushing pin.
  // No error event is raised for it here.
  return hr == S_OK ? FrameOutcome::kSent : FrameOutcome::kRefused;
}

// The result is written only when memory runs out, so the caller must set it to a success value
// beforehand.
ComObjectBase* CreateVideoSourceFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) VideoSourceFilter(outer);
  if (filter == nullptr) *result = E_OUTOFMEMORY;
  return filter;
}
