#include "module/class_factory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "com/com_ptr.h"
#include "platform/test_hooks.h"
#include "tests/module/test_classes.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"

namespace {

constexpr CLSID kGadgetClass = MakeTestClassId(1);
constexpr CLSID kQuietClass = MakeTestClassId(2);
constexpr CLSID kAbortedClass = MakeTestClassId(3);
constexpr CLSID kFailingGadgetClass = MakeTestClassId(4);
constexpr CLSID kThrowingClass = MakeTestClassId(5);
constexpr CLSID kUnknownClass = MakeTestClassId(99);
constexpr CLSID kSecondGadgetClass = MakeTestClassId(6);

std::vector<std::pair<BOOL, const CLSID*>> hookCalls;
void RecordHook(BOOL loading, const CLSID* classId) {
  hookCalls.emplace_back(loading, classId);
}

const FactoryEntry kRows[] = {
    {u"Gadget", &kGadgetClass, &CreateGadget, &RecordHook, nullptr},
    {u"Quiet", &kQuietClass, &CreateNothingQuietly, nullptr, nullptr},
    {u"Aborted", &kAbortedClass, &CreateNothingAborted, nullptr, nullptr},
    {u"Failing gadget", &kFailingGadgetClass, &CreateGadgetButFail, &RecordHook, nullptr},
    {u"Throwing", &kThrowingClass, &CreateThrowing, nullptr, nullptr},
    // A second row with a CLSID already in the table: the first row wins.
    {u"Shadowed", &kGadgetClass, &CreateNothingAborted, nullptr, nullptr},
    {u"Second gadget", &kSecondGadgetClass, &CreateGadget, nullptr, nullptr},
};
const FactoryTable kTable = {kRows, static_cast<int32_t>(std::size(kRows))};

void* const kUntouched = reinterpret_cast<void*>(0x5EED);

// Every test starts and ends with no object alive and no server lock held.
class ClassFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objectsBefore = ActiveObjectCount;
    locksBefore = ServerLockCount;
    Gadget::constructed = 0;
    Gadget::destroyed = 0;
  }
  void TearDown() override {
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(Gadget::constructed.load(), Gadget::destroyed.load());
    EXPECT_EQ(ActiveObjectCount, objectsBefore);
    EXPECT_EQ(ServerLockCount, locksBefore);
    EXPECT_EQ(owner.Outstanding(), 0);
  }

  ComPtr<IClassFactory> FactoryFor(const CLSID& classId) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(GetClassObjectFromTable(kTable, classId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
    return factory;
  }

  LONG objectsBefore = 0;
  LONG locksBefore = 0;
  CountedUnknown owner;
};

TEST_F(ClassFactoryTest, GetClassObjectChecksTheInterfaceThenTheClass) {
  struct Case {
    const char* why;
    const CLSID* classId;
    const IID* riid;
    HRESULT want;
  };
  const Case kCases[] = {
      {"IUnknown gives a factory", &kGadgetClass, &IID_IUnknown, S_OK},
      {"IClassFactory gives a factory", &kGadgetClass, &IID_IClassFactory, S_OK},
      {"a later row is found too", &kSecondGadgetClass, &IID_IClassFactory, S_OK},
      {"any other interface is refused", &kGadgetClass, &IID_IPersist, E_NOINTERFACE},
      {"the interface is checked before the class", &kUnknownClass, &IID_IPersist, E_NOINTERFACE},
      {"a class not in the table", &kUnknownClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    void* out = kUntouched;
    ASSERT_EQ(GetClassObjectFromTable(kTable, *c.classId, *c.riid, &out), c.want);
    if (c.want != S_OK) {
      EXPECT_EQ(out, kUntouched);
      continue;
    }
    // The pointer is the factory's IClassFactory, holding count 1.
    auto* factory = static_cast<IClassFactory*>(out);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
  }
  EXPECT_EQ(GetClassObjectFromTable(kTable, kGadgetClass, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, FactoryAnswersOnlyItsTwoInterfaces) {
  ComPtr<IClassFactory> factory = FactoryFor(kGadgetClass);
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
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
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
  const Case kCases[] = {
      {"a standalone object through its interface", &kGadgetClass, false, &IID_IPersist, S_OK, nullptr, 1},
      {"an aggregated object gives its inner unknown", &kGadgetClass, true, &IID_IUnknown, S_OK, nullptr, 1},
      {"an owner may ask for IUnknown only", &kGadgetClass, true, &IID_IPersist, E_NOINTERFACE, kUntouched, 0},
      {"an interface the object lacks destroys it", &kGadgetClass, false, &IID_IPin, E_NOINTERFACE, nullptr, 1},
      {"no object and no reason is out of memory", &kQuietClass, false, &IID_IUnknown, E_OUTOFMEMORY, kUntouched, 0},
      {"no object with a reason gives the reason", &kAbortedClass, false, &IID_IUnknown, E_ABORT, kUntouched, 0},
      {"an object with a failure is destroyed", &kFailingGadgetClass, false, &IID_IUnknown, E_ABORT, kUntouched, 1},
      {"an escaping allocation failure", &kThrowingClass, false, &IID_IUnknown, E_OUTOFMEMORY, kUntouched, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Gadget::constructed = 0;
    Gadget::destroyed = 0;
    const LONG objects = ActiveObjectCount;
    ComPtr<IClassFactory> factory = FactoryFor(*c.classId);
    void* out = kUntouched;
    ASSERT_EQ(factory->CreateInstance(c.aggregated ? &owner : nullptr, *c.riid, &out), c.want);
    EXPECT_EQ(Gadget::constructed.load(), c.constructed);
    EXPECT_EQ(owner.Outstanding(), 0);
    if (c.want == S_OK) {
      ASSERT_NE(out, nullptr);
      auto* object = static_cast<IUnknown*>(out);
      // One reference, the caller's: the object dies with its release.
      EXPECT_EQ(object->AddRef(), 2u);
      EXPECT_EQ(object->Release(), 1u);
      EXPECT_EQ(object->Release(), 0u);
    } else {
      EXPECT_EQ(out, c.wantOut);
    }
    EXPECT_EQ(Gadget::destroyed.load(), c.constructed);
    factory.Reset();
    EXPECT_EQ(ActiveObjectCount, objects);
  }
  ComPtr<IClassFactory> factory = FactoryFor(kGadgetClass);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(Gadget::constructed.load(), 0);
}

TEST_F(ClassFactoryTest, OutOfMemoryLeavesNothingBehind) {
  SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  // The factory itself.
  void* out = kUntouched;
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(GetClassObjectFromTable(kTable, kGadgetClass, IID_IClassFactory, &out), E_OUTOFMEMORY);
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ActiveObjectCount, objectsBefore);

  // The object.
  ComPtr<IClassFactory> factory = FactoryFor(kGadgetClass);
  out = kUntouched;
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_OUTOFMEMORY);
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(Gadget::constructed.load(), 0);
}

TEST_F(ClassFactoryTest, UnloadIsRefusedWhileLocksOrObjectsRemain) {
  ASSERT_EQ(CanUnloadModule(), S_OK);
  ComPtr<IClassFactory> factory = FactoryFor(kGadgetClass);
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "a factory exists";
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_OK) << "the last factory is gone";

  factory = FactoryFor(kGadgetClass);
  ComPtr<IUnknown> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReceiveVoid()), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "an object and a lock remain";
  object.Reset();
  EXPECT_EQ(CanUnloadModule(), S_FALSE) << "a lock remains";

  factory = FactoryFor(kGadgetClass);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ServerLockCount, locksBefore - 1) << "no lower bound";
  factory.Reset();
  EXPECT_EQ(CanUnloadModule(), S_OK) << "a count below zero holds nothing";
  // Give the extra unlock back so the fixture's balance holds.
  factory = FactoryFor(kGadgetClass);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
}

TEST_F(ClassFactoryTest, CountersBalanceUnderEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;  // guarded by mutex
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        std::unique_lock<std::mutex> hold(mutex);
        go.wait(hold, [&] { return started; });
      }
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IClassFactory> factory;
        if (GetClassObjectFromTable(kTable, kGadgetClass, IID_IClassFactory, factory.ReceiveVoid()) != S_OK) {
          ++failures;
          continue;
        }
        factory->LockServer(TRUE);
        ComPtr<IPersist> object;
        if (factory->CreateInstance(nullptr, IID_IPersist, object.ReceiveVoid()) != S_OK) ++failures;
        ComPtr<IPersist> copy = object;  // AddRef and Release on the object
        ComPtr<IClassFactory> factoryCopy = factory;
        factory->LockServer(FALSE);
      }
    });
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    started = true;
  }
  go.notify_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Gadget::constructed.load(), kThreads * kRounds);
  EXPECT_EQ(ServerLockCount, locksBefore);
  EXPECT_EQ(CanUnloadModule(), S_OK);
}

TEST_F(ClassFactoryTest, InitHooksRunForRowsThatHaveOneInOrder) {
  hookCalls.clear();
  RunInitHooksOfTable(kTable, TRUE);
  RunInitHooksOfTable(kTable, FALSE);
  const std::vector<std::pair<BOOL, const CLSID*>> want = {
      {TRUE, &kGadgetClass}, {TRUE, &kFailingGadgetClass}, {FALSE, &kGadgetClass}, {FALSE, &kFailingGadgetClass}};
  EXPECT_EQ(hookCalls, want);
  RunInitHooksOfTable(FactoryTable{nullptr, 0}, TRUE);
  EXPECT_EQ(hookCalls.size(), want.size());
}

}  // namespace
