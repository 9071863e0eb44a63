/*
 * Gives C callers atomic add, increment, decrement, read and set on signed and unsigned 32- and
 * 64-bit counters, each through GCC builtins with sequentially consistent ordering. Add,
 * increment, decrement and read return the value after the operation. Read is an add of zero. Set
 * returns the value it replaced, by exchange for 32-bit counters and by a compare-exchange loop
 * for 64-bit ones.
 */
#include "zorb_atomic.h"

namespace {

template <typename T>
T AddNew(volatile T* counter, T delta) {
  // __atomic_add_fetch returns the sum, so incrementing 5 returns 6.
  return __atomic_add_fetch(counter, delta, __ATOMIC_SEQ_CST);
}

template <typename T>
T Exchange(volatile T* counter, T value) {
  return __atomic_exchange_n(counter, value, __ATOMIC_SEQ_CST);
}

// 64-bit set is a CAS loop: retry with the value the failed CAS saw.
template <typename T>
T CasSet(volatile T* counter, T value) {
  T seen = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
  // On success `seen` holds the value just replaced, which is what the caller gets back.
  while (!__atomic_compare_exchange_n(counter, &seen, value, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return seen;
}

}  // namespace

extern "C" {

int32_t zorb_atomic_add_32(volatile int32_t* c, int32_t d) { return AddNew(c, d); }
int32_t zorb_atomic_increment_32(volatile int32_t* c) { return AddNew<int32_t>(c, 1); }
int32_t zorb_atomic_decrement_32(volatile int32_t* c) { return AddNew<int32_t>(c, -1); }
// A read-modify-write that adds nothing, so the counter must be writable even for a read.
int32_t zorb_atomic_read_32(volatile int32_t* c) { return AddNew<int32_t>(c, 0); }
// Returns the old value, not `v`.
int32_t zorb_atomic_set_32(volatile int32_t* c, int32_t v) { return Exchange(c, v); }

int64_t zorb_atomic_add_64(volatile int64_t* c, int64_t d) { return AddNew(c, d); }
int64_t zorb_atomic_increment_64(volatile int64_t* c) { return AddNew<int64_t>(c, 1); }
int64_t zorb_atomic_decrement_64(volatile int64_t* c) { return AddNew<int64_t>(c, -1); }
int64_t zorb_atomic_read_64(volatile int64_t* c) { return AddNew<int64_t>(c, 0); }
int64_t zorb_atomic_set_64(volatile int64_t* c, int64_t v) { return CasSet(c, v); }

// Unsigned counters use unsigned arithmetic directly so wrap-around is defined.
uint32_t zorb_atomic_add_u32(volatile uint32_t* c, uint32_t d) { return AddNew(c, d); }
uint32_t zorb_atomic_increment_u32(volatile uint32_t* c) { return AddNew<uint32_t>(c, 1u); }
// Adding ~0u (all ones) wraps to one less: 5 gives 4, and 0 gives 0xFFFFFFFF.
uint32_t zorb_atomic_decrement_u32(volatile uint32_t* c) { return AddNew<uint32_t>(c, ~0u); }
uint32_t zorb_atomic_read_u32(volatile uint32_t* c) { return AddNew<uint32_t>(c, 0u); }
uint32_t zorb_atomic_set_u32(volatile uint32_t* c, uint32_t v) { return Exchange(c, v); }

uint64_t zorb_atomic_add_u64(volatile uint64_t* c, uint64_t d) { return AddNew(c, d); }
uint64_t zorb_atomic_increment_u64(volatile uint64_t* c) { return AddNew<uint64_t>(c, 1u); }
uint64_t zorb_atomic_decrement_u64(volatile uint64_t* c) { return AddNew<uint64_t>(c, ~0ull); }
uint64_t zorb_atomic_read_u64(volatile uint64_t* c) { return AddNew<uint64_t>(c, 0u); }
uint64_t zorb_atomic_set_u64(volatile uint64_t* c, uint64_t v) { return CasSet(c, v); }

}  // extern "C"
