// What the engine holds for the files it scans. One memory bound for the
// whole engine, which every scanning thread draws from (members extracted
// into memory, listings, cleaned copies), and one bound on the bytes its
// temporary files hold on disk (members too large for memory, rewritten
// archives). Each holder takes its bytes before it allocates or writes them
// and gives them back when it lets them go; what does not fit is not held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace brenx {

// A quarter of the daemon's 512-MiB heap limit: the engine's share, whatever
// the number of threads scanning at once.
inline constexpr size_t kEngineMemoryBound = 128u << 20;
// Temporary files of all scans together, at most: each byte is also taken
// only where half of the free space is left to others (DiskShareAllows).
inline constexpr uint64_t kEngineDiskBound = 8ull << 30;

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) { room_.emplace(); }
  // A share of parent: what is taken here is taken there too, so a holder
  // can tell what it holds itself of all that parent's holders hold.
  MemoryBudget(uint64_t total, MemoryBudget* parent) : total_(total), parent_(parent) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  bool Take(uint64_t n) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (parent_ != nullptr) {
      if (!parent_->Take(n)) {
        used_.fetch_sub(n, std::memory_order_relaxed);
        return false;
      }
      if (used == 0 && n != 0) parent_->holders_.fetch_add(1, std::memory_order_seq_cst);
    }
    uint64_t high = high_.load(std::memory_order_relaxed);
    while (used + n > high && !high_.compare_exchange_weak(high, used + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  // A waiter is woken only where one waits: a give costs no lock otherwise.
  void Give(uint64_t n) {
    const uint64_t before = used_.fetch_sub(n, std::memory_order_seq_cst);
    if (parent_ != nullptr) {
      if (before == n && n != 0) parent_->holders_.fetch_sub(1, std::memory_order_seq_cst);
      parent_->Give(n);
    }
    if (waiting_.load(std::memory_order_seq_cst) != 0 && room_.has_value()) {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      room_->notify_all();
    }
  }
  // Waits until n bytes are left (taking nothing: the caller takes them
  // after, and waits again if another holder was first), the deadline
  // passes, or go_on, asked between waits, says to stop. A share waits in
  // its parent, and not at all for room that what it holds itself would
  // never leave. A share that holds bytes waits only while some holder
  // does not: when every share that holds bytes waits, none will give any
  // back, so the wait ends at once. Holds no lock a holder needs while it
  // waits.
  bool WaitForRoom(uint64_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& go_on);
  // Holders waiting for room now (tests).
  int waiting() const { return waiting_.load(); }
  // Shares holding bytes now (tests).
  int holders() const { return holders_.load(); }
  uint64_t total() const { return total_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t left() const { return total_ - used(); }
  // The most held at once since the last reset.
  uint64_t high_water() const { return high_.load(std::memory_order_relaxed); }
  void ResetHighWater() { high_.store(used(), std::memory_order_relaxed); }

 private:
  const uint64_t total_;
  MemoryBudget* const parent_ = nullptr;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> high_{0};
  bool WaitHere(uint64_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& go_on,
                bool holding);
  std::atomic<int> waiting_{0};
  // Of the shares drawn from this budget: those holding bytes, and those of
  // them waiting for room.
  std::atomic<int> holders_{0};
  std::atomic<int> holding_waiters_{0};
  std::mutex wait_mutex_;
  // Only a budget without a parent is waited on: a share (one per scanned
  // file) is made and dropped without a condition variable.
  std::optional<std::condition_variable> room_;
};

// The engine's two budgets: plain objects, so a scan reaches them without
// a guarded static's check.
namespace detail {
extern MemoryBudget engine_memory;
extern MemoryBudget engine_disk;
}  // namespace detail
inline MemoryBudget& EngineMemory() { return detail::engine_memory; }
inline MemoryBudget& EngineDisk() { return detail::engine_disk; }

// Bytes taken from a budget for as long as the hold lives (or until Give).
// A hold without a budget takes anything: the engine's own passes outside a
// scan.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(MemoryBudget* budget) : budget_(budget) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), held_(o.held_) { o.held_ = 0; }
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      Give();
      budget_ = o.budget_;
      held_ = o.held_;
      o.held_ = 0;
    }
    return *this;
  }
  ~BudgetHold() { Give(); }
  bool Take(uint64_t n) {
    if (budget_ != nullptr && !budget_->Take(n)) return false;
    held_ += n;
    return true;
  }
  void Give() {
    if (held_ == 0) return;
    if (budget_ != nullptr) budget_->Give(held_);
    held_ = 0;
  }
  // Part of what is held.
  void Give(uint64_t n) {
    n = std::min(n, held_);
    if (n == 0) return;
    if (budget_ != nullptr) budget_->Give(n);
    held_ -= n;
  }
  uint64_t held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t held_ = 0;
};

// Whether n more bytes may go into the temporary file open on fd: the
// engine's temporary files, these bytes with them, keep to half of what the
// file system would have free without them, so a small or filling disk
// keeps room for others and a spill is refused before the disk is full.
bool DiskShareAllows(int fd, uint64_t n);

// What one file may cost the engine, whatever the profile's limits say (or
// that they are off): bytes extracted across all its members and layers,
// members opened per archive, archive layers, and time. Past any of them
// the file's remaining members go unopened and it is reported unscannable.
// Read at each scan's start; tests lower them.
struct WorkBounds {
  uint64_t extracted_bytes = 768ull << 20;
  int members_per_archive = 10000;
  int layers = 17;
  int64_t milliseconds = 120 * 1000;
};
namespace detail {
extern WorkBounds engine_work_bounds;
}  // namespace detail
inline WorkBounds& EngineWorkBounds() { return detail::engine_work_bounds; }
// The most bytes extracted from one file since the last reset (tests).
std::atomic<uint64_t>& ExtractedHighWater();

}  // namespace brenx
