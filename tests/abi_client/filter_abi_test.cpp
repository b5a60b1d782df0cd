// A filter on the framework's filter base, driven by a client that knows only
// the published IBaseFilter slots and the calling convention: 64-bit times,
// several arguments and out-structures arrive intact and the caller's stack
// stays where it was.
#include <gtest/gtest.h>

#include "client_abi.h"
#include "tests/filter_core/test_filter.h"
#include "tests/support/fake_graph.h"

namespace {

using client::CallMeasured;
using client::Guid;
using client::Hresult;
using client::Slot;

// Published IBaseFilter slots (after IUnknown's three).
constexpr int kGetClassId = 3, kRun = 6, kGetState = 7, kQueryFilterInfo = 12, kJoinFilterGraph = 13;
constexpr int kQueryVendorInfo = 14;

using GetClassIdFn = Hresult(PE_CLIENT_STDCALL*)(void* self, Guid* out);
using RunFn = Hresult(PE_CLIENT_STDCALL*)(void* self, int64_t start);
using GetStateFn = Hresult(PE_CLIENT_STDCALL*)(void* self, uint32_t timeoutMs, int32_t* state);
using JoinFilterGraphFn = Hresult(PE_CLIENT_STDCALL*)(void* self, void* graph, const char16_t* name);
using QueryVendorInfoFn = Hresult(PE_CLIENT_STDCALL*)(void* self, char16_t** out);

// FILTER_INFO as a client lays it out.
struct ClientFilterInfo {
  char16_t name[128];
  void* graph;
};
using QueryFilterInfoFn = Hresult(PE_CLIENT_STDCALL*)(void* self, ClientFilterInfo* out);

TEST(FilterAbi, BaseFilterSlotsKeepTheStack) {
  TestFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter = TestFilter::Make(2, &raw);
  raw->Pin(0)->SetPeer(raw->Pin(1));  // one connected pin, to see the run time arrive
  void* object = filter.Get();
  ptrdiff_t drift = -1;

  Guid classId{};
  EXPECT_EQ(CallMeasured(Slot<GetClassIdFn>(object, kGetClassId), &drift, object, &classId), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(classId.d1, kTestFilterClass.Data1);
  EXPECT_EQ(classId.d4[7], kTestFilterClass.Data4[7]);

  // A start time whose two halves differ shows a 64-bit argument split or
  // shifted on the stack.
  const int64_t start = 0x0123456789ABCDEFLL;
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<RunFn>(object, kRun), &drift, object, start), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(raw->Pin(0)->lastRunStart, start);

  int32_t state = -1;
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<GetStateFn>(object, kGetState), &drift, object, 0xFFFFFFFFu, &state), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(state, 2);  // State_Running

  FakeEventSink sink;
  FakeGraph graph(&sink, true);
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<JoinFilterGraphFn>(object, kJoinFilterGraph), &drift, object,
                         static_cast<void*>(static_cast<IFilterGraph*>(&graph)), u"Picture events"),
            0);
  EXPECT_EQ(drift, 0);

  ClientFilterInfo info{};
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<QueryFilterInfoFn>(object, kQueryFilterInfo), &drift, object, &info), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(std::u16string(info.name), u"Picture events");
  EXPECT_EQ(info.graph, static_cast<void*>(static_cast<IFilterGraph*>(&graph)));
  static_cast<IFilterGraph*>(info.graph)->Release();

  char16_t* vendor = nullptr;
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<QueryVendorInfoFn>(object, kQueryVendorInfo), &drift, object, &vendor),
            static_cast<Hresult>(0x80004001u));  // E_NOTIMPL
  EXPECT_EQ(drift, 0);

  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  raw->Pin(0)->SetPeer(nullptr);
  filter.Reset();
  EXPECT_EQ(TestFilter::live, 0);
  EXPECT_EQ(graph.Outstanding(), 0);
}

}  // namespace
