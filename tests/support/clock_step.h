// Test helper: this host's real-time clock set back (root only) for a
// scope, and put back on its own course at the end (where it would have
// been, by the monotonic clock, or a little past it when asked); or stepped
// by an exact amount.
#pragma once

#include <sys/timex.h>
#include <time.h>

#include <cstdint>

inline int64_t ClockNs(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

// False when the clock cannot be set here (errno tells why).
inline bool SetRealClockNs(int64_t ns) {
  const struct timespec ts {
    static_cast<time_t>(ns / 1000000000ll), static_cast<long>(ns % 1000000000ll)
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
  // Puts it where it would have been now, and past_ns further.
  void Forward(int64_t past_ns = 0) {
    if (ok_) SetRealClockNs(real_ns_ + (ClockNs(CLOCK_MONOTONIC) - monotonic_ns_) + past_ns);
    ok_ = false;
  }

 private:
  ClockSetBack(int64_t ns, bool absolute)
      : real_ns_(ClockNs(CLOCK_REALTIME)), monotonic_ns_(ClockNs(CLOCK_MONOTONIC)) {
    ok_ = SetRealClockNs(absolute ? ns : real_ns_ + (ClockNs(CLOCK_MONOTONIC) - monotonic_ns_) - ns);
  }

  const int64_t real_ns_, monotonic_ns_;  // read together
  bool ok_ = false;
};

// Steps it by delta_us exactly, as NTP's step does (ADJ_SETOFFSET): its
// offset from the monotonic clock moves by that much and no more, so two
// opposite steps leave the offset as it was. False when it cannot be set.
inline bool StepRealClockUs(int64_t delta_us) {
  struct timex tx {};
  tx.modes = ADJ_SETOFFSET;
  tx.time.tv_sec = static_cast<time_t>(delta_us >= 0 ? delta_us / 1000000 : -((999999 - delta_us) / 1000000));
  tx.time.tv_usec = static_cast<suseconds_t>(delta_us - static_cast<int64_t>(tx.time.tv_sec) * 1000000);
  return clock_adjtime(CLOCK_REALTIME, &tx) >= 0;
}
