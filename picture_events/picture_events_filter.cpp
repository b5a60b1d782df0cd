/*
 * Ties the picture events filter to the in-place filter base: only the control interface is
 * answered here, while other interface requests and pin lookup are handed to the base.
 */
#include "picture_events/picture_events_filter.h"

#include <new>

PictureEventsFilter::PictureEventsFilter(IUnknown* outer)
    : InPlaceFilterBase(outer, CLSID_PictureEventsFilter, /*modifiesData=*/true) {}

HRESULT PictureEventsFilter::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The reference is added through the control interface, that is on the owner.
  if (riid == IID_IPictureEventsControl) return ReturnInterface(static_cast<IPictureEventsControl*>(this), out);
  return InPlaceFilterBase::InnerQueryInterface(riid, out);
}

PinBase* PictureEventsFilter::PinAt(LONG position) {
  return PinAtForStreamingAs(this, position);
}

HRESULT PictureEventsFilter::AcceptsInputType(const AM_MEDIA_TYPE* /*type*/) {
  // The pointer is never looked at, so even a null type is accepted.
  return S_OK;
}

ComObjectBase* CreatePictureEventsFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) PictureEventsFilter(outer);
  // Success leaves *result untouched, so a caller that reads it must set it beforehand.
  if (filter == nullptr) *result = E_OUTOFMEMORY;
  return filter;
}
