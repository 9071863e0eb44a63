// Operations of a synchronous manual scan of one file: a private copy of the
// machine's manual-scan configuration, the large-file action policy, and the
// conversion of a scan result into an on-demand sync response.
#include "amscan_manual.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "amscan_core.h"
#include "amscan_events.h"
#include "amscan_log.h"
#include "zorb_actions.h"

namespace {

// Every loop over type_actions_1st and type_actions_2nd walks these 17 rows, including the rows
// past the first eight that a custom action leaves at SE_ACT_UNDEFINED.
constexpr int kActionRows = 17;
constexpr int kActionRowsSet = 8;  // rows of a custom action: the first eight
// The four levels walked in both action_brenx_aggressive_level and action_further_level.
constexpr int kBrenxRows = 4;

// The two actions the large-file policy keeps; every other first action it meets is turned to
// SE_ACT_DENY.
bool DenyOrBypass(unsigned action) { return action == SE_ACT_DENY || action == SE_ACT_BYPASS; }

// The seven list fields that the cleared copy drops.
char* zorb_am_config::*const kClearedLists[] = {
    &zorb_am_config::scan_dir_list,          &zorb_am_config::exception_file_list,
    &zorb_am_config::exception_dir_list,     &zorb_am_config::exception_proc_list,
    &zorb_am_config::extlist_ProcessExclude, &zorb_am_config::extlist_ProcessBlock,
    &zorb_am_config::extlist_Process,
};

// The response's counters: files scanned, then infected files.
constexpr size_t kScannedOffset = 0;
// The counters are read and written through memcpy, so the results bytes need no particular
// alignment.
constexpr size_t kInfectedOffset = 4;

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void WriteI32(uint8_t* p, int32_t v) { memcpy(p, &v, sizeof v); }

// Payload of the duplicate-configuration request (56 bytes on the wire).
struct DupConfigRequest {
  char vm_uuid[48];
  uint32_t kind;
  uint32_t pad;
};
// The build fails if the layout stops matching the 56 bytes sent on the wire.
static_assert(sizeof(DupConfigRequest) == 56);

}  // namespace

// Null config answers -2. SE_ACT_UNDEFINED leaves the configuration as it is and answers 0. Any
// other action turns active action off and puts the action on the first action, the first eight
// type rows and all four brenx levels.
int SetScanSyncCustomAction(zorb_am_config* config, uint8_t action) {
  if (config == nullptr) return -2;
  if (action == SE_ACT_UNDEFINED) {
    ZORB_LOG(5, AMSCAN_TAG " custom_action is %d, don't use custom action", action);
    return 0;
  }
  config->active_action_enable = 0;
  config->action_1st = action;
  config->action_2nd = SE_ACT_UNDEFINED;
  // Both tables are cleared before the first eight rows get the action, so rows 8 to 16 keep
  // SE_ACT_UNDEFINED as their first action.
  memset(config->type_actions_1st, SE_ACT_UNDEFINED, sizeof config->type_actions_1st);
  memset(config->type_actions_2nd, SE_ACT_UNDEFINED, sizeof config->type_actions_2nd);
  memset(config->type_actions_1st, action, kActionRowsSet);
  // Each second action is derived from its row's first action and its cleared second, the
  // undefined rows included.
  for (int i = 0; i < kActionRows; ++i)
    config->type_actions_2nd[i] = zorb_second_action(config->type_actions_1st[i], config->type_actions_2nd[i]);
  for (int i = 0; i < kBrenxRows; ++i) {
    config->action_brenx_aggressive_level[i] = action;
    // action_further_level is not cleared first: its current value goes into zorb_second_action
    // with the new action.
    config->action_further_level[i] = zorb_second_action(action, config->action_further_level[i]);
  }
  ZORB_LOG(5, AMSCAN_TAG " set custom_action to %d", action);
  return 0;
}

int SetODSLargerFileActionFromPolicy(zorb_am_config* config) {
  if (config == nullptr) return -2;
  // With active action on, the per-row policy is replaced wholesale by a deny custom action, which
  // also clears active_action_enable.
  if (config->active_action_enable) {
    SetScanSyncCustomAction(config, SE_ACT_DENY);
    ZORB_LOG(7, AMSCAN_TAG " change active_action to SE_ACT_DENY");
    return 0;
  }
  if (!DenyOrBypass(config->action_1st)) {
    ZORB_LOG(7, AMSCAN_TAG " am_config->action_1st: %d", config->action_1st);
    config->action_1st = SE_ACT_DENY;
    config->action_2nd = SE_ACT_UNDEFINED;
    ZORB_LOG(7, AMSCAN_TAG " change am_config->action_1st to %d", config->action_1st);
  }
  // Only rows whose first action is neither deny nor bypass change. For example, a row already at
  // deny keeps its second action, while any other row becomes deny with an undefined second.
  for (int i = 0; i < kActionRows; ++i) {
    if (DenyOrBypass(config->type_actions_1st[i])) continue;
    ZORB_LOG(7, AMSCAN_TAG " am_config->action_table.act_1st[%d]: %d", i, config->type_actions_1st[i]);
    config->type_actions_1st[i] = SE_ACT_DENY;
    config->type_actions_2nd[i] = SE_ACT_UNDEFINED;
    ZORB_LOG(7, AMSCAN_TAG " change am_config->action_table.act_1st[%d] to %d", i, config->type_actions_1st[i]);
  }
  for (int i = 0; i < kBrenxRows; ++i) {
    if (DenyOrBypass(config->action_brenx_aggressive_level[i])) continue;
    ZORB_LOG(7, AMSCAN_TAG " am_config->brenx_action_table.act_1st[%d]: %d", i,
             config->action_brenx_aggressive_level[i]);
    config->action_brenx_aggressive_level[i] = SE_ACT_DENY;
    config->action_further_level[i] = SE_ACT_UNDEFINED;
    ZORB_LOG(7, AMSCAN_TAG " change am_config->brenx_action_table.act_1st[%d] to %d", i,
             config->action_brenx_aggressive_level[i]);
  }
  return 0;
}

// Runs after both large-file paths and always answers 0, even for a null config.
int AdjustLargeFileAction(zorb_am_config* config) {
  ZORB_LOG(7, ">>AdjustLargeFileAction");
  if (config != nullptr) {
    for (int i = 0; i < kActionRows; ++i) {
      // After a custom action, rows 8 to 16 are still undefined and become deny here. Their second
      // actions stay as they were.
      if (config->type_actions_1st[i] != SE_ACT_UNDEFINED) continue;
      config->type_actions_1st[i] = SE_ACT_DENY;
      ZORB_LOG(7, AMSCAN_TAG " change am_config->action_table.act_1st[%d] to %d", i, SE_ACT_DENY);
    }
    // An undefined action_other becomes bypass, not deny. Any other value outside deny and bypass
    // becomes deny.
    if (config->action_other == SE_ACT_UNDEFINED) {
      config->action_other = SE_ACT_BYPASS;
      ZORB_LOG(7, AMSCAN_TAG " change am_config->action_other from SE_ACT_UNDEFINED to %d", SE_ACT_BYPASS);
    } else if (!DenyOrBypass(config->action_other)) {
      ZORB_LOG(7, AMSCAN_TAG " am_config->action_other: %d", config->action_other);
      config->action_other = SE_ACT_DENY;
      ZORB_LOG(7, AMSCAN_TAG " change am_config->action_other to %d", SE_ACT_DENY);
    }
    if (!DenyOrBypass(config->action_generic)) {
      ZORB_LOG(7, AMSCAN_TAG " am_config->action_generic: %d", config->action_generic);
      config->action_generic = SE_ACT_DENY;
      ZORB_LOG(7, AMSCAN_TAG " change am_config->action_generic to %d", SE_ACT_DENY);
    }
    if (!DenyOrBypass(config->overwrite_cdf_act)) {
      ZORB_LOG(7, AMSCAN_TAG " change am_config->brenx_action_table.overwrite_cdf_act from %d to SE_ACT_DENY",
               config->overwrite_cdf_act);
      config->overwrite_cdf_act = SE_ACT_DENY;
    }
    if (!DenyOrBypass(config->overwrite_udf_act)) {
      ZORB_LOG(7, AMSCAN_TAG " change action(brenx_action_table.overwrite_udf_act) from %d to SE_ACT_DENY",
               config->overwrite_udf_act);
      config->overwrite_udf_act = SE_ACT_DENY;
    }
  }
  ZORB_LOG(7, "<<AdjustLargeFileAction");
  return 0;
}

// Deny or bypass is used as the custom action, undefined falls back to the policy, and anything
// else is forced to deny. For example, bypass gives rows 0 to 7 bypass, and AdjustLargeFileAction
// then turns rows 8 to 16 to deny.
int SetODSActionForLargeFile(zorb_am_config* config, uint8_t action) {
  ZORB_LOG(7, ">>SetODSActionForLargeFile");
  if (DenyOrBypass(action)) {
    SetScanSyncCustomAction(config, action);
  } else if (action == SE_ACT_UNDEFINED) {
    SetODSLargerFileActionFromPolicy(config);
  } else {
    ZORB_LOG(7, "change custom action for large file from %d to %d", action, SE_ACT_DENY);
    SetScanSyncCustomAction(config, SE_ACT_DENY);
  }
  AdjustLargeFileAction(config);
  ZORB_LOG(7, "<<SetODSActionForLargeFile");
  return 0;
}

zorb_am_config* AmscanCore::GetDupManualScanConfig(const char* vm_uuid) {
  return GetDupManualScanConfigEx(vm_uuid, false);
}

// Asks the scan engine synchronously for a duplicate of the manual-scan configuration. The
// returned record belongs to the caller; NULL comes back when allocation fails or the reply is not
// a whole record.
zorb_am_config* AmscanCore::GetDupManualScanConfigEx(const char* vm_uuid, bool clear_lists) {
  _zorb_event* event = zorb_event_alloc(0);
  auto* request = static_cast<DupConfigRequest*>(calloc(1, sizeof(DupConfigRequest)));
  if (event == nullptr || request == nullptr) {
    ZORB_LOG(2, AMSCAN_TAG " zorb_event_alloc() failed");
    free(request);
    zorb_event_release(event);
    return nullptr;
  }
  // A null vm_uuid is sent as an empty string; a longer one is cut to 47 bytes plus its
  // terminator.
  g_strlcpy(request->vm_uuid, vm_uuid ? vm_uuid : "", sizeof request->vm_uuid);
  request->kind = 2;
  event->to = ZORB_EVENT_SCANENGINE;
  event->from = ZORB_EVENT_AMSCAN;
  event->type = ZORB_EVENT_SCANENGINE_GET_DUP_MS_CONFIG;
  event->data = request;
  event->data_size = sizeof(DupConfigRequest);
  // The event frees the request when released, so nothing frees it separately after the send.
  event->data_free = free;
  send_zorb_event_sync(event);
  zorb_am_config* config = nullptr;
  // Only a whole configuration record is taken over; anything else is freed
  // with the event.
  if (event->result != nullptr && event->result_size == sizeof(zorb_am_config)) {
    config = static_cast<zorb_am_config*>(event->result);
    // Clearing the result and its free function keeps the release below from freeing the record
    // handed to the caller.
    event->result = nullptr;
    event->result_size = 0;
    event->result_free = nullptr;
  }
  zorb_event_release(event);
  ZORB_LOG(5, AMSCAN_TAG " zorb_event_release(GET_DUP_MS_CONFIG) done: %p", static_cast<void*>(config));
  // Each of the seven lists is freed and set to NULL, so the copy holds no pointer to freed
  // memory.
  if (config != nullptr && clear_lists) {
    for (char* zorb_am_config::*list : kClearedLists) {
      free(config->*list);
      config->*list = nullptr;
    }
    config->cfg_scan_network_directory = 1;
    config->config_id = -2;
  }
  return config;
}

// Each call adds one scanned file and appends nodes to the end of the response's infected list.
// The infected counter grows by every entry not prefixed PACP_, including those whose verdict code
// adds no node.
int AmscanCore::ConvertScanResult(const zorb_scan_result* result, zorb_ods_sync_response* response) {
  if (result == nullptr || response == nullptr) return -2;
  WriteI32(response->results + kScannedOffset, ReadI32(response->results + kScannedOffset) + 1);
  const int32_t code = result->verdict.virus_found;
  const uint8_t result_action = result->verdict.act_1st;
  // Walking to the tail keeps the nodes from earlier calls in front of the new ones.
  zorb_ods_sync_infected_file** tail = &response->infected;
  while (*tail != nullptr) tail = &(*tail)->next;
  int32_t counted = 0;
  for (const zorb_scan_virus_info* v = result->virus_head; v != nullptr; v = v->next) {
    // PACP_ entries are neither counted nor listed.
    if (strncmp(v->name, "PACP_", 5) == 0) continue;
    ++counted;
    if (code != ZORB_SCAN_OUTCOME_INFECTED && code != ZORB_SCAN_OUTCOME_SCAN_ERROR &&
        code != ZORB_SCAN_OUTCOME_UNSCANNABLE)
      continue;
    zorb_ods_sync_infected_file* node = zorb_event_new_ods_sync_infected_file();
    // On allocation failure, nodes already linked stay in the response, the scanned counter is
    // already raised and the infected counter is left unchanged.
    if (node == nullptr) return -12;
    // The extra zeroed byte ends the prefix even when path_prefix fills its whole array.
    char prefix[sizeof result->path_prefix + 1] = {};
    memcpy(prefix, result->path_prefix, sizeof result->path_prefix);
    const char* target = result->target_path ? result->target_path : "";
    // The skip is applied only with a marker and an offset within the target. For example,
    // "/mnt/a/b" with offset 4 becomes "/a/b", and an offset equal to the length leaves an empty
    // string.
    if (result->path_marker != 0 && result->skip_offset > 0 &&
        static_cast<size_t>(result->skip_offset) <= strlen(target))
      target += result->skip_offset;
    node->text1 = g_strdup_printf("%s%s%s", prefix, target, v->compressed_path ? v->compressed_path : "");
    // Bounded by the name array, so a name without a terminator is still copied in bounds.
    node->text2 = g_strndup(v->name, sizeof v->name);
    const uint8_t action = v->act_1st != 0 ? v->act_1st : result_action;
    // The action goes in the high word and the major type in the low word: action 3 and type 5
    // give 0x0000000300000005. The uint32_t cast keeps a negative type from spilling into the
    // action bits.
    node->value1 = (static_cast<uint64_t>(action) << 32) | static_cast<uint32_t>(v->virus_major_type);
    node->value2 = static_cast<uint32_t>(v->act_1st_result);
    ZORB_LOG(6, AMSCAN_TAG " convert new am event (%s/%s/%d/%d)", node->text1, node->text2, v->virus_major_type,
             action);
    *tail = node;
    tail = &node->next;
  }
  WriteI32(response->results + kInfectedOffset, ReadI32(response->results + kInfectedOffset) + counted);
  return 0;
}
