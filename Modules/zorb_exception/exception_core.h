// ExceptionCore: the module instance. Matching runs in the callers' threads
// under the configuration lock held for reading; configuration events take it
// for writing. Concurrent queries for one path wait on the source's wait set
// for the first one, then read its answer from the cache.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "exception_config.h"
#include "exception_records.h"
#include "zorb_event.h"
#include "zorb_lrucache.h"

struct ExceptionCacheKey {
  std::string path;
  bool operator<(const ExceptionCacheKey& other) const { return path < other.path; }
  // False (and logged) only for a NULL path.
  bool GenerateCacheKey(const char* p);
  static void Dump(const ExceptionCacheKey& key, const bool& excluded, std::string& out);
};

// Paths being matched right now.
class ExceptCacheSet {
 public:
  // In one critical section: waits while the path is being matched by
  // another thread; when it never waited, inserts it (set enabled). True
  // when this thread inserted it and so must Leave.
  bool EnterOrWait(const std::string& path, int index);
  void Leave(const std::string& path, int index);
  // Clears and disables the set and wakes every waiter.
  void Disable();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool enabled_ = true;
  std::set<std::string> paths_;
};

class ExceptionUtil {
 public:
  // 0 when a pattern matches path, 1 otherwise (NULL path, empty list).
  int WildcardExceptMatch(std::span<const std::string> patterns, const char* path) const;
  // Against the patterns in force under source's switches now: the built-in
  // server entries while the server switch is on, the wildcard entries of
  // the match list while wildcard exceptions are enabled.
  int MatchInForce(const ExceptionInfoBase& source, const char* path) const;
  // Reports a newly excepted path (status 0, source 0) to the dispatcher.
  void SetExclPathToKernel(const char* path, int status, int index) const;
};

using ExceptionCache = ZORBLruCache<ExceptionCacheKey, bool>;

class ExceptionCore {
 public:
  ExceptionCore();
  ~ExceptionCore();

  void ParseArg(const char* args);
  int RecvEvent(_zorb_event* event);
  int Stop();

  // EXCEPTION_MATCH_STATUS of path against source index.
  int DoWildcardExcept(const char* path, int index);

 private:
  void FillRecvData(_zorb_event* event, int& status);
  void SendEventToFlushCache();
  void FlushCaches();
  template <typename Config>
  void UpdateConfig(const Config* config, int (ExceptionConfigHandler::*update)(const Config*), const char* what);

  ExceptionConfigHandler config_;
  ExceptionUtil util_;
  std::vector<std::unique_ptr<ExceptionCache>> caches_;
  std::vector<std::unique_ptr<ExceptCacheSet>> wait_sets_;
  std::shared_mutex config_lock_;
};
