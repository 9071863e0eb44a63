// Event routing into modules, and the bookkeeping that keeps a module loaded
// while any thread is inside its receive_event.
//
// Protocol (all atomics sequentially consistent): a delivery first raises the
// module's in_flight, then reads started. An unload first clears started
// (StopModule), then waits for in_flight to fall to the calling thread's own
// share. Either the delivery sees started cleared and backs out, or the
// unloader sees it counted and waits for it.
#include <algorithm>

#include "module_delivery.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "../util/zorb_static_tls.h"

namespace {

// Modules the current thread is delivering to, innermost last.
ZORB_STATIC_TLS thread_local std::vector<const _zorb_module*> t_inside;

class DeliveryMark {
 public:
  DeliveryMark(_zorb_module* module, uint32_t code) : module_(module), round_(module->round.load() & 1u) {
    module_->in_flight_of_round[round_].fetch_add(1);
    module_->in_flight.fetch_add(1);
    t_inside.push_back(module_);
    const uint64_t named = (uint64_t(round_) + 1) << 32 | code;
    for (int i = 0; i < _zorb_module::kHeldCodeSlots && slot_ < 0; ++i) {
      uint64_t free = 0;
      if (module_->held_codes[i].compare_exchange_strong(free, named)) slot_ = i;
    }
  }
  ~DeliveryMark() {
    if (slot_ >= 0) module_->held_codes[slot_].store(0);
    t_inside.pop_back();
    module_->in_flight.fetch_sub(1);
    module_->in_flight_of_round[round_].fetch_sub(1);
    module_->in_flight.notify_all();
  }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;

 private:
  _zorb_module* module_;
  unsigned round_;
  int slot_ = -1;
};

}  // namespace

int ZorbDeliveriesInside(const _zorb_module* module) {
  return static_cast<int>(std::count(t_inside.begin(), t_inside.end(), module));
}

int ModuleMgr::HandleEvent(_zorb_event* event, void** out_result, unsigned long* out_size) {
  auto it = m_moduleMap.find(event->to);
  if (it == m_moduleMap.end()) {
    ZORB_LOG(4, "Event to module ID 0x%.08x is not found, skipped", event->to);
    return -1;
  }
  _zorb_module* module = it->second;
  if (module == nullptr) {
    ZORB_LOG(4, "Module instance of module ID  0x%.08x is invalid, skipped", event->to);
    return -1;
  }
  DeliveryMark mark(module, event->type);
  if (!module->started.load()) return 0;
  return module->ops->receive_event(module->instance, event, out_result, out_size);
}

void ModuleMgr::WaitForDeliveries(_zorb_module* module, int own) {
  for (int now = module->in_flight.load(); now > own; now = module->in_flight.load())
    module->in_flight.wait(now);
}
