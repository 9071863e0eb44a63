// AmscanCore: all state of one on-access scan module instance. Events arrive
// in the senders' threads (synchronous provider events, scan requests) and on
// pool threads; file events take no module lock (the cache has its own), the
// configuration handlers take the core mutex.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "amscan_args.h"
#include "amscan_cache.h"
#include "amscan_config.h"
#include "amscan_deferred.h"
#include "zorb_event.h"
#include "zorb_lock.h"
#include "zorb_scan_records.h"

class AmscanCore {
 public:
  AmscanCore() = default;
  virtual ~AmscanCore();
  AmscanCore(const AmscanCore&) = delete;
  AmscanCore& operator=(const AmscanCore&) = delete;

  // Every event of the module; 0, or -1 for a missing event, a failed
  // configuration or a metrics request without its result.
  int RecvEvent(_zorb_event* event);

  void ParseArg(const char* args) { AmscanParseArgs(args, args_); }
  const AmscanArgs& Args() const { return args_; }

  // Cache lookup for a file event's request, keyed by the file its plug-in
  // reads and the profile in force (false on the appliance or without an
  // event). A hit makes the entry the most recently used.
  static bool IsEventInScanCache(_zorb_event* event, const zorb_scan_request* request);
  // Drops the entry of the request's file in its current state (a close
  // after a write: a rewrite within one step of its file system's clock
  // keeps the key of the state before).
  static void DropFromScanCache(const zorb_scan_request* request);
  // Records the engine's clean verdict (result 1) of a real-time scan under
  // key, taken before the scan so a change during the scan leaves the entry
  // unreachable, while the request's name still refers to the scanned file
  // and the cache is still in the generation read before the scan. Nothing
  // without a key, nor with `unkept` (why the scan does not vouch for the
  // file's state: logged).
  static void UpdateScanCacheByEvent(_zorb_event* event, const zorb_scan_request* request, const AMScanCacheKey* key,
                                     uint64_t generation, const char* unkept);

  bool IsMatchContainerProcessImagePath(const char* path) const;
  bool IsMatchContainerStoragePath(const char* path) const;

  void SendKernelCachePurgeEvent();
  void RegisterEvents();
  void SendRealtimeStatus();
  int HandleGlobalConfig(_zorb_event* event);
  int HandleVMConfig(_zorb_event* event);
  void StopDeferScan();

  // The scan-result conversion and the manual-scan configuration copy of the
  // synchronous manual scan (amscan_manual.cpp).
  static int ConvertScanResult(const zorb_scan_result* result, zorb_ods_sync_response* response);
  static zorb_am_config* GetDupManualScanConfig(const char* vm_uuid);
  static zorb_am_config* GetDupManualScanConfigEx(const char* vm_uuid, bool clear_lists);

 private:
  void HandleFileEvent(_zorb_event* event, bool container_check);
  // Answers the triggering event at once and queues a copy of the request
  // for a deferred worker; consumes the scan event.
  void SendToDeferScan(_zorb_event* event, _zorb_event* scan, DeferredScan& deferred);
  // The worker's scan of one queued event; true when it was sent to scan.
  // Touches no state of the core: it may run on a thread given up after the
  // core is gone.
  static bool SendToScan(_zorb_event* scan);
  // A reference to the deferred scan, held while a file event uses it so a
  // configuration that drops it never frees it under that event.
  std::shared_ptr<DeferredScan> Deferred();
  // Caller holds the core mutex. False when it cannot be created.
  bool CreateDeferredScan();
  void DestroyDeferredScan();
  // Takes the deferred scan out and tells its workers to stop; the caller
  // lets it go (joining the workers) once it holds no lock a configuration
  // or a file event needs.
  std::shared_ptr<DeferredScan> TakeDeferredScan();
  void DoScan(_zorb_event* event, zorb_scan_request* request);
  // Sends the scan event synchronously to scan control and caches a clean
  // real-time result under the key, the profile and the cache generation
  // taken before the scan, when the file's times were settled then, the
  // scan's reads reached the file's size and the profile is still the one
  // in force. The request's plug-in is lent to the scan behind a counting
  // one and given back.
  static void SendAndCache(_zorb_event* scan, zorb_scan_request* request);
  int HandleMetrics(_zorb_event* event);
  void FlushCacheAndPurge();
  // The current hour of the week's schedule entry, or -1 without a
  // configuration. Caller holds the core mutex.
  int32_t CurrentScheduleEntry() const;
  static void SetAction(_zorb_event* event, uint32_t verdict);

  bool configured_ = false;
  bool am_enabled_ = false;
  bool defer_running_ = false;
  LockMutex mutex_;
  AmscanArgs args_;
  amscan::zorb_rtscan_config* rt_config_ = nullptr;
  int32_t cpu_usage_level_ = 1;
  std::mutex deferred_mutex_;  // guards the pointer only
  std::shared_ptr<DeferredScan> deferred_;
};
