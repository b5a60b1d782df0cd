/*
 * Writes a message and aborts, or just returns when NDEBUG is defined.
 */
#include "com/reference_count.h"

#include <cstdio>
#include <cstdlib>

void ReportUnmatchedRelease() {
#ifndef NDEBUG
  std::fputs("Release without a matching AddRef: the caller released a reference it never held\n", stderr);
  std::abort();
#endif
}
