#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/plain_lock.h"

namespace platform {
namespace {

struct Sink {
  PlainLock sinkLock;
  PlatformDiagnosticSink function GUARDED_BY(sinkLock) = nullptr;
  void* context GUARDED_BY(sinkLock) = nullptr;
};

// Never destroyed: a diagnostic may come while static objects go.
Sink& TheSink() {
  static Sink* const kSink = new Sink();
  return *kSink;
}

}  // namespace

void ReportDiagnostic(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (written < 0) return;
  const size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
  Sink& sink = TheSink();
  ScopedPlainLock guard(sink.sinkLock);
  if (sink.function != nullptr) {
    sink.function(line, sink.context);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

}  // namespace platform

PE_PLATFORM_API void WINAPI SetPlatformDiagnosticSink(PlatformDiagnosticSink sink, void* context) {
  platform::Sink& target = platform::TheSink();
  ScopedPlainLock guard(target.sinkLock);
  target.function = sink;
  target.context = context;
}
