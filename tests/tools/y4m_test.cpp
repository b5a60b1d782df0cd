/*
 * Feeds YUV4MPEG2 text from string streams to Y4mReader and collects what Y4mWriter produces in
 * memory. The reader takes the stream header when it is built, and Ok and Error report the
 * outcome; Next then hands over one frame at a time until kEnd or kTruncated. kTruncated stands
 * both for input that stops early and for input that is wrong, and Ok tells the two apart. Several
 * tests pass the reader's header to a writer and compare the output with the input byte for byte,
 * which shows that nothing was lost or reworded on the way.
 */
#include "picture_events_tool/y4m.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace picture_events_tool {
namespace {

// A 4x2 4:2:0 frame is 12 bytes.
std::string Frame(char fill) {
  // The 12 bytes are 4 x 2 = 8 of luma and two chroma planes of 2 x 1, so this helper suits only
  // streams whose header says W4 H2.
  return "FRAME\n" + std::string(12, fill);
}

TEST(Y4mReader, ReadsEveryChromaSitingOf420AsI420) {
  struct Case {
    const char* why;
    const char* header;
    const char* colourSpace;
  };
  // colourSpace is the C field without its letter, and the default when there is no such field.
  // The XYSCSS field also names a siting but is an extension, so it must not be taken for the C
  // field. The last row puts the fields in another order.
  const Case kCases[] = {
      {"no C field means 420jpeg", "YUV4MPEG2 W4 H2 F25:1 Ip A1:1", "420jpeg"},
      {"jpeg siting", "YUV4MPEG2 W4 H2 F25:1 C420jpeg", "420jpeg"},
      {"PAL DV siting", "YUV4MPEG2 W4 H2 F25:1 C420paldv", "420paldv"},
      {"MPEG-2 siting", "YUV4MPEG2 W4 H2 F30000:1001 C420mpeg2 XYSCSS=420MPEG2", "420mpeg2"},
      {"plain 420", "YUV4MPEG2 C420 H2 W4 F25:1", "420"},
  };
  for (const Case& c : kCases) {
    // Two frames with different fill bytes show that the reader moves on by exactly one frame: a
    // wrong size would mix the fills or miss the next FRAME line.
    std::istringstream input(std::string(c.header) + "\n" + Frame('a') + Frame('b'));
    Y4mReader reader(input, "in.y4m");
    ASSERT_TRUE(reader.Ok()) << c.why << ": " << reader.Error();
    EXPECT_EQ(reader.Header().width, 4) << c.why;
    EXPECT_EQ(reader.Header().height, 2) << c.why;
    EXPECT_EQ(reader.Header().colourSpace, c.colourSpace) << c.why;
    EXPECT_EQ(reader.Header().line, c.header) << c.why;
    EXPECT_EQ(reader.Header().FrameBytes(), 12u) << c.why;
    std::vector<uint8_t> data;
    ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.why;
    EXPECT_EQ(data, std::vector<uint8_t>(12, 'a')) << c.why;
    ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.why;
    EXPECT_EQ(data, std::vector<uint8_t>(12, 'b')) << c.why;
    EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kEnd) << c.why;
    EXPECT_EQ(reader.FramesRead(), 2u) << c.why;
  }
}

// Odd sizes as common encoders write them: chroma planes of ceil(w/2) x
// ceil(h/2); the reader takes frames of that size and the writer writes them.
TEST(Y4mReader, OddSizesHaveChromaPlanesRoundedUp) {
  struct Case {
    int width, height;
    size_t frameBytes;
  };
  // For 3 x 5 the luma is 15 bytes and each chroma plane is 2 x 3, so the frame has 15 + 12 = 27
  // bytes; width * height * 3 / 2 would give 22. The even size in the last row is where both
  // formulas agree.
  const Case kCases[] = {
      {1, 1, 1 + 2 * 1},
      {3, 5, 15 + 2 * 2 * 3},
      {2, 3, 6 + 2 * 1 * 2},
      {321, 241, 321 * 241 + 2 * 161 * 121},
      {320, 240, 320 * 240 * 3 / 2},
  };
  for (const Case& c : kCases) {
    const std::string header = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " F25:1";
    const std::string planes(c.frameBytes, 'p');
    std::istringstream input(header + "\nFRAME\n" + planes + "FRAME\n" + planes);
    Y4mReader reader(input, "in.y4m");
    ASSERT_TRUE(reader.Ok()) << c.width << "x" << c.height << ": " << reader.Error();
    EXPECT_EQ(reader.Header().FrameBytes(), c.frameBytes) << c.width << "x" << c.height;
    std::vector<uint8_t> data;
    ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.width << "x" << c.height;
    EXPECT_EQ(data.size(), c.frameBytes);
    ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.width << "x" << c.height;
    EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kEnd) << c.width << "x" << c.height;

    // data still holds the second frame here, so this relies on Next leaving the buffer alone when
    // it returns kEnd.
    std::ostringstream output;
    Y4mWriter writer(output, reader.Header());
    EXPECT_TRUE(writer.Write(data.data(), data.size()));
    // The refused frame must leave no trace: the output compared below holds the header and just
    // the one accepted frame.
    EXPECT_FALSE(writer.Write(data.data(), data.size() - 1)) << "a frame of another size";
    EXPECT_EQ(output.str(), header + "\nFRAME\n" + planes);
  }
}

TEST(Y4mReader, RateComesFromTheHeader) {
  // A header without frames is a valid stream, so the first Next below returns kEnd and not
  // kTruncated. The rate stays a pair of integers, because 30000/1001 has no exact decimal form.
  std::istringstream input("YUV4MPEG2 W4 H2 F30000:1001\n");
  Y4mReader reader(input, "in.y4m");
  ASSERT_TRUE(reader.Ok()) << reader.Error();
  EXPECT_EQ(reader.Header().rateNumerator, 30000);
  EXPECT_EQ(reader.Header().rateDenominator, 1001);
  std::vector<uint8_t> data;
  EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kEnd);
}

// What common tools write beside the plain form: a CRLF header, no frame
// rate (25:1, with a warning), fields after FRAME, kept frame by frame.
TEST(Y4mReader, ReadsHeaderVariantsAndKeepsEachFramesFields) {
  struct Case {
    const char* why;
    std::string header;
    std::vector<std::string> frameFields;
    int rateNumerator, rateDenominator;
    bool warns;
  };
  // frameFields holds what stands between FRAME and the newline, including the leading space or a
  // carriage return. In the second row the carriage return directly follows the rate, so it must
  // not spoil the denominator. The first row has CRLF after the stream header alone, so line ends
  // are not assumed to be the same throughout.
  const Case kCases[] = {
      {"CRLF header", "YUV4MPEG2 W4 H2 F25:1\r", {"", ""}, 25, 1, false},
      {"CRLF header, rate last", "YUV4MPEG2 W4 H2 C420jpeg F30000:1001\r", {""}, 30000, 1001, false},
      {"no frame rate", "YUV4MPEG2 W4 H2 Ip", {"", ""}, 25, 1, true},
      {"fields after FRAME", "YUV4MPEG2 W4 H2 F25:1", {" Ib", " Ip XKEY=1", ""}, 25, 1, false},
      {"CRLF frame headers", "YUV4MPEG2 W4 H2 F25:1\r", {"\r", "\r"}, 25, 1, false},
  };
  for (const Case& c : kCases) {
    std::string text = c.header + "\n";
    for (size_t f = 0; f < c.frameFields.size(); ++f) {
      // Each frame gets its own letter, 'a' for the first and 'b' for the second, so swapped or
      // repeated frames would show in the final comparison.
      text += "FRAME" + c.frameFields[f] + "\n" + std::string(12, static_cast<char>('a' + f));
    }
    std::istringstream input(text);
    Y4mReader reader(input, "in.y4m");
    ASSERT_TRUE(reader.Ok()) << c.why << ": " << reader.Error();
    EXPECT_EQ(reader.Header().rateNumerator, c.rateNumerator) << c.why;
    EXPECT_EQ(reader.Header().rateDenominator, c.rateDenominator) << c.why;
    EXPECT_EQ(!reader.Warning().empty(), c.warns) << c.why << ": " << reader.Warning();
    if (c.warns) {
      EXPECT_NE(reader.Warning().find("25:1"), std::string::npos) << reader.Warning();
    }
    std::ostringstream output;
    Y4mWriter writer(output, reader.Header());
    std::vector<uint8_t> data;
    // FrameParameters belongs to the frame read last, so it has to be written before the next call
    // of Next.
    for (size_t f = 0; f < c.frameFields.size(); ++f) {
      ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.why << ", frame " << f;
      EXPECT_EQ(reader.FrameParameters(), c.frameFields[f]) << c.why << ", frame " << f;
      EXPECT_TRUE(writer.Write(data.data(), data.size(), reader.FrameParameters()));
    }
    EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kEnd) << c.why;
    // This also shows that the assumed rate of 25:1 is not added to a header that had none.
    EXPECT_EQ(output.str(), text) << c.why << ": written back byte for byte";
  }
}

TEST(Y4mReader, AFrameHeaderLineOverTheLimitIsNamed) {
  // The line is complete and 12 plane bytes follow it, so the length of the line is the only thing
  // wrong. The stream header is fine, which is why the reader is Ok until the first Next.
  std::istringstream input("YUV4MPEG2 W4 H2 F25:1\nFRAME " + std::string(5000, 'X') + "\n" + std::string(12, 'a'));
  Y4mReader reader(input, "in.y4m");
  ASSERT_TRUE(reader.Ok()) << reader.Error();
  std::vector<uint8_t> data;
  EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kTruncated);
  EXPECT_FALSE(reader.Ok());
  EXPECT_NE(reader.Error().find("header line (FRAME ...) is longer than 4096 bytes"), std::string::npos)
      << reader.Error();
}

TEST(Y4mReader, RefusesWhatItCannotReadWithOneLine) {
  struct Case {
    const char* why;
    std::string text;
    const char* mentions;
  };
  // The RIFF text is given with its length of 16 because it contains zero bytes; as a plain C
  // string it would end after five characters. The row without a final newline has all its fields,
  // yet counts as truncated because the header line never ends.
  const Case kCases[] = {
      {"empty file", "", "empty"},
      {"another format", std::string("RIFF\x10\0\0\0AVI LIST", 16), "not a YUV4MPEG2 file"},
      {"magic without separator", "YUV4MPEG2X W4 H2 F25:1\n", "not a YUV4MPEG2 file"},
      {"header never ends", "YUV4MPEG2 W4 H2 F25:1", "truncated"},
      {"4:2:2", "YUV4MPEG2 W4 H2 F25:1 C422\n", "colour space C422"},
      {"4:4:4", "YUV4MPEG2 W4 H2 F25:1 C444\n", "colour space C444"},
      {"monochrome", "YUV4MPEG2 W4 H2 F25:1 Cmono\n", "colour space Cmono"},
      {"10-bit 4:2:0", "YUV4MPEG2 W4 H2 F25:1 C420p10\n", "colour space C420p10"},
      {"no width", "YUV4MPEG2 H2 F25:1\n", "width (W)"},
      {"no height", "YUV4MPEG2 W4 F25:1\n", "height (H)"},
      {"negative width", "YUV4MPEG2 W-5 H2 F25:1\n", "bad width"},
      {"zero height", "YUV4MPEG2 W4 H0 F25:1\n", "bad height"},
      {"huge width", "YUV4MPEG2 W99999999 H2 F25:1\n", "bad width"},
      {"rate without denominator", "YUV4MPEG2 W4 H2 F25\n", "bad frame rate"},
      {"zero rate denominator", "YUV4MPEG2 W4 H2 F25:0\n", "bad frame rate"},
  };
  for (const Case& c : kCases) {
    std::istringstream input(c.text);
    Y4mReader reader(input, "in.y4m");
    ASSERT_FALSE(reader.Ok()) << c.why;
    EXPECT_NE(reader.Error().find(c.mentions), std::string::npos) << c.why << ": " << reader.Error();
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the name given to the reader.
    EXPECT_EQ(reader.Error().rfind("in.y4m: ", 0), 0u) << c.why << ": names the file";
    EXPECT_EQ(reader.Error().find('\n'), std::string::npos) << c.why << ": one line";
    std::vector<uint8_t> data;
    // A loop that runs while Next returns kRead therefore ends at once on a bad file, but its
    // caller has to ask Ok to learn why.
    EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kTruncated) << c.why << ": no frame from a bad file";
  }
}

TEST(Y4mReader, TruncatedLastFrameIsToldApartAndNotPassedOn) {
  struct Case {
    const char* why;
    std::string tail;
    size_t bytesThere;
  };
  // bytesThere counts plane bytes only: the 7 bytes after a whole FRAME line count, while the
  // three of a cut "FRA" do not.
  const Case kCases[] = {
      {"planes cut short", "FRAME\n" + std::string(7, 'c'), 7},
      {"frame header only", "FRAME\n", 0},
      {"frame header cut short", "FRA", 0},
      {"frame header without newline", "FRAME", 0},
  };
  for (const Case& c : kCases) {
    std::istringstream input("YUV4MPEG2 W4 H2 F25:1\n" + Frame('a') + c.tail);
    Y4mReader reader(input, "in.y4m");
    std::vector<uint8_t> data;
    ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << c.why;
    EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kTruncated) << c.why;
    EXPECT_TRUE(reader.Ok()) << c.why << ": a truncation, not a damaged file";
    EXPECT_EQ(reader.TruncatedBytes(), c.bytesThere) << c.why;
    EXPECT_EQ(reader.FramesRead(), 1u) << c.why;
  }
}

TEST(Y4mReader, DamagedFrameHeaderIsAnError) {
  // FRAMX is a whole line with a full set of planes behind it, so the input is wrong rather than
  // short, unlike "FRA" at the end of the input. The message counts frames from 1, so the damaged
  // one is frame 2.
  std::istringstream input("YUV4MPEG2 W4 H2 F25:1\n" + Frame('a') + "FRAMX\n" + std::string(12, 'b'));
  Y4mReader reader(input, "in.y4m");
  std::vector<uint8_t> data;
  ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead);
  EXPECT_EQ(reader.Next(data), Y4mReader::Frame::kTruncated);
  ASSERT_FALSE(reader.Ok());
  EXPECT_NE(reader.Error().find("frame 2 does not start with \"FRAME\""), std::string::npos) << reader.Error();
}

TEST(Y4mReader, FrameParametersAreAccepted) {
  // The planes begin after the newline, not straight after the word FRAME; otherwise the
  // parameters would end up in the picture data.
  std::istringstream input("YUV4MPEG2 W4 H2 F25:1\nFRAME Ixyz\n" + std::string(12, 'd'));
  Y4mReader reader(input, "in.y4m");
  std::vector<uint8_t> data;
  ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead) << reader.Error();
  EXPECT_EQ(data, std::vector<uint8_t>(12, 'd'));
}

TEST(Y4mWriter, RoundTripIsByteForByte) {
  // The header carries interlacing, aspect and X fields, so the writer has to repeat the line as
  // it was read and not build one from size and rate.
  const std::string original =
      "YUV4MPEG2 W4 H2 F30000:1001 It A128:117 C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=LIMITED\n" + Frame('x') +
      Frame('y') + Frame('z');
  std::istringstream input(original);
  Y4mReader reader(input, "in.y4m");
  ASSERT_TRUE(reader.Ok()) << reader.Error();
  std::ostringstream output;
  Y4mWriter writer(output, reader.Header());
  std::vector<uint8_t> data;
  while (reader.Next(data) == Y4mReader::Frame::kRead) ASSERT_TRUE(writer.Write(data.data(), data.size()));
  EXPECT_TRUE(writer.Ok());
  // The loop ends on any result but kRead, so this comparison is also what shows that all three
  // frames got through.
  EXPECT_EQ(output.str(), original);
}

TEST(Y4mWriter, RefusesAFrameOfAnotherSize) {
  std::ostringstream output;
  Y4mWriter writer(output, Y4mHeader::Make(4, 2, 25, 1));
  // One byte short of the 12 that a 4 x 2 frame needs.
  const std::vector<uint8_t> shortFrame(11, 0);
  EXPECT_FALSE(writer.Write(shortFrame.data(), shortFrame.size()));
  // The refusal is remembered in Ok, so a caller may check once after its last write. The header
  // line is in the output although no frame was accepted.
  EXPECT_FALSE(writer.Ok());
  EXPECT_EQ(output.str(), "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\n") << "nothing of the frame written";
}

TEST(Y4mWriter, MadeHeaderReadsBack) {
  std::ostringstream output;
  Y4mWriter writer(output, Y4mHeader::Make(6, 4, 50, 1));
  // A 6 x 4 frame has 24 luma bytes and two chroma planes of 3 x 2, which makes 36.
  const std::vector<uint8_t> frame(36, 7);
  ASSERT_TRUE(writer.Write(frame.data(), frame.size()));
  std::istringstream input(output.str());
  Y4mReader reader(input, "out.y4m");
  ASSERT_TRUE(reader.Ok()) << reader.Error();
  EXPECT_EQ(reader.Header().width, 6);
  EXPECT_EQ(reader.Header().height, 4);
  EXPECT_EQ(reader.Header().rateNumerator, 50);
  std::vector<uint8_t> data;
  ASSERT_EQ(reader.Next(data), Y4mReader::Frame::kRead);
  EXPECT_EQ(data, frame);
}

}  // namespace
}  // namespace picture_events_tool
