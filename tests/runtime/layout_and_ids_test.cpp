// The published facts that are not methods: base type widths, structure
// layouts, identifiers and constant values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/kernel_api.h"
#include "platform/registry_api.h"
#include "runtime/dshow.h"

namespace {

// Base types: width and signedness as published, on every pointer size.
template <class T, size_t Size, bool Signed>
constexpr bool kIsInteger = std::is_integral_v<T> && sizeof(T) == Size&& std::is_signed_v<T> == Signed;
// NOLINTBEGIN(misc-redundant-expression): the operands differ in their template arguments
static_assert(kIsInteger<HRESULT, 4, true> && kIsInteger<LONG, 4, true> && kIsInteger<BOOL, 4, true>);
// On 64-bit Linux unsigned long has 8 bytes, so a ULONG or DWORD declared that way would fail
// here.
static_assert(kIsInteger<ULONG, 4, false> && kIsInteger<DWORD, 4, false> && kIsInteger<UINT, 4, false>);
// Plain char is signed on some platforms; a BYTE made from it would turn 0xFF into -1 when
// widened, which the signedness part of the check rules out.
static_assert(kIsInteger<BYTE, 1, false> && kIsInteger<WORD, 2, false>);
// Signed, so that a time just before zero stays -1 instead of becoming 2^64 - 1.
static_assert(kIsInteger<LONGLONG, 8, true> && kIsInteger<REFERENCE_TIME, 8, true>);
// The expected size is taken from the build, 4 or 8 bytes, so that an integer of these types can
// hold a pointer without losing bits.
static_assert(kIsInteger<LONG_PTR, sizeof(void*), true> && kIsInteger<INT_PTR, sizeof(void*), true>);
static_assert(kIsInteger<ULONG_PTR, sizeof(void*), false> && kIsInteger<DWORD_PTR, sizeof(void*), false>);
// Identity is demanded, not just width: wchar_t has 4 bytes on Linux, and uint16_t has the right
// width but is no character type that a u"" literal matches.
static_assert(std::is_same_v<WCHAR, char16_t> && std::is_same_v<REFTIME, double>);
// Constness is part of the check, since is_same tells char16_t* from const char16_t*; swapping the
// writable and the read-only string type stops the build.
static_assert(std::is_same_v<LPWSTR, char16_t*> && std::is_same_v<LPCWSTR, const char16_t*>);
static_assert(std::is_same_v<LPOLESTR, char16_t*> && std::is_same_v<LPCOLESTR, const char16_t*>);
// The REF names must be const references, and IID and CLSID the very same type as GUID; kGuids
// below keeps interface, class and format identifiers alike in one GUID member.
static_assert(std::is_same_v<REFIID, const GUID&> && std::is_same_v<REFCLSID, const GUID&> &&
              std::is_same_v<REFGUID, const GUID&> && std::is_same_v<IID, GUID> && std::is_same_v<CLSID, GUID>);
// Only being a pointer is required, not what the handle points to. The check of HKEY_CLASSES_ROOT
// further down turns the handle into a uintptr_t, which relies on this.
static_assert(std::is_pointer_v<HKEY> && std::is_pointer_v<HINSTANCE> && std::is_pointer_v<HMODULE>);
// The size of an enum without a fixed underlying type is up to the compiler. The k32 entries for
// dir in PIN_INFO and Type in Quality below hold only while these stay at 4 bytes.
static_assert(sizeof(FILTER_STATE) == 4 && sizeof(PIN_DIRECTION) == 4 && sizeof(QualityMessageType) == 4);
// NOLINTEND(misc-redundant-expression)

// Structure layouts: each field's offset, and the size, must be what the
// published field order gives under natural alignment for this build's
// pointer size.
struct Field {
  size_t size;
  // At least 1, because NaturalLayout divides by it.
  size_t align;
};
// A GUID has 16 bytes but aligns to 4, the strictest need among its members. That is why
// formattype in AM_MEDIA_TYPE can sit at 44, right behind three 4-byte fields, without padding.
constexpr Field kGuid{16, 4};
constexpr Field k32{4, 4};
// Alignment 8 on every build. In the structures below the 64-bit fields fall on multiples of 8
// anyway (16 and 24 in AM_SAMPLE2_PROPERTIES, 8 and 16 in Quality, 40 in VIDEOINFOHEADER), so no
// padding comes before them.
constexpr Field k64{8, 8};
// Both figures follow the build, which lets one table serve every pointer size: rgPins in
// REGFILTER2, behind three 4-byte fields, lands at 12 with 4-byte pointers and at 16 with 8-byte
// ones.
constexpr Field kPointer{sizeof(void*), alignof(void*)};
// 256 bytes that align to 2 only, so the name in PIN_INFO starts right behind the 4-byte
// direction, at 8 or at 12 depending on the pointer size.
constexpr Field kName128{128 * sizeof(char16_t), alignof(char16_t)};

// One structure described twice: by its published fields, from which NaturalLayout computes a
// layout, and by the numbers the compiler gives for the declaration in use. A member that is out
// of order, or that shifts the ones after it, makes the two differ.
struct LayoutCase {
  const char* structure;
  std::vector<Field> published;  // fields in published order
  // Needs one entry for each entry of published, in the same order: the vectors are compared
  // whole, so unequal lengths fail too.
  std::vector<size_t> offsets;   // offsetof of each, as declared
  // Covers what the offsets cannot show: the padding at the end, and a surplus member behind the
  // last listed one that reaches beyond that padding.
  size_t size;                   // sizeof, as declared
};

// Offsets of the published fields under natural alignment, and the size.
std::vector<size_t> NaturalLayout(const std::vector<Field>& fields, size_t* size) {
  // One pass over the fields, with `at` as the first byte not yet taken. An empty list gives no
  // offsets and size 0.
  std::vector<size_t> offsets;
  size_t at = 0;
  size_t structAlign = 1;
  for (const Field& field : fields) {
    // Rounds up to the next multiple of the alignment and leaves an exact multiple as it is. A
    // pointer of 8 bytes after 12 bytes of fields goes to (12 + 8 - 1) / 8 * 8 = 16; a field that
    // aligns to 4 would stay at 12.
    at = (at + field.align - 1) / field.align * field.align;
    offsets.push_back(at);
    at += field.size;
    // The strictest field sets the alignment of the whole structure, and the size is rounded up to
    // it so that array elements stay aligned. PIN_INFO with 8-byte pointers ends at 12 + 256 = 268
    // and is rounded to 272.
    structAlign = std::max(structAlign, field.align);
  }
  *size = (at + structAlign - 1) / structAlign * structAlign;
  return offsets;
}

// The offset is looked up by member name, so moving a member in the declaration changes the number
// while the row here stays in published order.
#define PE_AT(S, f) offsetof(S, f)
// Flags, enums, counts and 4-byte integers all use k32, because only size and alignment matter to
// the layout. Arrays and nested structures count as one block: {8, 1} in the GUID row is Data4,
// eight single bytes that need no alignment.
const LayoutCase kLayouts[] = {
    {"GUID",
     {k32, {2, 2}, {2, 2}, {8, 1}},
     {PE_AT(GUID, Data1), PE_AT(GUID, Data2), PE_AT(GUID, Data3), PE_AT(GUID, Data4)},
     sizeof(GUID)},
    {"AM_MEDIA_TYPE",
     {kGuid, kGuid, k32, k32, k32, kGuid, kPointer, k32, kPointer},
     {PE_AT(AM_MEDIA_TYPE, majortype), PE_AT(AM_MEDIA_TYPE, subtype), PE_AT(AM_MEDIA_TYPE, bFixedSizeSamples),
      PE_AT(AM_MEDIA_TYPE, bTemporalCompression), PE_AT(AM_MEDIA_TYPE, lSampleSize), PE_AT(AM_MEDIA_TYPE, formattype),
      PE_AT(AM_MEDIA_TYPE, pUnk), PE_AT(AM_MEDIA_TYPE, cbFormat), PE_AT(AM_MEDIA_TYPE, pbFormat)},
     sizeof(AM_MEDIA_TYPE)},
    {"ALLOCATOR_PROPERTIES",
     {k32, k32, k32, k32},
     {PE_AT(ALLOCATOR_PROPERTIES, cBuffers), PE_AT(ALLOCATOR_PROPERTIES, cbBuffer),
      PE_AT(ALLOCATOR_PROPERTIES, cbAlign), PE_AT(ALLOCATOR_PROPERTIES, cbPrefix)},
     sizeof(ALLOCATOR_PROPERTIES)},
    {"AM_SAMPLE2_PROPERTIES",
     {k32, k32, k32, k32, k64, k64, k32, kPointer, kPointer, k32},
     {PE_AT(AM_SAMPLE2_PROPERTIES, cbData), PE_AT(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags),
      PE_AT(AM_SAMPLE2_PROPERTIES, dwSampleFlags), PE_AT(AM_SAMPLE2_PROPERTIES, lActual),
      PE_AT(AM_SAMPLE2_PROPERTIES, tStart), PE_AT(AM_SAMPLE2_PROPERTIES, tStop),
      PE_AT(AM_SAMPLE2_PROPERTIES, dwStreamId), PE_AT(AM_SAMPLE2_PROPERTIES, pMediaType),
      PE_AT(AM_SAMPLE2_PROPERTIES, pbBuffer), PE_AT(AM_SAMPLE2_PROPERTIES, cbBuffer)},
     sizeof(AM_SAMPLE2_PROPERTIES)},
    {"FILTER_INFO",
     {kName128, kPointer},
     {PE_AT(FILTER_INFO, achName), PE_AT(FILTER_INFO, pGraph)},
     sizeof(FILTER_INFO)},
    {"PIN_INFO",
     {kPointer, k32, kName128},
     {PE_AT(PIN_INFO, pFilter), PE_AT(PIN_INFO, dir), PE_AT(PIN_INFO, achName)},
     sizeof(PIN_INFO)},
    {"Quality",
     {k32, k32, k64, k64},
     {PE_AT(Quality, Type), PE_AT(Quality, Proportion), PE_AT(Quality, Late), PE_AT(Quality, TimeStamp)},
     sizeof(Quality)},
    {"REGPINTYPES",
     {kPointer, kPointer},
     {PE_AT(REGPINTYPES, clsMajorType), PE_AT(REGPINTYPES, clsMinorType)},
     sizeof(REGPINTYPES)},
    {"REGFILTERPINS",
     {kPointer, k32, k32, k32, k32, kPointer, kPointer, k32, kPointer},
     {PE_AT(REGFILTERPINS, strName), PE_AT(REGFILTERPINS, bRendered), PE_AT(REGFILTERPINS, bOutput),
      PE_AT(REGFILTERPINS, bZero), PE_AT(REGFILTERPINS, bMany), PE_AT(REGFILTERPINS, clsConnectsToFilter),
      PE_AT(REGFILTERPINS, strConnectsToPin), PE_AT(REGFILTERPINS, nMediaTypes), PE_AT(REGFILTERPINS, lpMediaType)},
     sizeof(REGFILTERPINS)},
    // Version 1 pair.
    {"REGFILTER2",
     {k32, k32, k32, kPointer},
     {PE_AT(REGFILTER2, dwVersion), PE_AT(REGFILTER2, dwMerit), PE_AT(REGFILTER2, cPins), PE_AT(REGFILTER2, rgPins)},
     sizeof(REGFILTER2)},
    // Version 2 pair, in the same union.
    {"REGFILTER2 version 2",
     {k32, k32, k32, kPointer},
     {PE_AT(REGFILTER2, dwVersion), PE_AT(REGFILTER2, dwMerit), PE_AT(REGFILTER2, cPins2), PE_AT(REGFILTER2, rgPins2)},
     sizeof(REGFILTER2)},
    {"RECT",
     {k32, k32, k32, k32},
     {PE_AT(RECT, left), PE_AT(RECT, top), PE_AT(RECT, right), PE_AT(RECT, bottom)},
     sizeof(RECT)},
    {"BITMAPINFOHEADER",
     {k32, k32, k32, {2, 2}, {2, 2}, k32, k32, k32, k32, k32, k32},
     {PE_AT(BITMAPINFOHEADER, biSize), PE_AT(BITMAPINFOHEADER, biWidth), PE_AT(BITMAPINFOHEADER, biHeight),
      PE_AT(BITMAPINFOHEADER, biPlanes), PE_AT(BITMAPINFOHEADER, biBitCount), PE_AT(BITMAPINFOHEADER, biCompression),
      PE_AT(BITMAPINFOHEADER, biSizeImage), PE_AT(BITMAPINFOHEADER, biXPelsPerMeter),
      PE_AT(BITMAPINFOHEADER, biYPelsPerMeter), PE_AT(BITMAPINFOHEADER, biClrUsed),
      PE_AT(BITMAPINFOHEADER, biClrImportant)},
     sizeof(BITMAPINFOHEADER)},
    // The rectangles as 16-byte blocks of 4-byte fields, the header as a
    // 40-byte block of 4-byte alignment.
    {"VIDEOINFOHEADER",
     {{16, 4}, {16, 4}, k32, k32, k64, {40, 4}},
     {PE_AT(VIDEOINFOHEADER, rcSource), PE_AT(VIDEOINFOHEADER, rcTarget), PE_AT(VIDEOINFOHEADER, dwBitRate),
      PE_AT(VIDEOINFOHEADER, dwBitErrorRate), PE_AT(VIDEOINFOHEADER, AvgTimePerFrame),
      PE_AT(VIDEOINFOHEADER, bmiHeader)},
     sizeof(VIDEOINFOHEADER)},
};
#undef PE_AT

// The loop sets computed layouts against declared ones. The literal figures after it do not pass
// through NaturalLayout, so a mistake in its arithmetic cannot hide a wrong layout from them.
TEST(PublishedLayout, EveryFieldSitsWhereThePublishedOrderPutsIt) {
  for (const LayoutCase& c : kLayouts) {
    // Adds the structure's name to a failure, since the printed vectors alone do not tell which
    // row they belong to.
    SCOPED_TRACE(c.structure);
    size_t size = 0;
    // Also fills in size, so this call has to come before the size comparison.
    const std::vector<size_t> want = NaturalLayout(c.published, &size);
    EXPECT_EQ(c.offsets, want);
    EXPECT_EQ(c.size, size);
  }
  // The figures that the 32-bit target's peers use.
  // The same on every pointer size.
  EXPECT_EQ(sizeof(RECT), 16u);
  // Three 4-byte fields, two 2-byte ones that share 4 bytes, and six more 4-byte fields: 12 + 4 +
  // 24 = 40.
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  // 16 + 16 + 4 + 4 + 8 + 40 = 88, already a multiple of 8, so nothing is added at the end.
  EXPECT_EQ(sizeof(VIDEOINFOHEADER), 88u);
  // Two rectangles and two 4-byte fields take 32 + 8 = 40 bytes, and the 8-byte time then ends at
  // 48, where the header starts.
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, AvgTimePerFrame), 40u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
  // These three figures contain pointers and so hold for 4-byte pointers only. A plain if, unlike
  // a preprocessor condition, keeps the branch compiled on every build.
  if (sizeof(void*) == 4) {
    // Four 4-byte fields end at 16 and two 64-bit times at 32; the stream id, two pointers and the
    // buffer size then take 4 bytes each, at 32, 36, 40 and 44.
    EXPECT_EQ(sizeof(AM_SAMPLE2_PROPERTIES), 48u);
    EXPECT_EQ(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), 40u);
    // The third GUID runs from 44 to 60, and pointer, length and pointer add 12 bytes. With 8-byte
    // pointers the same fields come to 88.
    EXPECT_EQ(sizeof(AM_MEDIA_TYPE), 72u);
  }
}

// The registry form of a GUID, formatted here rather than by the platform
// layer so that both can be checked against the published text.
std::string GuidText(const GUID& g) {
  // Room for two braces, four hyphens, 32 hex digits and the terminating null: 2 + 4 + 32 + 1 =
  // 39. With one byte less snprintf would drop the closing brace.
  char text[39];
  // Leading zeros and upper case matter because the result is compared as text: 0x0AD4 has to come
  // out as 0AD4. The first three members are printed as numbers and the last as single bytes, so
  // the text does not depend on the machine's byte order.
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // Returned as a std::string, so the characters are copied before the local array goes away.
  return text;
}

struct GuidCase {
  const char* name;
  GUID value;
  // Has to be spelled the way GuidText writes it, with braces and upper-case digits, because the
  // comparison is exact.
  const char* published;
};
// Text and value come from the same argument, so the name in a failure message cannot belong to
// another identifier.
#define PE_GUID(name, text) \
  { #name, name, text }
// Entries need not be distinct: the null identifiers share one all-zero text. Subtypes built from
// a four-character code carry it in the first group, first character in the lowest byte: YUY2 is
// 59 55 59 32 in memory order on a little-endian machine and reads 32595559 here, the number that
// FOURCC_YUY2 has in kConstants.
const GuidCase kGuids[] = {
    PE_GUID(IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"),
    PE_GUID(IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"),
    PE_GUID(IID_IPersist, "{0000010C-0000-0000-C000-000000000046}"),
    PE_GUID(IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"),
    PE_GUID(IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IEnumPins, "{56A86892-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IEnumFilters, "{56A86893-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IReferenceClock, "{56A86897-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaFilter, "{56A86899-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaSample, "{56A8689A-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMemAllocator, "{56A8689C-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IFilterGraph, "{56A8689F-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaEventSink, "{56A868A2-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IFilterMapper, "{56A868A3-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IQualityControl, "{56A868A5-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IGraphBuilder, "{56A868A9-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaControl, "{56A868B1-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaPosition, "{56A868B2-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IMediaEvent, "{56A868B6-0AD4-11CE-B03A-0020AF0BA770}"),
    PE_GUID(IID_IEnumMediaTypes, "{89C31040-846B-11CE-97D3-00AA0055595A}"),
    PE_GUID(IID_IMediaSeeking, "{36B73880-C2C8-11CF-8B46-00805F6CEF60}"),
    PE_GUID(IID_IFilterGraph2, "{36B73882-C2C8-11CF-8B46-00805F6CEF60}"),
    PE_GUID(IID_ISeekingPassThru, "{36B73883-C2C8-11CF-8B46-00805F6CEF60}"),
    PE_GUID(IID_IMediaSample2, "{36B73884-C2C8-11CF-8B46-00805F6CEF60}"),
    PE_GUID(IID_IAMovieSetup, "{A3D8CEC0-7E5A-11CF-BBC5-00805F6CEF20}"),
    PE_GUID(IID_IFilterMapper2, "{B79BB0B0-33C1-11D1-ABE1-00A0C905F375}"),
    PE_GUID(CLSID_SystemClock, "{E436EBB1-524F-11CE-9F53-0020AF0BA770}"),
    PE_GUID(CLSID_FilterMapper, "{E436EBB2-524F-11CE-9F53-0020AF0BA770}"),
    PE_GUID(CLSID_FilterGraph, "{E436EBB3-524F-11CE-9F53-0020AF0BA770}"),
    PE_GUID(CLSID_FilterMapper2, "{CDA42200-BD88-11D0-BD4E-00A0C911CE86}"),
    PE_GUID(CLSID_MemoryAllocator, "{1E651CC0-B199-11D0-8212-00C04FC32C45}"),
    PE_GUID(CLSID_SeekingPassThru, "{060AF76C-68DD-11D0-8FC1-00C04FD9189D}"),
    PE_GUID(CLSID_LegacyAmFilterCategory, "{083863F1-70DE-11D0-BD40-00A0C911CE86}"),
    PE_GUID(MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIASUBTYPE_RGB32, "{E436EB7E-524F-11CE-9F53-0020AF0BA770}"),
    PE_GUID(MEDIASUBTYPE_YUY2, "{32595559-0000-0010-8000-00AA00389B71}"),
    PE_GUID(FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"),
    PE_GUID(MEDIASUBTYPE_RGB24, "{E436EB7D-524F-11CE-9F53-0020AF0BA770}"),
    PE_GUID(MEDIASUBTYPE_UYVY, "{59565955-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIASUBTYPE_I420, "{30323449-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIASUBTYPE_IYUV, "{56555949-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIASUBTYPE_YV12, "{32315659-0000-0010-8000-00AA00389B71}"),
    PE_GUID(MEDIASUBTYPE_NV12, "{3231564E-0000-0010-8000-00AA00389B71}"),
    PE_GUID(TIME_FORMAT_NONE, "{00000000-0000-0000-0000-000000000000}"),
    PE_GUID(TIME_FORMAT_FRAME, "{7B785570-8C82-11CF-BC0C-00AA00AC74F6}"),
    PE_GUID(TIME_FORMAT_BYTE, "{7B785571-8C82-11CF-BC0C-00AA00AC74F6}"),
    PE_GUID(TIME_FORMAT_SAMPLE, "{7B785572-8C82-11CF-BC0C-00AA00AC74F6}"),
    PE_GUID(TIME_FORMAT_FIELD, "{7B785573-8C82-11CF-BC0C-00AA00AC74F6}"),
    PE_GUID(TIME_FORMAT_MEDIA_TIME, "{7B785574-8C82-11CF-BC0C-00AA00AC74F6}"),
    PE_GUID(GUID_NULL, "{00000000-0000-0000-0000-000000000000}"),
    PE_GUID(CLSID_NULL, "{00000000-0000-0000-0000-000000000000}"),
};
#undef PE_GUID

// A mismatch does not end the loop, so one run reports each wrong identifier by name.
TEST(PublishedIdentifiers, EveryGuidHasItsPublishedValue) {
  for (const GuidCase& c : kGuids) EXPECT_EQ(GuidText(c.value), c.published) << c.name;
}

TEST(PublishedIdentifiers, GuidsCompareByteForByte) {
  // A copy, so that the change below leaves the shared constant alone.
  GUID nearly = IID_IPin;
  // Equality is shown before the change, so the later difference can only come from the flipped
  // bit.
  EXPECT_TRUE(IsEqualGUID(nearly, IID_IPin));
  // Turns 0x70 into 0x71, leaving the other 15 bytes equal; a comparison that stopped early would
  // still call the two the same.
  nearly.Data4[7] ^= 1;  // the last byte alone tells them apart
  EXPECT_FALSE(IsEqualGUID(nearly, IID_IPin));
  // The operators are checked apart from IsEqualGUID and from each other, as each can be defined
  // on its own.
  EXPECT_TRUE(nearly != IID_IPin);
  EXPECT_FALSE(nearly == IID_IPin);
}

// Constants: the value, and the 32-bit width that the binary interface uses.
struct ConstantCase {
  const char* name;
  // Constants of signed, unsigned and enum types are brought to one unsigned type for comparison:
  // E_FAIL, negative as a 32-bit HRESULT, becomes 0x80004005.
  uint32_t value;
  // The size of the constant's own type, taken before the cast above makes everything 4 bytes
  // wide.
  size_t size;
  uint32_t published;
};
// The # operator takes its argument unexpanded, so a failure shows S_OK and not what S_OK is
// defined as. The cast is also needed for the braces: list initialisation refuses to narrow a
// negative HRESULT to uint32_t.
#define PE_CONSTANT(name, published) \
  { #name, static_cast < uint32_t>(name), sizeof(name), published }
// HRESULT_FROM_WIN32 is listed for both of its cases: success stays 0, while error 2 becomes
// 0x80070002. VFW_S_DUPLICATE_NAME and VFW_E_DUPLICATE_NAME differ in the top bit alone, the one
// that marks a failure.
const ConstantCase kConstants[] = {
    PE_CONSTANT(S_OK, 0),
    PE_CONSTANT(S_FALSE, 1),
    PE_CONSTANT(E_NOTIMPL, 0x80004001),
    PE_CONSTANT(E_NOINTERFACE, 0x80004002),
    PE_CONSTANT(E_POINTER, 0x80004003),
    PE_CONSTANT(E_ABORT, 0x80004004),
    PE_CONSTANT(E_FAIL, 0x80004005),
    PE_CONSTANT(E_UNEXPECTED, 0x8000FFFF),
    PE_CONSTANT(E_OUTOFMEMORY, 0x8007000E),
    PE_CONSTANT(E_INVALIDARG, 0x80070057),
    PE_CONSTANT(CLASS_E_NOAGGREGATION, 0x80040110),
    PE_CONSTANT(CLASS_E_CLASSNOTAVAILABLE, 0x80040111),
    PE_CONSTANT(REGDB_E_CLASSNOTREG, 0x80040154),
    PE_CONSTANT(CO_E_NOTINITIALIZED, 0x800401F0),
    PE_CONSTANT(HRESULT_FROM_WIN32(ERROR_SUCCESS), 0),
    PE_CONSTANT(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002),
    PE_CONSTANT(VFW_S_NO_MORE_ITEMS, 0x00040103),
    PE_CONSTANT(VFW_E_INVALIDMEDIATYPE, 0x80040200),
    PE_CONSTANT(VFW_E_ENUM_OUT_OF_SYNC, 0x80040203),
    PE_CONSTANT(VFW_E_ALREADY_CONNECTED, 0x80040204),
    PE_CONSTANT(VFW_E_NO_ACCEPTABLE_TYPES, 0x80040207),
    PE_CONSTANT(VFW_E_INVALID_DIRECTION, 0x80040208),
    PE_CONSTANT(VFW_E_NOT_CONNECTED, 0x80040209),
    PE_CONSTANT(VFW_E_NO_ALLOCATOR, 0x8004020A),
    PE_CONSTANT(VFW_E_RUNTIME_ERROR, 0x8004020B),
    PE_CONSTANT(VFW_E_BUFFER_NOTSET, 0x8004020C),
    PE_CONSTANT(VFW_E_BUFFER_OVERFLOW, 0x8004020D),
    PE_CONSTANT(VFW_E_BADALIGN, 0x8004020E),
    PE_CONSTANT(VFW_E_ALREADY_COMMITTED, 0x8004020F),
    PE_CONSTANT(VFW_E_BUFFERS_OUTSTANDING, 0x80040210),
    PE_CONSTANT(VFW_E_NOT_COMMITTED, 0x80040211),
    PE_CONSTANT(VFW_E_SIZENOTSET, 0x80040212),
    PE_CONSTANT(VFW_E_NO_CLOCK, 0x80040213),
    PE_CONSTANT(VFW_E_NOT_FOUND, 0x80040216),
    PE_CONSTANT(VFW_E_NOT_STOPPED, 0x80040224),
    PE_CONSTANT(VFW_E_WRONG_STATE, 0x80040227),
    PE_CONSTANT(VFW_E_TYPE_NOT_ACCEPTED, 0x8004022A),
    PE_CONSTANT(VFW_E_NOT_IN_GRAPH, 0x8004025F),
    PE_CONSTANT(ERROR_SUCCESS, 0),
    PE_CONSTANT(ERROR_FILE_NOT_FOUND, 2),
    PE_CONSTANT(ERROR_ACCESS_DENIED, 5),
    PE_CONSTANT(ERROR_INVALID_HANDLE, 6),
    PE_CONSTANT(ERROR_NOT_ENOUGH_MEMORY, 8),
    PE_CONSTANT(ERROR_INVALID_PARAMETER, 87),
    PE_CONSTANT(ERROR_INSUFFICIENT_BUFFER, 122),
    PE_CONSTANT(ERROR_MORE_DATA, 234),
    PE_CONSTANT(ERROR_NO_MORE_ITEMS, 259),
    PE_CONSTANT(EC_COMPLETE, 0x01),
    PE_CONSTANT(EC_USERABORT, 0x02),
    PE_CONSTANT(EC_ERRORABORT, 0x03),
    PE_CONSTANT(EC_QUALITY_CHANGE, 0x0B),
    PE_CONSTANT(EC_USER, 0x8000),
    PE_CONSTANT(AM_SAMPLE_SPLICEPOINT, 0x1),
    PE_CONSTANT(AM_SAMPLE_PREROLL, 0x2),
    PE_CONSTANT(AM_SAMPLE_DATADISCONTINUITY, 0x4),
    PE_CONSTANT(AM_SAMPLE_TYPECHANGED, 0x8),
    PE_CONSTANT(AM_SAMPLE_TIMEVALID, 0x10),
    PE_CONSTANT(AM_SAMPLE_STOPVALID, 0x100),
    PE_CONSTANT(AM_STREAM_MEDIA, 0),
    PE_CONSTANT(AM_GBF_PREVFRAMESKIPPED, 1),
    PE_CONSTANT(MERIT_DO_NOT_USE, 0x00200000),
    PE_CONSTANT(MAX_PATH, 260),
    PE_CONSTANT(MAX_FILTER_NAME, 128),
    PE_CONSTANT(MAX_PIN_NAME, 128),
    PE_CONSTANT(CLSCTX_INPROC_SERVER, 0x1),
    PE_CONSTANT(REGCLS_MULTIPLEUSE, 1),
    PE_CONSTANT(CP_ACP, 0),
    PE_CONSTANT(REG_SZ, 1),
    PE_CONSTANT(REG_BINARY, 3),
    PE_CONSTANT(REG_DWORD, 4),
    PE_CONSTANT(MAXIMUM_ALLOWED, 0x02000000),
    PE_CONSTANT(KEY_READ, 0x20019),
    PE_CONSTANT(KEY_ALL_ACCESS, 0xF003F),
    PE_CONSTANT(DLL_PROCESS_DETACH, 0),
    PE_CONSTANT(DLL_PROCESS_ATTACH, 1),
    PE_CONSTANT(DLL_THREAD_ATTACH, 2),
    PE_CONSTANT(DLL_THREAD_DETACH, 3),
    PE_CONSTANT(TRUE, 1),
    PE_CONSTANT(FALSE, 0),
    PE_CONSTANT(State_Stopped, 0),
    PE_CONSTANT(State_Paused, 1),
    PE_CONSTANT(State_Running, 2),
    PE_CONSTANT(PINDIR_INPUT, 0),
    PE_CONSTANT(PINDIR_OUTPUT, 1),
    PE_CONSTANT(Famine, 0),
    PE_CONSTANT(Flood, 1),
    PE_CONSTANT(VFW_S_STATE_INTERMEDIATE, 0x00040237),
    PE_CONSTANT(VFW_S_CANT_CUE, 0x00040268),
    PE_CONSTANT(VFW_S_DUPLICATE_NAME, 0x0004022D),
    PE_CONSTANT(VFW_E_DUPLICATE_NAME, 0x8004022D),
    PE_CONSTANT(VFW_E_CANNOT_CONNECT, 0x80040217),
    PE_CONSTANT(VFW_E_TIMEOUT, 0x8004022E),
    PE_CONSTANT(WAIT_OBJECT_0, 0),
    PE_CONSTANT(WAIT_ABANDONED, 0x80),
    PE_CONSTANT(WAIT_TIMEOUT, 0x102),
    PE_CONSTANT(WAIT_FAILED, 0xFFFFFFFF),
    PE_CONSTANT(INFINITE, 0xFFFFFFFF),
    PE_CONSTANT(AM_GBF_NOTASYNCPOINT, 2),
    PE_CONSTANT(AM_GBF_NOWAIT, 4),
    PE_CONSTANT(AM_SEEKING_CanSeekAbsolute, 0x1),
    PE_CONSTANT(AM_SEEKING_CanSeekForwards, 0x2),
    PE_CONSTANT(AM_SEEKING_CanSeekBackwards, 0x4),
    PE_CONSTANT(AM_SEEKING_CanGetCurrentPos, 0x8),
    PE_CONSTANT(AM_SEEKING_CanGetStopPos, 0x10),
    PE_CONSTANT(AM_SEEKING_CanGetDuration, 0x20),
    PE_CONSTANT(AM_SEEKING_CanPlayBackwards, 0x40),
    PE_CONSTANT(AM_SEEKING_CanDoSegments, 0x80),
    PE_CONSTANT(AM_SEEKING_Source, 0x100),
    PE_CONSTANT(AM_SEEKING_NoPositioning, 0),
    PE_CONSTANT(AM_SEEKING_AbsolutePositioning, 1),
    PE_CONSTANT(AM_SEEKING_RelativePositioning, 2),
    PE_CONSTANT(AM_SEEKING_IncrementalPositioning, 3),
    PE_CONSTANT(AM_SEEKING_PositioningBitsMask, 3),
    PE_CONSTANT(AM_SEEKING_SeekToKeyFrame, 0x4),
    PE_CONSTANT(AM_SEEKING_ReturnTime, 0x8),
    PE_CONSTANT(AM_SEEKING_Segment, 0x10),
    PE_CONSTANT(AM_SEEKING_NoFlush, 0x20),
    PE_CONSTANT(BI_RGB, 0),
    PE_CONSTANT(FOURCC_YUY2, 0x32595559),
    PE_CONSTANT(FOURCC_UYVY, 0x59565955),
    PE_CONSTANT(FOURCC_I420, 0x30323449),
    PE_CONSTANT(FOURCC_IYUV, 0x56555949),
    PE_CONSTANT(FOURCC_YV12, 0x32315659),
    PE_CONSTANT(FOURCC_NV12, 0x3231564E),
};
#undef PE_CONSTANT

// Value and width are checked together because the cast in PE_CONSTANT drops everything above 32
// bits: a 64-bit constant with the right lower half would pass the first comparison, and just the
// second would notice it.
TEST(PublishedConstants, EveryConstantHasItsPublishedValueAndWidth) {
  for (const ConstantCase& c : kConstants) {
    EXPECT_EQ(c.value, c.published) << c.name;
    EXPECT_EQ(c.size, 4u) << c.name;
  }
  // Stays out of kConstants because this key is a number in the form of a pointer, whose width
  // follows the build instead of being 4 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT), uintptr_t{0x80000000u});
  // S_FALSE is the telling case: it is 1, not 0, and still counts as success, because a failure is
  // marked by the sign bit and not by being nonzero.
  EXPECT_TRUE(FAILED(E_FAIL) && !FAILED(S_FALSE) && SUCCEEDED(S_FALSE) && !SUCCEEDED(E_POINTER));
}

// Bytes of one frame of each format, against figures worked out by hand.
struct FrameSizeCase {
  const char* format;
  // Takes width, then height. The 64-bit result leaves room for frames of 4 GiB and more.
  uint64_t (*size)(uint32_t, uint32_t);
  uint32_t width, height;
  uint64_t bytes;
};
// RGB32 takes 4 bytes a pixel: 320 * 240 * 4 = 307200. An RGB24 row of 320 pixels has 960 bytes, a
// multiple of 4, so it gets no padding. YUY2 takes 2 bytes a pixel. I420 has a full plane of 76800
// bytes and two quarter planes of 19200, together 115200; at 2 by 2 that is 4 + 1 + 1 = 6. The
// last row needs 2^16 * 2^16 * 4 = 2^34 bytes, which would wrap to 0 if multiplied in 32 bits.
const FrameSizeCase kFrameSizes[] = {
    {"RGB32", FrameBytesRGB32, 320, 240, 307200},
    {"RGB24 aligned row", FrameBytesRGB24, 320, 240, 230400},
    {"RGB24 padded row", FrameBytesRGB24, 3, 2, 24},  // 9-byte rows padded to 12
    {"RGB24 one pixel", FrameBytesRGB24, 1, 1, 4},
    {"YUY2", FrameBytesPacked422, 320, 240, 153600},
    {"I420", FrameBytesPlanar420, 320, 240, 115200},
    {"I420 smallest", FrameBytesPlanar420, 2, 2, 6},
    {"RGB32 beyond 32 bits", FrameBytesRGB32, 65536, 65536, uint64_t{1} << 34},
};

// The padded RGB24 case tells rounding by row from rounding by frame: 3 by 2 pixels hold 18 bytes,
// which would round to 20 as a whole but give 2 * 12 = 24 when each row is rounded.
TEST(PublishedFormats, FrameSizesFollowEachFormatsRows) {
  for (const FrameSizeCase& c : kFrameSizes) EXPECT_EQ(c.size(c.width, c.height), c.bytes) << c.format;
}

}  // namespace
