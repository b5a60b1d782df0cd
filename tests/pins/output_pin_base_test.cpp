#include "pins/output_pin_base.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pins/output_pin_test_filter.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/fake_sample.h"
#include "tests/support/gate.h"

// Found by argument-dependent lookup, so they live beside the structure.
static bool operator==(const ALLOCATOR_PROPERTIES& a, const ALLOCATOR_PROPERTIES& b) {
  return a.cBuffers == b.cBuffers && a.cbBuffer == b.cbBuffer && a.cbAlign == b.cbAlign && a.cbPrefix == b.cbPrefix;
}
static void PrintTo(const ALLOCATOR_PROPERTIES& p, std::ostream* os) {
  *os << "{" << p.cBuffers << ", " << p.cbBuffer << ", " << p.cbAlign << ", " << p.cbPrefix << "}";
}

namespace {

using output_pin_test::OutputTestFilter;
using output_pin_test::TestOutputPin;

// A complete type: video, RGB32, VideoInfo format without a format block.
AM_MEDIA_TYPE VideoType() {
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB32;
  type.bFixedSizeSamples = TRUE;
  type.lSampleSize = 4;
  type.formattype = FORMAT_VideoInfo;
  return type;
}
const AM_MEDIA_TYPE kVideo = VideoType();

// The output pin on its filter, a downstream pin, the downstream pin's
// allocator ("down") and the allocator that CoCreateInstance of
// CLSID_MemoryAllocator makes ("own"), all logging into one CallLog. Made
// fresh for each test or table row; its destruction stops the filter, ends
// the connection on both sides and checks that the filter and its pin are
// gone and that every reference on every fake was given back.
struct Rig {
  explicit Rig(bool withMemInputPin = true) : downstream(withMemInputPin, &log) {
    initialised = SUCCEEDED(CoInitialize(nullptr));
    EXPECT_EQ(allocatorClass.RegisterAsMemoryAllocator(), S_OK);
    baseObjects = ActiveObjectCount;
    filter = OutputTestFilter::Make(&log, &raw);
    pin = &raw->pin;
    downstream.offeredAllocator = &downAlloc;
  }
  ~Rig() {
    static_cast<void>(raw->Stop());
    if (pin->IsConnected()) {
      EXPECT_EQ(pin->Disconnect(), S_OK);
    }
    static_cast<void>(downstream.Disconnect());
    EXPECT_FALSE(pin->allocator) << "a disconnected pin holds no allocator";
    EXPECT_FALSE(pin->peerInput) << "a disconnected pin holds no downstream IMemInputPin";
    EXPECT_EQ(raw->References(), 1) << "every reference taken on the filter was given back";
    filter.Reset();
    EXPECT_EQ(allocatorClass.Revoke(), S_OK);
    if (initialised) CoUninitialize();
    EXPECT_EQ(OutputTestFilter::live, 0);
    EXPECT_EQ(TestOutputPin::live, 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    EXPECT_EQ(downstream.Outstanding(), 0);
    EXPECT_EQ(downAlloc.Outstanding(), 0);
    EXPECT_EQ(ownAlloc.Outstanding(), 0);
    EXPECT_EQ(allocatorClass.Outstanding(), 0);
    EXPECT_EQ(sample.Outstanding(), 0);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  HRESULT Connect(const AM_MEDIA_TYPE* type = &kVideo) { return pin->Connect(&downstream, type); }
  IMemInputPin* DownstreamInput() { return &downstream; }

  // Declared before the filter, so they outlive it.
  CallLog log;
  FakeAllocator downAlloc{"down", &log};
  FakeAllocator ownAlloc{"own", &log};
  FakeAllocatorClass allocatorClass{&ownAlloc};
  FakeSample sample;
  FakeInputPin downstream;
  bool initialised = false;
  LONG baseObjects = 0;
  OutputTestFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
  TestOutputPin* pin = nullptr;
};

// The operations that go downstream or to the allocator.
enum class Op {
  kActivate,
  kDeactivate,
  kGetOutputBuffer,
  kDeliverSample,
  kSendEndOfStream,
  kSendBeginFlush,
  kSendEndFlush,
  kSendNewSegment,
  kPinEndOfStream,
  kPinBeginFlush,
  kPinEndFlush,
};

HRESULT RunOp(Rig& rig, Op op) {
  OutputPinBase& pin = *rig.pin;
  switch (op) {
    case Op::kActivate:
      return pin.Activate();
    case Op::kDeactivate:
      return pin.Deactivate();
    case Op::kGetOutputBuffer: {
      // Pre-filled, so a failure shows whether it writes null.
      IMediaSample* got = &rig.sample;
      const HRESULT hr = pin.GetOutputBuffer(&got, nullptr, nullptr, 0);
      EXPECT_EQ(got, nullptr) << "a failed GetOutputBuffer hands out no sample";
      return hr;
    }
    case Op::kDeliverSample:
      return pin.DeliverSample(&rig.sample);
    case Op::kSendEndOfStream:
      return pin.SendEndOfStream();
    case Op::kSendBeginFlush:
      return pin.SendBeginFlush();
    case Op::kSendEndFlush:
      return pin.SendEndFlush();
    case Op::kSendNewSegment:
      return pin.SendNewSegment(10, 20, 0.5);
    case Op::kPinEndOfStream:
      return static_cast<IPin&>(pin).EndOfStream();
    case Op::kPinBeginFlush:
      return static_cast<IPin&>(pin).BeginFlush();
    case Op::kPinEndFlush:
      return static_cast<IPin&>(pin).EndFlush();
  }
  return E_UNEXPECTED;
}

// A segment goes downstream (NewSegment has no state check, so this can
// happen while stopped) as another thread disconnects the output pin: the
// call runs on a reference of its own, never on a peer the disconnection
// freed.
TEST(OutputPinBase, SendNewSegmentHoldsTheDownstreamPinWhileADisconnectLetsGo) {
  Rig rig;
  ASSERT_EQ(rig.Connect(), S_OK);
  Gate inside;
  Gate proceed;
  rig.downstream.inNewSegment = [&] {
    inside.Open();
    EXPECT_TRUE(proceed.Wait());
  };
  std::thread upstreamThread([&] { EXPECT_EQ(rig.pin->SendNewSegment(10, 20, 1.0), S_OK); });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(static_cast<IPin*>(rig.pin)->Disconnect(), S_OK);
  const LONG heldDuringTheCall = rig.downstream.Outstanding();
  proceed.Open();
  upstreamThread.join();
  rig.downstream.inNewSegment = nullptr;
  EXPECT_EQ(heldDuringTheCall, 1) << "the sending call holds the downstream pin it calls";
  ASSERT_EQ(rig.downstream.segments.size(), 1u);
  EXPECT_EQ(rig.downstream.segments[0].start, 10);
}

// Without a connection every operation refuses with its own code and calls
// nothing: no downstream pin, no allocator. The Send operations test
// the peer, DeliverSample tests `peerInput`: with only the other one
// set they still refuse.
TEST(OutputPinBase, UnconnectedOperationsRefuseAndCallNothing) {
  enum class Half { kNeither, kPeerInputOnly, kPeerOnly };
  struct Case {
    const char* why;
    Half half;
    Op op;
    HRESULT want;
  };
  const Case kCases[] = {
      {"Activate without an allocator", Half::kNeither, Op::kActivate, VFW_E_NO_ALLOCATOR},
      {"Deactivate without an allocator (still clears runtimeError)", Half::kNeither, Op::kDeactivate,
       VFW_E_NO_ALLOCATOR},
      {"GetOutputBuffer without an allocator is E_NOINTERFACE, not VFW_E_NO_ALLOCATOR", Half::kNeither,
       Op::kGetOutputBuffer, E_NOINTERFACE},
      {"DeliverSample without peerInput", Half::kNeither, Op::kDeliverSample, VFW_E_NOT_CONNECTED},
      {"DeliverSample with a peer but no peerInput", Half::kPeerOnly, Op::kDeliverSample, VFW_E_NOT_CONNECTED},
      {"SendEndOfStream without a peer", Half::kNeither, Op::kSendEndOfStream, VFW_E_NOT_CONNECTED},
      {"SendBeginFlush without a peer", Half::kNeither, Op::kSendBeginFlush, VFW_E_NOT_CONNECTED},
      {"SendEndFlush without a peer", Half::kNeither, Op::kSendEndFlush, VFW_E_NOT_CONNECTED},
      {"SendNewSegment without a peer", Half::kNeither, Op::kSendNewSegment, VFW_E_NOT_CONNECTED},
      {"SendEndOfStream with peerInput but no peer", Half::kPeerInputOnly, Op::kSendEndOfStream, VFW_E_NOT_CONNECTED},
      {"SendBeginFlush with peerInput but no peer", Half::kPeerInputOnly, Op::kSendBeginFlush, VFW_E_NOT_CONNECTED},
      {"SendEndFlush with peerInput but no peer", Half::kPeerInputOnly, Op::kSendEndFlush, VFW_E_NOT_CONNECTED},
      {"SendNewSegment with peerInput but no peer", Half::kPeerInputOnly, Op::kSendNewSegment, VFW_E_NOT_CONNECTED},
      {"IPin::EndOfStream on an output pin", Half::kNeither, Op::kPinEndOfStream, E_UNEXPECTED},
      {"IPin::BeginFlush on an output pin", Half::kNeither, Op::kPinBeginFlush, E_UNEXPECTED},
      {"IPin::EndFlush on an output pin", Half::kNeither, Op::kPinEndFlush, E_UNEXPECTED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    if (c.half == Half::kPeerInputOnly) rig.pin->peerInput = ComPtr<IMemInputPin>(rig.DownstreamInput());
    if (c.half == Half::kPeerOnly) rig.pin->SetPeer(&rig.downstream);
    rig.pin->runtimeError = true;

    EXPECT_EQ(RunOp(rig, c.op), c.want);
    EXPECT_EQ(rig.downstream.Calls(), 0) << "the downstream pin was not called";
    EXPECT_TRUE(rig.log.empty()) << "nothing was called: " << (rig.log.empty() ? "" : rig.log.front());
    EXPECT_EQ(rig.pin->runtimeError, c.op != Op::kDeactivate) << "only Deactivate clears runtimeError";

    rig.pin->peerInput.Reset();
    rig.pin->SetPeer(nullptr);
  }
}

// IPin::NewSegment on an output pin is the pin base's: it records the
// segment, passes nothing on.
TEST(OutputPinBase, NewSegmentIsRecordedNotPassedOn) {
  Rig rig;
  ASSERT_EQ(rig.Connect(), S_OK);
  rig.log.clear();
  EXPECT_EQ(static_cast<IPin*>(rig.pin)->NewSegment(100, 200, 2.0), S_OK);
  EXPECT_EQ(rig.pin->segmentStart, 100);
  EXPECT_EQ(rig.pin->segmentStop, 200);
  EXPECT_EQ(rig.pin->segmentRate, 2.0);
  EXPECT_TRUE(rig.downstream.segments.empty());
  EXPECT_TRUE(rig.log.empty());
}

// Which allocator the pin ends with.
enum class Chosen { kNone, kDown, kOwn };

// The allocator negotiation, end to end through Connect with a complete
// type: the downstream pin's allocator first; on any failure of
// GetAllocator, SizeBuffers or NotifyAllocator, the pin's own (the default
// allocator from CoCreateInstance). The failure reported is the second
// attempt's; NotifyAllocator is called at most twice; a failed negotiation
// leaves nothing held and tells the downstream pin to disconnect.
TEST(OutputPinBase, AllocatorNegotiation) {
  struct Case {
    const char* why;
    HRESULT receiveConnection;  // the downstream pin's answer
    HRESULT getAllocator;
    bool offersNone;  // GetAllocator succeeds without an allocator
    HRESULT downSet;  // SetProperties of the downstream allocator
    std::vector<HRESULT> notify;
    HRESULT create;  // the class object's CreateInstance
    HRESULT ownSet;  // SetProperties of the pin's own allocator
    HRESULT want;
    Chosen chosen;
    CallLog log;
  };
  const CallLog kDownstreamFirst = {"input ReceiveConnection", "input GetAllocatorRequirements", "input GetAllocator"};
  auto Then = [&](CallLog rest) {
    CallLog all = kDownstreamFirst;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const CallLog kOwnAccepted = {"pin CreateOwnAllocator", "pin SizeBuffers", "own SetProperties",
                                "input NotifyAllocator"};
  auto ThenOwn = [&](const CallLog& rest) {
    CallLog all = Then(rest);
    all.insert(all.end(), kOwnAccepted.begin(), kOwnAccepted.end());
    return all;
  };
  const Case kCases[] = {
      {"the downstream allocator, sized and accepted",
       S_OK,
       S_OK,
       false,
       S_OK,
       {},
       S_OK,
       S_OK,
       S_OK,
       Chosen::kDown,
       Then({"pin SizeBuffers", "down SetProperties", "input NotifyAllocator"})},
      {"GetAllocator fails: the pin's own allocator",
       S_OK,
       VFW_E_NO_ALLOCATOR,
       false,
       S_OK,
       {},
       S_OK,
       S_OK,
       S_OK,
       Chosen::kOwn,
       ThenOwn({})},
      {"GetAllocator succeeds without an allocator: the pin's own",
       S_OK,
       S_OK,
       true,
       S_OK,
       {},
       S_OK,
       S_OK,
       S_OK,
       Chosen::kOwn,
       ThenOwn({})},
      {"SizeBuffers cannot set up the downstream allocator: the pin's own",
       S_OK,
       S_OK,
       false,
       VFW_E_BADALIGN,
       {},
       S_OK,
       S_OK,
       S_OK,
       Chosen::kOwn,
       ThenOwn({"pin SizeBuffers", "down SetProperties"})},
      {"the downstream pin rejects its own allocator: the pin's own, second NotifyAllocator",
       S_OK,
       S_OK,
       false,
       S_OK,
       {E_FAIL},
       S_OK,
       S_OK,
       S_OK,
       Chosen::kOwn,
       ThenOwn({"pin SizeBuffers", "down SetProperties", "input NotifyAllocator"})},
      {"both NotifyAllocator calls fail: the second failure, downstream told to disconnect",
       S_OK,
       S_OK,
       false,
       S_OK,
       {E_FAIL, VFW_E_BUFFER_NOTSET},
       S_OK,
       S_OK,
       VFW_E_BUFFER_NOTSET,
       Chosen::kNone,
       [&] {
         CallLog all = ThenOwn({"pin SizeBuffers", "down SetProperties", "input NotifyAllocator"});
         all.push_back("input Disconnect");
         return all;
       }()},
      {"both SizeBuffers fail: the own allocator's failure, not the downstream one's",
       S_OK,
       S_OK,
       false,
       VFW_E_SIZENOTSET,
       {},
       S_OK,
       E_OUTOFMEMORY,
       E_OUTOFMEMORY,
       Chosen::kNone,
       Then({"pin SizeBuffers", "down SetProperties", "pin CreateOwnAllocator", "pin SizeBuffers", "own SetProperties",
             "input Disconnect"})},
      {"no downstream allocator and the default allocator cannot be made",
       S_OK,
       E_FAIL,
       false,
       S_OK,
       {},
       REGDB_E_CLASSNOTREG,
       S_OK,
       REGDB_E_CLASSNOTREG,
       Chosen::kNone,
       Then({"pin CreateOwnAllocator", "input Disconnect"})},
      {"the downstream pin refuses the connection: no negotiation at all",
       VFW_E_TYPE_NOT_ACCEPTED,
       S_OK,
       false,
       S_OK,
       {},
       S_OK,
       S_OK,
       VFW_E_TYPE_NOT_ACCEPTED,
       Chosen::kNone,
       {"input ReceiveConnection"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.downstream.receiveConnectionResult = c.receiveConnection;
    rig.downstream.getAllocatorResult = c.getAllocator;
    if (c.offersNone) rig.downstream.offeredAllocator = nullptr;
    rig.downstream.notifyResults = c.notify;
    rig.downAlloc.setPropertiesResult = c.downSet;
    rig.allocatorClass.createResult = c.create;
    rig.ownAlloc.setPropertiesResult = c.ownSet;

    EXPECT_EQ(rig.Connect(), c.want);
    EXPECT_EQ(rig.log, c.log);
    EXPECT_LE(rig.downstream.notices.size(), 2u);
    for (const auto& notice : rig.downstream.notices) EXPECT_EQ(notice.readOnly, FALSE) << "samples are writable";

    switch (c.chosen) {
      case Chosen::kNone:
        EXPECT_FALSE(rig.pin->IsConnected());
        EXPECT_FALSE(rig.pin->allocator);
        EXPECT_FALSE(rig.pin->peerInput);
        EXPECT_FALSE(rig.downstream.connector) << "the downstream pin let go of the connection";
        break;
      case Chosen::kDown:
      case Chosen::kOwn: {
        FakeAllocator& chosen = c.chosen == Chosen::kDown ? rig.downAlloc : rig.ownAlloc;
        EXPECT_TRUE(rig.pin->IsConnected());
        EXPECT_EQ(rig.pin->allocator.Get(), &chosen);
        EXPECT_EQ(rig.pin->peerInput.Get(), rig.DownstreamInput());
        ASSERT_FALSE(rig.downstream.notices.empty());
        EXPECT_EQ(rig.downstream.notices.back().allocator, &chosen) << "the chosen allocator was the last offered";
        EXPECT_FALSE(chosen.committed) << "the negotiation leaves the allocator uncommitted";
        EXPECT_EQ(rig.downAlloc.Outstanding(), c.chosen == Chosen::kDown ? 2 : 0)
            << "held by the pin and the downstream pin, or by no one";
        break;
      }
    }
    if (rig.allocatorClass.createCalls > 0) {
      EXPECT_EQ(rig.allocatorClass.lastOuter, nullptr) << "the default allocator is not aggregated";
    }
  }
}

// SizeBuffers receives the downstream pin's requirements, with cbAlign at
// least 1 and all zero when it states none; the same record, as the first
// call left it, goes to the second call.
TEST(OutputPinBase, SizeBuffersReceivesTheRequirements) {
  struct Case {
    const char* why;
    HRESULT requirementsResult;
    ALLOCATOR_PROPERTIES stated;
    ALLOCATOR_PROPERTIES want;
  };
  const Case kCases[] = {
      {"no requirements (E_NOTIMPL): all zero but cbAlign 1", E_NOTIMPL, {9, 9, 9, 9}, {0, 0, 1, 0}},
      {"stated requirements pass unchanged", S_OK, {4, 1000, 16, 8}, {4, 1000, 16, 8}},
      {"a stated alignment of 0 becomes 1", S_OK, {2, 500, 0, 0}, {2, 500, 1, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.downstream.requirementsResult = c.requirementsResult;
    rig.downstream.requirements = c.stated;
    // The first SizeBuffers changes the record and the downstream allocator
    // refuses, so the second attempt shows what it receives.
    rig.pin->editRequest = [](ALLOCATOR_PROPERTIES* request) {
      if (request->cBuffers < 100) request->cBuffers += 100;
    };
    rig.downAlloc.setPropertiesResult = E_FAIL;

    ASSERT_EQ(rig.Connect(), S_OK);
    ALLOCATOR_PROPERTIES edited = c.want;
    edited.cBuffers += 100;
    ASSERT_EQ(rig.pin->sizeRequests.size(), 2u);
    EXPECT_EQ(rig.pin->sizeRequests[0], c.want);
    EXPECT_EQ(rig.pin->sizeRequests[1], edited) << "the record as the first SizeBuffers left it";
    EXPECT_EQ(rig.pin->sizeCandidates[0], &rig.downAlloc);
    EXPECT_EQ(rig.pin->sizeCandidates[1], &rig.ownAlloc);
    EXPECT_EQ(rig.ownAlloc.properties, edited);
  }
}

// VetPeer wants the peer's IMemInputPin after the direction check. A peer
// without one fails every type tried with its QueryInterface failure; with
// no type to try, nothing fits.
TEST(OutputPinBase, PeerWithoutMemInputPin) {
  struct Case {
    const char* why;
    bool withMemInputPin;
    PIN_DIRECTION peerDirection;
    const AM_MEDIA_TYPE* type;
    int ownTypes;  // types the output pin proposes
    HRESULT want;
    int vetPeerCalls;
  };
  const Case kCases[] = {
      {"a complete type: the QueryInterface failure", false, PINDIR_INPUT, &kVideo, 0, E_NOINTERFACE, 1},
      {"two own types tried, each refused in VetPeer", false, PINDIR_INPUT, nullptr, 2, E_NOINTERFACE, 2},
      {"no type to try: nothing fits", false, PINDIR_INPUT, nullptr, 0, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"a peer of the same direction fails before the interface is asked for", true, PINDIR_OUTPUT, &kVideo, 0,
       VFW_E_INVALID_DIRECTION, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig(c.withMemInputPin);
    rig.downstream.direction = c.peerDirection;
    for (int i = 0; i < c.ownTypes; ++i) rig.pin->proposed.push_back(kVideo);

    EXPECT_EQ(rig.Connect(c.type), c.want);
    EXPECT_EQ(rig.pin->vetPeerCalls, c.vetPeerCalls);
    EXPECT_FALSE(rig.pin->peerInput);
    EXPECT_FALSE(rig.pin->IsConnected());
    for (const auto& entry : rig.log) EXPECT_NE(entry, "input ReceiveConnection") << "the peer was never connected";
  }
}

// On a connected pin every operation passes the downstream pin's answer back
// unchanged, with its arguments.
TEST(OutputPinBase, ConnectedOperationsPassAnswersUnchanged) {
  struct Case {
    const char* why;
    Op op;
    HRESULT FakeInputPin::*answer;
    HRESULT value;
    const char* called;
  };
  const Case kCases[] = {
      {"Receive's S_FALSE (no more samples) reaches the caller", Op::kDeliverSample, &FakeInputPin::receiveResult,
       S_FALSE, "input Receive"},
      {"Receive's failure reaches the caller", Op::kDeliverSample, &FakeInputPin::receiveResult, VFW_E_WRONG_STATE,
       "input Receive"},
      {"EndOfStream", Op::kSendEndOfStream, &FakeInputPin::endOfStreamResult, E_FAIL, "input EndOfStream"},
      {"BeginFlush", Op::kSendBeginFlush, &FakeInputPin::beginFlushResult, S_FALSE, "input BeginFlush"},
      {"EndFlush", Op::kSendEndFlush, &FakeInputPin::endFlushResult, VFW_E_NOT_COMMITTED, "input EndFlush"},
      {"NewSegment", Op::kSendNewSegment, &FakeInputPin::newSegmentResult, E_NOTIMPL, "input NewSegment"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.log.clear();
    rig.downstream.*c.answer = c.value;

    EXPECT_EQ(RunOp(rig, c.op), c.value);
    EXPECT_EQ(rig.log, CallLog{c.called});
    if (c.op == Op::kDeliverSample) {
      ASSERT_EQ(rig.downstream.received.size(), 1u);
      EXPECT_EQ(rig.downstream.received[0], &rig.sample);
    }
    if (c.op == Op::kSendNewSegment) {
      ASSERT_EQ(rig.downstream.segments.size(), 1u);
      EXPECT_EQ(rig.downstream.segments[0].start, 10);
      EXPECT_EQ(rig.downstream.segments[0].stop, 20);
      EXPECT_EQ(rig.downstream.segments[0].rate, 0.5);
    }
  }
}

// The allocator is committed exactly while the filter is active; samples
// come from it with the caller's arguments; Stop clears runtimeError.
TEST(OutputPinBase, AllocatorCommittedWhileActive) {
  Rig rig;
  ASSERT_EQ(rig.Connect(), S_OK);
  rig.downAlloc.cannedSample = &rig.sample;
  ComPtr<IMediaSample> got;
  EXPECT_EQ(rig.pin->GetOutputBuffer(got.Receive(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED)
      << "the allocator's own refusal before Activate, unchanged";

  ASSERT_EQ(rig.filter->Pause(), S_OK);
  EXPECT_TRUE(rig.downAlloc.committed);
  REFERENCE_TIME start = 5, stop = 9;
  EXPECT_EQ(rig.pin->GetOutputBuffer(got.Receive(), &start, &stop, AM_GBF_PREVFRAMESKIPPED), S_OK);
  EXPECT_EQ(got.Get(), &rig.sample);
  EXPECT_EQ(rig.downAlloc.lastStart, &start);
  EXPECT_EQ(rig.downAlloc.lastStop, &stop);
  EXPECT_EQ(rig.downAlloc.lastFlags, static_cast<DWORD>(AM_GBF_PREVFRAMESKIPPED));
  EXPECT_EQ(rig.pin->DeliverSample(got.Get()), S_OK);
  got.Reset();

  rig.pin->runtimeError = true;
  EXPECT_EQ(rig.filter->Stop(), S_OK);
  EXPECT_FALSE(rig.downAlloc.committed);
  EXPECT_FALSE(rig.pin->runtimeError);
  EXPECT_EQ(rig.downAlloc.commits, 1);
  EXPECT_EQ(rig.downAlloc.decommits, 1);
}

// A Commit failure is Activate's, and stops the filter's Pause.
TEST(OutputPinBase, CommitFailureStopsThePause) {
  Rig rig;
  ASSERT_EQ(rig.Connect(), S_OK);
  rig.downAlloc.commitResult = E_OUTOFMEMORY;
  EXPECT_EQ(rig.filter->Pause(), E_OUTOFMEMORY);
  EXPECT_EQ(rig.raw->state, State_Stopped);
  EXPECT_FALSE(rig.downAlloc.committed);
}

// A failed Decommit is Deactivate's answer and keeps the connection with
// both references: Disconnect returns the failure; once Decommit succeeds, Disconnect gives both back.
TEST(OutputPinBase, DecommitFailureKeepsTheConnection) {
  Rig rig;
  ASSERT_EQ(rig.Connect(), S_OK);
  rig.downAlloc.decommitResult = VFW_E_BUFFERS_OUTSTANDING;
  rig.pin->runtimeError = true;
  EXPECT_EQ(rig.pin->Deactivate(), VFW_E_BUFFERS_OUTSTANDING) << "Deactivate returns Decommit's answer";
  EXPECT_FALSE(rig.pin->runtimeError) << "and clears runtimeError all the same";

  EXPECT_EQ(rig.pin->Disconnect(), VFW_E_BUFFERS_OUTSTANDING);
  EXPECT_TRUE(rig.pin->IsConnected());
  EXPECT_EQ(rig.pin->allocator.Get(), &rig.downAlloc);
  EXPECT_EQ(rig.pin->peerInput.Get(), rig.DownstreamInput());
  EXPECT_EQ(rig.downAlloc.Outstanding(), 2) << "the pin's and the downstream pin's";

  rig.downAlloc.decommitResult = S_OK;
  EXPECT_EQ(rig.pin->Disconnect(), S_OK);
  EXPECT_FALSE(rig.pin->IsConnected());
  EXPECT_FALSE(rig.pin->allocator);
  EXPECT_FALSE(rig.pin->peerInput);
  EXPECT_EQ(rig.downAlloc.Outstanding(), 1) << "only the downstream pin's";
  EXPECT_EQ(rig.downAlloc.decommits, 3);
}

// The negotiation hook called without a downstream IMemInputPin refuses
// instead of crashing, and hands out no allocator.
TEST(OutputPinBase, NegotiateWithoutPeerInputRefuses) {
  Rig rig;
  IMemAllocator* out = &rig.downAlloc;
  ScopedLock guard(rig.pin->pinLock);  // as the connection protocol calls it
  EXPECT_EQ(rig.pin->NegotiateAllocator(nullptr, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(rig.pin->NegotiateAllocator(rig.DownstreamInput(), nullptr), E_POINTER);
  EXPECT_TRUE(rig.log.empty());
}

}  // namespace
