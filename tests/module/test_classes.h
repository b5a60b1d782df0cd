// Creation functions for every outcome the factory must handle, all making
// the counted test object.
#pragma once

#include <new>

#include "module/factory_table.h"
#include "tests/com/counted_test_object.h"

inline ComObjectBase* CreateWidget(IUnknown* outer, HRESULT* result) {
  auto* widget = new (std::nothrow) Widget(outer);
  if (widget == nullptr) *result = E_OUTOFMEMORY;
  return widget;
}
// No object and no reason given.
inline ComObjectBase* CreateNothingQuietly(IUnknown*, HRESULT*) {
  return nullptr;
}
// No object, with a reason.
inline ComObjectBase* CreateNothingAborted(IUnknown*, HRESULT* result) {
  *result = E_ABORT;
  return nullptr;
}
// An object together with a failure.
inline ComObjectBase* CreateWidgetButFail(IUnknown* outer, HRESULT* result) {
  *result = E_ABORT;
  return new Widget(outer);
}
// A creation function that lets an allocation failure escape.
inline ComObjectBase* CreateThrowing(IUnknown*, HRESULT*) {
  throw std::bad_alloc();
}

inline constexpr CLSID MakeTestClassId(uint32_t data1) {
  return {data1, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
}
