#include <gtest/gtest.h>

#include "restart_throttle.h"

namespace {

TEST(RestartThrottleTest, DelayDoublesPerRecentStart) {
  const int want[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(RestartThrottle::DelayMs(n), want[n]) << n;
}

// Starts one second apart: the n-th start sees n-1 earlier ones, and the
// pass after the eighth start sees eight, which ends the watchdog.
TEST(RestartThrottleTest, NinthPassWithinTheWindowIsTooMany) {
  RestartThrottle t;
  uint64_t now = 1700000000;
  for (int start = 0; start < 8; ++start, ++now) {
    EXPECT_EQ(t.RecentStarts(now), start);
    EXPECT_LE(t.RecentStarts(now), RestartThrottle::kMaxRecentStarts);
    t.RecordStart(now);
  }
  EXPECT_EQ(t.RecentStarts(now), 8);
  EXPECT_GT(t.RecentStarts(now), RestartThrottle::kMaxRecentStarts);
}

TEST(RestartThrottleTest, WindowIsStrictlyNewerThan512Seconds) {
  RestartThrottle t;
  const uint64_t now = 1700000000;
  t.RecordStart(now - 512);
  t.RecordStart(now - 511);
  EXPECT_EQ(t.RecentStarts(now), 1);
  EXPECT_EQ(t.RecentStarts(now + 1), 0);
}

TEST(RestartThrottleTest, RingKeepsTheLastEightStarts) {
  RestartThrottle t;
  const uint64_t base = 1700000000;
  for (int i = 0; i < 8; ++i) t.RecordStart(base + i);
  // Ten minutes later one more start: the oldest slot is overwritten, and
  // only the new start is recent.
  t.RecordStart(base + 600);
  EXPECT_EQ(t.RecentStarts(base + 601), 1);
  // The ring now holds base+1 .. base+7 and base+600.
  EXPECT_EQ(t.RecentStarts(base + 7), 8);
}

}  // namespace
