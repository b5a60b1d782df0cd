// The runtime's filter mappers: registration through either interface, the
// listing, unregistration, persistence into a second process through the
// registry file, and the built module registering itself for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "embedded_runtime/embedded_runtime.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "tests/embedded_runtime/filter_mapper_listing.h"
#include "tests/embedded_runtime/mapper_test_filter.h"
#include "tests/support/module_exports.h"

namespace {

// The value is above the signed 32-bit maximum, so it needs the cast to become an HRESULT. The
// tests expect it for an absent filter and for an absent pin alike.
constexpr HRESULT kNotRegistered = static_cast<HRESULT>(0x80070002u);
// The id under which the module's own registration is looked up in the last test. Elsewhere it
// serves as an id different from the test filter's, either absent or registered by hand.
constexpr CLSID kPictureEventsFilter = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};

// Each test starts and ends with a reset registry and holds both mapper interfaces at once. The
// listing interface comes from mapper2, so a test that writes through mapper and then calls List
// also checks that the two share one store.
class FilterMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    PlatformResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A fatal failure here skips the test body, but TearDown still runs, possibly with some of the
    // pointers unset.
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper2.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, mapper.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(mapper2.QueryInto(IID_IFilterRegistrations, registrations), S_OK);
  }
  void TearDown() override {
    // The interfaces are released by hand because the members' destructors run only after
    // TearDown, which would be after CoUninitialize.
    registrations.Reset();
    mapper.Reset();
    mapper2.Reset();
    CoUninitialize();
    PlatformResetRegistry();
  }

  // Reads the store afresh on each call. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value, so after a failed call the caller gets a partial list.
  std::vector<ListedFilter> List() {
    std::vector<ListedFilter> filters;
    EXPECT_EQ(ListRegisteredFilters(registrations.Get(), &filters), S_OK);
    return filters;
  }

  ComPtr<IFilterMapper2> mapper2;
  ComPtr<IFilterMapper> mapper;
  ComPtr<IFilterRegistrations> registrations;
};

// Checks the one record that both ways of registering must produce. An ASSERT here leaves only
// this function, so the calling test goes on; the size checks stand before the indexing they
// protect.
void ExpectTestFilter(const ListedFilter* filter) {
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->name, kMapperTestFilterName);
  EXPECT_EQ(filter->merit, kMapperTestMerit);
  ASSERT_EQ(filter->pins.size(), 2u);
  EXPECT_EQ(filter->pins[0].name, u"Input");
  EXPECT_EQ(filter->pins[0].flags, kRegisteredPinRendered);
  ASSERT_EQ(filter->pins[0].types.size(), 2u);
  // Only the major type of the first entry and the subtype of the second are compared, so this
  // also fixes the order in which types are listed.
  EXPECT_TRUE(filter->pins[0].types[0].first == MEDIATYPE_Video);
  EXPECT_TRUE(filter->pins[0].types[1].second == MEDIASUBTYPE_YUY2);
  EXPECT_EQ(filter->pins[1].name, u"Output");
  EXPECT_EQ(filter->pins[1].flags, kRegisteredPinOutput | kRegisteredPinZero | kRegisteredPinMany);
  ASSERT_EQ(filter->pins[1].types.size(), 1u);
  EXPECT_TRUE(filter->pins[1].types[0].first == GUID_NULL) << "a missing type is listed as GUID_NULL";
}

TEST_F(FilterMapperTest, Mapper2RegistersListsAndUnregisters) {
  EXPECT_TRUE(List().empty());
  ASSERT_EQ(mapper2->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                    &kMapperTestRegistration),
            S_OK);
  // Registering again replaces: one record.
  ASSERT_EQ(mapper2->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                    &kMapperTestRegistration),
            S_OK);
  // Kept in a local because FindListed returns a pointer into this vector.
  std::vector<ListedFilter> filters = List();
  ASSERT_EQ(filters.size(), 1u);
  ExpectTestFilter(FindListed(filters, kMapperTestFilter));

  // The other mapper sees the same store.
  ComPtr<IFilterRegistrations> other;
  ASSERT_EQ(mapper.QueryInto(IID_IFilterRegistrations, other), S_OK);
  ULONG count = 0;
  EXPECT_EQ(other->GetFilterCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  // The first call removes the record. The second shows that a repeated removal is reported, not
  // silently accepted.
  EXPECT_EQ(mapper2->UnregisterFilter(nullptr, nullptr, kMapperTestFilter), S_OK);
  EXPECT_EQ(mapper2->UnregisterFilter(nullptr, nullptr, kMapperTestFilter), kNotRegistered);
  EXPECT_TRUE(List().empty());
}

// An unregistration that cannot reach the registry says so: only a filter
// that is not there answers "not registered", which registration counts as
// done.
TEST_F(FilterMapperTest, UnregisteringThroughAFailingRegistryIsNotTakenForNotRegistered) {
  ASSERT_EQ(mapper2->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                    &kMapperTestRegistration),
            S_OK);
  struct Case {
    const char* why;
    // Tied to the sequence of registry calls inside UnregisterFilter: with 2, two calls succeed
    // and the third fails. If that sequence changes, these numbers must follow.
    LONG skip;  // registry calls that succeed before the failing one
    LONG error;
  };
  const Case kCases[] = {
      {"the registration cannot be opened", 0, ERROR_ACCESS_DENIED},
      {"the registry runs out of memory opening it", 0, ERROR_NOT_ENOUGH_MEMORY},
      {"the registration cannot be deleted", 2, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : kCases) {
    PlatformFailRegistryCall(c.skip, c.error);
    const HRESULT hr = mapper2->UnregisterFilter(nullptr, nullptr, kMapperTestFilter);
    // Read before the next line disarms the injection. Still pending would mean that the
    // unregistration made too few registry calls to reach the failure, and the case would prove
    // nothing.
    const BOOL pending = PlatformRegistryFailurePending();
    // ERROR_SUCCESS disarms the injection, so that the listing and the second unregistration below
    // are not hit by a leftover failure.
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    EXPECT_EQ(pending, FALSE) << c.why << ": the failing call was reached";
    // For example, ERROR_ACCESS_DENIED is 5 and becomes 0x80070005, which differs from
    // kNotRegistered, 0x80070002.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(static_cast<uint32_t>(c.error))) << c.why;
    // Because a failed removal leaves the record in place, the single registration before the loop
    // serves every case.
    EXPECT_EQ(List().size(), 1u) << c.why << ": still registered";
    EXPECT_EQ(mapper->UnregisterFilter(kPictureEventsFilter), kNotRegistered) << "a filter that is not there";
  }
  // With no failure armed the same call succeeds, so the failed attempts have not left the record
  // in a state that blocks removal.
  EXPECT_EQ(mapper2->UnregisterFilter(nullptr, nullptr, kMapperTestFilter), S_OK);
  EXPECT_TRUE(List().empty());
}

TEST_F(FilterMapperTest, Mapper2RefusesWhatItCannotKeep) {
  REGFILTER2 version2{};
  version2.dwVersion = 2;
  REGFILTER2 version3{};
  version3.dwVersion = 3;
  // A copy of the good registration with only the array pointer cleared; its pin count stays,
  // which is the mismatch under test.
  REGFILTER2 noPins = kMapperTestRegistration;
  noPins.rgPins = nullptr;
  struct Case {
    const char* why;
    LPCWSTR name;
    const REGFILTER2* registration;
    HRESULT want;
  };
  const Case kCases[] = {
      {"version 2 records are not kept", u"x", &version2, E_NOTIMPL},
      {"an unknown version", u"x", &version3, E_INVALIDARG},
      {"no registration", u"x", nullptr, E_POINTER},
      {"no name", nullptr, &kMapperTestRegistration, E_POINTER},
      {"pins counted but not given", u"x", &noPins, E_POINTER},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(mapper2->RegisterFilter(kMapperTestFilter, c.name, nullptr, nullptr, nullptr, c.registration), c.want)
        << c.why;
  }
  EXPECT_TRUE(List().empty()) << "nothing refused is written";
  EXPECT_EQ(mapper2->CreateCategory(kMapperTestFilter, 0, u"c"), E_NOTIMPL);
}

TEST_F(FilterMapperTest, MapperBuildsTheRecordStepByStep) {
  struct Step {
    const char* why;
    HRESULT got;
    HRESULT want;
  };
  // The calls run while this array is being initialised, in the order written; the loop below only
  // compares the stored results.
  const Step kBefore[] = {
      {"a pin of an unregistered filter",
       mapper->RegisterPin(kMapperTestFilter, u"Input", TRUE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr),
       kNotRegistered},
      {"unregistering what was never registered", mapper->UnregisterFilter(kMapperTestFilter), kNotRegistered},
  };
  for (const Step& s : kBefore) EXPECT_EQ(s.got, s.want) << s.why;

  // The order is required: a pin needs its filter and a type needs its pin, otherwise the answer
  // is kNotRegistered. The finished record must equal the one Mapper2 writes in a single call, so
  // the same checker is used.
  ASSERT_EQ(mapper->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, kMapperTestMerit), S_OK);
  ASSERT_EQ(mapper->RegisterPin(kMapperTestFilter, u"Input", TRUE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr), S_OK);
  ASSERT_EQ(mapper->RegisterPinType(kMapperTestFilter, u"Input", MEDIATYPE_Video, MEDIASUBTYPE_RGB32), S_OK);
  ASSERT_EQ(mapper->RegisterPinType(kMapperTestFilter, u"Input", MEDIATYPE_Video, MEDIASUBTYPE_YUY2), S_OK);
  // The four booleans are rendered, output, zero and many. FALSE, TRUE, TRUE, TRUE therefore gives
  // the three flags that ExpectTestFilter wants on the second pin.
  ASSERT_EQ(mapper->RegisterPin(kMapperTestFilter, u"Output", FALSE, TRUE, TRUE, TRUE, CLSID_NULL, nullptr), S_OK);
  ASSERT_EQ(mapper->RegisterPinType(kMapperTestFilter, u"Output", GUID_NULL, GUID_NULL), S_OK);
  // Types are attached by pin name, and this filter has no pin called Other.
  EXPECT_EQ(mapper->RegisterPinType(kMapperTestFilter, u"Other", GUID_NULL, GUID_NULL), kNotRegistered);
  std::vector<ListedFilter> filters = List();
  ASSERT_EQ(filters.size(), 1u);
  ExpectTestFilter(FindListed(filters, kMapperTestFilter));

  EXPECT_EQ(mapper->UnregisterPin(kMapperTestFilter, u"Output"), S_OK);
  EXPECT_EQ(mapper->UnregisterPin(kMapperTestFilter, u"Output"), kNotRegistered);
  EXPECT_EQ(List()[0].pins.size(), 1u);
  EXPECT_EQ(mapper->UnregisterFilter(kMapperTestFilter), S_OK);
  EXPECT_TRUE(List().empty());
}

TEST_F(FilterMapperTest, ListingAnswersPastTheEndAndForUnknownFilters) {
  CLSID clsid{};
  EXPECT_EQ(registrations->GetFilterClsid(0, &clsid), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  // A non-null start value, never dereferenced, so that finding null afterwards proves the failing
  // call cleared the output.
  LPWSTR name = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(registrations->GetFilterInfo(kMapperTestFilter, &name, nullptr, nullptr), kNotRegistered);
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(mapper2->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                    &kMapperTestRegistration),
            S_OK);
  // The test filter has pins 0 and 1, so 2 is the first index past the end. Likewise, pin 1 has a
  // single type, so type index 1 is past the end below.
  EXPECT_EQ(registrations->GetPinInfo(kMapperTestFilter, 2, nullptr, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(registrations->GetPinMediaType(kMapperTestFilter, 1, 1, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(registrations->GetFilterCount(nullptr), E_POINTER);
}

// Runs the helper with the registry file; returns its exit status and output.
int RunHelper(const std::string& registryFile, const char* command, std::string* output) {
  // The shell sets the variable for the helper alone. The command is left unquoted, so words
  // separated by spaces would arrive as separate arguments.
  const std::string line =
      "PICTURE_EVENTS_REGISTRY='" + registryFile + "' '" PE_FILTER_MAPPER_HELPER_PATH "' " + command;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  output->clear();
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
  // The output has been read to its end, so pclose only has to collect the helper. A helper killed
  // by a signal gives -1, which no normal exit status can equal.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves this process's registry onto a temporary file for the length of a scope. As a local of the
// test body it is destroyed before TearDown, and it is created after SetUp, so the mappers already
// exist when the switch happens.
class ScopedRegistryFile {
 public:
  ScopedRegistryFile() {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/pe_mapper_registry_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path = pattern;
    // Only the unique name is wanted; the registry starts with no file rather than an empty one.
    unlink(path.c_str());
    setenv("PICTURE_EVENTS_REGISTRY", path.c_str(), 1);
    PlatformResetRegistry();
  }
  ~ScopedRegistryFile() {
    // The variable goes first, so that the reset no longer finds the file named, and the file is
    // removed last.
    unsetenv("PICTURE_EVENTS_REGISTRY");
    PlatformResetRegistry();
    unlink(path.c_str());
  }
  std::string path;
};

TEST_F(FilterMapperTest, RegistrationsPersistIntoAnotherProcess) {
  ScopedRegistryFile file;
  std::string output;
  ASSERT_EQ(RunHelper(file.path, "register", &output), 0);

  // This process reads what the other wrote.
  std::vector<ListedFilter> filters = List();
  ASSERT_EQ(filters.size(), 1u);
  ExpectTestFilter(FindListed(filters, kMapperTestFilter));

  // And the other reads what this one removed and added.
  ASSERT_EQ(mapper2->UnregisterFilter(nullptr, nullptr, kMapperTestFilter), S_OK);
  // Merit 0x123 is printed with eight digits and the filter has no pins, hence the exact line
  // below. That the line stands alone also shows the helper saw the removal.
  ASSERT_EQ(mapper->RegisterFilter(kPictureEventsFilter, u"Second", 0x123), S_OK);
  ASSERT_EQ(RunHelper(file.path, "list", &output), 0);
  EXPECT_EQ(output, "00000123 Second 0\n");
}

// Starts the helper with `args`, blocked on its standard input until
// `start` is closed; returns its pid (-1 when it could not start).
pid_t StartHeldHelper(const std::string& registryFile, const std::vector<std::string>& args, int& start) {
  int fds[2];
  // Close-on-exec, so that a helper started later holds no other helper's
  // start signal open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The duplicate made by dup2 does not carry close-on-exec, so standard input survives execv
    // while the original pipe ends do not.
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    // A child holding its own copy of the write end would never see the end of its input.
    close(fds[1]);
    setenv("PICTURE_EVENTS_REGISTRY", registryFile.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(PE_FILTER_MAPPER_HELPER_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit keeps the forked copy from running on into the test
    // program, and 127 reaches the parent through ExitCodeOf.
    _exit(127);
  }
  close(fds[0]);
  // The caller owns this end and must close it to release the helper, even when fork failed and
  // the pid is -1.
  start = fds[1];
  return pid;
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  // The guard matters because waitpid with -1 would wait for any child, not for a helper that
  // failed to start.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each RegisterPin reads the filter's registration, adds the pin and writes
// it back: two processes doing so at once once kept one process's pins only.
TEST_F(FilterMapperTest, PinsAddedByTwoProcessesAtOnceAreAllKept) {
  ScopedRegistryFile file;
  // Registered before the helpers start, since RegisterPin refuses an unknown filter.
  ASSERT_EQ(mapper->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, kMapperTestMerit), S_OK);
  constexpr int kPinsEach = 60;
  int startA = -1;
  int startB = -1;
  const pid_t a = StartHeldHelper(file.path, {"pins", "A", std::to_string(kPinsEach)}, startA);
  const pid_t b = StartHeldHelper(file.path, {"pins", "B", std::to_string(kPinsEach)}, startB);
  // Both helpers are started before either is released, so their writes overlap as much as
  // possible.
  close(startA);
  close(startB);
  EXPECT_EQ(ExitCodeOf(a), 0);
  EXPECT_EQ(ExitCodeOf(b), 0);
  std::vector<ListedFilter> filters = List();
  const ListedFilter* filter = FindListed(filters, kMapperTestFilter);
  ASSERT_NE(filter, nullptr);
  // The prefixes keep the names apart, A0 to A59 and B0 to B59, so 120 pins must remain; a smaller
  // count means one process overwrote the other's work.
  EXPECT_EQ(filter->pins.size(), 2u * kPinsEach);
}

// The begin and commit of a transaction nest: a registration written under
// an outer transaction (as the program's register holds one) lands at its
// commit, and is dropped by its abort.
TEST_F(FilterMapperTest, ChangesInsideAnOuterTransactionLandAtItsCommit) {
  ScopedRegistryFile file;
  for (const bool commit : {true, false}) {
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(mapper->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, kMapperTestMerit), S_OK);
    ASSERT_EQ(mapper->RegisterPin(kMapperTestFilter, u"In", FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr), S_OK);
    std::string output;
    // The helper is a separate process and sees only what has reached the file, while List below
    // shows this process's view from inside the transaction.
    ASSERT_EQ(RunHelper(file.path, "list", &output), 0);
    EXPECT_EQ(output, "") << "nothing is written before the commit";
    EXPECT_EQ(List().size(), 1u) << "this process sees its own changes";
    ASSERT_EQ(commit ? PlatformRegistryCommitTransaction() : PlatformRegistryAbortTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(RunHelper(file.path, "list", &output), 0);
    EXPECT_EQ(output, commit ? "00600000 Mapper Test Filter 1\n" : "") << commit;
    // After an abort this process's own view must be rolled back too, not just the file.
    EXPECT_EQ(List().size(), commit ? 1u : 0u) << commit;
    // The committed filter is removed so that the abort round starts empty; after the abort there
    // is nothing to remove.
    if (commit) {
      ASSERT_EQ(mapper->UnregisterFilter(kMapperTestFilter), S_OK);
    }
  }
}

TEST_F(FilterMapperTest, TheModuleRegistersWithTheRuntimesMapper) {
  // The registration is made by the module's own export and then read back through the fixture's
  // interface.
  ASSERT_EQ(CallModuleExport(PE_MODULE_PATH, "DllRegisterServer"), S_OK);
  std::vector<ListedFilter> filters = List();
  const ListedFilter* filter = FindListed(filters, kPictureEventsFilter);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->name, u"QIRO Picture Events Embedded");
  EXPECT_EQ(filter->merit, 0x00200000u);
  ASSERT_EQ(filter->pins.size(), 2u);
  EXPECT_EQ(filter->pins[0].name, u"In");
  // Only the output bit is compared, so the pins' other flags are left open by this test.
  EXPECT_EQ(filter->pins[0].flags & kRegisteredPinOutput, 0u);
  EXPECT_EQ(filter->pins[1].name, u"Out");
  EXPECT_EQ(filter->pins[1].flags & kRegisteredPinOutput, kRegisteredPinOutput);
  for (const ListedPin& pin : filter->pins) EXPECT_EQ(pin.types.size(), 1u) << "one type of any kind per pin";

  ASSERT_EQ(CallModuleExport(PE_MODULE_PATH, "DllUnregisterServer"), S_OK);
  // The temporary list lives until the end of this statement, long enough for comparing the
  // returned pointer with null, but the pointer must not be kept.
  EXPECT_EQ(FindListed(List(), kPictureEventsFilter), nullptr);
  // Unregistering what is not registered is still a success for the module.
  EXPECT_EQ(CallModuleExport(PE_MODULE_PATH, "DllUnregisterServer"), S_OK);
}

}  // namespace
