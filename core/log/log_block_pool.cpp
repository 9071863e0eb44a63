#include "log_block_pool.h"

#include <stdlib.h>

#include <mutex>
#include <vector>

namespace zorb_log_pool {

namespace {

// At most 2 MiB kept spare: enough for bursts of thousands of lines.
constexpr size_t kMaxSpare = 4096;
// Each logging thread takes spares a handful at a time, so its log calls
// rarely touch the pool's lock, which the logger thread takes per batch.
constexpr size_t kRefill = 32;

struct Pool {
  std::mutex mutex;
  std::vector<void*> spare;
};

// Never destroyed: threads still logging at exit may hand blocks back, and
// the spares stay reachable rather than leaked when the process ends.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

class ThreadSpares {
 public:
  ~ThreadSpares() { GiveBack(blocks_, count_); }
  void* Pop() {
    if (count_ == 0) Refill();
    return count_ ? blocks_[--count_] : nullptr;
  }

 private:
  void Refill() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    while (count_ < kRefill && !pool.spare.empty()) {
      blocks_[count_++] = pool.spare.back();
      pool.spare.pop_back();
    }
  }

  void* blocks_[kRefill];
  size_t count_ = 0;
};

}  // namespace

void* Take() {
  thread_local ThreadSpares spares;
  if (void* block = spares.Pop()) return block;
  return malloc(kBlockSize);
}

void GiveBack(void* const* blocks, size_t n) {
  size_t kept = 0;
  {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.spare.capacity() < kMaxSpare) pool.spare.reserve(kMaxSpare);
    while (kept < n && pool.spare.size() < kMaxSpare) pool.spare.push_back(blocks[kept++]);
  }
  for (size_t i = kept; i < n; ++i) free(blocks[i]);
}

}  // namespace zorb_log_pool
