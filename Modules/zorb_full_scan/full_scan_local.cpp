// Task operations of the local-directory scan: the module walks one tree
// itself, one entry per run call, and has scan control scan each regular
// file through callbacks over an open descriptor. The walk's calls run on
// its walker thread and each file's on a thread of its own
// (full_scan_local.h); the worker only waits for them, within bounds.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "full_scan_internal.h"
#include "full_scan_local.h"
#include "zorb_actions.h"
#include "zorb_agent_text.h"
#include "zorb_vsio.h"

const char* full_scan_local_root = "/tmp";

extern "C" FULL_SCAN_VISIBLE VSIOPlugIn full_scan_local_ioplugin;

namespace {

constexpr int kMaxDepth = kLocalMaxDepth;
constexpr size_t kPathSize = kLocalPathSize;

// A plug-in call on the file, timed on its scan thread's call clock.
class FileCallMark : public ZorbCallClockMark {
 public:
  explicit FileCallMark(const full_scan_local_file* file) : ZorbCallClockMark(file->clock) {}
};

full_scan_local_file* file_of(void* handle) { return static_cast<full_scan_local_file*>(handle); }

int32_t full_scan_local_getsize(void* handle, int32_t* size) {
  FileCallMark mark(file_of(handle));
  struct stat st;
  const int rc = fstat(file_of(handle)->fd, &st);
  if (rc < 0) {
    ZORB_LOG(2, "fstat(%d) = %d\n", file_of(handle)->fd, rc);
    return -1;
  }
  *size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
  return 0;
}

int32_t full_scan_local_seek(void* handle, int32_t offset, int32_t* position, int32_t whence) {
  FileCallMark mark(file_of(handle));
  const off_t rc = lseek(file_of(handle)->fd, offset, whence);
  if (rc < 0) {
    ZORB_LOG(2, "lseek() = %d\n", static_cast<int>(rc));
    return -1;
  }
  if (position != nullptr) *position = static_cast<int32_t>(rc);
  return 0;
}

int32_t full_scan_local_read(void* handle, char* buffer, uint32_t size, uint32_t* count) {
  FileCallMark mark(file_of(handle));
  const ssize_t rc = read(file_of(handle)->fd, buffer, size);
  if (rc < 0) {
    ZORB_LOG(2, "read() = %d\n", static_cast<int>(rc));
    return -1;
  }
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_write(void* handle, char* data, uint32_t size, uint32_t* count) {
  FileCallMark mark(file_of(handle));
  const ssize_t rc = write(file_of(handle)->fd, data, size);
  if (rc < 0) return -1;
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_setsize(void* handle, int32_t size) {
  FileCallMark mark(file_of(handle));
  const int rc = ftruncate(file_of(handle)->fd, size);
  if (rc < 0) {
    ZORB_LOG(2, "ftruncate() = %d\n", rc);
    return -1;
  }
  return 0;
}

// The walk's descriptor is read-only and names no directory entry to swap:
// a clean or delete through it cannot be done, so it fails and the second
// action decides, rather than report the file handled while it stays.
int32_t full_scan_local_replace(void*, void*) { return -95; }
int32_t full_scan_local_getattr_ex(void*, uint64_t, void*, int32_t*) { return -1; }

// The walk a task's operations share with its walker (task->priv).
struct LocalTaskWalk {
  std::shared_ptr<LocalWalk> walk;
};

LocalWalk* walk_of(zorb_full_scan_task* task) { return static_cast<LocalTaskWalk*>(task->priv)->walk.get(); }

// A directory whose listing cannot be had (an I/O error, no permission, no
// descriptor) leaves its subtree unscanned: the walk goes on, but its end
// says it is not complete. One gone meanwhile (ENOENT), or swapped for
// something that is no directory, was no longer part of the tree.
bool leaves_walk_incomplete(int error) { return error != ENOENT && error != ELOOP && error != ENOTDIR; }

// The walk's calls on the tree, timed on its walker's call clock.
class WalkCallMark : public ZorbCallClockMark {
 public:
  WalkCallMark(LocalWalk* w, const char* what, const char* name = nullptr)
      : ZorbCallClockMark(w->job != nullptr ? w->job->clock() : nullptr) {
    if (w->job != nullptr) w->job->Label(what, name != nullptr ? name : "");
  }
};

// 0, -ENAMETOOLONG when the path does not fit, or -errno of the open.
int local_scan_push_dir(LocalWalk* w, const char* name) {
  if (w->path_len > static_cast<int32_t>(kPathSize) - 1) return -ENAMETOOLONG;
  const int32_t old = w->path_len;
  const int n = snprintf(w->path + old, kPathSize - static_cast<size_t>(old), "%s/", name);
  if (n < 0 || static_cast<size_t>(n) >= kPathSize - static_cast<size_t>(old)) {
    w->path[old] = '\0';
    return -ENAMETOOLONG;
  }
  // Directories are opened without following a link swapped in after the
  // entry was seen, below the root relative to the directory being read:
  // a parent renamed and replaced by a link meanwhile is never entered.
  const int parent = w->depth > 0 ? dirfd(w->dirs[w->depth - 1]) : AT_FDCWD;
  DIR* dir = nullptr;
  int error = 0;
  {
    WalkCallMark mark(w, w->path);
    const int fd = openat(parent, w->depth > 0 ? name : w->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      error = errno;
      if (fd >= 0) close(fd);
    }
  }
  if (dir == nullptr) {
    w->path[old] = '\0';
    return -error;
  }
  w->dirs[w->depth] = dir;
  w->seg_len[w->depth] = n;
  w->path_len = old + n;
  w->depth += 1;
  return 0;
}

void relay_scan_result(zorb_scan_result* result) {
  // Names that are not UTF-8 reach the agent as escapes of their bytes.
  zorb_scan_result_paths_for_agent(result);
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    zorb_event_free_scan_result(result);
    ZORB_LOG(2, "zorb_event_alloc() failed");
    return;
  }
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_MANUALSCAN;
  e->type = ZORB_EVENT_CMD_HANDLER_SCAN_RESULT;
  e->data = result;
  e->data_size = sizeof *result;
  e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_result);
  // As scan control's findings: on the serial pool, ahead of the scan's end
  // line, never dropped (the walk waits for room in the agent's queue).
  e->flags = ZORB_EVENT_FLAG_SERIAL;
  send_zorb_event_async_wait(e);
  zorb_event_release(e);
}

// name: the full path for the request; entry: the file in dir_fd. False
// when the walk cannot go on (its scan met the watch's cap).
bool scan_one_file(LocalWalk* w, const char* name, int dir_fd, const char* entry) {
  zorb_scan_result* result = nullptr;
  int64_t size = 0;
  switch (full_scan_local_scan_file(w, dir_fd, entry, name, &result, &size)) {
    case LocalFileEnd::kAnswered:
      break;
    case LocalFileEnd::kNotScanned:
    case LocalFileEnd::kStopped:
      w->counters[2] += 1;
      return true;
    case LocalFileEnd::kGivenUp:
      w->counters[2] += 1;
      w->given_up += 1;
      return true;
    case LocalFileEnd::kAtCap:
      w->counters[2] += 1;
      w->given_up += 1;
      w->cap_reached = true;
      return false;
  }
  const int32_t verdict = result->verdict.virus_found;
  const char* file = result->target_path ? result->target_path : name;
  switch (verdict) {
    case ZORB_SCAN_OUTCOME_INFECTED:
      w->counters[1] += 1;
      ZORB_LOG(2, "full_scan(%s) virus found: %d", file, verdict);
      relay_scan_result(result);
      return true;
    case ZORB_SCAN_OUTCOME_SCAN_ERROR:
      w->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) failed: %d", file, verdict);
      break;
    case ZORB_SCAN_OUTCOME_UNKNOWN:
      // Scan control never scanned it (no configuration for the machine,
      // no engine): a failed file, never a clean one.
      w->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) unknown: %d", file, verdict);
      break;
    default:
      // Outcome 8 of a file the engine never saw and that is not empty: it
      // was skipped unscanned for its size or location.
      if (verdict == ZORB_SCAN_OUTCOME_NOT_SCANNED && result->verdict.engine_scanned == 0 && size > 0)
        w->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) not found: %d", file, verdict);
      break;
  }
  zorb_event_free_scan_result(result);
  return true;
}

// One entry of the walk, on the walker: 0 to go on, 1 at the walk's end
// (or where it is cut short).
int walk_one_entry(LocalWalk* w) {
  if (w->depth < 1) return 1;
  errno = 0;
  struct dirent* entry;
  {
    WalkCallMark mark(w, w->path);
    entry = readdir(w->dirs[w->depth - 1]);
  }
  if (entry == nullptr) {
    // An error is no end of the listing: the entries after it go unseen, so
    // the directory counts as failed and unwalked, and the walk goes on.
    if (errno != 0) {
      ZORB_LOG(3, "local_scan_run() readdir(%s) failed: %s", w->path, strerror(errno));
      w->counters[2] += 1;
      w->unwalked += 1;
    }
    w->depth -= 1;
    closedir(w->dirs[w->depth]);
    w->path_len -= w->seg_len[w->depth];
    w->path[w->path_len] = '\0';
    return w->depth == 0 ? 1 : 0;
  }
  char full[kPathSize];
  const int n = snprintf(full, sizeof full, "%s%s", w->path, entry->d_name);
  const bool fits = n >= 0 && static_cast<size_t>(n) < sizeof full;
  struct stat st;
  // Links are never followed: a link to a directory would loop or leave
  // the tree.
  const int dir_fd = dirfd(w->dirs[w->depth - 1]);
  int stat_rc;
  {
    WalkCallMark mark(w, w->path, entry->d_name);
    stat_rc = fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
  }
  if (stat_rc != 0) {
    // Never scanned, unless it is gone: counted as failed (a file the
    // directory names so also in the files), never passed over in silence.
    // One the listing names a directory, or gives no type (as network and
    // user-space file systems may), is a subtree possibly never walked: the
    // walk is not complete either.
    const int error = errno;
    if (error != ENOENT) {
      ZORB_LOG(3, "local_scan_run() stat(%s) failed: %s", full, strerror(error));
      if (entry->d_type == DT_REG) w->counters[0] += 1;
      w->counters[2] += 1;
      const bool maybe_dir = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
      if (maybe_dir && leaves_walk_incomplete(error)) w->unwalked += 1;
    }
    return 0;
  }
  if (!fits) {
    // Too long to name, so never scanned: counted as failed rather than
    // passed over in silence.
    if (S_ISREG(st.st_mode)) w->counters[0] += 1;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) w->counters[2] += 1;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) return 0;
    if (w->depth >= kMaxDepth) {
      // The walk is cut short: say so instead of reporting a complete scan.
      w->depth_limited = true;
      return 1;
    }
    if (const int rc = local_scan_push_dir(w, entry->d_name); rc != 0) {
      ZORB_LOG(3, "local_scan_run() opendir(%s) failed: %s", full, strerror(-rc));
      // Its files go unscanned: the report must not call the walk clean.
      w->counters[2] += 1;
      if (rc != -ENAMETOOLONG && leaves_walk_incomplete(-rc)) w->unwalked += 1;
    }
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    ZORB_LOG(6, "local_scan_run() file: %s", full);
    w->counters[0] += 1;
    // Past the watch's cap: never reported complete.
    if (!scan_one_file(w, full, dir_fd, entry->d_name)) return 1;
  }
  return 0;
}

bool stopping(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  return task->command == CMD_STOP;
}

// The task's counts are the walk's as they stand.
void take_counts(zorb_full_scan_task* task, const LocalWalk* w) {
  for (int i = 0; i < 3; ++i) task->counters[i] = w->counters[i].load();
}

// What the end line says of a walk that ended: cut short at the depth
// limit (10), calls given up (11, how many), directories unwalked (12, how
// many), or complete (0).
void set_end_reason(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, const LocalWalk* w) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  if (w->depth_limited) {
    task->reason = REASON_DEPTH_LIMIT;
    task->value = kMaxDepth;
  } else if (w->given_up > 0) {
    task->reason = REASON_UNANSWERED;
    task->value = w->given_up;
  } else if (w->unwalked > 0) {
    task->reason = REASON_DIRS_UNWALKED;
    task->value = w->unwalked;
  }
}

int local_scan_init(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_init()");
  try {
    auto* holder = new LocalTaskWalk{std::make_shared<LocalWalk>()};
    memcpy(holder->walk->uuid, task->uuid, sizeof holder->walk->uuid);
    holder->walk->profile_type = task->profile_type;
    task->priv = holder;
  } catch (...) {
    return -1;
  }
  return 0;
}

int local_scan_start(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_start()");
  if (zorb_hung_watch_full() != 0) {
    // Its files could only wait behind calls that never return.
    ZORB_LOG(2, "local_scan_start() refused: %d scan threads are given up already", zorb_hung_watch_given_up());
    return ZORB_ODS_REFUSED_HELD;
  }
  LocalWalk* w = walk_of(task);
  for (int i = 0; i < 3; ++i) w->counters[i] = task->counters[i];
  if (!full_scan_local_start_walker(static_cast<LocalTaskWalk*>(task->priv)->walk)) return -1;
  // The root's own trailing "/" comes from push_dir.
  std::string root = full_scan_local_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  int rc = 0;
  const LocalStepEnd end = full_scan_local_run_step(
      w, [root](LocalWalk* walk) { return local_scan_push_dir(walk, root == "/" ? "" : root.c_str()); },
      [&] { return stopping(ctx, task); }, &rc);
  if (end == LocalStepEnd::kHeld) {
    take_counts(task, w);
    return -ETIMEDOUT;
  }
  if (rc != 0) ZORB_LOG(2, "local_scan_start() open(%s) failed: %s", root.c_str(), strerror(-rc));
  return rc == 0 ? 0 : -1;
}

int local_scan_stop(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_stop()");
  // Its directories go with the walker.
  full_scan_local_quit_walker(walk_of(task));
  return 0;
}

int local_scan_pause(zorb_full_scan_ctx*, zorb_full_scan_task*) {
  ZORB_LOG(6, "local_scan_pause()");
  return 0;
}

// Only a walk that is open can go on. A task restored from a saved state
// has no open directory: its walk was left behind on the other host, and
// going on from nothing would report the tree complete without a file seen.
int local_scan_resume(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_resume()");
  LocalWalk* w = walk_of(task);
  std::lock_guard<std::mutex> hold(w->lock);
  return !w->abandoned && w->step_done && w->depth > 0 ? 0 : -1;
}

int local_scan_run(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  LocalWalk* w = walk_of(task);
  int rc = 0;
  const LocalStepEnd end = full_scan_local_run_step(w, walk_one_entry, [&] { return stopping(ctx, task); }, &rc);
  take_counts(task, w);
  // A stop ends the task as stopped, whatever held its walk.
  if (w->stop) return 0;
  if (end == LocalStepEnd::kHeld || rc != 0) {
    set_end_reason(ctx, task, w);
    return 1;
  }
  return 0;
}

int local_scan_finished(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_finished()");
  task->command = CMD_STOP;
  return 0;
}

int local_scan_fini(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_fini()");
  auto* holder = static_cast<LocalTaskWalk*>(task->priv);
  if (holder != nullptr) full_scan_local_quit_walker(holder->walk.get());
  delete holder;
  task->priv = nullptr;
  return 0;
}

}  // namespace

extern "C" {
VSIOPlugIn full_scan_local_ioplugin = {
    72,      0,       nullptr, full_scan_local_getsize, full_scan_local_seek, full_scan_local_read,
    full_scan_local_write,    full_scan_local_setsize, full_scan_local_replace, nullptr,
    full_scan_local_getattr_ex, nullptr, nullptr, nullptr,
};

const zorb_full_scan_op zorb_full_scan_local_op = {
    local_scan_init,   local_scan_start, local_scan_stop,     local_scan_pause,
    local_scan_resume, local_scan_run,   local_scan_finished, local_scan_fini,
};
}
