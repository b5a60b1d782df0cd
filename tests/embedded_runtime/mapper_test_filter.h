// A filter registration that the mapper tests write and read back.
#pragma once

#include "runtime/dshow.h"

// Constant data for one filter registration, built bottom up: the pin array points to the media
// type arrays and the registration points to the pin array, so nothing is copied and the static
// storage keeps each pointer valid.
inline constexpr CLSID kMapperTestFilter = {
    0x5A0C3E21, 0x77B4, 0x4C1D, {0x9F, 0x10, 0x2B, 0x64, 0xE5, 0x8A, 0x01, 0xC7}};
inline constexpr const WCHAR* kMapperTestFilterName = u"Mapper Test Filter";
inline constexpr DWORD kMapperTestMerit = 0x00600000;

inline const REGPINTYPES kMapperTestInTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
                                                 {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
inline const REGPINTYPES kMapperTestOutTypes[] = {{nullptr, nullptr}};
// The counts 2 and 1 must match the lengths of the type arrays beside them.
inline const REGFILTERPINS kMapperTestPins[] = {
    {const_cast<LPWSTR>(u"Input"), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kMapperTestInTypes},
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, TRUE, TRUE, &CLSID_NULL, nullptr, 1, kMapperTestOutTypes},
};
// The record holds a union, so the lambda names the members it sets; version 1 selects the
// REGFILTERPINS list.
inline const REGFILTER2 kMapperTestRegistration = [] {
  REGFILTER2 registration{};
  registration.dwVersion = 1;
  registration.dwMerit = kMapperTestMerit;
  registration.cPins = 2;
  registration.rgPins = kMapperTestPins;
  return registration;
}();
