/*
 * Turns an HRESULT into text for messages by a linear search of one constant table. Name gives the
 * symbol, or a fixed word when the table lacks the value, and Text adds the hexadecimal value to
 * whatever Name gave, so an unlisted code can still be told apart. The table is never written, so
 * calls need no lock.
 */
#include "hresult_names/hresult_names.h"

#include <cstdint>
#include <cstdio>

namespace hresult_names {
namespace {

struct Named {
  // Unsigned, because a failure code such as 0x80004005 has its top bit set and would be a
  // narrowing error in a signed 32-bit field.
  uint32_t value;
  const char* name;
};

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

}  // namespace

// The result points to a string literal: it stays valid for the whole run and must not be freed.
const char* Name(HRESULT hr) {
  for (const Named& named : kNames) {
    if (named.value == static_cast<uint32_t>(hr)) return named.name;
  }
  return "HRESULT";
}

std::string Text(HRESULT hr) {
  // The text takes 11 bytes with its terminator: "0x", eight digits and the null.
  char value[16];
  std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(hr));
  return std::string(Name(hr)) + " (" + value + ")";
}

}  // namespace hresult_names
