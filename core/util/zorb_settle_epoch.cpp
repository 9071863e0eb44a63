// This host's real-time clock set (an NTP step, a leap second, an
// operator's date, a resume from suspend), told to the caches keyed by file
// times as a new settle epoch. Two things tell a set:
// - The kernel: a timer armed with TFD_TIMER_CANCEL_ON_SET is cancelled at
//   every set, also one put right again before anyone looked, and its read
//   tells it however long after. A watcher thread blocks in that read and
//   moves the epoch when it returns.
// - The clocks: the real-time clock's offset from the monotonic one changes
//   at a set only (slewing moves both alike). Each look compares it with the
//   offset the epoch in force was taken at, so a set still in force is seen
//   at once, before the watcher runs.
// A look is two atomic loads and three reads of the coarse clocks, which
// the vDSO serves whatever the clock source (the three cost less than one
// fine read); the lock and a system call only once a set was seen, and
// where no watch runs.
#include "zorb_settle_epoch.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zorb_file_settle.h"
#include "zorb_log.h"
#include "zorb_thread_start.h"

namespace {

constexpr int64_t kSecondNs = 1000000000;

// The offset the epoch in force was taken at; none while no watch runs
// (every look takes the lock and starts one), unknown after a set the
// watcher told while the clocks could not be read exactly (the next look
// reads it).
constexpr int64_t kNoWatch = INT64_MIN;
constexpr int64_t kOffsetUnknown = INT64_MIN + 1;

// Readings tried before a look settles for an epoch of its own.
constexpr int kReadingsAtMost = 8;

// Trivially destructible, never torn down: the watcher may wake while the
// process exits.
std::atomic<uint64_t> clock_epoch{0};
std::atomic<int64_t> clock_offset{kNoWatch};
std::mutex clock_lock;  // held by whoever moves either, and for what follows
int clock_timer = -1;   // the watcher's timer
bool clock_looked = false;
bool told_no_watch = false;

int64_t SignedNs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec; }

struct Reading {
  bool exact = false;
  int64_t offset = 0;
  int64_t real_ns = 0;
};

// The coarse clocks, which the kernel updates together from one record at
// each tick and at each set: monotonic, real-time, monotonic again. Where
// both monotonic reads are one, the real-time read shows the same moment and
// the difference is the offset then, to the nanosecond.
Reading ReadClocks() {
  struct timespec first {}, real {}, last {};
  Reading r;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &first) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &real) != 0 ||
      clock_gettime(CLOCK_MONOTONIC_COARSE, &last) != 0)
    return r;
  r.exact = SignedNs(first) == SignedNs(last);
  r.real_ns = SignedNs(real);
  r.offset = r.real_ns - SignedNs(first);
  return r;
}

bool ReadExactly(Reading* r) {
  for (int i = 0; i < kReadingsAtMost; ++i)
    if ((*r = ReadClocks()).exact) return true;
  return false;
}

// Under clock_lock: a new epoch, taken at `offset`. The epoch first: a look
// that reads the new offset reads the new epoch.
void MoveEpoch(int64_t offset) {
  clock_epoch.fetch_add(1, std::memory_order_acq_rel);
  clock_offset.store(offset, std::memory_order_release);
}

// Blocks in the timer's read until a set cancels it; each read that tells
// one arms it for the next. Ends only when the timer is lost (its
// descriptor closed by another): the next look arms a new one.
void WatchClock(int timer) noexcept {
  try {
    for (;;) {
      uint64_t expired = 0;
      const ssize_t n = read(timer, &expired, sizeof expired);
      const int error = n < 0 ? errno : 0;
      if (error == EINTR) continue;
      const bool told = n == static_cast<ssize_t>(sizeof expired) || error == ECANCELED;
      {
        std::lock_guard<std::mutex> hold(clock_lock);
        if (told) {
          Reading now;
          MoveEpoch(ReadExactly(&now) ? now.offset : kOffsetUnknown);
        } else {
          clock_timer = -1;  // not closed: the number may be another's by now
          clock_offset.store(kNoWatch, std::memory_order_release);
        }
      }
      if (!told) {
        ZORB_LOG(3, "this host's clock's watch ended (%s): it is armed again at the next look", strerror(error));
        return;
      }
      ZORB_LOG(3, "this host's clock was set: what it settled is dropped");
    }
  } catch (...) {
  }
}

// A child made by fork() shares the parent's timer, and a read there would
// take a set away from the parent: the child closes it unread and arms its
// own at its next look (no watcher runs there).
void LeaveWatchInChild() {
  if (clock_timer >= 0) close(clock_timer);
  clock_timer = -1;
  clock_offset.store(kNoWatch, std::memory_order_relaxed);
  clock_lock.unlock();
}

// Under clock_lock: arms a timer and starts its watcher; 0, or why not.
int StartWatch() {
  static const bool forks_handled = [] {
    return pthread_atfork([] { clock_lock.lock(); }, [] { clock_lock.unlock(); }, LeaveWatchInChild) == 0;
  }();
  if (!forks_handled) return ENOMEM;
  const int timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  if (timer < 0) return errno;
  struct itimerspec never {};
  never.it_value.tv_sec = static_cast<time_t>(INT64_MAX / kSecondNs);  // beyond any clock
  std::thread watcher;
  int failed = timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0 ? errno : 0;
  if (failed == 0) failed = ZorbStartThread(&watcher, WatchClock, timer);
  if (failed != 0) {
    close(timer);
    return failed;
  }
  pthread_setname_np(watcher.native_handle(), "clock-set-watch");
  watcher.detach();  // never waited for: blocked in the kernel, it holds up no exit
  clock_timer = timer;
  // Armed after earlier looks (none could be had then, or in a child of
  // fork()), it tells nothing of the time between: the epoch moves. The
  // offset read after arming: a set between is told by the timer.
  Reading now;
  const int64_t offset = ReadExactly(&now) ? now.offset : kOffsetUnknown;
  if (clock_looked)
    MoveEpoch(offset);
  else
    clock_offset.store(offset, std::memory_order_release);
  return 0;
}

// A look whose reading did not match the epoch in force: starts the watch
// where none runs, else moves the epoch when the offset changed. False when
// no watch can be had.
bool CatchUp() {
  int no_watch = 0;
  bool moved = false, tell_no_watch = false;
  {
    std::lock_guard<std::mutex> hold(clock_lock);
    if (clock_timer < 0) {
      no_watch = StartWatch();
      clock_looked = true;
      tell_no_watch = no_watch != 0 && !told_no_watch;
      told_no_watch = no_watch != 0;
    } else {
      const int64_t offset = clock_offset.load(std::memory_order_relaxed);
      Reading now;
      if (ReadExactly(&now) && now.offset != offset) {
        if (offset == kOffsetUnknown) {
          clock_offset.store(now.offset, std::memory_order_release);  // its set was told already
        } else {
          MoveEpoch(now.offset);
          moved = true;
        }
      }
    }
  }
  if (moved) ZORB_LOG(3, "this host's clock was set: what it settled is dropped");
  if (tell_no_watch)
    ZORB_LOG(3, "this host's clock cannot be watched for a set (%s): nothing settled is kept", strerror(no_watch));
  return no_watch == 0;
}

int64_t CoarseNowNs() {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) clock_gettime(CLOCK_REALTIME, &now);
  return SignedNs(now);
}

// An epoch of this look's own, so nothing it settles is kept: where no
// watch can be had (it is tried again at the next look), or the clocks
// could not be read exactly.
uint64_t OwnEpoch(uint64_t* real_ns) {
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> hold(clock_lock);
    epoch = clock_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  *real_ns = static_cast<uint64_t>(CoarseNowNs());
  return epoch;
}

}  // namespace

uint64_t ZorbSettleEpochAndClock(uint64_t* real_ns) {
  for (int reading = 0; reading < kReadingsAtMost; ++reading) {
    // The offset before the epoch: one moved with its epoch.
    const int64_t offset = clock_offset.load(std::memory_order_acquire);
    const uint64_t epoch = clock_epoch.load(std::memory_order_acquire);
    const Reading now = ReadClocks();
    if (!now.exact) continue;  // a tick between the reads
    if (now.offset == offset) {
      *real_ns = static_cast<uint64_t>(now.real_ns);
      return epoch;
    }
    if (!CatchUp()) break;
  }
  return OwnEpoch(real_ns);
}

uint64_t ZorbSettleEpoch() {
  uint64_t real_ns;
  return ZorbSettleEpochAndClock(&real_ns);
}
