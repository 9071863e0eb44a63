// Helpers the socket benchmarks share: a scratch directory to work in and
// reading an exact number of bytes from a stream socket.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

// Reads exactly n bytes; false when the peer closes or a read fails.
inline bool ReadExactly(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Makes /tmp/<prefix>XXXXXX and works in it (or in its subdirectory cwd)
// for its lifetime; removes it afterwards.
struct BenchScratch {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  explicit BenchScratch(const std::string& prefix, const std::string& cwd = "") {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / cwd);
    std::filesystem::current_path(dir / cwd);
  }
  ~BenchScratch() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};
