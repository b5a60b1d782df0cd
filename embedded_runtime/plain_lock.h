// The runtime's short critical sections use the platform's plain lock
// and its guard (PlainLock, ScopedPlainLock).
#pragma once

#include "platform/plain_lock.h"
