/*
 * Tests the least-recently-used cache template through a subclass that exposes its age list and
 * lets each case choose an eviction mode. A table of step sequences adds, looks up, resizes and
 * flushes entries, then checks the final age order with hit counts, the free callbacks fired and
 * that the list and the index agree in size. Separate tests cover the default capacity and mode,
 * lookups that miss, the destructor and the dump log. g_freed is shared by every test that passes
 * RecordFree, so each of those clears it first.
 */
#include "zorb_lrucache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// Persists across tests, so every test that checks it clears it before building its cache.
std::vector<std::string> g_freed;

// Free callback that records "key=value" in call order, so a case can check which entries were
// released and in what sequence.
void RecordFree(const std::string& key, int& value) { g_freed.push_back(key + "=" + std::to_string(value)); }
// Dump callback that formats an entry as "key:value" for DumpCache output.
void DumpEntry(const std::string& key, const int& value, std::string& out) {
  out = key + ":" + std::to_string(value);
}

// Exposes the age order and lets a case pick the eviction mode.
class TestCache : public ZORBLruCache<std::string, int> {
 public:
  // The base constructor takes only the capacity, so the eviction mode is set afterwards. The
  // cases show mode 0 ignoring hits, mode 1 comparing hit counts and mode 2 comparing the extra
  // argument.
  TestCache(uint32_t capacity, uint32_t type) : ZORBLruCache(capacity) { cache_type_ = type; }
  // "key=value/hits" from the least to the most recently used.
  std::string Order() const {
    std::string out;
    for (const ZORBCacheLink* link = list_.First(); link != list_.End(); link = link->next) {
      const Node* node = AsNode(link);
      if (!out.empty()) out += " ";
      // The hit count rises on each add of a key but not on lookups: three adds of A show "A=1/3",
      // and a later IsCacheExist leaves it at 3.
      out += node->key + "=" + std::to_string(node->value) + "/" + std::to_string(node->hit_count);
    }
    return out;
  }
  // Compared with Size() so that an entry left in one structure but not the other fails the case.
  size_t Indexed() const { return index_.size(); }
};

// One step: A key value extra (add), E key (IsCacheExist), G key (GetCacheValue),
// R n (Resize), F (FlushCache).
struct Step {
  char op;
  std::string key;
  int value = 0;
  // The extra value is passed to AddCacheNode for mode-2 eviction. For R, value is the new
  // capacity.
  uint64_t extra = 0;
};

struct Case {
  const char* name;
  uint32_t capacity;
  uint32_t type;
  std::vector<Step> steps;
  std::string order;                // oldest first
  std::vector<std::string> freed;  // free callbacks in call order
};

// Most cases use capacity 2, so the third distinct key must evict A or B. For example, in mode 1
// with A at three hits and B at one, B goes; with equal hits the older A goes.
const Case kCases[] = {
    {"type0_third_add_evicts_oldest", 2, 0, {{'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}}, "B=2/1 C=3/1", {"A=1"}},
    {"lookup_of_B_keeps_it", 2, 0, {{'A', "A", 1}, {'A', "B", 2}, {'E', "B"}, {'A', "C", 3}}, "B=2/1 C=3/1", {"A=1"}},
    {"lookup_of_A_keeps_it", 2, 0, {{'A', "A", 1}, {'A', "B", 2}, {'E', "A"}, {'A', "C", 3}}, "A=1/1 C=3/1", {"B=2"}},
    {"get_refreshes_like_lookup", 2, 0, {{'A', "A", 1}, {'A', "B", 2}, {'G', "A"}, {'A', "C", 3}}, "A=1/1 C=3/1",
     {"B=2"}},
    {"type1_lower_hit_count_goes_first", 2, 1,
     {{'A', "A", 1}, {'A', "A", 1}, {'A', "A", 1}, {'A', "B", 2}, {'E', "A"}, {'E', "B"}, {'A', "C", 3}},
     "A=1/3 C=3/1", {"B=2"}},
    {"type1_oldest_hit_three_second_hit_one", 2, 1,
     {{'A', "A", 1}, {'A', "A", 1}, {'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}}, "A=1/3 C=3/1", {"B=2"}},
    {"type1_tie_keeps_oldest_going", 2, 1, {{'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}}, "B=2/1 C=3/1", {"A=1"}},
    {"type0_ignores_hit_counts", 2, 0, {{'A', "A", 1}, {'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}}, "B=2/1 C=3/1",
     {"A=1"}},
    {"type2_lower_extra_goes_first", 2, 2, {{'A', "A", 1, 50}, {'A', "B", 2, 10}, {'A', "C", 3, 5}}, "A=1/1 C=3/1",
     {"B=2"}},
    {"type2_higher_extra_keeps_oldest_going", 2, 2, {{'A', "A", 1, 5}, {'A', "B", 2, 10}, {'A', "C", 3}},
     "B=2/1 C=3/1", {"A=1"}},
    {"readd_replaces_value_without_free", 3, 0, {{'A', "A", 1}, {'A', "B", 2}, {'A', "A", 9}}, "B=2/1 A=9/2", {}},
    {"readd_at_capacity_does_not_evict", 1, 0, {{'A', "A", 1}, {'A', "A", 2}}, "A=2/2", {}},
    {"resize_zero_frees_all_in_age_order", 3, 0, {{'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}, {'R', "", 0}}, "",
     {"A=1", "B=2", "C=3"}},
    {"resize_shrinks_at_once", 3, 0, {{'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}, {'R', "", 1}}, "C=3/1",
     {"A=1", "B=2"}},
    {"flush_frees_in_eviction_order", 3, 1,
     {{'A', "A", 1}, {'A', "A", 1}, {'A', "B", 2}, {'A', "C", 3}, {'F', ""}}, "", {"B=2", "C=3", "A=1"}},
    {"capacity_zero_keeps_nothing", 0, 0, {{'A', "A", 1}}, "", {"A=1"}},
};

// Makes gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LruTable : public ::testing::TestWithParam<Case> {};

TEST_P(LruTable, OrderAndFrees) {
  const Case& c = GetParam();
  g_freed.clear();
  TestCache cache(c.capacity, c.type);
  for (const Step& s : c.steps) {
    switch (s.op) {
      case 'A':
        // Every add is expected to succeed, including at capacity 0, where the entry is freed at
        // once and nothing stays.
        EXPECT_TRUE(cache.AddCacheNode(s.key, s.value, DumpEntry, RecordFree, s.extra));
        break;
      case 'E':
        EXPECT_TRUE(cache.IsCacheExist(s.key));
        break;
      case 'G': {
        int out = -1;
        EXPECT_TRUE(cache.GetCacheValue(s.key, out));
        break;
      }
      case 'R':
        // Shrinking frees the surplus right away, oldest first, as the resize cases check.
        cache.Resize(s.value);
        break;
      case 'F':
        cache.FlushCache();
        break;
    }
  }
  EXPECT_EQ(cache.Order(), c.order);
  EXPECT_EQ(g_freed, c.freed);
  // The entry count is derived from the expected order: spaces plus one, so "B=2/1 C=3/1" gives 2,
  // and an empty order gives 0.
  const uint32_t entries = c.order.empty() ? 0 : 1 + std::count(c.order.begin(), c.order.end(), ' ');
  EXPECT_EQ(cache.Size(), entries);
  EXPECT_EQ(cache.Indexed(), entries);
}

// Test names come from Case::name, so each name must be unique and a valid test identifier.
INSTANTIATE_TEST_SUITE_P(Cases, LruTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LruCache, DefaultsAreCapacity10000AndType0) {
  ZORBLruCache<std::string, int> cache;
  EXPECT_EQ(cache.GetCacheType(), 0u);
  // With 10001 distinct adds, only the first key "0" is evicted, which confirms a capacity of
  // 10000 and plain age order.
  for (int i = 0; i < 10001; i++) cache.AddCacheNode(std::to_string(i), i, nullptr, nullptr, 0);
  EXPECT_EQ(cache.Size(), 10000u);
  EXPECT_FALSE(cache.IsCacheExist("0"));
  EXPECT_TRUE(cache.IsCacheExist("1"));
}

TEST(LruCache, MissLeavesOutputUntouched) {
  ZORBLruCache<std::string, int> cache(4);
  cache.AddCacheNode("A", 1, nullptr, nullptr, 0);
  int out = 77;
  // A miss returns false and must leave the output variable at its previous value.
  EXPECT_FALSE(cache.GetCacheValue("B", out));
  EXPECT_EQ(out, 77);
  EXPECT_FALSE(cache.IsCacheExist("B"));
  EXPECT_TRUE(cache.GetCacheValue("A", out));
  EXPECT_EQ(out, 1);
}

// Entries still present when the cache is destroyed never reach their free callback; only
// evictions, resizes and flushes call it.
TEST(LruCache, DestructorSkipsFreeCallbacks) {
  g_freed.clear();
  {
    ZORBLruCache<std::string, int> cache(4);
    cache.AddCacheNode("A", 1, nullptr, RecordFree, 0);
  }
  EXPECT_TRUE(g_freed.empty());
}

TEST(LruCache, DumpWalksNewestFirstSkippingEntriesWithoutCallback) {
  ZORBLruCache<std::string, int> cache(4);
  LogCapture log;
  // An empty cache logs nothing, not even the start and end lines.
  cache.DumpCache();
  EXPECT_TRUE(log.Texts().empty());
  cache.AddCacheNode("A", 1, DumpEntry, nullptr, 0);
  cache.AddCacheNode("B", 2, nullptr, nullptr, 0);
  cache.AddCacheNode("C", 3, DumpEntry, nullptr, 0);
  cache.DumpCache();
  // The size line counts B, but B has no dump callback and is skipped. Node numbers count only
  // printed entries, newest first.
  const std::vector<std::string> expected = {"[LRUCache] Dump start, size=3", "[NODE 0] C:3", "[NODE 1] A:1",
                                             "[LRUCache] Dump end"};
  EXPECT_EQ(log.Texts(), expected);
  // Each dump line carries the level-7 prefix.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.rfind("[wox_am/7] | ", 0), 0u) << line;
}

TEST(LruCache, DumpIsSilentBelowTraceLevel) {
  ZORBLruCache<std::string, int> cache(4);
  cache.AddCacheNode("A", 1, DumpEntry, nullptr, 0);
  // Under this capture setting, DumpCache emits nothing even though an entry has a dump callback.
  LogCapture log(0x7f);
  cache.DumpCache();
  EXPECT_TRUE(log.Texts().empty());
}

}  // namespace
