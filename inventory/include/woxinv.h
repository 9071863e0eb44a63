// libwoxinveng: the inventory engine's C interface. The engine caches file
// hashes and file types; on a miss it calls the host's helpers given to
// woxinv_init. Every function may be called from any thread once the library
// is loaded; only those routed through the engine (init, deinit, status,
// query, metrics) care whether it is initialised.
//
// Result codes: 0 success, 1 metrics not copied, 3 invalid parameter, 8 cache
// not active, 100 not initialised, 101 initialised (status) or already
// initialised (init), 102 helper record incomplete, 103 the query's digests
// were being computed by another thread for longer than the wait bound,
// 312 database functions; anything else comes from a helper.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "woxinv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WOXINV_STATUS_OK 0u
#define WOXINV_INVALID_PARAMETER 3u
#define WOXINV_CACHE_INACTIVE 8u
#define WOXINV_NOT_INITIALIZED 100u
#define WOXINV_INITIALIZED 101u
#define WOXINV_INVALID_CALLBACK 102u
#define WOXINV_HASH_WAIT_GIVEN_UP 103u
#define WOXINV_DB_NOT_SUPPORTED 312u

#define WOXINV_CACHE_HASH 0u
#define WOXINV_CACHE_FILE_TYPE 1u

// Log callback: level (0 fatal .. 4 debug), line, function, file, message and
// the message's full formatted length (also when the text was cut to 511).
typedef void (*woxinv_log_cb)(uint32_t level, uint32_t line, const char* function, const char* file,
                              const char* message, uint32_t length);

// Reads "woxinveng.ini" from the current directory (missing file: defaults),
// initialises both caches and registers the helpers.
uint32_t woxinv_init(metadata_query_fptrs_s* helpers);
// Stops serving queries, empties the caches and waits until every caller
// inside the engine has left.
uint32_t woxinv_deinit(void);
uint32_t woxinv_get_status(void);
uint32_t woxinv_query(metadata_input_s* in, metadata_output_s* out, void* user);
// Copies min(size, 192) bytes of the counters into metrics; *copied says how many.
uint32_t woxinv_get_metrics(woxinv_metrics_s* metrics, uint32_t size, uint32_t* copied);
uint32_t woxinv_reset_metrics(void);
void woxinv_dump_metrics(void);
uint32_t woxinv_flush_cache(uint32_t cache);
// 1..4096 kept, anything else becomes 4096; evicts down to it.
uint32_t woxinv_set_cache_capacity(uint32_t cache, uint32_t capacity);
// The host's policy for a hash query's wait on another thread computing
// the same path's digests (that thread may be held in a read that never
// returns): bound_ms gives the bound in milliseconds, asked at each such
// wait so the host's changes apply at once. wait is the host's one bounded
// wait: called with `hold` (a std::unique_lock<std::mutex>*, locked on entry
// and on return), `cond` (the std::condition_variable* the engine signals)
// and the bound, it sleeps while waiting(arg) is true (asked under the
// lock), at most bound_ms, and ends early once ends(arg) is true (asked
// without the lock at least every 100 ms; the host's stop, cancelled, is
// among what ends it): WOXINV_WAIT_DONE, WOXINV_WAIT_ENDED or
// WOXINV_WAIT_PAST_BOUND. Past the bound, or once ended, the query answers
// WOXINV_HASH_WAIT_GIVEN_UP without digests. woxinv_deinit ends the wait
// too. Any may be NULL; before the host calls this, or with a NULL wait,
// the wait has no bound and nothing ends it early.
enum { WOXINV_WAIT_DONE = 0, WOXINV_WAIT_ENDED = 1, WOXINV_WAIT_PAST_BOUND = 2 };
typedef uint32_t (*woxinv_bound_ms_fn)(void);
typedef int (*woxinv_wait_fn)(void* hold, void* cond, uint32_t bound_ms, bool (*waiting)(void* arg),
                              bool (*ends)(void* arg), void* arg);
typedef bool (*woxinv_cancelled_fn)(void);
void woxinv_set_hash_wait(woxinv_bound_ms_fn bound_ms, woxinv_wait_fn wait, woxinv_cancelled_fn cancelled);
// The host's word on a path whose digests another thread computes: true
// when the host gave that thread up (it is held in a call on the path that
// never returned). A query waiting for such a thread ends at once with
// WOXINV_HASH_WAIT_GIVEN_UP, without waiting for the bound. Asked at least
// every 100 ms of the wait; NULL: never asked.
typedef bool (*woxinv_held_fn)(const char* path);
void woxinv_set_hash_held(woxinv_held_fn held);
void woxinv_dump_cache(void);
// Stores the given answer for the given file in the hash cache; always 0.
uint32_t woxinv_update_metadata(metadata_input_s* in, metadata_output_s* out);
uint32_t woxinv_register_log_cb(woxinv_log_cb callback);
uint32_t woxinv_profiling_set_enable(bool enable);
uint32_t woxinv_profiling_get_enable(bool* enable);
// Placeholders: ignore their arguments, return 312.
uint32_t woxinv_db_init(void* unused);
uint32_t woxinv_db_set_enable(bool enable);
uint32_t woxinv_db_get_enable(void* unused);
uint32_t woxinv_db_get_status(void* unused);

#ifdef __cplusplus
}
#endif
