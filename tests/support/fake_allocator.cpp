/*
 * Answers allocator calls from preset results while logging each one, and lets COM activation
 * reach the same object. Calls are recorded before arguments or state are checked, so refused
 * calls leave a trace too. Commit and Decommit flip the flag that SetProperties and GetBuffer
 * test. The class object lends its product through QueryInterface, which adds the caller's
 * reference.
 */
#include "tests/support/fake_allocator.h"

HRESULT FakeAllocator::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IMemAllocator) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IMemAllocator*>(this);
  AddRef();
  return S_OK;
}

void FakeAllocator::Record(const char* method) {
  if (log != nullptr) log->push_back(name + " " + method);
}

HRESULT FakeAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  Record("SetProperties");
  if (request == nullptr || actual == nullptr) return E_POINTER;
  // Stored before the committed check, so refused requests are kept as well; null arguments are
  // not.
  requests.push_back(*request);
  if (committed) return VFW_E_ALREADY_COMMITTED;
  if (FAILED(setPropertiesResult)) return setPropertiesResult;
  properties = grant ? *grant : *request;
  *actual = properties;
  return setPropertiesResult;
}

HRESULT FakeAllocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  Record("GetProperties");
  if (out == nullptr) return E_POINTER;
  *out = properties;
  return S_OK;
}

HRESULT FakeAllocator::Commit() {
  Record("Commit");
  ++commits;
  if (SUCCEEDED(commitResult)) committed = true;
  return commitResult;
}

HRESULT FakeAllocator::Decommit() {
  Record("Decommit");
  ++decommits;
  if (SUCCEEDED(decommitResult)) committed = false;
  // Runs after the flag has changed, and even when a failing result left it unchanged.
  if (onDecommit) onDecommit();
  return decommitResult;
}

HRESULT FakeAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) {
  Record("GetBuffer");
  ++getBufferCalls;
  // The pointers themselves are kept, not the times they point to, so they may dangle after the
  // call.
  lastStart = start;
  lastStop = stop;
  lastFlags = flags;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!committed) return VFW_E_NOT_COMMITTED;
  if (FAILED(getBufferResult)) return getBufferResult;
  // On success *out holds one reference for the caller.
  *out = cannedSample;
  if (cannedSample != nullptr) cannedSample->AddRef();
  return getBufferResult;
}

HRESULT FakeAllocator::ReleaseBuffer(IMediaSample*) {
  Record("ReleaseBuffer");
  return S_OK;
}

HRESULT FakeAllocatorClass::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  ++createCalls;
  lastOuter = outer;
  lastInterface = riid;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (FAILED(createResult)) return createResult;
  if (product == nullptr) return E_OUTOFMEMORY;
  // An unsupported interface fails here with null written and no reference added.
  return product->QueryInterface(riid, out);
}

HRESULT FakeAllocatorClass::RegisterAsMemoryAllocator() {
  // References don't keep this object alive, so call Revoke before it is destroyed.
  return CoRegisterClassObject(CLSID_MemoryAllocator, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
}

HRESULT FakeAllocatorClass::Revoke() {
  // Clearing the cookie first means a second Revoke passes 0, not a stale registration.
  return CoRevokeClassObject(std::exchange(cookie, 0));
}
