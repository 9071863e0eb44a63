// One file of the local-directory scan: it is opened and its scan request
// sent from a thread of its own while the walk waits for it, so that an
// open or a read that never returns (a hung network or FUSE mount, which
// nothing can end) costs the walk that file only, and a stop ends the wait
// at once. The thread is watched by the daemon's hung-call watch.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "full_scan_internal.h"
#include "full_scan_local.h"
#include "zorb_vsio.h"

extern "C" FULL_SCAN_VISIBLE VSIOPlugIn full_scan_local_ioplugin;

namespace {

// What one file's scan thread and the walk share; the last holder frees it.
struct LocalFileScan {
  full_scan_local_file file;
  int dir_fd = -1;  // the thread's own copy
  std::string entry, name;
  char uuid[48] = {};
  uint32_t profile_type = 0;
  std::shared_ptr<ZorbHungJob> job;
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;      // under lock
  bool left = false;      // under lock: the walk no longer waits
  bool given_up = false;  // under lock
  bool at_cap = false;    // under lock
  bool opened = false;    // under lock, once done: a regular file was opened
  int64_t size = 0;       // under lock, once done
  zorb_scan_result* result = nullptr;  // under lock, until the walk takes it

  ~LocalFileScan() {
    if (dir_fd >= 0) close(dir_fd);
  }
};

std::atomic<int64_t>* clock_of(const LocalFileScan& scan) {
  return scan.job != nullptr ? scan.job->clock() : nullptr;
}

// Opens the file without following a link and checks it is still the
// regular file the walk saw; the descriptor or -1.
int OpenRegular(LocalFileScan* scan, int64_t* size) {
  ZorbCallClockMark mark(clock_of(*scan));
  const int fd = openat(scan->dir_fd, scan->entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Swapped for something else after the walk saw a regular file.
    close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

// The scan request for the open file; NULL without memory.
zorb_scan_request* NewRequest(LocalFileScan* scan) {
  zorb_scan_request* request = zorb_event_new_scan_request();
  if (request == nullptr) return nullptr;
  memcpy(request->vm_uuid, scan->uuid, 47);
  request->scan_kind = static_cast<uint16_t>(scan->profile_type);
  request->kind_one = 1;
  request->op_type = 0;
  request->op_one = 1;
  request->target_path = strdup(scan->name.c_str());
  request->ioplugin = static_cast<VSIOPlugIn*>(malloc(sizeof(VSIOPlugIn)));
  if (request->target_path == nullptr || request->ioplugin == nullptr) {
    zorb_event_free_scan_request(request);
    return nullptr;
  }
  *request->ioplugin = full_scan_local_ioplugin;
  request->ioplugin->context = &scan->file;
  return request;
}

zorb_scan_result* ScanOpenFile(LocalFileScan* scan) {
  zorb_scan_request* request = NewRequest(scan);
  if (request == nullptr) {
    ZORB_LOG(2, "initiate scan_request failed");
    return nullptr;
  }
  _zorb_event* e = full_scan_send_sync(ZORB_EVENT_SCANENGINE, ZORB_EVENT_COMMON_SCAN_SYNC, request, sizeof *request,
                                       reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_request));
  zorb_scan_result* result = nullptr;
  if (e != nullptr) {
    if (e->result != nullptr && e->result_size == sizeof(zorb_scan_result)) {
      result = static_cast<zorb_scan_result*>(e->result);
      e->result = nullptr;
      e->result_size = 0;
    }
    zorb_event_release(e);
  }
  if (result == nullptr) ZORB_LOG(2, "send_zorb_event_sync(SCAN_SYNC) failed: %d", -1);
  return result;
}

void ScanThread(std::shared_ptr<LocalFileScan> scan) {
  int64_t size = 0;
  const int fd = OpenRegular(scan.get(), &size);
  zorb_scan_result* result = nullptr;
  if (fd >= 0) {
    scan->file.fd = fd;
    {
      // Scan control runs on this thread: once the job is given up, it
      // neither acts on the file nor reports it.
      ZorbHungJobBinding bound(scan->job.get());
      result = ScanOpenFile(scan.get());
    }
    ZorbCallClockMark mark(clock_of(*scan));  // a close may flush to the file system
    close(fd);
  }
  const bool late = scan->job != nullptr && scan->job->Finish() == ZorbHungEnd::kGivenUp;
  std::lock_guard<std::mutex> hold(scan->lock);
  scan->done = true;
  if (late || scan->left) {
    // Counted as failed when the walk left it: the late answer goes nowhere.
    ZORB_LOG(3, "local scan: late answer for %s dropped", scan->name.c_str());
    if (result != nullptr) zorb_event_free_scan_result(result);
    return;
  }
  scan->opened = fd >= 0;
  scan->size = size;
  scan->result = result;
  scan->cond.notify_all();
}

void Watch(const std::shared_ptr<LocalFileScan>& scan) {
  ZorbHungJob::Hooks hooks;
  LocalFileScan* s = scan.get();  // alive until its thread's Finish(), which waits for a hook
  try {
    hooks.given_up = [s](const ZorbHungCall& call) {
      std::lock_guard<std::mutex> hold(s->lock);
      if (!s->left)
        ZORB_LOG(2, "local scan: no answer from a read of %s for %ld s: counted as failed, its scan thread is left",
                 s->name.c_str(), static_cast<long>(call.held_seconds));
      s->given_up = true;
      s->cond.notify_all();
    };
    hooks.at_cap = [s](const ZorbHungCall& call) {
      std::lock_guard<std::mutex> hold(s->lock);
      ZORB_LOG(2, "local scan: no answer from a read of %s for %ld s; %d scan threads are given up already",
               s->name.c_str(), static_cast<long>(call.held_seconds), call.given_up);
      s->at_cap = true;
      s->cond.notify_all();
    };
  } catch (...) {
    return;  // no memory: the file goes unwatched
  }
  scan->job = ZorbHungJob::Register(reinterpret_cast<const void*>(&full_scan_local_scan_file), std::move(hooks));
}

}  // namespace

LocalFileEnd full_scan_local_scan_file(LocalWalk* walk, int dir_fd, const char* entry, const char* name,
                                       zorb_scan_result** result, int64_t* size) {
  *result = nullptr;
  *size = 0;
  if (zorb_hung_watch_full() != 0) {
    // Its scan could only wait behind calls that never return.
    ZORB_LOG(2, "local scan: %d scan threads are given up already: %s not scanned", zorb_hung_watch_given_up(), name);
    return LocalFileEnd::kAtCap;
  }
  std::shared_ptr<LocalFileScan> scan;
  try {
    scan = std::make_shared<LocalFileScan>();
    scan->entry = entry;
    scan->name = name;
  } catch (...) {
    return LocalFileEnd::kNotScanned;
  }
  memcpy(scan->uuid, walk->uuid, sizeof scan->uuid);
  scan->profile_type = walk->profile_type;
  scan->dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (scan->dir_fd < 0) return LocalFileEnd::kNotScanned;
  Watch(scan);
  scan->file.clock = clock_of(*scan);
  if (scan->job != nullptr) scan->job->Label(name);
  if (const int rc = full_scan_local_start_detached(ScanThread, scan); rc != 0) {
    ZORB_LOG(2, "local scan: no thread for %s: %s(%d)", name, strerror(rc), rc);
    if (scan->job != nullptr) scan->job->Finish();
    return LocalFileEnd::kNotScanned;
  }
  std::unique_lock<std::mutex> hold(scan->lock);
  const auto ended = [&] { return scan->done || scan->given_up || scan->at_cap; };
  // The watch decides when a call is held; the wait itself ends only with
  // it, or with the stop.
  while (ZorbWaitBounded(hold, scan->cond, ended, [walk] { return walk->stop.load(); }) == ZorbWaitEnd::kPastBound) {
  }
  if (scan->done) {
    *result = scan->result;
    scan->result = nullptr;
    *size = scan->size;
    return scan->opened && *result != nullptr ? LocalFileEnd::kAnswered : LocalFileEnd::kNotScanned;
  }
  // Left to its thread: the thread frees what it holds if it ever comes
  // back, and the file counts as failed.
  scan->left = true;
  const bool given_up = scan->given_up, at_cap = scan->at_cap;
  hold.unlock();
  if (given_up) return LocalFileEnd::kGivenUp;
  if (at_cap) return LocalFileEnd::kAtCap;
  ZORB_LOG(5, "local scan: stopped during %s: counted as failed", name);
  if (scan->job != nullptr) scan->job->GiveUp();
  return LocalFileEnd::kStopped;
}
