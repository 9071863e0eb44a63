// Elapsed-time measurement over one or more intervals on the monotonic clock,
// and ScopeTimer, which measures one scope and logs it.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

#define ZORB_PROFILING_NAME_SIZE 32

// One measurement. total_nsec stays below 1,000,000,000; name is always
// NUL-terminated within the field. Owned by the caller (stack or member).
typedef struct zorb_profiling_record {
  int32_t count;          // intervals measured
  struct timespec start;  // last start
  struct timespec stop;   // last stop
  int64_t total_sec;
  int64_t total_nsec;
  char name[ZORB_PROFILING_NAME_SIZE];
} zorb_profiling_record;

// Zeroes the record and copies name (NULL = empty), cut to fit with its NUL.
void profilingInit(zorb_profiling_record* rec, const char* name);
void profilingTimeStart(zorb_profiling_record* rec);
void profilingTimeStop(zorb_profiling_record* rec);
// Adds stop - start to the totals and counts one interval.
void profilingTimeDiff(zorb_profiling_record* rec);
// Adds a delta (nanoseconds below 1,000,000,000) to the totals; counts nothing.
void profileTimeAdd(zorb_profiling_record* rec, struct timespec delta);
int64_t profilingGetEscapedTimeNS(const zorb_profiling_record* rec);
double profilingGetEscapedTimeMS(const zorb_profiling_record* rec);
// Elapsed time divided by count; 0.0 when nothing was measured.
double profilingGetAverageTimeNS(const zorb_profiling_record* rec);
double profilingGetAverageTimeMS(const zorb_profiling_record* rec);

#ifdef __cplusplus
}

static_assert(offsetof(zorb_profiling_record, count) == 0);
static_assert(offsetof(zorb_profiling_record, start) == 8);
static_assert(offsetof(zorb_profiling_record, stop) == 24);
static_assert(offsetof(zorb_profiling_record, total_sec) == 40);
static_assert(offsetof(zorb_profiling_record, total_nsec) == 48);
static_assert(offsetof(zorb_profiling_record, name) == 56);
static_assert(sizeof(zorb_profiling_record) == 88);

// Measures the scope it lives in and logs "[PROFILING] <name> used <ns> ns,
// <ms> ms" at level 5 when it ends. Does nothing unless ScopeTimerEnabled was
// set when it was constructed.
class ScopeTimer {
 public:
  // Process-wide switch, false at start; read without locking.
  static bool ScopeTimerEnabled;

  ScopeTimer();
  explicit ScopeTimer(const char* name);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  zorb_profiling_record rec_;
  bool active_;
};
#endif
