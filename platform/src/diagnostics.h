// The platform layer's own side of its diagnostics (platform/diagnostics.h).
#pragma once

namespace platform {

// printf-style; one line, a trailing newline is dropped. To the host's sink
// or to stderr.
void ReportDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
