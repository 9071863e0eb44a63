// Test helper: this host's real-time clock set back (root only) for a
// scope, and put forward again by as much at its end, so the clock ends
// where it would have been.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t RealClockNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

// Moves the real-time clock by delta_ns (negative: back); false when it
// cannot be set here (errno tells why).
inline bool StepRealClock(int64_t delta_ns) {
  const int64_t to = RealClockNs() + delta_ns;
  const struct timespec ts {
    static_cast<time_t>(to / 1000000000ll), static_cast<long>(to % 1000000000ll)
  };
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

class ClockSetBack {
 public:
  ClockSetBack(const ClockSetBack&) = delete;
  ClockSetBack& operator=(const ClockSetBack&) = delete;
  ~ClockSetBack() { Forward(); }

  // Back by back_ns.
  static ClockSetBack By(int64_t back_ns) { return ClockSetBack(back_ns, false); }
  // Back to the real time to_ns, exactly: the coarse clock file times are
  // taken from reads to_ns until its next tick.
  static ClockSetBack To(int64_t to_ns) { return ClockSetBack(to_ns, true); }

  bool ok() const { return ok_; }
  // Puts it forward again now, by as much as it went back.
  void Forward() {
    if (ok_) StepRealClock(back_ns_);
    ok_ = false;
  }

 private:
  ClockSetBack(int64_t ns, bool absolute) {
    if (!absolute) {
      back_ns_ = ns;
      ok_ = StepRealClock(-ns);
      return;
    }
    const struct timespec ts {
      static_cast<time_t>(ns / 1000000000ll), static_cast<long>(ns % 1000000000ll)
    };
    back_ns_ = RealClockNs() - ns;
    ok_ = clock_settime(CLOCK_REALTIME, &ts) == 0;
  }

  int64_t back_ns_ = 0;
  bool ok_ = false;
};
