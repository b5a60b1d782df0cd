// Text conversion between the "ANSI" code page, which is UTF-8 here, and
// UTF-16.
#include <cstring>
#include <limits>

#include "entry_guard.h"
#include "platform/kernel_api.h"
#include "strings_unicode.h"

namespace {

using platform_text::kInvalid;

bool IsUtf8CodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_UTF8;
}

// The checks both directions share: a known code page, a source, a length of
// -1 (terminated) or more than 0, and a buffer wherever a capacity is given.
bool ArgumentsValid(UINT codePage, const void* source, int sourceLength, const void* target, int targetCapacity) {
  return IsUtf8CodePage(codePage) && source != nullptr && (sourceLength == -1 || sourceLength > 0) &&
         targetCapacity >= 0 && (targetCapacity == 0 || target != nullptr);
}

template <class Unit>
size_t TerminatedLength(const Unit* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length + 1;  // the terminator is converted and counted
}

// The conversion both directions share. It measures the whole source first,
// so a malformed source is always reported as such and a too small buffer is
// only written after the source has been found valid.
template <class From, class To, class Decode, class Count, class Encode>
int Convert(const From* source, int sourceLength, To* target, int targetCapacity, Decode decode, Count count,
            Encode encode) {
  const size_t length = sourceLength == -1 ? TerminatedLength(source) : static_cast<size_t>(sourceLength);
  size_t needed = 0;
  for (size_t at = 0; at < length;) {
    const char32_t point = decode(source, length, &at);
    if (point == kInvalid) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    needed += count(point);
  }
  if (needed > static_cast<size_t>(std::numeric_limits<int>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (targetCapacity == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(targetCapacity)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  To* out = target;
  for (size_t at = 0; at < length;) {
    const char32_t point = decode(source, length, &at);
    encode(point, out);
    out += count(point);
  }
  return static_cast<int>(needed);
}

}  // namespace

// Every malformed sequence fails the call with ERROR_NO_UNICODE_TRANSLATION,
// with or without MB_ERR_INVALID_CHARS: nothing is silently replaced.
PE_PLATFORM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD /*flags*/, LPCSTR source, int sourceLength,
                                               LPWSTR target, int targetCapacity) {
  return platform::GuardLastError(0, [&] {
    if (!ArgumentsValid(codePage, source, sourceLength, target, targetCapacity)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return Convert(reinterpret_cast<const unsigned char*>(source), sourceLength, target, targetCapacity,
                   platform_text::DecodeUtf8, platform_text::Utf16Units, platform_text::EncodeUtf16);
  });
}

// UTF-8 can express every code point, so a default character is never used.
// As on Win32, CP_UTF8 takes no default character arguments at all.
PE_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR source, int sourceLength,
                                               LPSTR target, int targetCapacity, LPCSTR defaultChar,
                                               BOOL* usedDefaultChar) {
  return platform::GuardLastError(0, [&] {
    if (!ArgumentsValid(codePage, source, sourceLength, target, targetCapacity) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const int written = Convert(source, sourceLength, target, targetCapacity, platform_text::DecodeUtf16,
                                platform_text::Utf8Units, platform_text::EncodeUtf8);
    if (written != 0 && usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    return written;
  });
}

PE_PLATFORM_API int WINAPI lstrlenA(LPCSTR text) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  return length > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                       : static_cast<int>(length);
}
