/*
 * Exercises the enumerators by which a filter lists its pins and a pin its media types, and, on
 * its own, the pointer list. The enumerator tests run on a two-pin filter whose version counters
 * and pin slots they change directly, then read the effect from result codes, output arrays and
 * reference counts. The two kinds react differently to a changed version: a pin enumerator starts
 * again at the next Next, leaving out pins it remembers handing out, while a media type enumerator
 * refuses to go on until Reset. Memory failures are forced only where the build allows it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "filter_core/media_type_enumerator.h"
#include "filter_core/pin_enumerator.h"
#include "filter_core/pointer_list.h"
#include "tests/filter_core/failing_allocations.h"
#include "tests/filter_core/test_filter.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"

namespace {

constexpr GUID kVideo = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFormat = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// The two-pin test filter with helpers for both enumerators.
class EnumeratorTest : public TestFilterFixture {
 protected:
  ComPtr<IEnumPins> Pins() {
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.Receive()), S_OK);
    return pins;
  }
  // Fetches up to `count` pins; the result holds their references.
  std::vector<ComPtr<IPin>> Fetch(IEnumPins* pins, ULONG count, HRESULT* hr) {
    // The extra element keeps the array pointer non-null for a count of 0.
    std::vector<IPin*> array(count + 1, nullptr);
    ULONG fetched = 99;
    *hr = pins->Next(count, array.data(), &fetched);
    std::vector<ComPtr<IPin>> result;
    // Next hands out each pin with a reference already added, and adopting takes it over without
    // adding another. The loop trusts the count, so Fetch suits only calls in which Next writes
    // it.
    for (ULONG i = 0; i < fetched; ++i) result.push_back(ComPtr<IPin>::Adopt(array[i]));
    return result;
  }
  // Two types on pin 0: video with a format block and a pUnk, then audio.
  ComPtr<IEnumMediaTypes> Types() {
    // Call this once per test, as each call adds both types to pin 0 again. The local bytes end
    // with this function, so the pin has to keep its own copy of the format block. Its video type
    // also holds the one reference on unk that later checks expect.
    BYTE bytes[3] = {7, 8, 9};
    AM_MEDIA_TYPE video{};
    SetMediaTypeDefaults(video);
    video.majortype = kVideo;
    video.formattype = kFormat;
    video.cbFormat = sizeof(bytes);
    video.pbFormat = bytes;
    video.pUnk = &unk;
    raw->Pin(0)->AddType(video);
    AM_MEDIA_TYPE audio{};
    SetMediaTypeDefaults(audio);
    audio.majortype = kAudio;
    raw->Pin(0)->AddType(audio);
    ComPtr<IEnumMediaTypes> types;
    EXPECT_EQ(PinInterface(0)->EnumMediaTypes(types.Receive()), S_OK);
    return types;
  }
};

// Next on both enumerators over two pins and two types: the results differ
// only for a count of 0.
TEST_F(EnumeratorTest, NextResults) {
  struct Case {
    const char* why;
    ULONG count;
    bool withFetched;
    HRESULT wantPins;
    HRESULT wantTypes;
    ULONG wantFetched;
  };
  const Case kCases[] = {
      {"both at once", 2, true, S_OK, S_OK, 2},
      {"more than there are", 3, true, S_FALSE, S_FALSE, 2},
      {"a count of 0: S_FALSE for pins, S_OK for types", 0, true, S_FALSE, S_OK, 0},
      {"one without a fetched count", 1, false, S_OK, S_OK, 1},
      {"more than one without a fetched count", 2, false, E_INVALIDARG, E_INVALIDARG, 0},
  };
  // Made once, since Types adds to the pin; each case rewinds it with Reset, while the pin
  // enumerator is made anew.
  ComPtr<IEnumMediaTypes> types = Types();
  for (const auto& c : kCases) {
    ComPtr<IEnumPins> pins = Pins();
    IPin* pinArray[3] = {};
    ULONG fetched = 99;
    EXPECT_EQ(pins->Next(c.count, pinArray, c.withFetched ? &fetched : nullptr), c.wantPins) << c.why;
    if (c.withFetched) {
      EXPECT_EQ(fetched, c.wantFetched) << c.why;
    }
    for (ULONG i = 0; i < 3; ++i) {
      EXPECT_EQ(pinArray[i], i < c.wantFetched ? PinInterface(i) : nullptr) << c.why << ", pin element " << i;
    }
    // The 3 stands for the fixture's own reference and one for each of the two enumerators;
    // references on pins count on the filter. With two pins out the total is 5, and 4 once the pin
    // enumerator is gone.
    EXPECT_EQ(raw->References(), static_cast<LONG>(3 + c.wantFetched)) << c.why << ": one reference per pin";
    pins.Reset();
    EXPECT_EQ(raw->References(), static_cast<LONG>(2 + c.wantFetched)) << c.why << ": the pins keep theirs";
    for (ULONG i = 0; i < c.wantFetched; ++i) pinArray[i]->Release();

    ASSERT_EQ(types->Reset(), S_OK);
    AM_MEDIA_TYPE* typeArray[3] = {};
    fetched = 99;
    EXPECT_EQ(types->Next(c.count, typeArray, c.withFetched ? &fetched : nullptr), c.wantTypes) << c.why;
    if (c.withFetched) {
      EXPECT_EQ(fetched, c.wantFetched) << c.why;
    }
    for (ULONG i = 0; i < 3; ++i) {
      if (i >= c.wantFetched) {
        EXPECT_EQ(typeArray[i], nullptr) << c.why << ", type element " << i;
        continue;
      }
      ASSERT_NE(typeArray[i], nullptr) << c.why;
      EXPECT_TRUE(*raw->Pin(0)->types[i] == *typeArray[i]) << c.why << ", type element " << i;
      // A delivered type is the caller's to free. The video type carries its own reference on unk,
      // so without this the count below would exceed 1.
      DeleteMediaTypeBlock(typeArray[i]);
    }
    EXPECT_EQ(unk.Outstanding(), 1) << c.why << ": only the pin's own type holds the pUnk";
  }
  ComPtr<IEnumPins> pins = Pins();
  EXPECT_EQ(pins->Next(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(types->Next(1, nullptr, nullptr), E_POINTER);

  ComPtr<IEnumMediaTypes> none;
  ASSERT_EQ(PinInterface(1)->EnumMediaTypes(none.Receive()), S_OK);
  AM_MEDIA_TYPE* type = nullptr;
  ULONG fetched = 99;
  EXPECT_EQ(none->Next(1, &type, &fetched), S_FALSE) << "a pin without types";
  EXPECT_EQ(fetched, 0u);
}

TEST_F(EnumeratorTest, PinNextAfterTheEndAndSkip) {
  ComPtr<IEnumPins> pins = Pins();
  HRESULT hr;
  EXPECT_EQ(Fetch(pins.Get(), 2, &hr).size(), 2u);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Fetch(pins.Get(), 1, &hr).size(), 0u);
  EXPECT_EQ(hr, S_FALSE);

  struct Case {
    const char* why;
    ULONG skip;
    HRESULT want;
    ULONG thenFetched;  // by a following Next(2)
  };
  // Skip(3) over two pins is refused as a whole: the position stays at the first pin, and the
  // Next(2) that follows still gets both.
  const Case kCases[] = {
      {"skipping past the end does not move", 3, S_FALSE, 2},
      {"skipping every pin", 2, S_OK, 0},
      {"skipping one", 1, S_OK, 1},
      {"skipping none", 0, S_OK, 2},
  };
  for (const auto& c : kCases) {
    ComPtr<IEnumPins> fresh = Pins();
    EXPECT_EQ(fresh->Skip(c.skip), c.want) << c.why;
    EXPECT_EQ(Fetch(fresh.Get(), 2, &hr).size(), c.thenFetched) << c.why;
  }
}

// A clone starts at its source's position with its memory of returned pins;
// only Reset, not a restart after a version change, clears that memory.
TEST_F(EnumeratorTest, CloneCarriesPositionAndReturnedPins) {
  enum class Then { kNothing, kChangeVersion, kResetClone };
  struct Case {
    const char* why;
    bool fetchFirst;  // the source hands out pin 0, else it skips it
    Then then;        // done to the clone before its Next(2)
    std::vector<size_t> want;
  };
  // In the third row the version change sends the clone back to pin 0, but it inherited the memory
  // of that pin, so Next(2) gives pin 1 alone and S_FALSE. In the fourth the source only skipped
  // pin 0, so nothing is remembered and both come back.
  const Case kCases[] = {
      {"after a Skip the clone starts at the same position", false, Then::kNothing, {1}},
      {"after a Next the clone goes on with the second pin", true, Then::kNothing, {1}},
      {"a restarted clone still skips the pin its source returned", true, Then::kChangeVersion, {1}},
      {"skipped pins are not remembered: a restarted clone returns both", false, Then::kChangeVersion, {0, 1}},
      {"Reset of the clone forgets the returned pin", true, Then::kResetClone, {0, 1}},
  };
  for (const auto& c : kCases) {
    ComPtr<IEnumPins> pins = Pins();
    HRESULT hr;
    if (c.fetchFirst) {
      ASSERT_EQ(Fetch(pins.Get(), 1, &hr).size(), 1u) << c.why;
    } else {
      ASSERT_EQ(pins->Skip(1), S_OK) << c.why;
    }
    ComPtr<IEnumPins> clone;
    ASSERT_EQ(pins->Clone(clone.Receive()), S_OK) << c.why;
    // Changed only after cloning, as Clone on an enumerator with an outdated version fails with
    // VFW_E_ENUM_OUT_OF_SYNC.
    if (c.then == Then::kChangeVersion) ++raw->pinListVersion;
    if (c.then == Then::kResetClone) {
      ASSERT_EQ(clone->Reset(), S_OK) << c.why;
    }
    const auto got = Fetch(clone.Get(), 2, &hr);
    EXPECT_EQ(hr, got.size() == 2 ? S_OK : S_FALSE) << c.why;
    ASSERT_EQ(got.size(), c.want.size()) << c.why;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Get(), PinInterface(c.want[i])) << c.why;
    // After a version change the source would start again as well, so its old position could no
    // longer be observed.
    if (c.then != Then::kChangeVersion) {
      // The source went its own way: it is still at pin 1.
      const auto rest = Fetch(pins.Get(), 2, &hr);
      ASSERT_EQ(rest.size(), 1u) << c.why;
      EXPECT_EQ(rest[0].Get(), PinInterface(1)) << c.why;
    }
  }
}

TEST_F(EnumeratorTest, PinListVersionChange) {
  ComPtr<IEnumPins> pins = Pins();
  HRESULT hr;
  auto first = Fetch(pins.Get(), 1, &hr);
  // A version other than the one the enumerator started with puts it out of step. Skip and Clone
  // report this without repairing it; Next and Reset bring it back in step.
  raw->pinListVersion = 2;

  EXPECT_EQ(pins->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  IEnumPins* clone = pins.Get();
  EXPECT_EQ(pins->Clone(&clone), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(clone, nullptr);

  // Next starts again by itself, and skips the pin already returned.
  auto again = Fetch(pins.Get(), 2, &hr);
  EXPECT_EQ(hr, S_FALSE);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Get(), PinInterface(1));

  // A restart reads the pin count again: a third pin is found, the two
  // returned before are not returned twice.
  raw->pins.push_back(std::make_unique<TestPin>(raw, &raw->filterLock, u"Pin2"));
  // The new pin has to be in place before the enumerator restarts, as the restart is what reads
  // the pin count. Pins 0 and 1 were returned earlier, so of the three asked for only pin 2 comes.
  raw->pinListVersion = 3;
  auto grown = Fetch(pins.Get(), 3, &hr);
  EXPECT_EQ(hr, S_FALSE);
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0].Get(), PinInterface(2));

  // Reset also forgets the returned pins: after skipping pin 0, pins 1 and 2 are handed out again.
  ASSERT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Skip(1), S_OK);
  EXPECT_EQ(Fetch(pins.Get(), 3, &hr).size(), 2u) << "Reset read the pin count too";
}

TEST_F(EnumeratorTest, MissingPinIsOutOfSyncAndTakesNothing) {
  struct Case {
    const char* why;
    size_t missing;
  };
  const Case kCases[] = {
      {"no pin at the first position", 0},
      {"no pin after one was placed in the array", 1},
  };
  for (const auto& c : kCases) {
    raw->pins[c.missing].reset();
    ComPtr<IEnumPins> pins = Pins();
    IPin* array[2] = {};
    ULONG fetched = 99;
    // In the second row pin 0 is already in the array when pin 1 is found missing. The call is
    // undone: the element is cleared, the pin's reference given back and the count written as 0,
    // so the caller has nothing to release.
    EXPECT_EQ(pins->Next(2, array, &fetched), VFW_E_ENUM_OUT_OF_SYNC) << c.why;
    EXPECT_EQ(fetched, 0u) << c.why;
    EXPECT_EQ(array[0], nullptr) << c.why;
    EXPECT_EQ(raw->References(), 2) << c.why << ": only the enumerator's reference";
    // Nothing handed back is remembered: once the pin is there again, a
    // restarted walk returns both.
    raw->pins[c.missing] = std::make_unique<TestPin>(raw, &raw->filterLock, u"Again");
    // Makes Next start from the first pin. Had pin 0 been remembered from the failed call, one pin
    // would come back instead of two.
    ++raw->pinListVersion;
    HRESULT hr;
    EXPECT_EQ(Fetch(pins.Get(), 2, &hr).size(), 2u) << c.why;
  }
}

TEST_F(EnumeratorTest, PinEnumeratorWithoutMemory) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  ComPtr<IEnumPins> pins = Pins();
  // No node for the memory of returned pins: the pin is still handed out,
  // only not remembered, so a restarted walk returns it again.
  IPin* pin = nullptr;
  // The first argument is the number of allocations that succeed beforehand, so with 0 the very
  // first one inside the call fails.
  const HRESULT next = WithFailingAllocations(0, 1, [&] { return pins->Next(1, &pin, nullptr); });
  EXPECT_EQ(next, S_OK);
  ASSERT_EQ(pin, PinInterface(0));
  pin->Release();
  // Forces the restart that shows the missing memory: a remembered pin 0 would be left out and pin
  // 1 returned.
  raw->pinListVersion = 2;
  HRESULT hr;
  auto again = Fetch(pins.Get(), 1, &hr);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Get(), PinInterface(0));

  // The Next above has brought the enumerator back in step, so Clone gets as far as its allocation
  // instead of stopping at the version.
  IEnumPins* clone = pins.Get();
  const HRESULT cloned = WithFailingAllocations(0, 1, [&] { return pins->Clone(&clone); });
  EXPECT_EQ(cloned, E_OUTOFMEMORY);
  EXPECT_EQ(clone, nullptr);
}

TEST_F(EnumeratorTest, EnumeratorQueryInterface) {
  ComPtr<IEnumPins> pins = Pins();
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(PinInterface(0)->EnumMediaTypes(types.Receive()), S_OK);
  struct Case {
    const char* why;
    IUnknown* object;
    IID iid;
    bool answers;
  };
  const Case kCases[] = {
      {"pins: IEnumPins", pins.Get(), IID_IEnumPins, true},
      {"pins: IUnknown", pins.Get(), IID_IUnknown, true},
      {"pins: not IEnumMediaTypes", pins.Get(), IID_IEnumMediaTypes, false},
      {"types: IEnumMediaTypes", types.Get(), IID_IEnumMediaTypes, true},
      {"types: IUnknown", types.Get(), IID_IUnknown, true},
      {"types: not IEnumPins", types.Get(), IID_IEnumPins, false},
  };
  for (const auto& c : kCases) {
    // Non-null at first, so that a refused query is seen to clear it.
    void* out = &out;
    EXPECT_EQ(c.object->QueryInterface(c.iid, &out), c.answers ? S_OK : E_NOINTERFACE) << c.why;
    EXPECT_EQ(out, c.answers ? static_cast<void*>(c.object) : nullptr) << c.why;
    if (c.answers) static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(c.object->QueryInterface(c.iid, nullptr), E_POINTER) << c.why;
  }
  EXPECT_EQ(raw->References(), 3) << "each enumerator holds one filter reference";
}

TEST_F(EnumeratorTest, TypeSkipAndClone) {
  ComPtr<IEnumMediaTypes> types = Types();
  struct Case {
    const char* why;
    ULONG skip;
    HRESULT want;
    ULONG thenFetched;  // by a following Next(2)
  };
  // Unlike the pin enumerator, this one does move past the end: after Skip(3) over two types
  // nothing is left. 0xFFFFFFFF read as a signed 32-bit number is -1, so the count must not be
  // added in a way that moves the position back.
  const Case kCases[] = {
      {"skipping none", 0, S_OK, 2},
      {"skipping to a type that exists", 1, S_OK, 1},
      {"skipping both", 2, S_OK, 0},
      {"past the end still moves", 3, S_FALSE, 0},
      {"a count beyond any position", 0xFFFFFFFFu, S_FALSE, 0},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(types->Reset(), S_OK);
    EXPECT_EQ(types->Skip(c.skip), c.want) << c.why;
    AM_MEDIA_TYPE* array[2] = {};
    ULONG fetched = 99;
    static_cast<void>(types->Next(2, array, &fetched));
    EXPECT_EQ(fetched, c.thenFetched) << c.why;
    for (ULONG i = 0; i < fetched; ++i) DeleteMediaTypeBlock(array[i]);
  }

  // A clone starts where the original stood.
  ASSERT_EQ(types->Reset(), S_OK);
  ASSERT_EQ(types->Skip(1), S_OK);
  ComPtr<IEnumMediaTypes> clone;
  ASSERT_EQ(types->Clone(clone.Receive()), S_OK);
  AM_MEDIA_TYPE* type = nullptr;
  ASSERT_EQ(clone->Next(1, &type, nullptr), S_OK);
  EXPECT_EQ(type->majortype, kAudio);
  DeleteMediaTypeBlock(type);

  // Returns rather than marking the test skipped, as the checks above have already run.
  if (!HeapFailuresInjectable()) return;
  IEnumMediaTypes* failed = types.Get();
  const HRESULT hr = WithFailingAllocations(0, 1, [&] { return types->Clone(&failed); });
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(failed, nullptr);
}

TEST_F(EnumeratorTest, TypeVersionChangeFailsUntilReset) {
  ComPtr<IEnumMediaTypes> types = Types();
  raw->Pin(0)->typeVersion = 2;
  AM_MEDIA_TYPE* array[1] = {};
  ULONG fetched = 99;
  // This Next does not restart as the pin enumerator's does. The version is tested before the
  // outputs are touched, so fetched keeps its 99, whereas a pin enumerator that finds a pin
  // missing writes 0.
  EXPECT_EQ(types->Next(1, array, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(fetched, 99u) << "nothing written";
  EXPECT_EQ(types->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(types->Skip(0), S_OK) << "a count of 0 is not tested";
  IEnumMediaTypes* clone = types.Get();
  EXPECT_EQ(types->Clone(&clone), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(clone, nullptr);

  ASSERT_EQ(types->Reset(), S_OK);
  ASSERT_EQ(types->Next(1, array, &fetched), S_OK);
  DeleteMediaTypeBlock(array[0]);
}

TEST_F(EnumeratorTest, TypeNextWithoutMemoryStopsWithSFalse) {
  ComPtr<IEnumMediaTypes> types = Types();
  struct Case {
    const char* why;
    LONG skip;  // allocations that succeed first
  };
  // Type 0 copies its format block, then its block is allocated.
  const Case kCases[] = {
      {"no memory for the copied format block", 0},
      {"no memory for the type's block", 1},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(types->Reset(), S_OK);
    // The array's own address serves as a marker and is not followed; it tells an element left
    // alone from one set to null.
    AM_MEDIA_TYPE* array[2] = {reinterpret_cast<AM_MEDIA_TYPE*>(&array), nullptr};
    ULONG fetched = 99;
    // With a skip of 0 the copy of the format block fails and the element keeps its marker. With 1
    // that copy succeeds and the type's block fails, so the element becomes null. In both rows the
    // result is S_FALSE with a count of 0, not E_OUTOFMEMORY.
    const HRESULT hr = WithFailingAllocations(c.skip, 1, [&] { return types->Next(2, array, &fetched); });
    EXPECT_EQ(hr, S_FALSE) << c.why;
    EXPECT_EQ(fetched, 0u) << c.why;
    EXPECT_EQ(array[0], c.skip == 0 ? reinterpret_cast<AM_MEDIA_TYPE*>(&array) : nullptr)
        << c.why << ": only a failed block allocation writes the element";
    EXPECT_EQ(unk.Outstanding(), 1) << c.why << ": the undelivered type gave its pUnk back";
    // The position stays advanced: the next call yields the second type.
    AM_MEDIA_TYPE* next = nullptr;
    ASSERT_EQ(types->Next(1, &next, nullptr), S_OK) << c.why;
    EXPECT_EQ(next->majortype, kAudio) << c.why;
    DeleteMediaTypeBlock(next);
  }
}

TEST(PointerListTest, AppendFindWalkAndClear) {
  // The list stores bare pointers: these locals belong to the test, and removing nodes must not
  // free what they point to.
  int a = 0, b = 0, c = 0;
  PointerList list;
  EXPECT_EQ(list.FirstNode(), nullptr);
  ASSERT_NE(list.Append(&a), nullptr);
  ASSERT_NE(list.Append(&b), nullptr);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(PointerList::ItemAt(list.FindNode(&b)), &b);
  EXPECT_EQ(list.FindNode(&c), nullptr);
  EXPECT_EQ(PointerList::ItemAt(nullptr), nullptr);

  PointerList copy;
  ASSERT_NE(copy.Append(&c), nullptr);
  EXPECT_TRUE(copy.AppendAll(list));
  std::vector<void*> walked;
  // NextItem returns the item and moves the cursor itself, hence no step in the loop header; the
  // cursor turns null after the last node.
  for (PointerList::Node* cursor = copy.FirstNode(); cursor != nullptr;)
    walked.push_back(PointerList::NextItem(cursor));
  EXPECT_EQ(walked, (std::vector<void*>{&c, &a, &b}));
  PointerList::Node* end = nullptr;
  EXPECT_EQ(PointerList::NextItem(end), nullptr);

  if (HeapFailuresInjectable()) {
    PointerList partial;
    // One allocation succeeds and the next fails, so a is appended and b is not. After a false
    // result the caller still has the part already copied.
    const bool all = WithFailingAllocations(1, 1, [&] { return partial.AppendAll(list); });
    EXPECT_FALSE(all);
    EXPECT_EQ(partial.Count(), 1) << "the items before the failure stay";
  }

  // Takes off b, the item appended last; on the emptied list below the same call answers false.
  EXPECT_TRUE(list.RemoveTail());
  EXPECT_EQ(list.FindNode(&b), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.FirstNode(), nullptr);
  EXPECT_FALSE(list.RemoveTail());
}

}  // namespace
