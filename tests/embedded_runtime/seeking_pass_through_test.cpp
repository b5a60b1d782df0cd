// The seeking pass-through: every IMediaSeeking and IMediaPosition call goes
// to the pin upstream, unchanged, or is answered for want of a peer or of
// upstream seeking; aggregation; and a transform filter's output pin that
// seeks upstream through it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "picture_events/picture_events_filter.h"
#include "runtime/dshow.h"
#include "runtime_test_support.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_graph.h"
#include "tests/support/inner_unknown.h"
#include "tests/support/stub_pin.h"

namespace {

// Checks that the object created as CLSID_SeekingPassThru relays seeking and position calls to the
// pin connected upstream. A test binds it to LocalPin through Init; on a call it reaches that
// pin's peer, and an UpstreamPin in that place records the arguments and returns this distinctive
// code. SeekingCalls and PositionCalls describe each relayed method once, as a function that makes
// the call and one that checks what arrived, and both the relay test and the refusal test run
// through them. On the way out the fixture checks that no pin is still referenced.
constexpr HRESULT kUpstreamAnswer = 0x00047777;

// An upstream output pin that offers IMediaSeeking and IMediaPosition when
// asked to, and records the last call made on them: its name, the pointers
// and the value it was given.
class UpstreamPin final : public StubPin, public IMediaSeeking, public IMediaPosition {
 public:
  // The two flags decide what QueryInterface admits to, so one class plays both an upstream that
  // can seek and one that cannot.
  UpstreamPin(bool withSeeking, bool withPosition)
      : StubPin(PINDIR_OUTPUT), offersSeeking(withSeeking), offersPosition(withPosition) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The class inherits IUnknown along several paths, each with its own address. Answering
    // IUnknown and IPin with the same IPin pointer gives the object one identity, as COM requires.
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *out = static_cast<IPin*>(this);
    } else if (riid == IID_IMediaSeeking && offersSeeking) {
      *out = static_cast<IMediaSeeking*>(this);
    } else if (riid == IID_IMediaPosition && offersPosition) {
      *out = static_cast<IMediaPosition*>(this);
    } else {
      // Leaves with the result already null and no reference taken; AddRef below is reached only
      // when an interface was found.
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Overrides the method for all three bases at once, so a reference taken through any interface
  // lands in StubPin's single count. That is what lets Outstanding reveal a seeking or position
  // pointer that was not given back.
  ULONG STDMETHODCALLTYPE AddRef() override { return StubPin::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return StubPin::Release(); }

  // Like the methods after it, it keeps the address it was given and writes nothing through it.
  // Comparing that address with the caller's own variable shows that no temporary copy was put in
  // between.
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* p) override { return Record("GetCapabilities", p); }
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* p) override { return Record("CheckCapabilities", p); }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* p) override { return Record("IsFormatSupported", p); }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* p) override { return Record("QueryPreferredFormat", p); }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* p) override { return Record("GetTimeFormat", p); }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* p) override { return Record("IsUsingTimeFormat", p); }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* p) override { return Record("SetTimeFormat", p); }
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* p) override { return Record("GetDuration", p); }
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* p) override { return Record("GetStopPosition", p); }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* p) override { return Record("GetCurrentPosition", p); }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                              const GUID* sourceFormat) override {
    // Uses all the slots Record has. The source time goes through a double, which is exact for the
    // small value the tests pass.
    return Record("ConvertTimeFormat", target, targetFormat, static_cast<double>(source), sourceFormat);
  }
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                         DWORD stopFlags) override {
    // Packs both flags into the one number slot: 1 and 3 become 13, while swapped flags would give
    // 31. This stays unambiguous as long as the stop flags are below 10.
    return Record("SetPositions", current, stop, currentFlags * 10.0 + stopFlags);
  }
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* a, LONGLONG* b) override { return Record("GetPositions", a, b); }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* a, LONGLONG* b) override { return Record("GetAvailable", a, b); }
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override { return Record("SetRate", nullptr, nullptr, rate); }
  HRESULT STDMETHODCALLTYPE GetRate(double* p) override { return Record("GetRate", p); }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* p) override { return Record("GetPreroll", p); }

  // The four IDispatch methods are recorded without their arguments. They exist to be counted:
  // InterfacesAndDispatch expects calls to stay 0, which it could not tell if these were silent.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return Record("GetTypeInfoCount", nullptr); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return Record("GetTypeInfo", nullptr); }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return Record("GetIDsOfNames", nullptr);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return Record("Invoke", nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_Duration(REFTIME* p) override { return Record("get_Duration", p); }
  HRESULT STDMETHODCALLTYPE put_CurrentPosition(REFTIME t) override {
    return Record("put_CurrentPosition", nullptr, nullptr, t);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentPosition(REFTIME* p) override { return Record("get_CurrentPosition", p); }
  HRESULT STDMETHODCALLTYPE get_StopTime(REFTIME* p) override { return Record("get_StopTime", p); }
  HRESULT STDMETHODCALLTYPE put_StopTime(REFTIME t) override { return Record("put_StopTime", nullptr, nullptr, t); }
  HRESULT STDMETHODCALLTYPE get_PrerollTime(REFTIME* p) override { return Record("get_PrerollTime", p); }
  HRESULT STDMETHODCALLTYPE put_PrerollTime(REFTIME t) override {
    return Record("put_PrerollTime", nullptr, nullptr, t);
  }
  HRESULT STDMETHODCALLTYPE put_Rate(double rate) override { return Record("put_Rate", nullptr, nullptr, rate); }
  HRESULT STDMETHODCALLTYPE get_Rate(double* p) override { return Record("get_Rate", p); }
  HRESULT STDMETHODCALLTYPE CanSeekForward(LONG* p) override { return Record("CanSeekForward", p); }
  HRESULT STDMETHODCALLTYPE CanSeekBackward(LONG* p) override { return Record("CanSeekBackward", p); }

  const bool offersSeeking;
  const bool offersPosition;
  // Runs up over the pin's whole life and is not reset between calls, so tests compare it with a
  // value read just before.
  int calls = 0;
  std::string lastCall;
  // The recorded addresses are for comparison only and are not followed; they may point at locals
  // of a test that are gone by then.
  const void* first = nullptr;
  const void* second = nullptr;
  double value = 0;
  const void* third = nullptr;

 private:
  // Each call overwrites all the fields, with null or 0 for what a method does not have, so a
  // check cannot pass on values left by the call before.
  HRESULT Record(const char* name, const void* a, const void* b = nullptr, double v = 0, const void* c = nullptr) {
    ++calls;
    lastCall = name;
    first = a;
    second = b;
    value = v;
    third = c;
    // Neither S_OK nor a failure code, so a test that sees it knows the answer came from this pin
    // and that the pass-through did not turn it into a plain success.
    return kUpstreamAnswer;
  }
};

// The filter's own input pin: connected to `peer`, or to nothing.
class LocalPin final : public StubPin {
 public:
  LocalPin() : StubPin(PINDIR_INPUT) {}
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override {
    if (out == nullptr) return E_POINTER;
    *out = peer;
    if (peer == nullptr) return VFW_E_NOT_CONNECTED;
    // The caller receives a counted reference, as COM asks of an out parameter. The pass-through
    // has to release it after the relayed call, and the tests look for that in the peer's
    // Outstanding.
    peer->AddRef();
    return S_OK;
  }
  // Set directly by the tests and not counted here, so the peer's count shows just what others
  // have taken. Changing it makes the pin look connected, reconnected or alone without a real
  // connection.
  IPin* peer = nullptr;
};

// The arguments every call is made with; the upstream pin must see these
// very pointers and values.
struct Arguments {
  // Each member has its own address, and that is what the checks compare. The pairs a and b, and
  // format and otherFormat, are there so that swapped arguments of the same type are noticed.
  DWORD capabilities = 0;
  GUID format{};
  GUID otherFormat{};
  LONGLONG a = 0;
  LONGLONG b = 0;
  double rate = 0;
  REFTIME time = 0;
  LONG flag = 0;
};

struct Call {
  // Has to match the text UpstreamPin passes to Record, since the relay test compares it with
  // lastCall. It also names the call in failure messages.
  const char* name;
  std::function<HRESULT(IUnknown*, Arguments&)> make;
  // What upstream must have received.
  std::function<void(const UpstreamPin&, Arguments&)> check;
};

template <class Interface>
Interface* As(IUnknown* unknown, REFIID riid) {
  Interface* result = nullptr;
  // The reference QueryInterface added is dropped at once, so callers can use the result in a
  // single expression without releasing it. It is null if the interface was refused.
  if (SUCCEEDED(unknown->QueryInterface(riid, reinterpret_cast<void**>(&result)))) result->Release();
  return result;  // borrowed: the test holds the object
}

IMediaSeeking* Seeking(IUnknown* u) {
  return As<IMediaSeeking>(u, IID_IMediaSeeking);
}
IMediaPosition* Position(IUnknown* u) {
  return As<IMediaPosition>(u, IID_IMediaPosition);
}

void Pointer(const UpstreamPin& up, const void* want) {
  EXPECT_EQ(up.first, want);
}

// Covers all 17 methods of IMediaSeeking. Methods taking one pointer share the Pointer check; the
// others also compare the second slot, the number or the third slot.
std::vector<Call> SeekingCalls() {
  return {
      {"GetCapabilities", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetCapabilities(&x.capabilities); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.capabilities); }},
      {"CheckCapabilities", [](IUnknown* u, Arguments& x) { return Seeking(u)->CheckCapabilities(&x.capabilities); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.capabilities); }},
      {"IsFormatSupported", [](IUnknown* u, Arguments& x) { return Seeking(u)->IsFormatSupported(&x.format); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.format); }},
      {"QueryPreferredFormat", [](IUnknown* u, Arguments& x) { return Seeking(u)->QueryPreferredFormat(&x.format); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.format); }},
      {"GetTimeFormat", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetTimeFormat(&x.format); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.format); }},
      {"IsUsingTimeFormat", [](IUnknown* u, Arguments& x) { return Seeking(u)->IsUsingTimeFormat(&x.format); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.format); }},
      {"SetTimeFormat", [](IUnknown* u, Arguments& x) { return Seeking(u)->SetTimeFormat(&x.format); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.format); }},
      {"GetDuration", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetDuration(&x.a); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.a); }},
      {"GetStopPosition", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetStopPosition(&x.a); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.a); }},
      {"GetCurrentPosition", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetCurrentPosition(&x.a); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.a); }},
      {"ConvertTimeFormat",
       [](IUnknown* u, Arguments& x) { return Seeking(u)->ConvertTimeFormat(&x.a, &x.format, 1234, &x.otherFormat); },
       [](const UpstreamPin& up, Arguments& x) {
         Pointer(up, &x.a);
         // The two formats have the same type, so only their addresses tell target from source.
         // The same goes for the two times in SetPositions, GetPositions and GetAvailable.
         EXPECT_EQ(up.second, &x.format);
         EXPECT_EQ(up.value, 1234.0);
         EXPECT_EQ(up.third, &x.otherFormat);
       }},
      {"SetPositions", [](IUnknown* u, Arguments& x) { return Seeking(u)->SetPositions(&x.a, 1, &x.b, 3); },
       [](const UpstreamPin& up, Arguments& x) {
         Pointer(up, &x.a);
         EXPECT_EQ(up.second, &x.b);
         EXPECT_EQ(up.value, 13.0) << "both flags";
       }},
      {"GetPositions", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetPositions(&x.a, &x.b); },
       [](const UpstreamPin& up, Arguments& x) {
         Pointer(up, &x.a);
         EXPECT_EQ(up.second, &x.b);
       }},
      {"GetAvailable", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetAvailable(&x.a, &x.b); },
       [](const UpstreamPin& up, Arguments& x) {
         Pointer(up, &x.a);
         EXPECT_EQ(up.second, &x.b);
       }},
      {"SetRate", [](IUnknown* u, Arguments&) { return Seeking(u)->SetRate(2.5); },
       [](const UpstreamPin& up, Arguments&) { EXPECT_EQ(up.value, 2.5); }},
      {"GetRate", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetRate(&x.rate); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.rate); }},
      {"GetPreroll", [](IUnknown* u, Arguments& x) { return Seeking(u)->GetPreroll(&x.a); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.a); }},
  };
}

// The 11 methods IMediaPosition adds to IDispatch. The IDispatch methods are left out because the
// pass-through answers those itself. The values put are exact in binary, so comparing doubles for
// equality is reliable, and they differ from one another and from Record's default of 0.
std::vector<Call> PositionCalls() {
  return {
      {"get_Duration", [](IUnknown* u, Arguments& x) { return Position(u)->get_Duration(&x.time); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.time); }},
      {"put_CurrentPosition", [](IUnknown* u, Arguments&) { return Position(u)->put_CurrentPosition(1.5); },
       [](const UpstreamPin& up, Arguments&) { EXPECT_EQ(up.value, 1.5); }},
      {"get_CurrentPosition", [](IUnknown* u, Arguments& x) { return Position(u)->get_CurrentPosition(&x.time); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.time); }},
      {"get_StopTime", [](IUnknown* u, Arguments& x) { return Position(u)->get_StopTime(&x.time); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.time); }},
      {"put_StopTime", [](IUnknown* u, Arguments&) { return Position(u)->put_StopTime(7.25); },
       [](const UpstreamPin& up, Arguments&) { EXPECT_EQ(up.value, 7.25); }},
      {"get_PrerollTime", [](IUnknown* u, Arguments& x) { return Position(u)->get_PrerollTime(&x.time); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.time); }},
      {"put_PrerollTime", [](IUnknown* u, Arguments&) { return Position(u)->put_PrerollTime(0.5); },
       [](const UpstreamPin& up, Arguments&) { EXPECT_EQ(up.value, 0.5); }},
      {"put_Rate", [](IUnknown* u, Arguments&) { return Position(u)->put_Rate(2.0); },
       [](const UpstreamPin& up, Arguments&) { EXPECT_EQ(up.value, 2.0); }},
      {"get_Rate", [](IUnknown* u, Arguments& x) { return Position(u)->get_Rate(&x.rate); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.rate); }},
      {"CanSeekForward", [](IUnknown* u, Arguments& x) { return Position(u)->CanSeekForward(&x.flag); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.flag); }},
      {"CanSeekBackward", [](IUnknown* u, Arguments& x) { return Position(u)->CanSeekBackward(&x.flag); },
       [](const UpstreamPin& up, Arguments& x) { Pointer(up, &x.flag); }},
  };
}

class PassThroughTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(
        CoCreateInstance(CLSID_SeekingPassThru, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, passThrough.ReceiveVoid()),
        S_OK);
    // Init is on an interface of its own, so the fixture keeps a second pointer to the same
    // object. Calling Init is left to the tests, because one of them needs an object that has not
    // been initialised.
    ASSERT_EQ(passThrough.QueryInto(IID_ISeekingPassThru, init), S_OK);
  }
  void TearDown() override {
    // Both pointers must go before the counts are read, since the pass-through may drop references
    // as it dies, and before the base class uninitialises COM. The pins are members and outlive
    // all of this.
    init.Reset();
    passThrough.Reset();
    EXPECT_EQ(local.Outstanding(), 0) << "the pass-through holds no reference on its pin";
    EXPECT_EQ(full.Outstanding(), 0);
    EXPECT_EQ(bare.Outstanding(), 0);
    RuntimeTest::TearDown();
  }

  std::vector<Call> AllCalls() {
    std::vector<Call> calls = SeekingCalls();
    // Appends the position calls to the seeking calls, giving 28 in all. The temporary vector
    // lives until the loop ends, so copying from it by reference is fine.
    for (Call& call : PositionCalls()) calls.push_back(call);
    return calls;
  }

  ComPtr<IUnknown> passThrough;
  ComPtr<ISeekingPassThru> init;
  LocalPin local;
  UpstreamPin full{true, true};
  UpstreamPin bare{false, false};
};

TEST_F(PassThroughTest, EveryCallReachesThePinUpstreamUnchanged) {
  ASSERT_EQ(init->Init(FALSE, &local), S_OK);
  // Init must not count a reference on the pin. A pin that aggregates the pass-through owns it,
  // and a reference back would be a cycle that keeps both alive.
  EXPECT_EQ(local.Outstanding(), 0);
  // Set after Init on purpose: the calls below succeed only if the pass-through asks its pin for
  // the peer when called, not once at Init.
  local.peer = &full;
  for (const Call& call : AllCalls()) {
    Arguments arguments;
    const int before = full.calls;
    EXPECT_EQ(call.make(passThrough.Get(), arguments), kUpstreamAnswer) << call.name << ": upstream's answer";
    EXPECT_EQ(full.calls, before + 1) << call.name;
    EXPECT_EQ(full.lastCall, call.name);
    call.check(full, arguments);
    // Reaching upstream takes a reference on the peer and one on its seeking or position
    // interface. Checking after each call names the method that kept one, where the check in
    // TearDown could only tell that some call did.
    EXPECT_EQ(full.Outstanding(), 0) << call.name << ": upstream's references given back";
  }
}

TEST_F(PassThroughTest, WithoutAPeerOrUpstreamSeekingNothingIsPassed) {
  struct Situation {
    const char* why;
    bool initialised;
    IPin* peer;
    HRESULT want;
  };
  // The order matters: the uninitialised case must come first, as nothing here undoes an Init. The
  // two later rows each call Init again on the same object, so a repeated Init has to succeed too.
  const Situation situations[] = {
      {"not initialised", false, nullptr, E_UNEXPECTED},
      {"no peer", true, nullptr, VFW_E_NOT_CONNECTED},
      {"a peer without seeking", true, &bare, E_NOTIMPL},
  };
  for (const Situation& s : situations) {
    if (s.initialised) {
      ASSERT_EQ(init->Init(TRUE, &local), S_OK);
    }
    local.peer = s.peer;
    for (const Call& call : AllCalls()) {
      Arguments arguments;
      // Only the answer is compared. The check functions do not apply, because no call should have
      // arrived anywhere.
      EXPECT_EQ(call.make(passThrough.Get(), arguments), s.want) << s.why << ": " << call.name;
    }
    EXPECT_EQ(bare.calls, 0) << s.why;
    // The bare pin was asked for an interface and refused, so the reference on the pin itself is
    // the one that has to be given back on this path.
    EXPECT_EQ(bare.Outstanding(), 0) << s.why;
  }
  EXPECT_EQ(init->Init(FALSE, nullptr), E_POINTER);
}

TEST_F(PassThroughTest, InterfacesAndDispatch) {
  ComPtr<IMediaPosition> position;
  ComPtr<IUnknown> dispatch;
  ASSERT_EQ(passThrough.QueryInto(IID_IMediaPosition, position), S_OK);
  ASSERT_EQ(passThrough.QueryInto(IID_IDispatch, dispatch), S_OK);
  // The same address for both means there is one vtable to serve them; a separate IDispatch object
  // or base would give another pointer.
  EXPECT_EQ(dispatch.Get(), static_cast<IUnknown*>(position.Get())) << "IDispatch is IMediaPosition's base";
  ComPtr<IUnknown> identity;
  ASSERT_EQ(position.QueryInto(IID_IUnknown, identity), S_OK);
  // COM identity: asking any interface for IUnknown has to lead back to the pointer that creation
  // returned.
  EXPECT_EQ(identity.Get(), passThrough.Get());
  ComPtr<IPin> notOffered;
  EXPECT_EQ(passThrough.QueryInto(IID_IPin, notOffered), E_NOINTERFACE);

  ASSERT_EQ(init->Init(FALSE, &local), S_OK);
  // A peer that does offer IMediaPosition is connected, so the E_NOTIMPL answers below are the
  // pass-through's own and do not come from a missing peer or a peer without seeking.
  local.peer = &full;
  UINT count = 0;
  DISPID id = 0;
  EXPECT_EQ(position->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(position->GetTypeInfo(0, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(position->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, &id), E_NOTIMPL);
  EXPECT_EQ(position->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(full.calls, 0) << "never passed upstream";
}

// An aggregating object: it counts the references that reach it.
class Outer : public CountedInterface<IUnknown, IID_IUnknown> {};

TEST_F(PassThroughTest, AggregatedItHasItsOwnersIdentityAndCount) {
  Outer outer;
  ComPtr<IUnknown> inner;
  ASSERT_EQ(CoCreateInstance(CLSID_SeekingPassThru, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.ReceiveVoid()),
            S_OK);
  EXPECT_EQ(outer.Outstanding(), 0);
  {
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(inner.QueryInto(IID_IMediaSeeking, seeking), S_OK);
    // The query went to the inner unknown, but the pointer it returned counts on the owner.
    // Creation alone left that count at 0.
    EXPECT_EQ(outer.Outstanding(), 1);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(seeking.QueryInto(IID_IUnknown, identity), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
  }
  EXPECT_EQ(outer.Outstanding(), 0);
  // Starts as a non-null value that is not dereferenced, so the null check at the end shows that
  // the refused creation cleared the result.
  IUnknown* refused = reinterpret_cast<IUnknown*>(this);
  EXPECT_EQ(CoCreateInstance(CLSID_SeekingPassThru, &outer, CLSCTX_INPROC_SERVER, IID_IMediaSeeking,
                             reinterpret_cast<void**>(&refused)),
            E_NOINTERFACE)
      << "an aggregate hands out its inner unknown only";
  EXPECT_EQ(refused, nullptr);
}

// The picture events filter aggregates the pass-through on its output pin,
// bound to its input pin: a seek asked there reaches the filter upstream.
TEST_F(PassThroughTest, ATransformFiltersOutputPinSeeksUpstream) {
  // Read before the filter is made. The fixture's own pass-through exists already, so the count
  // may not be 0, and the last check compares with this value instead.
  const LONG objectsBefore = ActiveObjectCount;
  HRESULT result = S_OK;
  ComObjectBase* made = CreatePictureEventsFilter(nullptr, &result);
  ASSERT_NE(made, nullptr);
  ComPtr<IBaseFilter> filter = ThroughInnerUnknown(made);
  ASSERT_TRUE(filter) << "the filter answers IBaseFilter";
  FakeEventSink sink;
  FakeGraph graph(&sink, true);
  ASSERT_EQ(filter->JoinFilterGraph(&graph, u"Picture events"), S_OK);
  ComPtr<IPin> in;
  ComPtr<IPin> out;
  ASSERT_EQ(filter->FindPin(u"In", in.Receive()), S_OK);
  ASSERT_EQ(filter->FindPin(u"Out", out.Receive()), S_OK);
  ComPtr<IMediaSeeking> seeking;
  // Fetched before anything is connected and used through connecting and disconnecting, so one
  // pointer has to follow the state of the input pin.
  ASSERT_EQ(out.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), VFW_E_NOT_CONNECTED) << "nothing upstream yet";

  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB32;
  // Plays the upstream side of a connection by handing the pin directly to the input. From here
  // the input pin's peer is full, which is what the pass-through finds at its next call.
  ASSERT_EQ(in->ReceiveConnection(&full, &type), S_OK);
  EXPECT_EQ(seeking->GetDuration(&duration), kUpstreamAnswer);
  EXPECT_EQ(full.lastCall, "GetDuration");
  EXPECT_EQ(full.first, &duration);
  ComPtr<IMediaPosition> position;
  ASSERT_EQ(out.QueryInto(IID_IMediaPosition, position), S_OK);
  EXPECT_EQ(position->put_CurrentPosition(3.0), kUpstreamAnswer);
  EXPECT_EQ(full.lastCall, "put_CurrentPosition");
  EXPECT_EQ(full.value, 3.0);

  EXPECT_EQ(in->Disconnect(), S_OK);
  // The same pointer that reached upstream a moment ago now finds no peer, so neither the peer nor
  // its interface may be remembered from the earlier calls.
  EXPECT_EQ(seeking->GetDuration(&duration), VFW_E_NOT_CONNECTED);
  // These pointers keep the filter's objects alive and must all go before the object count is
  // compared.
  seeking.Reset();
  position.Reset();
  in.Reset();
  out.Reset();
  // Leaves the graph while it still exists. The graph and the sink are declared after the filter,
  // so they would be destroyed before it if this were left to the end of the scope.
  EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  filter.Reset();
  EXPECT_EQ(ActiveObjectCount, objectsBefore) << "the filter and its pins are gone";
  EXPECT_EQ(sink.Outstanding(), 0);
}

}  // namespace
