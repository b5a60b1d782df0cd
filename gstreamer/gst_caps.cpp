// The caps of the elements' pads, and negotiated caps read into the
// video description the host side makes a media type of.
#include "gst_com_filter.h"

namespace gst_plugin {

// What set_caps takes, and nothing more, so that negotiation picks another
// format where one of these cannot be had: progressive BGRx and I420 of any
// size (I420's chroma planes ceil(w/2) x ceil(h/2)), YUY2 of even widths
// only (two pixels share four bytes). Sizes up to 16384 keep every frame
// within a sample's LONG length.
#define PE_VIDEO_CAPS                                                                               \
  "video/x-raw, format=(string){ BGRx, I420 }, width=(int)[ 1, 16384 ], height=(int)[ 1, 16384 ], " \
  "framerate=(fraction)[ 0/1, 2147483647/1 ], interlace-mode=(string)progressive; "                 \
  "video/x-raw, format=(string)YUY2, width=(int)[ 2, 16384, 2 ], height=(int)[ 1, 16384 ], "        \
  "framerate=(fraction)[ 0/1, 2147483647/1 ], interlace-mode=(string)progressive"

GstStaticPadTemplate kSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(PE_VIDEO_CAPS));
GstStaticPadTemplate kSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(PE_VIDEO_CAPS));

bool DescribeCaps(GstComFilter* self, GstCaps* caps, GstVideoInfo* info, VideoDescription* video,
                  VideoFrameLayout* layout) {
  if (!gst_video_info_from_caps(info, caps)) {
    GST_WARNING_OBJECT(self, "refusing caps %" GST_PTR_FORMAT ": not raw video", static_cast<void*>(caps));
    return false;
  }
  switch (GST_VIDEO_INFO_FORMAT(info)) {
    case GST_VIDEO_FORMAT_BGRx:
      video->format = VideoSubtype::kRgb32;
      break;
    case GST_VIDEO_FORMAT_YUY2:
      video->format = VideoSubtype::kYuy2;
      break;
    case GST_VIDEO_FORMAT_I420:
      video->format = VideoSubtype::kI420;
      break;
    default:
      GST_WARNING_OBJECT(self, "refusing caps %" GST_PTR_FORMAT ": only BGRx, YUY2 and I420 have a media type here",
                         static_cast<void*>(caps));
      return false;
  }
  if (GST_VIDEO_INFO_IS_INTERLACED(info)) {
    GST_WARNING_OBJECT(self, "refusing interlaced caps %" GST_PTR_FORMAT, static_cast<void*>(caps));
    return false;
  }
  video->width = GST_VIDEO_INFO_WIDTH(info);
  video->height = GST_VIDEO_INFO_HEIGHT(info);
  video->rateNumerator = GST_VIDEO_INFO_FPS_N(info);
  video->rateDenominator = GST_VIDEO_INFO_FPS_D(info) > 0 ? GST_VIDEO_INFO_FPS_D(info) : 1;
  const char* why = nullptr;
  if (!gst_host::DescribePackedLayout(*video, layout, &why)) {
    GST_WARNING_OBJECT(self, "refusing caps %" GST_PTR_FORMAT ": %s", static_cast<void*>(caps), why);
    return false;
  }
  return true;
}

}  // namespace gst_plugin
