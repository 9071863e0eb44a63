// The verdict a scan answers to its sender, and whether the finding goes on
// to the command handler.
#include "scanctrl_scan.h"
#include "zorb_actions.h"
#include "zorb_hung_watch.h"

namespace {

void LogVerdictRow(zorb_scan_result* r, const char* text, int level, int value) {
  ZORB_LOG(level, "[SCTRL] (%s, %s) %s: %d", r->vm_uuid, r->target_path ? r->target_path : "", text, value);
}

}  // namespace

bool sctrl_scan_given_up(const zorb_scan_result* r, const char* what) {
  if (zorb_hung_watch_self_given_up() == 0) return false;
  ZORB_LOG(3, "[SCTRL] (%s, %s) late answer: %s left out, the scan thread was given up", r->vm_uuid,
           r->target_path ? r->target_path : "", what);
  return true;
}

int scanctrl_determine_send_dispatch_result(zorb_scan_result* r, int* verdict) {
  zorb_scan_verdict& v = V(r);
  const int found = v.virus_found;
  v.report = 0;
  if (sctrl_scan_given_up(r, "its verdict")) {
    // Its sender drops the answer too; a failed scan is all it could say.
    *verdict = 2;
    return 0;
  }
  switch (found) {
    case ZORB_SCAN_OUTCOME_INFECTED: {
      const uint8_t a1 = v.act_1st, a2 = v.act_2nd;
      // Keeps the file away from its user: a final action, or engine code 1.
      auto denies = [](uint8_t a) { return zorb_action_is_final(a) || a == SE_ACT_CODE_1; };
      if (denies(a1))
        *verdict = (v.act_1st_error_code != 0 && a2 == SE_ACT_BYPASS) ? 1 : 3;
      else if (a1 == SE_ACT_CLEAN)
        *verdict = v.act_1st_error_code == 0 ? 1 : (denies(a2) ? 3 : 1);
      else
        *verdict = 1;
      v.report = 1;
      ZORB_LOG(4, "[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", r->vm_uuid,
               r->target_path ? r->target_path : "", found, a1, a2, v.act_1st_error_code);
      break;
    }
    case ZORB_SCAN_OUTCOME_UNSCANNABLE:
      if (v.act_1st == SE_ACT_DENY || v.act_1st == SE_ACT_QUARANTINE) *verdict = 3;
      // Whatever its action did to the file (denied, quarantined, cleaned,
      // deleted; failed too) is told as a detection is: a file removed or
      // moved without a word is lost to its owner. Only pass is silent.
      if (zorb_unscannable_action_reported(v.act_1st)) v.report = 1;
      LogVerdictRow(r, "unscanable", 5, found);
      break;
    case ZORB_SCAN_OUTCOME_SCAN_ERROR:
      *verdict = 2;
      // A file left unfinished still tells the detections it had, untreated.
      if (zorb_scan_result_names_detections(r)) v.report = 1;
      LogVerdictRow(r, " failed", 4, found);
      break;
    case ZORB_SCAN_OUTCOME_UNKNOWN:
      *verdict = 2;
      LogVerdictRow(r, "unknown", 6, found);
      break;
    case ZORB_SCAN_OUTCOME_EXCLUDED_EXTENSION:
      LogVerdictRow(r, "extension excluded", 6, found);
      break;
    case ZORB_SCAN_OUTCOME_EXCLUDED_DIRECTORY:
      LogVerdictRow(r, "directory excluded", 6, found);
      break;
    case ZORB_SCAN_OUTCOME_EXCLUDED_FILE:
      LogVerdictRow(r, "file name excluded", 6, found);
      break;
    case ZORB_SCAN_OUTCOME_EVENT_SKIPPED:
      if (v.file_event == 2) *verdict = 2;
      LogVerdictRow(r, "event type skipped", 6, found);
      break;
    default:
      LogVerdictRow(r, "not found", 6, found);
  }
  return 0;
}

