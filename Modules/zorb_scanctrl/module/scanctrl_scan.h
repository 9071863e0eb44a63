// The scan path: scan decision, engine scan, callbacks, actions, result
// lists and hashes of one file.
#pragma once

#include "scanctrl_internal.h"
#include "scanctrl_result_view.h"

// What VSScanResource hands back to the callbacks as user data.
struct ScanUserData {
  zorb_scan_result* result;
  zorb_ioplugin* plugin;
  VSCTYPE handle;  // the per-scan handle, for property lookups in callbacks
  // The file's own bytes hold a detection besides its members': the scan
  // was stopped before the engine wrote any member action back, and the
  // whole file takes the actions.
  bool whole_file = false;
  // The engine was told to stop: the task was stopped or the daemon stops.
  bool left = false;
};

// Malware type names by index, and the names of the detection slots.
extern const char* const zorb_scan_malware_type_table[17];
extern const char* const zorb_scan_virus_detection_type_table[3];

extern "C" {
// ---- result lists ----------------------------------------------------------
// 0, or -1 when the list is full or memory is short.
int sctrl_scan_add_virus_info(zorb_scan_result* r, const char* detail, const char* name, uint32_t kind,
                              uint32_t type);
zorb_scan_result_note* sctrl_scan_add_error_info(zorb_scan_result* r, const char* detail, int32_t code);
zorb_scan_result_item* sctrl_scan_add_object_info(zorb_scan_result* r, const char* name, const char* ext,
                                                  int32_t type, int32_t subtype, uint32_t* mismatch);
// when: 2 first action, 3 second action of the newest detection.
int sctrl_scan_set_action_result(zorb_scan_result* r, int when, int action, int status);

// ---- engine callbacks --------------------------------------------------------
int sctrl_process_file(void* user_data, VSCallbackRecord* rec, int time, int* action);
int sctrl_pre_exact_arch(void* user_data, const char* path, const char* arch_name, void* context);
int sctrl_post_exact_arch(VSCTYPE handle, VSResource* res, void* context);
int sctrl_process_ole_embed(void* user_data, VSOleRecord* ole, void* context);
int sctrl_adv_file_info_callback(void* user_data, VSAdvFileInfo* chain, void* context);

// ---- scan ------------------------------------------------------------------
SCTRL_EXPORT int sctrl_do_scan(zorb_ioplugin* plugin, _sctrl_obj* obj, char* unused, zorb_scan_result* r);
// The scan decision over a profile the caller holds a reference on.
int sctrl_do_scan_with(zorb_ioplugin* plugin, _scanctrl_am_config_info* info, zorb_scan_result* r);
int am_engine_scanfile_local(zorb_ioplugin* plugin, scanctrl_am_engine_t* engine, const char* path,
                             zorb_scan_result* r);
// profile: the scan's profile, whose MIME lists the content step applies.
int am_engine_scan_content(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, VSResource* res = nullptr,
                           const _scanctrl_am_config_info* profile = nullptr);
class SctrlFileGuard;
// scanned: the file as the engine read it, which a submission copy
// is held to (none: as the copy finds it).
int sctrl_engine_take_action_local(zorb_ioplugin* plugin, VSCTYPE handle, zorb_scan_result* r,
                                   const SctrlFileGuard* scanned = nullptr);
// The clean's answer when the engine could not clean the file: it found no
// detection again, could not cut it safely, or the result still matched.
inline constexpr int SCTRL_CLEAN_FAILED = -81;
// name: the target's path, under which it was scanned (the engine judges
// the clean under the same name).
int am_engine_clean_virus(zorb_ioplugin* plugin, VSCTYPE handle, const char* name);
int am_engine_clean_virus_local(zorb_ioplugin* plugin, VSCTYPE handle, const char* name);
// With res (the engine's resource over plugin that the scan will read), the
// type is detected on it, so the scan takes it instead of detecting again.
int am_engine_check_mime_type(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, VSResource* res = nullptr);
int am_engine_scan_active_content(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r);
// The file type from the metadata inventory's file-type cache; 0 or the
// client's code.
int am_engine_metainv_filetype_query(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, const char* path,
                                     uint32_t mode, int32_t* type, int32_t* subtype);
// Lets the script scanner correct the data type by content and extension.
int sctrl_sap_check_dtype(zorb_ioplugin* plugin, const char* ext, int32_t* type, int32_t* subtype);

// ---- hashes ----------------------------------------------------------------
// Reports a configuration's unusable hash size limit; called once when the
// configuration is taken in.
void SctrlHashLogConfig(const zorb_am_config* config);
void SctrlHashSetConfig(const zorb_am_config* config, zorb_scan_result* r);
int SctrlCalculateFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r);
int SctrlCalculateFileSHA1Hash(zorb_ioplugin* plugin, zorb_scan_result* r);
// The file's hashes held to scanned (the file as the engine read
// it): when the file changed since, none are kept, being of bytes the
// engine never judged. 0 or the calculation's code (6 for a changed file).
int SctrlCalculateScannedFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r, const SctrlFileGuard& scanned);
// Drops the result's file and path digests.
void SctrlFreeFileHashes(zorb_scan_result* r);
int _SctrlCalculateFileHashes(zorb_ioplugin* plugin, zorb_scan_result* r, uint32_t wanted);

// ---- requests and results ----------------------------------------------------
int scanctrl_determine_send_dispatch_result(zorb_scan_result* r, int* verdict);
void sctrl_send_scan_result_event(zorb_scan_result* r);
// True when the calling thread was given up in the file's scan (its watched
// job, zorb_hung_watch.h): that scan has ended without it and counted the
// file as failed, so nothing more is done to the file or reported for it
// (the next scan decides). Logs `what` as the step left out.
bool sctrl_scan_given_up(const zorb_scan_result* r, const char* what);
SCTRL_EXPORT void sctrl_scan_report(int kind, const char* text);
}

// Timing record of one scan (audit_performance).
struct am_time_info {
  GTimer* timer;
  double total;   // seconds, written by the caller
  double scan;    // seconds in the engine
  double action;  // seconds taking the actions
};
am_time_info* am_time_info_new(void);
void am_time_info_show(int id, const am_time_info* info, const char* text);
void am_time_info_delete(am_time_info* info);

// Scan of one request event (the scan codes of the event table).
int sctrl_scan_event(_sctrl_manager* m, _sctrl_obj* obj, _zorb_event* e);

// Size of the file behind a plug-in through its 64-bit size slot, else the
// 32-bit one; a 32-bit size that is negative counts as over every limit.
bool sctrl_plugin_size(zorb_ioplugin* plugin, uint64_t* size);

extern std::mutex sctrl_clean_mutex;
