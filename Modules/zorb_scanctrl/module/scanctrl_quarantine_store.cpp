// State of the quarantine store, its usage count and limits, the
// quarantine-full event, and restore and delete of items.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brenx.h"
#include "scanctrl_quarantine_files.h"
#include "zorb_file_replace.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"

std::mutex qtn_info_lock;
quarantine_info qtn_info{};
int64_t max_quarantined_file_size_b = 100000;
int64_t max_quarantined_space_mb = 10;
bool enable_auto_purge_quarantined_folder = false;
uint64_t dedup_cache_ttl = 43200;

namespace qtn {

namespace {

constexpr uint32_t kSerialDroppable = 0x6;

bool HasSuffix(const std::string& name, const char* suffix) {
  const size_t n = strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

int64_t KbAt(int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ZORB_LOG(7, "[SCAN] quarantine usage: stat(%s) failed: %s", name, strerror(errno));
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    ZORB_LOG(7, "[SCAN] quarantine usage: %s is not a regular file", name);
    return 0;
  }
  return Kb(st.st_size);
}

// Whether name in a store is a temporary of the engine's backup of an item
// (its ".qtn" replaced whole, zorb_file_replace.h), left by a kill.
bool IsItemTemporary(const std::string& name) {
  std::string target;
  if (!zorb_replace_temporary_of(name, &target) || !HasSuffix(target, ".qtn")) return false;
  const std::string id = target.substr(0, target.size() - 4);
  return quarantine_valid_id(id.c_str(), id.size() + 1);
}

// kB of the regular files directly in dir that are items (not a backup's
// temporary, whole or left); 0 when it is no directory.
int64_t DirKb(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  int64_t kb = 0;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || IsItemTemporary(e->d_name)) continue;
    kb += KbAt(fd, e->d_name);
  }
  closedir(d);
  return kb;
}

bool MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  ZORB_LOG(3, "[SCAN] mkdir(%s) failed: %s", path.c_str(), strerror(errno));
  return false;
}

}  // namespace

int64_t FileKb(const std::string& path) { return KbAt(AT_FDCWD, path.c_str()); }

bool EnsureQuarantineDir(const std::string& vm) {
  const std::string machine = std::string(kGuests) + "/" + vm;
  return MakeDir(kGuests, 0755) && MakeDir(machine, 0755) && MakeDir(machine + "/quarantined", 0700);
}

void SyncDir(const std::string& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

int LockQuarantineDir(const std::string& dir, int operation) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do rc = flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

zorb_qtn_full_t* NewQtnFullPayload(const std::string& vm, int64_t used_kb, int64_t max_mb, int64_t file_size) {
  auto* payload = static_cast<zorb_qtn_full_t*>(calloc(1, sizeof(zorb_qtn_full_t)));
  if (payload == nullptr) {
    ZORB_LOG(2, "calloc(zorb_qtn_full_t) failed");
    return nullptr;
  }
  strncpy(payload->vm_id, vm.c_str(), sizeof payload->vm_id - 1);
  payload->used_kb = used_kb;
  payload->max_quarantined_space_mb = max_mb;
  payload->file_size = file_size;
  return payload;
}

bool SendQtnFullEvent(const std::string& vm, int64_t used_kb, int64_t max_mb, int64_t file_size) {
  zorb_qtn_full_t* payload = NewQtnFullPayload(vm, used_kb, max_mb, file_size);
  if (payload == nullptr) return false;
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    ZORB_LOG(2, "zorb_event_alloc() failed");
    free(payload);
    return false;
  }
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = ZORB_EVENT_CMD_HANDLER_QTN_FULL;
  e->flags = kSerialDroppable;
  e->data = payload;
  e->data_size = sizeof *payload;
  e->data_free = free;
  send_zorb_event_async(e);
  zorb_event_release(e);
  return true;
}

}  // namespace qtn

using namespace qtn;

namespace {

// What a quarantine cut short by a crash leaves: its stem (an attempt
// removes its stem however it ends), its ".inf" when no ".qtn" was made,
// and the engine's temporary files: the temporaries of its backups of
// items (a kill during one leaves its whole-file replace's temporary) and
// its own ".brenx.XXXXXX". ".qtn" files are only ever renamed into place complete,
// and names the store does not make are not touched.
bool IsLeftover(int dir_fd, const std::string& name) {
  if (quarantine_valid_id(name.c_str(), name.size() + 1)) return true;
  if (name.size() == 13 && name.compare(0, 7, ".brenx.") == 0) return true;
  if (qtn::IsItemTemporary(name)) return true;
  if (!HasSuffix(name, ".inf")) return false;
  const std::string id = name.substr(0, name.size() - 4);
  struct stat st;
  return quarantine_valid_id(id.c_str(), id.size() + 1) &&
         fstatat(dir_fd, (id + ".qtn").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Removes the leftovers of one machine's quarantine directory while no
// quarantine of any process works in it.
void SweepDir(const std::string& dir) {
  Fd lock(LockQuarantineDir(dir, LOCK_EX));
  if (lock.get() < 0) return;
  std::vector<std::string> names;
  const int list_fd = openat(lock.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    if (list_fd >= 0) close(list_fd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    struct stat st;
    if (fstatat(lock.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(e->d_name);
  }
  closedir(d);
  bool removed = false;
  for (const std::string& name : names) {
    if (!IsLeftover(lock.get(), name) || unlinkat(lock.get(), name.c_str(), 0) != 0) continue;
    ZORB_LOG(4, "[SCAN] quarantine: removed the leftover %s%s", dir.c_str(), name.c_str());
    removed = true;
  }
  if (removed) fsync(lock.get());
}

}  // namespace

void quarantine_sweep_leftovers(void) {
  DIR* guests = opendir(kGuests);
  if (guests == nullptr) return;
  std::vector<std::string> machines;
  while (const dirent* e = readdir(guests))
    if (quarantine_valid_vm_id(e->d_name, sizeof e->d_name)) machines.push_back(e->d_name);
  closedir(guests);
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  for (const std::string& vm : machines) {
    struct stat st;
    const std::string dir = QuarantineDir(vm);
    if (lstat(dir.substr(0, dir.size() - 1).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) SweepDir(dir);
  }
}

void quarantine_check_usage(void*) {
  if (enable_auto_purge_quarantined_folder) {
    ZORB_LOG(6, "skip check quarantine usage since auto-purge quarantine is enabled");
    return;
  }
  const time_t start = time(nullptr);
  DIR* guests = opendir(kGuests);
  if (guests == nullptr) {
    ZORB_LOG(3, "open ../guests dir failed");
    return;
  }
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  int64_t kb = 0;
  while (const dirent* e = readdir(guests)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    kb += DirKb(std::string(kGuests) + "/" + e->d_name + "/quarantined");
  }
  closedir(guests);
  qtn_info.used_kb = kb;
  qtn_info.last_update = start;
  ZORB_LOG(6, "[SCAN] quarantine usage: %lld kB", static_cast<long long>(kb));
}

void quarantine_reset_status(void) {
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  const int32_t old = qtn_info.status;
  if (old == 1)
    qtn_info.status = 2;
  else if (old == 2)
    qtn_info.status = 0;
  ZORB_LOG(7, "[SCAN] quarantine status %d -> %d", old, qtn_info.status);
}

void quarantine_set_config(const zorb_global_config* config) {
  if (config == nullptr) return;
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  max_quarantined_file_size_b = config->max_quarantined_file_size_b;
  max_quarantined_space_mb = config->max_quarantined_space_mb;
  enable_auto_purge_quarantined_folder = config->auto_purge_quarantine != 0;
}

void quarantine_init(void) {
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    max_quarantined_file_size_b = 100000;
    max_quarantined_space_mb = 10;
    enable_auto_purge_quarantined_folder = false;
    dedup_cache_ttl = 43200;
    qtn_info = quarantine_info{};
  }
  quarantine_sweep_leftovers();
  quarantine_check_usage(nullptr);
}

int64_t quarantine_used_kb(void) {
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  return qtn_info.used_kb;
}

int qtn::RemoveItem(const std::string& stem) {
  const std::string qtn_path = stem + ".qtn", inf = stem + ".inf", meta = stem + ".meta";
  const int64_t kb = FileKb(qtn_path) + FileKb(inf);
  if (unlink(qtn_path.c_str()) != 0) {
    const int rc = -errno;
    ZORB_LOG(3, "ERROR unlink() %d", rc);
    return rc;
  }
  unlink(inf.c_str());
  unlink(meta.c_str());
  SyncDir(stem.substr(0, stem.rfind('/')));
  qtn_info.used_kb -= kb;
  if (qtn_info.used_kb < 0) qtn_info.used_kb = 0;
  qtn_info.last_update = time(nullptr);
  return 0;
}

namespace {

enum class InfState { kNone, kRead, kUnreadable };

// The restore target a ".inf" names. kNone when there is no ".inf".
InfState ReadInf(const std::string& inf, std::string* target) {
  Fd fd(open(inf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? InfState::kNone : InfState::kUnreadable;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return InfState::kUnreadable;
  char buffer[kInfMax - 1];
  const ssize_t got = read(fd.get(), buffer, sizeof buffer);
  if (got <= 0) return InfState::kUnreadable;
  *target = quarantine_inf_target(buffer, static_cast<size_t>(got));
  return InfState::kRead;
}

// The item is what its backup records: the original path, owner and group
// inside the encrypted ".qtn". Its side files are checked against that and
// never believed over it: a ".qtn" owned by another user, or a ".inf"
// naming another path (swapped, edited, copied from another store), makes
// the restore refuse. Empty when they agree, else what disagrees.
std::string Disagreement(const std::string& stem, const struct stat& qtn_st, const VSBackupInfo& info,
                         const std::string& recorded) {
  char text[160];
  if (qtn_st.st_uid != info.uid || qtn_st.st_gid != info.gid) {
    snprintf(text, sizeof text, "the .qtn belongs to %u:%u, the item records %u:%u",
             static_cast<unsigned>(qtn_st.st_uid), static_cast<unsigned>(qtn_st.st_gid), info.uid, info.gid);
    return text;
  }
  std::string inf_target;
  switch (ReadInf(stem + ".inf", &inf_target)) {
    case InfState::kNone:
      return std::string();
    case InfState::kUnreadable:
      return "its .inf cannot be read";
    case InfState::kRead:
      break;
  }
  if (inf_target != recorded) return "its .inf names " + inf_target + ", the item records " + recorded;
  return std::string();
}

}  // namespace

// A restore or delete of an item in restore is refused rather than made to
// wait on a file system that may not answer.
// Never destroyed: a write-back given up may come back while the process
// exits.
std::set<std::string>& qtn::ItemsInRestore() {
  alignas(std::set<std::string>) static unsigned char storage[sizeof(std::set<std::string>)];
  static std::set<std::string>* stems = new (storage) std::set<std::string>;
  return *stems;
}

namespace {

int Busy(const char* what, const std::string& stem) {
  ZORB_LOG(3, "[SCAN] %s refused: %s is being restored", what, stem.c_str());
  return QTN_ERR_BUSY;
}

// An item claimed for one restore; the claim goes, under the lock, however
// the restore ends. Declared after the lock it re-takes.
class RestoreClaim {
 public:
  RestoreClaim(std::unique_lock<std::mutex>& lock, std::string stem)
      : lock_(lock), stem_(std::move(stem)), held_(ItemsInRestore().insert(stem_).second) {}
  ~RestoreClaim() {
    if (!held_) return;
    if (!lock_.owns_lock()) lock_.lock();
    ItemsInRestore().erase(stem_);
  }
  RestoreClaim(const RestoreClaim&) = delete;
  RestoreClaim& operator=(const RestoreClaim&) = delete;
  bool held() const { return held_; }
  // A write-back given up keeps the claim; its thread lets it go.
  void HandOver() { held_ = false; }

 private:
  std::unique_lock<std::mutex>& lock_;
  const std::string stem_;
  bool held_;
};

}  // namespace

int restore_file(const char* qid) {
  if (!quarantine_valid_id(qid, 64)) {
    ZORB_LOG(3, "[SCAN] restore refused: invalid quarantine id");
    return QTN_ERR_BAD_NAME;
  }
  const std::string stem = QuarantineDir(kHostVm) + qid;
  const std::string qtn_path = stem + ".qtn";
  // The item is looked up and claimed under the lock, written back without
  // it (the target may lie on a file system that does not answer, and every
  // request of the store waits for this lock), and removed under it again.
  std::unique_lock<std::mutex> lock(qtn_info_lock);
  RestoreClaim claim(lock, stem);
  if (!claim.held()) return Busy("restore", stem);
  // The ".qtn" checked is the one restored: the engine reads it through
  // this descriptor's name in /proc.
  Fd qtn(open(qtn_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat qtn_st;
  const int found = qtn.get() < 0 ? -errno : fstat(qtn.get(), &qtn_st) != 0 ? -errno : 0;
  if (found != 0 || !S_ISREG(qtn_st.st_mode)) {
    ZORB_LOG(3, "ERROR stat (%s) = %d", qtn_path.c_str(), found != 0 ? found : -EINVAL);
    return QTN_NOT_FOUND;
  }
  const std::string backup = "/proc/self/fd/" + std::to_string(qtn.get());
  VSBackupInfo info{};
  int rc = VSGetBackupFileInfo(backup.c_str(), &info);
  if (rc != 0) {
    ZORB_LOG(3, "ERROR VSGetBackupFileInfo() %d", rc);
    return rc;
  }
  const std::string target(info.original_path, strnlen(info.original_path, sizeof info.original_path));
  const std::string disagreement = Disagreement(stem, qtn_st, info, target);
  if (!disagreement.empty()) {
    ZORB_LOG(3, "[SCAN] restore of %s refused: %s", qid, disagreement.c_str());
    return QTN_ERR_ITEM_MISMATCH;
  }
  lock.unlock();
  // The engine writes through the descriptors of the target's directories
  // and names the file without replacing anything. It gets the recorded
  // owner and group, and set-ID bits only for them.
  bool claim_taken = false;
  rc = WriteBackItem(qtn.Release(), stem, target, info.uid, info.gid, &claim_taken);
  if (claim_taken) claim.HandOver();
  lock.lock();
  if (rc == QTN_ERR_NO_ANSWER || rc == QTN_ERR_BUSY || rc == ZORB_ODS_REFUSED_HELD) return rc;
  if (rc == VS_RC_EXISTS) {
    ZORB_LOG(3, "[SCAN] restore refused: %s exists", target.c_str());
    return QTN_ERR_TARGET_EXISTS;
  }
  if (rc == VS_RC_UNSAFE_PATH) {
    ZORB_LOG(3, "[SCAN] restore refused: %s lies behind a link or a directory others may change", target.c_str());
    return QTN_ERR_TARGET_UNSAFE;
  }
  if (rc != 0) {
    ZORB_LOG(3, "ERROR VSReStoreFile() %d", rc);
    return rc;
  }
  return RemoveItem(stem);
}

int delete_file(const char* stem_path) {
  std::string vm, id;
  if (!quarantine_parse_stem_path(stem_path, 1024, &vm, &id)) {
    ZORB_LOG(3, "[SCAN] delete refused: not a quarantine item path");
    return QTN_ERR_BAD_NAME;
  }
  const std::string stem = QuarantineDir(vm) + id;
  struct stat st;
  if (lstat((stem + ".qtn").c_str(), &st) != 0) return QTN_NOT_FOUND;
  std::lock_guard<std::mutex> lock(qtn_info_lock);
  if (ItemsInRestore().count(stem) != 0) return Busy("delete", stem);
  return RemoveItem(stem);
}
