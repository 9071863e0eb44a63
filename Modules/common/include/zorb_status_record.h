// cf_GetAttrEx's full status record (mask 0x1000): how a plug-in over one
// descriptor fills it and how its readers take it back. Needs nothing of the
// scan engine, so a plug-in that links no engine gives it too.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>

#include "zorb_log.h"
#include "zorb_vsio.h"

namespace zorb_ioplugin_detail {
inline void Put64(uint8_t* at, uint64_t v) { memcpy(at, &v, 8); }
inline void Put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }
}  // namespace zorb_ioplugin_detail

// A stat time in nanoseconds since the epoch, its sub-second part kept.
inline uint64_t ZorbTimeNs(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// cf_GetAttrEx's full status record (mask 0x1000), 104 bytes at r. Its
// times keep their nanoseconds: the actions' as-scanned check
// (ZorbSameScannedContent) reads them through this record, and whole
// seconds would miss a file rewritten within the second it was scanned.
inline void ZorbPutStatusRecord(uint8_t* r, const struct stat& st) {
  using namespace zorb_ioplugin_detail;
  const uint64_t at = ZorbTimeNs(st.st_atim), mt = ZorbTimeNs(st.st_mtim), ct = ZorbTimeNs(st.st_ctim);
  Put64(r + 0, 0x1000);
  Put32(r + 8, 88);
  Put64(r + 16, st.st_dev);
  Put64(r + 24, st.st_ino);
  Put32(r + 32, st.st_mode);
  Put32(r + 36, static_cast<uint32_t>(st.st_nlink));
  Put32(r + 40, st.st_uid);
  Put32(r + 44, st.st_gid);
  Put64(r + 48, st.st_rdev);
  Put64(r + 56, static_cast<uint64_t>(st.st_size));
  Put64(r + 64, static_cast<uint64_t>(st.st_blksize));
  Put64(r + 72, static_cast<uint64_t>(st.st_blocks));
  Put64(r + 80, ct);
  Put64(r + 88, mt);
  Put64(r + 96, at);
}

// cf_GetAttrEx answering only the full status record (mask 0x1000) of fd,
// as a plug-in over one descriptor gives it: 0 with the record at buffer
// and 104 in *size, or -1 for another mask, a short buffer or a failed
// fstat (logged).
inline int32_t ZorbFdStatusRecord(int fd, uint64_t mask, void* buffer, int32_t* size) {
  if (mask != 0x1000 || buffer == nullptr || size == nullptr || *size < 104) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ZORB_LOG(3, "fstat(%d) failed: %s(%d)", fd, strerror(errno), errno);
    return -1;
  }
  ZorbPutStatusRecord(static_cast<uint8_t*>(buffer), st);
  *size = 104;
  return 0;
}

// What a full status record at r says of the file: device, inode, links,
// mode, owner, size and the change and modification times (to the
// nanosecond, as the record has them).
inline void ZorbGetStatusRecord(const uint8_t* r, struct stat* st) {
  uint64_t u64;
  uint32_t u32;
  *st = {};
  memcpy(&u64, r + 16, 8);
  st->st_dev = static_cast<dev_t>(u64);
  memcpy(&u64, r + 24, 8);
  st->st_ino = static_cast<ino_t>(u64);
  memcpy(&u32, r + 32, 4);
  st->st_mode = u32;
  memcpy(&u32, r + 36, 4);
  st->st_nlink = u32;
  memcpy(&u32, r + 40, 4);
  st->st_uid = u32;
  memcpy(&u32, r + 44, 4);
  st->st_gid = u32;
  memcpy(&u64, r + 56, 8);
  st->st_size = static_cast<off_t>(u64);
  memcpy(&u64, r + 80, 8);
  st->st_ctim = {static_cast<time_t>(u64 / 1000000000u), static_cast<long>(u64 % 1000000000u)};
  memcpy(&u64, r + 88, 8);
  st->st_mtim = {static_cast<time_t>(u64 / 1000000000u), static_cast<long>(u64 % 1000000000u)};
}

// The status of the file open behind a plug-in (its descriptor's fstat),
// read through cf_GetAttrEx's full status record: 0, the plug-in's code,
// or -1 for no plug-in or one without that slot.
inline int32_t ZorbPluginStatus(VSIOPlugIn* io, struct stat* st) {
  if (io == nullptr || io->cf_GetAttrEx == nullptr) return -1;
  alignas(8) uint8_t record[104] = {};
  int32_t length = sizeof record;
  const int32_t rc = io->cf_GetAttrEx(io->context, 0x1000, record, &length);
  if (rc != 0) return rc;
  ZorbGetStatusRecord(record, st);
  return 0;
}
