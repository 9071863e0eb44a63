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

void* Take() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Spare* s = g_spare) {
      g_spare = s->next;
      --g_spare_count;
      return s;
    }
  }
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
