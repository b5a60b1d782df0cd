// Clang thread-safety attributes; they compile to nothing elsewhere. The
// platform layer defines them for every layer.
#pragma once

#include "platform/thread_annotations.h"
