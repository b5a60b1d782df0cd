// The runtime's filter graph manager (CLSID_FilterGraph): holds the filters,
// connects their pins directly, runs them on one clock, reconnects pins after
// the call that asked for it, and queues the filters' events for the
// application.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "dispatch_not_implemented.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "filter_core/media_type_record.h"
#include "graph_event_queue.h"
#include "media_seeking_forwarding.h"
#include "plain_lock.h"
#include "runtime/dshow.h"

// Lock order: graphLock, then reconnectLock, completionLock or stateLock
// (leaves, never held together), then the event queue's own lock.
//
// graphLock serialises the graph's operations and is held while they call
// the filters (it is re-entrant, so a filter may call the graph back on the
// same thread). The calls a filter makes on other threads (Notify,
// Reconnect, the event sequence) never take it.
class FilterGraph final : public ComObjectBase,
                          public OwnerForwarding<IFilterGraph2, FilterGraph>,
                          public OwnerForwarding<DispatchNotImplemented<IMediaControl>, FilterGraph>,
                          public OwnerForwarding<DispatchNotImplemented<IMediaEvent>, FilterGraph>,
                          public OwnerForwarding<IMediaEventSink, FilterGraph>,
                          public OwnerForwarding<IMediaFilter, FilterGraph>,
                          public MediaSeekingForwarding<FilterGraph>,
                          public OwnerForwarding<DispatchNotImplemented<IMediaPosition>, FilterGraph>,
                          public OwnerForwarding<IGraphEventSequence, FilterGraph> {
 public:
  explicit FilterGraph(IUnknown* outer);
  ~FilterGraph() override;

  // FALSE when the event queue or the worker thread could not be made.
  bool Valid() { return valid && events.Valid(); }

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // IFilterGraph. AddFilter: a name already taken gets a suffix (the result
  // is then VFW_S_DUPLICATE_NAME), a null name a generated one.
  // ConnectDirect and Connect need a stopped graph and both pins' filters in
  // it; Connect makes the direct connection only and answers
  // VFW_E_CANNOT_CONNECT when the pins will not connect. Reconnect and
  // ReconnectEx answer VFW_E_NOT_STOPPED while the pin's filter or its
  // peer's is not stopped; otherwise they only record the request (see
  // RunReconnectionsLocked). RemoveFilter answers VFW_E_NOT_STOPPED, and
  // changes nothing, while a filter connected to it is not stopped.
  HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override;
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** filters) override;
  HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
  HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override;

  // IGraphBuilder: Render, RenderFile, AddSourceFilter are E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) override;
  HRESULT STDMETHODCALLTYPE Render(IPin* out) override;
  HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playList) override;
  HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) override;
  HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR file) override;
  HRESULT STDMETHODCALLTYPE Abort() override;
  HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override;

  // IFilterGraph2
  HRESULT STDMETHODCALLTYPE AddSourceFilterForMoniker(IMoniker* moniker, IBindCtx* context, LPCWSTR filterName,
                                                      IBaseFilter** filter) override;
  HRESULT STDMETHODCALLTYPE ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE RenderEx(IPin* out, DWORD flags, DWORD* context) override;

  // IDispatch (of IMediaControl, IMediaEvent, IMediaPosition): E_NOTIMPL,
  // from DispatchNotImplemented.

  // IMediaControl and IMediaFilter: every filter is reached downstream
  // first. Run from Stopped pauses first; leaving Stopped carries out the
  // pending reconnections first, and fails with the first that fails.
  // StopWhenReady is Stop. GetState never waits for a state change's lock:
  // it waits up to its time-out for the change under way to end, then
  // answers VFW_S_STATE_INTERMEDIATE and the state being entered.
  HRESULT STDMETHODCALLTYPE Run() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE GetState(LONG timeoutMs, OAFilterState* state) override;
  HRESULT STDMETHODCALLTYPE RenderFile(BSTR file) override;
  HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR file, IDispatch** filter) override;
  HRESULT STDMETHODCALLTYPE get_FilterCollection(IDispatch** collection) override;
  HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IDispatch** collection) override;
  HRESULT STDMETHODCALLTYPE StopWhenReady() override;

  // IMediaEvent
  HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT* handle) override;
  HRESULT STDMETHODCALLTYPE GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) override;
  HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeoutMs, LONG* code) override;
  HRESULT STDMETHODCALLTYPE CancelDefaultHandling(LONG code) override;
  HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(LONG code) override;
  HRESULT STDMETHODCALLTYPE FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // IMediaEventSink: any thread, never blocks for long.
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // IMediaFilter (Stop and Pause are shared with IMediaControl).
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeoutMs, FILTER_STATE* state) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;

  // IMediaSeeking (MediaSeekingForwarding): each call goes to the
  // renderers' input pins; a change reaches every one, a query answers with
  // the first that succeeds. E_NOTIMPL when no renderer pin offers seeking.
  // SetPositions with a new current position also forgets the renderers'
  // ends: the stream starts again.
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                         DWORD stopFlags) override;

  // IMediaPosition: the same, in seconds, through the graph's IMediaSeeking
  // in media time.
  HRESULT STDMETHODCALLTYPE get_Duration(REFTIME* length) override;
  HRESULT STDMETHODCALLTYPE put_CurrentPosition(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_CurrentPosition(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE get_StopTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_StopTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_PrerollTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_PrerollTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE put_Rate(double rate) override;
  HRESULT STDMETHODCALLTYPE get_Rate(double* rate) override;
  HRESULT STDMETHODCALLTYPE CanSeekForward(LONG* canSeek) override;
  HRESULT STDMETHODCALLTYPE CanSeekBackward(LONG* canSeek) override;

  // IGraphEventSequence
  LONGLONG STDMETHODCALLTYPE LastQueuedSequence() override;
  HRESULT STDMETHODCALLTYPE GetEventWithSequence(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONGLONG* sequence,
                                                 LONG timeoutMs) override;
  HRESULT STDMETHODCALLTYPE GetDroppedEventCount(LONGLONG* dropped) override;

 private:
  struct Member {
    ComPtr<IBaseFilter> filter;
    std::u16string name;
  };
  struct ReconnectRequest {
    ComPtr<IPin> pin;
    std::unique_ptr<MediaTypeRecord> type;  // null: any type
  };
  class GraphCall;

  // Takes graphLock and counts the call as under way; on the way out, runs
  // the reconnections asked for meanwhile, still inside the call.
  void EnterCall() ACQUIRE(graphLock);
  void LeaveCall() RELEASE(graphLock);
  // Performs each pending reconnection, with graphLock held and the call
  // still counted, so that a reconnection a filter asks for from inside one
  // of them waits for the next round.
  void RunReconnectionsLocked() REQUIRES(graphLock);
  // The pending reconnections, done before the graph leaves Stopped (only
  // in the outermost call, as above): the first failure, S_OK when none.
  [[nodiscard]] HRESULT ReconnectBeforeStartLocked() REQUIRES(graphLock);
  // A failure leaves both pins free and queues EC_ERRORABORT; returned.
  HRESULT ReconnectNowLocked(IPin* pin, const AM_MEDIA_TYPE* type) REQUIRES(graphLock);
  void WorkerLoop();

  [[nodiscard]] bool ContainsLocked(IBaseFilter* filter) const REQUIRES(graphLock);
  [[nodiscard]] bool NameTakenLocked(const std::u16string& name) const REQUIRES(graphLock);
  [[nodiscard]] HRESULT PinInGraphLocked(IPin* pin, PIN_DIRECTION want) const REQUIRES(graphLock);
  // What Connect and ConnectDirect answer when the pins refuse each other.
  enum class PinRefusal { kAsAnswered, kCannotConnect };
  // Both: a stopped graph, the pins' filters in it, the pins' own
  // connection, the renderers counted again.
  HRESULT ConnectPins(IPin* out, IPin* in, const AM_MEDIA_TYPE* type, PinRefusal refusal);
  // The members ordered so that every filter comes before the filters
  // upstream of it. `listed`, when given, receives the first failure to list
  // a filter's pins (S_OK when none): the order is then only a guess.
  [[nodiscard]] std::vector<ComPtr<IBaseFilter>> DownstreamFirstLocked(HRESULT* listed = nullptr) const
      REQUIRES(graphLock);
  // The filters with an input pin and no output pin. `listed`, when given,
  // receives the first failure to list a filter's pins (S_OK when none).
  [[nodiscard]] std::vector<ComPtr<IBaseFilter>> RenderersLocked(HRESULT* listed = nullptr) const REQUIRES(graphLock);
  // The first member's clock, else the system clock, given to every member;
  // once chosen it stays until SetSyncSource or SetDefaultSyncSource. The
  // failure to make the system clock is returned, and nothing is chosen.
  [[nodiscard]] HRESULT ChooseClockLocked() REQUIRES(graphLock);
  [[nodiscard]] HRESULT PauseLocked() REQUIRES(graphLock);
  [[nodiscard]] HRESULT RunLocked(REFERENCE_TIME start) REQUIRES(graphLock);
  [[nodiscard]] HRESULT StopLocked() REQUIRES(graphLock);
  // Forgets the renderers' ends; with `renderers` given, they become the
  // renderers whose ends complete the stream (E_OUTOFMEMORY when there is
  // no room to record their ends, and nothing changes).
  [[nodiscard]] HRESULT ResetCompletion(const std::vector<ComPtr<IBaseFilter>>* renderers);
  // The renderers whose ends complete the stream are those of the last
  // start still renderers in the graph now: called after a removal or a
  // change of connections, it forgets the others, and queues EC_COMPLETE
  // when every one left has ended.
  void RecountRenderersLocked() REQUIRES(graphLock);
  // Queues EC_COMPLETE when every renderer counted has ended.
  void CompleteIfAllEndedLocked() REQUIRES(completionLock);
  // The state a change is entering, made visible to GetState, and its end.
  void BeginTransitionLocked(FILTER_STATE target) REQUIRES(graphLock);
  void EndTransitionLocked() REQUIRES(graphLock);
  class Transition;
  REFERENCE_TIME ClockTimeLocked() const REQUIRES(graphLock);
  // Makes `invocation` on the IMediaSeeking of every renderer input pin: a
  // change on every one up to the first failure, a query up to the first
  // success. Without graphLock: a seek flushes the streaming threads, which
  // may be inside the graph's event calls.
  friend class MediaSeekingForwarding<FilterGraph>;
  HRESULT ForwardSeeking(SeekingCall call, const SeekingInvocation& invocation);

  CriticalSectionLock graphLock;
  std::vector<Member> members GUARDED_BY(graphLock);
  FILTER_STATE state GUARDED_BY(graphLock) = State_Stopped;
  ComPtr<IReferenceClock> clock GUARDED_BY(graphLock);
  // The clock was chosen (by SetDefaultSyncSource, SetSyncSource or the
  // first Pause): the graph does not choose again.
  bool clockChosen GUARDED_BY(graphLock) = false;
  REFERENCE_TIME startTime GUARDED_BY(graphLock) = 0;
  REFERENCE_TIME pausedAt GUARDED_BY(graphLock) = 0;
  bool hasRun GUARDED_BY(graphLock) = false;  // since the last Stop
  ULONG nameCounter GUARDED_BY(graphLock) = 0;
  int transitionDepth GUARDED_BY(graphLock) = 0;  // nested state changes under way

  // What GetState answers without graphLock: the state, whether a change
  // is under way, the state it enters, and the members to ask. A leaf;
  // stateChanged is signalled when a change ends.
  PlainLock stateLock;
  std::condition_variable stateChanged;
  FILTER_STATE visibleState GUARDED_BY(stateLock) = State_Stopped;
  FILTER_STATE enteringState GUARDED_BY(stateLock) = State_Stopped;
  bool inTransition GUARDED_BY(stateLock) = false;
  std::vector<ComPtr<IBaseFilter>> visibleMembers GUARDED_BY(stateLock);

  // Guards the pending reconnections, the count of graph calls under way and
  // the worker's stop flag. A leaf.
  PlainLock reconnectLock;
  std::condition_variable reconnectAsked;
  std::vector<ReconnectRequest> pendingReconnections GUARDED_BY(reconnectLock);
  int callsUnderWay GUARDED_BY(reconnectLock) = 0;
  bool stopping GUARDED_BY(reconnectLock) = false;

  // Guards the default handling of EC_COMPLETE. A leaf, taken by Notify.
  PlainLock completionLock;
  bool defaultCompletion GUARDED_BY(completionLock) = true;
  // The renderers of the last start still counted (each as the sender it
  // names in EC_COMPLETE), those of them that ended, and the ends of senders
  // that gave no name (each counts as one renderer).
  std::vector<LONG_PTR> countedRenderers GUARDED_BY(completionLock);
  std::vector<LONG_PTR> completedRenderers GUARDED_BY(completionLock);
  LONG unnamedEnds GUARDED_BY(completionLock) = 0;
  HRESULT completionStatus GUARDED_BY(completionLock) = S_OK;
  bool completionQueued GUARDED_BY(completionLock) = false;

  GraphEventQueue events;
  std::thread worker;
  bool valid = false;
};

// The class table's creation function.
ComObjectBase* NewFilterGraph(IUnknown* outer, HRESULT* result);
