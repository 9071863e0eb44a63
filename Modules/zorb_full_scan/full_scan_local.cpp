// Task operations of the local-directory scan: the module walks one tree
// itself, one entry per run call, and has scan control scan each regular
// file through callbacks over an open descriptor.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "full_scan_internal.h"
#include "zorb_actions.h"
#include "zorb_agent_text.h"
#include "zorb_vsio.h"

const char* full_scan_local_root = "/tmp";

extern "C" FULL_SCAN_VISIBLE VSIOPlugIn full_scan_local_ioplugin;

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kPathSize = 1024;

struct local_scan_walker {
  DIR* dirs[kMaxDepth];
  int32_t seg_len[kMaxDepth];
  int32_t depth;
  char path[kPathSize];
  int32_t path_len;
  int32_t unwalked;  // directories whose listing failed
};

full_scan_local_file* file_of(void* handle) { return static_cast<full_scan_local_file*>(handle); }

int32_t full_scan_local_getsize(void* handle, int32_t* size) {
  FullScanCallWatch watch(file_of(handle));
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
  FullScanCallWatch watch(file_of(handle));
  const off_t rc = lseek(file_of(handle)->fd, offset, whence);
  if (rc < 0) {
    ZORB_LOG(2, "lseek() = %d\n", static_cast<int>(rc));
    return -1;
  }
  if (position != nullptr) *position = static_cast<int32_t>(rc);
  return 0;
}

int32_t full_scan_local_read(void* handle, char* buffer, uint32_t size, uint32_t* count) {
  FullScanCallWatch watch(file_of(handle));
  const ssize_t rc = read(file_of(handle)->fd, buffer, size);
  if (rc < 0) {
    ZORB_LOG(2, "read() = %d\n", static_cast<int>(rc));
    return -1;
  }
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_write(void* handle, char* data, uint32_t size, uint32_t* count) {
  FullScanCallWatch watch(file_of(handle));
  const ssize_t rc = write(file_of(handle)->fd, data, size);
  if (rc < 0) return -1;
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_setsize(void* handle, int32_t size) {
  FullScanCallWatch watch(file_of(handle));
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

local_scan_walker* walker_of(zorb_full_scan_task* task) { return static_cast<local_scan_walker*>(task->priv); }

// A directory whose listing cannot be had (an I/O error, no permission, no
// descriptor) leaves its subtree unscanned: the walk goes on, but its end
// says it is not complete. One gone meanwhile (ENOENT), or swapped for
// something that is no directory, was no longer part of the tree.
bool leaves_walk_incomplete(int error) { return error != ENOENT && error != ELOOP && error != ENOTDIR; }

void note_unwalked(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  local_scan_walker* w = walker_of(task);
  w->unwalked += 1;
  std::lock_guard<std::mutex> hold(ctx->lock);
  if (task->reason == REASON_ENDED || task->reason == REASON_DIRS_UNWALKED) {
    task->reason = REASON_DIRS_UNWALKED;
    task->value = w->unwalked;
  }
}

// 0, -ENAMETOOLONG when the path does not fit, or -errno of the open.
int local_scan_push_dir(local_scan_walker* w, const char* name) {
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
  const int fd = openat(parent, w->depth > 0 ? name : w->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    w->path[old] = '\0';
    return -error;
  }
  w->dirs[w->depth] = dir;
  w->seg_len[w->depth] = n;
  w->path_len = old + n;
  w->depth += 1;
  return 0;
}

void close_all(local_scan_walker* w) {
  while (w->depth > 0) {
    w->depth -= 1;
    closedir(w->dirs[w->depth]);
  }
  w->path_len = 0;
  w->path[0] = '\0';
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
// when the walk cannot go on (no scan thread is left to it).
bool send_scan_request(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, const char* name, int dir_fd,
                       const char* entry) {
  const int fd = openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    // Swapped for something else after the walk saw a regular file.
    close(fd);
    task->counters[2] += 1;
    return true;
  }
  if (fd < 0) {
    task->counters[2] += 1;
    ZORB_LOG(2, "allocate scan_request() failed");
    return true;
  }
  zorb_scan_request* request = zorb_event_new_scan_request();
  if (request == nullptr) {
    task->counters[2] += 1;
    ZORB_LOG(2, "allocate scan_request() failed");
    close(fd);
    return true;
  }
  memcpy(request->vm_uuid, task->uuid, 47);
  request->scan_kind = static_cast<uint16_t>(task->profile_type);
  request->kind_one = 1;
  request->op_type = 0;
  request->op_one = 1;
  request->target_path = strdup(name);
  request->ioplugin = static_cast<VSIOPlugIn*>(malloc(sizeof(VSIOPlugIn)));
  if (request->target_path == nullptr || request->ioplugin == nullptr) {
    task->counters[2] += 1;
    ZORB_LOG(2, "initiate scan_request failed");
    zorb_event_free_scan_request(request);
    close(fd);
    return true;
  }
  *request->ioplugin = full_scan_local_ioplugin;
  // The scan runs on a thread of its own, which owns the descriptor from
  // here: a read that never returns holds that thread, not the walk.
  zorb_scan_result* result = nullptr;
  const LocalScanOutcome outcome = full_scan_local_scan_file(ctx, task, fd, name, request, &result);
  if (outcome != LocalScanOutcome::kAnswered) {
    task->counters[2] += 1;
    if (outcome == LocalScanOutcome::kNotSent) ZORB_LOG(2, "send_zorb_event_sync(SCAN_SYNC) failed: %d", -1);
    return outcome != LocalScanOutcome::kNoThread;
  }
  const int32_t verdict = result->verdict.virus_found;
  const char* file = result->target_path ? result->target_path : name;
  switch (verdict) {
    case ZORB_SCAN_OUTCOME_INFECTED:
      task->counters[1] += 1;
      ZORB_LOG(2, "full_scan(%s) virus found: %d", file, verdict);
      relay_scan_result(result);
      return true;
    case ZORB_SCAN_OUTCOME_SCAN_ERROR:
      task->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) failed: %d", file, verdict);
      break;
    case ZORB_SCAN_OUTCOME_UNKNOWN:
      // Scan control never scanned it (no configuration for the machine,
      // no engine): a failed file, never a clean one.
      task->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) unknown: %d", file, verdict);
      break;
    default:
      // Outcome 8 of a file the engine never saw and that is not empty: it
      // was skipped unscanned for its size or location.
      if (verdict == ZORB_SCAN_OUTCOME_NOT_SCANNED && result->verdict.engine_scanned == 0 && st.st_size > 0)
        task->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) not found: %d", file, verdict);
      break;
  }
  zorb_event_free_scan_result(result);
  return true;
}

int local_scan_init(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_init()");
  task->priv = calloc(1, sizeof(local_scan_walker));
  return task->priv != nullptr ? 0 : -1;
}

int local_scan_start(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_start()");
  if (full_scan_local_threads_full()) {
    // Its files could only wait behind reads that never return.
    ZORB_LOG(2, "local_scan_start() refused: scan threads are held by reads that never returned");
    return -1;
  }
  local_scan_walker* w = walker_of(task);
  w->path[0] = '\0';
  w->path_len = 0;
  w->unwalked = 0;
  // The root's own trailing "/" comes from push_dir.
  std::string root = full_scan_local_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return local_scan_push_dir(w, root == "/" ? "" : root.c_str()) == 0 ? 0 : -1;
}

int local_scan_stop(zorb_full_scan_ctx*, zorb_full_scan_task* task) {
  ZORB_LOG(6, "local_scan_stop()");
  close_all(walker_of(task));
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
  return walker_of(task)->depth > 0 ? 0 : -1;
}

int local_scan_run(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  local_scan_walker* w = walker_of(task);
  if (w->depth < 1) return -1;
  errno = 0;
  struct dirent* entry = readdir(w->dirs[w->depth - 1]);
  if (entry == nullptr) {
    // An error is no end of the listing: the entries after it go unseen, so
    // the directory counts as failed and the walk goes on with the next.
    if (errno != 0) {
      ZORB_LOG(3, "local_scan_run() readdir(%s) failed: %s", w->path, strerror(errno));
      task->counters[2] += 1;
      note_unwalked(ctx, task);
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
  if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Never scanned, unless it is gone: counted as failed (a file the
    // directory names so also in the files), never passed over in silence.
    if (errno != ENOENT) {
      ZORB_LOG(3, "local_scan_run() stat(%s) failed: %s", full, strerror(errno));
      if (entry->d_type == DT_REG) task->counters[0] += 1;
      task->counters[2] += 1;
    }
    return 0;
  }
  if (!fits) {
    // Too long to name, so never scanned: counted as failed rather than
    // passed over in silence.
    if (S_ISREG(st.st_mode)) task->counters[0] += 1;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) task->counters[2] += 1;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) return 0;
    if (w->depth >= kMaxDepth) {
      // The walk is cut short: say so instead of reporting a complete scan.
      std::lock_guard<std::mutex> hold(ctx->lock);
      task->reason = REASON_DEPTH_LIMIT;
      task->value = kMaxDepth;
      return 1;
    }
    if (const int rc = local_scan_push_dir(w, entry->d_name); rc != 0) {
      ZORB_LOG(3, "local_scan_run() opendir(%s) failed: %s", full, strerror(-rc));
      // Its files go unscanned: the report must not call the walk clean.
      task->counters[2] += 1;
      if (rc != -ENAMETOOLONG && leaves_walk_incomplete(-rc)) note_unwalked(ctx, task);
    }
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    ZORB_LOG(6, "local_scan_run() file: %s", full);
    task->counters[0] += 1;
    // No scan thread is left to it: never reported complete.
    if (!send_scan_request(ctx, task, full, dir_fd, entry->d_name)) return -1;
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
  if (task->priv != nullptr) close_all(walker_of(task));
  free(task->priv);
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
