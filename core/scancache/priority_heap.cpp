// A 4-ary heap: shallower than a binary one, and the four children of a
// slot share one cache line.
//
// H and sequence numbers wrap, so they are compared as signed 32-bit
// differences. Once live entries span 2^31 that is no longer a consistent
// order; a heap then only picks a victim that is not the lowest, while a
// search tree would lose nodes.
#include "priority_heap.h"

namespace zorb_scancache {

bool PriorityHeap::Less(const Slot& a, const Slot& b) {
  int32_t d = static_cast<int32_t>(a.H - b.H);
  if (d != 0) return d < 0;
  return static_cast<int32_t>(a.seq - b.seq) < 0;
}

void PriorityHeap::Place(size_t i, const Slot& slot) {
  slots_[i] = slot;
  slot.node->heap_pos = static_cast<uint32_t>(i);
}

void PriorityHeap::SiftUp(size_t i) {
  const Slot moving = slots_[i];
  while (i > 0) {
    size_t parent = (i - 1) / kArity;
    if (!Less(moving, slots_[parent])) break;
    Place(i, slots_[parent]);
    i = parent;
  }
  Place(i, moving);
}

void PriorityHeap::SiftDown(size_t i) {
  const Slot moving = slots_[i];
  const size_t n = slots_.size();
  for (;;) {
    size_t first = i * kArity + 1;
    if (first >= n) break;
    size_t best = first;
    size_t end = first + kArity < n ? first + kArity : n;
    for (size_t c = first + 1; c < end; ++c)
      if (Less(slots_[c], slots_[best])) best = c;
    if (!Less(slots_[best], moving)) break;
    Place(i, slots_[best]);
    i = best;
  }
  Place(i, moving);
}

void PriorityHeap::Restore(size_t i) {
  if (i > 0 && Less(slots_[i], slots_[(i - 1) / kArity])) SiftUp(i);
  else SiftDown(i);
}

void PriorityHeap::push(cachenode* node) {
  slots_.push_back(Slot{node->H, node->seq, node});
  SiftUp(slots_.size() - 1);
}

void PriorityHeap::update(cachenode* node) {
  size_t i = node->heap_pos;
  slots_[i].H = node->H;
  slots_[i].seq = node->seq;
  Restore(i);
}

void PriorityHeap::remove(cachenode* node) {
  size_t i = node->heap_pos;
  const Slot last = slots_.back();
  slots_.pop_back();
  if (i == slots_.size()) return;
  Place(i, last);
  Restore(i);
}

}  // namespace zorb_scancache
