// A small filter and pin on the framework's bases whose behaviour each test
// switches: connected state, hook results, type lists and versions. Both
// count their constructions and destructions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "filter_core/filter_base.h"
#include "filter_core/media_type_enumerator.h"
#include "pins/pin_base.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/inner_unknown.h"
#include "tests/support/open_pin_fields.h"
#include "tests/support/stub_pin.h"

inline constexpr CLSID kTestFilterClass = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// A concrete pin whose connection hooks can be switched one by one. Every
// hook call is logged by name, in order, so a test can check the protocol's
// steps; a hook left unswitched behaves as PinBase's own (or accepts).
class TestPin : public OpenPinFields<PinBase> {
 public:
  static inline int live = 0;

  TestPin(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR pinDisplayName,
          PIN_DIRECTION pinDirection = PINDIR_INPUT)
      : OpenPinFields<PinBase>(filter, filterLock, pinDisplayName, pinDirection) {
    ++live;
  }
  ~TestPin() override { --live; }

  // Gives the pin a peer (connected) or takes it away.
  void SetPeer(IPin* peer) {
    ScopedLock guard(pinLock);
    AssignPeer(peer);
  }
  // Appends a type to the list that ProposedMediaType walks.
  void AddType(const AM_MEDIA_TYPE& type) {
    types.push_back(std::make_unique<MediaTypeRecord>());
    static_cast<void>(types.back()->AssignFrom(type));
  }
  // The pin's own count, which the filter's count stands in for.
  LONG OwnReferences() const { return referenceCount.Value(); }
  // How many times the hook `name` ran.
  int Calls(const std::string& name) const { return static_cast<int>(std::count(log.begin(), log.end(), name)); }

  HRESULT Activate() override {
    ++activateCalls;
    return onActivate ? onActivate() : activateResult;
  }
  HRESULT Deactivate() override { return S_OK; }
  HRESULT OnRun(REFERENCE_TIME start) override {
    ++onRunCalls;
    lastRunStart = start;
    return onRunResult;
  }
  // Logged as "Accepts" plus the type's subtype Data1 in hex, so the order
  // of tried types shows.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override {
    char text[32];
    std::snprintf(text, sizeof text, "Accepts %X", static_cast<unsigned>(type->subtype.Data1));
    log.emplace_back(text);
    return accepts ? accepts(*type) : S_OK;
  }
  HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) REQUIRES(pinLock) override {
    log.emplace_back("Adopt");
    return adoptResult ? *adoptResult : PinBase::AdoptMediaType(type);
  }
  HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) override {
    log.emplace_back("VetPeer");
    return vetPeerResult ? *vetPeerResult : PinBase::VetPeer(peer);
  }
  // Logged with whether the peer was still set when it ran.
  HRESULT ReleaseConnection() REQUIRES(pinLock) override {
    log.emplace_back(IsConnected() ? "Release(peer)" : "Release");
    return releaseResult;
  }
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override {
    log.emplace_back("Finish");
    return finishResult ? *finishResult : PinBase::FinishConnection(peer);
  }
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override {
    if (position < 0 || static_cast<size_t>(position) >= types.size()) return VFW_S_NO_MORE_ITEMS;
    return type->AssignFrom(*types[static_cast<size_t>(position)]);
  }

  // What PinBase leaves to the concrete pins.
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }
  // Counts, then answers as PinBase does, or with enumResult when set.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    ++enumCalls;
    if (enumResult) {
      if (out != nullptr) *out = nullptr;
      return *enumResult;
    }
    return PinBase::EnumMediaTypes(out);
  }

  HRESULT activateResult = S_OK;
  std::function<HRESULT()> onActivate;  // replaces activateResult when set
  HRESULT onRunResult = S_OK;
  int activateCalls = 0;
  int onRunCalls = 0;
  REFERENCE_TIME lastRunStart = -1;
  std::vector<std::unique_ptr<MediaTypeRecord>> types;

  // Connection hooks: null/empty means PinBase's own behaviour (AcceptsMediaType: S_OK).
  std::function<HRESULT(const AM_MEDIA_TYPE&)> accepts;
  std::optional<HRESULT> adoptResult;
  std::optional<HRESULT> vetPeerResult;
  std::optional<HRESULT> finishResult;
  std::optional<HRESULT> enumResult;
  HRESULT releaseResult = S_OK;
  int enumCalls = 0;
  std::vector<std::string> log;
};

class TestFilter : public FilterBase {
 public:
  static inline int live = 0;

  // The tests set and read the filter's fields directly.
  using FilterBase::pinListVersion;
  using FilterBase::state;

  // `pinCount` pins named "Pin0", "Pin1", ...; the even ones are input pins,
  // the odd ones output pins.
  explicit TestFilter(int pinCount, IUnknown* outer = nullptr) : FilterBase(outer, &filterLock, kTestFilterClass) {
    static const WCHAR* const kNames[] = {u"Pin0", u"Pin1", u"Pin2", u"Pin3"};
    for (int i = 0; i < pinCount; ++i) {
      pins.push_back(
          std::make_unique<TestPin>(this, &filterLock, kNames[i % 4], i % 2 == 0 ? PINDIR_INPUT : PINDIR_OUTPUT));
    }
    ++live;
  }
  ~TestFilter() override { --live; }

  // Creates a filter and takes its first reference through the inner
  // unknown.
  static ComPtr<IBaseFilter> Make(int pinCount, TestFilter** raw) {
    auto* filter = new TestFilter(pinCount);
    *raw = filter;
    return ThroughInnerUnknown(filter);
  }

  LONG PinCount() override { return reportedPinCount >= 0 ? reportedPinCount : static_cast<LONG>(pins.size()); }
  PinBase* PinAt(LONG position) override {
    if (position < 0 || static_cast<size_t>(position) >= pins.size()) return nullptr;
    return pins[static_cast<size_t>(position)].get();
  }

  const FilterSetupRecord* SetupRecord() override { return setupRecord; }

  HRESULT STDMETHODCALLTYPE Stop() override {
    ScopedLock guard(lock);
    state = State_Stopped;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() override {
    ScopedLock guard(lock);
    ++pauseCalls;
    return BasePause();
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

  TestPin* Pin(size_t i) { return pins[i].get(); }
  // The filter's own count (references held through any of its interfaces).
  LONG References() const { return referenceCount.Value(); }

  // The filter lock; the filter base and the pins use it.
  CriticalSectionLock filterLock;
  // A null entry stands for a pin that was never created.
  std::vector<std::unique_ptr<TestPin>> pins;
  LONG reportedPinCount = -1;  // PinCount answers this when not negative
  int pauseCalls = 0;
  const FilterSetupRecord* setupRecord = nullptr;  // what SetupRecord answers
};

// A two-pin test filter, made through its inner unknown, and a peer pin and
// a pUnk object for the tests to use. Every test ends with the filter, its
// pins and every counted reference gone.
class TestFilterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    baseObjects = ActiveObjectCount;
    filter = TestFilter::Make(2, &raw);
  }
  void TearDown() override {
    if (filter) {
      EXPECT_EQ(raw->References(), 1) << "every reference the test took on the filter was given back";
      for (auto& pin : raw->pins) {
        if (pin) pin->SetPeer(nullptr);
      }
      filter.Reset();
    }
    EXPECT_EQ(TestFilter::live, 0);
    EXPECT_EQ(TestPin::live, 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    EXPECT_EQ(peer.Outstanding(), 0);
    EXPECT_EQ(unk.Outstanding(), 0);
  }

  // The IPin interface of pin `i`.
  IPin* PinInterface(size_t i) { return raw->Pin(i); }

  // Declared before the filter, so they outlive it.
  StubPin peer;
  CountedUnknown unk;
  LONG baseObjects = 0;
  TestFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
};
