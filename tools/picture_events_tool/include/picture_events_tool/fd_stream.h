// Streams over file descriptors, so that play can fstat what it reads and
// writes (to tell the same file apart, to see a pipe) and use standard
// input and output like any file. Reads wait on the descriptor and on a
// cancel descriptor, so that a stop can reach a thread waiting for input.
#pragma once

#include <array>
#include <cstddef>
#include <streambuf>

namespace picture_events_tool {

class FdInBuf final : public std::streambuf {
 public:
  // Borrowed descriptors; `cancelFd` (or -1) becomes readable when reading
  // must give up, which then reads as the end of the input.
  explicit FdInBuf(int input, int cancelFd = -1) : fd(input), cancel(cancelFd) {}
  // The errno of a failed read, 0 when none failed.
  int Error() const { return error; }
  bool Cancelled() const { return cancelled; }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* out, std::streamsize count) override;

 private:
  // Waits for input or the cancel; reads at most `size` bytes. 0: the end.
  std::streamsize ReadSome(char* out, size_t size);

  const int fd;
  const int cancel;
  int error = 0;
  bool cancelled = false;
  std::array<char, 65536> buffer{};
};

class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int output) : fd(output) { setp(buffer.data(), buffer.data() + buffer.size()); }
  ~FdOutBuf() override { sync(); }
  int Error() const { return error; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  bool WriteAll(const char* data, size_t size);

  const int fd;
  int error = 0;
  std::array<char, 65536> buffer{};
};

}  // namespace picture_events_tool
