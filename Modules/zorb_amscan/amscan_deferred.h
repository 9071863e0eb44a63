// DeferredScan: write-type file events answered at once and scanned later by
// worker threads started with it, before any file arrives. A first-in
// first-out queue in which each file occurs at most once, bounded in
// length; workers rest after every file and pause while the queue is empty.
//
// Each worker scans its files itself, its calls into the file's file system
// marked on a job of the daemon's hung-call watch (zorb_hung_watch.h). A
// read that never returns is given up at the watch's bound: that worker is
// left to come back by itself (never joined) and a keeper thread starts
// another in its place as soon as a thread can be had. Until then the files
// wait in the queue; none is let go but by the queue's own limit, which
// counts it. A worker never needs a thread of its own to scan, so a host
// at its task limit still has its files scanned.
//
// Locks: the queue mutex guards the queue, its key set and the drop
// counters; the sent-to-scan counter is atomic; the sleep mutex covers only
// the timed waits; the workers' mutex only the list of workers. No lock is
// held while a file is scanned or a thread is joined.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zorb_event.h"
#include "zorb_hung_watch.h"

// A queue whose items are unique by the key the extractor gives.
template <typename Item, typename Key, Key (*GetKey)(Item)>
class UniqueQueue {
 public:
  virtual ~UniqueQueue() = default;
  // 0, or -2 when the key is queued already.
  virtual int Push(Item item) {
    if (!keys_.insert(GetKey(item)).second) return -2;
    items_.push_back(item);
    ++count_;
    return 0;
  }
  // The queue must not be empty.
  virtual Item Pop() {
    Item item = items_.front();
    items_.pop_front();
    keys_.erase(GetKey(item));
    --count_;
    return item;
  }
  virtual bool empty() const { return count_ == 0; }
  virtual uint64_t size() const { return count_; }

 private:
  std::deque<Item> items_;
  std::set<Key> keys_;
  uint64_t count_ = 0;
};

// The request's alternative path when it has one, else its target path.
std::string getPath(_zorb_event* event);

// What the workers share with the deferred scan. Each worker holds it: a
// worker given up in a read that never returns may come back after the
// deferred scan is gone, and finds it here.
struct DeferredShared {
  using ScanFn = std::function<bool(_zorb_event*)>;
  DeferredShared(uint64_t max_queue, uint64_t pause_us, uint64_t rest_us, ScanFn scan_fn)
      : max_queue(max_queue), pause_us(pause_us), rest_us(rest_us), scan(std::move(scan_fn)) {}

  int Enqueue(_zorb_event* event);
  _zorb_event* Dequeue();
  // Workers and keeper leave at their next check.
  void Stop();
  // Wakes whoever waits on sleep_cond to look again.
  void Wake();
  void Sleep(uint64_t us, bool wake_on_work);

  UniqueQueue<_zorb_event*, std::string, getPath> queue;
  std::mutex queue_mutex;
  const uint64_t max_queue, pause_us, rest_us;
  uint64_t dropped_full = 0, dropped_no_memory = 0, dropped_duplicate = 0;  // under queue_mutex
  std::atomic<uint64_t> sent_to_scan{0};
  std::atomic<bool> enable{true};
  // A worker was given up: the keeper starts one in its place.
  std::atomic<bool> replace{false};
  std::mutex sleep_mutex;
  std::condition_variable sleep_cond;
  const ScanFn scan;
};

// One worker: its thread and its job on the hung-call watch.
struct DeferredWorker {
  std::thread thread;                 // under DeferredScan's workers mutex
  std::shared_ptr<ZorbHungJob> job;   // NULL: its calls go unwatched
  std::atomic<bool> given_up{false};  // its job was given up: left to come back by itself
  std::atomic<bool> left{false};      // a stop left it in its scan, past its slice
  std::atomic<bool> done{false};      // it left its loop and its job
};

class DeferredScan {
 public:
  // Scans one dequeued event (a 0x47d00c event carrying its own request
  // copy); true when it was sent to scan. Called on a worker, which may be
  // given up and come back after the deferred scan is gone: it must hold
  // nothing of the deferred scan.
  using ScanFn = DeferredShared::ScanFn;

  // Starts no thread: Start does.
  DeferredScan(uint64_t workers, uint64_t max_queue, uint64_t pause_us, uint64_t rest_us, ScanFn scan);
  ~DeferredScan();
  // Starts the workers and their keeper: 0, or the errno of the thread that
  // could not be had (logged); then none runs and the queue must not be
  // used.
  int Start();
  DeferredScan(const DeferredScan&) = delete;
  DeferredScan& operator=(const DeferredScan&) = delete;

  // 0 queued (the queue owns the caller's reference); -1 out of memory; -2
  // the file is queued already; -3 the queue is full. The caller keeps its
  // reference on failure.
  int Enqueue(_zorb_event* event) { return shared_->Enqueue(event); }
  _zorb_event* Dequeue() { return shared_->Dequeue(); }
  // Workers leave their loop at their next check.
  void StopDeferScan() { shared_->Stop(); }
  // Ends the keeper and the workers: joins those that left, leaves those
  // the kernel may hold (so a module they are inside need not wait for
  // them); what is queued then is counted as dropped. Again at the end.
  void StopAndJoin();
  bool IsEnable() const { return shared_->enable.load(); }
  uint64_t GetUsecsWhenEmpty() const { return shared_->pause_us; }
  uint64_t GetUsecsAfterScan() const { return shared_->rest_us; }
  // Words 0-4: dropped full, dropped out of memory, dropped duplicates,
  // queue length, sent to scan.
  int GetMetrics(uint64_t words[5]);

 private:
  // Under workers_mutex_: one more worker, or the errno of its thread.
  int StartWorker();
  // The keeper's loop: replaces given-up workers while the scan is on.
  void Keep();
  // Lets the given-up workers go and starts as many; 0, or the errno of a
  // thread that could not be had (the next look tries again).
  int ReplaceGivenUp();
  void Leave(DeferredWorker& worker);

  std::shared_ptr<DeferredShared> shared_;
  const uint64_t workers_;
  std::mutex workers_mutex_;
  std::vector<std::shared_ptr<DeferredWorker>> live_;  // under workers_mutex_
  std::thread keeper_;
};
