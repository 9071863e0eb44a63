// The synchronous manual scan (request 5): the agent's JSON request goes to
// the on-access scan module as a zorb_ods_sync_request, and its answer comes
// back as a JSON report. The request's result is always 0; the outcome is the
// report's code.
#include "cmd_events.h"
#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_module_probe.h"
#include "cmd_names.h"
#include "ods_sync_json.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_scan_records.h"

namespace cmd {

namespace {

// Report codes written into the JSON report when the scan cannot run or gets no answer; any other
// code comes from the scan module's answer.
constexpr int32_t kReportShuttingDown = 247;
constexpr int32_t kReportModuleNotStarted = 251;
constexpr int32_t kReportBadRequest = 254;
constexpr int32_t kReportNoAnswer = 255;

// Frees the request through the event library while the unique_ptr in RunSyncScan still owns it,
// which is on every return before GivePayload.
struct OdsRequestDeleter {
  void operator()(zorb_ods_sync_request* request) const { zorb_event_free_ods_sync_request(request); }
};

// The payload destructor with the type the event calls it through.
void FreeOdsRequestPayload(void* request) {
  zorb_event_free_ods_sync_request(static_cast<zorb_ods_sync_request*>(request));
}

// Runs the scan; the report text.
std::string RunSyncScan(const char* name, const CmdRequest& rq, const std::string& text) {
  // The checks run in order, so only the first failure sets code: no request gives 255, a body
  // that does not convert gives 254, and a scan module that is not started gives 251.
  std::unique_ptr<zorb_ods_sync_request, OdsRequestDeleter> request(zorb_event_new_ods_sync_request());
  int32_t code = 0;
  if (!request) {
    ZORB_LOG(2, "ods_sync_request is NULL");
    code = kReportNoAnswer;
  } else if (convert_ods_sync_request(request.get(), text.data(), text.size()) != 0) {
    ZORB_LOG(2, "convert_ods_sync_request() failed");
    code = kReportBadRequest;
  } else if (!IsModuleRunning(ZORB_EVENT_AMSCAN)) {
    code = kReportModuleNotStarted;
  }
  if (code != 0) {
    ZORB_LOG(5, "cmd_handler - %s(%s)  failed: %d", name, rq.VmId(), code);
    // request may be null here when the code is 255; it is passed as is, and the unique_ptr frees
    // it on return.
    return convert_ods_sync_report(code, request.get(), nullptr);
  }

  EventPtr event = NewEvent(ZORB_EVENT_AMSCAN, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_AMSCAN_MS_SYNC);
  if (!event) {
    ZORB_LOG(2, "zorb_event_alloc() failed");
    ZORB_LOG(5, "cmd_handler - %s(%s)  failed: %d", name, rq.VmId(), kReportNoAnswer);
    return convert_ods_sync_report(kReportNoAnswer, request.get(), nullptr);
  }
  // release hands the request to the event together with FreeOdsRequestPayload as its destructor,
  // so from here on the unique_ptr no longer frees it.
  GivePayload(event.get(), request.release(), sizeof(zorb_ods_sync_request), FreeOdsRequestPayload);
  send_zorb_event_sync(event.get());
  // A missing result, or one smaller than the result struct, counts as no answer; the report is
  // then built without the request, which now belongs to the event.
  if (event->result == nullptr || event->result_size < sizeof(zorb_convert_ods_sync_result)) {
    ZORB_LOG(2, "convert_ods_sync_result is NULL");
    ZORB_LOG(5, "cmd_handler - %s(%s)  failed: %d", name, rq.VmId(), kReportNoAnswer);
    return convert_ods_sync_report(kReportNoAnswer, nullptr, nullptr);
  }
  const auto* answer = static_cast<const zorb_convert_ods_sync_result*>(event->result);
  ZORB_LOG(5, "cmd_handler - %s(%s)  done", name, rq.VmId());
  // The report is built from the answer's own code, request and response, so a scan that failed
  // inside the module still returns through here.
  return convert_ods_sync_report(answer->code, answer->request, answer->response);
}

}  // namespace

int32_t am_scan_sync_manual(const CmdRequest& rq, CmdReply& reply) {
  std::string text = Utf8OrEmpty(rq.BodyText(), rq.length);
  ZORB_LOG(7, "%s('%s') with request data: %s", __func__, rq.VmId(), text.c_str());
  // When the gate refuses, a 247 report is written without contacting the scan module, and the
  // request still returns 0.
  if (!should_execute_ipc_command(__func__)) {
    reply.text = convert_ods_sync_report(kReportShuttingDown, nullptr, nullptr);
    ZORB_LOG(4, "%s('%s') return with response %d bytes cause wox_am is going to shutdown\n", __func__, rq.VmId(),
             (int)reply.text.size());
    return 0;
  }
  ZORB_LOG(5, "%s('%s') with request %d bytes", __func__, rq.VmId(), (int)text.size());
  zorb_log_set_uuid(kHostVmId);
  ZORB_LOG(6, "cmd_handler - %s doing", "start_am_scan_sync");
  std::string report = RunSyncScan(__func__, rq, text);
  // A report that is not valid UTF-8 is replaced by empty text rather than sent.
  reply.text = IsValidUtf8(report.data(), report.size()) ? report : std::string();
  ZORB_LOG(7, "Response data: %s", reply.text.c_str());
  ZORB_LOG(5, "%s('%s') end with response %d bytes\n", __func__, rq.VmId(), (int)reply.text.size());
  return 0;
}

}  // namespace cmd
