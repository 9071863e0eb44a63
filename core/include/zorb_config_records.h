// Configuration payload records handed from the command handler to the
// modules inside events.
//
// Ownership: every record is calloc-ed and released with its free function,
// which also frees every owned string (NUL-terminated heap text; NULL means
// "not set"). Receivers copy what they keep and never keep the event's record.
// Member order and widths are a contract between modules (x86_64 layout).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Anti-malware scan configuration of one policy; 408 bytes.
typedef struct zorb_am_config {
  int32_t config_id;
  uint8_t list_allow_blank_item;
  char* extlist_ArchProcessExclude;
  char* extlist_ArchProcessBlock;
  char* extlist_ArchProcess;
  char* extlist_ProcessExclude;
  char* extlist_ProcessBlock;
  char* extlist_Process;
  char* scan_dir_list;
  char* exception_file_list;
  char* exception_dir_list;
  char* exception_proc_list;
  int32_t exception_proc_wildcard_enabled;
  uint32_t flags;  // SFLAG_* bits
  int32_t scanlayer_decompress;
  int32_t scanlayer_msg;
  int32_t scanlayer_ole;
  int32_t scanlayer_rtf;
  int32_t extract_file_count;
  int32_t extract_file_ratio;
  int32_t extract_file_size;
  int32_t cfg_spyware;
  int32_t cfg_greyarea;
  int32_t cfg_product_id;
  int32_t cfg_PETrapSensitivity;
  uint8_t cfg_ScriptPatternOption;
  uint8_t cfg_MailTrap;
  uint8_t cfg_aggressive;
  uint8_t spare;
  // The four engine paths point at constant texts and are never freed.
  const char* path_hospital;
  const char* path_tmp;
  const char* path_extract;
  const char* path_log;
  uint16_t heuristic_level;
  uint32_t memory_decompress_size;
  int32_t verbose_level;
  uint16_t active_action_enable;
  uint16_t action_1st;
  uint16_t action_2nd;
  uint16_t action_other;
  uint16_t action_generic;
  uint8_t type_actions_1st[17];
  uint8_t type_actions_2nd[17];
  uint8_t cfg_scanole;
  uint8_t cfg_scanole_exploit;
  uint8_t cfg_scan_network_directory;
  uint8_t cpu_limit;
  int32_t cpu_usage_level;
  int32_t engine_option;
  int32_t scan_mode;
  char* unnamed_list[3];
  char* mime_typelist_ProcessExclude;
  char* mime_typelist_ProcessBlock;
  char* mime_typelist_Process;
  int32_t cfg_brenx_aggressive_level;
  uint8_t action_brenx_aggressive_level[4];
  uint8_t action_further_level[4];
  uint8_t overwrite_cdf_act;
  uint8_t overwrite_udf_act;
  int32_t cfg_brenx_detection_level;
  int32_t cfg_brenx_prevention_level;
  int32_t cfg_brenx_rule_exclusion_enabled;
  char* cfg_brenx_rule_exclusion;
  int32_t soDetectionEnabled;
  int32_t soSubmissionEnabled;
  uint8_t bm_block[32];  // only the first 8 bytes take part in equality
  char* bm_path_exclusion;
  int32_t bm_detection_level;
  int32_t bm_prevention_level;
  char* bm_rule_exclusion;
  int32_t ransomware_detection;
  int32_t report_bitmaps;
} zorb_am_config;

#define SFLAG_ACTIVE_SCAN (1u << 0)
#define SFLAG_EXPAND_LITE (1u << 6)
#define SFLAG_EXTRACT_ARCHIVE (1u << 8)
#define SFLAG_PROCESS_ALL_FILE (1u << 11)

#define ZORB_AM_PATH_HOSPITAL "./tolvi/hospital"
#define ZORB_AM_PATH_TMP "./tolvi/tmp"
#define ZORB_AM_PATH_EXTRACT "./tolvi/extract"
#define ZORB_AM_PATH_LOG "./tolvi/log"

// Which am config serves scheduled (ss), manual (ms) and each real-time slot.
typedef struct zorb_am_assignment {
  uint8_t ss_idx;  // 255: none
  uint8_t ms_idx;
  uint8_t rts_idx[168];  // 0xFF: none
} zorb_am_assignment;

typedef struct zorb_sensor_config {
  int32_t indicator_enabled;
  int32_t activity_enabled;
  int32_t calculate_all_file_hashes;
  int32_t activity_data_format;
  int32_t activity_debug_mode;
  char* filtering_rules_override;  // owned
} zorb_sensor_config;

// Configuration of one protected machine; 352 bytes.
typedef struct zorb_vm_config {
  char vm_uuid[48];  // always NUL-terminated
  int32_t origin;  // 1 received from the agent, 0 reloaded from disk
  int32_t am_config_count;
  zorb_am_config** am_configs;  // am_config_count owned entries, NULL allowed
  zorb_am_assignment assignment;
  zorb_sensor_config sensor;
  int32_t udso_enabled;
  int32_t ioc_enabled;
  int32_t file_chmod_event;
  int32_t file_delete_event;
  int32_t all_file_types_supported;
  char* kernel_exclude_folder;
  char* kernel_exclude_file;
  char* kernel_exclude_process;
  char* kernel_exclude_folder_all;
  char* kernel_exclude_file_all;
  char* kernel_exclude_process_all;
  int32_t xdr_wave_level;
  int32_t process_chain_size_threshold_kb;
} zorb_vm_config;

// 40 bytes, embedded twice in zorb_global_config.
typedef struct zorb_proxy_config {
  int32_t enabled;
  int32_t proxy_type;
  uint32_t port;
  int32_t auth_enabled;
  char* host;
  char* user;
  char* password;
} zorb_proxy_config;

// Owned by zorb_global_config (freed with free).
typedef struct zorb_driver_reset_setting {
  int32_t enabled;
  int32_t threshold;
  int32_t auto_reset_seconds;
} zorb_driver_reset_setting;

// Daemon-wide settings; 552 bytes.
typedef struct zorb_global_config {
  uint32_t nubra_enable;
  int32_t n_nubra_server;
  char** nubra_servers;  // n_nubra_server owned entries
  uint32_t global_server_enable;
  uint32_t disable_verify_peer;
  char* nubra_global_server;
  int32_t proxy_enable;
  int32_t proxy_type;
  char* proxy_addr;
  uint32_t proxy_port;
  int32_t proxy_auth_enable;
  char* proxy_auth_user;
  char* proxy_auth_pass;
  char* woxmGUID;
  char* agentGUID;
  uint32_t max_quarantined_space_mb;
  uint32_t max_guest_quarantined_space_mb;
  uint32_t max_quarantined_file_size_b;
  uint32_t max_file_scan_size_mb;
  uint32_t max_concurrent_scans;
  int32_t conf_from_agent;
  int32_t host_id;
  char* host_guid;
  char* host_name;
  int32_t tenant_id;
  char* tenant_guid;
  char* tenant_name;
  char* company_id;
  uint32_t scan_enabled;
  uint32_t assessment_mode;
  uint32_t white_parent_process;
  uint32_t fetch_pattern_with_new_auid;
  uint8_t reserved_engine[16];
  char* plevo_server;
  zorb_proxy_config plevo_proxy;
  uint16_t feature_mask;
  char* database_key;
  char* agent_version;
  uint32_t write_deferred_scan;
  uint8_t im_realtime;
  uint8_t container_on_access_scan;
  int32_t thread_pool_mode;
  uint32_t driver_fallback;
  uint8_t multiThreadScan;
  uint32_t multiThreadScanCount;
  uint32_t agent_hardening;
  char* agent_harden_password;
  uint32_t pattern_ring_paused;
  int32_t event_source_mode;
  char* cloud_backend[8];
  uint8_t backend_spc;
  char* fast_track_status;
  int64_t fast_track_duration;
  int64_t fast_track_upload_interval;
  int64_t fast_track_start_time;
  char* skip_fs_types_rtscan;
  zorb_proxy_config woxm_proxy;
  char* cpu_usage_text;
  int32_t cpu_level;
  uint32_t wildcard_exclusion;
  char* sys_root_ca;
  uint32_t auto_purge_quarantine;
  uint32_t hypersensitive_mode;
  int32_t suspicious_trigger_type;
  char* filter_driver_version;
  char* fs_filter_driver_version;
  uint32_t loop_prevention_enabled;
  int32_t auto_reset_seconds;
  char* reset_time_stamp;
  zorb_driver_reset_setting* driver_reset;  // owned
} zorb_global_config;

// One counted array of owned strings.
typedef struct zorb_string_array {
  uint32_t count;
  char** items;  // count entries, NULL entries allowed
} zorb_string_array;

// Real-time / on-demand filter of one am config; 88 bytes.
typedef struct zorb_rtscan_filter {
  zorb_string_array include_exts;
  zorb_string_array include_dirs;
  zorb_string_array exclude_exts;
  zorb_string_array exclude_dirs;
  zorb_string_array exclude_procs;
  int32_t cfg_not_scan_network_directory;
} zorb_rtscan_filter;

typedef struct zorb_rtscan_config {
  char vm_uuid[48];
  int32_t nr_config;
  zorb_rtscan_filter** filters;  // nr_config owned entries
  uint8_t rts_idx[168];
  uint8_t ms_idx;
  uint8_t ss_idx;
  int32_t rtFeaturesOn;
} zorb_rtscan_config;

// New record with the documented defaults; NULL when memory is short.
zorb_am_config* zorb_event_new_am_config(void);
// Deep copy (owned strings duplicated, NULL kept); NULL paths hospital/tmp/log
// take their default texts. NULL source or no memory: logs, returns NULL.
zorb_am_config* zorb_am_config_copy(zorb_am_config* pold_config);
// True when every compared member is equal; extlist_ArchProcessBlock, the
// second unnamed list, cfg_brenx_prevention_level and soSubmissionEnabled take
// no part. NULL on either side: logs, returns false.
bool zorb_am_config_t_equal(const void* a, const void* b);
// Level-7 dump; always returns 0.
int dump_am_config(zorb_am_config* config);
// Frees the 19 owned strings and the record; NULL ignored.
void zorb_event_free_am_config(zorb_am_config* config);

// uuid is cut to 47 characters; count > 0 allocates a NULL-filled array.
zorb_vm_config* zorb_event_new_vm_config(const char* uuid, unsigned long count);
void zorb_event_free_vm_config(zorb_vm_config* config);
// Frees the sensor configuration's string, not the (embedded) record.
zorb_sensor_config* zorb_event_free_sensor_config(zorb_sensor_config* sensor);

zorb_global_config* zorb_event_new_global_config(unsigned long count);
void zorb_event_free_global_config(zorb_global_config* config);
// Frees host, user and password and clears them; not the record.
void zorb_event_free_proxy_config(zorb_proxy_config* proxy);

// Deep copies; any allocation failure frees the partial copy, returns NULL.
zorb_rtscan_filter* zorb_event_copy_rtscan_filter(zorb_rtscan_filter* filter);
zorb_rtscan_filter** zorb_event_copy_rtscan_filters(zorb_rtscan_filter** filters, unsigned long count);
void zorb_event_free_rtscan_filter(zorb_rtscan_filter* filter);
void zorb_event_free_rtscan_filters(zorb_rtscan_filter** filters, unsigned long count);
void zorb_event_free_rtscan_config(zorb_rtscan_config* config);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(zorb_am_config) == 408);
static_assert(offsetof(zorb_am_config, extlist_ArchProcessExclude) == 8);
static_assert(offsetof(zorb_am_config, exception_proc_wildcard_enabled) == 88);
static_assert(offsetof(zorb_am_config, flags) == 92);
static_assert(offsetof(zorb_am_config, path_hospital) == 144);
static_assert(offsetof(zorb_am_config, heuristic_level) == 176);
static_assert(offsetof(zorb_am_config, type_actions_1st) == 198);
static_assert(offsetof(zorb_am_config, cfg_scanole) == 232);
static_assert(offsetof(zorb_am_config, unnamed_list) == 248);
static_assert(offsetof(zorb_am_config, unnamed_list) - offsetof(zorb_am_config, flags) == 156);
static_assert(offsetof(zorb_am_config, action_brenx_aggressive_level) == 300);
static_assert(offsetof(zorb_am_config, cfg_brenx_rule_exclusion) == 328);
static_assert(offsetof(zorb_am_config, bm_block) == 344);
static_assert(offsetof(zorb_am_config, bm_rule_exclusion) == 392);
static_assert(sizeof(zorb_am_assignment) == 170);
static_assert(sizeof(zorb_sensor_config) == 32);
static_assert(sizeof(zorb_vm_config) == 352);
static_assert(offsetof(zorb_vm_config, assignment) == 64);
static_assert(offsetof(zorb_vm_config, sensor) == 240);
static_assert(offsetof(zorb_vm_config, kernel_exclude_folder) == 296);
static_assert(sizeof(zorb_proxy_config) == 40);
static_assert(sizeof(zorb_global_config) == 552);
static_assert(offsetof(zorb_global_config, plevo_proxy) == 208);
static_assert(offsetof(zorb_global_config, cloud_backend) == 320);
static_assert(offsetof(zorb_global_config, woxm_proxy) == 432);
static_assert(offsetof(zorb_global_config, driver_reset) == 544);
static_assert(sizeof(zorb_rtscan_filter) == 88);
static_assert(offsetof(zorb_rtscan_config, filters) == 56);
#endif
