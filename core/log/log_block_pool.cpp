#include "log_block_pool.h"

#include <pthread.h>
#include <stdlib.h>

#include <mutex>
#include <new>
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

// Made before any code runs, so that no log line has to allocate it, and
// never destroyed: threads still logging at exit may hand blocks back, and
// the spares stay reachable rather than leaked when the process ends.
union PoolStorage {
  constexpr PoolStorage() : pool() {}
  ~PoolStorage() {}
  Pool pool;
};
constinit PoolStorage g_storage;

Pool& ThePool() { return g_storage.pool; }

// A thread's spares are plain data: a thread-local with a destructor is
// registered with the C library on the thread's first use, which allocates
// and ends the process when memory is short, so a thread's first log line
// would need memory. A key's destructor gives them back when the thread
// ends instead; the key is set on the thread's first refill, and a thread
// whose key cannot be set (no memory for its slot) keeps no spares.
struct ThreadSpares {
  void* blocks[kRefill];
  size_t count;
  bool returned_at_exit;  // the key holds them for the thread's end
};
thread_local ThreadSpares t_spares;

pthread_key_t g_spares_key;
bool g_spares_key_made = false;
pthread_once_t g_spares_key_once = PTHREAD_ONCE_INIT;

void ReturnSpares(void* arg) {
  auto* spares = static_cast<ThreadSpares*>(arg);
  GiveBack(spares->blocks, spares->count);
  spares->count = 0;
  spares->returned_at_exit = false;
}

void MakeSparesKey() { g_spares_key_made = pthread_key_create(&g_spares_key, ReturnSpares) == 0; }

bool ReturnedAtExit(ThreadSpares& spares) {
  if (spares.returned_at_exit) return true;
  pthread_once(&g_spares_key_once, MakeSparesKey);
  spares.returned_at_exit = g_spares_key_made && pthread_setspecific(g_spares_key, &spares) == 0;
  return spares.returned_at_exit;
}

// Up to `want` spares from the pool into out; how many it gave.
size_t TakeFromPool(void** out, size_t want) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  size_t n = 0;
  while (n < want && !pool.spare.empty()) {
    out[n++] = pool.spare.back();
    pool.spare.pop_back();
  }
  return n;
}

}  // namespace

void* Take() {
  ThreadSpares& spares = t_spares;
  if (spares.count == 0 && ReturnedAtExit(spares)) spares.count = TakeFromPool(spares.blocks, kRefill);
  if (spares.count > 0) return spares.blocks[--spares.count];
  void* block = nullptr;
  if (TakeFromPool(&block, 1) == 1) return block;
  return malloc(kBlockSize);
}

void GiveBack(void* const* blocks, size_t n) {
  size_t kept = 0;
  {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    const size_t max_spare = MaxSpare();
    size_t want = pool.spare.size() + n;
    if (want > max_spare) want = max_spare;
    if (want > pool.spare.capacity()) {
      size_t grown = 2 * pool.spare.capacity();
      if (grown < want) grown = want;
      if (grown > max_spare) grown = max_spare;
      // Without memory for a longer list the blocks beyond it are freed.
      try {
        pool.spare.reserve(grown);
      } catch (const std::bad_alloc&) {
      }
    }
    const size_t cap = pool.spare.capacity() < max_spare ? pool.spare.capacity() : max_spare;
    const size_t room = pool.spare.size() < cap ? cap - pool.spare.size() : 0;
    kept = n < room ? n : room;
    pool.spare.insert(pool.spare.end(), blocks, blocks + kept);
  }
  for (size_t i = kept; i < n; ++i) free(blocks[i]);
}

}  // namespace zorb_log_pool
