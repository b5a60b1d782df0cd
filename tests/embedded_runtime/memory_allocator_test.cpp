// The memory allocator: properties, commit and decommit, the pool under
// several threads, buffer alignment and prefix, and no allocation on the
// per-sample path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "runtime_test_support.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"

namespace {

// Exercises the allocator created as CLSID_MemoryAllocator, from single property requests to
// blocked waiters, racing returns and injected heap failures. Each test starts on a new allocator
// from the fixture; many call Commit, which sets the properties and commits, then Take, whose
// ComPtr gives the sample back to the pool when it is reset. Order matters throughout: properties
// can change only while the allocator is decommitted with no sample out, and GetBuffer serves
// samples only while it is committed. Threads report through atomics, guarded counts or variables
// read after the join.
constexpr auto kBound = std::chrono::seconds(20);

// One allocator per test: properties, commit state and outstanding samples all live in the object,
// so sharing one would make a test's result depend on the tests run before it.
class AllocatorTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // The base class initialises COM, which CoCreateInstance below depends on, so it has to run
    // first.
    RuntimeTest::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               allocator.ReceiveVoid()),
              S_OK);
  }
  void TearDown() override {
    // The pointer can be null here: creation may have failed, and ASampleOutKeepsTheAllocatorAlive
    // gives it up itself.
    if (allocator) allocator->Decommit();
    // The fixture's reference has to go before the base class uninitialises COM; left to the
    // member's destructor, it would be released after that.
    allocator.Reset();
    RuntimeTest::TearDown();
  }

  // Sets the properties and commits.
  void Commit(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES request{count, size, align, prefix};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
  }

  ComPtr<IMediaSample> Take(DWORD flags = 0) {
    ComPtr<IMediaSample> sample;
    // EXPECT instead of ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one. With flags 0 the call waits while the pool is empty, so callers that
    // expect an exhausted pool use AM_GBF_NOWAIT directly.
    EXPECT_EQ(allocator->GetBuffer(sample.Receive(), nullptr, nullptr, flags), S_OK);
    return sample;
  }

  // The allocator's count, read through an AddRef/Release pair.
  ULONG References() {
    // Release returns the count after its own decrement, so the pair leaves the count alone and
    // reports it: 2 goes to 3, and Release returns 2. The number means something only while no
    // other thread takes or drops a reference.
    allocator->AddRef();
    return allocator->Release();
  }

  ComPtr<IMemAllocator> allocator;
};

TEST_F(AllocatorTest, SetPropertiesGrantsAtLeastWhatIsAsked) {
  struct Case {
    const char* why;
    ALLOCATOR_PROPERTIES request;
    HRESULT want;
    ALLOCATOR_PROPERTIES granted;  // when S_OK
  };
  const Case cases[] = {
      {"as asked", {3, 1000, 1, 0}, S_OK, {3, 1000, 1, 0}},
      {"alignment and prefix", {2, 640, 64, 32}, S_OK, {2, 640, 64, 32}},
      {"no buffers asked: one", {0, 16, 1, 0}, S_OK, {1, 16, 1, 0}},
      {"empty buffers", {2, 0, 8, 0}, S_OK, {2, 0, 8, 0}},
      {"alignment 3", {2, 16, 3, 0}, VFW_E_BADALIGN, {}},
      {"alignment 0", {2, 16, 0, 0}, VFW_E_BADALIGN, {}},
      {"alignment 48", {2, 16, 48, 0}, VFW_E_BADALIGN, {}},
      {"negative alignment", {2, 16, -4, 0}, VFW_E_BADALIGN, {}},
      {"negative count", {-1, 16, 1, 0}, E_INVALIDARG, {}},
      {"negative size", {1, -16, 1, 0}, E_INVALIDARG, {}},
      {"negative prefix", {1, 16, 1, -1}, E_INVALIDARG, {}},
  };
  // Carries the latest grant from case to case, so a refused request is checked against the one
  // granted before it. For example, "alignment 3" follows "empty buffers", and GetProperties must
  // then still tell {2, 0, 8, 0}. The zeros are replaced by the first case, which succeeds, before
  // anything is compared with them.
  ALLOCATOR_PROPERTIES last{};
  for (const Case& c : cases) {
    ALLOCATOR_PROPERTIES request = c.request;
    // No grant contains -7, so a refused call that wrote to the result would show. Zeros would not
    // do, since zero is a legitimate size or prefix.
    ALLOCATOR_PROPERTIES actual{-7, -7, -7, -7};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), c.want) << c.why;
    ALLOCATOR_PROPERTIES now{};
    ASSERT_EQ(allocator->GetProperties(&now), S_OK);
    if (c.want == S_OK) {
      // Comparing bytes is sound because the structure is four LONGs with no padding between them.
      EXPECT_EQ(std::memcmp(&actual, &c.granted, sizeof(actual)), 0) << c.why;
      last = c.granted;
    } else {
      EXPECT_EQ(actual.cBuffers, -7) << c.why << ": nothing written on failure";
    }
    EXPECT_EQ(std::memcmp(&now, &last, sizeof(now)), 0) << c.why << ": GetProperties tells the last grant";
  }
  ALLOCATOR_PROPERTIES request{1, 1, 1, 0};
  EXPECT_EQ(allocator->SetProperties(nullptr, &request), E_POINTER);
  EXPECT_EQ(allocator->SetProperties(&request, nullptr), E_POINTER);
  EXPECT_EQ(allocator->GetProperties(nullptr), E_POINTER);
}

TEST_F(AllocatorTest, SamplesOnlyWhileCommitted) {
  ComPtr<IMediaSample> sample;
  EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
  EXPECT_EQ(allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // The allocator is not committed either at this point, so this also fixes which error wins: a
  // null result pointer is reported ahead of the commit state.
  EXPECT_EQ(allocator->GetBuffer(nullptr, nullptr, nullptr, 0), E_POINTER);
  Commit(1, 8);
  EXPECT_EQ(allocator->Commit(), S_OK) << "a second Commit changes nothing";
  sample = Take();
  ASSERT_TRUE(sample);
  sample.Reset();
  EXPECT_EQ(allocator->Decommit(), S_OK);
  EXPECT_EQ(allocator->Decommit(), S_OK);
  // A non-null start value that is never dereferenced. It lets the check below prove that
  // GetBuffer cleared the result on failure, which a pointer starting as null could not show.
  IMediaSample* raw = reinterpret_cast<IMediaSample*>(this);
  EXPECT_EQ(allocator->GetBuffer(&raw, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(raw, nullptr);
  // No SetProperties in between: the count and size set before the Decommit have to survive it, or
  // this would answer VFW_E_SIZENOTSET as the first Commit did.
  EXPECT_EQ(allocator->Commit(), S_OK) << "committed again";
  EXPECT_TRUE(Take());
}

// Walks through the two refusals in turn. While committed the answer is VFW_E_ALREADY_COMMITTED;
// once decommitted with a sample still out it becomes VFW_E_BUFFERS_OUTSTANDING; when that sample
// is back, the same request is granted.
TEST_F(AllocatorTest, PropertiesAreFixedWhileCommittedOrWhileSamplesAreOut) {
  Commit(2, 16);
  ALLOCATOR_PROPERTIES request{4, 32, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
  ComPtr<IMediaSample> out = Take();
  ASSERT_EQ(allocator->Decommit(), S_OK);
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
  out.Reset();
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK) << "once the last sample is back";
  ASSERT_EQ(allocator->Commit(), S_OK);
  // The pool was first built with 16-byte buffers, so a size of 32 shows that the second Commit
  // used the new properties and did not revive the old buffers.
  EXPECT_EQ(Take()->GetSize(), 32);
}

TEST_F(AllocatorTest, EveryBufferIsAlignedWithItsPrefixInside) {
  struct Case {
    LONG count, size, align, prefix;
  };
  const Case cases[] = {{4, 100, 1, 0}, {3, 37, 16, 8}, {5, 640, 64, 3}, {2, 1, 4096, 100}, {3, 0, 32, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size << " align " << c.align << " prefix " << c.prefix);
    // The previous case left the allocator committed, and SetProperties would refuse that. In the
    // first round nothing is committed yet, and Decommit still answers S_OK.
    ASSERT_EQ(allocator->Decommit(), S_OK);
    Commit(c.count, c.size, c.align, c.prefix);
    // Holds all samples of the case at once, so the ranges compared below belong to buffers in use
    // together. Being local to the loop body, it returns them before the next case sets its
    // properties.
    std::vector<ComPtr<IMediaSample>> samples;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (LONG i = 0; i < c.count; ++i) {
      samples.push_back(Take());
      ASSERT_TRUE(samples.back());
      BYTE* data = nullptr;
      ASSERT_EQ(samples.back()->GetPointer(&data), S_OK);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(c.align), 0u);
      EXPECT_EQ(samples.back()->GetSize(), c.size);
      // Prefix and buffer are the sample's own to write (the sanitizers
      // see any write outside the block).
      // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): small non-negative sizes of the case table
      std::memset(data - c.prefix, static_cast<int>(i), static_cast<size_t>(c.prefix + c.size));
      // Half-open range from the first prefix byte to one past the buffer. For the case 3 x 37
      // align 16 prefix 8, data at address 64 gives 56 to 101: the alignment applies to the data,
      // and the prefix lies in front of it.
      ranges.emplace_back(reinterpret_cast<uintptr_t>(data) - c.prefix, reinterpret_cast<uintptr_t>(data) + c.size);
    }
    IMediaSample* none = nullptr;
    // This thread holds the whole pool, so a call without AM_GBF_NOWAIT would wait forever here.
    EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT) << "all out";
    EXPECT_EQ(none, nullptr);
    std::sort(ranges.begin(), ranges.end());
    // Once the ranges are sorted, comparing neighbours is enough to rule out an overlap between
    // any two. Equality is allowed, since one range may begin exactly where the last one ends.
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "no overlap";
    for (size_t i = 0; i < samples.size(); ++i) {
      BYTE* data = nullptr;
      ASSERT_EQ(samples[i]->GetPointer(&data), S_OK);
      // Read back only after all buffers were filled, each with its own index, so a later fill
      // that spilled into an earlier buffer shows up. With size 37 and prefix 8, b runs from -8 to
      // 36, which is 45 bytes.
      for (LONG b = -c.prefix; b < c.size; ++b) ASSERT_EQ(data[b], static_cast<BYTE>(i)) << "kept apart";
    }
  }
}

TEST_F(AllocatorTest, GetBufferWaitsUntilASampleComesBack) {
  Commit(1, 8);
  ComPtr<IMediaSample> held = Take();
  // Kept for comparing addresses after the reference is gone; it is not dereferenced.
  IMediaSample* const heldRaw = held.Get();
  std::atomic<bool> released{false};
  std::atomic<bool> returnedAfterRelease{false};
  IMediaSample* received = nullptr;
  HRESULT result = E_FAIL;
  std::thread waiter([&] {
    result = allocator->GetBuffer(&received, nullptr, nullptr, 0);
    returnedAfterRelease = released.load();
  });
  // Set before the sample goes back, so a GetBuffer served by that return must see it as true.
  // Swapping these two lines would let the waiter wake and read false. A waiter that starts late
  // finds both done and passes as well.
  released = true;
  held.Reset();
  waiter.join();
  // GetBuffer handed over one reference in the raw pointer; Adopt takes that one over without
  // adding another, so the sample is returned when the test ends.
  ComPtr<IMediaSample> again = ComPtr<IMediaSample>::Adopt(received);
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(returnedAfterRelease) << "GetBuffer returned while the only sample was out";
  EXPECT_EQ(received, heldRaw) << "the same sample, back from the pool";
}

// Six threads take turns on two samples for 1500 rounds each, 9000 takes in all, so most of the
// time some threads have to wait inside GetBuffer. Each holder marks its sample with its own
// number and time, then checks that the marks are still there.
TEST_F(AllocatorTest, SeveralThreadsShareASmallPool) {
  constexpr LONG kPool = 2;
  constexpr int kThreads = 6;
  constexpr int kRounds = 1500;
  constexpr LONG kSize = 64;
  Commit(kPool, kSize);
  std::atomic<int> holding{0};
  std::atomic<int> mostHeld{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        IMediaSample* raw = nullptr;
        if (allocator->GetBuffer(&raw, nullptr, nullptr, 0) != S_OK || raw == nullptr) {
          ++failures;
          continue;
        }
        ComPtr<IMediaSample> sample = ComPtr<IMediaSample>::Adopt(raw);
        const int now = ++holding;
        int seen = mostHeld.load();
        // Keeps the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this thread has stored its value or another has stored one at least as high: with now 2
        // and seen 1, losing to a thread that stored 2 ends it.
        while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::memset(data, t, kSize);
        REFERENCE_TIME start = round, stop = round + 1;
        sample->SetTime(&start, &stop);
        // Gives other threads a chance to run between writing and reading back, when a sample
        // handed out twice would be overwritten.
        std::this_thread::yield();
        REFERENCE_TIME readStart = 0, readStop = 0;
        if (sample->GetTime(&readStart, &readStop) != S_OK || readStart != start) ++failures;
        if (std::count(data, data + kSize, static_cast<BYTE>(t)) != kSize) ++failures;
        // Counted down before the ComPtr returns the sample at the end of the round. The other way
        // round, a waiter could take the sample and count itself first, and mostHeld could reach 3
        // with two samples.
        --holding;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0) << "a sample was shared, or GetBuffer failed";
  EXPECT_LE(mostHeld, kPool);
  std::vector<ComPtr<IMediaSample>> back(kPool);
  for (ComPtr<IMediaSample>& sample : back) {
    // After the join both samples must be free. Without AM_GBF_NOWAIT a sample lost along the way
    // would hang the test instead of failing it.
    EXPECT_EQ(allocator->GetBuffer(sample.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK) << "all came back";
  }
}

TEST_F(AllocatorTest, DecommitWakesEveryWaiter) {
  constexpr int kWaiters = 4;
  Commit(1, 8);
  ComPtr<IMediaSample> held = Take();
  struct {
    PlainLock countsLock;
    std::condition_variable changed;
    int started GUARDED_BY(countsLock) = 0;
    int finished GUARDED_BY(countsLock) = 0;
  } counts;
  // Each waiter writes its own; read once every waiter is joined.
  std::vector<HRESULT> results(kWaiters, E_FAIL);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      {
        ScopedPlainLock guard(counts.countsLock);
        // Raised before GetBuffer is called, so a count of four means the waiters are about to
        // wait, not that they already do. The expected result is the same either way, since
        // GetBuffer on a decommitted allocator also answers VFW_E_NOT_COMMITTED.
        ++counts.started;
      }
      counts.changed.notify_all();
      ComPtr<IMediaSample> sample;
      const HRESULT hr = allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0);
      results[static_cast<size_t>(i)] = hr;
      ScopedPlainLock guard(counts.countsLock);
      ++counts.finished;
      counts.changed.notify_all();
    });
  }
  {
    // One fixed end time for the whole wait. Each notification wakes the loop to look at the count
    // again, and with a relative timeout every wake would start the 20 seconds afresh.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ScopedPlainLock lock(counts.countsLock);
    while (counts.started != kWaiters && lock.WaitUntil(counts.changed, deadline)) {
    }
    ASSERT_EQ(counts.started, kWaiters);
  }
  ASSERT_EQ(allocator->Decommit(), S_OK);
  bool allWoken = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ScopedPlainLock lock(counts.countsLock);
    while (counts.finished != kWaiters && lock.WaitUntil(counts.changed, deadline)) {
    }
    allWoken = counts.finished == kWaiters;
  }
  if (!allWoken) {
    // Let the stuck waiters go before failing, so the threads can be joined.
    allocator->Commit();
    // The recommitted pool now has its single sample to give. Each waiter's ComPtr returns it on
    // leaving, which serves the next one, so all of them finish and the join below cannot hang.
    held.Reset();
  }
  for (std::thread& waiter : waiters) waiter.join();
  // Checked after the join, because an ASSERT returns from the test, and destroying a std::thread
  // that is still joinable terminates the process.
  ASSERT_TRUE(allWoken) << "a waiter slept through Decommit";
  for (HRESULT hr : results) EXPECT_EQ(hr, VFW_E_NOT_COMMITTED);

  // The sample out stays usable after Decommit, and comes back to a pool
  // that frees it.
  BYTE* data = nullptr;
  ASSERT_EQ(held->GetPointer(&data), S_OK);
  std::memset(data, 0x5A, 8);
  held.Reset();
  ALLOCATOR_PROPERTIES request{1, 8, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK) << "nothing outstanding any more";
}

TEST_F(AllocatorTest, CommittedAgainBeforeTheLastSampleReturnsEveryBufferServes) {
  constexpr LONG kPool = 3;
  Commit(kPool, 16);
  ComPtr<IMediaSample> held = Take();
  IMediaSample* const heldRaw = held.Get();
  ASSERT_EQ(allocator->Decommit(), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  // The sample was handed out before the Decommit and returns after a new Commit. It has to count
  // towards the pool of three again, neither freed as a leftover nor missing from the pool.
  held.Reset();
  std::vector<ComPtr<IMediaSample>> all;
  bool sawHeld = false;
  for (LONG i = 0; i < kPool; ++i) {
    all.push_back(Take());
    sawHeld = sawHeld || all.back().Get() == heldRaw;
  }
  EXPECT_TRUE(sawHeld) << "the sample out across Decommit and Commit came back to the pool";
  ComPtr<IMediaSample> none;
  EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT) << "no more";
}

TEST_F(AllocatorTest, SamplesComingBackWhileDecommitting) {
  constexpr LONG kPool = 4;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    Commit(kPool, 32);
    std::vector<ComPtr<IMediaSample>> out;
    for (LONG i = 0; i < kPool; ++i) out.push_back(Take());
    std::vector<std::thread> returners;
    for (ComPtr<IMediaSample>& sample : out) {
      // Each thread resets its own element of out through a reference. That holds because out
      // neither grows nor goes away until all threads are joined.
      returners.emplace_back([&sample] {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::memset(data, 0x33, 32);
        sample.Reset();
      });
    }
    // Runs against the four returns, so some samples may come back before the decommit and some
    // after it. The rounds are repeated to meet different interleavings; a return lost in any of
    // them would make SetProperties below answer VFW_E_BUFFERS_OUTSTANDING.
    EXPECT_EQ(allocator->Decommit(), S_OK);
    for (std::thread& returner : returners) returner.join();
    ALLOCATOR_PROPERTIES request{kPool, 32, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK) << "round " << round << ": every sample back";
  }
}

TEST_F(AllocatorTest, ASampleOutKeepsTheAllocatorAlive) {
  Commit(2, 32);
  const ULONG before = References();
  ComPtr<IMediaSample> first = Take();
  ComPtr<IMediaSample> second = Take();
  // Two samples are out but the count rises by one: the allocator is held once for all of them,
  // not once per sample.
  EXPECT_EQ(References(), before + 1) << "one reference while any sample is out";
  ASSERT_EQ(allocator->Decommit(), S_OK);
  allocator.Reset();
  BYTE* data = nullptr;
  ASSERT_EQ(first->GetPointer(&data), S_OK);
  std::memset(data, 1, 32);
  // With the first sample back and the second still out, the buffers must stay. Writing through
  // the second one afterwards would touch freed memory if the first return had released them.
  first.Reset();
  ASSERT_EQ(second->GetPointer(&data), S_OK);
  std::memset(data, 2, 32);
  // The last sample back frees the buffers and, with them, the allocator
  // (the leak checker sees it if not).
  second.Reset();
}

TEST_F(AllocatorTest, ReleaseBufferNeverTakesBackASampleInUse) {
  Commit(1, 8);
  ComPtr<IMediaSample> held = Take();
  EXPECT_EQ(allocator->ReleaseBuffer(held.Get()), E_INVALIDARG) << "still held";
  EXPECT_EQ(allocator->ReleaseBuffer(nullptr), E_POINTER);
  ComPtr<IMemAllocator> other;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, other.ReceiveVoid()),
      S_OK);
  EXPECT_EQ(other->ReleaseBuffer(held.Get()), E_INVALIDARG) << "another pool's sample";
  IMediaSample* const raw = held.Get();
  held.Reset();
  // The raw pointer is still valid because the committed pool keeps its samples. The call succeeds
  // but must not put the sample on offer a second time: if it did, the pool of one would serve
  // both GetBuffer calls below instead of timing out on the second.
  EXPECT_EQ(allocator->ReleaseBuffer(raw), S_OK) << "back already";
  ComPtr<IMediaSample> again = Take();
  EXPECT_EQ(again.Get(), raw);
  ComPtr<IMediaSample> none;
  EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT)
      << "returned once only";
}

TEST_F(AllocatorTest, GetBufferAndReturnAllocateNothingAfterCommit) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  constexpr LONG kPool = 3;
  Commit(kPool, 256, 16, 8);
  IMediaSample* samples[kPool] = {};
  int failures = 0;
  // From here on heap allocations fail, starting with the first. So the loop uses a plain array
  // and counts failures in an int, and the EXPECTs, which may need the heap for their messages,
  // wait until injection is off.
  PlatformFailAllocations(0, 0x7FFFFFFF);
  for (int round = 0; round < 500; ++round) {
    for (IMediaSample*& sample : samples) {
      if (allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT) != S_OK) ++failures;
    }
    IMediaSample* extra = nullptr;
    // The pool is empty now, so the refusal path is covered too: it has to report a timeout
    // without allocating.
    if (allocator->GetBuffer(&extra, nullptr, nullptr, AM_GBF_NOWAIT) != VFW_E_TIMEOUT) ++failures;
    for (IMediaSample* sample : samples) {
      if (sample == nullptr) continue;
      REFERENCE_TIME start = round, stop = round + 1;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
      sample->SetActualDataLength(100);
      sample->Release();
    }
  }
  const LONG failed = PlatformFailedAllocationCount();
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(failed, 0) << "allocations on the per-sample path";
  EXPECT_EQ(failures, 0);
}

TEST_F(AllocatorTest, APoolBeyondTheAddressSpaceFailsAtOnce) {
  // Prefix plus size is 0xFFFFFFFE, nearly 4 GiB a buffer and already too much for a LONG; times
  // 0x7FFFFFFF buffers that makes about 2^63 bytes. The alignment is a power of two, so the
  // request is refused for its size and not with VFW_E_BADALIGN.
  ALLOCATOR_PROPERTIES request{0x7FFFFFFF, 0x7FFFFFFF, 0x40000000, 0x7FFFFFFF};
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), E_OUTOFMEMORY);
  EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET) << "nothing was set";
  ComPtr<IMediaSample> none;
  EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
  Commit(1, 8);
  EXPECT_TRUE(Take()) << "a pool that fits commits afterwards";
}

TEST_F(AllocatorTest, OutOfMemoryIsReportedCleanly) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  ALLOCATOR_PROPERTIES request{4, 1024, 32, 16};
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  HRESULT hr = E_OUTOFMEMORY;
  LONG skip = 0;
  // Fails one allocation per attempt, each time a later one, until Commit gets through. If Commit
  // made three allocations, skips 0, 1 and 2 would fail and skip 3 succeed, leaving skip at 4
  // after the increment. So a final value above 1 proves at least one allocation, and 64 bounds
  // the search.
  for (; skip < 64 && hr == E_OUTOFMEMORY; ++skip) {
    PlatformFailAllocations(skip, 1);
    hr = allocator->Commit();
    const LONG failed = PlatformFailedAllocationCount();
    PlatformFailAllocations(0, 0);
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(failed, 1) << "skip " << skip;
      ComPtr<IMediaSample> none;
      // A Commit that failed halfway must leave the allocator uncommitted, whichever allocation
      // failed. The properties stay set, as the next attempt commits without setting them again.
      EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED) << "skip " << skip;
    }
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_GT(skip, 1) << "Commit allocates";
  EXPECT_TRUE(Take());

  PlatformFailAllocations(0, 1);
  ComPtr<IMemAllocator> failed;
  const HRESULT created =
      CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, failed.ReceiveVoid());
  // Injection goes off before the checks, so gtest itself does not run into a failing heap.
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(created, E_OUTOFMEMORY);
  EXPECT_FALSE(failed);
}

// An aggregating object: it counts the references that reach it.
class Outer : public CountedInterface<IUnknown, IID_IUnknown> {};

TEST_F(AllocatorTest, AggregatedItCountsOnItsOwner) {
  Outer outer;
  ComPtr<IUnknown> inner;
  ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.ReceiveVoid()),
            S_OK);
  // Creation must leave no reference on the owner: an owner holds its inner object, and a
  // reference back would keep both alive for good.
  ASSERT_EQ(outer.Outstanding(), 0);
  {
    ComPtr<IMemAllocator> aggregated;
    ASSERT_EQ(inner.QueryInto(IID_IMemAllocator, aggregated), S_OK);
    EXPECT_EQ(outer.Outstanding(), 1) << "the reference lands on the owner";
    ComPtr<IUnknown> identity;
    ASSERT_EQ(aggregated->QueryInterface(IID_IUnknown, identity.ReceiveVoid()), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    ALLOCATOR_PROPERTIES request{1, 8, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(aggregated->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(aggregated->Commit(), S_OK);
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(aggregated->GetBuffer(sample.Receive(), nullptr, nullptr, 0), S_OK);
    // One reference each for aggregated and identity, and one for the sample out.
    EXPECT_EQ(outer.Outstanding(), 3) << "a sample out holds the owner";
    sample.Reset();
    EXPECT_EQ(aggregated->Decommit(), S_OK);
  }
  EXPECT_EQ(outer.Outstanding(), 0);
  inner.Reset();
}

// The whole cost of a pool counts against the published limit, not only its
// buffer bytes: the prefix, the alignment's slack and each buffer's sample
// and bookkeeping. A pool beyond it is refused at SetProperties, and the
// properties stay as they were.
TEST_F(AllocatorTest, SetPropertiesCountsTheWholeCostOfThePool) {
  constexpr LONG kMiB = 1 << 20;
  constexpr auto kLimit = static_cast<LONG>(kEmbeddedAllocatorPoolLimit);  // 1 GiB
  struct Case {
    const char* why;
    ALLOCATOR_PROPERTIES request;
    HRESULT want;
  };
  // The first row is 1023 MiB, so a MiB of prefix reaches the limit before the sample is counted.
  // A MiB of 1023-byte buffers leaves one byte each for a sample. 15 x 64 is 960 MiB and fits,
  // while 16 x 64 is the full 1024. With 2^23 buffers the limit allows 128 bytes apiece, so there
  // the bookkeeping decides, not the single data byte.
  const Case kCases[] = {
      {"one buffer a MiB below the limit", {1, kLimit - kMiB, 1, 0}, S_OK},
      {"the same with a MiB of prefix", {1, kLimit - kMiB, 1, kMiB}, E_OUTOFMEMORY},
      {"the same aligned on 2 MiB", {1, kLimit - kMiB, 2 * kMiB, 0}, E_OUTOFMEMORY},
      {"a MiB of buffers below the limit, with a sample each", {kMiB, 1023, 1, 0}, E_OUTOFMEMORY},
      {"15 of 64 MiB", {15, 64 * kMiB, 1, 0}, S_OK},
      {"16 of 64 MiB: the limit in buffer bytes alone", {16, 64 * kMiB, 1, 0}, E_OUTOFMEMORY},
      {"2^23 one-byte buffers", {1 << 23, 1, 1, 0}, E_OUTOFMEMORY},
      {"2^30 one-byte buffers", {1 << 30, 1, 1, 0}, E_OUTOFMEMORY},
  };
  const ALLOCATOR_PROPERTIES first{2, 64, 1, 0};
  for (const Case& c : kCases) {
    // Every case starts from the same small grant, so a refused request has a known state to leave
    // untouched, whatever the case before it set.
    ALLOCATOR_PROPERTIES request = first;
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    request = c.request;
    EXPECT_EQ(allocator->SetProperties(&request, &actual), c.want) << c.why;
    ALLOCATOR_PROPERTIES now{};
    ASSERT_EQ(allocator->GetProperties(&now), S_OK);
    const ALLOCATOR_PROPERTIES& expected = c.want == S_OK ? c.request : first;
    EXPECT_EQ(now.cBuffers, expected.cBuffers) << c.why;
    EXPECT_EQ(now.cbBuffer, expected.cbBuffer) << c.why;
    EXPECT_EQ(now.cbPrefix, expected.cbPrefix) << c.why;
  }
  Commit(4, 1000);
  EXPECT_TRUE(Take()) << "a pool within the limit commits";
}

}  // namespace
