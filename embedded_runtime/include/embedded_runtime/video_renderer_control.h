// The test renderer filter's control interface (CLSID_EmbeddedVideoRenderer):
// its options, its counters, what it recorded of the latest frames, and a callback
// through which a program receives each frame.
#pragma once

#include "embedded_runtime/monotonic_time.h"
#include "embedded_runtime/runtime_ids.h"
#include "runtime/dshow_types.h"

// Receives each frame the renderer takes. Borrowed: the renderer holds no
// reference, so it must stay alive until the renderer is stopped or the sink
// is replaced.
struct IVideoFrameSink {
  // Called on the upstream streaming thread for the `index`th frame received
  // since streaming started, with the sample's `size` valid bytes (its actual
  // data length). S_OK carries on; a failure is reported to the graph as
  // EC_ERRORABORT and returned to the upstream pin, which ends its stream.
  virtual HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) = 0;
};

// What the renderer recorded of one frame, at the moment Receive took it.
struct VideoFrameRecord {
  // The graph's event sequence number reached then (IGraphEventSequence): an
  // event with a number up to this one was queued before the frame arrived.
  // -1 when the renderer is in no graph that offers the sequence.
  LONGLONG eventSequence;
  // Monotonic time of arrival (EmbeddedMonotonicTime, 100 ns units).
  REFERENCE_TIME receivedTime;
  // Presentation times, valid as sampleFlags says (AM_SAMPLE_TIMEVALID,
  // AM_SAMPLE_STOPVALID).
  REFERENCE_TIME start;
  REFERENCE_TIME stop;
  // Media times, valid when mediaTimeValid is TRUE.
  LONGLONG mediaStart;
  LONGLONG mediaStop;
  // AM_SAMPLE_SPLICEPOINT (sync point), AM_SAMPLE_PREROLL,
  // AM_SAMPLE_DATADISCONTINUITY, AM_SAMPLE_TIMEVALID, AM_SAMPLE_STOPVALID.
  DWORD sampleFlags;
  BOOL mediaTimeValid;
  // The sample's actual data length.
  LONG actualLength;
  // The frame number the test pattern carries, or -1 when the check is off
  // or the data is not an intact pattern frame (judged by its CRC-32C). A
  // frame of fewer than four bytes carries only the number's low bytes.
  LONG patternFrame;
  // New segments received before this frame since streaming started, and
  // the start of the last one (0 before any).
  LONG segmentCount;
  REFERENCE_TIME segmentStart;
};

// How many of the latest frames' records the renderer keeps.
constexpr LONG kVideoRendererRecordWindow = 4096;

struct VideoRendererCounters {
  // Frames taken since streaming last started from Stopped.
  LONG framesReceived;
  // Of those, frames that failed the pattern check (0 while it is off).
  LONG framesFailedCheck;
  // TRUE once end of stream arrived (cleared by a flush and by a new start).
  BOOL endOfStream;
};

// On the renderer filter. Options are taken only while the filter is
// stopped (VFW_E_NOT_STOPPED otherwise). Defaults: no check, on the clock,
// no sink.
struct IVideoRendererControl : IUnknown {
  // TRUE: each frame is checked against the test pattern frame that its
  // media time names, by the CRC-32C of its bytes (so any one changed byte
  // fails, and the check runs at the speed of memory); a frame that is not
  // that frame whole, or has no media time, counts as failed.
  virtual HRESULT STDMETHODCALLTYPE SetCheckPattern(BOOL check) = 0;
  // TRUE: each sample with a presentation time waits for it on the graph's
  // clock (AdviseTime) and, while paused, until Run. FALSE: as fast as
  // possible.
  virtual HRESULT STDMETHODCALLTYPE SetRenderOnClock(BOOL onClock) = 0;
  // Null removes the sink.
  virtual HRESULT STDMETHODCALLTYPE SetFrameSink(IVideoFrameSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCounters(VideoRendererCounters* counters) = 0;
  // The record of the `index`th frame received since streaming started;
  // E_INVALIDARG for an index not (yet) received, VFW_E_NOT_FOUND for a
  // frame older than the last kVideoRendererRecordWindow ones (only those
  // are kept, so that memory does not grow with the stream), E_OUTOFMEMORY
  // for a frame received after memory for a record ran out (from that frame
  // on no record is kept until streaming starts again).
  virtual HRESULT STDMETHODCALLTYPE GetFrameRecord(LONG index, VideoFrameRecord* record) = 0;
  // Waits until at least `frames` frames were received, or end of stream
  // arrived: S_OK then, E_ABORT once `timeoutMs` passed (INFINITE waits).
  virtual HRESULT STDMETHODCALLTYPE WaitForFrames(LONG frames, DWORD timeoutMs) = 0;
};
