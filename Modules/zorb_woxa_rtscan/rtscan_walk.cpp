// The task thread: walks the task's roots directory by directory, filters
// the entries and hands each regular file to the per-file path; reports the
// end of the walk.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtscan_dir_chain.h"
#include "rtscan_internal.h"
#include "wildar.h"
#include "zorb_agent_text.h"
#include "zorb_ext_list.h"
#include "zorb_file_ioplugin.h"
#include "zorb_logger.h"
#include "zorb_watched_call.h"

namespace {

constexpr int kMaxDepth = 512;
constexpr int32_t kReasonDepthExceeded = 10;

void SendState(woxa_rtscan_task* task, uint32_t code, uint32_t to, int32_t reason, int32_t result_code,
               int32_t task_alive, const char* path) {
  auto* state = static_cast<zorb_scan_state*>(calloc(1, sizeof(zorb_scan_state)));
  _zorb_event* event = state ? zorb_event_alloc(0) : nullptr;
  if (event == nullptr) {
    free(state);
    ZORB_LOG(3, "[RTSCAN]Memory allocation fail: %s", __func__);
    return;
  }
  memcpy(state->uuid, task->uuid, sizeof state->uuid - 1);
  state->profile_type = static_cast<uint32_t>(task->profile_type);
  state->reason = reason;
  state->result_code = result_code;
  state->task_alive = task_alive;
  state->queue_elapsed = static_cast<uint32_t>(task->pause_seconds.load());
  state->run_elapsed = static_cast<uint32_t>(task->run_seconds);
  state->counters[0] = static_cast<uint32_t>(task->nr_file.load());
  state->counters[1] = static_cast<uint32_t>(task->nr_infected.load());
  state->counters[2] = static_cast<uint32_t>(task->nr_failed.load());
  // The path goes to the agent: a name that is not UTF-8 keeps its bytes as
  // escapes. Valid for the synchronous send below.
  const std::string agent_path = path != nullptr ? zorb_agent_text(path) : std::string();
  state->path = path != nullptr ? agent_path.c_str() : nullptr;
  event->to = to;
  event->from = ZORB_EVENT_RTSCAN;
  event->type = code;
  event->data = state;
  event->data_size = sizeof *state;
  event->data_free = free;
  send_zorb_event_sync(event);
  zorb_event_release(event);
}

void FreeStrv(void* list) { g_strfreev(static_cast<char**>(list)); }

void SendSkippedDirs(woxa_rtscan_task* task) {
  const uint32_t to = task->profile_type == 6 ? ZORB_EVENT_AC : ZORB_EVENT_IM;
  char** list = static_cast<char**>(calloc(task->skipped_dirs.size() + 1, sizeof(char*)));
  _zorb_event* event = list ? zorb_event_alloc(0) : nullptr;
  if (event == nullptr) {
    free(list);
    return;
  }
  size_t n = 0;
  // strdup, not g_strdup, which aborts the daemon without memory.
  for (const std::string& dir : task->skipped_dirs)
    if (char* copy = strdup(dir.c_str())) list[n++] = copy;
  task->skipped_dirs.clear();
  ZORB_LOG(7, "[RTSCAN][%s], Send skipped dirs list to module.", task->uuid);
  event->to = to;
  event->from = ZORB_EVENT_RTSCAN;
  event->type = ZORB_EVENT_MANUALSCAN_SKIPPED_DIRS;
  event->data = list;
  event->data_size = sizeof(char*) * (n + 1);
  event->data_free = FreeStrv;
  send_zorb_event_async(event);
  zorb_event_release(event);
}

bool Stopped(int32_t state) {
  if (state == WOXA_TASK_STOP) ZORB_LOG(3, "[RTSCAN]ERROR task_status == WOXA_TASK_STOP");
  if (state == WOXA_TASK_ERROR) ZORB_LOG(3, "[RTSCAN]ERROR task_status == WOXA_TASK_ERROR");
  return state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR;
}

bool AnyRemoteMount(const woxa_rtscan_task* task) {
  for (const woxa_mount_entry& m : task->mounts)
    if (m.remote) return true;
  return false;
}

// A directory on a network mount is not read; local mounts below it are
// walked once each. True when the directory was handled here. A directory
// whose real path is longer than the system's path limit cannot be resolved
// by name: it is walked, and its files carry the network flag its own file
// system gives (fstatfs of the walk's descriptor), which scan control reads.
bool NetworkDirectory(woxa_rtscan_task* task, const std::string& path, int depth) {
  if (!AnyRemoteMount(task)) return false;
  char* real;
  {
    WoxaWalkCall call(task, path);
    real = canonicalize_file_name(path.c_str());
  }
  if (real == nullptr) {
    const int error = errno;
    ZORB_LOG(error == ENAMETOOLONG ? 7 : 3, "[RTSCAN]canonicalize_file_name(%s) %d:%s", path.c_str(), error,
             strerror(error));
    return false;
  }
  const std::unique_ptr<char, decltype(&free)> owned(real, free);
  const std::string resolved = real;
  const woxa_mount_entry* best = nullptr;
  for (const woxa_mount_entry& m : task->mounts) {
    const std::string& mp = m.mount_point;
    const bool under = resolved == mp || mp == "/" ||
                       (resolved.compare(0, mp.size(), mp) == 0 && resolved.size() > mp.size() && resolved[mp.size()] == '/');
    if (under && (best == nullptr || mp.size() > best->mount_point.size())) best = &m;
  }
  if (best == nullptr || !best->remote) return false;
  ZORB_LOG(6, "[RTSCAN]SKIP Linux Network directory [%s:%s]", path.c_str(), best->fstype.c_str());
  const std::string& dir = path;
  for (woxa_mount_entry& m : task->mounts) {
    const std::string& mp = m.mount_point;
    if (m.remote || mp.compare(0, dir.size(), dir) != 0) continue;
    if (mp.size() != dir.size() && mp[dir.size()] != '/') continue;
    if (m.scanned) {
      ZORB_LOG(6, "[RTSCAN]Scanned local directory [%s] in network directory [%s]", mp.c_str(), dir.c_str());
      continue;
    }
    ZORB_LOG(6, "[RTSCAN]Scan local directory [%s] in network directory [%s]", mp.c_str(), dir.c_str());
    m.scanned = 1;
    std::string sub = mp;
    listDir(task, AT_FDCWD, mp.c_str(), sub, nullptr, depth);
  }
  return true;
}

void LogOtherType(mode_t mode, const char* dir, const char* name) {
  if (S_ISFIFO(mode)) ZORB_LOG(7, "[RTSCAN]FIFO %s/%s", dir, name);
  else if (S_ISCHR(mode)) ZORB_LOG(7, "[RTSCAN]character device %s/%s", dir, name);
  else if (S_ISBLK(mode)) ZORB_LOG(7, "[RTSCAN]block device %s/%s", dir, name);
  else if (S_ISSOCK(mode)) ZORB_LOG(7, "[RTSCAN]socket %s/%s", dir, name);
  else if (S_ISLNK(mode)) ZORB_LOG(7, "[RTSCAN]symbolic file %s/%s", dir, name);
  else ZORB_LOG(7, "[RTSCAN]unknown type file=%s/%s", dir, name);
}

// Appends "/name" (only the name after "/"). The path grows with the
// tree: the walk opens relative to directory descriptors, so no length of
// path stops it, and the path only names the file to exclusions, logs and
// the detection.
void Append(std::string& path, const char* name) {
  if (path != "/") path += '/';
  path += name;
}

// Waits while more files of the task are queued or scanning than twice the
// pool's threads.
void BackPressure(woxa_rtscan_task* task) {
  // A walker given up may come back after the instance is gone.
  if (zorb_watched_call_given_up() != 0) return;
  // The list's and the walk's references count against the bound too.
  auto full = [task] { return task->in_pool.load() + 2 > 2 * task->ctx->settings->thread_scan_count.load(); };
  if (!full()) return;
  std::unique_lock<std::mutex> hold(task->wait_lock);
  WoxaTaskWaiting counted(task);
  while (full()) {
    const int32_t state = task->state.load();
    if (state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR || zorb_watched_call_cancelled() != 0 ||
        task->files_abandoned.load())
      return;
    if (woxa_pool_stuck(task->ctx)) {
      // No pool thread is left to take the file: the task ends instead.
      hold.unlock();
      woxa_abandon_files(task);
      return;
    }
    task->wait_cond.wait_for(hold, std::chrono::milliseconds(100));
  }
}

// The file's extension against the filter's lists, read as scan control
// reads the same lists, so the walk hands over exactly the files that scan
// control will take.
bool ExtensionSelected(woxa_rtscan_task* task, const char* path) {
  const char* extension = zorb_ext_of_path(path);
  if (!task->include_exts.empty()) {
    for (const std::string& ext : task->include_exts) {
      if (zorb_ext_entry_matches(ext.c_str(), extension)) {
        ZORB_LOG(6, "[RTSCAN]HIT Linux exts:[%s] [%s]", ext.c_str(), path);
        return true;
      }
    }
    return false;
  }
  for (const std::string& ext : task->exclude_exts) {
    if (zorb_ext_entry_matches(ext.c_str(), extension)) {
      ZORB_LOG(6, "[RTSCAN]SKIP Linux exts:[%s] [%s]", ext.c_str(), path);
      return false;
    }
  }
  return true;
}

// A file the walk selected and can never scan: counted in the files and as
// failed, so the report does not pass the tree for completely scanned.
void CountUnscannedFile(woxa_rtscan_task* task) {
  task->nr_file.fetch_add(1);
  task->nr_failed.fetch_add(1);
}

// A file the walk could not open or hand on for want of a descriptor or
// memory, after waiting for one: failed, and the walk never ends
// "complete", since the file may well be readable.
void LoseFile(woxa_rtscan_task* task, const std::string& path, int error) {
  ZORB_LOG(3, "[RTSCAN]File %s not scanned for want of a resource: %s", path.c_str(), strerror(error));
  CountUnscannedFile(task);
  task->nr_lost.fetch_add(1);
}

// A root the administrator named that cannot be had by that name (not
// there, a file where a directory is needed on its way, no permission, a
// link that leads nowhere): never walked, so the walk is not complete, and
// the level-3 line says which root and why. A mistyped or removed root is
// never passed for an empty tree completely scanned.
void LoseRoot(woxa_rtscan_task* task, const std::string& path, bool link, int error) {
  ZORB_LOG(3, "[RTSCAN]Root %s not walked, %s: %s", path.c_str(),
           link ? "the link it is named by leads nowhere" : "it cannot be opened", strerror(error));
  task->nr_failed.fetch_add(1);
  task->nr_lost.fetch_add(1);
}

// An error that says the entry is gone, or is no longer what the walk saw
// (a directory replaced by a file or a link, or by another directory), as
// a live tree does: not a directory the walk failed to read.
bool Vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ESTALE; }

// An entry that cannot be stat'ed (in a directory that can be listed but
// not searched) is never scanned either. By the type its directory gives:
// a directory counts as failed, a file the filters select in the files and
// as failed; an entry that is gone (ENOENT) counts nowhere. An entry the
// listing gives no type (as network and user-space file systems may) is a
// possible subtree: counted as a directory never walked, and named.
void CountUnstatable(woxa_rtscan_task* task, unsigned char type, int error, std::string& path, const char* name,
                     const char* pattern) {
  if (error == ENOENT) return;
  if (type == DT_DIR || type == DT_UNKNOWN) {
    const size_t len = path.size();
    Append(path, name);
    ZORB_LOG(3, "[RTSCAN]Entry %s not walked, it cannot be stat'ed: %s", path.c_str(), strerror(error));
    path.resize(len);
    task->nr_failed.fetch_add(1);
    task->nr_lost.fetch_add(1);
    return;
  }
  if (pattern != nullptr || type != DT_REG) return;
  const size_t len = path.size();
  Append(path, name);
  if (ExtensionSelected(task, path.c_str())) {
    if (woxa_resource_error(error)) LoseFile(task, path, error);
    else CountUnscannedFile(task);
  }
  path.resize(len);
}

// 0, or the error of the stat that an entry whose type came from the
// directory alone failed when it could not be opened: the caller counts it
// as an entry it could not stat, as it counts the others. `path` is the
// file's name in reports and exclusions; `dir` is `dir_fd`'s directory as
// its descriptor gives it (its lookups' held place); `same` (when given) is the file the open must
// reach, or the file counts as not scanned; `reached` (when given) its real
// path, when that is not `path`. Without `name` (and `ref`), the file is
// what the descriptor `dir_fd` reached, opened by the kernel's follow of
// it: a file with no directory to act in, so no action removes or
// replaces it.
int HandleFileAt(woxa_rtscan_task* task, woxa_dir_ref* ref, int dir_fd, const ZorbHungDir& dir, const char* name,
                 const std::string& path, bool type_from_dir, const struct stat* same = nullptr,
                 const char* reached = nullptr) {
  int stat_error = 0;
  if (ExtensionSelected(task, path.c_str())) {
    BackPressure(task);
    if (task->files_abandoned.load()) {
      // The task no longer waits for the pool: never handed out.
      CountUnscannedFile(task);
      return 0;
    }
    // Opened here, where the entry was just seen as a regular file: a FIFO
    // or a link swapped in since is refused, never opened or followed. The
    // attributes read on the descriptor serve the whole scan of the file.
    struct stat st {};
    // A descriptor is waited for as a directory's is.
    int waited_ms = 0;
    int fd = -1;
    int open_error = 0;
    for (;;) {
      {
        WoxaWalkCall call(task, path, {}, dir, name != nullptr ? name : std::string_view{});
        fd = name != nullptr ? woxa_open_regular(dir_fd, name, &st) : woxa_reopen_regular(dir_fd, &st);
        if (fd >= 0 && same != nullptr && (st.st_dev != same->st_dev || st.st_ino != same->st_ino)) {
          close(fd);
          fd = -1;
          errno = ESTALE;
        }
        open_error = fd < 0 ? errno : 0;
        if (fd < 0 && type_from_dir && !woxa_resource_error(open_error) &&
            fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          stat_error = errno;
      }
      if (fd >= 0 || !woxa_wait_for_resource(task, open_error, &waited_ms, "Open", path.c_str())) break;
    }
    if (zorb_watched_call_given_up() != 0) {
      // Back from a call given up: the task has ended without this walk.
      if (fd >= 0) close(fd);
      return 0;
    }
    woxa_scan_priv* priv = nullptr;
    if (fd >= 0) {
      while ((priv = woxa_scan_priv_new(path.c_str(), name, name != nullptr ? dir_fd : -1, fd,
                                        woxa_whole_room(st.st_size), reached)) ==
                 nullptr &&
             woxa_wait_for_resource(task, ENOMEM, &waited_ms, "Memory for", path.c_str())) {
      }
    }
    if (fd < 0 && woxa_resource_error(open_error)) {
      LoseFile(task, path, open_error);
    } else if (fd < 0) {
      // Never scanned, unless it is gone.
      if (stat_error != ENOENT) {
        ZORB_LOG(6, "[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, path.c_str(),
                 strerror(open_error));
        CountUnscannedFile(task);
      }
    } else if (priv == nullptr) {
      close(fd);
      LoseFile(task, path, ENOMEM);
    } else {
      priv->source = static_cast<uint32_t>(task->profile_type);
      priv->origin = 1;
      if (ref != nullptr) priv->remote = ref->remote;
      else priv->flags |= kPrivNoUnlink;
      priv->dir_ref = ref;
      priv->st = st;
      priv->st_valid = true;
      woxa_rtscan_file_event_handler(task->profile_type, 1, path.c_str(), task, priv, 0, nullptr);
      woxa_walk_check_cpu(task);
    }
  }
  return stat_error;
}

int HandleFile(woxa_rtscan_task* task, const WoxaDirChain& chain, const char* name, std::string& path,
               bool type_from_dir) {
  const size_t len = path.size();
  Append(path, name);
  std::string reached;
  const bool elsewhere = chain.Reached(path, &reached);
  const int stat_error = HandleFileAt(task, chain.TopRef(), chain.TopFd(), chain.TopDir(), name, path, type_from_dir,
                                      nullptr, elsewhere ? reached.c_str() : nullptr);
  path.resize(len);
  return stat_error;
}

void WalkRoot(woxa_rtscan_task* task, const std::string& entry) {
  std::string root = entry;
  const char* pattern = nullptr;
  const size_t star = entry.find('*');
  if (star != std::string::npos) {
    const size_t slash = entry.rfind('/', star);
    if (slash == std::string::npos) {
      // No directory to walk the pattern from.
      ZORB_LOG(3, "[RTSCAN]no / symbol in front of * %s:", entry.c_str());
      LoseRoot(task, entry, false, EINVAL);
      return;
    }
    for (const std::string& other : task->include_dirs) {
      if (other != entry && entry.compare(0, other.size() + 1, other + "/") == 0) {
        ZORB_LOG(7, "[RTSCAN]skip found target_dir: [%s] parent scan dir[%s]", entry.c_str(), other.c_str());
        return;
      }
    }
    ZORB_LOG(7, "[RTSCAN]wildcard dir target path[%s]", entry.c_str());
    root = slash == 0 ? "/" : entry.substr(0, slash);
    pattern = entry.c_str();
  }
  if (root.empty() || root[0] != '/') {
    // Read against the daemon's own working directory, which is nothing the
    // administrator named: never walked, so the scan is not complete.
    ZORB_LOG(3, "[RTSCAN]Root %s not walked, it is not an absolute path", entry.c_str());
    task->nr_failed.fetch_add(1);
    task->nr_lost.fetch_add(1);
    return;
  }
  std::string path = root;
  woxa_task_ref(task);
  listDir(task, AT_FDCWD, root.c_str(), path, pattern, 1);
  woxa_task_unref(task);
}

void WaitForWorkers(woxa_rtscan_task* task) {
  ZORB_LOG(4, "Start waiting for scan worker finished ...");
  // A running task waits for every file it handed out, so the end report
  // counts the last scans' results; only a stopped one gives up 5 s later.
  // A file held in a call is given up by the watch at its bound; files
  // behind a pool whose every thread is held past it are given up here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  {
    std::unique_lock<std::mutex> hold(task->wait_lock);
    WoxaTaskWaiting counted(task);
    while (task->in_pool.load() > 0 && !task->files_abandoned.load()) {
      const int32_t state = task->state.load();
      const auto now = std::chrono::steady_clock::now();
      if (state != WOXA_TASK_STOP && state != WOXA_TASK_ERROR) deadline = now + std::chrono::seconds(5);
      else if (now >= deadline) break;
      if (woxa_pool_stuck(task->ctx)) {
        hold.unlock();
        woxa_abandon_files(task);
        hold.lock();
        continue;
      }
      task->wait_cond.wait_for(hold, std::chrono::milliseconds(100));
    }
  }
  ZORB_LOG(4, "Stop waiting for scan worker finished ...");
  const int32_t left = task->in_pool.load();
  if (left > 0)
    ZORB_LOG(2, "[RTSCAN] Task traveler wait 5s, but still some worker not yet finish, just leave anyway with refcnt %d.",
             left);
}

}  // namespace

namespace {

// A directory the walk could not open, read or take up again for want of a
// descriptor or memory, after waiting for one: counted as failed, and the
// walk never ends "complete".
void LoseDirectory(woxa_rtscan_task* task, const std::string& path, int error) {
  ZORB_LOG(3, "[RTSCAN]Directory %s not walked for want of a resource: %s", path.c_str(), strerror(error));
  task->nr_failed.fetch_add(1);
  task->nr_lost.fetch_add(1);
}

// A directory whose remaining entries are never walked (its listing failed,
// or it changed while the walk was below it): counted as failed and named
// among the skipped directories. Unless it is gone or was replaced, as a
// live tree does (`vanished`), the walk is not complete either: its entries
// may well be there, never read.
void CountUnwalked(woxa_rtscan_task* task, const std::string& path, bool vanished) {
  task->skipped_dirs.emplace_back(path);
  task->nr_failed.fetch_add(1);
  if (!vanished) task->nr_lost.fetch_add(1);
  ZORB_LOG(7, "[RTSCAN]Append [%s] to skipped_dirs. its listing was not read whole", path.c_str());
}

void WalkLevel(woxa_rtscan_task* task, WoxaDirChain& chain, const char* name, std::string& path, const char* pattern,
               int depth);

// What keeps the walk out of a directory before anything of it is looked
// up: a stop, a held place, the depth limit, the system's own trees and the
// excluded directories, all by the walk's path. True when it is not entered.
bool NotEntered(woxa_rtscan_task* task, const std::string& path, int depth) {
  if (Stopped(woxa_task_check(task))) return true;
  if (woxa_walk_held(task, path)) return true;
  if (depth >= kMaxDepth) {
    ZORB_LOG(6, "[RTSCAN]SKIP - The depth (%d) of the folder [%s] is reached.", depth, path.c_str());
    SendState(task, ZORB_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, ZORB_EVENT_CMD_HANDLER, kReasonDepthExceeded, 0, 1,
              path.c_str());
    return true;
  }
  if (path == "/proc" || path == "/sys") {
    ZORB_LOG(6, "[RTSCAN]SKIP Linux system directory %s", path.c_str());
    return true;
  }
  for (const std::string& excluded : task->exclude_dirs) {
    if (excluded == path) {
      ZORB_LOG(6, "[RTSCAN]SKIP Linux excluded directory:[%s] [%s]", path.c_str(), excluded.c_str());
      return true;
    }
  }
  return false;
}

void WalkLevelOf(woxa_rtscan_task* task, WoxaDirChain& chain, const char* name, std::string& path,
                 const char* pattern, int depth) {
  if (NotEntered(task, path, depth)) return;
  struct stat st {};
  bool stat_ok;
  {
    WoxaWalkCall call(task, path, {}, chain.TopDir(), name);
    stat_ok = fstatat(chain.TopFd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // A link met inside the tree is never followed (a root named through a
  // link was resolved once by the root's open: its level is ".").
  if (stat_ok && S_ISLNK(st.st_mode)) {
    ZORB_LOG(6, "[RTSCAN]SKIP Linux symbolic directory %s", path.c_str());
    return;
  }
  // A directory on a file system a call given up holds (a mount point of
  // it, reached by whatever road) is not entered.
  if (stat_ok && woxa_walk_device_held(task, st.st_dev)) return;
  if (stat_ok && S_ISDIR(st.st_mode)) {
    if (NetworkDirectory(task, path, depth)) return;
  } else {
    ZORB_LOG(3, "[RTSCAN](%s) is not a folder %d:%s", path.c_str(), errno, strerror(errno));
  }
  switch (chain.Push(name, path)) {
    case WoxaDirOpen::kOpened:
      break;
    case WoxaDirOpen::kLost:
      LoseDirectory(task, path, errno);
      return;
    case WoxaDirOpen::kFailed:
      // Logged by the chain. Its files go unscanned: the directory counts
      // as failed, and one that is there but cannot be listed (EIO, EACCES)
      // leaves the walk incomplete.
      task->nr_failed.fetch_add(1);
      if (!Vanished(errno)) task->nr_lost.fetch_add(1);
      return;
  }
  int bad_entries = 0;
  bool unwalked = false;
  const size_t len = path.size();
  std::string child;
  unsigned char type = DT_UNKNOWN;
  while (chain.Next(&child, &type)) {
    if (Stopped(woxa_task_check(task))) break;
    if (woxa_walk_held(task, path, child, chain.TopDir())) {
      // A file the walk would hand out counts in the files too, as one
      // handed out just before the give-up does when its thread finds it held.
      if (type == DT_REG && pattern == nullptr) {
        Append(path, child.c_str());
        if (ExtensionSelected(task, path.c_str())) task->nr_file.fetch_add(1);
        path.resize(len);
      }
      continue;
    }
    const int dfd = chain.TopFd();
    struct stat cst {};
    // A regular file named so by the directory, when every such file is
    // opened, is not stat'ed here: its open checks what it is and reads its
    // attributes once.
    const bool regular = type == DT_REG && pattern == nullptr && task->include_exts.empty() &&
                         task->exclude_exts.empty();
    int stat_rc = 0;
    if (!regular) {
      WoxaWalkCall call(task, path, child, chain.TopDir());
      stat_rc = fstatat(dfd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW);
    }
    if (stat_rc != 0) {
      const int error = errno;
      ++bad_entries;
      ZORB_LOG(7, "[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d", task->uuid, child.c_str(),
               strerror(error), bad_entries);
      CountUnstatable(task, type, error, path, child.c_str(), pattern);
      continue;
    }
    if (!regular && S_ISDIR(cst.st_mode)) {
      Append(path, child.c_str());
      if (pattern != nullptr && match_wildcard_utf8(pattern, path.c_str())) {
        ZORB_LOG(6, "[RTSCAN]matched %s ==> %s", pattern, path.c_str());
        WalkLevel(task, chain, child.c_str(), path, nullptr, depth + 1);
      } else {
        if (pattern != nullptr)
          ZORB_LOG(7, "[RTSCAN]not matched, pass wildcard_dir to next recursion %s:", path.c_str());
        WalkLevel(task, chain, child.c_str(), path, pattern, depth + 1);
      }
      path.resize(len);
      // The walk below may have let this directory's descriptor go.
      const WoxaDirOpen resumed = chain.Resume(path);
      if (resumed == WoxaDirOpen::kLost) {
        LoseDirectory(task, path, errno);
        break;
      }
      if (resumed == WoxaDirOpen::kFailed) {
        const int error = errno;
        ZORB_LOG(3, "[RTSCAN]Directory %s cannot be taken up again after %s: %s", path.c_str(), child.c_str(),
                 strerror(error));
        CountUnwalked(task, path, Vanished(error));
        unwalked = true;
        break;
      }
      continue;
    }
    if (pattern != nullptr) continue;
    if (!regular && !S_ISREG(cst.st_mode)) {
      LogOtherType(cst.st_mode, path.c_str(), child.c_str());
      continue;
    }
    if (const int error = HandleFile(task, chain, child.c_str(), path, regular);
        error != 0) {
      ++bad_entries;
      ZORB_LOG(7, "[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d", task->uuid, child.c_str(),
               strerror(error), bad_entries);
    }
  }
  // A listing that broke off is not the directory's end: the entries after
  // the failure were never seen.
  if (const int error = unwalked ? 0 : chain.ListError(); error != 0) {
    if (woxa_resource_error(error)) {
      LoseDirectory(task, path, error);
    } else {
      ZORB_LOG(3, "[RTSCAN]Read dir %s failed: %s", path.c_str(), strerror(error));
      if (bad_entries == 0) {
        CountUnwalked(task, path, false);
      } else {
        task->nr_failed.fetch_add(1);
        task->nr_lost.fetch_add(1);
      }
    }
  }
  task->nr_bad_entry = bad_entries;
  if (bad_entries != 0) {
    task->skipped_dirs.emplace_back(path);
    ZORB_LOG(7, "[RTSCAN]Append [%s] to skipped_dirs. num of bad fd: %d", path.c_str(), bad_entries);
    task->nr_bad_entry = 0;
  }
  chain.Pop();
}

// A root as opened: a descriptor of what its name leads to (O_PATH: nothing
// of a device or FIFO is opened) and what that is.
struct RootPlace {
  int fd = -1;
  struct stat st {};
  RootPlace() = default;
  RootPlace(const RootPlace&) = delete;
  RootPlace& operator=(const RootPlace&) = delete;
  ~RootPlace() {
    if (fd >= 0) close(fd);
  }
};

// A root named by an absolute path is looked up in its parent directory,
// reached first from "/" one lookup at a time: each lookup is then one of
// an entry in a directory the kernel reached, and holds what it reached
// (the file system mounted there, or the directory's), so roots anywhere
// below one dead share, however deep, share its one place. The parent's
// descriptor, or -1 when the root is opened by its whole name.
struct RootParent {
  int fd = -1;
  ZorbHungDir dir;
  std::string text, entry;
  int error = 0;  // why it could not be had one name at a time, if known
  bool linked = false;  // the root's own name is a link, followed to entry
  // Where the root's own link lies (its directory's descriptor, and its
  // name there): the root is what the kernel reaches through it.
  int link_dir = -1;
  std::string link_entry;
  RootParent() = default;
  RootParent(const RootParent&) = delete;
  RootParent& operator=(const RootParent&) = delete;
  ~RootParent() {
    if (fd >= 0) close(fd);
    if (link_dir >= 0) close(link_dir);
  }
};

// Links followed at most on the way to a root's parent: as many as the
// kernel's own lookup follows.
constexpr int kMaxRootLinks = 40;

// Pushes the names of `path` so that its first is walked next.
void PushNames(std::string_view path, std::vector<std::string>* todo) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) todo->emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Splits a name (its trailing "/" dropped) into the directory that holds
// its last name ("" for a name without "/": the directory it is read in)
// and that last name; false when it has none ("/", "").
bool SplitRootName(std::string_view name, std::string* text, std::string* entry) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t cut = name.rfind('/');
  if (cut == std::string_view::npos ? name.empty() : cut + 1 == name.size()) return false;
  text->assign(cut == std::string_view::npos ? std::string_view{} : name.substr(0, cut == 0 ? 1 : cut));
  entry->assign(cut == std::string_view::npos ? name : name.substr(cut + 1));
  return true;
}

// How the walk to a root's parent ended.
enum class ParentWalk { kReached, kHeld, kNotHad };

// Where a walk of a name starts: "/" for an absolute one, else a descriptor
// of its own of `cur`; -1 with parent->error.
int WalkStart(int cur, std::string_view text, RootParent* parent) {
  const int start = !text.empty() && text[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                                     : fcntl(cur, F_DUPFD_CLOEXEC, 0);
  parent->error = start < 0 ? errno : 0;
  return start;
}

ParentWalk WalkToParent(woxa_rtscan_task* task, int cur, std::string_view text, int* links, RootParent* parent);

// The kernel's own lookup through the link `name` of `dir_fd` (`where`:
// that directory's name for the watch), labelled by the link's name alone:
// held (a dead share a /proc link jumps into), it holds that road alone,
// never the file system the link lies on. The descriptor (its attributes
// in *st when asked), or -1 with errno.
int OpenThroughLink(woxa_rtscan_task* task, int dir_fd, std::string_view where, const std::string& name, int flags,
                    struct stat* st) {
  WoxaWalkCall call(task, where, name);
  const int fd = openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC | flags);
  if (fd < 0 || st == nullptr || fstat(fd, st) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Whether the directory `dir_fd` is of /proc, whose links (a process's
// root, working directory, open files) are not where their text says:
// their text names places of that process's mount namespace, which here
// may be other places (a dead share, say), never looked at.
bool OnProcFs(int dir_fd) {
  struct statfs fs {};
  return fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Reaches the directory the link `name` of `cur` leads to as the kernel's
// own lookup does. Some links' text
// is not where the kernel goes: a process's root, working directory or
// open files under /proc read as names of its own mount namespace ("/"),
// while the kernel goes into that process's places. The text is walked
// first, one labelled lookup at a time (held, that walk is held), so a dead
// share an ordinary link leads into holds that share before the kernel
// passes there (a link of /proc's text is not walked: OnProcFs); the
// kernel's own lookup through the link then decides. The
// descriptor, or -1 with *end (kNotHad: parent->error).
int FollowLink(woxa_rtscan_task* task, int cur, std::string_view where, const std::string& name,
               std::string_view link_text, int* links, RootParent* parent, ParentWalk* end) {
  if (++*links > kMaxRootLinks) {
    parent->error = ELOOP;
    *end = ParentWalk::kNotHad;
    return -1;
  }
  if (!OnProcFs(cur)) {
    RootParent through;
    const std::string text(link_text);
    const ParentWalk walked = WalkToParent(task, WalkStart(cur, text, &through), text, links, &through);
    // Stopped for want of a descriptor: the whole walk waits and goes again.
    if (walked == ParentWalk::kHeld || (walked == ParentWalk::kNotHad && woxa_resource_error(through.error))) {
      parent->error = through.error;
      *end = walked;
      return -1;
    }
  }
  const int next = OpenThroughLink(task, cur, where, name, O_DIRECTORY, nullptr);
  parent->error = next < 0 ? errno : 0;
  if (zorb_watched_call_given_up() != 0) {
    if (next >= 0) close(next);
    *end = ParentWalk::kHeld;  // counted by the give-up
    return -1;
  }
  if (next < 0) *end = ParentWalk::kNotHad;
  return next;
}

// Walks `text` from `cur` (the walk's to close; "/" when `text` is
// absolute) one name at a time, as the kernel's own lookup would (a link
// by FollowLink), each lookup labelled by the directory it is made in as its
// descriptor gives it, and asked first whether it lies on a held place. The
// directory reached goes to parent->fd and parent->dir. `links`: followed
// so far.
ParentWalk WalkToParent(woxa_rtscan_task* task, int cur, std::string_view text, int* links, RootParent* parent) {
  if (cur < 0) return ParentWalk::kNotHad;  // error set by the caller's open
  std::vector<std::string> todo;
  PushNames(text, &todo);
  ParentWalk end = ParentWalk::kReached;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    ZorbHungDir dir;
    ZorbHungDirOf(cur, &dir);
    const std::string where = dir.real.empty() ? std::string(text) : dir.real;
    if (woxa_walk_device_held(task, dir.device) || woxa_walk_held(task, where, name, dir)) {
      end = ParentWalk::kHeld;
      break;
    }
    int next;
    std::string link(PATH_MAX, '\0');
    ssize_t link_size = -1;
    {
      WoxaWalkCall call(task, where, name, dir);
      next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      parent->error = next < 0 ? errno : 0;
      if (next < 0 && (errno == ENOTDIR || errno == ELOOP))
        link_size = readlinkat(cur, name.c_str(), link.data(), link.size());
    }
    if (zorb_watched_call_given_up() != 0) {
      if (next >= 0) close(next);
      end = ParentWalk::kHeld;  // counted by the give-up
      break;
    }
    if (next < 0 && link_size > 0 && static_cast<size_t>(link_size) < link.size()) {
      link.resize(static_cast<size_t>(link_size));
      next = FollowLink(task, cur, where, name, link, links, parent, &end);
    } else if (next < 0) {
      end = ParentWalk::kNotHad;
    }
    if (next < 0) break;
    close(cur);
    cur = next;
  }
  if (end != ParentWalk::kReached) {
    close(cur);
    return end;
  }
  parent->fd = cur;
  ZorbHungDirOf(cur, &parent->dir);
  return end;
}

// Reaches the parent of the root named parent->entry in parent->text, as
// OpenRootParent says; parent->fd -1 (and parent->error) when not had.
bool ReachRootParent(woxa_rtscan_task* task, RootParent* parent) {
  int links = 0;
  std::string_view text = parent->text;
  int from = WalkStart(-1, "/", parent);
  for (;;) {
    switch (WalkToParent(task, from, text, &links, parent)) {
      case ParentWalk::kHeld:
        return false;
      case ParentWalk::kNotHad:
        // The root is opened by its whole name, and its error is its own.
        return true;
      case ParentWalk::kReached:
        break;
    }
    const std::string where = parent->dir.real.empty() ? parent->text : parent->dir.real;
    if (woxa_walk_device_held(task, parent->dir.device) || woxa_walk_held(task, where, parent->entry, parent->dir))
      return false;
    // A root that is itself a link: where its text leads is walked the
    // same way, so a dead share it leads into holds that share, never the
    // root alone; what the kernel reaches through it is opened last.
    std::string link(PATH_MAX, '\0');
    ssize_t link_size;
    {
      WoxaWalkCall call(task, where, parent->entry, parent->dir);
      link_size = readlinkat(parent->fd, parent->entry.c_str(), link.data(), link.size());
    }
    if (zorb_watched_call_given_up() != 0) return false;
    // Not a link (or not had, or too many): opened as it is, its error its own.
    if (link_size <= 0 || static_cast<size_t>(link_size) >= link.size() || links >= kMaxRootLinks) return true;
    // A link of /proc: opened as it is, where the kernel's lookup goes.
    if (OnProcFs(parent->fd)) return true;
    link.resize(static_cast<size_t>(link_size));
    std::string entry;
    // A link to "/" leads to no entry: opened as it is.
    if (!SplitRootName(link, &parent->text, &entry)) return true;
    ++links;
    text = parent->text;
    from = WalkStart(parent->fd, link, parent);
    if (parent->linked) {
      close(parent->fd);
    } else {
      parent->link_dir = parent->fd;
      parent->link_entry = parent->entry;
    }
    parent->fd = -1;
    parent->linked = true;
    parent->entry = std::move(entry);
  }
}

// True when the root's parent was reached (or the root is not named by an
// absolute path with a parent, or its parent could not be had one name at a
// time); false when the root lies on a held place, counted so. A walk
// stopped for want of a descriptor waits for one and walks again: the
// root's whole name, opened instead, would hold the root alone if a dead
// share held it.
bool OpenRootParent(woxa_rtscan_task* task, int parent_fd, const char* name, RootParent* parent) {
  std::string text, entry;
  if (parent_fd != AT_FDCWD || name[0] != '/' || !SplitRootName(name, &text, &entry)) return true;
  int waited_ms = 0;
  for (;;) {
    parent->text = text;
    parent->entry = entry;
    parent->linked = false;
    if (parent->link_dir >= 0) close(parent->link_dir);
    parent->link_dir = -1;
    if (!ReachRootParent(task, parent)) return false;
    if (parent->fd >= 0 || !woxa_wait_for_resource(task, parent->error, &waited_ms, "Open", name)) return true;
  }
}

// The root the kernel reaches through the root's own link (parent.link_dir),
// opened after where the link's text leads (root->fd, when had): a text that
// is not where the kernel goes (a /proc link) gives way to what the kernel
// reached, which is then not the entry of parent.fd (*in_parent false).
// The open's error, 0 when had.
int FollowRootLink(woxa_rtscan_task* task, const RootParent& parent, RootPlace* root, bool* in_parent) {
  std::string where = parent.link_entry;
  ZorbHungDir dir;
  if (ZorbHungDirOf(parent.link_dir, &dir) && !dir.real.empty()) where = dir.real;
  struct stat st {};
  const int fd = OpenThroughLink(task, parent.link_dir, where, parent.link_entry, 0, &st);
  const int error = fd < 0 ? errno : 0;
  if (error != 0 || zorb_watched_call_given_up() != 0) {
    if (fd >= 0) close(fd);
    if (root->fd >= 0) close(root->fd);
    root->fd = -1;
    return error != 0 ? error : EINTR;
  }
  if (root->fd >= 0 && root->st.st_dev == st.st_dev && root->st.st_ino == st.st_ino) {
    close(fd);
    return 0;
  }
  if (root->fd >= 0) close(root->fd);
  root->fd = fd;
  root->st = st;
  *in_parent = false;
  return 0;
}

// Opens a root the administrator named, following a link it is named by,
// under the walk's watch (a dead mount may hold the lookup). False when it
// cannot be had: lost for want of a resource, as a directory is, or a root
// never walked (LoseRoot), or on a held place (counted so). *dir_fd and
// *entry: the directory that holds what was opened and its name there, when
// known (the caller's to close), else -1.
bool OpenRoot(woxa_rtscan_task* task, int parent_fd, const char* name, const std::string& path, RootPlace* root,
              int* dir_fd, std::string* dir_entry) {
  *dir_fd = -1;
  RootParent parent;
  if (!OpenRootParent(task, parent_fd, name, &parent)) return false;
  bool in_parent = parent.fd >= 0;
  const int at = in_parent ? parent.fd : parent_fd;
  const char* entry = in_parent ? parent.entry.c_str() : name;
  int waited_ms = 0;
  int error = 0;
  bool link = false;
  bool direct = false;  // the root is parent.entry itself, no link between
  for (;;) {
    struct stat own {};
    int own_rc = -1;
    if (in_parent) {
      // The entry itself: a link followed may lead anywhere, so its open
      // then holds the root alone when held, never its parent's file system.
      WoxaWalkCall call(task, path, {}, parent.dir, entry);
      own_rc = fstatat(at, entry, &own, AT_SYMLINK_NOFOLLOW);
    }
    const bool followed = !in_parent || own_rc != 0 || S_ISLNK(own.st_mode);
    direct = !followed;
    {
      std::optional<WoxaWalkCall> call;
      if (followed) call.emplace(task, path);
      else call.emplace(task, path, std::string_view{}, parent.dir, entry);
      root->fd = openat(at, entry, O_PATH | O_CLOEXEC);
      error = root->fd < 0 ? errno : 0;
    }
    if (root->fd >= 0) {
      // What the open reached names its attributes' call.
      ZorbHungDir reached;
      ZorbHungDirOf(root->fd, &reached);
      WoxaWalkCall call(task, path, WoxaOpened{reached.device});
      if (fstat(root->fd, &root->st) != 0) {
        error = errno;
        close(root->fd);
        root->fd = -1;
      }
    }
    if (parent.link_dir >= 0 && zorb_watched_call_given_up() == 0 && !woxa_resource_error(error))
      error = FollowRootLink(task, parent, root, &in_parent);
    if (root->fd < 0 && (error == ENOENT || error == ELOOP)) {
      if (!in_parent && parent.link_dir < 0) {
        WoxaWalkCall call(task, path);
        own_rc = fstatat(at, entry, &own, AT_SYMLINK_NOFOLLOW);
      }
      link = (own_rc == 0 && S_ISLNK(own.st_mode)) || parent.linked;
    }
    if (root->fd >= 0 || !woxa_wait_for_resource(task, error, &waited_ms, "Open", path.c_str())) break;
  }
  if (zorb_watched_call_given_up() != 0) return false;
  if (root->fd >= 0) {
    if (in_parent && direct && S_ISREG(root->st.st_mode)) {
      *dir_fd = parent.fd;
      parent.fd = -1;
      *dir_entry = parent.entry;
    }
    return true;
  }
  if (woxa_resource_error(error)) LoseDirectory(task, path, error);
  else LoseRoot(task, path, link || error == ELOOP, error);
  return false;
}

// Whether `fd` (whose real path is `real`) lies on a mount this process's
// table does not list: one of another mount namespace, reached through
// /proc. Without memory to tell, taken as such.
bool OfAnotherMountNamespace(int fd, const char* real) {
  ZorbHungDir dir;
  if (!ZorbHungDirOf(fd, &dir) || dir.mount_id == 0) return false;
  try {
    return !ZorbHungForeignKey(dir.mount_id, real).empty();
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// The real path of what the root's open reached, as its descriptor names
// it (never its name looked up again), when it is whole and names that
// place here: a place of another mount namespace (reached through /proc)
// reads as a name of that namespace, which here may be another file.
// A name of another mount namespace is never looked up here: the place of
// that name here (a dead share, say) has nothing to do with the root.
bool RealPathOf(woxa_rtscan_task* task, const RootPlace& root, const std::string& path, char* real, size_t size) {
  struct stat st {};
  int rc;
  {
    WoxaWalkCall call(task, path);
    rc = ZorbReadFdLink(root.fd, real, size);
    if (rc == 0 && real[0] == '/' && strlen(real) + 1 < size && !OfAnotherMountNamespace(root.fd, real))
      rc = stat(real, &st);
    else rc = -1;
  }
  return rc == 0 && st.st_dev == root.st.st_dev && st.st_ino == root.st.st_ino;
}

// Scans the root's file as `entry` of the directory `dir` (relative to
// base_fd), where actions on it then work as on any walked file; it must be
// the file the root's open reached. `reached`: its real path, when known
// and not the name given.
void ScanFileRootIn(woxa_rtscan_task* task, const RootPlace& root, int base_fd, const char* dir, const char* entry,
                    const std::string& path, const char* reached) {
  WoxaDirChain chain(task, base_fd);
  switch (chain.Push(dir, path)) {
    case WoxaDirOpen::kOpened:
      break;
    case WoxaDirOpen::kLost:
      LoseFile(task, path, errno);
      return;
    case WoxaDirOpen::kFailed:
      CountUnscannedFile(task);
      return;
  }
  HandleFileAt(task, chain.TopRef(), chain.TopFd(), chain.TopDir(), entry, path, false, &root.st, reached);
}

// A root that names a regular file (itself or through a link) is scanned as
// that file, under the name the administrator gave. It is opened in the
// directory the root's own lookup reached it in (`dir_fd`, when had) and
// must be the file the root's open reached: actions on it then work in its
// directory, as on any file of a walk, and its real path (when it names
// that file here) is where an action took it from (a quarantine item),
// never the link's. No length of path stops it: that lookup went one name
// at a time. Without that directory (a /proc link to a file), the file is
// looked for where its real path says, when that names it here; else (a
// file of another mount namespace) it is scanned through the root's own
// descriptor, and nothing removes or replaces it. Closes dir_fd.
void WalkFileRoot(woxa_rtscan_task* task, const RootPlace& root, const std::string& path, int dir_fd,
                  const std::string& entry) {
  char real[PATH_MAX];
  const bool named = RealPathOf(task, root, path, real, sizeof real);
  if (dir_fd >= 0) {
    ScanFileRootIn(task, root, dir_fd, ".", entry.c_str(), path, named && path != real ? real : nullptr);
    close(dir_fd);
    return;
  }
  if (!named) {
    HandleFileAt(task, nullptr, root.fd, ZorbHungDir{}, nullptr, path, false, &root.st);
    return;
  }
  std::string dir, base;
  ZorbSplitPath(real, &dir, &base);
  ScanFileRootIn(task, root, AT_FDCWD, dir.c_str(), base.c_str(), path, path == real ? nullptr : real);
}

// Memory the walk's own names and paths cannot have (std::bad_alloc)
// loses the directory where it happened, never the daemon: the levels it
// pushed go, and the walk goes on with its parent.
void WalkLevel(woxa_rtscan_task* task, WoxaDirChain& chain, const char* name, std::string& path, const char* pattern,
               int depth) {
  const size_t depth_before = chain.Depth();
  const size_t len = path.size();
  try {
    WalkLevelOf(task, chain, name, path, pattern, depth);
  } catch (const std::exception& e) {
    while (chain.Depth() > depth_before) chain.Pop();
    path.resize(len);
    ZORB_LOG(3, "[RTSCAN]Directory %s not walked: %s", path.c_str(), e.what());
    task->nr_failed.fetch_add(1);
    task->nr_lost.fetch_add(1);
  }
}

}  // namespace

void listDir(woxa_rtscan_task* task, int parent_fd, const char* name, std::string& path, const char* pattern,
             int depth) {
  if (NotEntered(task, path, depth)) return;
  RootPlace root;
  int dir_fd = -1;  // a file root's directory
  std::string entry;
  if (!OpenRoot(task, parent_fd, name, path, &root, &dir_fd, &entry)) return;
  if (S_ISDIR(root.st.st_mode)) {
    // Walked from the root's descriptor: never looked up by its name again,
    // so a link the root was named by is followed this once. Its files keep
    // the name given; where an action takes one from is its real path.
    WoxaDirChain chain(task, root.fd);
    char real[PATH_MAX];
    if (RealPathOf(task, root, path, real, sizeof real) && path != real) chain.SetReachedBase(real, path.size());
    WalkLevel(task, chain, ".", path, pattern, depth);
  } else if (S_ISREG(root.st.st_mode) && pattern == nullptr) {
    WalkFileRoot(task, root, path, dir_fd, entry);
    dir_fd = -1;
  } else {
    // A FIFO, device or socket, or a file with a pattern below it: opened,
    // but there is nothing to walk, so it is a root never walked, as one
    // that is not there.
    LoseRoot(task, path, false, ENOTDIR);
  }
  if (dir_fd >= 0) close(dir_fd);
}

namespace {

// Counts an entry on a held place as failed and unanswered, naming the
// place once per scan: the file system passed over, and the call holding it.
bool CountHeld(woxa_rtscan_task* task, const ZorbHungPlace& place) {
  task->nr_failed.fetch_add(1);
  task->nr_unanswered.fetch_add(1);
  const std::string told = ZorbHungPlaceTold(place);
  for (const std::string& once : task->held_places_told)
    if (once == told) return true;
  ZORB_LOG(2, "[RTSCAN][%s] %s", task->uuid, told.c_str());
  try {
    task->held_places_told.push_back(told);
  } catch (...) {
    // Named again at its next entry.
  }
  return true;
}

}  // namespace

bool woxa_walk_held(woxa_rtscan_task* task, std::string_view path, std::string_view name, uint64_t device) {
  ZorbHungPlace place;
  return ZorbHungPlaceHeld(path, name, &place, device) && CountHeld(task, place);
}

bool woxa_walk_held(woxa_rtscan_task* task, std::string_view path, std::string_view name, const ZorbHungDir& dir) {
  ZorbHungPlace place;
  return ZorbHungPlaceHeld(path, name, dir, &place) && CountHeld(task, place);
}

bool woxa_walk_device_held(woxa_rtscan_task* task, uint64_t device) {
  ZorbHungPlace place;
  return ZorbHungDeviceHeld(device, &place) && CountHeld(task, place);
}

int32_t woxa_end_reason(int32_t state, int32_t unanswered) {
  if (state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR) return kReasonStopped;
  return unanswered > 0 ? kReasonUnanswered : kReasonCompleted;
}

void woxa_dir_ref_drop(woxa_dir_ref* ref, const char* uuid) {
  if (ref == nullptr) return;
  if (ref->count.fetch_sub(1) != 1) return;
  ZORB_LOG(7, "[RTSCAN][%s][STACK]dir_fd refcnt is ZERO now, worker can free dir_fd = %d", uuid, dirfd(ref->stream));
  closedir(ref->stream);
  delete ref;
}

void woxa_walk_roots(woxa_rtscan_task* task) {
  // Before the first file: the worker follows the walk to its CPU.
  woxa_place_walk(task);
  for (woxa_mount_entry& m : task->mounts) m.remote = woxa_rtscan_fs_is_remote(m.fstype.c_str());
  const int32_t state = task->op->query(task);
  if (state != WOXA_TASK_STOP && state != WOXA_TASK_ERROR) {
    // No exception leaves this thread: what throws past the walk of a
    // directory (a root's own texts) ends the walk, not complete, and the
    // end report still comes.
    try {
      if (!task->include_dirs.empty()) {
        for (const std::string& dir : task->include_dirs) {
          ZORB_LOG(6, "[RTSCAN]HIT - Scan Linux included directory:[%s].", dir.c_str());
          WalkRoot(task, dir);
        }
      } else {
        ZORB_LOG(6, "[RTSCAN]HIT - Scan Linux specified directory:[%s].", task->target.c_str());
        WalkRoot(task, task->target);
      }
    } catch (const std::exception& e) {
      ZORB_LOG(3, "[RTSCAN][%s] walk broken off: %s", task->uuid, e.what());
      task->nr_lost.fetch_add(1);
    } catch (...) {
      ZORB_LOG(3, "[RTSCAN][%s] walk broken off", task->uuid);
      task->nr_lost.fetch_add(1);
    }
  }
  // No file is handed out from here: a pause waits for the files only.
  task->walking.store(false);
  woxa_task_wake_waiters(task);
  // The walk and the worker that followed it run on every CPU again.
  woxa_unplace_walk(task);
}

void woxa_end_task(woxa_rtscan_task* task, bool walked) {
  WaitForWorkers(task);
  {
    std::lock_guard<std::mutex> hold(task->lock);
    gettimeofday(&task->end_time, nullptr);
    task->run_seconds = static_cast<int32_t>(task->end_time.tv_sec - task->start_time.tv_sec);
  }
  // The walk's own records are read only from a walk that ended by itself:
  // a walker given up may still come back and touch them.
  if (walked && !task->skipped_dirs.empty() && (task->profile_type == 6 || task->profile_type == 7))
    SendSkippedDirs(task);
  // Complete only for a walk that ran to its end with every request
  // answered; a stopped walk or one whose files went unanswered says so, with
  // the counters as they stand.
  const int32_t unanswered = task->nr_unanswered.load();
  int32_t reason = woxa_end_reason(task->state.load(), unanswered);
  int32_t value = reason == kReasonUnanswered ? unanswered : 0;
  // What the walk lost (directories not read whole, files lost for want of
  // a resource) leaves it incomplete too.
  if (walked && reason == kReasonCompleted && task->nr_lost.load() > 0) {
    reason = kReasonResourceLost;
    value = task->nr_lost.load();
  }
  SendState(task, ZORB_EVENT_MANUALSCAN_FINISHED, ZORB_EVENT_MANUALSCAN, reason, value, 0, nullptr);
  DumpCPUTime(task);
}
