// User and group ids to names without blocking the asking thread: a query
// answers at once from the cache (empty while unknown, the old name once
// expired) and queues the id; one background thread resolves queued ids
// with getpwuid/getgrgid and keeps each name for 600 seconds.
//
// Locks: the map mutex guards both maps, the pending mutex both pending
// lists, the wait mutex the thread's wake-up; never two at once.
#pragma once

#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "meta_inv_util.h"

struct credential_node_t {
  std::string name;
  int64_t expiry;  // seconds since the epoch
};

class CredentialCache {
 public:
  enum Type { kUser = 0, kGroup = 1 };

  CredentialCache() = default;
  virtual ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // 1 with the thread running, 0 when it could not start (queries still
  // answer from the maps).
  int Init();
  // Stops and joins the thread and empties the cache.
  void Deinit();
  // Fills the names of the ids in the option's maps; false for NULL.
  bool QueryCredential(MetaUtilQueryCredentialOption_t* option);
  std::string QueryCredentialByType(int type, int32_t id);
  void FlushCache();
  void Dump() const;

  static int64_t CacheExpireTimePeriodInSecond;
  // The clock entries expire by; tests move it.
  static int64_t (*Now)();

 private:
  std::map<int32_t, credential_node_t>& GetCredentailMapByType(int type);
  std::list<int32_t>& GetPendingListByType(int type);
  static void QueryThreadFunction(CredentialCache* cache);
  void QueryThreadWaitSignal();
  void QueryPendingNamesByType(int type);

  int32_t initialised_ = 0;
  std::map<int32_t, credential_node_t> users_;
  std::map<int32_t, credential_node_t> groups_;
  mutable std::mutex map_mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;
  std::mutex pending_mutex_;
  std::list<int32_t> pending_users_;
  std::list<int32_t> pending_groups_;
};
