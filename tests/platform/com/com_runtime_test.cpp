// The COM runtime: per-thread initialisation, registered class objects,
// class lookup through the registry and the modules that it loads and frees.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "tests/platform/com/test_module.h"
#include "tests/support/counted_unknown.h"

namespace {

// What the test module's ModuleEntry reported. Atomics only: a module still
// loaded at exit reports after this program's static destructors have run.
std::atomic<LONG> attaches{0};
std::atomic<LONG> detaches{0};
// SetUp puts these handles back to null and the counts back to zero, so a test sees what its own
// loads and unloads reported.
std::atomic<HINSTANCE> attachedInstance{nullptr};
std::atomic<HINSTANCE> detachedInstance{nullptr};
// Makes the module's entry throw, after it has been counted.
std::atomic<bool> entryThrows{false};

}  // namespace

// The module calls this back into the test program. The handle is stored before the count goes up,
// so a reader that sees the new count also finds the handle that belongs to it. Reasons other than
// attach and detach change nothing here.
extern "C" void WINAPI ComTestModuleEntered(HINSTANCE instance, DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    attachedInstance = instance;
    ++attaches;
  } else if (reason == DLL_PROCESS_DETACH) {
    detachedInstance = instance;
    ++detaches;
  }
  if (entryThrows) throw std::runtime_error("module entry failed");
}

namespace {

// Holds the test module's next call at one hook point until the test lets it
// go. Waits are bounded, so a broken runtime fails the test, never hangs it.
class HookGate {
 public:
  // Arm before starting the thread that is to be held. Clearing both flags keeps an earlier use of
  // the gate from satisfying WaitUntilEntered or letting the next held call straight through.
  void Arm(DWORD point) {
    ScopedPlainLock lock(hookLock);
    armed = point;
    entered = false;
    released = false;
  }
  // Called by the module at every hook point.
  void Pass(DWORD point) {
    // The deadline is fixed once, before the loop, so that wake-ups without a release do not
    // extend the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ScopedPlainLock lock(hookLock);
    if (armed != point) return;
    // Disarming makes the hold a one-shot: a second call that reaches the same point, from
    // whatever thread, passes without waiting.
    armed = 0;
    entered = true;
    // One condition variable serves both directions, the held call and the waiting test, so each
    // side wakes all waiters and each waiter checks its own flag again.
    changed.notify_all();
    // Ends on release or at the deadline. After a timeout the held call simply goes on, and the
    // test's own expectations have to show that something was wrong.
    while (!released && lock.WaitUntil(changed, deadline)) {
    }
  }
  // Returns false if no call reached the armed point within ten seconds. True means that the call
  // is inside the hook, and it stays there until Release or its own deadline.
  bool WaitUntilEntered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ScopedPlainLock lock(hookLock);
    while (!entered && lock.WaitUntil(changed, deadline)) {
    }
    return entered;
  }
  // The flag is set under the lock, so a held call cannot miss it between testing the flag and
  // starting to wait.
  void Release() {
    ScopedPlainLock lock(hookLock);
    released = true;
    changed.notify_all();
  }

 private:
  PlainLock hookLock;
  std::condition_variable changed;
  DWORD armed GUARDED_BY(hookLock) = 0;
  bool entered GUARDED_BY(hookLock) = false;
  bool released GUARDED_BY(hookLock) = false;
};

// Global because the hook that the module calls is a plain C function with no place for a context
// pointer.
HookGate hookGate;

}  // namespace

extern "C" void WINAPI ComTestModuleHook(DWORD point) {
  hookGate.Pass(point);
}

namespace {

constexpr char kModulePath[] = PE_COM_TEST_MODULE_PATH;
constexpr char kNoExportModulePath[] = PE_COM_NO_EXPORT_MODULE_PATH;
constexpr DWORD kLocalServer = 0x4;  // CLSCTX_LOCAL_SERVER, which this runtime does not serve

constexpr CLSID kClassA = {0x44C96381, 0x1535, 0x4745, {0x9B, 0xA5, 0xB5, 0xDC, 0x45, 0x0B, 0xE1, 0x35}};
// No class object is ever registered for this id. Several failure cases give it a server key in
// the registry instead, to drive the lookup down that path.
constexpr CLSID kUnregistered = {0xA2C967E5, 0x1F76, 0x4C8E, {0x9B, 0xA5, 0x44, 0x21, 0xF4, 0x96, 0x40, 0x01}};
// The registry names the test module as server for this id, but the module does not know the
// class, so the refusal has to come from the module itself.
constexpr CLSID kNotInModule = {0x91AFFEA7, 0xFBEE, 0x41F7, {0x8B, 0x79, 0x29, 0x53, 0x8D, 0x77, 0x45, 0xF1}};

// A class object that a test registers. It hands out `product` and records
// what reached CreateInstance; references are counted.
class FakeClassFactory final : public IClassFactory {
 public:
  // `handedOut` is borrowed and may be null in tests where CreateInstance is never reached. With
  // `answersTheInterface` false the object admits to IUnknown alone, and a failing `createAnswer`
  // is returned in place of the product.
  FakeClassFactory(IUnknown* handedOut, bool answersTheInterface, HRESULT createAnswer)
      : product(handedOut), answersClassFactory(answersTheInterface), createResult(createAnswer) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && !(answersClassFactory && riid == IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  // Reaching zero destroys nothing: the fixture's list owns the factory, so Outstanding can still
  // be read after the runtime has let go.
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }
  // The call is counted and its arguments recorded before anything can throw or fail, so tests can
  // inspect them on those paths too. Neither a throw nor a failing createResult writes to *out; a
  // null that the caller then finds there was put there by the runtime.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    ++createCalls;
    lastOuter = outer;
    lastRiid = riid;
    if (raise) raise();
    if (FAILED(createResult)) return createResult;
    // The product's own QueryInterface picks the interface and takes the reference that the caller
    // will own.
    return product->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  LONG Outstanding() const { return counter.Outstanding(); }

  std::atomic<LONG> createCalls{0};
  // When set, CreateInstance runs it first: a factory that throws, against
  // its contract.
  std::function<void()> raise;
  IUnknown* lastOuter = nullptr;  // written by CreateInstance, read by the test thread afterwards
  IID lastRiid = GUID_NULL;

 private:
  IUnknown* const product;
  const bool answersClassFactory;
  const HRESULT createResult;
  ReferenceCounter counter;
};

// The path is relative to HKEY_CLASSES_ROOT. The default value of this key is where the tests put
// the module's path.
std::string ServerKey(REFCLSID clsid) {
  return "CLSID\\" + platform::GuidText(clsid) + "\\InprocServer32";
}

bool IsLoaded(const char* path) {
  // RTLD_NOLOAD yields a handle only for a module that is already in the process, so asking the
  // question never loads it.
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);  // RTLD_NOLOAD still adds a reference
  return handle != nullptr;
}

std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  // Resolving symbolic links and relative parts lets two spellings of one file compare equal. If
  // the path cannot be resolved it is returned as given.
  return realpath(path, resolved) != nullptr ? resolved : path;
}

// Lets a group of threads start together; a bounded wait, so a thread that
// never arrives fails the test instead of hanging it.
class StartGate {
 public:
  explicit StartGate(int parties) : waiting(parties) {}
  // With eight parties, seven threads wait and the eighth brings the count to zero and wakes them.
  // False means that the deadline passed with someone missing. The count is not set up again, so a
  // gate serves one start.
  bool ArriveAndWait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ScopedPlainLock lock(waitingLock);
    if (--waiting == 0) changed.notify_all();
    while (waiting != 0 && lock.WaitUntil(changed, deadline)) {
    }
    return waiting == 0;
  }

 private:
  PlainLock waitingLock;
  std::condition_variable changed;
  int waiting GUARDED_BY(waitingLock);
};

// Keeps the test thread initialised for COM around each test and owns the fake factories.
// Factories and cookies sit in unlocked lists, so MakeFactory, Register and Revoke belong on the
// test thread; worker threads call the COM functions directly or use the static Create.
class ComRuntimeTest : public ::testing::Test {
 public:
  void SetUp() override {
    // S_OK rather than S_FALSE also proves that the previous test left this thread's count at
    // zero.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    attaches = 0;
    detaches = 0;
    attachedInstance = nullptr;
    detachedInstance = nullptr;
    entryThrows = false;
  }

  void TearDown() override {
    // The failure switches go off first, so that a test that ended early with one still armed does
    // not make the clean-up calls below fail.
    PlatformFailAllocations(0, 0);
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    // The products are locals of the test body and are gone by now. Revoking is still fine because
    // it releases the factory, which does not touch its product; nothing here may call
    // CreateInstance.
    RevokeAll();
    // Some tests end with the module loaded but unused, after a last Create. It is unloaded here,
    // ahead of the IsLoaded check at the end.
    CoFreeUnusedLibraries();
    PlatformResetRegistry();
    CoUninitialize();
    for (const FakeClassFactory& factory : factories) EXPECT_EQ(factory.Outstanding(), 0);
    EXPECT_FALSE(IsLoaded(kModulePath)) << "an object of the test module outlived its test";
  }

  FakeClassFactory& MakeFactory(IUnknown* product, bool answersClassFactory = true, HRESULT createResult = S_OK) {
    // A std::list keeps its elements in place as it grows, so the returned reference and the
    // pointers held by the runtime stay valid when a test makes further factories.
    return factories.emplace_back(product, answersClassFactory, createResult);
  }

  // Remembers the cookie so that RevokeAll, and with it TearDown, undoes the registration. A test
  // that calls CoRegisterClassObject itself must also revoke it itself.
  DWORD Register(REFCLSID clsid, IUnknown* classObject) {
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, classObject, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    cookies.push_back(cookie);
    return cookie;
  }

  // The cookie is taken by value because RevokeAll passes cookies.back(), an element that the
  // removal below destroys. It is removed even when revoking failed; otherwise the loop in
  // RevokeAll would not end.
  void Revoke(DWORD cookie) {
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    cookies.remove(cookie);
  }

  void RevokeAll() {
    while (!cookies.empty()) Revoke(cookies.back());
  }

  // RegSetValueA creates the key if needed and sets its default value. The size passed is the
  // text's length without the terminating null.
  static void SetServerPath(REFCLSID clsid, const char* path) {
    ASSERT_EQ(
        RegSetValueA(HKEY_CLASSES_ROOT, ServerKey(clsid).c_str(), REG_SZ, path, static_cast<DWORD>(std::strlen(path))),
        ERROR_SUCCESS);
  }

  // With null data the key is created but gets no default value, which is a case of its own for
  // the lookup. A null value name in RegSetValueExA means the default value.
  static void SetServerValue(REFCLSID clsid, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ServerKey(clsid).c_str(), &key), ERROR_SUCCESS);
    if (data != nullptr) {
      // An expectation rather than an assertion, so that a failure still goes on to close the key.
      EXPECT_EQ(RegSetValueExA(key, nullptr, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  // The object that CoCreateInstance hands out for `clsid`, or null; checks
  // that a failure leaves null behind.
  static ComPtr<IUnknown> Create(REFCLSID clsid, HRESULT* result = nullptr) {
    ComPtr<IUnknown> object;
    // This is the address of the pointer inside `object`, so a successful call stores its
    // reference straight into the ComPtr. Filling it with the sentinel first shows whether a
    // failing call really writes null or just leaves the slot alone.
    void** out = object.ReceiveVoid();
    *out = &sentinel;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, out);
    if (FAILED(hr)) {
      EXPECT_EQ(*out, nullptr) << "a failed call leaves null";
      *out = nullptr;  // so that the ComPtr never releases the sentinel
    }
    if (result != nullptr) *result = hr;
    return object;
  }

 private:
  static inline char sentinel = 0;  // what an out-parameter holds before a call
  std::list<FakeClassFactory> factories;
  std::list<DWORD> cookies;
};

// Runs on a worker thread because SetUp has already initialised the test thread, and a count that
// starts at zero is needed here.
TEST_F(ComRuntimeTest, InitialisationIsCountedPerThread) {
  CountedUnknown product;
  Register(kClassA, &MakeFactory(&product));

  enum class Step { kInitialise, kUninitialise, kCreate, kGetClassObject, kCreateWithoutOut, kGetWithoutOut };
  struct Case {
    const char* why;
    Step step;
    HRESULT want;
  };
  // The rows run in order and each builds on the count the earlier ones left. After the four
  // refusals the count goes 0 to 1 (S_OK), 1 to 2 (S_FALSE), back to 1 where calls still work,
  // then to 0 where they are refused. The unmatched call leaves it at 0, which the S_OK of the
  // next CoInitialize proves.
  const Case kCases[] = {
      {"a null out-pointer is refused before anything else", Step::kCreateWithoutOut, E_POINTER},
      {"also by CoGetClassObject", Step::kGetWithoutOut, E_POINTER},
      {"a new thread has not initialised COM, though the test thread has", Step::kCreate, CO_E_NOTINITIALIZED},
      {"nor can it reach a class object", Step::kGetClassObject, CO_E_NOTINITIALIZED},
      {"the first CoInitialize on the thread", Step::kInitialise, S_OK},
      {"creating works now", Step::kCreate, S_OK},
      {"a second CoInitialize is counted", Step::kInitialise, S_FALSE},
      {"one CoUninitialize of two", Step::kUninitialise, S_OK},
      {"leaves the thread initialised", Step::kGetClassObject, S_OK},
      {"the matching CoUninitialize", Step::kUninitialise, S_OK},
      {"ends it", Step::kCreate, CO_E_NOTINITIALIZED},
      {"an unmatched CoUninitialize", Step::kUninitialise, S_OK},
      {"leaves the count at zero: the next CoInitialize is a first one", Step::kInitialise, S_OK},
      {"which the thread ends", Step::kUninitialise, S_OK},
  };
  auto run = [](Step step) -> HRESULT {
    switch (step) {
      case Step::kInitialise:
        return CoInitialize(nullptr);
      case Step::kUninitialise:
        // CoUninitialize returns nothing, so S_OK stands in for its result and the table can treat
        // it like the other steps.
        CoUninitialize();
        return S_OK;
      case Step::kCreate: {
        HRESULT hr = E_FAIL;
        // The returned object is dropped at once, so a successful create leaves no reference on
        // the product.
        ComRuntimeTest::Create(kClassA, &hr);
        return hr;
      }
      case Step::kGetClassObject: {
        ComPtr<IClassFactory> factory;
        return CoGetClassObject(kClassA, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.ReceiveVoid());
      }
      case Step::kCreateWithoutOut:
        return CoCreateInstance(kClassA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr);
      case Step::kGetWithoutOut:
        return CoGetClassObject(kClassA, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, nullptr);
    }
    return E_UNEXPECTED;
  };
  std::thread worker([&] {
    for (const Case& c : kCases) EXPECT_EQ(run(c.step), c.want) << c.why;
  });
  worker.join();

  // SetUp's call brought this thread to 1. S_FALSE shows it is still there, and the CoUninitialize
  // that follows takes back the extra one so that TearDown's call is the last.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "the worker's calls left this thread's count alone";
  CoUninitialize();
  EXPECT_EQ(product.Outstanding(), 0);
}

TEST_F(ComRuntimeTest, RegistrationChecksItsArguments) {
  // No product is needed: each registration is refused, so CreateInstance is never reached.
  FakeClassFactory& factory = MakeFactory(nullptr);
  struct Case {
    const char* why;
    IUnknown* classObject;
    DWORD context;
    bool withCookie;
    HRESULT want;
  };
  const Case kCases[] = {
      {"no class object", nullptr, CLSCTX_INPROC_SERVER, true, E_INVALIDARG},
      {"a context without the in-process server", &factory, kLocalServer, true, E_INVALIDARG},
      {"no cookie to write to", &factory, CLSCTX_INPROC_SERVER, false, E_POINTER},
  };
  for (const Case& c : kCases) {
    // Starts out non-zero so that the zero expected after a refusal must have been written by the
    // call.
    DWORD cookie = 0xDEADBEEF;
    EXPECT_EQ(
        CoRegisterClassObject(kClassA, c.classObject, c.context, REGCLS_MULTIPLEUSE, c.withCookie ? &cookie : nullptr),
        c.want)
        << c.why;
    if (c.withCookie) {
      EXPECT_EQ(cookie, 0u) << c.why;
    }
    EXPECT_EQ(factory.Outstanding(), 0) << c.why;
  }
  HRESULT hr = S_OK;
  Create(kClassA, &hr);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << "nothing was registered";
}

// A factory that lets an exception out of CreateInstance: it ends at
// CoCreateInstance, as a failed allocation or as a fault, and the caller
// gets null.
TEST_F(ComRuntimeTest, AFactorysExceptionEndsAtCoCreateInstance) {
  struct Case {
    const char* why;
    std::function<void()> raise;
    HRESULT want;
  };
  // bad_alloc and length_error both come out as E_OUTOFMEMORY, since a container can throw either
  // when it cannot grow; runtime_error stands for the rest.
  const Case kCases[] = {
      {"running out of memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"a container grown past its limit", [] { throw std::length_error("grown"); }, E_OUTOFMEMORY},
      {"any other exception is a fault, not memory", [] { throw std::runtime_error("factory"); }, E_UNEXPECTED},
  };
  CountedUnknown product;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeClassFactory& factory = MakeFactory(&product);
    factory.raise = c.raise;
    DWORD cookie = 0;
    // Registered and revoked within each pass, so that the next case's lookup finds its own
    // factory and the count below can be checked at zero.
    ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    IUnknown* object = &product;  // anything but null, to see it written
    EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
              c.want);
    EXPECT_EQ(object, nullptr);
    // Proves that the result came from the throwing factory and not from a failure before it was
    // called.
    EXPECT_EQ(factory.createCalls.load(), 1);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The reference the runtime held around CreateInstance must be given back although the call
    // ended in an exception.
    EXPECT_EQ(factory.Outstanding(), 0);
  }
  EXPECT_EQ(product.Outstanding(), 0);
}

TEST_F(ComRuntimeTest, RegistrationHoldsOneReferenceUntilRevoked) {
  FakeClassFactory& factory = MakeFactory(nullptr);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // 0 is what a refused registration leaves in the cookie, so an issued one has to differ from it.
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(factory.Outstanding(), 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.Outstanding(), 0);

  struct Case {
    const char* why;
    DWORD cookie;
  };
  const Case kCases[] = {
      {"a cookie already revoked", cookie},
      {"0, which is never issued", 0},
      {"a cookie never issued", cookie + 1000},
  };
  for (const Case& c : kCases) EXPECT_EQ(CoRevokeClassObject(c.cookie), E_INVALIDARG) << c.why;
}

TEST_F(ComRuntimeTest, LatestRegistrationWinsUntilRevoked) {
  CountedUnknown productA;
  CountedUnknown productB;
  FakeClassFactory& factoryA = MakeFactory(&productA);
  FakeClassFactory& factoryB = MakeFactory(&productB);
  struct Case {
    const char* why;
    bool revokeLatestFirst;
  };
  const Case kCases[] = {
      {"revoking the latest brings the earlier back", true},
      {"revoking the earlier leaves the latest in place", false},
  };
  // The same two factories serve both passes. In the first, B is revoked and A answers again; in
  // the second, A is revoked and B goes on answering. Each pass ends with the class unknown and
  // the four counts at zero, so the second starts from the same state.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const DWORD cookieA = Register(kClassA, &factoryA);
    EXPECT_EQ(Create(kClassA).Get(), &productA);
    const DWORD cookieB = Register(kClassA, &factoryB);
    EXPECT_EQ(Create(kClassA).Get(), &productB);
    Revoke(c.revokeLatestFirst ? cookieB : cookieA);
    EXPECT_EQ(Create(kClassA).Get(), c.revokeLatestFirst ? &productA : &productB);
    Revoke(c.revokeLatestFirst ? cookieA : cookieB);
    HRESULT hr = S_OK;
    Create(kClassA, &hr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factoryA.Outstanding(), 0);
    EXPECT_EQ(factoryB.Outstanding(), 0);
    EXPECT_EQ(productA.Outstanding(), 0);
    EXPECT_EQ(productB.Outstanding(), 0);
  }
}

// The runtime does not judge aggregation itself. It hands the outer object and the interface id on
// and leaves the decision to the factory, which here accepts.
TEST_F(ComRuntimeTest, AggregationReachesTheFactoryUnchanged) {
  CountedUnknown product;
  CountedUnknown outer;
  FakeClassFactory& factory = MakeFactory(&product);
  Register(kClassA, &factory);
  ComPtr<IUnknown> inner;
  ASSERT_EQ(CoCreateInstance(kClassA, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.ReceiveVoid()), S_OK);
  EXPECT_EQ(inner.Get(), &product);
  EXPECT_EQ(factory.lastOuter, &outer);
  EXPECT_EQ(factory.lastRiid, IID_IUnknown);
  EXPECT_EQ(outer.Outstanding(), 0) << "the runtime takes no reference on the owner";
  // The one reference left is the registration's own; TearDown revokes it.
  EXPECT_EQ(factory.Outstanding(), 1) << "the factory is released after CreateInstance";
  inner.Reset();
  EXPECT_EQ(product.Outstanding(), 0);
}

TEST_F(ComRuntimeTest, FailuresAreClearResults) {
  CountedUnknown product;
  // Broken module files: a copy of the test module cut short (the loader
  // would die of SIGBUS on it) and a text file.
  char folderPattern[] = "/tmp/com_runtime_test_XXXXXX";
  // mkdtemp writes the chosen name over the X characters, which is why the pattern is a writable
  // array.
  ASSERT_NE(mkdtemp(folderPattern), nullptr);
  const std::string folder = folderPattern;
  const std::string cutShort = folder + "/libcut.so";
  const std::string text = folder + "/libtext.so";
  {
    std::ifstream whole(kModulePath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // Makes sure that the first 1000 bytes really are a truncated module and not the whole of a
    // tiny or unreadable file.
    ASSERT_GT(bytes.size(), 4096u);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a loader can look at it.
    std::ofstream(cutShort, std::ios::binary) << bytes.substr(0, 1000);
    std::ofstream(text, std::ios::binary) << "no shared library\n";
  }
  // Each row gives the expected result of both entry points. They differ in one row, the factory
  // whose CreateInstance fails: CoGetClassObject never calls CreateInstance, so it succeeds there.
  struct Case {
    const char* why;
    std::function<void()> setUp;
    CLSID clsid;
    DWORD context;
    HRESULT wantCreate;
    HRESULT wantClassObject;
  };
  const DWORD kNumber = 7;
  const Case kCases[] = {
      {"a class registered nowhere", [] {}, kUnregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG,
       REGDB_E_CLASSNOTREG},
      {"a registered class outside the in-process context", [&] { Register(kClassA, &MakeFactory(&product)); }, kClassA,
       kLocalServer, REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
      {"a server key without a default value", [] { SetServerValue(kUnregistered, REG_SZ, nullptr, 0); }, kUnregistered,
       CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
      {"a default value that is not text", [&] { SetServerValue(kUnregistered, REG_DWORD, &kNumber, sizeof(kNumber)); },
       kUnregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
      {"an empty module path", [] { SetServerPath(kUnregistered, ""); }, kUnregistered, CLSCTX_INPROC_SERVER,
       REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
      {"a module file that does not exist", [] { SetServerPath(kUnregistered, "/nonexistent/libmissing.so"); },
       kUnregistered, CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"a module file cut short", [&] { SetServerPath(kUnregistered, cutShort.c_str()); }, kUnregistered,
       CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
      {"a text file as module", [&] { SetServerPath(kUnregistered, text.c_str()); }, kUnregistered,
       CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
      {"a module without DllGetClassObject", [] { SetServerPath(kUnregistered, kNoExportModulePath); }, kUnregistered,
       CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
      {"a module that does not serve the class, whose answer passes", [] { SetServerPath(kNotInModule, kModulePath); },
       kNotInModule, CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE, CLASS_E_CLASSNOTAVAILABLE},
      {"a class object without IClassFactory",
       [&] { Register(kClassA, &MakeFactory(&product, /*answersClassFactory=*/false)); }, kClassA, CLSCTX_INPROC_SERVER,
       E_NOINTERFACE, E_NOINTERFACE},
      {"the factory's failure passes unchanged",
       [&] { Register(kClassA, &MakeFactory(&product, true, CLASS_E_NOAGGREGATION)); }, kClassA, CLSCTX_INPROC_SERVER,
       CLASS_E_NOAGGREGATION, S_OK},
      {"a registry error other than a missing key is reported as it is",
       [] { PlatformFailRegistryCall(0, ERROR_ACCESS_DENIED); }, kUnregistered, CLSCTX_INPROC_SERVER,
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"a registry out of memory", [] { PlatformFailRegistryCall(0, ERROR_NOT_ENOUGH_MEMORY); }, kUnregistered,
       CLSCTX_INPROC_SERVER, E_OUTOFMEMORY, E_OUTOFMEMORY},
  };
  for (const Case& c : kCases) {
    for (const bool create : {true, false}) {
      SCOPED_TRACE(create ? "CoCreateInstance" : "CoGetClassObject");
      // Runs for each of the two calls, because the clean-up at the end of the pass removes what
      // it set up.
      c.setUp();
      char before = 0;
      // Not null beforehand, so that the null expected after a failure has to be written by the
      // call.
      void* out = &before;
      const HRESULT hr = create ? CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &out)
                                : CoGetClassObject(c.clsid, c.context, nullptr, IID_IClassFactory, &out);
      EXPECT_EQ(hr, create ? c.wantCreate : c.wantClassObject) << c.why;
      if (SUCCEEDED(hr)) {
        ASSERT_NE(out, nullptr) << c.why;
        // Takes over the reference that the call returned and releases it at the end of this
        // block, before the class object is revoked.
        const ComPtr<IUnknown> handedOut = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(out));
      } else {
        EXPECT_EQ(out, nullptr) << c.why;
      }
      // Many rows reuse the same class id, so the armed registry error, the registrations and the
      // keys must all be gone before the next pass.
      PlatformFailRegistryCall(0, ERROR_SUCCESS);
      RevokeAll();
      PlatformResetRegistry();
    }
  }
  EXPECT_EQ(product.Outstanding(), 0);
  // The files go first, since rmdir removes only an empty directory.
  std::remove(cutShort.c_str());
  std::remove(text.c_str());
  rmdir(folder.c_str());
}

TEST_F(ComRuntimeTest, ModuleLoadsThroughTheRegistryAndStaysWhileUsed) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  // The attach count and the load checks below mean something only if the module was not already
  // in the process.
  ASSERT_FALSE(IsLoaded(kModulePath));

  ComPtr<IComTestProbe> first;
  ComPtr<IComTestProbe> second;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(
      CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestProbe, first.ReceiveVoid()),
      S_OK);
  EXPECT_EQ(attaches.load(), 1);
  const HINSTANCE instance = first->AttachedInstance();
  EXPECT_EQ(instance, attachedInstance.load());
  char name[PATH_MAX] = {};
  EXPECT_GT(GetModuleFileNameA(instance, name, sizeof(name)), 0u);
  // The loader may report another spelling of the path than the one in the registry, so both are
  // resolved before comparing.
  EXPECT_EQ(RealPath(name), RealPath(kModulePath)) << "the module's instance handle names the module";

  ASSERT_EQ(
      CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestProbe, second.ReceiveVoid()),
      S_OK);
  ASSERT_EQ(
      CoGetClassObject(CLSID_ComTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.ReceiveVoid()),
      S_OK);
  EXPECT_EQ(attaches.load(), 1) << "the loaded module is reused";
  // Two probes and the class factory: the module counts its class factory as a live object too,
  // which is why the factory alone keeps it loaded below.
  EXPECT_EQ(first->LiveObjects(), 3);

  struct Step {
    const char* why;
    std::function<void()> release;
    bool loadedAfter;
  };
  const Step kSteps[] = {
      {"two objects and a class factory alive", [] {}, true},
      {"an object and a class factory alive", [&] { first.Reset(); }, true},
      {"a class factory alone", [&] { second.Reset(); }, true},
      {"nothing of the module left", [&] { factory.Reset(); }, false},
  };
  // The releases add up from step to step. Each is followed by a request to free, and the module
  // must survive the first three and go at the fourth, when the live count falls from one to zero.
  for (const Step& step : kSteps) {
    step.release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(IsLoaded(kModulePath), step.loadedAfter) << step.why;
    EXPECT_EQ(detaches.load(), step.loadedAfter ? 0 : 1) << step.why;
  }
  EXPECT_EQ(detachedInstance.load(), instance);

  HRESULT hr = E_FAIL;
  // The new object is dropped at once but the module stays loaded; TearDown's
  // CoFreeUnusedLibraries unloads it.
  Create(CLSID_ComTestObject, &hr);
  EXPECT_EQ(hr, S_OK) << "a freed module loads again";
  EXPECT_EQ(attaches.load(), 2);
}

// The loader calls the module's entry from C code: an exception from it must
// not unwind through the loader, whatever the entry's result would be.
TEST_F(ComRuntimeTest, AThrowingModuleEntryStopsAtTheLoader) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  entryThrows = true;
  HRESULT hr = E_FAIL;
  // The entry counts the call before it throws, so an attach count of 1 together with S_OK shows
  // that it ran, threw and did not stop the load.
  ComPtr<IUnknown> object = Create(CLSID_ComTestObject, &hr);
  EXPECT_EQ(hr, S_OK) << "the module loaded although its entry threw";
  EXPECT_EQ(attaches.load(), 1);

  object.Reset();
  // entryThrows is still set, so the detach report throws as well and the unload path is tested in
  // the same way.
  CoFreeUnusedLibraries();
  EXPECT_EQ(detaches.load(), 1);
  EXPECT_FALSE(IsLoaded(kModulePath)) << "the module unloaded although its entry threw";
  // Switched off before loading again, so that the last create shows an ordinary load working
  // after the two exceptions.
  entryThrows = false;
  Create(CLSID_ComTestObject, &hr);
  EXPECT_EQ(hr, S_OK) << "the loader still works";
}

TEST_F(ComRuntimeTest, EveryAllocationFailureIsOutOfMemoryAndLeavesNothing) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  CountedUnknown product;
  FakeClassFactory& factory = MakeFactory(&product);
  DWORD cookie = 0;
  ComPtr<IUnknown> object;
  struct Case {
    const char* why;
    // Whatever allocates in here can be the allocation that fails, so it should hold the call
    // under test and little else.
    std::function<HRESULT()> run;  // called with the allocation switch armed
    std::function<void()> cleanUp;
  };
  const Case kCases[] = {
      {"registering a class object",
       [&] {
         cookie = 0xDEADBEEF;
         return CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
       },
       [&] {
         if (cookie != 0) {
           EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
         }
         // Back to 0 also for the second case, which never writes the cookie but shares the check
         // that it is 0 after a failure.
         cookie = 0;
       }},
      {"creating through the registry and a module that is not loaded",
       [&] {
         return CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 object.ReceiveVoid());
       },
       [&] {
         object.Reset();
         CoFreeUnusedLibraries();
       }},
  };
  for (const Case& c : kCases) {
    // Each pass lets `skip` allocations through and fails the next one. If a call makes three
    // allocations, passes 0, 1 and 2 fail one each; pass 3 meets no failure, must return S_OK and
    // ends the loop.
    for (LONG skip = 0;; ++skip) {
      // Stops a call that never completes without a failed allocation from looping for ever.
      ASSERT_LT(skip, 500) << c.why << ": never got through";
      PlatformFailAllocations(skip, 1);
      const HRESULT hr = c.run();
      // Disarmed before the checks, because building their messages allocates too. The failure
      // count is read afterwards, so switching off must leave it as it is.
      PlatformFailAllocations(0, 0);
      const bool failedOne = PlatformFailedAllocationCount() > 0;
      if (failedOne) {
        EXPECT_EQ(hr, E_OUTOFMEMORY) << c.why << ", allocation " << skip;
        EXPECT_EQ(object.Get(), nullptr) << c.why << ", allocation " << skip;
        EXPECT_EQ(cookie, 0u) << c.why << ", allocation " << skip;
      } else {
        EXPECT_EQ(hr, S_OK) << c.why;
      }
      // Needed after failures as well: the module may already have been loaded when a later
      // allocation failed, and it must then be possible to free it.
      c.cleanUp();
      EXPECT_EQ(factory.Outstanding(), 0) << c.why << ", allocation " << skip;
      EXPECT_FALSE(IsLoaded(kModulePath)) << c.why << ", allocation " << skip;
      if (!failedOne) break;
    }
  }
  EXPECT_EQ(product.Outstanding(), 0);
}

// Runs work(index) on `threads` threads that initialise COM and start
// together; returns how many of them failed to do either.
int RunTogether(int threads, const std::function<void(int)>& work) {
  std::atomic<int> failures{0};
  StartGate gate(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    // `i` is copied because the loop changes it while the threads run. The captures by reference
    // hold because all threads are joined before this function returns.
    running.emplace_back([&, i] {
      // A new thread's first call must give S_OK; S_FALSE would mean that the count is shared
      // between threads.
      if (CoInitialize(nullptr) != S_OK) ++failures;
      if (!gate.ArriveAndWait()) ++failures;
      // Runs even if the start went wrong; the failure is already counted and the caller's check
      // reports it.
      work(i);
      CoUninitialize();
    });
  }
  for (std::thread& thread : running) thread.join();
  return failures.load();
}

constexpr int kThreads = 8;

TEST_F(ComRuntimeTest, EightThreadsCreateConcurrently) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  constexpr int kRounds = 25;
  // Odd threads also register and revoke a class object of their own in
  // every round, while thread 0 keeps asking the runtime to free modules.
  std::vector<CountedUnknown> products(kThreads);
  std::vector<FakeClassFactory*> threadFactories;
  std::vector<CLSID> classes;
  for (int i = 0; i < kThreads; ++i) {
    // The factories are made here, before the threads start, because the fixture's list has no
    // lock.
    threadFactories.push_back(&MakeFactory(&products[i]));
    CLSID clsid = kClassA;
    // Adding 1 to 8 gives ids whose first field runs from 0x44C96382 to 0x44C96389, all different
    // from one another and from kClassA.
    clsid.Data1 += static_cast<uint32_t>(i + 1);
    classes.push_back(clsid);
  }
  // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
  // needed.
  std::vector<std::vector<ComPtr<IComTestProbe>>> kept(kThreads);
  std::atomic<int> failures{0};

  failures += RunTogether(kThreads, [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      ComPtr<IComTestProbe> probe;
      if (CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestProbe,
                           probe.ReceiveVoid()) != S_OK ||
          probe->LiveObjects() <= 0) {
        ++failures;
      } else {
        // Keeping the probes holds the module in use until the end, which is what makes the
        // expected attach count of exactly 1 possible.
        kept[index].push_back(probe);
      }
      // Thread 0 has stored its own probe by now, so even its first request to free finds a live
      // object and must leave the module loaded.
      if (index == 0) CoFreeUnusedLibraries();
      if (index % 2 == 1) {
        DWORD cookie = 0;
        if (CoRegisterClassObject(classes[index], threadFactories[index], CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie) != S_OK) {
          ++failures;
          // There is no cookie to revoke after a failed registration, so the rest of the round is
          // skipped.
          continue;
        }
        // Finding its own product shows that the thread's registration was not mixed up with those
        // of the other threads.
        if (Create(classes[index]).Get() != &products[index]) ++failures;
        if (CoRevokeClassObject(cookie) != S_OK) ++failures;
      }
    }
  });

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(attaches.load(), 1) << "one load, shared by every thread";
  ASSERT_FALSE(kept[0].empty());
  // Eight threads times 25 rounds make 200 probes. Class factories used along the way must be
  // gone, or the number would be higher.
  EXPECT_EQ(kept[0][0]->LiveObjects(), kThreads * kRounds);
  kept.clear();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kModulePath)) << "one CoFreeUnusedLibraries drops the one load";
  EXPECT_EQ(detaches.load(), 1);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(products[i].Outstanding(), 0) << "thread " << i;
}

TEST_F(ComRuntimeTest, ModuleIsNotFreedWhileARequestIsUnderWay) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  // Armed before the requester starts, so that its first call into the module is the one held.
  hookGate.Arm(kHookGetClassObject);
  HRESULT created = E_FAIL;
  std::thread requester([&] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    Create(CLSID_ComTestObject, &created);
    CoUninitialize();
  });
  // From here the requester is inside the module, held before any object exists. The module's own
  // count cannot protect it, so the runtime has to know about the request.
  ASSERT_TRUE(hookGate.WaitUntilEntered());
  // The module has no object yet and would answer S_OK.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(kModulePath));
  EXPECT_EQ(detaches.load(), 0);
  hookGate.Release();
  requester.join();
  // Read after the join, which makes the requester's write to `created` visible here.
  EXPECT_EQ(created, S_OK);
}

TEST_F(ComRuntimeTest, ARequestDuringTheUnloadQuestionKeepsTheModule) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(
      CoGetClassObject(CLSID_ComTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.ReceiveVoid()),
      S_OK);
  // Leaves the module loaded and idle, the state in which a request to free would normally unload
  // it.
  factory.Reset();  // loaded, and nothing of it alive

  hookGate.Arm(kHookCanUnloadNow);
  // The freeing runs on its own thread because it will be held at the hook while this thread
  // creates an object.
  std::thread freer([] { CoFreeUnusedLibraries(); });
  ASSERT_TRUE(hookGate.WaitUntilEntered());
  // The module has answered S_OK; an object made now makes that answer stale.
  ComPtr<IComTestProbe> probe;
  ASSERT_EQ(
      CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestProbe, probe.ReceiveVoid()),
      S_OK);
  hookGate.Release();
  // Only after the join has the freer acted on the answer it got, so the check for a loaded module
  // must come after it.
  freer.join();
  EXPECT_TRUE(IsLoaded(kModulePath));
  EXPECT_EQ(probe->LiveObjects(), 1);
  // With the probe gone, a fresh question gets a fresh answer and the module unloads. The single
  // detach shows that the stale answer did not unload it earlier.
  probe.Reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kModulePath));
  EXPECT_EQ(detaches.load(), 1);
}

// Objects come and go while two threads keep freeing: the module loads and
// unloads many times, but never while a request is under way in it (a call
// into an unloaded module would crash the test).
TEST_F(ComRuntimeTest, ModuleIsNeverFreedUnderARequest) {
  SetServerPath(CLSID_ComTestObject, kModulePath);
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  failures += RunTogether(kThreads, [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      // Threads 0 and 1 free; the other six each create 300 times, which makes 1800 requests
      // racing with the unloads.
      if (index < 2) {
        CoFreeUnusedLibraries();
        continue;
      }
      // Released at the end of each round, so the live count can fall to zero and give the freeing
      // threads a real chance to unload. LiveObjects is called while the probe still holds the
      // module.
      ComPtr<IComTestProbe> probe;
      if (CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestProbe,
                           probe.ReceiveVoid()) != S_OK ||
          probe->LiveObjects() <= 0) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // Undoes the last load if the module is still there, so that the two counts can be compared.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kModulePath));
  // How often the module loads depends on timing; what is fixed is at least one load and as many
  // detaches as attaches.
  EXPECT_GE(attaches.load(), 1);
  EXPECT_EQ(detaches.load(), attaches.load()) << "every load was undone once";
}

}  // namespace
