// The platform library as a client built without our headers sees it: each
// function found by name, called with the target's calling convention, with
// several arguments, leaves the caller's stack where it was and answers right.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "client_abi.h"

namespace {

using client::CallMeasured;
using client::Guid;
using client::Hresult;

// Gives each test its own handle on the platform library: SetUp opens it, Find turns an exported
// name into a typed function pointer, and TearDown gives the handle back. The tests pass those
// pointers to CallMeasured, which reports through `drift` how far the call moved the stack
// pointer. `drift` is set to -1 before a measured call that should leave 0, so the 0 must have
// been written by that call.
class PlatformAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOLOAD yields a handle only when the library is already in the process, so a loaded
    // copy is reused and the second dlopen loads it otherwise. Either success takes a reference
    // that dlclose must return.
    library = dlopen(PE_PLATFORM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = dlopen(PE_PLATFORM_LIBRARY_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  void TearDown() override {
    // googletest runs TearDown even when the assertion in SetUp failed, so the handle may still be
    // null here.
    if (library != nullptr) dlclose(library);
  }
  template <class Fn>
  Fn Find(const char* name) {
    void* symbol = dlsym(library, name);
    // ASSERT_NE cannot be used in a function that returns a value, so a missing name is recorded
    // and null comes back. Callers must check their pointers before calling through them. Nothing
    // checks `Fn` against the real function; the signature written in the test has to match.
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  void* library = nullptr;
};

TEST_F(PlatformAbi, TextConversionKeepsTheStack) {
  using MultiByteToWideCharFn = int(PE_CLIENT_STDCALL*)(uint32_t, uint32_t, const char*, int, char16_t*, int);
  using WideCharToMultiByteFn =
      int(PE_CLIENT_STDCALL*)(uint32_t, uint32_t, const char16_t*, int, char*, int, const char*, int32_t*);
  auto toWide = Find<MultiByteToWideCharFn>("MultiByteToWideChar");
  auto toNarrow = Find<WideCharToMultiByteFn>("WideCharToMultiByte");
  // Find does not stop the test, so this must come before the first call.
  ASSERT_TRUE(toWide && toNarrow);

  char16_t wide[16] = {};
  ptrdiff_t drift = -1;
  // A length of -1 means the text ends at its terminator, which is then converted and counted:
  // 'I', 'n', U+00E9 and the terminator make 4 units.
  EXPECT_EQ(CallMeasured(toWide, &drift, 0u, 0u, "In\xC3\xA9", -1, wide, 16), 4);
  EXPECT_EQ(drift, 0);
  // The two bytes C3 A9 have become one unit, so the terminator is at index 3.
  EXPECT_EQ(wide[2], u'\u00E9');

  char narrow[16] = {};
  drift = -1;
  // The way back counts bytes: 'I', 'n', two for U+00E9 and the terminator make 5.
  EXPECT_EQ(CallMeasured(toNarrow, &drift, 0u, 0u, static_cast<const char16_t*>(wide), -1, narrow, 16,
                         static_cast<const char*>(nullptr), static_cast<int32_t*>(nullptr)),
            5);
  EXPECT_EQ(drift, 0);
  EXPECT_STREQ(narrow, "In\xC3\xA9");
}

TEST_F(PlatformAbi, RegistryCallsKeepTheStack) {
  using CreateKeyExFn =
      int32_t(PE_CLIENT_STDCALL*)(void*, const char*, uint32_t, char*, uint32_t, uint32_t, void*, void**, uint32_t*);
  using SetValueExFn = int32_t(PE_CLIENT_STDCALL*)(void*, const char*, uint32_t, uint32_t, const uint8_t*, uint32_t);
  using QueryValueExFn = int32_t(PE_CLIENT_STDCALL*)(void*, const char*, uint32_t*, uint32_t*, uint8_t*, uint32_t*);
  using CloseKeyFn = int32_t(PE_CLIENT_STDCALL*)(void*);
  auto createKey = Find<CreateKeyExFn>("RegCreateKeyExA");
  auto setValue = Find<SetValueExFn>("RegSetValueExA");
  auto queryValue = Find<QueryValueExFn>("RegQueryValueExA");
  auto closeKey = Find<CloseKeyFn>("RegCloseKey");
  ASSERT_TRUE(createKey && setValue && queryValue && closeKey);

  // A predefined root is a handle value, not an address to read from. Going through uintptr_t
  // widens it without sign extension where pointers have 64 bits.
  void* const root = reinterpret_cast<void*>(static_cast<uintptr_t>(0x80000000u));
  void* key = nullptr;
  uint32_t disposition = 0;
  ptrdiff_t drift = -1;
  // Nine arguments of four bytes each on a 32-bit target, so a callee with the right convention
  // pops 36 bytes. The assertion is fatal because the later calls need `key`.
  ASSERT_EQ(CallMeasured(createKey, &drift, root, "AbiClient\\Key", 0u, static_cast<char*>(nullptr), 0u, 0xF003Fu,
                         static_cast<void*>(nullptr), &key, &disposition),
            0);
  EXPECT_EQ(drift, 0);
  // This holds only if the key did not exist before the test; opening an existing key reports a
  // different disposition.
  EXPECT_EQ(disposition, 1u);  // created

  const uint32_t answer = 42;
  drift = -1;
  // The first 4 is the value's type, which the query below must report again; the last is the size
  // of `answer` in bytes.
  EXPECT_EQ(CallMeasured(setValue, &drift, key, "Answer", 0u, 4u, reinterpret_cast<const uint8_t*>(&answer), 4u), 0);
  EXPECT_EQ(drift, 0);

  // `size` goes in as the room in the buffer. `type` and `value` start at 0, so the 4 and 42
  // checked below must come from the query.
  uint32_t type = 0, value = 0, size = sizeof value;
  drift = -1;
  // The value was stored as "Answer" and is asked for as "answer": names are matched without
  // regard to case.
  EXPECT_EQ(CallMeasured(queryValue, &drift, key, "answer", static_cast<uint32_t*>(nullptr), &type,
                         reinterpret_cast<uint8_t*>(&value), &size),
            0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(closeKey(key), 0);
}

TEST_F(PlatformAbi, KernelObjectCallsKeepTheStack) {
  using CreateSemaphoreFn = void*(PE_CLIENT_STDCALL*)(void*, int32_t, int32_t, const char*);
  using CreateEventFn = void*(PE_CLIENT_STDCALL*)(void*, int32_t, int32_t, const char*);
  using ReleaseSemaphoreFn = int32_t(PE_CLIENT_STDCALL*)(void*, int32_t, int32_t*);
  using WaitForMultipleFn = uint32_t(PE_CLIENT_STDCALL*)(uint32_t, void* const*, int32_t, uint32_t);
  using CloseHandleFn = int32_t(PE_CLIENT_STDCALL*)(void*);
  auto createSemaphore = Find<CreateSemaphoreFn>("CreateSemaphoreA");
  auto createEvent = Find<CreateEventFn>("CreateEventA");
  auto releaseSemaphore = Find<ReleaseSemaphoreFn>("ReleaseSemaphore");
  auto waitMultiple = Find<WaitForMultipleFn>("WaitForMultipleObjects");
  auto closeHandle = Find<CloseHandleFn>("CloseHandle");
  ASSERT_TRUE(createSemaphore && createEvent && releaseSemaphore && waitMultiple && closeHandle);
  // These four are only looked up by name here; they are not called.
  for (const char* name : {"SetEvent", "ResetEvent", "WaitForSingleObject", "Sleep"}) EXPECT_TRUE(Find<void*>(name));

  ptrdiff_t drift = -1;
  // Starts with a count of 0 and a maximum of 2, so it is not signalled until the release below.
  void* semaphore =
      CallMeasured(createSemaphore, &drift, static_cast<void*>(nullptr), 0, 2, static_cast<const char*>(nullptr));
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(drift, 0);
  drift = -1;
  // The event starts unsignalled and is not set in this test, so only the semaphore can end the
  // waits.
  void* event = CallMeasured(createEvent, &drift, static_cast<void*>(nullptr), 0, 0, static_cast<const char*>(nullptr));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(drift, 0);

  int32_t previous = -1;
  drift = -1;
  // The count goes from 0 to 1, and `previous` receives the 0 from before the release.
  EXPECT_EQ(CallMeasured(releaseSemaphore, &drift, semaphore, 1, &previous), 1);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(previous, 0);

  void* const both[] = {event, semaphore};
  drift = -1;
  // Waits for either object with a timeout of 0, so it does not block. The semaphore stands second
  // in `both`, so index 1 names it, and the successful wait takes its count from 1 back to 0.
  EXPECT_EQ(CallMeasured(waitMultiple, &drift, 2u, static_cast<void* const*>(both), 0, 0u), 1u);  // WAIT_OBJECT_0 + 1
  EXPECT_EQ(drift, 0);
  drift = -1;
  // The same call now times out, which shows that the first wait consumed the semaphore's only
  // count.
  EXPECT_EQ(CallMeasured(waitMultiple, &drift, 2u, static_cast<void* const*>(both), 0, 0u), 0x102u);  // WAIT_TIMEOUT
  EXPECT_EQ(drift, 0);

  drift = -1;
  EXPECT_EQ(CallMeasured(closeHandle, &drift, event), 1);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(closeHandle(semaphore), 1);
  EXPECT_EQ(closeHandle(semaphore), 0);  // already closed
}

TEST_F(PlatformAbi, ComRuntimeCallsKeepTheStack) {
  using StringFromGuid2Fn = int(PE_CLIENT_STDCALL*)(const Guid*, char16_t*, int);
  using CoCreateInstanceFn = Hresult(PE_CLIENT_STDCALL*)(const Guid*, void*, uint32_t, const Guid*, void**);
  using CoInitializeFn = Hresult(PE_CLIENT_STDCALL*)(void*);
  using CoUninitializeFn = void(PE_CLIENT_STDCALL*)();
  auto toText = Find<StringFromGuid2Fn>("StringFromGUID2");
  auto create = Find<CoCreateInstanceFn>("CoCreateInstance");
  auto init = Find<CoInitializeFn>("CoInitialize");
  auto uninit = Find<CoUninitializeFn>("CoUninitialize");
  ASSERT_TRUE(toText && create && init && uninit);

  const Guid someClass = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // Two braces, 32 hex digits and 4 hyphens make 38 characters; with the terminator that is 39,
  // the number the call returns.
  char16_t text[39] = {};
  ptrdiff_t drift = -1;
  EXPECT_EQ(CallMeasured(toText, &drift, &someClass, static_cast<char16_t*>(text), 39), 39);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(std::u16string(text), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");

  // Any success code will do, since CoInitialize may answer S_FALSE when COM is already
  // initialised on the thread. The uninit at the end balances it.
  ASSERT_GE(init(nullptr), 0);
  const Guid unknownIid = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Starts as a non-null dummy, so the null checked below shows that the failing call cleared it.
  void* object = reinterpret_cast<void*>(1);
  drift = -1;
  EXPECT_EQ(CallMeasured(create, &drift, &someClass, static_cast<void*>(nullptr), 1u, &unknownIid, &object),
            static_cast<Hresult>(0x80040154u));  // REGDB_E_CLASSNOTREG
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(object, nullptr);
  uninit();
}

#if defined(__i386__)
// A callee with the C convention leaves its arguments on the stack; a caller
// that expects __stdcall then finds its stack pointer moved. This is the
// fault every check above looks for, shown to be visible.
extern "C" __attribute__((noinline, cdecl)) int32_t AddWithTheCConvention(int32_t a, int32_t b) {
  return a + b;
}

TEST(CallMeasured, SeesACalleeWithTheWrongConvention) {
  using StdcallAdd = int32_t(PE_CLIENT_STDCALL*)(int32_t, int32_t);
  // Starts at 0, unlike the other tests, because here the expected result is a movement.
  ptrdiff_t drift = 0;
  // The sum is still right, since both conventions pass the arguments in the same places. The
  // caller expects two 4-byte arguments to be popped, but they stay on the stack, which leaves the
  // stack pointer 8 bytes too low: hence -8.
  EXPECT_EQ(CallMeasured(reinterpret_cast<StdcallAdd>(&AddWithTheCConvention), &drift, 2, 3), 5);
  EXPECT_EQ(drift, -8);
}
#endif

}  // namespace
