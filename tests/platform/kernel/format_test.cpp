// wsprintfA: each conversion, flags and width, and the 1024-byte limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com_api.h"
#include "platform/kernel_api.h"

namespace {

// The limit counts the terminating zero: the longest result is 1023 bytes, with the zero at index
// 1023.
constexpr size_t kLimit = 1024;
// Room beyond the limit, to see that nothing is written there.
constexpr size_t kBuffer = kLimit + 64;

// One table row, used by both tables below. A variable argument list cannot be stored in a table,
// so each row carries a whole call. print is a plain function pointer, which means the lambdas can
// capture nothing. Rows of the cutting test leave want null, because there only the length counts.
struct Case {
  const char* why;
  const char* want;
  int (*print)(char* buffer);
};

// Each row checks both results of a call, the text in the buffer and the returned length.
TEST(wsprintfA, Conversions) {
  // Static, so that a lambda without captures can still name it.
  static const char16_t kClsidText[] = u"{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
  // Expected texts are UTF-8 bytes, and widths count those bytes. With "[%3ls]" the one accented
  // letter takes two bytes, so a single space is added. With "[%6.3d]" and -7 the precision gives
  // 007, the sign makes it -007, and two spaces fill the width of 6.
  const Case kCases[] = {
      {"plain text", "abc", [](char* b) { return wsprintfA(b, "abc"); }},
      {"%s", "<ab>", [](char* b) { return wsprintfA(b, "<%s>", "ab"); }},
      {"%hs is narrow", "ab", [](char* b) { return wsprintfA(b, "%hs", "ab"); }},
      {"%ls converts to UTF-8", "x\xC3\xA9\xF0\x9F\x98\x80",
       [](char* b) { return wsprintfA(b, "%ls", u"x\u00E9\U0001F600"); }},
      {"%S is wide", "wide", [](char* b) { return wsprintfA(b, "%S", u"wide"); }},
      {"null %s", "(null)", [](char* b) { return wsprintfA(b, "%s", static_cast<const char*>(nullptr)); }},
      {"null %ls", "(null)", [](char* b) { return wsprintfA(b, "%ls", static_cast<const char16_t*>(nullptr)); }},
      {"a lone surrogate in %ls becomes ?", "a?b",
       [](char* b) {
         // The literal is in two pieces because a hex escape runs on through every hex digit:
         // written as one, the b would become part of the escape.
         return wsprintfA(b, "%ls",
                          u"a\xD800"
                          u"b");
       }},
      {"registry key path", "CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}",
       [](char* b) { return wsprintfA(b, "CLSID\\%ls", kClsidText); }},
      {"%d negative", "-42", [](char* b) { return wsprintfA(b, "%d", -42); }},
      {"%i", "7", [](char* b) { return wsprintfA(b, "%i", 7); }},
      {"%d of INT32_MIN", "-2147483648", [](char* b) { return wsprintfA(b, "%d", INT32_MIN); }},
      {"%u of the top value", "4294967295", [](char* b) { return wsprintfA(b, "%u", 0xFFFFFFFFu); }},
      {"%x", "beef", [](char* b) { return wsprintfA(b, "%x", 0xBEEFu); }},
      {"%X", "BEEF", [](char* b) { return wsprintfA(b, "%X", 0xBEEFu); }},
      {"%#x", "0x1f", [](char* b) { return wsprintfA(b, "%#x", 0x1Fu); }},
      {"%08lX of a 32-bit value", "0000ABCD",
       [](char* b) { return wsprintfA(b, "%08lX", static_cast<DWORD>(0xABCD)); }},
      {"%08lX of an HRESULT", "80004005", [](char* b) { return wsprintfA(b, "%08lX", E_FAIL); }},
      {"%ld is 32 bits", "-1", [](char* b) { return wsprintfA(b, "%ld", static_cast<LONG>(-1)); }},
      {"%lu is 32 bits", "4294967295", [](char* b) { return wsprintfA(b, "%lu", static_cast<DWORD>(0xFFFFFFFF)); }},
      {"%hd is 16 bits", "-1", [](char* b) { return wsprintfA(b, "%hd", 0xFFFF); }},
      {"%I64d", "-9000000000", [](char* b) { return wsprintfA(b, "%I64d", static_cast<LONGLONG>(-9000000000LL)); }},
      {"%I64X", "123456789ABCDEF0",
       [](char* b) { return wsprintfA(b, "%I64X", static_cast<ULONGLONG>(0x123456789ABCDEF0ULL)); }},
      {"%c", "[A]", [](char* b) { return wsprintfA(b, "[%c]", 'A'); }},
      {"%lc is wide", "\xE2\x82\xAC", [](char* b) { return wsprintfA(b, "%lc", static_cast<int>(u'\u20AC')); }},
      {"%%", "100%", [](char* b) { return wsprintfA(b, "100%%"); }},
      {"an unknown conversion prints itself", "y", [](char* b) { return wsprintfA(b, "%y"); }},
      {"a trailing % is dropped", "a", [](char* b) { return wsprintfA(b, "a%"); }},
      {"width pads on the left", "[   42]", [](char* b) { return wsprintfA(b, "[%5d]", 42); }},
      {"'-' pads on the right", "[42   ]", [](char* b) { return wsprintfA(b, "[%-5d]", 42); }},
      {"'0' pads with zeros after the sign", "[-0042]", [](char* b) { return wsprintfA(b, "[%05d]", -42); }},
      {"'-' wins over '0'", "[7  ]", [](char* b) { return wsprintfA(b, "[%-03d]", 7); }},
      {"width on a string", "[  ab]", [](char* b) { return wsprintfA(b, "[%4s]", "ab"); }},
      {"'-' width on a string", "[ab  ]", [](char* b) { return wsprintfA(b, "[%-4s]", "ab"); }},
      {"width on a wide string counts bytes", "[ \xC3\xA9]", [](char* b) { return wsprintfA(b, "[%3ls]", u"\u00E9"); }},
      {"precision is a minimum of digits", "[  -007]", [](char* b) { return wsprintfA(b, "[%6.3d]", -7); }},
      {"a long precision", "00000000000000000000000000000000000000001",
       [](char* b) { return wsprintfA(b, "%.41u", 1u); }},
      {"precision caps a string", "abc", [](char* b) { return wsprintfA(b, "%.3s", "abcdef"); }},
      {"a narrower width does not cut", "12345", [](char* b) { return wsprintfA(b, "%2d", 12345); }},
      {"several arguments in order", "a=1 b=ff c=x",
       [](char* b) { return wsprintfA(b, "a=%d b=%x c=%s", 1, 0xFFu, "x"); }},
  };
  for (const auto& c : kCases) {
    char buffer[kBuffer];
    // Filled anew for each row, so a zero left by an earlier row cannot stand in for a terminator
    // that was not written.
    std::memset(buffer, '#', sizeof buffer);
    const int got = c.print(buffer);
    EXPECT_STREQ(buffer, c.want) << c.why;
    // The returned length is in bytes and leaves out the terminator; the euro sign alone returns
    // 3.
    EXPECT_EQ(got, static_cast<int>(std::strlen(c.want))) << c.why;
  }
}

// Output is cut, not refused: the call still returns the length it kept and still terminates the
// text.
TEST(wsprintfA, CutsLongOutputAt1024BytesWithTheTerminator) {
  // The temporary strings live until the end of the full expression, so their c_str() stays valid
  // for the whole call.
  const Case kCases[] = {
      {"a long string argument", nullptr, [](char* b) { return wsprintfA(b, "%s", std::string(3000, 'x').c_str()); }},
      {"a huge width", nullptr, [](char* b) { return wsprintfA(b, "%5000d", 1); }},
      {"a long format", nullptr, [](char* b) { return wsprintfA(b, std::string(2000, 'y').c_str()); }},
  };
  for (const auto& c : kCases) {
    char buffer[kBuffer];
    std::memset(buffer, '#', sizeof buffer);
    const int got = c.print(buffer);
    EXPECT_EQ(got, static_cast<int>(kLimit - 1)) << c.why;
    EXPECT_EQ(buffer[kLimit - 1], '\0') << c.why;
    EXPECT_EQ(std::strlen(buffer), kLimit - 1) << c.why;
    // Index 1024 is the first byte outside the limit and must still hold the fill.
    EXPECT_EQ(buffer[kLimit], '#') << c.why << ": wrote past the limit";
  }

  // 511 two-byte characters fill 1022 bytes; the next would be cut in half,
  // so it is left out whole.
  char buffer[kBuffer];
  std::memset(buffer, '#', sizeof buffer);
  // 1023 bytes are available and each character takes two, so 511 characters fit and one byte
  // stays unused: the result is 1022, not 1023.
  EXPECT_EQ(wsprintfA(buffer, "%ls", std::u16string(2000, u'\u00E9').c_str()), static_cast<int>(kLimit - 2));
  std::string pairs;
  for (int i = 0; i < 511; ++i) pairs += "\xC3\xA9";
  EXPECT_EQ(std::string(buffer), pairs);
  // The x would fit into the one unused byte. It must stay out all the same, so that the output is
  // a true beginning of the full text with no gap in it.
  EXPECT_EQ(wsprintfA(buffer, "%ls%s", std::u16string(2000, u'\u00E9').c_str(), "x"), static_cast<int>(kLimit - 2))
      << "nothing after a dropped character";
  // 1023 bytes plus the terminator fill the limit exactly, so nothing may be cut here.
  const std::string exact(kLimit - 1, 'z');
  EXPECT_EQ(wsprintfA(buffer, "%s", exact.c_str()), static_cast<int>(kLimit - 1)) << "exactly the limit fits";
  EXPECT_EQ(std::string(buffer), exact);
}

// Narrow text is cut on a character boundary too: a UTF-8 sequence that
// the limit would split is left out whole, so the result always converts.
TEST(wsprintfA, CutsNarrowTextOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  // The text to print is head, then last, then a tail; fits says whether last is still expected in
  // the output.
  struct CutCase {
    const char* why;
    std::string head;  // what fits before the last character
    std::string last;  // the character at the limit
    bool asArgument;   // through %s, else as literal text of the format
    bool fits;
  };
  // The head's length sets the room left of the 1023 bytes. A head of 1022 leaves one byte, too
  // few for any multi-byte character. A head of 1020 leaves three: the euro sign fits, the
  // four-byte character does not. A head of 1019 leaves four, and that one fits as well.
  const CutCase kCases[] = {
      {"%s: two bytes split", std::string(kLimit - 2, 'a'), "\xC3\xA9", true, false},
      {"%s: three bytes split after one", std::string(kLimit - 2, 'a'), euro, true, false},
      {"%s: three bytes split after two", std::string(kLimit - 3, 'a'), euro, true, false},
      {"%s: four bytes split", std::string(kLimit - 4, 'a'), smile, true, false},
      {"%s: four bytes end exactly at the limit", std::string(kLimit - 5, 'a'), smile, true, true},
      {"literal: two bytes split", std::string(kLimit - 2, 'b'), "\xC3\xA9", false, false},
      {"literal: four bytes split after three", std::string(kLimit - 4, 'b'), smile, false, false},
      {"literal: three bytes end exactly at the limit", std::string(kLimit - 4, 'b'), euro, false, true},
  };
  for (const CutCase& c : kCases) {
    char buffer[kBuffer];
    std::memset(buffer, '#', sizeof buffer);
    // The tail makes the text too long in every row, including those where last fits. Where last
    // is dropped, it also shows that no later byte slips into the room left over.
    const std::string text = c.head + c.last + "tail";
    // The text holds no percent sign, so as a format it is printed literally.
    const int got = c.asArgument ? wsprintfA(buffer, "%s", text.c_str()) : wsprintfA(buffer, text.c_str());
    const std::string want = c.fits ? c.head + c.last : c.head;
    EXPECT_EQ(got, static_cast<int>(want.size())) << c.why;
    // A plain comparison, so a failure does not print two strings of a thousand bytes.
    EXPECT_TRUE(std::string(buffer) == want) << c.why << ": wrong bytes kept";
    EXPECT_EQ(buffer[kLimit], '#') << c.why << ": wrote past the limit";
    // With MB_ERR_INVALID_CHARS the conversion returns 0 for a broken sequence. The length -1
    // means up to the terminator, and the null output only asks for the size needed.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, buffer, -1, nullptr, 0);
    EXPECT_GT(units, 0) << c.why << ": the result is no longer UTF-8";
  }

  // Bytes that are not UTF-8 at all are narrow text of another code page and
  // go out byte for byte up to the limit, as before.
  char buffer[kBuffer];
  // 0xE9 opens a three-byte sequence in UTF-8, but another 0xE9 cannot continue it, so this is no
  // split character. After 1022 letters one byte is left, and the first 0xE9 takes it.
  const std::string latin = std::string(kLimit - 2, 'c') + "\xE9\xE9\xE9";
  EXPECT_EQ(wsprintfA(buffer, "%s", latin.c_str()), static_cast<int>(kLimit - 1));
  EXPECT_EQ(std::string(buffer), latin.substr(0, kLimit - 1));
}

}  // namespace
