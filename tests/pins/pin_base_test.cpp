#include "pins/pin_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plain_lock.h"
#include "tests/filter_core/failing_allocations.h"
#include "tests/filter_core/test_filter.h"
#include "tests/pins/pin_test_doubles.h"
#include "tests/support/failure_injection.h"
#include "tests/support/format_block_cases.h"

namespace {

using Log = std::vector<std::string>;

// One filter (pin 0 input, pin 1 output), a fake peer and a counted pUnk
// object, made fresh for each table row. Its destruction checks that the
// filter, its pins, every enumerator and every counted reference are gone.
struct Rig {
  explicit Rig(PIN_DIRECTION peerDirection = PINDIR_INPUT) : peer(peerDirection) {
    baseObjects = ActiveObjectCount;
    baseFilters = TestFilter::live;
    basePins = TestPin::live;
    filter = TestFilter::Make(2, &raw);
    in = raw->Pin(0);
    out = raw->Pin(1);
  }
  ~Rig() {
    for (auto& pin : raw->pins) pin->SetPeer(nullptr);
    peer.types.clear();
    EXPECT_EQ(raw->References(), 1) << "every reference taken on the filter was given back";
    filter.Reset();
    EXPECT_EQ(TestFilter::live, baseFilters);
    EXPECT_EQ(TestPin::live, basePins);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    EXPECT_EQ(FakeTypeEnumerator::live, 0);
    EXPECT_EQ(peer.Outstanding(), 0);
    EXPECT_EQ(unk.Outstanding(), 0) << "every fetched or copied type was freed";
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Peer types 1 and 2, the output pin's own 3 and 4: video, except 2 and 4
  // which are audio. Each carries `unk`.
  void GiveBothPinsTypes() {
    peer.types.push_back(MakeTestType(MEDIATYPE_Video, 1, &unk));
    peer.types.push_back(MakeTestType(MEDIATYPE_Audio, 2, &unk));
    out->types.push_back(MakeTestType(MEDIATYPE_Video, 3, &unk));
    out->types.push_back(MakeTestType(MEDIATYPE_Audio, 4, &unk));
  }
  // The output pin answers AcceptsMediaType for subtype n with results[n].
  void OutputAccepts(std::vector<HRESULT> results) {
    out->accepts = [results = std::move(results)](const AM_MEDIA_TYPE& type) {
      const size_t n = type.subtype.Data1;
      return n < results.size() ? results[n] : S_OK;
    };
  }

  CountedUnknown unk;
  FakePeerPin peer;
  LONG baseObjects = 0;
  int baseFilters = 0;
  int basePins = 0;
  TestFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
  TestPin* in = nullptr;
  TestPin* out = nullptr;
};

// A complete video type number 1.
const std::unique_ptr<MediaTypeRecord> kComplete = MakeTestType(MEDIATYPE_Video, 1);

// How long a call that should be stuck behind a held lock is given to get
// through anyway. A slow machine can only make such a check pass wrongly,
// never fail wrongly; the bound just keeps the test quick.
constexpr std::chrono::milliseconds kBlockedBound{100};
// How long a call that nothing blocks may take.
constexpr std::chrono::milliseconds kFinishBound{10000};

// Runs `work` on a thread of its own; the destructor waits for it to end.
class OtherThread {
 public:
  explicit OtherThread(std::function<void()> work)
      : thread([this, call = std::move(work)] {
          call();
          ScopedPlainLock hold(doneLock);
          done = true;
          doneChanged.notify_all();
        }) {}
  ~OtherThread() { thread.join(); }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  // Whether `work` has ended within `bound`.
  bool FinishesWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ScopedPlainLock hold(doneLock);
    while (!done && hold.WaitUntil(doneChanged, deadline)) {
    }
    return done;
  }

 private:
  PlainLock doneLock;
  std::condition_variable doneChanged;
  bool done GUARDED_BY(doneLock) = false;
  std::thread thread;  // last: it starts once the members above exist
};

// A null argument is refused before anything else: no hook runs, the peer is
// not asked.
TEST(PinBase, NullPointersBeforeAnyHook) {
  struct Case {
    const char* why;
    std::function<HRESULT(Rig&)> call;
  };
  const Case kCases[] = {
      {"Connect without a receive pin", [](Rig& r) { return r.out->Connect(nullptr, kComplete.get()); }},
      {"ReceiveConnection without a connector",
       [](Rig& r) { return r.in->ReceiveConnection(nullptr, kComplete.get()); }},
      {"ReceiveConnection without a type", [](Rig& r) { return r.in->ReceiveConnection(&r.peer, nullptr); }},
      {"ConnectedTo", [](Rig& r) { return r.in->ConnectedTo(nullptr); }},
      {"ConnectionMediaType", [](Rig& r) { return r.in->ConnectionMediaType(nullptr); }},
      {"QueryPinInfo", [](Rig& r) { return r.in->QueryPinInfo(nullptr); }},
      {"QueryDirection", [](Rig& r) { return r.in->QueryDirection(nullptr); }},
      {"QueryAccept", [](Rig& r) { return r.in->QueryAccept(nullptr); }},
      {"EnumMediaTypes", [](Rig& r) { return r.in->EnumMediaTypes(nullptr); }},
      {"QueryInterface", [](Rig& r) { return static_cast<IPin*>(r.in)->QueryInterface(IID_IPin, nullptr); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    EXPECT_EQ(c.call(rig), E_POINTER);
    EXPECT_EQ(rig.out->log, Log{});
    EXPECT_EQ(rig.in->log, Log{});
    EXPECT_TRUE(rig.peer.Untouched());
  }
}

// A connected pin, or a filter that is not stopped, refuses to connect
// before any hook (not even ReleaseConnection) runs.
TEST(PinBase, RefusedConnectionsCallNoHook) {
  struct Case {
    const char* why;
    bool connected;
    FILTER_STATE state;
    bool receiving;  // ReceiveConnection on the input pin, else Connect on the output pin
    HRESULT want;
  };
  const Case kCases[] = {
      {"Connect on a connected pin", true, State_Stopped, false, VFW_E_ALREADY_CONNECTED},
      {"Connect while paused", false, State_Paused, false, VFW_E_NOT_STOPPED},
      {"Connect while running", false, State_Running, false, VFW_E_NOT_STOPPED},
      {"connected wins over not stopped", true, State_Running, false, VFW_E_ALREADY_CONNECTED},
      {"ReceiveConnection on a connected pin", true, State_Stopped, true, VFW_E_ALREADY_CONNECTED},
      {"ReceiveConnection while paused", false, State_Paused, true, VFW_E_NOT_STOPPED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig(c.receiving ? PINDIR_OUTPUT : PINDIR_INPUT);
    StubPin other(c.receiving ? PINDIR_OUTPUT : PINDIR_INPUT);
    TestPin* const pin = c.receiving ? rig.in : rig.out;
    if (c.connected) pin->SetPeer(&other);
    rig.raw->state = c.state;
    const HRESULT got =
        c.receiving ? pin->ReceiveConnection(&rig.peer, kComplete.get()) : pin->Connect(&rig.peer, kComplete.get());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pin->log, Log{});
    EXPECT_EQ(pin->enumCalls, 0);
    EXPECT_TRUE(rig.peer.Untouched());
    EXPECT_EQ(pin->Peer().Get(), c.connected ? static_cast<IPin*>(&other) : nullptr);
    rig.raw->state = State_Stopped;
    pin->SetPeer(nullptr);
    EXPECT_EQ(other.Outstanding(), 0);
  }
}

// With a complete type, one attempt is made with exactly that type; its
// result comes back unchanged, neither pin's types are enumerated, and a
// failure leaves the pin unconnected after ReleaseConnection ran (once more
// by Connect itself).
TEST(PinBase, ConnectWithACompleteTypeMakesOneAttempt) {
  struct Case {
    const char* why;
    std::function<void(Rig&)> arrange;
    HRESULT want;
    Log wantLog;
    int wantOffers;  // ReceiveConnection calls on the peer
    int wantDisconnects;
  };
  const Log kConnected = {"VetPeer", "Accepts 1", "Adopt", "Finish"};
  const Case kCases[] = {
      {"both sides accept", [](Rig&) {}, S_OK, kConnected, 1, 0},
      {"a FinishConnection success code still connects", [](Rig& r) { r.out->finishResult = S_FALSE; }, S_OK,
       kConnected, 1, 0},
      {"the peer's generic rejection comes back unchanged",
       [](Rig& r) { r.peer.receiveResult = E_FAIL; },
       E_FAIL,
       {"VetPeer", "Accepts 1", "Adopt", "Release(peer)", "Release"},
       1,
       0},
      {"the peer's specific failure comes back unchanged",
       [](Rig& r) { r.peer.receiveResult = E_OUTOFMEMORY; },
       E_OUTOFMEMORY,
       {"VetPeer", "Accepts 1", "Adopt", "Release(peer)", "Release"},
       1,
       0},
      {"S_FALSE from AcceptsMediaType is not accepted",
       [](Rig& r) { r.out->accepts = [](auto&) { return S_FALSE; }; },
       VFW_E_TYPE_NOT_ACCEPTED,
       {"VetPeer", "Accepts 1", "Release", "Release"},
       0,
       0},
      {"E_INVALIDARG from AcceptsMediaType is not accepted",
       [](Rig& r) { r.out->accepts = [](auto&) { return E_INVALIDARG; }; },
       VFW_E_TYPE_NOT_ACCEPTED,
       {"VetPeer", "Accepts 1", "Release", "Release"},
       0,
       0},
      {"a specific AcceptsMediaType failure passes",
       [](Rig& r) { r.out->accepts = [](auto&) { return E_ABORT; }; },
       E_ABORT,
       {"VetPeer", "Accepts 1", "Release", "Release"},
       0,
       0},
      {"a peer of the same direction",
       [](Rig& r) { r.peer.direction = PINDIR_OUTPUT; },
       VFW_E_INVALID_DIRECTION,
       {"VetPeer", "Release", "Release"},
       0,
       0},
      {"a peer that cannot tell its direction passes the direction check",
       [](Rig& r) {
         r.peer.direction = PINDIR_OUTPUT;  // never written: the call fails
         r.peer.directionResult = E_NOTIMPL;
       },
       S_OK, kConnected, 1, 0},
      {"VetPeer fails",
       [](Rig& r) { r.out->vetPeerResult = E_NOINTERFACE; },
       E_NOINTERFACE,
       {"VetPeer", "Release", "Release"},
       0,
       0},
      {"AdoptMediaType fails",
       [](Rig& r) { r.out->adoptResult = E_OUTOFMEMORY; },
       E_OUTOFMEMORY,
       {"VetPeer", "Accepts 1", "Adopt", "Release(peer)", "Release"},
       0,
       0},
      {"FinishConnection fails: the peer is told to disconnect",
       [](Rig& r) { r.out->finishResult = VFW_E_NO_ALLOCATOR; },
       VFW_E_NO_ALLOCATOR,
       {"VetPeer", "Accepts 1", "Adopt", "Finish", "Release(peer)", "Release"},
       1,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.GiveBothPinsTypes();
    c.arrange(rig);
    EXPECT_EQ(rig.out->Connect(&rig.peer, kComplete.get()), c.want);
    EXPECT_EQ(rig.out->log, c.wantLog);
    EXPECT_EQ(static_cast<int>(rig.peer.offered.size()), c.wantOffers);
    EXPECT_EQ(rig.peer.disconnectCalls, c.wantDisconnects);
    EXPECT_EQ(rig.peer.enumCalls, 0);
    EXPECT_EQ(rig.out->enumCalls, 0);
    const bool connected = SUCCEEDED(c.want);
    EXPECT_EQ(rig.out->Peer().Get(), connected ? static_cast<IPin*>(&rig.peer) : nullptr);
    EXPECT_EQ(rig.peer.Outstanding(), connected ? 1 : 0);
    if (c.wantOffers > 0) {
      EXPECT_EQ(rig.peer.lastConnector, static_cast<IPin*>(rig.out));
    }
    if (connected) {
      EXPECT_TRUE(rig.out->connectionType == *kComplete);
    }
  }
}

// Only a GUID_NULL major or format type makes a type partial; a partial
// type (or none) tries the enumerated types that fit it, the peer's first.
TEST(PinBase, ConnectTriesTheFittingEnumeratedTypesPeersFirst) {
  AM_MEDIA_TYPE anyVideo{};
  anyVideo.majortype = MEDIATYPE_Video;
  AM_MEDIA_TYPE anyFormat = *kComplete;
  anyFormat.formattype = GUID_NULL;
  anyFormat.cbFormat = 0;
  AM_MEDIA_TYPE noSubtype = *kComplete;  // complete: subtype alone does not count
  noSubtype.subtype = GUID_NULL;
  noSubtype.cbFormat = 0;
  struct Case {
    const char* why;
    const AM_MEDIA_TYPE* type;
    Log wantAccepts;
    int wantEnumerations;  // per pin
  };
  const Case kCases[] = {
      {"no type: every type", nullptr, {"Accepts 1", "Accepts 2", "Accepts 3", "Accepts 4"}, 1},
      {"GUID_NULL format type: all of subtype 1", &anyFormat, {"Accepts 1"}, 1},
      {"video of any subtype", &anyVideo, {"Accepts 1", "Accepts 3"}, 1},
      {"a GUID_NULL subtype alone is a complete type", &noSubtype, {"Accepts 0"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.GiveBothPinsTypes();
    rig.out->accepts = [](const AM_MEDIA_TYPE&) { return S_FALSE; };
    const HRESULT want = c.wantEnumerations > 0 ? VFW_E_NO_ACCEPTABLE_TYPES : VFW_E_TYPE_NOT_ACCEPTED;
    EXPECT_EQ(rig.out->Connect(&rig.peer, c.type), want);
    Log accepts;
    for (const auto& entry : rig.out->log) {
      if (entry.rfind("Accepts", 0) == 0) accepts.push_back(entry);
    }
    EXPECT_EQ(accepts, c.wantAccepts);
    EXPECT_EQ(rig.peer.enumCalls, c.wantEnumerations);
    EXPECT_EQ(rig.out->enumCalls, c.wantEnumerations);
    EXPECT_FALSE(rig.out->IsConnected());
    // The records' own references remain; every fetched copy was freed.
    EXPECT_EQ(rig.unk.Outstanding(), 4);
  }
}

// Generic rejections give VFW_E_NO_ACCEPTABLE_TYPES; a specific failure is
// preferred: the first within one enumerator, the later pass's across the
// two. Types 1, 2 are the peer's, 3, 4 the pin's own.
TEST(PinBase, NegotiationReportsTheRightFailure) {
  const HRESULT F = E_FAIL, I = E_INVALIDARG, N = VFW_E_TYPE_NOT_ACCEPTED, X = S_FALSE, A = VFW_E_NO_ACCEPTABLE_TYPES;
  struct Case {
    const char* why;
    std::vector<HRESULT> accepts;  // indexed by type number (0 unused)
    HRESULT peerReceives;
    HRESULT want;
    uint32_t wantType;  // connected with this type, 0 for none
  };
  const Case kCases[] = {
      {"E_FAIL everywhere", {S_OK, F, F, F, F}, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"E_INVALIDARG everywhere", {S_OK, I, I, I, I}, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"S_FALSE everywhere", {S_OK, X, X, X, X}, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"VFW_E_TYPE_NOT_ACCEPTED everywhere", {S_OK, N, N, N, N}, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"the peer rejects each type generically", {}, E_INVALIDARG, VFW_E_NO_ACCEPTABLE_TYPES, 0},
      {"first specific within the peer's types", {S_OK, E_OUTOFMEMORY, E_ABORT, F, F}, S_OK, E_OUTOFMEMORY, 0},
      {"first specific within the pin's types", {S_OK, F, F, E_ABORT, E_OUTOFMEMORY}, S_OK, E_ABORT, 0},
      {"the later pass's specific failure wins", {S_OK, E_OUTOFMEMORY, F, E_ABORT, F}, S_OK, E_ABORT, 0},
      {"a pass without one keeps the earlier", {S_OK, E_OUTOFMEMORY, F, F, X}, S_OK, E_OUTOFMEMORY, 0},
      {"a success after failures connects", {S_OK, E_ABORT, F, E_OUTOFMEMORY, S_OK}, S_OK, S_OK, 4},
      {"the first acceptable type connects", {S_OK, F, S_OK, S_OK, S_OK}, S_OK, S_OK, 2},
      // An attempt's own VFW_E_NO_ACCEPTABLE_TYPES says no more than "no type".
      {"VFW_E_NO_ACCEPTABLE_TYPES does not displace a later specific failure",
       {S_OK, A, E_ABORT, F, F},
       S_OK,
       E_ABORT,
       0},
      {"nor an earlier pass's", {S_OK, E_ABORT, F, A, A}, S_OK, E_ABORT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.GiveBothPinsTypes();
    rig.OutputAccepts(c.accepts);
    rig.peer.receiveResult = c.peerReceives;
    EXPECT_EQ(rig.out->Connect(&rig.peer, nullptr), c.want);
    EXPECT_EQ(rig.out->IsConnected(), c.wantType != 0);
    if (c.wantType != 0) {
      EXPECT_EQ(rig.out->connectionType.subtype, TestSubtype(c.wantType));
      EXPECT_EQ(rig.peer.offered.back(), c.wantType);
      EXPECT_EQ(rig.peer.Outstanding(), 1);
    } else {
      EXPECT_EQ(rig.peer.Outstanding(), 0);
      EXPECT_EQ(rig.out->log.back(), "Release") << "Connect ends a failure with ReleaseConnection";
    }
  }
}

// A pass whose enumerator cannot be had is skipped; a failing Reset ends its
// pass with that failure; an enumerator that answers S_OK without a type ends
// its pass instead of being asked again and again.
TEST(PinBase, EnumeratorFailuresSkipOrEndAPass) {
  struct Case {
    const char* why;
    HRESULT peerEnum;
    HRESULT peerReset;
    bool peerOkWithoutType;
    HRESULT ownEnum;  // S_OK: PinBase's own enumerator
    HRESULT want;
    Log wantAccepts;
    int wantPeerNexts;
  };
  const Case kCases[] = {
      {"the peer's EnumMediaTypes fails",
       E_OUTOFMEMORY,
       S_OK,
       false,
       S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES,
       {"Accepts 3", "Accepts 4"},
       0},
      {"both EnumMediaTypes fail", E_NOTIMPL, S_OK, false, E_OUTOFMEMORY, VFW_E_NO_ACCEPTABLE_TYPES, {}, 0},
      {"the peer's Reset fails specifically", S_OK, E_ABORT, false, S_OK, E_ABORT, {"Accepts 3", "Accepts 4"}, 0},
      {"the peer's Reset fails generically",
       S_OK,
       E_FAIL,
       false,
       S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES,
       {"Accepts 3", "Accepts 4"},
       0},
      {"the peer's Next answers S_OK without a type",
       S_OK,
       S_OK,
       true,
       S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES,
       {"Accepts 3", "Accepts 4"},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.GiveBothPinsTypes();
    rig.out->accepts = [](const AM_MEDIA_TYPE&) { return E_FAIL; };
    rig.peer.enumResult = c.peerEnum;
    rig.peer.resetResult = c.peerReset;
    rig.peer.okWithoutType = c.peerOkWithoutType;
    if (c.ownEnum != S_OK) rig.out->enumResult = c.ownEnum;
    EXPECT_EQ(rig.out->Connect(&rig.peer, nullptr), c.want);
    Log accepts;
    for (const auto& entry : rig.out->log) {
      if (entry.rfind("Accepts", 0) == 0) accepts.push_back(entry);
    }
    EXPECT_EQ(accepts, c.wantAccepts);
    EXPECT_EQ(rig.peer.nextCalls, c.wantPeerNexts);
    EXPECT_FALSE(rig.out->IsConnected());
  }
}

// A peer of the pin's own direction fails every attempt in VetPeer; without
// a fitting type nothing is attempted at all.
TEST(PinBase, SameDirectionPeer) {
  AM_MEDIA_TYPE anyText{};
  anyText.majortype = TestSubtype(99);  // no type has this major type
  struct Case {
    const char* why;
    const AM_MEDIA_TYPE* type;
    HRESULT want;
  };
  const Case kCases[] = {
      {"a complete type", kComplete.get(), VFW_E_INVALID_DIRECTION},
      {"enumerated types", nullptr, VFW_E_INVALID_DIRECTION},
      {"no fitting type", &anyText, VFW_E_NO_ACCEPTABLE_TYPES},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig(PINDIR_OUTPUT);
    rig.GiveBothPinsTypes();
    EXPECT_EQ(rig.out->Connect(&rig.peer, c.type), c.want);
    EXPECT_EQ(rig.out->Calls("Adopt"), 0);
    EXPECT_TRUE(rig.peer.offered.empty());
    EXPECT_FALSE(rig.out->IsConnected());
  }
}

// The receiving side: generic rejections become VFW_E_TYPE_NOT_ACCEPTED, and
// after the peer was set a failure releases it before ReleaseConnection.
TEST(PinBase, ReceiveConnection) {
  struct Case {
    const char* why;
    std::function<void(Rig&)> arrange;
    HRESULT want;
    Log wantLog;
  };
  const Case kCases[] = {
      {"accepted", [](Rig&) {}, S_OK, {"VetPeer", "Accepts 1", "Adopt", "Finish"}},
      {"a FinishConnection success code answers S_OK",
       [](Rig& r) { r.in->finishResult = S_FALSE; },
       S_OK,
       {"VetPeer", "Accepts 1", "Adopt", "Finish"}},
      {"E_INVALIDARG is not accepted",
       [](Rig& r) { r.in->accepts = [](auto&) { return E_INVALIDARG; }; },
       VFW_E_TYPE_NOT_ACCEPTED,
       {"VetPeer", "Accepts 1", "Release"}},
      {"E_FAIL is not accepted",
       [](Rig& r) { r.in->accepts = [](auto&) { return E_FAIL; }; },
       VFW_E_TYPE_NOT_ACCEPTED,
       {"VetPeer", "Accepts 1", "Release"}},
      {"a success code is not accepted",
       [](Rig& r) { r.in->accepts = [](auto&) { return S_FALSE; }; },
       VFW_E_TYPE_NOT_ACCEPTED,
       {"VetPeer", "Accepts 1", "Release"}},
      {"a specific failure passes",
       [](Rig& r) { r.in->accepts = [](auto&) { return E_OUTOFMEMORY; }; },
       E_OUTOFMEMORY,
       {"VetPeer", "Accepts 1", "Release"}},
      {"a connector of the same direction",
       [](Rig& r) { r.peer.direction = PINDIR_INPUT; },
       VFW_E_INVALID_DIRECTION,
       {"VetPeer", "Release"}},
      {"AdoptMediaType fails: peer released first",
       [](Rig& r) { r.in->adoptResult = E_OUTOFMEMORY; },
       E_OUTOFMEMORY,
       {"VetPeer", "Accepts 1", "Adopt", "Release"}},
      {"FinishConnection fails: peer released first",
       [](Rig& r) { r.in->finishResult = E_ABORT; },
       E_ABORT,
       {"VetPeer", "Accepts 1", "Adopt", "Finish", "Release"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig(PINDIR_OUTPUT);
    c.arrange(rig);
    EXPECT_EQ(rig.in->ReceiveConnection(&rig.peer, kComplete.get()), c.want);
    EXPECT_EQ(rig.in->log, c.wantLog);
    const bool connected = c.want == S_OK;
    EXPECT_EQ(rig.in->Peer().Get(), connected ? static_cast<IPin*>(&rig.peer) : nullptr);
    EXPECT_EQ(rig.peer.Outstanding(), connected ? 1 : 0);
    EXPECT_TRUE(rig.peer.Untouched()) << "the receiving side does not call back";
  }
}

// Disconnect acts on this pin alone, only while stopped, and keeps the
// connection when ReleaseConnection fails.
TEST(PinBase, Disconnect) {
  struct Case {
    const char* why;
    bool connected;
    FILTER_STATE state;
    HRESULT release;
    HRESULT want;
    bool wantConnected;
  };
  const Case kCases[] = {
      {"connected and stopped", true, State_Stopped, S_OK, S_OK, false},
      {"unconnected and stopped", false, State_Stopped, S_OK, S_FALSE, false},
      {"unconnected and paused", false, State_Paused, S_OK, VFW_E_NOT_STOPPED, false},
      {"connected and running", true, State_Running, S_OK, VFW_E_NOT_STOPPED, true},
      {"ReleaseConnection fails", true, State_Stopped, VFW_E_BUFFERS_OUTSTANDING, VFW_E_BUFFERS_OUTSTANDING, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    if (c.connected) {
      ASSERT_EQ(rig.out->Connect(&rig.peer, kComplete.get()), S_OK);
    }
    rig.out->log.clear();
    rig.out->releaseResult = c.release;
    rig.raw->state = c.state;
    EXPECT_EQ(rig.out->Disconnect(), c.want);
    const bool released = c.connected && c.state == State_Stopped;
    EXPECT_EQ(rig.out->log, released ? Log{"Release(peer)"} : Log{});
    EXPECT_EQ(rig.out->IsConnected(), c.wantConnected);
    EXPECT_EQ(rig.peer.Outstanding(), c.wantConnected ? 1 : 0);
    EXPECT_EQ(rig.peer.disconnectCalls, 0) << "the peer is not told";
    rig.raw->state = State_Stopped;
  }
}

// Unconnected: ConnectedTo writes null, ConnectionMediaType the default type
// over whatever the caller's structure held (freeing nothing).
TEST(PinBase, UnconnectedQueriesAnswerNotConnected) {
  Rig rig;
  IPin* peer = &rig.peer;
  EXPECT_EQ(rig.in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);

  AM_MEDIA_TYPE type;
  std::memset(&type, 0xA5, sizeof type);
  EXPECT_EQ(rig.in->ConnectionMediaType(&type), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(type.majortype, GUID_NULL);
  EXPECT_EQ(type.subtype, GUID_NULL);
  EXPECT_EQ(type.formattype, GUID_NULL);
  EXPECT_EQ(type.bFixedSizeSamples, TRUE);
  EXPECT_EQ(type.bTemporalCompression, FALSE);
  EXPECT_EQ(type.lSampleSize, 1u);
  EXPECT_EQ(type.pUnk, nullptr);
  EXPECT_EQ(type.cbFormat, 0u);
}

// Connected: the peer with a reference, and a deep copy of the type.
TEST(PinBase, ConnectedQueriesCopy) {
  Rig rig;
  const auto type = MakeTestType(MEDIATYPE_Video, 7, &rig.unk);
  ASSERT_EQ(rig.out->Connect(&rig.peer, type.get()), S_OK);

  ComPtr<IPin> peer;
  EXPECT_EQ(rig.out->ConnectedTo(peer.Receive()), S_OK);
  EXPECT_EQ(peer.Get(), static_cast<IPin*>(&rig.peer));
  EXPECT_EQ(rig.peer.Outstanding(), 2);
  peer.Reset();

  MediaTypeRecord copy;
  const LONG unkBefore = rig.unk.Outstanding();
  EXPECT_EQ(rig.out->ConnectionMediaType(&copy), S_OK);
  EXPECT_TRUE(copy == *type);
  EXPECT_NE(copy.pbFormat, rig.out->connectionType.pbFormat);
  EXPECT_EQ(rig.unk.Outstanding(), unkBefore + 1);
}

// A failed attempt may leave its type adopted; the pin still reports that it
// is not connected.
TEST(PinBase, ConnectionTypeOutlivesAFailedAttempt) {
  Rig rig;
  rig.peer.receiveResult = VFW_E_TYPE_NOT_ACCEPTED;
  EXPECT_EQ(rig.out->Connect(&rig.peer, kComplete.get()), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_TRUE(rig.out->connectionType == *kComplete);
  MediaTypeRecord type;
  EXPECT_EQ(rig.out->ConnectionMediaType(&type), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(type.majortype, GUID_NULL);
}

// No memory for the format block: the caller's structure owns nothing
// afterwards, so the pUnk reference is not lost.
TEST(PinBase, ConnectionMediaTypeOutOfMemory) {
  Rig rig;
  const auto type = MakeTestType(MEDIATYPE_Video, 7, &rig.unk);
  ASSERT_EQ(rig.out->Connect(&rig.peer, type.get()), S_OK);
  const LONG unkBefore = rig.unk.Outstanding();
  AM_MEDIA_TYPE copy{};
  EXPECT_EQ(WithFailingAllocations(0, 1, [&] { return rig.out->ConnectionMediaType(&copy); }), E_OUTOFMEMORY);
  EXPECT_EQ(copy.pUnk, nullptr);
  EXPECT_EQ(copy.cbFormat, 0u);
  EXPECT_EQ(copy.pbFormat, nullptr);
  EXPECT_EQ(rig.unk.Outstanding(), unkBefore);
}

TEST(PinBase, EnumMediaTypes) {
  Rig rig;
  rig.out->types.push_back(MakeTestType(MEDIATYPE_Video, 3, &rig.unk));
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(rig.out->EnumMediaTypes(types.Receive()), S_OK);
  EXPECT_EQ(rig.raw->References(), 2) << "the enumerator holds the filter";
  AM_MEDIA_TYPE* got = nullptr;
  ASSERT_EQ(types->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got->subtype, TestSubtype(3));
  DeleteMediaTypeBlock(got);
  types.Reset();
  EXPECT_EQ(rig.raw->References(), 1);
}

TEST(PinBase, EnumMediaTypesOutOfMemory) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  Rig rig;
  IEnumMediaTypes* types = reinterpret_cast<IEnumMediaTypes*>(&rig.unk);
  EXPECT_EQ(WithFailingAllocations(0, 1, [&] { return rig.out->EnumMediaTypes(&types); }), E_OUTOFMEMORY);
  EXPECT_EQ(types, nullptr);
}

// The name is cut to MAX_PIN_NAME - 1 units and terminated; a pin without a
// name (none given, or no memory for the copy) reports an empty one.
TEST(PinBase, QueryPinInfo) {
  const std::u16string longName(200, u'n');
  struct Case {
    const char* why;
    const WCHAR* name;
    bool failCopy;
    std::u16string want;
  };
  const Case kCases[] = {
      {"a short name", u"In", false, u"In"},
      {"200 characters", longName.c_str(), false, std::u16string(127, u'n')},
      {"no name", nullptr, false, u""},
      {"the copy cannot be allocated", u"In", true, u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.failCopy && !HeapFailuresInjectable()) continue;
    Rig rig;
    std::unique_ptr<TestPin> pin;
    // The pin itself is allocated first, its name's copy second.
    WithFailingAllocations(c.failCopy ? 1 : 0, c.failCopy ? 1 : 0, [&] {
      pin.reset(new (std::nothrow) TestPin(rig.raw, &rig.raw->filterLock, c.name, PINDIR_OUTPUT));
      return 0;
    });
    ASSERT_NE(pin, nullptr);
    PIN_INFO info;
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), c.want);
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, rig.filter.Get());
    EXPECT_EQ(rig.raw->References(), 2);
    info.pFilter->Release();
  }
}

TEST(PinBase, QueryAcceptMapsFailuresToSFalse) {
  struct Case {
    const char* why;
    HRESULT accepts;
    HRESULT want;
  };
  const Case kCases[] = {
      {"accepted", S_OK, S_OK},
      {"S_FALSE passes", S_FALSE, S_FALSE},
      {"another success code passes", 2, 2},
      {"E_FAIL", E_FAIL, S_FALSE},
      {"a specific failure", E_OUTOFMEMORY, S_FALSE},
      {"VFW_E_TYPE_NOT_ACCEPTED", VFW_E_TYPE_NOT_ACCEPTED, S_FALSE},
  };
  Rig rig;
  for (const auto& c : kCases) {
    rig.in->accepts = [&c](const AM_MEDIA_TYPE&) { return c.accepts; };
    EXPECT_EQ(rig.in->QueryAccept(kComplete.get()), c.want) << c.why;
  }
}

// A type with a format length and no block is refused at every entry that
// takes a type from outside, before any hook sees it; a length of 0 is a
// type like any other whatever its pointer holds.
TEST(PinBase, TypesWithALengthButNoFormatBlockAreRefusedAtEveryEntry) {
  enum class Entry { kReceiveConnection, kQueryAccept, kConnectWithTheType, kConnectToAPeerThatOffersIt };
  struct EntryCase {
    const char* why;
    Entry entry;
    HRESULT wantRefused;
  };
  const EntryCase kEntries[] = {
      {"ReceiveConnection", Entry::kReceiveConnection, VFW_E_TYPE_NOT_ACCEPTED},
      {"QueryAccept", Entry::kQueryAccept, S_FALSE},
      {"Connect with the type", Entry::kConnectWithTheType, VFW_E_TYPE_NOT_ACCEPTED},
      {"Connect to a peer that enumerates the type", Entry::kConnectToAPeerThatOffersIt, VFW_E_NO_ACCEPTABLE_TYPES},
  };
  for (const EntryCase& e : kEntries) {
    for (const FormatBlockCase& c : kFormatBlockCases) {
      SCOPED_TRACE(std::string(e.why) + ": " + c.why);
      Rig rig(e.entry == Entry::kReceiveConnection ? PINDIR_OUTPUT : PINDIR_INPUT);
      AM_MEDIA_TYPE type = FormatBlockCaseType(c);
      type.pUnk = &rig.unk;
      HRESULT hr = E_UNEXPECTED;
      TestPin* pin = rig.out;
      switch (e.entry) {
        case Entry::kReceiveConnection:
          pin = rig.in;
          hr = pin->ReceiveConnection(&rig.peer, &type);
          break;
        case Entry::kQueryAccept:
          pin = rig.in;
          hr = pin->QueryAccept(&type);
          break;
        case Entry::kConnectWithTheType:
          hr = pin->Connect(&rig.peer, &type);
          break;
        case Entry::kConnectToAPeerThatOffersIt: {
          auto offered = std::make_unique<MediaTypeRecord>();
          // Set field by field: a copy of the faulty type would be refused.
          static_cast<AM_MEDIA_TYPE&>(*offered) = type;
          offered->pUnk->AddRef();
          rig.peer.types.push_back(std::move(offered));
          hr = pin->Connect(&rig.peer, nullptr);
          break;
        }
      }
      EXPECT_EQ(hr, c.valid ? S_OK : e.wantRefused);
      const bool asked = std::count(pin->log.begin(), pin->log.end(), "Accepts E436EB7E") == 1;
      EXPECT_EQ(asked, c.valid) << "the pin's AcceptsMediaType sees only valid types";
      if (e.entry != Entry::kQueryAccept) {
        EXPECT_EQ(pin->IsConnected(), c.valid);
        EXPECT_EQ(rig.peer.offered.size(), c.valid && e.entry != Entry::kReceiveConnection ? 1u : 0u)
            << "a refused type is never offered to the peer";
      }
      if (pin->IsConnected()) {
        EXPECT_EQ(pin->connectionType.cbFormat, 0u);
        EXPECT_EQ(pin->Disconnect(), S_OK);
      }
    }
  }
}

// Every pin interface counts on the filter; the pin's own count stays 0.
TEST(PinBase, ReferencesLandOnTheFilter) {
  Rig rig;
  IPin* const pin = rig.in;
  IQualityControl* const quality = rig.in;
  EXPECT_EQ(pin->AddRef(), 2u);
  EXPECT_EQ(quality->AddRef(), 3u);
  EXPECT_EQ(rig.raw->References(), 3);
  EXPECT_EQ(rig.in->OwnReferences(), 0);
  EXPECT_EQ(pin->Release(), 2u);
  EXPECT_EQ(quality->Release(), 1u);

  struct Case {
    const char* why;
    IID iid;
    void* want;  // null: E_NOINTERFACE
  };
  const Case kCases[] = {
      {"IPin", IID_IPin, pin},
      {"IQualityControl", IID_IQualityControl, quality},
      {"IUnknown is the pin's inner unknown", IID_IUnknown, static_cast<IInnerUnknown*>(rig.in)},
      {"anything else", IID_IBaseFilter, nullptr},
  };
  for (const auto& c : kCases) {
    void* got = &rig.unk;
    EXPECT_EQ(quality->QueryInterface(c.iid, &got), c.want != nullptr ? S_OK : E_NOINTERFACE) << c.why;
    EXPECT_EQ(got, c.want) << c.why;
    if (got != nullptr) {
      EXPECT_EQ(rig.raw->References(), 2) << c.why;
      pin->Release();
    }
  }
  EXPECT_EQ(rig.in->OwnReferences(), 0);
}

TEST(PinBase, SegmentSinkAndInternalConnections) {
  Rig rig;
  EXPECT_EQ(rig.in->segmentStart, 0);
  EXPECT_EQ(rig.in->segmentStop, MAX_REFERENCE_TIME);
  EXPECT_EQ(rig.in->segmentRate, 1.0);
  EXPECT_EQ(rig.in->NewSegment(10, 20, 0.5), S_OK);
  EXPECT_EQ(rig.in->segmentStart, 10);
  EXPECT_EQ(rig.in->segmentStop, 20);
  EXPECT_EQ(rig.in->segmentRate, 0.5);

  IQualityControl* const sink = rig.out;
  EXPECT_EQ(rig.in->SetSink(sink), S_OK);
  EXPECT_EQ(rig.in->qualitySink, sink);
  EXPECT_EQ(rig.raw->References(), 1) << "the sink is held without a reference";
  EXPECT_EQ(rig.in->SetSink(nullptr), S_OK);
  EXPECT_EQ(rig.in->qualitySink, nullptr);

  IPin* pins[1] = {nullptr};
  ULONG count = 1;
  EXPECT_EQ(rig.in->QueryInternalConnections(pins, &count), E_NOTIMPL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(pins[0], nullptr);
}

// Two real pins: the upstream output pin offers its types, the downstream
// input pin takes only type 2. Each peer reference lands on the other filter.
TEST(PinBase, OutputConnectsToInputEndToEnd) {
  Rig up;
  Rig down;
  up.out->types.push_back(MakeTestType(MEDIATYPE_Video, 1, &up.unk));
  up.out->types.push_back(MakeTestType(MEDIATYPE_Video, 2, &up.unk));
  down.in->accepts = [](const AM_MEDIA_TYPE& type) { return type.subtype == TestSubtype(2) ? S_OK : S_FALSE; };

  ASSERT_EQ(up.out->Connect(down.in, nullptr), S_OK);
  EXPECT_EQ(up.out->Peer().Get(), static_cast<IPin*>(down.in));
  EXPECT_EQ(down.in->Peer().Get(), static_cast<IPin*>(up.out));
  EXPECT_EQ(up.raw->References(), 2);
  EXPECT_EQ(down.raw->References(), 2);
  EXPECT_EQ(down.in->enumCalls, 1) << "the receiving pin's types were asked for first";
  EXPECT_EQ(down.in->log, (Log{"VetPeer", "Accepts 1", "Release", "VetPeer", "Accepts 2", "Adopt", "Finish"}));
  for (TestPin* pin : {up.out, down.in}) {
    MediaTypeRecord type;
    EXPECT_EQ(pin->ConnectionMediaType(&type), S_OK);
    EXPECT_EQ(type.subtype, TestSubtype(2));
  }
  EXPECT_EQ(down.in->Connect(up.out, nullptr), VFW_E_ALREADY_CONNECTED);

  EXPECT_EQ(up.out->Disconnect(), S_OK);
  EXPECT_TRUE(down.in->IsConnected()) << "each side disconnects on its own";
  EXPECT_EQ(down.in->Disconnect(), S_OK);
  EXPECT_EQ(up.raw->References(), 1);
  EXPECT_EQ(down.raw->References(), 1);
}

// A FinishConnection that succeeds with S_FALSE has connected the pin: the
// negotiation stops there instead of trying, and half-making, a second one.
TEST(PinBase, AnySuccessEndsTheNegotiation) {
  Rig rig;
  rig.GiveBothPinsTypes();
  rig.out->finishResult = S_FALSE;
  EXPECT_EQ(rig.out->Connect(&rig.peer, nullptr), S_OK);
  EXPECT_EQ(rig.peer.offered, std::vector<uint32_t>{1});
  EXPECT_EQ(rig.out->Peer().Get(), static_cast<IPin*>(&rig.peer));
  EXPECT_EQ(rig.out->Calls("Release"), 0);
  EXPECT_EQ(rig.peer.Outstanding(), 1);
}

// Connect, ReceiveConnection, Disconnect, ConnectionMediaType and SetSink
// wait for the filter lock; the queries, NewSegment and every null-pointer
// check do not. Each call runs on another thread while this one holds the
// lock.
TEST(PinBase, WhichCallsTakeTheFilterLock) {
  struct Case {
    const char* why;
    bool locks;
    std::function<void(Rig&, StubPin&)> call;  // the StubPin is an output pin
  };
  const Case kCases[] = {
      {"Connect", true, [](Rig& r, StubPin&) { static_cast<void>(r.out->Connect(&r.peer, kComplete.get())); }},
      {"ReceiveConnection", true,
       [](Rig& r, StubPin& up) { static_cast<void>(r.in->ReceiveConnection(&up, kComplete.get())); }},
      {"Disconnect", true, [](Rig& r, StubPin&) { static_cast<void>(r.out->Disconnect()); }},
      {"ConnectionMediaType", true,
       [](Rig& r, StubPin&) {
         MediaTypeRecord type;
         static_cast<void>(r.out->ConnectionMediaType(&type));
       }},
      {"SetSink", true, [](Rig& r, StubPin&) { static_cast<void>(r.in->SetSink(r.out)); }},
      {"ConnectedTo", false,
       [](Rig& r, StubPin&) {
         ComPtr<IPin> peer;
         static_cast<void>(r.out->ConnectedTo(peer.Receive()));
       }},
      {"QueryPinInfo", false,
       [](Rig& r, StubPin&) {
         PIN_INFO info{};
         if (SUCCEEDED(r.out->QueryPinInfo(&info))) info.pFilter->Release();
       }},
      {"QueryDirection", false,
       [](Rig& r, StubPin&) {
         PIN_DIRECTION direction{};
         static_cast<void>(r.out->QueryDirection(&direction));
       }},
      {"QueryAccept", false, [](Rig& r, StubPin&) { static_cast<void>(r.out->QueryAccept(kComplete.get())); }},
      {"EnumMediaTypes", false,
       [](Rig& r, StubPin&) {
         ComPtr<IEnumMediaTypes> types;
         static_cast<void>(r.out->EnumMediaTypes(types.Receive()));
       }},
      {"QueryInternalConnections", false,
       [](Rig& r, StubPin&) {
         ULONG count = 0;
         static_cast<void>(r.out->QueryInternalConnections(nullptr, &count));
       }},
      {"NewSegment", false, [](Rig& r, StubPin&) { static_cast<void>(r.in->NewSegment(1, 2, 1.0)); }},
      {"Connect's null check comes first", false,
       [](Rig& r, StubPin&) { static_cast<void>(r.out->Connect(nullptr, kComplete.get())); }},
      {"ReceiveConnection's null checks come first", false,
       [](Rig& r, StubPin& up) { static_cast<void>(r.in->ReceiveConnection(&up, nullptr)); }},
      {"ConnectionMediaType's null check comes first", false,
       [](Rig& r, StubPin&) { static_cast<void>(r.out->ConnectionMediaType(nullptr)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    StubPin upstream(PINDIR_OUTPUT);  // outlives the rig, which lets go of it
    Rig rig;
    std::optional<OtherThread> worker;
    bool finishedWhileHeld = false;
    {
      ScopedLock hold(&rig.raw->filterLock);
      worker.emplace([&] { c.call(rig, upstream); });
      finishedWhileHeld = worker->FinishesWithin(c.locks ? kBlockedBound : kFinishBound);
    }
    EXPECT_TRUE(worker->FinishesWithin(kFinishBound)) << "the call goes on once the lock is free";
    worker.reset();
    EXPECT_EQ(finishedWhileHeld, !c.locks);
    rig.in->SetPeer(nullptr);
    EXPECT_EQ(upstream.Outstanding(), 0);
  }
}

// Connect keeps the filter lock while it calls the peer: from inside the
// peer's ReceiveConnection no other thread can take it.
TEST(PinBase, ConnectHoldsTheFilterLockWhileThePeerIsCalled) {
  Rig rig;
  std::optional<OtherThread> probe;
  bool heldDuringCall = false;
  rig.peer.onReceive = [&] {
    probe.emplace([&rig] { ScopedLock take(&rig.raw->filterLock); });
    heldDuringCall = !probe->FinishesWithin(kBlockedBound);
  };
  EXPECT_EQ(rig.out->Connect(&rig.peer, kComplete.get()), S_OK);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->FinishesWithin(kFinishBound)) << "Connect gave the lock back";
  probe.reset();
  EXPECT_TRUE(heldDuringCall);
}

// When the downstream side disconnected alone and the upstream filter is then
// released, the upstream pin still holds the downstream pin: its destruction
// gives that reference back instead of leaking the downstream filter.
TEST(PinBase, DestroyedWhileConnectedGivesThePeerBack) {
  Rig down;
  TestFilter* upRaw = nullptr;
  ComPtr<IBaseFilter> up = TestFilter::Make(2, &upRaw);
  ASSERT_EQ(upRaw->Pin(1)->Connect(down.in, kComplete.get()), S_OK);
  ASSERT_EQ(down.in->Disconnect(), S_OK);
  EXPECT_EQ(upRaw->References(), 1);
  EXPECT_EQ(down.raw->References(), 2) << "the upstream pin still holds the downstream filter";
  up.Reset();
  EXPECT_EQ(down.raw->References(), 1);
}

}  // namespace
