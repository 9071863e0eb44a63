#include "amscan_deferred.h"

#include <string.h>

#include <chrono>
#include <new>

#include "amscan_log.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"
#include "zorb_work_stop.h"

namespace {

// How often the keeper tries again for a thread it could not have, and the
// slice of a stop's wait for a worker.
constexpr auto kSlice = std::chrono::milliseconds(100);

// The hooks of a worker's job. They run while the worker's call is marked
// (the sweep) or at a stop (Cancel), and the worker's Finish() waits for one
// in progress, so the worker and what it shares are alive while they run.
ZorbHungJob::Hooks HooksOf(DeferredWorker* worker, DeferredShared* shared) {
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [worker, shared](const ZorbHungCall& call) {
    if (call.cancelled)
      ZORB_LOG(5, AMSCAN_TAG " deferred scan: stopped while %s was read; its worker is left to end by itself",
               call.label);
    else
      ZORB_LOG(2, AMSCAN_TAG " deferred scan: no answer from %s for %ld s: counted as failed, the queue goes on",
               call.label, static_cast<long>(call.held_seconds));
    worker->given_up.store(true);
    shared->replace.store(true);
    shared->Wake();
  };
  hooks.at_cap = [](const ZorbHungCall& call) {
    ZORB_LOG(2, AMSCAN_TAG " deferred scan: %s has not answered for %ld s; %d places are held already, its "
             "worker waits for it",
             call.label, static_cast<long>(call.held_seconds), call.given_up);
  };
  return hooks;
}

// Scans one file on the worker; true when it was sent to scan.
bool ScanOne(DeferredShared& shared, _zorb_event* event, const std::string& path) {
  // A file on a place a given-up read holds is not read again: that would
  // hold one more worker on a dead file system.
  if (!path.empty() && zorb_hung_watch_place_held(path.c_str()) != 0) {
    ZORB_LOG(4, AMSCAN_TAG " deferred scan: %s lies on a file system a read given up is still held on, not scanned",
             path.c_str());
    return false;
  }
  try {
    return shared.scan(event);
  } catch (...) {
    ZORB_LOG(3, AMSCAN_TAG " deferred scan: %s not scanned: its scan failed", path.c_str());
    return false;
  }
}

// Whether the worker's file should be left now: a stop left the worker in
// its scan (past the slice it gives a scan to come back), or the worker was
// given up. The engine asks it between objects, so a worker left behind
// frees its budget at once instead of scanning a whole archive for an
// answer nobody takes; a scan that comes back within the slice keeps its
// answer.
bool WorkerLeft(const void* arg) {
  const auto* self = static_cast<const DeferredWorker*>(arg);
  return self->left.load() || self->given_up.load();
}

// A worker's life. It holds only what it shares: given up, it may come
// back after the deferred scan is gone.
void RunWorker(std::shared_ptr<DeferredShared> shared, std::shared_ptr<DeferredWorker> self) noexcept {
  // This module's stop ends its waits for room in the agent's queue.
  zorb_event_thread_of(ZORB_EVENT_AMSCAN);
  ZorbHungJob* job = self->job.get();
  {
    ZorbHungJobBinding bound(job);
    ZorbWorkStopBinding leave_when(&WorkerLeft, self.get());
    while (shared->enable.load() && !self->given_up.load()) {
      _zorb_event* event = shared->Dequeue();
      if (event == nullptr) {
        shared->Sleep(shared->pause_us, true);
        continue;
      }
      std::string path;
      try {
        path = getPath(event);
      } catch (...) {
        // No memory for the name: the held-place check is passed over.
      }
      const bool sent = ScanOne(*shared, event, path);
      zorb_event_release(event);
      if (job != nullptr && job->Next() == ZorbHungEnd::kGivenUp) {
        // Counted as failed when it was given up; a worker took its place.
        ZORB_LOG(6, AMSCAN_TAG " deferred scan: late answer for %s dropped", path.c_str());
        break;
      }
      if (sent) ++shared->sent_to_scan;
      shared->Sleep(shared->rest_us, false);
    }
  }
  if (job != nullptr) {
    job->Finish();
    job->DropHooks();
  }
  self->done.store(true);
  shared->Wake();
}

}  // namespace

std::string getPath(_zorb_event* event) {
  const auto* request = static_cast<const zorb_scan_request*>(event->data);
  if (request == nullptr) return std::string();
  if (request->alt_target_path != nullptr) return request->alt_target_path;
  return request->target_path ? request->target_path : "";
}

int DeferredShared::Enqueue(_zorb_event* event) {
  std::lock_guard lock(queue_mutex);
  if (queue.size() >= max_queue) {
    ++dropped_full;
    return -3;
  }
  int rc;
  try {
    rc = queue.Push(event);
  } catch (const std::bad_alloc&) {
    ++dropped_no_memory;
    return -1;
  }
  if (rc == -2) ++dropped_duplicate;
  return rc;
}

_zorb_event* DeferredShared::Dequeue() {
  std::lock_guard lock(queue_mutex);
  if (queue.empty()) return nullptr;
  return queue.Pop();
}

void DeferredShared::Stop() {
  enable = false;
  Wake();
}

void DeferredShared::Wake() {
  { std::lock_guard lock(sleep_mutex); }
  sleep_cond.notify_all();
}

void DeferredShared::Sleep(uint64_t us, bool wake_on_work) {
  std::unique_lock lock(sleep_mutex);
  sleep_cond.wait_for(lock, std::chrono::microseconds(us), [&] {
    if (!enable) return true;
    if (!wake_on_work) return false;
    std::lock_guard queue_lock(queue_mutex);
    return !queue.empty();
  });
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t max_queue, uint64_t pause_us, uint64_t rest_us, ScanFn scan)
    : shared_(std::make_shared<DeferredShared>(max_queue, pause_us, rest_us, std::move(scan))), workers_(workers) {}

int DeferredScan::StartWorker() {
  std::shared_ptr<DeferredWorker> worker;
  try {
    live_.reserve(live_.size() + 1);
    worker = std::make_shared<DeferredWorker>();
    worker->job =
        ZorbHungJob::Register(reinterpret_cast<const void*>(&RunWorker), HooksOf(worker.get(), shared_.get()));
  } catch (...) {
    return ENOMEM;
  }
  // Without a job (no memory, no sweep thread: logged) its reads go unwatched.
  const int rc = ZorbStartThread(&worker->thread, RunWorker, shared_, worker);
  if (rc != 0) return rc;
  live_.push_back(std::move(worker));  // within capacity: cannot throw
  return 0;
}

int DeferredScan::Start() {
  int rc = 0;
  {
    std::lock_guard hold(workers_mutex_);
    for (uint64_t i = 0; i < workers_ && rc == 0; ++i) {
      rc = StartWorker();
      if (rc != 0)
        ZORB_LOG(3, AMSCAN_TAG " Deferred scan worker %llu of %llu not started: %s(%d)",
                 static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(workers_), strerror(rc), rc);
    }
  }
  if (rc == 0) {
    rc = ZorbStartThread(&keeper_, [this] { Keep(); });
    if (rc != 0) ZORB_LOG(3, AMSCAN_TAG " Deferred scan keeper not started: %s(%d)", strerror(rc), rc);
  }
  // All or none: a queue short of workers, or whose held workers are never
  // replaced, would look in force and fall behind unseen.
  if (rc != 0) StopAndJoin();
  return rc;
}

DeferredScan::~DeferredScan() {
  StopAndJoin();
  // Whatever is still queued goes unscanned.
  while (_zorb_event* e = Dequeue()) zorb_event_release(e);
}

int DeferredScan::ReplaceGivenUp() {
  std::lock_guard hold(workers_mutex_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (!(*it)->given_up.load()) {
      ++it;
      continue;
    }
    // Never joined: the kernel may hold it for good. Its code stays loaded
    // (the watch keeps it for a thread it gave up).
    if ((*it)->thread.joinable()) (*it)->thread.detach();
    it = live_.erase(it);
  }
  while (live_.size() < workers_) {
    const int rc = StartWorker();
    if (rc != 0) return rc;
  }
  return 0;
}

void DeferredScan::Keep() {
  DeferredShared& shared = *shared_;
  bool retrying = false;
  while (shared.enable.load()) {
    {
      std::unique_lock lock(shared.sleep_mutex);
      if (retrying)
        shared.sleep_cond.wait_for(lock, kSlice, [&] { return !shared.enable.load(); });
      else
        shared.sleep_cond.wait(lock, [&] { return !shared.enable.load() || shared.replace.load(); });
    }
    if (!shared.enable.load()) break;
    shared.replace.store(false);
    const int rc = ReplaceGivenUp();
    if (rc != 0 && !retrying)
      ZORB_LOG(3, AMSCAN_TAG " deferred scan: no thread for a worker in place of one given up: %s(%d); the queue "
               "waits for one", strerror(rc), rc);
    else if (rc == 0 && retrying)
      ZORB_LOG(5, AMSCAN_TAG " deferred scan: the workers given up are replaced");
    retrying = rc != 0;
  }
}

void DeferredScan::Leave(DeferredWorker& worker) {
  // A watched worker still in its scan after a slice waits on something
  // else (scan control, room in the agent's queue): left at once, so a stop
  // never waits for its scan. An unwatched one cannot be told its answer is
  // late: it gets the bound.
  const auto until = std::chrono::steady_clock::now() +
                     (worker.job != nullptr ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSlice)
                                            : std::chrono::seconds(zorb_hung_watch_bound_seconds()));
  DeferredShared& shared = *shared_;
  for (;;) {
    if (worker.done.load()) {
      worker.thread.join();
      return;
    }
    if (worker.given_up.load()) break;
    // In a call the kernel may hold, or not out of its scan in time: left,
    // counted as failed. Cancel() keeps its code loaded.
    const bool in_call = worker.job != nullptr && worker.job->clock()->load() != 0;
    if (in_call || std::chrono::steady_clock::now() >= until) {
      worker.left.store(true);
      if (worker.job == nullptr) {
        ZORB_LOG(2, AMSCAN_TAG " deferred scan: an unwatched worker did not stop within %d s: left",
                 zorb_hung_watch_bound_seconds());
        zorb_hung_watch_keep_code(reinterpret_cast<const void*>(&RunWorker));
        break;
      }
      // False: given up meanwhile (the hook said so), or done with its job
      // and leaving now.
      if (worker.job->Cancel() || worker.given_up.load()) break;
      worker.thread.join();
      return;
    }
    std::unique_lock lock(shared.sleep_mutex);
    shared.sleep_cond.wait_for(lock, kSlice, [&] { return worker.done.load(); });
  }
  worker.thread.detach();
}

void DeferredScan::StopAndJoin() {
  shared_->Stop();
  // The keeper never calls into a file system: it is joined at once.
  if (keeper_.joinable()) keeper_.join();
  std::vector<std::shared_ptr<DeferredWorker>> workers;
  {
    std::lock_guard hold(workers_mutex_);
    workers.swap(live_);
  }
  for (const std::shared_ptr<DeferredWorker>& worker : workers) Leave(*worker);
  // What the workers never took goes unscanned: counted with the queue's
  // drops, so a stop loses no file without a word.
  uint64_t dropped = 0;
  while (_zorb_event* e = Dequeue()) {
    zorb_event_release(e);
    ++dropped;
  }
  if (dropped == 0) return;
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->dropped_full += dropped;
  }
  ZORB_LOG(4, AMSCAN_TAG " deferred scan: stopped with %llu files queued and not scanned: counted as dropped",
           static_cast<unsigned long long>(dropped));
}

int DeferredScan::GetMetrics(uint64_t words[5]) {
  std::lock_guard lock(shared_->queue_mutex);
  words[0] = shared_->dropped_full;
  words[1] = shared_->dropped_no_memory;
  words[2] = shared_->dropped_duplicate;
  words[3] = shared_->queue.size();
  words[4] = shared_->sent_to_scan.load();
  return 0;
}
