// Scan request and result records, on-demand sync request/response and the
// small payloads that travel in events.
//
// Ownership: every record is calloc-ed; its free function frees every owned
// string (heap text freed with free), digest (20-byte heap block), list node
// and owned sub-record. Free functions accept NULL. Member order and widths are
// a contract between modules (x86_64 layout).
#pragma once

#include <stdint.h>

#include "zorb_actions.h"
#include "zorb_config_records.h"
#include "zorb_vsio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZORB_HOST_VM_UUID "0000-0000-0000"
#define ZORB_SHA1_DIGEST_LEN 20

// Request to scan one file; 336 bytes, all zero when new.
typedef struct zorb_scan_request {
  char vm_uuid[48];
  uint16_t scan_kind;  // profile type
  uint16_t kind_one;  // 1
  uint16_t op_type;
  uint16_t op_one;  // 1
  uint8_t options[3];  // location kind / remote flag, two file-context flags
  uint8_t spare;
  uint32_t value;
  uint64_t file_id;
  VSIOPlugIn* ioplugin;  // owned: released through its release slot
  uint64_t context;  // 0 from the builders
  zorb_am_config* am_config;  // borrowed
  uint32_t flags;  // ZORB_SCAN_REQ_*
  char* target_path;
  char* alt_target_path;
  char* text;
  // File attributes copied from the triggering hook event.
  uint64_t target_size;
  uint8_t attr_bytes[4];
  uint32_t process_words[4];  // process id and related ids
  uint64_t process_create_time;
  uint64_t process_exec_id;
  char* hook_attr_text;  // owned; moved into the scan result (pointer cleared)
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  uint64_t atime_ns;
  uint64_t mtime_ns;
  uint64_t ctime_ns;
  uint64_t attr_u64[2];
  uint8_t attr_bytes2[4];
  uint32_t attr_u32[5];
  uint64_t attr_u64b;
  uint32_t attr_u32b[3];
  uint64_t request_time_ns;
  char* process_image_path;
  uint32_t option_flags;
  char* extra_text1;
  char* extra_text2;
  uint32_t event_type;
  uint32_t trailing;
} zorb_scan_request;

#define ZORB_SCAN_REQ_NS_OTHER 0x100u
#define ZORB_SCAN_REQ_NO_RESULT 0x1000u

// One detection; 128 bytes.
typedef struct zorb_scan_virus_info {
  char name[64];  // inline
  char* compressed_path;  // owned, NULL for a plain file
  int32_t reserved72;
  int32_t virus_major_type;
  uint8_t act_1st;
  uint8_t act_2nd;
  int32_t act_1st_result;
  int32_t act_2nd_result;
  uint64_t file_ctime_ns;
  uint64_t file_mtime_ns;
  char* sha1;  // owned text
  struct zorb_scan_virus_info* next;
} zorb_scan_virus_info;

// Node of the result's second list; 48 bytes.
typedef struct zorb_scan_result_item {
  char* text1;
  uint64_t value1;
  char* text2;
  char* text3;
  uint64_t value2;
  struct zorb_scan_result_item* next;
} zorb_scan_result_item;

// Node of the result's third list; 24 bytes.
typedef struct zorb_scan_result_note {
  char* text;
  uint64_t value;
  struct zorb_scan_result_note* next;
} zorb_scan_result_note;

typedef void (*zorb_blob_release_fn)(void* blob);

// The values of a detection slot (user list, company list, global list).
typedef struct zorb_scan_slot_values {
  uint16_t act_1st;
  uint16_t act_2nd;
  int32_t type_index;
  int32_t level;
  int32_t filled;
} zorb_scan_slot_values;

// One detection slot; 48 bytes. Texts: virus name, rule name, malware type
// name; digest: the owned, NUL-terminated SHA-1 text.
typedef struct zorb_scan_result_group {
  char* text[3];
  zorb_scan_slot_values values;
  uint8_t* digest;
} zorb_scan_result_group;

struct am_time_info;  // scan control's timing record of a running scan

// Bytes 168..575 of a scan result: actions, outcome, counters, versions and
// data type. Scan control fills it; the command handler reads the members
// named in ZORB_SR_OFF_*.
typedef struct zorb_scan_verdict {
  uint8_t active_action_enable;  // 168
  uint8_t act_1st;               // 169
  uint8_t act_2nd;               // 170
  uint8_t action_other;
  uint8_t action_generic;
  uint8_t type_act_1st[17];  // 173
  uint8_t type_act_2nd[17];  // 190
  uint8_t nubra_flag;        // 207
  uint8_t engine_scanned;
  uint8_t report;
  uint8_t is_scanLargeFile;
  int8_t cpu_limit;                // 211
  int32_t virus_found;             // 212: the outcome, a zorb_scan_outcome
  int32_t error_code;              // 216
  int32_t act_1st_error_code;      // 220
  int32_t act_2nd_error_code;      // 224
  uint8_t level_act_1st[4];        // 228: levels 1..4
  uint8_t level_act_2nd[4];        // 232
  uint8_t overwrite_cdf_act;       // 236
  uint8_t overwrite_udf_act;       // 237
  uint16_t file_event;             // 238
  uint32_t max_compressed_layer;   // 240: the first override word
  uint32_t nr_unscanable;
  uint32_t nr_scan_error;
  uint32_t nr_clean;
  uint32_t nr_virus;
  uint32_t nr_error;
  uint32_t nr_virus_handled;
  uint32_t nr_action_deny;
  uint32_t nr_action_quarantine;
  uint32_t nr_virus_in_compressed_file;
  uint32_t nr_pacp;                // 280
  int32_t config_id;               // 284
  uint32_t scan_id;                // 288
  uint32_t scan_flags;             // 292
  int32_t corrupted_pe;            // 296
  uint32_t engine_type;            // 300
  char engine_version[64];         // 304
  char pattern_version[64];        // 368
  int32_t detection_recorded;      // 432
  int32_t top_action_status;
  int32_t soSubmissionEnabled;
  uint16_t scan_type;              // 444: 1 for on-demand and full-scan tasks
  uint16_t second_kind;            // the request's second kind word
  uint64_t context;                // 448
  uint64_t mtime_ns;
  uint64_t ctime_ns;
  uint64_t slot_object;            // identity of the object the detection slots describe
  struct am_time_info* time_info;  // the scan's timing record while it runs
  uint32_t nr_unlisted;            // detections past the bound of the result's list, counted only
  // Set by the engine's stop question when a reload of scan control, not a
  // stop, made it leave the file: the file is asked again of the new copy.
  uint8_t left_by_reload;
  uint8_t spare[71];
  int32_t dt_type;                 // 564: the file's true type
  int32_t dt_subtype;              // 568
  uint32_t outer_layers;           // 572
} zorb_scan_verdict;

// Bytes 648..719 of a scan result: the process that touched the file.
typedef struct zorb_scan_process {
  uint64_t create_time;
  uint64_t exec_id;
  uint8_t spare[32];
  int32_t pid;  // 696
  uint8_t tail[20];
} zorb_scan_process;

// Bytes 736..767 of a scan result: detection levels.
typedef struct zorb_scan_levels {
  int32_t rule_detection_level;  // 736: detection aggressiveness
  int32_t rule_detection_kind;   // 2 for every scan
  int32_t prevention_level;
  int32_t spare;
  int32_t brenx_detection_level;  // 752: the engine aggressive level
  uint8_t tail[12];
} zorb_scan_levels;

// Bytes 912..927 of a scan result: hash settings and what was calculated.
typedef struct zorb_scan_hash_settings {
  uint32_t hashValueCalEnabled;
  uint32_t maxHashFileSizeBytes;
  uint32_t wantedHashTypes;  // 0x1 MD5, 0x2 SHA-1 (file and path), 0x4 SHA-256
  uint32_t calculated;
} zorb_scan_hash_settings;

// Bytes 984..1031 of a scan result.
typedef struct zorb_scan_error_counts {
  uint8_t spare_head[12];
  uint32_t nr_action_error;  // 996: the second override word
  uint8_t spare_tail[32];
} zorb_scan_error_counts;

// Result of one scan; 1,064 bytes, all zero when new.
typedef struct zorb_scan_result {
  char vm_uuid[48];
  uint16_t scan_kind;
  uint16_t kind2;  // 3: integrity-monitoring form
  uint8_t head_bytes[4];
  uint8_t remote_access;  // 56
  uint8_t path_marker;  // 57
  uint8_t byte58;
  char path_prefix[5];  // 59: normally empty
  int32_t skip_offset;  // 64
  int32_t head_pad;
  char* target_path;  // 72
  char* text;  // 80
  uint64_t file_size;  // 88
  uint64_t value96;
  char* qtn_file_id;  // 104
  uint64_t qtn_file_size;  // 112
  int32_t qtn_type;  // 120
  int32_t pad124;
  char* qtn_file_path;  // 128
  char* qtn_file_sha256;  // 136
  int32_t virus_count;  // 144
  zorb_scan_virus_info* virus_head;  // 152
  zorb_scan_virus_info* virus_tail;  // 160
  zorb_scan_verdict verdict;  // 168
  char* mime_type;  // 576
  char* file_ext;  // 584
  void* blob;  // 592
  zorb_blob_release_fn blob_release;  // NULL: free
  int32_t item_count;  // 608
  zorb_scan_result_item* item_head;
  uint64_t item_extra;
  int32_t note_count;  // 632
  zorb_scan_result_note* note_head;
  zorb_scan_process process;  // 648
  char* process_image_path;  // 720
  uint8_t* process_image_digest;  // 728
  zorb_scan_levels levels;  // 736
  zorb_scan_result_group groups[3];  // 768
  zorb_scan_hash_settings hash_settings;  // 912
  char* md5;  // 928
  char* sha1;  // 936
  char* sha256;  // 944
  char* path_sha1;  // 952: SHA-1 text of the path
  uint8_t* sha1_digest;  // 960: SHA-1 of the file
  uint8_t* path_sha1_digest;  // 968
  char* container_id;  // 976
  zorb_scan_error_counts error_counts;  // 984
  char* detected_sha1;  // 1032: SHA-1 text of the detected object
  char* process_chain;  // 1040
  int32_t operation_code;  // 1048
  int32_t file_id1;  // 1052
  int32_t file_id2;  // 1056
  int32_t tail_pad;
} zorb_scan_result;

// Whether the result's list names detections. A failed scan's own list
// holds only its error node; one left unfinished by a stop keeps the
// detections the engine had already found, to be told untreated.
static inline bool zorb_scan_result_names_detections(const zorb_scan_result* r) {
  for (const zorb_scan_virus_info* d = r->virus_head; d != NULL; d = d->next)
    if (d->reserved72 == ZORB_SCAN_OUTCOME_INFECTED) return true;
  return false;
}

// Byte offsets of the members the command handler reads.
enum {
  ZORB_SR_OFF_ACT_1ST = 169,
  ZORB_SR_OFF_ACT_2ND = 170,
  ZORB_SR_OFF_ACTION_STATUS = 212,
  ZORB_SR_OFF_ERROR_CODE = 216,
  ZORB_SR_OFF_ACT_1ST_RESULT = 220,
  ZORB_SR_OFF_ACT_2ND_RESULT = 224,
  ZORB_SR_OFF_OVERRIDE1 = 240,
  ZORB_SR_OFF_CONFIG_ID = 284,
  ZORB_SR_OFF_ENGINE_TYPE = 300,
  ZORB_SR_OFF_ENGINE_VERSION = 304,
  ZORB_SR_OFF_PATTERN_VERSION = 368,
  ZORB_SR_OFF_TRUE_TYPE = 564,
  ZORB_SR_OFF_SUB_TRUE_TYPE = 568,
  ZORB_SR_OFF_PROCESS_ID = 696,
  ZORB_SR_OFF_DETECTION_AGGRESSIVENESS = 736,
  ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL = 752,
  ZORB_SR_OFF_OVERRIDE2 = 996,
};

// On-demand synchronous scan request; 72 bytes.
typedef struct zorb_ods_sync_request {
  char* text;
  uint8_t settings[52];
  int32_t target_count;
  char** targets;  // target_count owned entries
} zorb_ods_sync_request;

// Infected-file node of a sync response; 48 bytes.
typedef struct zorb_ods_sync_infected_file {
  char* text1;
  char* text2;
  uint64_t value1;
  char* text3;
  uint64_t value2;
  struct zorb_ods_sync_infected_file* next;
} zorb_ods_sync_infected_file;

// On-demand synchronous scan response; 80 bytes.
typedef struct zorb_ods_sync_response {
  char* text;
  uint8_t results[64];
  zorb_ods_sync_infected_file* infected;
} zorb_ods_sync_response;

// Answer pair; 24 bytes, both records owned.
typedef struct zorb_convert_ods_sync_result {
  int32_t code;
  int32_t pad;
  zorb_ods_sync_request* request;
  zorb_ods_sync_response* response;
} zorb_convert_ods_sync_result;

// Start answer of an on-demand scan refused before any of its files is
// queued: the daemon's threads given up in calls that never returned are at
// their cap (zorb_hung_watch.h), so its files could wait behind held
// threads for good. The scan's end line carries it as its code. A restore
// refused at the cap, before its write starts, answers it too.
#define ZORB_ODS_REFUSED_HELD (-16)

// On-demand scan command; 72 bytes.
typedef struct zorb_event_ods_cmd {
  char vm_uuid[48];
  int32_t profile_type;
  int32_t scan_type;
  zorb_rtscan_filter* filter;  // owned
  char* target;  // owned; NULL means "/"
} zorb_event_ods_cmd;

// Scan task state; 104 bytes, zeroed before it is filled. The event that
// carries it frees the record with free(), never the path (lent by the
// sender for a synchronous send).
typedef struct zorb_scan_state {
  char uuid[48];  // byte 47 NUL
  uint32_t profile_type;
  uint32_t scan_type;
  int32_t reason;
  int32_t result_code;
  int32_t task_alive;
  uint32_t queue_elapsed;  // seconds
  uint32_t pause_elapsed;
  uint32_t run_elapsed;
  uint32_t counters[3];  // files scanned, infected, failed
  const char* path;
} zorb_scan_state;

typedef struct zorb_event_ods_cmd_result {
  uint8_t data[16];
  zorb_rtscan_filter* filter;  // owned
} zorb_event_ods_cmd_result;

// Pattern version list node; 96 bytes.
typedef struct zorb_patterns_version {
  uint8_t data[88];
  struct zorb_patterns_version* next;
} zorb_patterns_version;

typedef struct zorb_hc_cat_common {
  uint8_t data[8];
  void* buffer;  // owned
} zorb_hc_cat_common;

// Cloud reputation connection status; 24 bytes.
typedef struct zorb_nubra_connection {
  uint32_t state;  // 1 connected, 0 disconnected
  uint32_t pad;
  char* server;  // owned
  char* error;  // owned, NULL for a connection
} zorb_nubra_connection;

typedef struct zorb_get_notifications {
  void* buffer1;  // owned
  void* buffer2;  // owned
} zorb_get_notifications;

zorb_scan_request* zorb_event_new_scan_request(void);
// Frees all seven owned texts, the I/O plug-in (release slot, else free) and
// the record. The am config is borrowed and left alone.
void zorb_event_free_scan_request(zorb_scan_request* request);

zorb_scan_result* zorb_event_new_scan_result(void);
// Unlinks and frees the first detection node (its compressed-file path and
// SHA-1 text too) and decrements the count. Returns result.
zorb_scan_result* zorb_event_free_top_virus_info(zorb_scan_result* result);
// Frees the whole detection list; the result stays. Returns result.
zorb_scan_result* zorb_event_free_virus_info(zorb_scan_result* result);
void zorb_event_free_scan_result(zorb_scan_result* result);
// The same as an event's data_free or result_free. It lives here rather than
// in a module, so an event holding a scan result never outlives the code
// that frees it when the module that sent it is unloaded.
void zorb_scan_result_destructor(void* result);
// Deep copy; lists rebuilt in order and recounted. The copy carries no blob
// (the source keeps its blob and its release function). NULL on failure.
zorb_scan_result* zorb_event_duplicate_scan_result(zorb_scan_result* result);

zorb_ods_sync_request* zorb_event_new_ods_sync_request(void);
void zorb_event_free_ods_sync_request(zorb_ods_sync_request* request);
zorb_ods_sync_response* zorb_event_new_ods_sync_response(void);
zorb_ods_sync_infected_file* zorb_event_new_ods_sync_infected_file(void);
// Frees the whole list from node; returns NULL.
zorb_ods_sync_infected_file* zorb_event_free_ods_sync_infected_files(zorb_ods_sync_infected_file* node);
void zorb_event_free_ods_sync_response(zorb_ods_sync_response* response);
zorb_convert_ods_sync_result* zorb_event_new_convert_ods_sync_result(void);
void zorb_event_free_convert_ods_sync_result(zorb_convert_ods_sync_result* pair);

void zorb_event_free_ods_cmd(zorb_event_ods_cmd* cmd);
void zorb_event_free_ods_cmd_result(zorb_event_ods_cmd_result* result);
// Frees every node of the list; returns its argument (now dangling: only
// useful as a marker that something was freed).
zorb_patterns_version* zorb_event_free_patterns_version(zorb_patterns_version* list);
void zorb_event_free_hc_cat_common(zorb_hc_cat_common* cat);
void zorb_event_free_nubra_connection(zorb_nubra_connection* conn);
void zorb_event_free_get_notifications(zorb_get_notifications* notes);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(zorb_scan_request) == 336);
static_assert(offsetof(zorb_scan_request, scan_kind) == 48);
static_assert(offsetof(zorb_scan_request, value) == 60);
static_assert(offsetof(zorb_scan_request, ioplugin) == 72);
static_assert(offsetof(zorb_scan_request, am_config) == 88);
static_assert(offsetof(zorb_scan_request, flags) == 96);
static_assert(offsetof(zorb_scan_request, target_path) == 104);
static_assert(offsetof(zorb_scan_request, hook_attr_text) == 176);
static_assert(offsetof(zorb_scan_request, atime_ns) == 200);
static_assert(offsetof(zorb_scan_request, attr_u32b) == 272);
static_assert(offsetof(zorb_scan_request, request_time_ns) == 288);
static_assert(offsetof(zorb_scan_request, process_image_path) == 296);
static_assert(offsetof(zorb_scan_request, extra_text1) == 312);
static_assert(offsetof(zorb_scan_request, event_type) == 328);

static_assert(sizeof(zorb_scan_state) == 104);
static_assert(offsetof(zorb_scan_state, reason) == 56);
static_assert(offsetof(zorb_scan_state, counters) == 80);
static_assert(offsetof(zorb_scan_state, path) == 96);

static_assert(sizeof(zorb_scan_virus_info) == 128);
static_assert(offsetof(zorb_scan_virus_info, compressed_path) == 64);
static_assert(offsetof(zorb_scan_virus_info, virus_major_type) == 76);
static_assert(offsetof(zorb_scan_virus_info, act_1st) == 80);
static_assert(offsetof(zorb_scan_virus_info, act_2nd) == 81);
static_assert(offsetof(zorb_scan_virus_info, act_1st_result) == 84);
static_assert(offsetof(zorb_scan_virus_info, act_2nd_result) == 88);
static_assert(offsetof(zorb_scan_virus_info, file_ctime_ns) == 96);
static_assert(offsetof(zorb_scan_virus_info, file_mtime_ns) == 104);
static_assert(offsetof(zorb_scan_virus_info, sha1) == 112);
static_assert(offsetof(zorb_scan_virus_info, next) == 120);
static_assert(sizeof(zorb_scan_result_item) == 48);
static_assert(sizeof(zorb_scan_result_note) == 24);
static_assert(sizeof(zorb_scan_result_group) == 48);
static_assert(sizeof(zorb_scan_slot_values) == 16);
static_assert(sizeof(zorb_scan_verdict) == 408);
static_assert(sizeof(zorb_scan_process) == 72);
static_assert(sizeof(zorb_scan_levels) == 32);
static_assert(sizeof(zorb_scan_hash_settings) == 16);
static_assert(sizeof(zorb_scan_error_counts) == 48);

static_assert(sizeof(zorb_scan_result) == 1064);
static_assert(offsetof(zorb_scan_result, remote_access) == 56);
static_assert(offsetof(zorb_scan_result, path_marker) == 57);
static_assert(offsetof(zorb_scan_result, path_prefix) == 59);
static_assert(offsetof(zorb_scan_result, skip_offset) == 64);
static_assert(offsetof(zorb_scan_result, target_path) == 72);
static_assert(offsetof(zorb_scan_result, file_size) == 88);
static_assert(offsetof(zorb_scan_result, qtn_file_id) == 104);
static_assert(offsetof(zorb_scan_result, qtn_file_size) == 112);
static_assert(offsetof(zorb_scan_result, qtn_type) == 120);
static_assert(offsetof(zorb_scan_result, qtn_file_path) == 128);
static_assert(offsetof(zorb_scan_result, qtn_file_sha256) == 136);
static_assert(offsetof(zorb_scan_result, virus_count) == 144);
static_assert(offsetof(zorb_scan_result, virus_head) == 152);
static_assert(offsetof(zorb_scan_result, virus_tail) == 160);
static_assert(offsetof(zorb_scan_result, verdict) == 168);
static_assert(offsetof(zorb_scan_result, mime_type) == 576);
static_assert(offsetof(zorb_scan_result, file_ext) == 584);
static_assert(offsetof(zorb_scan_result, blob) == 592);
static_assert(offsetof(zorb_scan_result, process) == 648);
static_assert(offsetof(zorb_scan_result, process_image_digest) == 728);
static_assert(offsetof(zorb_scan_result, levels) == 736);
static_assert(offsetof(zorb_scan_result, hash_settings) == 912);
static_assert(offsetof(zorb_scan_result, path_sha1) == 952);
static_assert(offsetof(zorb_scan_result, sha1_digest) == 960);
static_assert(offsetof(zorb_scan_result, path_sha1_digest) == 968);
static_assert(offsetof(zorb_scan_result, error_counts) == 984);
static_assert(offsetof(zorb_scan_result, detected_sha1) == 1032);
static_assert(offsetof(zorb_scan_result, process_chain) == 1040);
static_assert(offsetof(zorb_scan_result, verdict.act_1st) == ZORB_SR_OFF_ACT_1ST);
static_assert(offsetof(zorb_scan_result, verdict.act_2nd) == ZORB_SR_OFF_ACT_2ND);
static_assert(offsetof(zorb_scan_result, verdict.virus_found) == ZORB_SR_OFF_ACTION_STATUS);
static_assert(offsetof(zorb_scan_result, verdict.error_code) == ZORB_SR_OFF_ERROR_CODE);
static_assert(offsetof(zorb_scan_result, verdict.act_1st_error_code) == ZORB_SR_OFF_ACT_1ST_RESULT);
static_assert(offsetof(zorb_scan_result, verdict.act_2nd_error_code) == ZORB_SR_OFF_ACT_2ND_RESULT);
static_assert(offsetof(zorb_scan_result, verdict.max_compressed_layer) == ZORB_SR_OFF_OVERRIDE1);
static_assert(offsetof(zorb_scan_result, verdict.config_id) == ZORB_SR_OFF_CONFIG_ID);
static_assert(offsetof(zorb_scan_result, verdict.engine_type) == ZORB_SR_OFF_ENGINE_TYPE);
static_assert(offsetof(zorb_scan_result, verdict.engine_version) == ZORB_SR_OFF_ENGINE_VERSION);
static_assert(offsetof(zorb_scan_result, verdict.pattern_version) == ZORB_SR_OFF_PATTERN_VERSION);
static_assert(offsetof(zorb_scan_result, verdict.dt_type) == ZORB_SR_OFF_TRUE_TYPE);
static_assert(offsetof(zorb_scan_result, verdict.dt_subtype) == ZORB_SR_OFF_SUB_TRUE_TYPE);
static_assert(offsetof(zorb_scan_result, process.pid) == ZORB_SR_OFF_PROCESS_ID);
static_assert(offsetof(zorb_scan_result, levels.rule_detection_level) == ZORB_SR_OFF_DETECTION_AGGRESSIVENESS);
static_assert(offsetof(zorb_scan_result, levels.brenx_detection_level) == ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL);
static_assert(offsetof(zorb_scan_result, error_counts.nr_action_error) == ZORB_SR_OFF_OVERRIDE2);
static_assert(offsetof(zorb_scan_state, result_code) == 60);
static_assert(offsetof(zorb_scan_state, task_alive) == 64);
static_assert(offsetof(zorb_scan_result, item_count) == 608);
static_assert(offsetof(zorb_scan_result, note_count) == 632);
static_assert(offsetof(zorb_scan_result, process_image_path) == 720);
static_assert(offsetof(zorb_scan_result, groups) == 768);
static_assert(offsetof(zorb_scan_result, md5) == 928);
static_assert(offsetof(zorb_scan_result, sha1) == 936);
static_assert(offsetof(zorb_scan_result, sha256) == 944);
static_assert(offsetof(zorb_scan_result, container_id) == 976);
static_assert(offsetof(zorb_scan_result, process_chain) == 1040);
static_assert(offsetof(zorb_scan_result, operation_code) == 1048);
static_assert(offsetof(zorb_scan_result, file_id1) == 1052);
static_assert(offsetof(zorb_scan_result, file_id2) == 1056);
static_assert(ZORB_SR_OFF_PATTERN_VERSION + 64 <= offsetof(zorb_scan_result, mime_type));

static_assert(sizeof(zorb_ods_sync_request) == 72);
static_assert(offsetof(zorb_ods_sync_request, target_count) == 60);
static_assert(sizeof(zorb_ods_sync_response) == 80);
static_assert(sizeof(zorb_ods_sync_infected_file) == 48);
static_assert(sizeof(zorb_convert_ods_sync_result) == 24);
static_assert(sizeof(zorb_event_ods_cmd) == 72);
static_assert(sizeof(zorb_event_ods_cmd_result) == 24);
static_assert(sizeof(zorb_patterns_version) == 96);
static_assert(sizeof(zorb_hc_cat_common) == 16);
static_assert(sizeof(zorb_nubra_connection) == 24);
static_assert(sizeof(zorb_get_notifications) == 16);
#endif
