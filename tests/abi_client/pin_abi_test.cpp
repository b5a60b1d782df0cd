// Two pins on the framework's pin base, connected and driven by a client that
// knows only the published IPin slots, the published AM_MEDIA_TYPE and
// PIN_INFO layouts and the calling convention: 64-bit times and a double
// arrive intact, out-structures are filled where the client looks, and every
// callee pops exactly its arguments.
#include <gtest/gtest.h>

#include "client_abi.h"
#include "tests/filter_core/test_filter.h"

namespace {

using client::CallMeasured;
using client::Guid;
using client::Hresult;
using client::Slot;

// Published IPin slots.
constexpr int kConnect = 3, kConnectedTo = 6, kConnectionMediaType = 7, kQueryPinInfo = 8, kQueryDirection = 9;
constexpr int kDisconnect = 5, kNewSegment = 17;

// AM_MEDIA_TYPE and PIN_INFO as a client lays them out.
struct ClientMediaType {
  Guid majortype, subtype;
  int32_t fixedSize, temporalCompression;
  uint32_t sampleSize;
  Guid formattype;
  void* unknown;
  uint32_t formatSize;
  uint8_t* format;
};
struct ClientPinInfo {
  void* filter;
  int32_t direction;
  char16_t name[128];
};

using ConnectFn = Hresult(PE_CLIENT_STDCALL*)(void* self, void* receivePin, const ClientMediaType* type);
using ConnectedToFn = Hresult(PE_CLIENT_STDCALL*)(void* self, void** pin);
using ConnectionMediaTypeFn = Hresult(PE_CLIENT_STDCALL*)(void* self, ClientMediaType* type);
using QueryPinInfoFn = Hresult(PE_CLIENT_STDCALL*)(void* self, ClientPinInfo* info);
using QueryDirectionFn = Hresult(PE_CLIENT_STDCALL*)(void* self, int32_t* direction);
using DisconnectFn = Hresult(PE_CLIENT_STDCALL*)(void* self);
using NewSegmentFn = Hresult(PE_CLIENT_STDCALL*)(void* self, int64_t start, int64_t stop, double rate);

TEST(PinAbi, PinSlotsKeepTheStack) {
  TestFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter = TestFilter::Make(2, &raw);
  void* input = static_cast<IPin*>(raw->Pin(0));   // even positions are input pins
  void* output = static_cast<IPin*>(raw->Pin(1));  // odd ones output pins
  ptrdiff_t drift = -1;

  int32_t direction = -1;
  EXPECT_EQ(CallMeasured(Slot<QueryDirectionFn>(output, kQueryDirection), &drift, output, &direction), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(direction, 1);  // PINDIR_OUTPUT

  // A fully specified type: the client's own layout of the published record.
  const ClientMediaType video = {{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
                                 {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
                                 1,
                                 0,
                                 614400,
                                 {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}},
                                 nullptr,
                                 0,
                                 nullptr};
  drift = -1;
  ASSERT_EQ(CallMeasured(Slot<ConnectFn>(output, kConnect), &drift, output, input, &video), 0);
  EXPECT_EQ(drift, 0);

  void* peer = nullptr;
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<ConnectedToFn>(output, kConnectedTo), &drift, output, &peer), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(peer, input);
  static_cast<IPin*>(peer)->Release();

  ClientMediaType agreed{};
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<ConnectionMediaTypeFn>(input, kConnectionMediaType), &drift, input, &agreed), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(agreed.subtype.d1, 0x32595559u);
  EXPECT_EQ(agreed.sampleSize, 614400u);
  EXPECT_EQ(agreed.formattype.d1, 0x05589F80u);

  ClientPinInfo info{};
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<QueryPinInfoFn>(input, kQueryPinInfo), &drift, input, &info), 0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(info.filter, static_cast<void*>(filter.Get()));
  EXPECT_EQ(info.direction, 0);  // PINDIR_INPUT
  EXPECT_EQ(std::u16string(info.name), u"Pin0");
  static_cast<IBaseFilter*>(info.filter)->Release();

  // Two 64-bit times and a double, each with a recognisable bit pattern.
  drift = -1;
  EXPECT_EQ(CallMeasured(Slot<NewSegmentFn>(input, kNewSegment), &drift, input, int64_t{0x1122334455667788},
                         int64_t{0x0102030405060708}, 1.25),
            0);
  EXPECT_EQ(drift, 0);
  EXPECT_EQ(raw->Pin(0)->segmentStart, 0x1122334455667788);
  EXPECT_EQ(raw->Pin(0)->segmentStop, 0x0102030405060708);
  EXPECT_EQ(raw->Pin(0)->segmentRate, 1.25);

  for (void* pin : {output, input}) {
    drift = -1;
    EXPECT_EQ(CallMeasured(Slot<DisconnectFn>(pin, kDisconnect), &drift, pin), 0);
    EXPECT_EQ(drift, 0);
  }
  filter.Reset();
  EXPECT_EQ(TestFilter::live, 0);
}

}  // namespace
