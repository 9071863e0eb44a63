/*
 * Holds the blocking side of MemoryBudget, the disk-share check and the engine-wide budget
 * objects. A share waits in its parent's WaitHere, which checks free room under the parent's
 * mutex. It is woken by Give or every 100 ms to ask go_on, and gives up when every holding share
 * is itself waiting.
 */
#include "memory_budget.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace brenx {

bool MemoryBudget::WaitForRoom(uint64_t n, std::chrono::steady_clock::time_point deadline,
                               const std::function<bool()>& go_on) {
  if (parent_ != nullptr) {
    const uint64_t mine = used();
    // Room this share could never get, beyond its own total or the parent's after what it already
    // holds, fails at once instead of waiting.
    if (mine > total_ || n > total_ - mine || mine > parent_->total_ || n > parent_->total_ - mine) return false;
    return parent_->WaitHere(n, deadline, go_on, mine != 0);
  }
  return WaitHere(n, deadline, go_on, false);
}

bool MemoryBudget::WaitHere(uint64_t n, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& go_on, bool holding) {
  if (n > total_) return false;
  // Woken at each give, and at least this often to ask go_on.
  constexpr auto kAsk = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(wait_mutex_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  if (holding) holding_waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool room = false;
  for (;;) {
    if (n <= left()) {
      room = true;
      break;
    }
    // Every holder waits: nothing will be given back.
    if (holding && holding_waiters_.load(std::memory_order_seq_cst) >= holders_.load(std::memory_order_seq_cst))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    room_->wait_until(lock, std::min(deadline, now + kAsk));
    if (n <= left()) {
      room = true;
      break;
    }
    // go_on runs without the mutex, so a Give made from it does not block on this lock.
    lock.unlock();
    const bool more = !go_on || go_on();
    lock.lock();
    if (!more) break;
  }
  if (holding) holding_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return room;
}

bool DiskShareAllows(int fd, uint64_t n) {
  struct statvfs st;
  if (fstatvfs(fd, &st) != 0) return false;
  const uint64_t free_now = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t held = EngineDisk().used();
  // Example: 10 GiB free with 2 GiB held allows up to 4 GiB more, keeping the engine's files at
  // half of 12 GiB.
  return n <= free_now && held + n <= (free_now + held) / 2;
}

namespace detail {
MemoryBudget engine_memory(kEngineMemoryBound);
MemoryBudget engine_disk(kEngineDiskBound);
WorkBounds engine_work_bounds;
}  // namespace detail


std::atomic<uint64_t>& ExtractedHighWater() {
  static std::atomic<uint64_t> high{0};
  return high;
}

}  // namespace brenx
