// The built module, as a client meets it: registered into the in-memory
// registry, created by CLSID through the COM runtime, switched through its
// control interface, asked for a pin and unloaded once everything is
// released.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "com/com_ptr.h"
#include "picture_events/picture_events_ids.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "tests/module/class_object_answers.h"
#include "tests/module/fake_mappers.h"
#include "tests/module/registry_view.h"
#include "tests/support/module_exports.h"

namespace {

// The CLSID is written out as registry text here, so it has to be kept in step with
// CLSID_PictureEventsFilter by hand.
const std::string kClassKey = "CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
const std::string kServerKey = kClassKey + "\\InprocServer32";

// The mapper the module registers with is a recording fake that the COM
// runtime hands out as CLSID_FilterMapper2.
class ModuleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The mapper must be on offer before a test registers the module, because registration creates
    // it through the COM runtime. The cookie is kept for the revoke in TearDown.
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_FilterMapper2, &mapperFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    modulePath = BuiltModulePath();
    ASSERT_FALSE(modulePath.empty());
  }
  // The order matters: revoking drops the runtime's hold on the factory, the unused module is let
  // go and COM is closed before the checks that nothing is still loaded or referenced. It also
  // runs when an ASSERT in SetUp or in a test has stopped early.
  void TearDown() override {
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    CoFreeUnusedLibraries();
    CoUninitialize();
    EXPECT_FALSE(ModuleLoaded(modulePath));
    EXPECT_EQ(mapper.Outstanding(), 0);
    EXPECT_EQ(mapperFactory.Outstanding(), 0);
    PlatformResetRegistry();
  }

  // Declared before mapperFactory, which is initialised with its address and is destroyed first.
  RecordingMapper2 mapper;
  FixedObjectFactory mapperFactory{&mapper};
  DWORD cookie = 0;
  std::string modulePath;
};

TEST_F(ModuleLoadTest, RegisterCreateSwitchReleaseAndUnload) {
  ASSERT_EQ(CallModuleExport(modulePath, "DllRegisterServer"), S_OK);
  EXPECT_EQ(ReadText(kClassKey), "QIRO Picture Events Embedded");
  EXPECT_EQ(ReadText(kServerKey), modulePath);
  EXPECT_EQ(ReadText(kServerKey, "ThreadingModel"), "Both");
  // Registering makes two mapper calls, a removal at index 0 and the registration at index 1, so
  // the details are read from calls[1].
  ASSERT_EQ(mapper.calls.size(), 2u);
  EXPECT_EQ(mapper.calls[1].what, "RegisterFilter");
  EXPECT_EQ(mapper.calls[1].version, 1u);
  EXPECT_EQ(mapper.calls[1].merit, 0x00200000u);
  EXPECT_EQ(mapper.calls[1].pins.size(), 2u);
  EXPECT_FALSE(ModuleLoaded(modulePath)) << "registration leaves the module unloaded";

  ComPtr<IPictureEventsControl> control;
  ASSERT_EQ(CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPictureEventsControl,
                             control.ReceiveVoid()),
            S_OK);
  ASSERT_TRUE(control);
  struct Step {
    const char* why;
    bool enable;
    HRESULT want;
  };
  // The rows share one object and run in order, each starting from the state the row before left:
  // S_OK marks a real change, S_FALSE a request that was already met.
  const Step kSteps[] = {
      {"a new object has events off", false, S_FALSE},
      {"switching on", true, S_OK},
      {"already on", true, S_FALSE},
      {"switching off", false, S_OK},
      {"already off", false, S_FALSE},
  };
  for (const Step& s : kSteps)
    EXPECT_EQ(s.enable ? control->EnableEvents() : control->DisableEvents(), s.want) << s.why;

  // The object is the filter: its pins are made on demand and keep it, and
  // so the module, alive.
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(control->QueryInterface(IID_IBaseFilter, filter.ReceiveVoid()), S_OK);
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(u"Out", pin.Receive()), S_OK);
  // Both references to the filter go, so pin is the last one the client holds;
  // CoFreeUnusedLibraries then asks the module whether it may be unloaded.
  filter.Reset();
  control.Reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded(modulePath)) << "a pin is held";
  pin.Reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded(modulePath)) << "nothing is alive";

  ASSERT_EQ(CallModuleExport(modulePath, "DllUnregisterServer"), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_EQ(mapper.calls.back().what, "UnregisterFilter");
  EXPECT_EQ(CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPictureEventsControl,
                             control.ReceiveVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleLoadTest, ModulePathLongerThanTheBufferIsNotRegistered) {
  // A copy of the module whose full path is longer than 260 characters.
  namespace fs = std::filesystem;
  // A single file name is commonly limited to 255 bytes, so the length is spread over two
  // directories. 120 + 120 + 25 for the file name and 3 separators make 268 characters before
  // PE_SCRATCH_DIR is counted.
  fs::path directory = fs::path(PE_SCRATCH_DIR) / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(directory);
  const fs::path copy = directory / "libqiro_picture_events.so";
  fs::copy_file(modulePath, copy, fs::copy_options::overwrite_existing);
  ASSERT_GT(copy.string().size(), 260u);

  EXPECT_EQ(CallModuleExport(copy.string(), "DllRegisterServer"), static_cast<HRESULT>(0x8007007Au));
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_TRUE(mapper.calls.empty()) << "the mapper is not touched";
  EXPECT_EQ(mapperFactory.creations, 0);
  fs::remove_all(fs::path(PE_SCRATCH_DIR));
}

TEST_F(ModuleLoadTest, ExportedClassObjectAndUnloadAnswers) {
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnloadNow, nullptr);
  const CLSID kOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(canUnloadNow(), S_OK);
  ExpectClassObjectAnswers(getClassObject, CLSID_PictureEventsFilter, kOther);
  EXPECT_EQ(canUnloadNow(), S_OK) << "every factory is gone";

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(CLSID_PictureEventsFilter, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a factory is alive";
  ComPtr<IUnknown> object;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReceiveVoid()), S_OK);
  // The lock belongs to the module and not to this factory, so it outlasts the factory's release.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "an object and a lock remain";
  object.Reset();
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a lock is held";
  // The first factory is gone, so a second one gives the lock back. IID_IUnknown may fill a
  // ComPtr<IClassFactory> because the pointer returned is the factory's IClassFactory, which
  // ExpectClassObjectAnswers relies on as well.
  ASSERT_EQ(getClassObject(CLSID_PictureEventsFilter, IID_IUnknown, factory.ReceiveVoid()), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
  // Comes after the last release, since releasing an object calls code inside the module; TearDown
  // expects the module to be unloaded.
  dlclose(handle);
}

}  // namespace
