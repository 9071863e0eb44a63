/*
 * Checks the time helpers against fixed rows and the wall clock: unit conversions that round down
 * (2999999999 ns gives 2 s), adding microseconds to a timespec with the carry into seconds, a
 * nanosecond stamp and an absolute deadline that follow CLOCK_REALTIME, and stat times reduced to
 * whole seconds in nanoseconds.
 */
#include <gtest/gtest.h>

#include "zorb_time.h"

TEST(ZorbTime, ConversionsTable) {
  struct Row {
    uint64_t (*fn)(uint64_t);
    uint64_t in, out;
  } rows[] = {
      {ZORBTimeNsToSec, 2999999999ULL, 2},  {ZORBTimeNsToMs, 2999999ULL, 2},
      {ZORBTimeNsToUs, 2999ULL, 2},         {ZORBTimeSecToMs, 3, 3000},
      {ZORBTimeSecToUs, 3, 3000000},        {ZORBTimeSecToNs, 3, 3000000000ULL},
      {ZORBTimeMsToSec, 2999, 2},           {ZORBTimeMsToUs, 3, 3000},
      {ZORBTimeMsToNs, 3, 3000000},         {ZORBTimeUsToSec, 2999999, 2},
      {ZORBTimeUsToMs, 2999, 2},            {ZORBTimeUsToNs, 3, 3000},
  };
  // All rows share one assertion, so the input is streamed to show which row failed.
  for (const Row& r : rows) EXPECT_EQ(r.fn(r.in), r.out) << r.in;
}

TEST(ZorbTime, AddUsCarriesIntoSeconds) {
  struct Row {
    time_t sec;
    long nsec;
    uint64_t us;
    time_t want_sec;
    long want_nsec;
  } rows[] = {
      {10, 600000000, 1500000, 12, 100000000},  // 1.5 s on top of .6 s
      {10, 500000000, 500000, 11, 0},           // exactly one second: carry, 0 ns
      {10, 0, 999999, 10, 999999000},           // no carry just below the boundary
  };
  for (const Row& r : rows) {
    timespec ts{r.sec, r.nsec};
    // First row: 600000000 ns plus 1500000 us (1500000000 ns) is 2100000000 ns, so two seconds
    // carry and 100000000 ns stay.
    ZORBTimeAddUsToTimespec(ts, r.us);
    EXPECT_EQ(ts.tv_sec, r.want_sec);
    EXPECT_EQ(ts.tv_nsec, r.want_nsec);
  }
}

TEST(ZorbTime, StampAndAbsTimeFollowTheWallClock) {
  timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  uint64_t now = ZORBTimeGetTimeStampNS();
  // The stamp is taken after `before`, so it can be no smaller than that reading turned into
  // nanoseconds.
  EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000000000ULL + before.tv_nsec);

  timespec deadline;
  ZORBTimeUpdateAddAbsTimeWithUs(deadline, 2000000);
  // The deadline is at least two seconds past the earlier reading, and its nanoseconds must stay
  // below one second.
  EXPECT_GE(deadline.tv_sec, before.tv_sec + 2);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
}

TEST(ZorbTime, StatTimesAreWholeSeconds) {
  struct stat st {};
  st.st_atim = {100, 999};
  st.st_mtim = {200, 5};
  st.st_ctim = {300, 0};
  uint64_t a, m, c;
  ZORBTimeStatToNs(st, a, m, c);
  EXPECT_EQ(a, 100000000000ULL);
  EXPECT_EQ(m, 200000000000ULL);
  EXPECT_EQ(c, 300000000000ULL);
}
