// PriorityHeap: the by-H order of one cache object, lowest (H, sequence)
// on top. Each node knows its slot, so it is re-placed or removed by handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "cache_node.h"

namespace zorb_scancache {

class PriorityHeap {
 public:
  bool empty() const { return slots_.empty(); }
  size_t size() const { return slots_.size(); }
  cachenode* top() const { return slots_.front().node; }
  cachenode* at(size_t i) const { return slots_[i].node; }

  // Each takes the node's H and seq as they are now.
  void push(cachenode* node);
  void update(cachenode* node);
  void remove(cachenode* node);
  void clear() { slots_.clear(); }

 private:
  // H and seq are copied beside the pointer so that sifting compares
  // without touching the nodes.
  struct Slot {
    uint32_t H;
    uint32_t seq;
    cachenode* node;
  };
  static constexpr size_t kArity = 4;

  static bool Less(const Slot& a, const Slot& b);
  void Place(size_t i, const Slot& slot);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  void Restore(size_t i);

  std::vector<Slot> slots_;
};

}  // namespace zorb_scancache
