// The module's class table and the filter registration record that a class
// may carry.
#pragma once

#include "com/com_object_base.h"
#include "runtime/dshow_types.h"

// What self-registration hands to the filter mapper for one filter class.
struct FilterSetupRecord {
  const CLSID* classId;
  LPCWSTR name;
  DWORD merit;
  UINT pinCount;
  const REGFILTERPINS* pins;  // pinCount records, passed to the mapper as they stand
};

// Builds a new object of a class with reference count 0, or returns null. It
// may store a failure code through `result`, which holds S_OK on entry.
using CreateFunction = ComObjectBase* (*)(IUnknown* outer, HRESULT* result);
// Called with TRUE at module load and FALSE at unload, with the row's CLSID.
using InitHookFunction = void (*)(BOOL loading, const CLSID* classId);

// One row of the class table.
struct FactoryEntry {
  LPCWSTR name;
  const CLSID* classId;
  CreateFunction create;
  InitHookFunction initHook;             // or null
  const FilterSetupRecord* setupRecord;  // or null
};

// Constant data, fixed when the module is built and read without a lock.
struct FactoryTable {
  const FactoryEntry* entries;
  int32_t count;
};

// The module's one table; the module's classes define it.
extern const FactoryTable ModuleFactoryTable;
