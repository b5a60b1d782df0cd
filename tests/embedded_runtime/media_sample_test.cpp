// The allocator's media samples: every getter and setter, the properties
// record in both directions, the media type copy that a sample owns, and the
// fresh state of a sample back from the pool.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/media_sample_results.h"
#include "filter_core/media_type_record.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "runtime_test_support.h"
#include "tests/support/counted_unknown.h"

namespace {

constexpr LONG kSize = 64;
// The size of a record that ends just before the buffer pointer, so a caller who passes it leaves
// out the buffer's address and length.
constexpr DWORD kUpToBuffer = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);

// Gives each test a committed allocator with a single buffer and a fresh sample from it, seen
// through both sample interfaces. `sample` and `sample2` each hold a reference, so both must be
// dropped before the buffer can be taken again.
class SampleTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               allocator.ReceiveVoid()),
              S_OK);
    // One buffer of kSize bytes, aligned to 8, with no prefix. The single buffer is what makes
    // Renew get the same sample back. The size has to be agreed before Commit, and GetBuffer needs
    // the commit.
    ALLOCATOR_PROPERTIES request{1, kSize, 8, 0};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    Renew();
  }
  void TearDown() override {
    // The sample goes back before the allocator is decommitted and released. The check on
    // `allocator` covers a SetUp that failed before creating it.
    sample.Reset();
    sample2.Reset();
    if (allocator) allocator->Decommit();
    allocator.Reset();
    RuntimeTest::TearDown();
  }

  // Gives the sample back and takes it again from the pool.
  void Renew() {
    // Both references must go first: GetBuffer is called without AM_GBF_NOWAIT, so with the one
    // buffer still out it would wait and the test would hang.
    sample.Reset();
    sample2.Reset();
    ASSERT_EQ(allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(sample.QueryInto(IID_IMediaSample2, sample2), S_OK);
    // Read again on each renewal, because SetProperties compares the record's buffer address with
    // the sample's own.
    ASSERT_EQ(sample->GetPointer(&buffer), S_OK);
  }

  // Reads the whole record. Its `pMediaType` points at the type the sample holds, not at a copy
  // for the caller, so it must not be freed and is good only while the sample keeps that type.
  AM_SAMPLE2_PROPERTIES Properties() {
    AM_SAMPLE2_PROPERTIES properties{};
    EXPECT_EQ(sample2->GetProperties(sizeof(properties), reinterpret_cast<BYTE*>(&properties)), S_OK);
    return properties;
  }

  ComPtr<IMemAllocator> allocator;
  ComPtr<IMediaSample> sample;
  ComPtr<IMediaSample2> sample2;
  BYTE* buffer = nullptr;
};

// A video type with a format block of `bytes` bytes, each `fill`.
struct OwnedType {
  // The format block comes from CoTaskMemAlloc because media type blocks are freed with the
  // matching COM call. `bytes` must be above 0 for the block to hold anything.
  explicit OwnedType(ULONG bytes, BYTE fill) {
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB32;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = bytes;
    type.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
    std::memset(type.pbFormat, fill, bytes);
  }
  // Frees the block and releases `pUnk` if a test has set one, so a test that sets it must add a
  // reference for it.
  ~OwnedType() { FreeMediaTypeFields(type); }
  AM_MEDIA_TYPE type{};
};

TEST_F(SampleTest, FlagsSetAndTold) {
  struct Case {
    const char* name;
    std::function<HRESULT(IMediaSample*, BOOL)> set;
    std::function<HRESULT(IMediaSample*)> is;
    DWORD flag;
  };
  // The rows share one sample. Each switches its flag off again at the end, so the next row starts
  // without flags and the exact comparison with a single flag holds.
  const Case cases[] = {
      {"sync point", [](IMediaSample* s, BOOL on) { return s->SetSyncPoint(on); },
       [](IMediaSample* s) { return s->IsSyncPoint(); }, AM_SAMPLE_SPLICEPOINT},
      {"preroll", [](IMediaSample* s, BOOL on) { return s->SetPreroll(on); },
       [](IMediaSample* s) { return s->IsPreroll(); }, AM_SAMPLE_PREROLL},
      {"discontinuity", [](IMediaSample* s, BOOL on) { return s->SetDiscontinuity(on); },
       [](IMediaSample* s) { return s->IsDiscontinuity(); }, AM_SAMPLE_DATADISCONTINUITY},
  };
  for (const Case& c : cases) {
    // The getters answer S_OK for yes and S_FALSE for no. Both are success codes, so the exact
    // value has to be compared.
    EXPECT_EQ(c.is(sample.Get()), S_FALSE) << c.name << ": a fresh sample has none";
    EXPECT_EQ(c.set(sample.Get(), TRUE), S_OK) << c.name;
    EXPECT_EQ(c.is(sample.Get()), S_OK) << c.name;
    EXPECT_EQ(Properties().dwSampleFlags, c.flag) << c.name << ": only its own flag";
    EXPECT_EQ(c.set(sample.Get(), FALSE), S_OK) << c.name;
    EXPECT_EQ(c.is(sample.Get()), S_FALSE) << c.name;
    EXPECT_EQ(Properties().dwSampleFlags, 0u) << c.name;
  }
}

TEST_F(SampleTest, TimesAndMediaTimes) {
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  struct Case {
    const char* why;
    bool giveStart, giveStop;
    HRESULT want;
    REFERENCE_TIME wantStop;
    DWORD wantFlags;
  };
  // The rows run in order on one sample: "start only" must drop the stop flag left by the row
  // before, and "none" must drop the start. A start of 1000 without a stop reads back with the
  // stop at 1001, one unit later, and VFW_S_NO_STOP_TIME. A stop without a start is accepted but
  // stores nothing.
  const Case cases[] = {
      {"start and stop", true, true, S_OK, 2000, AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID},
      {"start only", true, false, VFW_S_NO_STOP_TIME, 1001, AM_SAMPLE_TIMEVALID},
      {"none", false, false, VFW_E_SAMPLE_TIME_NOT_SET, -1, 0},
      {"no start: none", false, true, VFW_E_SAMPLE_TIME_NOT_SET, -1, 0},
  };
  for (const Case& c : cases) {
    REFERENCE_TIME setStart = 1000, setStop = 2000;
    ASSERT_EQ(sample->SetTime(c.giveStart ? &setStart : nullptr, c.giveStop ? &setStop : nullptr), S_OK) << c.why;
    // Set to -1 so that a failing GetTime is seen to leave the stop alone: the rows without a time
    // expect -1 back.
    start = stop = -1;
    EXPECT_EQ(sample->GetTime(&start, &stop), c.want) << c.why;
    if (SUCCEEDED(c.want)) {
      EXPECT_EQ(start, 1000) << c.why;
    }
    EXPECT_EQ(stop, c.wantStop) << c.why;
    EXPECT_EQ(Properties().dwSampleFlags, c.wantFlags) << c.why;
  }
  EXPECT_EQ(sample->GetTime(nullptr, &stop), E_POINTER);
  EXPECT_EQ(sample->GetTime(&start, nullptr), E_POINTER);

  LONGLONG mediaStart = 0, mediaStop = 0;
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
  LONGLONG setStart = 7, setStop = 8;
  // Media times come in pairs. Unlike SetTime, a start without a stop is refused, and the next
  // line checks that nothing of it was kept.
  EXPECT_EQ(sample->SetMediaTime(&setStart, nullptr), E_POINTER);
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
  ASSERT_EQ(sample->SetMediaTime(&setStart, &setStop), S_OK);
  ASSERT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), S_OK);
  EXPECT_EQ(mediaStart, 7);
  EXPECT_EQ(mediaStop, 8);
  EXPECT_EQ(sample->GetMediaTime(nullptr, &mediaStop), E_POINTER);
  // Two null pointers are the way to clear the media times, and they succeed.
  ASSERT_EQ(sample->SetMediaTime(nullptr, nullptr), S_OK);
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
}

TEST_F(SampleTest, BufferAndActualLength) {
  EXPECT_EQ(sample->GetSize(), kSize);
  EXPECT_EQ(sample->GetActualDataLength(), kSize) << "a fresh sample carries its whole buffer";
  EXPECT_EQ(sample->GetPointer(nullptr), E_POINTER);
  struct Case {
    LONG length;
    HRESULT want;
  };
  // The rows cover both ends of the valid range, 0 and kSize, and the first value beyond each. Too
  // long and negative have different error codes.
  const Case cases[] = {{0, S_OK}, {10, S_OK}, {kSize, S_OK}, {kSize + 1, VFW_E_BUFFER_OVERFLOW}, {-1, E_INVALIDARG}};
  LONG last = kSize;
  for (const Case& c : cases) {
    EXPECT_EQ(sample->SetActualDataLength(c.length), c.want) << c.length;
    // Follows the last accepted length. After kSize is accepted, kSize + 1 and -1 are refused and
    // the sample must still report kSize.
    if (c.want == S_OK) last = c.length;
    EXPECT_EQ(sample->GetActualDataLength(), last) << c.length;
  }
}

TEST_F(SampleTest, TheMediaTypeIsTheSamplesOwnCopy) {
  // Starts as a non-null pointer that is only compared, so finding null afterwards proves that
  // GetMediaType wrote it.
  AM_MEDIA_TYPE* out = reinterpret_cast<AM_MEDIA_TYPE*>(this);
  EXPECT_EQ(sample->GetMediaType(&out), S_FALSE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sample->GetMediaType(nullptr), E_POINTER);
  CountedUnknown unknown;
  {
    OwnedType given(88, 0xAB);
    given.type.pUnk = &unknown;
    // This reference belongs to `given` and is released by its destructor. The count goes to 1
    // here, to 2 when the sample copies the type, and back to 1 at the end of the scope.
    unknown.AddRef();
    ASSERT_EQ(sample->SetMediaType(&given.type), S_OK);
  }
  EXPECT_EQ(unknown.Outstanding(), 1) << "the sample holds its copy's reference";
  AM_SAMPLE2_PROPERTIES properties = Properties();
  EXPECT_EQ(properties.dwSampleFlags, AM_SAMPLE_TYPECHANGED);
  ASSERT_NE(properties.pMediaType, nullptr);
  ASSERT_EQ(sample->GetMediaType(&out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->cbFormat, 88u);
  EXPECT_NE(out->pbFormat, properties.pMediaType->pbFormat) << "a copy for the caller";
  EXPECT_TRUE(MediaTypesEqual(*out, *properties.pMediaType));
  // The last byte of the 88, so the copy has to reach the end of the block.
  EXPECT_EQ(out->pbFormat[87], 0xAB);
  // Frees the caller's copy along with the reference it holds; otherwise the count below would be
  // 2 and not 1.
  DeleteMediaTypeBlock(out);

  // Setting the sample's own type again keeps it intact.
  ASSERT_EQ(sample->SetMediaType(Properties().pMediaType), S_OK);
  EXPECT_EQ(Properties().pMediaType->pbFormat[0], 0xAB);
  EXPECT_EQ(unknown.Outstanding(), 1);

  // Out of memory: the old type stays.
  OwnedType other(16, 0x11);
  // Failure is switched on just around the call under test and off again right after, so that the
  // checks which follow are not affected by it.
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(sample->SetMediaType(&other.type), E_OUTOFMEMORY);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(Properties().pMediaType->cbFormat, 88u);
  PlatformFailAllocations(0, 1);
  // Made non-null again so that the null check below shows the pointer is cleared when the copy
  // fails, too.
  out = reinterpret_cast<AM_MEDIA_TYPE*>(this);
  EXPECT_EQ(sample->GetMediaType(&out), E_OUTOFMEMORY);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(out, nullptr);

  // Null removes the type. The sample's copy goes with it, which takes the type-changed flag away
  // and brings the count to 0.
  ASSERT_EQ(sample->SetMediaType(nullptr), S_OK);
  EXPECT_EQ(sample->GetMediaType(&out), S_FALSE);
  EXPECT_EQ(Properties().dwSampleFlags, 0u);
  EXPECT_EQ(unknown.Outstanding(), 0) << "freed with the type";
}

TEST_F(SampleTest, GetPropertiesWritesAtMostTheSizeGiven) {
  REFERENCE_TIME start = 10, stop = 20;
  ASSERT_EQ(sample->SetTime(&start, &stop), S_OK);
  ASSERT_EQ(sample->SetActualDataLength(40), S_OK);
  ASSERT_EQ(sample->SetSyncPoint(TRUE), S_OK);
  constexpr DWORD kFull = sizeof(AM_SAMPLE2_PROPERTIES);
  // The sizes cut the record at nothing, inside the first field, right after it, before the times,
  // before the buffer fields, at its full length, and beyond it.
  const DWORD sizes[] = {0, 3, 4, offsetof(AM_SAMPLE2_PROPERTIES, tStart), kUpToBuffer, kFull, kFull + 16};
  for (DWORD size : sizes) {
    // The fill shows which bytes were written. The vector is 32 bytes longer than the record, so
    // even the largest size given, kFull + 16, stays inside it.
    std::vector<BYTE> bytes(kFull + 32, 0xCD);
    ASSERT_EQ(sample2->GetProperties(size, bytes.data()), S_OK) << size;
    const DWORD written = size < kFull ? size : kFull;
    for (size_t i = written; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0xCD) << size << ": byte " << i;
    // The bytes go into a zeroed, aligned record, so that fields can be read even when only the
    // first part was written.
    AM_SAMPLE2_PROPERTIES whole{};
    std::memcpy(&whole, bytes.data(), written);
    // For shorter sizes only the untouched bytes behind the end are checked, since the flags and
    // the length are not complete there.
    if (written >= offsetof(AM_SAMPLE2_PROPERTIES, tStart)) {
      // `cbData` reports the bytes really written, not the size asked for: a request of kFull + 16
      // reads back as kFull.
      EXPECT_EQ(whole.cbData, written) << size;
      EXPECT_EQ(whole.dwSampleFlags, AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID) << size;
      EXPECT_EQ(whole.lActual, 40) << size;
    }
    if (written == kFull) {
      EXPECT_EQ(whole.tStart, 10);
      EXPECT_EQ(whole.tStop, 20);
      EXPECT_EQ(whole.dwStreamId, AM_STREAM_MEDIA);
      EXPECT_EQ(whole.pMediaType, nullptr);
      EXPECT_EQ(whole.pbBuffer, buffer);
      EXPECT_EQ(whole.cbBuffer, kSize);
    }
  }
  EXPECT_EQ(sample2->GetProperties(kFull, nullptr), E_POINTER);
}

TEST_F(SampleTest, GetPropertiesWritesTheWholeRecordAtAnyAddress) {
  REFERENCE_TIME start = 7, stop = 9;
  ASSERT_EQ(sample->SetTime(&start, &stop), S_OK);
  ASSERT_EQ(sample->SetActualDataLength(12), S_OK);
  ASSERT_EQ(sample->SetDiscontinuity(TRUE), S_OK);
  constexpr size_t kFull = sizeof(AM_SAMPLE2_PROPERTIES);
  // What a zeroed, aligned record holds afterwards, padding included.
  AM_SAMPLE2_PROPERTIES expected{};
  // Initialising with braces need not clear the padding between fields, and the comparison below
  // covers each byte of the record, so the memory is zeroed explicitly.
  std::memset(&expected, 0, sizeof(expected));
  ASSERT_EQ(sample2->GetProperties(kFull, reinterpret_cast<BYTE*>(&expected)), S_OK);
  // Makes sure the reference record was really filled before others are compared with it.
  ASSERT_EQ(expected.lActual, 12);
  // The eight offsets cover each position relative to an 8-byte boundary, so writing has to work
  // for a caller whose buffer is not aligned for the record.
  for (size_t offset = 0; offset < 8; ++offset) {
    std::vector<BYTE> bytes(kFull + 16, 0xCD);
    ASSERT_EQ(sample2->GetProperties(kFull, bytes.data() + offset), S_OK) << offset;
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bytes the caller gets are what is checked
    EXPECT_EQ(std::memcmp(bytes.data() + offset, &expected, kFull), 0) << offset;
    for (size_t i = 0; i < offset; ++i) EXPECT_EQ(bytes[i], 0xCD) << offset << ": byte " << i;
    // At least 9 filled bytes remain behind the record, even at offset 7, to show a write past its
    // end.
    for (size_t i = offset + kFull; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xCD) << offset << ": byte " << i;
  }
}

TEST_F(SampleTest, SetPropertiesTakesTheFieldsBeforeTheBuffer) {
  OwnedType type(24, 0x42);
  AM_SAMPLE2_PROPERTIES good{};
  good.cbData = sizeof(good);
  good.dwTypeSpecificFlags = 0x77;
  // The type-changed flag goes with `pMediaType` below, and the two time flags with `tStart` and
  // `tStop`.
  good.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID |
                       AM_SAMPLE_TYPECHANGED;
  good.lActual = 33;
  good.tStart = 500;
  good.tStop = 600;
  good.dwStreamId = 3;
  good.pMediaType = &type.type;
  good.pbBuffer = buffer;
  good.cbBuffer = kSize;

  struct Case {
    const char* why;
    DWORD size;
    std::function<void(AM_SAMPLE2_PROPERTIES&)> change;
    HRESULT want;
  };
  // Each row spoils one thing in a record that is otherwise good. The buffer's address and length
  // may be given but must equal the sample's own, so those rows pass the full size. The data
  // length is checked even when the buffer fields are left out.
  const Case cases[] = {
      {"another buffer", sizeof(good), [&](AM_SAMPLE2_PROPERTIES& p) { p.pbBuffer = buffer + 1; }, E_INVALIDARG},
      {"another length", sizeof(good), [](AM_SAMPLE2_PROPERTIES& p) { p.cbBuffer = kSize + 1; }, E_INVALIDARG},
      {"data beyond the buffer", kUpToBuffer, [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = kSize + 1; }, E_INVALIDARG},
      {"negative data length", kUpToBuffer, [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = -1; }, E_INVALIDARG},
      {"longer than the record", sizeof(good) + 4, [](AM_SAMPLE2_PROPERTIES&) {}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Four bytes longer than the record, so the oversized row still points at memory the test
    // owns.
    std::vector<BYTE> bytes(sizeof(good) + 4, 0);
    AM_SAMPLE2_PROPERTIES changed = good;
    c.change(changed);
    std::memcpy(bytes.data(), &changed, sizeof(changed));
    EXPECT_EQ(sample2->SetProperties(c.size, bytes.data()), c.want) << c.why;
    // A refused record must change nothing, not even the fields that were valid. The flags, the
    // data length and the type still have the values of a fresh sample.
    const AM_SAMPLE2_PROPERTIES now = Properties();
    EXPECT_EQ(now.dwSampleFlags, 0u) << c.why << ": nothing changed";
    EXPECT_EQ(now.lActual, kSize) << c.why;
    EXPECT_EQ(now.pMediaType, nullptr) << c.why;
  }
  EXPECT_EQ(sample2->SetProperties(kUpToBuffer, nullptr), E_POINTER);

  const DWORD takes[] = {kUpToBuffer, sizeof(good)};
  for (DWORD size : takes) {
    // A fresh sample for each size, so the second pass cannot succeed on values left by the first.
    Renew();
    // The full-size pass includes the buffer address, which has to match the renewed sample.
    good.pbBuffer = buffer;
    ASSERT_EQ(sample2->SetProperties(size, reinterpret_cast<const BYTE*>(&good)), S_OK) << size;
    const AM_SAMPLE2_PROPERTIES now = Properties();
    EXPECT_EQ(now.dwTypeSpecificFlags, 0x77u) << size;
    EXPECT_EQ(now.dwSampleFlags, good.dwSampleFlags) << size;
    EXPECT_EQ(now.lActual, 33) << size;
    EXPECT_EQ(now.tStart, 500) << size;
    EXPECT_EQ(now.tStop, 600) << size;
    EXPECT_EQ(now.dwStreamId, 3u) << size;
    ASSERT_NE(now.pMediaType, nullptr) << size;
    EXPECT_NE(now.pMediaType, &type.type) << size << ": a copy of its own";
    EXPECT_TRUE(MediaTypesEqual(*now.pMediaType, type.type)) << size;
    EXPECT_EQ(sample->IsSyncPoint(), S_OK) << size;
    EXPECT_EQ(sample->IsDiscontinuity(), S_OK) << size;
    // Preroll was not among the flags in the record, so the getter must say no while the two
    // others say yes.
    EXPECT_EQ(sample->IsPreroll(), S_FALSE) << size;
    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK) << size;
    EXPECT_EQ(stop, 600) << size;
  }

  // Only the fields wholly inside the size are taken.
  Renew();
  // The size ends 4 bytes into the 8-byte `tStart`. The fields before it are complete and are
  // taken; `tStart` and those behind it are not.
  ASSERT_EQ(sample2->SetProperties(offsetof(AM_SAMPLE2_PROPERTIES, tStart) + 4, reinterpret_cast<const BYTE*>(&good)),
            S_OK);
  const AM_SAMPLE2_PROPERTIES partial = Properties();
  EXPECT_EQ(partial.lActual, 33);
  EXPECT_EQ(partial.tStart, 0) << "a field cut short is not taken";
  EXPECT_EQ(partial.pMediaType, nullptr);
  // The time flags are still taken as given, although the start time itself was cut off.
  EXPECT_EQ(partial.dwSampleFlags, good.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) << "no type without its pointer";
}

TEST_F(SampleTest, ASampleBackFromThePoolIsFresh) {
  OwnedType type(8, 1);
  REFERENCE_TIME start = 1, stop = 2;
  LONGLONG mediaStart = 3, mediaStop = 4;
  ASSERT_EQ(sample->SetTime(&start, &stop), S_OK);
  ASSERT_EQ(sample->SetMediaTime(&mediaStart, &mediaStop), S_OK);
  ASSERT_EQ(sample->SetMediaType(&type.type), S_OK);
  ASSERT_EQ(sample->SetPreroll(TRUE), S_OK);
  ASSERT_EQ(sample->SetActualDataLength(5), S_OK);
  // Kept only to compare addresses; it holds no reference, which would keep the sample out of the
  // pool.
  IMediaSample* const before = sample.Get();
  Renew();
  // The checks below mean something only if this is the same object, now cleared, and not another
  // one that was new anyway.
  ASSERT_EQ(sample.Get(), before) << "a pool of one";
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
  AM_MEDIA_TYPE* none = nullptr;
  EXPECT_EQ(sample->GetMediaType(&none), S_FALSE);
  EXPECT_EQ(sample->IsPreroll(), S_FALSE);
  EXPECT_EQ(sample->GetActualDataLength(), kSize);
  EXPECT_EQ(Properties().dwSampleFlags, 0u);
}

TEST_F(SampleTest, OneIdentityAndItsOwnCount) {
  ComPtr<IUnknown> viaSample;
  ComPtr<IUnknown> viaSample2;
  ASSERT_EQ(sample.QueryInto(IID_IUnknown, viaSample), S_OK);
  ASSERT_EQ(sample2.QueryInto(IID_IUnknown, viaSample2), S_OK);
  // COM identity: asking for IUnknown through either interface must give the same pointer.
  EXPECT_EQ(viaSample.Get(), viaSample2.Get());
  ComPtr<IMediaSample> again;
  ASSERT_EQ(viaSample.QueryInto(IID_IMediaSample, again), S_OK);
  EXPECT_EQ(again.Get(), sample.Get());
  ComPtr<IMemAllocator> notASample;
  EXPECT_EQ(sample.QueryInto(IID_IMemAllocator, notASample), E_NOINTERFACE);
  EXPECT_FALSE(notASample);
  // Drops each reference but the one in `sample`, to show that the buffer returns on the last
  // release and no sooner.
  again.Reset();
  viaSample.Reset();
  viaSample2.Reset();
  sample2.Reset();
  ComPtr<IMediaSample> none;
  // AM_GBF_NOWAIT turns the wait for a free buffer into an immediate VFW_E_TIMEOUT; without it
  // this call would block.
  EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT)
      << "still out while one reference remains";
  sample.Reset();
  // The sample taken here is released when `none` goes out of scope, before TearDown decommits the
  // allocator.
  EXPECT_EQ(allocator->GetBuffer(none.Receive(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK) << "back on the last";
}

}  // namespace
