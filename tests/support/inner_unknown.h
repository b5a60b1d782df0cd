// A new aggregatable object's first reference, taken as a class factory
// takes it: through its inner unknown.
#pragma once

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "runtime/dshow.h"

// Queries a just-made object (no reference taken yet) for `Interface`
// through its inner unknown and lets the inner reference go, so the object
// lives exactly as long as the returned reference. Null when `made` is null
// or does not answer `iid`.
template <class Interface = IBaseFilter>
ComPtr<Interface> ThroughInnerUnknown(IInnerUnknown* made, REFIID iid = IID_IBaseFilter) {
  ComPtr<Interface> result;
  if (made == nullptr) return result;
  ComPtr<IUnknown> inner(AsUnknown(made));
  static_cast<void>(inner.QueryInto(iid, result));
  return result;
}
