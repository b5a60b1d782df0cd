// The abstract base of every pin: identity, fields, the connection protocol
// (IPin) and the hooks through which the protocol, the filter and the
// enumerators drive a pin.
//
// A pin has no reference count of its own: AddRef and Release on any of its
// interfaces act on the owning filter, which creates the pin and deletes it
// in its destructor. The pin's lock is its filter's; a connecting pin holds
// it while it calls the peer, whose ReceiveConnection takes the peer filter's
// lock, so the connecting side's lock always comes first. The concrete pins
// supply QueryId, EndOfStream, BeginFlush, EndFlush and Notify.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "filter_core/filter_base.h"
#include "filter_core/filter_pin.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

class PinBase : public ComObjectBase,
                public OwnerForwarding<IPin, PinBase>,
                public OwnerForwarding<IQualityControl, PinBase>,
                public FilterPin {
 public:
  // The pin is its own owner (never aggregated). A display name that cannot
  // be copied leaves the pin nameless; construction cannot fail.
  PinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName, PIN_DIRECTION pinDirection)
      : ComObjectBase(nullptr), direction(pinDirection), pinLock(filterLock), owningFilter(filter) {
    if (displayName != nullptr) {
      const size_t units = WideStringLength(displayName) + 1;
      pinName.reset(new (std::nothrow) WCHAR[units]);
      if (pinName) std::memcpy(pinName.get(), displayName, units * sizeof(WCHAR));
    }
  }
  // Normally destroyed unconnected: a connected peer holds a reference on
  // the filter. But when the peer let go alone (its own Disconnect) and the
  // filter was then released, `connectedPeer` still holds the peer; its
  // ComPtr gives that reference back here rather than leak the peer's
  // filter. `connectionType` frees its own format block and pUnk.
  ~PinBase() override = default;
  PinBase(const PinBase&) = delete;
  PinBase& operator=(const PinBase&) = delete;

  // Virtual operations, in this order.

  // IPin and IQualityControl; everything else goes to ComObjectBase.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IPin) return ReturnInterface(static_cast<IPin*>(this), out);
    if (riid == IID_IQualityControl) return ReturnInterface(static_cast<IQualityControl*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  // The pin's count is the filter's; the pin's own `referenceCount` stays 0.
  ULONG STDMETHODCALLTYPE InnerAddRef() override { return owningFilter->BaseFilterInterface()->AddRef(); }
  ULONG STDMETHODCALLTYPE InnerRelease() override { return owningFilter->BaseFilterInterface()->Release(); }

  // Optional. The version of the pin's media-type list, compared by the
  // media type enumerator; the default returns `typeVersion`. Any thread, no
  // lock.
  LONG MediaTypeVersion() override { return typeVersion; }
  // Optional. Called by the filter, under the filter lock, for a connected
  // pin when the filter leaves State_Stopped; a failure stops the state
  // change. Default: S_OK.
  HRESULT Activate() override { return S_OK; }
  // Required. Called by the filter's Stop under the filter lock.
  virtual HRESULT Deactivate() = 0;
  // Optional. Called by the filter's Run, under the filter lock, for a
  // connected pin with the run's start time; a failure stops the Run.
  // Default: S_OK.
  HRESULT OnRun(REFERENCE_TIME start) override {
    static_cast<void>(start);
    return S_OK;
  }
  // Required. S_OK accepts `type`; anything else rejects it. Must not keep
  // the pointer.
  virtual HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) = 0;
  // Optional. Takes the agreed type; the default deep-copies it into
  // `connectionType` (E_OUTOFMEMORY when the format block cannot be
  // allocated, and `connectionType` stays as it was). Called under
  // `pinLock`.
  virtual HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) REQUIRES(pinLock) { return SetConnectionType(*type); }
  // Optional. Checks a prospective peer; the default refuses a peer of this
  // pin's own direction (VFW_E_INVALID_DIRECTION). Called under `pinLock`.
  virtual HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) {
    PIN_DIRECTION peerDirection = direction == PINDIR_INPUT ? PINDIR_OUTPUT : PINDIR_INPUT;
    // The call's result is not examined: a peer that writes nothing passes.
    static_cast<void>(peer->QueryDirection(&peerDirection));
    return peerDirection == direction ? VFW_E_INVALID_DIRECTION : S_OK;
  }
  // Required. Undoes what VetPeer, AdoptMediaType and FinishConnection set
  // up; harmless when there is nothing to release. Called under `pinLock`.
  virtual HRESULT ReleaseConnection() REQUIRES(pinLock) = 0;
  // Optional. The last step of a connection; a failure undoes it. Default:
  // S_OK. Called under `pinLock`.
  virtual HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) {
    static_cast<void>(peer);
    return S_OK;
  }
  // Optional. Fills `type` (a default record) with the pin's preferred type
  // at `position` and returns S_OK; anything else ends the enumeration there.
  // Default: E_UNEXPECTED. Any thread, no lock.
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override {
    static_cast<void>(position);
    static_cast<void>(type);
    return E_UNEXPECTED;
  }

  // IPin. EndOfStream, BeginFlush, EndFlush and QueryId come from the
  // derived pins.

  // Connects to `receivePin`, with `type` when it is complete, else with the
  // first enumerated type (the peer's, then this pin's own) that fits it and
  // that both pins accept. Holds `pinLock` throughout, also while the peer
  // is called, so the connecting filter's lock comes before the receiving
  // filter's.
  HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
  // The receiving side of Connect: vets `connector`, accepts and adopts
  // `type`. Holds `pinLock` throughout.
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
  // Drops this pin's side of the connection only; the peer is not told.
  // VFW_E_NOT_STOPPED unless the filter is stopped, S_FALSE when there is no
  // peer, ReleaseConnection's failure (connection kept). Holds `pinLock`.
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  // The peer with a reference added, or null and VFW_E_NOT_CONNECTED. Takes
  // only the leaf `peerLock` (Peer()).
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override;
  // A deep copy of the connection's type into the caller's structure, or, when
  // unconnected, the default type and VFW_E_NOT_CONNECTED. Holds `pinLock`.
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* out) override;
  // The filter (with a reference), the direction and the name cut to
  // MAX_PIN_NAME - 1 units. No lock.
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* out) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override;
  // AcceptsMediaType's answer, with every failure turned into S_FALSE. No
  // lock.
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
  // A new enumerator over ProposedMediaType, one reference for the caller.
  // No lock.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;
  // E_NOTIMPL: the pins of this system have no internal connections.
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
  // Records the segment. Called on the upstream streaming thread; no lock.
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl (Notify comes from the derived pins). Stores `sink`
  // without a reference. Holds `pinLock`.
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

  // The pin has a peer. Any thread, no lock: the streaming checks ask it for
  // every sample. Under `pinLock` the answer stays true (the peer changes
  // only under it); without it, it may be out of date as soon as it is read,
  // so a caller that goes on to use the peer takes Peer() instead. Final:
  // a pin is connected when it has a peer, and the checks then read the
  // flag inline.
  bool IsConnected() const final { return hasPeer.load(std::memory_order_acquire); }
  // The peer with a reference of the caller's own, or null. Any thread, no
  // lock needed: the reference is taken under `peerLock`, so a Disconnect on
  // another thread cannot free the peer between the read and the AddRef,
  // and the caller holds what it calls.
  ComPtr<IPin> Peer() const {
    ScopedLock guard(&peerLock);
    return connectedPeer;
  }
  // Tells the analysis that the caller holds the pin's lock, which is its
  // filter's: a filter holding its own lock holds every pin's. (Clang cannot
  // see that `pinLock` points to the filter's lock.)
  void AssertPinLockHeld() const ASSERT_CAPABILITY(pinLock) {}

  // The pin's IPin, for the filter core; no reference is added.
  IPin* PinInterface() override { return this; }

  // Whether `connectionType` is `type`, compared under `typeLock`: for the
  // readers without the pin lock, which otherwise could meet the format
  // block freed by a connection made on another thread meanwhile. Any
  // thread.
  bool ConnectionTypeEquals(const AM_MEDIA_TYPE& type) const;
  // The type of the current (or last) connection, for the filter classes;
  // see `connectionType` for who may read it when.
  const MediaTypeRecord& ConnectionType() const { return connectionType; }
  // Whether a streaming error was raised on this pin, and its clearing by
  // the filter when streaming stops. Any thread, no lock.
  bool RuntimeError() const { return runtimeError.load(); }
  void ClearRuntimeError() { runtimeError.store(false); }
  // Whether the pin's lock is `lock`: the filter classes check that their
  // pins share their lock. Any thread.
  bool UsesLock(const CriticalSectionLock* lock) const { return pinLock == lock; }

 private:
  // Display name (heap copy) or null. Set at construction only; reported by
  // QueryPinInfo.
  std::unique_ptr<WCHAR[]> pinName;
  // Reported by QueryDirection and QueryPinInfo.
  const PIN_DIRECTION direction;

 protected:
  // Fields for the derived pins; the filter classes use the accessors
  // above.

  // The filter's lock, used as the pin's; never created or freed here.
  CriticalSectionLock* const pinLock;
  // A streaming error was raised on this pin: set by the input side's
  // Receive on the streaming thread, cleared by Deactivate and EndFlush under
  // the filter lock, read by the streaming checks without a lock. Atomic
  // (one byte), because no one lock covers all of these.
  std::atomic<bool> runtimeError{false};
  // The filter that created the pin; not counted (the filter owns the pin).
  FilterBase* const owningFilter;
  // Where quality notices go instead of upstream; not counted. Written by
  // SetSink under `pinLock`; the input side reads it on the downstream
  // filter's thread without the lock, hence atomic.
  std::atomic<IQualityControl*> qualitySink{nullptr};
  // What MediaTypeVersion returns; read on any thread without a lock. The
  // pin bases never change it, so it needs no guard of their own.
  LONG typeVersion = 1;
  // The type of the current (or last) connection. Its one writer is
  // AdoptMediaType (SetConnectionType), which the compiler checks runs under
  // `pinLock`, and the connection protocol calls it only while the filter
  // is stopped; the exchange of its contents also holds `typeLock`. Read
  // under `pinLock` by the connection protocol and ConnectionMediaType, and
  // without it by the type questions (AcceptsMediaType of the transform
  // pins, through QueryAccept or a sample's type change): those may come on
  // a streaming thread, where the filter lock must not be taken (Stop holds
  // it while it waits for the streaming lock), so it cannot guard them. A
  // question on another thread may meet a stop and a new connection, so
  // those readers compare under `typeLock` (ConnectionTypeEquals); the
  // transform base pins still hand the record itself to AcceptsTransform.
  MediaTypeRecord connectionType;
  // The last NewSegment values; written by NewSegment on the upstream
  // streaming thread without a lock, and not read back by the pin bases.
  REFERENCE_TIME segmentStart = 0;
  REFERENCE_TIME segmentStop = MAX_REFERENCE_TIME;
  double segmentRate = 1.0;

  // Makes `connectionType` a deep copy of `type`. The copy is made first and
  // only the exchange of contents happens under `typeLock`; the old format
  // block is freed after it. On failure nothing changes.
  [[nodiscard]] HRESULT SetConnectionType(const AM_MEDIA_TYPE& type) REQUIRES(pinLock);

  // Makes `peer` (may be null) the connected peer, with a reference of its
  // own. Called under `pinLock`; the previous peer's reference is given back
  // after `peerLock` is left, so no Release runs inside it.
  void AssignPeer(IPin* peer) REQUIRES(pinLock) {
    ComPtr<IPin> next(peer);
    {
      ScopedLock guard(&peerLock);
      connectedPeer.Swap(next);
      hasPeer.store(peer != nullptr, std::memory_order_release);
    }
  }

  // AcceptsMediaType for a type that came from outside the filter (a peer, a
  // caller, a sample): an invalid type (a format length without a block) is
  // refused with VFW_E_TYPE_NOT_ACCEPTED before any hook can read through it.
  HRESULT AcceptsOutsideMediaType(const AM_MEDIA_TYPE* type) {
    return IsValidMediaType(*type) ? AcceptsMediaType(type) : VFW_E_TYPE_NOT_ACCEPTED;
  }

 private:
  // The connection protocol's steps; each expects `pinLock` to be held.

  // Connect's body: the given complete type alone, else the enumerated
  // types of both pins.
  [[nodiscard]] HRESULT ChooseConnectionType(IPin* peer, const AM_MEDIA_TYPE* type) REQUIRES(pinLock);
  // Tries each type of one enumerator that fits `type` (every type when it
  // is null); S_OK at the first that connects, else the first specific
  // failure, else VFW_E_NO_ACCEPTABLE_TYPES. An enumerator that does not end
  // is taken as ended after a few thousand types.
  [[nodiscard]] HRESULT TryTypesFromEnumerator(IPin* peer, const AM_MEDIA_TYPE* type, IEnumMediaTypes* types)
      REQUIRES(pinLock);
  // One complete connection attempt with one type; on failure the pin is
  // unconnected again and ReleaseConnection has run. A peer that disconnects
  // the pin from inside the attempt fails it (VFW_E_NOT_CONNECTED).
  [[nodiscard]] HRESULT TryConnectionType(IPin* peer, const AM_MEDIA_TYPE* type) REQUIRES(pinLock);
  // Disconnect's body.
  [[nodiscard]] HRESULT DropConnection() REQUIRES(pinLock);

  // A leaf lock: taken after any other, and nothing is called while it is
  // held but the AddRef of a copy of `connectedPeer`.
  mutable CriticalSectionLock peerLock;
  // A leaf lock around the exchange of `connectionType`'s contents and the
  // lock-free readers' comparison with it; nothing else is done under it.
  mutable CriticalSectionLock typeLock;
  // The peer while connected, one reference held. Changed (AssignPeer) only
  // under `pinLock`, and only while the filter is stopped; read through
  // Peer().
  ComPtr<IPin> connectedPeer GUARDED_BY(peerLock);
  // Whether `connectedPeer` is set, for IsConnected; written with it.
  std::atomic<bool> hasPeer{false};
};
static_assert(sizeof(std::atomic<bool>) == 1, "runtimeError stays a byte flag");
