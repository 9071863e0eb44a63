// Requests relayed to modules outside this system's deliverables: application
// control, integrity monitoring, the sensor and the recommendation scan. Their
// bodies and answers pass through unchanged; every answer is read within the
// size its module stored.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "cmd_events.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_names.h"
#include "zorb_log.h"

namespace cmd {

int32_t timeoutEpsecScanRequest = 570;

namespace {

constexpr size_t kAcBuildInventorySize = 1540;
constexpr uint64_t kTextUpToNul = std::numeric_limits<uint64_t>::max();  // result size -1

// A heap copy of the body, or NULL without a body. ok is false when a copy
// was due but could not be made.
void* BodyCopy(const CmdRequest& rq, bool& ok) {
  ok = true;
  if (rq.body == nullptr || rq.length == 0) return nullptr;
  void* copy = CopyBytes(rq.body, rq.length);
  ok = copy != nullptr;
  return copy;
}

int32_t RelayCopy(uint32_t to, uint32_t code, const CmdRequest& rq) {
  bool ok;
  void* copy = BodyCopy(rq, ok);
  if (!ok) return -1;
  return send_module_event_sync(to, code, copy, copy ? rq.length : 0);
}

// Sends with the request body lent for the send (taken off the event before
// it is released). Returns the event after the send; empty when it cannot be
// allocated.
EventPtr SendLent(uint32_t to, uint32_t code, const CmdRequest& rq, uint64_t size_field) {
  EventPtr event = NewEvent(to, ZORB_EVENT_CMD_HANDLER, code);
  if (!event) return event;
  GivePayload(event.get(), const_cast<uint8_t*>(rq.body), size_field);
  send_zorb_event_sync(event.get());
  event->data = nullptr;
  event->data_size = 0;
  event->data_free = nullptr;
  return event;
}

EventPtr SendCopy(uint32_t to, uint32_t code, const CmdRequest& rq, bool& ok) {
  void* copy = BodyCopy(rq, ok);
  if (!ok) return EventPtr();
  EventPtr event = SendSync(to, ZORB_EVENT_CMD_HANDLER, code, copy, rq.length);
  ok = event != nullptr;
  return event;
}

// A record answer whose own u32 length field sits at length_offset: the
// record's bytes, bounded by what the module stored. No reply when the
// result cannot even hold the field.
void ReplyRecord(const _zorb_event* event, size_t length_offset, CmdReply& reply) {
  if (event->result == nullptr || event->result_size < length_offset + sizeof(uint32_t)) return;
  uint32_t length;
  memcpy(&length, static_cast<const uint8_t*>(event->result) + length_offset, sizeof(length));
  size_t n = std::min<uint64_t>(length, event->result_size);
  if (n == 0) return;
  reply.SetBinary(CopyBytes(event->result, n), n);
}

// A text answer replied with its terminating NUL.
void ReplyTextWithNul(const _zorb_event* event, CmdReply& reply) {
  if (event->result == nullptr || event->result_size == 0) return;
  size_t n = strnlen(static_cast<const char*>(event->result), event->result_size);
  auto* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return;
  memcpy(copy, event->result, n);
  copy[n] = '\0';
  reply.SetBinary(copy, n + 1);
}

// The answer as UTF-8 text: result size bytes, or up to the NUL when the
// size is -1; invalid UTF-8 gives the empty text.
std::string ResultText(const _zorb_event* event) {
  if (event->result == nullptr || event->result_size == 0) return std::string();
  const char* text = static_cast<const char*>(event->result);
  size_t n = event->result_size == kTextUpToNul ? strlen(text) : event->result_size;
  return Utf8OrEmpty(text, n);
}

int32_t SensorQuery(const char* name, uint32_t code, const char* send_name, const CmdRequest& rq, CmdReply& reply) {
  ZORB_LOG(6, "%s", name);
  bool ok;
  void* copy = BodyCopy(rq, ok);
  if (!ok) {
    ZORB_LOG(3, "Allocate req_data failed");
    return -1;
  }
  EventPtr event = NewEvent(ZORB_EVENT_RUVO, ZORB_EVENT_CMD_HANDLER, code);
  if (!event) {
    ZORB_LOG(3, "Allocate event failed");
    free(copy);
    return -1;
  }
  if (copy) GivePayload(event.get(), copy, rq.length);
  int rc = send_zorb_event_sync(event.get());
  if (rc != 0) ZORB_LOG(3, "Send event for %s failed, rc=%d", send_name, rc);
  reply.text = ResultText(event.get());
  return 0;
}

}  // namespace

int32_t ac_build_inventory(const CmdRequest& rq, CmdReply&) {
  void* request = calloc(1, kAcBuildInventorySize);
  if (request == nullptr) return -1;
  if (rq.body) memcpy(request, rq.body, std::min<size_t>(rq.length, kAcBuildInventorySize));
  return send_module_event_sync(ZORB_EVENT_AC, ZORB_EVENT_AC_BUILD_INVENTORY, request, kAcBuildInventorySize);
}

int32_t ac_set_rulesets(const CmdRequest& rq, CmdReply&) { return RelayCopy(ZORB_EVENT_AC, ZORB_EVENT_AC_SET_RULESETS, rq); }
int32_t ac_set_config(const CmdRequest& rq, CmdReply&) { return RelayCopy(ZORB_EVENT_AC, ZORB_EVENT_AC_SET_CONFIG, rq); }

int32_t ac_get_inventory(const CmdRequest& rq, CmdReply& reply) {
  bool ok;
  EventPtr event = SendCopy(ZORB_EVENT_AC, ZORB_EVENT_AC_GET_INVENTORY, rq, ok);
  if (!ok) return -1;
  ReplyTextWithNul(event.get(), reply);
  return 0;
}

int32_t ac_get_status(const CmdRequest& rq, CmdReply& reply) {
  EventPtr event = SendLent(ZORB_EVENT_AC, ZORB_EVENT_AC_GET_STATUS, rq, rq.length);
  if (!event) return -1;
  ReplyRecord(event.get(), 56, reply);
  return 0;
}

int32_t ac_get_metrics(const CmdRequest&, CmdReply& reply) {
  EventPtr event = SendSync(ZORB_EVENT_AC, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_AC_GET_METRICS, nullptr, 0);
  if (!event) return -1;
  if (event->result != nullptr && event->result_size != 0)
    reply.SetBinary(CopyBytes(event->result, event->result_size), event->result_size);
  return 0;
}

int32_t ac_check_running_process_status(const CmdRequest& rq, CmdReply& reply) {
  EventPtr event = SendLent(ZORB_EVENT_AC, ZORB_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, rq, rq.length);
  if (!event) {
    ZORB_LOG(3, "zorb_event_alloc failed\n");
    return -1;
  }
  ReplyRecord(event.get(), 8, reply);
  return 0;
}

int32_t am_get_sensor_indicator(const CmdRequest& rq, CmdReply& reply) {
  return SensorQuery(__func__, ZORB_EVENT_RUVO_GET_SENSOR_INDICATOR, "ZORB_EVENT_RUVO_GET_SENSOR_INDICATOR", rq, reply);
}

int32_t am_get_sensor_activity(const CmdRequest& rq, CmdReply& reply) {
  return SensorQuery(__func__, ZORB_EVENT_RUVO_GET_SENSOR_ACTIVITY, "ZORB_EVENT_RUVO_GET_SENSOR_ACTIVITY", rq, reply);
}

int32_t sensor_set_xdr_config(const CmdRequest& rq, CmdReply&) {
  bool ok;
  EventPtr event = SendCopy(ZORB_EVENT_RUVO, ZORB_EVENT_RUVO_SET_XDR_CONFIG, rq, ok);
  return ok ? 0 : -1;
}

int32_t sensor_handle_command(const CmdRequest& rq, CmdReply& reply) {
  if (rq.body == nullptr || rq.length == 0) {
    ZORB_LOG(3, "Empty request");
    return -1;
  }
  EventPtr event = SendLent(ZORB_EVENT_RUVO, ZORB_EVENT_RUVO_HANDLE_COMMAND, rq, 0);
  if (!event) return -1;
  reply.text = ResultText(event.get());
  return 0;
}

int32_t rtim_set_config(const CmdRequest& rq, CmdReply&) {
  ZORB_LOG(6, "rtim_set_config len = %d\n", (int)rq.length);
  if (rq.body == nullptr || rq.length == 0) return -1;
  void* copy = CopyBytes(rq.body, rq.length);
  if (copy == nullptr) return -12;
  return send_module_event_sync(ZORB_EVENT_IM, ZORB_EVENT_IM_RTIM_SET_CONFIG, copy, rq.length);
}

int32_t im_build_baseline(const CmdRequest&, CmdReply&) {
  return send_module_event_sync(ZORB_EVENT_IM, ZORB_EVENT_IM_BUILD_BASELINE, nullptr, 0);
}
int32_t im_scan_for_changes(const CmdRequest&, CmdReply&) {
  return send_module_event_sync(ZORB_EVENT_IM, ZORB_EVENT_IM_SCAN_FOR_CHANGES, nullptr, 0);
}
int32_t im_set_ruleset(const CmdRequest& rq, CmdReply&) { return RelayCopy(ZORB_EVENT_IM, ZORB_EVENT_IM_SET_RULESET, rq); }
int32_t im_migrate_baseline(const CmdRequest& rq, CmdReply&) {
  return RelayCopy(ZORB_EVENT_IM, ZORB_EVENT_IM_MIGRATE_BASELINE, rq);
}

int32_t im_get_status(const CmdRequest& rq, CmdReply& reply) {
  EventPtr event = SendLent(ZORB_EVENT_IM, ZORB_EVENT_IM_GET_STATUS, rq, rq.length);
  if (!event) return -1;
  ReplyRecord(event.get(), 52, reply);
  return 0;
}

int32_t im_get_baseline(const CmdRequest& rq, CmdReply& reply) {
  EventPtr event = SendLent(ZORB_EVENT_IM, ZORB_EVENT_IM_GET_BASELINE, rq, rq.length);
  if (!event) return -1;
  ReplyTextWithNul(event.get(), reply);
  ZORB_LOG(5, "cmd_handler - %s done", __func__);
  return 0;
}

// Recommendation scan payload: the machine id (the header's 48 bytes), the
// time-out, and the request text lent for the send.
struct RecommendationPayload {
  char vm_id[48];
  int32_t timeout_s;
  int32_t reserved;
  const char* request;
};
static_assert(sizeof(RecommendationPayload) == 64);
static_assert(offsetof(RecommendationPayload, timeout_s) == 48);
static_assert(offsetof(RecommendationPayload, request) == 56);

int32_t am_recommendation_scan(const CmdRequest& rq, CmdReply& reply) {
  std::string request = Utf8OrEmpty(rq.BodyText(), rq.length);
  ZORB_LOG(7, "Recommendation scan has been requested uuid = %s\n", rq.VmId());
  ZORB_LOG(7, "EPSEC scan request timeout is : %d seconds\n", timeoutEpsecScanRequest);
  ZORB_LOG(7, "Request is : %d bytes\n", (int)request.size());
  auto* payload = static_cast<RecommendationPayload*>(calloc(1, sizeof(RecommendationPayload)));
  if (payload != nullptr) {
    memcpy(payload->vm_id, rq.header.vm_id, sizeof(payload->vm_id));
    payload->timeout_s = timeoutEpsecScanRequest;
    payload->request = request.c_str();
    EventPtr event = SendSync(ZORB_EVENT_EPSEC, ZORB_MAIN_LOOP_ID, ZORB_EVENT_EPSEC_SCAN, payload, sizeof(*payload));
    if (event) {
      reply.text = ResultText(event.get());
      if (!reply.text.empty()) ZORB_LOG(5, "cmd_handler - %s(%s)  done", __func__, rq.VmId());
    }
  }
  ZORB_LOG(7, "Responding with %d bytes\n", (int)reply.text.size());
  return 0;
}

}  // namespace cmd
