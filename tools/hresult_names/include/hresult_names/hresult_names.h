// The names of the HRESULTs a host of filters meets, for messages: one table
// that the program and the GStreamer plugin share.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace hresult_names {

// "E_POINTER", "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", ...; "HRESULT" for
// a value the table does not know.
const char* Name(HRESULT hr);

// The name and the value: "E_POINTER (0x80004003)".
std::string Text(HRESULT hr);

}  // namespace hresult_names
