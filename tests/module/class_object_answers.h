// What every DllGetClassObject of a class table answers, checked through any
// callable with its arguments (the table function or the built export).
#pragma once

#include <gtest/gtest.h>

#include "platform/com_api.h"
#include "runtime/dshow_guids.h"

// `served` is in the table, `unserved` is not. IUnknown and IClassFactory
// give a factory holding one reference; any other interface is refused before
// the class is looked up; a class not served is refused. A refusal leaves
// *out as it was.
template <class GetClassObject>
void ExpectClassObjectAnswers(GetClassObject getClassObject, const CLSID& served, const CLSID& unserved) {
  struct Case {
    const char* why;
    const CLSID* classId;
    const IID* riid;
    HRESULT want;
  };
  const Case kCases[] = {
      {"IUnknown gives a factory", &served, &IID_IUnknown, S_OK},
      {"IClassFactory gives a factory", &served, &IID_IClassFactory, S_OK},
      {"any other interface is refused", &served, &IID_IPersist, E_NOINTERFACE},
      {"the interface is checked before the class", &unserved, &IID_IPersist, E_NOINTERFACE},
      {"a class not in the table", &unserved, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  void* const untouched = reinterpret_cast<void*>(0x5EED);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    void* out = untouched;
    ASSERT_EQ(getClassObject(*c.classId, *c.riid, &out), c.want);
    if (c.want != S_OK) {
      EXPECT_EQ(out, untouched);
      continue;
    }
    // The pointer is the factory's IClassFactory, holding count 1.
    auto* factory = static_cast<IClassFactory*>(out);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
  }
}
