// Which registry and module files the platform trusts (owners and modes of
// the file and of every folder and link on its way), and the module loader
// that loads the very file it checked: through its descriptor, with its
// $ORIGIN dependencies and its file name intact, and never a file renamed
// over it meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/com_api.h"
#include "platform/file_trust.h"
#include "platform/guid_text.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "tests/platform/com/test_module.h"

namespace {

std::string lastReportedPath;
int lastReportedAnswer = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) void OriginModuleReport(const char* path, int answer) {
  lastReportedPath = path;
  lastReportedAnswer = answer;
}

namespace {

using platform::Trust;

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// A folder of the test's own under /tmp, removed at the end.
class TrustFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pe_trust_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    const passwd* account = getpwnam("nobody");
    if (account != nullptr) nobody = account->pw_uid;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + base + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  std::string base;
  uid_t nobody = 0;
};

// How the registry path reaches the file in a case.
enum class Way {
  kDirect,             // folder/registry.reg
  kLinkToFile,         // a link of the effective user's beside the file
  kForeignLinkSticky,  // a link of nobody's in a sticky folder
  kForeignLinkFolder,  // through a folder that is a link of nobody's in a sticky folder
};

struct TrustCase {
  const char* name;
  mode_t folderMode;
  bool folderForeign;  // the folder is nobody's
  mode_t fileMode;     // 0: no file
  bool fileForeign;    // the file is nobody's
  Way way;
  bool shared;
  Trust expected;
  const char* at;  // the last part of the path at fault ("" for none)
};

class TrustTable : public TrustFolder, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTable, GivesTheVerdictOfItsCase) {
  const TrustCase& c = GetParam();
  if (geteuid() != 0 || nobody == 0) GTEST_SKIP() << "needs root and a user nobody to make files of another user";
  const std::string folder = base + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/registry.reg";
  if (c.fileMode != 0) {
    WriteWhole(file, "REGEDIT4\n");
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    if (c.fileForeign) {
      ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
    }
  }
  ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
  if (c.folderForeign) {
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
  }
  std::string path = file;
  const std::string sticky = base + "/sticky";
  switch (c.way) {
    case Way::kDirect:
      break;
    case Way::kLinkToFile:
      path = base + "/link.reg";
      ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
      break;
    case Way::kForeignLinkSticky:
    case Way::kForeignLinkFolder:
      ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
      ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
      path = sticky + (c.way == Way::kForeignLinkSticky ? "/link.reg" : "/linked-folder");
      ASSERT_EQ(symlink(c.way == Way::kForeignLinkSticky ? file.c_str() : folder.c_str(), path.c_str()), 0);
      ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
      if (c.way == Way::kForeignLinkFolder) path += "/registry.reg";
      break;
  }
  const platform::TrustVerdict verdict = platform::CheckTrustedPath(path, c.shared);
  EXPECT_EQ(static_cast<int>(verdict.result), static_cast<int>(c.expected))
      << c.name << ": " << platform::TrustProblemText(verdict, path);
  if (c.at[0] != '\0') {
    EXPECT_EQ(verdict.at.substr(verdict.at.rfind('/') + 1), c.at) << c.name;
    const std::string text = platform::TrustProblemText(verdict, path);
    EXPECT_NE(text.find(platform::ModeText(verdict.mode)), std::string::npos) << text;
    EXPECT_NE(text.find(verdict.owner == 0 ? "owner root" : "uid " + std::to_string(verdict.owner)), std::string::npos)
        << text;
  }
  if (verdict.result == Trust::kTrusted) {
    EXPECT_EQ(verdict.resolved, file) << c.name;
  }
}

constexpr mode_t kSticky = 01777;

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustTable,
    ::testing::Values(
        TrustCase{"a private file in a private folder", 0700, false, 0600, false, Way::kDirect, false, Trust::kTrusted,
                  ""},
        TrustCase{"a file others may read", 0755, false, 0644, false, Way::kDirect, false, Trust::kTrusted, ""},
        TrustCase{"a file its group may write", 0755, false, 0664, false, Way::kDirect, false, Trust::kGroupWritable,
                  "registry.reg"},
        TrustCase{"a file its group may write, shared", 0755, false, 0664, false, Way::kDirect, true, Trust::kTrusted,
                  ""},
        TrustCase{"a file everybody may write", 0755, false, 0666, false, Way::kDirect, false, Trust::kWorldWritable,
                  "registry.reg"},
        TrustCase{"a file everybody may write, shared", 0755, false, 0666, false, Way::kDirect, true,
                  Trust::kWorldWritable, "registry.reg"},
        TrustCase{"another user's file", 0755, false, 0644, true, Way::kDirect, false, Trust::kForeignOwner,
                  "registry.reg"},
        TrustCase{"another user's file, shared", 0755, false, 0644, true, Way::kDirect, true, Trust::kTrusted, ""},
        TrustCase{"a folder its group may write", 0775, false, 0644, false, Way::kDirect, false, Trust::kGroupWritable,
                  "folder"},
        TrustCase{"a folder its group may write, shared", 0775, false, 0644, false, Way::kDirect, true, Trust::kTrusted,
                  ""},
        TrustCase{"a folder everybody may write", 0777, false, 0644, false, Way::kDirect, true, Trust::kWorldWritable,
                  "folder"},
        TrustCase{"another user's folder", 0755, true, 0644, false, Way::kDirect, false, Trust::kForeignOwner,
                  "folder"},
        TrustCase{"a sticky shared folder, own file", kSticky, false, 0644, false, Way::kDirect, false, Trust::kTrusted,
                  ""},
        TrustCase{"a sticky shared folder, another user's file", kSticky, false, 0644, true, Way::kDirect, false,
                  Trust::kForeignOwner, "registry.reg"},
        TrustCase{"no file yet in a private folder", 0700, false, 0, false, Way::kDirect, false, Trust::kMissing, ""},
        TrustCase{"no file yet in a folder everybody may write", 0777, false, 0, false, Way::kDirect, false,
                  Trust::kWorldWritable, "folder"},
        TrustCase{"an own link to a good file", 0755, false, 0600, false, Way::kLinkToFile, false, Trust::kTrusted, ""},
        TrustCase{"an own link to another user's file", 0755, false, 0644, true, Way::kLinkToFile, false,
                  Trust::kForeignOwner, "registry.reg"},
        TrustCase{"another user's link in a sticky folder", 0755, false, 0600, false, Way::kForeignLinkSticky, false,
                  Trust::kForeignOwner, "link.reg"},
        TrustCase{"a folder reached through another user's link", 0755, false, 0600, false, Way::kForeignLinkFolder,
                  false, Trust::kForeignOwner, "linked-folder"}),
    [](const ::testing::TestParamInfo<TrustCase>& param) {
      std::string name;
      for (const char* c = param.param.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

TEST_F(TrustFolder, TheSharedSettingIsReadFromTheEnvironment) {
  unsetenv(platform::kSharedRegistryVariable);
  EXPECT_FALSE(platform::SharedSettingOn());
  setenv(platform::kSharedRegistryVariable, "0", 1);
  EXPECT_FALSE(platform::SharedSettingOn());
  setenv(platform::kSharedRegistryVariable, "1", 1);
  EXPECT_TRUE(platform::SharedSettingOn());
  unsetenv(platform::kSharedRegistryVariable);
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
  }
  return count;
}

// Sets a class's InprocServer32 in this process's registry (no file).
void RegisterServer(REFCLSID clsid, const std::string& path) {
  const std::string key = "CLSID\\" + platform::GuidText(clsid) + "\\InprocServer32";
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, path.c_str(), static_cast<DWORD>(path.size())),
            ERROR_SUCCESS);
}

class ModuleLoad : public TrustFolder {
 protected:
  void SetUp() override {
    TrustFolder::SetUp();
    unsetenv("PICTURE_EVENTS_REGISTRY");
    unsetenv(platform::kSharedRegistryVariable);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoFreeUnusedLibraries();
    CoUninitialize();
    TrustFolder::TearDown();
  }

  HRESULT GetClassObject(REFCLSID clsid) {
    IUnknown* object = nullptr;
    const HRESULT hr =
        CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (object != nullptr) object->Release();
    return hr;
  }
};

// The module's dependency is found beside it through RPATH $ORIGIN although
// the loader is given the descriptor's name, and the module's own file name
// is the path that was checked.
TEST_F(ModuleLoad, DependenciesBesideTheModuleResolveAndItsFileNameIsTheCheckedPath) {
  const std::string folder = base + "/modules";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string module = folder + "/liborigin_module.so";
  WriteWhole(module, ReadWhole(PE_ORIGIN_MODULE_PATH));
  WriteWhole(folder + "/" + PE_ORIGIN_DEPENDENCY_NAME, ReadWhole(PE_ORIGIN_DEPENDENCY_PATH));
  ASSERT_EQ(chmod(module.c_str(), 0755), 0);
  constexpr CLSID kOriginClass = {0x1B0E5A39, 0x52D4, 0x4D47, {0x8E, 0x11, 0x6C, 0x0F, 0x2D, 0x4A, 0x77, 0x90}};
  // Through a link, as InprocServer32 may name one: the file name is the
  // file's own.
  const std::string link = base + "/link.so";
  ASSERT_EQ(symlink(module.c_str(), link.c_str()), 0);
  RegisterServer(kOriginClass, link);
  lastReportedPath.clear();
  EXPECT_EQ(GetClassObject(kOriginClass), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(lastReportedAnswer, 42);
  EXPECT_EQ(lastReportedPath, module);
}

struct RefusedModule {
  const char* name;
  mode_t mode;
  bool foreign;
  bool shared;
  HRESULT expected;
};

class ModuleTrustTable : public ModuleLoad, public ::testing::WithParamInterface<RefusedModule> {};

TEST_P(ModuleTrustTable, LoadsOnlyATrustedModule) {
  const RefusedModule& c = GetParam();
  if (geteuid() != 0 || nobody == 0) GTEST_SKIP() << "needs root and a user nobody to make files of another user";
  const std::string module = base + "/libcom_test_module.so";
  WriteWhole(module, ReadWhole(PE_COM_TEST_MODULE_PATH));
  ASSERT_EQ(chmod(module.c_str(), c.mode), 0);
  if (c.foreign) {
    ASSERT_EQ(chown(module.c_str(), nobody, nobody), 0);
  }
  if (c.shared) setenv(platform::kSharedRegistryVariable, "1", 1);
  RegisterServer(CLSID_ComTestObject, module);
  EXPECT_EQ(GetClassObject(CLSID_ComTestObject), c.expected) << c.name;
  unsetenv(platform::kSharedRegistryVariable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleTrustTable,
    ::testing::Values(RefusedModule{"own", 0755, false, false, S_OK},
                      RefusedModule{"group-writable", 0775, false, false, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
                      RefusedModule{"group-writable, shared", 0775, false, true, S_OK},
                      RefusedModule{"world-writable, shared", 0757, false, true,
                                    HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
                      RefusedModule{"another user's", 0755, true, false, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
                      RefusedModule{"another user's, shared", 0755, true, true, S_OK}));

// A registry file that another user could write names no module that is
// loaded, whatever the host checked.
TEST_F(ModuleLoad, AnUntrustedRegistryFileLoadsNoModule) {
  const std::string module = base + "/libcom_test_module.so";
  WriteWhole(module, ReadWhole(PE_COM_TEST_MODULE_PATH));
  RegisterServer(CLSID_ComTestObject, module);
  const std::string registry = base + "/registry.reg";
  WriteWhole(registry, "");
  ASSERT_EQ(chmod(registry.c_str(), 0666), 0);
  setenv("PICTURE_EVENTS_REGISTRY", registry.c_str(), 1);
  const HRESULT refused = GetClassObject(CLSID_ComTestObject);
  unsetenv("PICTURE_EVENTS_REGISTRY");
  EXPECT_EQ(refused, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetClassObject(CLSID_ComTestObject), S_OK);
}

std::string swapFrom;
std::string swapTo;

void WINAPI RenameOverTheModule(LPCSTR) {
  EXPECT_EQ(rename(swapFrom.c_str(), swapTo.c_str()), 0);
}

// A copy cut short renamed over the module between its check and its load
// is not what the loader maps: it loads the whole file that was checked
// (loading by path would die of SIGBUS here).
TEST_F(ModuleLoad, AModuleRenamedOverAfterItsCheckIsNotTheOneLoaded) {
  const std::string whole = ReadWhole(PE_COM_TEST_MODULE_PATH);
  ASSERT_GT(whole.size(), 3 * 4096u);
  swapTo = base + "/libswapped.so";
  swapFrom = base + "/short.so";
  WriteWhole(swapTo, whole);
  WriteWhole(swapFrom, whole.substr(0, 4096));
  RegisterServer(CLSID_ComTestObject, swapTo);
  PlatformSetModuleCheckedHook(RenameOverTheModule);
  const HRESULT hr = GetClassObject(CLSID_ComTestObject);
  PlatformSetModuleCheckedHook(nullptr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(access(swapFrom.c_str(), F_OK), -1) << "the hook did not run";
  // The path now holds the short copy, which the next load refuses.
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetClassObject(CLSID_ComTestObject), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT));
}

// A whole module and a copy cut short are renamed over the registered path
// in turn by another process while this one loads and frees the module: each
// load either gets the whole module or refuses the short one; the loader
// never maps a file other than the one checked (which would die of SIGBUS).
TEST_F(ModuleLoad, AModuleSwappedDuringTheLoadIsNeverMappedShort) {
  const std::string whole = ReadWhole(PE_COM_TEST_MODULE_PATH);
  ASSERT_GT(whole.size(), 3 * 4096u);
  const std::string target = base + "/libswapped.so";
  const std::string good = base + "/good.so";
  const std::string bad = base + "/bad.so";
  WriteWhole(target, whole);
  RegisterServer(CLSID_ComTestObject, target);

  WriteWhole(good, whole);
  // The short copy keeps the headers (the first page) and loses the rest of
  // the segments, whose first touch would kill the process.
  WriteWhole(bad, whole.substr(0, 4096));
  const std::string spare = base + "/spare.so";
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Only system calls here (the parent may hold locks of its threads), and
    // fast ones, so the swaps come as often as they can.
    for (unsigned round = 0;; ++round) {
      if (link((round & 1) != 0 ? bad.c_str() : good.c_str(), spare.c_str()) != 0) _exit(1);
      if (rename(spare.c_str(), target.c_str()) != 0) _exit(1);
    }
  }
  const int descriptorsBefore = OpenDescriptors();
  int loaded = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    const HRESULT hr = GetClassObject(CLSID_ComTestObject);
    if (hr == S_OK) {
      ++loaded;
    } else {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)) << "load " << i;
      ++refused;
    }
    CoFreeUnusedLibraries();
  }
  kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped early";
  EXPECT_EQ(loaded + refused, 300);
  // Each unloaded module gave its descriptor back.
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  std::printf("300 loads during the swaps: %d whole, %d refused as short\n", loaded, refused);
}

}  // namespace
