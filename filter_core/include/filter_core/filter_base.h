// The abstract base of every filter: state machine, reference clock and
// stream time, graph membership, graph events, reconnection requests and
// IAMovieSetup. The pins are reached only through PinCount and PinAt.
#pragma once

#include <atomic>
#include <memory>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "filter_core/filter_pin.h"
#include "module/factory_table.h"
#include "runtime/dshow.h"

// A derived filter supplies IMediaFilter::Stop, IMediaFilter::Pause and
// IBaseFilter::FindPin, and the hooks PinCount and PinAt. Its Pause takes
// `lock` and calls BasePause; its Stop writes State_Stopped under `lock`.
class FilterBase : public ComObjectBase,
                   public OwnerForwarding<IBaseFilter, FilterBase>,
                   public OwnerForwarding<IAMovieSetup, FilterBase> {
 public:
  // `outer` is the aggregating object or null. `filterLock` belongs to the
  // derived filter, outlives this object and must be re-entrant. Cannot fail.
  FilterBase(IUnknown* outer, CriticalSectionLock* filterLock, const CLSID& filterClassId);
  ~FilterBase() override;
  FilterBase(const FilterBase&) = delete;
  FilterBase& operator=(const FilterBase&) = delete;

  // IBaseFilter, IMediaFilter and IPersist give the IBaseFilter interface,
  // IAMovieSetup its own; the rest goes to ComObjectBase. A derived filter
  // answers its own interfaces first and hands the rest here.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Hooks, in this order.

  // Optional. The clock's time minus `startTime`; VFW_E_NO_CLOCK without a
  // clock (then *out is untouched), GetTime's failure passed through. Any
  // thread; takes only `leafLock`, for a counted copy of the clock that
  // GetTime is then called on.
  virtual HRESULT CurrentStreamTime(REFERENCE_TIME* out);
  // Optional. The version of the pin list that the pin enumerators compare
  // against; the default returns `pinListVersion`. No lock; any thread.
  virtual LONG PinListVersion();
  // Required. The number of pins. Called with or without `lock`.
  virtual LONG PinCount() = 0;
  // Required. The pin at `position` (from 0), or null; no reference is added,
  // the filter keeps its pins alive. Called with or without `lock`.
  virtual FilterPin* PinAt(LONG position) = 0;
  // Optional. The filter's registration record, or null (the default), for
  // IAMovieSetup.
  virtual const FilterSetupRecord* SetupRecord();

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* out) override;
  // IMediaFilter (Stop and Pause come from the derived filter)
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeoutMs, FILTER_STATE* out) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* newClock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** out) override;
  // IBaseFilter (FindPin comes from the derived filter)
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** out) override;
  // The name and the graph (with a reference), read together under
  // `leafLock`. Any thread.
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* out) override;
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* newGraph, LPCWSTR newName) override;
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* out) override;
  // IAMovieSetup: register or unregister SetupRecord() with the filter
  // mapper; S_FALSE and nothing touched when there is no record.
  HRESULT STDMETHODCALLTYPE Register() override;
  HRESULT STDMETHODCALLTYPE Unregister() override;

  // The base step of the derived filter's Pause. Under `lock`: from
  // State_Stopped, Activate every connected pin in position order (the first
  // failure is returned and the state stays State_Stopped; pins activated
  // before it stay activated); then State_Paused.
  [[nodiscard]] HRESULT BasePause();
  // Passes a graph event to the event sink; EC_COMPLETE carries the filter's
  // IBaseFilter as param2. E_NOTIMPL without an event sink, E_FAIL when the
  // sink's Notify throws (the exception goes no further). No lock; called on
  // streaming threads.
  HRESULT RaiseEvent(LONG code, LONG_PTR param1, LONG_PTR param2) noexcept;
  // Asks the graph to reconnect `pin`, with `type` where the graph offers
  // IFilterGraph2. E_NOINTERFACE outside a graph. Calls a counted copy of
  // the graph; takes only `leafLock`.
  [[nodiscard]] HRESULT RequestReconnect(IPin* pin, const AM_MEDIA_TYPE* type);

  // The filter's IBaseFilter interface; no reference is added.
  IBaseFilter* BaseFilterInterface() { return this; }

  // Counted copies, taken under `leafLock`, for any thread with or without
  // `lock`: a JoinFilterGraph or SetSyncSource on another thread cannot free
  // what the caller holds. The graph (held uncounted) or the clock, or null.
  ComPtr<IFilterGraph> Graph() const;
  ComPtr<IReferenceClock> Clock() const;
  // The stream time origin of the last Run.
  REFERENCE_TIME StreamStartTime() const;
  // The filter's state, for the pins and any thread; it may change as soon
  // as it is read unless the caller holds `lock`.
  FILTER_STATE State() const { return state.load(); }

 protected:
  // Fields for the derived filter; the pins and other callers use the
  // accessors above.

  // Written only under *lock (BasePause, Run, the derived Stop and Pause).
  // Atomic because the pins and the streaming threads read it without the
  // lock.
  std::atomic<FILTER_STATE> state{State_Stopped};
  const CLSID classId;
  // The filter lock (the derived filter's); never freed here. Guards state
  // changes, the clock and graph membership; the pins use it as their lock.
  CriticalSectionLock* const lock;

 private:
  // Reached through Graph(), Clock(), StreamStartTime() and QueryFilterInfo.

  // A leaf lock for the clock, the start time, the graph and the name, which
  // other threads read without `lock` (QueryFilterInfo, CurrentStreamTime,
  // the streaming paths). Taken after any other lock; nothing is called
  // while it is held but the AddRef of a copy. Writers hold `lock` too.
  mutable CriticalSectionLock leafLock;
  // The reference clock, one reference held. Changed by SetSyncSource.
  ComPtr<IReferenceClock> clock GUARDED_BY(leafLock);
  // Stream time origin of the last Run.
  REFERENCE_TIME startTime GUARDED_BY(leafLock) = 0;
  // Private copy of the name given by JoinFilterGraph, or null.
  std::unique_ptr<WCHAR[]> name GUARDED_BY(leafLock);
  // The graph, held without a reference (the graph holds the filter).
  // Written by JoinFilterGraph.
  IFilterGraph* graph GUARDED_BY(leafLock) = nullptr;

 protected:
  // The graph's event sink, held without a reference like the graph. Written
  // by JoinFilterGraph under *lock (the graph joins and leaves only while no
  // stream flows); read by streaming threads without it, hence atomic.
  std::atomic<IMediaEventSink*> eventSink{nullptr};
  // What PinListVersion returns; nothing in the framework changes it.
  LONG pinListVersion = 1;
};
