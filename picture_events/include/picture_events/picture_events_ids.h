// Identity of the picture events filter: its CLSID, name and merit, its
// control interface and the event it raises.
#pragma once

#include "runtime/dshow_types.h"

inline constexpr CLSID CLSID_PictureEventsFilter = {
    0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
inline constexpr IID IID_IPictureEventsControl = {
    0xE869BC03, 0xCECA, 0x46FD, {0xB9, 0x10, 0xC8, 0xC3, 0xEB, 0x59, 0xF9, 0xE1}};

inline constexpr LPCWSTR kPictureEventsFilterName = u"QIRO Picture Events Embedded";
// The graph never picks the filter on its own; applications add it.
constexpr DWORD kPictureEventsFilterMerit = MERIT_DO_NOT_USE;

// Raised once per picture while events are enabled, with both parameters 0.
constexpr LONG EC_PICTURE_EVENT = EC_USER + 10;
static_assert(EC_PICTURE_EVENT == 0x800A);

// Switches the per-picture event on and off. Its IUnknown methods forward to
// the filter's owner.
struct IPictureEventsControl : IUnknown {
  // S_OK when this call switched events on, S_FALSE when they were on.
  virtual HRESULT STDMETHODCALLTYPE EnableEvents() = 0;
  // S_OK when this call switched events off, S_FALSE when they were off.
  virtual HRESULT STDMETHODCALLTYPE DisableEvents() = 0;
};
