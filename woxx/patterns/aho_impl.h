// Working form of the Aho-Corasick builder, shared by its build and emit
// steps. One 40-byte record per state; children are a byte-sorted sibling
// list, so a state costs the same whatever its fan-out. Only full states
// get 256-entry rows, and those rows are handed on as the output.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "woxc_aho.h"

namespace woxc {

constexpr uint32_t kNil = UINT32_MAX;

struct AcState {
  uint32_t parent = kNil;
  uint32_t fail = 0;
  uint32_t first_child = kNil;
  uint32_t next_sibling = kNil;
  uint32_t rules = kNil;      // head of the rule list (sorted by id)
  uint32_t accepting = 0;     // length of the rule list
  uint32_t number = kNil;     // output number, set when emitting
  uint32_t row = kNil;        // full states: index of the row
  uint32_t depth = 0;
  uint16_t children = 0;      // non-empty child slots
  uint8_t byte = 0;           // folded byte of the edge from the parent
  uint8_t fail_target : 1 = 0;
  uint8_t sparse : 1 = 0;
};

// A block of `bytes`, on huge pages from 2 MiB up where the system gives
// them (a large set has tens of megabytes of rows and states: one fault per
// 2 MiB rather than per 4 KiB); freed with free(). NULL when out of memory.
void* alloc_big(size_t bytes);
inline void* alloc_rows(size_t n) { return alloc_big(n * sizeof(uint32_t[256])); }

// The working form's vectors allocate through alloc_big.
template <typename T>
struct BigAlloc {
  using value_type = T;
  BigAlloc() = default;
  template <typename U>
  BigAlloc(const BigAlloc<U>&) {}
  T* allocate(size_t n) {
    void* p = alloc_big(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { free(p); }
  template <typename U>
  bool operator==(const BigAlloc<U>&) const { return true; }
};
template <typename T>
using BigVector = std::vector<T, BigAlloc<T>>;

// Child lookup while the trie is built and linked: (parent, byte) to child
// in one open-addressed table, where a sibling list would cost one record
// per sibling passed (the upper states have dozens of children).
class ChildIndex {
 public:
  uint32_t Find(uint32_t parent, uint8_t c) const {
    if (keys_.empty()) return kNil;
    const uint64_t key = Key(parent, c);
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return vals_[i];
      if (keys_[i] == 0) return kNil;
    }
  }
  void Insert(uint32_t parent, uint8_t c, uint32_t child) {
    if ((count_ + 1) * 2 > keys_.size()) Grow((count_ + 1) * 2);
    Put(Key(parent, c), child);
    count_++;
  }
  size_t Bytes() const { return keys_.capacity() * sizeof(uint64_t) + vals_.capacity() * sizeof(uint32_t); }
  // Room for n entries without growing.
  void Reserve(size_t n) {
    if (n * 2 > keys_.size()) Grow(n * 2);
  }
  void Clear() {
    BigVector<uint64_t>().swap(keys_);
    BigVector<uint32_t>().swap(vals_);
    count_ = 0;
    mask_ = 0;
  }

 private:
  // Never 0, which marks an empty slot.
  static uint64_t Key(uint32_t parent, uint8_t c) { return (uint64_t{parent} << 8 | c) + 1; }
  size_t Slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
  void Put(uint64_t key, uint32_t child) {
    size_t i = Slot(key);
    while (keys_[i] != 0) i = (i + 1) & mask_;
    keys_[i] = key;
    vals_[i] = child;
  }
  void Grow(size_t at_least) {
    size_t size = keys_.empty() ? 1024 : keys_.size() * 2;
    while (size < at_least) size *= 2;
    BigVector<uint64_t> keys(size, 0);
    BigVector<uint32_t> vals(keys.size());
    keys.swap(keys_);
    vals.swap(vals_);
    mask_ = keys_.size() - 1;
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] != 0) Put(keys[i], vals[i]);
  }
  BigVector<uint64_t> keys_;
  BigVector<uint32_t> vals_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

struct RuleNode {
  uint32_t rid;
  uint32_t next;
  const woxc_patrule* rule;
};


struct RowsDeleter {
  void operator()(uint32_t (*rows)[256]) const { free(rows); }
};

}  // namespace woxc

struct woxc_pset_impl {
  woxc::BigVector<woxc::AcState> states;  // index = creation id; 0 is the root
  woxc::BigVector<woxc::RuleNode> nodes;
  std::vector<uint32_t> depth_order;   // ids by depth, after add_faillinks
  uint32_t root_child[256];            // the root is asked for most often
  woxc::ChildIndex children;           // the other states', until the rows are filled
  std::unique_ptr<uint32_t[][256], woxc::RowsDeleter> rows;  // full states' rows
  uint32_t nfull = 0;
  bool optimized = false;
  bool compiled = false;
  bool too_many_entries = false;       // add_faillinks stopped at WOXC_AC_MAX_ENTRIES
};
