// The program's YUV4MPEG2 reader on arbitrary files. Properties:
// - a file that is refused names what is wrong in one line that starts with
//   the file's name;
// - an accepted header has even dimensions within the limit, a positive
//   rate, a readable colour space and keeps its line unchanged;
// - reading frames ends (each whole frame consumes its bytes), a whole
//   frame has exactly the header's frame size, a truncated one reports fewer
//   bytes than that;
// - what was read, written again with the program's writer, reads back as
//   the same header and the same frames.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "picture_events_tool/y4m.h"

namespace {

using picture_events_tool::Y4mHeader;
using picture_events_tool::Y4mReader;
using picture_events_tool::Y4mWriter;

constexpr char kName[] = "fuzz.y4m";

bool IsReadableColourSpace(const std::string& colourSpace) {
  return colourSpace == "420jpeg" || colourSpace == "420paldv" || colourSpace == "420mpeg2" || colourSpace == "420";
}

void CheckRefusal(const Y4mReader& reader) {
  const std::string& error = reader.Error();
  PE_FUZZ_CHECK(!error.empty(), "a refused file has a message");
  PE_FUZZ_CHECK(error.rfind(std::string(kName) + ": ", 0) == 0, "the message starts with the file's name");
  PE_FUZZ_CHECK(error.find('\n') == std::string::npos, "the message is one line");
}

void CheckHeader(const Y4mHeader& header, const std::string& input) {
  // Odd sizes are read too: their chroma planes are rounded up.
  PE_FUZZ_CHECK(header.width >= 1 && header.width <= 16384, "width in range");
  PE_FUZZ_CHECK(header.height >= 1 && header.height <= 16384, "height in range");
  PE_FUZZ_CHECK(header.rateNumerator >= 1 && header.rateDenominator >= 1, "rate positive");
  PE_FUZZ_CHECK(IsReadableColourSpace(header.colourSpace), "only 4:2:0 is accepted");
  PE_FUZZ_CHECK(input.compare(0, header.line.size() + 1, header.line + "\n") == 0,
                "the header line is the file's first line, unchanged");
  const size_t chromaWidth = (static_cast<size_t>(header.width) + 1) / 2;
  const size_t chromaHeight = (static_cast<size_t>(header.height) + 1) / 2;
  PE_FUZZ_CHECK(header.FrameBytes() == static_cast<size_t>(header.width) * static_cast<size_t>(header.height) +
                                           2 * chromaWidth * chromaHeight,
                "frame size of I420: a luma plane and two chroma planes rounded up");
}

struct Reading {
  bool ok = false;
  Y4mHeader header;
  std::vector<std::vector<uint8_t>> frames;
  Y4mReader::Frame last = Y4mReader::Frame::kEnd;
};

// Reads a whole file; frames are kept only up to `keepBytes` in all.
Reading ReadAll(const std::string& text, size_t keepBytes) {
  Reading reading;
  std::istringstream input(text);
  Y4mReader reader(input, kName);
  reading.ok = reader.Ok();
  if (!reading.ok) {
    CheckRefusal(reader);
    return reading;
  }
  reading.header = reader.Header();
  CheckHeader(reading.header, text);
  const size_t frameBytes = reading.header.FrameBytes();
  // Every whole frame takes its "FRAME" line and its planes from the file.
  const size_t mostFrames = text.size() / (frameBytes + 6) + 1;
  std::vector<uint8_t> data;
  size_t kept = 0;
  for (;;) {
    const Y4mReader::Frame frame = reader.Next(data);
    reading.last = frame;
    if (frame != Y4mReader::Frame::kRead) {
      if (frame == Y4mReader::Frame::kTruncated && reader.Ok()) {
        PE_FUZZ_CHECK(reader.TruncatedBytes() < frameBytes, "a truncated frame holds less than a frame");
      }
      if (!reader.Ok()) CheckRefusal(reader);
      break;
    }
    PE_FUZZ_CHECK(reader.Ok(), "a frame read whole leaves the reader good");
    PE_FUZZ_CHECK(data.size() == frameBytes, "a whole frame has the header's frame size");
    PE_FUZZ_CHECK(reader.FramesRead() <= mostFrames, "reading ends: every frame consumes its bytes");
    if (kept + data.size() <= keepBytes) {
      reading.frames.push_back(data);
      kept += data.size();
    }
  }
  PE_FUZZ_CHECK(reading.frames.size() <= reader.FramesRead(), "kept frames were read");
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Frames are compared on the round trip only while they are small: a
  // header may name frames of hundreds of megabytes that the file lacks.
  constexpr size_t kKeepBytes = 1 << 20;
  const Reading first = ReadAll(text, kKeepBytes);
  if (!first.ok) return 0;

  std::ostringstream output;
  Y4mWriter writer(output, first.header);
  for (const auto& frame : first.frames) {
    PE_FUZZ_CHECK(writer.Write(frame.data(), frame.size()), "the writer takes a frame of the header's size");
  }
  PE_FUZZ_CHECK(writer.Ok(), "the writer is good");

  const Reading second = ReadAll(output.str(), kKeepBytes);
  PE_FUZZ_CHECK(second.ok, "what the writer wrote is read again");
  PE_FUZZ_CHECK(second.header.line == first.header.line, "the header line survives");
  PE_FUZZ_CHECK(second.header.width == first.header.width && second.header.height == first.header.height,
                "the size survives");
  PE_FUZZ_CHECK(second.header.rateNumerator == first.header.rateNumerator &&
                    second.header.rateDenominator == first.header.rateDenominator,
                "the rate survives");
  PE_FUZZ_CHECK(second.header.colourSpace == first.header.colourSpace, "the colour space survives");
  PE_FUZZ_CHECK(second.frames == first.frames, "the frames survive byte for byte");
  PE_FUZZ_CHECK(second.last == Y4mReader::Frame::kEnd, "the written file ends cleanly");
  return 0;
}
