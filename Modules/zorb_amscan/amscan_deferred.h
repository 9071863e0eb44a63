// DeferredScan: write-type file events answered at once and scanned later by
// a fixed set of worker threads. A first-in first-out queue in which each
// file occurs at most once, bounded in length; workers rest after every file
// and pause while the queue is empty.
//
// Locks: the queue mutex guards the queue, its key set and the drop
// counters; the sent-to-scan counter is atomic; the sleep mutex covers only
// the timed waits. No lock is held while a file is scanned.
//
// Each file is scanned as one watched call of the daemon's hung-call watch
// (zorb_watched_call.h) on a thread of its own that the worker waits for: a
// read that never returns is given up at the watch's bound and the worker
// goes on with the queue, and a stop ends the wait at once. So a worker is
// never held in the kernel, and joining it is short.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zorb_event.h"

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

class DeferredScan {
 public:
  // Scans one dequeued event (a 0x47d00c event carrying its own request
  // copy); true when it was sent to scan.
  using ScanFn = std::function<bool(_zorb_event*)>;

  // Starts no thread: Start does.
  DeferredScan(uint64_t workers, uint64_t max_queue, uint64_t pause_us, uint64_t rest_us, ScanFn scan);
  ~DeferredScan();
  // Starts the workers: 0, or the errno of the thread that could not be had
  // (logged); then none runs and the queue must not be used.
  int Start();
  DeferredScan(const DeferredScan&) = delete;
  DeferredScan& operator=(const DeferredScan&) = delete;

  // 0 queued (the queue owns the caller's reference); -1 out of memory; -2
  // the file is queued already; -3 the queue is full. The caller keeps its
  // reference on failure.
  int Enqueue(_zorb_event* event);
  _zorb_event* Dequeue();
  // Workers leave their loop at their next check.
  void StopDeferScan();
  bool IsEnable() const { return enable_.load(); }
  uint64_t GetUsecsWhenEmpty() const { return pause_us_; }
  uint64_t GetUsecsAfterScan() const { return rest_us_; }
  // Words 0-4: dropped full, dropped out of memory, dropped duplicates,
  // queue length, sent to scan.
  int GetMetrics(uint64_t words[5]);

 private:
  void worker();
  // Scans one dequeued event (and lets it go) as a watched call; true when
  // it was sent to scan and came back in time.
  bool ScanWatched(_zorb_event* event);
  // Ends the workers and joins them.
  void StopAndJoin();
  void SleepWithEmptyQueue();
  void SleepAfterProcessQueue();
  void Sleep(uint64_t us, bool wake_on_work);

  UniqueQueue<_zorb_event*, std::string, getPath> queue_;
  std::atomic<bool> enable_{true};
  std::mutex queue_mutex_;
  uint64_t workers_, max_queue_, pause_us_, rest_us_;
  uint64_t dropped_full_ = 0, dropped_no_memory_ = 0, dropped_duplicate_ = 0;
  std::atomic<uint64_t> sent_to_scan_{0};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cond_;
  ScanFn scan_;
  std::vector<std::thread> threads_;
};
