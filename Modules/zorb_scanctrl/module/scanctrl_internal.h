// Functions and module-wide state shared by the scan control module's units.
#pragma once

#include <condition_variable>
#include <mutex>

#include "scanctrl_records.h"
#include "zorb_event.h"
#include "zorb_log.h"

#define SCTRL_EXPORT extern "C" __attribute__((visibility("default")))

// ---- module-wide state -----------------------------------------------------
// sctrl_mutex guards the instance, the slots, every object's threads and
// shutdown counters, the machine registry and the profile list.
extern std::mutex sctrl_mutex;
extern std::condition_variable sctrl_cond;
SCTRL_EXPORT int32_t sctrl_is_going_to_stop;
// A reload of this module asked the scans inside to leave: each file left
// is asked again of the new copy (ZORB_MODULE_LEFT_BY_RELOAD), never failed.
SCTRL_EXPORT int32_t sctrl_reload_leave;

// Options from the argument string (scanctrl_options.cpp).
extern int32_t sctrl_max_objs;
extern int32_t sctrl_audit_performance;
extern int32_t sctrl_mmap_threshold;
SCTRL_EXPORT int32_t sctrl_extract_file_count;
SCTRL_EXPORT int32_t sctrl_extract_file_ratio;
SCTRL_EXPORT int32_t sctrl_extract_file_size;
SCTRL_EXPORT int32_t sctrl_debug_ovkdt;
SCTRL_EXPORT int32_t sctrl_virus_info_count;
SCTRL_EXPORT int32_t sctrl_object_info_count;
SCTRL_EXPORT int32_t sctrl_error_info_count;
SCTRL_EXPORT int32_t sctrl_brenx_paging_enable;
SCTRL_EXPORT int32_t sctrl_tolvix_enable;
SCTRL_EXPORT int32_t sctrl_tolvix_telemetry_enable;
SCTRL_EXPORT int32_t sctrl_tolvix_telemetry_thread_count;
SCTRL_EXPORT int32_t sctrl_tolvix_telemetry_stop_timeout;
SCTRL_EXPORT int32_t sctrl_filetype_cache_enable;
SCTRL_EXPORT int32_t sctrl_nubra_try_update;
SCTRL_EXPORT int32_t sctrl_nubra_ipresolve_mode;
SCTRL_EXPORT int32_t sctrl_hypersensitive_mode_enabled;
SCTRL_EXPORT int32_t sctrl_suspicious_trigger_type;
SCTRL_EXPORT int32_t sctrl_xdr_wave_fields_enabled;
SCTRL_EXPORT int32_t sctrl_process_chain_info_size_threshold_kb;
SCTRL_EXPORT int32_t sctrl_deep_scan_enable;
SCTRL_EXPORT int32_t sctrl_active_content_quick;
// Effective settings of the configuration events.
SCTRL_EXPORT int32_t final_xdr_wave_fields_enabled;
SCTRL_EXPORT int32_t final_process_chain_info_size_threshold_kb;
SCTRL_EXPORT int32_t sctrl_sap_enable;
SCTRL_EXPORT int32_t final_hypersensitive_mode_enabled;
SCTRL_EXPORT int32_t final_suspicious_trigger_type;
extern uint32_t g_tolvix_scan_config;
extern uint32_t g_tolvix_white_parent_process;

// The options of the argument string (the defaults for the rest), each
// stored only where its value changes: a kept copy's scans read them while
// the next copy initialises, and never see a default the arguments override.
void sctrl_apply_options(const char* arguments);

// ---- state of the process --------------------------------------------------
// Each copy's init joins, its destroy leaves: the first to join starts the
// engine's telemetry, builds the script scanner's tables, sets up the
// quarantine store (limits, usage, the sweep of a killed process's leftovers)
// and the retire pool; every one loads "./dt.ini" into the data-type table
// in force; the last to leave releases them.
void sctrl_process_state_join(void);
void sctrl_process_state_leave(void);

// ---- events ----------------------------------------------------------------
int scanctrl_zorb_module_receive_event(void* instance, _zorb_event* event, void** out_result,
                                       unsigned long* out_size);
// Takes sctrl_mutex itself and lets it go while a restart it asks for builds.
int scanctrl_zorb_module_handle_global_config_event(_sctrl_manager* m, _zorb_event* event);
int scanctrl_zorb_module_handle_am_assignment_event(_sctrl_manager* m, _zorb_event* event);
int scanctrl_zorb_module_handle_delete_vm_config_event(_sctrl_manager* m, _zorb_event* event);
SCTRL_EXPORT int scanctrl_loaded(void);
// Sends an event with no payload; sync or async. 0, or -1 when none could be
// allocated.
// Sends an event without payload from this module: kSimpleEventNoEvent when
// no event could be allocated, else the send's own result (non-zero: the
// send failed).
constexpr int kSimpleEventNoEvent = -1;
int sctrl_send_simple_event(uint32_t to, uint32_t code, bool sync, uint32_t flags = 0);

// ---- the cloud plug-in ------------------------------------------------------
// The process's one binding of the cloud plug-in (its handler is
// process-wide): bound and initialised by the first copy of this module that
// acquires it, shared by the copies after it (a copy kept for a delivery still
// inside it keeps its share), finished and closed when the last copy releases
// it. Sets and clears m's nubra_lib, nubra_ops, nubra_ctx and nubra_acquired.
void sctrl_nubra_acquire(_sctrl_manager* m);
void sctrl_nubra_release(_sctrl_manager* m);

// ---- switching and scheduler ------------------------------------------------
// Makes a new object serve. Called WITHOUT sctrl_mutex held; restarts run one
// at a time. The new engine manager and object are built with no lock a scan
// or a request takes, and sctrl_mutex is taken only to install the object: the
// one before keeps serving until then, and leaves the table at install (see
// sctrl_leave_object). Once the lock is let go, and before it returns, the
// restart itself tells the on-access module that a new object serves
// (sctrl_tell_engine_switched). 0, or the reason it could not, logged at
// level 3 with the object in force left serving: 11 no free slot, 9 no
// object built (the new set failed to load), 10 not started.
// A restart queued behind the one in flight is served by the first build
// that begins after it was asked (one build for all that queued meanwhile,
// each answering its result); none builds once the module is stopping (10).
int scanctrl_restart_sctrl(_sctrl_manager* m);
// The same for a restart posted by a pattern update, whose result nobody
// waits for: while another posted restart waits for its build to begin,
// this one leaves its ticket to it and answers 0 at once, so queued
// updates hold one event thread between them, not one each.
int scanctrl_restart_posted(_sctrl_manager* m);
// A configuration's restart: asks for it now without waiting (its sender,
// or the handler once it let go of sctrl_mutex, waits for it). Until a
// build begun after it succeeds, the restart is owed.
void sctrl_ask_config_restart(void);
// A configuration's restart is owed: its settings are recorded but no
// object built with them serves, so the next configuration restarts again.
bool sctrl_config_restart_owed(void);
// Caller holds sctrl_mutex. The cloud's server check follows the
// configuration in force: stopped when it has the cloud off (or the module
// stops), started once
// the object serving was built with the cloud on; otherwise left as it is
// (an object without the cloud may serve while the configuration's own
// restart still builds).
void sctrl_follow_cloud_check(_sctrl_manager* m);
// Waits, building when none has begun since, until the restart the last
// configuration asked for is in force; 0 at once when it is. Its result.
int sctrl_wait_config_restart(_sctrl_manager* m);
// An event has left obj (its count already lowered; caller holds
// sctrl_mutex): a retired object whose last event that was goes to the
// retire pool, which stops and frees it.
void sctrl_leave_object(_sctrl_manager* m, _sctrl_obj* obj);
// The retire pool: made at init, freed at destroy once every queued object
// is freed.
bool sctrl_retire_pool_start(void);
void sctrl_retire_pool_stop(void);
// Tells the on-access module that a new object serves (synchronously).
// Called with sctrl_mutex NOT held.
void sctrl_tell_engine_switched(void);
// Callers of these two hold sctrl_mutex.
void sctrl_manager_clean(_sctrl_manager* m);
void sctrl_manager_check_state(_sctrl_manager* m);
SCTRL_EXPORT int scanctrl_send_purge_cache_event(void);
void sctrl_scheduler_start(int* rc);
void sctrl_scheduler_stop(void);

// ---- scan objects ----------------------------------------------------------
// Builds an object with its engine manager (the slow part: every family
// parsed, compiled and loaded); touches nothing sctrl_mutex guards.
_sctrl_obj* sctrl_do_init(int32_t nubra_enable, VS_NUBRA_HANDLE* handle);
// Makes an engine object for every profile (caller holds sctrl_mutex).
int sctrl_do_start(_sctrl_manager* m, _sctrl_obj* obj);
// The profiles let go of obj's engines (caller holds sctrl_mutex).
int sctrl_do_stop(_sctrl_obj* obj);
// Frees a stopped object no event runs on; no lock needed.
void sctrl_do_end(_sctrl_obj* obj);
// Takes sctrl_mutex itself.
_scanctrl_am_config_info* sctrl_am_get_config_info_by_uuid(_sctrl_obj* obj, const char* uuid,
                                                           int32_t profile_type);
// The same lookup with sctrl_mutex already held by the caller.
_scanctrl_am_config_info* sctrl_am_lookup_locked(_sctrl_manager* m, const char* uuid,
                                                 int32_t profile_type);
SCTRL_EXPORT uint32_t sctrl_get_max_file_scan_size(void);
SCTRL_EXPORT uint32_t sctrl_set_max_file_scan_size(uint32_t mb);
SCTRL_EXPORT int sctrl_process_suspicious_event(zorb_scan_result* result);
// A zeroed feedback record the caller frees (zorb_event_free_feedback_metadata).
struct zorb_feedback_metadata;
SCTRL_EXPORT zorb_feedback_metadata* sctrl_convert_scan_result_to_feedback_metadata(zorb_scan_result* result);

// ---- profiles ----------------------------------------------------------------
_scanctrl_am_config_manager* scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager* manager);
_scanctrl_am_config_info* scanctrl_am_config_add(_scanctrl_am_config_manager* manager,
                                                 zorb_am_config* config);
int32_t zorb_am_config_get_new_id(_scanctrl_am_config_manager* manager);
_scanctrl_am_config_info* am_config_info_new(zorb_am_config* owned);
void am_config_info_delete(_scanctrl_am_config_info* info);
int32_t am_config_info_ref_inc(_scanctrl_am_config_info* info);
int32_t am_config_info_ref_dec(_scanctrl_am_config_info* info);
const char* scanctrl_am_config_manager_check(const _scanctrl_am_config_manager* manager);
const char* am_config_info_check(const _scanctrl_am_config_info* info);
// NULL-terminated array of interned texts (g_free the array only), or NULL.
const char** am_config_strsplit(const char* text, bool allow_blank);
// Drops every profile only its engine holds, with its engine.
void scanctrl_am_config_drop_unused(_sctrl_manager* m);

// ---- machine registry --------------------------------------------------------
_scanctrl_am_vm_manager* scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager* manager);
_scanctrl_vm* scanctrl_am_vm_new(void);
void scanctrl_am_vm_delete(_scanctrl_vm* vm);
_scanctrl_vm* scanctrl_am_vm_copy(const _scanctrl_vm* vm);
bool scanctrl_am_vm_equal(const _scanctrl_vm* a, const _scanctrl_vm* b);
_scanctrl_vm* scanctrl_am_vm_add(_scanctrl_am_vm_manager* manager, _scanctrl_vm* vm);
const char* scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager* manager);
const char* scanctrl_am_vm_check(const _scanctrl_vm* vm);

// ---- engine ----------------------------------------------------------------
_am_eng_info* am_engine_manager_new(int nubra_on, VS_NUBRA_HANDLE* handle);
// The profiles forget the engines of manager (caller holds sctrl_mutex); done
// before the manager is deleted, which then needs no lock.
void am_engine_manager_detach(_am_eng_info* manager);
void am_engine_manager_delete(_am_eng_info* manager);
const char* am_engine_manager_check(const _am_eng_info* manager);
scanctrl_am_engine_t* am_engine_new(_am_eng_info* manager, _scanctrl_am_config_info* info);
void am_engine_delete(scanctrl_am_engine_t* engine);
bool am_engine_check(const scanctrl_am_engine_t* engine);
int am_vm_engine_manager_start(_scanctrl_am_config_manager* configs, _am_eng_info* manager);
int am_engine_clone_vsc(VSCTYPE* out, scanctrl_am_engine_t* engine);
int sctrl_get_engine_version(_zorb_event* event);
int sctrl_get_patterns_version(_am_eng_info* manager, _zorb_event* event);
int load_duzizi_vezozoz_list(VSCTYPE handle, const char* path, uint16_t source_type);
// "%u.%.3u.%u" with a minor of 1..99 scaled up by tens.
void am_engine_version_text(uint32_t major, uint32_t minor, uint32_t build, char* out, size_t size);
extern std::mutex am_engine_mutex;

// Engine settings and telemetry.
void am_engine_set_config(_scanctrl_am_config_info* info, scanctrl_am_engine_t* engine);
int on_tolvix_config_change(const zorb_global_config* config);
int on_suspicious_event_config_change(const zorb_global_config* config);
int am_engine_start_telemetry_service(int thread_count, int enable);
int am_engine_stop_telemetry_service(int timeout);
int am_engine_get_telemetry(uint32_t* scan_config, uint32_t* reason, bool* enabled, char** metrics,
                            char** telemetry);

// Engine versions file.
SCTRL_EXPORT const char* SetScanEngineVersion(const char* version);
SCTRL_EXPORT void WriteEngineVersions(void);
