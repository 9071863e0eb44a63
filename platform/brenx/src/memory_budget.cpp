#include "memory_budget.h"

#include <algorithm>

namespace brenx {

bool MemoryBudget::WaitForRoom(uint64_t n, std::chrono::steady_clock::time_point deadline,
                               const std::function<bool()>& go_on) {
  if (parent_ != nullptr) {
    const uint64_t mine = used();
    if (mine > total_ || n > total_ - mine || mine > parent_->total_ || n > parent_->total_ - mine) return false;
    return parent_->WaitForRoom(n, deadline, go_on);
  }
  if (n > total_) return false;
  // Woken at each give, and at least this often to ask go_on.
  constexpr auto kAsk = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(wait_mutex_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  bool room = false;
  for (;;) {
    if (n <= left()) {
      room = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    room_->wait_until(lock, std::min(deadline, now + kAsk));
    if (n <= left()) {
      room = true;
      break;
    }
    lock.unlock();
    const bool more = go_on();
    lock.lock();
    if (!more) break;
  }
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return room;
}

namespace detail {
MemoryBudget engine_memory(kEngineMemoryBound);
MemoryBudget engine_disk(kEngineDiskBound);
}  // namespace detail

WorkBounds& EngineWorkBounds() {
  static WorkBounds bounds;
  return bounds;
}

std::atomic<uint64_t>& ExtractedHighWater() {
  static std::atomic<uint64_t> high{0};
  return high;
}

}  // namespace brenx
