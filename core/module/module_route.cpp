// Event routing into modules, and the bookkeeping that keeps a module loaded
// while any thread is inside its receive_event.
//
// Protocol (all atomics sequentially consistent): a delivery first raises the
// module's in_flight, then reads started. An unload first clears started
// (StopModule), then waits for in_flight to fall to the calling thread's own
// share. Either the delivery sees started cleared and backs out, or the
// unloader sees it counted and waits for it.
#include <algorithm>
#include <chrono>

#include "module_delivery.h"
#include "zorb_hung_watch.h"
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
    if (slot_ >= 0) module_->held_marks[slot_].store(ZorbHungJob::ThreadMark());
  }
  ~DeliveryMark() {
    if (slot_ >= 0) {
      module_->held_marks[slot_].store(nullptr);
      module_->held_codes[slot_].store(0);
    }
    t_inside.pop_back();
    module_->in_flight.fetch_sub(1);
    module_->in_flight_of_round[round_].fetch_sub(1);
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

int ZorbDeliveriesGivenUp(const _zorb_module* module, int round) {
  int held = 0;
  for (int i = 0; i < _zorb_module::kHeldCodeSlots; ++i) {
    const uint64_t named = module->held_codes[i].load();
    if (named == 0 || (round >= 0 && (named >> 32) != uint64_t(round) + 1)) continue;
    const std::atomic<int>* mark = module->held_marks[i].load();
    if (mark != nullptr && mark->load() != 0) ++held;
  }
  return held;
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
  for (;;) {
    // A thread already inside the module (a nested send) goes on into the
    // copy it is in: the reload waits for that very thread. The two flags
    // come first: while neither is up (every delivery but those of a
    // reload's few moments) nothing else is asked.
    if ((module->door_closed.load() || module->awaits_configuration.load()) && MustWaitAtDoor(module) &&
        ZorbDeliveriesInside(module) == 0 && !WaitAtDoor(module))
      return -1;
    int rc;
    {
      DeliveryMark mark(module, event->type);
      if (!module->started.load()) {
        // Between the old copy's stop and the new one's start, or a
        // configuration's delivery to a copy still starting.
        if ((module->door_closed.load() || module->awaits_configuration.load()) &&
            ZorbDeliveriesInside(module) == 1 && !m_stopping.load()) {
          g_usleep(1000);
          continue;
        }
        return 0;
      }
      rc = module->ops.load()->receive_event(module->instance, event, out_result, out_size);
    }
    if (rc != ZORB_MODULE_LEFT_BY_RELOAD) return rc;
    if (m_stopping.load()) return -1;
    // Sent from inside the module itself: the delivery it is part of leaves
    // too and is delivered again whole. Delivered again here, it would only
    // be left again and again while the reload waits for this very thread.
    if (ZorbDeliveriesInside(module) > 0) return rc;
    ZORB_LOG(5, "[MODULE] Event 0x%.08x left module 0x%.08x at its reload: delivered again once it serves",
             event->type, event->to);
  }
}

int ModuleMgr::WaitForDeliveries(_zorb_module* module, int own, int bound_ms, bool stoppable) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    const int inside = module->in_flight.load() - own - ZorbDeliveriesGivenUp(module, -1);
    if (inside <= 0) return 0;
    if ((stoppable && m_stopping.load()) || Clock::now() >= deadline) return inside;
    // Begun before the process's stop (a feature turned off, under the
    // manager lock the stop needs): ends at the stop's own bound too.
    const int64_t process = ProcessStopDeadlineMs();
    if (process != 0 && ZorbModuleNowMs() >= process) return inside;
    g_usleep(1000);
  }
}

extern "C" int zorb_module_reload_asked(uint32_t module_id) {
  _zorb_module* module = ModuleMgr::GetInstance()->FindModule(module_id);
  return module != nullptr && module->leave_asked.load() ? 1 : 0;
}

extern "C" int zorb_module_stop_wait_over(uint32_t module_id) {
  if (zorb_module_only_given_up_inside(module_id) != 0) return 1;
  _zorb_module* module = ModuleMgr::GetInstance()->FindModule(module_id);
  return module == nullptr || ModuleMgr::StopWaitLeftMs(module) == 0 ? 1 : 0;
}

extern "C" int zorb_module_only_given_up_inside(uint32_t module_id) {
  _zorb_module* module = ModuleMgr::GetInstance()->FindModule(module_id);
  if (module == nullptr) return 1;
  return module->in_flight.load() - ZorbDeliveriesInside(module) - ZorbDeliveriesGivenUp(module, -1) <= 0 ? 1 : 0;
}
