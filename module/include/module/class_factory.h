// The class factory that DllGetClassObject hands out, and the module-wide
// counters that decide whether the module may be unloaded.
#pragma once

#include "com/reference_count.h"
#include "module/factory_table.h"

// LockServer(TRUE) calls minus LockServer(FALSE) calls; atomic (interlocked
// operations only). It has no lower bound; a value below 0 holds nothing.
extern LONG volatile ServerLockCount;

// Creates objects of one row of a class table. Not aggregatable and not a
// ComObjectBase: its one count is its own. Any thread may call it.
class ClassFactory : public IClassFactory, public CountedObject {
 public:
  // `row` is constant table data and outlives the factory. The count starts
  // at 0; DllGetClassObject takes the first reference.
  explicit ClassFactory(const FactoryEntry* row) : entry(row) {}
  virtual ~ClassFactory() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // An owner may only ask for IID_IUnknown (it keeps the inner unknown).
  // The new object's first reference is taken and given back around the
  // query, so a failed query destroys it.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  const FactoryEntry* const entry;
  ReferenceCount referenceCount{0};
};

// DllGetClassObject for `table`: E_NOINTERFACE unless riid is IID_IUnknown
// or IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE for a CLSID not in the
// table, E_OUTOFMEMORY (null stored) when no factory can be allocated. On
// success *out holds one reference for the caller.
[[nodiscard]] HRESULT GetClassObjectFromTable(const FactoryTable& table, REFCLSID classId, REFIID riid, void** out);

// DllCanUnloadNow: S_FALSE while a server lock is held (count above 0) or any
// CountedObject exists, else S_OK.
[[nodiscard]] HRESULT CanUnloadModule();

// Calls every row's initHook, in order, with `loading` and the row's CLSID.
void RunInitHooksOfTable(const FactoryTable& table, BOOL loading);
