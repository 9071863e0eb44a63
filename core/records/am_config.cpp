// zorb_am_config: constructor with defaults, deep copy, equality and dump.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "record_util.h"
#include "zorb_config_records.h"
#include "zorb_log.h"

using zorb_records::TextEqual;

namespace {

using Text = char* zorb_am_config::*;

// Every text the record owns; copy duplicates and free releases exactly these.
constexpr Text kOwnedTexts[] = {
    &zorb_am_config::extlist_ArchProcessExclude, &zorb_am_config::extlist_ArchProcessBlock,
    &zorb_am_config::extlist_ArchProcess,        &zorb_am_config::extlist_ProcessExclude,
    &zorb_am_config::extlist_ProcessBlock,       &zorb_am_config::extlist_Process,
    &zorb_am_config::scan_dir_list,              &zorb_am_config::exception_file_list,
    &zorb_am_config::exception_dir_list,         &zorb_am_config::exception_proc_list,
    &zorb_am_config::mime_typelist_ProcessExclude, &zorb_am_config::mime_typelist_ProcessBlock,
    &zorb_am_config::mime_typelist_Process,      &zorb_am_config::cfg_brenx_rule_exclusion,
    &zorb_am_config::bm_path_exclusion,          &zorb_am_config::bm_rule_exclusion,
};
// unnamed_list holds three texts, which are handled by index apart from kOwnedTexts.
constexpr size_t kUnnamedLists = 3;

// Texts compared by equality, in comparison order (the unnamed lists are
// compared separately: only the third and the first take part).
constexpr Text kComparedLeadTexts[] = {
    &zorb_am_config::exception_dir_list,   &zorb_am_config::scan_dir_list,
    &zorb_am_config::exception_file_list,  &zorb_am_config::exception_proc_list,
    &zorb_am_config::extlist_ArchProcess,  &zorb_am_config::extlist_ArchProcessExclude,
    &zorb_am_config::extlist_Process,      &zorb_am_config::extlist_ProcessBlock,
    &zorb_am_config::extlist_ProcessExclude,
};
constexpr Text kComparedMimeTexts[] = {
    &zorb_am_config::mime_typelist_Process,
    &zorb_am_config::mime_typelist_ProcessBlock,
    &zorb_am_config::mime_typelist_ProcessExclude,
};

// Raw-compared span: flags up to, not including, the unnamed lists.
constexpr size_t kRawStart = offsetof(zorb_am_config, flags);
// The span runs from flags up to unnamed_list and is compared with memcmp, so all bytes in it
// count, padding included.
constexpr size_t kRawLen = offsetof(zorb_am_config, unnamed_list) - kRawStart;
// Level actions and override actions, compared as one span.
constexpr size_t kActionsStart = offsetof(zorb_am_config, action_brenx_aggressive_level);
// The +1 takes in the one-byte overwrite_udf_act, so the span ends just after it.
constexpr size_t kActionsLen = offsetof(zorb_am_config, overwrite_udf_act) + 1 - kActionsStart;
// The build fails if the record layout changes either span length, so the offsets cannot silently
// cover other members.
static_assert(kRawLen == 156 && kActionsLen == 10);

bool RawEqual(const zorb_am_config* a, const zorb_am_config* b, size_t start, size_t len) {
  return memcmp(reinterpret_cast<const char*>(a) + start, reinterpret_cast<const char*>(b) + start,
                len) == 0;
}

// Everything compared except the raw flags span.
bool MembersEqual(const zorb_am_config* a, const zorb_am_config* b) {
  // Returns false at the first difference found.
  if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
    return false;
  for (Text t : kComparedLeadTexts)
    if (!TextEqual(a->*t, b->*t)) return false;
  // Only index 2 and then index 0 are compared. Index 1 is copied and freed but never affects
  // equality.
  if (!TextEqual(a->unnamed_list[2], b->unnamed_list[2]) ||
      !TextEqual(a->unnamed_list[0], b->unnamed_list[0]))
    return false;
  for (Text t : kComparedMimeTexts)
    if (!TextEqual(a->*t, b->*t)) return false;
  return a->cfg_brenx_aggressive_level == b->cfg_brenx_aggressive_level &&
         a->soDetectionEnabled == b->soDetectionEnabled &&
         TextEqual(a->cfg_brenx_rule_exclusion, b->cfg_brenx_rule_exclusion) &&
         a->cfg_brenx_rule_exclusion_enabled == b->cfg_brenx_rule_exclusion_enabled &&
         a->cfg_brenx_detection_level == b->cfg_brenx_detection_level &&
         RawEqual(a, b, kActionsStart, kActionsLen) && memcmp(a->bm_block, b->bm_block, 8) == 0 &&
         TextEqual(a->bm_path_exclusion, b->bm_path_exclusion);
}

void FreeOwnedTexts(zorb_am_config* c) {
  // Texts left unset are null, and free on null does nothing.
  for (Text t : kOwnedTexts) free(c->*t);
  for (size_t i = 0; i < kUnnamedLists; ++i) free(c->unnamed_list[i]);
}

}  // namespace

extern "C" {

zorb_am_config* zorb_event_new_am_config(void) {
  // calloc zeroes the whole record, so every member not set below starts as 0 or null.
  auto* c = static_cast<zorb_am_config*>(calloc(1, sizeof(zorb_am_config)));
  if (!c) return nullptr;
  // The mask keeps some bits of the zeroed value, all of which are 0, so flags ends up exactly
  // 0x6215B.
  c->flags = (c->flags & 0xFFFE2153u) | 0x6215Bu;
  c->scanlayer_decompress = 20;
  c->scanlayer_msg = 5;
  c->scanlayer_ole = 20;
  c->scanlayer_rtf = 5;
  c->extract_file_count = 10;
  c->extract_file_size = 0x7FFFFFFF;
  c->cfg_spyware = 1;
  c->cfg_greyarea = 255;
  c->cfg_product_id = 2;
  c->cfg_PETrapSensitivity = 1;
  c->cfg_MailTrap = 1;
  c->cfg_aggressive = 1;
  // The path members point at constant strings. They are not in kOwnedTexts, so they are never
  // freed.
  c->path_hospital = ZORB_AM_PATH_HOSPITAL;
  c->path_tmp = ZORB_AM_PATH_TMP;
  c->path_extract = ZORB_AM_PATH_EXTRACT;
  c->path_log = ZORB_AM_PATH_LOG;
  c->heuristic_level = 2;
  c->memory_decompress_size = 409600;
  c->active_action_enable = 1;
  c->action_1st = 25;
  c->action_2nd = 25;
  // memset writes 25 into every byte of the array.
  memset(c->type_actions_1st, 25, sizeof c->type_actions_1st);
  memset(c->type_actions_2nd, 25, sizeof c->type_actions_2nd);
  c->cfg_scanole = 1;
  c->cfg_scanole_exploit = 1;
  c->cfg_scan_network_directory = 1;
  c->cpu_usage_level = 3;
  c->engine_option = 1;
  c->scan_mode = 3;
  c->cfg_brenx_aggressive_level = 4;
  memset(c->action_brenx_aggressive_level, 25, sizeof c->action_brenx_aggressive_level);
  memset(c->action_further_level, 25, sizeof c->action_further_level);
  c->overwrite_cdf_act = 255;
  c->overwrite_udf_act = 255;
  c->cfg_brenx_detection_level = 2;
  c->cfg_brenx_prevention_level = 2;
  return c;
}

zorb_am_config* zorb_am_config_copy(zorb_am_config* pold_config) {
  if (!pold_config) {
    ZORB_LOG(3, "zorb_am_config_t_copy(): pold_config is NULL.");
    return nullptr;
  }
  auto* c = static_cast<zorb_am_config*>(calloc(1, sizeof(zorb_am_config)));
  if (!c) {
    ZORB_LOG(3, "zorb_am_config_t_copy(): calloc() failed.");
    return nullptr;
  }
  // The byte copy first shares every pointer. The owned texts are then replaced with duplicates so
  // both records can be freed on their own. g_strdup returns null for null.
  memcpy(c, pold_config, sizeof *c);
  for (Text t : kOwnedTexts) c->*t = g_strdup(pold_config->*t);
  for (size_t i = 0; i < kUnnamedLists; ++i) c->unnamed_list[i] = g_strdup(pold_config->unnamed_list[i]);
  // Only hospital, tmp and log get their defaults back when null. path_extract is copied as it is.
  if (!c->path_hospital) c->path_hospital = ZORB_AM_PATH_HOSPITAL;
  if (!c->path_tmp) c->path_tmp = ZORB_AM_PATH_TMP;
  if (!c->path_log) c->path_log = ZORB_AM_PATH_LOG;
  return c;
}

// If either side is null, the result is false, even when both are null.
bool zorb_am_config_t_equal(const void* a, const void* b) {
  if (!a) {
    ZORB_LOG(3, "[AmConfig] zorb_am_config_t_equal(): a is NULL.");
    return false;
  }
  if (!b) {
    ZORB_LOG(3, "[AmConfig] zorb_am_config_t_equal(): b is NULL.");
    return false;
  }
  auto* x = static_cast<const zorb_am_config*>(a);
  auto* y = static_cast<const zorb_am_config*>(b);
  if (!MembersEqual(x, y)) return false;
  // The raw flags span is checked only after the members match, and only this mismatch is logged.
  if (!RawEqual(x, y, kRawStart, kRawLen)) {
    ZORB_LOG(6, "zorb_am_config_t_equal(): flags are not equal!\n");
    return false;
  }
  return x->exception_proc_wildcard_enabled == y->exception_proc_wildcard_enabled;
}

void zorb_event_free_am_config(zorb_am_config* config) {
  if (!config) return;
  // The constant path strings are left alone; only the owned texts are released before the record
  // itself.
  FreeOwnedTexts(config);
  free(config);
}

}  // extern "C"
