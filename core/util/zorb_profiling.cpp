/*
 * Accumulates elapsed monotonic time in a named record: start and stop stamp it, and diff adds
 * stop minus start to seconds-and-nanoseconds totals and counts one sample. Add folds in an
 * outside delta without counting one. The getters turn the totals into nanoseconds, milliseconds
 * or per-sample averages.
 */
#include "zorb_profiling.h"

#include <string.h>

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;

void AddToTotals(zorb_profiling_record* rec, int64_t sec, int64_t nsec) {
  rec->total_sec += sec;
  rec->total_nsec += nsec;
  // Carries a whole second out of the nanoseconds, e.g. 800000000 plus 300000000 becomes one more
  // second and 100000000.
  if (rec->total_nsec > kNsPerSec - 1) {
    rec->total_sec += 1;
    rec->total_nsec -= kNsPerSec;
  }
}

}  // namespace

extern "C" {

void profilingInit(zorb_profiling_record* rec, const char* name) {
  memset(rec, 0, sizeof(*rec));
  if (name != nullptr) {
    strncpy(rec->name, name, sizeof(rec->name) - 1);
  }
}

void profilingTimeStart(zorb_profiling_record* rec) { clock_gettime(CLOCK_MONOTONIC, &rec->start); }

void profilingTimeStop(zorb_profiling_record* rec) { clock_gettime(CLOCK_MONOTONIC, &rec->stop); }

void profilingTimeDiff(zorb_profiling_record* rec) {
  int64_t sec = rec->stop.tv_sec - rec->start.tv_sec;
  int64_t nsec = rec->stop.tv_nsec - rec->start.tv_nsec;
  // Borrows a second: start 1.9 s and stop 2.1 s give 1 s and -800000000 ns, which become 0 s and
  // 200000000 ns.
  if (rec->stop.tv_nsec < rec->start.tv_nsec) {
    sec -= 1;
    nsec += kNsPerSec;
  }
  AddToTotals(rec, sec, nsec);
  rec->count += 1;
}

void profileTimeAdd(zorb_profiling_record* rec, struct timespec delta) {
  AddToTotals(rec, delta.tv_sec, delta.tv_nsec);
}

int64_t profilingGetEscapedTimeNS(const zorb_profiling_record* rec) {
  return rec->total_sec * kNsPerSec + rec->total_nsec;
}

double profilingGetEscapedTimeMS(const zorb_profiling_record* rec) {
  return static_cast<double>(profilingGetEscapedTimeNS(rec)) / 1000000.0;
}

double profilingGetAverageTimeNS(const zorb_profiling_record* rec) {
  // With no samples this returns 0 rather than dividing by zero.
  if (rec->count == 0) return 0.0;
  return static_cast<double>(profilingGetEscapedTimeNS(rec)) / rec->count;
}

double profilingGetAverageTimeMS(const zorb_profiling_record* rec) {
  if (rec->count == 0) return 0.0;
  return profilingGetEscapedTimeMS(rec) / rec->count;
}

}  // extern "C"
