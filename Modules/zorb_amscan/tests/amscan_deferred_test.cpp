// The deferred scan's workers at a host's task limit, and a worker held in
// a read that never returns.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "amscan_deferred.h"
#include "log_capture.h"
#include "task_limit.h"
#include "wait_until.h"
#include "zorb_call_clock.h"
#include "zorb_hung_watch.h"
#include "zorb_scan_records.h"
#include "zorb_work_stop.h"

namespace {

DeferredScan::ScanFn NoScan() {
  return [](_zorb_event*) { return false; };
}

// A queued event for path, as the module queues it: a request copy of its own.
_zorb_event* Queued(const std::string& path) {
  _zorb_event* e = zorb_event_alloc(0);
  zorb_scan_request* request = zorb_event_new_scan_request();
  request->target_path = strdup(path.c_str());
  e->data = request;
  e->data_size = sizeof *request;
  e->data_free = [](void* p) { zorb_event_free_scan_request(static_cast<zorb_scan_request*>(p)); };
  return e;
}

// Files in the queue, not yet taken by a worker (metrics word 3).
uint64_t Waiting(DeferredScan& deferred) {
  uint64_t words[5];
  deferred.GetMetrics(words);
  return words[3];
}

// Room for one worker of three, or for the three but not their keeper: the
// start fails whole, the workers started are stopped and joined (the
// destructor has none left to wait for), and nothing is thrown.
TEST(DeferredScanStart, WorkersThatCannotBeHadFailTheStartWhole) {
  // The watch's sweep starts with its first job and never ends: started
  // under the limit it would take the room and stay in the limited group.
  ZorbHungJob::Register(nullptr, {});
  // Room for one worker; room for the three workers but not their keeper.
  for (int room : {1, 3}) {
    ThisThreadAtTaskLimit limit(room);
    if (!limit.available()) GTEST_SKIP() << "no pids control group here (needs root and the pids controller)";
    DeferredScan deferred(3, 16, 1000, 0, NoScan());
    EXPECT_EQ(deferred.Start(), EAGAIN) << "room for " << room;
    EXPECT_FALSE(deferred.IsEnable()) << "room for " << room;
  }
}

TEST(DeferredScanStart, WorkersStartWhenThreadsCanBeHad) {
  DeferredScan deferred(3, 16, 1000, 0, NoScan());
  EXPECT_EQ(deferred.Start(), 0);
  EXPECT_TRUE(deferred.IsEnable());
}

// A stop gives a worker in its scan a slice to come back: until then its
// scan is not told to stop (an answer coming back in time is kept); a
// worker still in its scan after the slice is left and told to stop its
// file, so the engine leaves it at its next object.
TEST(DeferredScanStop, AScanIsToldToStopOnlyOnceItsWorkerIsLeft) {
  ZorbHungJob::Register(nullptr, {});  // the watch in force: workers are watched
  for (const bool back_in_time : {true, false}) {
    SCOPED_TRACE(back_in_time ? "back within the slice" : "still in its scan after the slice");
    // Shared with the worker, which a stop may leave behind.
    struct Seen {
      std::atomic<bool> scanning{false}, stop_begun{false}, asked_at_stop{false}, recorded{false}, told{false};
    };
    auto seen = std::make_shared<Seen>();
    auto deferred = std::make_unique<DeferredScan>(1, 16, 1000, 0, [seen, back_in_time](_zorb_event*) {
      seen->scanning = true;
      WaitUntil([&] { return seen->stop_begun.load(); });
      seen->asked_at_stop = zorb_work_stop_asked() != 0;
      seen->recorded = true;
      if (!back_in_time) seen->told = WaitUntil([] { return zorb_work_stop_asked() != 0; });
      return true;
    });
    ASSERT_EQ(deferred->Start(), 0);
    ASSERT_EQ(deferred->Enqueue(Queued("/tmp/stop-slice")), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen->scanning.load(); }));
    deferred->StopDeferScan();  // the stop has begun; its slice not yet
    seen->stop_begun = true;
    ASSERT_TRUE(WaitUntil([&] { return seen->recorded.load(); }));
    deferred.reset();  // the stop's slice, then the worker left
    EXPECT_FALSE(seen->asked_at_stop.load()) << "told to stop before its worker was left";
    if (!back_in_time) {
      EXPECT_TRUE(WaitUntil([&] { return seen->told.load(); })) << "a left worker's scan went on";
    }
  }
}

// A scan whose read of "/held/..." is marked on the worker's job and never
// answers until Release() (of all, or of its path); every other file is
// counted as scanned.
class HeldScan {
 public:
  // A worker a stop left may still be on its way out of a held read: its
  // lock and condition must outlive it, or its wake-up meets them freed.
  ~HeldScan() {
    Release();
    WaitUntil([&] { return inside_.load() == 0; });
  }
  DeferredScan::ScanFn Fn() {
    return [this](_zorb_event* e) {
      if (getPath(e).rfind("/held/", 0) == 0) {
        Inside inside(inside_);  // left after the lock is let go
        ZorbCallClockMark read(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr);
        std::unique_lock hold(lock_);
        const std::string path = getPath(e);
        cond_.wait(hold, [&] { return released_ || released_paths_.count(path) != 0; });
        return true;
      }
      ++scanned_;
      return true;
    };
  }
  void Release() {
    {
      std::lock_guard hold(lock_);
      released_ = true;
    }
    cond_.notify_all();
  }
  void Release(const std::string& path) {
    {
      std::lock_guard hold(lock_);
      released_paths_.insert(path);
    }
    cond_.notify_all();
  }
  int scanned() const { return scanned_.load(); }

 private:
  struct Inside {
    explicit Inside(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Inside() { --n_; }
    std::atomic<int>& n_;
  };
  std::atomic<int> inside_{0};
  std::mutex lock_;
  std::condition_variable cond_;
  bool released_ = false;
  std::set<std::string> released_paths_;
  std::atomic<int> scanned_{0};
};

// The one worker is held in a read with the whole process at its task
// limit: the read is given up at the bound, no thread can be had for a
// worker in its place, and the files queued meanwhile wait in the queue,
// none let go; once the limit is lifted a new worker scans them all.
TEST(DeferredScanHeld, FilesWaitInTheQueueUntilAWorkerCanReplaceTheOneGivenUp) {
  const int saved_bound = zorb_hung_watch_bound_seconds();
  zorb_hung_watch_set_bound_seconds(1);
  LogCapture log;
  HeldScan scan;
  {
    DeferredScan deferred(1, 16, 1000, 0, scan.Fn());
    ASSERT_EQ(deferred.Start(), 0);
    {
      ThisProcessAtTaskLimit limit;
      ASSERT_TRUE(limit.available()) << "no pids control group here (needs root and the pids controller)";
      ASSERT_EQ(deferred.Enqueue(Queued("/held/file")), 0);
      // The worker took it.
      ASSERT_TRUE(WaitUntil([&] { return Waiting(deferred) == 0; }));
      for (int i = 0; i < 5; ++i) ASSERT_EQ(deferred.Enqueue(Queued("/local/file" + std::to_string(i))), 0);
      // Given up at the bound; the keeper finds no thread for another.
      EXPECT_TRUE(WaitUntil([&] { return log.Contains("no thread for a worker in place of one given up"); },
                            std::chrono::seconds(10)));
      uint64_t words[5];
      deferred.GetMetrics(words);
      EXPECT_EQ(words[3], 5u) << "the files wait in the queue";
      EXPECT_EQ(words[0] + words[1] + words[2], 0u);
      EXPECT_EQ(scan.scanned(), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return scan.scanned() == 5; }, std::chrono::seconds(10)))
        << scan.scanned() << " of 5 scanned once a thread can be had";
    uint64_t words[5];
    ASSERT_TRUE(WaitUntil([&] {
      deferred.GetMetrics(words);
      return words[4] == 5;
    }));
    EXPECT_EQ(words[3], 0u);
  }
  // The held worker comes back after its deferred scan is gone and ends.
  scan.Release();
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("late answer for /held/file dropped"); }));
  zorb_hung_watch_set_bound_seconds(saved_bound);
}

// A stop with the one worker held in a read and five files queued behind
// it: the stop leaves the worker without waiting for its read, and the five
// files never scanned are counted with the queue's drops, not lost unsaid.
TEST(DeferredScanStop, FilesQueuedBehindAHeldWorkerAreCountedAsDroppedAtTheStop) {
  ZorbHungJob::Register(nullptr, {});  // the watch in force: workers are watched
  LogCapture log;
  HeldScan scan;
  {
    DeferredScan deferred(1, 16, 1000, 0, scan.Fn());
    ASSERT_EQ(deferred.Start(), 0);
    ASSERT_EQ(deferred.Enqueue(Queued("/held/stop-file")), 0);
    ASSERT_TRUE(WaitUntil([&] { return Waiting(deferred) == 0; }));  // the worker took it
    for (int i = 0; i < 5; ++i) ASSERT_EQ(deferred.Enqueue(Queued("/local/stop" + std::to_string(i))), 0);
    deferred.StopDeferScan();
  }
  EXPECT_EQ(scan.scanned(), 0);
  EXPECT_TRUE(log.Contains("deferred scan: stopped with 5 files queued and not scanned: counted as dropped"));
  scan.Release();
}

// Every worker held at once, the watch at its cap of one: the first held
// read takes the only slot, the worker in its place is held too and waits
// for its read (not given up); the files queued meanwhile wait in the
// queue, none let go, and are scanned once the first read comes back and
// frees the slot: the second worker is given up then and replaced.
TEST(DeferredScanHeld, AtTheCapFilesWaitUntilASlotFreesAndTheHeldWorkerIsReplaced) {
  const int saved_bound = zorb_hung_watch_bound_seconds();
  const int saved_cap = zorb_hung_watch_cap();
  zorb_hung_watch_set_bound_seconds(1);
  zorb_hung_watch_set_cap(1);
  LogCapture log;
  HeldScan scan;
  {
    DeferredScan deferred(1, 16, 1000, 0, scan.Fn());
    ASSERT_EQ(deferred.Start(), 0);
    const auto queue_length = [&] {
      uint64_t words[5];
      deferred.GetMetrics(words);
      return words[3];
    };
    ASSERT_EQ(deferred.Enqueue(Queued("/held/first")), 0);
    ASSERT_TRUE(WaitUntil([] { return zorb_hung_watch_full() != 0; }, std::chrono::seconds(10)))
        << "the first held read was never given up";
    ASSERT_EQ(deferred.Enqueue(Queued("/held/second")), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("its worker waits for it"); }, std::chrono::seconds(10)))
        << "the worker in the first one's place never met the cap";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(deferred.Enqueue(Queued("/local/file" + std::to_string(i))), 0);
    EXPECT_EQ(queue_length(), 3u) << "the files wait in the queue";
    EXPECT_EQ(scan.scanned(), 0);
    scan.Release("/held/first");
    EXPECT_TRUE(WaitUntil([&] { return scan.scanned() == 3; }, std::chrono::seconds(10)))
        << scan.scanned() << " of 3 scanned once a slot freed";
    uint64_t words[5];
    deferred.GetMetrics(words);
    EXPECT_EQ(words[0] + words[1] + words[2], 0u) << "none let go";
  }
  scan.Release();
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("late answer for /held/second dropped"); }));
  EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; }));
  zorb_hung_watch_set_cap(saved_cap);
  zorb_hung_watch_set_bound_seconds(saved_bound);
}

}  // namespace
