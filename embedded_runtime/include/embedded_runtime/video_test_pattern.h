// The moving test pattern that the source sends and the renderer, programs
// and tests recognise: every byte of a frame is a function of the frame
// number and its position, and the frame's first four bytes carry the
// number itself, so a frame is recognised by its number and any changed byte
// shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

enum class VideoSubtype : int32_t { Rgb32, Yuy2, I420 };

struct VideoFormat {
  VideoSubtype subtype;
  int32_t width;
  int32_t height;
};

// The subtype of a media subtype GUID: false for a subtype not handled.
bool VideoSubtypeFromGuid(const GUID& subtype, VideoSubtype* out);
const GUID& VideoSubtypeGuid(VideoSubtype subtype);
// The FOURCC (BITMAPINFOHEADER biCompression) of the subtype: 0 (BI_RGB)
// for RGB32.
uint32_t VideoSubtypeCompression(VideoSubtype subtype);
// Bits per pixel as BITMAPINFOHEADER gives them: 32, 16, 12.
uint16_t VideoSubtypeBitCount(VideoSubtype subtype);

// Width and height positive, even where the subtype needs it (YUY2 width,
// I420 both), and a frame size that fits in an int32_t.
bool IsValidVideoFormat(const VideoFormat& format);
// The frame size in bytes, 0 for an invalid format.
int32_t VideoFrameSize(const VideoFormat& format);

// Writes frame `frameNumber` of the pattern into `buffer` of `size` bytes;
// false (and nothing written) when the format is invalid or `size` is
// smaller than a frame.
bool FillTestPattern(const VideoFormat& format, uint32_t frameNumber, uint8_t* buffer, size_t size);
// The frame number of an intact pattern frame (every byte as
// FillTestPattern writes it), or -1.
int64_t RecognizeTestPattern(const VideoFormat& format, const uint8_t* buffer, size_t size);
