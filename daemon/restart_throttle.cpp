/*
 * Keeps start times in a fixed ring and counts those inside the 512-second window; DelayMs doubles
 * with each recent start, e.g. 3 gives 4000 ms.
 */
#include "restart_throttle.h"

int RestartThrottle::RecentStarts(uint64_t now) const {
  const int64_t since = static_cast<int64_t>(now) - kWindowSeconds;
  int n = 0;
  for (uint64_t t : m_starts)
    if (static_cast<int64_t>(t) > since) ++n;
  return n;
}

int RestartThrottle::DelayMs(int recent_starts) {
  if (recent_starts < 1) return 0;
  return 1000 << (recent_starts - 1);
}

void RestartThrottle::RecordStart(uint64_t now) {
  m_starts[m_index] = now;
  m_index = (m_index + 1) % kSlots;
}
