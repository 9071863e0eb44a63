// One file of the local-directory scan, on the walk's walker: the read-only
// plug-in scan control reads it through, its open, its scan request and
// what its verdict counts. Its calls are marked on the walker's call clock,
// so a read that never returns (a hung network or FUSE mount) gives the
// walker up at the bound; the file then counts as failed and the walk goes
// on with another walker.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_scan_internal.h"
#include "full_scan_local.h"
#include "zorb_actions.h"
#include "zorb_agent_text.h"
#include "zorb_hung_watch.h"
#include "zorb_status_record.h"
#include "zorb_vsio.h"
#include "zorb_watched_call.h"

extern "C" FULL_SCAN_VISIBLE VSIOPlugIn full_scan_local_ioplugin;

namespace {

// The plug-in's context for one file: its descriptor.
struct LocalFile {
  int fd = -1;
};

// A call on the file, marked on the walker's call clock (none: unwatched).
class FileCallMark : public ZorbCallClockMark {
 public:
  FileCallMark() : ZorbCallClockMark(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr) {}
};

int fd_of(void* handle) { return static_cast<LocalFile*>(handle)->fd; }

int32_t full_scan_local_getsize(void* handle, int32_t* size) {
  FileCallMark mark;
  struct stat st;
  const int rc = fstat(fd_of(handle), &st);
  if (rc < 0) {
    ZORB_LOG(2, "fstat(%d) = %d\n", fd_of(handle), rc);
    return -1;
  }
  *size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
  return 0;
}

int32_t full_scan_local_seek(void* handle, int32_t offset, int32_t* position, int32_t whence) {
  FileCallMark mark;
  const off_t rc = lseek(fd_of(handle), offset, whence);
  if (rc < 0) {
    ZORB_LOG(2, "lseek() = %d\n", static_cast<int>(rc));
    return -1;
  }
  if (position != nullptr) *position = static_cast<int32_t>(rc);
  return 0;
}

int32_t full_scan_local_read(void* handle, char* buffer, uint32_t size, uint32_t* count) {
  FileCallMark mark;
  const ssize_t rc = read(fd_of(handle), buffer, size);
  if (rc < 0) {
    ZORB_LOG(2, "read() = %d\n", static_cast<int>(rc));
    return -1;
  }
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_write(void* handle, char* data, uint32_t size, uint32_t* count) {
  FileCallMark mark;
  const ssize_t rc = write(fd_of(handle), data, size);
  if (rc < 0) return -1;
  *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t full_scan_local_setsize(void* handle, int32_t size) {
  FileCallMark mark;
  const int rc = ftruncate(fd_of(handle), size);
  if (rc < 0) {
    ZORB_LOG(2, "ftruncate() = %d\n", rc);
    return -1;
  }
  return 0;
}

// The walk's descriptor is read-only and names no directory entry to swap:
// a clean, delete or quarantine through it cannot remove the file, so it
// is refused and the second action decides, rather than report the file
// handled while it stays.
int32_t full_scan_local_replace(void*, void*) { return -95; }

// The descriptor's full status record: the inventory's digests and the
// actions' checks are held to the state it tells.
int32_t full_scan_local_getattr_ex(void* handle, uint64_t mask, void* buffer, int32_t* size) {
  FileCallMark mark;
  return ZorbFdStatusRecord(fd_of(handle), mask, buffer, size);
}

// Opens the file without following a link and checks it is still the
// regular file the walk saw; the descriptor or -1, its device in *device.
// Without an entry, `dir_fd` is an O_PATH descriptor of the file itself (a
// root named through a link): opened again through it, never by the name.
int OpenRegular(int dir_fd, const char* entry, int64_t* size, uint64_t* device) {
  FileCallMark mark;
  int fd;
  if (entry != nullptr) {
    fd = openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else {
    char own[64];
    snprintf(own, sizeof own, "/proc/self/fd/%d", dir_fd);
    fd = open(own, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Swapped for something else after the walk saw a regular file.
    close(fd);
    return -1;
  }
  *size = st.st_size;
  *device = static_cast<uint64_t>(st.st_dev);
  return fd;
}

// The scan request for the open file; NULL without memory.
zorb_scan_request* NewRequest(const LocalWalk* walk, const char* name, LocalFile* file) {
  zorb_scan_request* request = zorb_event_new_scan_request();
  if (request == nullptr) return nullptr;
  memcpy(request->vm_uuid, walk->uuid, 47);
  request->scan_kind = static_cast<uint16_t>(walk->profile_type);
  request->kind_one = 1;
  request->op_type = 0;
  request->op_one = 1;
  request->target_path = strdup(name);
  request->ioplugin = static_cast<VSIOPlugIn*>(malloc(sizeof(VSIOPlugIn)));
  if (request->target_path == nullptr || request->ioplugin == nullptr) {
    zorb_event_free_scan_request(request);
    return nullptr;
  }
  *request->ioplugin = full_scan_local_ioplugin;
  request->ioplugin->context = file;
  return request;
}

// Scan control runs on this thread, bound to the walker's job: once the job
// is given up it neither acts on the file nor reports it.
zorb_scan_result* ScanOpenFile(const LocalWalk* walk, const char* name, LocalFile* file) {
  zorb_scan_request* request = NewRequest(walk, name, file);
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

void RelayScanResult(zorb_scan_result* result) {
  // Names that are not UTF-8 reach the agent as escapes of their bytes.
  zorb_scan_result_paths_for_agent(result);
  _zorb_event* e = full_scan_new_event(ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, result,
                                       sizeof *result, reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_result));
  if (e == nullptr) return;
  // As scan control's findings: on the serial pool, ahead of the scan's end
  // line, never dropped (the walk waits for room in the agent's queue).
  e->flags = ZORB_EVENT_FLAG_SERIAL;
  send_zorb_event_async_wait(e);
  zorb_event_release(e);
}

// Counts the answer of a file scanned (size: when it was opened).
void CountVerdict(LocalWalk* w, const char* name, zorb_scan_result* result, int64_t size) {
  const int32_t verdict = result->verdict.virus_found;
  const char* file = result->target_path ? result->target_path : name;
  if (result->verdict.engine_scanned == ZORB_ENGINE_SCANNED_IN_PART) {
    // The engine had no room for part of it: the walk is not complete, and
    // the file is no scanned one unless found infected.
    ZORB_LOG(2, "local scan: %s not read whole for want of the engine's memory or disk", file);
    w->lost += 1;
    if (verdict != ZORB_SCAN_OUTCOME_INFECTED && verdict != ZORB_SCAN_OUTCOME_SCAN_ERROR) w->counters[2] += 1;
  }
  switch (verdict) {
    case ZORB_SCAN_OUTCOME_INFECTED:
      w->counters[1] += 1;
      ZORB_LOG(2, "full_scan(%s) virus found: %d", file, verdict);
      RelayScanResult(result);
      return;
    case ZORB_SCAN_OUTCOME_SCAN_ERROR:
      w->counters[2] += 1;
      ZORB_LOG(2, "full_scan(%s) failed: %d", file, verdict);
      // Left unfinished by a stop with detections already found: they are
      // told, untreated, and the file still counts as failed.
      if (zorb_scan_result_names_detections(result)) {
        RelayScanResult(result);
        return;
      }
      break;
    case ZORB_SCAN_OUTCOME_UNSCANNABLE:
      ZORB_LOG(2, "full_scan(%s) unscannable: %d", file, verdict);
      // What its action did to it is told as a detection is; pass is silent.
      if (zorb_unscannable_action_reported(result->verdict.act_1st)) {
        RelayScanResult(result);
        return;
      }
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
}

}  // namespace

bool full_scan_local_scan_file(LocalWalk* w, int dir_fd, const ZorbHungDir* dir, const char* entry, const char* name) {
  if (zorb_hung_watch_full() != 0) {
    // Its scan could only wait behind calls that never return.
    ZORB_LOG(2, "local scan: %d scan threads are given up already: %s not scanned", zorb_hung_watch_given_up(), name);
    w->counters[2] += 1;
    w->given_up += 1;
    return false;
  }
  ZorbHungJob* job = ZorbHungJob::Bound();
  if (job != nullptr && dir != nullptr && entry != nullptr) job->LabelLookup(name, {}, *dir, entry);
  else if (job != nullptr) job->Label(name);
  w->in_file = true;
  int64_t size = 0;
  uint64_t device = kZorbHungNoDevice;
  LocalFile file;
  file.fd = OpenRegular(dir_fd, entry, &size, &device);
  zorb_scan_result* result = nullptr;
  if (file.fd >= 0) {
    // Its reads hold its file system when they never answer.
    if (job != nullptr) job->LabelOpened(name, device);
    result = ScanOpenFile(w, name, &file);
    FileCallMark mark;  // a close may flush to the file system
    close(file.fd);
  }
  if (zorb_watched_call_given_up() != 0) {
    // Counted as failed when it was given up: the late answer goes nowhere,
    // and the walk is another walker's now.
    ZORB_LOG(3, "local scan: late answer for %s dropped", name);
    if (result != nullptr) zorb_event_free_scan_result(result);
    return false;
  }
  w->in_file = false;
  if (result == nullptr) {
    // Not opened, not a regular file any more, or no answer.
    w->counters[2] += 1;
    return true;
  }
  CountVerdict(w, name, result, size);
  return true;
}

extern "C" {
VSIOPlugIn full_scan_local_ioplugin = {
    72,      0,       nullptr, full_scan_local_getsize, full_scan_local_seek, full_scan_local_read,
    full_scan_local_write,    full_scan_local_setsize, full_scan_local_replace, nullptr,
    full_scan_local_getattr_ex, nullptr, nullptr, nullptr,
};
}
