// The media types of the test source and renderer: uncompressed video with
// a VIDEOINFOHEADER format block.
#pragma once

#include "embedded_runtime/video_format.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

// Fills `type` (a default record) with the complete type of `format`, whose
// frames last `timePerFrame` (0: unknown). E_OUTOFMEMORY when the format
// block cannot be allocated; E_INVALIDARG for an invalid format.
[[nodiscard]] HRESULT BuildVideoMediaType(const VideoFormat& format, REFERENCE_TIME timePerFrame,
                                          MediaTypeRecord* type);
// The format that a complete video type describes: MEDIATYPE_Video, a
// handled subtype, FORMAT_VideoInfo with a whole VIDEOINFOHEADER whose
// dimensions are valid for the subtype. False for anything else.
bool VideoFormatFromMediaType(const AM_MEDIA_TYPE& type, VideoFormat* out);
