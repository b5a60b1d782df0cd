// gst_pipeline_bench [--buffers N] [--runs R] [--size WxH] [--format F]
// [--frozen] [--only NAME,...]: what the
// pictureevents element costs in a GStreamer pipeline, against the cheapest
// element and against what an application would write without the filter:
//   identity            videotestsrc ! identity ! fakesink
//   pictureevents       videotestsrc ! pictureevents ! fakesink
//   pictureevents-off   the same with events=false: the hosting alone
//   identity-handoff    videotestsrc ! identity signal-handoffs=true ! fakesink,
//                       its handoff callback posting an element message a
//                       buffer, as pictureevents posts its picture event
//   identity-tee        videotestsrc ! tee ! queue ! identity ! fakesink, with
//                       a second branch tee. ! queue ! fakesink: the buffers
//                       are shared, so an element that asked for writable
//                       ones would copy each
//   pictureevents-tee   the same with pictureevents
// With --frozen the source is one frame that imagefreeze sends N times (the
// same buffer each time, shared, as behind a tee), so that large frames
// measure the elements rather than videotestsrc drawing them.
// --only plays the pipelines named (for a profile of one of them).
// Each pipeline plays N buffers R times; the median run's wall time from
// PLAYING to EOS, divided by N, is its ns per buffer. One line a pipeline:
// "<name> <ns per buffer> ns/buffer (<messages> messages)". Needs the
// plugin on GST_PLUGIN_PATH and the module in the registry file.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Counts {
  guint64 messages = 0;
};

void OnHandoff(GstElement* identity, GstBuffer* buffer, GstPad* pad, gpointer data) {
  static_cast<void>(pad);
  static_cast<void>(data);
  GstStructure* s =
      gst_structure_new("picture-event", "pts", G_TYPE_UINT64, static_cast<guint64>(GST_BUFFER_PTS(buffer)), nullptr);
  gst_element_post_message(identity, gst_message_new_element(GST_OBJECT(identity), s));
}

// Plays the pipeline once; -1 on failure.
double PlayOnce(const std::string& description, bool handoff, guint64 buffers, Counts* counts) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "gst_pipeline_bench: %s: %s\n", description.c_str(),
                 error != nullptr ? error->message : "cannot build");
    g_clear_error(&error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return -1;
  }
  if (handoff) {
    GstElement* identity = gst_bin_get_by_name(GST_BIN(pipeline), "tap");
    g_signal_connect(identity, "handoff", G_CALLBACK(OnHandoff), nullptr);
    gst_object_unref(identity);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  const auto started = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  bool ok = false;
  for (;;) {
    // Every message is taken off the bus as an application's watch would.
    GstMessage* message = gst_bus_timed_pop(bus, 10 * GST_SECOND);
    if (message == nullptr) break;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ELEMENT) ++counts->messages;
    const bool end = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR;
    ok = type == GST_MESSAGE_EOS;
    if (type == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, nullptr);
      std::fprintf(stderr, "gst_pipeline_bench: %s: %s\n", description.c_str(), error->message);
      g_clear_error(&error);
    }
    gst_message_unref(message);
    if (end) break;
  }
  const auto ended = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  if (!ok) return -1;
  return std::chrono::duration<double, std::nano>(ended - started).count() / static_cast<double>(buffers);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  guint64 buffers = 20000;
  int runs = 5;
  std::string size = "16x16";
  std::string format = "BGRx";
  bool frozen = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--buffers" && i + 1 < argc) {
      buffers = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--size" && i + 1 < argc) {
      size = argv[++i];
    } else if (arg == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (arg == "--frozen") {
      frozen = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = std::string(",") + argv[++i] + ",";
    } else {
      std::fprintf(stderr,
                   "usage: gst_pipeline_bench [--buffers N] [--runs R] [--size WxH] [--format F] [--frozen] "
                   "[--only NAME,...]\n");
      return 2;
    }
  }
  const size_t x = size.find('x');
  if (x == std::string::npos || buffers == 0) {
    std::fprintf(stderr, "gst_pipeline_bench: bad --size or --buffers\n");
    return 2;
  }
  const std::string caps =
      "video/x-raw,format=" + format + ",width=" + size.substr(0, x) + ",height=" + size.substr(x + 1) + " ! ";
  const std::string source =
      frozen ? "videotestsrc num-buffers=1 ! " + caps + "imagefreeze num-buffers=" + std::to_string(buffers) + " ! "
             : "videotestsrc num-buffers=" + std::to_string(buffers) + " ! " + caps;
  struct Pipeline {
    const char* name;
    std::string middle;
    bool handoff;
  };
  // A tee's buffers go to both branches, so neither branch owns them.
  const auto behindTee = [](const char* element) {
    return std::string("tee name=t ! queue ! ") + element + " ! fakesink t. ! queue";
  };
  const Pipeline pipelines[] = {
      {"identity", "identity", false},
      {"pictureevents", "pictureevents", false},
      {"pictureevents-off", "pictureevents events=false", false},
      {"identity-handoff", "identity name=tap signal-handoffs=true", true},
      {"identity-tee", behindTee("identity"), false},
      {"pictureevents-tee", behindTee("pictureevents"), false},
  };
  // Run by run, each pipeline in turn, so that a change in the machine's
  // load falls on all of them alike and their ratios stay fair.
  constexpr size_t kPipelines = sizeof(pipelines) / sizeof(pipelines[0]);
  std::vector<double> times[kPipelines];
  Counts counts[kPipelines];
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    for (size_t i = 0; i < kPipelines; ++i) {
      const Pipeline& p = pipelines[i];
      if (!only.empty() && only.find(std::string(",") + p.name + ",") == std::string::npos) continue;
      const double ns = PlayOnce(source + p.middle + " ! fakesink", p.handoff, buffers, &counts[i]);
      if (ns < 0) {
        status = 1;
        continue;
      }
      times[i].push_back(ns);
    }
  }
  double medians[kPipelines] = {};
  for (size_t i = 0; i < kPipelines; ++i) {
    if (times[i].empty()) continue;
    std::sort(times[i].begin(), times[i].end());
    medians[i] = times[i][times[i].size() / 2];
    std::printf("%-17s %8.0f ns/buffer (%llu messages in %d runs of %llu buffers)\n", pipelines[i].name, medians[i],
                static_cast<unsigned long long>(counts[i].messages), runs, static_cast<unsigned long long>(buffers));
  }
  // The element against identity: events off against plain identity, events
  // on against identity posting a message per buffer from its handoff.
  struct Ratio {
    const char* name;
    size_t element;
    size_t reference;
  };
  const Ratio ratios[] = {{"pictureevents-off / identity", 2, 0}, {"pictureevents / identity-handoff", 1, 3}};
  for (const Ratio& r : ratios) {
    if (medians[r.element] <= 0 || medians[r.reference] <= 0) continue;
    const double value = medians[r.element] / medians[r.reference];
    std::printf("%-33s %5.2f x  (target <= 1.10: %s)\n", r.name, value, value <= 1.10 ? "met" : "MISSED");
  }
  gst_deinit();
  return status;
}
