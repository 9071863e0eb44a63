// The core's own: the settle epoch with the coarse real-time clock read
// after it, in one look (ZorbSettleClock's start).
#pragma once

#include <stdint.h>

// ZorbSettleEpoch(), and in *real_ns the coarse real-time clock read after
// it (what a file written from then on is stamped with at the least, as
// long as the epoch is that one).
uint64_t ZorbSettleEpochAndClock(uint64_t* real_ns);
