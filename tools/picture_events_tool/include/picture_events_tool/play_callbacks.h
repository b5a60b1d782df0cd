// The per-frame callbacks of play: the source's frames (a file's, or the
// test pattern) and what the renderer received, and the moment each frame
// left the source. The benchmark's play-like graph uses them too, so that
// its figure is play's.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "com/interface_guard.h"
#include "embedded_runtime/crc32c.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/monotonic_time.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "picture_events_tool/play_analysis.h"
#include "picture_events_tool/y4m.h"
#include "platform/kernel_api.h"
#include "platform/plain_lock.h"

namespace picture_events_tool {

// CRC-32C: any one changed byte shows, and it runs at the speed of memory.
inline uint64_t Fingerprint(const uint8_t* data, size_t size) {
  return Crc32c(data, size);
}

// The moment each of the latest frames left the source, and how many have.
// A window that goes round: a frame is looked up while it is on its way
// through the graph, long before kWindow more have left.
class HandOffs final : public IVideoSourceObserver {
 public:
  static constexpr size_t kWindow = 4096;

  void STDMETHODCALLTYPE FrameHandedOff(LONG frameNumber, REFERENCE_TIME handOffTime) override {
    if (frameNumber >= 0) {
      Slot& slot = slots[static_cast<size_t>(frameNumber) % kWindow];
      slot.frame.store(-1, std::memory_order_relaxed);
      slot.time.store(handOffTime, std::memory_order_relaxed);
      slot.frame.store(frameNumber, std::memory_order_release);
    }
    count.fetch_add(1, std::memory_order_release);
  }
  int64_t Count() const { return count.load(std::memory_order_acquire); }
  // The hand-off time of `frame`, or 0 when it is not (or no longer) in the
  // window.
  int64_t At(int64_t frame) const {
    if (frame < 0) return 0;
    const Slot& slot = slots[static_cast<size_t>(frame) % kWindow];
    if (slot.frame.load(std::memory_order_acquire) != frame) return 0;
    const int64_t time = slot.time.load(std::memory_order_acquire);
    return slot.frame.load(std::memory_order_acquire) == frame ? time : 0;
  }

 private:
  // Atomic: written on the streaming thread, read on the renderer's.
  struct Slot {
    std::atomic<int64_t> frame{-1};
    std::atomic<int64_t> time{0};
  };
  std::array<Slot, kWindow> slots{};
  std::atomic<int64_t> count{0};
};

// Each frame's passage, handed from the renderer's streaming thread to the
// application thread, which analyses it. A fixed window: when the
// application falls a whole window behind, the streaming thread waits for
// it (or for Close), so memory does not grow with the stream. `Ready()` is
// signalled when half the window is waiting.
class FrameTraces {
 public:
  static constexpr size_t kWindow = 16384;

  FrameTraces() : ready(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    waiting.reserve(kWindow);
    taken.reserve(kWindow);
  }
  ~FrameTraces() {
    if (ready != nullptr) CloseHandle(ready);
  }
  FrameTraces(const FrameTraces&) = delete;
  FrameTraces& operator=(const FrameTraces&) = delete;

  // Null when the event could not be made: the application then looks on
  // its own time-out only.
  HANDLE Ready() const { return ready; }

  // Streaming thread.
  void Add(const FrameTrace& trace) {
    ScopedPlainLock hold(traceLock);
    while (waiting.size() >= kWindow && !closed) hold.Wait(room);
    if (closed) {
      ++lost;
      return;
    }
    waiting.push_back(trace);
    if (waiting.size() == kWindow / 2 && ready != nullptr) SetEvent(ready);
  }

  // Application thread: the traces added since the last call, in order;
  // valid until the next call.
  const std::vector<FrameTrace>& Take() {
    taken.clear();
    {
      ScopedPlainLock hold(traceLock);
      waiting.swap(taken);
    }
    room.notify_all();
    return taken;
  }

  // No more waiting for room: what comes after is counted as lost. Before
  // the graph is stopped, so that a streaming thread waiting here lets go.
  void Close() {
    {
      ScopedPlainLock hold(traceLock);
      closed = true;
    }
    room.notify_all();
  }
  int64_t Lost() {
    ScopedPlainLock hold(traceLock);
    return lost;
  }

 private:
  const HANDLE ready;
  PlainLock traceLock;
  std::condition_variable room;
  std::vector<FrameTrace> waiting GUARDED_BY(traceLock);
  bool closed GUARDED_BY(traceLock) = false;
  int64_t lost GUARDED_BY(traceLock) = 0;
  std::vector<FrameTrace> taken;  // the application thread's own
};

// Every frame's way through the graph: the source asks it for the frame's
// bytes (the file's, or the test pattern) and the renderer hands it what
// arrived. It tells whether each frame came through in the source's own
// buffer (in place) or in another one (a copy), whether a file's bytes came
// through unchanged, writes what arrived to the output file, and passes each
// frame's trace on to the analysis. Both callbacks run on the source's
// streaming thread. Only the frames on their way are remembered.
class FrameRelay final : public IVideoFrameProvider, public IVideoFrameSink {
 public:
  // A frame on its way longer than this many frames counts as lost.
  static constexpr size_t kMostInFlight = 4096;

  // `first`, when given, is the reader's first frame, already read.
  // `traceSink` (with `handOffTimes` and `eventSequence`) may be null: no
  // traces then.
  FrameRelay(const VideoFormat& frameFormat, Y4mReader* fileReader, int64_t frameLimit, Y4mWriter* fileWriter,
             const std::vector<uint8_t>* first = nullptr, FrameTraces* traceSink = nullptr,
             const HandOffs* handOffTimes = nullptr, IGraphEventSequence* eventSequence = nullptr)
      : format(frameFormat),
        reader(fileReader),
        limit(frameLimit),
        writer(fileWriter),
        traces(traceSink),
        handOffs(handOffTimes),
        sequence(eventSequence) {
    if (first != nullptr) {
      ScopedPlainLock hold(relayLock);
      frame = *first;
      haveFirst = true;
    }
  }

  // False: whether a file's frames arrive unchanged is not checked; the
  // CRC-32C of everything that arrived is kept instead. Before streaming.
  void SetDataCheck(bool check) {
    ScopedPlainLock hold(relayLock);
    checkData = check;
  }

  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    return GuardInterfaceCall([&]() -> HRESULT {
      ScopedPlainLock hold(relayLock);
      if (frameNumber < 0 || frameNumber >= limit) return S_FALSE;
      uint64_t fingerprint = 0;
      std::string frameFields;
      if (reader != nullptr) {
        if (static_cast<size_t>(size) != reader->Header().FrameBytes()) {
          failure = fmt::format("the source asked for {} bytes a frame, the file has {}", size,
                                reader->Header().FrameBytes());
          return S_FALSE;
        }
        if (haveFirst) {
          haveFirst = false;
        } else {
          switch (reader->Next(frame)) {
            case Y4mReader::Frame::kEnd:
              return S_FALSE;
            case Y4mReader::Frame::kTruncated:
              truncated = reader->Ok();
              return S_FALSE;
            case Y4mReader::Frame::kRead:
              break;
          }
        }
        std::copy(frame.begin(), frame.end(), buffer);
        frameFields = reader->FrameParameters();
        if (checkData) fingerprint = Fingerprint(frame.data(), frame.size());
      } else if (!FillTestPattern(format, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) {
        return E_INVALIDARG;
      }
      if (inFlight.size() >= kMostInFlight) inFlight.pop_front();
      inFlight.push_back({frameNumber, std::move(frameFields), buffer, fingerprint});
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override {
    return GuardInterfaceCall([&]() -> HRESULT {
      FrameTrace trace;
      trace.eventSequence = sequence != nullptr ? sequence->LastQueuedSequence() : -1;
      trace.receivedTime = EmbeddedMonotonicTime();
      {
        ScopedPlainLock hold(relayLock);
        // The frames sent before this one that never arrived are
        // forgotten; this one is the index'th sent.
        while (!inFlight.empty() && inFlight.front().frame < index) inFlight.pop_front();
        const bool known = !inFlight.empty() && inFlight.front().frame == index;
        if (known && inFlight.front().buffer == data) {
          ++inPlace;
        } else {
          ++copied;
        }
        if (!checkData) {
          arrivedChecksum = Crc32cExtend(arrivedChecksum, data, static_cast<size_t>(size));
          arrivedBytes += size;
        } else if (reader != nullptr &&
                   (!known || inFlight.front().fingerprint != Fingerprint(data, static_cast<size_t>(size)))) {
          ++changed;
        }
        // The frame's own header fields go out with it.
        if (known) parameters.swap(inFlight.front().parameters);
        if (!known) parameters.clear();
        if (known) inFlight.pop_front();
        if (writer != nullptr && !writer->Write(data, static_cast<size_t>(size), parameters)) {
          writeFailed = true;
          return E_FAIL;
        }
      }
      if (traces != nullptr) {
        trace.handOffTime = handOffs != nullptr ? handOffs->At(index) : 0;
        traces->Add(trace);
      }
      return S_OK;
    });
  }

  struct Results {
    bool truncated;
    std::string failure;
    int64_t changed;
    int64_t inPlace;
    int64_t copied;
    bool writeFailed;
    // Without the data check: the CRC-32C of every byte that arrived, frame
    // after frame, and how many bytes.
    uint32_t arrivedChecksum;
    int64_t arrivedBytes;
  };
  Results Take() {
    ScopedPlainLock hold(relayLock);
    return {truncated, failure, changed, inPlace, copied, writeFailed, arrivedChecksum, arrivedBytes};
  }

 private:
  struct InFlight {
    LONG frame;
    std::string parameters;  // after FRAME on the file's frame header line
    const BYTE* buffer;      // the source's buffer
    uint64_t fingerprint;    // of the file's bytes sent
  };

  const VideoFormat format;
  Y4mReader* const reader;  // null: the test pattern
  const int64_t limit;
  Y4mWriter* const writer;    // null: no output file
  FrameTraces* const traces;  // null: no traces
  const HandOffs* const handOffs;
  IGraphEventSequence* const sequence;  // borrowed, lock-free
  // Guards everything below, and the reader's and writer's use.
  PlainLock relayLock;
  std::deque<InFlight> inFlight GUARDED_BY(relayLock);  // sent, not yet arrived, in order
  std::vector<uint8_t> frame GUARDED_BY(relayLock);
  std::string parameters GUARDED_BY(relayLock);  // of the frame being written
  bool haveFirst GUARDED_BY(relayLock) = false;  // frame holds the first frame, not yet sent
  bool truncated GUARDED_BY(relayLock) = false;
  std::string failure GUARDED_BY(relayLock);
  int64_t changed GUARDED_BY(relayLock) = 0;
  int64_t inPlace GUARDED_BY(relayLock) = 0;
  int64_t copied GUARDED_BY(relayLock) = 0;
  bool writeFailed GUARDED_BY(relayLock) = false;
  bool checkData GUARDED_BY(relayLock) = true;
  uint32_t arrivedChecksum GUARDED_BY(relayLock) = 0;
  int64_t arrivedBytes GUARDED_BY(relayLock) = 0;
};

}  // namespace picture_events_tool
