// The test source filter (CLSID_EmbeddedVideoSource): one output pin "Out"
// that sends video frames, the test pattern or a provider's, from a
// streaming thread of its own, and answers seeking in media time.
#pragma once

#include <condition_variable>
#include <memory>
#include <thread>

#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "filter_core/filter_base.h"
#include "pins/output_pin_base.h"
#include "plain_lock.h"

class VideoSourceFilter;

class VideoSourceOutputPin : public OutputPinBase, public OwnerForwarding<IMediaSeeking, VideoSourceOutputPin> {
 public:
  VideoSourceOutputPin(VideoSourceFilter* filter, CriticalSectionLock* filterLock);

  // IMediaSeeking, then the pin's interfaces.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Only the source's own type, exactly.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // Position 0: the source's type; nothing after it.
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override;
  // At least one frame a buffer and three buffers, or what downstream asks
  // for when more.
  HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) override;
  // The base negotiation, but the allocator is offered read-only when the
  // source's option says so.
  HRESULT NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) REQUIRES(pinLock) override;

  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  // Quality notices are acknowledged; the source does not adapt.
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;

  // IMediaSeeking in TIME_FORMAT_MEDIA_TIME (100 ns of stream time).
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override;
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override;
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                              const GUID* sourceFormat) override;
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                         DWORD stopFlags) override;
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override;
  HRESULT STDMETHODCALLTYPE GetRate(double* rate) override;
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* preroll) override;

 private:
  VideoSourceFilter* const source;
};

class VideoSourceFilter : public FilterBase, public OwnerForwarding<IVideoSourceControl, VideoSourceFilter> {
 public:
  explicit VideoSourceFilter(IUnknown* outer);
  // Stops the streaming thread if the filter is released unstopped.
  ~VideoSourceFilter() override;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
  LONG PinCount() override;
  FilterPin* PinAt(LONG position) override;

  // From Stopped with the pin connected: the base pause (commits the
  // allocator), then the streaming thread starts at the start position.
  HRESULT STDMETHODCALLTYPE Pause() override;
  // Decommits the allocator (a thread waiting for a buffer wakes), ends the
  // streaming thread and waits for it.
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) override;

  // IVideoSourceControl
  HRESULT STDMETHODCALLTYPE SetFormat(const GUID& subtype, LONG width, LONG height) override;
  HRESULT STDMETHODCALLTYPE SetFrameRate(DWORD numerator, DWORD denominator) override;
  HRESULT STDMETHODCALLTYPE SetFrameCount(LONG frames) override;
  HRESULT STDMETHODCALLTYPE SetReadOnlyAllocator(BOOL readOnly) override;
  HRESULT STDMETHODCALLTYPE SetFrameProvider(IVideoFrameProvider* provider) override;
  HRESULT STDMETHODCALLTYPE SetObserver(IVideoSourceObserver* observer) override;
  HRESULT STDMETHODCALLTYPE GetFrameSize(LONG* bytes) override;
  HRESULT STDMETHODCALLTYPE GetFramesSent(LONG* frames) override;

  // For the pin, on any thread with or without the filter lock: they take
  // only `optionsLock`. The connection of a filter next to this one may ask
  // for the type while it holds its own lock.
  HRESULT CurrentMediaType(MediaTypeRecord* type);
  bool ReadOnlyAllocator();
  int32_t FrameSize();

  // Seeking, for the pin. Positions are 100 ns of stream time.
  HRESULT Seek(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags);
  void Positions(LONGLONG* duration, LONGLONG* current, LONGLONG* stop);

  // Guards the state, the options and the pin's connection. Order: before
  // `streamLock`. The streaming thread never takes it.
  CriticalSectionLock filterLock;

 private:
  // What the streaming thread reads of the options, copied when it starts
  // (they cannot change while it runs).
  struct StreamSettings {
    VideoFormat format;
    DWORD rateNumerator;
    DWORD rateDenominator;
    IVideoFrameProvider* provider;
    IVideoSourceObserver* observer;
  };
  // How one frame went.
  enum class FrameOutcome {
    kSent,          // downstream took it
    kRefused,       // downstream wanted no more (S_FALSE) or failed: it reports its own failure
    kNoMoreFrames,  // the provider ended the stream
    kFailed,        // no buffer, or the provider failed: reported as EC_ERRORABORT
  };

  // The streaming thread's body and its one step.
  void Stream(StreamSettings settings);
  FrameOutcome SendFrame(const StreamSettings& settings, LONG frameNumber, LONG segmentStart, bool discontinuity,
                         HRESULT* failure);
  // The frame rate and count, copied under `optionsLock`.
  struct Timing {
    DWORD numerator;
    DWORD denominator;
    LONG count;
  };
  Timing CurrentTiming();
  // The frame at or after stream time `position`, within [0, count].
  static LONG FrameAt(LONGLONG position, const Timing& timing);
  // Changes the positions under streamLock: the next frame and the segment.
  void SetPositionsLocked(LONG first, LONG stop) REQUIRES(streamLock);
  // Ends the streaming thread (if any) and waits for it. Under filterLock.
  void EndThreadLocked() REQUIRES(filterLock);

  std::unique_ptr<VideoSourceOutputPin> outputPin;

  // Guards the stream's options, a leaf: taken after filterLock (which the
  // setters hold to check the connection), and nothing is called under it.
  CriticalSectionLock optionsLock;
  // Changed only while the pin is unconnected; the streaming thread works
  // on a copy.
  VideoFormat format GUARDED_BY(optionsLock) = {VideoSubtype::kRgb32, 320, 240};
  DWORD rateNumerator GUARDED_BY(optionsLock) = 30;
  DWORD rateDenominator GUARDED_BY(optionsLock) = 1;
  LONG frameCount GUARDED_BY(optionsLock) = 30;
  bool readOnlyAllocator GUARDED_BY(optionsLock) = false;
  // Changed only while the filter is stopped; the streaming thread works on
  // a copy.
  IVideoFrameProvider* provider GUARDED_BY(filterLock) = nullptr;
  IVideoSourceObserver* observer GUARDED_BY(filterLock) = nullptr;

  // Frames accepted downstream since the last start from Stopped.
  std::atomic<LONG> framesSent{0};

  // Guards the streaming thread's position and its commands. Taken after
  // filterLock, never held while a pin or a callback is called.
  PlainLock streamLock;
  std::condition_variable streamChanged;
  // The next frame to send, the first of the current segment, and the end.
  LONG nextFrame GUARDED_BY(streamLock) = 0;
  LONG segmentFirst GUARDED_BY(streamLock) = 0;
  LONG stopFrame GUARDED_BY(streamLock) = 30;
  // Commands: end the thread; hold it for a seek (it answers with `held`).
  bool exitRequested GUARDED_BY(streamLock) = false;
  bool holdRequested GUARDED_BY(streamLock) = false;
  bool held GUARDED_BY(streamLock) = false;
  // A new segment (and a discontinuity) is due before the next frame.
  bool segmentDue GUARDED_BY(streamLock) = true;
  // End of stream was sent, or delivery stopped: the thread waits for a seek
  // or its end.
  bool idle GUARDED_BY(streamLock) = false;
  // Started under filterLock by Pause, joined under filterLock by Stop.
  std::thread streamingThread GUARDED_BY(filterLock);
};

ComObjectBase* CreateVideoSourceFilter(IUnknown* outer, HRESULT* result);
