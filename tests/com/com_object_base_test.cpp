/*
 * Checks reference counting from three sides: the COM object base through Widget, the re-entrant
 * critical section, and ComPtr. The object tests share a fixture that records the module's object
 * count beforehand and afterwards demands that each widget built was destroyed and the owner holds
 * no leftover reference. A new widget has a count of 0, so those tests take a first inner
 * reference and later drop it to destroy the object. Aggregated widgets keep that inner count but
 * send the counting of their other interface to the owner.
 */
#include "com/com_object_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "platform/plain_lock.h"
#include "tests/com/counted_test_object.h"
#include "tests/support/counted_unknown.h"

namespace {

class ComObjectBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is shared by the whole module and may not be 0 here, so the tests compare against
    // this starting value.
    objectsBefore = ActiveObjectCount;
    Widget::constructed = 0;
    Widget::destroyed = 0;
  }
  void TearDown() override {
    // Runs after each test of the fixture, so a test that leaves a widget alive fails here even if
    // its own checks pass.
    EXPECT_EQ(Widget::constructed.load(), Widget::destroyed.load());
    EXPECT_EQ(ActiveObjectCount, objectsBefore);
    EXPECT_EQ(owner.Outstanding(), 0);
  }

  LONG objectsBefore = 0;
  CountedUnknown owner;
};

TEST_F(ComObjectBaseTest, InnerQueryInterfaceAnswersItsChainAndCountsWhereTheInterfaceCounts) {
  struct Case {
    const char* why;
    bool aggregated;
    const IID* riid;
    HRESULT want;
    LONG ownDelta;    // change of the object's own count
    LONG ownerDelta;  // change of the owner's count
  };
  const Case kCases[] = {
      {"IUnknown yields the inner unknown of a standalone object", false, &IID_IUnknown, S_OK, 1, 0},
      {"IUnknown yields the inner unknown, not the owner, when aggregated", true, &IID_IUnknown, S_OK, 1, 0},
      {"the derived interface counts on the object itself when standalone", false, &IID_IPersist, S_OK, 1, 0},
      {"the derived interface counts on the owner when aggregated", true, &IID_IPersist, S_OK, 0, 1},
      {"an unknown id is E_NOINTERFACE at every level", false, &IID_IPin, E_NOINTERFACE, 0, 0},
      {"an unknown id is E_NOINTERFACE when aggregated too", true, &IID_IPin, E_NOINTERFACE, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto* widget = new Widget(c.aggregated ? &owner : nullptr);
    // Holds the widget through the case. Without it, releasing the queried pointer of a standalone
    // widget would take the count from 1 to 0 and destroy it before the last check.
    widget->InnerAddRef();
    const LONG ownBefore = widget->Count();
    const LONG ownerBefore = owner.Outstanding();
    // A non-null dummy, so a refused query must be seen to set the pointer to null.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(widget->InnerQueryInterface(*c.riid, &out), c.want);
    EXPECT_EQ(widget->Count() - ownBefore, c.ownDelta);
    EXPECT_EQ(owner.Outstanding() - ownerBefore, c.ownerDelta);
    if (c.want == S_OK) {
      // The widget holds more than one interface subobject at different addresses, so the expected
      // one is selected by an explicit cast before comparing raw pointers.
      const void* want = *c.riid == IID_IUnknown ? static_cast<void*>(static_cast<IInnerUnknown*>(widget))
                                                 : static_cast<void*>(widget->Persist());
      EXPECT_EQ(out, want);
      // Released through the pointer that came back, so the reference leaves the count it was
      // added to: the owner's for an aggregated IPersist, the widget's own otherwise.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // A result of 0 shows that the query's reference is gone and this one was the last.
    EXPECT_EQ(widget->InnerRelease(), 0u);
  }
}

TEST_F(ComObjectBaseTest, NullOutIsRefusedAndAddsNoReference) {
  auto* widget = new Widget(nullptr);
  widget->InnerAddRef();
  EXPECT_EQ(widget->InnerQueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(widget->InnerQueryInterface(IID_IPersist, nullptr), E_POINTER);
  EXPECT_EQ(ReturnInterface(widget->Persist(), nullptr), E_POINTER);
  // Still the one reference taken above: the three refused calls added nothing.
  EXPECT_EQ(widget->Count(), 1);
  widget->InnerRelease();
}

TEST_F(ComObjectBaseTest, FirstReferenceIsOneAndLastReleaseDestroysAndUncounts) {
  auto* widget = new Widget(nullptr);
  EXPECT_EQ(widget->Count(), 0);
  // Construction alone counts the object in the module, before anyone holds a reference.
  EXPECT_EQ(ActiveObjectCount, objectsBefore + 1);
  EXPECT_EQ(widget->InnerAddRef(), 1u);
  EXPECT_EQ(widget->InnerAddRef(), 2u);
  EXPECT_EQ(widget->InnerRelease(), 1u);
  EXPECT_EQ(Widget::destroyed.load(), 0);
  EXPECT_EQ(widget->InnerRelease(), 0u);
  EXPECT_EQ(Widget::destroyed.load(), 1);
}

TEST_F(ComObjectBaseTest, AggregatedInterfacesCountOnTheOwnerOnly) {
  auto* widget = new Widget(&owner);
  widget->InnerAddRef();
  EXPECT_EQ(widget->Owner(), &owner);
  widget->Persist()->AddRef();
  EXPECT_EQ(owner.Outstanding(), 1);
  EXPECT_EQ(widget->Count(), 1);
  widget->Persist()->Release();
  EXPECT_EQ(owner.Outstanding(), 0);
  widget->InnerRelease();
}

TEST_F(ComObjectBaseTest, AddRefReleasePairInDestructorDoesNotDestroyTwice) {
  LONG seen[3] = {};
  auto* widget = new Widget(nullptr);
  // The array belongs to the test because it is read after the widget is gone.
  widget->countSeenInDestructor = seen;
  widget->InnerAddRef();
  EXPECT_EQ(widget->InnerRelease(), 0u);
  // The destructor sees a count of 1, not 0. Its AddRef/Release pair therefore goes 1, 2, 1;
  // starting from 0, the Release would reach 0 again and destroy the object a second time.
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 2);
  EXPECT_EQ(seen[2], 1);
  EXPECT_EQ(Widget::destroyed.load(), 1);
}

TEST_F(ComObjectBaseTest, CountsStayExactUnderManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  auto* shared = new Widget(nullptr);
  // This reference keeps the shared widget alive whenever no thread is holding one.
  shared->InnerAddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < kRounds; ++i) {
        shared->InnerAddRef();
        // Objects born and dying on every thread move the module count too.
        auto* own = new Widget(nullptr);
        own->InnerAddRef();
        own->InnerRelease();
        shared->InnerRelease();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->Count(), 1);
  EXPECT_EQ(ActiveObjectCount, objectsBefore + 1);
  EXPECT_EQ(shared->InnerRelease(), 0u);
  // 8 threads times 20000 rounds give 160000 short-lived widgets, plus the shared one.
  EXPECT_EQ(Widget::destroyed.load(), kThreads * kRounds + 1);
}

TEST(CriticalSectionLockTest, HolderReentersAndOthersWaitForTheLastGuard) {
  CriticalSectionLock lock;
  struct {
    PlainLock otherHasItLock;
    std::condition_variable changed;
    bool otherHasIt GUARDED_BY(otherHasItLock) = false;
  } seen;
  // Kept on the heap so that it can be ended in the middle of the test, outside any block.
  auto outerGuard = std::make_unique<ScopedLock>(&lock);
  std::thread other;
  {
    ScopedLock innerGuard(&lock);  // the holder enters again without blocking
    other = std::thread([&] {
      ScopedLock guard(&lock);
      // The flag has a lock of its own, so the main thread can read it without touching the lock
      // under test. It is taken only once the critical section is held, so a blocked thread does
      // not keep the main thread from the flag.
      ScopedPlainLock hold(seen.otherHasItLock);
      seen.otherHasIt = true;
      seen.changed.notify_all();
    });
  }
  {
    // One guard is still held: the other thread must not get in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    ScopedPlainLock hold(seen.otherHasItLock);
    // Repeats after a wakeup that did not set the flag, and ends when the flag is set or the wait
    // reports that the deadline has passed.
    while (!seen.otherHasIt && hold.WaitUntil(seen.changed, deadline)) {
    }
    EXPECT_FALSE(seen.otherHasIt);
  }
  outerGuard.reset();
  {
    // Ten seconds is only the upper limit; the notification normally ends the wait early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ScopedPlainLock hold(seen.otherHasItLock);
    while (!seen.otherHasIt && hold.WaitUntil(seen.changed, deadline)) {
    }
    EXPECT_TRUE(seen.otherHasIt);
  }
  other.join();
}

TEST(ComPtrTest, EachOperationMovesTheCountAsDocumented) {
  CountedUnknown object;
  {
    ComPtr<IUnknown> first(&object);  // borrowed pointer: adds one
    EXPECT_EQ(object.Outstanding(), 1);
    ComPtr<IUnknown> copy = first;  // copy adds one
    EXPECT_EQ(object.Outstanding(), 2);
    ComPtr<IUnknown> moved = std::move(copy);  // a move adds nothing
    EXPECT_EQ(object.Outstanding(), 2);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from pointer is what is checked
    EXPECT_FALSE(copy);
    moved.Reset();  // reset gives one back
    EXPECT_EQ(object.Outstanding(), 1);
    IUnknown* raw = first.Detach();  // detach hands the reference on
    EXPECT_EQ(object.Outstanding(), 1);
    ComPtr<IUnknown> adopted = ComPtr<IUnknown>::Adopt(raw);  // adopt takes it over
    EXPECT_EQ(object.Outstanding(), 1);
    // Makes the reference that Attach takes over below, which is why the count is 2 after it, not
    // 3.
    object.AddRef();
    ComPtr<IUnknown> attached;
    attached.Attach(&object);  // attach takes over a reference too
    EXPECT_EQ(object.Outstanding(), 2);
    ComPtr<IUnknown> queried;
    EXPECT_EQ(adopted.QueryInto(IID_IUnknown, queried), S_OK);  // the query's reference is held
    EXPECT_EQ(object.Outstanding(), 3);
    // `queried` already holds a reference: it is dropped first, 3 to 2, and the query brings the
    // count back to 3.
    EXPECT_EQ(adopted->QueryInterface(IID_IUnknown, queried.ReceiveVoid()), S_OK);  // receive releases first
    EXPECT_EQ(object.Outstanding(), 3);
    IUnknown* handedOut = nullptr;
    queried.CopyTo(&handedOut);  // copy-to adds one for the receiver
    EXPECT_EQ(object.Outstanding(), 4);
    handedOut->Release();
    // Both pointers refer to the same object, so the release and the add cancel out and 3 remains.
    attached = adopted;  // assignment releases the old and adds the new
    EXPECT_EQ(object.Outstanding(), 3);
  }
  // `adopted`, `attached` and `queried` each held one reference, and the end of the block returned
  // all three.
  EXPECT_EQ(object.Outstanding(), 0);
  ComPtr<IUnknown> empty;
  ComPtr<IUnknown> target;
  // Querying through an empty pointer reports an error instead of calling through null.
  EXPECT_EQ(empty.QueryInto(IID_IUnknown, target), E_POINTER);
}

}  // namespace
