// One scan request event: the result record, the scan, the verdict in the
// sender's dispatch result, and findings sent on to the command handler.
#include <cstdlib>
#include <cstring>

#include "meta_process_chain.h"
#include "scanctrl_scan.h"
#include "scanctrl_topn.h"
#include "zorb_agent_text.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"
#include "zorb_time.h"

namespace {

char* Dup(const char* text) { return text ? strdup(text) : nullptr; }

// The result of a request; the request's attached text moves into it.
zorb_scan_result* ResultFromRequest(zorb_scan_request* q, const _sctrl_manager* m) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  if (r == nullptr) return nullptr;
  g_strlcpy(r->vm_uuid, q->vm_uuid, 48);
  r->scan_kind = q->scan_kind;
  r->kind2 = q->kind_one;
  r->remote_access = q->options[0];
  r->path_marker = q->options[1];
  r->byte58 = q->options[2];
  r->skip_offset = static_cast<int32_t>(q->value);
  r->target_path = Dup(q->target_path);
  r->text = Dup(q->alt_target_path);
  r->container_id = Dup(q->text);
  r->file_size = q->target_size;
  r->process_image_path = Dup(q->process_image_path);
  r->blob = q->hook_attr_text;
  r->blob_release = nullptr;
  q->hook_attr_text = nullptr;
  zorb_scan_verdict& v = V(r);
  v.file_event = q->op_type;
  v.second_kind = q->op_one;
  v.scan_id = static_cast<uint32_t>(q->file_id);
  v.scan_flags = q->flags | 0x1;
  v.is_scanLargeFile = q->attr_bytes[0];
  v.scan_type = q->kind_one;
  v.context = q->context;
  v.mtime_ns = q->mtime_ns;
  v.ctime_ns = q->ctime_ns;
  v.nubra_flag = m->nubra_enable ? 1 : 0;
  v.engine_scanned = 0;
  P(r).pid = static_cast<int32_t>(q->process_words[0]);
  P(r).create_time = q->process_create_time;
  P(r).exec_id = q->process_exec_id;
  L(r).rule_detection_level = -100;
  L(r).rule_detection_kind = 2;
  L(r).prevention_level = 1;
  return r;
}

void FeedTopN(zorb_scan_result* r, uint64_t ns) {
  ZORBTopNScannedFilesValue value;
  value.file = r->target_path ? r->target_path : "";
  value.size = static_cast<int64_t>(r->file_size);
  const uint16_t ev = V(r).file_event;
  if (ev == 2) {
    value.closeCount = 1;
  } else {
    if (ev != 1 && ev != 4) ZORB_LOG(3, "Unsupported event type=%08x", ev);
    value.openCount = 1;
  }
  topNScannedFiles.AddCacheNode(value.file, value, ZORBTopNScannedFilesValue::Dump, nullptr, ZORBTimeNsToUs(ns));
}

// The process chain of the finding as unformatted JSON, unless it is larger
// than the configured threshold.
void AttachProcessChain(zorb_scan_result* r) {
  cJSON* root = GetProcessChain(P(r).pid, P(r).exec_id, P(r).create_time, nullptr, nullptr);
  cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root, "process_chain_info") : nullptr;
  if (item == nullptr) {
    ZORB_LOG(3, "[CmdHdlr] Failed to get process chain");
  } else if (char* text = cJSON_PrintUnformatted(item)) {
    const uint32_t threshold = static_cast<uint32_t>(final_process_chain_info_size_threshold_kb) * 1024u;
    if (strlen(text) > threshold) {
      ZORB_LOG(4, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
      free(text);
    } else {
      free(r->process_chain);
      r->process_chain = text;
    }
  }
  cJSON_Delete(root);
}

void SetEventResult(_zorb_event* e, zorb_scan_result* r) {
  if (e->result != nullptr) (e->result_free ? e->result_free : free)(e->result);
  e->result = r;
  e->result_size = sizeof(zorb_scan_result);
  e->result_free = zorb_scan_result_destructor;
}

void AnswerDispatch(_zorb_event* e, zorb_scan_result* r) {
  auto* dr = static_cast<EventDispatchResult*>(e->result);
  if (dr == nullptr || !IsValidEventDispatchResult(dr, ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
    ZORB_LOG(3, "Invalid EventDispatchResult, file=%s", r->target_path ? r->target_path : "");
    sctrl_send_scan_result_event(r);
    return;
  }
  auto* scan = static_cast<EventDispatchResultScan*>(dr->payload);
  scan->scan_rc = V(r).virus_found;
  scan->cpu_limit = V(r).cpu_limit;
  scan->engine_scanned = V(r).engine_scanned;
  int verdict = 1;
  scanctrl_determine_send_dispatch_result(r, &verdict);
  dr->verdict = static_cast<uint32_t>(verdict);
  ZORB_LOG(7, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s", verdict,
           scan->scan_rc, scan->cpu_limit, r->target_path ? r->target_path : "");
  if (V(r).report)
    sctrl_send_scan_result_event(r);
  else
    zorb_event_free_scan_result(r);
}

}  // namespace

void sctrl_send_scan_result_event(zorb_scan_result* r) {
  if (r == nullptr) return;
  if (sctrl_scan_given_up(r, "its finding")) {
    zorb_event_free_scan_result(r);
    return;
  }
  // The scan's own bookkeeping never leaves the module.
  r->item_extra = 0;
  // The agent takes paths as UTF-8: a name that is not keeps its bytes as
  // escapes, so the event still names the file (actions are already done).
  zorb_scan_result_paths_for_agent(r);
  if (final_xdr_wave_fields_enabled != 0 && P(r).pid != 0) AttachProcessChain(r);
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    zorb_event_free_scan_result(r);
    ZORB_LOG(2, "zorb_event_alloc() failed");
    return;
  }
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_MANUALSCAN;
  e->type = ZORB_EVENT_CMD_HANDLER_SCAN_RESULT;
  // The serial pool keeps findings in report order, ahead of their scan's
  // end line. A finding is never dropped: the scan waits for room instead,
  // so the agent's queue stays bounded and the end line tells the truth.
  e->flags = ZORB_EVENT_FLAG_SERIAL;
  e->data = r;
  e->data_size = sizeof(zorb_scan_result);
  // Sent under the full scan's id, so an unload of this module would not
  // wait for it: the destructor is the core's.
  e->data_free = zorb_scan_result_destructor;
  send_zorb_event_async_wait(e);
  zorb_event_release(e);
}

void sctrl_scan_report(int kind, const char* text) {
  ZORB_LOG(7, "[Scan Report][%s] %s", kind == 1 ? "VIRUS" : kind == 2 ? "ERROR" : "UNKNOWN", text ? text : "");
}

int sctrl_scan_event(_sctrl_manager* m, _sctrl_obj* obj, _zorb_event* e) {
  ZORB_LOG(7, ">>Receive Event: ZORB_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)", e->type);
  auto* q = static_cast<zorb_scan_request*>(e->data);
  if (q == nullptr || (e->data_size != 0 && e->data_size < sizeof(zorb_scan_request))) {
    ZORB_LOG(3, "Couldn't load scan request.");
    return 12;
  }
  // Asked again of the new copy once it serves.
  if (__atomic_load_n(&sctrl_reload_leave, __ATOMIC_RELAXED) != 0 &&
      __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_RELAXED) == 0)
    return ZORB_MODULE_LEFT_BY_RELOAD;
  if (sctrl_is_going_to_stop) {
    ZORB_LOG(6, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", sctrl_is_going_to_stop,
             q->target_path ? q->target_path : "");
    return 0;
  }
  if (q->flags & ZORB_SCAN_REQ_NO_RESULT) {
    ZORB_LOG(7, "Skip scanning for async file event, target=%s", q->target_path ? q->target_path : "");
    return 0;
  }
  zorb_scan_result* r = ResultFromRequest(q, m);
  if (r == nullptr) {
    ZORB_LOG(3, "malloc() failed.");
    return 12;
  }
  _scanctrl_am_config_info* own = nullptr;
  if (q->am_config != nullptr) {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    own = scanctrl_am_config_add(m->m_pconfig_manager, q->am_config);
    if (own) am_config_info_ref_inc(own);
  }
  if (sctrl_audit_performance) {
    V(r).time_info = am_time_info_new();
    if (V(r).time_info) g_timer_start(V(r).time_info->timer);
  }
  const uint64_t t0 = ZORBTimeGetTimeStampNS();
  int rc;
  if (own != nullptr) {
    rc = sctrl_do_scan_with(q->ioplugin, own, r);
  } else {
    rc = sctrl_do_scan(q->ioplugin, obj, nullptr, r);
  }
  const uint64_t t1 = ZORBTimeGetTimeStampNS();
  if (own != nullptr) am_config_info_ref_dec(own);
  r->item_extra = 0;
  if (am_time_info* timing = V(r).time_info) {
    g_timer_stop(timing->timer);
    timing->total = g_timer_elapsed(timing->timer, nullptr);
    am_time_info_show(static_cast<int>(V(r).scan_id), timing, r->target_path);
    am_time_info_delete(timing);
    V(r).time_info = nullptr;
  }
  if (V(r).left_by_reload != 0) {
    // Nothing of it is told or acted on: the new copy scans it whole.
    zorb_event_free_scan_result(r);
    return ZORB_MODULE_LEFT_BY_RELOAD;
  }
  if (V(r).error_code == -66) {
    ZORB_LOG(3, "Nubra Query error, report to zorb Nubra module.");
    if (m->nubra_ops && m->nubra_ops->freeback_query_fail) m->nubra_ops->freeback_query_fail(m->nubra_ctx, 1);
  }
  if (r->scan_kind == SCTRL_PROFILE_REALTIME && V(r).engine_scanned) FeedTopN(r, t1 > t0 ? t1 - t0 : 0);
  switch (e->type) {
    case ZORB_EVENT_DISPATCHER_SCAN_SYNC:
    case ZORB_EVENT_RT_FILE_PRE_READ:
    case ZORB_EVENT_RT_FILE_POST_CLOSE:
    case ZORB_EVENT_SCANENGINE_SCAN_SYNC:
    case ZORB_EVENT_SCANENGINE_SCAN_SYNC_EX:
      AnswerDispatch(e, r);
      break;
    case ZORB_EVENT_SCANENGINE_SCAN_SYNC_RESULT: {
      int verdict = 1;
      scanctrl_determine_send_dispatch_result(r, &verdict);
      SetEventResult(e, r);
      break;
    }
    case ZORB_EVENT_COMMON_SCAN_SYNC:
      SetEventResult(e, r);
      break;
    default:
      zorb_event_free_scan_result(r);
  }
  return rc;
}
