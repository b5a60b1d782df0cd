// YUV4MPEG2 files: the plain uncompressed format that common video tools
// write ("YUV4MPEG2 W.. H.. F..:.. ..." then "FRAME" and the planes of each
// frame). Only 4:2:0 with 8-bit samples is read, in any of its chroma-siting
// variants: the bytes are those of I420 whatever the siting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace picture_events_tool {

struct Y4mHeader {
  int width = 0;
  int height = 0;
  int rateNumerator = 0;
  int rateDenominator = 0;
  // The colour space token without its 'C' ("420jpeg" when the file has none).
  std::string colourSpace;
  // The header line as read, without its newline: written out unchanged, so
  // the fields this program does not use (interlacing, aspect, extensions)
  // survive a round trip.
  std::string line;

  // Bytes of one frame's planes: I420's layout (video_frame_layout.h), with
  // chroma planes of ceil(width/2) x ceil(height/2) for odd sizes.
  size_t FrameBytes() const;
  // A header line for frames made here rather than read from a file.
  static Y4mHeader Make(int width, int height, int rateNumerator, int rateDenominator);
};

// Reads the header at construction and then one frame at a time, so a file
// of any length is played without holding it.
class Y4mReader {
 public:
  enum class Frame {
    kRead,       // `data` holds one whole frame
    kEnd,        // the file ended cleanly after the previous frame
    kTruncated,  // the file ended inside this frame: `data` is not a frame
  };

  // `sourceName` is only used in messages. Check Ok() before anything else.
  Y4mReader(std::istream& source, std::string sourceName);

  bool Ok() const { return error.empty(); }
  // One line naming what is wrong with the file, when !Ok().
  const std::string& Error() const { return error; }
  // One line on what was assumed (a missing frame rate), or empty.
  const std::string& Warning() const { return warning; }
  const Y4mHeader& Header() const { return header; }

  // The next frame into `data` (resized to FrameBytes()). A malformed frame
  // header is an error: Ok() turns false and kTruncated is returned.
  Frame Next(std::vector<uint8_t>& data);
  // What followed "FRAME" on the last frame's header line (" Ixx" fields,
  // or nothing), for the output.
  const std::string& FrameParameters() const { return frameParameters; }
  // Frames read whole so far.
  uint64_t FramesRead() const { return framesRead; }
  // After kTruncated: how many bytes of the frame's planes were there.
  size_t TruncatedBytes() const { return truncatedBytes; }

 private:
  bool ReadHeader();
  void Fail(const std::string& what);

  std::istream& input;
  std::string name;
  Y4mHeader header;
  std::string error;
  std::string warning;
  std::string frameParameters;
  uint64_t framesRead = 0;
  size_t truncatedBytes = 0;
};

class Y4mWriter {
 public:
  // Writes the header line at once.
  Y4mWriter(std::ostream& sink, const Y4mHeader& header);
  // Writes one frame of exactly header.FrameBytes() bytes, its header line
  // "FRAME" + `parameters`.
  bool Write(const uint8_t* data, size_t size, const std::string& parameters = std::string());
  bool Ok() const;

 private:
  std::ostream& output;
  size_t frameBytes;
  bool sizeMismatch = false;
};

}  // namespace picture_events_tool
