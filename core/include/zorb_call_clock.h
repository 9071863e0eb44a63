// The clock a sweep reads to tell a plug-in call that never returns (a read
// of a hung network or FUSE mount) from one that is merely slow: the
// monotonic microseconds since a call on the file is in progress, 0 between
// calls.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

// CLOCK_MONOTONIC now, in microseconds: never steps with the wall clock.
inline int64_t zorb_monotonic_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Marks a call as in progress on *clock for its scope. Nested calls keep the
// outer one's start (only the mark that set the clock clears it), so a file
// whose outer call hangs is measured from that call's start. A NULL clock
// marks nothing.
class ZorbCallClockMark {
 public:
  explicit ZorbCallClockMark(std::atomic<int64_t>* clock) {
    if (clock == nullptr) return;
    int64_t idle = 0;
    if (clock->compare_exchange_strong(idle, zorb_monotonic_us())) clock_ = clock;
  }
  ~ZorbCallClockMark() {
    if (clock_ != nullptr) clock_->store(0);
  }
  ZorbCallClockMark(const ZorbCallClockMark&) = delete;
  ZorbCallClockMark& operator=(const ZorbCallClockMark&) = delete;

 private:
  std::atomic<int64_t>* clock_ = nullptr;
};
