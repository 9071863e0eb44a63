// Event handling and the scan road: scan requests and provider file events
// become synchronous scan requests to the scan control module, answered from
// the AMRT cache where the file is unchanged since it last scanned clean.
#include "amscan_core.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "amscan_events.h"
#include "amscan_ioplugin.h"
#include "amscan_log.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_hung_watch.h"

namespace {

enum class Road {
  kScan,            // a zorb_scan_request, scanned in the caller's thread
  kFileEvent,       // a provider's file event
  kContainerEvent,  // a provider's file event that goes through the container check first
  kGlobalConfig,
  kVmConfig,
  kEngineSwitched,  // scan control serves with a new engine object
  kPatternUpdate,
  kMetrics,
  kNothing,
};

struct EventRoad {
  uint32_t code;
  Road road;
};

const EventRoad kEventRoads[] = {
    {ZORB_EVENT_DISPATCHER_SCAN_SYNC, Road::kScan},
    {ZORB_EVENT_RT_FILE_PRE_READ, Road::kScan},
    {ZORB_EVENT_RT_FILE_POST_CLOSE, Road::kScan},
    {ZORB_EVENT_PROVIDER_FILE_POST_CREATE, Road::kFileEvent},
    {ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, Road::kFileEvent},
    {ZORB_EVENT_FILE_EX_POST_MODIFY, Road::kFileEvent},
    {ZORB_EVENT_FILE_EX_POST_CREATE, Road::kFileEvent},
    {ZORB_EVENT_FILE_EX_POST_READ, Road::kFileEvent},
    {ZORB_EVENT_FILE_EX_PRE_READ, Road::kFileEvent},
    {ZORB_EVENT_PROVIDER_FILE_PRE_READ, Road::kContainerEvent},
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, Road::kGlobalConfig},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, Road::kVmConfig},
    {ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, Road::kPatternUpdate},
    {ZORB_EVENT_AMSCAN_ENGINE_SWITCHED, Road::kEngineSwitched},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, Road::kMetrics},
    {ZORB_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, Road::kNothing},
    {ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE, Road::kNothing},
    {ZORB_EVENT_AMSCAN_MS_SYNC, Road::kNothing},
};

constexpr uint32_t kVerdictClean = 1;
constexpr int32_t kScanRcClean = 1;  // the engine scanned and found nothing (2: found, let through by a pass action)
constexpr uint32_t kVerdictNoScan = 2;
constexpr uint16_t kProfileRealtime = 1;
constexpr uint8_t kScanModeAnswered = 2;
constexpr uint32_t kRequestDeferred = 0x8000;
constexpr uint32_t kOptionNoAltPlugin = 0x8;
constexpr uint32_t kOptionNoTargetPlugin = 0x1;

// Write-type events, scanned later while the deferred scan is in force.
const uint32_t kDeferredCodes[] = {
    ZORB_EVENT_PROVIDER_FILE_POST_CREATE, ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, ZORB_EVENT_RT_FILE_POST_CLOSE,
    ZORB_EVENT_FILE_EX_POST_MODIFY,       ZORB_EVENT_FILE_EX_POST_CREATE,       ZORB_EVENT_FILE_EX_POST_READ,
};

bool IsDeferredCode(uint32_t code) {
  return std::find(std::begin(kDeferredCodes), std::end(kDeferredCodes), code) != std::end(kDeferredCodes);
}

// A close after a write of the file: whatever the cache holds for its state
// goes, and the file is scanned.
bool IsCloseAfterWrite(uint32_t code) {
  return code == ZORB_EVENT_PROVIDER_FILE_POST_MODIFY || code == ZORB_EVENT_FILE_EX_POST_MODIFY;
}

// The deferred-scan counters fill the first five words of the metrics record;
// words 5 and 6 are the module's and stay 0.
constexpr size_t kMetricsWordsOffset = 0;
constexpr size_t kMetricsDeferredWords = 5;
constexpr size_t kMetricsZeroWords[] = {5, 6};

void FreeScanRequest(void* request) { zorb_event_free_scan_request(static_cast<zorb_scan_request*>(request)); }

// Lent to the scan in place of the request's plug-in: forwards every slot
// and notes how far the reads got, so a verdict is kept only when they
// reached the end the file's size names. A plug-in that answers end of file
// early (a file system that lost the file's pages, a broken reader) has the
// engine judge a part of the file as the whole.
struct ReadReach {
  zorb_ioplugin* inner = nullptr;
  uint64_t pos = 0;
  uint64_t furthest = 0;
};

ReadReach* Reach(void* context) { return static_cast<ReadReach*>(context); }

int32_t ReachGetSize(void* c, int32_t* size) { return Reach(c)->inner->cf_GetSize(Reach(c)->inner->context, size); }
int32_t ReachSeek(void* c, int32_t offset, int32_t* new_pos, int32_t whence) {
  ReadReach* r = Reach(c);
  int32_t at = -1;
  const int32_t rc = r->inner->cf_Seek(r->inner->context, offset, &at, whence);
  if (rc == 0 && at >= 0) r->pos = static_cast<uint64_t>(at);
  else if (rc == 0 && whence == SEEK_SET && offset >= 0) r->pos = static_cast<uint64_t>(offset);
  if (new_pos != nullptr) *new_pos = at;
  return rc;
}
int32_t ReachRead(void* c, char* buf, uint32_t len, uint32_t* count) {
  ReadReach* r = Reach(c);
  uint32_t got = 0;
  const int32_t rc = r->inner->cf_Read(r->inner->context, buf, len, &got);
  if (rc == 0) {
    r->pos += got;
    r->furthest = std::max(r->furthest, r->pos);
  }
  if (count != nullptr) *count = got;
  return rc;
}
int32_t ReachWrite(void* c, char* buf, uint32_t len, uint32_t* count) {
  return Reach(c)->inner->cf_Write(Reach(c)->inner->context, buf, len, count);
}
int32_t ReachSetSize(void* c, int32_t size) { return Reach(c)->inner->cf_SetSize(Reach(c)->inner->context, size); }
int32_t ReachReplace(void* c, void* resource) {
  return Reach(c)->inner->cf_Replace(Reach(c)->inner->context, resource);
}
int32_t ReachGetAttr(void* c, uint32_t kind, void* record) {
  return Reach(c)->inner->cf_GetAttr(Reach(c)->inner->context, kind, record);
}
int32_t ReachGetAttrEx(void* c, uint64_t mask, void* buf, int32_t* size) {
  return Reach(c)->inner->cf_GetAttrEx(Reach(c)->inner->context, mask, buf, size);
}
int32_t ReachIoctl(void* c, uint64_t request, void* arg) {
  return Reach(c)->inner->cf_Ioctl(Reach(c)->inner->context, request, arg);
}
int32_t ReachGetSizeEx(void* c, uint64_t* size) { return Reach(c)->inner->GetSizeEx(Reach(c)->inner->context, size); }
// The scan only borrows it: its owner is the request's own plug-in.
void ReachRelease(zorb_ioplugin*) {}

// A plug-in record with inner's slots (the ones its header covers and it
// fills) over reach; a slot past the header is not read.
zorb_ioplugin ReachPlugin(ReadReach& reach) {
  const zorb_ioplugin* in = reach.inner;
  const auto has = [in](size_t offset) { return in->header >= offset + sizeof(void*); };
  zorb_ioplugin p{};
  p.header = in->header;
  p.context = &reach;
  p.cf_GetSize = has(offsetof(zorb_ioplugin, cf_GetSize)) && in->cf_GetSize ? ReachGetSize : nullptr;
  p.cf_Seek = has(offsetof(zorb_ioplugin, cf_Seek)) && in->cf_Seek ? ReachSeek : nullptr;
  p.cf_Read = has(offsetof(zorb_ioplugin, cf_Read)) && in->cf_Read ? ReachRead : nullptr;
  p.cf_Write = has(offsetof(zorb_ioplugin, cf_Write)) && in->cf_Write ? ReachWrite : nullptr;
  p.cf_SetSize = has(offsetof(zorb_ioplugin, cf_SetSize)) && in->cf_SetSize ? ReachSetSize : nullptr;
  p.cf_Replace = has(offsetof(zorb_ioplugin, cf_Replace)) && in->cf_Replace ? ReachReplace : nullptr;
  p.cf_GetAttr = has(offsetof(zorb_ioplugin, cf_GetAttr)) && in->cf_GetAttr ? ReachGetAttr : nullptr;
  p.cf_GetAttrEx = has(offsetof(zorb_ioplugin, cf_GetAttrEx)) && in->cf_GetAttrEx ? ReachGetAttrEx : nullptr;
  p.cf_Release = ReachRelease;
  p.cf_Ioctl = has(offsetof(zorb_ioplugin, cf_Ioctl)) && in->cf_Ioctl ? ReachIoctl : nullptr;
  p.GetSizeEx = has(offsetof(zorb_ioplugin, GetSizeEx)) && in->GetSizeEx ? ReachGetSizeEx : nullptr;
  return p;
}

// Takes payload and result off an event before its release, so they stay
// with whoever lent them.
void DetachPayloadAndResult(_zorb_event* e) {
  e->data = nullptr;
  e->data_size = 0;
  e->data_free = nullptr;
  e->result = nullptr;
  e->result_size = 0;
  e->result_free = nullptr;
}

}  // namespace

AmscanCore::~AmscanCore() {
  DestroyDeferredScan();
  // Flushed without a purge event: the module is going away.
  AmscanCacheMap().FlushCache();
  AmscanSetSchedule(nullptr, 0);
  AmscanConfigFree(rt_config_);
}

void AmscanCore::SetAction(_zorb_event* event, uint32_t verdict) {
  if (event == nullptr || event->result == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " SetAction to a NULL recv_data");
    return;
  }
  auto* result = static_cast<EventDispatchResult*>(event->result);
  if (event->result_size != sizeof(EventDispatchResult) ||
      !IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
    ZORB_LOG(3, AMSCAN_TAG "  SetAction to an invalid event dispatch result");
    return;
  }
  result->verdict = verdict;
}

int AmscanCore::RecvEvent(_zorb_event* event) {
  if (event == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Receive null event");
    return -1;
  }
  const EventRoad* found = nullptr;
  for (const EventRoad& r : kEventRoads)
    if (r.code == event->type) found = &r;
  if (found == nullptr) {
    ZORB_LOG(6, AMSCAN_TAG " Unsupported event type");
    return 0;
  }
  switch (found->road) {
    case Road::kScan: {
      auto* request = static_cast<zorb_scan_request*>(event->data);
      if (request == nullptr || event->data_size < sizeof(zorb_scan_request)) return 0;
      request->event_type = event->type;
      DoScan(event, request);
      return 0;
    }
    case Road::kFileEvent:
      HandleFileEvent(event, false);
      return 0;
    case Road::kContainerEvent:
      HandleFileEvent(event, true);
      return 0;
    case Road::kGlobalConfig:
      return HandleGlobalConfig(event);
    case Road::kVmConfig:
      return HandleVMConfig(event);
    case Road::kPatternUpdate:
      FlushCacheAndPurge();
      ZORB_LOG(7, AMSCAN_TAG " Flush AMRT cache due to pattern update");
      return 0;
    case Road::kEngineSwitched:
      // The pattern update's own flush comes before the engine that loads the
      // new patterns serves; verdicts of the old one computed in between go.
      FlushCacheAndPurge();
      ZORB_LOG(7, AMSCAN_TAG " Flush AMRT cache due to a new engine");
      return 0;
    case Road::kMetrics:
      return HandleMetrics(event);
    case Road::kNothing:
      return 0;
  }
  return 0;
}

bool AmscanCore::IsMatchContainerProcessImagePath(const char* path) const {
  if (path == nullptr) return false;
  for (const std::string& image : args_.container_images)
    if (image == path) return true;
  return false;
}

bool AmscanCore::IsMatchContainerStoragePath(const char* path) const {
  if (path == nullptr) return false;
  for (const std::string& prefix : args_.container_storage)
    if (strncmp(path, prefix.c_str(), prefix.size()) == 0) return true;
  return false;
}

void AmscanCore::HandleFileEvent(_zorb_event* event, bool container_check) {
  auto* record = static_cast<zorb_provider_file_event*>(event->data);
  if (record == nullptr || event->data_size < sizeof(zorb_provider_file_event) || record->request == nullptr)
    return;
  zorb_scan_request* request = record->request;
  if (container_check && args_.container_check_enabled != 0 &&
      (record->flags & ZORB_PROVIDER_FILE_FLAG_NO_CONTAINER_CHECK) == 0 && request->process_image_path != nullptr &&
      request->target_path != nullptr) {
    ZORB_LOG(7, "proc_img_path:\"%s\", target:\"%s\"", request->process_image_path, request->target_path);
    if (IsMatchContainerProcessImagePath(request->process_image_path) &&
        IsMatchContainerStoragePath(request->target_path)) {
      ZORB_LOG(7, "Exclude container file path:\"%s\"", request->target_path);
      SetAction(event, kVerdictNoScan);
      return;
    }
  }
  // A request that already carries a plug-in keeps it when the provider lends none.
  if (record->ioplugin != nullptr) request->ioplugin = record->ioplugin;
  if (IsCloseAfterWrite(event->type)) {
    DropFromScanCache(request);
  } else if (zorb_running_on_woxva == 0 && IsEventInScanCache(event, request)) {
    SetAction(event, kVerdictClean);
    return;
  }
  if (request->spare == kScanModeAnswered) {
    SetAction(event, kVerdictClean);
    return;
  }
  request->event_type = event->type;
  DoScan(event, request);
}

void AmscanCore::DoScan(_zorb_event* event, zorb_scan_request* request) {
  ZORB_LOG(7, AMSCAN_TAG " Get AM scan request");
  _zorb_event* scan = zorb_event_alloc(0);
  if (scan == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Failed to allocate scan event");
    SetAction(event, kVerdictNoScan);
    return;
  }
  scan->to = ZORB_EVENT_SCANENGINE;
  scan->from = 0;
  scan->type = ZORB_EVENT_SCANENGINE_SCAN_SYNC;
  scan->data = request;
  scan->data_size = sizeof(zorb_scan_request);
  scan->data_free = FreeScanRequest;
  // The scan control module answers into the triggering event's own result.
  scan->result = event->result;
  scan->result_size = event->result_size;
  scan->result_free = event->result_free;
  if (IsDeferredCode(event->type)) {
    std::shared_ptr<DeferredScan> deferred = Deferred();
    if (deferred && deferred->IsEnable()) {
      SendToDeferScan(event, scan, *deferred);
      return;
    }
  }
  SendAndCache(scan, request);
  // The request stays with its sender, the result with the triggering event.
  DetachPayloadAndResult(scan);
  zorb_event_release(scan);
}

void AmscanCore::SendAndCache(_zorb_event* scan, zorb_scan_request* request) {
  // Before the key and the scan: a flush from here on makes the verdict stale.
  const uint64_t generation = AmscanCacheMap().Generation();
  const bool cacheable = zorb_running_on_woxva == 0 && request->scan_kind == kProfileRealtime;
  // Only a verdict that may be kept is keyed by the hour slot's profile: the
  // other scans (manual, scheduled) never read it.
  const int32_t profile = cacheable ? AmscanProfileInForce() : -1;
  AMScanCacheKey key;
  const bool keyed = cacheable && GenerateCacheKey(request->target_path, request->target_size, request->mtime_ns,
                                                   request->ioplugin, profile, key);
  // Without a plug-in scan control reads the name itself, to its end.
  zorb_ioplugin* lent = keyed ? request->ioplugin : nullptr;
  ReadReach reach;
  zorb_ioplugin counted;  // filled only when lent
  if (lent != nullptr) {
    reach.inner = lent;
    counted = ReachPlugin(reach);
    request->ioplugin = &counted;
  }
  send_zorb_event_sync(scan);
  if (lent != nullptr && request->ioplugin == &counted) request->ioplugin = lent;
  const char* unkept = nullptr;
  if (!keyed) {
    // Nothing to keep it under.
  } else if (!key.settled) {
    unkept = "the file changed within one step of its file system's clock";
  } else if (lent != nullptr && reach.furthest < key.file_size) {
    unkept = "the reads ended before the file's size";
  } else if (AmscanProfileInForce() != profile) {
    unkept = "the hour slot's profile changed during the scan";
  } else if (zorb_hung_watch_self_given_up() != 0) {
    unkept = "the scan was given up";
  }
  UpdateScanCacheByEvent(scan, request, keyed ? &key : nullptr, generation, unkept);
}

bool AmscanCore::IsEventInScanCache(_zorb_event* event, const zorb_scan_request* request) {
  if (zorb_running_on_woxva != 0 || event == nullptr || request == nullptr) return false;
  AMScanCacheKey key;
  if (!GenerateCacheKey(request->target_path, request->target_size, request->mtime_ns, request->ioplugin,
                        AmscanProfileInForce(), key, false))
    return false;
  if (!AmscanCacheMap().IsCacheExist(key)) return false;
  ZORB_LOG(7, AMSCAN_TAG " Hit AMRT cache, skip scanning, target=%s", request->target_path);
  return true;
}

void AmscanCore::DropFromScanCache(const zorb_scan_request* request) {
  if (zorb_running_on_woxva != 0 || request == nullptr) return;
  AMScanCacheKey key;
  if (!GenerateCacheKey(request->target_path, request->target_size, request->mtime_ns, request->ioplugin,
                        AmscanProfileInForce(), key, false))
    return;
  if (AmscanCacheMap().Drop(key))
    ZORB_LOG(7, AMSCAN_TAG " Drop AMRT cache, the file was written, target=%s", key.path.c_str());
}

void AmscanCore::UpdateScanCacheByEvent(_zorb_event* event, const zorb_scan_request* request,
                                        const AMScanCacheKey* key, uint64_t generation, const char* unkept) {
  if (zorb_running_on_woxva != 0 || event == nullptr || request == nullptr || key == nullptr) return;
  if (request->scan_kind != kProfileRealtime) return;
  auto* result = static_cast<const EventDispatchResult*>(event->result);
  if (event->result_size != sizeof(EventDispatchResult) ||
      !IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_SCAN) || result->verdict != kVerdictClean)
    return;
  const auto* scan = static_cast<const EventDispatchResultScan*>(result->payload);
  const char* target = request->target_path ? request->target_path : "";
  ZORB_LOG(7, AMSCAN_TAG " Try to update AMRT cache, target=%s scan_rc=%d cpu_limit=%d, tolvi_scanned=%d", target,
           scan->scan_rc, scan->cpu_limit, scan->engine_scanned);
  // Only a clean verdict of the engine itself: a file answered without a
  // scan (skipped for its size or location, excluded) would otherwise be
  // served as clean after the reason it was passed is gone, and one a pass
  // action let through (result 2) is no clean file at all.
  if (scan->scan_rc != kScanRcClean || scan->engine_scanned == 0) {
    ZORB_LOG(6, AMSCAN_TAG " Skip update AMRT cache, target=%s", target);
    return;
  }
  if (unkept != nullptr) {
    ZORB_LOG(6, AMSCAN_TAG " Skip update AMRT cache, %s, target=%s", unkept, target);
    return;
  }
  // The verdict is the scanned descriptor's: kept under the name only while
  // the name is that file, so a file renamed over it is never answered clean.
  if (!NameStillRefersTo(*key)) {
    ZORB_LOG(6, AMSCAN_TAG " Skip update AMRT cache, the name no longer refers to the scanned file, target=%s",
             target);
    return;
  }
  // A pattern update or configuration that flushed the cache during the scan
  // judged the file anew: the verdict from before it is not kept.
  if (!AmscanCacheMap().AddUnlessFlushedSince(generation, *key, key->path)) {
    ZORB_LOG(6, AMSCAN_TAG " Skip update AMRT cache, the cache was flushed during the scan, target=%s", target);
    return;
  }
  ZORB_LOG(7, AMSCAN_TAG " Add AMRT cache, target=%s", target);
}

void AmscanCore::SendKernelCachePurgeEvent() {
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Send kernel cache purge event failed");
    return;
  }
  event->to = ZORB_EVENT_HOOK;
  event->from = ZORB_EVENT_AMSCAN;
  event->type = ZORB_EVENT_HOOK_PURGE_KERNEL_CACHE;
  send_zorb_event_sync(event);
  zorb_event_release(event);
}

void AmscanCore::FlushCacheAndPurge() {
  AmscanCacheMap().FlushCache();
  SendKernelCachePurgeEvent();
}

void AmscanCore::StopDeferScan() {
  // At the notice of the stop, before any module stops: a worker held in
  // scan control is left now, so scan control's stop does not wait for it.
  if (std::shared_ptr<DeferredScan> deferred = Deferred()) deferred->StopAndJoin();
}

std::shared_ptr<DeferredScan> AmscanCore::Deferred() {
  std::lock_guard lock(deferred_mutex_);
  return deferred_;
}

bool AmscanCore::CreateDeferredScan() {
  if (Deferred()) return true;
  // No worker would leave the queue to fill and never scan.
  const uint64_t workers = std::max<uint64_t>(args_.deferred_scan_workers, 1);
  std::shared_ptr<DeferredScan> created;
  try {
    created = std::make_shared<DeferredScan>(
        workers, args_.deferred_scan_queue_size, args_.deferred_scan_pause_interval, args_.deferred_scan_rest_interval,
        [](_zorb_event* scan) { return SendToScan(scan); });
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (created->Start() != 0) return false;
  std::lock_guard lock(deferred_mutex_);
  deferred_ = std::move(created);
  return true;
}

std::shared_ptr<DeferredScan> AmscanCore::TakeDeferredScan() {
  std::shared_ptr<DeferredScan> gone;
  {
    std::lock_guard lock(deferred_mutex_);
    gone.swap(deferred_);
  }
  // Its workers leave at their next check; a new one may start meanwhile.
  if (gone) gone->StopDeferScan();
  return gone;
}

void AmscanCore::DestroyDeferredScan() {
  // Workers are joined when the last reference goes, here or in a file event
  // that still holds one.
  TakeDeferredScan().reset();
}

void AmscanCore::SendToDeferScan(_zorb_event* event, _zorb_event* scan, DeferredScan& deferred) {
  SetAction(event, kVerdictNoScan);
  auto* request = static_cast<zorb_scan_request*>(scan->data);
  DetachPayloadAndResult(scan);
  zorb_scan_request* copy = nullptr;
  if (_zorb_event* dup = zorb_event_alloc(0)) {
    dup->to = ZORB_EVENT_RTSCAN;
    dup->from = ZORB_EVENT_AMSCAN;
    dup->type = ZORB_EVENT_RTSCAN_DUPLICATE_SCAN_REQUEST;
    dup->data = request;
    dup->data_size = sizeof *request;
    send_zorb_event_sync(dup);
    if (dup->result != nullptr && dup->result_size == sizeof(zorb_scan_request))
      copy = static_cast<zorb_scan_request*>(dup->result);
    else if (dup->result != nullptr && dup->result_free != nullptr)
      dup->result_free(dup->result);
    DetachPayloadAndResult(dup);
    zorb_event_release(dup);
  }
  if (copy == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Failed to allocate duplicated scan request data");
    zorb_event_release(scan);
    return;
  }
  copy->flags |= ZORB_SCAN_REQ_NO_RESULT;
  scan->data = copy;
  scan->data_size = sizeof *copy;
  scan->data_free = FreeScanRequest;
  scan->result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
  scan->result_size = scan->result ? sizeof(EventDispatchResult) : 0;
  scan->result_free = scan->result ? EventDispatchResultFree : nullptr;
  // Once queued, a worker may scan and free the event at any time: the path
  // for the log line is taken before.
  const std::string path = copy->target_path ? copy->target_path : "";
  const int rc = deferred.Enqueue(scan);
  switch (rc) {
    case 0:
      ZORB_LOG(7, AMSCAN_TAG " enqueued: %s", path.c_str());
      return;
    case -1:
      ZORB_LOG(5, AMSCAN_TAG " out of memory, drop a new event");
      break;
    case -2:
      ZORB_LOG(6, AMSCAN_TAG " drop duplicated events");
      break;
    case -3:
      ZORB_LOG(5, AMSCAN_TAG " deferred queue is full, drop a new event");
      break;
    default:
      ZORB_LOG(3, AMSCAN_TAG " Unknown error while pushing in deferred scan queue");
      break;
  }
  zorb_event_release(scan);
}

bool AmscanCore::SendToScan(_zorb_event* scan) {
  auto* request = static_cast<zorb_scan_request*>(scan->data);
  if (request == nullptr) return false;
  const char* open_path = nullptr;
  if (request->alt_target_path != nullptr && (request->option_flags & kOptionNoAltPlugin) == 0)
    open_path = request->alt_target_path;
  else if (request->target_path != nullptr && (request->option_flags & kOptionNoTargetPlugin) == 0 &&
           (request->flags & ZORB_SCAN_REQ_NS_OTHER) == 0)
    open_path = request->target_path;
  if (open_path != nullptr) {
    zorb_ioplugin_release(request->ioplugin);
    request->ioplugin = CreateAmscanIOPlugin(open_path, request->process_image_path, request->process_words[0],
                                             request->process_words[1], -1, nullptr);
  }
  if (request->ioplugin == nullptr) {
    ZORB_LOG(7, AMSCAN_TAG " Fail to create ioplugin for %s(%s)", request->target_path ? request->target_path : "",
             request->alt_target_path ? request->alt_target_path : "");
    return false;
  }
  // Looked up for the descriptor the scan would read, opened just above.
  if (IsEventInScanCache(scan, request)) {
    ZORB_LOG(7, AMSCAN_TAG " Skip send %s to scan due to cache hit", request->target_path);
    return false;
  }
  ZORB_LOG(7, AMSCAN_TAG " Send %s(%s) to scan", request->target_path ? request->target_path : "",
           request->alt_target_path ? request->alt_target_path : "");
  request->flags = (request->flags & ~ZORB_SCAN_REQ_NO_RESULT) | kRequestDeferred;
  SendAndCache(scan, request);
  return true;
}

int AmscanCore::HandleMetrics(_zorb_event* event) {
  ZORB_LOG(7, AMSCAN_TAG " Received ZORB_EVENT_DISPATCHER_GET_METRICS event");
  auto* result = static_cast<EventDispatchResult*>(event->result);
  // A result that is not a metrics record has no room for the words.
  if (result == nullptr || event->result_size != sizeof(EventDispatchResult) ||
      !IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_METRICS)) {
    ZORB_LOG(3, AMSCAN_TAG " Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  auto* words = reinterpret_cast<uint8_t*>(result->payload) + kMetricsWordsOffset;
  if (std::shared_ptr<DeferredScan> deferred = Deferred()) {
    uint64_t counters[kMetricsDeferredWords];
    const int rc = deferred->GetMetrics(counters);
    if (rc != 0) ZORB_LOG(3, AMSCAN_TAG " Get Deferred Scan Metrics failed: rc=%d", rc);
    else memcpy(words, counters, sizeof counters);
  }
  const uint64_t zero = 0;
  for (size_t word : kMetricsZeroWords) memcpy(words + word * sizeof zero, &zero, sizeof zero);
  return 0;
}
