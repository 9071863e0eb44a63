// One file of the local-directory scan: its scan request runs on a thread
// of its own while the walk waits for it, so that a read that never returns
// (a hung network or FUSE mount, which nothing can end) costs the walk that
// file only, and a stop ends the wait at once.
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "full_scan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_module.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"

extern "C" {
// A single call of the plug-in on a file (a read, a stat) answers within
// milliseconds on a local disk and within seconds on a network share that
// fails over; one still in progress after this long is taken for one that
// never returns. It bounds one call, not a file's scan, so a long scan of a
// big archive is never cut.
FULL_SCAN_VISIBLE int full_scan_hung_call_seconds = 30;
}

namespace {

// Scan threads left behind in a call that never returned (or by a stop),
// at most: a host with many dead mounts does not grow threads without limit.
constexpr int32_t kMaxThreadsLeft = 32;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::atomic<int32_t> g_threads_left{0};

// The state one file's scan thread and the walk share; the last holder
// frees it.
struct LocalFileScan {
  full_scan_local_file file;
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;                   // under lock
  bool left = false;                   // under lock: the walk no longer waits
  zorb_scan_result* result = nullptr;  // under lock, until the walk takes it
  std::string name;
};

// Scan threads run this module's code and may outlive its unload (one left
// in a read that never returns): the library stays loaded for good.
void PinModule() {
  if (zorb_module_keep_loaded(reinterpret_cast<const void*>(&full_scan_local_scan_file)) != 0)
    ZORB_LOG(3, "local scan: the module's code may be unmapped under a scan thread left behind");
}

void ScanThread(std::shared_ptr<LocalFileScan> scan, zorb_scan_request* request) {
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
  close(scan->file.fd);
  std::lock_guard<std::mutex> hold(scan->lock);
  scan->done = true;
  if (scan->left) {
    // Counted as failed when the walk left it: the late answer goes nowhere.
    ZORB_LOG(3, "local scan: late answer for %s dropped", scan->name.c_str());
    if (result != nullptr) zorb_event_free_scan_result(result);
    g_threads_left.fetch_sub(1);
    return;
  }
  scan->result = result;
  scan->cond.notify_all();
}

bool Stopping(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  return task->command == CMD_STOP;
}

}  // namespace

bool full_scan_local_threads_full() { return g_threads_left.load() >= kMaxThreadsLeft; }

extern "C" FULL_SCAN_VISIBLE int full_scan_local_threads_left() { return g_threads_left.load(); }

LocalScanOutcome full_scan_local_scan_file(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int fd,
                                           const char* name, zorb_scan_request* request, zorb_scan_result** result) {
  *result = nullptr;
  if (full_scan_local_threads_full()) {
    ZORB_LOG(2, "local scan: %d scan threads are held by reads that never returned: %s not scanned",
             g_threads_left.load(), name);
    zorb_event_free_scan_request(request);
    close(fd);
    return LocalScanOutcome::kNoThread;
  }
  std::shared_ptr<LocalFileScan> scan;
  try {
    scan = std::make_shared<LocalFileScan>();
    scan->name = name;
  } catch (...) {
    zorb_event_free_scan_request(request);
    close(fd);
    return LocalScanOutcome::kNotSent;
  }
  scan->file.fd = fd;
  request->ioplugin->context = &scan->file;
  PinModule();
  std::thread thread;
  int rc;
  {
    ZorbThreadStartScope starting;
    rc = ZorbStartThread(&thread, ScanThread, scan, request);
  }
  if (rc != 0) {
    ZORB_LOG(2, "local scan: no thread for %s: %s(%d)", name, strerror(rc), rc);
    zorb_event_free_scan_request(request);
    close(fd);
    return LocalScanOutcome::kNotSent;
  }
  thread.detach();
  const int64_t bound = static_cast<int64_t>(full_scan_hung_call_seconds > 0 ? full_scan_hung_call_seconds : 1) * 1000000;
  std::unique_lock<std::mutex> hold(scan->lock);
  while (!scan->done) {
    scan->cond.wait_for(hold, kWaitSlice);
    if (scan->done) break;
    const int64_t since = scan->file.call_since_us.load();
    const bool hung = since != 0 && zorb_monotonic_us() - since >= bound;
    hold.unlock();
    const bool stopping = Stopping(ctx, task);
    hold.lock();
    if (scan->done) break;
    if (!hung && !stopping) continue;
    // Left to its thread: the thread frees what it holds if it ever comes
    // back, and the file counts as failed.
    scan->left = true;
    g_threads_left.fetch_add(1);
    if (hung)
      ZORB_LOG(2, "local scan: no answer from a read of %s for %ld s: counted as failed, its scan thread is left",
               name, static_cast<long>((zorb_monotonic_us() - since) / 1000000));
    else
      ZORB_LOG(5, "local scan: stopped during %s: counted as failed", name);
    return hung ? LocalScanOutcome::kGivenUp : LocalScanOutcome::kStopped;
  }
  *result = scan->result;
  scan->result = nullptr;
  return *result != nullptr ? LocalScanOutcome::kAnswered : LocalScanOutcome::kNotSent;
}
