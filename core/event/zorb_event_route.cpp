#include "zorb_event_route.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "zorb_module_mgr.h"

namespace {

struct Receiver {
  zorb_event_receive_fn receive;
  void* instance;
  bool started;
};

// Deliveries only look up, from every pool thread at once: they share the
// lock, so they never queue behind one another.
struct TestReceivers {
  std::shared_mutex lock;
  std::map<uint32_t, Receiver> by_id;
  std::atomic<bool> any{false};
};

TestReceivers& Receivers() {
  static TestReceivers* registry = new TestReceivers;  // lives to process exit; pool threads may route late
  return *registry;
}

// True and the receiver when the test hook plays id.
bool FindTestReceiver(uint32_t id, Receiver& found) {
  TestReceivers& reg = Receivers();
  if (!reg.any.load(std::memory_order_acquire)) return false;
  std::shared_lock guard(reg.lock);
  auto it = reg.by_id.find(id);
  if (it == reg.by_id.end()) return false;
  found = it->second;
  return true;
}

}  // namespace

extern "C" {

int zorb_event_route(_zorb_event* event, void** out_result, unsigned long* out_size) {
  Receiver test;
  if (FindTestReceiver(event->to, test))
    return test.started ? test.receive(test.instance, event, out_result, out_size) : 0;
  return ModuleMgr::GetInstance()->HandleEvent(event, out_result, out_size);
}

int zorb_event_route_test_register(uint32_t id, zorb_event_receive_fn receive, void* instance,
                                   int started) {
  TestReceivers& reg = Receivers();
  std::unique_lock guard(reg.lock);
  if (receive == nullptr) reg.by_id.erase(id);
  else reg.by_id[id] = Receiver{receive, instance, started != 0};
  reg.any.store(!reg.by_id.empty(), std::memory_order_release);
  return 0;
}

}  // extern "C"
