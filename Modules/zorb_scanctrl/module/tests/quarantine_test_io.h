// An engine I/O plug-in record over one file, as a scan job module fills it:
// opened once, read through its descriptor (so it keeps reading what was
// opened even when the path is swapped afterwards), replace with NULL
// unlinks the path, attributes from fstat. Faults for tests of the callers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zorb_scan_records.h"
#include "zorb_vsio.h"

namespace qtn_test {

struct PathIoFaults {
  bool no_size_ex = false;      // only the 32-bit size slot
  int64_t reported_size = -1;   // sizes report this (the 32-bit slot wraps it)
  int64_t fail_read_at = -1;    // a read from this offset on fails
  bool fail_replace = false;    // replace fails (set-size still works)
  int32_t refuse_replace = 0;   // replace answers this code and removes nothing
  bool no_attr = false;         // no attribute slot
  int64_t stall_read_at = -1;   // a read from this offset on creates stall_marker and never returns
  std::string stall_marker;
  std::string stall_release;    // when set, the stalled read goes on once this file exists
};

class PathIo {
 public:
  explicit PathIo(std::string path, PathIoFaults faults = {}) : path_(std::move(path)), faults_(faults) {
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    record_.header = 72;
    record_.context = this;
    record_.cf_GetSize = GetSize;
    record_.cf_Seek = Seek;
    record_.cf_Read = Read;
    record_.cf_SetSize = SetSize;
    record_.cf_Replace = Replace;
    if (!faults_.no_attr) record_.cf_GetAttrEx = GetAttrEx;
    if (!faults_.no_size_ex) record_.GetSizeEx = GetSizeEx;
  }
  ~PathIo() {
    if (fd_ >= 0) close(fd_);
  }
  PathIo(const PathIo&) = delete;
  PathIo& operator=(const PathIo&) = delete;
  bool ok() const { return fd_ >= 0; }
  VSIOPlugIn* plugin() { return &record_; }
  int reads() const { return reads_; }

 private:
  static PathIo* Self(void* c) { return static_cast<PathIo*>(c); }
  int64_t Size() const {
    if (faults_.reported_size >= 0) return faults_.reported_size;
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  static int32_t GetSize(void* c, int32_t* size) {
    const int64_t s = Self(c)->Size();
    if (s < 0) return -1;
    *size = static_cast<int32_t>(static_cast<uint32_t>(s));
    return 0;
  }
  static int32_t GetSizeEx(void* c, uint64_t* size) {
    const int64_t s = Self(c)->Size();
    if (s < 0) return -1;
    *size = static_cast<uint64_t>(s);
    return 0;
  }
  static int32_t Seek(void* c, int32_t offset, int32_t* pos, int32_t whence) {
    const off_t at = lseek(Self(c)->fd_, offset, whence == 2 ? SEEK_END : SEEK_SET);
    if (at < 0) return -1;
    if (pos) *pos = static_cast<int32_t>(at);
    return 0;
  }
  static int32_t Read(void* c, char* buf, uint32_t len, uint32_t* got) {
    PathIo* self = Self(c);
    ++self->reads_;
    const off_t at = lseek(self->fd_, 0, SEEK_CUR);
    if (self->faults_.fail_read_at >= 0 && at >= self->faults_.fail_read_at) return -1;
    if (self->faults_.stall_read_at >= 0 && at >= self->faults_.stall_read_at) {
      close(open(self->faults_.stall_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (self->faults_.stall_release.empty())
        for (;;) pause();
      while (access(self->faults_.stall_release.c_str(), F_OK) != 0) usleep(5000);
    }
    const ssize_t n = read(self->fd_, buf, len);
    if (n < 0) return -1;
    *got = static_cast<uint32_t>(n);
    return 0;
  }
  static int32_t SetSize(void* c, int32_t size) { return ftruncate(Self(c)->fd_, size) == 0 ? 0 : -1; }
  static int32_t Replace(void* c, void* resource) {
    if (Self(c)->faults_.refuse_replace != 0) return Self(c)->faults_.refuse_replace;
    if (resource != nullptr || Self(c)->faults_.fail_replace) return -1;
    return unlink(Self(c)->path_.c_str()) == 0 ? 0 : -1;
  }
  static int32_t GetAttrEx(void* c, uint64_t kind, void* buf, int32_t* size) {
    struct stat st;
    if (kind != 0x1000 || size == nullptr || *size < 104 || fstat(Self(c)->fd_, &st) != 0) return -1;
    auto* rec = static_cast<unsigned char*>(buf);
    memset(rec, 0, 104);
    const uint32_t mode = st.st_mode;
    const int32_t uid = static_cast<int32_t>(st.st_uid), gid = static_cast<int32_t>(st.st_gid);
    memcpy(rec + 32, &mode, 4);
    memcpy(rec + 40, &uid, 4);
    memcpy(rec + 44, &gid, 4);
    *size = 104;
    return 0;
  }

  std::string path_;
  PathIoFaults faults_;
  int fd_ = -1;
  int reads_ = 0;
  VSIOPlugIn record_{};
};

// A scan result for path on machine vm with the two SHA-1 texts filled (as
// the scan path leaves them) and one detection named name.
inline zorb_scan_result* NewResult(const std::string& vm, const std::string& path, const std::string& file_sha1,
                                   const std::string& path_sha1, const char* name = "Eicar_test_file") {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strncpy(r->vm_uuid, vm.c_str(), sizeof r->vm_uuid - 1);
  r->target_path = strdup(path.c_str());
  r->sha1 = strdup(file_sha1.c_str());
  r->path_sha1 = strdup(path_sha1.c_str());
  if (name != nullptr) {
    auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
    strncpy(v->name, name, sizeof v->name - 1);
    r->virus_head = r->virus_tail = v;
    r->virus_count = 1;
  }
  return r;
}

}  // namespace qtn_test
