// Text conversion between UTF-8 and UTF-16, lstrlenA and the text form of a
// GUID, written and read.
#include <gtest/gtest.h>

#include <string>

#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/kernel_api.h"

namespace {

// Drives the conversions between UTF-8 and UTF-16 from tables of inputs, expected counts and
// errors, then sends sampled code points through both directions and expects them back unchanged.
// A table row with capacity 0 becomes a size query with a null buffer. Output buffers in the
// tables are filled with '#' to expose writes past the result, and the last error is preset to
// kUntouched so that a failing call has to set it itself. The remaining tests pin down byte
// counting in lstrlenA and the room that StringFromGUID2 needs.
constexpr DWORD kUntouched = 0xDEADu;
// The table buffers hold one unit more than this, so the guard at buffer[got] can be read even if
// a result fills the whole capacity.
constexpr size_t kRoom = 32;

struct ToWideCase {
  const char* why;
  UINT codePage;
  std::string source;  // bytes; with length -1 the call sees source.c_str()
  int length;
  int capacity;  // 0 asks for the size and passes no buffer
  int want;
  DWORD error;          // last error when want is 0
  std::u16string text;  // what the buffer holds when want > 0 and capacity > 0
};

TEST(MultiByteToWideChar, ConvertsMeasuresAndRejects) {
  using namespace std::string_literals;
  // Results count UTF-16 units, so a code point above U+FFFF counts twice: "a" plus a 4-byte
  // sequence with length -1 gives 1 + 2 + 1 for the terminator = 4. The s suffix keeps zeros
  // inside or at the end of a literal, which conversion from a plain literal would drop. Among the
  // rejected rows, E0 80 AF spells U+002F in three bytes where one is enough, and F4 90 80 80
  // would be U+110000.
  const ToWideCase kCases[] = {
      {"ASCII with explicit length", CP_UTF8, "abc", 3, kRoom, 3, 0, u"abc"},
      {"CP_ACP is UTF-8 too", CP_ACP, "\xC3\xA9", 2, kRoom, 1, 0, u"\u00E9"},
      {"2-byte sequence", CP_UTF8, "a\xC3\xA9z", 4, kRoom, 3, 0, u"a\u00E9z"},
      {"3-byte sequence", CP_UTF8, "\xE2\x82\xAC", 3, kRoom, 1, 0, u"\u20AC"},
      {"4-byte sequence becomes a surrogate pair", CP_UTF8, "\xF0\x9F\x98\x80", 4, kRoom, 2, 0, u"\U0001F600"},
      {"highest code point", CP_UTF8, "\xF4\x8F\xBF\xBF", 4, kRoom, 2, 0, u"\U0010FFFF"},
      {"-1 converts and counts the terminator", CP_UTF8, "ab", -1, kRoom, 3, 0, u"ab\0"s},
      {"explicit length includes an embedded zero", CP_UTF8, "a\0b"s, 3, kRoom, 3, 0, u"a\0b"s},
      {"explicit length stops before the end", CP_UTF8, "abcdef", 2, kRoom, 2, 0, u"ab"},
      {"size query with -1", CP_UTF8, "a\xF0\x9F\x98\x80", -1, 0, 4, 0, u""},
      {"size query with length", CP_UTF8, "\xE2\x82\xAC\xE2\x82\xAC", 6, 0, 2, 0, u""},
      {"exact capacity fits", CP_UTF8, "abc", -1, 4, 4, 0, u"abc\0"s},
      {"one unit short", CP_UTF8, "abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, u""},
      {"no room for the second half of a pair", CP_UTF8, "\xF0\x9F\x98\x80", 4, 1, 0, ERROR_INSUFFICIENT_BUFFER, u""},
      {"stray continuation byte", CP_UTF8, "a\x80", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"lead byte without continuation", CP_UTF8, "\xC3z", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"sequence cut by the length", CP_UTF8, "\xE2\x82\xAC", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"sequence cut by the terminator", CP_UTF8, "\xE2\x82", -1, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"overlong 2-byte (C0 80)", CP_UTF8, "\xC0\x80", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"overlong 3-byte", CP_UTF8, "\xE0\x80\xAF", 3, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"overlong 4-byte", CP_UTF8, "\xF0\x8F\xBF\xBF", 4, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"encoded high surrogate", CP_UTF8, "\xED\xA0\x80", 3, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"encoded low surrogate", CP_UTF8, "\xED\xBF\xBF", 3, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"above U+10FFFF", CP_UTF8, "\xF4\x90\x80\x80", 4, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"byte that never starts a sequence", CP_UTF8, "\xFF", 1, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"invalid input wins over a size query", CP_UTF8, "\xC0\x80", 2, 0, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"other code pages are refused", 1252, "abc", 3, kRoom, 0, ERROR_INVALID_PARAMETER, u""},
      {"length 0", CP_UTF8, "abc", 0, kRoom, 0, ERROR_INVALID_PARAMETER, u""},
      {"length below -1", CP_UTF8, "abc", -2, kRoom, 0, ERROR_INVALID_PARAMETER, u""},
      {"negative capacity", CP_UTF8, "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, u""},
  };
  for (const auto& c : kCases) {
    char16_t buffer[kRoom + 1];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(kUntouched);
    // A negative capacity passes a null buffer as well. The std::string keeps a terminator after
    // its contents, which the rows with length -1 depend on.
    const int got =
        MultiByteToWideChar(c.codePage, 0, c.source.data(), c.length, c.capacity > 0 ? buffer : nullptr, c.capacity);
    EXPECT_EQ(got, c.want) << c.why;
    // The error column is compared only for failures; the 0 in successful rows is a filler, not a
    // claim that success clears the last error.
    if (c.want == 0) {
      EXPECT_EQ(GetLastError(), c.error) << c.why;
    } else if (c.capacity > 0) {
      // Building the string from the returned count, not up to the first zero, lets embedded zeros
      // and a converted terminator take part in the comparison.
      EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(got)), c.text) << c.why;
      EXPECT_EQ(buffer[got], u'#') << c.why << ": wrote past the result";
    }
  }
}

TEST(MultiByteToWideChar, RejectsMissingPointers) {
  char16_t buffer[4];
  SetLastError(kUntouched);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, buffer, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "null source";
  SetLastError(kUntouched);
  // A null buffer is accepted only together with capacity 0, as in the size queries above; with
  // capacity 4 it is an error.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "capacity without a buffer";
}

// Columns work as in ToWideCase with the units swapped: length counts UTF-16 units, while capacity
// and want count bytes.
struct ToNarrowCase {
  const char* why;
  UINT codePage;
  std::u16string source;
  int length;
  int capacity;
  int want;
  DWORD error;
  std::string text;
};

TEST(WideCharToMultiByte, ConvertsMeasuresAndRejects) {
  using namespace std::string_literals;
  // The size query adds 3 bytes for U+20AC, 4 for the surrogate pair and 1 for the terminator,
  // giving 8. U+20AC with capacity 2 fails as a whole instead of returning a partial sequence.
  // Cutting U+1F600 to length 1 leaves its high surrogate alone, which is as invalid as a
  // surrogate written on its own.
  const ToNarrowCase kCases[] = {
      {"ASCII", CP_UTF8, u"abc", 3, kRoom, 3, 0, "abc"},
      {"CP_ACP is UTF-8 too", CP_ACP, u"\u00E9", 1, kRoom, 2, 0, "\xC3\xA9"},
      {"2-byte output", CP_UTF8, u"a\u00E9", 2, kRoom, 3, 0, "a\xC3\xA9"},
      {"3-byte output", CP_UTF8, u"\u20AC", 1, kRoom, 3, 0, "\xE2\x82\xAC"},
      {"surrogate pair gives 4 bytes", CP_UTF8, u"\U0001F600", 2, kRoom, 4, 0, "\xF0\x9F\x98\x80"},
      {"-1 converts and counts the terminator", CP_UTF8, u"ab", -1, kRoom, 3, 0, "ab\0"s},
      {"size query", CP_UTF8, u"\u20AC\U0001F600", -1, 0, 8, 0, ""},
      {"exact capacity fits", CP_UTF8, u"\u20AC", -1, 4, 4, 0, "\xE2\x82\xAC\0"s},
      {"a multi-byte character does not fit", CP_UTF8, u"\u20AC", 1, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
      {"lone high surrogate at the end", CP_UTF8, u"a\xD83D", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"high surrogate before a non-surrogate", CP_UTF8, u"\xD83Dz", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"lone low surrogate", CP_UTF8, u"\xDE00", 1, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"pair in reverse order", CP_UTF8, u"\xDE00\xD83D", 2, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"pair cut by the length", CP_UTF8, u"\U0001F600", 1, kRoom, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"other code pages are refused", 437, u"abc", 3, kRoom, 0, ERROR_INVALID_PARAMETER, ""},
      {"length 0", CP_UTF8, u"abc", 0, kRoom, 0, ERROR_INVALID_PARAMETER, ""},
  };
  for (const auto& c : kCases) {
    char buffer[kRoom + 1];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    SetLastError(kUntouched);
    const int got = WideCharToMultiByte(c.codePage, 0, c.source.data(), c.length, c.capacity > 0 ? buffer : nullptr,
                                        c.capacity, nullptr, nullptr);
    EXPECT_EQ(got, c.want) << c.why;
    if (c.want == 0) {
      EXPECT_EQ(GetLastError(), c.error) << c.why;
    } else if (c.capacity > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), c.text) << c.why;
      EXPECT_EQ(buffer[got], '#') << c.why << ": wrote past the result";
    }
  }
}

TEST(WideCharToMultiByte, DefaultCharacterArguments) {
  char buffer[8];
  // Starts as TRUE so that the check below passes only if the call really stores FALSE.
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", -1, buffer, 8, "?", &used), 2);
  EXPECT_EQ(used, FALSE) << "UTF-8 never needs the default character";
  SetLastError(kUntouched);
  // The flag pointer alone is enough for a refusal here, as the default character is already null.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, buffer, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "CP_UTF8 takes no default character";
  SetLastError(kUntouched);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, buffer, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "null source";
}

TEST(TextConversion, EveryScalarValueSurvivesTheRoundTrip) {
  // Steps through all planes; the step is prime so the tails of ranges vary.
  for (char32_t point = 1; point <= 0x10FFFF; point += 97) {
    // Surrogates are not scalar values and have no valid UTF-8 form, so the conversion would
    // reject them.
    if (point >= 0xD800 && point <= 0xDFFF) continue;
    // Zero-filled with one spare unit: even a surrogate pair is followed by the terminator that
    // length -1 relies on.
    char16_t wide[3] = {};
    if (point < 0x10000) {
      wide[0] = static_cast<char16_t>(point);
    } else {
      // For U+1F600 the offset is 0xF600: its upper bits give 0xD800 + 0x3D = 0xD83D and its low
      // ten bits give 0xDC00 + 0x200 = 0xDE00.
      wide[0] = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      wide[1] = static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    }
    char narrow[8] = {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 8, nullptr, nullptr);
    ASSERT_GT(bytes, 0) << std::hex << static_cast<uint32_t>(point);
    char16_t back[3] = {};
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, narrow, -1, back, 3), 0) << std::hex << static_cast<uint32_t>(point);
    // Both strings are read up to their first zero, which is why the loop starts at 1: point 0
    // would compare two empty strings.
    ASSERT_EQ(std::u16string(back), std::u16string(wide)) << std::hex << static_cast<uint32_t>(point);
  }
}

TEST(TextConversion, LstrlenA) {
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrlenA(""), 0);
  EXPECT_EQ(lstrlenA("a\xC3\xA9"), 3) << "counts bytes";
}

TEST(StringFromGUID2, WritesTheRegistryForm) {
  const GUID someClass = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
  char16_t text[40];
  std::fill(std::begin(text), std::end(text), u'#');
  // The text form has 38 characters, braces and hyphens included, and the returned 39 counts the
  // terminator too. Indexes 0 to 38 are therefore written and index 39 must keep its '#'.
  EXPECT_EQ(StringFromGUID2(someClass, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}");
  EXPECT_EQ(text[39], u'#');

  EXPECT_EQ(StringFromGUID2(GUID_NULL, text, 39), 39) << "exactly enough room";
  EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(StringFromGUID2, TooSmallWritesNothing) {
  char16_t text[39];
  std::fill(std::begin(text), std::end(text), u'#');
  // 38 units would hold the characters but not the terminator, so the call refuses instead of
  // cutting the text short.
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, 38), 0);
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, 0), 0);
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, nullptr, 39), 0);
  for (char16_t unit : text) ASSERT_EQ(unit, u'#');
}

struct GuidTextCase {
  const char* why;
  const char* text;
  bool registryForm;  // PlatformGuidFromString takes it
  bool typedForm;     // PlatformGuidFromTypedString takes it
};

// Both readers give the same GUID wherever they accept a text, and leave the
// output alone wherever they refuse one.
TEST(PlatformGuidFromString, ReadsTheRegistryFormAndTheTypedForm) {
  const GUID someClass = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
  const GuidTextCase kCases[] = {
      {"the registry form", "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", true, true},
      {"hex digits of either case", "{0173eef5-1fde-479c-9F24-34c3Cb0b3243}", true, true},
      {"braces left out, as a user may type it", "0173eef5-1fde-479c-9f24-34c3cb0b3243", false, true},
      {"empty", "", false, false},
      {"braces alone", "{}", false, false},
      {"a digit short, no braces", "0173EEF5-1FDE-479C-9F24-34C3CB0B324", false, false},
      {"a digit short, in braces", "{0173EEF5-1FDE-479C-9F24-34C3CB0B324}", false, false},
      {"no closing brace", "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243", false, false},
      {"no opening brace", "0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", false, false},
      {"a separator that is no dash", "0173EEF5+1FDE-479C-9F24-34C3CB0B3243", false, false},
      {"a dash out of place", "{0173EEF51-FDE-479C-9F24-34C3CB0B3243}", false, false},
      {"no dashes, same length", "{0173EEF501FDE0479C09F24034C3CB0B3243}", false, false},
      {"a letter that is no hex digit", "0173EEF5-1FDE-479C-9F24-34C3CB0B324G", false, false},
      {"a letter that is no hex digit, braced", "{0173EEF5-1FDE-479C-9F24-34C3CB0B324G}", false, false},
      {"something after the braces", "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}x", false, false},
      {"a space before", " {0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", false, false},
      {"doubled braces", "{{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}}", false, false},
  };
  const GUID untouched = {0xDEADBEEF, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const GuidTextCase& c : kCases) {
    SCOPED_TRACE(c.why);
    GUID read = untouched;
    EXPECT_EQ(PlatformGuidFromString(c.text, &read) != FALSE, c.registryForm) << c.text;
    EXPECT_EQ(read, c.registryForm ? someClass : untouched) << c.text;
    read = untouched;
    EXPECT_EQ(PlatformGuidFromTypedString(c.text, &read) != FALSE, c.typedForm) << c.text;
    EXPECT_EQ(read, c.typedForm ? someClass : untouched) << c.text;
  }
}

TEST(PlatformGuidFromString, ReadsWhatStringFromGUID2Writes) {
  const GUID kGuids[] = {
      GUID_NULL, IID_IUnknown, {0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}}};
  for (const GUID& guid : kGuids) {
    char16_t wide[39];
    ASSERT_EQ(StringFromGUID2(guid, wide, 39), 39);
    char text[39];
    for (int i = 0; i < 39; ++i) text[i] = static_cast<char>(wide[i]);
    GUID read{};
    ASSERT_TRUE(PlatformGuidFromString(text, &read)) << text;
    EXPECT_EQ(read, guid) << text;
  }
}

struct NarrowGuidCase {
  const char* why;
  GUID guid;
  const char* text;
};

// The narrow text is the registry form, the one the key names of every
// layer use, and reads back to the same GUID.
TEST(GuidText, WritesTheRegistryFormThatReadsBack) {
  const NarrowGuidCase kCases[] = {
      {"digits and letters",
       {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}},
       "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}"},
      {"leading zeros kept", GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {"every bit set, upper case",
       {0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const NarrowGuidCase& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = platform::GuidText(c.guid);
    EXPECT_EQ(text, c.text);
    GUID read{};
    ASSERT_TRUE(PlatformGuidFromString(text.c_str(), &read)) << text;
    EXPECT_EQ(read, c.guid);
  }
}

TEST(PlatformGuidFromString, RefusesNullPointers) {
  GUID read{};
  EXPECT_FALSE(PlatformGuidFromString(nullptr, &read));
  EXPECT_FALSE(PlatformGuidFromTypedString(nullptr, &read));
  EXPECT_FALSE(PlatformGuidFromString("{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", nullptr));
  EXPECT_FALSE(PlatformGuidFromTypedString("0173EEF5-1FDE-479C-9F24-34C3CB0B3243", nullptr));
}

}  // namespace
