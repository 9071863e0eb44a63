// The stand-in driver's request handling; all state goes through files in
// the state directory, serialised by an exclusive lock on its lock file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "woxa_filter_driver.h"
#include "woxc_blob.h"
#include "zorb_file_replace.h"

namespace {

// Far above any compiled rule set; keeps a bad length from taking memory.
constexpr uint32_t kMaxBlob = 256u << 20;

class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(open((dir + "/driver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Files other programs read: mode as creating them with fopen would give.
constexpr mode_t kStateMode = 0666;

ZorbPendingReplace PendingState(const std::string& path, const void* data, size_t len) {
  return ZorbPendingReplace(path, kStateMode, ZorbReplaceMode::kLessUmask, zorb_replace_bytes(data, len));
}

// Under the directory's lock no replacement is in flight: a temporary of a
// state file still there is what a crash or kill left.
void RemoveLeftovers(const std::string& dir) {
  for (const char* name : {"/config.bin", "/config.txt"}) zorb_remove_replace_temporaries(dir + name);
}

bool Loaded(const std::string& dir) {
  FILE* f = fopen((dir + "/config.txt").c_str(), "r");
  if (!f) return false;
  char line[64] = "";
  const bool loaded = fgets(line, sizeof line, f) && strcmp(line, "state loaded\n") == 0;
  fclose(f);
  return loaded;
}

std::string Describe(const woxc_blob_header* h, uint32_t length) {
  const woxc_fconf* f = h->fconf;
  const woxc_pfilter* p = h->pfilter;
  char digest[41];
  for (int i = 0; i < 20; i++) snprintf(digest + 2 * i, 3, "%02x", h->digest[i]);
  char text[1024];
  snprintf(text, sizeof text,
           "state loaded\nsize %u\nmini_size %u\ndigest %s\nversion %u.%u.%u.%u\n"
           "micro_entries %d\nlog_rules %d\nmatchers %u\ninstructions %d\nfilter_definitions %d\n"
           "interface_configs %d\npacket_rules %d\n",
           length, h->mini_size, digest, h->version[0], h->version[1], h->version[2], h->version[3], h->nmicro,
           h->nlogrules, f->nmatchers, f->ninsns, f->nfilterdefs, p->ifconfs.count, p->pktrules.count);
  return text;
}

bool HeaderMatches(const uint8_t* blob) {
  const uint32_t version[4] = WOXC_BLOB_VERSION_WORDS;
  uint32_t words[6];
  memcpy(words, blob, sizeof words);
  return words[0] == WOXC_BLOB_REVISION && memcmp(words + 2, version, sizeof version) == 0;
}

}  // namespace

int woxa_filter_set(const char* dir, const woxa_config_request* req) {
  if (req == nullptr) return -EFAULT;
  if (req->zero8 != 0 || req->zero20 != 0 || req->length < WOXC_BLOB_HEADER_SIZE) return -EINVAL;
  if (req->address == 0) return -EFAULT;
  if (req->length > kMaxBlob) return -EFBIG;
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(req->address));
  // The caller's copy is read-only and need not be aligned; the reader
  // works in place on 8-byte boundaries.
  const size_t words = (req->length + 7) / 8;
  std::unique_ptr<uint64_t[]> buf(new (std::nothrow) uint64_t[words]);
  if (!buf) return -ENOMEM;
  memcpy(buf.get(), src, req->length);
  if (!HeaderMatches(src)) return -EINVAL;
  if (woxx_read_filters(req->length, buf.get()) != 0) return -EINVAL;

  const std::string d = dir;
  DirLock lock(d);
  if (!lock.held()) return -EIO;
  RemoveLeftovers(d);
  const std::string text = Describe(reinterpret_cast<const woxc_blob_header*>(buf.get()), req->length);
  // Both files are written before either replaces the loaded one: a failed
  // write leaves the blob and its description as they were.
  const std::string bin = d + "/config.bin", txt = d + "/config.txt";
  ZorbPendingReplace new_bin = PendingState(bin, src, req->length);
  if (!new_bin.Written()) return -EIO;
  ZorbPendingReplace new_txt = PendingState(txt, text.data(), text.size());
  if (!new_txt.Written()) return -EIO;
  if (new_bin.Commit() != ZorbReplaceOutcome::kDone) return -EIO;
  return new_txt.Commit() == ZorbReplaceOutcome::kDone ? 0 : -EIO;
}

int woxa_filter_clear(const char* dir, const woxa_config_request* req) {
  static const woxa_config_request zero = {};
  if (req == nullptr) return -EFAULT;
  if (memcmp(req, &zero, sizeof zero) != 0) return -EINVAL;
  const std::string d = dir;
  DirLock lock(d);
  if (!lock.held()) return -EIO;
  RemoveLeftovers(d);
  if (!Loaded(d)) return WOXA_NOTHING_LOADED;
  static const char kEmpty[] = "state empty\n";
  if (PendingState(d + "/config.txt", kEmpty, sizeof kEmpty - 1).Commit() != ZorbReplaceOutcome::kDone) return -EIO;
  unlink((d + "/config.bin").c_str());
  return 0;
}
