// Top-N cache of scanned files: the shared LRU cache whose entries count
// scans per path, reported ranked by scan count (mode 1) or by the last
// scan's duration (mode 2); mode 0 reports nothing.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zorb_lrucache.h"

struct ZORBTopNScannedFilesValue {
  std::string file;
  int64_t size = 0;
  int64_t openCount = 0;
  int64_t closeCount = 0;
  // "file[%s] size[%jd] openCount[%jd] closeCount[%jd]"; the key is unused.
  static void Dump(const std::string& key, const ZORBTopNScannedFilesValue& value, std::string& out);
};

template <typename V>
struct TopNResult {
  V value;
  uint64_t count = 0;
  uint64_t duration = 0;
  static bool CompFuncByCount(const TopNResult& a, const TopNResult& b) { return a.count > b.count; }
  static bool CompFuncByProcessedTime(const TopNResult& a, const TopNResult& b) { return a.duration > b.duration; }
};

template <typename K, typename V, typename Index = std::map<K, ZORBCacheNode<K, V>*>>
class ZORBTopNCache : public ZORBLruCache<K, V, Index> {
 public:
  using Base = ZORBLruCache<K, V, Index>;
  ZORBTopNCache(uint32_t capacity, uint32_t mode) : Base(capacity), mode_(mode) {}
  uint32_t RankingMode() const { return mode_; }

  // At most n rows, copied under the lock and ranked outside it.
  std::vector<TopNResult<V>> Rows(int32_t n) const {
    std::vector<TopNResult<V>> rows;
    if (mode_ == 0 || n <= 0) return rows;
    {
      ScopeLock lock(&this->mutex_);
      rows.reserve(this->count_);
      for (const ZORBCacheLink* l = this->list_.First(); l != this->list_.End(); l = l->next) {
        const auto* node = Base::AsNode(l);
        rows.push_back(TopNResult<V>{node->value, node->hit_count, node->extra});
      }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     mode_ == 2 ? TopNResult<V>::CompFuncByProcessedTime : TopNResult<V>::CompFuncByCount);
    if (rows.size() > static_cast<size_t>(n)) rows.resize(n);
    return rows;
  }

 protected:
  uint32_t mode_;
};

class ZORBTopNScannedFilesCache : public ZORBTopNCache<std::string, ZORBTopNScannedFilesValue> {
 public:
  explicit ZORBTopNScannedFilesCache(uint32_t capacity = 10000, uint32_t mode = 1) : ZORBTopNCache(capacity, mode) {}

  // A known path keeps its counts and adds the new ones.
  bool AddCacheNode(const std::string& key, const ZORBTopNScannedFilesValue& value, DumpFunc dump, FreeFunc free,
                    uint64_t duration) override;

  // Unformatted JSON array (malloc-ed, owned by the caller) of at most n rows.
  void GetTopNMetrics(char** out, int32_t n, bool with_time) const;
  // The report file with at most 10 rows; nothing when it cannot be created.
  void DumpTopNToFile(const char* path) const;
};

// The module's cache: capacity 1000, ranked by scan count.
extern ZORBTopNScannedFilesCache topNScannedFiles;
