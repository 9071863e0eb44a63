// The agent's notification texts per machine (request 19), read back by the
// notification event. The store is bounded: texts per machine, bytes over
// all machines, and a machine's entry goes as soon as it holds no text.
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
  size_t bytes = 0;
};

NotificationStore& Store() {
  static NotificationStore store;
  return store;
}

size_t Cost(const std::string& text) { return text.size() + kNotificationOverhead; }

// A machine's whole share: its entry and its texts.
size_t CostOf(const std::deque<std::string>& list) {
  size_t sum = kNotificationEntryOverhead;
  for (const std::string& text : list) sum += Cost(text);
  return sum;
}

}  // namespace

int32_t am_notify(const CmdRequest& rq, CmdReply&) {
  std::string text(rq.BodyText() ? rq.BodyText() : "", rq.length);
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  auto entry = store.by_vm.find(rq.VmId());
  const size_t before = entry == store.by_vm.end() ? 0 : entry->second.size();
  const bool duplicate =
      entry != store.by_vm.end() && std::find(entry->second.begin(), entry->second.end(), text) != entry->second.end();
  if (!duplicate) {
    // The oldest text that a full list gives up frees its bytes first.
    size_t freed = before >= kMaxNotificationsPerVm ? Cost(entry->second.front()) : 0;
    const size_t added = Cost(text) + (entry == store.by_vm.end() ? kNotificationEntryOverhead : 0);
    if (store.bytes - freed + added > kMaxNotificationBytes) {
      ZORB_LOG(3, "vm[%s] notification of %u bytes refused: the store holds %zu bytes", rq.VmId(), rq.length,
               store.bytes);
      return -1;
    }
    if (entry == store.by_vm.end()) entry = store.by_vm.emplace(rq.VmId(), std::deque<std::string>()).first;
    store.bytes += added;
    entry->second.push_back(std::move(text));
  }
  std::deque<std::string>& list = entry->second;
  const size_t after = list.size();
  if (list.size() > kMaxNotificationsPerVm) {
    store.bytes -= Cost(list.front());
    list.pop_front();
  }
  ZORB_LOG(6, "vm[%s] notifications before:%d after:%d duplicate:%d", rq.VmId(), (int)before, (int)after,
           duplicate ? 1 : 0);
  return 0;
}

int32_t woxam_get_notifications(const char* vm_id, std::list<std::string>& out) {
  if (!should_execute_ipc_command(__func__)) return -1;
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  auto entry = store.by_vm.find(vm_id ? vm_id : "");
  if (entry == store.by_vm.end()) return 0;  // nothing stored: no entry is made for asking
  store.bytes -= CostOf(entry->second);
  for (std::string& text : entry->second) out.push_back(std::move(text));
  store.by_vm.erase(entry);
  return 0;
}

void EraseNotifications(const char* vm_id) {
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  auto entry = store.by_vm.find(vm_id);
  if (entry == store.by_vm.end()) return;
  store.bytes -= CostOf(entry->second);
  store.by_vm.erase(entry);
}

NotificationStoreUse NotificationStoreNow() {
  NotificationStore& store = Store();
  ScopeLock guard(&store.mutex);
  return NotificationStoreUse{store.by_vm.size(), store.bytes};
}

}  // namespace cmd
