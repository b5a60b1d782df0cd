// Published structures, enumerations and constants of the DirectShow
// runtime that the module and its peers exchange.
//
// Layout matters: a peer compiled against its own declarations reads these
// structures field by field. Sizes and offsets that the binary interface
// fixes are checked below for 32-bit and 64-bit pointers.
#pragma once

#include "platform/com_api.h"

using REFERENCE_TIME = LONGLONG;  // 100 ns units
using REFTIME = double;           // seconds
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using BSTR = WCHAR*;

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};

enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };

constexpr DWORD MAX_FILTER_NAME = 128;
constexpr DWORD MAX_PIN_NAME = 128;

struct IFilterGraph;
struct IBaseFilter;

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;
};

struct PIN_INFO {
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

struct REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};

struct REGFILTERPINS2;  // version-2 pin records: never built by this system
struct REGPINMEDIUM;    // passed through by pointer only

struct REGFILTER2 {
  DWORD dwVersion;
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
};

// Results of the streaming runtime.
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = static_cast<HRESULT>(0x80040203u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = static_cast<HRESULT>(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = static_cast<HRESULT>(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = static_cast<HRESULT>(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_NOTSET = static_cast<HRESULT>(0x8004020Cu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = static_cast<HRESULT>(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = static_cast<HRESULT>(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = static_cast<HRESULT>(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = static_cast<HRESULT>(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = static_cast<HRESULT>(0x80040212u);
constexpr HRESULT VFW_E_NO_CLOCK = static_cast<HRESULT>(0x80040213u);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);

// Graph events.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_QUALITY_CHANGE = 0x0B;
constexpr LONG EC_USER = 0x8000;

// Sample flags (AM_SAMPLE2_PROPERTIES::dwSampleFlags) and stream ids.
constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x1;
constexpr DWORD AM_SAMPLE_PREROLL = 0x2;
constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x4;
constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x8;
constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
constexpr DWORD AM_STREAM_MEDIA = 0;
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;

constexpr DWORD MERIT_DO_NOT_USE = 0x00200000;

constexpr REFERENCE_TIME MAX_REFERENCE_TIME = 0x7FFFFFFFFFFFFFFFLL;

// More results of the streaming runtime and the graph.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;  // GetState while a transition is pending
constexpr HRESULT VFW_S_CANT_CUE = 0x00040268;
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;  // AddFilter renamed the filter
constexpr HRESULT VFW_E_DUPLICATE_NAME = static_cast<HRESULT>(0x8004022Du);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT VFW_E_TIMEOUT = static_cast<HRESULT>(0x8004022Eu);  // GetBuffer, AM_GBF_NOWAIT, no sample free

// IMemAllocator::GetBuffer flags.
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
constexpr DWORD AM_GBF_NOWAIT = 4;

// IMediaSeeking::GetCapabilities bits.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;

// IMediaSeeking::SetPositions flags: one positioning kind (the low two
// bits) and modifiers.
constexpr DWORD AM_SEEKING_NoPositioning = 0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 1;
constexpr DWORD AM_SEEKING_RelativePositioning = 2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// Video formats: the format block of FORMAT_VideoInfo.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// biHeight > 0: RGB rows bottom-up. YUV formats are top-down whatever the
// sign. biCompression is BI_RGB or the FOURCC of a YUV format.
struct BITMAPINFOHEADER {
  DWORD biSize;  // sizeof(BITMAPINFOHEADER), 40
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;  // 1
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};

constexpr DWORD BI_RGB = 0;

// A FOURCC code: the four characters read as a little-endian number.
constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
  return static_cast<DWORD>(static_cast<uint8_t>(a)) | static_cast<DWORD>(static_cast<uint8_t>(b)) << 8 |
         static_cast<DWORD>(static_cast<uint8_t>(c)) << 16 | static_cast<DWORD>(static_cast<uint8_t>(d)) << 24;
}
constexpr DWORD FOURCC_YUY2 = MakeFourCC('Y', 'U', 'Y', '2');
constexpr DWORD FOURCC_UYVY = MakeFourCC('U', 'Y', 'V', 'Y');
constexpr DWORD FOURCC_I420 = MakeFourCC('I', '4', '2', '0');
constexpr DWORD FOURCC_IYUV = MakeFourCC('I', 'Y', 'U', 'V');
constexpr DWORD FOURCC_YV12 = MakeFourCC('Y', 'V', '1', '2');
constexpr DWORD FOURCC_NV12 = MakeFourCC('N', 'V', '1', '2');

// Bytes of one frame, for positive dimensions. 64-bit, so that no width
// and height pair a LONG can hold overflows; a caller that stores the size
// in a LONG checks it fits. The 4:2:0 formats need an even width and height.
constexpr uint64_t FrameBytesRGB32(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 4;
}
// Each row of 3-byte pixels padded to a multiple of 4 bytes.
constexpr uint64_t FrameBytesRGB24(uint32_t width, uint32_t height) {
  return (uint64_t{width} * 3 + 3) / 4 * 4 * height;
}
// YUY2 and UYVY: 2 bytes a pixel.
constexpr uint64_t FrameBytesPacked422(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 2;
}
// I420, IYUV, YV12 and NV12: a full luma plane and two quarter chroma planes.
constexpr uint64_t FrameBytesPlanar420(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 3 / 2;
}

// Layout checks. The 32-bit figures are the target's; the 64-bit ones are
// what the same declarations give with 8-byte pointers.
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);
static_assert(sizeof(Quality) == 24 && offsetof(Quality, Late) == 8 && offsetof(Quality, TimeStamp) == 16);
static_assert(sizeof(FILTER_STATE) == 4 && sizeof(PIN_DIRECTION) == 4 && sizeof(QualityMessageType) == 4);
static_assert(offsetof(AM_MEDIA_TYPE, bFixedSizeSamples) == 32 && offsetof(AM_MEDIA_TYPE, lSampleSize) == 40 &&
              offsetof(AM_MEDIA_TYPE, formattype) == 44);
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, tStart) == 16 && offsetof(AM_SAMPLE2_PROPERTIES, tStop) == 24 &&
              offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) == 32);
static_assert(offsetof(FILTER_INFO, achName) == 0 && offsetof(FILTER_INFO, pGraph) == 256);
static_assert(offsetof(PIN_INFO, pFilter) == 0 && offsetof(PIN_INFO, dir) == sizeof(void*) &&
              offsetof(PIN_INFO, achName) == sizeof(void*) + 4);
static_assert(offsetof(AM_MEDIA_TYPE, majortype) == 0 && offsetof(AM_MEDIA_TYPE, subtype) == 16 &&
              offsetof(AM_MEDIA_TYPE, bTemporalCompression) == 36);
static_assert(offsetof(ALLOCATOR_PROPERTIES, cBuffers) == 0 && offsetof(ALLOCATOR_PROPERTIES, cbBuffer) == 4 &&
              offsetof(ALLOCATOR_PROPERTIES, cbAlign) == 8 && offsetof(ALLOCATOR_PROPERTIES, cbPrefix) == 12);
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, cbData) == 0 &&
              offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags) == 4 &&
              offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags) == 8 && offsetof(AM_SAMPLE2_PROPERTIES, lActual) == 12);
static_assert(offsetof(Quality, Type) == 0 && offsetof(Quality, Proportion) == 4);
static_assert(offsetof(REGPINTYPES, clsMajorType) == 0 && offsetof(REGPINTYPES, clsMinorType) == sizeof(void*));
static_assert(offsetof(REGFILTERPINS, strName) == 0 && offsetof(REGFILTERPINS, bRendered) == sizeof(void*) &&
              offsetof(REGFILTERPINS, bOutput) == sizeof(void*) + 4 &&
              offsetof(REGFILTERPINS, bZero) == sizeof(void*) + 8 &&
              offsetof(REGFILTERPINS, bMany) == sizeof(void*) + 12);
static_assert(offsetof(REGFILTER2, dwVersion) == 0 && offsetof(REGFILTER2, dwMerit) == 4 &&
              offsetof(REGFILTER2, cPins) == 8 && offsetof(REGFILTER2, cPins2) == 8 &&
              offsetof(REGFILTER2, rgPins) == offsetof(REGFILTER2, rgPins2));
static_assert(sizeof(RECT) == 16 && sizeof(BITMAPINFOHEADER) == 40 && sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12 && offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biCompression) == 16 && offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(offsetof(VIDEOINFOHEADER, rcTarget) == 16 && offsetof(VIDEOINFOHEADER, dwBitRate) == 32 &&
              offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40 && offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(FOURCC_YUY2 == 0x32595559 && FOURCC_UYVY == 0x59565955 && FOURCC_I420 == 0x30323449 &&
              FOURCC_IYUV == 0x56555949 && FOURCC_YV12 == 0x32315659 && FOURCC_NV12 == 0x3231564E);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AM_MEDIA_TYPE) == 72 && offsetof(AM_MEDIA_TYPE, pUnk) == 60 &&
              offsetof(AM_MEDIA_TYPE, cbFormat) == 64 && offsetof(AM_MEDIA_TYPE, pbFormat) == 68);
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 48 && offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) == 36 &&
              offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) == 40 && offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) == 44);
static_assert(sizeof(FILTER_INFO) == 260 && sizeof(PIN_INFO) == 264);
static_assert(sizeof(REGPINTYPES) == 8 && sizeof(REGFILTERPINS) == 36 && sizeof(REGFILTER2) == 16);
static_assert(offsetof(REGFILTERPINS, clsConnectsToFilter) == 20 && offsetof(REGFILTERPINS, strConnectsToPin) == 24 &&
              offsetof(REGFILTERPINS, nMediaTypes) == 28 && offsetof(REGFILTERPINS, lpMediaType) == 32);
static_assert(offsetof(REGFILTER2, rgPins) == 12);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(AM_MEDIA_TYPE) == 88 && offsetof(AM_MEDIA_TYPE, pUnk) == 64 &&
              offsetof(AM_MEDIA_TYPE, cbFormat) == 72 && offsetof(AM_MEDIA_TYPE, pbFormat) == 80);
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 64 && offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) == 40 &&
              offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) == 48 && offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) == 56);
static_assert(sizeof(FILTER_INFO) == 264 && sizeof(PIN_INFO) == 272);
static_assert(sizeof(REGPINTYPES) == 16 && sizeof(REGFILTERPINS) == 56 && sizeof(REGFILTER2) == 24);
static_assert(offsetof(REGFILTERPINS, clsConnectsToFilter) == 24 && offsetof(REGFILTERPINS, strConnectsToPin) == 32 &&
              offsetof(REGFILTERPINS, nMediaTypes) == 40 && offsetof(REGFILTERPINS, lpMediaType) == 48);
static_assert(offsetof(REGFILTER2, rgPins) == 16);
#endif
