// Quarantine restore and delete at the scan control module. The row checks
// have made sure the machine id and the file name cannot leave
// "../guests/<vm_id>/quarantined/".
#include <stdio.h>
#include <stdlib.h>

#include "cmd_events.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "zorb_log.h"

namespace cmd {

namespace {
constexpr size_t kQuarantinePathSize = 1024;
// Scan control answers every restore and delete (0 when done). No answer
// means no module took the event (scan control not loaded, or being reloaded
// after an engine update): nothing was restored or deleted.
constexpr int32_t kNobodyAnswered = -1;
}

int32_t am_quarantine_file_restore(const CmdRequest& rq, CmdReply&) {
  char* id = CopyText(rq.BodyText(), rq.length);
  if (id == nullptr) return -1;
  ZORB_LOG(5, "%s('%s') -restore file [%s]\n", __func__, rq.VmId(), id);
  EventPtr event = NewEvent(ZORB_EVENT_SCANENGINE, ZORB_MAIN_LOOP_ID, ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE);
  if (!event) {
    ZORB_LOG(5, "cmd_handler - %s(%s) [%s] failed: %d", __func__, rq.VmId(), id, -1);
    free(id);
    return -1;
  }
  GivePayload(event.get(), id, rq.length + 1);
  send_zorb_event_sync(event.get());
  int32_t answer = FirstAnswer(event.get()).value_or(kNobodyAnswered);
  if (answer != 0) ZORB_LOG(5, "cmd_handler - %s(%s) [%s] failed: %d", __func__, rq.VmId(), id, answer);
  else ZORB_LOG(5, "cmd_handler - %s(%s) [%s] done", __func__, rq.VmId(), id);
  return answer;
}

int32_t am_quarantine_file_delete(const CmdRequest& rq, CmdReply&) {
  std::string name(rq.BodyText(), rq.length);
  ZORB_LOG(5, "%s -delete file [%s]\n", __func__, name.c_str());
  auto* path = static_cast<char*>(malloc(kQuarantinePathSize));
  if (path == nullptr) {
    ZORB_LOG(3, "%s There is no enough memory to allocate file path\n", __func__);
    return -1;
  }
  int n = snprintf(path, kQuarantinePathSize, "../guests/%s/quarantined/%s", rq.VmId(), name.c_str());
  if (n < 0 || static_cast<size_t>(n) >= kQuarantinePathSize) {
    // A cut path would name another file.
    ZORB_LOG(5, "cmd_handler - %s [%s] failed: %d", __func__, name.c_str(), -1);
    free(path);
    return -1;
  }
  EventPtr event = NewEvent(ZORB_EVENT_SCANENGINE, ZORB_MAIN_LOOP_ID, ZORB_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE);
  if (!event) {
    ZORB_LOG(3, "%s There is no enough memory to allocate event\n", __func__);
    free(path);
    return -1;
  }
  GivePayload(event.get(), path, kQuarantinePathSize);
  int rc = send_zorb_event_sync(event.get());
  if (rc != 0) ZORB_LOG(3, "%s Send event failed, rc=%d", __func__, rc);
  int32_t answer = FirstAnswer(event.get()).value_or(kNobodyAnswered);
  if (answer != 0) ZORB_LOG(5, "cmd_handler - %s [%s] failed: %d", __func__, name.c_str(), answer);
  else ZORB_LOG(5, "cmd_handler - %s [%s] done", __func__, name.c_str());
  return answer;
}

}  // namespace cmd
