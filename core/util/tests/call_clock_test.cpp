// The mark of a plug-in call in progress that the hung-call sweeps read.
#include <gtest/gtest.h>

#include <atomic>

#include "zorb_call_clock.h"

namespace {

TEST(CallClock, MarkSetsTheStartAndClearsItAtTheEnd) {
  std::atomic<int64_t> clock{0};
  const int64_t before = zorb_monotonic_us();
  {
    ZorbCallClockMark mark(&clock);
    EXPECT_GE(clock.load(), before);
  }
  EXPECT_EQ(clock.load(), 0);
}

TEST(CallClock, NestedMarkKeepsTheOuterStart) {
  std::atomic<int64_t> clock{0};
  ZorbCallClockMark outer(&clock);
  const int64_t start = clock.load();
  ASSERT_NE(start, 0);
  // Whatever the clock reads now, the inner mark neither moves the start
  // nor clears it when it ends.
  {
    ZorbCallClockMark inner(&clock);
    EXPECT_EQ(clock.load(), start);
  }
  EXPECT_EQ(clock.load(), start);
}

TEST(CallClock, NoClockMarksNothing) {
  ZorbCallClockMark mark(nullptr);
  SUCCEED();
}

TEST(CallClock, MonotonicNeverGoesBack) {
  const int64_t first = zorb_monotonic_us();
  EXPECT_GT(first, 0);
  EXPECT_GE(zorb_monotonic_us(), first);
}

}  // namespace
