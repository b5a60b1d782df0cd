// The test renderer filter (CLSID_EmbeddedVideoRenderer): one input pin
// "In" that takes video samples, records and counts them, can check them
// against the test pattern, and renders on the graph's clock or as fast as
// possible. It does not cue: while paused it takes samples and, on the
// clock, holds each until Run and its time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <vector>

#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "filter_core/filter_base.h"
#include "pins/input_pin_base.h"
#include "plain_lock.h"

class VideoRendererFilter;

class VideoRendererInputPin : public InputPinBase {
 public:
  VideoRendererInputPin(VideoRendererFilter* filter, CriticalSectionLock* filterLock);
  // Releases the seeking pass-through, if one was made.
  ~VideoRendererInputPin() override;

  // IMediaSeeking and IMediaPosition from a seeking pass-through bound to
  // this pin (made on first demand), so that a seek through the graph goes
  // upstream; then InputPinBase's interfaces.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Uncompressed video of a handled subtype with a whole VIDEOINFOHEADER.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // The base copy, then the frame format for the streaming thread.
  HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) REQUIRES(pinLock) override;
  // Flushing: S_FALSE; stopped: VFW_E_WRONG_STATE; after a run-time error:
  // VFW_E_RUNTIME_ERROR.
  HRESULT VerifyStreaming() override;

  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  // Under the renderer's receive lock: the base checks and capture, then
  // the renderer's record, check and presentation.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  // Counted for the frame records, then the base's record of the segment.
  // Upstream streaming thread.
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // Under the filter lock: the base flush, then a sample held for its time
  // lets go.
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;

 private:
  VideoRendererFilter* const renderer;
  // Guards seekingPassThrough only; held for no call out of the pin.
  CriticalSectionLock seekingLock;
  // The inner unknown of the seeking pass-through aggregated into this pin.
  ComPtr<IUnknown> seekingPassThrough GUARDED_BY(seekingLock);
};

class VideoRendererFilter : public FilterBase, public OwnerForwarding<IVideoRendererControl, VideoRendererFilter> {
 public:
  // How many of the latest frames' records are kept (IVideoRendererControl).
  static constexpr size_t kRecordWindow = static_cast<size_t>(kVideoRendererRecordWindow);

  explicit VideoRendererFilter(IUnknown* outer);
  ~VideoRendererFilter() override;
  // The two events the presentation waits on; false without them.
  bool HasEvents() const { return wakeEvent != nullptr && adviseEvent != nullptr; }

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
  LONG PinCount() override;
  FilterPin* PinAt(LONG position) override;

  // From Stopped the counters and records start again.
  HRESULT STDMETHODCALLTYPE Pause() override;
  // A sample waiting for its time lets go; then the receive lock is taken,
  // so no sample is being taken when Stop returns.
  HRESULT STDMETHODCALLTYPE Stop() override;
  // The base run; an end of stream that arrived while paused is reported now.
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) override;
  // The base membership, and the graph's event sequence when it offers one.
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* newGraph, LPCWSTR newName) override;

  // IVideoRendererControl
  HRESULT STDMETHODCALLTYPE SetCheckPattern(BOOL check) override;
  HRESULT STDMETHODCALLTYPE SetRenderOnClock(BOOL onClock) override;
  HRESULT STDMETHODCALLTYPE SetFrameSink(IVideoFrameSink* sink) override;
  HRESULT STDMETHODCALLTYPE GetCounters(VideoRendererCounters* counters) override;
  HRESULT STDMETHODCALLTYPE GetFrameRecord(LONG index, VideoFrameRecord* record) override;
  HRESULT STDMETHODCALLTYPE WaitForFrames(LONG frames, DWORD timeoutMs) override;

  // For the pin.
  void SetFormat(const VideoFormat& format);
  // Records, checks and presents one sample whose properties the pin
  // captured. Streaming thread, under receiveLock.
  HRESULT Render(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) REQUIRES(receiveLock);
  // End of stream, under receiveLock.
  HRESULT TakeEndOfStream() REQUIRES(receiveLock);
  // A flush began (sample held for its time lets go) or ended (the end of
  // stream is forgotten).
  void FlushStarted();
  void FlushEnded();
  void SegmentArrived(REFERENCE_TIME start);

  // Guards the state and the pin's connection (the pin's lock). Order:
  // before receiveLock, which is before recordLock.
  CriticalSectionLock filterLock;
  // Serialises samples and end of stream; Stop takes it after waking a
  // waiting sample, so that none is in progress when it returns.
  CriticalSectionLock receiveLock;

 private:
  // Waits until the sample's presentation time on the clock, while running;
  // returns at once when flushing or stopped. Streaming thread.
  void WaitForPresentation(REFERENCE_TIME sampleStart);
  // The graph's event sequence number reached now, or -1.
  LONGLONG EventSequenceNow();
  // Raises EC_COMPLETE once for an end of stream while running.
  void CompleteIfRunning();

  std::unique_ptr<VideoRendererInputPin> inputPin;

  // Options: written under filterLock while stopped, read on the streaming
  // thread: atomic.
  std::atomic<bool> checkPattern{false};
  std::atomic<bool> renderOnClock{true};
  std::atomic<IVideoFrameSink*> frameSink{nullptr};

  // The graph's event sequence, held without a reference like the graph
  // whose part it is. Written by JoinFilterGraph (only while no stream
  // flows), read on the streaming thread: atomic.
  std::atomic<IGraphEventSequence*> eventSequence{nullptr};

  // Auto-reset events: `wakeEvent` is set at every state change and flush,
  // so a sample waiting for its time looks again; `adviseEvent` is the
  // clock's.
  HANDLE wakeEvent = nullptr;
  HANDLE adviseEvent = nullptr;

  // The expected checksums of the pattern frames, made again for the format
  // each time streaming starts from Stopped. Used only under receiveLock.
  TestPatternCheck patternCheck GUARDED_BY(receiveLock);

  // Guards what the streaming thread and the control interface share.
  PlainLock recordLock;
  std::condition_variable recordChanged;
  VideoFormat format GUARDED_BY(recordLock) = {VideoSubtype::kRgb32, 0, 0};
  // The records of the last kRecordWindow frames: frame k's at
  // k % kRecordWindow.
  std::vector<VideoFrameRecord> records GUARDED_BY(recordLock);
  // The first frame whose record could not be kept, or -1.
  LONG recordsLostFrom GUARDED_BY(recordLock) = -1;
  // New segments since streaming started, and the last one's start.
  LONG segmentCount GUARDED_BY(recordLock) = 0;
  REFERENCE_TIME lastSegmentStart GUARDED_BY(recordLock) = 0;
  LONG framesReceived GUARDED_BY(recordLock) = 0;
  LONG framesFailed GUARDED_BY(recordLock) = 0;
  bool endOfStream GUARDED_BY(recordLock) = false;
  // An end of stream not yet reported with EC_COMPLETE.
  bool completePending GUARDED_BY(recordLock) = false;
};

ComObjectBase* CreateVideoRendererFilter(IUnknown* outer, HRESULT* result);
