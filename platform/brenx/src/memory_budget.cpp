#include "memory_budget.h"

namespace brenx {

MemoryBudget& EngineMemory() {
  static MemoryBudget budget(kEngineMemoryBound);
  return budget;
}

MemoryBudget& EngineDisk() {
  static MemoryBudget budget(kEngineDiskBound);
  return budget;
}

WorkBounds& EngineWorkBounds() {
  static WorkBounds bounds;
  return bounds;
}

std::atomic<uint64_t>& ExtractedHighWater() {
  static std::atomic<uint64_t> high{0};
  return high;
}

}  // namespace brenx
