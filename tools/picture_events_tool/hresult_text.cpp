/*
 * Turns HRESULTs, GUIDs and wide strings into text for messages, and reads GUID text back. HRESULT
 * names come from a linear search of a fixed table, with a generic word for codes outside it.
 * GUIDs are written and parsed in the same digit order, so what GuidText produces, ParseGuid turns
 * back into an equal GUID. No state is kept between calls.
 */
#include "picture_events_tool/hresult_text.h"

#include <fmt/core.h>

#include <cstdio>
#include <iterator>

#include "platform/com_api.h"
#include "platform/kernel_api.h"

namespace picture_events_tool {
namespace {

struct Named {
  uint32_t value;
  const char* name;
};

// Values are unsigned because failure codes have the top bit set; HresultName casts the signed
// HRESULT to match. Success codes are listed too, so finding a name does not mean failure.
const Named kNames[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {0x00040103, "VFW_S_NO_MORE_ITEMS"},
    {0x00040237, "VFW_S_STATE_INTERMEDIATE"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004003, "E_POINTER"},
    {0x80004004, "E_ABORT"},
    {0x80004005, "E_FAIL"},
    {0x8000FFFF, "E_UNEXPECTED"},
    {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x8007007E, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
    {0x8007007F, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
    {0x800700C1, "HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)"},
    {0x800700DF, "HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)"},
    {0x800703F7, "HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)"},
    {0x800703F8, "HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED)"},
    {0x80040110, "CLASS_E_NOAGGREGATION"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x800401F0, "CO_E_NOTINITIALIZED"},
    {0x80040200, "VFW_E_INVALIDMEDIATYPE"},
    {0x80040204, "VFW_E_ALREADY_CONNECTED"},
    {0x80040207, "VFW_E_NO_ACCEPTABLE_TYPES"},
    {0x80040209, "VFW_E_NOT_CONNECTED"},
    {0x8004020A, "VFW_E_NO_ALLOCATOR"},
    {0x8004020B, "VFW_E_RUNTIME_ERROR"},
    {0x80040211, "VFW_E_NOT_COMMITTED"},
    {0x80040217, "VFW_E_CANNOT_CONNECT"},
    {0x80040227, "VFW_E_WRONG_STATE"},
    {0x8004022A, "VFW_E_TYPE_NOT_ACCEPTED"},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char* HresultName(HRESULT hr) {
  for (const Named& named : kNames) {
    if (named.value == static_cast<uint32_t>(hr)) return named.name;
  }
  return "HRESULT";
}

std::string HresultText(HRESULT hr) {
  // Without the cast a failure code would be formatted as a negative number. E_FAIL gives "E_FAIL
  // (0x80004005)".
  return fmt::format("{} (0x{:08X})", HresultName(hr), static_cast<uint32_t>(hr));
}

std::string GuidText(const GUID& guid) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", guid.Data1,
                     guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                     guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// Writes to guid only after the whole text has been checked, so a false result leaves the caller's
// value untouched.
bool ParseGuid(const std::string& text, GUID& guid) {
  std::string body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  // The length test also bounds the loop: 36 characters less 4 dashes are 32 digits, which fill
  // bytes exactly.
  if (body.size() != 36) return false;
  uint8_t bytes[16];
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != '-') return false;
      continue;
    }
    const int value = HexDigit(body[i]);
    if (value < 0) return false;
    // An even digit starts a byte and an odd one completes it: "7F" stores 0x70, then 0x70 | 0x0F
    // = 0x7F.
    if (digit % 2 == 0) {
      bytes[digit / 2] = static_cast<uint8_t>(value << 4);
    } else {
      bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | value);
    }
    ++digit;
  }
  // Assembled by shifts, so the result does not depend on the host's byte order: "12345678" gives
  // 0x12345678. The casts keep a first byte of 0x80 or more from overflowing a signed int.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return true;
}

std::string Narrow(const WCHAR* text) {
  if (text == nullptr) return std::string();
  // Passing -1 counts the terminator, so "abc" yields 4 and an empty string 1; zero means the
  // conversion failed.
  const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string("?");
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), length, nullptr, nullptr);
  // Drops the terminator that the second call wrote into the string.
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

}  // namespace picture_events_tool
