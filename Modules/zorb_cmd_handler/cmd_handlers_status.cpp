/*
 * Answers status and metrics queries by sending synchronous events to other modules and turning
 * their answers into reply text: XML for the machine scan status, daemon readiness and metrics,
 * JSON for the SAP and loop-prevention driver status. Each query builds an event and either gives
 * it a payload or attaches a dispatch result that listeners fill. It sends the event and then
 * reads the result only after the send returns. The do_rq_* and TopN handlers wrap these queries
 * for the request table, and each result buffer is owned by its event from attachment until the
 * event is released.
 */
#include "cmd_handlers_status.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <array>
#include <memory>

#include "am_status.h"
#include "cmd_events.h"
#include "cmd_ids.h"
#include "cmd_record_access.h"
#include "cmd_process_status.h"
#include "cmd_watchdog.h"
#include "metrics_fill.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

namespace cmd {

namespace {


// Indexed by the offline-reason word from the machine query: word 2 gives reason 7, and word 12 or
// more falls outside the table and gives 1 through MapDriverOfflineReason.
constexpr std::array<int32_t, 12> kDriverOfflineReasons = {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The machine query's words as the handler presets them; a listener
// overwrites what it knows.
constexpr std::array<uint32_t, 9> kQueryPreset = {3, 4, 3, 4, 5, 0, 0, 0, 0};

// Lets a dispatch result be freed on any early return until AttachResult hands it to the event.
struct ResultDeleter {
  void operator()(EventDispatchResult* r) const { EventDispatchResultFree(r); }
};
using ResultPtr = std::unique_ptr<EventDispatchResult, ResultDeleter>;

// Hands the result to the event (freed with it).
void AttachResult(_zorb_event* event, ResultPtr result) {
  // After release the ResultPtr is empty, and the event's result_free frees the buffer when the
  // event goes, so it is freed exactly once.
  event->result = result.release();
  event->result_size = sizeof(EventDispatchResult);
  event->result_free = EventDispatchResultFree;
}

// Only a cast; callers check the answer with IsValidEventDispatchResult before reading its words
// or payload, as the machine query and the driver status do.
const EventDispatchResult* ResultOf(const _zorb_event* event) {
  return static_cast<const EventDispatchResult*>(event->result);
}

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The printed buffer is copied into out and then returned with cJSON_free; on a failed print out
// keeps its old content and false is returned.
bool PrintJson(const cJSON* json, std::string& out) {
  char* text = cJSON_PrintUnformatted(json);
  if (text == nullptr) return false;
  out = text;
  cJSON_free(text);
  return true;
}

// One driver of the loop-prevention answer: its numbers and status text.
struct BlpField {
  const char* name;
  size_t offset;
};
// Offsets of u32 fields in the driver-status payload; the first driver's status text pointer sits
// at offset 0 and the second's at 32, as the calls below pass them.
constexpr std::array<BlpField, 6> kFirstDriver = {{{"failCount", 8},
                                                   {"failCountLoadPattern", 12},
                                                   {"failCountThreshold", 16},
                                                   {"enableBsodLoopPrevention", 20},
                                                   {"autoResetSecond", 24},
                                                   {"stopCode", 28}}};
constexpr std::array<BlpField, 5> kSecondDriver = {{{"failCount", 40},
                                                    {"failCountThreshold", 44},
                                                    {"enableBsodLoopPrevention", 48},
                                                    {"autoResetSecond", 52},
                                                    {"stopCode", 56}}};

// Returns false only when the driver object cannot be added; a number that fails to be added is
// skipped silently, and a null status pointer is written as the empty text.
template <size_t N>
bool AddDriver(cJSON* root, const std::string& name, const void* payload, const std::array<BlpField, N>& fields,
               size_t status_offset) {
  cJSON* driver = cJSON_AddObjectToObject(root, name.c_str());
  if (driver == nullptr) return false;
  for (const BlpField& f : fields) cJSON_AddNumberToObject(driver, f.name, At<uint32_t>(payload, f.offset));
  const char* status = At<const char*>(payload, status_offset);
  cJSON_AddStringToObject(driver, "driverServiceStatus", status ? status : "");
  return true;
}

}  // namespace

// Words 0 to 5 pass through unchanged; any larger word becomes 4, for example 9 gives 4.
int32_t MapScanStatus(uint32_t word) { return word <= 5 ? static_cast<int32_t>(word) : 4; }

// Word 2 gives 1, word 3 gives 2, and every other word gives 0, for example 4 gives 0.
int32_t MapScanType(uint32_t word) { return word == 2 ? 1 : word == 3 ? 2 : 0; }

int32_t MapDriverOfflineReason(uint32_t word) {
  return word < kDriverOfflineReasons.size() ? kDriverOfflineReasons[word] : 1;
}

// The words are preset and the machine id is sent, after which listeners overwrite the words they
// know. If no listener writes and the result still validates, the status reads as scan status 4,
// scan type 2, integrity status 4, RC status 5, integrity type 0, all flags false and reason 0.
int32_t am_scan_get_status(const char* vm_id, WoxaPluginAm::CAmStatus& s) {
  ZORB_LOG(5, "%s('%s') doing", __func__, vm_id);
  ResultPtr result(EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_QUERY_VM));
  if (!result) {
    ZORB_LOG(3, "Can not allocate event dispatch result for ZORB_DISPATCH_RESULT_TYPE_QUERY_VM");
    return -1;
  }
  memcpy(result->payload, kQueryPreset.data(), sizeof kQueryPreset);
  char* copy = CopyText(vm_id, sizeof(WoxAm_VmId));
  EventPtr event = NewEvent(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_QUERY_VM);
  // free(nullptr) is harmless here, and the result is still owned by its ResultPtr, so both
  // failure paths release everything.
  if (copy == nullptr || !event) {
    free(copy);
    return -1;
  }
  GivePayload(event.get(), copy, strlen(copy) + 1);
  AttachResult(event.get(), std::move(result));
  send_zorb_event_sync(event.get());
  const EventDispatchResult* answer = ResultOf(event.get());
  // The return of send_zorb_event_sync is not checked; only the result's validity decides between
  // -1 and filling s.
  if (!IsValidEventDispatchResult(answer, ZORB_DISPATCH_RESULT_TYPE_QUERY_VM)) return -1;
  const auto* w = static_cast<const EventDispatchResultQueryVm*>(answer->payload)->words;
  const int32_t reason = MapDriverOfflineReason(w[7]);
  Put(s, s.scanStatus, MapScanStatus(w[1]));
  Put(s, s.scanType, MapScanType(w[0]));
  Put(s, s.imScanStatus, MapScanStatus(w[3]));
  Put(s, s.rcScanStatus, MapScanStatus(w[4]));
  Put(s, s.imScanType, w[2] == 5 ? 1 : 0);
  Put(s, s.driverOffline, w[5] != 0);
  Put(s, s.driverOfflineReason, reason);
  Put(s, s.driverFallback, w[8] != 0);
  Put(s, s.sapAdapterOutOfDate, w[6] != 0);
  ZORB_LOG(5, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, vm_id, (int)w[1], (int)w[0], (int)w[5], (int)w[6],
           (intmax_t)reason, (int)w[8]);
  ZORB_LOG(5, "%s('%s') RCScan status was %d converted %d", __func__, vm_id, (int)w[4], s.rcScanStatus);
  return 0;
}

// Fills only woxamModulesReady and always returns 0.
int32_t am_get_woxva_status(WoxaPluginAm::CWoxvaStatus& status) {
  ZORB_LOG(5, "%s(master agent) doing", __func__);
  Put(status, status.woxamModulesReady, ModuleMgr::GetInstance()->ActiveModulesReady());
  ZORB_LOG(5, "%s(master agent) done", __func__);
  return 0;
}

int32_t am_get_metrics(WoxaPluginAm::CMetricsEvent& report) {
  ZORB_LOG(6, "am_get_metrics");
  EventPtr event = NewEvent(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_GET_METRICS);
  if (!event) {
    ZORB_LOG(3, "Allocate event failed");
    return -1;
  }
  ResultPtr result(EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS));
  if (!result) {
    ZORB_LOG(3, "Can not allocate event dispatch result for ZORB_DISPATCH_RESULT_TYPE_METRICS");
    return -1;
  }
  AttachResult(event.get(), std::move(result));
  // A failed send gives -1 before any daemon-side state is collected, and the result is released
  // with the event.
  int rc = send_zorb_event_sync(event.get());
  if (rc != 0) {
    ZORB_LOG(3, "Send event for ZORB_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
    return -1;
  }
  // This state is collected locally after the dispatcher's answer; thread pools are added only
  // when a context exists, and both sources are merged by FillMetricsEvent, whose false gives -1.
  WoxaPluginAm::MetricsDaemonState state;
  WoxaPluginAm::CollectMetricsTimes(state);
  state.process = CollectProcessStatus();
  if (_zorb_ctx* ctx = get_zorb_ctx()) state.threadPools = WoxaPluginAm::CollectThreadPools(*ctx);
  cmd_handler_ipc_info_t ipc;
  get_zorb_ipc_cmd_thread_info(ipc);
  state.ipc.numOfActiveCmdThreads = static_cast<int>(ipc.numOfActiveCmdThreads);
  state.ipc.numOfActiveCmdThreadsOverTimeout = static_cast<int>(ipc.numOfActiveCmdThreadsOverTimeout);
  return WoxaPluginAm::FillMetricsEvent(report, ResultOf(event.get()), state) ? 0 : -1;
}

// path need not be NUL-terminated, so exactly length bytes are copied and a NUL is appended. The
// module's answer is never read, so 0 means only that the event was sent.
int32_t am_get_topn_info_internal(const char* path, int32_t length, uint32_t to, uint32_t code) {
  if (path == nullptr || length <= 0) {
    // The path itself is not printed, because it may lack a terminator.
    ZORB_LOG(3, "Invalid parameter: outputPath=%s, outputPathLen=%d", path ? "(not terminated)" : "(null)", length);
    return -1;
  }
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy) {
    memcpy(copy, path, static_cast<size_t>(length));
    copy[length] = '\0';
  }
  EventPtr event = NewEvent(to, ZORB_EVENT_CMD_HANDLER, code);
  if (!event || copy == nullptr) {
    free(copy);
    ZORB_LOG(3, "Failed to allocate event to get topn info, event_type=0x%.08x", code);
    return -1;
  }
  GivePayload(event.get(), copy, static_cast<uint64_t>(length) + 1);
  send_zorb_event_sync(event.get());
  return 0;
}

// out is cleared first, so every failure leaves it empty.
int32_t sap_get_status(std::string& out) {
  out.clear();
  EventPtr event = SendSync(ZORB_EVENT_SAP, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_SAP_GET_STATUS, nullptr, 0);
  if (!event || event->result == nullptr || event->result_size == 0) return -1;
  static const char* const kNames[] = {"session", "sessionRejected", "sessionTotal",
                                       "sessionLastTime", "scanTotal", "scanLastTime"};
  uint64_t words[6] = {};
  // An answer shorter than six words gives zeros for the missing ones.
  memcpy(words, event->result, std::min<uint64_t>(event->result_size, sizeof words));
  JsonPtr json(cJSON_CreateObject());
  if (!json) return -1;
  for (size_t i = 0; i < 6; ++i) cJSON_AddNumberToObject(json.get(), kNames[i], static_cast<double>(words[i]));
  PrintJson(json.get(), out);
  // A JSON text that could not be printed leaves out empty and gives -1.
  return out.empty() ? -1 : 0;
}

int32_t am_get_blp_driver_status(std::string& out) {
  out.clear();
  EventPtr event = NewEvent(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_GET_BLP_DRIVER_STATUS);
  if (!event) {
    ZORB_LOG(3, "[BLP][Metrics] Allocate event failed");
    return -1;
  }
  ResultPtr result(EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS));
  if (!result) {
    ZORB_LOG(3, "[BLP][Metrics] Can not allocate event dispatch result for "
                "ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS");
    return -1;
  }
  AttachResult(event.get(), std::move(result));
  int rc = send_zorb_event_sync(event.get());
  if (rc != 0) {
    ZORB_LOG(3, "[BLP][Metrics] Send event for ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS failed, rc=%d", rc);
    return -1;
  }
  const EventDispatchResult* answer = ResultOf(event.get());
  if (!IsValidEventDispatchResult(answer, ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS)) return -1;
  JsonPtr json(cJSON_CreateObject());
  if (!json) {
    ZORB_LOG(3, "[BLP][Metrics] cJSON_CreateObject failed");
    return -1;
  }
  // The driver names come from ZORBPrefix, and a driver that cannot be added is only logged, so
  // the JSON may hold one driver or none and still be replied.
  const std::string bmhook = ZORBPrefix::GetInstance()->GetBmhookDrivername();
  if (!AddDriver(json.get(), bmhook, answer->payload, kFirstDriver, 0))
    ZORB_LOG(3, "[BLP][Metrics] cJSON_AddObjectToObject failed for %s", bmhook.c_str());
  if (!AddDriver(json.get(), ZORBPrefix::GetInstance()->GetOvkhookDrivername(), answer->payload, kSecondDriver, 32))
    ZORB_LOG(3, "[BLP][Metrics] cJSON_AddObjectToObject failed for ovkhook");
  if (!PrintJson(json.get(), out)) {
    ZORB_LOG(3, "[BLP][Metrics] cJSON_PrintUnformatted failed");
    return -1;
  }
  ZORB_LOG(7, "[BLP][Metrics] am_get_blp_driver_status out=%s", out.c_str());
  return out.empty() ? -1 : 0;
}

namespace {

// The XML is written to reply.text only when rc is 0; rc is returned either way.
int32_t ReplyXml(int32_t rc, const WoxaCore::XMLObject& object, CmdReply& reply) {
  if (rc == 0) reply.text = object.toString(false).utf8_string();
  return rc;
}

// An empty body or a zero length makes am_get_topn_info_internal return -1 without sending.
int32_t TopN(const CmdRequest& rq, uint32_t to, uint32_t code, const char* name) {
  int32_t rc = am_get_topn_info_internal(rq.BodyText(), static_cast<int32_t>(rq.length), to, code);
  ZORB_LOG(5, "cmd_handler - %s() done (rc=%d)", name, rc);
  return rc;
}

}  // namespace

int32_t do_rq_scan_get_status(const CmdRequest& rq, CmdReply& reply) {
  WoxaPluginAm::CAmStatus status;
  return ReplyXml(am_scan_get_status(rq.VmId(), status), status, reply);
}

int32_t do_rq_get_woxva_status(const CmdRequest&, CmdReply& reply) {
  WoxaPluginAm::CWoxvaStatus status;
  return ReplyXml(am_get_woxva_status(status), status, reply);
}

int32_t do_rq_get_metrics(const CmdRequest&, CmdReply& reply) {
  // The metrics event is created on the heap and lives only until its XML text has been built.
  auto report = std::make_unique<WoxaPluginAm::CMetricsEvent>();
  return ReplyXml(am_get_metrics(*report), *report, reply);
}

int32_t am_get_rts_topn_scanned_files(const CmdRequest& rq, CmdReply&) {
  return TopN(rq, ZORB_EVENT_SCANENGINE, ZORB_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, __func__);
}

int32_t am_get_rts_topn_busy_process(const CmdRequest& rq, CmdReply&) {
  return TopN(rq, ZORB_EVENT_HOOK, ZORB_EVENT_HOOK_GET_TOPN_BUSY_PROCESS, __func__);
}

int32_t am_get_rts_topn_dir_path(const CmdRequest& rq, CmdReply&) {
  return TopN(rq, ZORB_EVENT_HOOK, ZORB_EVENT_HOOK_GET_TOPN_DIR_PATH, __func__);
}

// reply.text is filled directly by sap_get_status, which clears it first.
int32_t do_rq_sap_get_status(const CmdRequest&, CmdReply& reply) { return sap_get_status(reply.text); }

int32_t do_rq_get_blp_driver_status(const CmdRequest&, CmdReply& reply) {
  return am_get_blp_driver_status(reply.text);
}

}  // namespace cmd
