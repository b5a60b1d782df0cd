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
      Slot& slot = slots_[static_cast<size_t>(frameNumber) % kWindow];
      slot.frame.store(-1, std::memory_order_relaxed);
      slot.time.store(handOffTime, std::memory_order_relaxed);
      slot.frame.store(frameNumber, std::memory_order_release);
    }
    count_.fetch_add(1, std::memory_order_release);
  }
  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  // The hand-off time of `frame`, or 0 when it is not (or no longer) in the
  // window.
  int64_t At(int64_t frame) const {
    if (frame < 0) return 0;
    const Slot& slot = slots_[static_cast<size_t>(frame) % kWindow];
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
  std::array<Slot, kWindow> slots_{};
  std::atomic<int64_t> count_{0};
};

// Each frame's passage, handed from the renderer's streaming thread to the
// application thread, which analyses it. A fixed window: when the
// application falls a whole window behind, the streaming thread waits for
// it (or for Close), so memory does not grow with the stream. `ready()` is
// signalled when half the window is waiting.
class FrameTraces {
 public:
  static constexpr size_t kWindow = 16384;

  FrameTraces() : ready_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    waiting_.reserve(kWindow);
    taken_.reserve(kWindow);
  }
  ~FrameTraces() {
    if (ready_ != nullptr) CloseHandle(ready_);
  }
  FrameTraces(const FrameTraces&) = delete;
  FrameTraces& operator=(const FrameTraces&) = delete;

  // Null when the event could not be made: the application then looks on
  // its own time-out only.
  HANDLE Ready() const { return ready_; }

  // Streaming thread.
  void Add(const FrameTrace& trace) {
    ScopedPlainLock hold(lock_);
    while (waiting_.size() >= kWindow && !closed_) hold.Wait(room_);
    if (closed_) {
      ++lost_;
      return;
    }
    waiting_.push_back(trace);
    if (waiting_.size() == kWindow / 2 && ready_ != nullptr) SetEvent(ready_);
  }

  // Application thread: the traces added since the last call, in order;
  // valid until the next call.
  const std::vector<FrameTrace>& Take() {
    taken_.clear();
    {
      ScopedPlainLock hold(lock_);
      waiting_.swap(taken_);
    }
    room_.notify_all();
    return taken_;
  }

  // No more waiting for room: what comes after is counted as lost. Before
  // the graph is stopped, so that a streaming thread waiting here lets go.
  void Close() {
    {
      ScopedPlainLock hold(lock_);
      closed_ = true;
    }
    room_.notify_all();
  }
  int64_t Lost() {
    ScopedPlainLock hold(lock_);
    return lost_;
  }

 private:
  const HANDLE ready_;
  PlainLock lock_;
  std::condition_variable room_;
  std::vector<FrameTrace> waiting_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
  int64_t lost_ GUARDED_BY(lock_) = 0;
  std::vector<FrameTrace> taken_;  // the application thread's own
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

  // `first`, when given, is the reader's first frame, already read. `traces`
  // (with `handOffs` and `sequence`) may be null: no traces then.
  FrameRelay(const VideoFormat& format, Y4mReader* reader, int64_t limit, Y4mWriter* writer,
             const std::vector<uint8_t>* first = nullptr, FrameTraces* traces = nullptr,
             const HandOffs* handOffs = nullptr, IGraphEventSequence* sequence = nullptr)
      : format_(format),
        reader_(reader),
        limit_(limit),
        writer_(writer),
        traces_(traces),
        handOffs_(handOffs),
        sequence_(sequence) {
    if (first != nullptr) {
      ScopedPlainLock hold(lock_);
      frame_ = *first;
      haveFirst_ = true;
    }
  }

  // False: whether a file's frames arrive unchanged is not checked; the
  // CRC-32C of everything that arrived is kept instead. Before streaming.
  void SetDataCheck(bool check) {
    ScopedPlainLock hold(lock_);
    checkData_ = check;
  }

  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    return GuardInterfaceCall([&]() -> HRESULT {
      ScopedPlainLock hold(lock_);
      if (frameNumber < 0 || frameNumber >= limit_) return S_FALSE;
      uint64_t fingerprint = 0;
      std::string parameters;
      if (reader_ != nullptr) {
        if (static_cast<size_t>(size) != reader_->Header().FrameBytes()) {
          failure_ = fmt::format("the source asked for {} bytes a frame, the file has {}", size,
                                 reader_->Header().FrameBytes());
          return S_FALSE;
        }
        if (haveFirst_) {
          haveFirst_ = false;
        } else {
          switch (reader_->Next(frame_)) {
            case Y4mReader::Frame::kEnd:
              return S_FALSE;
            case Y4mReader::Frame::kTruncated:
              truncated_ = reader_->Ok();
              return S_FALSE;
            case Y4mReader::Frame::kRead:
              break;
          }
        }
        std::copy(frame_.begin(), frame_.end(), buffer);
        parameters = reader_->FrameParameters();
        if (checkData_) fingerprint = Fingerprint(frame_.data(), frame_.size());
      } else if (!FillTestPattern(format_, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) {
        return E_INVALIDARG;
      }
      if (inFlight_.size() >= kMostInFlight) inFlight_.pop_front();
      inFlight_.push_back({frameNumber, std::move(parameters), buffer, fingerprint});
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override {
    return GuardInterfaceCall([&]() -> HRESULT {
      FrameTrace trace;
      trace.eventSequence = sequence_ != nullptr ? sequence_->LastQueuedSequence() : -1;
      trace.receivedTime = EmbeddedMonotonicTime();
      {
        ScopedPlainLock hold(lock_);
        // The frames sent before this one that never arrived are
        // forgotten; this one is the index'th sent.
        while (!inFlight_.empty() && inFlight_.front().frame < index) inFlight_.pop_front();
        const bool known = !inFlight_.empty() && inFlight_.front().frame == index;
        if (known && inFlight_.front().buffer == data) {
          ++inPlace_;
        } else {
          ++copied_;
        }
        if (!checkData_) {
          arrivedChecksum_ = Crc32cExtend(arrivedChecksum_, data, static_cast<size_t>(size));
          arrivedBytes_ += size;
        } else if (reader_ != nullptr &&
                   (!known || inFlight_.front().fingerprint != Fingerprint(data, static_cast<size_t>(size)))) {
          ++changed_;
        }
        // The frame's own header fields go out with it.
        if (known) parameters_.swap(inFlight_.front().parameters);
        if (!known) parameters_.clear();
        if (known) inFlight_.pop_front();
        if (writer_ != nullptr && !writer_->Write(data, static_cast<size_t>(size), parameters_)) {
          writeFailed_ = true;
          return E_FAIL;
        }
      }
      if (traces_ != nullptr) {
        trace.handOffTime = handOffs_ != nullptr ? handOffs_->At(index) : 0;
        traces_->Add(trace);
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
    ScopedPlainLock hold(lock_);
    return {truncated_, failure_, changed_, inPlace_, copied_, writeFailed_, arrivedChecksum_, arrivedBytes_};
  }

 private:
  struct InFlight {
    LONG frame;
    std::string parameters;  // after FRAME on the file's frame header line
    const BYTE* buffer;      // the source's buffer
    uint64_t fingerprint;    // of the file's bytes sent
  };

  const VideoFormat format_;
  Y4mReader* const reader_;  // null: the test pattern
  const int64_t limit_;
  Y4mWriter* const writer_;    // null: no output file
  FrameTraces* const traces_;  // null: no traces
  const HandOffs* const handOffs_;
  IGraphEventSequence* const sequence_;  // borrowed, lock-free
  // Guards everything below, and the reader's and writer's use.
  PlainLock lock_;
  std::deque<InFlight> inFlight_ GUARDED_BY(lock_);  // sent, not yet arrived, in order
  std::vector<uint8_t> frame_ GUARDED_BY(lock_);
  std::string parameters_ GUARDED_BY(lock_);  // of the frame being written
  bool haveFirst_ GUARDED_BY(lock_) = false;  // frame_ holds the first frame, not yet sent
  bool truncated_ GUARDED_BY(lock_) = false;
  std::string failure_ GUARDED_BY(lock_);
  int64_t changed_ GUARDED_BY(lock_) = 0;
  int64_t inPlace_ GUARDED_BY(lock_) = 0;
  int64_t copied_ GUARDED_BY(lock_) = 0;
  bool writeFailed_ GUARDED_BY(lock_) = false;
  bool checkData_ GUARDED_BY(lock_) = true;
  uint32_t arrivedChecksum_ GUARDED_BY(lock_) = 0;
  int64_t arrivedBytes_ GUARDED_BY(lock_) = 0;
};

}  // namespace picture_events_tool
