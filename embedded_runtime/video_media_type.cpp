#include "video_media_type.h"

#include <cstddef>
#include <cstring>

namespace {

// The format block of FORMAT_VideoInfo, field for field.
struct RectLayout {
  LONG left, top, right, bottom;
};
struct BitmapInfoLayout {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct VideoInfoLayout {
  RectLayout rcSource;
  RectLayout rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BitmapInfoLayout bmiHeader;
};
static_assert(sizeof(BitmapInfoLayout) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(VideoInfoLayout) == 88 && offsetof(VideoInfoLayout, AvgTimePerFrame) == 40 &&
                  offsetof(VideoInfoLayout, bmiHeader) == 48,
              "VIDEOINFOHEADER is 88 bytes");

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

HRESULT BuildVideoMediaType(const VideoFormat& format, REFERENCE_TIME timePerFrame, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  const int32_t frameSize = VideoFrameSize(format);
  if (frameSize == 0) return E_INVALIDARG;
  auto* block = static_cast<VideoInfoLayout*>(CoTaskMemAlloc(sizeof(VideoInfoLayout)));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memset(block, 0, sizeof(VideoInfoLayout));
  block->AvgTimePerFrame = timePerFrame;
  if (timePerFrame > 0) {
    const long double bitsPerSecond = static_cast<long double>(frameSize) * 8 * 10000000 / timePerFrame;
    block->dwBitRate = bitsPerSecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(bitsPerSecond);
  }
  BitmapInfoLayout& header = block->bmiHeader;
  header.biSize = sizeof(BitmapInfoLayout);
  header.biWidth = format.width;
  // Positive: RGB rows bottom-up; YUV frames are top-down whatever the sign.
  header.biHeight = format.height;
  header.biPlanes = 1;
  header.biBitCount = VideoSubtypeBitCount(format.subtype);
  header.biCompression = VideoSubtypeCompression(format.subtype);
  header.biSizeImage = static_cast<DWORD>(frameSize);

  FreeMediaTypeFields(*type);
  type->SetDefaults();
  type->majortype = MEDIATYPE_Video;
  type->subtype = VideoSubtypeGuid(format.subtype);
  type->bFixedSizeSamples = TRUE;
  type->bTemporalCompression = FALSE;
  type->lSampleSize = static_cast<ULONG>(frameSize);
  type->formattype = FORMAT_VideoInfo;
  type->cbFormat = sizeof(VideoInfoLayout);
  type->pbFormat = reinterpret_cast<BYTE*>(block);
  return S_OK;
}

bool VideoFormatFromMediaType(const AM_MEDIA_TYPE& type, VideoFormat* out) {
  VideoSubtype subtype = VideoSubtype::Rgb32;
  if (!SameGuid(type.majortype, MEDIATYPE_Video) || !VideoSubtypeFromGuid(type.subtype, &subtype)) return false;
  if (!SameGuid(type.formattype, FORMAT_VideoInfo) || type.cbFormat < sizeof(VideoInfoLayout) ||
      type.pbFormat == nullptr) {
    return false;
  }
  VideoInfoLayout block;
  std::memcpy(&block, type.pbFormat, sizeof(block));
  const BitmapInfoLayout& header = block.bmiHeader;
  if (header.biCompression != VideoSubtypeCompression(subtype) ||
      header.biBitCount != VideoSubtypeBitCount(subtype)) {
    return false;
  }
  // A negative height is a top-down RGB frame: same size, same bytes here.
  if (header.biHeight == INT32_MIN) return false;
  const VideoFormat format = {subtype, header.biWidth, header.biHeight < 0 ? -header.biHeight : header.biHeight};
  if (!IsValidVideoFormat(format)) return false;
  if (out != nullptr) *out = format;
  return true;
}
