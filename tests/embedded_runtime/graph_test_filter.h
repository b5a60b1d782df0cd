// A small counted filter with pins for the graph tests: it records the
// graph's calls in a shared log, connects its pins without media types of its
// own, and lets a test hook a pin's connection (to ask the graph for a
// reconnection from inside it) or make it refuse. Like a real pin, a pin
// whose filter is not stopped refuses to disconnect.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// The calls of every test filter in one order, as "<filter>.<call>".
class CallLog {
 public:
  // The lock makes entries from several threads land whole and in one order. Filters share one
  // log, so a test can compare calls across filters.
  void Add(const std::string& entry) {
    ScopedPlainLock hold(entriesLock);
    entries.push_back(entry);
  }
  // Hands over the entries so far and leaves the log empty, so each entry is returned once and the
  // next Take shows just what came after this one.
  std::vector<std::string> Take() {
    ScopedPlainLock hold(entriesLock);
    return std::exchange(entries, {});
  }

 private:
  PlainLock entriesLock;
  std::vector<std::string> entries GUARDED_BY(entriesLock);
};

// Declared ahead because a pin stores a pointer to its filter. The pin methods that call into the
// filter are defined further down, once the filter class is complete.
class GraphTestFilter;

// One end of a connection. A pin has no reference count of its own: it lives in its filter's
// `pins` list and forwards AddRef and Release to the filter, so a reference to a pin counts as one
// to the filter. The peer is guarded by a lock per pin, while the public members are knobs and
// records for the test.
class GraphTestPin final : public IPin {
 public:
  GraphTestPin(GraphTestFilter* owner, const char16_t* pinName, PIN_DIRECTION pinDirection)
      : filter(owner), name(pinName), direction(pinDirection) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The hook runs even when no seeking object is set, so a test can notice the question on a pin
    // that answers E_NOINTERFACE. It runs before `seeking` is read, so a hook that changes
    // `seeking` changes this answer too.
    if (riid == IID_IMediaSeeking && onSeekingAsked) onSeekingAsked();
    if (riid == IID_IMediaSeeking && seeking != nullptr) {
      *out = seeking;
      seeking->AddRef();
      return S_OK;
    }
    if (riid != IID_IUnknown && riid != IID_IPin) return E_NOINTERFACE;
    *out = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // Runs on the output side of a connection: it checks for an existing peer, offers itself to the
  // receiver, and records the receiver once that has accepted. The media type is passed on as
  // given, null included.
  HRESULT STDMETHODCALLTYPE Connect(IPin* receiver, const AM_MEDIA_TYPE* type) override {
    if (receiver == nullptr) return E_POINTER;
    {
      // The lock is held just for this check and let go before the receiver is called, so no call
      // into another pin is made under it.
      ScopedPlainLock hold(peerLock);
      if (peer) return VFW_E_ALREADY_CONNECTED;
    }
    // Counts attempts that got past the check for an existing peer, refused ones included: two
    // tries on a refusing pin leave 2 here, while a try on a connected pin adds nothing.
    ++connects;
    if (refuse.load()) return VFW_E_NO_ACCEPTABLE_TYPES;
    HRESULT hr = receiver->ReceiveConnection(this, type);
    // When the receiver refuses, its error goes back unchanged and this pin stays without a peer,
    // so neither side is left half connected.
    if (FAILED(hr)) return hr;
    {
      ScopedPlainLock hold(peerLock);
      peer = ComPtr<IPin>(receiver);
    }
    // Both ends have their peer by now and no pin lock is held, so the hook may call back into the
    // graph, which can in turn ask this pin ConnectedTo without a deadlock.
    if (onConnected) onConnected();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override {
    if (connector == nullptr) return E_POINTER;
    ScopedPlainLock hold(peerLock);
    // Recorded before the checks, so a refused attempt also leaves its major type here. Passing no
    // type stores GUID_NULL.
    receivedMajor = type != nullptr ? type->majortype : GUID_NULL;
    if (peer) return VFW_E_ALREADY_CONNECTED;
    // The receiving side refuses with a different code than Connect does, so a test can tell from
    // the result which end said no.
    if (refuse.load()) return VFW_E_TYPE_NOT_ACCEPTED;
    peer = ComPtr<IPin>(connector);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  // Drops the peer without asking for the filter's state, which Disconnect checks first. It clears
  // this side alone; the other pin keeps its peer until it is disconnected too.
  HRESULT DisconnectNow() {
    ScopedPlainLock hold(peerLock);
    // A failure set by the test comes before the peer check, so it is answered even by an
    // unconnected pin, and a connected one keeps its peer.
    if (FAILED(disconnectResult.load())) return disconnectResult.load();
    if (!peer) return S_FALSE;
    peer.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override {
    if (out == nullptr) return E_POINTER;
    ScopedPlainLock hold(peerLock);
    *out = nullptr;
    // `*out` has been set to null by this point, so a caller that ignores the error still finds no
    // stale pointer.
    if (!peer) return VFW_E_NOT_CONNECTED;
    peer.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (out == nullptr) return E_POINTER;
    *out = direction;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  bool Connected() {
    ScopedPlainLock hold(peerLock);
    return static_cast<bool>(peer);
  }

  // Called on the connecting thread once Connect has made the connection,
  // before it returns.
  std::function<void()> onConnected;
  // Called when the graph asks for the pin's IMediaSeeking, before it is
  // answered (the graph holds its lock then).
  std::function<void()> onSeekingAsked;
  // Atomic, like the two members below, so a test can change or read it while the graph works on
  // another thread.
  std::atomic<HRESULT> disconnectResult{S_OK};  // a failure: Disconnect answers it
  std::atomic<bool> refuse{false};
  std::atomic<int> connects{0};
  GUID receivedMajor = GUID_NULL;    // of the last ReceiveConnection, GUID_NULL for none
  IMediaSeeking* seeking = nullptr;  // borrowed; answered to QueryInterface when set

 private:
  // A plain pointer without a reference: the filter owns its pins, and a counted pointer back
  // would make a cycle.
  GraphTestFilter* filter;
  const char16_t* name;
  PIN_DIRECTION direction;
  PlainLock peerLock;
  ComPtr<IPin> peer GUARDED_BY(peerLock);
};

// Keeps its pins, a state that changes at once on request, and what the graph told it when it
// joined. Stop, Pause and Run all pass through Change, which writes the log. Release does not
// delete the filter, so whoever created it must keep it alive as long as the graph, its pins or an
// enumerator use it.
class GraphTestFilter final : public IBaseFilter {
 public:
  // `inputs` and `outputs` pins, named "In0".., "Out0"..
  GraphTestFilter(const char* filterName, CallLog* callLog, int inputs, int outputs) : name(filterName), log(callLog) {
    // Two names for each direction, so `inputs` and `outputs` may each be at most 2.
    static const char16_t* const kIn[] = {u"In0", u"In1"};
    static const char16_t* const kOut[] = {u"Out0", u"Out1"};
    // Inputs come first, and Pin(index) relies on that order: with 1 input and 2 outputs, Pin(0)
    // is In0, Pin(1) is Out0 and Pin(2) is Out1.
    for (int i = 0; i < inputs; ++i) pins.push_back(std::make_unique<GraphTestPin>(this, kIn[i], PINDIR_INPUT));
    for (int i = 0; i < outputs; ++i) pins.push_back(std::make_unique<GraphTestPin>(this, kOut[i], PINDIR_OUTPUT));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // With a clock set, the filter looks to the graph like one that offers a reference clock. The
    // interface belongs to a separate object, so that object gets the reference and not the
    // filter.
    if (riid == IID_IReferenceClock && clockToOffer != nullptr) {
      *out = clockToOffer;
      clockToOffer->AddRef();
      return S_OK;
    }
    if (riid != IID_IUnknown && riid != IID_IPersist && riid != IID_IMediaFilter && riid != IID_IBaseFilter) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IBaseFilter*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = CLSID_NULL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return Change("Stop", State_Stopped); }
  HRESULT STDMETHODCALLTYPE Pause() override { return Change("Pause", State_Paused); }
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override {
    // Stored before the state changes, so a thread that sees State_Running also finds the start
    // time that goes with it.
    runStart = start;
    return Change("Run", State_Running);
  }
  FILTER_STATE State() const { return static_cast<FILTER_STATE>(state.load()); }
  // Ignores the timeout, since a state change is finished when its call returns. The state is
  // written whatever result the test has set, so a test can pair a real state with another code.
  HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* out) override {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<FILTER_STATE>(state.load());
    return getStateResult.load();
  }
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* newClock) override {
    ScopedPlainLock hold(membershipLock);
    clock = ComPtr<IReferenceClock>(newClock);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** out) override {
    ScopedPlainLock hold(membershipLock);
    clock.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** out) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* newGraph, LPCWSTR newName) override {
    ScopedPlainLock hold(membershipLock);
    // Kept without a reference, as DirectShow asks of filters: the graph holds its filters, and a
    // reference back would keep both alive. A null graph means the filter has left.
    graph = newGraph;
    joinedName = newName != nullptr ? newName : u"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  GraphTestPin* Pin(size_t index) { return pins[index].get(); }
  LONG Outstanding() const { return counter.Outstanding(); }

  // A failure here makes EnumPins answer it, once enumPinsSucceedFirst more
  // calls have succeeded.
  std::atomic<HRESULT> enumPinsResult{S_OK};
  std::atomic<int> enumPinsSucceedFirst{0};
  ComPtr<IReferenceClock> Clock() {
    ScopedPlainLock hold(membershipLock);
    return clock;
  }
  std::u16string JoinedName() {
    ScopedPlainLock hold(membershipLock);
    return joinedName;
  }
  IFilterGraph* Graph() {
    ScopedPlainLock hold(membershipLock);
    return graph;
  }

  std::atomic<HRESULT> getStateResult{S_OK};
  std::atomic<HRESULT> pauseResult{S_OK};
  // Stays -1 until the first Run; Stop and Pause leave the last start time in place.
  std::atomic<REFERENCE_TIME> runStart{-1};
  IReferenceClock* clockToOffer = nullptr;  // borrowed; answered to QueryInterface when set
  // Called inside Pause, before the filter's state changes.
  std::function<void()> onPause;
  // Filled in the constructor and read without a lock by the enumerators, so the list must not
  // change while the graph is using the filter.
  std::vector<std::unique_ptr<GraphTestPin>> pins;

 private:
  // The order matters: the call is logged first, so a Pause that fails still appears in the log.
  // Then the hook runs and sees the old state, and after that the failure set by the test is
  // returned. The state moves last, so a failed Pause leaves it as it was.
  HRESULT Change(const char* call, FILTER_STATE next) {
    log->Add(name + "." + call);
    if (next == State_Paused && onPause) onPause();
    if (next == State_Paused && FAILED(pauseResult.load())) return pauseResult.load();
    state = next;
    return S_OK;
  }

  std::string name;
  CallLog* log;
  ReferenceCounter counter;
  std::atomic<int32_t> state{State_Stopped};
  PlainLock membershipLock;
  ComPtr<IReferenceClock> clock GUARDED_BY(membershipLock);
  IFilterGraph* graph GUARDED_BY(membershipLock) = nullptr;
  std::u16string joinedName GUARDED_BY(membershipLock);
};

inline ULONG GraphTestPin::AddRef() {
  return filter->AddRef();
}
inline ULONG GraphTestPin::Release() {
  return filter->Release();
}

inline HRESULT GraphTestPin::Disconnect() {
  // The rule that a running or paused filter keeps its connections. VFW_E_NOT_STOPPED comes back
  // before `disconnectResult` or the peer is looked at.
  if (filter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  return DisconnectNow();
}

inline HRESULT GraphTestPin::QueryPinInfo(PIN_INFO* info) {
  if (info == nullptr) return E_POINTER;
  info->pFilter = filter;
  // The caller receives this reference with `pFilter` and has to release it.
  filter->AddRef();
  info->dir = direction;
  size_t i = 0;
  // Stops one short of MAX_PIN_NAME to leave room for the terminator. "Out0" fills indexes 0 to 3
  // and the zero goes to index 4.
  for (; name[i] != 0 && i + 1 < MAX_PIN_NAME; ++i) info->achName[i] = name[i];
  info->achName[i] = 0;
  return S_OK;
}

// Enumerates a test filter's pins; holds the filter while it lives.
class GraphTestPinEnumerator final : public IEnumPins {
 public:
  // The count starts at 0, so the creator must call AddRef before handing the object out, as
  // EnumPins does. The last Release deletes it.
  explicit GraphTestPinEnumerator(GraphTestFilter* owner) : filter(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumPins) return E_NOINTERFACE;
    *out = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** out, ULONG* fetched) override {
    ULONG n = 0;
    // Hands out pins until the request is met or the list ends. With 3 pins, Next(2) gives two and
    // S_OK, and a second Next(2) gives one and S_FALSE. Each pin carries a reference for the
    // caller.
    while (n < count && at < filter->pins.size()) {
      out[n] = filter->pins[at++].get();
      out[n++]->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // The position may pass the end, which Next treats as having nothing left. With 3 pins,
    // Skip(3) is still S_OK, and one more Skip(1) moves to 4 and answers S_FALSE until Reset.
    at += count;
    return at <= filter->pins.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins**) override { return E_NOTIMPL; }

 private:
  ComPtr<GraphTestFilter> filter;
  std::atomic<ULONG> refs{0};
  size_t at = 0;
};

inline HRESULT GraphTestFilter::EnumPins(IEnumPins** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (FAILED(enumPinsResult.load())) {
    // The countdown runs only while a failure is set. With a failure and 2 here, the first two
    // calls succeed and bring it to 0; the third and later calls return the failure.
    if (enumPinsSucceedFirst.load() <= 0) return enumPinsResult.load();
    --enumPinsSucceedFirst;
  }
  auto* enumerator = new GraphTestPinEnumerator(this);
  enumerator->AddRef();
  *out = enumerator;
  return S_OK;
}

// Seeking as a renderer's input pin offers it: a duration and a position
// that SetPositions moves, every call counted.
class GraphTestSeeking final : public CountedInterface<IMediaSeeking, IID_IMediaSeeking> {
 public:
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override {
    *capabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanGetDuration;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* out) override {
    // A failure in `answer` fails GetDuration and SetPositions alike and leaves `*out` unwritten.
    // GetCurrentPosition does not look at it.
    if (FAILED(answer)) return answer;
    *out = duration;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* out) override {
    *out = current;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* newCurrent, DWORD currentFlags, LONGLONG*, DWORD) override {
    // Counted before the result is decided, so failed seeks count as well.
    ++setPositions;
    if (FAILED(answer)) return answer;
    // The mask strips modifier flags such as AM_SEEKING_SeekToKeyFrame before the comparison. Only
    // an absolute seek reads `newCurrent`; with other positioning the position stays and the call
    // still succeeds. The stop position is ignored, and the new one is not checked against
    // `duration`.
    if ((currentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) current = *newCurrent;
    // The hook finds `current` already moved.
    if (onSetPositions) onSetPositions();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRate(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

  LONGLONG duration = 0;
  LONGLONG current = 0;
  HRESULT answer = S_OK;
  int setPositions = 0;
  // Runs inside a successful SetPositions, before it returns: what the
  // stream does while the seek is still on its way back.
  std::function<void()> onSetPositions;
};
