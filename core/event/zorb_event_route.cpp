#include "zorb_event_route.h"

#include <map>

#include "zorb_lock.h"
#include "zorb_log.h"

namespace {

struct Receiver {
  zorb_event_receive_fn receive;
  void* instance;
  bool started;
};

struct Registry {
  LockMutex lock;
  std::map<uint32_t, Receiver> by_id;
};

Registry& Receivers() {
  static Registry* registry = new Registry;  // lives to process exit; pool threads may route late
  return *registry;
}

}  // namespace

extern "C" {

int zorb_event_route(_zorb_event* event, void** out_result, unsigned long* out_size) {
  Receiver found;
  {
    Registry& reg = Receivers();
    ScopeLock guard(&reg.lock);
    auto it = reg.by_id.find(event->to);
    if (it == reg.by_id.end()) {
      ZORB_LOG(4, "Event to module ID 0x%.08x is not found, skipped", event->to);
      return -1;
    }
    found = it->second;
  }
  if (!found.started) return 0;
  return found.receive(found.instance, event, out_result, out_size);
}

int zorb_event_route_test_register(uint32_t id, zorb_event_receive_fn receive, void* instance,
                                   int started) {
  Registry& reg = Receivers();
  ScopeLock guard(&reg.lock);
  if (receive == nullptr) reg.by_id.erase(id);
  else reg.by_id[id] = Receiver{receive, instance, started != 0};
  return 0;
}

}  // extern "C"
