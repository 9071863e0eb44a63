// libzorb_nubra: the cloud reputation plug-in that the scan control module
// binds through get_nubra_operations. It drives the reputation handler
// (libNUBRAHdler.so.1), hands the scan engine its reputation handle, checks
// the configured servers in a thread of its own and falls back to local
// scanning when the cloud fails.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "brenx.h"
#include "nubra_handler.h"
#include "zorb_config_records.h"

#define NUBRA_EXPORT extern "C" __attribute__((visibility("default")))

struct _nubra_init_option {
  void (*callback)(void);  // purge-cache sender
  int32_t try_update;
  int32_t ipresolve_mode;
};

struct nubra_time {
  int64_t sec;
  int64_t usec;
};

// One reputation server.
struct nubra_server_entry {
  char* url;  // owned, normalised
  nubra_time since;
  std::atomic<int32_t> error_count;
  int32_t retry_count;
  nubra_time last_check;  // sec 0: never checked
  int32_t last_status;
  uint32_t last_detail;
  int32_t is_global;
};
static_assert(sizeof(nubra_server_entry) == 64);

struct zorb_nubra_ctx;

// One life of the server check thread. It goes on only while its id is the
// context's `run`; once asked to end it touches nothing of the context's
// configuration again and ends within a cancel slice of its server call.
struct nubra_check_run {
  zorb_nubra_ctx* ctx;
  uint64_t id;
  std::thread thread;
  std::atomic<bool> ended{false};  // its last step: it may be joined at once
};

struct zorb_nubra_ctx {
  VS_NUBRA_HANDLE handle;
  NUBRA_GLOBAL_CONFIG global_config;
  _NUBRA_SERVER_CONFIG_EX server_config;
  void (*callback)(void);
  std::atomic<int32_t> running;  // check threads alive, those asked to end included
  // The id of the check run that may go on (written under m_mutex): asking
  // a run to end moves it on, so no run has it until the next start.
  std::atomic<uint64_t> run;
  GList* server_list;  // nubra_server_entry*, owned
  nubra_server_entry global_server;
  nubra_server_entry* current_server;
  std::atomic<int32_t> query_error_count;
  // Runs started and not joined yet, the newest last (under lifecycle).
  std::vector<std::unique_ptr<nubra_check_run>> runs;
  std::condition_variable m_cond;
  // The configuration copy, the server list, the current server and the
  // server record: the check thread holds it except across its calls to a
  // server, so set_config never waits for a server.
  std::mutex m_mutex;
  std::mutex lifecycle;  // serialises start, stop and the configuration's swap
  zorb_global_config config;  // the applied configuration, seven texts owned
  int32_t try_update;
};

struct nubra_module_operations {
  zorb_nubra_ctx* (*init)(_nubra_init_option* option);
  zorb_nubra_ctx* (*fini)(zorb_nubra_ctx* ctx);
  int (*start)(zorb_nubra_ctx* ctx);
  int (*stop)(zorb_nubra_ctx* ctx);
  VS_NUBRA_HANDLE* (*get_handle)(zorb_nubra_ctx* ctx, int reserved);
  int (*set_config)(zorb_nubra_ctx* ctx, zorb_global_config* config);
  void (*freeback_query_fail)(zorb_nubra_ctx* ctx, int flag);
};

struct zorb_nubra_failopen_t {
  int32_t count;
  int32_t active;
  uint64_t window_start;
  std::mutex* mutex;
};

NUBRA_EXPORT nubra_module_operations* get_nubra_operations(void);
NUBRA_EXPORT nubra_module_operations nubra_module_ope;
NUBRA_EXPORT zorb_nubra_failopen_t zorb_nubra_failopen;
NUBRA_EXPORT uint64_t zorb_nubra_failopen_threshold;  // failures (3)
NUBRA_EXPORT uint64_t zorb_nubra_failopen_period;     // seconds (60)
// Milliseconds between two passes of the server check thread (1000).
NUBRA_EXPORT uint64_t zorb_nubra_check_pass_ms;

// Converts UTF-8 into at most capacity - 1 wide characters and terminates;
// -1 (destination unchanged) for NULL or text that is not UTF-8.
NUBRA_EXPORT int nubra_utf8_to_wchar(wchar_t* dst, const char* utf8, size_t capacity);
NUBRA_EXPORT int nubra_get_verify_peer(void);
NUBRA_EXPORT void nubra_set_verify_peer(int value);
// "…s" gets "/?", "…s/" gets "?"; then white space is trimmed. Caller frees.
NUBRA_EXPORT char* nubra_normalize_url(const char* url);
NUBRA_EXPORT int nubra_serverlist_new(zorb_nubra_ctx* ctx, char** urls, int count, int is_global);
NUBRA_EXPORT int nubra_serverlist_delete(zorb_nubra_ctx* ctx);
// Starts a check run unless one that was not asked to end is there.
NUBRA_EXPORT int start_check_server(zorb_nubra_ctx* ctx);
// Asks the check run to end without waiting for it: a run in a call to a
// server leaves it within a cancel slice (100 ms), one in a name look-up
// once that returns. Runs that ended are joined.
NUBRA_EXPORT int stop_check_server(zorb_nubra_ctx* ctx);
NUBRA_EXPORT int set_server_config(zorb_nubra_ctx* ctx, _NUBRA_SERVER_CONFIG_EX* config, int global);
NUBRA_EXPORT int zorb_nubra_failopen_init(zorb_nubra_failopen_t* state);
NUBRA_EXPORT void zorb_nubra_failopen_fini(zorb_nubra_failopen_t* state);
NUBRA_EXPORT void zorb_nubra_failopen_update_status(zorb_nubra_failopen_t* state, int success);
NUBRA_EXPORT int zorb_nubra_check_server_status(zorb_nubra_ctx* ctx);
NUBRA_EXPORT gboolean zorb_strv_equal(char** a, char** b);
NUBRA_EXPORT void NubraEventCallBack(const _NUBRA_EVENT* event, void* ctx);
NUBRA_EXPORT int zorb_nubra_set_config(zorb_nubra_ctx* ctx, zorb_global_config* config);

// The process-wide connection-announce flag (1: announce the next success).
extern std::atomic<int> g_nubra_announce;
// Puts url into the server record (at most its capacity).
void nubra_set_server_url(_NUBRA_SERVER_CONFIG_EX* config, const char* url);
void nubra_config_freestr(zorb_global_config* config);
// Asks every check run to end and joins them all: before the context or the
// module's code goes. Caller holds no lock a scan or a request needs.
void nubra_join_check_runs(zorb_nubra_ctx* ctx);
// Under lifecycle and m_mutex: the run in force is asked to end.
void nubra_end_check_run(zorb_nubra_ctx* ctx);
// A new server list is in force: the failures counted so far were those of
// the list it replaced, so fail-open ends (cloud scanning) and the count
// starts again from none. Leaving fail-open otherwise waits for a successful
// check of the check thread.
void zorb_nubra_failopen_restart(zorb_nubra_failopen_t* state);
// The applied configuration's update policy (1: no component updates).
int nubra_update_policy(const zorb_nubra_ctx* ctx);
