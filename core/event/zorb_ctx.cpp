#include "zorb_ctx.h"

#include <stdlib.h>
#include <string.h>

#include "zorb_cpu_mask.h"
#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_pool_choice.h"

namespace {

constexpr int kGrowablePoolStart = 8;

_zorb_ctx* volatile g_ctx = nullptr;
pthread_mutex_t g_ctx_create_mutex = PTHREAD_MUTEX_INITIALIZER;

void FreePool(GThreadPool* pool) {
  if (pool != nullptr) g_thread_pool_free(pool, TRUE, FALSE);
}

// Exclusive threads: started at once and kept, so delivery never waits for a
// thread to be spawned.
GThreadPool* NewPool(int threads, const char* what) {
  GError* error = nullptr;
  ZorbThreadStartScope starting;
  GThreadPool* pool = g_thread_pool_new(zorb_event_handler, nullptr, threads, TRUE, &error);
  // GLib may give the pool with fewer threads than asked and the error set
  // (a task limit): a pool short of threads is no pool.
  if (pool == nullptr || error != nullptr) {
    ZORB_LOG(3, "Failed to create %s thread pool: %s", what, error ? error->message : "?");
    g_clear_error(&error);
    FreePool(pool);
    pool = nullptr;
  }
  return pool;
}

// A mode-2 pool without a thread would hold every event of its class for
// good, and GLib refuses a negative count for an exclusive pool: take one
// thread, and keep the setting in line so that it reports what runs.
int32_t PoolThreads(int32_t* setting, const char* name) {
  if (*setting < 1) {
    ZORB_LOG(3, "%s=%d is not a usable thread count, 1 thread is used", name, *setting);
    *setting = 1;
  }
  return *setting;
}

// A growable pool sheds up to 8 threads whenever its queue runs empty and
// wants them back at the next backlog. Threads leaving a pool are parked in
// GLib's spare set rather than ended, so that swing costs no thread creation.
void ParkShedThreads() {
  const int shed = (kZorbSyncPoolMax - kZorbSyncPoolMin) + (kZorbAsyncPoolMax - kZorbAsyncPoolMin);
  const int parked = g_thread_pool_get_max_unused_threads();
  if (parked >= 0 && parked < shed) g_thread_pool_set_max_unused_threads(shed);
}

// Undoes a partly built context; only ever run before it is published.
void DestroyCtx(_zorb_ctx* ctx, int locks_ready) {
  FreePool(ctx->sync_pool);
  FreePool(ctx->async_pool);
  FreePool(ctx->single_pool);
  FreePool(ctx->sync_process_pool);
  FreePool(ctx->sync_file_pool);
  FreePool(ctx->async_common_pool);
  if (ctx->main_queue != nullptr) g_async_queue_unref(ctx->main_queue);
  if (ctx->registry != nullptr) g_hash_table_destroy(ctx->registry);
  if (locks_ready >= 1) pthread_mutex_destroy(&ctx->counter_mutex);
  if (locks_ready >= 2) pthread_mutex_destroy(&ctx->registry_mutex);
  if (locks_ready >= 3) pthread_mutex_destroy(&ctx->pause_mutex);
  if (locks_ready >= 4) pthread_cond_destroy(&ctx->pause_cond);
  free(ctx);
}

_zorb_ctx* CreateCtx() {
  _zorb_ctx* ctx = static_cast<_zorb_ctx*>(calloc(1, sizeof(_zorb_ctx)));
  if (ctx == nullptr) return nullptr;

  // Each lock is destroyed on failure only when it was initialised.
  int locks_ready = 0;
  if (pthread_mutex_init(&ctx->counter_mutex, nullptr) == 0) ++locks_ready;
  if (locks_ready == 1 && pthread_mutex_init(&ctx->registry_mutex, nullptr) == 0) ++locks_ready;
  if (locks_ready == 2 && pthread_mutex_init(&ctx->pause_mutex, nullptr) == 0) ++locks_ready;
  if (locks_ready == 3 && pthread_cond_init(&ctx->pause_cond, nullptr) == 0) ++locks_ready;
  if (locks_ready != 4) {
    DestroyCtx(ctx, locks_ready);
    return nullptr;
  }
  ctx->running = 1;

  bool pools_ok;
  if (zorb_thread_pool_mode == 1) {
    ParkShedThreads();
    ctx->sync_pool = NewPool(kGrowablePoolStart, "sync");
    ctx->async_pool = NewPool(kGrowablePoolStart, "async");
    pools_ok = ctx->sync_pool && ctx->async_pool;
  } else {
    ctx->sync_process_pool =
        NewPool(PoolThreads(&zorb_sync_process_tp_cnt, "zorb_sync_process_tp_cnt"), "sync-process");
    ctx->sync_file_pool = NewPool(PoolThreads(&zorb_sync_file_tp_cnt, "zorb_sync_file_tp_cnt"), "sync-file");
    ctx->async_common_pool =
        NewPool(PoolThreads(&zorb_async_common_tp_cnt, "zorb_async_common_tp_cnt"), "async-common");
    pools_ok = ctx->sync_process_pool && ctx->sync_file_pool && ctx->async_common_pool;
  }
  ctx->single_pool = NewPool(1, "single");
  ctx->main_queue = g_async_queue_new();
  ctx->registry = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, free);
  if (!pools_ok || ctx->single_pool == nullptr) {
    DestroyCtx(ctx, locks_ready);
    return nullptr;
  }
  return ctx;
}

}  // namespace

extern "C" {

_zorb_ctx* init_zorb_ctx(void) {
  pthread_mutex_lock(&g_ctx_create_mutex);
  // The context is made once per process; a second call gets the same one so
  // that no pool ever loses its owner.
  _zorb_ctx* ctx = g_ctx;
  if (ctx == nullptr) {
    ctx = CreateCtx();
    __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_ctx_create_mutex);
  return ctx;
}

_zorb_ctx* get_zorb_ctx(void) {
  _zorb_ctx* ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  return ctx != nullptr ? ctx : init_zorb_ctx();
}

int zorb_thread_pool_adjust(GThreadPool* pool, int min, int max) {
  const int cur = g_thread_pool_get_max_threads(pool);
  int next = cur;
  const int rc = zorb_pool_next_max(cur, g_thread_pool_unprocessed(pool) > 0, min, max, &next);
  if (next != cur) {
    ZorbThreadStartScope starting(next > cur);
    g_thread_pool_set_max_threads(pool, next, nullptr);
  }
  return rc;
}

}  // extern "C"
