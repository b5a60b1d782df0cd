/*
 * Looks up factories in a table of test classes, has them create widgets, and checks the result
 * code, the out pointer and the reference counts of each outcome. Lookup matches a CLSID to a row,
 * the row's creation function makes the object, and the object then answers for the interface
 * asked. Factories, objects and server locks all move process-wide counters, which decide whether
 * the module may unload. The fixture notes those counters before each test and compares them
 * afterwards, so a test has to give back whatever it took before its body ends.
 */
#include "module/class_factory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "com/com_ptr.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/module/class_object_answers.h"
#include "tests/module/test_classes.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"
#include "tests/support/unmatched_release.h"

namespace {

constexpr CLSID kWidgetClass = MakeTestClassId(1);
constexpr CLSID kQuietClass = MakeTestClassId(2);
constexpr CLSID kAbortedClass = MakeTestClassId(3);
constexpr CLSID kFailingWidgetClass = MakeTestClassId(4);
constexpr CLSID kThrowingClass = MakeTestClassId(5);
// No row of kRows carries this one, so a lookup for it has to miss.
constexpr CLSID kUnknownClass = MakeTestClassId(99);
constexpr CLSID kSecondWidgetClass = MakeTestClassId(6);

// Lives for the whole run, so a test that reads it has to clear it first. The class is kept as a
// pointer and is later compared by address, not by GUID value.
std::vector<std::pair<BOOL, const CLSID*>> hookCalls;
void RecordHook(BOOL loading, const CLSID* classId) {
  hookCalls.emplace_back(loading, classId);
}

// Order matters here: hooks are expected in row order, and the first match wins. If a lookup for
// kWidgetClass reached the "Shadowed" row, creation would give E_ABORT instead of a widget. The
// row after it shows that the search covers the end of the table.
const FactoryEntry kRows[] = {
    {u"Widget", &kWidgetClass, &CreateWidget, &RecordHook, nullptr},
    {u"Quiet", &kQuietClass, &CreateNothingQuietly, nullptr, nullptr},
    {u"Aborted", &kAbortedClass, &CreateNothingAborted, nullptr, nullptr},
    {u"Failing widget", &kFailingWidgetClass, &CreateWidgetButFail, &RecordHook, nullptr},
    {u"Throwing", &kThrowingClass, &CreateThrowing, nullptr, nullptr},
    // A second row with a CLSID already in the table: the first row wins.
    {u"Shadowed", &kWidgetClass, &CreateNothingAborted, nullptr, nullptr},
    {u"Second widget", &kSecondWidgetClass, &CreateWidget, nullptr, nullptr},
};
const FactoryTable kTable = {kRows, static_cast<int32_t>(std::size(kRows))};

// A non-null marker that is never dereferenced. An out pointer that still holds it was left alone,
// which a null start value could not tell apart from one that was set to null.
void* const kUntouched = reinterpret_cast<void*>(0x5EED);

// Every test starts and ends with no object alive and no server lock held.
class ClassFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters belong to the whole process, so tests compare against these starting values and
    // not against zero.
    objectsBefore = ActiveObjectCount;
    locksBefore = ServerLockCount;
    Widget::constructed = 0;
    Widget::destroyed = 0;
  }
  void TearDown() override {
    // Comes first because a failed ASSERT can leave a test while failures are still armed, and
    // they would then hit later allocations. The test body's own smart pointers have already
    // released by now, so the counts below are final.
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(Widget::constructed.load(), Widget::destroyed.load());
    EXPECT_EQ(ActiveObjectCount, objectsBefore);
    EXPECT_EQ(ServerLockCount, locksBefore);
    EXPECT_EQ(owner.Outstanding(), 0);
  }

  // ASSERT macros need a function returning void, so a failed lookup is only recorded here and the
  // test carries on with the pointer as it stands.
  ComPtr<IClassFactory> FactoryFor(const CLSID& classId) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(GetClassObjectFromTable(kTable, classId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
    return factory;
  }

  LONG objectsBefore = 0;
  LONG locksBefore = 0;
  // The outer object for aggregated creation. It must have no reference outstanding when a test
  // ends.
  CountedUnknown owner;
};

TEST_F(ClassFactoryTest, GetClassObjectChecksTheInterfaceThenTheClass) {
  // Binds the table so that the shared checks can call the lookup with three arguments.
  const auto fromTable = [](REFCLSID classId, REFIID riid, void** out) {
    return GetClassObjectFromTable(kTable, classId, riid, out);
  };
  ExpectClassObjectAnswers(fromTable, kWidgetClass, kUnknownClass);
  ExpectClassObjectAnswers(fromTable, kSecondWidgetClass, kUnknownClass);  // a later row is found too
  EXPECT_EQ(GetClassObjectFromTable(kTable, kWidgetClass, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, FactoryAnswersOnlyItsTwoInterfaces) {
  ComPtr<IClassFactory> factory = FactoryFor(kWidgetClass);
  struct Case {
    const char* why;
    const IID* riid;
    HRESULT want;
  };
  const Case kCases[] = {
      {"IUnknown is the factory itself", &IID_IUnknown, S_OK},
      {"IClassFactory is the factory itself", &IID_IClassFactory, S_OK},
      {"anything else stores null", &IID_IPersist, E_NOINTERFACE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    void* out = kUntouched;
    ASSERT_EQ(factory->QueryInterface(*c.riid, &out), c.want);
    if (c.want == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(factory.Get()));
      // A successful query added a reference. Without this release the factory would outlive the
      // test and upset the object count.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// The factory counts like every object: one Release more than its AddRefs
// destroys nothing (and is caught in debug builds), and the count does not
// drift, so the factory's last real reference still destroys it once.
TEST_F(ClassFactoryTest, AnUnmatchedReleaseDestroysNothing) {
  // Made directly, so its count starts at 0 and the very first Release is the unmatched one. Had
  // that left the count at -1, the AddRef below would return 0 instead of 1.
  auto* factory = new ClassFactory(&kRows[0]);
  EXPECT_EQ(ActiveObjectCount, objectsBefore + 1);
  ExpectUnmatchedReleaseCaught([&] { return factory->Release(); });
  EXPECT_EQ(ActiveObjectCount, objectsBefore + 1) << "the factory still lives";
  EXPECT_EQ(factory->AddRef(), 1u);
  EXPECT_EQ(factory->AddRef(), 2u);
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(ActiveObjectCount, objectsBefore);
}

TEST_F(ClassFactoryTest, CreateInstanceHandlesEveryOutcomeOfTheCreationFunction) {
  struct Case {
    const char* why;
    const CLSID* classId;
    bool aggregated;
    const IID* riid;
    HRESULT want;
    void* wantOut;  // kUntouched, nullptr, or (for S_OK) anything else
    int constructed;
  };
  // The out pointer tells how far a failed call got. It becomes null when a finished object
  // refuses the interface, as with IID_IPin. The other failures leave it untouched, even the one
  // where a widget was built but its creation function also reported E_ABORT.
  const Case kCases[] = {
      {"a standalone object through its interface", &kWidgetClass, false, &IID_IPersist, S_OK, nullptr, 1},
      {"an aggregated object gives its inner unknown", &kWidgetClass, true, &IID_IUnknown, S_OK, nullptr, 1},
      {"an owner may ask for IUnknown only", &kWidgetClass, true, &IID_IPersist, E_NOINTERFACE, kUntouched, 0},
      {"an interface the object lacks destroys it", &kWidgetClass, false, &IID_IPin, E_NOINTERFACE, nullptr, 1},
      {"no object and no reason is out of memory", &kQuietClass, false, &IID_IUnknown, E_OUTOFMEMORY, kUntouched, 0},
      {"no object with a reason gives the reason", &kAbortedClass, false, &IID_IUnknown, E_ABORT, kUntouched, 0},
      {"an object with a failure is destroyed", &kFailingWidgetClass, false, &IID_IUnknown, E_ABORT, kUntouched, 1},
      {"an escaping allocation failure", &kThrowingClass, false, &IID_IUnknown, E_OUTOFMEMORY, kUntouched, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Widget::constructed = 0;
    Widget::destroyed = 0;
    // Taken before the factory exists, so the comparison at the end of the case covers both the
    // factory and the object.
    const LONG objects = ActiveObjectCount;
    ComPtr<IClassFactory> factory = FactoryFor(*c.classId);
    void* out = kUntouched;
    ASSERT_EQ(factory->CreateInstance(c.aggregated ? &owner : nullptr, *c.riid, &out), c.want);
    EXPECT_EQ(Widget::constructed.load(), c.constructed);
    // Checked while an aggregated object is still alive: an inner object that held a reference on
    // its owner would form a cycle that neither could end.
    EXPECT_EQ(owner.Outstanding(), 0);
    if (c.want == S_OK) {
      ASSERT_NE(out, nullptr);
      // For the aggregated case this is the inner unknown, which counts for itself and does not
      // pass the calls on to the owner.
      auto* object = static_cast<IUnknown*>(out);
      // One reference, the caller's: the object dies with its release.
      EXPECT_EQ(object->AddRef(), 2u);
      EXPECT_EQ(object->Release(), 1u);
      EXPECT_EQ(object->Release(), 0u);
    } else {
      EXPECT_EQ(out, c.wantOut);
    }
    EXPECT_EQ(Widget::destroyed.load(), c.constructed);
    factory.Reset();
    EXPECT_EQ(ActiveObjectCount, objects);
  }
  ComPtr<IClassFactory> factory = FactoryFor(kWidgetClass);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  // The last case built no widget, so the counter was still 0 and shows that a null out pointer is
  // refused before anything is made.
  EXPECT_EQ(Widget::constructed.load(), 0);
}

TEST_F(ClassFactoryTest, OutOfMemoryLeavesNothingBehind) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  // The factory itself.
  void* out = kUntouched;
  // Arms a single failure. It is switched off again once the count is read, before the remaining
  // checks can allocate.
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(GetClassObjectFromTable(kTable, kWidgetClass, IID_IClassFactory, &out), E_OUTOFMEMORY);
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ActiveObjectCount, objectsBefore);

  // The object.
  ComPtr<IClassFactory> factory = FactoryFor(kWidgetClass);
  // The factory above was obtained with no failure armed, so this one falls on the object's
  // creation. Here the out pointer stays untouched, whereas the failed class lookup set it to
  // null.
  out = kUntouched;
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_OUTOFMEMORY);
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(Widget::constructed.load(), 0);
}

TEST_F(ClassFactoryTest, UnloadIsRefusedWhileLocksOrObjectsRemain) {
  ASSERT_EQ(CanUnloadModule(), S_OK);
  ComPtr<IClassFactory> factory = FactoryFor(kWidgetClass);
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "a factory exists";
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_OK) << "the last factory is gone";

  factory = FactoryFor(kWidgetClass);
  ComPtr<IUnknown> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReceiveVoid()), S_OK);
  // The lock belongs to the module and not to this factory: it stays in force after the factory is
  // gone and is undone through another one below.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "an object and a lock remain";
  object.Reset();
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "a lock remains";

  factory = FactoryFor(kWidgetClass);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  // Relative to the start, the lock count has gone from 0 to 1, back to 0, and now to -1.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ServerLockCount, locksBefore - 1) << "no lower bound";
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_OK) << "a count below zero holds nothing";
  // Give the extra unlock back so the fixture's balance holds.
  factory = FactoryFor(kWidgetClass);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
}

TEST_F(ClassFactoryTest, CountersBalanceUnderEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // A gate that holds the threads until all of them have been created, so that their rounds
  // overlap.
  struct {
    PlainLock startedLock;
    std::condition_variable go;
    bool started GUARDED_BY(startedLock) = false;
  } start;
  std::atomic<int> failures{0};
  // One factory and one object that every thread counts on at once, beside
  // the ones each thread makes and drops.
  ComPtr<IClassFactory> sharedFactory = FactoryFor(kWidgetClass);
  ComPtr<IPersist> sharedObject;
  ASSERT_EQ(sharedFactory->CreateInstance(nullptr, IID_IPersist, sharedObject.ReceiveVoid()), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        // The flag is tested in a loop, which covers both a spurious wakeup and a thread that
        // arrives after the gate has opened.
        ScopedPlainLock hold(start.startedLock);
        while (!start.started) hold.Wait(start.go);
      }
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IClassFactory> factory;
        if (GetClassObjectFromTable(kTable, kWidgetClass, IID_IClassFactory, factory.ReceiveVoid()) != S_OK) {
          ++failures;
          // Without a factory, the calls below would go through a null pointer.
          continue;
        }
        factory->LockServer(TRUE);
        ComPtr<IPersist> object;
        if (factory->CreateInstance(nullptr, IID_IPersist, object.ReceiveVoid()) != S_OK) ++failures;
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the AddRef and Release under test
        ComPtr<IPersist> copy = sharedObject;  // AddRef and Release on the shared object
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the AddRef and Release under test
        ComPtr<IClassFactory> factoryCopy = sharedFactory;
        factory->LockServer(FALSE);
      }
    });
  }
  {
    // Setting the flag under the lock means that no thread can test it, miss the notification and
    // then wait for good.
    ScopedPlainLock hold(start.startedLock);
    start.started = true;
  }
  start.go.notify_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 2000 rounds is 16000 widgets, plus the shared one: 16001.
  EXPECT_EQ(Widget::constructed.load(), kThreads * kRounds + 1);
  EXPECT_EQ(ServerLockCount, locksBefore);
  // Each shared one is back at the single reference held here.
  EXPECT_EQ(sharedObject->AddRef(), 2u);
  EXPECT_EQ(sharedObject->Release(), 1u);
  EXPECT_EQ(sharedFactory->AddRef(), 2u);
  EXPECT_EQ(sharedFactory->Release(), 1u);
  EXPECT_EQ(CanUnloadModule(), S_FALSE);
  sharedObject.Reset();
  sharedFactory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_OK);
}

TEST_F(ClassFactoryTest, InitHooksRunForRowsThatHaveOneInOrder) {
  hookCalls.clear();
  RunInitHooksOfTable(kTable, TRUE);
  RunInitHooksOfTable(kTable, FALSE);
  // Both passes run forwards through the table, so unloading does not reverse the order. The
  // widget class appears once in each pass because its second row has no hook.
  const std::vector<std::pair<BOOL, const CLSID*>> want = {
      {TRUE, &kWidgetClass}, {TRUE, &kFailingWidgetClass}, {FALSE, &kWidgetClass}, {FALSE, &kFailingWidgetClass}};
  EXPECT_EQ(hookCalls, want);
  // An empty table may have a null row pointer. The record stays at four calls.
  RunInitHooksOfTable(FactoryTable{nullptr, 0}, TRUE);
  EXPECT_EQ(hookCalls.size(), want.size());
}

}  // namespace
