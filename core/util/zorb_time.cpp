/*
 * Conversions between seconds, milliseconds, microseconds and nanoseconds by plain multiply or
 * divide (division truncates), wall-clock reads, and real-time deadlines built as timespecs.
 */
#include "zorb_time.h"

namespace {
constexpr uint64_t kNsPerSec = 1000000000ULL;
}

uint64_t ZORBTimeGetTimeStampNS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds since the Unix epoch on the wall clock, so it jumps when the system time is set.
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ZORBTimeNsToSec(uint64_t ns) { return ns / 1000000000ULL; }
uint64_t ZORBTimeNsToMs(uint64_t ns) { return ns / 1000000ULL; }
uint64_t ZORBTimeNsToUs(uint64_t ns) { return ns / 1000ULL; }
uint64_t ZORBTimeSecToMs(uint64_t sec) { return sec * 1000ULL; }
uint64_t ZORBTimeSecToUs(uint64_t sec) { return sec * 1000000ULL; }
uint64_t ZORBTimeSecToNs(uint64_t sec) { return sec * 1000000000ULL; }
uint64_t ZORBTimeMsToSec(uint64_t ms) { return ms / 1000ULL; }
uint64_t ZORBTimeMsToUs(uint64_t ms) { return ms * 1000ULL; }
uint64_t ZORBTimeMsToNs(uint64_t ms) { return ms * 1000000ULL; }
uint64_t ZORBTimeUsToSec(uint64_t us) { return us / 1000000ULL; }
uint64_t ZORBTimeUsToMs(uint64_t us) { return us / 1000ULL; }
uint64_t ZORBTimeUsToNs(uint64_t us) { return us * 1000ULL; }

// Only the whole-second fields are used, so any sub-second part of each time is dropped.
void ZORBTimeStatToNs(const struct stat& st, uint64_t& atime, uint64_t& mtime, uint64_t& ctime) {
  atime = ZORBTimeSecToNs(static_cast<uint64_t>(st.st_atime));
  mtime = ZORBTimeSecToNs(static_cast<uint64_t>(st.st_mtime));
  ctime = ZORBTimeSecToNs(static_cast<uint64_t>(st.st_ctime));
}

void ZORBTimeAddUsToTimespec(struct timespec& ts, uint64_t us) {
  ts.tv_sec += static_cast<time_t>(us / 1000000ULL);
  ts.tv_nsec += static_cast<long>((us % 1000000ULL) * 1000ULL);
  // Assumes tv_nsec starts below one second, so one carry is enough: 900000000 ns plus 250000 us
  // gives 1150000000, which becomes 150000000 with tv_sec raised by one.
  if (ts.tv_nsec >= static_cast<long>(kNsPerSec)) {
    ts.tv_nsec %= static_cast<long>(kNsPerSec);
    ts.tv_sec += 1;
  }
}

// An absolute deadline on the real-time clock, now plus us.
void ZORBTimeUpdateAddAbsTimeWithUs(struct timespec& ts, uint64_t us) {
  clock_gettime(CLOCK_REALTIME, &ts);
  ZORBTimeAddUsToTimespec(ts, us);
}
