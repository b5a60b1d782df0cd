#include "module/class_factory.h"

#include <new>

#include "com/interface_guard.h"

LONG volatile ServerLockCount = 0;

HRESULT ClassFactory::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *out = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG ClassFactory::AddRef() {
  return referenceCount.Add();
}

ULONG ClassFactory::Release() {
  ULONG remaining = 0;
  if (referenceCount.Drop(&remaining)) delete this;
  return remaining;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // An aggregating owner keeps the inner unknown; any other interface would
  // give it a pointer that counts on itself.
  if (outer != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;

  HRESULT result = S_OK;
  ComObjectBase* object = nullptr;
  // A creation function that lets an exception escape (an allocation
  // failure, above all) is reported as what it is rather than crossing
  // this interface.
  const HRESULT created = GuardInterfaceCall([&]() -> HRESULT {
    object = entry->create(outer, &result);
    return S_OK;
  });
  if (FAILED(created)) return created;
  if (object == nullptr) return FAILED(result) ? result : E_OUTOFMEMORY;
  if (FAILED(result)) {
    delete object;
    return result;
  }
  // The object starts at count 0: hold it for the query, so that a failed
  // query destroys it and a successful one leaves exactly the caller's
  // reference.
  object->InnerAddRef();
  const HRESULT queried = object->InnerQueryInterface(riid, out);
  object->InnerRelease();
  return queried;
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock != FALSE) {
    InterlockedIncrement(&ServerLockCount);
  } else {
    InterlockedDecrement(&ServerLockCount);
  }
  return S_OK;
}

HRESULT GetClassObjectFromTable(const FactoryTable& table, REFCLSID classId, REFIID riid, void** out) {
  // Null is refused first: nothing can be handed out through it.
  if (out == nullptr) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  const FactoryEntry* row = nullptr;
  for (int32_t i = 0; i < table.count; ++i) {
    if (*table.entries[i].classId == classId) {
      row = &table.entries[i];
      break;
    }
  }
  if (row == nullptr) return CLASS_E_CLASSNOTAVAILABLE;

  ClassFactory* factory = new (std::nothrow) ClassFactory(row);
  *out = static_cast<IClassFactory*>(factory);
  if (factory == nullptr) return E_OUTOFMEMORY;
  // On success *out holds the factory's first reference, for the caller.
  factory->AddRef();
  return S_OK;
}

HRESULT CanUnloadModule() {
  // Atomic reads: both counters change under other threads' interlocked calls.
  const LONG locks = __atomic_load_n(&ServerLockCount, __ATOMIC_SEQ_CST);
  const LONG objects = __atomic_load_n(&ActiveObjectCount, __ATOMIC_SEQ_CST);
  return (locks > 0 || objects != 0) ? S_FALSE : S_OK;
}

void RunInitHooksOfTable(const FactoryTable& table, BOOL loading) {
  for (int32_t i = 0; i < table.count; ++i) {
    const FactoryEntry& row = table.entries[i];
    if (row.initHook != nullptr) row.initHook(loading, row.classId);
  }
}
