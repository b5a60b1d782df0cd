// The module as a client built without our headers sees it: the exports
// found by name, the class factory, the control interface, the filter and
// one of its pins walked through their vtables by published slot number,
// every call made with the target's calling convention. A method declared
// without it, or out of order, shows up as a moved stack pointer or a wrong
// answer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client_abi.h"

namespace {

using client::CallMeasured;
using client::Guid;
using client::Hresult;
using client::Slot;

// Results are compared for exact equality, not by sign: kFalse is a success code too, so a test
// for "not negative" could not tell it from kOk.
constexpr Hresult kOk = 0;
constexpr Hresult kFalse = 1;
constexpr Hresult kNoInterface = static_cast<Hresult>(0x80004002u);

// The ids are written out here because the client takes nothing from the project's headers. This
// one has to equal the class id the module registers: it selects the factory and is later compared
// with what the filter reports about itself.
const Guid kFilterClass = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
const Guid kUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kClassFactory = {1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kControl = {0xE869BC03, 0xCECA, 0x46FD, {0xB9, 0x10, 0xC8, 0xC3, 0xEB, 0x59, 0xF9, 0xE1}};
const Guid kPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const Guid kBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

using DllGetClassObjectFn = Hresult(PE_CLIENT_STDCALL*)(const Guid*, const Guid*, void**);
using DllCanUnloadNowFn = Hresult(PE_CLIENT_STDCALL*)();
using CreateInstanceFn = Hresult(PE_CLIENT_STDCALL*)(void* self, void* outer, const Guid* iid, void** out);
using LockServerFn = Hresult(PE_CLIENT_STDCALL*)(void* self, int32_t lock);
using NoArgumentFn = Hresult(PE_CLIENT_STDCALL*)(void* self);
using GetClassIdFn = Hresult(PE_CLIENT_STDCALL*)(void* self, Guid* out);
using RunFn = Hresult(PE_CLIENT_STDCALL*)(void* self, int64_t start);
using GetStateFn = Hresult(PE_CLIENT_STDCALL*)(void* self, uint32_t timeoutMs, int32_t* state);
using FindPinFn = Hresult(PE_CLIENT_STDCALL*)(void* self, const char16_t* id, void** pin);
using QueryIdFn = Hresult(PE_CLIENT_STDCALL*)(void* self, char16_t** id);
using TaskMemFreeFn = void(PE_CLIENT_STDCALL*)(void* block);

// Published slots.
constexpr int kQueryInterface = 0, kAddRef = 1, kRelease = 2;
// Each interface's own methods start at 3, after IUnknown's slots, so the same number means
// different methods: 3 is CreateInstance on the factory, EnableEvents on the control interface and
// GetClassID on the filter. A constant is valid only with a pointer to its own interface.
constexpr int kCreateInstance = 3, kLockServer = 4;
constexpr int kEnableEvents = 3, kDisableEvents = 4;
constexpr int kGetClassId = 3, kStop = 4, kRun = 6, kGetState = 7, kFindPin = 11;  // IBaseFilter
constexpr int kQueryId = 10;                                                       // IPin
constexpr int32_t kStateRunning = 2;

// Loads the module for each test and closes it afterwards. Both tests end by checking that the
// module reports it can be unloaded, so every reference taken in a test must be given back there.
class ModuleAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved function fail here with a dlerror text instead of in the middle
    // of a test. RTLD_LOCAL keeps the module's symbols out of global lookup, so they are reached
    // through this handle.
    module = dlopen(PE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, hence the null check.
    if (module != nullptr) dlclose(module);
  }

  // Releases through slot 2 and returns the count it reports.
  static uint32_t Release(void* object) { return Slot<client::ReleaseFn>(object, kRelease)(object); }

  void* module = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
};

TEST_F(ModuleAbi, FactoryAndControlInterfaceKeepTheStack) {
  // Starts at -1, and is reset before later measured calls, so that a 0 left by an earlier call
  // cannot pass for a fresh measurement.
  ptrdiff_t drift = -1;
  void* factory = nullptr;
  // On 32-bit x86 three pointers make 12 published bytes. A callee that pops all 12 gives drift 0;
  // one with the C convention pops none and gives -12.
  ASSERT_EQ(CallMeasured(getClassObject, &drift, &kFilterClass, &kClassFactory, &factory), kOk);
  EXPECT_EQ(drift, 0);
  ASSERT_NE(factory, nullptr);

  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<LockServerFn>(factory, kLockServer), &drift, factory, 1), kOk);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(canUnloadNow(), kFalse);
  // Balances the lock above; the last unload check of this test needs the lock count back at zero.
  EXPECT_EQ(Slot<LockServerFn>(factory, kLockServer)(factory, 0), kOk);

  // With an owner only IUnknown may be asked for.
  void* object = reinterpret_cast<void*>(1);
  drift = -1;
  // The factory serves as the owner only because it is a non-null pointer at hand; kPin is simply
  // an id other than IUnknown.
  EXPECT_EQ(CallMeasured(Slot<CreateInstanceFn>(factory, kCreateInstance), &drift, factory, factory, &kPin, &object),
            kNoInterface);
  EXPECT_EQ(drift, 0);

  void* control = nullptr;
  drift = -1;
  ASSERT_EQ(CallMeasured(Slot<CreateInstanceFn>(factory, kCreateInstance), &drift, factory, static_cast<void*>(nullptr),
                         &kControl, &control),
            kOk);
  EXPECT_EQ(drift, 0);
  ASSERT_NE(control, nullptr);
  // Zero shows that neither the lock pair nor the created object left a reference on the factory.
  EXPECT_EQ(Release(factory), 0u);

  struct Step {
    const char* why;
    int slot;
    Hresult want;
  };
  // The order matters, since each step starts from the state the previous one left: off, off, on,
  // on, off. kFalse marks a call that found nothing to change.
  const Step kSteps[] = {
      {"a new filter's events are off", kDisableEvents, kFalse},
      {"switching them on", kEnableEvents, kOk},
      {"on again changes nothing", kEnableEvents, kFalse},
      {"switching them off", kDisableEvents, kOk},
  };
  for (const Step& step : kSteps) {
    drift = -1;
    EXPECT_EQ(CallMeasured(Slot<NoArgumentFn>(control, step.slot), &drift, control), step.want) << step.why;
    EXPECT_EQ(drift, 0) << step.why;
  }

  // Identity: IUnknown from the control interface, counted on the object.
  void* unknown = nullptr;
  drift = -1;
  ASSERT_EQ(
      CallMeasured(Slot<client::QueryInterfaceFn>(control, kQueryInterface), &drift, control, &kUnknown, &unknown),
      kOk);
  EXPECT_EQ(drift, 0);
  // The control pointer holds one reference, QueryInterface added a second and AddRef makes three.
  // The two releases through unknown leave the one that control gives back below.
  EXPECT_EQ(Slot<client::AddRefFn>(unknown, kAddRef)(unknown), 3u);
  EXPECT_EQ(Release(unknown), 2u);
  EXPECT_EQ(Release(unknown), 1u);
  EXPECT_EQ(canUnloadNow(), kFalse);
  EXPECT_EQ(Release(control), 0u);
  EXPECT_EQ(canUnloadNow(), kOk);
}

TEST_F(ModuleAbi, FilterAndItsPinKeepTheStack) {
  // Pin identifiers are task memory; the module's COM runtime frees them.
  auto taskMemFree = reinterpret_cast<TaskMemFreeFn>(dlsym(module, "CoTaskMemFree"));
  ASSERT_NE(taskMemFree, nullptr);
  void* factory = nullptr;
  ASSERT_EQ(getClassObject(&kFilterClass, &kClassFactory, &factory), kOk);
  void* filter = nullptr;
  ptrdiff_t drift = -1;
  ASSERT_EQ(CallMeasured(Slot<CreateInstanceFn>(factory, kCreateInstance), &drift, factory, static_cast<void*>(nullptr),
                         &kBaseFilter, &filter),
            kOk);
  EXPECT_EQ(drift, 0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(Release(factory), 0u);

  Guid classId{};
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<GetClassIdFn>(filter, kGetClassId), &drift, filter, &classId), kOk);
  EXPECT_EQ(drift, 0);
  // Guid is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing raw memory compares exactly the
  // fields.
  EXPECT_EQ(std::memcmp(&classId, &kFilterClass, sizeof(Guid)), 0);

  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<RunFn>(filter, kRun), &drift, filter, int64_t{0}), kOk);
  EXPECT_EQ(drift, 0);
  int32_t state = -1;
  drift = -1;
  // With a timeout of 0 the call does not wait, so kOk together with the running state means the
  // transition was already complete when Run returned.
  EXPECT_EQ(CallMeasured(Slot<GetStateFn>(filter, kGetState), &drift, filter, uint32_t{0}, &state), kOk);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(state, kStateRunning);
  EXPECT_EQ(Slot<NoArgumentFn>(filter, kStop)(filter), kOk);

  void* pin = nullptr;
  drift = -1;
  ASSERT_EQ(CallMeasured(Slot<FindPinFn>(filter, kFindPin), &drift, filter, u"In", &pin), kOk);
  EXPECT_EQ(drift, 0);
  ASSERT_NE(pin, nullptr);
  char16_t* id = nullptr;
  drift = -1;
  // Asks the pin for the identifier it was found by, so the string goes in through one interface
  // and must come back unchanged through another.
  ASSERT_EQ(CallMeasured(Slot<QueryIdFn>(pin, kQueryId), &drift, pin, &id), kOk);
  EXPECT_EQ(drift, 0);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::u16string(id), u"In");
  taskMemFree(id);

  // The pin counts on its filter.
  EXPECT_EQ(Release(pin), 1u);
  EXPECT_EQ(canUnloadNow(), kFalse);
  EXPECT_EQ(Release(filter), 0u);
  EXPECT_EQ(canUnloadNow(), kOk);
}

}  // namespace
