// What one scan of one file may hold in memory at once, across all its
// layers: members extracted, listings, cleaned and rewritten copies. Each
// holder takes its bytes from the scan's budget before it allocates them and
// gives them back when it lets them go; what does not fit is not held, and
// the object that needed it is unscannable (VS_RC_SIZE_LIMIT).
#pragma once

#include <cstddef>

namespace brenx {

// One scan's budget: the largest member the engine holds (256 MiB) and room
// beside it for the listing of the archive that holds it, so that one member
// of that size still fits; every layer around it shares the rest.
inline constexpr size_t kScanMemoryBudget = (256u << 20) + (1u << 20);

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t total = kScanMemoryBudget) : left_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  bool Take(size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  void Give(size_t n) { left_ += n; }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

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
  bool Take(size_t n) {
    if (budget_ != nullptr && !budget_->Take(n)) return false;
    held_ += n;
    return true;
  }
  void Give() {
    if (budget_ != nullptr) budget_->Give(held_);
    held_ = 0;
  }
  size_t held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  size_t held_ = 0;
};

}  // namespace brenx
