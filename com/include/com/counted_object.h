// Module-wide counting of live objects, which decides whether the module may
// be unloaded.
#pragma once

#include "platform/kernel_api.h"

// Number of CountedObject instances constructed and not yet destroyed.
// Changed only by InterlockedIncrement and InterlockedDecrement (atomic); read
// by DllCanUnloadNow alone.
extern LONG volatile ActiveObjectCount;

// A stateless base whose life adds one to ActiveObjectCount, so the module
// stays loaded while any class factory, filter or pin exists.
class CountedObject {
 public:
  CountedObject() { InterlockedIncrement(&ActiveObjectCount); }
  ~CountedObject() { InterlockedDecrement(&ActiveObjectCount); }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;
};
