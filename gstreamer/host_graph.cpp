/*
 * Runs a DirectShow filter inside a private graph. HostSession creates the filter by CLSID, adds a
 * HostFilter beside it and connects the two in a loop: host output to filter input, filter output
 * to host input. A sample passed to Deliver goes through the filter and comes back in
 * HostInputPin::Receive, which hands it to the HostSink. HostAllocator pools the samples, with
 * memory of their own or wrapped around a caller's buffer, and the last Release brings each back.
 * A session must be created and connected before it is run and fed. The functions at the end look
 * filters up in the registry.
 */
#include "gstreamer/host_graph.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "com/pin_enumeration.h"
#include "embedded_runtime/media_sample_results.h"
#include "gstreamer/video_media_type.h"
#include "picture_events/picture_events_ids.h"
#include "platform/com_api.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"

namespace gst_host {

namespace {

// The host filter's class identifier: reported by IPersist only, never
// registered.
constexpr CLSID CLSID_GstHostFilter = {0x5B0C7A61, 0x2E4D, 0x4F38, {0x9A, 0x41, 0x6C, 0x0E, 0x8D, 0x27, 0xB3, 0x94}};

// Create's handler ends here, so an exception of whatever type leaves it as this one result and
// does not cross the noexcept boundary.
HRESULT CatchAll() noexcept {
  return E_OUTOFMEMORY;
}

}  // namespace

// --- HostSample -------------------------------------------------------------

HRESULT HostSample::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The three interfaces answer with the same pointer, which keeps COM's rule that a query for
  // IUnknown gives one identity.
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
    *out = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG HostSample::AddRef() {
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG HostSample::Release() {
  // Release ordering publishes this thread's writes to the sample; acquire lets the thread that
  // drops the last reference see them before it recycles the sample.
  const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) allocator->Return(this);
  // The local value, not the counter: after Return the sample may already be out again with a new
  // count.
  return left;
}

// Also sets lActual to 0 and drops flags and times, so GetBuffer and Wrap set the length only
// after this call.
void HostSample::ResetProperties() {
  if (hasMediaType) FreeMediaTypeFields(mediaType);
  hasMediaType = false;
  props = AM_SAMPLE2_PROPERTIES{};
  props.cbData = sizeof(AM_SAMPLE2_PROPERTIES);
}

HRESULT HostSample::GetPointer(BYTE** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = data;
  return S_OK;
}

LONG HostSample::GetSize() {
  return size;
}

// A start without a stop yields a stop one unit later and a success code that says so: start
// 400000 gives stop 400001 and VFW_S_NO_STOP_TIME. Without a start, neither output is written.
HRESULT HostSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (start == nullptr || stop == nullptr) return E_POINTER;
  if ((props.dwSampleFlags & AM_SAMPLE_TIMEVALID) == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = props.tStart;
  if ((props.dwSampleFlags & AM_SAMPLE_STOPVALID) != 0) {
    *stop = props.tStop;
    return S_OK;
  }
  *stop = props.tStart + 1;
  return VFW_S_NO_STOP_TIME;
}

HRESULT HostSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  // Both flags go first, so a stop time from an earlier call does not stay valid when only a start
  // is given. A null start leaves the sample without times, whatever `stop` holds.
  props.dwSampleFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
  if (start == nullptr) return S_OK;
  props.tStart = *start;
  props.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
  if (stop != nullptr) {
    props.tStop = *stop;
    props.dwSampleFlags |= AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT HostSample::IsSyncPoint() {
  // S_FALSE is a success code too: callers must compare with S_OK, as SUCCEEDED would hold for
  // both answers. IsPreroll and IsDiscontinuity answer the same way.
  return (props.dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetSyncPoint(BOOL syncPoint) {
  if (syncPoint) {
    props.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_SPLICEPOINT;
  }
  return S_OK;
}

HRESULT HostSample::IsPreroll() {
  return (props.dwSampleFlags & AM_SAMPLE_PREROLL) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetPreroll(BOOL preroll) {
  if (preroll) {
    props.dwSampleFlags |= AM_SAMPLE_PREROLL;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_PREROLL;
  }
  return S_OK;
}

LONG HostSample::GetActualDataLength() {
  return props.lActual;
}

HRESULT HostSample::SetActualDataLength(LONG length) {
  // Bounded by the memory the sample has now, not by what the allocator agreed; zero is a valid
  // length.
  if (length < 0 || length > size) return VFW_E_BUFFER_OVERFLOW;
  props.lActual = length;
  return S_OK;
}

// S_FALSE with a null pointer means that the sample carries no type. Otherwise the caller gets a
// copy of its own and must free both the fields and the block.
HRESULT HostSample::GetMediaType(AM_MEDIA_TYPE** type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (!hasMediaType) return S_FALSE;
  auto* block = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (block == nullptr) return E_OUTOFMEMORY;
  if (FAILED(CopyMediaTypeFields(block, &mediaType))) {
    FreeMediaTypeFields(*block);
    CoTaskMemFree(block);
    return E_OUTOFMEMORY;
  }
  *type = block;
  return S_OK;
}

HRESULT HostSample::SetMediaType(AM_MEDIA_TYPE* type) {
  // The old type and its flag go before the new one is copied: if the copy fails, the sample
  // carries no type rather than a stale one.
  if (hasMediaType) FreeMediaTypeFields(mediaType);
  hasMediaType = false;
  props.pMediaType = nullptr;
  props.dwSampleFlags &= ~AM_SAMPLE_TYPECHANGED;
  if (type == nullptr) return S_OK;
  const HRESULT hr = mediaType.AssignFrom(*type);
  if (FAILED(hr)) return hr;
  hasMediaType = true;
  // Points into the sample itself, so it holds only until the next SetMediaType or
  // ResetProperties.
  props.pMediaType = &mediaType;
  props.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

HRESULT HostSample::IsDiscontinuity() {
  return (props.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 ? S_OK : S_FALSE;
}

HRESULT HostSample::SetDiscontinuity(BOOL discontinuity) {
  if (discontinuity) {
    props.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  } else {
    props.dwSampleFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
  }
  return S_OK;
}

// Media times are not kept: SetMediaTime accepts and drops them, and this answers that none are
// set.
HRESULT HostSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
  static_cast<void>(start);
  static_cast<void>(stop);
  return VFW_E_MEDIA_TIME_NOT_SET;
}

HRESULT HostSample::SetMediaTime(LONGLONG* start, LONGLONG* stop) {
  static_cast<void>(start);
  static_cast<void>(stop);
  return S_OK;
}

HRESULT HostSample::GetProperties(DWORD bytes, BYTE* out) {
  if (out == nullptr) return E_POINTER;
  // Works on a copy, because buffer, size and type live in the sample's own fields and are filled
  // in only for the caller. The type pointer still refers to the sample's record, so it is valid
  // only while the caller holds the sample.
  AM_SAMPLE2_PROPERTIES now = props;
  // A caller with a shorter structure gets the leading part, and cbData says how much. With 16
  // bytes it gets the four leading fields, up to lActual; a larger count is cut to the structure's
  // size.
  now.cbData = std::min<DWORD>(bytes, sizeof(AM_SAMPLE2_PROPERTIES));
  now.pbBuffer = data;
  now.cbBuffer = size;
  now.pMediaType = hasMediaType ? &mediaType : nullptr;
  std::memcpy(out, &now, now.cbData);
  return S_OK;
}

HRESULT HostSample::SetProperties(DWORD bytes, const BYTE* in) {
  if (in == nullptr) return E_POINTER;
  // The four leading fields, 16 bytes, are the least that is accepted, since the length and flags
  // are taken in any case.
  if (bytes < offsetof(AM_SAMPLE2_PROPERTIES, tStart)) return E_INVALIDARG;
  // Starts from the current values, so that fields beyond `bytes` stay as they were: a call with
  // 16 bytes changes flags and length but keeps both times and the stream id.
  AM_SAMPLE2_PROPERTIES given = props;
  std::memcpy(&given, in, std::min<DWORD>(bytes, sizeof(AM_SAMPLE2_PROPERTIES)));
  if (given.lActual < 0 || given.lActual > size) return VFW_E_BUFFER_OVERFLOW;
  // The buffer and the type are the sample's own; only flags, times and
  // length are taken.
  props.dwTypeSpecificFlags = given.dwTypeSpecificFlags;
  // The type-changed bit must agree with hasMediaType, so the caller's bit is masked out and the
  // sample's own kept; SetMediaType is the way to change it.
  props.dwSampleFlags = (given.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) | (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
  props.lActual = given.lActual;
  props.tStart = given.tStart;
  props.tStop = given.tStop;
  props.dwStreamId = given.dwStreamId;
  return S_OK;
}

// --- HostAllocator ----------------------------------------------------------

HostAllocator::HostAllocator() : ComObjectBase(nullptr) {}

// GetBuffer and Wrap take a reference for each sample they give out, so those samples are back
// before the count can fall to zero and `samples` frees them.
HostAllocator::~HostAllocator() = default;

HRESULT HostAllocator::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMemAllocator) return ReturnInterface(static_cast<IMemAllocator*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT HostAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  // A prefix is refused because a sample's data starts at the first byte of its block. The
  // alignment asked for is not refused but answered with 1, so the caller has to read `actual`.
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix != 0) return E_INVALIDARG;
  MutexGuard guard(poolMutex);
  if (committed) return VFW_E_ALREADY_COMMITTED;
  // A sample in use must keep its memory, so the size can change only when all owned samples are
  // back. Wrappers do not count here, as their memory is not the allocator's.
  if (ownedOut != 0) return VFW_E_BUFFERS_OUTSTANDING;
  properties.cBuffers = std::max<LONG>(request->cBuffers, 1);
  properties.cbBuffer = request->cbBuffer;
  properties.cbAlign = 1;
  properties.cbPrefix = 0;
  // Owned samples of the old size are dropped; they are made again at the
  // new size on demand.
  for (HostSample* sample : freeOwned) sample->ownBlock.clear();
  *actual = properties;
  return S_OK;
}

HRESULT HostAllocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  MutexGuard guard(poolMutex);
  *out = properties;
  return S_OK;
}

HRESULT HostAllocator::Commit() {
  MutexGuard guard(poolMutex);
  committed = true;
  return S_OK;
}

// Only stops GetBuffer from giving out more. It neither waits for samples that are out nor frees
// memory, and Wrap does not look at the flag.
HRESULT HostAllocator::Decommit() {
  MutexGuard guard(poolMutex);
  committed = false;
  return S_OK;
}

// Call with poolMutex held. Wrappers and owned samples have separate free lists and counts, and a
// sample keeps its kind for life, so Return can tell where it belongs. The limit is kPoolBound for
// each kind; the agreed cBuffers does not limit the pool.
HostSample* HostAllocator::Take(bool wrapper) {
  std::vector<HostSample*>& pool = wrapper ? freeWrappers : freeOwned;
  size_t& out = wrapper ? wrappersOut : ownedOut;
  HostSample* sample = nullptr;
  if (!pool.empty()) {
    sample = pool.back();
    pool.pop_back();
  } else {
    if (out >= kPoolBound) return nullptr;
    try {
      // Room comes first: with 4 samples made, both free lists get room for 5 before the fifth
      // exists. A failure here leaves the lists' contents and the counts unchanged, and giving a
      // sample back later needs no memory.
      samples.reserve(samples.size() + 1);
      freeWrappers.reserve(samples.size() + 1);
      freeOwned.reserve(samples.size() + 1);
      samples.push_back(std::unique_ptr<HostSample>(new HostSample(this)));
    } catch (...) {
      return nullptr;
    }
    sample = samples.back().get();
    sample->wrapper = wrapper;
  }
  ++out;
  return sample;
}

HRESULT HostAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  static_cast<void>(flags);
  HostSample* sample = nullptr;
  {
    MutexGuard guard(poolMutex);
    if (!committed) return VFW_E_NOT_COMMITTED;
    sample = Take(false);
    // This does not block when the pool is exhausted, with or without AM_GBF_NOWAIT; the flag only
    // chooses the error.
    if (sample == nullptr) return (flags & AM_GBF_NOWAIT) != 0 ? VFW_E_TIMEOUT : E_OUTOFMEMORY;
    // The frame may have grown since the allocator was agreed. With 1000 bytes agreed and a
    // minimum of 1500, the sample gets 1500.
    const LONG bytes = std::max(properties.cbBuffer, minimumBuffer);
    // Memory is assigned only when the size differs; otherwise the block still holds the data of
    // its last use.
    if (sample->ownBlock.size() != static_cast<size_t>(bytes)) {
      try {
        sample->ownBlock.assign(static_cast<size_t>(bytes), 0);
      } catch (...) {
        // Undoes Take, so that the failed request costs neither a sample nor a place under the
        // bound.
        freeOwned.push_back(sample);
        --ownedOut;
        return E_OUTOFMEMORY;
      }
    }
    sample->data = sample->ownBlock.data();
    sample->size = bytes;
  }
  // The sample keeps its allocator alive while it is out.
  AddRef();
  // From here the lock is not needed: the sample is in no free list, and no other thread has a
  // pointer to it until the caller passes it on.
  sample->ResetProperties();
  sample->props.lActual = sample->size;
  if (start != nullptr) sample->SetTime(start, stop);
  sample->references.store(1, std::memory_order_relaxed);
  *out = sample;
  return S_OK;
}

// Does no recycling, only a null check: a sample comes back through its last Release, which calls
// Return.
HRESULT HostAllocator::ReleaseBuffer(IMediaSample* sample) {
  return sample == nullptr ? E_POINTER : S_OK;
}

// The memory stays the caller's and must remain valid until `done` runs, on whichever thread lets
// the last reference go. When Wrap fails, `done` is not called and the caller has to clean up
// itself.
HRESULT HostAllocator::Wrap(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, HostSample** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (data == nullptr || size < 0) return E_INVALIDARG;
  HostSample* sample = nullptr;
  {
    MutexGuard guard(poolMutex);
    sample = Take(true);
    if (sample == nullptr) return E_OUTOFMEMORY;
  }
  AddRef();
  sample->ResetProperties();
  sample->data = data;
  sample->size = size;
  sample->props.lActual = size;
  sample->done = done;
  sample->doneContext = context;
  sample->references.store(1, std::memory_order_relaxed);
  *out = sample;
  return S_OK;
}

void HostAllocator::Return(HostSample* sample) {
  // Callback and context are copied out before the fields are cleared, since they are needed after
  // the sample has been reset.
  const HostSample::DoneCallback done = sample->done;
  void* const context = sample->doneContext;
  sample->done = nullptr;
  sample->doneContext = nullptr;
  sample->ResetProperties();
  if (sample->wrapper) {
    sample->data = nullptr;
    sample->size = 0;
  }
  // The element's buffer goes before the sample is free for the next one.
  if (done != nullptr) done(context);
  {
    // The block ends the lock before the Release below, which may destroy the allocator together
    // with this mutex.
    MutexGuard guard(poolMutex);
    if (sample->wrapper) {
      freeWrappers.push_back(sample);  // reserved in Take: cannot throw
      --wrappersOut;
    } else {
      freeOwned.push_back(sample);
      --ownedOut;
    }
  }
  Release();  // the reference that the sample held while it was out
}

bool HostAllocator::Owns(IMediaSample* sample) {
  MutexGuard guard(poolMutex);
  // Compares addresses only, over both kinds of samples, free or out, so a sample from another
  // allocator is not touched.
  for (const auto& own : samples) {
    if (static_cast<IMediaSample*>(own.get()) == sample) return true;
  }
  return false;
}

void HostAllocator::SetMinimumBufferSize(LONG bytes) {
  MutexGuard guard(poolMutex);
  // Takes effect at the next GetBuffer; samples already out keep their size. A negative value
  // becomes 0, which means no minimum.
  minimumBuffer = std::max<LONG>(bytes, 0);
}

LONG HostAllocator::SamplesMade() {
  MutexGuard guard(poolMutex);
  return static_cast<LONG>(samples.size());
}

// --- Host pins --------------------------------------------------------------

HostOutputPin::HostOutputPin(HostFilter* filter, CriticalSectionLock* filterLock)
    : OutputPinBase(filter, filterLock, u"Out"), host(filter) {}

HRESULT HostOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  return VideoFromMediaType(*type, nullptr) ? S_OK : S_FALSE;
}

// Offers one type, the current one at position 0; position 1 already ends the list. SetCurrentType
// must therefore come before the connection.
HRESULT HostOutputPin::ProposedMediaType(LONG position, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return host->CurrentType(type);
}

HRESULT HostOutputPin::SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) {
  if (candidate == nullptr || request == nullptr) return E_POINTER;
  MediaTypeRecord type;
  HRESULT hr = host->CurrentType(&type);
  if (FAILED(hr)) return hr;
  VideoDescription video;
  VideoFrameLayout layout{};
  if (!VideoFromMediaType(type, &video) || !DescribePackedLayout(video, &layout, nullptr)) return E_FAIL;
  // Raises the input pin's wishes but does not lower them: a request for 1 buffer of 100 bytes
  // becomes 2 of 3000 when a frame takes 3000.
  request->cBuffers = std::max<LONG>(request->cBuffers, 2);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, static_cast<LONG>(layout.frameBytes));
  request->cbAlign = std::max<LONG>(request->cbAlign, 1);
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  hr = candidate->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, and a buffer smaller than one
  // frame is of no use.
  if (actual.cbBuffer < layout.frameBytes) return E_FAIL;
  return S_OK;
}

// Offers the host's allocator before anything else, so that samples wrapped by it come from the
// allocator the filter agreed to. The base class negotiates only if sizing fails or the filter
// refuses. The caller receives a reference of its own.
HRESULT HostOutputPin::NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) {
  if (input == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  ALLOCATOR_PROPERTIES request{};
  // The result may be ignored, because SizeBuffers raises a request of zeros to what a frame
  // needs.
  static_cast<void>(input->GetAllocatorRequirements(&request));
  IMemAllocator* const own = host->allocator.Get();
  if (SUCCEEDED(SizeBuffers(own, &request)) &&
      SUCCEEDED(input->NotifyAllocator(own, host->offerReadOnly ? TRUE : FALSE))) {
    own->AddRef();
    *out = own;
    return S_OK;
  }
  return OutputPinBase::NegotiateAllocator(input, out);
}

HRESULT HostOutputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"Out", out);
}

HRESULT HostOutputPin::Notify(IBaseFilter* sender, Quality quality) {
  // Quality messages are accepted and dropped: the host does not change its pace for them.
  static_cast<void>(quality);
  return sender == nullptr ? E_POINTER : S_OK;
}

HostInputPin::HostInputPin(HostFilter* filter, CriticalSectionLock* filterLock)
    : InputPinBase(filter, filterLock, u"In"), host(filter) {}

HRESULT HostInputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  return VideoFromMediaType(*type, nullptr) ? S_OK : S_FALSE;
}

HRESULT HostInputPin::VerifyStreaming() {
  // Flushing answers S_FALSE, which is not a failure but still not S_OK, so the sample is refused
  // without an error. It is tested first and so wins over the stopped state.
  if (flushing) return S_FALSE;
  if (owningFilter->state == State_Stopped) return VFW_E_WRONG_STATE;
  if (runtimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT HostInputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"In", out);
}

HRESULT HostInputPin::GetAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  // A separate allocator from the one that feeds the filter, for filters that write their output
  // into new samples. An in-place filter can name the host's first allocator for this side
  // instead.
  return ReturnInterface(static_cast<IMemAllocator*>(host->outputAllocator.Get()), reinterpret_cast<void**>(out));
}

HRESULT HostInputPin::Receive(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  // Held through the sink's call, so deliveries reach the sink one at a time and HostFilter::Stop
  // can wait for the one in progress.
  ScopedLock guard(&host->receiveLock);
  const HRESULT hr = InputPinBase::Receive(sample);
  // Compares with S_OK, not FAILED: S_FALSE from a flushing pin must keep the sample from the sink
  // too.
  if (hr != S_OK) return hr;
  return host->sink->OnSample(sample, sampleProps);
}

HRESULT HostInputPin::EndOfStream() {
  // The lock that Receive takes, so the end of stream cannot overtake a sample the sink is still
  // working on. During a flush it is swallowed with success.
  ScopedLock guard(&host->receiveLock);
  if (flushing) return S_OK;
  if (owningFilter->state == State_Stopped) return VFW_E_WRONG_STATE;
  host->sink->OnEndOfStream();
  return S_OK;
}

// --- HostFilter -------------------------------------------------------------

HostFilter::HostFilter(HostAllocator* hostAllocator, HostAllocator* hostOutputAllocator, HostSink* hostSink)
    : FilterBase(nullptr, &filterLock, CLSID_GstHostFilter),
      allocator(hostAllocator),
      outputAllocator(hostOutputAllocator),
      sink(hostSink) {}

HostFilter::~HostFilter() {
  // The pins hold a pointer to this filter and to filterLock, so they go before any member is
  // destroyed.
  inputPin.reset();
  outputPin.reset();
}

LONG HostFilter::PinCount() {
  return 2;
}

FilterPin* HostFilter::PinAt(LONG position) {
  // Once made, the pins stay until the filter goes: every buffer's delivery
  // asks for the output pin without the lock.
  if (pinsMade.load(std::memory_order_acquire)) return PinAtPosition(position);
  ScopedLock guard(&filterLock);
  if (!outputPin) {
    outputPin.reset(new (std::nothrow) HostOutputPin(this, &filterLock));
    inputPin.reset(new (std::nothrow) HostInputPin(this, &filterLock));
    if (!outputPin || !inputPin) {
      outputPin.reset();
      inputPin.reset();
      return nullptr;
    }
    // Set only after both pointers are stored; the release pairs with the acquire above, so a
    // thread that sees true also sees the finished pins.
    pinsMade.store(true, std::memory_order_release);
  }
  return PinAtPosition(position);
}

FilterPin* HostFilter::PinAtPosition(LONG position) const {
  if (position == 0) return outputPin.get();
  if (position == 1) return inputPin.get();
  return nullptr;
}

HRESULT HostFilter::FindPin(LPCWSTR id, IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (id == nullptr) return E_POINTER;
  LONG position = -1;
  if (CompareWideStrings(id, u"Out") == 0) position = 0;
  if (CompareWideStrings(id, u"In") == 0) position = 1;
  if (position < 0) return VFW_E_NOT_FOUND;
  FilterPin* const pin = PinAt(position);
  if (pin == nullptr) return E_OUTOFMEMORY;
  return ReturnInterface(pin->PinInterface(), reinterpret_cast<void**>(out));
}

HRESULT HostFilter::Pause() {
  ScopedLock guard(&filterLock);
  return BasePause();
}

HRESULT HostFilter::Stop() {
  ScopedLock guard(&filterLock);
  if (state == State_Stopped) return S_OK;
  // Set before the pins are deactivated, so a sample or end of stream checked from now on finds
  // the filter stopped.
  state = State_Stopped;
  HRESULT hr = S_OK;
  if (inputPin && inputPin->IsConnected()) hr = inputPin->Deactivate();
  if (outputPin && outputPin->IsConnected()) {
    const HRESULT out = outputPin->Deactivate();
    if (SUCCEEDED(hr)) hr = out;
  }
  ScopedLock receiveGuard(&receiveLock);
  // A connected pin that has no allocator has nothing to decommit, so this one error does not fail
  // the stop.
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

HostOutputPin* HostFilter::Output() {
  return PinAt(0) != nullptr ? outputPin.get() : nullptr;
}

HostInputPin* HostFilter::Input() {
  return PinAt(1) != nullptr ? inputPin.get() : nullptr;
}

HRESULT HostFilter::SetCurrentType(const AM_MEDIA_TYPE& type) {
  ScopedLock guard(&typeLock);
  return currentType.AssignFrom(type);
}

HRESULT HostFilter::CurrentType(MediaTypeRecord* type) {
  ScopedLock guard(&typeLock);
  return type->AssignFrom(currentType);
}

// --- HostSession ------------------------------------------------------------

namespace {

// The filter's only pin of `direction`, or null when it has not exactly one.
ComPtr<IPin> OnlyPin(IBaseFilter* filter, PIN_DIRECTION direction) {
  ComPtr<IPin> found;
  int count = 0;
  ForEachPinWithDirection(filter, [&](IPin* pin, PIN_DIRECTION its) {
    if (its != direction) return;
    ++count;
    found = ComPtr<IPin>(pin);
  });
  // With several matching pins `found` holds the last one seen, so the count decides, not the
  // pointer.
  if (count != 1) return {};
  return found;
}

}  // namespace

HRESULT HostSession::Create(const CLSID& clsid, HostSink* sink, std::unique_ptr<HostSession>* out) noexcept try {
  if (out == nullptr || sink == nullptr) return E_POINTER;
  out->reset();
  // Each early return below destroys the half-built session, whose destructor checks which parts
  // exist. `out` stays empty until everything has succeeded.
  std::unique_ptr<HostSession> session(new HostSession());
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, session->filter.ReceiveVoid());
  if (FAILED(hr)) return hr;
  if (FAILED(session->filter->QueryInterface(IID_IPictureEventsControl, session->eventsControl.ReceiveVoid()))) {
    // This interface is optional: a filter without it is hosted all the same, with a null
    // eventsControl.
    session->eventsControl.Reset();
  }
  session->filterIn = OnlyPin(session->filter.Get(), PINDIR_INPUT);
  session->filterOut = OnlyPin(session->filter.Get(), PINDIR_OUTPUT);
  if (!session->filterIn || !session->filterOut) return VFW_E_NOT_FOUND;

  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        session->graph.ReceiveVoid());
  if (FAILED(hr)) return hr;
  hr = session->graph->QueryInterface(IID_IMediaControl, session->control.ReceiveVoid());
  if (FAILED(hr)) return hr;
  hr = session->graph->QueryInterface(IID_IMediaEvent, session->events.ReceiveVoid());
  if (FAILED(hr)) return hr;
  // No clock: GStreamer's sinks keep time; the hosted filter streams as
  // fast as its samples come.
  ComPtr<IMediaFilter> graphFilter;
  if (SUCCEEDED(session->graph->QueryInterface(IID_IMediaFilter, graphFilter.ReceiveVoid())) && graphFilter) {
    static_cast<void>(graphFilter->SetSyncSource(nullptr));
  }

  auto* hostAllocator = new (std::nothrow) HostAllocator();
  if (hostAllocator == nullptr) return E_OUTOFMEMORY;
  session->allocator = ComPtr<HostAllocator>(hostAllocator);
  auto* outputAllocator = new (std::nothrow) HostAllocator();
  if (outputAllocator == nullptr) return E_OUTOFMEMORY;
  // Held here so that the allocator is freed if making the host filter fails.
  const ComPtr<HostAllocator> outputAllocatorHeld(outputAllocator);
  auto* host = new (std::nothrow) HostFilter(hostAllocator, outputAllocator, sink);
  if (host == nullptr) return E_OUTOFMEMORY;
  session->hostFilter = ComPtr<IBaseFilter>(host->BaseFilterInterface());
  // A plain pointer for access to the host's own methods; the reference in hostFilter keeps the
  // object alive.
  session->host = host;
  // Makes both pins now, as the methods below use Output() and Input() without a null check.
  if (host->Output() == nullptr) return E_OUTOFMEMORY;

  hr = session->graph->AddFilter(session->hostFilter.Get(), u"GStreamer host");
  if (FAILED(hr)) return hr;
  hr = session->graph->AddFilter(session->filter.Get(), u"Hosted filter");
  if (FAILED(hr)) return hr;
  *out = std::move(session);
  return S_OK;
} catch (...) {
  return CatchAll();
}

HostSession::~HostSession() {
  // Stopped first, because DirectShow pins refuse to disconnect while their filter is active; only
  // then are the connections undone and the filters removed.
  if (control) static_cast<void>(control->Stop());
  static_cast<void>(Disconnect());
  if (graph) {
    if (filter) static_cast<void>(graph->RemoveFilter(filter.Get()));
    if (hostFilter) static_cast<void>(graph->RemoveFilter(hostFilter.Get()));
  }
}

HRESULT HostSession::Connect(const AM_MEDIA_TYPE& type, bool readOnly) {
  // This flag and the current type are read by the host's output pin during ConnectDirect, so both
  // must be set before it.
  host->offerReadOnly = readOnly;
  HRESULT hr = SetCurrentType(type);
  if (FAILED(hr)) return hr;
  hr = graph->ConnectDirect(host->Output(), filterIn.Get(), &type);
  if (FAILED(hr)) return hr;
  // The null type leaves the choice to the two pins, since the filter's output type may differ
  // from its input type.
  hr = graph->ConnectDirect(filterOut.Get(), host->Input(), nullptr);
  if (FAILED(hr)) {
    // Undoes the input side, which is already connected, so that a failed Connect does not leave
    // half a loop behind.
    static_cast<void>(Disconnect());
    return hr;
  }
  connected = true;
  // The host pins hold what the filter's pins agreed with them: reading
  // their fields asks the filter nothing (its GetAllocator would make the
  // in-place filter take the downstream allocator and so copy).
  IMemAllocator* const own = static_cast<IMemAllocator*>(allocator.Get());
  // True only if both connections use the allocator that wraps the caller's buffers. A filter that
  // copies into samples of another allocator gives false.
  sharesHostAllocator = host->Output()->allocator.Get() == own && host->Input()->allocator.Get() == own;
  return S_OK;
}

HRESULT HostSession::Disconnect() {
  if (!graph) return S_OK;
  connected = false;
  sharesHostAllocator = false;
  // The graph's Disconnect breaks just the pin it is given, so each connection is undone from both
  // ends. Results are dropped because a pin may not be connected, which also lets the destructor
  // call this in any state.
  if (filterOut) static_cast<void>(graph->Disconnect(filterOut.Get()));
  if (host != nullptr) static_cast<void>(graph->Disconnect(host->Input()));
  if (filterIn) static_cast<void>(graph->Disconnect(filterIn.Get()));
  if (host != nullptr) static_cast<void>(graph->Disconnect(host->Output()));
  return S_OK;
}

HRESULT HostSession::SetCurrentType(const AM_MEDIA_TYPE& type) {
  VideoDescription video;
  VideoFrameLayout layout{};
  if (VideoFromMediaType(type, &video) && DescribePackedLayout(video, &layout, nullptr)) {
    // Lets the filter's next GetBuffer hold a frame of the new type without a new allocator
    // agreement. A type that cannot be described leaves the minimum as it was.
    host->outputAllocator->SetMinimumBufferSize(static_cast<LONG>(layout.frameBytes));
  }
  return host->SetCurrentType(type);
}

HRESULT HostSession::Run() {
  // The graph may answer S_FALSE while its filters are still changing state; that is passed on
  // unchanged, here and in Pause.
  return control->Run();
}

HRESULT HostSession::Pause() {
  return control->Pause();
}

HRESULT HostSession::Stop() {
  return control->Stop();
}

HRESULT HostSession::Deliver(IMediaSample* sample) {
  // The filter may deliver its result before this returns, so OnSample can run inside this call on
  // the same thread. A caller must not hold a lock that OnSample takes.
  return host->Output()->DeliverSample(sample);
}

HRESULT HostSession::EndOfStream() {
  return host->Output()->SendEndOfStream();
}

HRESULT HostSession::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return host->Output()->SendNewSegment(start, stop, rate);
}

HRESULT HostSession::BeginFlush() {
  return host->Output()->SendBeginFlush();
}

HRESULT HostSession::EndFlush() {
  return host->Output()->SendEndFlush();
}

bool HostSession::NextEvent(HostEvent* event) {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
  // With a timeout of 0 this does not wait: an empty queue gives false, so a caller can loop until
  // then.
  if (events->GetEvent(&code, &param1, &param2, 0) != S_OK) return false;
  event->code = code;
  event->param1 = param1;
  event->param2 = param2;
  // Frees what the parameters may refer to, so the copies in `event` are usable as plain numbers
  // only, not as strings or interfaces.
  static_cast<void>(events->FreeEventParams(code, param1, param2));
  return true;
}

std::string ClsidText(const CLSID& clsid) {
  // The text takes 38 characters with braces and hyphens, 39 with the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1],
                clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  return text;
}

namespace {

// The key's default value as text; empty when it has none.
std::string DefaultText(HKEY parent, const std::string& path) {
  const platform::RegistryKey opened = platform::RegistryKey::OpenForReading(parent, path.c_str());
  if (!opened) return std::string();
  char buffer[4096];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  // The null name asks for the default value. One longer than the buffer fails the call and so
  // reads as empty, like a missing value or one of another type.
  if (RegQueryValueExA(opened.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || size == 0 || size > sizeof buffer) {
    return std::string();
  }
  // A stored string may lack its terminator. "abc" with one has size 4 and without has size 3;
  // both give three characters.
  return std::string(buffer, buffer[size - 1] == '\0' ? size - 1 : size);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for the negative values that bytes above 127 have
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Walks the subkeys of CLSID and takes the first whose default text matches, so among equal names
// the enumeration order decides. `out` is written only on a match.
bool FindClsidByName(const std::string& name, CLSID* out) {
  if (out == nullptr || name.empty()) return false;
  const platform::RegistryKey classes = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, "CLSID");
  if (!classes) return false;
  for (DWORD index = 0;; ++index) {
    char subkey[64];
    // Set anew on each pass, because the call overwrites it with the length of the name it found.
    DWORD length = sizeof subkey;
    const LONG result = RegEnumKeyExA(classes.Get(), index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) continue;  // no CLSID is that long
    // Reached at the end of the list and on any other error alike: both count as not found.
    if (result != ERROR_SUCCESS) return false;
    CLSID clsid{};
    if (!PlatformGuidFromString(subkey, &clsid)) continue;
    if (SameNameIgnoringCase(DefaultText(classes.Get(), subkey), name)) {
      *out = clsid;
      return true;
    }
  }
}

std::string RegisteredModuleFile(const CLSID& clsid) {
  // Gives the default value of the class's in-process server key as stored, or an empty string if
  // the class has none.
  return DefaultText(HKEY_CLASSES_ROOT, "CLSID\\" + ClsidText(clsid) + "\\InprocServer32");
}

}  // namespace gst_host
