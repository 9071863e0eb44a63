// Wall-clock time stamps and unit conversions. Times are unsigned 64-bit
// counts whose unit is in the function name.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

// CLOCK_REALTIME now, in nanoseconds since the epoch.
uint64_t ZORBTimeGetTimeStampNS();

uint64_t ZORBTimeNsToSec(uint64_t ns);
uint64_t ZORBTimeNsToMs(uint64_t ns);
uint64_t ZORBTimeNsToUs(uint64_t ns);
uint64_t ZORBTimeSecToMs(uint64_t sec);
uint64_t ZORBTimeSecToUs(uint64_t sec);
uint64_t ZORBTimeSecToNs(uint64_t sec);
uint64_t ZORBTimeMsToSec(uint64_t ms);
uint64_t ZORBTimeMsToUs(uint64_t ms);
uint64_t ZORBTimeMsToNs(uint64_t ms);
uint64_t ZORBTimeUsToSec(uint64_t us);
uint64_t ZORBTimeUsToMs(uint64_t us);
uint64_t ZORBTimeUsToNs(uint64_t us);

// The access, modification and change times of a stat record in nanoseconds
// (whole seconds only).
void ZORBTimeStatToNs(const struct stat& st, uint64_t& atime, uint64_t& mtime, uint64_t& ctime);

// Sets ts to CLOCK_REALTIME now plus us microseconds, normalised; used for
// absolute time-outs of condition waits.
void ZORBTimeUpdateAddAbsTimeWithUs(struct timespec& ts, uint64_t us);

// Adds us microseconds to ts, normalising the nanoseconds (split out so the
// carry can be checked without depending on the clock).
void ZORBTimeAddUsToTimespec(struct timespec& ts, uint64_t us);
