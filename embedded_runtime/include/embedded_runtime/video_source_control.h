// The test source filter's control interface (CLSID_EmbeddedVideoSource):
// its options, its counter, and the callbacks through which a program feeds
// frames of its own and learns when each frame left the source.
#pragma once

#include "embedded_runtime/monotonic_time.h"
#include "embedded_runtime/runtime_ids.h"
#include "runtime/dshow_types.h"

// Fills the frames that the source sends instead of the test pattern. Borrowed:
// the source holds no reference, so it must stay alive until the source is
// stopped or the provider is replaced.
struct IVideoFrameProvider {
  // Called on the source's streaming thread for frame `frameNumber` (0 for the
  // first frame of the stream, counting on across a seek from the new
  // position). `buffer` holds `size` bytes, the frame size of the connected
  // format (laid out as video_frame_layout.h says). S_OK sends the
  // frame; S_FALSE ends the stream before it (end of stream goes downstream);
  // a failure ends the stream and is reported to the graph as EC_ERRORABORT.
  virtual HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) = 0;
};

// Told, on the streaming thread, the moment each frame is handed downstream.
// Borrowed, like IVideoFrameProvider.
struct IVideoSourceObserver {
  // Called just before the source passes frame `frameNumber` to the
  // downstream pin's Receive. `handOffTime` is the monotonic time
  // (EmbeddedMonotonicTime, 100 ns units). Must not block for long.
  virtual void STDMETHODCALLTYPE FrameHandedOff(LONG frameNumber, REFERENCE_TIME handOffTime) = 0;
};

// On the source filter. The format options (SetFormat, SetFrameRate,
// SetFrameCount, SetReadOnlyAllocator) are taken only while the output pin
// is not connected (VFW_E_ALREADY_CONNECTED otherwise); the callbacks only
// while the filter is stopped (VFW_E_NOT_STOPPED otherwise).
// Defaults: RGB32 320x240, 30 frames per second, 30 frames, a writable
// allocator, the test pattern, no observer.
struct IVideoSourceControl : IUnknown {
  // `subtype` is MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2 or MEDIASUBTYPE_I420;
  // anything else is VFW_E_TYPE_NOT_ACCEPTED. Width and height are positive,
  // YUY2's width even (I420 takes any size: its chroma planes are
  // ceil(w/2) x ceil(h/2), video_frame_layout.h), and the frame fits in a
  // LONG: otherwise E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE SetFormat(const GUID& subtype, LONG width, LONG height) = 0;
  // Frames per second as numerator / denominator (30000 / 1001 for NTSC).
  // A numerator of 0 sends as fast as possible: samples then carry no
  // presentation time (a renderer on the clock shows them at once) but still
  // their media times. A denominator of 0 is E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE SetFrameRate(DWORD numerator, DWORD denominator) = 0;
  // Frames in the stream, 0 or more (E_INVALIDARG when negative).
  virtual HRESULT STDMETHODCALLTYPE SetFrameCount(LONG frames) = 0;
  // TRUE: NotifyAllocator tells the downstream pin the allocator is read-only,
  // so an in-place filter downstream has to copy.
  virtual HRESULT STDMETHODCALLTYPE SetReadOnlyAllocator(BOOL readOnly) = 0;
  // Null restores the test pattern.
  virtual HRESULT STDMETHODCALLTYPE SetFrameProvider(IVideoFrameProvider* provider) = 0;
  // Null removes the observer.
  virtual HRESULT STDMETHODCALLTYPE SetObserver(IVideoSourceObserver* observer) = 0;
  // The size of one frame of the current format in bytes.
  virtual HRESULT STDMETHODCALLTYPE GetFrameSize(LONG* bytes) = 0;
  // Frames that downstream accepted (Receive S_OK) since the filter last
  // started streaming from Stopped.
  virtual HRESULT STDMETHODCALLTYPE GetFramesSent(LONG* frames) = 0;
};
