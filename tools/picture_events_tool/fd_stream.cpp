#include "picture_events_tool/fd_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace picture_events_tool {

std::streamsize FdInBuf::ReadSome(char* out, size_t size) {
  if (cancelled || error != 0) return 0;
  for (;;) {
    if (cancel >= 0) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
      const int ready = poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        return 0;
      }
      if (waits[1].revents != 0) {
        cancelled = true;
        return 0;
      }
    }
    const ssize_t got = read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) continue;
    if (got < 0) {
      error = errno;
      return 0;
    }
    return got;
  }
}

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::streamsize got = ReadSome(buffer.data(), buffer.size());
  if (got <= 0) return traits_type::eof();
  setg(buffer.data(), buffer.data(), buffer.data() + got);
  return traits_type::to_int_type(*gptr());
}

std::streamsize FdInBuf::xsgetn(char* out, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    if (gptr() < egptr()) {
      const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), count - done);
      std::memcpy(out + done, gptr(), static_cast<size_t>(take));
      gbump(static_cast<int>(take));
      done += take;
      continue;
    }
    // Large reads go straight into the caller's memory.
    if (count - done >= static_cast<std::streamsize>(buffer.size())) {
      const std::streamsize got = ReadSome(out + done, static_cast<size_t>(count - done));
      if (got <= 0) break;
      done += got;
      continue;
    }
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
  }
  return done;
}

bool FdOutBuf::WriteAll(const char* data, size_t size) {
  if (error != 0) return false;
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      error = errno;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (sync() != 0) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FdOutBuf::xsputn(const char* data, std::streamsize count) {
  if (count <= epptr() - pptr()) {
    std::memcpy(pptr(), data, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  if (sync() != 0) return 0;
  if (count >= static_cast<std::streamsize>(buffer.size())) {
    return WriteAll(data, static_cast<size_t>(count)) ? count : 0;
  }
  std::memcpy(pptr(), data, static_cast<size_t>(count));
  pbump(static_cast<int>(count));
  return count;
}

int FdOutBuf::sync() {
  const auto pending = static_cast<size_t>(pptr() - pbase());
  const bool ok = WriteAll(pbase(), pending);
  setp(buffer.data(), buffer.data() + buffer.size());
  return ok ? 0 : -1;
}

}  // namespace picture_events_tool
