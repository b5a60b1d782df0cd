// The GStreamer element's host side without GStreamer: the media types of
// the three layouts and the host allocator's pooled samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "gstreamer/host_allocator.h"
#include "gstreamer/host_sample.h"
#include "gstreamer/video_media_type.h"
#include "platform/plain_lock.h"

namespace {

using gst_host::DescribePackedLayout;
using gst_host::HostAllocator;
using gst_host::HostSample;
using gst_host::MediaTypeFromVideo;
using gst_host::VideoDescription;
using gst_host::VideoFromMediaType;

struct TypeCase {
  VideoSubtype format;
  int32_t width;
  int32_t height;
  int32_t rateN;
  int32_t rateD;
  const GUID* subtype;
  // Signed: the RGB row expects -240 for 240 rows, which marks a top-down picture, while the YUV
  // rows expect their height unchanged.
  LONG biHeight;
  WORD bitCount;
  int64_t frameBytes;
};

// The parameterized tests run under the name Layouts/MediaTypes, so the plain tests below can use
// the same suite name without sharing this fixture.
class MediaTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MediaTypes, RoundTripThroughAVideoInfoHeader) {
  const TypeCase c = GetParam();
  VideoDescription video{c.format, c.width, c.height, c.rateN, c.rateD};
  MediaTypeRecord type;
  ASSERT_EQ(MediaTypeFromVideo(video, &type), S_OK);
  EXPECT_EQ(type.majortype, MEDIATYPE_Video);
  EXPECT_EQ(type.subtype, *c.subtype);
  EXPECT_EQ(type.formattype, FORMAT_VideoInfo);
  // Checked with ASSERT because the copy below reads a whole VIDEOINFOHEADER, and a shorter block
  // would be read past its end.
  ASSERT_EQ(type.cbFormat, sizeof(VIDEOINFOHEADER));
  VIDEOINFOHEADER info;
  std::memcpy(&info, type.pbFormat, sizeof(info));
  EXPECT_EQ(info.bmiHeader.biWidth, c.width);
  EXPECT_EQ(info.bmiHeader.biHeight, c.biHeight);
  EXPECT_EQ(info.bmiHeader.biBitCount, c.bitCount);
  EXPECT_EQ(info.bmiHeader.biSizeImage, static_cast<DWORD>(c.frameBytes));
  EXPECT_EQ(type.lSampleSize, static_cast<ULONG>(c.frameBytes));
  // Frame time is in units of 100 ns, rounded down: 30000/1001 gives 10010000000 / 30000 = 333666.
  // That product does not fit in 32 bits, hence the LL. A rate of 0 has no frame time and must
  // give 0 rather than a division by zero.
  EXPECT_EQ(info.AvgTimePerFrame, c.rateN > 0 ? 10000000LL * c.rateD / c.rateN : 0);

  VideoDescription back;
  ASSERT_TRUE(VideoFromMediaType(type, &back));
  EXPECT_EQ(back.format, c.format);
  EXPECT_EQ(back.width, c.width);
  EXPECT_EQ(back.height, c.height);
  // The exact fraction must come back, although the header holds only the rounded frame time:
  // 333666 has to be read as 30000/1001 again.
  EXPECT_EQ(back.rateNumerator, c.rateN);
  EXPECT_EQ(back.rateDenominator, c.rateN > 0 ? c.rateD : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MediaTypes,
    ::testing::Values(TypeCase{VideoSubtype::kRgb32, 320, 240, 30, 1, &MEDIASUBTYPE_RGB32, -240, 32, 320 * 240 * 4},
                      TypeCase{VideoSubtype::kYuy2, 64, 48, 25, 1, &MEDIASUBTYPE_YUY2, 48, 16, 64 * 48 * 2},
                      TypeCase{VideoSubtype::kI420, 18, 6, 0, 1, &MEDIASUBTYPE_I420, 6, 12, 18 * 6 * 3 / 2},
                      TypeCase{VideoSubtype::kI420, 640, 480, 30000, 1001, &MEDIASUBTYPE_I420, 480, 12,
                               640 * 480 * 3 / 2}));

TEST(MediaTypes, SizesAVideoInfoHeaderCannotCarryAreRefused) {
  const VideoDescription refused[] = {
      {VideoSubtype::kI420, 0, 8, 30, 1},   {VideoSubtype::kI420, 16, 0, 30, 1},
      {VideoSubtype::kYuy2, 15, 8, 30, 1},  {VideoSubtype::kRgb32, 0, 8, 30, 1},
      {VideoSubtype::kRgb32, 8, -2, 30, 1}, {VideoSubtype::kRgb32, 70000, 2, 30, 1},
  };
  for (const VideoDescription& video : refused) {
    MediaTypeRecord type;
    const char* why = nullptr;
    EXPECT_FALSE(DescribePackedLayout(video, nullptr, &why)) << video.width << "x" << video.height;
    EXPECT_NE(why, nullptr);
    EXPECT_EQ(MediaTypeFromVideo(video, &type), E_INVALIDARG);
  }
}

TEST(MediaTypes, BottomUpRgbAndOtherSubtypesAreNotTaken) {
  MediaTypeRecord type;
  ASSERT_EQ(MediaTypeFromVideo({VideoSubtype::kRgb32, 16, 8, 30, 1}, &type), S_OK);
  reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biHeight = 8;
  EXPECT_FALSE(VideoFromMediaType(type, nullptr));
  reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biHeight = -8;
  EXPECT_TRUE(VideoFromMediaType(type, nullptr));
  type.subtype = MEDIASUBTYPE_UYVY;
  EXPECT_FALSE(VideoFromMediaType(type, nullptr));
}

TEST(MediaTypes, PackedI420LayoutHasNoPadding) {
  VideoFrameLayout layout{};
  ASSERT_TRUE(DescribePackedLayout({VideoSubtype::kI420, 18, 6, 30, 1}, &layout, nullptr));
  EXPECT_EQ(layout.planes, 3);
  EXPECT_EQ(layout.plane[0].rowBytes, 18);
  EXPECT_EQ(layout.plane[1].rowBytes, 9);
  EXPECT_EQ(layout.plane[1].offset, 18 * 6);
  EXPECT_EQ(layout.plane[2].offset, 18 * 6 + 9 * 3);
  EXPECT_EQ(layout.frameBytes, 18 * 6 * 3 / 2);
}

TEST(MediaTypes, EveryRateOfGStreamersCapsGivesATypeThatIsTakenBack) {
  // The pads offer any fraction up to 2147483647/1: each must make a type
  // that the host pins accept, or set_caps would refuse what was offered.
  const int32_t rates[][2] = {{3, 2147483647},          {1, 2147483647}, {2147483647, 1},
                              {2147483647, 2147483646}, {30000, 1001},   {7, 3}};
  for (const auto& rate : rates) {
    MediaTypeRecord type;
    ASSERT_EQ(MediaTypeFromVideo({VideoSubtype::kRgb32, 16, 8, rate[0], rate[1]}, &type), S_OK);
    EXPECT_TRUE(VideoFromMediaType(type, nullptr)) << rate[0] << "/" << rate[1];
  }
}

TEST(MediaTypes, OddI420HasChromaPlanesOfHalfTheSizeRoundedUp) {
  struct Case {
    int32_t width, height;
    int64_t chromaWidth, chromaHeight;
  };
  for (const Case c : {Case{321, 241, 161, 121}, Case{15, 8, 8, 4}, Case{16, 7, 8, 4}, Case{1, 1, 1, 1}}) {
    VideoFrameLayout layout{};
    const VideoDescription video{VideoSubtype::kI420, c.width, c.height, 30, 1};
    ASSERT_TRUE(DescribePackedLayout(video, &layout, nullptr)) << c.width << "x" << c.height;
    const int64_t luma = int64_t{c.width} * c.height;
    const int64_t chroma = c.chromaWidth * c.chromaHeight;
    EXPECT_EQ(layout.plane[0].rowBytes, c.width);
    EXPECT_EQ(layout.plane[0].rows, c.height);
    for (int plane = 1; plane < 3; ++plane) {
      EXPECT_EQ(layout.plane[plane].rowBytes, c.chromaWidth);
      EXPECT_EQ(layout.plane[plane].rowBytes, c.chromaWidth);
      EXPECT_EQ(layout.plane[plane].rows, c.chromaHeight);
    }
    EXPECT_EQ(layout.plane[1].offset, luma);
    EXPECT_EQ(layout.plane[2].offset, luma + chroma);
    EXPECT_EQ(layout.frameBytes, luma + 2 * chroma);
    MediaTypeRecord type;
    ASSERT_EQ(MediaTypeFromVideo(video, &type), S_OK);
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biSizeImage, luma + 2 * chroma);
    EXPECT_TRUE(VideoFromMediaType(type, nullptr));
  }
}

struct DoneCount {
  int calls = 0;
  // Matches the plain function pointer that Wrap takes; the counter travels as the context
  // argument.
  static void Done(void* context) { ++static_cast<DoneCount*>(context)->calls; }
};

TEST(HostAllocatorPool, WrappersAreReusedAndTheirOwnerHearsOfEachReturn) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frames[2][64] = {};
  DoneCount done;
  // The two frames alternate, so a reused sample that kept its old pointer would fail on the
  // second round.
  for (int i = 0; i < 100; ++i) {
    HostSample* sample = nullptr;
    ASSERT_EQ(allocator->Wrap(frames[i % 2], 64, &DoneCount::Done, &done, &sample), S_OK);
    BYTE* pointer = nullptr;
    ASSERT_EQ(sample->GetPointer(&pointer), S_OK);
    EXPECT_EQ(pointer, frames[i % 2]);
    EXPECT_EQ(sample->GetSize(), 64);
    EXPECT_EQ(sample->GetActualDataLength(), 64);
    EXPECT_TRUE(allocator->Owns(sample));
    // A reference the filter keeps for a while delays the return.
    sample->AddRef();
    EXPECT_EQ(sample->Release(), 1u);
    // One reference is still out, so the callback must not have run in this round: in round 0 the
    // count is 0 here and 1 after the last Release.
    EXPECT_EQ(done.calls, i);
    EXPECT_EQ(sample->Release(), 0u);
    EXPECT_EQ(done.calls, i + 1);
  }
  // Streaming one sample at a time never made a second one.
  EXPECT_EQ(allocator->SamplesMade(), 1);
}

// A sample wrapped round `frame`, running from 10 to 20 after a
// discontinuity, and a 2x2 RGB32 type to give it.
void WrapTimedSample(HostAllocator* allocator, BYTE (&frame)[16], HostSample** sample, MediaTypeRecord* type) {
  ASSERT_EQ(allocator->Wrap(frame, 16, nullptr, nullptr, sample), S_OK);
  REFERENCE_TIME start = 10;
  REFERENCE_TIME stop = 20;
  (*sample)->SetTime(&start, &stop);
  (*sample)->SetDiscontinuity(TRUE);
  ASSERT_EQ(MediaTypeFromVideo({VideoSubtype::kRgb32, 2, 2, 30, 1}, type), S_OK);
}

TEST(HostAllocatorPool, ReturnedSamplesCarryNothingOfTheirLastUse) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[16] = {};
  HostSample* sample = nullptr;
  MediaTypeRecord type;
  ASSERT_NO_FATAL_FAILURE(WrapTimedSample(allocator.Get(), frame, &sample, &type));
  ASSERT_NE(sample, nullptr);
  sample->SetSyncPoint(TRUE);
  ASSERT_EQ(sample->SetMediaType(&type), S_OK);
  AM_SAMPLE2_PROPERTIES props{};
  ASSERT_EQ(sample->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
  EXPECT_NE(props.dwSampleFlags & AM_SAMPLE_TYPECHANGED, 0u);
  EXPECT_NE(props.pMediaType, nullptr);
  sample->Release();

  ASSERT_EQ(allocator->Wrap(frame, 16, nullptr, nullptr, &sample), S_OK);
  REFERENCE_TIME s = 0;
  REFERENCE_TIME e = 0;
  EXPECT_NE(sample->GetTime(&s, &e), S_OK);
  EXPECT_EQ(sample->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
  AM_MEDIA_TYPE* got = nullptr;
  EXPECT_EQ(sample->GetMediaType(&got), S_FALSE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(sample->SetActualDataLength(17), VFW_E_BUFFER_OVERFLOW);
  sample->Release();
}

// The properties record, whole at any address and cut short at a length
// asked for: the buffer, its size, the type and the record's own length
// are the sample's; nothing is written outside what was asked.
TEST(HostAllocatorPool, PropertiesAreWrittenWholeOrAsFarAsAskedAtAnyAddress) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[16] = {};
  HostSample* sample = nullptr;
  MediaTypeRecord type;
  ASSERT_NO_FATAL_FAILURE(WrapTimedSample(allocator.Get(), frame, &sample, &type));
  ASSERT_NE(sample, nullptr);
  ASSERT_EQ(sample->SetActualDataLength(12), S_OK);
  constexpr DWORD kFull = sizeof(AM_SAMPLE2_PROPERTIES);
  constexpr DWORD kUpToBuffer = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);
  for (const bool withType : {false, true}) {
    ASSERT_EQ(sample->SetMediaType(withType ? &type : nullptr), S_OK);
    for (const DWORD asked : {kFull, kFull + 8, kUpToBuffer}) {
      for (size_t offset = 0; offset < 8; ++offset) {
        std::vector<BYTE> bytes(kFull + 32, 0xCD);
        ASSERT_EQ(sample->GetProperties(asked, bytes.data() + offset), S_OK);
        const DWORD written = std::min(asked, kFull);
        AM_SAMPLE2_PROPERTIES got{};
        std::memcpy(&got, bytes.data() + offset, written);
        const std::string where = std::to_string(asked) + " bytes at " + std::to_string(offset);
        EXPECT_EQ(got.cbData, written) << where;
        EXPECT_EQ(got.lActual, 12) << where;
        EXPECT_EQ(got.tStart, 10) << where;
        EXPECT_EQ(got.tStop, 20) << where;
        EXPECT_NE(got.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY, 0u) << where;
        EXPECT_EQ((got.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0, withType) << where;
        EXPECT_EQ(got.pMediaType != nullptr, withType) << where;
        if (written == kFull) {
          EXPECT_EQ(got.pbBuffer, frame) << where;
          EXPECT_EQ(got.cbBuffer, 16) << where;
        }
        for (size_t i = 0; i < offset; ++i) EXPECT_EQ(bytes[i], 0xCD) << where << ": byte " << i;
        for (size_t i = offset + written; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xCD) << where << ": byte " << i;
      }
    }
  }
  sample->Release();
}

// The record the host input pin reads straight from its own sample is the
// one GetProperties gives, with and without a type change.
TEST(HostAllocatorPool, PropertiesReadDirectlyAreThoseGetPropertiesGives) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[16] = {};
  HostSample* sample = nullptr;
  MediaTypeRecord type;
  ASSERT_NO_FATAL_FAILURE(WrapTimedSample(allocator.Get(), frame, &sample, &type));
  ASSERT_NE(sample, nullptr);
  ASSERT_EQ(sample->SetActualDataLength(12), S_OK);
  for (const bool withType : {false, true}) {
    ASSERT_EQ(sample->SetMediaType(withType ? &type : nullptr), S_OK);
    AM_SAMPLE2_PROPERTIES asked{};
    ASSERT_EQ(sample->GetProperties(sizeof(asked), reinterpret_cast<BYTE*>(&asked)), S_OK);
    AM_SAMPLE2_PROPERTIES read{};
    std::memset(&read, 0xCD, sizeof(read));
    sample->ReadProperties(&read);
    EXPECT_EQ(sample->CarriesTypeChange(), withType);
    EXPECT_EQ(read.cbData, asked.cbData);
    EXPECT_EQ(read.dwTypeSpecificFlags, asked.dwTypeSpecificFlags);
    EXPECT_EQ(read.dwSampleFlags, asked.dwSampleFlags);
    EXPECT_EQ(read.lActual, asked.lActual);
    EXPECT_EQ(read.tStart, asked.tStart);
    EXPECT_EQ(read.tStop, asked.tStop);
    EXPECT_EQ(read.dwStreamId, asked.dwStreamId);
    EXPECT_EQ(read.pMediaType, asked.pMediaType);
    EXPECT_EQ(read.pbBuffer, frame);
    EXPECT_EQ(read.cbBuffer, asked.cbBuffer);
  }
  sample->Release();
}

TEST(HostAllocatorPool, OwnedBuffersNeedACommitAndHaveTheSizeAskedFor) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  // Two buffers of 1000 bytes, alignment 1 and no prefix.
  ALLOCATOR_PROPERTIES request{2, 1000, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  EXPECT_EQ(actual.cbBuffer, 1000);
  IMediaSample* sample = nullptr;
  EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(sample, nullptr);
  ASSERT_EQ(allocator->Commit(), S_OK);
  // The properties are fixed while the allocator is committed.
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(sample->GetSize(), 1000);
  BYTE* data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  std::memset(data, 0xAB, 1000);  // the whole block is the sample's
  sample->Release();
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  sample->Release();
  EXPECT_EQ(allocator->SamplesMade(), 1);
  // After a change to larger frames a buffer holds a whole new frame.
  allocator->SetMinimumBufferSize(4000);
  // The allocator is still committed: the larger minimum applies to the next buffer without a
  // Decommit, and the 1000-byte block must not be handed out again.
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(sample->GetSize(), 4000);
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  std::memset(data, 0xCD, 4000);
  sample->Release();
  ASSERT_EQ(allocator->Decommit(), S_OK);
  EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
}

TEST(HostAllocatorPool, ThePoolIsBounded) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[4] = {};
  std::vector<HostSample*> out;
  HRESULT hr = S_OK;
  // The limit of 1000 only ends the loop should the pool never refuse; the refusal is expected on
  // the 65th Wrap, while 64 samples are out.
  while (out.size() < 1000) {
    HostSample* sample = nullptr;
    hr = allocator->Wrap(frame, 4, nullptr, nullptr, &sample);
    if (FAILED(hr)) break;
    out.push_back(sample);
  }
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(out.size(), 64u);
  for (HostSample* sample : out) sample->Release();
  HostSample* again = nullptr;
  EXPECT_EQ(allocator->Wrap(frame, 4, nullptr, nullptr, &again), S_OK);
  again->Release();
}

// However samples come back (one at a time, all at once, the first of many
// kept back), the pool lends exactly its bound, time after time.
TEST(HostAllocatorPool, ThePoolLendsItsBoundAfterEveryWayOfReturning) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[4] = {};
  for (int round = 0; round < 3; ++round) {
    std::vector<HostSample*> out;
    HostSample* sample = nullptr;
    while (out.size() < 1000 && SUCCEEDED(allocator->Wrap(frame, 4, nullptr, nullptr, &sample))) out.push_back(sample);
    ASSERT_EQ(out.size(), 64u) << "round " << round;
    // One back, then the same one out again: nothing beyond the bound.
    out.back()->Release();
    out.pop_back();
    ASSERT_EQ(allocator->Wrap(frame, 4, nullptr, nullptr, &sample), S_OK);
    out.push_back(sample);
    EXPECT_EQ(allocator->Wrap(frame, 4, nullptr, nullptr, &sample), E_OUTOFMEMORY);
    for (HostSample* each : out) each->Release();
  }
  EXPECT_EQ(allocator->SamplesMade(), 64);
}

// Samples that a filter keeps and lets go on a thread of its own come back
// while the streaming thread wraps and returns others: each owner hears of
// its return once, and the pool does not grow beyond what was out at once.
TEST(HostAllocatorPool, SamplesReturnedOnAnotherThreadWhileStreamingComeBackOnce) {
  ComPtr<HostAllocator> allocator(new HostAllocator());
  BYTE frame[16] = {};
  std::atomic<int> done{0};
  const auto onDone = [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
  // What the streaming thread hands the keeper, under the queue's lock.
  struct Handover {
    PlainLock queueLock;
    std::condition_variable queued;
    std::deque<HostSample*> kept GUARDED_BY(queueLock);
    bool finished GUARDED_BY(queueLock) = false;
  } handover;
  std::thread keeper([&handover] {
    for (;;) {
      HostSample* sample = nullptr;
      {
        ScopedPlainLock guard(handover.queueLock);
        while (!handover.finished && handover.kept.empty()) guard.Wait(handover.queued);
        if (handover.kept.empty()) return;
        sample = handover.kept.front();
        handover.kept.pop_front();
      }
      sample->Release();
    }
  });
  constexpr int kBuffers = 4000;
  int refused = 0;
  for (int i = 0; i < kBuffers; ++i) {
    HostSample* sample = nullptr;
    const HRESULT hr = allocator->Wrap(frame, 16, onDone, &done, &sample);
    if (hr == E_OUTOFMEMORY) {
      ++refused;  // all 64 with the keeper at once: a refusal, not a failure
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    if (i % 2 == 0) {
      sample->Release();
      continue;
    }
    ScopedPlainLock guard(handover.queueLock);
    handover.kept.push_back(sample);
    handover.queued.notify_one();
  }
  {
    ScopedPlainLock guard(handover.queueLock);
    handover.finished = true;
    handover.queued.notify_one();
  }
  keeper.join();
  EXPECT_EQ(done.load(), kBuffers - refused);
  EXPECT_LE(allocator->SamplesMade(), 64);
  // Everything is back: the whole bound can be lent again.
  std::vector<HostSample*> out;
  HostSample* sample = nullptr;
  while (out.size() < 1000 && SUCCEEDED(allocator->Wrap(frame, 16, nullptr, nullptr, &sample))) out.push_back(sample);
  EXPECT_EQ(out.size(), 64u);
  for (HostSample* each : out) each->Release();
}

// A sample still held when its allocator's owner lets go keeps the
// allocator alive; returned on another thread, the allocator goes with it
// (the sanitizers' leak check sees one that stays).
TEST(HostAllocatorPool, ASampleHeldPastTheAllocatorsOwnerTakesTheAllocatorWithIt) {
  for (int returnedFirst = 0; returnedFirst < 2; ++returnedFirst) {
    BYTE frame[16] = {};
    DoneCount done;
    HostSample* held = nullptr;
    {
      ComPtr<HostAllocator> allocator(new HostAllocator());
      if (returnedFirst != 0) {
        // A wrapper already parked for reuse when the owner goes.
        HostSample* first = nullptr;
        ASSERT_EQ(allocator->Wrap(frame, 16, nullptr, nullptr, &first), S_OK);
        ASSERT_EQ(allocator->Wrap(frame, 16, &DoneCount::Done, &done, &held), S_OK);
        first->Release();
      } else {
        ASSERT_EQ(allocator->Wrap(frame, 16, &DoneCount::Done, &done, &held), S_OK);
      }
    }
    std::thread releaser([held] { held->Release(); });
    releaser.join();
    EXPECT_EQ(done.calls, 1);
  }
}

// A wrapper of WrapWhileHeld lent by a caller that holds the allocator: the
// caller's sample comes back as any other; one that the filter keeps is made
// to keep the allocator itself, which then outlives its owner until that
// sample comes back on another thread (the sanitizers see a use after free
// or a leak otherwise).
TEST(HostAllocatorPool, AWrapperKeptPastItsCallerKeepsTheAllocatorOnlyWhenAsked) {
  for (const bool kept : {false, true}) {
    BYTE frame[16] = {};
    DoneCount done;
    HostSample* held = nullptr;
    {
      ComPtr<HostAllocator> allocator(new HostAllocator());
      HostSample* sample = nullptr;
      ASSERT_EQ(allocator->WrapWhileHeld(frame, 16, &DoneCount::Done, &done, &sample), S_OK);
      EXPECT_FALSE(sample->HeldElsewhere());
      if (kept) {
        sample->AddRef();  // the filter's reference, let go below
        held = sample;
        EXPECT_TRUE(sample->HeldElsewhere());
        sample->KeepAllocator();
      }
      EXPECT_EQ(sample->Release(), kept ? 1u : 0u);
      EXPECT_EQ(done.calls, kept ? 0 : 1);
      // The next wrapper reuses it, the reference to its allocator gone.
      if (!kept) {
        ASSERT_EQ(allocator->WrapWhileHeld(frame, 16, nullptr, nullptr, &sample), S_OK);
        EXPECT_EQ(sample->Release(), 0u);
        EXPECT_EQ(allocator->SamplesMade(), 1);
      }
    }
    if (held != nullptr) {
      std::thread releaser([held] { held->Release(); });
      releaser.join();
    }
    EXPECT_EQ(done.calls, 1);
  }
}

}  // namespace
