// The record pool's spares: a thread takes them a handful at a time, and
// gives back the ones it did not use when it ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../log_block_pool.h"

namespace {

using zorb_log_pool::GiveBack;
using zorb_log_pool::kBlockSize;
using zorb_log_pool::Take;

// Without the give-back at a thread's end each ended thread would keep up to
// a refill of blocks for good. The pool hands out its newest spares first:
// a thread that takes one block holds the rest of that refill as its spares,
// and a fresh thread after it gets those same blocks only if they came back.
TEST(LogPool, AThreadsUnusedSparesComeBackWhenItEnds) {
  constexpr size_t kRefill = 32;  // what a thread takes from the pool at once
  constexpr size_t kSeed = 2 * kRefill;
  std::vector<void*> seed(kSeed);
  for (void*& block : seed) {
    block = malloc(kBlockSize);
    ASSERT_NE(block, nullptr);
  }
  // The pool keeps a bounded number of spares and frees what is beyond: room
  // is made for the seed first (whole refills, so the thread keeps none).
  std::vector<void*> room;
  std::thread([&] {
    for (size_t i = 0; i < kSeed + kRefill; ++i) room.push_back(Take());
  }).join();
  GiveBack(seed.data(), seed.size());

  // The newest refill of the seed: one block used, the rest the thread's spares.
  const std::vector<void*> refill(seed.end() - kRefill, seed.end());
  void* first = nullptr;
  std::thread([&] { first = Take(); }).join();
  ASSERT_NE(std::find(refill.begin(), refill.end(), first), refill.end()) << "the newest spares go first";

  std::vector<void*> next;
  std::thread([&] {
    for (size_t i = 0; i < kRefill; ++i) next.push_back(Take());
  }).join();
  for (void* block : refill) {
    if (block != first) {
      EXPECT_NE(std::find(next.begin(), next.end(), block), next.end()) << "a spare of an ended thread was kept";
    }
  }
  GiveBack(&first, 1);
  GiveBack(next.data(), next.size());
  GiveBack(room.data(), room.size());
}

}  // namespace
