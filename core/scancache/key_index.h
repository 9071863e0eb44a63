// KeyIndex: the by-key side of one cache object, a chained hash table over
// the nodes' own links. Keys are SHA-256 digests; the bucket is taken from
// them through a per-process random multiplier, so file names cannot be
// chosen to pile entries into one chain.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "cache_node.h"

namespace zorb_scancache {

class KeyIndex {
 public:
  KeyIndex();
  cachenode* find(const uint8_t key[kKeyLen]) const;
  // False, leaving the index as it was, when the key is already present.
  bool insert(cachenode* node);
  void erase(cachenode* node);
  // Forgets every node; their owner frees them.
  void clear();

 private:
  size_t Bucket(const uint8_t key[kKeyLen]) const;
  void Grow();

  std::vector<cachenode*> buckets_;
  size_t count_ = 0;
  unsigned shift_;
  uint64_t multiplier_;
};

}  // namespace zorb_scancache
