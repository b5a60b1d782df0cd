// What the COM runtime tests and their test module share: the module's one
// class, the interface through which a test looks into the module, and the
// callback through which the module reports its loader entry calls.
#pragma once

#include "platform/com_api.h"

// The one class that the test module serves.
inline constexpr CLSID CLSID_ComTestObject = {
    0x6F3B2FD4, 0x3509, 0x4963, {0xA8, 0x1E, 0xDC, 0xE3, 0x9E, 0xC8, 0xA1, 0xA4}};

inline constexpr IID IID_IComTestProbe = {0x8D413F74, 0x0D45, 0x4284, {0x90, 0xAC, 0x99, 0x11, 0xE6, 0x50, 0x5A, 0xB0}};

// The test object's view of its module.
struct IComTestProbe : IUnknown {
  // The instance handle that the module's ModuleEntry received at attach.
  virtual HINSTANCE STDMETHODCALLTYPE AttachedInstance() = 0;
  // Objects and class factories of the module alive now.
  virtual LONG STDMETHODCALLTYPE LiveObjects() = 0;
};

// Exported by a test program that wants to see the module's ModuleEntry
// calls; the module calls it, when present, for every reason it is given.
extern "C" __attribute__((visibility("default"))) void WINAPI ComTestModuleEntered(HINSTANCE instance, DWORD reason);

// Points in the test module where a test program can hold a call.
constexpr DWORD kHookGetClassObject = 1;  // DllGetClassObject, before it creates anything
constexpr DWORD kHookCanUnloadNow = 2;    // DllCanUnloadNow, after it has settled its answer

// Exported by a test program that wants to hold calls; the module calls it,
// when present, at each hook point.
extern "C" __attribute__((visibility("default"))) void WINAPI ComTestModuleHook(DWORD point);
