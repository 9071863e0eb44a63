// Module frame: the operations table, init/start/stop/destroy and the event
// switch.
#include <stdlib.h>
#include <string.h>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

// Registered by woxa_rtscan_start under ZORB_EVENT_RTSCAN, where the row count is taken with
// sizeof, so a row added here is registered with no other change; each of these three codes also
// has its own case in woxa_rtscan_receive_event.
const zorb_dispatch_row kDispatchRows[] = {
    {ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_VM_CONFIG, 3, ZORB_DISPATCH_MODE_SYNC, 0},
    {ZORB_EVENT_DISPATCHER_GET_METRICS, 2, ZORB_DISPATCH_MODE_SYNC, 0},
};

// Logs entry and exit of one handled code with its row name.
struct ReceiveLog {
  // The exit line is logged by the destructor when the case's scope ends, so it appears on every
  // return path, including after a handler's result has been computed for the return. Copying is
  // deleted so each object logs exactly one entry and one exit.
  explicit ReceiveLog(const char* name) : name_(name) { ZORB_LOG(6, "[RTSCAN]>>Receive event: %s", name_); }
  ~ReceiveLog() { ZORB_LOG(6, "[RTSCAN]<<Receive event: %s", name_); }
  ReceiveLog(const ReceiveLog&) = delete;
  ReceiveLog& operator=(const ReceiveLog&) = delete;
  const char* name_;
};

// Arguments are parsed before anything is allocated. The context owns its settings and the pool,
// which woxa_rtscan_destroy releases; on any failure here, everything made so far is freed and
// null is returned, so the caller never sees a partial instance.
void* woxa_rtscan_init(const char* arguments) {
  rtscan_parse_arguments(arguments);
  auto* ctx = new (std::nothrow) zorb_woxa_rtscan_ctx;
  if (ctx == nullptr) return nullptr;
  ctx->settings = new (std::nothrow) rtscan_pool_settings;
  if (ctx->settings == nullptr) {
    delete ctx;
    return nullptr;
  }
  woxa_rtscan_script_ext_init();
  woxa_rtscan_clear_skip_filesystems();
  GError* error = nullptr;
  {
    ZorbThreadStartScope starting;
    // A GLib pool with at most one thread and exclusive set to TRUE starts its thread at creation,
    // and every queued file is handed ctx as user data, so the pool must not outlive ctx.
    ctx->pool = g_thread_pool_new(ods_event_worker, ctx, 1, TRUE, &error);
  }
  // GLib may give the pool without its thread and the error set (a task
  // limit): files queued there would never be scanned.
  if (ctx->pool == nullptr || error != nullptr) {
    ZORB_LOG(3, "[RTSCAN] scan thread pool not created: %s", error ? error->message : "?");
    g_clear_error(&error);
    // Immediate and wait both TRUE: queued work is dropped and the started thread is joined before
    // ctx is deleted, because that thread was given ctx.
    if (ctx->pool != nullptr) g_thread_pool_free(ctx->pool, TRUE, TRUE);
    delete ctx->settings;
    delete ctx;
    return nullptr;
  }
  return ctx;
}

// Tasks are stopped first, then the skip list is cleared, and only then is the pool freed, since
// walks and queued files still use the pool and the instance.
void woxa_rtscan_destroy(void* instance) {
  auto* ctx = static_cast<zorb_woxa_rtscan_ctx*>(instance);
  if (ctx == nullptr) {
    ZORB_LOG(3, "[RTSCAN]ERROR %s()", __func__);
    return;
  }
  // Walk threads and queued files use the pool and the instance: end them
  // before either goes.
  woxa_rtscan_stop_all_tasks(ctx);
  woxa_rtscan_clear_skip_filesystems();
  if (woxa_pool_threads_held(ctx)) {
    // A pool thread is in a file's scan, maybe in a read that never
    // returns: no wait for it, and the pool and the instance stay for it
    // to come back to (the library stays loaded).
    ZORB_LOG(2, "[RTSCAN]scan threads still held by a file: the pool is left to them");
    woxa_pin_module();
    ctx->pool_left.store(true);
    // Neither immediate nor wait is set, so this returns without joining the held thread; settings
    // and ctx are not deleted here, and pool_left records that they stay behind for it.
    g_thread_pool_free(ctx->pool, FALSE, FALSE);
    return;
  }
  // Wait is TRUE, so queued files finish and the pool's thread ends before settings and ctx are
  // deleted below.
  g_thread_pool_free(ctx->pool, FALSE, TRUE);
  delete ctx->settings;
  delete ctx;
  ZORB_LOG(6, "[RTSCAN]rtscan module is released");
}

int woxa_rtscan_start(void*) {
  // The count works out to 3, matching kDispatchRows. woxa_check_engine is set only after
  // registration, and woxa_rtscan_stop undoes these in the same order.
  ZORBDispatchEventRegister(ZORB_EVENT_RTSCAN, sizeof kDispatchRows / sizeof kDispatchRows[0], kDispatchRows);
  woxa_check_engine = 1;
  return 0;
}

void woxa_rtscan_stop(void*) {
  ZORBDispatchEventUnregister(ZORB_EVENT_RTSCAN, 0, nullptr);
  woxa_check_engine = 0;
}

uint32_t woxa_rtscan_interested_event(void*) { return ZORB_EVENT_RTSCAN; }

// Null input is logged but answered with 0; only an unknown code or a failed request copy gives
// -1. The config, notify, hook and exclusion cases hold RtscanMutexHold for their whole scope,
// while purges, metrics, skip lists, ODS commands and async scans run without it.
int woxa_rtscan_receive_event(void* instance, _zorb_event* event, void**, unsigned long*) {
  auto* ctx = static_cast<zorb_woxa_rtscan_ctx*>(instance);
  if (ctx == nullptr || event == nullptr) {
    if (ctx == nullptr) ZORB_LOG(3, "[RTSCAN]ctx is NULL");
    else ZORB_LOG(3, "[RTSCAN]event is NULL");
    ZORB_LOG(3, "[RTSCAN]ERROR %s()", __func__);
    return 0;
  }
  switch (event->type) {
    case ZORB_EVENT_DISPATCHER_QUERY_VM:
    case ZORB_EVENT_COMMON_QUERY_VM: {
      ZORB_LOG(6, ">>Receive event: ZORB_EVENT_COMMON_QUERY_VM<<");
      woxa_rtscan_query_vm(event);
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_DELETE_VM:
    case ZORB_EVENT_COMMON_DELETE_VM:
      ZORB_LOG(6, ">>Receive event: ZORB_EVENT_COMMON_DELETE_VM<<");
      return 0;
    case ZORB_EVENT_DISPATCHER_VMOTION_SAVE:
    case ZORB_EVENT_COMMON_VMOTION_SAVE: {
      ReceiveLog log("ZORB_EVENT_COMMON_VMOTION_SAVE");
      return 0;
    }
    case ZORB_EVENT_COMMON_VMOTION_RESTORE: {
      ReceiveLog log("ZORB_EVENT_COMMON_VMOTION_RESTORE");
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_SCANENGINE_LOADED:
    case ZORB_EVENT_COMMON_SCANENGINE_LOADED: {
      ReceiveLog log("ZORB_EVENT_COMMON_SCANENGINE_LOADED");
      // Used as a counter, not a flag: two loads followed by one unload leave it at 1.
      __atomic_add_fetch(&rtscan_engine_status, 1, __ATOMIC_RELAXED);
      return 0;
    }
    case ZORB_EVENT_COMMON_SCANENGINE_UNLOADED: {
      ReceiveLog log("ZORB_EVENT_COMMON_SCANENGINE_UNLOADED");
      __atomic_sub_fetch(&rtscan_engine_status, 1, __ATOMIC_RELAXED);
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG: {
      ReceiveLog log("ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG");
      RtscanMutexHold hold;
      woxa_rtscan_handle_global_config(event);
      const auto* config = static_cast<const zorb_global_config*>(event->data);
      // handle_global_config always gets the event, but the pool settings are read only when the
      // payload covers a full zorb_global_config; the cache purge that follows runs in either
      // case.
      if (config != nullptr && event->data_size >= sizeof(zorb_global_config)) woxa_worker_pool_setting(ctx, config);
      woxa_rtscan_handle_purge_cache();
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_VM_CONFIG: {
      ReceiveLog log("ZORB_EVENT_DISPATCHER_VM_CONFIG");
      RtscanMutexHold hold;
      woxa_rtscan_handle_vm_config(event);
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_GET_METRICS: {
      ZORB_LOG(7, "[RTSCAN]>>Receive ZORB_EVENT_DISPATCHER_GET_METRICS event");
      int rc = woxa_rtscan_metrics(ctx, event);
      ZORB_LOG(7, "[RTSCAN]<<Receive ZORB_EVENT_DISPATCHER_GET_METRICS event");
      return rc;
    }
    case ZORB_EVENT_DISPATCHER_NOTIFY_EVENT: {
      ReceiveLog log("ZORB_EVENT_DISPATCHER_NOTIFY_EVENT");
      RtscanMutexHold hold;
      woxa_rtscan_handle_reg_file_events(event);
      return 0;
    }
    case ZORB_EVENT_DISPATCHER_DISABLE_HOOK: {
      ReceiveLog log("ZORB_EVENT_DISPATCHER_DISABLE_HOOK");
      RtscanMutexHold hold;
      woxa_rtscan_handle_disable_hook();
      return 0;
    }
    case ZORB_EVENT_RTSCAN_CONFIG: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_CONFIG");
      RtscanMutexHold hold;
      woxa_rtscan_handle_config(static_cast<zorb_rtscan_config*>(event->data));
      woxa_rtscan_handle_purge_cache();
      return 0;
    }
    case ZORB_EVENT_RTSCAN_PURGE_CACHE: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_PURGE_CACHE");
      woxa_rtscan_handle_purge_cache();
      return 0;
    }
    case ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE");
      woxa_rtscan_handle_purge_cache();
      return 0;
    }
    case ZORB_EVENT_RTSCAN_SKIP_FILE_SYSTEM: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_SKIP_FILE_SYSTEM");
      const char* text = static_cast<const char*>(event->data);
      // The text is bounded by the payload size when one is given.
      if (text != nullptr && event->data_size > 0 && memchr(text, '\0', event->data_size) == nullptr) {
        const std::string bounded(text, event->data_size);
        woxa_rtscan_set_skip_filesystems(bounded.c_str());
      } else {
        woxa_rtscan_set_skip_filesystems(text);
      }
      return 0;
    }
    case ZORB_EVENT_RTSCAN_DUPLICATE_SCAN_REQUEST: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_DUPLICATE_SCAN_REQUEST");
      const auto* request = static_cast<const zorb_scan_request*>(event->data);
      zorb_scan_request* copy =
          request != nullptr && event->data_size >= sizeof(zorb_scan_request) ? duplicate_scan_request(request) : nullptr;
      if (copy == nullptr) return -1;
      event->result = copy;
      event->result_size = sizeof *copy;
      event->result_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_request);
      return 0;
    }
    case ZORB_EVENT_RTSCAN_SET_KERNEL_EXCLUSION: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_SET_KERNEL_EXCLUSION");
      RtscanMutexHold hold;
      woxa_rtscan_handle_set_kernel_exclusion(event);
      return 0;
    }
    // These four codes share one handler, which is given the whole event, and its return value
    // becomes this function's return.
    case ZORB_EVENT_COMMON_START_ODS: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_START_ODS");
      return woxa_handle_ods_cmd(ctx, event);
    }
    case ZORB_EVENT_RTSCAN_PAUSE_ODS: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_PAUSE_ODS");
      return woxa_handle_ods_cmd(ctx, event);
    }
    case ZORB_EVENT_RTSCAN_RESUME_ODS: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_RESUME_ODS");
      return woxa_handle_ods_cmd(ctx, event);
    }
    case ZORB_EVENT_COMMON_STOP_ODS: {
      ReceiveLog log("ZORB_EVENT_RTSCAN_STOP_ODS");
      return woxa_handle_ods_cmd(ctx, event);
    }
    case ZORB_EVENT_COMMON_SCAN_ASYNC: {
      ReceiveLog log("ZORB_EVENT_COMMON_SCAN_ASYNC");
      woxa_rtscan_handle_async_scan(event);
      return 0;
    }
    // Unhandled codes fail with -1 and are logged twice, once at each of two levels.
    default:
      ZORB_LOG(4, "unknown event: %d", static_cast<int>(event->type));
      ZORB_LOG(3, "[RTSCAN]ERROR %s()", __func__);
      return -1;
  }
}

uint32_t woxa_rtscan_module_id() { return ZORB_EVENT_RTSCAN; }

void woxa_rtscan_crash(void* instance) { woxa_rtscan_handle_crash(instance); }

void woxa_rtscan_notify_stop(void* instance) {
  // No hook object exists in this system, so there is nothing to wake. The
  // running tasks end here, while their owner still takes their end report:
  // a walk left running past scan control's stop would go on sending
  // requests nobody answers.
  auto* ctx = static_cast<zorb_woxa_rtscan_ctx*>(instance);
  if (ctx == nullptr) return;
  ctx->stopping.store(true);
  woxa_rtscan_stop_all_tasks(ctx);
}

// The initializer fills the table by position, so this order must match zorb_module_operations:
// init, destroy, start, stop, interested event, receive, id, crash, notify stop.
zorb_module_operations rtscan_module_ope = {
    woxa_rtscan_init,  woxa_rtscan_destroy,      woxa_rtscan_start, woxa_rtscan_stop,         woxa_rtscan_interested_event,
    woxa_rtscan_receive_event, woxa_rtscan_module_id, woxa_rtscan_crash, woxa_rtscan_notify_stop,
};

// These run when the shared object is loaded and unloaded, outside any instance, and only log.
__attribute__((constructor)) void rtscan_loaded() { ZORB_LOG(4, "*** %s()***", __func__); }
__attribute__((destructor)) void rtscan_unloaded() { ZORB_LOG(4, "*** %s() ***", __func__); }

}  // namespace

// The exported entry point returns the address of the static table, so every call yields the same
// pointer.
RTSCAN_EXPORT zorb_module_operations* get_zorb_operations(void) { return &rtscan_module_ope; }
