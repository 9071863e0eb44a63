// The hour slot's profile as the wall clock moves, set forward and back.
// This program's own time() stands in for the wall clock: the module reads
// the slot through it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "amscan_cache.h"
#include "amscan_config.h"

namespace {

std::atomic<int64_t> wall_offset{0};

}  // namespace

extern "C" time_t time(time_t* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t t = now.tv_sec + wall_offset.load();
  if (out != nullptr) *out = t;
  return t;
}

namespace {

int SlotAt(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_wday * 24 + local.tm_hour;
}

// Moves the wall clock so that it reads `at` now.
void WallAt(time_t at) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  wall_offset = at - now.tv_sec;
}

struct Step {
  const char* name;
  int64_t from_hour_start;  // where the clock is set, from the start of the first reading's hour
};

TEST(AmscanSlotClockTest, EachReadingIsTheProfileOfTheHourTheClockShows) {
  setenv("TZ", "UTC0", 1);
  tzset();
  int32_t slots[amscan::kScheduleSlots];
  for (int i = 0; i < amscan::kScheduleSlots; ++i) slots[i] = 1000 + i;
  AmscanSetSchedule(slots, amscan::kScheduleSlots);
  // Monday 2026-12-14 10:00:00 UTC.
  const time_t hour = 1797242400;
  const Step steps[] = {
      {"half past", 1800},
      {"the slot's last second", 3599},
      {"the slot's end exactly", 3600},
      {"set back into the hour before", -600},
      {"set back to the first hour", 1800},
      {"set back a day", 1800 - 86400},
      {"set back a week to the first hour", 1800},
      {"set forward a week, same hour", 1800 + 7 * 86400},
      {"the hour before a week on", 7 * 86400 - 1},
  };
  for (const Step& s : steps) {
    WallAt(hour + s.from_hour_start);
    const time_t shown = time(nullptr);
    EXPECT_EQ(AmscanProfileInForce(), 1000 + SlotAt(shown)) << s.name;
  }
  wall_offset = 0;
}

}  // namespace
