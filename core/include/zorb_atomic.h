// Lock-free counters shared between the threads of the daemon.
//
// Every function works on a volatile 32- or 64-bit counter and is a full
// barrier. add, increment, decrement and read return the value after the
// operation; set returns the value held before it. Read is an add of 0, so it
// is a read-modify-write too. The unsigned forms wrap modulo 2^32 / 2^64
// (decrementing an unsigned 0 gives the all-ones value).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t zorb_atomic_add_32(volatile int32_t* counter, int32_t delta);
int32_t zorb_atomic_increment_32(volatile int32_t* counter);
int32_t zorb_atomic_decrement_32(volatile int32_t* counter);
int32_t zorb_atomic_read_32(volatile int32_t* counter);
int32_t zorb_atomic_set_32(volatile int32_t* counter, int32_t value);

int64_t zorb_atomic_add_64(volatile int64_t* counter, int64_t delta);
int64_t zorb_atomic_increment_64(volatile int64_t* counter);
int64_t zorb_atomic_decrement_64(volatile int64_t* counter);
int64_t zorb_atomic_read_64(volatile int64_t* counter);
int64_t zorb_atomic_set_64(volatile int64_t* counter, int64_t value);

uint32_t zorb_atomic_add_u32(volatile uint32_t* counter, uint32_t delta);
uint32_t zorb_atomic_increment_u32(volatile uint32_t* counter);
uint32_t zorb_atomic_decrement_u32(volatile uint32_t* counter);
uint32_t zorb_atomic_read_u32(volatile uint32_t* counter);
uint32_t zorb_atomic_set_u32(volatile uint32_t* counter, uint32_t value);

uint64_t zorb_atomic_add_u64(volatile uint64_t* counter, uint64_t delta);
uint64_t zorb_atomic_increment_u64(volatile uint64_t* counter);
uint64_t zorb_atomic_decrement_u64(volatile uint64_t* counter);
uint64_t zorb_atomic_read_u64(volatile uint64_t* counter);
uint64_t zorb_atomic_set_u64(volatile uint64_t* counter, uint64_t value);

#ifdef __cplusplus
}
#endif
