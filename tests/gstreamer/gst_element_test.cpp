// The elements pictureevents and comfilter under GStreamer's own harness
// (GstHarness): the built plugin loaded from its file, the built module
// registered in a registry file of the test's own, so the elements find the
// filter as they do in any pipeline.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "embedded_runtime/embedded_runtime.h"
#include "platform/com_api.h"
#include "tests/support/module_exports.h"

// After the platform's headers: GLib's TRUE and FALSE macros then give way
// to the platform's constants.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

// Pushes small raw video frames through the elements and checks three things that come back: the
// buffer, the messages on a bus, and the counters read as properties. GstEnvironment runs once,
// before the tests, and leaves a registered set of modules and loaded plugins that they share.
// Streaming tests build a Harnessed object, send frames from MakeFrame with PushAndCheck, then
// drain the bus with the Take methods. Start-up tests skip the harness and drive a bare element to
// READY. The registry file, its mode and the current folder are shared by the process, so a test
// that changes one puts it back before checking its results.
constexpr char kPictureEventsClsid[] = "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";

// One process-wide setup: a registry file with the module registered, and
// GStreamer with no plugin but ours (the harness needs no other element).
class GstEnvironment : public ::testing::Environment {
 public:
  // The order matters: the environment variables come before the modules register and before
  // gst_init, which reads the GST_ ones. Each ASSERT returns from here at once, so `ready` keeps
  // its false value after a failure in any step.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal. The folder it makes is new, which keeps parallel runs of the
    // test apart.
    char pattern[] = "/tmp/pe-gst-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    registryFile = dir + "/registry.reg";
    setenv("PICTURE_EVENTS_REGISTRY", registryFile.c_str(), 1);
    // GStreamer's cache of known plugins goes into the test's folder too, so a run neither reads
    // nor changes the user's own cache.
    setenv("GST_REGISTRY_1_0", (dir + "/gst-registry.bin").c_str(), 1);
    // Without a helper process, GStreamer does any scanning for plugins inside this one.
    setenv("GST_REGISTRY_FORK", "no", 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    // Registration needs the runtime's filter mapper in this process.
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CallModuleExport(PE_MODULE_PATH, "DllRegisterServer"), S_OK);
#ifdef PE_SECOND_MODULE_PATH
    ASSERT_EQ(CallModuleExport(PE_SECOND_MODULE_PATH, "DllRegisterServer"), S_OK);
#endif
    ASSERT_EQ(CallModuleExport(PE_ABORTING_MODULE_PATH, "DllRegisterServer"), S_OK);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    // `error` can serve both loads: GLib wants it null on entry, and a failed first load ends the
    // method at the ASSERT below.
    GstPlugin* plugin = gst_plugin_load_file(PE_PLUGIN_PATH, &error);
    ASSERT_NE(plugin, nullptr) << (error != nullptr ? error->message : "no error");
    // The load returns a reference of the caller's own. Giving it back does not unload the plugin,
    // because GStreamer's registry holds another.
    gst_object_unref(plugin);
    // BehindATee's descriptions use tee, identity and fakesink, GStreamer's core elements, which
    // come from this second plugin.
    GstPlugin* core = gst_plugin_load_file(PE_CORE_PLUGIN_PATH, &error);
    ASSERT_NE(core, nullptr) << (error != nullptr ? error->message : "no error");
    gst_object_unref(core);
    // Set last, so it stands for the whole sequence above having succeeded.
    ready = true;
  }
  // Unregistering comes first, while the registry file is still there to be changed. Both files
  // are then removed before rmdir, which takes away a folder only when it is empty.
  void TearDown() override {
    EXPECT_EQ(CallModuleExport(PE_MODULE_PATH, "DllUnregisterServer"), S_OK);
#ifdef PE_SECOND_MODULE_PATH
    EXPECT_EQ(CallModuleExport(PE_SECOND_MODULE_PATH, "DllUnregisterServer"), S_OK);
#endif
    EXPECT_EQ(CallModuleExport(PE_ABORTING_MODULE_PATH, "DllUnregisterServer"), S_OK);
    std::remove((dir + "/registry.reg").c_str());
    std::remove((dir + "/gst-registry.bin").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  // A failed set-up would only skip the tests; each test fails instead.
  static bool ready;
  static std::string registryFile;
};
bool GstEnvironment::ready = false;
std::string GstEnvironment::registryFile;

// An initialiser at namespace scope runs before main, and so before the tests start, which is when
// googletest has to be told of an environment. Googletest owns the object and deletes it; the
// variable exists to have something to initialise.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// A fatal failure in SetUp makes googletest skip the test's body, so no test touches an element
// that could not be loaded. The two aliases below are this same class under other names, which
// gives the tests two suites that can be filtered apart.
class GstElementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(GstEnvironment::ready) << "the module or the plugin did not load"; }
};
using PictureEventsElement = GstElementTest;
using ComFilterElement = GstElementTest;

// `name` goes into the caps text as it stands, so it has to be a GStreamer format name. `padded`
// decides the expected count of packed copies: with I420 at 18x6 GStreamer's luma rows are 20
// bytes and its chroma rows 12, against 18 and 9 packed. At 16x7 the rows match, but GStreamer
// gives the luma plane 8 rows instead of 7, so that size is padded as well.
struct Format {
  const char* name;
  int width;
  int height;
  // GStreamer's default layout of this size differs from the packed one
  // (I420 rows of widths not a multiple of 8 are padded): each buffer is
  // copied into a packed sample.
  bool padded;
};

// For BGRx at 16x8 this gives "video/x-raw,format=BGRx,width=16,height=8,framerate=30/1". The
// fixed rate agrees with the times that MakeFrame puts on its buffers.
std::string CapsText(const Format& format) {
  return std::string("video/x-raw,format=") + format.name + ",width=" + std::to_string(format.width) +
         ",height=" + std::to_string(format.height) + ",framerate=30/1";
}

// A frame of GStreamer's default layout for `format`, every byte set from
// `seed`.
GstBuffer* MakeFrame(const Format& format, guint64 index) {
  // The size comes from GStreamer's own reading of the caps, padding included, so the buffer
  // matches what an upstream element would send. The caller owns the result until it hands it to
  // gst_harness_push.
  GstVideoInfo info;
  gst_video_info_init(&info);
  GstCaps* caps = gst_caps_from_string(CapsText(format).c_str());
  gst_video_info_from_caps(&info, caps);
  gst_caps_unref(caps);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // The cast keeps the low eight bits: byte 37 of frame 1 is 37 * 7 + 13 = 272, stored as 16.
  // Neighbouring frames differ by 13 in each byte, so a frame that comes out late or twice does
  // not compare equal.
  for (gsize i = 0; i < map.size; ++i) map.data[i] = static_cast<guint8>(i * 7 + index * 13);
  gst_buffer_unmap(buffer, &map);
  // Multiplying before dividing keeps the rounding from adding up: frame 3 gets 100000000 ns,
  // where three steps of 33333333 would give 99999999. ExpectOneEventPerFrame uses the same
  // formula, so the two have to change together.
  GST_BUFFER_PTS(buffer) = index * GST_SECOND / 30;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  return buffer;
}

// Copies the bytes out, padding included, so the result stays valid after the buffer has been
// pushed and its ownership given away.
std::vector<guint8> BytesOf(GstBuffer* buffer) {
  std::vector<guint8> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

// The two fields of a "picture-event" message that the tests compare: the buffer's time in
// nanoseconds and the element's own frame number, which starts at 0.
struct PictureEvent {
  guint64 pts;
  guint64 frame;
};

// The element under test in a harness, with a bus of its own for the
// messages it posts.
class Harnessed {
 public:
  // The harness starts an element that has a sink pad while it is being built, so the element is
  // already playing when the constructor returns. The bus is attached after that and collects from
  // then on; nothing reads it in the background, so messages wait in it until a Take method pops
  // them.
  explicit Harnessed(const char* description) {
    harness = gst_harness_new_parse(description);
    bus = gst_bus_new();
    gst_element_set_bus(harness->element, bus);
  }
  // The harness goes first, since stopping the element can still post messages and needs the bus
  // alive. Flushing then drops the unread messages, which hold references to the elements that
  // posted them, and the last line gives back the constructor's own reference.
  ~Harnessed() {
    gst_harness_teardown(harness);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }
  // The destructor releases both pointers, so a copied object would release them a second time.
  Harnessed(const Harnessed&) = delete;
  Harnessed& operator=(const Harnessed&) = delete;

  // The top-level object of the parsed description, the one whose state a test changes. Properties
  // and the sink pad are reached through Filter() instead.
  GstElement* Element() {
    // gst_harness_new_parse puts the element in a bin: the first child.
    return harness->element;
  }
  // Looks inside the bin that the harness makes from a description and returns the first child
  // found, or null when there is none. The reference held by `item` ends with g_value_unset, so
  // the result is borrowed and lasts as long as the bin keeps the child. Use it with descriptions
  // of a single element; with several, the first child may be another one.
  GstElement* Filter() {
    GstElement* found = nullptr;
    if (GST_IS_BIN(harness->element)) {
      GstIterator* it = gst_bin_iterate_elements(GST_BIN(harness->element));
      GValue item = G_VALUE_INIT;
      if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        found = GST_ELEMENT(g_value_get_object(&item));
      }
      g_value_unset(&item);
      gst_iterator_free(it);
      return found;
    }
    return harness->element;
  }
  // g_object_get writes through the pointer in the property's own type, so `name` has to be a
  // 64-bit unsigned property. A narrower one would leave part of `value` unwritten.
  guint64 Counter(const char* name) {
    guint64 value = 0;
    g_object_get(Filter(), name, &value, nullptr);
    return value;
  }

  // Pushes `count` frames from `first` on and pulls each back; every one
  // must come out with the same bytes and times.
  void PushAndCheck(const Format& format, guint64 first, guint64 count) {
    // With `first` 10 and `count` 5 this sends frames 10 to 14. The ASSERTs inside return from
    // this method and not from the calling test, which goes on to its next line with the failure
    // recorded.
    for (guint64 i = first; i < first + count; ++i) {
      GstBuffer* in = MakeFrame(format, i);
      // Bytes and time are taken before the push because the push takes over the buffer; `in` must
      // not be used after it.
      const std::vector<guint8> expected = BytesOf(in);
      const GstClockTime pts = GST_BUFFER_PTS(in);
      ASSERT_EQ(gst_harness_push(harness, in), GST_FLOW_OK) << "frame " << i;
      // This pull does not wait, so it relies on the element passing the buffer on before the push
      // returns.
      GstBuffer* out = gst_harness_try_pull(harness);
      ASSERT_NE(out, nullptr) << "frame " << i;
      EXPECT_EQ(GST_BUFFER_PTS(out), pts);
      EXPECT_EQ(BytesOf(out), expected) << "frame " << i << " changed";
      gst_buffer_unref(out);
    }
  }

  // Pops until the bus is empty and keeps the picture events in the order they were posted, so a
  // second call returns those that came since. gst_bus_pop_filtered throws away the messages of
  // other types that it passes, so the order in which the Take methods are called decides what
  // they still find.
  std::vector<PictureEvent> TakeEvents() {
    std::vector<PictureEvent> events;
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
      const GstStructure* s = gst_message_get_structure(message);
      if (s != nullptr && gst_structure_has_name(s, "picture-event")) {
        // The structure belongs to the message, so its fields are read before the message is
        // released. A missing field fails the test and leaves 0 in the event.
        PictureEvent event{};
        EXPECT_TRUE(gst_structure_get_uint64(s, "pts", &event.pts));
        EXPECT_TRUE(gst_structure_get_uint64(s, "frame", &event.frame));
        events.push_back(event);
      }
      gst_message_unref(message);
    }
    return events;
  }
  // The structures of the element messages named `name`, in order.
  std::vector<GstStructure*> TakeMessages(const char* name) {
    // Each structure is copied because the original goes with its message; the caller frees the
    // copies with gst_structure_free. Element messages with another name are dropped on the way,
    // so asking for "graph-event" also uses up waiting picture events.
    std::vector<GstStructure*> taken;
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
      const GstStructure* s = gst_message_get_structure(message);
      if (s != nullptr && gst_structure_has_name(s, name)) taken.push_back(gst_structure_copy(s));
      gst_message_unref(message);
    }
    return taken;
  }
  // Takes a single warning and returns false when there is none, so repeated calls count them. The
  // text joins message and debug string as "message | debug"; pass null when the text does not
  // matter.
  bool TakeWarning(std::string* text) {
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    if (message == nullptr) return false;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_warning(message, &error, &debug);
    if (text != nullptr) *text = std::string(error != nullptr ? error->message : "") + " | " + (debug ? debug : "");
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
    return true;
  }
  // Like TakeWarning but for errors, and it hands out the debug string alone. A test that searches
  // this text is therefore checking the detail and not the short message.
  bool TakeError(std::string* debugText) {
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (message == nullptr) return false;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    if (debugText != nullptr) *debugText = debug != nullptr ? debug : "";
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
    return true;
  }

  // Both belong to this object and are open to the tests, which pass `harness` straight to the
  // GStreamer calls.
  GstHarness* harness;
  GstBus* bus;
};

// The count is an ASSERT because the loop indexes `events` by it. With `first` 10 and `count` 5,
// event 0 must carry frame 10 and the time 333333333 ns. This ties the element's own frame count
// to the index that MakeFrame used, so the two have to start together.
void ExpectOneEventPerFrame(const std::vector<PictureEvent>& events, guint64 first, guint64 count) {
  ASSERT_EQ(events.size(), count);
  for (guint64 i = 0; i < count; ++i) {
    EXPECT_EQ(events[i].pts, (first + i) * GST_SECOND / 30) << "event " << i;
    EXPECT_EQ(events[i].frame, first + i) << "event " << i;
  }
}

// Runs the one test below for each layout in the list, on top of the readiness check from
// GstElementTest.
class Formats : public GstElementTest, public ::testing::WithParamInterface<Format> {};

// A packed copy is due for each of the 30 buffers when GStreamer's layout is padded and for none
// otherwise, while the filter's own copies stay at 0 in both cases. The counters show this where
// the bytes alone could not, since a copied frame looks the same.
TEST_P(Formats, BuffersPassUnchangedInOrderWithOnePictureEventEach) {
  const Format format = GetParam();
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 30);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 30);
  EXPECT_EQ(h.Counter("buffers"), 30u);
  EXPECT_EQ(h.Counter("packed-copies"), format.padded ? 30u : 0u);
  EXPECT_EQ(h.Counter("filter-copies"), 0u) << "one allocator on both sides: no copy";
  EXPECT_FALSE(h.TakeError(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Formats,
                         ::testing::Values(Format{"BGRx", 16, 8, false}, Format{"YUY2", 16, 8, false},
                                           Format{"I420", 16, 8, false}, Format{"I420", 18, 6, true},
                                           Format{"BGRx", 7, 3, false}, Format{"YUY2", 10, 2, false},
                                           // Odd I420: chroma planes of ceil(w/2) x ceil(h/2).
                                           Format{"I420", 321, 241, true}, Format{"I420", 15, 7, true},
                                           Format{"I420", 1, 1, true}, Format{"I420", 16, 7, true}),
                         [](const ::testing::TestParamInfo<Format>& param) {
                           // Googletest takes letters, digits and underscores in these names and
                           // wants them unique, so format and size are joined as in "I420_18x6".
                           return std::string(param.param.name) + "_" + std::to_string(param.param.width) + "x" +
                                  std::to_string(param.param.height);
                         });

// Debug output on, every line taken by a log function that keeps a count
// only: what the element does must not change with the level.
class DebugOutputOn {
 public:
  // The old settings are read before anything changes so that the destructor can put them back.
  // `lines` is handed over by address, which is why this object has to stay in place until the log
  // function is removed.
  explicit DebugOutputOn(GstDebugLevel level) {
    wasActive = gst_debug_is_active();
    wasDefault = gst_debug_get_default_threshold();
    // Written to a file (GST_DEBUG_FILE) the lines stay there; on stderr
    // they would only flood the test's output.
    quiet = g_getenv("GST_DEBUG_FILE") == nullptr;
    if (quiet) gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&DebugOutputOn::Count, &lines, nullptr);
    gst_debug_set_active(TRUE);
    gst_debug_set_default_threshold(level);
  }
  // Undoes the constructor: the settings first, then the counting function, whose pointer to
  // `lines` ends with this object. The default log function comes back only if it was taken away.
  ~DebugOutputOn() {
    gst_debug_set_default_threshold(wasDefault);
    gst_debug_set_active(wasActive);
    gst_debug_remove_log_function(&DebugOutputOn::Count);
    if (quiet) gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  }
  // GStreamer holds the address of `lines` in this very object, and a copy would restore the
  // settings twice.
  DebugOutputOn(const DebugOutputOn&) = delete;
  DebugOutputOn& operator=(const DebugOutputOn&) = delete;
  guint64 Lines() const { return lines; }

 private:
  // Static because GStreamer calls it through a plain function pointer; `data` is the address of
  // `lines` given at registration. The message is not formatted or printed.
  static void Count(GstDebugCategory*, GstDebugLevel, const gchar*, const gchar*, gint, GObject*, GstDebugMessage*,
                    gpointer data) {
    ++*static_cast<guint64*>(data);
  }
  guint64 lines = 0;
  bool quiet;
  gboolean wasActive;
  GstDebugLevel wasDefault;
};

// The parameter is the threshold set for the whole of the test's streaming.
class AtEveryDebugLevel : public GstElementTest, public ::testing::WithParamInterface<GstDebugLevel> {};

// `debug` is declared before the harness, so it is destroyed after it and logging covers start-up
// and teardown as well. The final check on the line count shows that logging really was on;
// without it the test could pass in silence.
TEST_P(AtEveryDebugLevel, LoggingChangesNothing) {
  // The element's log lines describe the connection; producing them must
  // not ask the hosted filter anything that changes how it streams.
  DebugOutputOn debug(GetParam());
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 10);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 10);
  EXPECT_EQ(h.Counter("filter-copies"), 0u) << "one allocator on both sides: no copy";
  EXPECT_GT(debug.Lines(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, AtEveryDebugLevel,
                         ::testing::Values(GST_LEVEL_INFO, GST_LEVEL_DEBUG, GST_LEVEL_LOG, GST_LEVEL_MEMDUMP),
                         [](const ::testing::TestParamInfo<GstDebugLevel>& param) {
                           // The level's name without the padding GStreamer gives it.
                           std::string name = gst_debug_level_get_name(param.param);
                           // Cuts after the last character that is not a space, turning "INFO"
                           // with trailing blanks into "INFO". A space would not be accepted in a
                           // test name.
                           name.erase(name.find_last_not_of(' ') + 1);
                           return name;
                         });

// Where a buffer's bytes lie: the same pointer out as in means no copy.
const guint8* DataOf(GstBuffer* buffer) {
  // The buffer is unmapped before the address is returned, so the result is for comparing and must
  // not be read through. Null means that mapping failed.
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
  const guint8* data = map.data;
  gst_buffer_unmap(buffer, &map);
  return data;
}

// `name` labels the test and is apart from `element` because a description can hold spaces, braces
// and an equals sign, which a test name cannot.
struct TeeCase {
  const char* name;
  const char* element;
  Format format;
  // Whether the element gets each buffer without a copy, as identity does.
  bool sameData;
};

// Googletest finds this function by its name and argument types when it prints a parameter.
// Without it the struct would appear as raw bytes, pointers included.
void PrintTo(const TeeCase& c, std::ostream* os) {
  *os << c.name;
}

// The parameter names one element and what to expect of it. identity is in the list as the
// yardstick for an element that passes buffers through.
class BehindATee : public GstElementTest, public ::testing::WithParamInterface<TeeCase> {};

TEST_P(BehindATee, EveryBufferKeepsItsDataUnlessTheFilterMayWrite) {
  // A tee hands the same buffer to each branch: it is not writable, and an
  // element that asks for writable buffers gets a copy of each.
  const TeeCase c = GetParam();
  // For identity this reads "tee name=t ! identity t. ! fakesink". The element's source pad stays
  // unlinked, so the harness connects to it, and fakesink is the second receiver that makes the
  // tee share each buffer.
  const std::string description = std::string("tee name=t ! ") + c.element + " t. ! fakesink";
  Harnessed h(description.c_str());
  gst_harness_set_src_caps_str(h.harness, CapsText(c.format).c_str());
  constexpr guint64 kBuffers = 20;
  guint64 same = 0;
  for (guint64 i = 0; i < kBuffers; ++i) {
    GstBuffer* in = MakeFrame(c.format, i);
    // The address has to be noted before the push gives the buffer away.
    const guint8* data = DataOf(in);
    const std::vector<guint8> expected = BytesOf(in);
    ASSERT_EQ(gst_harness_push(h.harness, in), GST_FLOW_OK) << "buffer " << i;
    GstBuffer* out = gst_harness_try_pull(h.harness);
    ASSERT_NE(out, nullptr) << "buffer " << i;
    if (DataOf(out) == data) ++same;
    EXPECT_EQ(BytesOf(out), expected) << "buffer " << i << " changed";
    gst_buffer_unref(out);
  }
  // The result must be all or nothing: 20 equal addresses, or 0 when each buffer was copied. A
  // mixture fails in either case.
  EXPECT_EQ(same, c.sameData ? kBuffers : 0u);
  EXPECT_FALSE(h.TakeError(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Elements, BehindATee,
    ::testing::Values(
        TeeCase{"identity", "identity", {"BGRx", 16, 8, false}, true},
        TeeCase{"pictureevents", "pictureevents", {"BGRx", 16, 8, false}, true},
        TeeCase{"pictureevents_I420", "pictureevents", {"I420", 32, 16, false}, true},
        // A strided layout is packed into a sample of the
        // element's own; the buffer itself passes unchanged.
        TeeCase{"pictureevents_padded_I420", "pictureevents", {"I420", 18, 6, true}, true},
        // The filter copies inside the graph, GStreamer does not.
        TeeCase{"pictureevents_force_copy", "pictureevents force-copy=true", {"BGRx", 16, 8, false}, true},
        // A hosted filter may write: writable buffers, so a copy.
        TeeCase{"comfilter", "comfilter clsid={0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", {"BGRx", 16, 8, false}, false}),
    [](const ::testing::TestParamInfo<TeeCase>& param) { return std::string(param.param.name); });

// The buffer holds 80 * 8 = 640 bytes, of which 64 * 8 = 512 are picture. Caps alone would
// describe rows of 64 bytes, so the element has to take the stride from the buffer's metadata.
TEST_F(PictureEventsElement, BuffersWithWiderStridesInTheirVideoMetaAreCopiedPackedAndBack) {
  // BGRx 16x8 rows of 80 bytes (64 used) described by a GstVideoMeta: the
  // filter sees a packed copy, and the buffer, padding included, comes out
  // as it went in.
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  for (guint64 i = 0; i < 4; ++i) {
    GstBuffer* in = gst_buffer_new_allocate(nullptr, 80 * 8, nullptr);
    GstMapInfo map;
    gst_buffer_map(in, &map, GST_MAP_WRITE);
    // The pattern also fills the 16 spare bytes at the end of each row, so the comparison of all
    // 640 bytes notices a change in the padding.
    for (gsize b = 0; b < map.size; ++b) map.data[b] = static_cast<guint8>(b * 3 + i);
    gst_buffer_unmap(in, &map);
    // A packed format has one plane, so the first entry of each array is the one used: offset 0
    // and stride 80.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {80};
    gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, 16, 8, 1, offsets, strides);
    GST_BUFFER_PTS(in) = i * GST_SECOND / 30;
    const std::vector<guint8> expected = BytesOf(in);
    ASSERT_EQ(gst_harness_push(h.harness, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_try_pull(h.harness);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(BytesOf(out), expected);
    gst_buffer_unref(out);
  }
  EXPECT_EQ(h.Counter("packed-copies"), 4u);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 4);
}

// Frames are counted even while no events are posted: after 10 silent frames the first event must
// carry frame 10, not 0. The last five frames check the switch in the other direction.
TEST_F(PictureEventsElement, EventsOffPostNoneAndSwitchOnMidStream) {
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents events=false");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 10);
  EXPECT_TRUE(h.TakeEvents().empty());
  // Set on the inner element, since the bin around it has no such property.
  g_object_set(h.Filter(), "events", TRUE, nullptr);
  h.PushAndCheck(format, 10, 5);
  ExpectOneEventPerFrame(h.TakeEvents(), 10, 5);
  g_object_set(h.Filter(), "events", FALSE, nullptr);
  h.PushAndCheck(format, 15, 5);
  EXPECT_TRUE(h.TakeEvents().empty());
}

// The frame grows from 16 * 8 * 4 = 512 bytes to 32 * 16 * 3 / 2 = 768 and back, in another
// format, with no state change in between. The expected events run from 0 to 14 without a gap, so
// a caps change must not restart the frame count.
TEST_F(PictureEventsElement, CapsChangeMidStreamIsAnInStreamTypeChange) {
  Harnessed h("pictureevents");
  const Format small{"BGRx", 16, 8, false};
  const Format large{"I420", 32, 16, false};
  gst_harness_set_src_caps_str(h.harness, CapsText(small).c_str());
  h.PushAndCheck(small, 0, 5);
  gst_harness_set_src_caps_str(h.harness, CapsText(large).c_str());
  h.PushAndCheck(large, 5, 5);
  gst_harness_set_src_caps_str(h.harness, CapsText(small).c_str());
  h.PushAndCheck(small, 10, 5);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 15);
  EXPECT_FALSE(h.TakeError(nullptr));
}

// The refused buffer must leave no trace: the events afterwards are numbered 0 to 9, so it neither
// raised one nor used up a frame number. The count also has to survive the flush.
TEST_F(PictureEventsElement, FlushingSeekPassesThroughAndStreamingGoesOn) {
  const Format format{"YUY2", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 5);
  ASSERT_TRUE(gst_harness_push_event(h.harness, gst_event_new_flush_start()));
  // While flushing a buffer is refused, and no event is raised for it.
  EXPECT_EQ(gst_harness_push(h.harness, MakeFrame(format, 99)), GST_FLOW_FLUSHING);
  // A flush takes the segment off the pads, so a new one has to follow before the next buffer.
  ASSERT_TRUE(gst_harness_push_event(h.harness, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // 5 * GST_SECOND / 30 is the time MakeFrame gives to frame 5, the next one sent. Start and
  // stream time are set alike, as after a seek to that place.
  segment.start = 5 * GST_SECOND / 30;
  segment.time = segment.start;
  ASSERT_TRUE(gst_harness_push_event(h.harness, gst_event_new_segment(&segment)));
  // Drop what the harness kept of the old stream's events.
  while (GstEvent* event = gst_harness_try_pull_event(h.harness)) gst_event_unref(event);
  h.PushAndCheck(format, 5, 5);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 10);
  EXPECT_FALSE(h.TakeError(nullptr));
}

// The harness queues the earlier events of the stream as well, so the loop reads them all and
// looks for end of stream among them. Each pulled event belongs to the test and is released.
TEST_F(PictureEventsElement, EndOfStreamPassesThrough) {
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 3);
  ASSERT_TRUE(gst_harness_push_event(h.harness, gst_event_new_eos()));
  bool sawEos = false;
  while (GstEvent* event = gst_harness_try_pull_event(h.harness)) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) sawEos = true;
    gst_event_unref(event);
  }
  EXPECT_TRUE(sawEos);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 3);
  EXPECT_FALSE(h.TakeError(nullptr));
}

// Frames are pushed on each arrival at PLAYING: numbers 0 to 3 the first time, 0 to 3 again after
// READY and again after NULL, then 4 to 7 after the last PAUSED, which does not end the stream.
TEST_F(PictureEventsElement, StateChangesBackAndForth) {
  const Format format{"I420", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  guint64 frame = 0;
  const GstState cycle[] = {GST_STATE_PAUSED, GST_STATE_PLAYING, GST_STATE_READY,  GST_STATE_PLAYING,
                            GST_STATE_NULL,   GST_STATE_PLAYING, GST_STATE_PAUSED, GST_STATE_PLAYING};
  for (const GstState target : cycle) {
    ASSERT_NE(gst_element_set_state(h.Element(), target), GST_STATE_CHANGE_FAILURE)
        << gst_element_state_get_name(target);
    if (target != GST_STATE_PLAYING) continue;
    // After READY the pads lost their sticky events: the stream starts
    // again. Frame numbers count from the last READY to PAUSED.
    GstPad* sink = gst_element_get_static_pad(h.Filter(), "sink");
    // Caps on the sink pad tell whether the stream survived the last change of state. PAUSED keeps
    // them, while READY and NULL clear them.
    const bool needsStart = !gst_pad_has_current_caps(sink);
    gst_object_unref(sink);
    if (needsStart) {
      // Stream start, caps and segment are pushed in the order GStreamer requires ahead of the
      // first buffer. `frame` goes back to 0 along with the element's own count.
      gst_harness_push_event(h.harness, gst_event_new_stream_start("again"));
      gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      gst_harness_push_event(h.harness, gst_event_new_segment(&segment));
      frame = 0;
    }
    h.PushAndCheck(format, frame, 4);
    ExpectOneEventPerFrame(h.TakeEvents(), frame, 4);
    frame += 4;
  }
  EXPECT_FALSE(h.TakeError(nullptr));
}

// PushAndCheck still compares bytes and times here, so it covers the copies too, and the counter
// confirms that 10 were made.
TEST_F(PictureEventsElement, CopyModeWithAReadOnlyAllocator) {
  // The picture events filter says it changes data: offered a read-only
  // allocator it copies each sample into its own, and the copy comes back.
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents force-copy=true");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 10);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 10);
  EXPECT_EQ(h.Counter("filter-copies"), 10u);
  EXPECT_FALSE(h.TakeError(nullptr));
}

// The frames grow from 8 * 4 * 4 = 128 bytes to 32 * 16 * 4 = 2048, sixteen times the first size.
// One copy per frame, six in all, shows that the mode stays on across the change.
TEST_F(PictureEventsElement, CopyModeCarriesACapsChangeToLargerFrames) {
  // The copies go into buffers of the host's allocator, sized at
  // connection for the first caps: larger frames later must still fit.
  Harnessed h("pictureevents force-copy=true");
  const Format small{"BGRx", 8, 4, false};
  const Format large{"BGRx", 32, 16, false};
  gst_harness_set_src_caps_str(h.harness, CapsText(small).c_str());
  h.PushAndCheck(small, 0, 3);
  gst_harness_set_src_caps_str(h.harness, CapsText(large).c_str());
  h.PushAndCheck(large, 3, 3);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 6);
  EXPECT_EQ(h.Counter("filter-copies"), 6u);
  EXPECT_FALSE(h.TakeError(nullptr));
}

// One caps string and whether the element should take it; the test asks the same question in
// several ways.
struct CapsCase {
  const char* caps;
  bool accepted;
};

// What the pads offer is what set_caps takes: caps outside the templates
// are refused by accept-caps already (so negotiation picks another format),
// and caps inside them connect.
TEST_F(PictureEventsElement, AcceptCapsAndSetCapsAgree) {
  // Neighbouring rows mark the limits: width 16384 passes and 16385 does not; an odd width passes
  // for I420 but not for YUY2, while an odd height passes for YUY2. Interlaced and mixed content
  // is refused, as are RGB and audio.
  const CapsCase cases[] = {
      {"video/x-raw,format=BGRx,width=16,height=8,framerate=30/1", true},
      {"video/x-raw,format=I420,width=15,height=8,framerate=30/1", true},
      {"video/x-raw,format=I420,width=321,height=241,framerate=0/1", true},
      {"video/x-raw,format=YUY2,width=16,height=7,framerate=30/1", true},
      {"video/x-raw,format=YUY2,width=16,height=8,framerate=30/1,interlace-mode=progressive", true},
      {"video/x-raw,format=BGRx,width=16384,height=2,framerate=1000/1", true},
      {"video/x-raw,format=BGRx,width=16,height=8,framerate=3/2147483647", true},
      {"video/x-raw,format=YUY2,width=15,height=8,framerate=30/1", false},
      {"video/x-raw,format=BGRx,width=16,height=8,framerate=30/1,interlace-mode=interleaved", false},
      {"video/x-raw,format=I420,width=16,height=8,framerate=30/1,interlace-mode=mixed", false},
      {"video/x-raw,format=RGB,width=16,height=8,framerate=30/1", false},
      {"video/x-raw,format=BGRx,width=16385,height=8,framerate=30/1", false},
      {"audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved", false},
  };
  for (const CapsCase& c : cases) {
    Harnessed h("pictureevents");
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr) << c.caps;
    GstPad* sink = gst_element_get_static_pad(h.Filter(), "sink");
    EXPECT_EQ(gst_pad_query_accept_caps(sink, caps) != FALSE, c.accepted) << c.caps;
    // The offered caps are compared too, because an upstream element chooses its format from them
    // before it asks about any one in particular.
    GstCaps* offered = gst_pad_query_caps(sink, nullptr);
    EXPECT_EQ(gst_caps_can_intersect(offered, caps) != FALSE, c.accepted) << c.caps;
    gst_caps_unref(offered);
    gst_object_unref(sink);
    GstVideoInfo info;
    // `info` is filled only when the caps describe video, so its size is read under this flag. The
    // audio row gets a 64-byte buffer, enough to have something to push.
    const bool video = gst_video_info_from_caps(&info, caps) != FALSE;
    gst_caps_unref(caps);
    gst_harness_set_src_caps_str(h.harness, c.caps);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, video ? GST_VIDEO_INFO_SIZE(&info) : 64, nullptr);
    if (c.accepted) {
      GST_BUFFER_PTS(buffer) = 0;
      // The contents were never written, so this checks for one event and one buffer and leaves
      // the bytes alone.
      EXPECT_EQ(gst_harness_push(h.harness, buffer), GST_FLOW_OK) << c.caps;
      EXPECT_EQ(h.TakeEvents().size(), 1u) << c.caps;
      GstBuffer* out = gst_harness_try_pull(h.harness);
      EXPECT_NE(out, nullptr) << c.caps;
      if (out != nullptr) gst_buffer_unref(out);
    } else {
      // The refusal has to show in the result of the push, as a negotiation failure and not as a
      // general error.
      EXPECT_EQ(gst_harness_push(h.harness, buffer), GST_FLOW_NOT_NEGOTIATED) << c.caps;
      EXPECT_TRUE(h.TakeEvents().empty()) << c.caps;
    }
  }
}

// The same filter class as in the pictureevents tests, hosted by its CLSID. The separate scopes
// tear the first harness down before the second one starts.
TEST_F(ComFilterElement, HostsTheFilterByClsidWithEventsOffByDefault) {
  const Format format{"BGRx", 16, 8, false};
  const std::string description = std::string("comfilter clsid=") + kPictureEventsClsid;
  {
    Harnessed h(description.c_str());
    gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
    h.PushAndCheck(format, 0, 5);
    EXPECT_TRUE(h.TakeEvents().empty());
  }
  {
    Harnessed h((description + " events=true").c_str());
    gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
    h.PushAndCheck(format, 0, 5);
    ExpectOneEventPerFrame(h.TakeEvents(), 0, 5);
  }
}

#ifdef PE_SECOND_MODULE_PATH
TEST_F(ComFilterElement, HostsAnotherRegisteredFilterWithoutPictureEvents) {
  // The example frame check filter: an in-place filter of another module,
  // with no IPictureEventsControl (events=true is then only a warning).
  const Format format{"I420", 32, 16, false};
  Harnessed h("comfilter clsid={F71C4A3A-6997-43D7-BB5D-FCD52272648E} events=true");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 10);
  EXPECT_TRUE(h.TakeEvents().empty());
  EXPECT_EQ(h.Counter("buffers"), 10u);
  EXPECT_FALSE(h.TakeError(nullptr));
}
#endif

// AbortingFilter passes its samples 0 to 2 and refuses sample 3, so three frames go through and
// the fourth push must fail. Its own event comes with the second sample and therefore carries
// frame 1.
TEST_F(ComFilterElement, AnAbortingFilterBecomesAGStreamerErrorWithItsHresult) {
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("comfilter clsid={3C0D9E2A-7F41-4B6E-A8D5-1E9C2B7F4A60}");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 3);
  std::string debug;
  // The filter's own event with the second sample, as an element message.
  std::vector<GstStructure*> events = h.TakeMessages("graph-event");
  ASSERT_EQ(events.size(), 1u);
  gint code = 0;
  gint64 param1 = 0;
  gint64 param2 = 0;
  guint64 frame = 0;
  EXPECT_TRUE(gst_structure_get_int(events[0], "code", &code));
  EXPECT_TRUE(gst_structure_get_int64(events[0], "param1", &param1));
  EXPECT_TRUE(gst_structure_get_int64(events[0], "param2", &param2));
  EXPECT_TRUE(gst_structure_get_uint64(events[0], "frame", &frame));
  EXPECT_EQ(code, 0x8000 + 7);  // EC_USER + 7
  EXPECT_EQ(param1, 11);
  EXPECT_EQ(param2, 22);
  EXPECT_EQ(frame, 1u);
  for (GstStructure* s : events) gst_structure_free(s);
  // Nothing may be reported as an error before the fourth frame, the filter's own event included.
  EXPECT_FALSE(h.TakeError(&debug));
  EXPECT_EQ(gst_harness_push(h.harness, MakeFrame(format, 3)), GST_FLOW_ERROR);
  ASSERT_TRUE(h.TakeError(&debug));
  EXPECT_NE(debug.find("EC_ERRORABORT"), std::string::npos) << debug;
  EXPECT_NE(debug.find("0x80070027"), std::string::npos) << debug;
  // The filter both raises an event and returns a failure for the same sample, and the element has
  // to turn the two into one message.
  EXPECT_FALSE(h.TakeError(nullptr)) << "one error for one abort";
  EXPECT_EQ(gst_harness_try_pull(h.harness), nullptr);
}

// A filter that keeps each sample beyond Receive, until the next one, and
// lets it go on another thread: every buffer still passes with its data, a
// kept buffer stays alive after the element has passed it on and everyone
// else has let it go, and goes when the filter lets its sample go (the last
// one with the filter).
TEST_F(ComFilterElement, SamplesKeptBeyondReceiveKeepTheirBuffers) {
  const Format format{"BGRx", 16, 8, false};
  constexpr int kBuffers = 6;
  // Declared outside the inner scope because the last flag is set while the harness is being torn
  // down. The filter joins its releasing thread before it returns, so the flags can be read after
  // the push without a lock.
  bool gone[kBuffers] = {};
  // A lambda without captures converts to the plain function pointer GStreamer wants; the flag's
  // address travels as user data.
  const GstMiniObjectNotify onGone = [](gpointer flag, GstMiniObject*) { *static_cast<bool*>(flag) = true; };
  {
    Harnessed h("comfilter clsid={5E2B7C41-9A03-4D8F-B6E1-2C4A8F0D3B95}");
    gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
    for (int i = 0; i < kBuffers; ++i) {
      GstBuffer* in = MakeFrame(format, static_cast<guint64>(i));
      // A weak reference reports the buffer's end without keeping it alive, so it does not disturb
      // what is being measured.
      gst_mini_object_weak_ref(GST_MINI_OBJECT(in), onGone, &gone[i]);
      const std::vector<guint8> expected = BytesOf(in);
      ASSERT_EQ(gst_harness_push(h.harness, in), GST_FLOW_OK) << "frame " << i;
      GstBuffer* out = gst_harness_try_pull(h.harness);
      ASSERT_NE(out, nullptr) << "frame " << i;
      EXPECT_EQ(BytesOf(out), expected) << "frame " << i << " changed";
      // This is the test's last reference. From here on the filter's kept sample is what holds
      // buffer `i`.
      gst_buffer_unref(out);
      EXPECT_FALSE(gone[i]) << "frame " << i << " went while the filter keeps its sample";
      // Sample `i` pushed out sample `i - 1` in the filter, so that buffer must have gone by now.
      // The first frame has no predecessor.
      if (i > 0) {
        EXPECT_TRUE(gone[i - 1]) << "frame " << i - 1 << " outlived its sample";
      }
    }
    EXPECT_EQ(h.Counter("buffers"), static_cast<guint64>(kBuffers));
    EXPECT_FALSE(h.TakeError(nullptr));
  }
  EXPECT_TRUE(gone[kBuffers - 1]) << "the last frame outlived the filter";
}

// Covers an identifier that is well formed but not registered as well as text that is no
// identifier. The failure has to come at READY, before any data flows, and with an error on the
// bus.
TEST_F(ComFilterElement, AnUnknownOrMalformedClsidFailsTheStateChange) {
  const char* const clsids[] = {"{00000000-1111-2222-3333-444444444444}", "not-a-clsid", ""};
  for (const char* clsid : clsids) {
    GstElement* element = gst_element_factory_make("comfilter", nullptr);
    ASSERT_NE(element, nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(element, bus);
    g_object_set(element, "clsid", clsid, nullptr);
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_READY), GST_STATE_CHANGE_FAILURE) << clsid;
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_NE(error, nullptr) << clsid;
    if (error != nullptr) gst_message_unref(error);
    // GStreamer expects an element to be in NULL before its last reference goes. The bus is
    // flushed afterwards because waiting messages hold references to the element.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    gst_object_unref(element);
  }
}

// Runs an element of `description` from NULL to READY; the error's debug
// text when that fails, or nullopt when it succeeds.
struct StartResult {
  // `started` is false unless the state change succeeded, and `debug` is empty when no error was
  // posted.
  bool started = false;
  std::string debug;
};

// Works without a harness, since a failing start is an expected result here. The problems are
// reported with EXPECT and an early return because googletest's ASSERT cannot be used in a
// function that returns a value. Unlike TakeError, the text holds the short message as well as the
// debug string.
StartResult StartToReady(const char* description) {
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(description, &error);
  EXPECT_NE(element, nullptr) << description;
  g_clear_error(&error);
  StartResult result;
  if (element == nullptr) return result;
  GstBus* bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  result.started = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    gchar* debug = nullptr;
    GError* parsed = nullptr;
    gst_message_parse_error(message, &parsed, &debug);
    result.debug = std::string(parsed != nullptr ? parsed->message : "") + " | " + (debug != nullptr ? debug : "");
    g_clear_error(&parsed);
    g_free(debug);
    gst_message_unref(message);
  }
  gst_element_set_state(element, GST_STATE_NULL);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_object_unref(element);
  return result;
}

// The two spellings differ in case alone, so the lookup has to ignore it. The quotes keep the
// name's spaces together for GStreamer's parser. For an unknown name, the error must repeat it and
// say which registry file was searched.
TEST_F(ComFilterElement, ClsidTakesARegisteredFriendlyName) {
  for (const char* description : {"comfilter clsid=\"QIRO Picture Events Embedded\" events=true",
                                  "comfilter clsid=\"qiro picture events embedded\" events=true"}) {
    Harnessed h(description);
    const Format format{"BGRx", 16, 8, false};
    gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
    h.PushAndCheck(format, 0, 3);
    ExpectOneEventPerFrame(h.TakeEvents(), 0, 3);
    EXPECT_FALSE(h.TakeError(nullptr)) << description;
  }
  const StartResult unknown = StartToReady("comfilter clsid=\"No Such Filter\"");
  EXPECT_FALSE(unknown.started);
  EXPECT_NE(unknown.debug.find("No Such Filter"), std::string::npos) << unknown.debug;
  EXPECT_NE(unknown.debug.find(GstEnvironment::registryFile), std::string::npos) << unknown.debug;
}

// The text must hold both the symbolic name and the number, so that a reader can search for
// either.
TEST_F(ComFilterElement, ErrorsNameTheRegistryFileAndTheHresult) {
  const StartResult unknown = StartToReady("comfilter clsid={00000000-1111-2222-3333-444444444444}");
  EXPECT_FALSE(unknown.started);
  EXPECT_NE(unknown.debug.find("REGDB_E_CLASSNOTREG (0x80040154)"), std::string::npos) << unknown.debug;
  EXPECT_NE(unknown.debug.find(GstEnvironment::registryFile), std::string::npos) << unknown.debug;
}

TEST_F(PictureEventsElement, ACorruptRegistryFileIsNamedWithItsHresultAndTheReason) {
  // The platform layer's reason (which line) comes with the error, not on
  // stderr.
  const std::string path = GstEnvironment::registryFile;
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string saved;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) saved.append(chunk, n);
  std::fclose(in);
  // Opening with "wb" empties the existing file instead of making a new one, so its mode stays as
  // it was. The ASSERTs inside return from the lambda alone.
  const auto write = [&path](const std::string& text) {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
  };
  write("this is not a registry file\n");
  testing::internal::CaptureStderr();
  const StartResult corrupt = StartToReady("comfilter clsid={3C0D9E2A-7F41-4B6E-A8D5-1E9C2B7F4A60}");
  const std::string stderrText = testing::internal::GetCapturedStderr();
  // The file is restored before any check, because the later tests and the unregistering at the
  // end use it too.
  write(saved);
  EXPECT_FALSE(corrupt.started);
  EXPECT_NE(corrupt.debug.find("ERROR_REGISTRY_CORRUPT"), std::string::npos) << corrupt.debug;
  EXPECT_NE(corrupt.debug.find(path), std::string::npos) << corrupt.debug;
  EXPECT_NE(corrupt.debug.find("line 1"), std::string::npos) << corrupt.debug;
  EXPECT_EQ(stderrText.find("qiro platform"), std::string::npos) << stderrText;
  EXPECT_TRUE(StartToReady("pictureevents").started) << "the file as it was works again";
}

// A registry file that another user could write is refused when the element
// starts (NULL to READY), naming the file, its mode and the setting; the
// plugin itself stays usable, and the same file made private works again.
TEST_F(PictureEventsElement, AnUntrustedRegistryFileIsRefusedAtTheStart) {
  const std::string path = GstEnvironment::registryFile;
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const StartResult refused = StartToReady("pictureevents");
  // st_mode also holds the file type, and the mask leaves the permission bits that chmod takes:
  // 0100600 becomes 0600.
  ASSERT_EQ(chmod(path.c_str(), info.st_mode & 07777), 0);
  EXPECT_FALSE(refused.started);
  EXPECT_NE(refused.debug.find("not trusted"), std::string::npos) << refused.debug;
  EXPECT_NE(refused.debug.find(path), std::string::npos) << refused.debug;
  EXPECT_NE(refused.debug.find("mode 0666"), std::string::npos) << refused.debug;
  EXPECT_TRUE(StartToReady("pictureevents").started) << "the file made private again works";
}

// The process already works with the environment's file, so the property may name that file but
// not a different one. The error has to give both paths, and the missing folder must still be
// missing afterwards.
TEST_F(PictureEventsElement, ARegistryPropertyNamingAnotherFileFailsNamingBoth) {
  const std::string other = "/tmp/pe-gst-test-no-such-dir/other.reg";
  const StartResult another = StartToReady(("pictureevents registry=" + other).c_str());
  EXPECT_FALSE(another.started);
  EXPECT_NE(another.debug.find(other), std::string::npos) << another.debug;
  EXPECT_NE(another.debug.find(GstEnvironment::registryFile), std::string::npos) << another.debug;
  struct stat info;
  EXPECT_NE(stat("/tmp/pe-gst-test-no-such-dir", &info), 0) << "a failing pipeline created a folder";
  EXPECT_TRUE(StartToReady(("pictureevents registry=" + GstEnvironment::registryFile).c_str()).started);
  // A relative path names the file from the current folder.
  char folder[4096];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  // Cutting at the last slash leaves the test's own folder. The current folder belongs to the
  // whole process, so it is changed back right after the start and before the result is checked.
  ASSERT_EQ(chdir(GstEnvironment::registryFile.substr(0, GstEnvironment::registryFile.rfind('/')).c_str()), 0);
  const StartResult relative = StartToReady("pictureevents registry=registry.reg");
  ASSERT_EQ(chdir(folder), 0);
  EXPECT_TRUE(relative.started) << relative.debug;
}

// The first half reads the flags that the properties declare, and the second half checks that the
// element acts on them while it is playing. A refused change must keep the old value and post a
// warning; an allowed one posts none.
TEST_F(PictureEventsElement, PropertiesChangeOnlyInTheStatesTheirFlagsName) {
  struct Flags {
    const char* property;
    guint mutability;
  };
  GstElement* made = gst_element_factory_make("comfilter", nullptr);
  ASSERT_NE(made, nullptr);
  for (const Flags f : {Flags{"clsid", GST_PARAM_MUTABLE_READY}, Flags{"force-copy", GST_PARAM_MUTABLE_READY},
                        Flags{"events", GST_PARAM_MUTABLE_PLAYING}}) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(made), f.property);
    ASSERT_NE(spec, nullptr) << f.property;
    EXPECT_NE(spec->flags & f.mutability, 0u) << f.property;
  }
  gst_object_unref(made);

  // Playing: force-copy and registry are refused with a warning, events
  // switches.
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  h.PushAndCheck(format, 0, 2);
  ExpectOneEventPerFrame(h.TakeEvents(), 0, 2);
  g_object_set(h.Filter(), "force-copy", TRUE, nullptr);
  // Starts as TRUE so that the check below passes only if g_object_get really wrote FALSE.
  gboolean forceCopy = TRUE;
  g_object_get(h.Filter(), "force-copy", &forceCopy, nullptr);
  EXPECT_FALSE(forceCopy) << "accepted in PLAYING";
  std::string warning;
  ASSERT_TRUE(h.TakeWarning(&warning));
  EXPECT_NE(warning.find("force-copy"), std::string::npos) << warning;
  g_object_set(h.Filter(), "registry", "/tmp/elsewhere.reg", nullptr);
  gchar* registry = nullptr;
  g_object_get(h.Filter(), "registry", &registry, nullptr);
  EXPECT_STREQ(registry, "");
  // g_object_get returns a copy of a string property, which the caller frees.
  g_free(registry);
  EXPECT_TRUE(h.TakeWarning(nullptr));
  g_object_set(h.Filter(), "events", FALSE, nullptr);
  h.PushAndCheck(format, 2, 2);
  EXPECT_TRUE(h.TakeEvents().empty()) << "events switched off in PLAYING";
  EXPECT_FALSE(h.TakeWarning(nullptr));
}

// The first CLSID is good enough to reach READY. The second is accepted without a warning, and the
// step to PAUSED must fail because of it, which shows that the element looks the class up again
// instead of keeping the filter it already had.
TEST_F(ComFilterElement, AClsidSetInReadyHostsTheNewFilter) {
  GstElement* element = gst_element_factory_make("comfilter", nullptr);
  ASSERT_NE(element, nullptr);
  GstBus* bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  g_object_set(element, "clsid", "{3C0D9E2A-7F41-4B6E-A8D5-1E9C2B7F4A60}", nullptr);
  ASSERT_NE(gst_element_set_state(element, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  g_object_set(element, "clsid", "{00000000-1111-2222-3333-444444444444}", nullptr);
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING), nullptr) << "clsid may change in READY";
  EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE)
      << "the unknown CLSID set in READY was not used";
  GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  EXPECT_NE(error, nullptr);
  if (error != nullptr) gst_message_unref(error);
  gst_element_set_state(element, GST_STATE_NULL);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_object_unref(element);
}

// The caps call for 16 * 8 * 4 = 512 bytes and the buffer has 100. The error has to give both
// numbers.
TEST_F(PictureEventsElement, AShortBufferNamesBothSizes) {
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  EXPECT_EQ(gst_harness_push(h.harness, gst_buffer_new_allocate(nullptr, 100, nullptr)), GST_FLOW_ERROR);
  std::string debug;
  ASSERT_TRUE(h.TakeError(&debug));
  EXPECT_NE(debug.find("100 bytes"), std::string::npos) << debug;
  EXPECT_NE(debug.find("512 bytes"), std::string::npos) << debug;
}

// The segment starts at 1 s and maps that point to stream time 10 s. Frame 30 lies at 30 / 30 = 1
// s, so its running time is 1 - 1 = 0 and its stream time 1 - 1 + 10 = 10 s. For the second buffer
// the fields must be absent altogether, while the frame number is still there.
TEST_F(PictureEventsElement, PictureEventsCarryTheBuffersTimesLeavingOutTheUnknown) {
  const Format format{"BGRx", 16, 8, false};
  Harnessed h("pictureevents");
  gst_harness_set_src_caps_str(h.harness, CapsText(format).c_str());
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = GST_SECOND;
  segment.time = 10 * GST_SECOND;
  ASSERT_TRUE(gst_harness_push_event(h.harness, gst_event_new_segment(&segment)));
  GstBuffer* timed = MakeFrame(format, 30);  // pts 1 s, duration 1/30 s
  ASSERT_EQ(gst_harness_push(h.harness, timed), GST_FLOW_OK);
  GstBuffer* untimed = MakeFrame(format, 31);
  GST_BUFFER_PTS(untimed) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(untimed) = GST_CLOCK_TIME_NONE;
  ASSERT_EQ(gst_harness_push(h.harness, untimed), GST_FLOW_OK);
  // Both buffers are pushed before the bus is read, so the order of the messages tells them apart.
  // The structures are copies and are freed below.
  std::vector<GstStructure*> events = h.TakeMessages("picture-event");
  ASSERT_EQ(events.size(), 2u);
  guint64 value = 0;
  EXPECT_TRUE(gst_structure_get_uint64(events[0], "pts", &value));
  EXPECT_EQ(value, GST_SECOND);
  EXPECT_TRUE(gst_structure_get_uint64(events[0], "running-time", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(gst_structure_get_uint64(events[0], "stream-time", &value));
  EXPECT_EQ(value, 10 * GST_SECOND);
  EXPECT_TRUE(gst_structure_get_uint64(events[0], "duration", &value));
  EXPECT_EQ(value, GST_SECOND / 30);
  for (const char* field : {"pts", "running-time", "stream-time", "duration"}) {
    EXPECT_FALSE(gst_structure_has_field(events[1], field)) << field;
  }
  EXPECT_TRUE(gst_structure_has_field(events[1], "frame"));
  for (GstStructure* s : events) gst_structure_free(s);
  while (GstBuffer* out = gst_harness_try_pull(h.harness)) gst_buffer_unref(out);
}

// Reads the class text from the factory, so no element has to be created. The metadata strings
// belong to the factory, which is released after they have been compared.
TEST_F(PictureEventsElement, MetadataAndDebugCategoriesAreEachElementsOwn) {
  struct Expected {
    const char* element;
    const char* klass;
    const char* category;
  };
  for (const Expected e : {Expected{"pictureevents", "Filter/Analyzer/Video", "pictureevents"},
                           Expected{"comfilter", "Filter/Video", "comfilter"}}) {
    GstElementFactory* factory = gst_element_factory_find(e.element);
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), e.klass);
    const char* author = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_AUTHOR);
    ASSERT_NE(author, nullptr);
    EXPECT_NE(std::string(author).find("QIRO"), std::string::npos) << author;
    gst_object_unref(factory);
    EXPECT_NE(_gst_debug_get_category(e.category), nullptr) << e.category;
  }
}

// Both elements offer the same set of properties and differ in the default of `events`: on for
// pictureevents, off for comfilter. The element never leaves NULL here, so it can be released
// without a state change.
TEST_F(PictureEventsElement, BothElementsAreRegisteredWithTheirProperties) {
  for (const char* name : {"pictureevents", "comfilter"}) {
    GstElementFactory* factory = gst_element_factory_find(name);
    ASSERT_NE(factory, nullptr) << name;
    GstElement* element = gst_element_factory_create(factory, nullptr);
    ASSERT_NE(element, nullptr);
    for (const char* property :
         {"clsid", "registry", "events", "force-copy", "packed-copies", "filter-copies", "buffers", "picture-events"}) {
      EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(element), property), nullptr)
          << name << " " << property;
    }
    gboolean events = FALSE;
    g_object_get(element, "events", &events, nullptr);
    EXPECT_EQ(events, std::strcmp(name, "pictureevents") == 0 ? TRUE : FALSE) << name;
    gst_object_unref(element);
    gst_object_unref(factory);
  }
}

}  // namespace
