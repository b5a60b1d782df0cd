// Published identifiers of the DirectShow runtime's interfaces and classes.
#pragma once

#include "platform/win_types.h"

namespace guid_detail {
// The DirectShow interfaces share two GUID tails.
constexpr GUID Quartz(uint32_t data1) {
  // The caller supplies only data1; the other fields are the same for each id built here. Peers
  // compare all 16 bytes, so one changed tail byte would alter every IID made with this helper and
  // their QueryInterface calls would no longer match.
  return {data1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
}
// The second tail, used by the seeking interfaces, IFilterGraph2 and IMediaSample2. The same data1
// under the other tail would be a different id, so choosing the helper is part of the value.
constexpr GUID QuartzV2(uint32_t data1) {
  return {data1, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
}
// The tail of the runtime's older classes, which the RGB media subtypes below share.
constexpr GUID QuartzClass(uint32_t data1) {
  return {data1, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
}
// FOURCC media types and subtypes.
constexpr GUID FourCC(uint32_t data1) {
  // data1 is the FOURCC as a little-endian number, the same value MakeFourCC gives. For YUY2 that
  // is 0x32595559, which equals FOURCC_YUY2, so a YUV subtype and its biCompression can be matched
  // through data1.
  return {data1, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
// IMediaSeeking time formats.
constexpr GUID TimeFormat(uint32_t data1) {
  return {data1, 0x8C82, 0x11CF, {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};
}
}  // namespace guid_detail

// IPersist and IDispatch belong to COM itself and carry its common tail, so neither helper fits
// and they are written out.
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPin = guid_detail::Quartz(0x56A86891);
inline constexpr IID IID_IEnumPins = guid_detail::Quartz(0x56A86892);
inline constexpr IID IID_IEnumFilters = guid_detail::Quartz(0x56A86893);
inline constexpr IID IID_IBaseFilter = guid_detail::Quartz(0x56A86895);
inline constexpr IID IID_IReferenceClock = guid_detail::Quartz(0x56A86897);
inline constexpr IID IID_IMediaFilter = guid_detail::Quartz(0x56A86899);
inline constexpr IID IID_IMediaSample = guid_detail::Quartz(0x56A8689A);
inline constexpr IID IID_IMemAllocator = guid_detail::Quartz(0x56A8689C);
inline constexpr IID IID_IMemInputPin = guid_detail::Quartz(0x56A8689D);
inline constexpr IID IID_IFilterGraph = guid_detail::Quartz(0x56A8689F);
inline constexpr IID IID_IMediaEventSink = guid_detail::Quartz(0x56A868A2);
inline constexpr IID IID_IFilterMapper = guid_detail::Quartz(0x56A868A3);
inline constexpr IID IID_IQualityControl = guid_detail::Quartz(0x56A868A5);
inline constexpr IID IID_IGraphBuilder = guid_detail::Quartz(0x56A868A9);
inline constexpr IID IID_IMediaControl = guid_detail::Quartz(0x56A868B1);
inline constexpr IID IID_IMediaPosition = guid_detail::Quartz(0x56A868B2);
inline constexpr IID IID_IMediaEvent = guid_detail::Quartz(0x56A868B6);
inline constexpr IID IID_IEnumMediaTypes = {
    0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr IID IID_IMediaSeeking = guid_detail::QuartzV2(0x36B73880);
inline constexpr IID IID_IFilterGraph2 = guid_detail::QuartzV2(0x36B73882);
inline constexpr IID IID_ISeekingPassThru = guid_detail::QuartzV2(0x36B73883);
inline constexpr IID IID_IMediaSample2 = guid_detail::QuartzV2(0x36B73884);
// Close to the QuartzV2 tail but not equal: data2 and data3 differ in part and the last byte is
// 0x20, not 0x60. It has to stay spelled out.
inline constexpr IID IID_IAMovieSetup = {0xA3D8CEC0, 0x7E5A, 0x11CF, {0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20}};
inline constexpr IID IID_IFilterMapper2 = {
    0xB79BB0B0, 0x33C1, 0x11D1, {0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};

inline constexpr CLSID CLSID_SystemClock = guid_detail::QuartzClass(0xE436EBB1);
inline constexpr CLSID CLSID_FilterMapper = guid_detail::QuartzClass(0xE436EBB2);
inline constexpr CLSID CLSID_FilterGraph = guid_detail::QuartzClass(0xE436EBB3);
inline constexpr CLSID CLSID_FilterMapper2 = {
    0xCDA42200, 0xBD88, 0x11D0, {0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_MemoryAllocator = {
    0x1E651CC0, 0xB199, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}};
inline constexpr CLSID CLSID_SeekingPassThru = {
    0x060AF76C, 0x68DD, 0x11D0, {0x8F, 0xC1, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D}};
// The mapper's default category.
inline constexpr CLSID CLSID_LegacyAmFilterCategory = {
    0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

inline constexpr GUID MEDIATYPE_Video = guid_detail::FourCC(0x73646976);
inline constexpr GUID MEDIATYPE_Audio = guid_detail::FourCC(0x73647561);
// The RGB subtypes are not FOURCC based. Their data1 is no compression code, and the matching
// biCompression is BI_RGB, so RGB needs its own branch wherever YUV formats are mapped through
// data1.
inline constexpr GUID MEDIASUBTYPE_RGB32 = guid_detail::QuartzClass(0xE436EB7E);
inline constexpr GUID MEDIASUBTYPE_RGB24 = guid_detail::QuartzClass(0xE436EB7D);
inline constexpr GUID MEDIASUBTYPE_YUY2 = guid_detail::FourCC(0x32595559);
inline constexpr GUID MEDIASUBTYPE_UYVY = guid_detail::FourCC(0x59565955);
// I420 and IYUV describe the same plane layout under two ids. Code that accepts one has to compare
// with both to accept the other.
inline constexpr GUID MEDIASUBTYPE_I420 = guid_detail::FourCC(0x30323449);
inline constexpr GUID MEDIASUBTYPE_IYUV = guid_detail::FourCC(0x56555949);
// The same frame size as I420, but with the V plane before the U plane; treating one as the other
// swaps the colours.
inline constexpr GUID MEDIASUBTYPE_YV12 = guid_detail::FourCC(0x32315659);
inline constexpr GUID MEDIASUBTYPE_NV12 = guid_detail::FourCC(0x3231564E);
// Goes into AM_MEDIA_TYPE::formattype and tells the reader that pbFormat points to a
// VIDEOINFOHEADER. Check it, and cbFormat, before casting pbFormat.
inline constexpr GUID FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// IMediaSeeking time formats.
inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
inline constexpr GUID TIME_FORMAT_FRAME = guid_detail::TimeFormat(0x7B785570);
inline constexpr GUID TIME_FORMAT_BYTE = guid_detail::TimeFormat(0x7B785571);
inline constexpr GUID TIME_FORMAT_SAMPLE = guid_detail::TimeFormat(0x7B785572);
inline constexpr GUID TIME_FORMAT_FIELD = guid_detail::TimeFormat(0x7B785573);
// Positions in this format count 100 ns units, as REFERENCE_TIME does: 2 seconds is 20,000,000.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = guid_detail::TimeFormat(0x7B785574);
