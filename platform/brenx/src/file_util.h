// Small file helpers shared by the engine's readers and writers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

namespace brenx {

// Owns a descriptor: closes it when it goes out of scope or is replaced.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Whole file into *out when it is a regular file of at most max bytes.
bool ReadSmallFile(const std::string& path, size_t max, std::string* out);

// write(2) until all n bytes are out; false on any failure.
bool WriteAll(int fd, const void* data, size_t n);

// Reads the descriptor from offset 0 to its end in chunks of chunk bytes,
// handing each to fn (which may stop the walk by returning false); the byte
// count in *total. False on a read error or when fn stopped.
template <typename Fn>
bool ForEachChunk(int fd, size_t chunk, Fn&& fn, uint64_t* total);

// pwrite(2) of all n bytes from offset; false on any failure.
bool PwriteAll(int fd, const void* data, size_t n, uint64_t offset);

// A new file without a name in dir, open for reading and writing (O_TMPFILE);
// where the file system has no such files, a "<dir>/.brenx.XXXXXX" file
// removed before anything is written to it. -1 on failure.
int OpenUnnamedTemp(const std::string& dir);

bool PreadSome(int fd, uint64_t off, void* buf, size_t len, size_t* got);

template <typename Fn>
bool ForEachChunk(int fd, size_t chunk, Fn&& fn, uint64_t* total) {
  std::string buf(chunk, '\0');
  uint64_t off = 0;
  for (;;) {
    size_t got = 0;
    if (!PreadSome(fd, off, buf.data(), buf.size(), &got)) return false;
    if (got == 0) break;
    if (!fn(buf.data(), got)) return false;
    off += got;
  }
  *total = off;
  return true;
}

}  // namespace brenx
