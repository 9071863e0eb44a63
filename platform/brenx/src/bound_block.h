// Bytes the engine holds in pages mapped for them alone, counted against
// its bounds as the kernel counts them: a block takes whole pages from the
// memory bound (or, where memory has no room and a disk place is given,
// from the disk bound as pages of an unnamed temporary file), and all of
// them go back to the kernel when the block goes, whatever the C library
// would have kept for the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_util.h"
#include "memory_budget.h"

namespace brenx {

// Where a block may take its pages: memory (nullptr: no bound) and, when
// temp_dir is not empty, a temporary file there within disk.
struct BlockPlace {
  MemoryBudget* memory = nullptr;
  MemoryBudget* disk = nullptr;
  std::string_view temp_dir;
};

class BoundBlock {
 public:
  BoundBlock() = default;
  ~BoundBlock() { Release(); }
  BoundBlock(const BoundBlock&) = delete;
  BoundBlock& operator=(const BoundBlock&) = delete;
  BoundBlock(BoundBlock&& o) noexcept { *this = std::move(o); }
  BoundBlock& operator=(BoundBlock&& o) noexcept;
  // Room for at least n bytes, those held so far kept (the block grows by
  // doubling, so a block filled bit by bit is remapped a few times only).
  // False, with the block as it was, when no bound has room.
  bool Reserve(size_t n, const BlockPlace& place);
  char* data() const { return base_; }
  size_t capacity() const { return size_; }
  bool on_disk() const { return file_.get() >= 0; }
  // Whether the last Reserve that failed was refused by the memory bound
  // (room others give back would do), not by the system.
  bool refused_by_memory_bound() const { return refused_by_memory_bound_; }
  // What the block holds of the memory bound (0 on disk).
  uint64_t memory_held() const { return memory_.held(); }
  void Release();

 private:
  bool GrowInMemory(size_t want, const BlockPlace& place);
  bool GrowOnDisk(size_t want, const BlockPlace& place);
  char* base_ = nullptr;
  size_t size_ = 0;
  Fd file_;
  BudgetHold memory_;
  BudgetHold disk_;
  bool refused_by_memory_bound_ = false;
};

}  // namespace brenx
