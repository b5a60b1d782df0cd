// Whether a module file is a whole shared library of this process's kind,
// checked before the file is handed to the loader. The loader maps a file's
// segments where its headers say they lie; when the file is shorter than
// that (a copy cut short, a disk that filled up while it was written), the
// first touch of the missing part kills the process with SIGBUS instead of
// failing the load. So every length the headers give is checked against the
// file's size first.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

namespace module_file_detail {

inline bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The end of `count` entries of `size` bytes from `offset`, or UINT64_MAX
// when that does not fit in 64 bits.
inline uint64_t EndOf(uint64_t offset, uint64_t count, uint64_t size) {
  if (size != 0 && count > (UINT64_MAX - offset) / size) return UINT64_MAX;
  return offset + count * size;
}

inline std::string Truncated(uint64_t size, uint64_t needed) {
  return "is truncated: it has " + std::to_string(size) + " bytes, its ELF headers describe at least " +
         std::to_string(needed);
}

}  // namespace module_file_detail

// True when the file open on `fd` may be given to the loader; otherwise
// false with `problem` set to why not, a phrase that follows the file's name
// ("is not a shared library: ...", "is truncated: ...", "cannot be read:
// ..."). Checked through the descriptor, so that the file checked is the
// file that a load through the same descriptor maps.
inline bool CheckModuleDescriptor(int fd, std::string& problem) {
  using module_file_detail::EndOf;
  using module_file_detail::ReadAt;
  using module_file_detail::Truncated;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT || !ReadAt(fd, ident, EI_NIDENT, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    problem = "is not a shared library: it does not start with an ELF header";
    return false;
  }
  constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (ident[EI_CLASS] != kOwnClass) {
    problem = std::string("is not a shared library for this process: it is built for ") +
              (ident[EI_CLASS] == ELFCLASS64 ? "64" : "32") + "-bit code, this process runs " +
              (kOwnClass == ELFCLASS64 ? "64" : "32") + "-bit code";
    return false;
  }
  ElfW(Ehdr) header;
  if (size < sizeof header) {
    problem = Truncated(size, sizeof header);
    return false;
  }
  if (!ReadAt(fd, &header, sizeof header, 0)) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  if (header.e_type != ET_DYN) {
    problem = "is not a shared library: its ELF type is " + std::to_string(header.e_type);
    return false;
  }
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(ElfW(Phdr))) {
    problem = "is not a shared library: it has no program headers the loader could use";
    return false;
  }
  uint64_t needed = EndOf(header.e_phoff, header.e_phnum, header.e_phentsize);
  if (needed > size) {
    problem = Truncated(size, needed);
    return false;
  }
  // The section headers come last in a linked file, so they show a cut
  // that spares every segment too.
  if (header.e_shoff != 0) {
    const uint64_t sections = EndOf(header.e_shoff, header.e_shnum == 0 ? 1 : header.e_shnum, header.e_shentsize);
    if (sections > size) {
      problem = Truncated(size, sections);
      return false;
    }
  }
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    if (!ReadAt(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) {
      problem = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (segment.p_filesz == 0) continue;
    needed = EndOf(segment.p_offset, 1, segment.p_filesz);
    if (needed > size) {
      problem = Truncated(size, needed);
      return false;
    }
  }
  return true;
}

// CheckModuleDescriptor for the file at `path`. A file that changes between
// this check and a load by path is not covered: a loader that must be sure
// checks and loads through one descriptor.
inline bool CheckModuleFile(const char* path, std::string& problem) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  const bool usable = CheckModuleDescriptor(fd, problem);
  close(fd);
  return usable;
}

}  // namespace platform
