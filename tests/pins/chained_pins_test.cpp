// Two filters on this framework chained: an output pin on OutputPinBase
// connected to an input pin on InputPinBase, with the allocator that the
// input pin makes by default, from connection through streaming to the
// disconnection of both ends.
#include <gtest/gtest.h>

#include "com/com_ptr.h"
#include "tests/pins/input_pin_test_filter.h"
#include "tests/pins/output_pin_test_filter.h"
#include "tests/support/fake_allocator.h"

namespace {

TEST(ChainedPinsTest, AnOutputPinBaseAndAnInputPinBaseShareTheInputPinsAllocator) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  // The count is read before either filter is made, so the comparison at the end shows that both
  // filters and their pins left no active object behind.
  const LONG baseObjects = ActiveObjectCount;
  FakeAllocator made{"default"};
  FakeAllocatorClass madeClass(&made);
  // Registration has to come before the connection: the input pin gets its default allocator by
  // creating this class, which hands out `made`, so the counters of `made` record what both pins
  // do with it.
  ASSERT_EQ(madeClass.RegisterAsMemoryAllocator(), S_OK);
  {
    output_pin_test::OutputTestFilter* upstreamRaw = nullptr;
    ComPtr<IBaseFilter> upstream = output_pin_test::OutputTestFilter::Make(nullptr, &upstreamRaw);
    input_pin_test::InputTestFilter* downstreamRaw = nullptr;
    ComPtr<IBaseFilter> downstream = input_pin_test::InputTestFilter::Make(0, &downstreamRaw);
    IPin* const out = &upstreamRaw->pin;
    IPin* const in = downstreamRaw->input.get();
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB32;
    type.formattype = FORMAT_VideoInfo;

    ASSERT_EQ(out->Connect(in, &type), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(out->ConnectedTo(peer.Receive()), S_OK);
    EXPECT_EQ(peer.Get(), in);
    ASSERT_EQ(in->ConnectedTo(peer.Receive()), S_OK);
    EXPECT_EQ(peer.Get(), out);
    // `peer` still holds a reference to the output pin, which counts on the upstream filter and
    // would spoil the reference checks at the end.
    peer.Reset();
    EXPECT_EQ(madeClass.createCalls, 1) << "made once, by the input pin's GetAllocator";
    EXPECT_EQ(upstreamRaw->pin.createOwnResult.has_value(), false);
    EXPECT_EQ(upstreamRaw->pin.sizeRequests.size(), 1u) << "the first allocator tried was taken";
    EXPECT_EQ(upstreamRaw->pin.allocator.Get(), static_cast<IMemAllocator*>(&made));
    EXPECT_EQ(downstreamRaw->input->allocator.Get(), static_cast<IMemAllocator*>(&made))
        << "handed back by NotifyAllocator";
    EXPECT_EQ(made.Outstanding(), 2) << "one reference on each side";
    EXPECT_EQ(made.requests.size(), 1u) << "sized by the output pin";

    ASSERT_EQ(upstream->Pause(), S_OK);
    EXPECT_TRUE(made.committed) << "the output pin commits it while active";
    ASSERT_EQ(upstream->Stop(), S_OK);
    EXPECT_FALSE(made.committed);
    // Stopping may already have decommitted the allocator, so the disconnections are measured from
    // this count n: the output end brings it to n + 1, the input end to n + 2.
    const int decommitsWhenStopped = made.decommits;

    EXPECT_EQ(out->Disconnect(), S_OK);
    EXPECT_EQ(made.decommits, decommitsWhenStopped + 1);
    EXPECT_EQ(made.Outstanding(), 1) << "the output side let go";
    EXPECT_EQ(in->Disconnect(), S_OK);
    EXPECT_EQ(made.decommits, decommitsWhenStopped + 2);
    EXPECT_EQ(made.Outstanding(), 0) << "the input side let go";
    // The one reference left on each filter is the ComPtr of this block, so neither pin still
    // holds the other.
    EXPECT_EQ(upstreamRaw->References(), 1);
    EXPECT_EQ(downstreamRaw->References(), 1);
  }
  // The inner block has ended, so both filters are gone before the class is revoked and COM is
  // shut down.
  EXPECT_EQ(madeClass.Revoke(), S_OK);
  EXPECT_EQ(madeClass.Outstanding(), 0);
  EXPECT_EQ(ActiveObjectCount, baseObjects);
  CoUninitialize();
}

}  // namespace
