#include "amscan_deferred.h"

#include <string.h>

#include <chrono>
#include <memory>
#include <new>

#include "amscan_log.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"
#include "zorb_watched_call.h"

std::string getPath(_zorb_event* event) {
  const auto* request = static_cast<const zorb_scan_request*>(event->data);
  if (request == nullptr) return std::string();
  if (request->alt_target_path != nullptr) return request->alt_target_path;
  return request->target_path ? request->target_path : "";
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t max_queue, uint64_t pause_us, uint64_t rest_us, ScanFn scan)
    : workers_(workers), max_queue_(max_queue), pause_us_(pause_us), rest_us_(rest_us), scan_(std::move(scan)) {}

int DeferredScan::Start() {
  for (uint64_t i = 0; i < workers_; ++i) {
    const int rc = ZorbStartThreadInto(&threads_, [this] { worker(); });
    if (rc != 0) {
      // All or none: a queue served by fewer workers than configured would
      // look in force and fall behind unseen.
      ZORB_LOG(3, AMSCAN_TAG " Deferred scan worker %llu of %llu not started: %s(%d)",
               static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(workers_), strerror(rc), rc);
      StopAndJoin();
      return rc;
    }
  }
  return 0;
}

DeferredScan::~DeferredScan() {
  StopAndJoin();
  // Whatever is still queued goes unscanned.
  while (_zorb_event* e = Dequeue()) zorb_event_release(e);
}

int DeferredScan::Enqueue(_zorb_event* event) {
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= max_queue_) {
    ++dropped_full_;
    return -3;
  }
  int rc;
  try {
    rc = queue_.Push(event);
  } catch (const std::bad_alloc&) {
    ++dropped_no_memory_;
    return -1;
  }
  if (rc == -2) ++dropped_duplicate_;
  return rc;
}

_zorb_event* DeferredScan::Dequeue() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return nullptr;
  return queue_.Pop();
}

void DeferredScan::StopAndJoin() {
  StopDeferScan();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void DeferredScan::StopDeferScan() {
  enable_ = false;
  {
    std::lock_guard lock(sleep_mutex_);
  }
  sleep_cond_.notify_all();
}

int DeferredScan::GetMetrics(uint64_t words[5]) {
  std::lock_guard lock(queue_mutex_);
  words[0] = dropped_full_;
  words[1] = dropped_no_memory_;
  words[2] = dropped_duplicate_;
  words[3] = queue_.size();
  words[4] = sent_to_scan_.load();
  return 0;
}

namespace {

// The watched call's work: scans the event on its own thread and lets the
// event go there, whether it comes back in time or long after the queue
// and its worker are gone.
void ScanOnWatchedThread(const DeferredScan::ScanFn& scan, const std::shared_ptr<_zorb_event>& event,
                         const std::shared_ptr<std::atomic<bool>>& sent) {
  // This module's stop ends its waits for room in the agent's queue, as
  // for the worker.
  zorb_event_thread_of(ZORB_EVENT_AMSCAN);
  sent->store(scan(event.get()));
  // Its verdict was not kept (the scan was given up): nothing of it counts.
  if (zorb_watched_call_given_up() != 0)
    ZORB_LOG(6, AMSCAN_TAG " deferred scan: late answer for %s dropped", getPath(event.get()).c_str());
}

}  // namespace

bool DeferredScan::ScanWatched(_zorb_event* raw) {
  // Released with the work's callable: on the work's thread once it ran,
  // on this one when it never started.
  std::shared_ptr<_zorb_event> event;
  try {
    event.reset(raw, zorb_event_release);
  } catch (const std::bad_alloc&) {
    zorb_event_release(raw);
    return false;
  }
  const std::string path = getPath(raw);
  // A file on a place a given-up read holds costs no thread: it fails at
  // once, as the walks count it.
  if (!path.empty() && zorb_hung_watch_place_held(path.c_str()) != 0) {
    ZORB_LOG(4, AMSCAN_TAG " deferred scan: %s lies on a file system a read given up is still held on, not scanned",
             path.c_str());
    return false;
  }
  ZorbWatchedEnd end = ZorbWatchedEnd::kRefused;
  std::shared_ptr<std::atomic<bool>> sent;
  try {
    sent = std::make_shared<std::atomic<bool>>(false);
    ZorbHungJob::Hooks hooks;
    hooks.given_up = [](const ZorbHungCall& call) {
      ZORB_LOG(2, AMSCAN_TAG " deferred scan: no answer from %s for %ld s: counted as failed, the queue goes on",
               call.label, static_cast<long>(call.held_seconds));
    };
    hooks.at_cap = [](const ZorbHungCall& call) {
      ZORB_LOG(2, AMSCAN_TAG " deferred scan: %s has not answered for %ld s; %d scan threads are given up already",
               call.label, static_cast<long>(call.held_seconds), call.given_up);
    };
    end = ZorbWatchedCall::Run(
        reinterpret_cast<const void*>(&ScanOnWatchedThread),
        [scan = scan_, event = std::move(event), sent] { ScanOnWatchedThread(scan, event, sent); }, std::move(hooks),
        [this] { return !enable_.load(); });
  } catch (...) {
    // No memory for the callables: nothing started, the event went with them.
  }
  if (end == ZorbWatchedEnd::kRefused) {
    if (zorb_hung_watch_full() != 0)
      ZORB_LOG(3, AMSCAN_TAG " deferred scan: %s not scanned: %d scan threads are given up already", path.c_str(),
               zorb_hung_watch_given_up());
    else
      ZORB_LOG(3, AMSCAN_TAG " deferred scan: %s not scanned: no thread for its scan", path.c_str());
  }
  return end == ZorbWatchedEnd::kDone && sent != nullptr && sent->load();
}

void DeferredScan::worker() {
  // This module's end joins the workers.
  zorb_event_thread_of(ZORB_EVENT_AMSCAN);
  while (enable_) {
    _zorb_event* event = Dequeue();
    if (event == nullptr) {
      SleepWithEmptyQueue();
      continue;
    }
    if (ScanWatched(event)) ++sent_to_scan_;
    SleepAfterProcessQueue();
  }
}

void DeferredScan::Sleep(uint64_t us, bool wake_on_work) {
  std::unique_lock lock(sleep_mutex_);
  sleep_cond_.wait_for(lock, std::chrono::microseconds(us), [&] {
    if (!enable_) return true;
    if (!wake_on_work) return false;
    std::lock_guard queue_lock(queue_mutex_);
    return !queue_.empty();
  });
}

void DeferredScan::SleepWithEmptyQueue() { Sleep(pause_us_, true); }

void DeferredScan::SleepAfterProcessQueue() { Sleep(rest_us_, false); }
