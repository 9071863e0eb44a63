// quarantine_file: the size and space checks, the stem, the plain copy read
// through the request's I/O plug-in, the ".inf", the engine's encrypted
// backup (in a helper thread for other machines' files), the usage update
// and the removal of the scanned file. A quarantine (not a submission copy)
// holds the file to the state it had before the copy: one written during
// the copy is not stored, one written before its removal is not removed,
// and one with another hard link is not touched at all. A submission copy
// is held to the file as scanned, and its bytes to the dedup key's SHA-1.
// A quarantine that fails leaves nothing in the store and nothing in its
// usage.
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brenx.h"
#include "pelldedupcache.h"
#include "scanctrl_file_guard.h"
#include "scanctrl_quarantine_files.h"
#include "scanctrl_scan.h"
#include "zorb_cpu_mask.h"
#include "zorb_file_ioplugin.h"
#include "zorb_hash.h"
#include "zorb_log.h"

using namespace qtn;

namespace {

constexpr uint32_t kCopyBlock = 16384;
constexpr uint64_t kAttrKind = 0x1000;
constexpr int32_t kAttrRecordSize = 104;
constexpr auto kHelperStep = std::chrono::seconds(10);
constexpr int kStemAttempts = 16;

struct FileAttrs {
  bool known = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// 64-bit size of the plug-in's file: the 64-bit slot when there is one,
// else the 32-bit one. 0, or the plug-in's code (-1 without any slot).
int32_t PluginSize(zorb_ioplugin* io, int64_t* size) {
  if (io->GetSizeEx != nullptr) {
    uint64_t value = 0;
    const int32_t rc = io->GetSizeEx(io->context, &value);
    if (rc != 0) return rc;
    *size = value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
    return 0;
  }
  if (io->cf_GetSize == nullptr) return -1;
  int32_t value = 0;
  const int32_t rc = io->cf_GetSize(io->context, &value);
  if (rc == 0) *size = value;
  return rc;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// copy_file: size bytes from the start of the plug-in's file into fd, each
// block also into digest when one is given.
int CopyThroughPlugin(zorb_ioplugin* io, int64_t size, int fd, EVP_MD_CTX* digest) {
  if (io->cf_Seek == nullptr || io->cf_Read == nullptr) return QTN_ERR_COPY;
  int32_t position = 0;
  if (io->cf_Seek(io->context, 0, &position, 0) != 0) {
    ZORB_LOG(3, "quarantine, cf_Seek() failed ");
    return QTN_ERR_COPY;
  }
  std::vector<char> block(kCopyBlock);
  int64_t done = 0;
  while (done < size) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kCopyBlock, size - done));
    uint32_t got = 0;
    if (io->cf_Read(io->context, block.data(), want, &got) != 0 || got > want) {
      ZORB_LOG(3, "quarantine, cf_Read() failed ");
      return QTN_ERR_COPY;
    }
    if (got == 0) {
      ZORB_LOG(3, "cf_Read() 0 Bytes (sz = %lld).", static_cast<long long>(size));
      return QTN_ERR_COPY;
    }
    if (!WriteAll(fd, block.data(), got)) {
      ZORB_LOG(3, "quarantine, write() failed: %s", strerror(errno));
      return QTN_ERR_COPY;
    }
    if (digest != nullptr && EVP_DigestUpdate(digest, block.data(), got) != 1) return QTN_ERR_COPY;
    done += got;
  }
  return 0;
}

// The scanned file's owner, group and mode: from the plug-in, else (no such
// slot) from the source path when that is a regular file. 0 or the
// plug-in's code.
int32_t SourceAttrs(zorb_ioplugin* io, const std::string& source, FileAttrs* attrs) {
  if (io->cf_GetAttrEx != nullptr) {
    alignas(8) unsigned char record[kAttrRecordSize] = {};
    int32_t length = kAttrRecordSize;
    const int32_t rc = io->cf_GetAttrEx(io->context, kAttrKind, record, &length);
    if (rc != 0) return rc;
    struct stat st;
    ZorbGetStatusRecord(record, &st);
    *attrs = FileAttrs{true, st.st_mode & 07777, st.st_uid, st.st_gid};
    return 0;
  }
  struct stat st;
  if (lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    *attrs = FileAttrs{true, st.st_mode & 07777, st.st_uid, st.st_gid};
  return 0;
}

// The engine's backup of the plain copy, with the source's path recorded as
// the original, then the ".qtn" given the copy's owner and group.
int exec_VSEncBackupFile(int copy_fd, const std::string& source, const std::string& qtn_path) {
  struct stat st;
  const bool have_owner = fstat(copy_fd, &st) == 0;
  if (!have_owner) ZORB_LOG(3, "[SCAN] stat() of the quarantine copy failed: %s", strerror(errno));
  const int rc = VSEncBackupFileFD(copy_fd, source.c_str(), qtn_path.c_str());
  if (rc != 0 || !have_owner) return rc;
  Fd out(open(qtn_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0 || fchown(out.get(), st.st_uid, st.st_gid) != 0)
    ZORB_LOG(3, "[SCAN] chown(%s) failed: %s", qtn_path.c_str(), strerror(errno));
  return rc;
}

// Runs work in a helper thread; the caller waits in steps, without any lock
// of the store, and keeps the plug-in's connection alive between them by
// reading its last 4 bytes.
struct Helper {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  int result = 0;
  std::function<int()> work;
};

void* HelperMain(void* arg) {
  auto* h = static_cast<Helper*>(arg);
  const int rc = h->work();
  std::lock_guard<std::mutex> lock(h->mutex);
  h->result = rc;
  h->done = true;
  h->cond.notify_all();
  return nullptr;
}

void Tick(zorb_ioplugin* io) {
  if (io->cf_Seek == nullptr || io->cf_Read == nullptr) return;
  int32_t position = 0;
  char tail[4];
  uint32_t got = 0;
  if (io->cf_Seek(io->context, -4, &position, 2) == 0) io->cf_Read(io->context, tail, sizeof tail, &got);
  ZORB_LOG(6, "quarantine_file(): force tick");
}

int RunInHelper(zorb_ioplugin* io, std::function<int()> work) {
  Helper h;
  h.work = std::move(work);
  pthread_t thread;
  int rc;
  {
    // The scan may run on a thread kept to one CPU; the helper starts on the
    // process's CPUs all the same.
    ZorbThreadStartScope starting;
    rc = pthread_create(&thread, nullptr, HelperMain, &h);
  }
  if (rc != 0) return rc;
  {
    std::unique_lock<std::mutex> lock(h.mutex);
    while (!h.cond.wait_for(lock, kHelperStep, [&h] { return h.done; })) {
      lock.unlock();
      Tick(io);
      lock.lock();
    }
  }
  pthread_join(thread, nullptr);
  return h.result;
}

// Writes the ".inf": the source path with its NUL in one write, synced.
int SaveQtnInfo(const std::string& inf, const std::string& source) {
  Fd fd(open(inf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    ZORB_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source.c_str(), strerror(errno), errno);
    return QTN_ERR_NO_STEM;
  }
  const ssize_t n = write(fd.get(), source.c_str(), source.size() + 1);
  if (n != static_cast<ssize_t>(source.size() + 1) || fsync(fd.get()) != 0) {
    ZORB_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source.c_str(), strerror(errno), errno);
    unlink(inf.c_str());
    return QTN_ERR_INF_WRITE;
  }
  return 0;
}

// The stem of one attempt: it reserves the item's name and is removed (its
// descriptors closed) however the attempt ends. An empty stem counts for
// nothing in the usage, so its removal needs no lock. The plain copy is
// written to a file without a name in the same directory, so a crash never
// leaves the detected bytes readable under a name; where the file system
// has no unnamed files, a second stem-like file is made and removed before
// anything is written to it (an empty leftover at worst, which the sweep at
// start removes).
struct Stem {
  std::string path;
  Fd fd;
  Fd copy;
  ~Stem() { Remove(); }
  bool OpenCopy(const std::string& dir) {
    copy.Reset(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (copy.get() >= 0) return true;
    std::string name = dir + "XXXXXX";
    copy.Reset(mkostemp(name.data(), O_CLOEXEC));
    if (copy.get() >= 0 && unlink(name.c_str()) != 0) copy.Reset();
    return copy.get() >= 0;
  }
  void Remove() {
    copy.Reset();
    fd.Reset();
    if (!path.empty()) unlink(path.c_str());
    path.clear();
  }
};

// Space a quarantine holds from its check until its item is counted (or it
// fails), while it copies its file with qtn_info_lock let go: concurrent
// quarantines never all pass one check. Made and settled under the lock;
// one never settled is given back under it.
class SpaceReservation {
 public:
  explicit SpaceReservation(int64_t kb) : kb_(kb) { qtn_info.reserved_kb += kb_; }
  ~SpaceReservation() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.reserved_kb -= kb_;
  }
  SpaceReservation(const SpaceReservation&) = delete;
  SpaceReservation& operator=(const SpaceReservation&) = delete;
  // The item is counted now; the caller holds qtn_info_lock.
  void Settle() {
    if (held_) qtn_info.reserved_kb -= kb_;
    held_ = false;
  }

 private:
  const int64_t kb_;
  bool held_ = true;
};

// True when no file of an item with this stem exists.
bool ItemFree(const std::string& stem) {
  struct stat st;
  for (const char* suffix : {".qtn", ".inf", ".meta"})
    if (lstat((stem + suffix).c_str(), &st) == 0 || errno != ENOENT) return false;
  return true;
}

// A new mkstemp stem whose name no stored item uses. The stems of earlier
// items are gone, so mkstemp may hand out one of their names again; the
// engine would then rename the new backup over the old item's ".qtn".
// Caller holds qtn_info_lock, under which every item is made.
bool MakeFreeStem(const std::string& dir, Stem* stem) {
  for (int attempt = 0; attempt < kStemAttempts; ++attempt) {
    std::string tmpl = dir + "XXXXXX";
    stem->fd.Reset(mkstemp(tmpl.data()));
    if (stem->fd.get() < 0) {
      ZORB_LOG(3, "[SCAN] mkstemp(%s) failed: %s", tmpl.c_str(), strerror(errno));
      return false;
    }
    stem->path = tmpl;
    if (ItemFree(tmpl)) return true;
    stem->Remove();
  }
  ZORB_LOG(3, "[SCAN] no free quarantine name in %s", dir.c_str());
  return false;
}

// kB of the dedup cache's own files in dir.
int64_t DedupFilesKb(const std::string& dir) {
  return FileKb(dir + ".pelldedup.idx") + FileKb(dir + ".pelldedup.lock");
}

enum class Dedup { kCopy, kDone };

// The dedup entry of a submission copy being made: while it is, queries
// for its key answer hit, so scans of one file at once make one copy. Its
// owner commits it once the ".qtn" is in place; however else the attempt
// ends, it is dropped (before the stem goes). Settled under qtn_info_lock,
// the dedup files' growth counted in the usage.
class PendingCopy {
 public:
  explicit PendingCopy(std::unique_lock<std::mutex>& lock) : lock_(lock) {}
  ~PendingCopy() {
    if (name_.empty()) return;
    if (!lock_.owns_lock()) lock_.lock();
    Settle(false);
  }
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;
  void Own(const std::string& dir, const std::string& name) {
    dir_ = dir;
    name_ = name;
  }
  // The copy is in place: PELL_DEDUP_SETTLED, or the copy has no entry
  // and must go. Caller holds qtn_info_lock.
  uint32_t Commit() { return Settle(true); }

 private:
  uint32_t Settle(bool keep) {
    const int64_t kb_before = DedupFilesKb(dir_);
    uint32_t status = keep ? commit_copy_file(dir_.c_str(), name_.c_str()) : drop_copy_file(dir_.c_str(), name_.c_str());
    if (status != PELL_DEDUP_SETTLED)
      ZORB_LOG(3, "PellDedupCache Error: status=0x%.08X, %s of copy %s", status, keep ? "commit" : "drop", name_.c_str());
    // A copy whose commit failed is removed by the caller: its pending
    // entry goes too, or it would answer "in progress" for a copy that
    // will never be.
    if (keep && status != PELL_DEDUP_SETTLED) drop_copy_file(dir_.c_str(), name_.c_str());
    qtn_info.used_kb += DedupFilesKb(dir_) - kb_before;
    name_.clear();
    return status;
  }
  std::unique_lock<std::mutex>& lock_;
  std::string dir_, name_;
};

// Asks the dedup cache whether a submission copy is needed. kCopy with the
// stem created and its entry owned by pending, or kDone with *rc the
// answer. Caller holds qtn_info_lock.
Dedup QueryDedup(zorb_scan_result* result, const std::string& dir, const std::string& source, Stem* stem,
                 PendingCopy* pending, int64_t* dedup_kb, int* rc) {
  *rc = 0;
  uint64_t name_len = 64;
  char name[64] = {};
  const int64_t kb_before = DedupFilesKb(dir);
  const uint32_t status =
      query_copy_file(dir.c_str(), qtn_result_file_sha1(result), qtn_result_path_sha1(result),
                      qtn_result_brenx_detection_level(result), result->virus_head->name, dedup_cache_ttl, &name_len, name);
  *dedup_kb = DedupFilesKb(dir) - kb_before;
  const std::string copy(name, strnlen(name, std::min<uint64_t>(name_len, sizeof name - 1)));
  const bool named = quarantine_valid_id(copy.c_str(), copy.size() + 1);
  if (status == PELL_DEDUP_HIT) {
    ZORB_LOG(6, "PellDedupCache HIT: give up copying file %s", source.c_str());
    return Dedup::kDone;
  }
  if (status == PELL_DEDUP_EXPIRED && named) {
    const std::string qtn_path = dir + copy + ".qtn";
    struct stat st;
    const int64_t size = stat(qtn_path.c_str(), &st) == 0 ? st.st_size : 0;
    quarantine_context_update(result, copy.c_str(), size, 1, qtn_path.c_str());
    return Dedup::kDone;
  }
  if (status == PELL_DEDUP_MISS && named) {
    pending->Own(dir, copy);
    stem->path = dir + copy;
    stem->fd.Reset(open(stem->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (stem->fd.get() < 0) {
      stem->path.clear();
      *rc = QTN_ERR_NO_STEM;
      return Dedup::kDone;
    }
    return Dedup::kCopy;
  }
  ZORB_LOG(3, "PellDedupCache Error: status=0x%.08X, give up copying file %s", status, source.c_str());
  return Dedup::kDone;
}

using Sha1 = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Sha1 NewSha1() {
  Sha1 md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md && EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) md.reset();
  return md;
}

// Whether the copied bytes are those the dedup key names: a copy filed
// under a key answers for that file state at every later hit.
bool CopyIsTheKeys(EVP_MD_CTX* md, const zorb_scan_result* result, const std::string& source) {
  unsigned char digest[20];
  unsigned int length = 0;
  char hex[41];
  const char* key = qtn_result_file_sha1(result);
  if (EVP_DigestFinal_ex(md, digest, &length) != 1 || length != sizeof digest) return false;
  hash_binary_to_string(digest, hex, sizeof digest, 1);
  if (key != nullptr && strcasecmp(hex, key) == 0) return true;
  ZORB_LOG(3, "submission(%s) refused: the copy's SHA-1 %s is not the scanned file's %s", source.c_str(), hex,
           key ? key : "-");
  return false;
}

int SpaceRefused() {
  ZORB_LOG(6, "qtn space check failed");
  return QTN_ERR_NO_SPACE;
}

// Removes the scanned file through the plug-in once its backup is durable.
// A removal the plug-in refuses (the file is not the one scanned, changed,
// or has another name) leaves the file whole: it is never cut instead.
int RemoveScanned(zorb_ioplugin* io, const std::string& source) {
  int rc = io->cf_Replace ? io->cf_Replace(io->context, nullptr) : -1;
  if (rc != 0 && rc != QTN_ERR_REFUSED) rc = io->cf_SetSize ? io->cf_SetSize(io->context, 0) : -1;
  if (rc != 0) ZORB_LOG(3, "%s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", source.c_str(), rc);
  return rc;
}

}  // namespace

int quarantine_file(zorb_ioplugin* io, zorb_scan_result* result, int qtype, const SctrlFileGuard* scanned) {
  if (io == nullptr || result == nullptr) return -1;
  const char* local = qtn_result_local_path(result);
  const std::string source = local && *local ? local : (result->target_path ? result->target_path : "");
  const std::string vm(result->vm_uuid, strnlen(result->vm_uuid, sizeof result->vm_uuid));
  const bool host = vm == kHostVm;
  if (source.empty() || !quarantine_valid_vm_id(vm.c_str(), vm.size())) {
    ZORB_LOG(3, "[SCAN] quarantine refused: no source path or invalid machine id");
    return QTN_ERR_NO_STEM;
  }
  // Taken before the size and anything else is read or made: the size, the
  // copy and the removal are held to it. A submission copy is held to the
  // file as its scan read it: the key's SHA-1 and the copy are of those
  // bytes or nothing is submitted.
  SctrlFileGuard guard;
  if (qtype == 0) {
    if (int32_t rc = guard.Start(io, "quarantine", source.c_str(), SctrlFileGuard::Names::kMatter)) return rc;
  } else if (scanned != nullptr) {
    guard = *scanned;
  } else if (int32_t rc = guard.Start(io, "submission", source.c_str(), SctrlFileGuard::Names::kDoNotMatter)) {
    return rc;
  }
  int64_t size = -1;
  if (int32_t rc = PluginSize(io, &size)) return rc;
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    if (size < 0 || size > max_quarantined_file_size_b) return SpaceRefused();
  }
  bool sha1_here = false;
  if (qtn_result_file_sha1(result) == nullptr || qtn_result_path_sha1(result) == nullptr) {
    const int rc = SctrlCalculateFileSHA1Hash(io, result);
    if (rc != 0) {
      ZORB_LOG(3, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, source.c_str());
      return rc;
    }
    sha1_here = true;
  }
  if (qtype != 0) {
    if (const int32_t rc = guard.Check()) {
      // A SHA-1 taken here would be of bytes nobody judged.
      if (sha1_here) SctrlFreeFileHashes(result);
      return rc;
    }
  }
  if (qtype != 0 && result->virus_head == nullptr) {
    ZORB_LOG(3, "No virus_info for querying dedup cache");
    return QTN_ERR_NO_DETECTION;
  }

  // The space check, the reservation, the directory and the stem under one
  // hold of the lock; every read through the plug-in (the copy, the
  // attributes, the helper's ticks) without it, as the file may lie on a
  // file system that does not answer and every request of the store waits
  // for this lock; the backup and the usage update under it again.
  std::optional<SpaceReservation> reservation;  // given back after the lock below is let go
  std::unique_lock<std::mutex> lock(qtn_info_lock);
  // Checked and reserved under one hold of the lock, so concurrent
  // quarantines cannot all pass the same check. A submission is checked
  // once its dedup entry asks for a copy: one answered by a copy (made or
  // being made) needs no space.
  const auto no_space = [&] {
    if (enable_auto_purge_quarantined_folder ||
        qtn_info.used_kb + qtn_info.reserved_kb + Kb(size) < max_quarantined_space_mb * 1024)
      return false;
    if (qtn_info.status == 0 && SendQtnFullEvent(vm, qtn_info.used_kb, max_quarantined_space_mb, size))
      qtn_info.status = 1;
    return true;
  };
  if (qtype == 0 && no_space()) return SpaceRefused();
  const std::string dir = QuarantineDir(vm);
  if (!EnsureQuarantineDir(vm)) return QTN_ERR_NO_STEM;
  const Fd dir_lock(LockQuarantineDir(dir, LOCK_SH));
  if (dir_lock.get() < 0) {
    ZORB_LOG(3, "[SCAN] lock of %s failed: %s", dir.c_str(), strerror(errno));
    return QTN_ERR_NO_STEM;
  }
  Stem stem;
  PendingCopy pending(lock);  // settled before the stem goes
  if (qtype == 0) {
    if (!MakeFreeStem(dir, &stem)) return QTN_ERR_NO_STEM;
  } else {
    int rc = 0;
    int64_t dedup_kb = 0;
    const Dedup next = QueryDedup(result, dir, source, &stem, &pending, &dedup_kb, &rc);
    qtn_info.used_kb += dedup_kb;
    if (next == Dedup::kDone) return rc;
    if (no_space()) return SpaceRefused();
  }
  reservation.emplace(Kb(size));
  if (!stem.OpenCopy(dir)) {
    ZORB_LOG(3, "[SCAN] quarantine copy in %s not created: %s", dir.c_str(), strerror(errno));
    return QTN_ERR_NO_STEM;
  }
  lock.unlock();
  const time_t start = time(nullptr);
  const std::string qtn_path = stem.path + ".qtn", inf = stem.path + ".inf";

  Sha1 copy_sha1(nullptr, EVP_MD_CTX_free);
  if (qtype != 0 && !(copy_sha1 = NewSha1())) return QTN_ERR_COPY;
  int rc = CopyThroughPlugin(io, size, stem.copy.get(), copy_sha1.get());
  if (rc != 0) return rc;
  if ((rc = guard.Check()) != 0) return rc;
  if (copy_sha1 && !CopyIsTheKeys(copy_sha1.get(), result, source)) return QTN_ERR_REFUSED;
  if (host) {
    FileAttrs attrs;
    rc = SourceAttrs(io, source, &attrs);
    if (rc != 0) {
      ZORB_LOG(3, "quarantine failed - copy_filte_attr() = %d", rc);
      return rc;
    }
    // Owner first: a change of owner clears the set-ID bits of the mode.
    // A copy that could not be given the file's owner or group keeps its
    // own, recorded as the item's, and never set-ID bits meant for another.
    if (attrs.known) {
      mode_t mode = attrs.mode;
      if (fchown(stem.copy.get(), attrs.uid, attrs.gid) != 0) {
        ZORB_LOG(4, "[SCAN] chown of the quarantine copy failed: %s", strerror(errno));
        struct stat st;
        const bool known = fstat(stem.copy.get(), &st) == 0;
        if (!known || st.st_uid != attrs.uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (!known || st.st_gid != attrs.gid) mode &= ~static_cast<mode_t>(S_ISGID);
      }
      fchmod(stem.copy.get(), mode);
    }
  }
  // The ".inf" (host files), the backup and the usage update: files of the
  // store only, under the lock, so a recount sees the item counted or not
  // yet made. Run in the helper for other machines' files.
  int inf_rc = 0;
  const auto back_up = [&]() -> int {
    std::lock_guard<std::mutex> hold(qtn_info_lock);
    const bool with_inf = host && source.size() + 1 <= kInfMax;
    if (with_inf && (inf_rc = SaveQtnInfo(inf, source)) != 0) return inf_rc;
    const int backup_rc = exec_VSEncBackupFile(stem.copy.get(), source, qtn_path);
    if (backup_rc != 0) {
      if (with_inf) unlink(inf.c_str());
      return backup_rc;
    }
    // The ".qtn" and ".inf" names are durable before the original can go.
    SyncDir(dir);
    qtn_info.used_kb += FileKb(qtn_path) + (with_inf ? FileKb(inf) : 0);
    qtn_info.last_update = start;
    reservation->Settle();
    return 0;
  };
  rc = host ? back_up() : RunInHelper(io, back_up);
  if (inf_rc != 0) return inf_rc;
  if (rc != 0) {
    ZORB_LOG(3, "%s quarantine_file(): VSEncBackupFile() failed.: %d", source.c_str(), rc);
    return rc >= -3 && rc <= -1 ? QTN_ERR_ENGINE : rc;
  }
  const std::string stem_path = stem.path, id = stem.path.substr(dir.size());
  if (qtype != 0) {
    // The entry first, then the stem: a query meanwhile finds the copy in
    // progress or made, never neither. A copy whose entry could not be
    // written goes: nothing would ever answer for it.
    lock.lock();
    if (pending.Commit() != PELL_DEDUP_SETTLED) {
      if (RemoveItem(stem_path) != 0) ZORB_LOG(3, "[SCAN] submission copy %s.qtn not removed", stem_path.c_str());
      return QTN_ERR_NO_STEM;
    }
    lock.unlock();
  }
  stem.Remove();

  struct stat st;
  const int64_t qsz = stat(qtn_path.c_str(), &st) == 0 ? st.st_size : 0;
  if (qtype == 0) {
    rc = guard.Check();
    const bool removal_tried = rc == 0;
    if (removal_tried) rc = RemoveScanned(io, source);
    if (rc != 0) {
      // A removal that failed part-way may have cut the file: its copy is
      // then the only whole one and stays where an administrator finds it.
      if (removal_tried && rc != QTN_ERR_REFUSED && (!guard.Known() || guard.Check() != 0)) {
        ZORB_LOG(3, "[SCAN] quarantine of %s failed after its removal began; copy kept at %s", source.c_str(),
                 qtn_path.c_str());
        return rc;
      }
      // The file stays, so its copy goes: never announced, the item could
      // be neither listed nor purged and would hold quota (and, for a file
      // rewritten since, the user's new bytes).
      lock.lock();
      if (RemoveItem(stem_path) != 0) ZORB_LOG(3, "[SCAN] quarantine copy %s.qtn not removed", stem_path.c_str());
      return rc;
    }
  }
  if (qsz > 0) quarantine_context_update(result, id.c_str(), qsz, qtype, qtn_path.c_str());
  return 0;
}
