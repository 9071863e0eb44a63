#include "cmd_wardlyn_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "zorb_log.h"

namespace cmd {

namespace {

void PutBe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void PutBe64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Whole content of a file; false when it cannot be read (missing included).
bool ReadWhole(const char* path, std::string& out) {
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) return false;
  char block[1024];
  size_t n;
  out.clear();
  while ((n = fread(block, 1, sizeof(block), f)) > 0) out.append(block, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Two missing files are equal; a missing and an existing one differ.
bool SameContent(const char* a, const char* b) {
  std::string ca, cb;
  bool ha = ReadWhole(a, ca), hb = ReadWhole(b, cb);
  if (ha != hb) return false;
  return !ha || ca == cb;
}

// Writes count and entries; minus errno on failure with the step logged.
int WriteListFile(const char* tag, const char* path, const WardlynList& list) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ZORB_LOG(3, "[%s] Open file %s failed: %s(%d)", tag, path, strerror(e), e);
    return -e;
  }
  auto write_all = [fd](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w == 0) errno = EIO;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  uint8_t count[4];
  PutBe32(count, static_cast<uint32_t>(list.size()));
  int rc = 0;
  if (!write_all(count, sizeof(count))) {
    rc = -errno;
    ZORB_LOG(3, "[%s] Write count to file %s failed: %s(%d)", tag, path, strerror(-rc), -rc);
  }
  for (size_t i = 0; rc == 0 && i < list.size(); ++i) {
    if (!write_all(list[i].data(), list[i].size())) {
      rc = -errno;
      ZORB_LOG(3, "[%s] Write entry to file %s failed: %s(%d)", tag, path, strerror(-rc), -rc);
    }
  }
  // The file replaces the list the scan engine reads: it must be on disk
  // before the rename makes it the list.
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  return rc;
}

std::mutex& ListFileMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void ParseSha1Text(const char* text, uint8_t out[20]) {
  size_t len = text ? strnlen(text, 40) : 0;
  for (size_t i = 0; i < 20; ++i) {
    int hi = 2 * i < len ? HexDigit(text[2 * i]) : 0;
    int lo = 2 * i + 1 < len ? HexDigit(text[2 * i + 1]) : 0;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

WardlynEntry MakeWardlynEntry(const char* filter_crc, int32_t source_type, uint32_t engine_action,
                              int64_t expire_time, const char* sha1, const char* rule_name) {
  WardlynEntry e{};
  PutBe32(&e[0], filter_crc ? static_cast<uint32_t>(strtoul(filter_crc, nullptr, 16)) : 0);
  PutBe32(&e[4], static_cast<uint32_t>(source_type));
  PutBe32(&e[8], engine_action);
  PutBe64(&e[16], static_cast<uint64_t>(expire_time));
  ParseSha1Text(sha1, &e[24]);
  if (rule_name) memcpy(&e[44], rule_name, strnlen(rule_name, 16));
  return e;
}

int write_wardlyn_list_data(const char* tmp_path, const char* dat_path, const WardlynList& list, int& changed) {
  static const char* const tag = __func__;
  std::lock_guard<std::mutex> guard(ListFileMutex());
  if (list.empty()) {
    // A temporary file left by an interrupted run must not pass for the list.
    unlink(tmp_path);
  } else {
    int rc = WriteListFile(tag, tmp_path, list);
    if (rc != 0) {
      ZORB_LOG(3, "[%s] Write %s failed, delete it.", tag, tmp_path);
      unlink(tmp_path);
      return rc;
    }
  }
  const int count = static_cast<int>(list.size());
  if (!SameContent(tmp_path, dat_path)) {
    changed = 1;
    ZORB_LOG(5, "[%s] Write %d entries successfully, move %s to %s", tag, count, tmp_path, dat_path);
    if (count > 0) {
      if (rename(tmp_path, dat_path) != 0) {
        int e = errno;
        unlink(tmp_path);
        return -e;
      }
    } else {
      unlink(tmp_path);
      unlink(dat_path);
    }
  } else {
    ZORB_LOG(5, "[%s] Write %d entries successfully, but no update", tag, count);
    unlink(tmp_path);
  }
  return 0;
}

}  // namespace cmd
