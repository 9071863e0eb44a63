// The cache object itself, with its sequence numbers started just short of
// the 32-bit wrap.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "scan_cache.h"

namespace zorb_scancache {
namespace {

constexpr uint32_t kNow = 1000000;

cachenode* NewNode(uint32_t id) {
  auto* node = static_cast<cachenode*>(calloc(1, sizeof(cachenode)));
  memcpy(node->key, &id, sizeof id);
  node->expiry = kNow + 3600;
  node->blob = malloc(sizeof id);
  memcpy(node->blob, &id, sizeof id);
  node->blob_size = sizeof id;
  return node;
}

bool Has(ScanCache& cache, uint32_t id) {
  uint8_t key[kKeyLen] = {};
  memcpy(key, &id, sizeof id);
  void* blob = nullptr;
  uint32_t size = 0;
  Lookup found = cache.get_(key, kNow, true, &blob, &size);
  bool same = found == Lookup::Hit && size == sizeof id && memcmp(blob, &id, sizeof id) == 0;
  free(blob);
  return same;
}

// Equal H across the wrap: 0xffffffff is older than 0 and goes first,
// which an unsigned comparison of the sequence numbers would reverse.
TEST(ScanCacheWrap, EqualPriorityAcrossTheWrapEvictsTheOlderFirst) {
  ScanCache cache(0xfffffffe);
  cache.resize(2);
  LogCapture log;
  cache.add_(NewNode(1), 7);  // seq 0xfffffffe, H 7
  cache.add_(NewNode(2), 7);  // seq 0xffffffff, H 7
  cache.add_(NewNode(3), 0);  // seq 0: evicts 1 (the older H 7); L 7, H 7
  cache.add_(NewNode(4), 0);  // seq 1: 2 and 3 tie at H 7, 2 is older
  const auto evicted = log.Matching("evict entry seq=");
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_NE(evicted[0].find("evict entry seq=-2 "), std::string::npos) << evicted[0];
  EXPECT_NE(evicted[1].find("evict entry seq=-1 "), std::string::npos) << evicted[1];
  EXPECT_FALSE(Has(cache, 1));
  EXPECT_FALSE(Has(cache, 2));
  EXPECT_TRUE(Has(cache, 3));
  EXPECT_TRUE(Has(cache, 4));
}

// Costs over the whole range and sequence numbers wrapping mid-way: the
// comparison is no order any more, and the structure must still hold.
TEST(ScanCacheWrap, HugeCostsAcrossTheWrapKeepEveryNodeOnce) {
  ScanCache cache(0xffffff00);
  cache.resize(16);
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 32);
  };
  uint32_t present = 0;
  for (int i = 0; i < 5000; ++i) {
    const uint32_t id = next() % 64;
    if (next() % 2) {
      cache.add_(NewNode(id), next());
    } else {
      Has(cache, id);
    }
    ASSERT_LE(cache.size(), 16u) << i;
  }
  for (uint32_t id = 0; id < 64; ++id) present += Has(cache, id) ? 1 : 0;
  EXPECT_EQ(present, cache.size());
  cache.flush();
  EXPECT_EQ(cache.size(), 0u);
  for (uint32_t id = 0; id < 64; ++id) EXPECT_FALSE(Has(cache, id));
}

}  // namespace
}  // namespace zorb_scancache
