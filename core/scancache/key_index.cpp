/*
 * Keeps cache nodes findable by key in a chained hash table whose chains run through each node's
 * next_in_bucket link, so no extra memory is used per entry. Bucket multiplies the key's first
 * eight bytes by an odd random number and keeps the top bits; Grow doubles the table and uses one
 * more bit.
 */
#include "key_index.h"

#include <glib.h>
#include <string.h>

namespace zorb_scancache {

namespace {
constexpr unsigned kFirstBits = 4;
}

KeyIndex::KeyIndex()
    : buckets_(size_t{1} << kFirstBits, nullptr),
      shift_(64 - kFirstBits),
      multiplier_((static_cast<uint64_t>(g_random_int()) << 32 | g_random_int()) | 1) {}

size_t KeyIndex::Bucket(const uint8_t key[kKeyLen]) const {
  uint64_t head;
  memcpy(&head, key, sizeof head);
  // Example: 16 buckets give shift 60, so the top 4 bits of the product pick one of the 16
  // buckets.
  return static_cast<size_t>((head * multiplier_) >> shift_);
}

cachenode* KeyIndex::find(const uint8_t key[kKeyLen]) const {
  for (cachenode* n = buckets_[Bucket(key)]; n; n = n->next_in_bucket)
    if (memcmp(n->key, key, kKeyLen) == 0) return n;
  return nullptr;
}

bool KeyIndex::insert(cachenode* node) {
  if (find(node->key)) return false;
  // Load factor at most one; chains stay a node or two long.
  if (count_ >= buckets_.size()) Grow();
  cachenode*& head = buckets_[Bucket(node->key)];
  node->next_in_bucket = head;
  head = node;
  ++count_;
  return true;
}

void KeyIndex::erase(cachenode* node) {
  for (cachenode** link = &buckets_[Bucket(node->key)]; *link; link = &(*link)->next_in_bucket) {
    if (*link == node) {
      *link = node->next_in_bucket;
      node->next_in_bucket = nullptr;
      --count_;
      return;
    }
  }
}

void KeyIndex::Grow() {
  std::vector<cachenode*> old(buckets_.size() * 2, nullptr);
  old.swap(buckets_);
  // The shift drops before rehashing, so Bucket already yields the doubled range while the nodes
  // move.
  --shift_;
  for (cachenode* n : old) {
    while (n) {
      cachenode* next = n->next_in_bucket;
      cachenode*& head = buckets_[Bucket(n->key)];
      n->next_in_bucket = head;
      head = n;
      n = next;
    }
  }
}

void KeyIndex::clear() {
  buckets_.assign(size_t{1} << kFirstBits, nullptr);
  shift_ = 64 - kFirstBits;
  count_ = 0;
}

}  // namespace zorb_scancache
