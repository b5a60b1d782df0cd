// The COM runtime of the platform layer: the base interfaces and the
// functions that ole32 exports on the target.
#pragma once

#include "platform/win_types.h"

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Interfaces are structs of pure virtual methods in published order, with no
// data and no virtual destructor: a destructor would add vtable slots.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Signatures of the four exports of an in-process server module.
using DllGetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT(STDMETHODCALLTYPE*)();
using DllRegisterServerFn = HRESULT(STDMETHODCALLTYPE*)();
using DllUnregisterServerFn = HRESULT(STDMETHODCALLTYPE*)();

PE_PLATFORM_API HRESULT WINAPI CoInitialize(LPVOID reserved);
PE_PLATFORM_API void WINAPI CoUninitialize();
PE_PLATFORM_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                                void** out);
PE_PLATFORM_API HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid,
                                                void** out);
PE_PLATFORM_API HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                                                     DWORD* cookie);
PE_PLATFORM_API HRESULT WINAPI CoRevokeClassObject(DWORD cookie);
PE_PLATFORM_API void WINAPI CoFreeUnusedLibraries();
PE_PLATFORM_API LPVOID WINAPI CoTaskMemAlloc(size_t size);
PE_PLATFORM_API void WINAPI CoTaskMemFree(LPVOID block);
PE_PLATFORM_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);
// Reads the registry form that StringFromGUID2 writes,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hex digits of either case, and
// nothing else: FALSE for any other text (or a null pointer), *guid untouched.
PE_PLATFORM_API BOOL WINAPI PlatformGuidFromString(LPCSTR text, GUID* guid);
// The same form with its braces optional, for a CLSID a user types (a flag,
// a property); registry key names go through PlatformGuidFromString.
PE_PLATFORM_API BOOL WINAPI PlatformGuidFromTypedString(LPCSTR text, GUID* guid);
