// The engine's two least-recently-used caches: LRUCache (file size, digests,
// signers, feedback, modification time) and FileTypeCache (true type and sub
// type). On a miss each calls the host helper registered with it and, when
// the query asks (WOXINV_OP_KEEP_IN_CACHE), stores the answer.
//
// Locks: each cache's own lock guards its list, map and settings; the hash
// cache's in-progress set has its own mutex and condition. The two are never
// held together, and no lock is held while a helper runs.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "woxinv.h"
#include "woxinv_lock.h"
#include "woxinv_records.h"

enum LRU_OPERATION { LRU_TOUCH = 1, LRU_INSERT = 2 };

// Cache results.
enum {
  WOXINV_CACHE_OK = 0,
  WOXINV_CACHE_MISS = 1,
  WOXINV_CACHE_HIT = 2,
  WOXINV_CACHE_NO_MEMORY = 2,
  WOXINV_CACHE_PARTIAL_HIT = 3,
  WOXINV_CACHE_BAD_ARGUMENT = 3,
  WOXINV_CACHE_OUT_OF_DATE = 4,
  WOXINV_CACHE_NOT_ACTIVE = 8,
  WOXINV_CACHE_WAIT_GIVEN_UP = 103,  // WOXINV_HASH_WAIT_GIVEN_UP
  WOXINV_CACHE_KEY_EXISTS = 201,
};

constexpr uint32_t kWoxinvMaxCapacity = 4096;

// Compares only the fields the left key's flags select; copies by assignment
// leave the machine id alone. A key with the file's identity and both its
// times (flags 0x3f) belongs to one state of one file: a rewrite moves the
// modification time, and one whose modification time is put back still
// moves the change time.
class LRUCacheKey {
 public:
  LRUCacheKey() = default;
  explicit LRUCacheKey(const metadata_input_s* in);
  LRUCacheKey(const LRUCacheKey&) = default;
  LRUCacheKey& operator=(const LRUCacheKey& other);
  virtual ~LRUCacheKey() = default;
  bool operator<(const LRUCacheKey& other) const;
  bool operator==(const LRUCacheKey& other) const;
  void Dump() const;

  uint32_t flags = 0;
  std::string machineId;
  std::string path;
  uint64_t size = 0;
  uint64_t mtime = 0;
  uint64_t deviceID = 0;
  uint64_t fileID = 0;
  uint64_t ctime = 0;
};

class LRUCacheNode;
class FileTypeCacheNode;
template <class Node>
using WoxinvNodeMap = std::map<LRUCacheKey, typename std::list<Node*>::iterator>;

class LRUCacheNode {
 public:
  LRUCacheNode();
  virtual ~LRUCacheNode();
  LRUCacheNode(const LRUCacheNode&) = delete;
  LRUCacheNode& operator=(const LRUCacheNode& other);
  // Stores what in and out hold; results gather across stores.
  void SetDataToCacheNode(const metadata_input_s* in, const metadata_output_s* out);
  // Copies the held results into out; 2 when the signer copy cannot be made.
  int GetDataFromCacheNode(metadata_output_s* out) const;
  void Dump() const;

  bool valid = false;
  uint32_t queryFlags = 0;
  uint32_t fileOperation = 0;
  uint32_t invOperation = 0;
  uint64_t recordTime;
  WoxinvNodeMap<LRUCacheNode>::iterator mapPos;
  std::string path;
  uint64_t size = 0;
  uint64_t mtime = 0;
  uint32_t signerCount = 0;
  char* signers = nullptr;  // new[], signerCount x 257 bytes
  uint8_t md5[16] = {};
  uint8_t sha1[20] = {};
  uint8_t sha256[32] = {};
  uint8_t pathSha1[20] = {};
  uint64_t deviceID = 0;
  uint64_t fileID = 0;
  uint8_t feedback = 0;

 private:
  void ReplaceSigners(uint32_t count, const char* entries);
};

class FileTypeCacheNode {
 public:
  void SetDataToCacheNode(const metadata_input_s* in, const metadata_output_s* out);
  int GetDataFromCacheNode(metadata_output_s* out) const;
  void Dump() const;

  WoxinvNodeMap<FileTypeCacheNode>::iterator mapPos;
  uint32_t flags = 0;  // 0x80 mtime, 0x100 type
  std::string path;
  int32_t major = 0;
  int32_t minor = 0;
  uint64_t mtime = 0;
};

struct LRUCacheMetrics_s {
  int64_t query, miss, hit, partialHit, outOfDate, wipeOuts, updateSuccess, updateFailure, helpFuncCalled,
      waitInHashCalculation;
};
struct FileTypeCacheMetrics_s {
  int64_t hit, miss, outOfDate, wipeOuts, helpFuncCalled;
};

inline void WoxinvCount(int64_t& counter) { __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST); }
inline int64_t WoxinvRead(const int64_t& counter) { return __atomic_load_n(&counter, __ATOMIC_SEQ_CST); }

// The list holds the nodes, most recently used first; the map holds a copy
// of each key and the node's list position; each node points at its map
// entry. Both hold the same nodes, at most capacity after every insertion.
template <class Node, class Metrics>
class LRUCacheT {
 public:
  using NodeList = std::list<Node*>;
  using NodeMap = WoxinvNodeMap<Node>;

  LRUCacheT() = default;
  LRUCacheT(const LRUCacheT&) = delete;
  LRUCacheT& operator=(const LRUCacheT&) = delete;
  virtual ~LRUCacheT() { DeleteNodes(); }

  virtual int InitLRUCache();
  virtual int DeinitLRUCache();
  virtual int UpdateMetaData(const metadata_input_s* in, const metadata_output_s* out) {
    return UpdateCache(in, out);
  }
  virtual int UpdateCache(const metadata_input_s* in, const metadata_output_s* out);
  virtual int FlushCache();
  virtual int ResetMetrics();
  virtual void DumpCache() const;
  virtual int Query(metadata_input_s* in, metadata_output_s* out, void* user) = 0;
  virtual int GetMetrics(Metrics& metrics) const;
  virtual void DumpMetrics() const = 0;

  // 1..4096 kept, anything else 4096; evicts down to it.
  void SetCapacity(uint32_t capacity);
  uint32_t Capacity() const { return capacity_; }
  size_t Size() const;
  void RegisterMetaQueryCallback(metadata_query_fn callback);
  bool IsActive() const;

 protected:
  // The cache lock is held by the caller of these.
  virtual void LRUCacheNodeUpdate(const LRUCacheKey& key, Node* node, LRU_OPERATION op);
  virtual void DumpCacheMap() const;
  virtual void DumpCacheNodeList() const;
  virtual int QueryLRUCache(const metadata_input_s* in, metadata_output_s* out) = 0;
  virtual void LRUCacheNodeWipe();
  void DeleteNodes();
  // The node of key when it is fresh for in (NULL otherwise, with *result
  // 1 miss or 4 out of date, counted and logged). A query without a
  // modification time misses: nothing tells which state of the file an
  // entry would answer for. Cache lock held.
  Node* FindFreshNode(const LRUCacheKey& key, const metadata_input_s* in, bool logMiss, int* result);

  NodeList list_;
  NodeMap map_;
  mutable WOXINV_PThread_Lock lock_;
  bool active_ = false;
  uint32_t capacity_ = kWoxinvMaxCapacity;
  metadata_query_fn callback_ = nullptr;
  Metrics metrics_{};
};

// The set of paths whose digests are being computed; its condition wakes
// the queries that wait for one of them.
class WOXINV_Set {
 public:
  enum InsertResult { kInserted, kBusy, kDisabled };
  InsertResult Insert(const std::string& path);
  bool Erase(const std::string& path);
  void SetEnabled(bool enabled);
  enum WaitResult { kFree, kWaited, kGivenUp };
  // Sleeps while the set is enabled and holds path, through the host's
  // bounded wait (NULL: no bound) for at most bound_ms, until cancelled() (NULL: never) is true
  // or held(path) (NULL: never) says the thread computing it was given up:
  // kGivenUp when path is still held then, kWaited when it slept.
  WaitResult WaitWhileHeld(const std::string& path, woxinv_wait_fn wait, uint32_t bound_ms,
                           woxinv_cancelled_fn cancelled, woxinv_held_fn held = nullptr);
  void WakeAll() { cond_.notify_all(); }

 private:
  struct Waiter;
  static bool Holds(void* waiter);
  static bool Ends(void* waiter);

  bool enabled_ = false;       // under lock_
  std::set<std::string> paths_;  // under lock_
  std::mutex lock_;
  std::condition_variable cond_;
};

class LRUCache : public LRUCacheT<LRUCacheNode, LRUCacheMetrics_s> {
 public:
  int InitLRUCache() override;
  int DeinitLRUCache() override;
  int UpdateMetaData(const metadata_input_s* in, const metadata_output_s* out) override;
  int FlushCache() override;
  int ResetMetrics() override;
  int Query(metadata_input_s* in, metadata_output_s* out, void* user) override;
  int GetMetrics(LRUCacheMetrics_s& metrics) const override;
  void DumpMetrics() const override;
  // 0, 3 for a NULL node, 201 when the key already has a node.
  int InsertCacheNode(const LRUCacheKey& key, LRUCacheNode* node);
  // The host's bounded wait for another thread's digest, and
  // what ends that wait early.
  void SetWaitPolicy(woxinv_bound_ms_fn bound_ms, woxinv_wait_fn wait, woxinv_cancelled_fn cancelled) {
    wait_bound_ms_.store(bound_ms);
    wait_.store(wait);
    wait_cancelled_.store(cancelled);
  }
  // What tells a wait that the thread computing its path was given up.
  void SetHeldPolicy(woxinv_held_fn held) { wait_held_.store(held); }

 protected:
  int QueryLRUCache(const metadata_input_s* in, metadata_output_s* out) override;

 private:
  int CallHelper(metadata_input_s* in, metadata_output_s* out, void* user, const std::string& path);

  WOXINV_Set calculating_;
  mutable volatile int32_t threads_ = 0;
  // None until the host gives one (the engine has no clock policy of its own).
  std::atomic<woxinv_bound_ms_fn> wait_bound_ms_{nullptr};
  std::atomic<woxinv_wait_fn> wait_{nullptr};
  std::atomic<woxinv_cancelled_fn> wait_cancelled_{nullptr};
  std::atomic<woxinv_held_fn> wait_held_{nullptr};
};

class FileTypeCache : public LRUCacheT<FileTypeCacheNode, FileTypeCacheMetrics_s> {
 public:
  FileTypeCache() = default;
  explicit FileTypeCache(uint32_t capacity) { SetCapacity(capacity); }
  int Query(metadata_input_s* in, metadata_output_s* out, void* user) override;
  void DumpMetrics() const override;

 protected:
  int QueryLRUCache(const metadata_input_s* in, metadata_output_s* out) override;
};

#include "woxinv_cache_impl.h"
