// The runtime's short critical sections use the platform's annotated mutex
// and its guard (AnnotatedMutex, MutexGuard).
#pragma once

#include "platform/annotated_mutex.h"
