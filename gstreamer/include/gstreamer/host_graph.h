// The COM side of the GStreamer element, free of GLib: a host filter with
// one output pin (feeds the hosted filter's input) and one input pin (takes
// what the hosted filter delivers), an allocator whose samples wrap memory
// the element hands in, and `HostSession`, which puts the hosted filter, the
// host filter and the embedded runtime's filter graph together and drives
// them as an application does: CoCreateInstance by CLSID, IFilterGraph,
// IMediaControl, IMediaEvent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "filter_core/filter_base.h"
#include "filter_core/media_type_record.h"
#include "picture_events/picture_events_ids.h"
#include "pins/input_pin_base.h"
#include "pins/output_pin_base.h"
#include "platform/annotated_mutex.h"
#include "runtime/dshow.h"

namespace gst_host {

class HostAllocator;

// One sample of the host allocator. A wrapper points at memory the element
// owns (a mapped GstBuffer) for the time it is lent out; an owned sample has
// a block of its own, for filters that ask the allocator for buffers. When
// the last reference goes the sample returns to its allocator's pool; a
// wrapper's `done` callback runs then, so the element may let its buffer go.
class HostSample final : public IMediaSample2 {
 public:
  using DoneCallback = void (*)(void* context);
  HostSample(const HostSample&) = delete;
  HostSample& operator=(const HostSample&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override;
  LONG STDMETHODCALLTYPE GetSize() override;
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL syncPoint) override;
  HRESULT STDMETHODCALLTYPE IsPreroll() override;
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) override;
  LONG STDMETHODCALLTYPE GetActualDataLength() override;
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) override;
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) override;
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetProperties(DWORD size, BYTE* properties) override;
  HRESULT STDMETHODCALLTYPE SetProperties(DWORD size, const BYTE* properties) override;

 private:
  friend class HostAllocator;
  explicit HostSample(HostAllocator* owner) : allocator(owner) {}
  // Back to a fresh sample: no times, no flags, no type, length 0.
  void ResetProperties();

  HostAllocator* const allocator;
  std::atomic<ULONG> references{0};
  // Written while the sample is in the pool or by the one thread that holds
  // it (a sample is used by one thread at a time, as on the target).
  BYTE* data = nullptr;
  LONG size = 0;
  std::vector<BYTE> ownBlock;
  bool wrapper = false;
  DoneCallback done = nullptr;
  void* doneContext = nullptr;
  AM_SAMPLE2_PROPERTIES props{};
  // The type change this sample carries (props.pMediaType points at it).
  MediaTypeRecord mediaType;
  bool hasMediaType = false;
};

// IMemAllocator of the host. Its samples are HostSamples from two pools:
// wrappers (Wrap) and owned samples (GetBuffer, sized by SetProperties).
// Pools grow on demand up to a bound and are reused, so steady streaming
// allocates nothing.
class HostAllocator final : public ComObjectBase, public OwnerForwarding<IMemAllocator, HostAllocator> {
 public:
  HostAllocator();
  ~HostAllocator() override;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) override;
  HRESULT STDMETHODCALLTYPE Commit() override;
  HRESULT STDMETHODCALLTYPE Decommit() override;
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  // A wrapper sample over `size` bytes at `data`, with one reference for
  // the caller; `done(context)` runs when its last reference goes.
  HRESULT Wrap(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, HostSample** out);
  // True when `sample` is one of this allocator's.
  bool Owns(IMediaSample* sample);
  // Samples ever made: the pools' size (for the tests: stays flat).
  LONG SamplesMade();
  // Owned buffers of at least `bytes` from now on, whatever SetProperties
  // agreed: after an in-stream change to larger frames a filter that copies
  // still finds room for a whole frame.
  void SetMinimumBufferSize(LONG bytes);

 private:
  friend class HostSample;
  void Return(HostSample* sample);
  HostSample* Take(bool wrapper) REQUIRES(poolMutex);

  // Bound of each pool: samples lent out at once beyond it are refused.
  static constexpr size_t kPoolBound = 64;

  AnnotatedMutex poolMutex;
  std::vector<std::unique_ptr<HostSample>> samples GUARDED_BY(poolMutex);
  std::vector<HostSample*> freeWrappers GUARDED_BY(poolMutex);
  std::vector<HostSample*> freeOwned GUARDED_BY(poolMutex);
  ALLOCATOR_PROPERTIES properties GUARDED_BY(poolMutex){};
  bool committed GUARDED_BY(poolMutex) = false;
  size_t wrappersOut GUARDED_BY(poolMutex) = 0;
  size_t ownedOut GUARDED_BY(poolMutex) = 0;
  LONG minimumBuffer GUARDED_BY(poolMutex) = 0;
};

class HostFilter;

// What the element learns of each sample the hosted filter delivers.
class HostSink {
 public:
  virtual ~HostSink() = default;
  // Streaming thread, inside the hosted filter's Receive.
  virtual HRESULT OnSample(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) = 0;
  virtual void OnEndOfStream() = 0;
};

class HostOutputPin final : public OutputPinBase {
 public:
  HostOutputPin(HostFilter* filter, CriticalSectionLock* filterLock);
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override;
  HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) override;
  // The host's own allocator first, so that the samples the element makes
  // are the allocator's; the base negotiation if the peer refuses it.
  HRESULT NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) REQUIRES(pinLock) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;

 private:
  HostFilter* const host;
};

class HostInputPin final : public InputPinBase {
 public:
  HostInputPin(HostFilter* filter, CriticalSectionLock* filterLock);
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  HRESULT VerifyStreaming() override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

 private:
  HostFilter* const host;
};

// The host filter: output pin "Out" first, input pin "In" second. The
// output pin offers `allocator`, whose wrappers carry the element's
// buffers; the input pin offers `outputAllocator`, a second one, so that a
// filter that must not write into read-only samples can copy into buffers
// of its own (copy mode) instead of sharing one allocator.
class HostFilter final : public FilterBase {
 public:
  HostFilter(HostAllocator* allocator, HostAllocator* outputAllocator, HostSink* sink);
  ~HostFilter() override;

  LONG PinCount() override;
  FilterPin* PinAt(LONG position) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  // Deactivates both pins, then takes the receive lock, so no sample is in
  // the host input pin when it returns.
  HRESULT STDMETHODCALLTYPE Stop() override;

  HostOutputPin* Output();
  HostInputPin* Input();

  // The type the element streams; the host pins accept it and any other
  // type of the three layouts (an in-stream change).
  HRESULT SetCurrentType(const AM_MEDIA_TYPE& type);
  HRESULT CurrentType(MediaTypeRecord* type);

  CriticalSectionLock filterLock;
  CriticalSectionLock receiveLock;
  ComPtr<HostAllocator> allocator;
  ComPtr<HostAllocator> outputAllocator;
  HostSink* const sink;
  // Whether the allocator is offered read-only: a filter that changes data
  // then takes an allocator of its own and copies (copy mode).
  std::atomic<bool> offerReadOnly{false};

 private:
  // The pin at `position` once both exist.
  FilterPin* PinAtPosition(LONG position) const;

  // Made together by the first PinAt, under filterLock, and kept until the
  // filter goes; `pinsMade` is set once they exist, so that PinAt reads
  // them without the lock from then on.
  std::unique_ptr<HostOutputPin> outputPin;
  std::unique_ptr<HostInputPin> inputPin;
  std::atomic<bool> pinsMade{false};
  CriticalSectionLock typeLock;
  MediaTypeRecord currentType GUARDED_BY(typeLock);
};

// A graph event taken off the graph's queue.
struct HostEvent {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
};

// The hosted filter in its small graph. Not thread-safe by itself: the
// element calls the control methods under its own lock and the streaming
// ones from its streaming thread.
class HostSession {
 public:
  // Creates the hosted filter by CLSID (REGDB_E_CLASSNOTREG when the
  // registry does not know it), the graph and the host filter, and adds
  // both filters to the graph. The hosted filter must have one input and
  // one output pin (VFW_E_NOT_FOUND otherwise).
  static HRESULT Create(const CLSID& clsid, HostSink* sink, std::unique_ptr<HostSession>* out) noexcept;
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Connects host output → filter input and filter output → host input
  // with `type`, while the graph is stopped.
  HRESULT Connect(const AM_MEDIA_TYPE& type, bool readOnly);
  HRESULT Disconnect();
  bool Connected() const { return connected; }
  // Whether both of the hosted filter's pins use the host allocator (no
  // copy inside the filter), as the host pins' own fields said when the
  // connection was made. Calls no pin: logging it changes nothing.
  bool SharesHostAllocator() const { return sharesHostAllocator; }
  // The type of the stream from now on (for the host pins' checks).
  HRESULT SetCurrentType(const AM_MEDIA_TYPE& type);

  // IMediaControl.
  HRESULT Run();
  HRESULT Pause();
  HRESULT Stop();

  // Streaming thread: one sample through the filter; `sample` is a
  // wrapper made by Allocator()->Wrap.
  HRESULT Deliver(IMediaSample* sample);
  HRESULT EndOfStream();
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  // Any thread (GStreamer's flush-start comes from the seeking thread).
  HRESULT BeginFlush();
  HRESULT EndFlush();

  // Takes the next graph event off the queue without waiting; false when
  // there is none. The parameters are freed already.
  bool NextEvent(HostEvent* event);

  // IPictureEventsControl of the filter, or null when it has none.
  IPictureEventsControl* EventsControl() const { return eventsControl.Get(); }
  HostAllocator* Allocator() const { return allocator.Get(); }

 private:
  HostSession() = default;

  ComPtr<IBaseFilter> filter;
  ComPtr<IPictureEventsControl> eventsControl;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<HostAllocator> allocator;
  ComPtr<IBaseFilter> hostFilter;
  HostFilter* host = nullptr;  // the object behind hostFilter
  ComPtr<IPin> filterIn;
  ComPtr<IPin> filterOut;
  bool connected = false;
  bool sharesHostAllocator = false;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string ClsidText(const CLSID& clsid);

// The CLSID whose class key's name (HKEY_CLASSES_ROOT\CLSID\{clsid}, its
// default value) is `name`, compared without regard to case, as
// picture-events play --filter finds a filter. The first of several; false
// when no class has that name.
bool FindClsidByName(const std::string& name, CLSID* out);

// The module file registered for `clsid` (InprocServer32's default value),
// empty when none is.
std::string RegisteredModuleFile(const CLSID& clsid);

}  // namespace gst_host
