// The process context: pause switch, worker pools, main-loop queue, event
// counters, per-pool latency statistics and the destructor registry; plus the
// process-wide settings of the core library and the thread-pool mode choice.
//
// The context is created once (get_zorb_ctx creates it on first use with the
// settings as they are then) and never freed. The settings below are set by
// the daemon program before that.
//
// Threads and locks: pause_mutex/pause_cond guard changes of running, which
// delivery reads atomically; registry_mutex guards registry. sequence,
// pending, dropped and the statistics change atomically (counter_mutex stays
// in the record, unused by the sends); readers use atomic loads or the
// zorb_atomic_read_* helpers.
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Index of each pool's latency statistics in _zorb_ctx.stats.
enum zorb_pool_index {
  ZORB_POOL_ASYNC = 0,
  ZORB_POOL_SYNC = 1,
  ZORB_POOL_SINGLE = 2,
  ZORB_POOL_ASYNC_COMMON = 3,
  ZORB_POOL_SYNC_PROCESS = 4,
  ZORB_POOL_SYNC_FILE = 5,
  ZORB_POOL_COUNT = 6
};

typedef struct zorb_pool_stat {
  volatile uint64_t count;   // async events delivered by the pool
  volatile uint64_t sum_us;  // their summed queue latency, microseconds
} zorb_pool_stat;

typedef struct _zorb_ctx {
  uint32_t running;  // 1 delivery runs, 0 paused
  pthread_mutex_t pause_mutex;
  pthread_cond_t pause_cond;
  GThreadPool* sync_pool;    // mode 1: no 0x4, no 0x8; grows 8..64
  GThreadPool* async_pool;   // mode 1: 0x8 without 0x4; grows 8..32
  GThreadPool* single_pool;  // both modes, one thread
  GAsyncQueue* main_queue;   // _zorb_event* to 0x100400, one reference each
  uint16_t sequence;
  pthread_mutex_t counter_mutex;
  GHashTable* registry;  // code -> zorb_event_destructor*
  pthread_mutex_t registry_mutex;
  int32_t pending;           // sent, not yet delivered or dropped
  volatile int32_t dropped;  // async events dropped by the pending limit
  zorb_pool_stat stats[ZORB_POOL_COUNT];
  GThreadPool* sync_process_pool;  // mode 2: class 0x10
  GThreadPool* sync_file_pool;     // mode 2: class 0x20
  GThreadPool* async_common_pool;  // mode 2: class 0x08
} _zorb_ctx;

// Settings (defaults in brackets).
extern int32_t zorb_thread_pool_mode;      // running mode, 1 or 2 [1]
extern int32_t zorb_thread_pool_mode_ini;  // ini override; 1 or 2 wins [0]
extern int32_t zorb_sync_process_tp_cnt;   // [8]
extern int32_t zorb_sync_file_tp_cnt;      // [8]
extern int32_t zorb_async_common_tp_cnt;   // [16]
extern int32_t zorb_max_event;             // pending limit for droppable async events; 0 none [5000]
extern int32_t zorb_mem_limit;             // [0x20000000]
extern int32_t zorb_running_platform;      // [0]
extern uint8_t zorb_rthook_support;        // [0]
extern int32_t zorb_is_daemon;             // [0]
extern int32_t zorb_fips_mode_on;          // [0]
extern int32_t zorb_running_on_woxva;      // [0]
extern uint64_t zorb_started_time_us;      // [0]
extern uint64_t zorb_moxel_aggressive_mode_expire_time;  // seconds since the epoch [0]
extern int32_t zorb_fanotify_hook_fd;      // [-1]
extern int32_t zorb_bm_hook_fd;            // [-1]
extern int32_t zorb_rtscan_hook_fd;        // [-1]

// Creates the context with the current settings and keeps it as the process
// context; NULL (keeping nothing) when memory or a lock cannot be had.
_zorb_ctx* init_zorb_ctx(void);

// The process context, created on first use; NULL only when creation failed.
_zorb_ctx* get_zorb_ctx(void);

// Waits up to timeout_ms until the asynchronous events sent with this from id
// have been delivered, not counting those the calling thread is delivering.
// Returns 1 when none is left, 0 at the deadline. Senders whose ids share a
// counter are waited for together.
int zorb_event_wait_sent_by(uint32_t from, int timeout_ms);

// Resizes a growable pool before a push: with work waiting, grows the maximum
// by 8 up to max (1), or returns 3 when already at max; with nothing waiting,
// shrinks by 8 down to min (2), or returns 0 when already at min.
int zorb_thread_pool_adjust(GThreadPool* pool, int min, int max);

int zorb_thread_pool_mode_valid(int32_t mode);   // 0 <= mode <= 2
int zorb_thread_pool_mode_set(int32_t mode);     // mode is 1 or 2
int zorb_event_source_mode_valid(int32_t mode);  // -1 <= mode <= 2

// True when there is no ini override, mode is 1 or 2 and differs from the
// running mode: the worker must restart to apply it.
int zorb_thread_pool_mode_changed(int32_t mode);

// Fixes zorb_thread_pool_mode: the ini override when 1 or 2, else the mode of
// "./amgblcfg.xml" when 1 or 2, else 1. Returns arg unchanged.
void* zorb_thread_pool_mode_set_default(void* arg);

// threadPoolMode of the first top-level AmGlobalConfig* element of
// "./amgblcfg.xml" when present and 0..2; 0 otherwise (no file, bad XML, ...).
int32_t zorb_thread_pool_mode_get_from_config(void);

// A new random identifier "XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX"
// (upper-case hex), malloc'ed: the caller frees it. NULL when out of memory.
char* zorb_gen_guid(void);

// Writes "'<dir>[/<name>]' '<arg>'... [<tail>]" into buf: every word but the
// tail single-quoted so that a POSIX shell gives back the same words. The
// text is always NUL-terminated when size > 0. Returns 0 when it fit, -1 when
// it was cut. args is NULL-terminated and may be NULL; dir, name, tail may be
// NULL (empty).
int zorb_gen_cmdline(char* buf, size_t size, const char* dir, const char* name,
                     char* const* args, const char* tail);

#ifdef __cplusplus
}
#endif
