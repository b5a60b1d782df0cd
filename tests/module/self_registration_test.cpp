/*
 * Checks the writing and removal of server keys, the two mapper halves and the whole registration
 * of a class table, by running them against the in-memory registry and recording mappers. The
 * tests are largely tables of rows: a row sets up the registry or a mapper, arms a failure switch
 * or a script, runs the code and compares the result with the keys and mapper calls left behind.
 * The switches, the spy and the registry are shared by the whole process, so a switch is turned
 * off before the state is inspected, and the registry fixtures clear them afterwards.
 */
#include "module/self_registration.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "picture_events/picture_events_filter.h"
#include "picture_events/picture_events_ids.h"
#include "picture_events/picture_events_registration.h"
#include "platform/test_hooks.h"
#include "tests/module/fake_mappers.h"
#include "tests/module/registry_view.h"
#include "tests/support/failure_injection.h"

// A spy for what the failure switch cannot shape: a key that stays
// unopenable, and which handles are closed in which order. This program
// defines the three calls itself, so the code under test reaches them first;
// each goes on to the platform's own.
namespace spy {
// Compared with the name exactly as the caller passes it: "a" matches a walk that opens a child
// relative to its parent, but not KeyExists("T\\a"), which opens by the whole path.
std::string unopenable;  // RegOpenKeyExA of a key by this name is refused
int refusals = 0;        // at most kRefusalBound, so a walk that retries ends
constexpr int kRefusalBound = 50;
bool recording = false;
std::vector<HKEY> created;  // by RegCreateKeyA, while recording
std::vector<HKEY> closed;   // by RegCloseKey, while recording

// The unnamed parameter only supplies the type to cast to. RTLD_NEXT searches the objects that
// follow the caller's own, which is why it finds the platform's function and not the definition in
// this program.
template <class Function>
Function Next(Function, const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
void Reset() {
  unopenable.clear();
  refusals = 0;
  recording = false;
  created.clear();
  closed.clear();
}
}  // namespace spy

LONG WINAPI RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result) {
  static const auto next = spy::Next(&RegOpenKeyExA, "RegOpenKeyExA");
  // The null test must come first, because comparing a std::string with a null pointer is
  // undefined. Once 50 refusals are used up the call goes through, so a walk that keeps retrying
  // fails on the count instead of hanging.
  if (subKey != nullptr && subKey == spy::unopenable && spy::refusals < spy::kRefusalBound) {
    ++spy::refusals;
    if (result != nullptr) *result = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  return next(parent, subKey, options, access, result);
}
LONG WINAPI RegCreateKeyA(HKEY parent, LPCSTR subKey, HKEY* result) {
  static const auto next = spy::Next(&RegCreateKeyA, "RegCreateKeyA");
  const LONG e = next(parent, subKey, result);
  if (spy::recording && e == ERROR_SUCCESS) spy::created.push_back(*result);
  return e;
}
LONG WINAPI RegCloseKey(HKEY key) {
  static const auto next = spy::Next(&RegCloseKey, "RegCloseKey");
  // Noted before the call and whatever it returns, and for keys opened with RegOpenKeyExA too;
  // recording is therefore switched on only around the code under test.
  if (spy::recording) spy::closed.push_back(key);
  return next(key);
}

namespace {

const std::string kClassKey = "CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
const std::string kServerKey = kClassKey + "\\InprocServer32";
// Win32 errors come back as HRESULTs with the code in the low 16 bits: the injected
// ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kTooLong = static_cast<HRESULT>(0x8007007Au);

HRESULT WriteFilterKeys(LPCWSTR name = kPictureEventsFilterName, LPCWSTR path = u"/opt/qiro/module.so") {
  return RegisterServerKeys(CLSID_PictureEventsFilter, name, path, u"Both", u"InprocServer32");
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformResetRegistry(); }
  void TearDown() override {
    spy::Reset();
    // The failure switch goes off before the registry is reset, so that no armed failure reaches
    // the reset or the next test.
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    PlatformResetRegistry();
  }
};

TEST_F(RegistryTest, ServerKeysHoldNamePathAndThreadingModelOnce) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first registration" : "registering again overwrites");
    ASSERT_EQ(WriteFilterKeys(), S_OK);
    EXPECT_EQ(ReadText(kClassKey), "QIRO Picture Events Embedded");
    EXPECT_EQ(ReadText(kServerKey), "/opt/qiro/module.so");
    EXPECT_EQ(ReadText(kServerKey, "ThreadingModel"), "Both");
    EXPECT_EQ(SubkeyCount("CLSID"), 1u);
    EXPECT_EQ(SubkeyCount(kClassKey), 1u);
  }
}

TEST_F(RegistryTest, RegistryFailureStopsWritingAndKeepsWhatWasWritten) {
  struct Case {
    const char* why;
    LONG skip;  // registry calls that succeed before the failing one
    HRESULT want;
    bool classKey, name, serverKey, path, model;
  };
  // WriteFilterKeys makes seven registry calls: create the class key (0), set the name (1), create
  // the server key (2), set the path (3), set the model (4), and two closes (5, 6). With skip 3
  // the path fails, so class key, name and server key are there while path and model are not.
  // Nothing is rolled back.
  const Case kCases[] = {
      {"creating the class key", 0, kAccessDenied, false, false, false, false, false},
      {"setting the name", 1, kAccessDenied, true, false, false, false, false},
      {"creating the server key", 2, kAccessDenied, true, true, false, false, false},
      {"setting the module path", 3, kAccessDenied, true, true, true, false, false},
      {"setting the threading model", 4, kAccessDenied, true, true, true, true, false},
      {"closing the class key is not a failure", 5, S_OK, true, true, true, true, true},
      {"closing the server key is not a failure", 6, S_OK, true, true, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    PlatformFailRegistryCall(c.skip, ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteFilterKeys(), c.want);
    // The checks below make registry calls of their own, and a failure still armed would hit them
    // instead.
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    EXPECT_EQ(KeyExists(kClassKey), c.classKey);
    EXPECT_EQ(ReadText(kClassKey).has_value(), c.name);
    EXPECT_EQ(KeyExists(kServerKey), c.serverKey);
    EXPECT_EQ(ReadText(kServerKey).has_value(), c.path);
    EXPECT_EQ(ReadText(kServerKey, "ThreadingModel").has_value(), c.model);
  }
}

TEST_F(RegistryTest, ServerKeysCloseTheClassKeyFirstOnEveryWayOut) {
  struct Case {
    const char* why;
    LONG skip;  // registry calls that succeed before the failing one; -1: none fails
    size_t opened;
  };
  const Case kCases[] = {
      {"all written", -1, 2},
      {"the module path fails: both keys are closed", 3, 2},
      {"the threading model fails: both keys are closed", 4, 2},
      {"the server key fails: the class key is closed", 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    spy::Reset();
    spy::recording = true;
    if (c.skip >= 0) PlatformFailRegistryCall(c.skip, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SUCCEEDED(WriteFilterKeys()), c.skip < 0);
    spy::recording = false;
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    ASSERT_EQ(spy::created.size(), c.opened);
    // Comparing whole vectors catches a key left open, one closed twice and a wrong order at once.
    // With skip 2 the second creation fails, so only the class key is in both lists.
    EXPECT_EQ(spy::closed, spy::created) << "class key, then server key";
  }
}

TEST_F(RegistryTest, TextsThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  const std::u16string longPath = u"/" + std::u16string(300, u'p');
  // Only 201 UTF-16 units, which would pass a limit counted in characters; converted, the path
  // takes 1 + 200 * 2 = 401 bytes, so the limit has to hold for the converted text.
  const std::u16string widePath = u"/" + std::u16string(200, u'\u00E9');  // 400 bytes once converted
  const std::u16string fitting = u"/" + std::u16string(258, u'p');        // 259 characters
  struct Case {
    const char* why;
    std::u16string name;
    std::u16string path;
    HRESULT want;
  };
  const Case kCases[] = {
      {"a path longer than the buffer", u"Filter", longPath, kTooLong},
      {"a path that grows past the buffer as ANSI", u"Filter", widePath, kTooLong},
      {"a name longer than the buffer", std::u16string(300, u'n'), u"/m.so", kTooLong},
      {"259 characters still fit", u"Filter", fitting, S_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    EXPECT_EQ(WriteFilterKeys(c.name.c_str(), c.path.c_str()), c.want);
    // The name is written before the path, so a missing class key after a bad path shows that both
    // texts are converted before the first key is created.
    EXPECT_EQ(KeyExists(kClassKey), c.want == S_OK);
  }
}

TEST_F(RegistryTest, DeleteKeyTreeRemovesWholeTreesAndAlwaysEnds) {
  const std::string longName(300, 'x');  // too long to enumerate into the name buffer
  struct Case {
    const char* why;
    std::vector<std::string> keys;  // created under T before the call
    const char* name;
    HRESULT want;
    bool rootRemains;
    std::vector<std::string> remaining;  // checked afterwards
    std::vector<std::string> gone;
  };
  // Missing keys count as removed, an empty name does not. In the last row the 300-character name
  // cannot be listed, so it stays, and with it its parent T\\a and the root; b and c are still
  // removed and the caller gets the error.
  const Case kCases[] = {
      {"an empty name is refused", {"T\\a"}, "", E_FAIL, true, {"T\\a"}, {}},
      {"a missing key is success", {"T"}, "T\\missing", S_OK, true, {"T"}, {}},
      {"nested children go first", {"T\\a\\b\\c", "T\\a\\d", "T\\e", "U"}, "T", S_OK, false, {"U"}, {"T\\a"}},
      {"a child that cannot be removed ends the walk",
       {"T\\a\\" + longName, "T\\b", "T\\c\\d"},
       "T",
       kAccessDenied,
       true,
       {"T\\a"},
       {"T\\b", "T\\c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    for (const std::string& key : c.keys) ASSERT_TRUE(MakeKey(key, "value"));
    EXPECT_EQ(DeleteKeyTree(HKEY_CLASSES_ROOT, c.name), c.want);
    EXPECT_EQ(KeyExists("T"), c.rootRemains);
    for (const std::string& key : c.remaining) EXPECT_TRUE(KeyExists(key)) << key;
    for (const std::string& key : c.gone) EXPECT_FALSE(KeyExists(key)) << key;
  }
}

TEST_F(RegistryTest, DeleteKeyTreePassesOverAKeyThatCannotBeOpened) {
  struct Case {
    const char* why;
    const char* unopenable;
    HRESULT want;
    std::vector<std::string> remaining;
    std::vector<std::string> gone;
  };
  // What cannot be opened stays, and so do the keys above it. Refusing "x" keeps T\\a\\x, T\\a and
  // T, while b and c with its child d go. A root that exists but is refused is an error, unlike a
  // missing root, which is success.
  const Case kCases[] = {
      {"a child: its siblings go, it and the root stay", "a", kAccessDenied, {"T\\a\\x"}, {"T\\b", "T\\c"}},
      {"a grandchild: everything else goes", "x", kAccessDenied, {"T\\a\\x"}, {"T\\b", "T\\c"}},
      {"the root itself: nothing is touched and that is no success", "T", kAccessDenied, {"T\\a\\x", "T\\b"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    for (const char* key : {"T\\a\\x", "T\\b", "T\\c\\d"}) ASSERT_TRUE(MakeKey(key, "value"));
    spy::Reset();
    spy::unopenable = c.unopenable;
    EXPECT_EQ(DeleteKeyTree(HKEY_CLASSES_ROOT, "T"), c.want);
    // A second refusal would mean that the walk came back to a child it had already failed on, the
    // start of an endless loop.
    EXPECT_EQ(spy::refusals, 1) << "each key is tried once";
    spy::Reset();
    for (const std::string& key : c.remaining) EXPECT_TRUE(KeyExists(key)) << key;
    for (const std::string& key : c.gone) EXPECT_FALSE(KeyExists(key)) << key;
  }
}

TEST_F(RegistryTest, DeleteKeyTreeEndsWhateverRegistryCallFails) {
  // Moves the failing call one place on in each pass. A skip beyond the calls the walk makes fails
  // nothing; the second pass then finds no T and returns S_OK all the same.
  for (LONG skip = 0; skip < 40; ++skip) {
    SCOPED_TRACE(skip);
    PlatformResetRegistry();
    ASSERT_TRUE(MakeKey("T\\a\\b", "1"));
    ASSERT_TRUE(MakeKey("T\\c", "2"));
    PlatformFailRegistryCall(skip, ERROR_ACCESS_DENIED);
    (void)DeleteKeyTree(HKEY_CLASSES_ROOT, "T");
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    // Whatever a failure left, a second pass removes it.
    EXPECT_EQ(DeleteKeyTree(HKEY_CLASSES_ROOT, "T"), S_OK);
    EXPECT_FALSE(KeyExists("T"));
  }
}

TEST_F(RegistryTest, UnregisterServerKeysRemovesTheTreeWithForeignAdditions) {
  ASSERT_EQ(WriteFilterKeys(), S_OK);
  ASSERT_TRUE(MakeKey(kServerKey + "\\Added\\Deeper", "foreign"));
  ASSERT_TRUE(MakeKey(kClassKey + "\\Other", "foreign"));
  ASSERT_TRUE(MakeKey("CLSID\\{00000000-0000-0000-0000-000000000001}", "neighbour"));
  EXPECT_EQ(UnregisterServerKeys(CLSID_PictureEventsFilter), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_TRUE(KeyExists("CLSID\\{00000000-0000-0000-0000-000000000001}"));
  EXPECT_EQ(UnregisterServerKeys(CLSID_PictureEventsFilter), S_OK) << "never registered is success";
}

// Keys that stay are no success: an unregistration that could not remove
// the tree says why, so that nobody takes the server for gone while it can
// still be created.
TEST_F(RegistryTest, UnregisterServerKeysReportsKeysItCouldNotRemove) {
  struct Case {
    const char* why;
    LONG skip;  // registry calls that succeed before the failing one
  };
  // The skips follow the calls the walk makes over the class key and its one child: call 0 opens
  // the class key, call 2 the server key, and call 8 deletes the class key. Adding or dropping a
  // registry call in the walk shifts these numbers.
  const Case kCases[] = {
      {"the class key cannot be opened", 0},
      {"the server key cannot be opened", 2},
      {"the class key cannot be deleted", 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    ASSERT_EQ(WriteFilterKeys(), S_OK);
    PlatformFailRegistryCall(c.skip, ERROR_ACCESS_DENIED);
    const HRESULT hr = UnregisterServerKeys(CLSID_PictureEventsFilter);
    // Read before the switch is turned off. A failure still pending would mean that skip lies
    // beyond the calls made, and the row would have tested nothing.
    const BOOL pending = PlatformRegistryFailurePending();
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
    EXPECT_EQ(pending, FALSE) << "the failing call was reached";
    EXPECT_EQ(hr, kAccessDenied);
    EXPECT_TRUE(KeyExists(kClassKey)) << "the tree is not gone";
    EXPECT_EQ(UnregisterServerKeys(CLSID_PictureEventsFilter), S_OK) << "a second pass removes what was left";
    EXPECT_FALSE(KeyExists(kClassKey));
  }
}

// The mapper half, against the recording mappers directly.

// One run of a mapper half against a fresh scripted mapper.
struct MapperCase {
  const char* why;
  BOOL registering;
  // The three values are the result of the removal, the index of one further mapper call and the
  // result that call gets. The removal is call 0 and -1 picks none, so {S_OK, 2, E_ABORT} fails
  // the third call.
  MapperScript script;
  HRESULT want;
  size_t calls;  // mapper calls made
};
template <class Mapper, class Interface>
void ExpectMapperResults(HRESULT (*registerSetup)(const FilterSetupRecord*, Interface*, BOOL),
                         std::initializer_list<MapperCase> cases) {
  for (const MapperCase& c : cases) {
    SCOPED_TRACE(c.why);
    Mapper fresh;
    fresh.script = c.script;
    EXPECT_EQ(registerSetup(&kPictureEventsSetupRecord, &fresh, c.registering), c.want);
    EXPECT_EQ(fresh.calls.size(), c.calls);
    EXPECT_EQ(fresh.Outstanding(), 0);
  }
  Mapper untouched;
  EXPECT_EQ(registerSetup(nullptr, &untouched, TRUE), S_FALSE) << "no record";
  EXPECT_TRUE(untouched.calls.empty());
}

class MapperTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(mapper2.Outstanding(), 0);
    EXPECT_EQ(mapper.Outstanding(), 0);
  }
  RecordingMapper2 mapper2;
  RecordingMapper mapper;
};

TEST_F(MapperTest, FilterMapper2GetsVersionOneRecordWithBothPins) {
  ASSERT_EQ(RegisterFilterSetup2(&kPictureEventsSetupRecord, &mapper2, TRUE), S_OK);
  ASSERT_EQ(mapper2.calls.size(), 2u);
  // The removal names the same null category and null instance as the registration, so it clears
  // the entry that the registration is about to write.
  const MapperCall& removal = mapper2.calls[0];
  EXPECT_EQ(removal.what, "UnregisterFilter");
  EXPECT_EQ(removal.category, nullptr);
  EXPECT_EQ(removal.instance, u"<null>");
  EXPECT_EQ(removal.filter, CLSID_PictureEventsFilter);
  const MapperCall& registration = mapper2.calls[1];
  EXPECT_EQ(registration.what, "RegisterFilter");
  EXPECT_EQ(registration.filter, CLSID_PictureEventsFilter);
  EXPECT_EQ(registration.name, u"QIRO Picture Events Embedded");
  EXPECT_FALSE(registration.monikerAsked);
  EXPECT_EQ(registration.category, nullptr);
  EXPECT_EQ(registration.instance, u"<null>");
  EXPECT_EQ(registration.version, 1u);
  EXPECT_EQ(registration.merit, 0x00200000u);
  EXPECT_EQ(registration.pinArray, kPictureEventsPins) << "the pin records are passed as they stand";
  EXPECT_EQ(registration.pins.size(), 2u);
}

TEST(MapperResultTest, FilterMapper2ResultsFollowTheNotFoundRule) {
  // While registering, the removal's result is dropped: E_ABORT there still leads to the second
  // call and S_OK. Not-found becomes S_OK in both directions, and another failure of the deciding
  // call is returned as it is.
  ExpectMapperResults<RecordingMapper2>(
      &RegisterFilterSetup2, {
                                 {"registering disregards a failed removal", TRUE, {E_ABORT, -1, S_OK}, S_OK, 2},
                                 {"registering disregards not-found", TRUE, {kNotFound, -1, S_OK}, S_OK, 2},
                                 {"registration not-found counts as success", TRUE, {S_OK, 1, kNotFound}, S_OK, 2},
                                 {"registration failure is returned", TRUE, {S_OK, 1, E_ABORT}, E_ABORT, 2},
                                 {"removal succeeds", FALSE, {S_OK, -1, S_OK}, S_OK, 1},
                                 {"removal of an unknown filter is success", FALSE, {kNotFound, -1, S_OK}, S_OK, 1},
                                 {"removal failure is returned", FALSE, {E_ABORT, -1, S_OK}, E_ABORT, 1},
                             });
}

TEST_F(MapperTest, FilterMapperGetsFilterThenEachPinWithItsTypes) {
  ASSERT_EQ(RegisterFilterSetup(&kPictureEventsSetupRecord, &mapper, TRUE), S_OK);
  // One removal, one filter, and for each of the two pins a pin call and one type call: 1 + 1 + 2
  // * 2 = 6.
  ASSERT_EQ(mapper.calls.size(), 6u);
  const char* kOrder[] = {"UnregisterFilter", "RegisterFilter", "RegisterPin",
                          "RegisterPinType",  "RegisterPin",    "RegisterPinType"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(mapper.calls[i].what, kOrder[i]) << i;
    EXPECT_EQ(mapper.calls[i].filter, CLSID_PictureEventsFilter) << i;
  }
  EXPECT_EQ(mapper.calls[1].name, u"QIRO Picture Events Embedded");
  EXPECT_EQ(mapper.calls[1].merit, 0x00200000u);
  struct Pin {
    // Index of the pin's call; its type follows at call + 1, so In uses 2 and 3 and Out 4 and 5.
    size_t call;
    const char16_t* name;
    BOOL output;
    const char16_t* connectsTo;
  };
  const Pin kPins[] = {{2, u"In", FALSE, u"Out"}, {4, u"Out", TRUE, u"In"}};
  for (const Pin& p : kPins) {
    SCOPED_TRACE(TextOf(p.name).size());
    const MapperCall& pin = mapper.calls[p.call];
    EXPECT_EQ(pin.name, p.name);
    EXPECT_EQ(pin.rendered, FALSE);
    EXPECT_EQ(pin.output, p.output);
    EXPECT_EQ(pin.zero, FALSE);
    EXPECT_EQ(pin.many, FALSE);
    EXPECT_EQ(pin.connectsToFilter, CLSID_NULL);
    EXPECT_EQ(pin.connectsToPin, p.connectsTo);
    const MapperCall& type = mapper.calls[p.call + 1];
    EXPECT_EQ(type.name, p.name);
    EXPECT_EQ(type.majorType, GUID_NULL);
    EXPECT_EQ(type.subType, GUID_NULL);
  }
}

TEST(MapperResultTest, FilterMapperStopsAtTheFirstFailure) {
  // When registering, a failure at index n leaves n + 1 calls: with {S_OK, 3, E_ABORT} the first
  // pin's type is call 3, and the run ends after 4 calls with no removal to undo the filter and
  // pin already registered. The failed removal at index 0 is the exception and does not stop the
  // rest.
  ExpectMapperResults<RecordingMapper>(
      &RegisterFilterSetup, {
                                {"registering disregards a failed removal", TRUE, {E_ABORT, -1, S_OK}, S_OK, 6},
                                {"the filter's registration fails", TRUE, {S_OK, 1, E_ABORT}, E_ABORT, 2},
                                {"the first pin fails", TRUE, {S_OK, 2, E_ABORT}, E_ABORT, 3},
                                {"the first pin's type fails", TRUE, {S_OK, 3, E_ABORT}, E_ABORT, 4},
                                {"the second pin fails", TRUE, {S_OK, 4, E_ABORT}, E_ABORT, 5},
                                {"the last type fails", TRUE, {S_OK, 5, E_ABORT}, E_ABORT, 6},
                                {"not-found from the last type is success", TRUE, {S_OK, 5, kNotFound}, S_OK, 6},
                                {"removal of an unknown filter is success", FALSE, {kNotFound, -1, S_OK}, S_OK, 1},
                                {"removal failure is returned", FALSE, {E_ABORT, -1, S_OK}, E_ABORT, 1},
                            });
}

// Whole registration of a class table through the COM runtime, which hands
// out the recording mappers.
constexpr CLSID kHelperClass = {0x5EED0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const std::string kHelperKey = "CLSID\\{5EED0001-1111-2222-3333-444455556666}";
// Only the first row has a setup record, so a whole registration gives the mapper one filter: 2
// calls with IFilterMapper2, 6 with IFilterMapper, though keys are written for both rows.
const FactoryEntry kRows[] = {
    {kPictureEventsFilterName, &CLSID_PictureEventsFilter, &CreatePictureEventsFilter, nullptr,
     &kPictureEventsSetupRecord},
    {u"Helper", &kHelperClass, &CreatePictureEventsFilter, nullptr, nullptr},  // no mapper record
};
const FactoryTable kTable = {kRows, 2};
// Any address inside the test program names it as the module.
const HMODULE kThisProgram = reinterpret_cast<HMODULE>(const_cast<FactoryEntry*>(kRows));

class RegistrationTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The count is global, so leaks are measured against its value before the test and not against
    // zero.
    objectsBefore = ActiveObjectCount;
  }
  void TearDown() override {
    // Revoking gives back the runtime's references to the factories; without it the Outstanding
    // checks below would still count them.
    Offer(false, false);
    PlatformFailAllocations(0, 0);
    // COM was initialised and uninitialised in balance.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    EXPECT_EQ(ActiveObjectCount, objectsBefore);
    EXPECT_EQ(mapper2.Outstanding(), 0);
    EXPECT_EQ(mapper.Outstanding(), 0);
    EXPECT_EQ(factory2.Outstanding(), 0);
    EXPECT_EQ(factory.Outstanding(), 0);
    RegistryTest::TearDown();
  }

  // Makes the two mapper classes available (or not) to CoCreateInstance.
  void Offer(bool withMapper2, bool withMapper) {
    // Withdraws what an earlier row offered, so that rows do not depend on each other. A failed
    // ASSERT further down returns from Offer alone and the test goes on.
    Revoke(cookie2);
    Revoke(cookie);
    if (withMapper2) {
      ASSERT_EQ(
          CoRegisterClassObject(CLSID_FilterMapper2, &factory2, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie2),
          S_OK);
    }
    if (withMapper) {
      ASSERT_EQ(CoRegisterClassObject(CLSID_FilterMapper, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                S_OK);
    }
  }
  static void Revoke(DWORD& registration) {
    if (registration == 0) return;
    EXPECT_EQ(CoRevokeClassObject(registration), S_OK);
    // Zero stands for nothing registered, so a second Revoke, as in TearDown, does nothing.
    registration = 0;
  }

  LONG objectsBefore = 0;
  RecordingMapper2 mapper2;
  RecordingMapper mapper;
  FixedObjectFactory factory2{&mapper2};
  FixedObjectFactory factory{&mapper};
  DWORD cookie2 = 0;
  DWORD cookie = 0;
};

TEST_F(RegistrationTest, KeysAndMapperHalvesInOrderWithTheFallbackAndTheFailureRules) {
  constexpr HRESULT kNoClass = REGDB_E_CLASSNOTREG;
  struct Case {
    const char* why;
    bool registeredBefore;
    bool mapper2, mapper;
    MapperScript script;  // for whichever mapper is used
    BOOL registering;
    HRESULT want;
    bool keysAfter;
    size_t mapper2Calls, mapperCalls;
  };
  // The keys are written before the mapper is tried and removed only after it has succeeded, so a
  // mapper failure leaves keysAfter true both ways. A missing IFilterMapper2 class leads to
  // IFilterMapper; if that is missing too, the creation error is returned.
  const Case kCases[] = {
      {"IFilterMapper2 is preferred", false, true, true, {}, TRUE, S_OK, true, 2, 0},
      {"IFilterMapper is the fallback", false, false, true, {}, TRUE, S_OK, true, 0, 6},
      {"no mapper: the keys stay written", false, false, false, {}, TRUE, kNoClass, true, 0, 0},
      {"a mapper failure: the keys stay written", false, true, false, {S_OK, 1, E_ABORT}, TRUE, E_ABORT, true, 2, 0},
      {"unregistering removes mapper data, then keys", true, true, false, {}, FALSE, S_OK, false, 1, 0},
      {"unregistering through the fallback", true, false, true, {}, FALSE, S_OK, false, 0, 1},
      {"no mapper: the keys are not removed", true, false, false, {}, FALSE, kNoClass, true, 0, 0},
      {"a mapper failure: the keys are not removed", true, true, false, {E_ABORT}, FALSE, E_ABORT, true, 1, 0},
      {"never registered, the mapper knows nothing", false, true, false, {kNotFound}, FALSE, S_OK, false, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformResetRegistry();
    if (c.registeredBefore) {
      // Writes keys only, with a path other than this program's, so the removal cannot depend on
      // the stored path.
      ASSERT_EQ(RegisterTableServerKeys(kTable, u"/old/module.so", TRUE), S_OK);
    }
    mapper2.calls.clear();
    mapper.calls.clear();
    mapper2.script = c.script;
    mapper.script = c.script;
    Offer(c.mapper2, c.mapper);

    EXPECT_EQ(RegisterTableServers(kTable, kThisProgram, c.registering), c.want);
    EXPECT_EQ(KeyExists(kClassKey), c.keysAfter);
    EXPECT_EQ(KeyExists(kHelperKey), c.keysAfter);
    EXPECT_EQ(mapper2.calls.size(), c.mapper2Calls);
    EXPECT_EQ(mapper.calls.size(), c.mapperCalls);
    if (c.keysAfter && c.registering) {
      char program[MAX_PATH];
      ASSERT_GT(GetModuleFileNameA(kThisProgram, program, MAX_PATH), 0u);
      EXPECT_EQ(ReadText(kServerKey), std::string(program));
    }
  }
}

TEST_F(RegistrationTest, RegistryFailureLeavesTheMapperAndComAlone) {
  Offer(true, true);
  PlatformFailRegistryCall(0, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegisterTableServers(kTable, kThisProgram, TRUE), kAccessDenied);
  PlatformFailRegistryCall(0, ERROR_SUCCESS);
  EXPECT_EQ(factory2.creations + factory.creations, 0);
  // The second row is not written after the first failed.
  PlatformResetRegistry();
  // The first row uses calls 0 to 6: two creations, three values and two closes. Call 7 is thus
  // the helper's first creation.
  PlatformFailRegistryCall(7, ERROR_ACCESS_DENIED);  // the helper row's first call
  EXPECT_EQ(RegisterTableServers(kTable, kThisProgram, TRUE), kAccessDenied);
  PlatformFailRegistryCall(0, ERROR_SUCCESS);
  EXPECT_TRUE(KeyExists(kServerKey));
  EXPECT_FALSE(KeyExists(kHelperKey));
  EXPECT_EQ(factory2.creations + factory.creations, 0);
}

TEST_F(RegistrationTest, AnUnreadableModuleIsReportedAndNothingIsTouched) {
  Offer(true, true);
  // An address that is inside no module.
  const HMODULE nowhere = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(16));
  const HRESULT hr = RegisterTableServers(kTable, nowhere, TRUE);
  EXPECT_TRUE(FAILED(hr));
  // Only the upper half is compared, which shows that a Win32 error was wrapped; the error code in
  // the lower half is left open.
  EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80070000u);
  EXPECT_EQ(SubkeyCount("CLSID"), 0u);
  EXPECT_EQ(factory2.creations + factory.creations, 0);
}

TEST_F(RegistrationTest, OutOfMemoryAnywhereLeavesNothingBehind) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  Offer(true, false);
  LONG failurePoints = -1;  // allocations the registration makes, once known
  // Fails allocation 0, then 1, and so on until a run has no failure. If a registration made 3
  // allocations, skips 0 to 2 would each fail one and skip 3 none, so failurePoints would become
  // 3. Reaching 400 first leaves it at -1 and the last check fails.
  for (LONG skip = 0; skip < 400 && failurePoints < 0; ++skip) {
    SCOPED_TRACE(skip);
    PlatformResetRegistry();
    PlatformFailAllocations(skip, 1);
    const HRESULT hr = RegisterTableServers(kTable, kThisProgram, TRUE);
    const LONG failed = PlatformFailedAllocationCount();
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(ActiveObjectCount, objectsBefore);
    EXPECT_EQ(mapper2.Outstanding(), 0);
    EXPECT_EQ(factory2.Outstanding(), 1) << "only the class registration's own reference";
    if (failed == 0) {
      EXPECT_EQ(hr, S_OK);
      failurePoints = skip;
      continue;
    }
    // Whatever failed, registering again completes the work.
    EXPECT_EQ(RegisterTableServers(kTable, kThisProgram, TRUE), S_OK);
    EXPECT_EQ(ReadText(kServerKey, "ThreadingModel"), "Both");
  }
  EXPECT_GT(failurePoints, 0) << "every allocation of a registration was failed once";
}

TEST_F(RegistrationTest, MovieSetupUsesTheFirstMapperAndReportsOnlyRemoval) {
  constexpr HRESULT kNoClass = REGDB_E_CLASSNOTREG;
  struct Case {
    const char* why;
    bool mapper;
    MapperScript script;
    BOOL registering;
    HRESULT want;
    size_t calls;
  };
  // A failed registration is hidden: E_ABORT at call 1 ends the run after 2 calls and still gives
  // S_OK. Removal passes its errors on, a missing mapper class included, with not-found again
  // counted as success.
  const Case kCases[] = {
      {"registering through IFilterMapper", true, {}, TRUE, S_OK, 6},
      {"a failed registration is not reported", true, {S_OK, 1, E_ABORT}, TRUE, S_OK, 2},
      {"no mapper is not reported when registering", false, {}, TRUE, S_OK, 0},
      {"removal", true, {}, FALSE, S_OK, 1},
      {"removal of an unknown filter is success", true, {kNotFound}, FALSE, S_OK, 1},
      {"a failed removal is reported", true, {E_ABORT}, FALSE, E_ABORT, 1},
      {"no mapper is reported when removing", false, {}, FALSE, kNoClass, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    mapper.calls.clear();
    mapper2.calls.clear();
    mapper.script = c.script;
    Offer(true, c.mapper);  // IFilterMapper2 is there but never used
    EXPECT_EQ(MovieSetupRegister(&kPictureEventsSetupRecord, c.registering), c.want);
    EXPECT_EQ(mapper.calls.size(), c.calls);
    EXPECT_TRUE(mapper2.calls.empty());
  }
  // No mapper is on offer after the last row, so S_FALSE in place of kNoClass shows that the
  // record is tested before a mapper is created.
  EXPECT_EQ(MovieSetupRegister(nullptr, TRUE), S_FALSE);
  EXPECT_EQ(MovieSetupRegister(nullptr, FALSE), S_FALSE);
  // Five of the seven rows offer the mapper, and each of them creates it once; the calls without a
  // record add none.
  EXPECT_EQ(factory.creations, 5);
}

}  // namespace
