// Where the platform layer's diagnostics go: the lines that say why a call
// failed beyond its error code (a registry file that cannot be read, and at
// which line). Each is one line without its newline. They go to stderr
// unless the host hands them to a sink of its own (the GStreamer plugin
// writes them to its debug log), so that a host without a terminal still
// learns of them.
#pragma once

#include "platform/win_types.h"

// Receives one diagnostic line; may be called on any thread, at most one
// call at a time.
typedef void (*PlatformDiagnosticSink)(const char* line, void* context);

// Sends every later diagnostic to `sink` with `context`; a null sink goes
// back to stderr.
PE_PLATFORM_API void WINAPI SetPlatformDiagnosticSink(PlatformDiagnosticSink sink, void* context);
