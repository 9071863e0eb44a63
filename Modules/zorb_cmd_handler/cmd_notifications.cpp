// The agent's notification texts per machine (request 19), read back by the
// notification event.
#include <algorithm>
#include <deque>
#include <map>

#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "zorb_lock.h"
#include "zorb_log.h"

namespace cmd {

namespace {

struct NotificationStore {
  LockMutex mutex;
  std::map<std::string, std::deque<std::string>> by_vm;
};

NotificationStore& Store() {
  static NotificationStore store;
  return store;
}

}  // namespace

int32_t am_notify(const CmdRequest& rq, CmdReply&) {
  std::string text(rq.BodyText() ? rq.BodyText() : "", rq.length);
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  std::deque<std::string>& list = store.by_vm[rq.VmId()];
  size_t before = list.size();
  bool duplicate = std::find(list.begin(), list.end(), text) != list.end();
  if (!duplicate) list.push_back(std::move(text));
  size_t after = list.size();
  if (list.size() > kMaxNotificationsPerVm) list.pop_front();
  ZORB_LOG(6, "vm[%s] notifications before:%d after:%d duplicate:%d", rq.VmId(), (int)before, (int)after,
           duplicate ? 1 : 0);
  return 0;
}

int32_t woxam_get_notifications(const char* vm_id, std::list<std::string>& out) {
  if (!should_execute_ipc_command(__func__)) return -1;
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  std::deque<std::string>& list = store.by_vm[vm_id ? vm_id : ""];
  for (std::string& text : list) out.push_back(std::move(text));
  list.clear();
  return 0;
}

void EraseNotifications(const char* vm_id) {
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  store.by_vm.erase(vm_id);
}

}  // namespace cmd
