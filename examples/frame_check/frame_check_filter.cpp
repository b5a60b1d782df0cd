#include "frame_check_filter.h"

#include <cstdlib>
#include <new>

#include "filter_core/media_type_record.h"
#include "runtime/dshow_guids.h"

namespace {

constexpr REFERENCE_TIME kOneSecond = 10'000'000;

}  // namespace

FrameCheckFilter::FrameCheckFilter(IUnknown* outer)
    // It only reads the frames, so a read-only upstream allocator is shared
    // with downstream and nothing is copied.
    : InPlaceFilterBase(outer, CLSID_FrameCheckFilter, /*modifiesData=*/false) {}

HRESULT FrameCheckFilter::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The reference is added through IFrameCheck, that is on the owner.
  if (riid == IID_IFrameCheck) return ReturnInterface(static_cast<IFrameCheck*>(this), out);
  return InPlaceFilterBase::InnerQueryInterface(riid, out);
}

HRESULT FrameCheckFilter::GetCounts(FrameCheckCounts* out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock hold(&countsLock);
  *out = counts;
  out->expectedLength = expectedLength.load();
  return S_OK;
}

LONG FrameCheckFilter::FrameLength(const AM_MEDIA_TYPE& type) {
  if (type.majortype != MEDIATYPE_Video || type.formattype != FORMAT_VideoInfo || type.pbFormat == nullptr ||
      type.cbFormat < sizeof(VIDEOINFOHEADER)) {
    return 0;
  }
  const BITMAPINFOHEADER& header = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader;
  if (header.biSizeImage != 0) {
    return header.biSizeImage <= 0x7FFFFFFFu ? static_cast<LONG>(header.biSizeImage) : 0;
  }
  // Uncompressed RGB may leave the size out: rows of whole 32-bit words.
  if (header.biCompression != BI_RGB || header.biWidth <= 0 || header.biHeight == 0 || header.biBitCount == 0) {
    return 0;
  }
  const long long stride = (static_cast<long long>(header.biWidth) * header.biBitCount + 31) / 32 * 4;
  const long long bytes = stride * std::llabs(static_cast<long long>(header.biHeight));
  return bytes <= 0x7FFFFFFF ? static_cast<LONG>(bytes) : 0;
}

HRESULT FrameCheckFilter::AcceptsInputType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  return FrameLength(*type) > 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT FrameCheckFilter::OnMediaTypeSet(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type) {
  if (direction == PINDIR_INPUT && type != nullptr) expectedLength.store(FrameLength(*type));
  return InPlaceFilterBase::OnMediaTypeSet(direction, type);
}

HRESULT FrameCheckFilter::OnStreamingStart() {
  {
    ScopedLock hold(&countsLock);
    counts = {};
    currentSecond = -1;
    framesInSecond = 0;
  }
  return InPlaceFilterBase::OnStreamingStart();
}

HRESULT FrameCheckFilter::TransformInPlace(IMediaSample* sample) {
  // A sample that brings a new type (the input pin has accepted it) brings
  // a new frame size with it, for this frame and those after it.
  AM_MEDIA_TYPE* changed = nullptr;
  if (sample->GetMediaType(&changed) == S_OK && changed != nullptr) {
    const LONG length = FrameLength(*changed);
    DeleteMediaTypeBlock(changed);
    if (length > 0) expectedLength.store(length);
  }
  const LONG expected = expectedLength.load();
  const LONG length = sample->GetActualDataLength();
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop)) && start >= 0;
  const bool wrong = length != expected;
  {
    ScopedLock hold(&countsLock);
    ++counts.frames;
    if (wrong) ++counts.wrongLength;
    if (timed) {
      const LONGLONG second = start / kOneSecond;
      if (second != currentSecond) {
        // A new second began: the one before it is complete (a seek back
        // starts counting again from the new position).
        if (currentSecond >= 0 && second > currentSecond) {
          counts.framesPerSecond = framesInSecond;
          ++counts.secondsCompleted;
        }
        currentSecond = second;
        framesInSecond = 0;
      }
      ++framesInSecond;
    }
  }
  // Outside the lock: the graph's sink may take locks of its own.
  if (wrong) RaiseEvent(EC_FRAME_LENGTH_WRONG, length, expected);
  return S_OK;
}

ComObjectBase* CreateFrameCheckFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) FrameCheckFilter(outer);
  if (filter == nullptr) *result = E_OUTOFMEMORY;
  return filter;
}
