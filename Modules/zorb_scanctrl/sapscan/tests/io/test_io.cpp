/*
 * Three test I/O plug-ins. TestIo fills its VSIOPlugIn record with static slot functions that cast
 * the context back to the object and call its virtual Size, Seek, Read, Write or SetSize,
 * narrowing 64-bit results to the slots' 32-bit types. MemoryIo serves a std::string with its own
 * position, and FileIo forwards to a POSIX descriptor. FaultIo calls another record's slots,
 * applies the configured IoFaults on the way and tallies reads, seeks and the furthest offset
 * read. FaultIo keeps its own copy of the inner position, updated from seek results and byte
 * counts, and checks its fault offsets against that copy.
 */
#include "test_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sapscan_test {

// The whole record is zeroed first so every slot not assigned below stays NULL. Context is this,
// so the record works only while this object lives at this address; copying is deleted for that
// reason.
TestIo::TestIo() {
  memset(&record_, 0, sizeof(record_));
  record_.header = 72;
  record_.context = this;
  record_.cf_GetSize = GetSizeSlot;
  record_.cf_Seek = SeekSlot;
  record_.cf_Read = ReadSlot;
  record_.cf_Write = WriteSlot;
  record_.cf_SetSize = SetSizeSlot;
  record_.GetSizeEx = GetSizeExSlot;
}

// The 32-bit slot keeps only the low 32 bits of the size: 4294967297 (2^32+1) comes out as 1, and
// sizes from 2^31 to 2^32-1 come out negative.
int32_t TestIo::GetSizeSlot(void* context, int32_t* size) {
  uint64_t full = 0;
  const int32_t rc = Self(context)->Size(&full);
  if (rc == 0) *size = int32_t(uint32_t(full));  // the slot's 32 bits, as a descriptor's st_size truncated
  return rc;
}

// The 64-bit slot passes the full size through unchanged.
int32_t TestIo::GetSizeExSlot(void* context, uint64_t* size) { return Self(context)->Size(size); }

// The offset widens from int32_t without change, but the resulting position is cut back to int32_t
// for the slot.
int32_t TestIo::SeekSlot(void* context, int32_t offset, int32_t* position, int32_t whence) {
  int64_t pos = 0;
  const int32_t rc = Self(context)->Seek(offset, whence, &pos);
  if (rc == 0) *position = int32_t(pos);
  return rc;
}

int32_t TestIo::ReadSlot(void* context, char* buf, uint32_t length, uint32_t* got) {
  return Self(context)->Read(buf, length, got);
}

// The slot hands over a non-const buffer; it binds to the const parameter unchanged.
int32_t TestIo::WriteSlot(void* context, char* buf, uint32_t length, uint32_t* written) {
  return Self(context)->Write(buf, length, written);
}

int32_t TestIo::SetSizeSlot(void* context, int32_t size) { return Self(context)->SetSize(size); }

// --- memory ---

int32_t MemoryIo::Size(uint64_t* size) {
  *size = bytes_.size();
  return 0;
}

// whence picks the base: SEEK_SET gives 0, SEEK_CUR the current position, SEEK_END the byte count,
// and any other value gives -1 and fails. Example: with 10 bytes, SEEK_END with offset -3 moves to
// 7, while offset -11 gives -1 and returns -EINVAL with the position unchanged. Seeking past the
// end is accepted.
int32_t MemoryIo::Seek(int64_t offset, int whence, int64_t* position) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(position_) : whence == SEEK_END
                                                                                       ? int64_t(bytes_.size())
                                                                                       : -1;
  if (base < 0 || base + offset < 0) return -EINVAL;
  position_ = uint64_t(base + offset);
  *position = int64_t(position_);
  return 0;
}

int32_t MemoryIo::Read(char* buf, uint32_t length, uint32_t* got) {
  // A position at or past the end gives left 0, so the read succeeds with *got 0, which is how end
  // of file shows.
  const uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const uint32_t n = uint32_t(std::min<uint64_t>(left, length));
  if (n) memcpy(buf, bytes_.data() + position_, n);
  position_ += n;
  *got = n;
  return 0;
}

int32_t MemoryIo::Write(const char* buf, uint32_t length, uint32_t* written) {
  // Writing past the end grows the string, and any gap between the old end and the position is
  // filled with zero bytes by resize.
  if (position_ + length > bytes_.size()) bytes_.resize(position_ + length);
  memcpy(bytes_.data() + position_, buf, length);
  position_ += length;
  *written = length;
  return 0;
}

// Shrinking below the current position leaves the position as it is; later reads there return 0
// bytes.
int32_t MemoryIo::SetSize(int64_t size) {
  if (size < 0) return -EINVAL;
  bytes_.resize(size_t(size));
  return 0;
}

// --- file ---

FileIo::FileIo(const std::string& path, bool writable) {
  // If open fails, fd_ stays -1 and every method below checks for that and returns -1.
  fd_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

FileIo::~FileIo() {
  if (fd_ >= 0) close(fd_);
}

int32_t FileIo::Size(uint64_t* size) {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  *size = uint64_t(st.st_size);
  return 0;
}

int32_t FileIo::Seek(int64_t offset, int whence, int64_t* position) {
  // whence goes to lseek unchanged; lseek returns the new offset, which becomes the reported
  // position.
  const off_t pos = fd_ < 0 ? -1 : lseek(fd_, offset, whence);
  if (pos < 0) return -1;
  *position = pos;
  return 0;
}

int32_t FileIo::Read(char* buf, uint32_t length, uint32_t* got) {
  ssize_t n;
  // A read interrupted by a signal is retried. A read at end of file returns 0, and that is
  // reported as success with *got 0.
  do n = fd_ < 0 ? -1 : read(fd_, buf, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  *got = uint32_t(n);
  return 0;
}

int32_t FileIo::Write(const char* buf, uint32_t length, uint32_t* written) {
  // A write is not retried, so a partial write is reported only through *written.
  const ssize_t n = fd_ < 0 ? -1 : write(fd_, buf, length);
  if (n < 0) return -1;
  *written = uint32_t(n);
  return 0;
}

int32_t FileIo::SetSize(int64_t size) { return fd_ >= 0 && ftruncate(fd_, size) == 0 ? 0 : -1; }

// --- faults ---

int32_t FaultIo::InnerSize(uint64_t* size) {
  // The exact 64-bit slot is used when the inner record has one. Otherwise the 32-bit size is read
  // as unsigned, so -1 becomes 4294967295. With neither slot the result is -1.
  if (inner_->GetSizeEx) return inner_->GetSizeEx(inner_->context, size);
  int32_t small = 0;
  const int32_t rc = inner_->cf_GetSize ? inner_->cf_GetSize(inner_->context, &small) : -1;
  if (rc == 0) *size = uint64_t(uint32_t(small));
  return rc;
}

int32_t FaultIo::Size(uint64_t* size) {
  // A non-negative reported_size overrides the inner size. Through GetSizeSlot it is still cut to
  // 32 bits, while GetSizeEx returns it exactly.
  if (faults_.reported_size >= 0) {
    *size = uint64_t(faults_.reported_size);
    return 0;
  }
  return InnerSize(size);
}

int32_t FaultIo::Seek(int64_t offset, int whence, int64_t* position) {
  // Seeks are counted even when they are made to fail.
  ++counts_.seeks;
  if (faults_.fail_seek) return -5;
  int32_t pos = 0;
  // The offset is narrowed to int32_t because the inner slot takes only 32 bits.
  const int32_t rc = inner_->cf_Seek(inner_->context, int32_t(offset), &pos, whence);
  if (rc != 0) return rc;
  // position_ keeps the true inner position while the caller is told pos plus seek_skew. With a
  // skew of 5, a seek to 0 reports 5 while the inner file stays at 0.
  position_ = pos;
  *position = int64_t(pos) + faults_.seek_skew;
  return 0;
}

int32_t FaultIo::Read(char* buf, uint32_t length, uint32_t* got) {
  // Every call is counted, including those that fail below.
  ++counts_.reads;
  *got = 0;
  // The requested length is saved before fail_read_at and chunk shrink it, because an over-report
  // is based on what was asked.
  const uint32_t asked = length;
  if (faults_.fail_read_at >= 0) {
    // Example: fail_read_at 50, position 40, asking for 100 gives a length of 10. That read stops
    // at 50, and the next read starts at 50 and returns -5 without touching the inner record.
    if (position_ >= faults_.fail_read_at) return -5;
    length = uint32_t(std::min<int64_t>(length, faults_.fail_read_at - position_));
  }
  if (faults_.chunk) length = std::min(length, faults_.chunk);
  // Whether to over-report is decided from the position before the read, so only reads that start
  // at or after over_report_at are affected.
  const bool over = faults_.over_report_at >= 0 && position_ >= faults_.over_report_at;
  uint32_t n = 0;
  const int32_t rc = inner_->cf_Read(inner_->context, buf, length, &n);
  if (rc != 0) return rc;
  // highest follows the end offset of bytes actually read, so skewed seek reports and over-reports
  // do not change it.
  position_ += n;
  counts_.highest = std::max<uint64_t>(counts_.highest, uint64_t(position_));
  *got = over ? asked + 1 : n;
  return 0;
}

int32_t FaultIo::Write(const char* buf, uint32_t length, uint32_t* written) {
  const int32_t rc = inner_->cf_Write(inner_->context, const_cast<char*>(buf), length, written);
  // Only a successful write moves the tracked position, and it moves by the bytes the inner slot
  // reports.
  if (rc == 0) position_ += *written;
  return rc;
}

// The size is narrowed to int32_t for the inner slot.
int32_t FaultIo::SetSize(int64_t size) { return inner_->cf_SetSize(inner_->context, int32_t(size)); }

}  // namespace sapscan_test
