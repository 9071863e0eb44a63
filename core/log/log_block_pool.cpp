#include "log_block_pool.h"

#include <stdlib.h>

#include <mutex>
#include <vector>

#include "zorb_logger.h"

namespace zorb_log_pool {

namespace {

// Spares kept: as many as a full queue holds (at least 4096, 2 MiB), so that
// the blocks of a backlog come back for reuse instead of being freed by the
// logger thread into the callers' malloc arenas, whose locks the callers'
// own allocations then wait for.
constexpr size_t kMinSpare = 4096;

size_t MaxSpare() {
  const int32_t queue = zorb_log_queue_size;
  return queue > 0 && static_cast<size_t>(queue) > kMinSpare ? static_cast<size_t>(queue) : kMinSpare;
}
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
    const size_t max_spare = MaxSpare();
    const size_t room = pool.spare.size() < max_spare ? max_spare - pool.spare.size() : 0;
    kept = n < room ? n : room;
    pool.spare.insert(pool.spare.end(), blocks, blocks + kept);
  }
  for (size_t i = kept; i < n; ++i) free(blocks[i]);
}

}  // namespace zorb_log_pool
