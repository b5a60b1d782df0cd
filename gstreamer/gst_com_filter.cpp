// The GStreamer plugin "qirofilters": the elements `pictureevents` (the
// picture events filter) and `comfilter` (any registered filter with one
// input and one output pin, chosen by its CLSID), both in-place
// GstBaseTransforms. Each element hosts its filter as an application does
// (host_session.h); this file holds the GLib side only.
// The elements' state and lease pool, and their caps, are in files of
// their own (gst_com_filter.h).
#include "gst_com_filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "embedded_runtime/embedded_runtime.h"
#include "gstreamer/host_registry.h"
#include "gstreamer/host_sample.h"
#include "gstreamer/host_session.h"
#include "gstreamer/video_media_type.h"
#include "hresult_names/hresult_names.h"
#include "picture_events/picture_events_ids.h"
#include "platform/com_api.h"
#include "platform/diagnostics.h"
#include "platform/file_trust.h"
#include "platform/guid_text.h"
#include "platform/registry_api.h"
#include "registry_location/registry_location.h"

// One debug category for each element; a log line of an element goes to
// its own (CategoryOf finds it from the element's class).
GST_DEBUG_CATEGORY_STATIC(pictureevents_debug);
GST_DEBUG_CATEGORY_STATIC(comfilter_debug);

using gst_host::HostEvent;
using gst_host::HostSample;
using gst_host::HostSession;
using gst_host::VideoDescription;

using gst_plugin::BufferLease;
using gst_plugin::CategoryOf;
using gst_plugin::DescribeCaps;
using gst_plugin::ElementState;
using gst_plugin::kSinkTemplate;
using gst_plugin::kSrcTemplate;
using gst_plugin::Outcome;

namespace {

// The fixed element's CLSID in the registry form, from the filter's own ids.
const char* PictureEventsClsidText() {
  static const std::string kText = platform::GuidText(CLSID_PictureEventsFilter);
  return kText.c_str();
}
constexpr char kAuthor[] = "The QIRO project maintainers";

// The registry file of the process. The platform layer reads
// PICTURE_EVENTS_REGISTRY at its first registry call and keeps that file for
// the life of the process: once it is set (by whoever set it first), every
// element uses that file, and an element whose `registry` names another one
// cannot start.
struct ProcessRegistry {
  PlainLock registryLock;
  std::string path GUARDED_BY(registryLock);
  const char* source GUARDED_BY(registryLock) = "";
  bool comReady GUARDED_BY(registryLock) = false;
};

ProcessRegistry& TheProcessRegistry() {
  static ProcessRegistry* const kRegistry = new ProcessRegistry();
  return *kRegistry;
}

// Whether two paths name one file: the same text, or the same file on disk.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A relative path from the registry property, made absolute against the
// current folder now, so that the process's registry does not move when the
// application changes its folder later.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

// The outcome of setting up the process for an element: the registry file
// in use, or why there is none.
struct RegistrySetup {
  bool ok = false;
  std::string path;
  std::string error;
};

// Chooses the process's registry file (the element's `wanted` one, if the
// process has none yet), then the COM runtime. Creates no file or folder: a
// missing registry file is a registry with nothing in it.
RegistrySetup SetUpProcess(const std::string& given) {
  const std::string wanted = AbsolutePath(given);
  ProcessRegistry& registry = TheProcessRegistry();
  ScopedPlainLock guard(registry.registryLock);
  RegistrySetup setup;
  if (registry.path.empty()) {
    registry_location::Choice choice;
    std::string why;
    if (!registry_location::FindRegistryFile("", choice, why)) {
      if (wanted.empty()) {
        setup.error = std::string(
                          "no registry file: neither HOME nor XDG_STATE_HOME names a directory; set the "
                          "element's registry property or ") +
                      registry_location::kRegistryVariable + " to the registry file";
        return setup;
      }
      choice = {wanted, registry_location::Source::kOption};
    }
    if (choice.source == registry_location::Source::kEnvironment) {
      // Set before any element started: the process may have opened it.
      registry.source = registry_location::kRegistryVariable;
    } else {
      if (!wanted.empty()) choice = {wanted, registry_location::Source::kOption};
      if (!registry_location::UseRegistryFile(choice, setup.error)) return setup;
      registry.source = wanted.empty() ? "the XDG state directory" : "the registry property";
    }
    registry.path = choice.path;
  }
  if (!wanted.empty() && !SameFile(wanted, registry.path)) {
    setup.error = "the registry property names \"" + wanted + "\", but this process already uses the registry file \"" +
                  registry.path + "\" (from " + registry.source +
                  "); a process has one registry: leave the property unset or name that file";
    return setup;
  }
  if (!registry.comReady) {
    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
      setup.error = "CoInitialize failed: " + hresult_names::Text(hr);
      return setup;
    }
    if (!EmbeddedRuntimeRegistered()) {
      setup.error = "the embedded DirectShow runtime did not register its classes";
      return setup;
    }
    registry.comReady = true;
  }
  setup.ok = true;
  setup.path = registry.path;
  return setup;
}

// Adds one to a counter that only the calling (streaming) thread changes.
void Count(std::atomic<guint64>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// --- The GObject types ------------------------------------------------------

enum {
  kPropNone,
  kPropClsid,
  kPropEvents,
  kPropForceCopy,
  kPropRegistry,
  kPropPackedCopies,
  kPropBuffers,
  kPropPictureEvents,
  kPropFilterCopies,
  kPropLeases
};

GType gst_com_filter_get_type();
GType gst_picture_events_get_type();

namespace {

// The element whose call into the platform layer is under way on this
// thread, so that the platform's diagnostics reach its debug category; the
// lines are kept for its error message too.
struct DiagnosticScope {
  GstElement* element = nullptr;
  std::string lines;
};
thread_local DiagnosticScope* currentScope = nullptr;

class DiagnosticsOf {
 public:
  explicit DiagnosticsOf(GstElement* element) : previous(currentScope) {
    scope.element = element;
    currentScope = &scope;
  }
  ~DiagnosticsOf() { currentScope = previous; }
  DiagnosticsOf(const DiagnosticsOf&) = delete;
  DiagnosticsOf& operator=(const DiagnosticsOf&) = delete;
  // "" or "; " and the lines, for an error's details.
  std::string Details() const { return scope.lines.empty() ? std::string() : "; " + scope.lines; }

 private:
  DiagnosticScope scope;
  DiagnosticScope* const previous;
};

void OnPlatformDiagnostic(const char* line, void* context) {
  static_cast<void>(context);
  DiagnosticScope* const scope = currentScope;
  if (scope == nullptr) {
    GST_CAT_WARNING(comfilter_debug, "%s", line);
    return;
  }
  GST_CAT_WARNING_OBJECT(CategoryOf(scope->element), scope->element, "%s", line);
  if (!scope->lines.empty()) scope->lines += "; ";
  scope->lines += line;
}

// Used to chain up by hand. Peeking takes no reference, which is enough here because the base
// class stays loaded while a class derived from it has an instance.
GstBaseTransformClass* ParentClass(gpointer self) {
  // Both element types derive straight from GstBaseTransform.
  return GST_BASE_TRANSFORM_CLASS(g_type_class_peek(GST_TYPE_BASE_TRANSFORM));
  static_cast<void>(self);
}

ElementState* StateOf(gpointer self) {
  return GST_COM_FILTER(self)->state;
}

// Switches the filter's events to the property's value (control thread).
void ApplyEvents(GstComFilter* self, HostSession* session) {
  IPictureEventsControl* const control = session->EventsControl();
  const bool on = self->state->eventsOn.load();
  if (control == nullptr) {
    if (on) GST_WARNING_OBJECT(self, "events=true but the filter has no IPictureEventsControl");
    return;
  }
  const HRESULT hr = on ? control->EnableEvents() : control->DisableEvents();
  GST_DEBUG_OBJECT(self, "%s: %s", on ? "EnableEvents" : "DisableEvents", hresult_names::Text(hr).c_str());
}

// Brings the graph to the element's wanted state once the pins are
// connected. Control lock held.
HRESULT ApplyWantedState(GstComFilter* self, HostSession* session, GstState wanted) {
  HRESULT hr = S_OK;
  if (wanted == GST_STATE_PLAYING) {
    hr = session->Run();
  } else if (wanted == GST_STATE_PAUSED) {
    hr = session->Pause();
  } else {
    hr = session->Stop();
  }
  GST_INFO_OBJECT(self, "graph to %s: %s", gst_element_state_get_name(wanted), hresult_names::Text(hr).c_str());
  return hr;
}

gboolean SetCaps(GstBaseTransform* base, GstCaps* incaps, GstCaps* outcaps) {
  auto* self = GST_COM_FILTER(base);
  ElementState* const state = self->state;
  static_cast<void>(outcaps);
  GstVideoInfo info;
  VideoDescription video;
  VideoFrameLayout layout{};
  if (!DescribeCaps(self, incaps, &info, &video, &layout)) return FALSE;
  MediaTypeRecord type;
  if (FAILED(gst_host::MediaTypeFromVideo(video, &type))) {
    GST_WARNING_OBJECT(self, "no media type for caps %" GST_PTR_FORMAT, static_cast<void*>(incaps));
    return FALSE;
  }
  ScopedPlainLock guard(state->controlLock);
  HostSession* const session = state->session.get();
  if (session == nullptr) {
    GST_WARNING_OBJECT(self, "caps before the filter was created");
    return FALSE;
  }
  if (!session->Connected()) {
    const HRESULT hr = session->Connect(type, state->forceCopy.load());
    if (FAILED(hr)) {
      GST_WARNING_OBJECT(self, "the filter refused caps %" GST_PTR_FORMAT " (connecting: %s)",
                         static_cast<void*>(incaps), hresult_names::Text(hr).c_str());
      return FALSE;
    }
    GST_INFO_OBJECT(self, "connected with %" GST_PTR_FORMAT "; host allocator shared: %s", static_cast<void*>(incaps),
                    session->SharesHostAllocator() ? "yes" : "no (copy mode)");
    if (FAILED(ApplyWantedState(self, session, state->wanted))) return FALSE;
  } else if (!state->haveCaps || !gst_video_info_is_equal(&info, &state->info)) {
    // Renegotiation while streaming: the next sample carries the new type.
    if (FAILED(state->pendingType.AssignFrom(type)) || FAILED(session->SetCurrentType(type))) return FALSE;
    state->typePending = true;
    GST_INFO_OBJECT(self, "caps change to %" GST_PTR_FORMAT ": an in-stream type change with the next sample",
                    static_cast<void*>(incaps));
  }
  state->info = info;
  state->video = video;
  state->layout = layout;
  state->haveCaps = true;
  return TRUE;
}

// Whether the buffer's planes lie exactly as the packed layout says, so
// that the mapped buffer can be lent as it is. `meta` is the buffer's
// GstVideoMeta or null, looked up once for this and BytesNeeded.
bool IsPacked(ElementState* state, GstBuffer* buffer, const GstVideoMeta* meta) {
  const VideoFrameLayout& packed = state->layout;
  for (int plane = 0; plane < packed.planes; ++plane) {
    const gsize offset = meta != nullptr ? meta->offset[plane] : GST_VIDEO_INFO_PLANE_OFFSET(&state->info, plane);
    const gint stride = meta != nullptr ? meta->stride[plane] : GST_VIDEO_INFO_PLANE_STRIDE(&state->info, plane);
    if (static_cast<int64_t>(offset) != packed.plane[plane].offset || stride != packed.plane[plane].rowBytes)
      return false;
  }
  return gst_buffer_get_size(buffer) >= static_cast<gsize>(packed.frameBytes);
}

// The bytes a buffer must hold for a frame of the negotiated caps: the
// caps' own layout, or the planes its GstVideoMeta `meta` describes.
gsize BytesNeeded(ElementState* state, const GstVideoMeta* meta) {
  if (meta == nullptr) return GST_VIDEO_INFO_SIZE(&state->info);
  const VideoFrameLayout& packed = state->layout;
  gsize needed = 0;
  for (int plane = 0; plane < packed.planes && plane < static_cast<int>(meta->n_planes); ++plane) {
    if (packed.plane[plane].rows <= 0 || meta->stride[plane] <= 0) continue;
    const gsize end = meta->offset[plane] + static_cast<gsize>(meta->stride[plane]) * (packed.plane[plane].rows - 1) +
                      static_cast<gsize>(packed.plane[plane].rowBytes);
    needed = std::max(needed, end);
  }
  return needed;
}

// Copies between a (strided) video frame and the packed block, either way.
bool CopyFrame(ElementState* state, GstBuffer* buffer, BYTE* packedBlock, bool toPacked) {
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &state->info, buffer, toPacked ? GST_MAP_READ : GST_MAP_WRITE)) return false;
  const VideoFrameLayout& packed = state->layout;
  for (int plane = 0; plane < packed.planes; ++plane) {
    auto* planeData = static_cast<BYTE*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int64_t row = 0; row < packed.plane[plane].rows; ++row) {
      BYTE* strided = planeData + row * stride;
      BYTE* flat = packedBlock + packed.plane[plane].offset + row * packed.plane[plane].rowBytes;
      if (toPacked) {
        std::memcpy(flat, strided, static_cast<size_t>(packed.plane[plane].rowBytes));
      } else {
        std::memcpy(strided, flat, static_cast<size_t>(packed.plane[plane].rowBytes));
      }
    }
  }
  gst_video_frame_unmap(&frame);
  return true;
}

// The times of the buffer a picture event belongs to.
struct BufferTimes {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  GstClockTime runningTime = GST_CLOCK_TIME_NONE;
  GstClockTime streamTime = GST_CLOCK_TIME_NONE;
};

BufferTimes TimesOf(GstBaseTransform* base, GstBuffer* buffer) {
  BufferTimes times;
  times.pts = GST_BUFFER_PTS(buffer);
  times.duration = GST_BUFFER_DURATION(buffer);
  if (GST_CLOCK_TIME_IS_VALID(times.pts) && base->segment.format == GST_FORMAT_TIME) {
    times.runningTime = gst_segment_to_running_time(&base->segment, GST_FORMAT_TIME, times.pts);
    times.streamTime = gst_segment_to_stream_time(&base->segment, GST_FORMAT_TIME, times.pts);
  }
  return times;
}

// A 64-bit field, handed to the structure as a value made here: the
// variadic setter would look the type up again to collect and free it.
void SetUint64Field(GstStructure* s, GQuark field, guint64 value) {
  GValue held = G_VALUE_INIT;
  g_value_init(&held, G_TYPE_UINT64);
  g_value_set_uint64(&held, value);
  gst_structure_id_take_value(s, field, &held);
}

// A time field only when it holds a time: GST_CLOCK_TIME_NONE is left out.
void SetTimeField(GstStructure* s, GQuark field, GstClockTime value) {
  if (GST_CLOCK_TIME_IS_VALID(value)) SetUint64Field(s, field, static_cast<guint64>(value));
}

// Takes every queued graph event: picture events become element messages
// for `buffer` (null: none, times unknown); an abort becomes an error; comfilter posts any other event
// as a "graph-event" message. FALSE after an abort.
bool DrainEvents(GstComFilter* self, HostSession* session, GstBuffer* buffer, guint64 frame) {
  ElementState* const state = self->state;
  bool ok = true;
  HostEvent event;
  // The buffer's times only once a picture event needs them: with events
  // off nothing comes, and the segment's sums are left undone.
  std::optional<BufferTimes> known;
  while (session->NextEvent(&event)) {
    if (event.code == EC_PICTURE_EVENT) {
      if (!known) known = buffer != nullptr ? TimesOf(GST_BASE_TRANSFORM(self), buffer) : BufferTimes{};
      const BufferTimes& times = *known;
      Count(state->pictureEvents);
      // By quark: the names are looked up once, not under GLib's global
      // quark lock for every message. pts and frame first, as they have
      // always been.
      static const GQuark kName = g_quark_from_static_string("picture-event");
      static const GQuark kPtsField = g_quark_from_static_string("pts");
      static const GQuark kFrameField = g_quark_from_static_string("frame");
      static const GQuark kRunningTimeField = g_quark_from_static_string("running-time");
      static const GQuark kStreamTimeField = g_quark_from_static_string("stream-time");
      static const GQuark kDurationField = g_quark_from_static_string("duration");
      GstStructure* s = gst_structure_new_id_empty(kName);
      SetTimeField(s, kPtsField, times.pts);
      SetUint64Field(s, kFrameField, frame);
      SetTimeField(s, kRunningTimeField, times.runningTime);
      SetTimeField(s, kStreamTimeField, times.streamTime);
      SetTimeField(s, kDurationField, times.duration);
      gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    } else if (event.code == EC_ERRORABORT) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The hosted filter aborted the stream."),
                        ("EC_ERRORABORT, HRESULT %s", hresult_names::Text(static_cast<HRESULT>(event.param1)).c_str()));
      ok = false;
    } else if (!GST_COM_FILTER_GET_CLASS(self)->fixedFilter) {
      GST_DEBUG_OBJECT(self, "graph event 0x%x (%ld, %ld)", static_cast<unsigned>(event.code),
                       static_cast<long>(event.param1), static_cast<long>(event.param2));
      GstStructure* s = gst_structure_new("graph-event", "code", G_TYPE_INT, static_cast<gint>(event.code), "param1",
                                          G_TYPE_INT64, static_cast<gint64>(event.param1), "param2", G_TYPE_INT64,
                                          static_cast<gint64>(event.param2), "frame", G_TYPE_UINT64, frame, nullptr);
      gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    } else {
      GST_DEBUG_OBJECT(self, "graph event 0x%x (%ld, %ld)", static_cast<unsigned>(event.code),
                       static_cast<long>(event.param1), static_cast<long>(event.param2));
    }
  }
  return ok;
}

// GStreamer counts nanoseconds, REFERENCE_TIME counts units of 100 ns: 40 ms is 40000000 and
// becomes 400000. The remainder is cut off. GST_CLOCK_TIME_NONE is not recognised and would come
// out as an ordinary large positive time, so a time that may be unset has to be tested first.
constexpr REFERENCE_TIME ToReferenceTime(GstClockTime t) {
  return static_cast<REFERENCE_TIME>(t / 100);
}

GstFlowReturn TransformIp(GstBaseTransform* base, GstBuffer* buffer) {
  auto* self = GST_COM_FILTER(base);
  ElementState* const state = self->state;
  HostSession* const session = state->streamSession.load(std::memory_order_acquire);
  if (session == nullptr || !state->haveCaps) return GST_FLOW_NOT_NEGOTIATED;
  const guint64 frame = state->frame.load(std::memory_order_relaxed);
  state->frame.store(frame + 1, std::memory_order_relaxed);
  Count(state->buffers);
  const gsize size = gst_buffer_get_size(buffer);
  const GstVideoMeta* const meta = gst_buffer_get_video_meta(buffer);
  const gsize needed = BytesNeeded(state, meta);
  if (size < needed) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("A buffer is shorter than a frame of the negotiated caps."),
                      ("buffer %" G_GUINT64_FORMAT ": %" G_GSIZE_FORMAT
                       " bytes, but a %dx%d %s frame takes %" G_GSIZE_FORMAT " bytes",
                       frame, size, GST_VIDEO_INFO_WIDTH(&state->info), GST_VIDEO_INFO_HEIGHT(&state->info),
                       GST_VIDEO_INFO_NAME(&state->info), needed));
    return GST_FLOW_ERROR;
  }

  BufferLease* const lease = state->TakeLease();
  if (lease == nullptr) return GST_FLOW_ERROR;
  const bool packed = IsPacked(state, buffer, meta);
  const LONG frameBytes = static_cast<LONG>(state->layout.frameBytes);
  BYTE* data = nullptr;
  if (packed) {
    if (!gst_buffer_map(buffer, &lease->map, state->writesBuffers ? GST_MAP_READWRITE : GST_MAP_READ)) {
      state->ReturnLease(lease);
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Cannot map the buffer."), (nullptr));
      return GST_FLOW_ERROR;
    }
    lease->mapped = true;
    data = lease->map.data;
  } else {
    bool copied = false;
    try {
      lease->packed.resize(static_cast<size_t>(frameBytes));
      copied = CopyFrame(state, buffer, lease->packed.data(), true);
    } catch (const std::bad_alloc&) {
      copied = false;  // no packed copy: the buffer fails like one that cannot be mapped
    }
    if (!copied) {
      state->ReturnLease(lease);
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Cannot copy the buffer into a packed sample."), (nullptr));
      return GST_FLOW_ERROR;
    }
    data = lease->packed.data();
    Count(state->packedCopies);
    const guint64 copies = state->packedCopies.load(std::memory_order_relaxed);
    GST_DEBUG_OBJECT(
        self, "buffer %" G_GUINT64_FORMAT " is not packed: copied into a packed sample (%" G_GUINT64_FORMAT " so far)",
        frame, copies);
  }
  // A mapped buffer must stay alive while the filter holds its sample; this
  // call keeps it so until the sample comes back, and a reference of the
  // lease's own is taken below only if the filter keeps the sample longer.
  // A packed copy needs nothing of the buffer (and the buffer stays
  // writable for the copy back, where there is one).
  if (packed) lease->buffer = buffer;

  HostSample* sample = nullptr;
  // The session keeps the allocator alive until this call returns; a sample
  // the filter keeps longer is made to keep it itself, below.
  HRESULT hr = session->Allocator()->WrapWhileHeld(data, frameBytes, &ElementState::LeaseDone, lease, &sample);
  if (FAILED(hr)) {
    ElementState::LeaseDone(lease);
    state->ReturnLease(lease);
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("No sample for the buffer."), ("%s", hresult_names::Text(hr).c_str()));
    return GST_FLOW_ERROR;
  }
  // LeaseDone empties the lease when the sample's last reference goes; it
  // goes back to the pool below once that has happened.
  {
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
      REFERENCE_TIME start = ToReferenceTime(pts);
      REFERENCE_TIME stop = start + 1;
      if (GST_BUFFER_DURATION_IS_VALID(buffer)) stop = start + ToReferenceTime(GST_BUFFER_DURATION(buffer));
      sample->SetTime(&start, &stop);
    }
    sample->SetDiscontinuity(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) ? TRUE : FALSE);
    sample->SetSyncPoint(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) ? FALSE : TRUE);
    if (state->typePending) {
      sample->SetMediaType(&state->pendingType);
      state->typePending = false;
    }
  }
  // `outcome` is kNone here (the previous buffer's clearing left it so, and
  // nothing writes it while no sample is in flight), so publishing the
  // sample needs no lock; clearing it does, so that a delivery writing into
  // the buffer has finished before the buffer goes on.
  state->deliveredSame.store(nullptr, std::memory_order_relaxed);
  state->current.store(sample, std::memory_order_release);
  hr = session->Deliver(sample);
  Outcome outcome = Outcome::kNone;
  {
    ScopedPlainLock guard(state->deliveryLock);
    state->current.store(nullptr, std::memory_order_relaxed);
    outcome = state->outcome;
    state->outcome = Outcome::kNone;
  }
  // A copy delivered as well says more about the buffer than the sample
  // itself coming back.
  if (outcome == Outcome::kNone && state->deliveredSame.load(std::memory_order_acquire) == sample) {
    outcome = Outcome::kSame;
  }
  if (outcome == Outcome::kCopied) {
    Count(state->filterCopies);
    GST_LOG_OBJECT(self, "buffer %" G_GUINT64_FORMAT ": the filter delivered a copy of its own", frame);
  }
  if (!packed && state->writesBuffers && (outcome == Outcome::kSame || outcome == Outcome::kCopied)) {
    // The filter may have changed the packed copy in place.
    if (!CopyFrame(state, buffer, data, false)) hr = E_FAIL;
  }
  // While this reference is held the lease cannot be emptied, so the
  // buffer's reference for a sample the filter keeps is taken in time.
  // A kept sample's lease goes back to the pool when its last reference
  // goes, on whatever thread (maybe this one, in the Release below, if the
  // filter has let go meanwhile); else the sample is back with that Release.
  const bool kept = sample->HeldElsewhere();
  if (kept) {
    sample->KeepAllocator();
    if (packed) {
      lease->buffer = gst_buffer_ref(buffer);
      lease->ownsBuffer = true;
    }
    lease->kept = true;
  }
  static_cast<void>(sample->Release());
  if (kept) {
    GST_DEBUG_OBJECT(self, "the filter keeps sample %" G_GUINT64_FORMAT " beyond Receive", frame);
  } else if (state->spareLease == nullptr) {
    state->spareLease = lease;
  } else {
    state->ReturnLease(lease);
  }
  const bool eventsOk = DrainEvents(self, session, buffer, frame);
  if (hr == S_FALSE) return GST_FLOW_FLUSHING;
  if (FAILED(hr)) {
    if (eventsOk) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The hosted filter failed a sample."),
                        ("Receive: %s", hresult_names::Text(hr).c_str()));
    }
    return GST_FLOW_ERROR;
  }
  if (!eventsOk) return GST_FLOW_ERROR;
  if (outcome == Outcome::kNone) return GST_BASE_TRANSFORM_FLOW_DROPPED;
  if (outcome == Outcome::kShort) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The hosted filter delivered a sample of the wrong length."), (nullptr));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

gboolean SinkEvent(GstBaseTransform* base, GstEvent* event) {
  auto* self = GST_COM_FILTER(base);
  ElementState* const state = self->state;
  HostSession* const session = state->streamSession.load(std::memory_order_acquire);
  if (session != nullptr && session->Connected()) {
    HRESULT hr = S_OK;
    switch (GST_EVENT_TYPE(event)) {
      case GST_EVENT_FLUSH_START:
        hr = session->BeginFlush();
        GST_DEBUG_OBJECT(self, "BeginFlush: %s", hresult_names::Text(hr).c_str());
        break;
      case GST_EVENT_FLUSH_STOP:
        hr = session->EndFlush();
        GST_DEBUG_OBJECT(self, "EndFlush: %s", hresult_names::Text(hr).c_str());
        break;
      case GST_EVENT_SEGMENT: {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment->format == GST_FORMAT_TIME) {
          const REFERENCE_TIME start = ToReferenceTime(segment->start);
          const REFERENCE_TIME stop =
              GST_CLOCK_TIME_IS_VALID(segment->stop) ? ToReferenceTime(segment->stop) : MAX_REFERENCE_TIME;
          hr = session->NewSegment(start, stop, segment->rate);
          GST_DEBUG_OBJECT(self, "NewSegment: %s", hresult_names::Text(hr).c_str());
        }
        break;
      }
      case GST_EVENT_EOS:
        hr = session->EndOfStream();
        GST_DEBUG_OBJECT(self, "EndOfStream: %s", hresult_names::Text(hr).c_str());
        DrainEvents(self, session, nullptr, state->frame.load());
        break;
      default:
        break;
    }
  }
  return ParentClass(self)->sink_event(base, event);
}

// Why CoCreateInstance (or the pins' check) failed, in words, with every
// file involved named.
void PostHostingError(GstComFilter* self, ElementState* state, const CLSID& clsid, HRESULT hr,
                      const std::string& platformLines) REQUIRES(state->controlLock) {
  const std::string named = state->clsidText == platform::GuidText(clsid)
                                ? state->clsidText
                                : "\"" + state->clsidText + "\" " + platform::GuidText(clsid);
  const std::string registry = "registry file \"" + state->registryPath + "\"";
  const std::string module = gst_host::RegisteredModuleFile(clsid);
  const std::string moduleText = module.empty() ? "no module file registered" : "module file \"" + module + "\"";
  const std::string result = hresult_names::Text(hr);
  if (hr == REGDB_E_CLASSNOTREG) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The filter is not registered."),
                      ("CoCreateInstance %s: %s: the %s does not know it; register its module there first "
                       "(picture-events register), or set the registry property to the file that holds it%s",
                       named.c_str(), result.c_str(), registry.c_str(), platformLines.c_str()));
  } else if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) ||
             hr == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The filter's module cannot be loaded."),
                      ("CoCreateInstance %s: %s: %s (registered in the %s) cannot be loaded; rebuild or register "
                       "it again%s",
                       named.c_str(), result.c_str(), moduleText.c_str(), registry.c_str(), platformLines.c_str()));
  } else if (hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT) || hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED) ||
             hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The registry file cannot be read."),
                      ("CoCreateInstance %s: %s: the %s cannot be read%s", named.c_str(), result.c_str(),
                       registry.c_str(), platformLines.c_str()));
  } else {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot host the filter."),
                      ("%s (%s, %s): %s%s", named.c_str(), moduleText.c_str(), registry.c_str(), result.c_str(),
                       platformLines.c_str()));
  }
}

// Creates the hosted filter named by clsid (a CLSID or a registered
// friendly name) in a session of its own. Posts the error and returns false
// when it cannot. Control lock held.
bool HostTheFilter(GstComFilter* self, ElementState* state) REQUIRES(state->controlLock) {
  state->clsidChanged = false;
  struct stat info;
  if (stat(state->registryPath.c_str(), &info) != 0) {
    // Nothing is created for a pipeline that fails: no file, no folder.
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The filter is not registered."),
                      ("%s: the registry file \"%s\" does not exist (%s): nothing is registered; register the module "
                       "into it (picture-events register), or set the registry property to the file that holds it",
                       state->clsidText.c_str(), state->registryPath.c_str(), std::strerror(errno)));
    return false;
  }
  const DiagnosticsOf diagnostics(GST_ELEMENT(self));
  CLSID clsid{};
  if (!PlatformGuidFromTypedString(state->clsidText.c_str(), &clsid) &&
      !gst_host::FindClsidByName(state->clsidText, &clsid)) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("No filter of that CLSID or name."),
                      ("clsid \"%s\" is neither a CLSID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}) nor the name of a "
                       "filter registered in the registry file \"%s\" (picture-events filters lists them)%s",
                       state->clsidText.c_str(), state->registryPath.c_str(), diagnostics.Details().c_str()));
    return false;
  }
  std::unique_ptr<HostSession> made;
  const HRESULT hr = HostSession::Create(clsid, state, &made);
  if (FAILED(hr)) {
    PostHostingError(self, state, clsid, hr, diagnostics.Details());
    return false;
  }
  state->session = std::move(made);
  ApplyEvents(self, state->session.get());
  GST_INFO_OBJECT(self, "hosting %s (%s) from the registry file %s", state->clsidText.c_str(),
                  platform::GuidText(clsid).c_str(), state->registryPath.c_str());
  return true;
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  auto* self = GST_COM_FILTER(element);
  ElementState* const state = self->state;
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
      std::string wanted;
      {
        ScopedPlainLock guard(state->controlLock);
        wanted = state->registryText;
      }
      const RegistrySetup setup = SetUpProcess(wanted);
      if (!setup.ok) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot set up the registry file and the COM runtime."),
                          ("%s", setup.error.c_str()));
        return GST_STATE_CHANGE_FAILURE;
      }
      // Checked at each start, not once: the file may have changed. Never in
      // plugin_init, where a refusal would blacklist the plugin.
      {
        std::string refusal;
        if (!registry_location::CheckRegistryTrust(
                registry_location::Choice{setup.path, registry_location::Source::kEnvironment},
                std::string("set ") + platform::kSharedRegistryVariable + "=1", refusal)) {
          GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The registry file is not trusted."), ("%s", refusal.c_str()));
          return GST_STATE_CHANGE_FAILURE;
        }
      }
      ScopedPlainLock guard(state->controlLock);
      state->registryPath = setup.path;
      if (!HostTheFilter(self, state)) return GST_STATE_CHANGE_FAILURE;
      state->wanted = GST_STATE_READY;
      break;
    }
    case GST_STATE_CHANGE_READY_TO_PAUSED: {
      ScopedPlainLock guard(state->controlLock);
      if (state->clsidChanged) {
        // clsid was set in READY: the new filter replaces the old one.
        state->session.reset();
        if (!HostTheFilter(self, state)) return GST_STATE_CHANGE_FAILURE;
      }
      state->wanted = GST_STATE_PAUSED;
      state->frame = 0;
      state->haveCaps = false;
      state->typePending = false;
      state->streamSession.store(state->session.get(), std::memory_order_release);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING: {
      ScopedPlainLock guard(state->controlLock);
      state->wanted = GST_STATE_PLAYING;
      if (state->session && state->session->Connected()) ApplyWantedState(self, state->session.get(), state->wanted);
      break;
    }
    default:
      break;
  }

  const GstStateChangeReturn result = GST_ELEMENT_CLASS(ParentClass(self))->change_state(element, transition);
  if (result == GST_STATE_CHANGE_FAILURE) return result;

  switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED: {
      ScopedPlainLock guard(state->controlLock);
      state->wanted = GST_STATE_PAUSED;
      if (state->session && state->session->Connected()) ApplyWantedState(self, state->session.get(), state->wanted);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_READY: {
      // The pads are inactive now: no buffer is inside the filter, so Stop
      // (which waits for the streaming lock) never comes from its Receive.
      ScopedPlainLock guard(state->controlLock);
      state->wanted = GST_STATE_READY;
      state->streamSession.store(nullptr, std::memory_order_release);
      if (state->session) {
        ApplyWantedState(self, state->session.get(), GST_STATE_READY);
        state->session->Disconnect();
      }
      break;
    }
    case GST_STATE_CHANGE_READY_TO_NULL: {
      std::unique_ptr<HostSession> gone;
      {
        ScopedPlainLock guard(state->controlLock);
        state->wanted = GST_STATE_NULL;
        gone = std::move(state->session);
      }
      gone.reset();
      GST_INFO_OBJECT(self, "filter released");
      break;
    }
    default:
      break;
  }
  return result;
}

// Whether a property may change now: the element's state (or the state it
// is going to) is at most `highest`. Otherwise the change is refused with a
// warning on the bus, and the old value stays.
bool MayChangeNow(GstComFilter* self, GParamSpec* pspec, GstState highest) {
  GST_OBJECT_LOCK(self);
  const GstState current = GST_STATE(self);
  const GstState pending = GST_STATE_PENDING(self);
  GST_OBJECT_UNLOCK(self);
  if (current <= highest && pending <= highest) return true;
  GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("The property %s cannot be changed now.", pspec->name),
                      ("%s can be set in the %s state or below; the element is %s: the change is refused", pspec->name,
                       gst_element_state_get_name(highest),
                       gst_element_state_get_name(pending != GST_STATE_VOID_PENDING ? pending : current)));
  return false;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_COM_FILTER(object);
  ElementState* const state = self->state;
  switch (id) {
    case kPropClsid: {
      if (!MayChangeNow(self, pspec, GST_STATE_READY)) break;
      const char* text = g_value_get_string(value);
      ScopedPlainLock guard(state->controlLock);
      const std::string given = text != nullptr ? text : "";
      if (given != state->clsidText && state->session) state->clsidChanged = true;
      state->clsidText = given;
      break;
    }
    case kPropRegistry: {
      // The process's registry opens at NULL to READY.
      if (!MayChangeNow(self, pspec, GST_STATE_NULL)) break;
      const char* text = g_value_get_string(value);
      ScopedPlainLock guard(state->controlLock);
      state->registryText = text != nullptr ? text : "";
      break;
    }
    case kPropEvents: {
      state->eventsOn.store(g_value_get_boolean(value) != FALSE);
      ScopedPlainLock guard(state->controlLock);
      if (state->session) ApplyEvents(self, state->session.get());
      break;
    }
    case kPropForceCopy:
      // Read when the pins connect, at the first caps in PAUSED.
      if (!MayChangeNow(self, pspec, GST_STATE_READY)) break;
      state->forceCopy.store(g_value_get_boolean(value) != FALSE);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  ElementState* const state = StateOf(object);
  switch (id) {
    case kPropClsid: {
      ScopedPlainLock guard(state->controlLock);
      g_value_set_string(value, state->clsidText.c_str());
      break;
    }
    case kPropEvents:
      g_value_set_boolean(value, state->eventsOn.load() ? TRUE : FALSE);
      break;
    case kPropForceCopy:
      g_value_set_boolean(value, state->forceCopy.load() ? TRUE : FALSE);
      break;
    case kPropRegistry: {
      ScopedPlainLock guard(state->controlLock);
      g_value_set_string(value, state->registryText.c_str());
      break;
    }
    case kPropPackedCopies:
      g_value_set_uint64(value, state->packedCopies.load());
      break;
    case kPropBuffers:
      g_value_set_uint64(value, state->buffers.load());
      break;
    case kPropPictureEvents:
      g_value_set_uint64(value, state->pictureEvents.load());
      break;
    case kPropFilterCopies:
      g_value_set_uint64(value, state->filterCopies.load());
      break;
    case kPropLeases:
      g_value_set_uint64(value, state->LeasesMade());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

// The last call on the instance. The state goes first, because the parent's finalize ends the life
// of the object that holds the pointer.
void Finalize(GObject* object) {
  auto* self = GST_COM_FILTER(object);
  delete self->state;
  self->state = nullptr;
  G_OBJECT_CLASS(ParentClass(self))->finalize(object);
}

void CommonClassInit(GstComFilterClass* klass, bool fixedFilter) {
  auto* gobjectClass = G_OBJECT_CLASS(klass);
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
  klass->fixedFilter = fixedFilter ? TRUE : FALSE;
  klass->category = fixedFilter ? pictureevents_debug : comfilter_debug;
  gobjectClass->set_property = SetProperty;
  gobjectClass->get_property = GetProperty;
  gobjectClass->finalize = Finalize;
  const auto readWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto readWriteReady = static_cast<GParamFlags>(readWrite | GST_PARAM_MUTABLE_READY);
  const auto readWritePlaying = static_cast<GParamFlags>(readWrite | GST_PARAM_MUTABLE_PLAYING);
  const auto readOnlyFlags = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobjectClass, kPropClsid,
      g_param_spec_string("clsid", "CLSID",
                          fixedFilter ? "The CLSID of the picture events filter"
                                      : "The registered filter to host: its CLSID, as "
                                        "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, or its friendly name",
                          fixedFilter ? PictureEventsClsidText() : "", fixedFilter ? readOnlyFlags : readWriteReady));
  g_object_class_install_property(
      gobjectClass, kPropRegistry,
      g_param_spec_string("registry", "Registry file",
                          "The registry file that holds the filter's registration (empty: PICTURE_EVENTS_REGISTRY, "
                          "else the XDG state directory's). A process has one registry: once one is in use, "
                          "naming another fails the change to READY. Set in the NULL state",
                          "", readWrite));
  g_object_class_install_property(
      gobjectClass, kPropEvents,
      g_param_spec_boolean("events", "Events",
                           "Picture events on (IPictureEventsControl): one \"picture-event\" element message a buffer",
                           fixedFilter ? TRUE : FALSE, readWritePlaying));
  g_object_class_install_property(
      gobjectClass, kPropForceCopy,
      g_param_spec_boolean("force-copy", "Force a copy",
                           "Offer the host allocator to the filter read-only, so a filter that changes data copies "
                           "each sample into an allocator of its own (copy mode); read at connection",
                           FALSE, readWriteReady));
  g_object_class_install_property(
      gobjectClass, kPropPackedCopies,
      g_param_spec_uint64("packed-copies", "Packed copies",
                          "Buffers whose strides differ from the packed layout, copied into a packed sample", 0,
                          G_MAXUINT64, 0, readOnlyFlags));
  g_object_class_install_property(
      gobjectClass, kPropBuffers,
      g_param_spec_uint64("buffers", "Buffers", "Buffers passed to the filter", 0, G_MAXUINT64, 0, readOnlyFlags));
  g_object_class_install_property(
      gobjectClass, kPropPictureEvents,
      g_param_spec_uint64("picture-events", "Picture events", "Picture events posted on the bus", 0, G_MAXUINT64, 0,
                          readOnlyFlags));
  g_object_class_install_property(
      gobjectClass, kPropFilterCopies,
      g_param_spec_uint64("filter-copies", "Filter copies",
                          "Buffers the filter delivered as a copy in a sample of its own (copy mode)", 0, G_MAXUINT64,
                          0, readOnlyFlags));
  g_object_class_install_property(
      gobjectClass, kPropLeases,
      g_param_spec_uint64("leases", "Buffer leases",
                          "Leases the element has made to lend buffers to the filter: as many as were ever in "
                          "flight at once",
                          0, G_MAXUINT64, 0, readOnlyFlags));
  gst_element_class_add_static_pad_template(elementClass, &kSinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &kSrcTemplate);
  elementClass->change_state = ChangeState;
  transformClass->set_caps = SetCaps;
  transformClass->transform_ip = TransformIp;
  transformClass->sink_event = SinkEvent;
  // pictureevents never changes a buffer: passthrough to GStreamer, so a
  // buffer shared with other branches (behind a tee) is not copied to make
  // it writable. comfilter's filter may write: writable buffers, in place.
  transformClass->passthrough_on_same_caps = fixedFilter ? TRUE : FALSE;
  transformClass->transform_ip_on_passthrough = fixedFilter ? TRUE : FALSE;
}

void CommonInit(GstComFilter* self, bool fixedFilter) {
  self->state = new ElementState(GST_ELEMENT(self));
  ScopedPlainLock guard(self->state->controlLock);
  self->state->clsidText = fixedFilter ? PictureEventsClsidText() : "";
  self->state->eventsOn.store(fixedFilter);
  self->state->writesBuffers = !fixedFilter;
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  if (fixedFilter) gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

}  // namespace

// GType registration by hand (G_DEFINE_TYPE's C casts do not pass the
// project's warnings in C++).
GType gst_com_filter_get_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    GTypeInfo typeInfo{};
    typeInfo.class_size = sizeof(GstComFilterClass);
    typeInfo.class_init = [](gpointer klass, gpointer) {
      CommonClassInit(static_cast<GstComFilterClass*>(klass), false);
      gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "COM filter host", "Filter/Video",
                                            "Hosts a registered one-in, one-out filter by CLSID or name, in place",
                                            kAuthor);
    };
    typeInfo.instance_size = sizeof(GstComFilter);
    typeInfo.instance_init = [](GTypeInstance* instance, gpointer) {
      CommonInit(reinterpret_cast<GstComFilter*>(instance), false);
    };
    type = g_type_register_static(GST_TYPE_BASE_TRANSFORM, "GstComFilter", &typeInfo, static_cast<GTypeFlags>(0));
  });
  return type;
}

GType gst_picture_events_get_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    GTypeInfo typeInfo{};
    typeInfo.class_size = sizeof(GstComFilterClass);
    typeInfo.class_init = [](gpointer klass, gpointer) {
      CommonClassInit(static_cast<GstComFilterClass*>(klass), true);
      gst_element_class_set_static_metadata(
          GST_ELEMENT_CLASS(klass), "QIRO Picture Events Embedded", "Filter/Analyzer/Video",
          "Passes video unchanged and posts a \"picture-event\" element message for every buffer", kAuthor);
    };
    typeInfo.instance_size = sizeof(GstComFilter);
    typeInfo.instance_init = [](GTypeInstance* instance, gpointer) {
      CommonInit(reinterpret_cast<GstComFilter*>(instance), true);
    };
    type = g_type_register_static(GST_TYPE_BASE_TRANSFORM, "GstPictureEvents", &typeInfo, static_cast<GTypeFlags>(0));
  });
  return type;
}

namespace {

gboolean PluginInit(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(pictureevents_debug, "pictureevents", 0,
                          "Picture events: negotiation, states, samples, events");
  GST_DEBUG_CATEGORY_INIT(comfilter_debug, "comfilter", 0, "COM filter host: negotiation, states, samples, events");
  // The platform layer's diagnostics (a registry file that cannot be read,
  // and why) go to the element's debug category instead of stderr.
  SetPlatformDiagnosticSink(&OnPlatformDiagnostic, nullptr);
  return gst_element_register(plugin, "pictureevents", GST_RANK_NONE, gst_picture_events_get_type()) &&
         gst_element_register(plugin, "comfilter", GST_RANK_NONE, gst_com_filter_get_type());
}

}  // namespace

#define PACKAGE "qirofilters"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qirofilters,
                  "Registered COM media filters (the picture events filter first) as GStreamer elements", PluginInit,
                  QIRO_PLUGIN_VERSION, "Proprietary", "qirofilters", "https://example.invalid/qiro")
