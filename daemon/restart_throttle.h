// The watchdog's memory of recent worker starts: a ring of the last 8 start
// times (seconds). A start that follows n earlier starts within 512 seconds
// waits 1000 << (n - 1) ms; more than 7 such starts end the watchdog.
#pragma once

#include <stdint.h>

class RestartThrottle {
 public:
  static constexpr int kSlots = 8;
  static constexpr int kWindowSeconds = 512;
  static constexpr int kMaxRecentStarts = 7;

  // Earlier starts recorded after now - 512.
  int RecentStarts(uint64_t now) const;
  // 0 for n == 0, else 1000 << (n - 1); n is 0..7.
  static int DelayMs(int recent_starts);
  void RecordStart(uint64_t now);

 private:
  uint64_t m_starts[kSlots] = {};
  int m_index = 0;
};
