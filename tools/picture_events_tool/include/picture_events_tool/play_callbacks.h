// The per-frame callbacks of play: the source's frames (a file's, or the
// test pattern) and what the renderer received, and the moment each frame
// left the source. The benchmark's play-like graph uses them too, so that
// its figure is play's.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "picture_events_tool/y4m.h"
#include "platform/annotated_mutex.h"

namespace picture_events_tool {

// FNV-1a: enough to tell whether a frame's bytes changed on the way.
inline uint64_t Fingerprint(const uint8_t* data, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

// Every frame's way through the graph: the source asks it for the frame's
// bytes (the file's, or the test pattern) and the renderer hands it what
// arrived. It tells whether each frame came through in the source's own
// buffer (in place) or in another one (a copy), whether a file's bytes came
// through unchanged, and writes what arrived to the output file. Both
// callbacks run on the source's streaming thread; the application reads the
// results after the graph stopped.
class FrameRelay final : public IVideoFrameProvider, public IVideoFrameSink {
 public:
  FrameRelay(const VideoFormat& format, Y4mReader* reader, int64_t limit, size_t slots, Y4mWriter* writer)
      : format_(format), reader_(reader), limit_(limit), writer_(writer), buffers_(slots, nullptr) {}

  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    try {
      MutexGuard hold(lock_);
      if (frameNumber < 0 || frameNumber >= limit_) return S_FALSE;
      if (reader_ != nullptr) {
        if (static_cast<size_t>(size) != reader_->header().FrameBytes()) {
          failure_ = fmt::format("the source asked for {} bytes a frame, the file has {}", size,
                                 reader_->header().FrameBytes());
          return S_FALSE;
        }
        switch (reader_->Next(frame_)) {
          case Y4mReader::Frame::kEnd:
            return S_FALSE;
          case Y4mReader::Frame::kTruncated:
            truncated_ = reader_->ok();
            return S_FALSE;
          case Y4mReader::Frame::kRead:
            break;
        }
        std::copy(frame_.begin(), frame_.end(), buffer);
        sent_.push_back(Fingerprint(frame_.data(), frame_.size()));
      } else if (!FillTestPattern(format_, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) {
        return E_INVALIDARG;
      }
      if (static_cast<size_t>(frameNumber) < buffers_.size()) buffers_[static_cast<size_t>(frameNumber)] = buffer;
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override {
    try {
      MutexGuard hold(lock_);
      const auto at = static_cast<size_t>(index);
      if (index >= 0 && at < buffers_.size() && buffers_[at] == data) {
        ++inPlace_;
      } else {
        ++copied_;
      }
      if (reader_ != nullptr &&
          (index < 0 || at >= sent_.size() || sent_[at] != Fingerprint(data, static_cast<size_t>(size)))) {
        ++changed_;
      }
      if (writer_ != nullptr && !writer_->Write(data, static_cast<size_t>(size))) {
        writeFailed_ = true;
        return E_FAIL;
      }
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  struct Results {
    bool truncated;
    std::string failure;
    int64_t changed;
    int64_t inPlace;
    int64_t copied;
    bool writeFailed;
  };
  Results Take() {
    MutexGuard hold(lock_);
    return {truncated_, failure_, changed_, inPlace_, copied_, writeFailed_};
  }

 private:
  const VideoFormat format_;
  Y4mReader* const reader_;  // null: the test pattern
  const int64_t limit_;
  Y4mWriter* const writer_;  // null: no output file
  // Guards everything below, and the reader's and writer's use.
  AnnotatedMutex lock_;
  std::vector<const BYTE*> buffers_ GUARDED_BY(lock_);  // the source's buffer of each frame
  std::vector<uint8_t> frame_ GUARDED_BY(lock_);
  std::vector<uint64_t> sent_ GUARDED_BY(lock_);  // fingerprint of each file frame sent
  bool truncated_ GUARDED_BY(lock_) = false;
  std::string failure_ GUARDED_BY(lock_);
  int64_t changed_ GUARDED_BY(lock_) = 0;
  int64_t inPlace_ GUARDED_BY(lock_) = 0;
  int64_t copied_ GUARDED_BY(lock_) = 0;
  bool writeFailed_ GUARDED_BY(lock_) = false;
};

// The moment each frame left the source, and how many have.
class HandOffs final : public IVideoSourceObserver {
 public:
  explicit HandOffs(size_t capacity) : times_(capacity) {}
  void STDMETHODCALLTYPE FrameHandedOff(LONG frameNumber, REFERENCE_TIME handOffTime) override {
    if (frameNumber >= 0 && static_cast<size_t>(frameNumber) < times_.size()) {
      times_[static_cast<size_t>(frameNumber)].store(handOffTime, std::memory_order_relaxed);
    }
    count_.fetch_add(1, std::memory_order_release);
  }
  int64_t count() const { return count_.load(std::memory_order_acquire); }
  int64_t at(size_t frame) const { return frame < times_.size() ? times_[frame].load(std::memory_order_relaxed) : 0; }

 private:
  std::vector<std::atomic<int64_t>> times_;  // atomic: written on the streaming thread
  std::atomic<int64_t> count_{0};
};

}  // namespace picture_events_tool
