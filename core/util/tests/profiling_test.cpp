/*
 * Tests the profiling record arithmetic and the scope timer's logging. Interval fixes the start
 * and stop times. profilingTimeDiff then adds stop minus start to the total, normalises
 * nanoseconds into seconds and counts the interval. profileTimeAdd adds to the total without
 * counting. The ScopeTimer test switches a shared static flag and captures the lines the timer
 * logs.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "zorb_log.h"
#include "zorb_profiling.h"

namespace {

zorb_profiling_record Interval(time_t s0, long ns0, time_t s1, long ns1) {
  zorb_profiling_record rec;
  profilingInit(&rec, "t");
  rec.start = {s0, ns0};
  rec.stop = {s1, ns1};
  return rec;
}

}  // namespace

TEST(Profiling, IntervalBorrowsAcrossTheSecond) {
  // 7.1 s minus 5.9 s borrows a second, leaving 1 s and 200000000 ns.
  zorb_profiling_record rec = Interval(5, 900000000, 7, 100000000);
  profilingTimeDiff(&rec);
  EXPECT_EQ(rec.total_sec, 1);
  EXPECT_EQ(rec.total_nsec, 200000000);
  EXPECT_EQ(rec.count, 1);
  EXPECT_EQ(profilingGetEscapedTimeNS(&rec), 1200000000);
  EXPECT_DOUBLE_EQ(profilingGetEscapedTimeMS(&rec), 1200.0);
}

TEST(Profiling, TwoIntervalsCarryAndAverage) {
  zorb_profiling_record rec = Interval(10, 100000000, 10, 700000000);
  profilingTimeDiff(&rec);
  // Two 0.6 s intervals make 1.2 s, carried to 1 s and 200000000 ns, and averaged over a count of
  // 2 to 600 ms.
  profilingTimeDiff(&rec);
  EXPECT_EQ(rec.total_sec, 1);
  EXPECT_EQ(rec.total_nsec, 200000000);
  EXPECT_DOUBLE_EQ(profilingGetAverageTimeNS(&rec), 600000000.0);
  EXPECT_DOUBLE_EQ(profilingGetAverageTimeMS(&rec), 600.0);

  // 1.2 s plus 2.8 s fills the nanoseconds to a whole second, which carries into 4 s.
  profileTimeAdd(&rec, timespec{2, 800000000});  // carries again, counts nothing
  EXPECT_EQ(rec.total_sec, 4);
  EXPECT_EQ(rec.total_nsec, 0);
  EXPECT_EQ(rec.count, 2);
}

TEST(Profiling, EmptyRecordAndLongName) {
  zorb_profiling_record rec;
  // The record is filled with nonzero bytes, so every zero checked below must come from
  // profilingInit.
  memset(&rec, 0x5a, sizeof rec);
  profilingInit(&rec, "a-name-that-is-clearly-longer-than-thirty-one-characters");
  EXPECT_EQ(rec.count, 0);
  EXPECT_EQ(profilingGetEscapedTimeNS(&rec), 0);
  EXPECT_EQ(profilingGetAverageTimeNS(&rec), 0.0);
  EXPECT_EQ(profilingGetAverageTimeMS(&rec), 0.0);
  // Only the first 31 characters of the name are kept.
  EXPECT_EQ(std::string(rec.name), std::string("a-name-that-is-clearly-longer-than").substr(0, 31));

  profilingInit(&rec, nullptr);
  EXPECT_STREQ(rec.name, "");
}

TEST(Profiling, RealClockMeasuresForward) {
  zorb_profiling_record rec;
  profilingInit(&rec, "real");
  profilingTimeStart(&rec);
  g_usleep(2000);
  profilingTimeStop(&rec);
  profilingTimeDiff(&rec);
  EXPECT_GE(profilingGetEscapedTimeNS(&rec), 2000000);
  EXPECT_LT(rec.total_nsec, 1000000000);
}

TEST(ScopeTimer, LogsOnlyWhenEnabled) {
  std::vector<std::string> lines;
  {
    // Bit 5 is added to the log mask so that level-5 lines are captured.
    LogCapture log(zorb_log_mask | 1u << 5);

    { ScopeTimer off("disabled"); }
    EXPECT_TRUE(log.Lines().empty());

    ScopeTimer::ScopeTimerEnabled = true;
    { ScopeTimer on("scan-one-file"); }
    { ScopeTimer unnamed; }
    // The flag is static, so it is reset for later tests.
    ScopeTimer::ScopeTimerEnabled = false;
    lines = log.Lines();
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[wox_am/5] | [PROFILING] scan-one-file used ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" ns, "), std::string::npos);
  EXPECT_NE(lines[0].find(" ms | "), std::string::npos);
  // An unnamed timer logs an empty name, which leaves two spaces before "used".
  EXPECT_EQ(lines[1].rfind("[wox_am/5] | [PROFILING]  used ", 0), 0u) << lines[1];
}
