/*
 * Checks the functions that copy, compare, match and free AM_MEDIA_TYPE structures, the
 * MediaTypeRecord class that owns such a type, and the wide-string helpers beside them. Ownership
 * runs through the type tests: a copy has a format block of its own and a reference on pUnk, and
 * both must be given back once, by FreeMediaTypeFields, DeleteMediaTypeBlock or the record's
 * destructor. CountedUnknown makes the reference visible as a number. Source types only borrow
 * their block and pUnk from the test, so they are not freed themselves.
 */
#include "filter_core/media_type_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "tests/filter_core/failing_allocations.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/format_block_cases.h"

namespace {

constexpr GUID kMajor = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSub = {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFormat = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// Equal to none of the three above, so putting it into any GUID field produces a mismatch.
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// A complete type whose format block (4 bytes) lives in the test's storage.
struct TypeWithFormat {
  BYTE bytes[4] = {1, 2, 3, 4};
  AM_MEDIA_TYPE type{};
  TypeWithFormat() {
    SetMediaTypeDefaults(type);
    type.majortype = kMajor;
    type.subtype = kSub;
    type.formattype = kFormat;
    type.cbFormat = sizeof(bytes);
    // Points into this same object. A copied TypeWithFormat would still point at the bytes of the
    // original, so each test constructs the ones it needs.
    type.pbFormat = bytes;
  }
};

TEST(MediaTypeRecord, DefaultRecordOwnsNothingAndIsPartial) {
  MediaTypeRecord record;
  EXPECT_EQ(record.majortype, GUID_NULL);
  EXPECT_EQ(record.subtype, GUID_NULL);
  EXPECT_EQ(record.formattype, GUID_NULL);
  EXPECT_EQ(record.bFixedSizeSamples, TRUE);
  EXPECT_EQ(record.bTemporalCompression, FALSE);
  EXPECT_EQ(record.lSampleSize, 1u);
  EXPECT_EQ(record.pUnk, nullptr);
  EXPECT_EQ(record.cbFormat, 0u);
  EXPECT_EQ(record.pbFormat, nullptr);
  // Partial because the major type and the format type are both GUID_NULL.
  EXPECT_TRUE(record.IsPartial());
}

TEST(MediaTypeRecord, EqualityComparesGuidsAndFormatOnly) {
  CountedUnknown extra;
  BYTE otherBytes[4] = {1, 2, 3, 5};
  struct Case {
    const char* why;
    // Applied to one of two types that start out equal, so each row tests a single field.
    std::function<void(AM_MEDIA_TYPE&)> change;
    bool equal;
  };
  // The cbFormat row shortens the length to 3 while the bytes stay the same, so lengths must be
  // compared as well as contents. The last row keeps the length of 4 and changes the final byte
  // from 4 to 5.
  const Case kCases[] = {
      {"identical", [](AM_MEDIA_TYPE&) {}, true},
      {"bFixedSizeSamples takes no part", [](AM_MEDIA_TYPE& t) { t.bFixedSizeSamples = FALSE; }, true},
      {"bTemporalCompression takes no part", [](AM_MEDIA_TYPE& t) { t.bTemporalCompression = TRUE; }, true},
      {"lSampleSize takes no part", [](AM_MEDIA_TYPE& t) { t.lSampleSize = 99; }, true},
      {"pUnk takes no part", [&](AM_MEDIA_TYPE& t) { t.pUnk = &extra; }, true},
      {"major type differs", [](AM_MEDIA_TYPE& t) { t.majortype = kOther; }, false},
      {"subtype differs", [](AM_MEDIA_TYPE& t) { t.subtype = kOther; }, false},
      {"format type differs", [](AM_MEDIA_TYPE& t) { t.formattype = kOther; }, false},
      {"cbFormat differs", [](AM_MEDIA_TYPE& t) { t.cbFormat = 3; }, false},
      {"one format byte differs", [&](AM_MEDIA_TYPE& t) { t.pbFormat = otherBytes; }, false},
  };
  for (const auto& c : kCases) {
    TypeWithFormat base;
    TypeWithFormat other;
    c.change(other.type);
    MediaTypeRecord record;
    ASSERT_EQ(record.AssignFrom(base.type), S_OK);
    EXPECT_EQ(record == other.type, c.equal) << c.why;
    EXPECT_EQ(record != other.type, !c.equal) << c.why;
    // The sides are swapped compared with the operators above, so the result must not depend on
    // the order.
    EXPECT_EQ(MediaTypesEqual(other.type, base.type), c.equal) << c.why;
  }
  // The pUnk row lends the pointer without a reference, and comparing must not take one either.
  EXPECT_EQ(extra.Outstanding(), 0);
}

TEST(MediaTypeRecord, EmptyFormatsAreEqualWhateverTheirPointers) {
  BYTE junkA = 1, junkB = 2;
  AM_MEDIA_TYPE a{}, b{};
  SetMediaTypeDefaults(a);
  SetMediaTypeDefaults(b);
  // The lengths are both 0, so neither pointer may be followed: the bytes behind them are 1 and 2,
  // and the types still count as equal.
  a.pbFormat = &junkA;
  b.pbFormat = &junkB;
  EXPECT_TRUE(MediaTypesEqual(a, b));
}

TEST(MediaTypeRecord, PartialTypesAndFitting) {
  struct Case {
    const char* why;
    GUID major, sub, format;
    bool partial;
  };
  const Case kPartial[] = {
      {"everything set", kMajor, kSub, kFormat, false},
      {"only the subtype missing is not partial", kMajor, GUID_NULL, kFormat, false},
      {"major type missing", GUID_NULL, kSub, kFormat, true},
      {"format type missing", kMajor, kSub, GUID_NULL, true},
  };
  for (const auto& c : kPartial) {
    AM_MEDIA_TYPE t{};
    SetMediaTypeDefaults(t);
    t.majortype = c.major;
    t.subtype = c.sub;
    t.formattype = c.format;
    EXPECT_EQ(IsPartialMediaType(t), c.partial) << c.why;
  }

  BYTE otherBytes[4] = {9, 9, 9, 9};
  struct FitCase {
    const char* why;
    std::function<void(AM_MEDIA_TYPE&)> partial;  // applied to a default type
    bool fits;
  };
  // GUID_NULL in the partial leaves that field open, and the format block counts only once a
  // format type is set. With kFormat set and the default length of 0, the partial is refused by a
  // complete type with 4 format bytes, although its major type and subtype are open.
  const FitCase kFits[] = {
      {"all-GUID_NULL partial fits every type", [](AM_MEDIA_TYPE&) {}, true},
      {"matching major type", [](AM_MEDIA_TYPE& p) { p.majortype = kMajor; }, true},
      {"different major type", [](AM_MEDIA_TYPE& p) { p.majortype = kOther; }, false},
      {"different subtype", [](AM_MEDIA_TYPE& p) { p.subtype = kOther; }, false},
      {"no format type: the block is not looked at",
       [&](AM_MEDIA_TYPE& p) {
         // Length and bytes both differ from those of the complete type, so the fit shows that
         // neither was compared.
         p.cbFormat = 1;
         p.pbFormat = otherBytes;
       },
       true},
      {"format type set, cbFormat differs", [](AM_MEDIA_TYPE& p) { p.formattype = kFormat; }, false},
      {"format type set, same block",
       [](AM_MEDIA_TYPE& p) {
         // Static because the partial type still points at it after the lambda has returned.
         static BYTE same[4] = {1, 2, 3, 4};
         p.formattype = kFormat;
         p.cbFormat = 4;
         p.pbFormat = same;
       },
       true},
      {"format type set, one byte differs",
       [&](AM_MEDIA_TYPE& p) {
         p.formattype = kFormat;
         p.cbFormat = 4;
         p.pbFormat = otherBytes;
       },
       false},
      {"different format type", [](AM_MEDIA_TYPE& p) { p.formattype = kOther; }, false},
  };
  for (const auto& c : kFits) {
    TypeWithFormat complete;
    AM_MEDIA_TYPE partial{};
    SetMediaTypeDefaults(partial);
    c.partial(partial);
    MediaTypeRecord record;
    ASSERT_EQ(record.AssignFrom(complete.type), S_OK);
    EXPECT_EQ(record.FitsPartial(partial), c.fits) << c.why;
  }
}

TEST(MediaTypeRecord, CopyAndFreeBalanceFormatAndReference) {
  CountedUnknown unk;
  TypeWithFormat source;
  // Set without AddRef, so the count stays 0 until a copy takes a reference of its own.
  source.type.pUnk = &unk;

  AM_MEDIA_TYPE copy{};
  ASSERT_EQ(CopyMediaTypeFields(&copy, &source.type), S_OK);
  EXPECT_EQ(unk.Outstanding(), 1);
  EXPECT_NE(copy.pbFormat, source.bytes);  // a block of its own
  EXPECT_TRUE(MediaTypesEqual(copy, source.type));
  // Clears the fields as well as freeing them, which is what makes the second call below harmless.
  FreeMediaTypeFields(copy);
  EXPECT_EQ(unk.Outstanding(), 0);
  EXPECT_EQ(copy.cbFormat, 0u);
  EXPECT_EQ(copy.pbFormat, nullptr);
  EXPECT_EQ(copy.pUnk, nullptr);
  FreeMediaTypeFields(copy);  // owns nothing now
  EXPECT_EQ(unk.Outstanding(), 0);

  // `copy` was emptied above and neither refused call fills it, so nothing is left to free at the
  // end.
  EXPECT_EQ(CopyMediaTypeFields(nullptr, &source.type), E_POINTER);
  EXPECT_EQ(CopyMediaTypeFields(&copy, nullptr), E_POINTER);
}

// A format length without a block is never read through: the copy fails
// with the target untouched, the record keeps what it had, and the type
// equals and fits nothing. A length of 0 is valid whatever the pointer holds.
TEST(MediaTypeRecord, AFormatLengthWithoutABlockIsNeverReadThrough) {
  for (const FormatBlockCase& c : kFormatBlockCases) {
    SCOPED_TRACE(c.why);
    CountedUnknown unk;
    AM_MEDIA_TYPE type = FormatBlockCaseType(c);
    type.pUnk = &unk;
    EXPECT_EQ(IsValidMediaType(type), c.valid);

    AM_MEDIA_TYPE target{};
    // The fill makes a write to any byte show up in the memcmp below, even one that stores zeros.
    std::memset(&target, 0x5A, sizeof(target));
    AM_MEDIA_TYPE untouched{};
    // Copied with memcpy because plain assignment need not carry padding bytes over, and memcmp
    // compares those too.
    std::memcpy(&untouched, &target, sizeof(target));
    EXPECT_EQ(CopyMediaTypeFields(&target, &type), c.valid ? S_OK : E_INVALIDARG);
    if (c.valid) {
      EXPECT_EQ(unk.Outstanding(), 1);
      // Freed only after a successful copy. In the other branch the target still holds the fill
      // pattern, and its pointers lead nowhere.
      FreeMediaTypeFields(target);
    } else {
      // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): every byte untouched is what is checked
      EXPECT_EQ(std::memcmp(&target, &untouched, sizeof(target)), 0) << "the target is untouched";
    }
    EXPECT_EQ(unk.Outstanding(), 0);

    TypeWithFormat held;
    MediaTypeRecord record;
    ASSERT_EQ(record.AssignFrom(held.type), S_OK);
    EXPECT_EQ(record.AssignFrom(type), c.valid ? S_OK : E_INVALIDARG);
    // The negation is intended: a valid type replaces the held one, so the record no longer equals
    // `held`, while a refused one leaves the two equal.
    EXPECT_EQ(record == held.type, !c.valid) << "a refused assignment keeps the record";

    // The same type on both sides, and against a type with the same GUIDs
    // and length and a block: an invalid type equals nothing.
    EXPECT_EQ(MediaTypesEqual(type, type), c.valid);
    EXPECT_EQ(record == type, c.valid);
    TypeWithFormat withBlock;
    withBlock.type.majortype = type.majortype;
    withBlock.type.subtype = type.subtype;
    withBlock.type.formattype = type.formattype;
    if (!c.valid) {
      // Gives the other side the same length, so the missing block is the only difference left.
      // Both argument orders are tried because either side may be the one without a block.
      withBlock.type.cbFormat = c.cbFormat;
      EXPECT_FALSE(MediaTypesEqual(type, withBlock.type));
      EXPECT_FALSE(MediaTypesEqual(withBlock.type, type));
    }

    // As the complete type against a partial that asks for its format, and
    // as the partial itself.
    AM_MEDIA_TYPE partial = FormatBlockCaseType(c);
    // Opens the major type, so that the format is what decides.
    partial.majortype = GUID_NULL;
    EXPECT_EQ(MediaTypeFitsPartial(type, partial), c.valid);
    AM_MEDIA_TYPE complete = FormatBlockCaseType(c);
    complete.cbFormat = c.cbFormat;
    // For an invalid case the complete type gets a real block, which leaves the partial as the
    // only side without one.
    complete.pbFormat = c.valid ? c.pbFormat : withBlock.bytes;
    EXPECT_EQ(MediaTypeFitsPartial(complete, type), c.valid);

    // A task-memory block holding the faulty type is freed without
    // following its pointer.
    auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    ASSERT_NE(block, nullptr);
    *block = type;
    // The assignment above copied pUnk without taking a reference, so it is cleared before the
    // delete can release one.
    block->pUnk = nullptr;
    DeleteMediaTypeBlock(block);
  }
}

TEST(MediaTypeRecord, AssignFromReplacesAndSelfAssignmentKeepsEverything) {
  CountedUnknown first, second;
  TypeWithFormat a, b;
  a.type.pUnk = &first;
  b.type.pUnk = &second;
  // 42 in place of 1 tells the two format blocks apart after the second assignment.
  b.bytes[0] = 42;
  {
    MediaTypeRecord record;
    ASSERT_EQ(record.AssignFrom(a.type), S_OK);
    // The address is kept to show that self-assignment neither frees the block nor allocates
    // another; freeing first would destroy the very source of the copy.
    BYTE* const block = record.pbFormat;
    ASSERT_EQ(record.AssignFrom(record), S_OK);
    EXPECT_EQ(record.pbFormat, block);
    EXPECT_EQ(first.Outstanding(), 1);

    // Replacing the type gives up the old reference and takes the new one: `first` goes from 1 to
    // 0 and `second` from 0 to 1, until the end of the block releases that too.
    ASSERT_EQ(record.AssignFrom(b.type), S_OK);
    EXPECT_EQ(first.Outstanding(), 0);
    EXPECT_EQ(second.Outstanding(), 1);
    EXPECT_EQ(record.pbFormat[0], 42);
  }
  EXPECT_EQ(second.Outstanding(), 0);
}

TEST(MediaTypeRecord, FailedFormatAllocationKeepsTheReferenceForTheLaterFree) {
  CountedUnknown unk;
  TypeWithFormat source;
  source.type.pUnk = &unk;

  AM_MEDIA_TYPE copy{};
  // The format block is the allocation that fails. By then the GUIDs are copied and the reference
  // on pUnk is taken, while cbFormat is 0 and pbFormat null, so the half-filled copy can be freed
  // like any other. A caller therefore has to free it even after E_OUTOFMEMORY, or the reference
  // leaks.
  const HRESULT copied = WithFailingAllocations(0, 1, [&] { return CopyMediaTypeFields(&copy, &source.type); });
  EXPECT_EQ(copied, E_OUTOFMEMORY);
  EXPECT_EQ(copy.cbFormat, 0u);
  EXPECT_EQ(copy.pbFormat, nullptr);
  EXPECT_EQ(copy.majortype, kMajor);
  EXPECT_EQ(unk.Outstanding(), 1);
  FreeMediaTypeFields(copy);
  EXPECT_EQ(unk.Outstanding(), 0);

  {
    // Here the record's destructor does that freeing: the count is still 1 after the failure and 0
    // after the block.
    MediaTypeRecord record;
    const HRESULT assigned = WithFailingAllocations(0, 1, [&] { return record.AssignFrom(source.type); });
    EXPECT_EQ(assigned, E_OUTOFMEMORY);
    EXPECT_EQ(record.cbFormat, 0u);
    EXPECT_EQ(unk.Outstanding(), 1);
  }
  EXPECT_EQ(unk.Outstanding(), 0);
}

TEST(MediaTypeRecord, DeleteBlockFreesFieldsAndBlock) {
  DeleteMediaTypeBlock(nullptr);  // nothing happens

  CountedUnknown unk;
  TypeWithFormat source;
  source.type.pUnk = &unk;
  auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  ASSERT_NE(block, nullptr);
  // Task memory arrives uninitialised, so the fields must be filled in before DeleteMediaTypeBlock
  // may look at them.
  ASSERT_EQ(CopyMediaTypeFields(block, &source.type), S_OK);
  EXPECT_EQ(unk.Outstanding(), 1);
  DeleteMediaTypeBlock(block);  // a leak here shows in the sanitizer build
  EXPECT_EQ(unk.Outstanding(), 0);
}

TEST(MediaTypeRecord, MoveIntoHandsOverOwnership) {
  CountedUnknown unk;
  TypeWithFormat source;
  source.type.pUnk = &unk;
  AM_MEDIA_TYPE target{};
  {
    MediaTypeRecord record;
    ASSERT_EQ(record.AssignFrom(source.type), S_OK);
    BYTE* const block = record.pbFormat;
    // The block changes owner without being copied, so its address stays the same. The record is
    // left empty and its destructor frees nothing; from here on `target` has to be freed by hand.
    record.MoveInto(target);
    EXPECT_EQ(target.pbFormat, block);
    EXPECT_EQ(record.pUnk, nullptr);
    EXPECT_EQ(record.cbFormat, 0u);
  }
  EXPECT_EQ(unk.Outstanding(), 1);  // the record's destruction took nothing
  FreeMediaTypeFields(target);
  EXPECT_EQ(unk.Outstanding(), 0);
}

std::u16string Repeat(char16_t unit, size_t count) {
  return std::u16string(count, unit);
}

TEST(WideStrings, CopyBoundedCutsAndAlwaysTerminates) {
  const std::u16string longName = Repeat(u'x', 200);
  struct Case {
    const char* why;
    const WCHAR* source;
    // Counts the terminator too: with a capacity of 3, "abc" is cut to "ab" and the third unit
    // holds the terminator.
    UINT capacity;
    std::u16string want;  // the target's contents up to its terminator
  };
  const Case kCases[] = {
      {"200 characters into 128 keep the first 127", longName.c_str(), 128, Repeat(u'x', 127)},
      {"a source that fits is copied whole", u"Pin", 128, u"Pin"},
      {"exactly capacity - 1 characters fit", u"ab", 3, u"ab"},
      {"one more is cut", u"abc", 3, u"ab"},
      {"capacity 1 yields the empty string", u"abc", 1, u""},
      {"a null source copies as empty", nullptr, 8, u""},
  };
  for (const auto& c : kCases) {
    // Larger than the biggest capacity of 128, so that target[capacity] is still inside the array
    // when it is checked below.
    WCHAR target[130];
    std::fill(std::begin(target), std::end(target), u'#');
    EXPECT_EQ(CopyWideStringBounded(target, c.source, c.capacity), target) << c.why;
    EXPECT_EQ(std::u16string(target), c.want) << c.why;
    EXPECT_EQ(target[c.capacity], u'#') << c.why << ": nothing written past the capacity";
  }
  // With a capacity of 0 there is no room even for a terminator, so the marker must survive.
  WCHAR untouched[2] = {u'#', u'#'};
  CopyWideStringBounded(untouched, u"abc", 0);
  EXPECT_EQ(untouched[0], u'#') << "capacity 0 writes nothing";
}

TEST(WideStrings, CompareIsExactByUnsignedUnits) {
  struct Case {
    const char* why;
    const WCHAR* a;
    const WCHAR* b;
    LONG want;
  };
  // The result is the difference between the first two units that differ. "In" against "Input"
  // meets the terminator opposite 'p', giving 0 - 112 = -112, and 'i' - 'I' is 105 - 73 = 32.
  // 0xFFFF against 'a' gives 65438; read as a signed 16-bit value it would be -1 and the sign
  // would flip.
  const Case kCases[] = {
      {"equal", u"Input", u"Input", 0},
      {"both empty", u"", u"", 0},
      {"terminator against 'p'", u"In", u"Input", -112},
      {"longer first", u"Input", u"In", 112},
      {"no case folding", u"in", u"In", u'i' - u'I'},
      {"units compare unsigned", u"\xFFFF", u"a", 0xFFFF - u'a'},
  };
  for (const auto& c : kCases) EXPECT_EQ(CompareWideStrings(c.a, c.b), c.want) << c.why;
}

TEST(WideStrings, LengthAndDuplicate) {
  EXPECT_EQ(WideStringLength(u""), 0u);
  EXPECT_EQ(WideStringLength(u"Out"), 3u);

  EXPECT_EQ(DuplicateWideString(u"In", nullptr), E_POINTER);

  struct Case {
    const char* why;
    const WCHAR* source;
  };
  const Case kCases[] = {{"empty source: terminator only", u""}, {"ordinary text", u"Output"}};
  for (const auto& c : kCases) {
    WCHAR* copy = nullptr;
    ASSERT_EQ(DuplicateWideString(c.source, &copy), S_OK) << c.why;
    EXPECT_EQ(std::u16string(copy), std::u16string(c.source)) << c.why;
    EXPECT_NE(copy, c.source) << c.why;
    // The copy belongs to the caller and lives in task memory, so it goes back through
    // CoTaskMemFree.
    CoTaskMemFree(copy);
  }

  WCHAR stale = 0;
  // Starts at a real variable, so the null found afterwards must have been written by the failing
  // call.
  WCHAR* copy = &stale;
  const HRESULT hr = WithFailingAllocations(0, 1, [&] { return DuplicateWideString(u"In", &copy); });
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(copy, nullptr);
}

}  // namespace
