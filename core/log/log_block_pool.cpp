#include "log_block_pool.h"

#include <stdlib.h>

#include <mutex>

namespace zorb_log_pool {

namespace {

// At most 2 MiB kept spare: enough for bursts of thousands of lines.
constexpr size_t kMaxSpare = 4096;

struct Spare {
  Spare* next;
};

std::mutex g_mutex;
Spare* g_spare = nullptr;
size_t g_spare_count = 0;

}  // namespace

void* Link(void* block, void* chain) {
  static_cast<Spare*>(block)->next = static_cast<Spare*>(chain);
  return block;
}

// Each logging thread takes spares a handful at a time, so its log calls
// rarely touch the pool's lock, which the logger thread takes per batch.
constexpr size_t kRefill = 32;

class ThreadSpares {
 public:
  ~ThreadSpares() { GiveBack(head_); }
  void* Pop() {
    if (!head_) Refill();
    Spare* s = head_;
    if (s) head_ = s->next;
    return s;
  }

 private:
  void Refill() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t n = 0; n < kRefill && g_spare; ++n) {
      Spare* s = g_spare;
      g_spare = s->next;
      --g_spare_count;
      s->next = head_;
      head_ = s;
    }
  }

  Spare* head_ = nullptr;
};

void* Take() {
  thread_local ThreadSpares spares;
  if (void* block = spares.Pop()) return block;
  return malloc(kBlockSize);
}

void GiveBack(void* chain) {
  Spare* rest = static_cast<Spare*>(chain);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    while (rest && g_spare_count < kMaxSpare) {
      Spare* next = rest->next;
      rest->next = g_spare;
      g_spare = rest;
      ++g_spare_count;
      rest = next;
    }
  }
  while (rest) {
    Spare* next = rest->next;
    free(rest);
    rest = next;
  }
}

}  // namespace zorb_log_pool
