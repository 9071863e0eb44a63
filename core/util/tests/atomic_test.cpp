/*
 * Checks the zorb_atomic counter operations for signed and unsigned 32- and 64-bit values against
 * tables of rows. Each row gives a start value, an operation, the value it must return and what
 * the counter must hold afterwards. The rows show that add, increment and decrement return the new
 * value, set returns the previous one, and counters wrap at their limits. A threaded test then
 * checks that concurrent updates lose nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "zorb_atomic.h"

namespace {

// One row: start value, operation, what it returns, what the counter holds.
template <typename T>
struct Row {
  const char* what;
  T start;
  // Captureless lambdas convert to this plain function pointer, which is how add and set pass
  // their second argument.
  T (*op)(volatile T*);
  T returned;
  T after;
};

template <typename T>
void RunTable(const std::vector<Row<T>>& rows) {
  for (const Row<T>& r : rows) {
    // Each row gets a fresh counter, so no row depends on an earlier one.
    volatile T counter = r.start;
    EXPECT_EQ(r.op(&counter), r.returned) << r.what;
    EXPECT_EQ(counter, r.after) << r.what;
  }
}

}  // namespace

TEST(ZorbAtomic, Signed32) {
  RunTable<int32_t>({
      {"add", 5, [](volatile int32_t* c) { return zorb_atomic_add_32(c, -7); }, -2, -2},
      {"increment", 41, zorb_atomic_increment_32, 42, 42},
      {"decrement", 0, zorb_atomic_decrement_32, -1, -1},
      {"read", 17, zorb_atomic_read_32, 17, 17},
      {"set returns previous", 9, [](volatile int32_t* c) { return zorb_atomic_set_32(c, 3); }, 9, 3},
      {"increment wraps", INT32_MAX, zorb_atomic_increment_32, INT32_MIN, INT32_MIN},
  });
}

TEST(ZorbAtomic, Signed64) {
  RunTable<int64_t>({
      {"add", 1LL << 40, [](volatile int64_t* c) { return zorb_atomic_add_64(c, 1LL << 40); },
       1LL << 41, 1LL << 41},
      {"increment", -1, zorb_atomic_increment_64, 0, 0},
      {"decrement", 0, zorb_atomic_decrement_64, -1, -1},
      {"read", INT64_MIN, zorb_atomic_read_64, INT64_MIN, INT64_MIN},
      {"set returns previous", 0x123456789ALL,
       [](volatile int64_t* c) { return zorb_atomic_set_64(c, -5); }, 0x123456789ALL, -5},
  });
}

TEST(ZorbAtomic, Unsigned32) {
  // 0xFFFFFFF0 + 0x20 is 0x100000010, and keeping the low 32 bits gives 0x10.
  RunTable<uint32_t>({
      {"add", 0xFFFFFFF0u, [](volatile uint32_t* c) { return zorb_atomic_add_u32(c, 0x20u); }, 0x10u,
       0x10u},
      {"increment", 0xFFFFFFFFu, zorb_atomic_increment_u32, 0u, 0u},
      {"decrement of 0", 0u, zorb_atomic_decrement_u32, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"read", 0x80000000u, zorb_atomic_read_u32, 0x80000000u, 0x80000000u},
      {"set returns previous", 7u, [](volatile uint32_t* c) { return zorb_atomic_set_u32(c, 0xFFFFFFFFu); },
       7u, 0xFFFFFFFFu},
  });
}

TEST(ZorbAtomic, Unsigned64) {
  RunTable<uint64_t>({
      {"add", 1u, [](volatile uint64_t* c) { return zorb_atomic_add_u64(c, UINT64_MAX); }, 0u, 0u},
      {"increment", 1ull << 32, zorb_atomic_increment_u64, (1ull << 32) + 1, (1ull << 32) + 1},
      {"decrement of 0", 0u, zorb_atomic_decrement_u64, UINT64_MAX, UINT64_MAX},
      {"read", UINT64_MAX, zorb_atomic_read_u64, UINT64_MAX, UINT64_MAX},
      {"set returns previous", 1ull << 63,
       [](volatile uint64_t* c) { return zorb_atomic_set_u64(c, 12u); }, 1ull << 63, 12u},
  });
}

// Concurrent updates lose nothing, and concurrent 64-bit sets hand every
// previous value to exactly one caller.
TEST(ZorbAtomic, ConcurrentThreadsLoseNoUpdate) {
  constexpr int kThreads = 8, kRounds = 50000;
  volatile int32_t c32 = 0;
  volatile uint64_t c64 = 0;
  volatile int64_t slot = 0;
  // Each thread pushes only into its own vector, so no lock is needed.
  std::vector<int64_t> seen[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        zorb_atomic_increment_32(&c32);
        zorb_atomic_add_u64(&c64, 3);
        // t*kRounds+i+1 is distinct for every thread and round and covers 1 to kThreads*kRounds;
        // for example, thread 1 in round 0 stores 50001.
        seen[t].push_back(zorb_atomic_set_64(&slot, int64_t{t} * kRounds + i + 1));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(zorb_atomic_read_32(&c32), kThreads * kRounds);
  EXPECT_EQ(zorb_atomic_read_u64(&c64), 3ull * kThreads * kRounds);

  // Every stored value except the final one is returned once as "previous".
  std::vector<int64_t> all{zorb_atomic_read_64(&slot)};
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The initial 0 and every stored value appear once: the returned previous values plus the final
  // value read back.
  ASSERT_EQ(all.size(), size_t{kThreads} * kRounds + 1);
  // Sorted, these values must run 0, 1, 2 and so on; a lost or doubled exchange shows up as a gap
  // or a repeat.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int64_t>(i)) << i;
}
