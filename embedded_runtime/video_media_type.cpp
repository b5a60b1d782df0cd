/*
 * Converts between the runtime's VideoFormat and a complete DirectShow media type. Building
 * allocates and fills the format block first and changes the caller's record last. Reading back
 * checks the type step by step and yields a format that IsValidVideoFormat accepts. Both
 * directions take the bit count and compression from the same subtype functions, so a type built
 * here passes those comparisons when it is read.
 */
#include "video_media_type.h"

#include <cstddef>
#include <cstring>

#include "embedded_runtime/video_format.h"

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

HRESULT BuildVideoMediaType(const VideoFormat& format, REFERENCE_TIME timePerFrame, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  // A size of 0 marks a format that cannot be described.
  const int32_t frameSize = VideoFrameSize(format);
  if (frameSize == 0) return E_INVALIDARG;
  // Comes from the COM task allocator, as the format block of a media type must. Up to here `type`
  // is untouched, so a failed allocation leaves it as it was.
  auto* block = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memset(block, 0, sizeof(VIDEOINFOHEADER));
  block->AvgTimePerFrame = timePerFrame;
  if (timePerFrame > 0) {
    // Frame times are in 100 ns units: a frame of 1,228,800 bytes lasting 400,000 units gives
    // 1,228,800 * 8 * 10,000,000 / 400,000 = 245,760,000 bits per second. A larger rate than a
    // DWORD holds is capped, since converting it would be undefined.
    const long double bitsPerSecond = static_cast<long double>(frameSize) * 8 * 10000000 / timePerFrame;
    block->dwBitRate = bitsPerSecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(bitsPerSecond);
  }
  BITMAPINFOHEADER& header = block->bmiHeader;
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = format.width;
  // Positive: RGB rows bottom-up; YUV frames are top-down whatever the sign.
  header.biHeight = format.height;
  header.biPlanes = 1;
  header.biBitCount = VideoSubtypeBitCount(format.subtype);
  header.biCompression = VideoSubtypeCompression(format.subtype);
  header.biSizeImage = static_cast<DWORD>(frameSize);

  // The old format block is released before SetDefaults and the new pointer replace it. From here
  // on `block` belongs to `type`.
  FreeMediaTypeFields(*type);
  type->SetDefaults();
  type->majortype = MEDIATYPE_Video;
  type->subtype = VideoSubtypeGuid(format.subtype);
  type->bFixedSizeSamples = TRUE;
  type->bTemporalCompression = FALSE;
  type->lSampleSize = static_cast<ULONG>(frameSize);
  type->formattype = FORMAT_VideoInfo;
  type->cbFormat = sizeof(VIDEOINFOHEADER);
  type->pbFormat = reinterpret_cast<BYTE*>(block);
  return S_OK;
}

bool VideoFormatFromMediaType(const AM_MEDIA_TYPE& type, VideoFormat* out) {
  VideoSubtype subtype = VideoSubtype::kRgb32;
  if (!SameGuid(type.majortype, MEDIATYPE_Video) || !VideoSubtypeFromGuid(type.subtype, &subtype)) return false;
  if (!SameGuid(type.formattype, FORMAT_VideoInfo) || type.cbFormat < sizeof(VIDEOINFOHEADER) ||
      type.pbFormat == nullptr) {
    return false;
  }
  VIDEOINFOHEADER block;
  // Copied out because a byte pointer promises no alignment; a longer block is accepted and its
  // tail ignored.
  std::memcpy(&block, type.pbFormat, sizeof(block));
  const BITMAPINFOHEADER& header = block.bmiHeader;
  if (header.biCompression != VideoSubtypeCompression(subtype) || header.biBitCount != VideoSubtypeBitCount(subtype)) {
    return false;
  }
  // A negative height is a top-down RGB frame: same size, same bytes here.
  if (header.biHeight == INT32_MIN) return false;
  // Negating is in range now that INT32_MIN is refused: a biHeight of -480 becomes a height of
  // 480.
  const VideoFormat format = {subtype, header.biWidth, header.biHeight < 0 ? -header.biHeight : header.biHeight};
  if (!IsValidVideoFormat(format)) return false;
  // A null `out` asks for the check alone, as AcceptsMediaType does.
  if (out != nullptr) *out = format;
  return true;
}
