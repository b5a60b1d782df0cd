#include "gstreamer/video_media_type.h"

#include <cstring>
#include <limits>
#include <utility>

#include "embedded_runtime/video_frame_layout.h"
#include "platform/com_api.h"

namespace gst_host {

namespace {

const GUID& SubtypeOf(VideoSubtype format) {
  switch (format) {
    case VideoSubtype::kRgb32:
      return MEDIASUBTYPE_RGB32;
    case VideoSubtype::kYuy2:
      return MEDIASUBTYPE_YUY2;
    case VideoSubtype::kI420:
      break;
  }
  return MEDIASUBTYPE_I420;
}

}  // namespace

bool DescribePackedLayout(const VideoDescription& video, VideoFrameLayout* layout, const char** why) {
  const char* ignored = nullptr;
  if (why == nullptr) why = &ignored;
  if (video.width <= 0 || video.height <= 0) {
    *why = "width and height must be positive";
    return false;
  }
  if (video.width > 0xFFFF || video.height > 0xFFFF) {
    *why = "width and height above 65535 do not fit a frame a sample can hold";
    return false;
  }
  // The runtime's one layout of the three formats; I420 of any size has
  // chroma planes of ceil(w/2) x ceil(h/2), as GStreamer lays 4:2:0 out.
  VideoFrameLayout packed{};
  switch (DescribeVideoFrame(video.format, video.width, video.height, &packed)) {
    case VideoLayoutProblem::kNone:
      break;
    case VideoLayoutProblem::kOddYuy2Width:
      *why = "YUY2 needs an even width";
      return false;
    default:
      *why = "the frame is larger than a sample can hold";
      return false;
  }
  if (layout != nullptr) *layout = packed;
  return true;
}

HRESULT MediaTypeFromVideo(const VideoDescription& video, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  VideoFrameLayout layout{};
  if (!DescribePackedLayout(video, &layout, nullptr)) return E_INVALIDARG;
  VIDEOINFOHEADER info{};
  info.rcSource = {0, 0, video.width, video.height};
  info.rcTarget = info.rcSource;
  if (video.rateNumerator > 0 && video.rateDenominator > 0) {
    info.AvgTimePerFrame = static_cast<REFERENCE_TIME>(10000000LL * video.rateDenominator / video.rateNumerator);
  }
  BITMAPINFOHEADER& bmi = info.bmiHeader;
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = video.width;
  bmi.biPlanes = 1;
  bmi.biSizeImage = static_cast<DWORD>(layout.frameBytes);
  switch (video.format) {
    case VideoSubtype::kRgb32:
      // GStreamer's rows run top-down; a negative height says so.
      bmi.biHeight = -video.height;
      bmi.biBitCount = 32;
      bmi.biCompression = BI_RGB;
      break;
    case VideoSubtype::kYuy2:
      bmi.biHeight = video.height;
      bmi.biBitCount = 16;
      bmi.biCompression = FOURCC_YUY2;
      break;
    case VideoSubtype::kI420:
      bmi.biHeight = video.height;
      bmi.biBitCount = 12;
      bmi.biCompression = FOURCC_I420;
      break;
  }
  info.dwBitRate = 0;
  MediaTypeRecord made;
  made.majortype = MEDIATYPE_Video;
  made.subtype = SubtypeOf(video.format);
  made.formattype = FORMAT_VideoInfo;
  made.bFixedSizeSamples = TRUE;
  made.bTemporalCompression = FALSE;
  made.lSampleSize = static_cast<ULONG>(layout.frameBytes);
  made.cbFormat = sizeof(VIDEOINFOHEADER);
  made.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (made.pbFormat == nullptr) {
    made.cbFormat = 0;
    return E_OUTOFMEMORY;
  }
  std::memcpy(made.pbFormat, &info, sizeof(info));
  return type->AssignFrom(made);
}

bool VideoFromMediaType(const AM_MEDIA_TYPE& type, VideoDescription* video) {
  if (type.majortype != MEDIATYPE_Video || type.formattype != FORMAT_VideoInfo) return false;
  if (type.cbFormat < sizeof(VIDEOINFOHEADER) || type.pbFormat == nullptr) return false;
  VIDEOINFOHEADER info;
  std::memcpy(&info, type.pbFormat, sizeof(info));
  VideoDescription made;
  if (type.subtype == MEDIASUBTYPE_RGB32) {
    if (info.bmiHeader.biHeight >= 0) return false;
    made.format = VideoSubtype::kRgb32;
    made.height = -info.bmiHeader.biHeight;
  } else if (type.subtype == MEDIASUBTYPE_YUY2) {
    made.format = VideoSubtype::kYuy2;
    made.height = info.bmiHeader.biHeight < 0 ? -info.bmiHeader.biHeight : info.bmiHeader.biHeight;
  } else if (type.subtype == MEDIASUBTYPE_I420) {
    made.format = VideoSubtype::kI420;
    made.height = info.bmiHeader.biHeight < 0 ? -info.bmiHeader.biHeight : info.bmiHeader.biHeight;
  } else {
    return false;
  }
  made.width = info.bmiHeader.biWidth;
  if (info.AvgTimePerFrame > 0) {
    // 100 ns units a frame back to a fraction: n/1 and n/1001 (the NTSC
    // rates) when the forward computation gives the same time, else the
    // exact fraction 10^7 / time, reduced.
    const int64_t t = info.AvgTimePerFrame;
    made.rateNumerator = 0;
    for (const int64_t d : {int64_t{1}, int64_t{1001}}) {
      const int64_t n = (10000000LL * d + t / 2) / t;
      if (n > 0 && n <= std::numeric_limits<int32_t>::max() && 10000000LL * d / n == t) {
        made.rateNumerator = static_cast<int32_t>(n);
        made.rateDenominator = static_cast<int32_t>(d);
        break;
      }
    }
    if (made.rateNumerator == 0) {
      int64_t n = 10000000LL;
      int64_t d = t;
      int64_t a = n;
      int64_t b = d;
      while (b != 0) a = std::exchange(b, a % b);
      n /= a;
      d /= a;
      if (d <= std::numeric_limits<int32_t>::max()) {
        made.rateNumerator = static_cast<int32_t>(n);
        made.rateDenominator = static_cast<int32_t>(d);
      } else {
        // No fraction of 32-bit terms gives this time (a rate such as
        // 3/2147483647, which GStreamer's caps allow): the type is taken
        // all the same, its rate unknown.
        made.rateNumerator = 0;
        made.rateDenominator = 1;
      }
    }
  } else {
    made.rateNumerator = 0;
    made.rateDenominator = 1;
  }
  if (!DescribePackedLayout(made, nullptr, nullptr)) return false;
  if (video != nullptr) *video = made;
  return true;
}

}  // namespace gst_host
