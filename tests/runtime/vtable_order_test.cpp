// Every published interface, implemented by a recorder compiled against our
// declarations, is walked through its vtable by slot number: slot i must run
// the i-th published method, receive its arguments intact, return its result
// and pop the argument bytes that the calling convention says.
//
// The recorders' overrides are written from the published method lists with
// the target's convention spelled independently, so a declaration that lacks
// a method, has one too many, takes other argument types or another calling
// convention does not compile; one in the wrong order fails here.
#include <gtest/gtest.h>

#include <string>

#include "published_methods.h"
#include "slot_call.h"

namespace {

// Argument lists with generated names: (A, B) -> "A a2, B a1" and "a2, a1".
#define PE_COUNT(...) PE_COUNT_I(__VA_ARGS__ __VA_OPT__(, ) 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define PE_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, N, ...) N
#define PE_CAT(a, b) PE_CAT_I(a, b)
#define PE_CAT_I(a, b) a##b

#define PE_PARAMS(...) PE_CAT(PE_PARAMS_, PE_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define PE_PARAMS_0()
#define PE_PARAMS_1(T) T a1
#define PE_PARAMS_2(T, ...) T a2, PE_PARAMS_1(__VA_ARGS__)
#define PE_PARAMS_3(T, ...) T a3, PE_PARAMS_2(__VA_ARGS__)
#define PE_PARAMS_4(T, ...) T a4, PE_PARAMS_3(__VA_ARGS__)
#define PE_PARAMS_5(T, ...) T a5, PE_PARAMS_4(__VA_ARGS__)
#define PE_PARAMS_6(T, ...) T a6, PE_PARAMS_5(__VA_ARGS__)
#define PE_PARAMS_7(T, ...) T a7, PE_PARAMS_6(__VA_ARGS__)
#define PE_PARAMS_8(T, ...) T a8, PE_PARAMS_7(__VA_ARGS__)
#define PE_PARAMS_9(T, ...) T a9, PE_PARAMS_8(__VA_ARGS__)
#define PE_PARAMS_10(T, ...) T a10, PE_PARAMS_9(__VA_ARGS__)
#define PE_PARAMS_11(T, ...) T a11, PE_PARAMS_10(__VA_ARGS__)
#define PE_PARAMS_12(T, ...) T a12, PE_PARAMS_11(__VA_ARGS__)
#define PE_PARAMS_13(T, ...) T a13, PE_PARAMS_12(__VA_ARGS__)
#define PE_PARAMS_14(T, ...) T a14, PE_PARAMS_13(__VA_ARGS__)
#define PE_PARAMS_15(T, ...) T a15, PE_PARAMS_14(__VA_ARGS__)

#define PE_NAMES(...) PE_CAT(PE_NAMES_, PE_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define PE_NAMES_0()
#define PE_NAMES_1(T) a1
#define PE_NAMES_2(T, ...) a2, PE_NAMES_1(__VA_ARGS__)
#define PE_NAMES_3(T, ...) a3, PE_NAMES_2(__VA_ARGS__)
#define PE_NAMES_4(T, ...) a4, PE_NAMES_3(__VA_ARGS__)
#define PE_NAMES_5(T, ...) a5, PE_NAMES_4(__VA_ARGS__)
#define PE_NAMES_6(T, ...) a6, PE_NAMES_5(__VA_ARGS__)
#define PE_NAMES_7(T, ...) a7, PE_NAMES_6(__VA_ARGS__)
#define PE_NAMES_8(T, ...) a8, PE_NAMES_7(__VA_ARGS__)
#define PE_NAMES_9(T, ...) a9, PE_NAMES_8(__VA_ARGS__)
#define PE_NAMES_10(T, ...) a10, PE_NAMES_9(__VA_ARGS__)
#define PE_NAMES_11(T, ...) a11, PE_NAMES_10(__VA_ARGS__)
#define PE_NAMES_12(T, ...) a12, PE_NAMES_11(__VA_ARGS__)
#define PE_NAMES_13(T, ...) a13, PE_NAMES_12(__VA_ARGS__)
#define PE_NAMES_14(T, ...) a14, PE_NAMES_13(__VA_ARGS__)
#define PE_NAMES_15(T, ...) a15, PE_NAMES_14(__VA_ARGS__)

// One recorder method per list line, and one slot table row per line.
#define PE_RECORDING_OVERRIDE(R, Name, ...)                                               \
  R PE_ABI_CALL Name(PE_PARAMS(__VA_ARGS__)) override {                                   \
    return Hit<R __VA_OPT__(, ) __VA_ARGS__>(#Name __VA_OPT__(, ) PE_NAMES(__VA_ARGS__)); \
  }
#define PE_SLOT_ROW(R, Name, ...) {#Name, &wire::CallSlot<R __VA_OPT__(, ) __VA_ARGS__>},

// The recorder and slot table of one interface; the interface has the
// published shape: derived from its base, no data, no virtual destructor.
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are names pasted into declarations
#define PE_PUBLISHED_INTERFACE(Iface, Base, METHODS)                                                             \
  static_assert(std::is_base_of_v<Base, Iface> && std::is_abstract_v<Iface> && sizeof(Iface) == sizeof(void*) && \
                    !std::has_virtual_destructor_v<Iface>,                                                       \
                #Iface " has the published shape");                                                              \
  struct Iface##Recorder final : Iface, wire::MethodRecorder {                                                   \
    METHODS(PE_RECORDING_OVERRIDE)                                                                               \
  };                                                                                                             \
  const wire::SlotEntry k##Iface##Slots[] = {METHODS(PE_SLOT_ROW)};

// NOLINTEND(bugprone-macro-parentheses)
PE_PUBLISHED_INTERFACE(IUnknown, IUnknown, IUNKNOWN_METHODS)
PE_PUBLISHED_INTERFACE(IClassFactory, IUnknown, ICLASSFACTORY_METHODS)
PE_PUBLISHED_INTERFACE(IPersist, IUnknown, IPERSIST_METHODS)
PE_PUBLISHED_INTERFACE(IMediaFilter, IPersist, IMEDIAFILTER_METHODS)
PE_PUBLISHED_INTERFACE(IBaseFilter, IMediaFilter, IBASEFILTER_METHODS)
PE_PUBLISHED_INTERFACE(IPin, IUnknown, IPIN_METHODS)
PE_PUBLISHED_INTERFACE(IEnumPins, IUnknown, IENUMPINS_METHODS)
PE_PUBLISHED_INTERFACE(IEnumMediaTypes, IUnknown, IENUMMEDIATYPES_METHODS)
PE_PUBLISHED_INTERFACE(IEnumFilters, IUnknown, IENUMFILTERS_METHODS)
PE_PUBLISHED_INTERFACE(IMemInputPin, IUnknown, IMEMINPUTPIN_METHODS)
PE_PUBLISHED_INTERFACE(IMemAllocator, IUnknown, IMEMALLOCATOR_METHODS)
PE_PUBLISHED_INTERFACE(IMediaSample, IUnknown, IMEDIASAMPLE_METHODS)
PE_PUBLISHED_INTERFACE(IMediaSample2, IMediaSample, IMEDIASAMPLE2_METHODS)
PE_PUBLISHED_INTERFACE(IQualityControl, IUnknown, IQUALITYCONTROL_METHODS)
PE_PUBLISHED_INTERFACE(IReferenceClock, IUnknown, IREFERENCECLOCK_METHODS)
PE_PUBLISHED_INTERFACE(IMediaEventSink, IUnknown, IMEDIAEVENTSINK_METHODS)
PE_PUBLISHED_INTERFACE(IFilterGraph, IUnknown, IFILTERGRAPH_METHODS)
PE_PUBLISHED_INTERFACE(IGraphBuilder, IFilterGraph, IGRAPHBUILDER_METHODS)
PE_PUBLISHED_INTERFACE(IFilterGraph2, IGraphBuilder, IFILTERGRAPH2_METHODS)
PE_PUBLISHED_INTERFACE(IDispatch, IUnknown, IDISPATCH_METHODS)
PE_PUBLISHED_INTERFACE(IMediaControl, IDispatch, IMEDIACONTROL_METHODS)
PE_PUBLISHED_INTERFACE(IMediaEvent, IDispatch, IMEDIAEVENT_METHODS)
PE_PUBLISHED_INTERFACE(IMediaPosition, IDispatch, IMEDIAPOSITION_METHODS)
PE_PUBLISHED_INTERFACE(IMediaSeeking, IUnknown, IMEDIASEEKING_METHODS)
PE_PUBLISHED_INTERFACE(ISeekingPassThru, IUnknown, ISEEKINGPASSTHRU_METHODS)
PE_PUBLISHED_INTERFACE(IAMovieSetup, IUnknown, IAMOVIESETUP_METHODS)
PE_PUBLISHED_INTERFACE(IFilterMapper, IUnknown, IFILTERMAPPER_METHODS)
PE_PUBLISHED_INTERFACE(IFilterMapper2, IUnknown, IFILTERMAPPER2_METHODS)

struct InterfaceCase {
  const char* name;
  size_t publishedSlots;  // counted from the published lists, base slots included
  void (*walk)(size_t publishedSlots);
};

// Calls every slot of a fresh recorder once, in order, and checks each call.
template <class Iface, class Recorder, size_t N>
void WalkVtable(const wire::SlotEntry (&slots)[N], size_t publishedSlots) {
  EXPECT_EQ(N, publishedSlots) << "the method list has the published length";
  Recorder recorder;
  Iface* object = &recorder;
  for (size_t slot = 0; slot < N; ++slot) {
    const wire::SlotEntry& row = slots[slot];
    SCOPED_TRACE(testing::Message() << "slot " << slot << ", published method " << row.name);
    recorder.ranMethod = nullptr;
    recorder.argumentsIntact = true;
    const wire::SlotOutcome outcome = row.call(object, slot, row.name);
    EXPECT_EQ(outcome.calleePopped, outcome.publishedPop) << "the callee pops what the convention says";
    EXPECT_TRUE(outcome.canaryIntact);
    ASSERT_NE(recorder.ranMethod, nullptr);
    EXPECT_EQ(std::string(recorder.ranMethod), row.name);
    EXPECT_TRUE(recorder.argumentsIntact);
    EXPECT_TRUE(outcome.resultRight);
  }
  EXPECT_EQ(recorder.calls, static_cast<int>(N)) << "one method ran per call";
}

#define PE_CASE(Iface, slots)                                                               \
  InterfaceCase {                                                                           \
#Iface, slots, [](size_t n) { WalkVtable<Iface, Iface##Recorder>(k##Iface##Slots, n); } \
  }

const InterfaceCase kInterfaces[] = {
    PE_CASE(IUnknown, 3),         PE_CASE(IClassFactory, 5),   PE_CASE(IPersist, 4),        PE_CASE(IMediaFilter, 10),
    PE_CASE(IBaseFilter, 15),     PE_CASE(IPin, 18),           PE_CASE(IEnumPins, 7),       PE_CASE(IEnumMediaTypes, 7),
    PE_CASE(IEnumFilters, 7),     PE_CASE(IMemInputPin, 9),    PE_CASE(IMemAllocator, 9),   PE_CASE(IMediaSample, 19),
    PE_CASE(IMediaSample2, 21),   PE_CASE(IQualityControl, 5), PE_CASE(IReferenceClock, 7), PE_CASE(IMediaEventSink, 4),
    PE_CASE(IFilterGraph, 11),    PE_CASE(IGraphBuilder, 18),  PE_CASE(IFilterGraph2, 21),  PE_CASE(IDispatch, 7),
    PE_CASE(IMediaControl, 16),   PE_CASE(IMediaEvent, 13),    PE_CASE(IMediaPosition, 18), PE_CASE(IMediaSeeking, 20),
    PE_CASE(ISeekingPassThru, 4), PE_CASE(IAMovieSetup, 5),    PE_CASE(IFilterMapper, 11),  PE_CASE(IFilterMapper2, 7),
};

class VtableOrder : public testing::TestWithParam<InterfaceCase> {};

TEST_P(VtableOrder, EverySlotRunsItsPublishedMethod) {
  GetParam().walk(GetParam().publishedSlots);
}

INSTANTIATE_TEST_SUITE_P(Published, VtableOrder, testing::ValuesIn(kInterfaces),
                         [](const testing::TestParamInfo<InterfaceCase>& row) { return row.param.name; });

}  // namespace
