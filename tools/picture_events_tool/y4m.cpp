/*
 * Reads and writes uncompressed YUV4MPEG2 video, one frame at a time. Y4mReader parses the stream
 * header when constructed, and each Next then reads a FRAME line and exactly as many bytes as the
 * header's size implies. Problems are kept as text instead of thrown, so the caller must look at
 * the reader's state before using the header. Y4mWriter puts out the header line first and then
 * frames of that same size. Header line and frame parameters are carried as text, so fields not
 * understood here survive a copy.
 */
#include "picture_events_tool/y4m.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "embedded_runtime/video_frame_layout.h"

namespace picture_events_tool {
namespace {

constexpr char kMagic[] = "YUV4MPEG2";
// Bounds the FRAME lines as well as the stream header, so input without newlines cannot fill
// memory.
constexpr size_t kMaxHeaderLine = 4096;
// Large enough for any real video, small enough that a frame's size cannot
// overflow on a 32-bit build.
constexpr long kMaxDimension = 16384;

// The 4:2:0 variants differ only in where chroma sits, not in the bytes.
bool IsReadable420(const std::string& colourSpace) {
  return colourSpace == "420jpeg" || colourSpace == "420paldv" || colourSpace == "420mpeg2" || colourSpace == "420";
}

// A decimal number filling `text` whole, in [1, limit].
bool ParsePositive(const std::string& text, long limit, long& value) {
  // Ten digits are enough for 2147483647, the largest limit used. Ten digits can still overflow a
  // 32-bit long, which errno reports below.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    // strtol itself would accept leading spaces and a sign.
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  value = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0 && value >= 1 && value <= limit;
}

// Reads up to a newline; false when the line is longer than `limit` or the
// input ends first.
bool ReadLine(std::istream& input, size_t limit, std::string& line, bool& sawAnything) {
  line.clear();
  sawAnything = false;
  for (;;) {
    const int c = input.get();
    // What was read so far stays in `line`, and `sawAnything` tells input that had already ended
    // from a line cut short.
    if (c == std::char_traits<char>::eof()) return false;
    sawAnything = true;
    if (c == '\n') return true;
    // Tested after the newline, so a line of exactly `limit` bytes still passes.
    if (line.size() == limit) return false;
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

size_t Y4mHeader::FrameBytes() const {
  return static_cast<size_t>(VideoFrameBytes(VideoSubtype::kI420, width, height));
}

Y4mHeader Y4mHeader::Make(int width, int height, int rateNumerator, int rateDenominator) {
  Y4mHeader header;
  header.width = width;
  header.height = height;
  header.rateNumerator = rateNumerator;
  header.rateDenominator = rateDenominator;
  header.colourSpace = "420jpeg";
  // The same form that ReadHeader parses, without the newline, which Y4mWriter adds.
  header.line =
      fmt::format("{} W{} H{} F{}:{} Ip A1:1 C420jpeg", kMagic, width, height, rateNumerator, rateDenominator);
  return header;
}

Y4mReader::Y4mReader(std::istream& source, std::string sourceName) : input(source), name(std::move(sourceName)) {
  ReadHeader();
}

void Y4mReader::Fail(const std::string& what) {
  // The first problem is kept, as later ones may only follow from it.
  if (error.empty()) error = fmt::format("{}: {}", name, what);
}

bool Y4mReader::ReadHeader() {
  constexpr char kHint[] = "give a YUV4MPEG2 file, e.g. made with: ffmpeg -i VIDEO -pix_fmt yuv420p FILE.y4m";
  std::string line;
  bool sawAnything = false;
  const bool complete = ReadLine(input, kMaxHeaderLine, line, sawAnything);
  // Checked before completeness, so that a binary file without a newline is called the wrong kind
  // of file, not a truncated header. The name must end there or be followed by a space:
  // "YUV4MPEG2X" is refused.
  const bool magic = line.compare(0, sizeof kMagic - 1, kMagic) == 0 &&
                     (line.size() == sizeof kMagic - 1 || line[sizeof kMagic - 1] == ' ');
  if (!magic) {
    Fail(sawAnything ? fmt::format("not a YUV4MPEG2 file (it does not start with \"{}\"); {}", kMagic, kHint)
                     : fmt::format("the file is empty; {}", kHint));
    return false;
  }
  if (!complete) {
    Fail(fmt::format("the YUV4MPEG2 header line is truncated or longer than {} bytes; {}", kMaxHeaderLine, kHint));
    return false;
  }
  // Kept as read (a CRLF file's carriage return too) so the output's
  // header is the input's; the fields are read without the carriage return.
  header.line = line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Stands when the header has no C field.
  header.colourSpace = "420jpeg";
  bool haveWidth = false, haveHeight = false, haveRate = false;
  // The array's size counts its terminating null, which makes it 10, the index after the 9 letters
  // and the space. For a line of the 9 letters alone the loop does not run and the missing width
  // is reported.
  size_t start = sizeof kMagic;  // just after the space
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty token, which has no first letter to switch on.
    if (token.empty()) continue;
    const std::string value = token.substr(1);
    long number = 0;
    switch (token[0]) {
      case 'W':
      case 'H':
        // Odd sizes too: their chroma planes are ceil(w/2) x ceil(h/2).
        if (!ParsePositive(value, kMaxDimension, number)) {
          Fail(fmt::format("bad {} \"{}\" in the YUV4MPEG2 header (a number from 1 to {} is needed)",
                           token[0] == 'W' ? "width" : "height", token, kMaxDimension));
          return false;
        }
        (token[0] == 'W' ? header.width : header.height) = static_cast<int>(number);
        (token[0] == 'W' ? haveWidth : haveHeight) = true;
        break;
      case 'F': {
        const size_t colon = value.find(':');
        long numerator = 0, denominator = 0;
        // F30000:1001 gives 30000 and 1001. Zero on either side is refused, so F0:0 is an error,
        // unlike a missing F field, which falls back to 25:1.
        if (colon == std::string::npos || !ParsePositive(value.substr(0, colon), 0x7FFFFFFF, numerator) ||
            !ParsePositive(value.substr(colon + 1), 0x7FFFFFFF, denominator)) {
          Fail(fmt::format("bad frame rate \"{}\" in the YUV4MPEG2 header (F<numerator>:<denominator> is needed)",
                           token));
          return false;
        }
        header.rateNumerator = static_cast<int>(numerator);
        header.rateDenominator = static_cast<int>(denominator);
        haveRate = true;
        break;
      }
      case 'C':
        header.colourSpace = value;
        break;
      default:
        break;  // kept in `line` for the output
    }
  }
  if (!haveWidth || !haveHeight) {
    Fail(fmt::format("the YUV4MPEG2 header has no {}; {}", !haveWidth ? "width (W)" : "height (H)", kHint));
    return false;
  }
  if (!haveRate) {
    // As common tools do.
    header.rateNumerator = 25;
    header.rateDenominator = 1;
    warning = fmt::format("{}: the YUV4MPEG2 header has no frame rate (F); played at 25:1", name);
  }
  // Other layouts or sample sizes, such as C422 or C420p10, have a different number of bytes per
  // frame, so the reader would lose its place after the first one.
  if (!IsReadable420(header.colourSpace)) {
    Fail(
        fmt::format("colour space C{} is not read here (only 4:2:0 with 8-bit samples: C420jpeg, C420paldv, "
                    "C420mpeg2, C420); convert it, e.g. with: ffmpeg -i {} -pix_fmt yuv420p OUT.y4m",
                    header.colourSpace, name));
    return false;
  }
  return true;
}

// kEnd means that the input stopped exactly between two frames. kTruncated covers both a file cut
// short, where `truncatedBytes` tells how much of the picture was there, and damage, where the
// error text is set.
Y4mReader::Frame Y4mReader::Next(std::vector<uint8_t>& data) {
  if (!Ok()) return Frame::kTruncated;
  std::string line;
  bool sawAnything = false;
  const bool complete = ReadLine(input, kMaxHeaderLine, line, sawAnything);
  if (!sawAnything) return Frame::kEnd;
  // Parameters need a space after FRAME; a lone carriage return is the line end of a CRLF file.
  // "FRAMES" is refused.
  const bool isFrame =
      line.compare(0, 5, "FRAME") == 0 && (line.size() == 5 || line[5] == ' ' || (line.size() == 6 && line[5] == '\r'));
  // The file ended inside the frame's header line.
  const bool cutFrameHeader = line.size() < 5 && std::string("FRAME").compare(0, line.size(), line) == 0;
  if (!complete && line.size() == kMaxHeaderLine && isFrame) {
    Fail(fmt::format("frame {}'s header line (FRAME ...) is longer than {} bytes: the file is damaged", framesRead + 1,
                     kMaxHeaderLine));
    return Frame::kTruncated;
  }
  // Input that ends after "FRA", say, is a cut file and not a damaged one, so no error text is set
  // and no picture bytes are counted.
  if (!complete && (isFrame || cutFrameHeader)) {
    truncatedBytes = 0;
    return Frame::kTruncated;
  }
  if (!isFrame) {
    Fail(fmt::format("frame {} does not start with \"FRAME\": the file is damaged", framesRead + 1));
    return Frame::kTruncated;
  }
  // The fields after FRAME (and a carriage return), for the output.
  frameParameters.assign(line, 5, std::string::npos);
  const size_t size = header.FrameBytes();
  // In steps until the frame has been seen whole once, so that memory
  // follows the bytes there are rather than what the header claims.
  constexpr size_t kStep = size_t{1} << 20;
  size_t got = 0;
  // A caller that passes the same vector again has the room already, so later frames are read in
  // one go.
  if (data.capacity() >= size) {
    data.resize(size);
    input.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    got = static_cast<size_t>(input.gcount());
  } else {
    data.clear();
    while (got < size) {
      // A frame of 3110400 bytes takes two steps of 1048576 and one of 1013248. If the input ends
      // in the first step, no more than that step was asked for.
      const size_t step = std::min(kStep, size - got);
      data.resize(got + step);
      input.read(reinterpret_cast<char*>(data.data() + got), static_cast<std::streamsize>(step));
      const auto read = static_cast<size_t>(input.gcount());
      got += read;
      if (read != step) break;
    }
  }
  // `data` may be longer than what was read, so its contents are no whole frame.
  if (got != size) {
    truncatedBytes = got;
    return Frame::kTruncated;
  }
  ++framesRead;
  return Frame::kRead;
}

Y4mWriter::Y4mWriter(std::ostream& sink, const Y4mHeader& header) : output(sink), frameBytes(header.FrameBytes()) {
  // The newline that ReadLine took off is put back; a carriage return kept in the line comes
  // before it.
  output << header.line << '\n';
}

bool Y4mWriter::Write(const uint8_t* data, size_t size, const std::string& parameters) {
  // Nothing is written for a wrong size, since a reader finds the next FRAME line only by counting
  // bytes. The flag stays set, so Ok is false from then on.
  if (size != frameBytes) {
    sizeMismatch = true;
    return false;
  }
  output.write("FRAME", 5);
  // `parameters` brings its own leading space, as the reader keeps everything after the word
  // FRAME: " Ip" gives "FRAME Ip".
  output.write(parameters.data(), static_cast<std::streamsize>(parameters.size()));
  output.put('\n');
  output.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return Ok();
}

bool Y4mWriter::Ok() const {
  return !sizeMismatch && static_cast<bool>(output);
}

}  // namespace picture_events_tool
