// The three video formats as media types name them: the subtype GUIDs, the
// BITMAPINFOHEADER fields of each, and which sizes make a frame. The plane
// layout itself is video_frame_layout.h's.
#pragma once

#include <cstdint>

#include "embedded_runtime/video_frame_layout.h"
#include "platform/win_types.h"

// The subtype of a media subtype GUID: false for a subtype not handled.
bool VideoSubtypeFromGuid(const GUID& subtype, VideoSubtype* out);
const GUID& VideoSubtypeGuid(VideoSubtype subtype);
// The FOURCC (BITMAPINFOHEADER biCompression) of the subtype: 0 (BI_RGB)
// for RGB32.
uint32_t VideoSubtypeCompression(VideoSubtype subtype);
// Bits per pixel as BITMAPINFOHEADER gives them: 32, 16, 12.
uint16_t VideoSubtypeBitCount(VideoSubtype subtype);

// A format DescribeVideoFrame lays out (width and height positive, YUY2's
// width even; I420 of any size) whose frame fits in an int32_t.
bool IsValidVideoFormat(const VideoFormat& format);
// The frame size in bytes (VideoFrameBytes), 0 for an invalid format.
int32_t VideoFrameSize(const VideoFormat& format);
