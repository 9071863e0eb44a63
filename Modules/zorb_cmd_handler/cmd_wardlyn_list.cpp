#include "cmd_wardlyn_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "zorb_file_replace.h"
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

// The list file's bytes: the count and the entries.
std::string ListImage(const WardlynList& list) {
  std::string image(4, '\0');
  PutBe32(reinterpret_cast<uint8_t*>(image.data()), static_cast<uint32_t>(list.size()));
  for (const auto& entry : list) image.append(reinterpret_cast<const char*>(entry.data()), entry.size());
  return image;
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

int write_wardlyn_list_data(const char* dat_path, const WardlynList& list, int& changed) {
  static const char* const tag = __func__;
  std::lock_guard<std::mutex> guard(ListFileMutex());
  const int count = static_cast<int>(list.size());
  // The new list is on disk before it is compared: the scan engine reads
  // the file, so it must be whole and synced before the rename makes it the
  // list.
  const std::string image = ListImage(list);
  // Under the mutex no write of the list is in flight: a temporary of it
  // still there is what a crash or kill left.
  zorb_remove_replace_temporaries(dat_path);
  std::optional<ZorbPendingReplace> pending;
  if (count > 0) {
    pending.emplace(dat_path, 0600, ZorbReplaceMode::kLessUmask, zorb_replace_bytes(image.data(), image.size()));
    if (!pending->Written()) {
      const int e = pending->Error();
      const char* name = pending->TmpName().empty() ? dat_path : pending->TmpName().c_str();
      if (pending->Outcome() == ZorbReplaceOutcome::kCreateFailed)
        ZORB_LOG(3, "[%s] Open file %s failed: %s(%d)", tag, name, strerror(e), e);
      else
        ZORB_LOG(3, "[%s] Write entry to file %s failed: %s(%d)", tag, name, strerror(e), e);
      ZORB_LOG(3, "[%s] Write %s failed, delete it.", tag, name);
      return e != 0 ? -e : -EIO;
    }
  }
  std::string old;
  const bool had = ReadWhole(dat_path, old);
  if (count > 0 ? had && old == image : !had) {
    ZORB_LOG(5, "[%s] Write %d entries successfully, but no update", tag, count);
    return 0;  // an unused temporary goes with pending
  }
  changed = 1;
  ZORB_LOG(5, "[%s] Write %d entries successfully, move %s to %s", tag, count,
           pending ? pending->TmpName().c_str() : dat_path, dat_path);
  if (!pending) {
    unlink(dat_path);  // an empty list is no file
    return 0;
  }
  if (pending->Commit() == ZorbReplaceOutcome::kDone) return 0;
  return pending->Error() != 0 ? -pending->Error() : -EIO;
}

}  // namespace cmd
