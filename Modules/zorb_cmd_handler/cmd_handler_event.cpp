/*
 * Routes daemon events meant for the command handler to the agent's event sockets.
 * HandleDaemonEventForAgent finds the handler for the event's type in a fixed table. Each handler
 * checks the payload's size, converts it into a machine id and a text or record through the
 * convert_* helpers, and passes it to one of the woxam_* senders. Scan-state lines go through
 * SendInQueueOrder instead, which settles the sender's receipt. Some scan states are not sent to
 * the agent: their payload is moved into a new event for another module. The text events built
 * here are pipe-separated fields that begin with a numeric code.
 */
#include "cmd_handler_event.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <list>
#include <string>
#include <vector>

#include "am_event.h"
#include "cmd_agent_event_records.h"
#include "cmd_agent_queue.h"
#include "cmd_event_convert.h"
#include "cmd_events.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_record_access.h"
#include "halcy_event.h"
#include "zorb_event.h"
#include "zorb_feedback_metadata.h"
#include "zorb_log.h"
#include "zorb_receipt.h"

// Detail lines of the agent event handlers; the daemon has no wx log, so
// they go to the daemon log at trace level.
#define VERBOSE(...) ZORB_LOG(7, __VA_ARGS__)

namespace cmd {

namespace {

// The payload as a record of type T, or NULL when it is missing or shorter.
template <typename T>
const T* Payload(const _zorb_event* event) {
  // A payload shorter than T gives NULL, so no caller reads a field past the end of a truncated
  // buffer.
  if (event == nullptr || event->data == nullptr || event->data_size < sizeof(T)) return nullptr;
  return static_cast<const T*>(event->data);
}

// An opaque payload's length as the 32-bit count the senders take.
int32_t PayloadLength(const _zorb_event* event) {
  // data_size is 64-bit. A payload above INT32_MAX is sent as INT32_MAX bytes rather than wrapping
  // to a negative count, which the sender would take as no body.
  return event->data_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(event->data_size);
}

// A zero-filled machine id with the text copied in. At most sizeof id - 1 bytes are copied, so the
// last byte stays zero. VmIdText("0") gives '0' and then zeros, and a NULL text leaves it
// zero-filled.
struct VmIdText {
  WoxAm_VmId id = {};
  explicit VmIdText(const char* text) {
    if (text) memcpy(id, text, strnlen(text, sizeof id - 1));
  }
};

int32_t SendSysText(const std::string& text) {
  ZORB_LOG(5, "woxam_agentSysEvent(%s)", text.c_str());
  VERBOSE("calling woxam_agentSysEvent");
  return woxam_agentSysEvent(text.c_str());
}

// The first figure is divided by 1024 before it is printed: a = 2048 prints 2. The other two
// figures are printed as given. The machine id comes from the record's vm_id.
int32_t QtnFullText(const char* format, const void* record, uint64_t a, uint64_t b, uint64_t c) {
  const auto* r = static_cast<const QtnFullRecord*>(record);
  VmIdText vm(r ? r->vm_id : nullptr);
  std::string text = FormatString(format, static_cast<unsigned long>(a / 1024), static_cast<unsigned long>(b),
                            static_cast<unsigned long>(c));
  VERBOSE("calling woxam_amEvent");
  return woxam_agentEvent(vm.id, text.c_str(), "am");
}

using Handler = int32_t (*)(_zorb_event*);
struct HandlerRow {
  uint32_t code;
  Handler handler;
};

int32_t ImBaseline(_zorb_event* e) { return handle_im_event(e, WoxAmEvtHdr::kImBaselineScanCompleted); }
int32_t ImChanges(_zorb_event* e) { return handle_im_event(e, WoxAmEvtHdr::kImScanForChangesComplete); }
int32_t ImFq(_zorb_event* e) { return handle_im_event(e, WoxAmEvtHdr::kImEventFq); }
int32_t ImPartial(_zorb_event* e) { return handle_im_event(e, WoxAmEvtHdr::kImPartialBaselineScanCompleted); }

// The 22 rows include the closing {0, nullptr} row, which the lookup skips because its handler is
// null. A new handler needs the count raised. The four IM rows use wrappers that bind a fixed
// agent code to handle_im_event.
const std::array<HandlerRow, 22> kHandlers = {{
    {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_RESUMED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_STALLED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, handle_am_event},
    {ZORB_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, handle_agent_event},
    {ZORB_EVENT_CMD_HANDLER_QTN_FULL, handle_qtn_full_event},
    {ZORB_EVENT_CMD_HANDLER_HC_CATEGORY_COMMON, handle_hc_cat_common_event},
    {ZORB_EVENT_CMD_HANDLER_NUBRA_CONNECTION, handle_nubra_connection_event},
    {ZORB_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, handle_woxam_get_notification_event},
    {ZORB_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, handle_ac_event},
    {ZORB_EVENT_CMD_HANDLER_AC_INVENTORY_REPORT, handle_ac_inv_report},
    {ZORB_EVENT_CMD_HANDLER_RTIM_REPORT, handle_rtim_report},
    {ZORB_EVENT_CMD_HANDLER_BM_REPORT, handle_bm_report},
    {ZORB_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, ImBaseline},
    {ZORB_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, ImChanges},
    {ZORB_EVENT_CMD_HANDLER_IM_EVENT_FQ, ImFq},
    {ZORB_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, ImPartial},
    {ZORB_EVENT_CMD_HANDLER_SUSPICIOUS, handle_suspicious_event},
    {ZORB_EVENT_CMD_HANDLER_ADC_REPORT, handle_adc_report},
    {0, nullptr},
}};

}  // namespace

// Returns the first matching handler's result. A null event or a type with no row gives 0.
int32_t HandleDaemonEventForAgent(_zorb_event* event) {
  if (event == nullptr) return 0;
  for (const HandlerRow& row : kHandlers)
    if (row.handler && row.code == event->type) return row.handler(event);
  return 0;
}

// Returns -1 when the event cannot be made or the synchronous send fails. Otherwise it returns the
// first answer from the receiving module, or 0 when there is none.
int32_t send_agent_event_to_module(uint32_t to, uint32_t code, void* data, uint64_t size, void (*data_free)(void*)) {
  EventPtr event = NewEvent(to, ZORB_EVENT_CMD_HANDLER, code);
  if (!event) {
    free(data);
    return -1;
  }
  GivePayload(event.get(), data, size, data_free);
  if (send_zorb_event_sync(event.get()) != 0) return -1;
  return FirstAnswer(event.get()).value_or(0);
}

}  // namespace cmd

using namespace cmd;

// The order of the cases matters. A priority scan (type 4) is settled and dropped. An IM scan
// (type 3) that stopped with reason 0 becomes a bodiless scan-complete event. Profiles 6 and 7 are
// handed to the AC or IM module. Anything else is queued as a text line.
int32_t handle_agent_event(_zorb_event* event) {
  const auto* record = Payload<ScanStateRecord>(event);
  if (record == nullptr) {
    ZORB_LOG(3, "Receive scan state error: invalid event format");
    return -1;
  }
  // A line whose sender asked for its outcome: settled with the write of
  // that line to the agent, or as done where the line is not the agent's.
  zorb_receipt* receipt = zorb_event_receipt(event);
  if (record->scan_type == 4) {
    zorb_receipt_settle(receipt, 1);  // a priority scan's states are never the agent's
    return 0;
  }
  WoxAm_VmId vm = {};
  std::string text;
  convert_agent_event(event, vm, text);
  ZORB_LOG(2, "woxam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm, text.c_str(),
           record->profile_type, record->scan_type, record->reason, event->type);
  // This test comes before the profile test, so such a stop is never forwarded to a module,
  // whatever its profile type.
  if (record->scan_type == 3 && event->type == ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED && record->reason == 0) {
    VERBOSE("calling woxam_im_scan_complete");
    SendInQueueOrder(vm, WoxAmEvtHdr::kImScanComplete, nullptr, 0, "am", receipt);
    return 0;
  }
  if (record->profile_type == 6 || record->profile_type == 7) {
    const uint32_t to = record->profile_type == 6 ? ZORB_EVENT_AC : ZORB_EVENT_IM;
    // The payload is moved rather than copied. Clearing the old event's fields keeps it from
    // freeing the buffer that the new event now owns.
    void* data = event->data;
    const uint64_t size = event->data_size;
    zorb_free_fn data_free = event->data_free;
    // The new event owns the payload from here on.
    event->data = nullptr;
    event->data_size = 0;
    event->data_free = nullptr;
    send_agent_event_to_module(to, event->type, data, size, data_free);
    // The receipt is settled as done whatever the module answers.
    zorb_receipt_settle(receipt, 1);  // handed to the module whose line it is
    return 0;
  }
  VERBOSE("calling woxam_agentEvent");
  // A state line keeps its place behind the detections queued before it:
  // the end of a scan reaches the agent after everything the scan found.
  const size_t line = strlen(text.c_str());
  return SendInQueueOrder(vm, WoxAmEvtHdr::kAgentEvent, text.c_str(), static_cast<int32_t>(line), "am", receipt);
}

int32_t handle_am_event(_zorb_event* event) {
  const auto* result = Payload<zorb_scan_result>(event);
  if (result == nullptr) return 0;
  // Each detection in the list is sent on its own. A failed send is only logged, and the handler
  // returns 0 in every case.
  for (const zorb_scan_virus_info* node = result->virus_head; node; node = node->next) {
    // strnlen keeps an unterminated name field within its own size.
    const std::string name(node->name, strnlen(node->name, sizeof node->name));
    // Names starting with "PACP_" are skipped. A name shorter than five characters cannot match.
    if (name.compare(0, 5, "PACP_") == 0) continue;
    WoxaPluginAm::CSqlAmEvent record;
    WoxAm_VmId vm = {};
    convert_am_event(result, node, vm, record);
    const char* image = result->process_image_path ? result->process_image_path : "";
    const int32_t pid = At<int32_t>(result, ZORB_SR_OFF_PROCESS_ID);
    ZORB_LOG(5, "woxam_amEvent(%s,'%s',%d, %d, %s)", vm, name.c_str(), record.virusMajorType, pid, image);
    VERBOSE("calling woxam_amEvent");
    int32_t rc = woxam_amEvent(vm, record);
    if (rc < 0) ZORB_LOG(5, "woxam_amEvent(%s,'%s',%d) failed: %d", vm, name.c_str(), record.virusMajorType, rc);
  }
  return 0;
}

int32_t handle_qtn_full_event(_zorb_event* event) {
  const auto* r = Payload<QtnFullRecord>(event);
  if (r == nullptr) {
    ZORB_LOG(3, "Receive quarantine full error: invalid event format");
    return -1;
  }
  // vm_flag chooses the machine text (code 9010) or the appliance text (code 9011).
  return r->vm_flag ? issue_agent_event_vm_qtn_full(r, r->used_kb, r->limit_mb, r->file_size)
                    : issue_agent_event_sys_qtn_full(r, r->used_kb, r->limit_mb, r->file_size);
}

int32_t handle_hc_cat_common_event(_zorb_event* event) {
  const auto* cat = Payload<zorb_hc_cat_common>(event);
  if (cat == nullptr) return -1;
  uint32_t state;
  // The state is copied out of the first four bytes of data, so no aligned read of the buffer is
  // needed. A state of 1 sends code 9303, and any other value sends 9302.
  memcpy(&state, cat->data, sizeof state);
  return issue_agent_event_hc_cat_common(state == 1 ? 9303 : 9302, static_cast<const char*>(cat->buffer));
}

int32_t handle_nubra_connection_event(_zorb_event* event) {
  // rc stays -1 when the payload is missing. The event is released below on both paths, so this
  // handler must not use it after that.
  int32_t rc = -1;
  if (const auto* conn = Payload<zorb_nubra_connection>(event)) {
    rc = conn->state == 1 ? issue_agent_event_nubra_server_connected(conn->server)
                          : issue_agent_event_nubra_server_disconnected(conn->server, conn->error);
  }
  // The sender handed its own reference over with the event.
  if (event) zorb_event_release(event);
  return rc;
}

int32_t handle_woxam_get_notification_event(_zorb_event* event) {
  const auto* notes = Payload<zorb_get_notifications>(event);
  // buffer2 is taken to point at a std::list<std::string> that woxam_get_notifications receives by
  // reference.
  if (notes == nullptr || notes->buffer2 == nullptr) return -1;
  return woxam_get_notifications(static_cast<const char*>(notes->buffer1),
                                 *static_cast<std::list<std::string>*>(notes->buffer2));
}

int32_t handle_ac_event(_zorb_event* event) {
  ZORB_LOG(7, "calling woxam_acEvent");
  // AC events carry the machine id "0" and the payload as an opaque body. The send's result is
  // ignored.
  woxam_acEvent(VmIdText("0").id, event->data, PayloadLength(event));
  return 0;
}

int32_t handle_im_event(_zorb_event* event, int32_t type) {
  ZORB_LOG(7, "calling woxam_imEvent2");
  woxam_imEvent2(VmIdText("0").id, type, event->data, PayloadLength(event));
  return 0;
}

int32_t handle_rtim_report(_zorb_event* event) {
  VERBOSE("calling woxam_rtimEvent");
  woxam_rtimEvent(VmIdText("0").id, event->data, PayloadLength(event));
  return 0;
}

int32_t handle_ac_inv_report(_zorb_event* event) {
  const auto* r = Payload<AcInvReportRecord>(event);
  if (r == nullptr) return -1;
  VERBOSE("calling woxam_ac_inv_report with code(%d)", (int)r->code);
  // Any code other than 12 is sent as a global event with no body. Code 12 carries the text
  // "b|a|c", in that order.
  if (r->code != 12) {
    woxam_ac_inv_report(nullptr, r->code, nullptr, 0);
    return 0;
  }
  char text[100];
  // Three longs take at most 20 characters each, plus two separators, which is 62 bytes. The text
  // always fits the 100-byte buffer, and n is its true length.
  int n = snprintf(text, sizeof text, "%ld|%ld|%ld", (long)r->b, (long)r->a, (long)r->c);
  woxam_ac_inv_report(nullptr, 12, text, n);
  VERBOSE("calling woxam_ac_inv_report with code(%d) and (%d)%ld|%ld|%ld", (int)r->code, n, (long)r->b, (long)r->a,
          (long)r->c);
  return 0;
}

int32_t handle_bm_report(_zorb_event* event) {
  const auto* report = Payload<zorb_bm_report_event_t>(event);
  if (report == nullptr) {
    ZORB_LOG(3, "Receive BM report error: invalid event format");
    return -1;
  }
  const BmReportView& v = ViewOf(*report);
  // Missing texts become "", so the log lines never receive a null %s.
  auto t = [&](BmReportView::Text i) { return v.texts[i] ? v.texts[i] : ""; };
  const std::string report_vm(v.vm_id, strnlen(v.vm_id, sizeof v.vm_id));
  ZORB_LOG(5, "Receive BM report: (%s, '%s', '%s', %s, %d)", report_vm.c_str(), t(BmReportView::kInfectedFilePath),
           t(BmReportView::kTarget), t(BmReportView::kSectionId), v.target_type);
  WoxaPluginAm::CSqlHalcyEvent record;
  WoxAm_VmId vm = {};
  convert_bm_event(report, vm, record);
  int32_t rc = woxam_bmEvent(vm, record);
  // Only a positive result means the whole event was written. A result of 0 or below is logged and
  // returned.
  if (rc > 0) return 0;
  ZORB_LOG(3, "woxam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm, t(BmReportView::kInfectedFilePath),
           t(BmReportView::kTarget), t(BmReportView::kSectionId), v.target_type, rc);
  return rc;
}

int32_t handle_adc_report(_zorb_event* event) {
  const auto* report = Payload<zorb_adc_report_event_s>(event);
  if (report == nullptr) {
    ZORB_LOG(3, "Receive ADC report error: invalid event format");
    return -1;
  }
  const AdcReportView& v = ViewOf(*report);
  const char* first = v.texts[0] ? v.texts[0] : "";
  const std::string report_vm(v.vm_id, strnlen(v.vm_id, sizeof v.vm_id));
  ZORB_LOG(5, "Receive ADC report: (%s, '%s', %d)", report_vm.c_str(), first, v.config_id);
  WoxAm_VmId vm = {};
  std::vector<std::string> texts;
  convert_adc_event(report, vm, texts);
  int32_t rc = 0;
  // The texts are sent in order, and sending stops at the first negative result. The handler
  // returns the last result, or 0 when there were no texts. A result of 0 does not stop the loop.
  for (const std::string& text : texts) {
    rc = woxam_adcEvent(vm, text.c_str());
    if (rc < 0) {
      ZORB_LOG(3, "woxam_adcEvent(%s, '%s', %d) failed: %d", vm, first, v.config_id, rc);
      break;
    }
  }
  return rc;
}

int32_t handle_suspicious_event(_zorb_event* event) {
  auto* data = event ? static_cast<zorb_feedback_metadata*>(event->data) : nullptr;
  if (data == nullptr || event->data_size < sizeof(zorb_feedback_metadata)) {
    ZORB_LOG(3, "Invalid event or event data");
    return -1;
  }
  VmIdText vm(kHostVmId);
  // MallocPtr frees the JSON on every return path. Both a failed conversion and an empty string
  // are refused.
  MallocPtr json(reinterpret_cast<uint8_t*>(zorb_event_convert_feedback_metadata_to_json_string(data)));
  const char* text = reinterpret_cast<const char*>(json.get());
  if (text == nullptr || *text == '\0') {
    ZORB_LOG(3, "Failed to convert feedback to JSON");
    return -1;
  }
  ZORB_LOG(5, "woxam_suspiciousEvent(%s, %s)", vm.id, text);
  return woxam_suspiciousEvent(vm.id, text);
}

int32_t issue_agent_event(const char* vm_id, const char* text) {
  VmIdText vm(vm_id);
  // The text must be NUL-terminated, since -1 makes the conversion read up to the terminator. A
  // NULL text and a failed conversion both return -1. The converted copy is freed after the send.
  gchar* utf8 = text ? g_locale_to_utf8(text, -1, nullptr, nullptr, nullptr) : nullptr;
  if (utf8 == nullptr) {
    ZORB_LOG(3, "issue_agent_event(%s): the text cannot be converted to UTF-8", vm.id);
    return -1;
  }
  int32_t rc = woxam_agentEvent(vm.id, utf8, "am");
  g_free(utf8);
  return rc;
}

// A NULL server becomes an empty field, so the line keeps its field count. For example, server
// "s1" gives "9013|s1|Swiftor Server Connected".
int32_t issue_agent_event_nubra_server_connected(const char* server) {
  return SendSysText(FormatString("9013|%s|Swiftor Server Connected", server ? server : ""));
}

// Both NULL arguments become empty strings. A missing error still gives "Error message is  ." with
// its field in place.
int32_t issue_agent_event_nubra_server_disconnected(const char* server, const char* error) {
  return SendSysText(FormatString("9012|%s|Error message is %s .", server ? server : "", error ? error : ""));
}

// Built as "code|text". handle_hc_cat_common_event passes either 9303 or 9302 as the code.
int32_t issue_agent_event_hc_cat_common(int code, const char* text) {
  return SendSysText(FormatString("%d|%s", code, text ? text : ""));
}

int32_t issue_agent_event_vm_qtn_full(const void* record, uint64_t a, uint64_t b, uint64_t c) {
  return QtnFullText("9010|%lu|%lu|%lu|vm quarantine limit", record, a, b, c);
}

int32_t issue_agent_event_sys_qtn_full(const void* record, uint64_t a, uint64_t b, uint64_t c) {
  return QtnFullText("9011|%lu|%lu|%lu|appliance quarantine limit", record, a, b, c);
}
