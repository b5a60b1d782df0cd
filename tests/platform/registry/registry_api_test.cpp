// The registry functions as Win32 defines them, on the in-memory registry.
#include "platform/registry_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry_key.h"
#include "platform/test_hooks.h"
#include "tests/platform/registry/registry_test_util.h"

namespace {

using registry_test::CreateKey;
using registry_test::DumpRegistry;
using registry_test::KeyHandle;
using registry_test::OpenKey;
using registry_test::QueryText;
using registry_test::SetDword;
using registry_test::SetText;
using registry_test::SubkeyNames;
using registry_test::ValueNames;
using Names = std::vector<std::string>;

// Each test starts and ends with a restarted registry, so the tests can share key names such as
// "A" or "P" and run in any order.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_test::RestartRegistry(); }
  void TearDown() override {
    // The allocation switch is turned off before the restart. If a test ended with it still armed,
    // the restart's own allocations would meet it.
    PlatformFailAllocations(0, 0);
    registry_test::RestartRegistry();
  }
};

// An operation that takes a key handle, with valid other arguments.
struct KeyOperation {
  const char* name;
  // The handle is the one thing left open, so a single loop can run the whole table against a
  // stale, closed or made-up handle and compare the LONG results.
  std::function<LONG(HKEY)> call;
};

// The table is built on the first call and shared by the tests for deleted keys and for bad
// handles. RegCloseKey is left out because it answers differently: a handle on a deleted key still
// closes with ERROR_SUCCESS, while the operations here must report ERROR_KEY_DELETED.
const std::vector<KeyOperation>& KeyOperations() {
  static const std::vector<KeyOperation> operations = {
      {"RegCreateKeyA",
       [](HKEY key) {
         // A local holder closes the child if the call succeeds against expectation, so no stray
         // handle stays open for the rows after it.
         KeyHandle child;
         return CreateKey(key, "Child", child);
       }},
      {"RegCreateKeyExA",
       [](HKEY key) {
         KeyHandle child;
         return RegCreateKeyExA(key, "Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                child.Receive(), nullptr);
       }},
      {"RegOpenKeyExA on the key itself",
       [](HKEY key) {
         // The empty path names the key of the handle itself. No child is looked up, so an error
         // can't be mistaken for a missing subkey.
         KeyHandle same;
         return OpenKey(key, "", same);
       }},
      {"RegSetValueA", [](HKEY key) { return RegSetValueA(key, nullptr, REG_SZ, "text", 0); }},
      {"RegSetValueExA", [](HKEY key) { return SetDword(key, "n", 1); }},
      {"RegQueryValueExA",
       [](HKEY key) {
         // With null data and a size pointer this is a plain size query, which is valid on a good
         // handle.
         DWORD size = 0;
         return RegQueryValueExA(key, "n", nullptr, nullptr, nullptr, &size);
       }},
      {"RegEnumKeyExA",
       [](HKEY key) {
         // The buffer and length are valid, so a refusal comes from the handle and not from the
         // argument checks that NullRequiredPointersAreInvalidParameters covers.
         char name[256];
         DWORD length = sizeof name;
         return RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegEnumValueA",
       [](HKEY key) {
         char name[256];
         DWORD length = sizeof name;
         return RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegDeleteKeyA", [](HKEY key) { return RegDeleteKeyA(key, "Child"); }},
      {"RegDeleteValueA", [](HKEY key) { return RegDeleteValueA(key, "n"); }},
  };
  return operations;
}

TEST_F(RegistryTest, CreateMakesTheWholePathAndReportsWhetherItWasNew) {
  // One create call makes A, A\B and A\B\C. The disposition speaks of the last key of the path,
  // and the second identical call must report the existing one.
  KeyHandle key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            key.Receive(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetText(key.Get(), "v", "c"), ERROR_SUCCESS);

  // The second handle must reach the key that the first one made. Reading back "v", which was set
  // through the first handle, shows that.
  KeyHandle again;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            again.Receive(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_NE(again.Get(), key.Get()) << "each open hands out a handle of its own";
  EXPECT_EQ(QueryText(again.Get(), "v"), "c");
  // The dump has a "K path" line for a key and a "V path|name|type|data" line for a value, with
  // the data in hex. Here type 1 is REG_SZ and 6300 is the letter c (0x63) with its terminator.
  EXPECT_EQ(DumpRegistry(), "K A\nK A\\B\nK A\\B\\C\nV A\\B\\C|v|1|6300\n");

  // Null and "" open a new handle on the key itself.
  for (const char* self : {static_cast<const char*>(nullptr), ""}) {
    KeyHandle same;
    ASSERT_EQ(OpenKey(key.Get(), self, same), ERROR_SUCCESS);
    EXPECT_NE(same.Get(), key.Get());
    EXPECT_EQ(QueryText(same.Get(), "v"), "c");
    KeyHandle created;
    // CreateKey takes null for the key itself. RegCreateKeyExA does not: a null name there is
    // ERROR_INVALID_PARAMETER, as NullRequiredPointersAreInvalidParameters checks.
    ASSERT_EQ(CreateKey(key.Get(), self, created), ERROR_SUCCESS);
    EXPECT_NE(created.Get(), key.Get());
    EXPECT_EQ(QueryText(created.Get(), "v"), "c");
  }

  // A missing key is not found and the out-parameter is cleared.
  HKEY missing = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  // The out-parameter starts with a made-up nonzero value, so null afterwards proves that the
  // failing call wrote to it.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A\\Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);

  // Closing the root is harmless, however often.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  KeyHandle stillThere;
  // A successful open through the root shows that the handle still works after two closes, which
  // the return codes alone would not.
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", stillThere), ERROR_SUCCESS);
}

TEST_F(RegistryTest, KeyPathsUseSingleBackslashes) {
  struct Case {
    const char* why;
    const char* path;
    // The one result that both the create and the open of this path must give.
    LONG want;
  };
  const Case kCases[] = {
      {"a plain path", "P\\Q", ERROR_SUCCESS},
      {"one trailing backslash is tolerated", "P\\Q\\", ERROR_SUCCESS},
      {"a leading backslash is an empty part", "\\P", ERROR_BAD_PATHNAME},
      {"a double backslash is an empty part", "P\\\\Q", ERROR_BAD_PATHNAME},
      {"a lone backslash", "\\", ERROR_BAD_PATHNAME},
      {"a line break cannot be stored", "P\\Q\nR", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    KeyHandle key;
    EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, c.path, key), c.want) << c.why;
    // Open must give the same path error as create. For "\P" that is ERROR_BAD_PATHNAME and not
    // ERROR_FILE_NOT_FOUND, so the form of the path is judged before any key is looked up.
    EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, c.path, key), c.want) << c.why;
  }
  // Both accepted rows name the same key, "P\Q" with and without the trailing backslash, so the
  // dump holds just P and P\Q.
  EXPECT_EQ(DumpRegistry(), "K P\nK P\\Q\n") << "failed paths create nothing";
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  {
    // This first create and set fix the spelling that the final dump must still show.
    KeyHandle server;
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "CLSID\\{Abc-Def}\\InprocServer32", server), ERROR_SUCCESS);
    ASSERT_EQ(SetText(server.Get(), "ThreadingModel", "Both"), ERROR_SUCCESS);
  }
  struct Case {
    const char* why;
    const char* path;
    const char* valueName;
  };
  const Case kCases[] = {
      {"as written", "CLSID\\{Abc-Def}\\InprocServer32", "ThreadingModel"},
      {"all lower case", "clsid\\{abc-def}\\inprocserver32", "threadingmodel"},
      {"all upper case", "CLSID\\{ABC-DEF}\\INPROCSERVER32", "THREADINGMODEL"},
  };
  for (const Case& c : kCases) {
    KeyHandle key;
    ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, c.path, key), ERROR_SUCCESS) << c.why;
    // The value name varies in case together with the path, so a row passes only if both lookups
    // ignore case.
    EXPECT_EQ(QueryText(key.Get(), c.valueName), "Both") << c.why;
  }

  // Creating or setting under another spelling reaches the same key and
  // value and keeps the first spelling.
  KeyHandle other;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "clsid\\{ABC-DEF}\\inprocSERVER32", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, other.Receive(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(SetText(other.Get(), "THREADINGMODEL", "Apartment"), ERROR_SUCCESS);
  // The data is now "Apartment" with its terminator (41 70 61 ... 74 00), while {Abc-Def},
  // InprocServer32 and ThreadingModel keep the spelling of the first create and set.
  EXPECT_EQ(DumpRegistry(),
            "K CLSID\nK CLSID\\{Abc-Def}\nK CLSID\\{Abc-Def}\\InprocServer32\n"
            "V CLSID\\{Abc-Def}\\InprocServer32|ThreadingModel|1|41706172746d656e7400\n");
}

TEST_F(RegistryTest, EnumerationIsAlphabeticalWithoutRegardToCase) {
  KeyHandle parent;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Parent", parent), ERROR_SUCCESS);
  // The names go in unsorted, and each becomes both a subkey and a value of the same parent, so
  // one expected order serves both enumerations.
  for (const char* name : {"beta", "_under", "Zeta", "Alpha", "B2", "alpha2"}) {
    KeyHandle child;
    ASSERT_EQ(CreateKey(parent.Get(), name, child), ERROR_SUCCESS) << name;
    ASSERT_EQ(SetDword(parent.Get(), name, 1), ERROR_SUCCESS) << name;
  }
  ASSERT_EQ(SetText(parent.Get(), nullptr, "default"), ERROR_SUCCESS);

  // Letters compare as upper case, so '_' comes after them.
  const Names order = {"Alpha", "alpha2", "B2", "beta", "Zeta", "_under"};
  // "Alpha" comes before "alpha2" because it is a prefix of it, and "B2" before "beta" because '2'
  // (0x32) is below 'E' (0x45). '_' is 0x5F, after 'Z' (0x5A) but before 'a' (0x61), so comparing
  // in lower case would put "_under" first.
  EXPECT_EQ(SubkeyNames(parent.Get()), order);
  Names values = {""};  // the default value has the empty name and comes first
  values.insert(values.end(), order.begin(), order.end());
  EXPECT_EQ(ValueNames(parent.Get()), values);

  // Deleting one moves the later ones up; the order stays.
  ASSERT_EQ(RegDeleteKeyA(parent.Get(), "B2"), ERROR_SUCCESS);
  // "B2" sits in the middle of both lists, at index 2 among the subkeys and at index 3 among the
  // values, where the default value takes index 0. After the deletes "beta" must follow "alpha2"
  // directly.
  ASSERT_EQ(RegDeleteValueA(parent.Get(), "B2"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(parent.Get()), (Names{"Alpha", "alpha2", "beta", "Zeta", "_under"}));
  EXPECT_EQ(ValueNames(parent.Get()), (Names{"", "Alpha", "alpha2", "beta", "Zeta", "_under"}));
}

TEST_F(RegistryTest, EnumerationHonoursTheNameCapacity) {
  // The parent gets one subkey and one value, both named "Abc", so the same table of capacities
  // runs against both enumeration functions.
  KeyHandle parent;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Parent", parent), ERROR_SUCCESS);
  KeyHandle child;
  ASSERT_EQ(CreateKey(parent.Get(), "Abc", child), ERROR_SUCCESS);
  ASSERT_EQ(SetText(parent.Get(), "Abc", "xyz"), ERROR_SUCCESS);

  struct Case {
    const char* why;
    DWORD index;
    DWORD capacity;  // characters, the terminator included
    LONG want;
    DWORD wantLength;  // after the call
  };
  // "Abc" needs four characters with its terminator. The length changes on success only, to 3; a
  // name that doesn't fit leaves the capacity as passed and does not report the size needed, and
  // so does an index past the end.
  const Case kCases[] = {
      {"no room at all", 0, 0, ERROR_MORE_DATA, 0},
      {"no room for the terminator", 0, 3, ERROR_MORE_DATA, 3},
      {"exactly enough; the length excludes the terminator", 0, 4, ERROR_SUCCESS, 3},
      {"plenty", 0, 256, ERROR_SUCCESS, 3},
      {"past the end", 1, 256, ERROR_NO_MORE_ITEMS, 256},
  };
  for (const bool values : {false, true}) {
    for (const Case& c : kCases) {
      const std::string why = std::string(values ? "RegEnumValueA: " : "RegEnumKeyExA: ") + c.why;
      char name[256];
      // The buffer is filled with a character that the name lacks, so a write by a failing call
      // shows in name[0].
      std::memset(name, '#', sizeof name);
      // The length is both input and output, so it has to be set again for every call.
      DWORD length = c.capacity;
      // The time starts with all bits set, so the zero expected below can only have been written
      // by the call.
      FILETIME written = {0xFFFFFFFFu, 0xFFFFFFFFu};
      // Type and data are null here: a caller may ask for the name alone.
      const LONG result =
          values ? RegEnumValueA(parent.Get(), c.index, name, &length, nullptr, nullptr, nullptr, nullptr)
                 : RegEnumKeyExA(parent.Get(), c.index, name, &length, nullptr, nullptr, nullptr, &written);
      EXPECT_EQ(result, c.want) << why;
      EXPECT_EQ(length, c.wantLength) << why;
      if (result == ERROR_SUCCESS) {
        EXPECT_STREQ(name, "Abc") << why;
        if (!values) {
          // Both halves are combined with OR, so one check demands that each of them is zero.
          EXPECT_EQ(written.dwLowDateTime | written.dwHighDateTime, 0u) << why << ": write time is filled";
        }
      } else {
        EXPECT_EQ(name[0], '#') << why << ": nothing is written";
      }
    }
  }

  // The value's data follows the same rule as RegQueryValueExA.
  char name[8];
  DWORD nameLength = sizeof name;
  // Three bytes are one fewer than "xyz" needs with its terminator.
  BYTE data[3];
  DWORD dataLength = sizeof data;
  DWORD type = 0;
  // Data that doesn't fit is treated differently from a name that doesn't fit: the data length
  // comes back as the 4 bytes needed, and the type is reported although the call returns
  // ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumValueA(parent.Get(), 0, name, &nameLength, nullptr, &type, data, &dataLength), ERROR_MORE_DATA);
  EXPECT_EQ(dataLength, 4u);
  EXPECT_EQ(type, REG_SZ);
}

TEST_F(RegistryTest, QueryValueReportsSizesAndTypes) {
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Values", key), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key.Get(), "text", "hello"), ERROR_SUCCESS);  // 6 bytes with the terminator

  struct Case {
    const char* why;
    const char* name;
    // False passes a null buffer, which turns the call into a size query that succeeds whatever
    // length was passed in.
    bool withBuffer;
    DWORD capacity;
    LONG want;
    // A value that exists reports its full size of 6, whether or not it fitted. A missing one
    // leaves the length as passed, hence 64.
    DWORD wantLength;
  };
  const Case kCases[] = {
      {"a size query", "text", false, 0, ERROR_SUCCESS, 6},
      {"one byte short", "text", true, 5, ERROR_MORE_DATA, 6},
      {"exactly enough", "text", true, 6, ERROR_SUCCESS, 6},
      {"more than enough", "text", true, 64, ERROR_SUCCESS, 6},
      {"another spelling", "TEXT", true, 64, ERROR_SUCCESS, 6},
      {"a missing value", "none", true, 64, ERROR_FILE_NOT_FOUND, 64},
      {"the default value is unset", nullptr, true, 64, ERROR_FILE_NOT_FOUND, 64},
  };
  for (const Case& c : kCases) {
    BYTE buffer[64];
    // The fill byte 0xAB makes a partial copy visible when the buffer is too short.
    std::memset(buffer, 0xAB, sizeof buffer);
    DWORD length = c.capacity;
    // The type starts with a value that isn't REG_SZ, so the check below proves that the call set
    // it, in the ERROR_MORE_DATA row too.
    DWORD type = 0xFFFF;
    EXPECT_EQ(RegQueryValueExA(key.Get(), c.name, nullptr, &type, c.withBuffer ? buffer : nullptr, &length), c.want)
        << c.why;
    EXPECT_EQ(length, c.wantLength) << c.why;
    if (c.want != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(type, REG_SZ) << c.why;
    }
    if (c.want == ERROR_SUCCESS && c.withBuffer) {
      // Six bytes are compared, so the terminator has to be copied as well.
      EXPECT_EQ(std::memcmp(buffer, "hello", 6), 0) << c.why;
    } else {
      // With 5 bytes of room for 6 the call copies nothing at all, not even the part that would
      // fit.
      EXPECT_EQ(buffer[0], 0xAB) << c.why << ": nothing is written";
    }
  }
}

TEST_F(RegistryTest, ValuesAreStoredAsGiven) {
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Values", key), ERROR_SUCCESS);
  struct Case {
    const char* why;
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const Case kCases[] = {
      {"text with its terminator", "sz", REG_SZ, {'a', 'b', 0}},
      {"text without a terminator stays so", "bare", REG_SZ, {'a', 'b'}},
      {"a number", "n", REG_DWORD, {0x2a, 0, 0, 0}},
      {"bytes", "b", REG_BINARY, {1, 2, 0xff}},
      {"no bytes", "empty", REG_BINARY, {}},
      {"another type", "multi", 7, {'x', 0, 0}},
      {"the default value", "", REG_SZ, {'d', 0}},
  };
  // All values are stored before the first is read, so one that overwrote another would show up in
  // the second loop.
  for (const Case& c : kCases) {
    // A null pointer is accepted here because the length is 0. A null pointer with a length of 4
    // is ERROR_INVALID_PARAMETER, as a later test checks.
    ASSERT_EQ(RegSetValueExA(key.Get(), c.name, 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS)
        << c.why;
  }
  for (const Case& c : kCases) {
    BYTE buffer[16];
    DWORD length = sizeof buffer;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key.Get(), c.name, nullptr, &type, buffer, &length), ERROR_SUCCESS) << c.why;
    EXPECT_EQ(type, c.type) << c.why;
    // Exactly the reported number of bytes is compared. "bare" must come back as 2 bytes, without
    // an added terminator, and "empty" as none.
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + length), c.data) << c.why;
  }
  // Setting again replaces type and data.
  ASSERT_EQ(SetDword(key.Get(), "sz", 7), ERROR_SUCCESS);
  // "sz" held 3 bytes of REG_SZ until now; after the second set it must be a REG_DWORD of 4 bytes,
  // with nothing kept from the old value.
  DWORD number = 0;
  DWORD length = sizeof number;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(key.Get(), "sz", nullptr, &type, reinterpret_cast<BYTE*>(&number), &length),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(number, 7u);
}

TEST_F(RegistryTest, SetValueASetsTheDefaultValueOfItsSubkey) {
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Server", key), ERROR_SUCCESS);
  // The length is ignored: the text's own length and terminator count.
  ASSERT_EQ(RegSetValueA(key.Get(), "InprocServer32", REG_SZ, "/lib/module.so", 1), ERROR_SUCCESS);
  // Null and "" both name the key itself, so the second call replaces the text of the first and
  // the dump has a single value line for Server.
  ASSERT_EQ(RegSetValueA(key.Get(), nullptr, REG_SZ, "own", 0), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueA(key.Get(), "", REG_SZ, "own again", 0), ERROR_SUCCESS);
  // A type other than REG_SZ is refused before the subkey is made, as the dump has no key named
  // "Refused".
  EXPECT_EQ(RegSetValueA(key.Get(), "Refused", REG_DWORD, "1", 2), ERROR_INVALID_PARAMETER);
  // The empty field between the two bars is the default value's name. The whole path
  // "/lib/module.so" and its terminator were stored although the call passed a length of 1, and
  // the subkey InprocServer32 was made on the way.
  EXPECT_EQ(DumpRegistry(),
            "K Server\nV Server||1|6f776e20616761696e00\n"
            "K Server\\InprocServer32\nV Server\\InprocServer32||1|2f6c69622f6d6f64756c652e736f00\n");
}

TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubkeys) {
  // The tree is P with two children: Child, which has the subkey Grand, and Leaf.
  for (const char* path : {"P\\Child\\Grand", "P\\Leaf"}) {
    KeyHandle key;
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, path, key), ERROR_SUCCESS);
  }
  // The rows run in order on one tree.
  struct Case {
    const char* why;
    const char* path;
    LONG want;
  };
  // "P\Child" appears twice: it is refused while Grand exists and succeeds once Grand is gone. An
  // empty path on the root is ERROR_ACCESS_DENIED, while a null one is ERROR_INVALID_PARAMETER.
  const Case kCases[] = {
      {"a key with a subkey is refused", "P\\Child", ERROR_ACCESS_DENIED},
      {"so is its parent", "P", ERROR_ACCESS_DENIED},
      {"the root cannot go", "", ERROR_ACCESS_DENIED},
      {"a missing key", "P\\Nope", ERROR_FILE_NOT_FOUND},
      {"no name at all", nullptr, ERROR_INVALID_PARAMETER},
      {"a leaf goes", "P\\Leaf", ERROR_SUCCESS},
      {"and is gone", "P\\Leaf", ERROR_FILE_NOT_FOUND},
      {"a leaf under another spelling", "p\\CHILD\\grand", ERROR_SUCCESS},
      {"a key whose last subkey went", "P\\Child", ERROR_SUCCESS},
  };
  for (const Case& c : kCases) EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, c.path), c.want) << c.why;
  // P stays although its last child has gone: a delete removes the named key and leaves its
  // parents.
  EXPECT_EQ(DumpRegistry(), "K P\n");

  // "" deletes the key of the handle itself.
  KeyHandle p;
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "P", p), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(p.Get(), ""), ERROR_SUCCESS);
  EXPECT_EQ(DumpRegistry(), "");
}

TEST_F(RegistryTest, HandlesOnADeletedKeyReportItDeleted) {
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "X\\Y", key), ERROR_SUCCESS);
  // With "n" present, the query and the delete of "n" in the table would succeed if the key still
  // existed, so the error must come from the deletion.
  ASSERT_EQ(SetDword(key.Get(), "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "X\\Y"), ERROR_SUCCESS);
  // A new key of the same name is another key.
  KeyHandle newer;
  // The new key has the old path, so a handle that found its key again by path would reach this
  // one and the operations would go through.
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "X\\Y", newer), ERROR_SUCCESS);

  for (const KeyOperation& operation : KeyOperations()) {
    EXPECT_EQ(operation.call(key.Get()), ERROR_KEY_DELETED) << operation.name;
  }
  // The new X\Y has neither the subkey "Child" nor a value, both of which the operations in the
  // table try to make.
  EXPECT_EQ(DumpRegistry(), "K X\nK X\\Y\n") << "nothing was done through the old handle";
  // Release takes the handle away from its holder, which would otherwise close it a second time at
  // the end of the test.
  EXPECT_EQ(RegCloseKey(key.Release()), ERROR_SUCCESS) << "the handle still closes";
}

TEST_F(RegistryTest, BadHandlesAreRefused) {
  KeyHandle closed;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Closed", closed), ERROR_SUCCESS);
  // The holder gives the handle up first, so it won't later close a value that is no longer its
  // own.
  const HKEY closedHandle = closed.Release();
  ASSERT_EQ(RegCloseKey(closedHandle), ERROR_SUCCESS);
  KeyHandle reset;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Reset", reset), ERROR_SUCCESS);
  const HKEY resetHandle = reset.Release();
  // From here on no call should hand out a new handle, so the old values in the table can't have
  // become valid again by reuse.
  PlatformResetRegistry();

  struct Case {
    const char* why;
    HKEY handle;
  };
  const Case kCases[] = {
      {"null", nullptr},
      {"never handed out", reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1235))},
      {"closed", closedHandle},
      {"invalidated by PlatformResetRegistry", resetHandle},
  };
  for (const Case& c : kCases) {
    for (const KeyOperation& operation : KeyOperations()) {
      EXPECT_EQ(operation.call(c.handle), ERROR_INVALID_HANDLE) << c.why << ", " << operation.name;
    }
    // Closing is checked apart from the table. Unlike a handle on a deleted key, these four must
    // be refused by RegCloseKey too.
    EXPECT_EQ(RegCloseKey(c.handle), ERROR_INVALID_HANDLE) << c.why << ", RegCloseKey";
  }
  // Neither "Closed" nor "Reset" is left, and the refused operations added nothing.
  EXPECT_EQ(DumpRegistry(), "") << "PlatformResetRegistry emptied the registry";
}

TEST_F(RegistryTest, NullRequiredPointersAreInvalidParameters) {
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "K", key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.Get(), "n", 1), ERROR_SUCCESS);
  const HKEY k = key.Get();
  char name[16];
  // The rows share this length through the reference captures, and it stays a valid pointer
  // wherever a row means to leave out something else.
  DWORD length = sizeof name;
  BYTE data[4];
  struct Case {
    const char* why;
    std::function<LONG()> call;
  };
  const Case kCases[] = {
      {"RegCreateKeyA without a result", [&] { return RegCreateKeyA(k, "New", nullptr); }},
      {"RegCreateKeyExA without a result",
       [&] { return RegCreateKeyExA(k, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr); }},
      {"RegCreateKeyExA without a name",
       [&] {
         // The result pointer is valid here, so the missing name is the one thing wrong with the
         // call.
         KeyHandle child;
         return RegCreateKeyExA(k, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.Receive(), nullptr);
       }},
      {"RegOpenKeyExA without a result", [&] { return RegOpenKeyExA(k, "", 0, KEY_READ, nullptr); }},
      {"RegSetValueA without text", [&] { return RegSetValueA(k, "New", REG_SZ, nullptr, 0); }},
      {"RegSetValueExA without data but a length", [&] { return RegSetValueExA(k, "New", 0, REG_BINARY, nullptr, 4); }},
      {"RegQueryValueExA with data but no length",
       [&] { return RegQueryValueExA(k, "n", nullptr, nullptr, data, nullptr); }},
      {"RegEnumKeyExA without a name",
       [&] { return RegEnumKeyExA(k, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr); }},
      {"RegEnumKeyExA without a length",
       [&] { return RegEnumKeyExA(k, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"RegEnumValueA without a name",
       [&] { return RegEnumValueA(k, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr); }},
      {"RegEnumValueA without a length",
       [&] { return RegEnumValueA(k, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"RegEnumValueA with data but no length",
       [&] { return RegEnumValueA(k, 0, name, &length, nullptr, nullptr, data, nullptr); }},
      {"RegDeleteKeyA without a name", [&] { return RegDeleteKeyA(k, nullptr); }},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.call(), ERROR_INVALID_PARAMETER) << c.why;
  // The value n is the number 1 as four little-endian bytes. The absence of "New" shows that the
  // pointers are checked before a key or value of that name is made.
  EXPECT_EQ(DumpRegistry(), "K K\nV K|n|4|01000000\n") << "nothing changed";
}

TEST_F(RegistryTest, FailureSwitchFailsOneCallThatDoesNothing) {
  struct Case {
    const char* why;
    // How many registry calls go through before the failing one.
    LONG skip;
    LONG error;
    int failingCall;  // index of the call that fails; -1 for none
  };
  // With a skip of 2, calls 0 and 1 succeed, call 2 fails with the given error, and calls 3 and 4
  // succeed again: the switch fails one call and is then off.
  const Case kCases[] = {
      {"the very next call", 0, ERROR_ACCESS_DENIED, 0},
      {"after two calls", 2, ERROR_NOT_ENOUGH_MEMORY, 2},
      {"a negative skip is no skip", -3, ERROR_REGISTRY_CORRUPT, 0},
      {"ERROR_SUCCESS switches it off", 0, ERROR_SUCCESS, -1},
  };
  for (const Case& c : kCases) {
    registry_test::RestartRegistry();
    PlatformFailRegistryCall(c.skip, c.error);
    std::string want;
    KeyHandle keys[5];  // closed only after the loop: closing is a registry call too
    for (int call = 0; call < 5; ++call) {
      // The switch is pending up to and including the failing call, since it is looked at before
      // the call is made. For failingCall 2 that gives TRUE for calls 0 to 2 and FALSE for 3 and
      // 4; for -1 it is FALSE throughout.
      EXPECT_EQ(PlatformRegistryFailurePending(), c.failingCall >= call ? TRUE : FALSE) << c.why << ", call " << call;
      const std::string name = "K" + std::to_string(call);
      const LONG result = CreateKey(HKEY_CLASSES_ROOT, name.c_str(), keys[call]);
      EXPECT_EQ(result, call == c.failingCall ? c.error : ERROR_SUCCESS) << c.why << ", call " << call;
      // Only the keys that were really made are expected. The names K0 to K4 sort in the order of
      // creation, so appending gives the order of the dump.
      if (call != c.failingCall) want += "K " + name + "\n";
    }
    EXPECT_EQ(PlatformRegistryFailurePending(), FALSE) << c.why << ": taken, or never armed";
    EXPECT_EQ(DumpRegistry(), want) << c.why;
  }

  // Every Reg* function counts; a failed call changes nothing and writes
  // no output.
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Q", key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.Get(), "n", 5), ERROR_SUCCESS);
  // The switch is armed after the setup calls, because each of those would otherwise have used up
  // the failure.
  PlatformFailRegistryCall(0, ERROR_ACCESS_DENIED);
  DWORD number = 0;
  DWORD length = sizeof number;
  EXPECT_EQ(RegQueryValueExA(key.Get(), "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &length),
            ERROR_ACCESS_DENIED);
  // The stored value is 5, so a 0 here shows that no data was copied out.
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(length, sizeof number);
  PlatformFailRegistryCall(0, ERROR_ACCESS_DENIED);
  // The call uses Get and not Release, so the holder keeps the handle that the failed close left
  // open.
  EXPECT_EQ(RegCloseKey(key.Get()), ERROR_ACCESS_DENIED);
  // The handle is still open, so the owner's close succeeds.
}

// Every allocation that a changing call makes can fail: the call then
// reports ERROR_NOT_ENOUGH_MEMORY and the registry is as before.
TEST_F(RegistryTest, FailedAllocationsChangeNothing) {
  struct Case {
    const char* why;
    std::function<LONG()> call;
  };
  const Case kCases[] = {
      {"create a path",
       [] {
         // Base exists in the baseline, so this makes two keys, and a failure on the second must
         // not leave the first behind.
         KeyHandle key;
         return CreateKey(HKEY_CLASSES_ROOT, "Base\\New\\Deeper", key);
       }},
      {"open a key",
       [] {
         KeyHandle key;
         return OpenKey(HKEY_CLASSES_ROOT, "Base\\Sub", key);
       }},
      {"replace a value",
       [] {
         // Raw bytes: the test itself must not allocate while the switch is armed.
         static const char kText[] = "a longer replacement text";
         return RegSetValueExA(HKEY_CLASSES_ROOT, "top", 0, REG_SZ, reinterpret_cast<const BYTE*>(kText), sizeof kText);
       }},
      {"add a value", [] { return SetDword(HKEY_CLASSES_ROOT, "added", 3); }},
      {"set a default value in a new subkey",
       [] { return RegSetValueA(HKEY_CLASSES_ROOT, "Base\\Fresh", REG_SZ, "text", 0); }},
      {"delete a key", [] { return RegDeleteKeyA(HKEY_CLASSES_ROOT, "Base\\Sub"); }},
      {"delete a value", [] { return RegDeleteValueA(HKEY_CLASSES_ROOT, "top"); }},
  };
  // The starting point for each round is Base\Sub and a root value "top". It has to be built while
  // the allocation switch is off. A failed ASSERT in here leaves just this lambda, not the test.
  auto makeBaseline = [] {
    KeyHandle sub;
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Base\\Sub", sub), ERROR_SUCCESS);
    ASSERT_EQ(SetText(HKEY_CLASSES_ROOT, "top", "t"), ERROR_SUCCESS);
  };
  registry_test::TempFolder folder;
  const std::string file = folder.Path() + "/registry.reg";
  // In memory, and with a backing file, which must then stay as it was.
  for (const bool withFile : {false, true}) {
    for (const Case& c : kCases) {
      const std::string why = std::string(withFile ? "with a file: " : "in memory: ") + c.why;
      // The rounds fail the first allocation of the call, then the second, and so on, until one
      // finishes with no failure. A call with three allocations fails for skips 0, 1 and 2 and has
      // to succeed for 3.
      for (LONG skip = 0;; ++skip) {
        // The file of the previous round goes first, so each round builds its baseline from
        // nothing.
        std::filesystem::remove(file);
        registry_test::RestartRegistry(withFile ? file : std::string());
        makeBaseline();
        // Both baselines are taken before the switch is armed, as reading them allocates too.
        const std::string baseline = DumpRegistry();
        const std::string baselineFile = registry_test::ReadFile(file);
        PlatformFailAllocations(skip, 1);
        const LONG result = c.call();
        // The switch is turned off right after the call, so the checks and the dump below can
        // allocate freely.
        PlatformFailAllocations(0, 0);
        // No allocation failed, so the call made no more than `skip` of them and every one has
        // been tried.
        if (PlatformFailedAllocationCount() == 0) {
          EXPECT_EQ(result, ERROR_SUCCESS) << why;
          break;
        }
        ASSERT_EQ(result, ERROR_NOT_ENOUGH_MEMORY) << why << ", allocation " << skip;
        ASSERT_EQ(DumpRegistry(), baseline) << why << ", allocation " << skip;
        ASSERT_EQ(registry_test::ReadFile(file), baselineFile) << why << ", allocation " << skip;
        // This bounds the loop in case a call never gets through.
        ASSERT_LT(skip, 1000) << why;
      }
    }
  }
}

// The one key holder closes what it holds exactly once: at the end of its
// scope, when Receive takes a new key, and never after a move gave it away.
TEST_F(RegistryTest, KeyHolderClosesWhatItHoldsOnce) {
  // This handle stays open for the whole test and is separate from the ones counted below.
  KeyHandle made;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Held", made), ERROR_SUCCESS);
  HKEY first = nullptr;
  HKEY second = nullptr;
  {
    platform::RegistryKey holder;
    EXPECT_FALSE(holder);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Held", 0, KEY_READ, holder.Receive()), ERROR_SUCCESS);
    first = holder.Get();
    ASSERT_TRUE(holder);
    // The holder still has the first handle here. Receive must close it before it offers its place
    // for the new one, or the first handle would leak.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Held", 0, KEY_READ, holder.Receive()), ERROR_SUCCESS);
    second = holder.Get();
    ASSERT_NE(first, second) << "a handle value reused would make the checks below close the wrong key";
    // Closing a handle that is already closed gives ERROR_INVALID_HANDLE, so that answer proves
    // the earlier close.
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE) << "Receive closes the key held before";
    // The move hands the second handle over, and from then on one object alone is responsible for
    // closing it.
    platform::RegistryKey moved(std::move(holder));
    EXPECT_FALSE(holder);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
    EXPECT_EQ(moved.Get(), second);
  }
  EXPECT_EQ(RegCloseKey(second), ERROR_INVALID_HANDLE) << "the holder closed its key at the end of the scope";
}

TEST_F(RegistryTest, KeyHolderOpensForReadingOrStaysEmpty) {
  KeyHandle made;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Present\\Child", made), ERROR_SUCCESS);
  ASSERT_EQ(SetText(made.Get(), nullptr, "text"), ERROR_SUCCESS);
  // OpenForReading returns the holder itself instead of an error code, so callers test the holder
  // to learn whether the key was there.
  const platform::RegistryKey present = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, "Present\\Child");
  ASSERT_TRUE(present);
  EXPECT_EQ(QueryText(present.Get(), nullptr), "text");
  const platform::RegistryKey missing = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, "Absent");
  EXPECT_FALSE(missing);
  // An empty holder gives out null, which the registry functions refuse as an invalid handle.
  EXPECT_EQ(missing.Get(), nullptr);
}

}  // namespace
