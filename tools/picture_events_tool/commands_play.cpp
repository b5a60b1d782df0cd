// play: source -> picture events filter -> renderer in an embedded graph,
// the filter created by CLSID from the registry; the application thread
// drains the graph's event queue, waiting on its event handle.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "com/com_ptr.h"
#include "com/pin_enumeration.h"
#include "embedded_runtime/monotonic_time.h"
#include "embedded_runtime/runtime_ids.h"
#include "embedded_runtime/video_format.h"
#include "embedded_runtime/video_frame_layout.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "picture_events/picture_events_ids.h"
#include "picture_events_tool/commands.h"
#include "picture_events_tool/fd_stream.h"
#include "picture_events_tool/filter_lookup.h"
#include "picture_events_tool/graph_events.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/interrupt.h"
#include "picture_events_tool/media_text.h"
#include "picture_events_tool/output_target.h"
#include "picture_events_tool/play_analysis.h"
#include "picture_events_tool/play_callbacks.h"
#include "picture_events_tool/tool_error.h"
#include "picture_events_tool/y4m.h"
#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "runtime/dshow_guids.h"
#include "runtime/dshow_interfaces.h"

namespace picture_events_tool {
namespace {

// Only failure codes throw. A success code other than S_OK, such as S_FALSE, passes, so a caller
// that needs S_OK exactly has to compare for itself. The exit code is kExitFailed whatever the
// step, and what only names the step in the message.
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw ToolError(kExitFailed, fmt::format("{} failed: {}", what, HresultText(hr)));
}

// The filter's first pin of `direction`, or null.
ComPtr<IPin> FindPin(IBaseFilter* filter, PIN_DIRECTION direction) {
  ComPtr<IPin> found;
  ForEachPinWithDirection(filter, [&](IPin* pin, PIN_DIRECTION its) {
    if (its != direction) return true;
    found = ComPtr<IPin>(pin);
    return false;
  });
  return found;
}

struct PinShape {
  int inputs = 0;
  int outputs = 0;
};

PinShape CountPins(IBaseFilter* filter) {
  PinShape shape;
  ForEachPinWithDirection(filter, [&shape](IPin*, PIN_DIRECTION direction) {
    ++(direction == PINDIR_INPUT ? shape.inputs : shape.outputs);
  });
  return shape;
}

// Stops the graph and withdraws the program's callbacks when it goes out of
// scope; Stop on a stopped graph does nothing.
struct StreamingGuard {
  IMediaControl* control;
  IVideoSourceControl* source;
  IVideoRendererControl* renderer;
  FrameTraces* traces;
  ~StreamingGuard() {
    // A streaming thread waiting for room lets go first.
    traces->Close();
    control->Stop();
    source->SetObserver(nullptr);
    source->SetFrameProvider(nullptr);
    renderer->SetFrameSink(nullptr);
  }
};

// T and iid must name the same interface: the object comes back through an untyped pointer, so the
// compiler cannot catch a mismatch. The result is never a failed creation, since Check throws
// first. The same holds for Query below.
template <typename T>
ComPtr<T> Create(const CLSID& clsid, const IID& iid, const char* what) {
  ComPtr<T> object;
  Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.ReceiveVoid()), what);
  return object;
}

template <typename T>
ComPtr<T> Query(IUnknown* object, const IID& iid, const char* what) {
  ComPtr<T> answer;
  Check(object->QueryInterface(iid, answer.ReceiveVoid()), what);
  return answer;
}

// A progress line on stderr, only when stderr is a terminal: at most four
// times a second, cut to the terminal's width so it never wraps, each time
// drawn over the last one (carriage return, erase to the end of the line).
class Progress {
 public:
  // `frameTotal` 0: the count is not known ahead (a pipe).
  Progress(bool quiet, int64_t frameTotal) : enabled(!quiet && isatty(STDERR_FILENO)), total(frameTotal) {}
  void Update(int64_t frames, int64_t events, double seconds) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown && now - last < std::chrono::milliseconds(250)) return;
    last = now;
    std::string line = total > 0 ? fmt::format("  frames {}/{}", frames, total) : fmt::format("  frames {}", frames);
    line +=
        fmt::format("  events {}  {:.0f} frames/s", events, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
    winsize size{};
    // One column short of the width: a line filling it whole would wrap
    // on some terminals.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
      line.resize(static_cast<size_t>(size.ws_col) - 1);
    }
    fmt::print(stderr, "\r{}\x1b[K", line);
    std::fflush(stderr);
    shown = true;
  }
  void Finish() {
    if (shown) fmt::print(stderr, "\r\x1b[K");
    shown = false;
  }

 private:
  bool enabled;
  int64_t total;
  bool shown = false;
  std::chrono::steady_clock::time_point last{};
};

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int* fd;
  ~FdCloser() {
    if (*fd >= 0) close(*fd);
  }
};

// What -v says of one connection: its media type and its allocator.
struct ConnectionFacts {
  std::string mediaType = "?";
  std::string allocator = "?";
  const void* allocatorObject = nullptr;  // compared only, to tell a shared allocator
};

ConnectionFacts FactsOf(IPin* downstreamInput) {
  ConnectionFacts facts;
  AM_MEDIA_TYPE type{};
  if (SUCCEEDED(downstreamInput->ConnectionMediaType(&type))) {
    facts.mediaType = MediaTypeText(type);
    // The copy's format block and object are the caller's to free.
    if (type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) type.pUnk->Release();
  }
  ComPtr<IMemInputPin> memory;
  ComPtr<IMemAllocator> allocator;
  ALLOCATOR_PROPERTIES properties{};
  if (SUCCEEDED(downstreamInput->QueryInterface(IID_IMemInputPin, memory.ReceiveVoid())) && memory &&
      SUCCEEDED(memory->GetAllocator(allocator.Receive())) && allocator &&
      SUCCEEDED(allocator->GetProperties(&properties))) {
    facts.allocator = fmt::format("{} buffers of {} bytes, alignment {}, prefix {}", properties.cBuffers,
                                  properties.cbBuffer, properties.cbAlign, properties.cbPrefix);
    facts.allocatorObject = allocator.Get();
  }
  return facts;
}

// The video subtype that a --format name chooses: its GUID and its kind.
struct SubtypeChoice {
  GUID subtype;
  VideoSubtype kind;
};

SubtypeChoice SubtypeOf(const std::string& format) {
  if (format == "rgb32") return {VideoSubtypeGuid(VideoSubtype::kRgb32), VideoSubtype::kRgb32};
  if (format == "yuy2") return {VideoSubtypeGuid(VideoSubtype::kYuy2), VideoSubtype::kYuy2};
  return {VideoSubtypeGuid(VideoSubtype::kI420), VideoSubtype::kI420};
}

// The name of a graph event code, for the summary.
std::string EventName(LONG code) {
  switch (code) {
    case EC_COMPLETE:
      return "EC_COMPLETE";
    case EC_USERABORT:
      return "EC_USERABORT";
    case EC_ERRORABORT:
      return "EC_ERRORABORT";
    case EC_QUALITY_CHANGE:
      return "EC_QUALITY_CHANGE";
    case EC_PICTURE_EVENT:
      return "EC_PICTURE_EVENT";
    default:
      break;
  }
  return code >= EC_USER ? fmt::format("EC_USER+0x{:X}", code - EC_USER) : fmt::format("event 0x{:X}", code);
}

// Why a size has no frame, and sizes near it that would play.
std::string WhatWouldPlay(const VideoFormat& video, const std::string& formatName) {
  const int64_t w = video.width;
  const int64_t h = video.height;
  switch (DescribeVideoFrame(video.subtype, w, h, nullptr)) {
    case VideoLayoutProblem::kOddYuy2Width:
      return fmt::format(
          "yuy2 packs two pixels in four bytes, so its width is even: try {}x{} or {}x{}, or --format "
          "i420 or rgb32 for an odd width",
          w - 1, h, w + 1, h);
    case VideoLayoutProblem::kTooLarge: {
      // The tallest frame of this width that a sample holds, if any.
      int64_t rows = 0;
      for (int64_t step = int64_t{1} << 31; step != 0; step >>= 1) {
        if (VideoFrameBytes(video.subtype, w, rows + step) != 0) rows += step;
      }
      const std::string instead = rows > 0 ? fmt::format("; e.g. {}x{}", w, rows) : std::string();
      return fmt::format("a frame of {} holds at most {} bytes (a sample's length is a 32-bit LONG){}", formatName,
                         kMaxVideoFrameBytes, instead);
    }
    case VideoLayoutProblem::kNotPositive:
      return "the width and height must be positive, e.g. --size 320x240";
    default:
      break;
  }
  return "no frame of that size can be played";
}

// One play, phase by phase in the order Run calls them. The members are
// what one phase leaves for the next, declared in the order the phases make
// them, so they go in the reverse order when play ends however it ends.
struct Play {
  Play(const Context& playContext, const PlayOptions& playOptions) : context(playContext), options(playOptions) {}

  int Run();

  // The input file first: its header decides the format. False when an
  // interrupt came before anything played.
  bool OpenInput();
  // The subtype and size to play, refused when no frame has that size.
  void ChooseFormat();
  // The output is opened before anything else is made.
  void OpenOutput();
  // The filter to host, created by CLSID from the registry.
  void CreateFilter();
  // The graph of source, filter and renderer, with the program's callbacks.
  void BuildGraph();
  // Runs the graph until the stream completes, aborts or is interrupted.
  void Stream();
  void Drain(bool last);
  // The counts and checks of what played.
  void Analyse();
  // The summary, as JSON or as text.
  void PrintSummary();
  // Commits the output and answers the exit code, or throws ToolError.
  int Finish();

  const Context& context;
  const PlayOptions& options;

  // OpenInput
  int inputFd = -1;
  const FdCloser inputCloser{&inputFd};
  struct stat inputInfo {};
  std::optional<FdInBuf> inputBuffer;
  std::istream inputStream{nullptr};
  std::optional<Y4mReader> reader;
  int width = options.width, height = options.height;
  std::string format = options.format;
  DWORD rateNumerator = 0, rateDenominator = 1;
  // The first whole frame before anything else, so that a file claiming
  // more than it has is refused before memory is taken for its frames.
  std::vector<uint8_t> firstFrame;
  bool haveFirstFrame = false;
  int64_t expectedFrames = 0;  // of a regular file, by its size; 0 not known
  // Ctrl-C and SIGTERM from here on stop play cleanly.
  InterruptWatch interrupts;
  const bool inputIsStdin = options.input == "-";
  const std::string inputName = inputIsStdin ? std::string("standard input") : options.input;

  // ChooseFormat
  SubtypeChoice subtype{};
  VideoFormat videoFormat{};
  int64_t frameLimit = 0;

  // OpenOutput
  OutputTarget output;
  std::optional<FdOutBuf> outputBuffer;
  std::ostream outputStream{nullptr};
  std::optional<Y4mWriter> writer;
  FILE* report = stdout;

  // CreateFilter
  FilterIdentity identity;
  std::string filterText;
  ComPtr<IBaseFilter> filter;
  ComPtr<IPictureEventsControl> eventsControl;

  // BuildGraph
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> source;
  ComPtr<IBaseFilter> renderer;
  ComPtr<IVideoSourceControl> sourceControl;
  ComPtr<IVideoRendererControl> rendererControl;
  // The frames' passage, handed to this thread as they arrive: memory does
  // not grow with their number.
  std::unique_ptr<HandOffs> handOffs;
  FrameTraces traces;
  std::optional<GraphEventReader> events;
  std::optional<FrameRelay> relay;
  ComPtr<IPin> sourceOut;
  ComPtr<IPin> filterIn;
  ComPtr<IPin> filterOut;
  ComPtr<IPin> rendererIn;
  ComPtr<IMediaControl> control;

  // Stream
  bool initiallyOn = false;
  std::optional<PlayAnalyser> analyser;
  // Every event play took from the graph, by code: the hosted filter's own
  // among them.
  std::map<LONG, int64_t> eventCounts;
  int64_t pictureCount = 0;
  int64_t switchCount = 0;
  int interruptedBy = 0;
  bool complete = false;
  HRESULT abortStatus = S_OK;
  double wallSeconds = 0;

  // Analyse
  LONG framesSent = 0;
  VideoRendererCounters counters{};
  PlayAnalysis analysis{};
  std::optional<LatencySummary> latency;
  int64_t tracesLost = 0;
  FrameRelay::Results relayed{};
  bool dataChecked = false;
  bool dataUnchanged = false;
  std::string checksumText;
  bool copyMode = false;
  // A frame cut off by the interrupt is not the file's fault.
  bool interrupted = false;
  bool truncated = false;
  std::string fileProblem;
  bool written = false;
  int64_t delivered = 0;
  bool eachFrameHasEvent = false;
  bool eventsOk = false;
  double framesPerSecond = 0;
  double nsPerFrame = 0;
};

int Play::Run() {
  if (!OpenInput()) return kExitOk;
  ChooseFormat();
  OpenOutput();
  CreateFilter();
  BuildGraph();
  // However play ends, the graph is stopped and the callbacks are
  // withdrawn before the objects they point at go.
  const StreamingGuard streaming{control.Get(), sourceControl.Get(), rendererControl.Get(), &traces};
  Stream();
  Analyse();
  PrintSummary();
  return Finish();
}

bool Play::OpenInput() {
  if (options.rate > 0) {
    rateNumerator = static_cast<DWORD>(std::lround(options.rate * 1000.0));
    rateDenominator = 1000;
  }
  if (!options.input.empty()) {
    inputFd = inputIsStdin ? dup(STDIN_FILENO) : open(options.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (inputFd < 0) {
      throw ToolError(kExitFile, fmt::format("cannot open the input file \"{}\": {}; name a readable .y4m file",
                                             options.input, std::strerror(errno)));
    }
    if (fstat(inputFd, &inputInfo) != 0) {
      throw ToolError(kExitFile,
                      fmt::format("cannot read the input file \"{}\": {}", options.input, std::strerror(errno)));
    }
    if (S_ISDIR(inputInfo.st_mode)) {
      throw ToolError(kExitFile, fmt::format("the input \"{}\" is a directory; name a .y4m file", options.input));
    }
    inputBuffer.emplace(inputFd, interrupts.CancelFd());
    inputStream.rdbuf(&*inputBuffer);
    reader.emplace(inputStream, inputName);
    // Interrupted while waiting for the header: nothing played, nothing to say.
    if (InterruptWatch::Received() != 0) return false;
    if (!reader->Ok()) throw ToolError(kExitFile, reader->Error());
    if (!reader->Warning().empty()) fmt::print(stderr, "picture-events: warning: {}\n", reader->Warning());
    width = reader->Header().width;
    height = reader->Header().height;
    format = "i420";
    if (options.rate <= 0) {
      rateNumerator = static_cast<DWORD>(reader->Header().rateNumerator);
      rateDenominator = static_cast<DWORD>(reader->Header().rateDenominator);
    }
    const uint64_t frameBytes = reader->Header().FrameBytes();
    if (S_ISREG(inputInfo.st_mode)) {
      const auto headerBytes = static_cast<uint64_t>(reader->Header().line.size() + 1);
      const auto fileBytes = static_cast<uint64_t>(inputInfo.st_size);
      const uint64_t after = fileBytes > headerBytes ? fileBytes - headerBytes : 0;
      if (after > 0 && after < frameBytes + 6) {
        throw ToolError(kExitFile, fmt::format("{}: the header names {}x{} frames of {} bytes, but the file holds "
                                               "only {} bytes after it: not one whole frame",
                                               inputName, width, height, frameBytes, after));
      }
    }
    if (S_ISREG(inputInfo.st_mode)) {
      const auto headerBytes = static_cast<uint64_t>(reader->Header().line.size() + 1);
      const auto fileBytes = static_cast<uint64_t>(inputInfo.st_size);
      if (fileBytes > headerBytes) expectedFrames = static_cast<int64_t>((fileBytes - headerBytes) / (frameBytes + 6));
    }
    const Y4mReader::Frame first = reader->Next(firstFrame);
    if (InterruptWatch::Received() != 0) return false;
    switch (first) {
      case Y4mReader::Frame::kRead:
        haveFirstFrame = true;
        break;
      case Y4mReader::Frame::kEnd:
        break;  // a file of no frames plays none
      case Y4mReader::Frame::kTruncated:
        if (!reader->Ok()) throw ToolError(kExitFile, reader->Error());
        throw ToolError(kExitFile, fmt::format("{}: the first frame is truncated ({} of {} bytes): there is no "
                                               "whole frame to play",
                                               inputName, reader->TruncatedBytes(), frameBytes));
    }
  }
  return true;
}

void Play::ChooseFormat() {
  subtype = SubtypeOf(format);
  videoFormat = VideoFormat{subtype.kind, width, height};
  if (!IsValidVideoFormat(videoFormat)) {
    throw ToolError(kExitUsage, fmt::format("--size {}x{} does not suit --format {}: {}", width, height, format,
                                            WhatWouldPlay(videoFormat, format)));
  }
  frameLimit = reader && !options.framesGiven ? 0x7FFFFFFF : options.frames;
}

void Play::OpenOutput() {
  // The output is opened before anything else is made, and the input's
  // own file refused, before a byte is written.
  if (!options.output.empty()) {
    if (subtype.kind != VideoSubtype::kI420) {
      throw ToolError(kExitUsage, "--output writes YUV4MPEG2 4:2:0: use it with --format i420 or --input");
    }
    output.Open(options.output, reader ? &inputInfo : nullptr);
    interrupts.SetTemporary(output.Temporary());
    outputBuffer.emplace(output.Fd());
    outputStream.rdbuf(&*outputBuffer);
    writer.emplace(outputStream,
                   reader ? reader->Header()
                          : Y4mHeader::Make(width, height, rateNumerator != 0 ? static_cast<int>(rateNumerator) : 25,
                                            rateNumerator != 0 ? static_cast<int>(rateDenominator) : 1));
  }
  // With the video on standard output, the summary goes to stderr.
  report = output.IsStandardOutput() ? stderr : stdout;
}

void Play::CreateFilter() {
  // The filter first, so an unregistered filter is what the user hears of.
  identity.clsid = CLSID_PictureEventsFilter;
  identity.name = "QIRO Picture Events Embedded";
  if (!options.filter.empty()) identity = ResolveFilter(context, options.filter);
  // "the filter NAME {CLSID}", or without the name when only the CLSID is
  // known.
  const std::string clsidText = platform::GuidText(identity.clsid);
  filterText = options.filter.empty()       ? fmt::format("the picture events filter {}", clsidText)
               : identity.name == clsidText ? fmt::format("the filter {}", clsidText)
                                            : fmt::format("the filter {} {}", identity.name, clsidText);
  const HRESULT created =
      CoCreateInstance(identity.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.ReceiveVoid());
  if (created == REGDB_E_CLASSNOTREG) {
    throw ToolError(kExitNotRegistered,
                    fmt::format("{} is not registered in {}: run picture-events register {}first", filterText,
                                context.registryPath, options.filter.empty() ? "" : "MODULE "));
  }
  ThrowIfModuleUnusable(created, identity.clsid, identity.name);
  Check(created, fmt::format("creating {}", filterText).c_str());
  // One input and one output pin, or it cannot stand between the source and
  // the renderer.
  const PinShape shape = CountPins(filter.Get());
  if (shape.inputs != 1 || shape.outputs != 1) {
    throw ToolError(kExitUsage, fmt::format("--filter: {} has {} input and {} output pins; play puts a filter "
                                            "with one of each between the source and the renderer",
                                            filterText, shape.inputs, shape.outputs));
  }
  // Only a filter with IPictureEventsControl raises picture events; any
  // other plays with none expected.
  if (FAILED(filter->QueryInterface(IID_IPictureEventsControl, eventsControl.ReceiveVoid()))) eventsControl.Reset();
  if (!eventsControl && options.filter.empty()) {
    Check(E_NOINTERFACE, "the filter's IPictureEventsControl");
  }
  if (!eventsControl && options.toggleEvery > 0) {
    throw ToolError(kExitUsage, fmt::format("--toggle-every: {} has no IPictureEventsControl to switch", filterText));
  }
}

void Play::BuildGraph() {
  graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder, "creating the graph");
  source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter, "creating the source");
  renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter, "creating the renderer");
  sourceControl = Query<IVideoSourceControl>(source.Get(), IID_IVideoSourceControl, "the source's control");
  rendererControl = Query<IVideoRendererControl>(renderer.Get(), IID_IVideoRendererControl, "the renderer's control");

  Check(sourceControl->SetFormat(subtype.subtype, width, height), "setting the source's format");
  Check(sourceControl->SetFrameRate(rateNumerator, rateDenominator), "setting the source's frame rate");
  Check(sourceControl->SetFrameCount(static_cast<LONG>(frameLimit)), "setting the source's frame count");
  Check(sourceControl->SetReadOnlyAllocator(options.readOnly ? TRUE : FALSE), "setting the source's allocator");
  // The frames' passage, handed to this thread as they arrive: memory does
  // not grow with their number.
  handOffs = std::make_unique<HandOffs>();
  Check(sourceControl->SetObserver(handOffs.get()), "observing the source");
  events.emplace(graph.Get());
  relay.emplace(videoFormat, reader ? &*reader : nullptr, frameLimit, writer ? &*writer : nullptr,
                haveFirstFrame ? &firstFrame : nullptr, &traces, handOffs.get(), events->Sequence());
  Check(sourceControl->SetFrameProvider(&*relay), "giving the source its frames");
  Check(rendererControl->SetFrameSink(&*relay), "taking the renderer's frames");
  relay->SetDataCheck(!options.noDataCheck);
  Check(rendererControl->SetCheckPattern(reader || options.noDataCheck ? FALSE : TRUE), "setting the renderer's check");
  Check(rendererControl->SetRenderOnClock(options.clock ? TRUE : FALSE), "setting the renderer's clock");

  Check(graph->AddFilter(source.Get(), u"Source"), "adding the source");
  Check(graph->AddFilter(filter.Get(), eventsControl ? u"Picture Events" : u"Filter"), "adding the filter");
  Check(graph->AddFilter(renderer.Get(), u"Renderer"), "adding the renderer");
  sourceOut = FindPin(source.Get(), PINDIR_OUTPUT);
  filterIn = FindPin(filter.Get(), PINDIR_INPUT);
  filterOut = FindPin(filter.Get(), PINDIR_OUTPUT);
  rendererIn = FindPin(renderer.Get(), PINDIR_INPUT);
  if (!sourceOut || !filterIn || !filterOut || !rendererIn) throw ToolError(kExitFailed, "a filter has no pins");
  Check(graph->Connect(sourceOut.Get(), filterIn.Get()), "connecting the source to the filter");
  Check(graph->Connect(filterOut.Get(), rendererIn.Get()), "connecting the filter to the renderer");
  if (options.verbose) {
    const ConnectionFacts in = FactsOf(filterIn.Get());
    const ConnectionFacts out = FactsOf(rendererIn.Get());
    fmt::print(stderr, "source -> filter:   {}\n  allocator: {}\n", in.mediaType, in.allocator);
    fmt::print(stderr, "filter -> renderer: {}\n  allocator: {}\n", out.mediaType, out.allocator);
    fmt::print(stderr, "allocators:         {}\n",
               in.allocatorObject != nullptr && in.allocatorObject == out.allocatorObject
                   ? "one, shared by both connections"
                   : "two: the filter delivers into buffers of its own");
  }

  control = Query<IMediaControl>(graph.Get(), IID_IMediaControl, "the graph's IMediaControl");
}

void Play::Stream() {
  initiallyOn = !options.noEvents && eventsControl;
  if (initiallyOn) Check(eventsControl->EnableEvents(), "EnableEvents");

  analyser.emplace(initiallyOn);
  // The total when it is known ahead: the count asked for, or what a
  // regular file's size holds; a pipe plays to its end.
  const int64_t progressTotal = !reader                      ? frameLimit
                                : S_ISREG(inputInfo.st_mode) ? std::min(expectedFrames, frameLimit)
                                                             : 0;
  Progress progress(context.quiet, progressTotal);
  bool eventsOn = initiallyOn;
  int64_t nextToggle = options.toggleEvery;

  const HANDLE waitOn[2] = {events->Handle(), traces.Ready()};
  const DWORD waitCount = traces.Ready() != nullptr ? 2 : 1;
  const auto started = std::chrono::steady_clock::now();
  Check(control->Run(), "running the graph");
  while (!complete) {
    // Waits as an application on the target does; the time-out only lets
    // the progress line and the switching go on while no event comes.
    const DWORD waited = WaitForMultipleObjects(waitCount, waitOn, FALSE, options.toggleEvery > 0 ? 1 : 100);
    if (waited == WAIT_FAILED) throw ToolError(kExitFailed, "waiting on the graph's event handle failed");
    Drain(false);
    if (InterruptWatch::Received() != 0) {
      interruptedBy = InterruptWatch::Received();
      break;
    }
    const int64_t handedOff = handOffs->Count();
    while (options.toggleEvery > 0 && !complete && handedOff >= nextToggle) {
      EventSwitch change;
      change.callStart = EmbeddedMonotonicTime();
      eventsOn = !eventsOn;
      Check(eventsOn ? eventsControl->EnableEvents() : eventsControl->DisableEvents(), "switching the events");
      change.callReturn = EmbeddedMonotonicTime();
      change.on = eventsOn;
      analyser->AddSwitch(change);
      ++switchCount;
      nextToggle += options.toggleEvery;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.Update(handedOff, pictureCount, seconds);
  }
  wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.Finish();
  // Every frame that arrived is traced before the graph stops: the
  // renderer's count and the traces agree.
  traces.Close();
  Check(control->Stop(), "stopping the graph");
  Drain(true);
}

// The events queued so far, then the frames that had arrived before: each
// frame's events are then all in the analyser when it comes.
void Play::Drain(bool last) {
  if (last) traces.Close();
  const std::vector<FrameTrace>& arrived = traces.Take();
  GraphEvent event;
  while (events->Next(event)) {
    ++eventCounts[event.code];
    if (event.code == EC_PICTURE_EVENT) {
      analyser->AddEvent({event.sequence, EmbeddedMonotonicTime()});
      ++pictureCount;
    } else if (event.code == EC_COMPLETE) {
      complete = true;
    } else if (event.code == EC_ERRORABORT || event.code == EC_USERABORT) {
      abortStatus = static_cast<HRESULT>(event.param1);
      if (SUCCEEDED(abortStatus)) abortStatus = E_ABORT;
      complete = true;
    }
  }
  for (const FrameTrace& frame : arrived) analyser->AddFrame(frame);
}

void Play::Analyse() {
  Check(sourceControl->GetFramesSent(&framesSent), "the source's count");
  Check(rendererControl->GetCounters(&counters), "the renderer's counters");
  sourceControl->SetObserver(nullptr);
  sourceControl->SetFrameProvider(nullptr);
  rendererControl->SetFrameSink(nullptr);

  analysis = analyser->Finish();
  latency = SummariseLatencies(analysis.latencies);
  tracesLost = traces.Lost();

  relayed = relay->Take();
  dataChecked = !options.noDataCheck;
  dataUnchanged = !dataChecked || (reader ? relayed.changed == 0 : counters.framesFailedCheck == 0);
  checksumText = fmt::format("0x{:08X}", relayed.arrivedChecksum);
  copyMode = relayed.copied > 0;
  // A frame cut off by the interrupt is not the file's fault.
  interrupted = interruptedBy != 0;
  truncated = relayed.truncated && !interrupted;
  fileProblem = relayed.failure;
  if (reader && !reader->Ok()) fileProblem = reader->Error();
  if (inputBuffer && inputBuffer->Error() != 0) {
    fileProblem = fmt::format("reading {} failed: {}", inputName, std::strerror(inputBuffer->Error()));
  }
  if (writer) outputStream.flush();
  written = !writer || (!relayed.writeFailed && static_cast<bool>(outputStream) && outputBuffer->Error() == 0);
  if (!written && fileProblem.empty()) {
    fileProblem = fmt::format(
        "writing the output \"{}\" failed{}", options.output,
        outputBuffer->Error() != 0 ? fmt::format(": {}", std::strerror(outputBuffer->Error())) : std::string());
  }

  delivered = counters.framesReceived;
  eachFrameHasEvent = !initiallyOn || options.toggleEvery > 0 || analysis.framesWithoutEvent == 0;
  eventsOk = analysis.eventsBeforeDelivery && eachFrameHasEvent &&
             (initiallyOn || options.toggleEvery > 0 || pictureCount == 0) && analysis.framesOnWithoutEvent == 0 &&
             analysis.framesOffWithEvent == 0;
  framesPerSecond = wallSeconds > 0 ? static_cast<double>(delivered) / wallSeconds : 0;
  nsPerFrame = delivered > 0 ? wallSeconds * 1e9 / static_cast<double>(delivered) : 0;
}

void Play::PrintSummary() {
  if (options.json) {
    nlohmann::json summary = {
        {"frames_sent", framesSent},
        {"frames_delivered", delivered},
        {"picture_events", pictureCount},
        {"events_enabled", initiallyOn},
        {"filter", identity.name},
        {"filter_clsid", platform::GuidText(identity.clsid)},
        {"filter_has_events_control", static_cast<bool>(eventsControl)},
        {"events_before_delivery_ok", analysis.eventsBeforeDelivery && eachFrameHasEvent},
        {"data_unchanged", dataChecked ? nlohmann::json(dataUnchanged) : nlohmann::json(nullptr)},
        {"data_checked", dataChecked},
        {"copy_mode", copyMode},
        {"frames_in_place", relayed.inPlace},
        {"frames_copied", relayed.copied},
        {"format", format},
        {"width", width},
        {"height", height},
        {"on_clock", options.clock},
        {"wall_time_s", wallSeconds},
        {"frames_per_second", framesPerSecond},
        {"ns_per_frame", nsPerFrame},
        {"latency_p50_us", latency ? nlohmann::json(latency->p50Us) : nlohmann::json(nullptr)},
        {"latency_p99_us", latency ? nlohmann::json(latency->p99Us) : nlohmann::json(nullptr)},
        {"latency_max_us", latency ? nlohmann::json(latency->maxUs) : nlohmann::json(nullptr)},
        {"frames_without_event", analysis.framesWithoutEvent},
        {"input_truncated", truncated},
        {"interrupted", interrupted},
    };
    if (!dataChecked) {
      summary["data_crc32c"] = checksumText;
      summary["data_bytes"] = relayed.arrivedBytes;
    }
    nlohmann::json byCode = nlohmann::json::array();
    for (const auto& [code, count] : eventCounts) {
      byCode.push_back(
          {{"code", code}, {"code_hex", fmt::format("0x{:X}", code)}, {"name", EventName(code)}, {"count", count}});
    }
    summary["graph_events"] = byCode;
    if (options.toggleEvery > 0) {
      summary["toggle"] = {{"every", options.toggleEvery},
                           {"switches", switchCount},
                           {"frames_surely_on", analysis.framesSurelyOn},
                           {"frames_on_without_event", analysis.framesOnWithoutEvent},
                           {"frames_surely_off", analysis.framesSurelyOff},
                           {"frames_off_with_event", analysis.framesOffWithEvent},
                           {"events_while_on", analysis.eventsWhileOn},
                           {"frames_while_off", analysis.framesWhileOff}};
    }
    fmt::print(report, "{}\n", summary.dump(2));
  } else {
    fmt::print(report, "frames sent:                 {}\n", framesSent);
    fmt::print(report, "frames delivered:            {}\n", delivered);
    fmt::print(report, "picture events:              {}{}\n", pictureCount,
               options.toggleEvery > 0 ? " (switched off and on)"
               : initiallyOn           ? ""
               : eventsControl         ? " (events off)"
                                       : " (the filter has no IPictureEventsControl)");
    fmt::print(report, "every event before delivery: {}\n",
               analysis.eventsBeforeDelivery && eachFrameHasEvent ? "yes" : "NO");
    if (dataChecked) {
      fmt::print(report, "data unchanged:              {}\n", dataUnchanged ? "yes" : "NO");
    } else {
      fmt::print(report, "data unchanged:              not checked (--no-data-check)\n");
      fmt::print(report, "data checksum:               CRC-32C {} of {} bytes\n", checksumText, relayed.arrivedBytes);
    }
    fmt::print(report, "allocator:                   {}\n",
               copyMode
                   ? fmt::format("copy mode ({} of {} frames copied)", relayed.copied, relayed.copied + relayed.inPlace)
                   : std::string("shared (in place)"));
    fmt::print(report, "format:                      {} {}x{}{}\n", format, width, height,
               options.clock ? ", on the clock" : "");
    if (!options.filter.empty())
      fmt::print(report, "filter:                      {} {}\n", identity.name, platform::GuidText(identity.clsid));
    std::string byCode;
    for (const auto& [code, count] : eventCounts) {
      byCode += fmt::format("{}{} (0x{:X}) {}", byCode.empty() ? "" : ", ", EventName(code), code, count);
    }
    fmt::print(report, "graph events by code:        {}\n", byCode.empty() ? "none" : byCode);
    fmt::print(report, "wall time:                   {:.3f} s\n", wallSeconds);
    fmt::print(report, "frames per second:           {:.0f}\n", framesPerSecond);
    fmt::print(report, "mean cost per frame:         {:.0f} ns\n", nsPerFrame);
    if (latency) {
      fmt::print(report, "event latency:               p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n", latency->p50Us,
                 latency->p99Us, latency->maxUs);
    } else {
      fmt::print(report, "event latency:               n/a (no picture events)\n");
    }
    if (options.toggleEvery > 0) {
      fmt::print(
          "switched every {} frames:    {} switches; {} events while on, {} frames while off; {} frames wholly "
          "on, {} of them without an event; {} wholly off, {} of them with one\n",
          options.toggleEvery, switchCount, analysis.eventsWhileOn, analysis.framesWhileOff, analysis.framesSurelyOn,
          analysis.framesOnWithoutEvent, analysis.framesSurelyOff, analysis.framesOffWithEvent);
    }
    if (interrupted) {
      fmt::print(report, "interrupted:                 by {}: the figures are of what played before\n",
                 SignalName(interruptedBy));
    }
    if (options.histogram) {
      if (latency) {
        fmt::print(report, "latency histogram:\n{}", LatencyHistogram(analysis.latencies));
      } else {
        fmt::print(report, "latency histogram:           none: there were no picture events\n");
      }
    }
  }
  std::fflush(report);
  if (options.verbose) {
    fmt::print(stderr,
               "the filter copies:  {} ({} of {} frames reached the renderer in another buffer than the "
               "source's)\n",
               copyMode ? "yes" : "no", relayed.copied, relayed.copied + relayed.inPlace);
  }
}

int Play::Finish() {
  // The whole frames written replace the target only when play ended well
  // or on the first interrupt, after the summary; otherwise the temporary goes and the target
  // stays as it was.
  if (writer && written && (interrupted || (fileProblem.empty() && SUCCEEDED(abortStatus)))) {
    std::string problem;
    if (!output.Commit(problem) && fileProblem.empty()) fileProblem = problem;
    interrupts.SetTemporary("");
  }
  // Ended by the signal once main has reported any problem below.
  if (interrupted) {
    if (!fileProblem.empty()) throw ToolError(kExitFile, fileProblem);
    return kExitOk;
  }

  if (truncated) {
    throw ToolError(kExitFile, fmt::format("{}: the last frame is truncated ({} of {} bytes); the {} whole frames "
                                           "before it were played, it was not",
                                           options.input, reader->TruncatedBytes(), reader->Header().FrameBytes(),
                                           reader->FramesRead()));
  }
  if (!fileProblem.empty()) throw ToolError(kExitFile, fileProblem);
  if (FAILED(abortStatus)) {
    throw ToolError(kExitFailed, fmt::format("the graph stopped on an error: {}", HresultText(abortStatus)));
  }
  if (framesSent != delivered || (!reader && delivered != frameLimit) || !eventsOk || !dataUnchanged ||
      tracesLost != 0) {
    throw ToolError(kExitCheckFailed,
                    !dataUnchanged ? "a check failed: the frames arrived changed; for a filter that changes them on "
                                     "purpose, play with --no-data-check (see the summary above)"
                                   : "a check failed: see the summary above");
  }
  return kExitOk;
}

}  // namespace

int RunPlay(const Context& context, const PlayOptions& options) {
  Play play(context, options);
  return play.Run();
}

}  // namespace picture_events_tool
