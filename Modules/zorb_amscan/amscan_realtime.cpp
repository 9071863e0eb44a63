// Configuration events and the real-time schedule: which file events the
// module listens to depends on the hour of the week, the platform and the
// CPU usage level.
#include <time.h>

#include <atomic>

#include "amscan_core.h"
#include "amscan_events.h"
#include "amscan_log.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"

namespace {

// Compared against `zorb_running_platform`. `kCpuLabelEL` is compared against `cpu_usage_level_`
// as set by `HandleGlobalConfig`.
constexpr int32_t kPlatformAgent = 1;
constexpr int32_t kPlatformAppliance = 2;
constexpr int32_t kCpuLabelEL = 3;
// The anti-malware bit of the enabled features (bit 62 of the 64-bit word,
// the top 16 bits of which the feature mask keeps).
constexpr uint16_t kAmFeatureBit = 0x4000;

// The full agent set of eight events. The last three rows differ from the others in their third
// field.
const zorb_dispatch_row kAgentRows[] = {
    {ZORB_EVENT_PROVIDER_FILE_PRE_READ, 2, 0, 0},    {ZORB_EVENT_PROVIDER_FILE_POST_CREATE, 2, 0, 0},
    {ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, 2, 0, 0}, {ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE, 2, 0, 0},
    {ZORB_EVENT_FILE_EX_PRE_READ, 2, 0, 0},          {ZORB_EVENT_FILE_EX_POST_MODIFY, 2, 1, 0},
    {ZORB_EVENT_FILE_EX_POST_CREATE, 2, 1, 0},       {ZORB_EVENT_FILE_EX_POST_READ, 2, 1, 0},
};
// The four-event subset registered instead of the full set when the CPU level is `kCpuLabelEL`.
const zorb_dispatch_row kReducedRows[] = {
    {ZORB_EVENT_PROVIDER_FILE_POST_CREATE, 2, 0, 0},
    {ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, 2, 0, 0},
    {ZORB_EVENT_FILE_EX_PRE_READ, 2, 1, 0},
    {ZORB_EVENT_FILE_EX_POST_MODIFY, 2, 1, 0},
};
const zorb_dispatch_row kApplianceRows[] = {
    {ZORB_EVENT_RT_FILE_PRE_READ, 2, 0, 0},
    {ZORB_EVENT_RT_FILE_POST_CLOSE, 2, 0, 0},
};
// The event codes of `kAgentRows`, in the same order, for unregistering. Both arrays have to
// change together.
const uint32_t kAgentCodes[] = {
    ZORB_EVENT_PROVIDER_FILE_PRE_READ,    ZORB_EVENT_PROVIDER_FILE_POST_CREATE, ZORB_EVENT_PROVIDER_FILE_POST_MODIFY,
    ZORB_EVENT_PROVIDER_PROCESS_PRE_CREATE, ZORB_EVENT_FILE_EX_PRE_READ,       ZORB_EVENT_FILE_EX_POST_MODIFY,
    ZORB_EVENT_FILE_EX_POST_CREATE,       ZORB_EVENT_FILE_EX_POST_READ,
};
// The event codes of `kReducedRows`, kept in step with that table.
const uint32_t kReducedCodes[] = {
    ZORB_EVENT_PROVIDER_FILE_POST_CREATE,
    ZORB_EVENT_PROVIDER_FILE_POST_MODIFY,
    ZORB_EVENT_FILE_EX_PRE_READ,
    ZORB_EVENT_FILE_EX_POST_MODIFY,
};

// Takes the count from the array type, so it cannot drift from the table's contents.
template <size_t N>
void Register(const zorb_dispatch_row (&rows)[N]) {
  ZORBDispatchEventRegister(ZORB_EVENT_AMSCAN, N, rows);
}
template <size_t N>
void Unregister(const uint32_t (&codes)[N]) {
  ZORBDispatchEventUnregister(ZORB_EVENT_AMSCAN, N, codes);
}

// Process-wide, so the appliance rows are registered at most once whichever core calls. `exchange`
// lets only the first caller see false.
std::atomic<bool> appliance_registered{false};

}  // namespace

// Maps the local time to an hour-of-week slot. For example, Tuesday (`tm_wday` 2) at 14:00 gives
// 2*24+14 = 62, and the entry there is returned. It returns -1 when there is no configuration, the
// clock conversion fails, or the slot falls outside `kScheduleSlots`. Callers treat any negative
// entry as real-time off for this hour.
int32_t AmscanCore::CurrentScheduleEntry() const {
  if (rt_config_ == nullptr) return -1;
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return -1;
  const int slot = local.tm_wday * 24 + local.tm_hour;
  if (slot < 0 || slot >= amscan::kScheduleSlots) return -1;
  return rt_config_->rts_idx[slot];
}

// On the appliance, the schedule and `am_enabled_` play no part: its rows are registered once and
// never swapped. On the agent, an off hour unregisters the set that fits the CPU level. An on hour
// registers the full set, or drops the full codes and registers the reduced rows at level EL. On
// other platforms, an on hour registers nothing.
void AmscanCore::RegisterEvents() {
  if (zorb_running_platform == kPlatformAppliance) {
    if (appliance_registered.exchange(true)) {
      ZORB_LOG(6, AMSCAN_TAG " WOXVA AmscanCore::RegisterEvents() (done)");
      return;
    }
    ZORB_LOG(4, AMSCAN_TAG " Register realtime events for WOXVA %d", 1);
    Register(kApplianceRows);
    return;
  }
  if (!am_enabled_) return;
  ZORB_LOG(7, AMSCAN_TAG " Am is enabled");
  // An off hour only unregisters. Under EL it removes just the reduced codes, so which set is
  // removed depends on the current level, not on what was registered earlier.
  if (CurrentScheduleEntry() < 0) {
    if (zorb_running_platform == kPlatformAgent) {
      if (cpu_usage_level_ == kCpuLabelEL) Unregister(kReducedCodes);
      else Unregister(kAgentCodes);
    }
    return;
  }
  ZORB_LOG(7, AMSCAN_TAG " Register realtime events");
  if (zorb_running_platform != kPlatformAgent) return;
  if (cpu_usage_level_ == kCpuLabelEL) {
    ZORB_LOG(7, AMSCAN_TAG " Register realtime events for Cpu Label EL");
    // The full codes go first so that none of the full set stays registered beside the reduced
    // rows.
    Unregister(kAgentCodes);
    Register(kReducedRows);
  } else {
    Register(kAgentRows);
  }
}

// Agent only. Enabled is the same schedule test `RegisterEvents` uses, so the status sent matches
// the events just registered for this hour. The event is released right after the asynchronous
// send; on a failed allocation nothing is sent.
void AmscanCore::SendRealtimeStatus() {
  if (zorb_running_platform != kPlatformAgent) {
    ZORB_LOG(6,
             AMSCAN_TAG " zorb_running_platform (%d) != WOXA_RUNNING_PLATFORM_LINUX and skip  "
                        "AmscanCore::SendRealtimeStatus()",
             zorb_running_platform);
    return;
  }
  const bool enabled = CurrentScheduleEntry() >= 0;
  if (enabled) ZORB_LOG(6, AMSCAN_TAG " AM Realtime Enabled.");
  else ZORB_LOG(6, AMSCAN_TAG " AM Realtime Disabled.");
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(3, AMSCAN_TAG " Send AM realtime status error.");
    return;
  }
  event->to = ZORB_EVENT_DISPATCHER_ID;
  event->from = ZORB_EVENT_AMSCAN;
  event->type = enabled ? ZORB_EVENT_DISPATCHER_AM_REALTIME_ENABLED : ZORB_EVENT_DISPATCHER_AM_REALTIME_DISABLED;
  event->flags = ZORB_EVENT_FLAG_ASYNC;
  send_zorb_event_async(event);
  zorb_event_release(event);
}

// `gone` is declared before the guard, so it is destroyed after the guard unlocks. A nonnegative
// `deferred_scan_enable` from the module arguments overrides the configuration's
// `write_deferred_scan`. The argument defaults to -1, which defers to the configuration. The
// deferred scan exists only while AM is enabled, deferral is positive and the host is not the
// appliance.
int AmscanCore::HandleGlobalConfig(_zorb_event* event) {
  // Let go after the core mutex: the last reference joins its workers.
  std::shared_ptr<DeferredScan> gone;
  ScopeLock guard(&mutex_);
  const auto* config = static_cast<const zorb_global_config*>(event->data);
  // A short or missing payload returns -1 before any field changes, and without a cache flush.
  if (config == nullptr || event->data_size < sizeof(zorb_global_config)) return -1;
  cpu_usage_level_ = config->cpu_level;
  ZORB_LOG(7, "HandleGlobalConfig, gCpuUsage = %d", cpu_usage_level_);
  am_enabled_ = (config->feature_mask & kAmFeatureBit) != 0;
  ZORB_LOG(7, "HandleGlobalConfig, AM feature = %d", am_enabled_ ? 1 : 0);
  // For example, with an argument of -1 and a `write_deferred_scan` of 1, `deferred` is 1, so the
  // scan is wanted. An argument of 0 turns it off whatever the configuration says.
  const long deferred = args_.deferred_scan_enable >= 0 ? static_cast<long>(args_.deferred_scan_enable)
                                                        : static_cast<long>(config->write_deferred_scan);
  ZORB_LOG(7, "HandleGlobalConfig, Deferred Scan = %ld", deferred);
  const bool on = deferred > 0;
  const bool appliance = zorb_running_on_woxva != 0;
  bool create = false;
  // While unconfigured, a configuration with AM off changes nothing and leaves `configured_`
  // false. The first configuration with AM on decides whether to create the scan.
  if (!configured_) {
    if (am_enabled_) {
      create = on && !appliance;
      if (!create) defer_running_ = false;
      configured_ = true;
    }
  } else if (!am_enabled_) {
    configured_ = false;
    gone = TakeDeferredScan();
    defer_running_ = false;
  } else if (on != defer_running_) {
    if (appliance || !on) {
      gone = TakeDeferredScan();
      defer_running_ = false;
    } else {
      create = true;
    }
  }
  // A failed creation returns -1 before the flush. `defer_running_` is set only after success.
  if (create) {
    if (!CreateDeferredScan()) {
      ZORB_LOG(3, AMSCAN_TAG " Failed to init Deferred Scan");
      return -1;
    }
    defer_running_ = true;
  }
  // Reached on every accepted configuration, including one that changed nothing.
  AmscanCacheMap().FlushCache();
  SendKernelCachePurgeEvent();
  return 0;
}

// The old configuration is freed before parsing, so a failed parse leaves `rt_config_` null and
// the schedule cleared. `CurrentScheduleEntry` then returns -1. Events and status are updated only
// on success, inside the lock.
int AmscanCore::HandleVMConfig(_zorb_event* event) {
  int rc = 0;
  {
    ScopeLock guard(&mutex_);
    AmscanConfigFree(rt_config_);
    rt_config_ = nullptr;
    const auto* vm = static_cast<const zorb_vm_config*>(event->data);
    if (vm != nullptr && event->data_size >= sizeof(zorb_vm_config))
      rt_config_ = AmscanConfigGenerateFromVMConfig(vm);
    // Keys hold the profile of the hour they were taken in; in place before
    // the flush below, like the configuration.
    AmscanSetSchedule(rt_config_ != nullptr ? rt_config_->rts_idx : nullptr, amscan::kScheduleSlots);
    if (rt_config_ == nullptr) {
      ZORB_LOG(3, AMSCAN_TAG " Failed to parse am config from VM config");
      rc = -1;
    } else {
      AmscanConfigDump(rt_config_);
      RegisterEvents();
      SendRealtimeStatus();
    }
  }
  // Flushed once the new configuration is in place: a scan that starts
  // after the flush works under it, one already in flight keeps nothing.
  FlushCacheAndPurge();
  return rc;
}
