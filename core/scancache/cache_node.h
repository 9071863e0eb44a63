// cachenode: one entry of a scan-result cache object.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zorb_scancache {

constexpr size_t kKeyLen = 32;

// One entry; owns its blob (malloc-ed). The links of both orders live in the
// node, so a hit, an expiry or an eviction moves it without a search.
struct cachenode {
  uint8_t key[kKeyLen];
  uint32_t expiry;  // seconds since the epoch
  uint32_t cost;  // milliseconds
  uint32_t H;
  uint32_t seq;
  uint32_t heap_pos;            // by-H link: slot in the priority heap
  cachenode* next_in_bucket;    // by-key link: chain of one index bucket
  uint32_t blob_size;
  void* blob;
};

void FreeNode(cachenode* node);

}  // namespace zorb_scancache
