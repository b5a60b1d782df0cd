/*
 * Interface lookup and creation for the control object, whose switch calls are forwarded inline in
 * its class.
 */
#include "picture_events/picture_events_control_object.h"

#include <new>

HRESULT PictureEventsControlObject::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IPictureEventsControl) return ReturnInterface(static_cast<IPictureEventsControl*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

ComObjectBase* CreatePictureEventsControlObject(IUnknown* outer, HRESULT* result) {
  auto* object = new (std::nothrow) PictureEventsControlObject(outer);
  // On success *result is left untouched, so the caller must set it beforehand.
  if (object == nullptr) *result = E_OUTOFMEMORY;
  return object;
}
