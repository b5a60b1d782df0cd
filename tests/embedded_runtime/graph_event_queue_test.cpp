// The graph's event queue through IMediaEventSink, IMediaEvent and
// IGraphEventSequence: order and sequence numbers across many events from a
// producer thread, a consumer on GetEvent or on the event handle, a producer
// that never waits for a slow consumer, and drops counted and reported once
// when memory runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "platform/kernel_api.h"
#include "runtime/dshow.h"
#include "tests/support/failure_injection.h"

namespace {

// Events per case: half as many under the sanitizers, which slow every lock
// several times over; millions in all either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr LONG kManyEvents = 1000000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr LONG kManyEvents = 1000000;
#else
constexpr LONG kManyEvents = 2000000;
#endif
#else
constexpr LONG kManyEvents = 2000000;
#endif
constexpr DWORD kWaitMs = 10000;

class GraphEventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaEventSink, sink.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(sink.QueryInto(IID_IMediaEvent, events), S_OK);
    ASSERT_EQ(sink.QueryInto(IID_IGraphEventSequence, sequence), S_OK);
  }
  void TearDown() override {
    sequence.Reset();
    events.Reset();
    sink.Reset();
    CoUninitialize();
  }

  ComPtr<IMediaEventSink> sink;
  ComPtr<IMediaEvent> events;
  ComPtr<IGraphEventSequence> sequence;
};

// Each event carries its index and its complement, so a lost, repeated,
// reordered or torn event shows.
void Produce(IMediaEventSink* sink, LONG count) {
  for (LONG i = 0; i < count; ++i) sink->Notify(EC_USER, i, ~static_cast<LONG_PTR>(i));
}

TEST_F(GraphEventQueueTest, ManyEventsArriveInOrderWithTheirSequence) {
  enum class Wait { kOnGetEvent, kOnHandle };
  struct Case {
    const char* why;
    Wait wait;
  };
  const Case kCases[] = {
      {"the consumer waits in GetEvent", Wait::kOnGetEvent},
      {"the consumer waits on the event handle and polls", Wait::kOnHandle},
  };
  OAEVENT handleValue = 0;
  ASSERT_EQ(events->GetEventHandle(&handleValue), S_OK);
  const HANDLE handle = reinterpret_cast<HANDLE>(handleValue);
  ASSERT_NE(handle, nullptr);
  LONGLONG sequenceBase = sequence->LastQueuedSequence();
  for (const Case& c : kCases) {
    std::thread producer(Produce, sink.Get(), kManyEvents);
    LONG expected = 0;
    bool intact = true;
    while (expected < kManyEvents && intact) {
      if (c.wait == Wait::kOnHandle && WaitForSingleObject(handle, kWaitMs) != WAIT_OBJECT_0) break;
      const LONG timeout = c.wait == Wait::kOnHandle ? 0 : static_cast<LONG>(kWaitMs);
      LONG code = 0;
      LONG_PTR p1 = 0;
      LONG_PTR p2 = 0;
      LONGLONG number = 0;
      HRESULT hr;
      while (intact && (hr = sequence->GetEventWithSequence(&code, &p1, &p2, &number, timeout)) == S_OK) {
        intact = code == EC_USER && p1 == expected && p2 == ~static_cast<LONG_PTR>(expected) &&
                 number == sequenceBase + expected + 1;
        ++expected;
        if (c.wait == Wait::kOnGetEvent) break;
      }
      if (c.wait == Wait::kOnGetEvent && hr != S_OK) break;
    }
    producer.join();
    EXPECT_TRUE(intact) << c.why << ": event " << expected - 1 << " out of order or torn";
    EXPECT_EQ(expected, kManyEvents) << c.why;
    // The GetEvent that took the last event took the handle down, whenever
    // the last Push ended.
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << c.why << ": the handle is down once every event was taken";
    LONG code = 0;
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << c.why << ": the queue is empty";
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.why << ": the handle is down";
    sequenceBase = sequence->LastQueuedSequence();
    EXPECT_EQ(sequenceBase, static_cast<LONGLONG>(kManyEvents) * (&c - kCases + 1)) << c.why;
  }
  LONGLONG dropped = -1;
  EXPECT_EQ(sequence->GetDroppedEventCount(&dropped), S_OK);
  EXPECT_EQ(dropped, 0);
}

// A host that polls after each sample it delivers: every poll of the
// emptied queue finds nothing and leaves the handle down, and the event
// queued next is found by the very next poll, also across the ring's ends
// and its growth.
TEST_F(GraphEventQueueTest, APollAfterEveryEventWasTakenFindsNoneAndTheNextEventAtOnce) {
  OAEVENT handleValue = 0;
  ASSERT_EQ(events->GetEventHandle(&handleValue), S_OK);
  const auto handle = reinterpret_cast<HANDLE>(handleValue);
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
  for (LONG i = 0; i < 2000; ++i) {
    ASSERT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT) << i;
    ASSERT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << i;
    // Every hundredth round queues a run, so the ring also grows.
    const LONG run = i % 100 == 0 ? 300 : 1;
    for (LONG k = 0; k < run; ++k) ASSERT_EQ(sink->Notify(EC_USER, i, k), S_OK);
    for (LONG k = 0; k < run; ++k) {
      ASSERT_EQ(events->GetEvent(&code, &param1, &param2, 0), S_OK) << i << ", " << k;
      EXPECT_EQ(code, EC_USER);
      EXPECT_EQ(param1, i);
      EXPECT_EQ(param2, k);
      ASSERT_EQ(events->FreeEventParams(code, param1, param2), S_OK);
    }
  }
  EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT);
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(GraphEventQueueTest, NotifyNeverWaitsForTheConsumer) {
  // Nothing takes events off while the producer runs: it must finish alone,
  // the queue growing as it goes.
  const LONG count = kManyEvents / 4;
  std::thread producer(Produce, sink.Get(), count);
  producer.join();
  EXPECT_EQ(sequence->LastQueuedSequence(), count);
  OAEVENT handle = 0;
  ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_OBJECT_0) << "signalled while events wait";
  for (LONG i = 0; i < count; ++i) {
    LONG code = 0;
    LONG_PTR p1 = -1;
    LONG_PTR p2 = 0;
    ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK) << i;
    ASSERT_EQ(p1, i);
    EXPECT_EQ(events->FreeEventParams(code, p1, p2), S_OK);
  }
  LONG code = 0;
  LONG_PTR p = 0;
  EXPECT_EQ(events->GetEvent(&code, &p, &p, 0), E_ABORT) << "a poll of an empty queue";
  EXPECT_EQ(events->GetEvent(&code, &p, &p, 20), E_ABORT) << "a time-out passes";
  EXPECT_EQ(events->GetEvent(nullptr, &p, &p, 0), E_POINTER);
}

TEST_F(GraphEventQueueTest, AtWorkingSizeNotifyAllocatesNothingAndDropsAreReportedOnce) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  // Grow the ring to a working size, then empty it.
  const LONG working = 5000;
  Produce(sink.Get(), working);
  LONG code = 0;
  LONG_PTR p1 = 0;
  LONG_PTR p2 = 0;
  for (LONG i = 0; i < working; ++i) ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);

  // With every allocation failing, that many events still queue whole.
  PlatformFailAllocations(0, 1 << 30);
  Produce(sink.Get(), working);
  const LONG failedWhileWorking = PlatformFailedAllocationCount();
  // Far beyond: the ring cannot grow, events are dropped.
  Produce(sink.Get(), working * 4);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(failedWhileWorking, 0) << "no allocation at working size";

  LONGLONG dropped = 0;
  ASSERT_EQ(sequence->GetDroppedEventCount(&dropped), S_OK);
  EXPECT_GT(dropped, 0);
  LONG queued = 0;
  LONG reports = 0;
  bool ordered = true;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    if (code == EC_ERRORABORT) {
      ++reports;
      EXPECT_EQ(p1, E_OUTOFMEMORY);
      continue;
    }
    ordered = ordered && p1 == queued % working;
    ++queued;
  }
  EXPECT_TRUE(ordered) << "what was kept is in order";
  EXPECT_EQ(reports, 1) << "the shortage is said once";
  EXPECT_EQ(queued + dropped, working * 5) << "every event is either queued or counted";
}

TEST_F(GraphEventQueueTest, AConsumerThatFallsBehindCatchesUpWithEveryEventOnceAndTheQueueStopsGrowing) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  OAEVENT handleValue = 0;
  ASSERT_EQ(events->GetEventHandle(&handleValue), S_OK);
  const HANDLE handle = reinterpret_cast<HANDLE>(handleValue);
  // Events numbered across the whole test, so a lost, repeated or reordered
  // one shows.
  auto produce = [this](LONG first, LONG count) {
    for (LONG i = first; i < first + count; ++i) sink->Notify(EC_USER, i, ~static_cast<LONG_PTR>(i));
  };
  LONG next = 0;
  bool intact = true;
  auto takeAll = [&] {
    LONG code = 0;
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      intact = intact && code == EC_USER && p1 == next && p2 == ~static_cast<LONG_PTR>(next);
      ++next;
    }
  };
  // Rounds of a producer running ahead of a consumer that holds back, then
  // of the consumer taking everything while the producer goes on. The first
  // round queues a whole round before the consumer starts, more than any
  // later round can have waiting: from then on the ring the consumer caught
  // up with holds the working size, and the later rounds allocate nothing.
  const LONG perRound = 20000;
  LONG failedInLaterRounds = 0;
  for (LONG round = 0; round < 4; ++round) {
    const LONG first = round * perRound;
    const LONG ahead = round == 0 ? perRound : perRound / 2;
    // Made before allocations fail; it starts producing when told.
    std::atomic<bool> go{false};
    std::thread producer([&] {
      while (!go.load()) std::this_thread::yield();
      produce(first + ahead, perRound - ahead);
    });
    if (round > 0) PlatformFailAllocations(0, 1 << 30);
    produce(first, ahead);  // the consumer is behind
    go.store(true);
    while (next < first + perRound && intact) {
      if (WaitForSingleObject(handle, kWaitMs) != WAIT_OBJECT_0) break;
      takeAll();
    }
    producer.join();
    if (round > 0) {
      failedInLaterRounds += PlatformFailedAllocationCount();
      PlatformFailAllocations(0, 0);
    }
    ASSERT_TRUE(intact) << "round " << round << ": event " << next - 1 << " lost, repeated or out of order";
    ASSERT_EQ(next, first + perRound) << "round " << round;
  }
  EXPECT_EQ(failedInLaterRounds, 0) << "the queue allocated after it had grown to its working size";
  // As in ManyEventsArriveInOrderWithTheirSequence: down once every event
  // was taken, whenever the last Push ended.
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the handle is down";
  LONG code = 0;
  LONG_PTR p1 = 0;
  LONG_PTR p2 = 0;
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "the queue is empty";
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the handle is down";
  LONGLONG dropped = -1;
  EXPECT_EQ(sequence->GetDroppedEventCount(&dropped), S_OK);
  EXPECT_EQ(dropped, 0);
}

// A consumer that takes each event the moment it is queued, racing the
// Push that queued it: once that Push has returned and the consumer's poll
// has said the queue is empty, the handle must be down. It used to be set
// by a Push whose event had already been taken, and stayed set with nothing
// queued until the next GetEvent.
TEST_F(GraphEventQueueTest, AfterAPollFindsTheQueueEmptyTheHandleIsDownOnceEveryPushHasReturned) {
  OAEVENT handleValue = 0;
  ASSERT_EQ(events->GetEventHandle(&handleValue), S_OK);
  const auto handle = reinterpret_cast<HANDLE>(handleValue);
  // The window is a few instructions wide: enough rounds that a queue with
  // it open fails nearly every run.
  const LONG rounds = kManyEvents / 10;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs) * 3;
  auto inTime = [&] { return std::chrono::steady_clock::now() < bound; };
  std::atomic<LONG> asked{-1};
  std::atomic<LONG> pushed{-1};
  std::thread producer([&] {
    for (LONG round = 0; round < rounds; ++round) {
      while (asked.load() < round) {
        if (!inTime()) return;
      }
      sink->Notify(EC_USER, round, 0);
      pushed.store(round);
    }
  });
  LONG setWhileEmpty = 0;
  LONG firstSetWhileEmpty = -1;
  LONG round = 0;
  for (; round < rounds && inTime(); ++round) {
    asked.store(round);
    LONG code = 0;
    LONG_PTR p1 = -1;
    LONG_PTR p2 = 0;
    HRESULT got = E_ABORT;
    while ((got = events->GetEvent(&code, &p1, &p2, 0)) == E_ABORT && inTime()) {
    }
    ASSERT_EQ(got, S_OK) << "round " << round;
    ASSERT_EQ(p1, round);
    ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "round " << round;
    while (pushed.load() < round && inTime()) {
    }
    ASSERT_EQ(pushed.load(), round) << "the producer did not finish its Push in time";
    if (WaitForSingleObject(handle, 0) != static_cast<DWORD>(WAIT_TIMEOUT)) {
      if (setWhileEmpty++ == 0) firstSetWhileEmpty = round;
      // Taken down again by a poll, so that later rounds are judged alone.
      events->GetEvent(&code, &p1, &p2, 0);
    }
  }
  producer.join();
  EXPECT_EQ(round, rounds) << "the rounds did not finish in time";
  EXPECT_EQ(setWhileEmpty, 0) << "the handle stayed set over an empty queue in " << setWhileEmpty
                              << " rounds, first in round " << firstSetWhileEmpty;
}

// A consumer that only polls, as fast as it can, while a producer streams:
// it keeps finding the queue empty just as the next event comes, so the
// handle goes down and up all the time. A signal lost on the way would
// leave events queued behind a handle that is down, and every poll after it
// would answer that the queue is empty.
TEST_F(GraphEventQueueTest, AConsumerThatOnlyPollsGetsEveryEventWhileTheProducerStreams) {
  // The window is narrow: a few streams, so that a queue with it open fails
  // nearly every run.
  constexpr int kStreams = 3;
  LONG total = 0;
  for (int stream = 0; stream < kStreams; ++stream) {
    std::atomic<bool> produced{false};
    std::thread producer([&] {
      Produce(sink.Get(), kManyEvents);
      produced.store(true);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs) * 3;
    LONG expected = 0;
    bool intact = true;
    while (expected < kManyEvents && intact && std::chrono::steady_clock::now() < bound) {
      // Once every Notify has returned, a poll that finds nothing while
      // events remain is the fault itself.
      const bool allQueued = produced.load();
      LONG code = 0;
      LONG_PTR p1 = 0;
      LONG_PTR p2 = 0;
      if (events->GetEvent(&code, &p1, &p2, 0) != S_OK) {
        if (allQueued) break;
        continue;
      }
      intact = code == EC_USER && p1 == expected && p2 == ~static_cast<LONG_PTR>(expected);
      ++expected;
    }
    producer.join();
    ASSERT_TRUE(intact) << "stream " << stream << ": event " << expected - 1 << " out of order or torn";
    ASSERT_EQ(expected, kManyEvents) << "stream " << stream << ": events were left behind a handle that was down";
    total += expected;
  }
  EXPECT_EQ(sequence->LastQueuedSequence(), total);
}

TEST_F(GraphEventQueueTest, AConsumerWaitingForAnEventDoesNotHoldUpAnothersPoll) {
  std::promise<HRESULT> waited;
  std::future<HRESULT> result = waited.get_future();
  std::atomic<LONG_PTR> received{-1};
  std::thread waiter([&] {
    LONG code = 0;
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    const HRESULT hr = events->GetEvent(&code, &p1, &p2, static_cast<LONG>(kWaitMs));
    received.store(p1);
    waited.set_value(hr);
  });
  // The poll runs on a thread of its own, so that a poll held up by the
  // waiter fails the test instead of hanging it.
  std::promise<HRESULT> polled;
  std::future<HRESULT> pollResult = polled.get_future();
  std::thread poller([&] {
    LONG code = 0;
    LONG_PTR p = 0;
    polled.set_value(events->GetEvent(&code, &p, &p, 0));
  });
  const bool pollReturned = pollResult.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  EXPECT_TRUE(pollReturned) << "the poll waited for the other consumer";
  if (pollReturned) {
    EXPECT_EQ(pollResult.get(), E_ABORT);
  }
  ASSERT_EQ(sink->Notify(EC_USER, 42, 0), S_OK);
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(result.get(), S_OK);
  EXPECT_EQ(received.load(), 42);
  waiter.join();
  poller.join();
}

}  // namespace
