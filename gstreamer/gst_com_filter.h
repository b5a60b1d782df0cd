// What the plugin's files share: the state each element keeps
// (ElementState, with its pool of buffer leases), the elements' GObject
// instance and class, and the caps the pads take. Private to the plugin.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "embedded_runtime/video_frame_layout.h"
#include "filter_core/media_type_record.h"
#include "gstreamer/host_sample.h"
#include "gstreamer/host_session.h"
#include "gstreamer/video_media_type.h"
#include "platform/plain_lock.h"

// After the platform's headers: GLib's TRUE and FALSE macros then give way
// to the platform's constants.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace gst_plugin {

using gst_host::HostSample;
using gst_host::HostSession;
using gst_host::VideoDescription;

class ElementState;

// A GstBuffer lent to the filter: mapped (or copied into `packed`) for as
// long as the wrapper sample lives. Leases are pooled like the samples.
struct BufferLease {
  // The element whose pool the lease belongs to: a lease never outlives it.
  ElementState* owner = nullptr;
  // Set by the streaming thread, before it lets go of its reference, when
  // the filter keeps the sample beyond Receive: then whichever thread lets
  // the last reference go gives the lease back to the pool. Otherwise the
  // streaming thread does, after Receive. The sample's reference count
  // orders the write before the read.
  bool kept = false;
  // The mapped buffer; a reference of the lease's own only when the filter
  // keeps the sample beyond Receive (`ownsBuffer`): until then the caller
  // of transform_ip keeps it alive.
  GstBuffer* buffer = nullptr;
  bool ownsBuffer = false;
  GstMapInfo map{};
  bool mapped = false;
  std::vector<BYTE> packed;
};

enum class Outcome { kNone, kSame, kCopied, kShort };

class ElementState final : public gst_host::HostSink {
 public:
  explicit ElementState(GstElement* owner) : element(owner) {}
  ~ElementState() override = default;
  ElementState(const ElementState&) = delete;
  ElementState& operator=(const ElementState&) = delete;

  HRESULT OnSample(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) override;
  void OnEndOfStream() override {}

  BufferLease* TakeLease();
  void ReturnLease(BufferLease* lease);
  static void LeaseDone(void* context);
  // The leases made so far, for a statistic.
  size_t LeasesMade();

  GstElement* const element;

  // Control side: state changes, caps, properties. Guards the session's
  // control calls; the streaming thread reads the session through
  // `streamSession`, which is set only while no stream flows.
  PlainLock controlLock;
  std::unique_ptr<HostSession> session GUARDED_BY(controlLock);
  std::string clsidText GUARDED_BY(controlLock);
  // Set when clsid changes in READY: the filter is made anew before the
  // stream starts.
  bool clsidChanged GUARDED_BY(controlLock) = false;
  std::string registryText GUARDED_BY(controlLock);
  // The registry file in use, for messages (set at NULL to READY).
  std::string registryPath GUARDED_BY(controlLock);
  GstState wanted GUARDED_BY(controlLock) = GST_STATE_NULL;
  std::atomic<HostSession*> streamSession{nullptr};
  std::atomic<bool> eventsOn{false};
  std::atomic<bool> forceCopy{false};
  // Whether the element may write into the buffers: comfilter hosts filters
  // that may change data and keeps writable buffers; pictureevents' filter
  // only looks, so the element is a passthrough one and maps for reading.
  bool writesBuffers = true;

  // Counters, for properties and tests. Counted on the streaming thread
  // alone, so a count is a load and a store (Count), never a locked
  // read-modify-write; other threads only read them.
  std::atomic<guint64> packedCopies{0};
  std::atomic<guint64> buffers{0};
  std::atomic<guint64> pictureEvents{0};
  std::atomic<guint64> filterCopies{0};

  // The stream's start (READY to PAUSED, on the application's thread)
  // resets these; the streaming thread uses them: atomic.
  std::atomic<bool> haveCaps{false};
  std::atomic<bool> typePending{false};
  std::atomic<guint64> frame{0};

  // Streaming thread only (set_caps, transform_ip, serialized events);
  // `info`, `video`, `layout` and `pendingType` are written by set_caps
  // and read by transform_ip, which GStreamer runs on the same thread.
  VideoDescription video;
  VideoFrameLayout layout{};
  GstVideoInfo info{};
  MediaTypeRecord pendingType;

  // The sample in flight and what became of it. A filter may deliver from
  // a thread of its own, so OnSample and transform_ip meet under this lock;
  // OnSample holds it while it reads `current` and writes into the buffer in
  // flight, and transform_ip clears `current` under it, so nothing is
  // written there once the buffer has gone on. Only transform_ip sets
  // `current` (atomic, so that setting it takes no lock).
  PlainLock deliveryLock;
  std::atomic<HostSample*> current{nullptr};
  // The in-place case, the usual one, takes no lock: OnSample stores here
  // the sample in flight it got back, which writes nothing into the buffer.
  // transform_ip empties it before it publishes the next sample; a late
  // store cannot land after that, because the sample it names is held by
  // the delivering thread until the store is done, and so cannot be in
  // flight again before.
  std::atomic<HostSample*> deliveredSame{nullptr};
  Outcome outcome GUARDED_BY(deliveryLock) = Outcome::kNone;

  PlainLock leaseLock;
  std::vector<std::unique_ptr<BufferLease>> leases GUARDED_BY(leaseLock);
  std::vector<BufferLease*> freeLeases GUARDED_BY(leaseLock);
  // The lease the last buffer used, when the filter gave its sample back
  // within Receive (as it normally does): the next buffer takes it without
  // the pool's lock. Streaming thread only.
  BufferLease* spareLease = nullptr;
};

}  // namespace gst_plugin

struct GstComFilter {
  GstBaseTransform parent;
  gst_plugin::ElementState* state;
};

struct GstComFilterClass {
  GstBaseTransformClass parent_class;
  // TRUE for `pictureevents`: the CLSID is fixed and events start on.
  gboolean fixedFilter;
  GstDebugCategory* category;
};

#define GST_COM_FILTER(obj) (reinterpret_cast<GstComFilter*>(obj))
#define GST_COM_FILTER_GET_CLASS(obj) (reinterpret_cast<GstComFilterClass*>(G_OBJECT_GET_CLASS(obj)))

namespace gst_plugin {

// The debug category of the element `self`'s class.
inline GstDebugCategory* CategoryOf(gpointer self) {
  return GST_COM_FILTER_GET_CLASS(self)->category;
}

// The pads' templates: the caps that set_caps takes (gst_caps.cpp).
extern GstStaticPadTemplate kSinkTemplate;
extern GstStaticPadTemplate kSrcTemplate;

// Reads negotiated caps into the video description and its packed layout;
// false, with a warning on the element's category, for caps that have no
// media type here.
bool DescribeCaps(GstComFilter* self, GstCaps* caps, GstVideoInfo* info, VideoDescription* video,
                  VideoFrameLayout* layout);

}  // namespace gst_plugin

// One debug category for each element; a log line of an element goes to
// its own (CategoryOf finds it from the element's class).
#define GST_CAT_DEFAULT gst_plugin::CategoryOf(self)
