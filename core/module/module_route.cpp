// Event routing into modules, and the bookkeeping that keeps a module loaded
// while any thread is inside its receive_event.
//
// Protocol (all atomics sequentially consistent): a delivery first raises the
// module's in_flight, then reads started. An unload first clears started
// (StopModule), then waits for in_flight to fall to the calling thread's own
// share. Either the delivery sees started cleared and backs out, or the
// unloader sees it counted and waits for it.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "module_delivery.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"

namespace {

// Modules the current thread is delivering to, innermost last.
thread_local std::vector<const _zorb_module*> t_inside;

// One thread's deliveries in progress where a reload can read them: by
// nesting depth, the module and its named code ((round & 1) + 1) << 32 |
// code. Written only by its own thread, so a delivery writes no line that
// other delivering threads write too; listed while the thread lives.
struct NamedDeliveries {
  static constexpr size_t kDepth = 8;
  std::atomic<const _zorb_module*> module[kDepth] = {};
  std::atomic<uint64_t> named[kDepth] = {};
  NamedDeliveries();
  ~NamedDeliveries();
  NamedDeliveries(const NamedDeliveries&) = delete;
  NamedDeliveries& operator=(const NamedDeliveries&) = delete;
};

struct NamedList {
  std::mutex lock;
  std::vector<NamedDeliveries*> threads;  // under lock
};

// Never destroyed: threads may end after the process's statics are gone.
NamedList& TheNamedList() {
  alignas(NamedList) static unsigned char storage[sizeof(NamedList)];
  static NamedList* const list = ::new (storage) NamedList;
  return *list;
}

NamedDeliveries::NamedDeliveries() {
  NamedList& list = TheNamedList();
  std::lock_guard<std::mutex> hold(list.lock);
  try {
    list.threads.push_back(this);
  } catch (...) {
    // Without memory this thread's deliveries go unnamed; counted all the same.
  }
}

NamedDeliveries::~NamedDeliveries() {
  NamedList& list = TheNamedList();
  std::lock_guard<std::mutex> hold(list.lock);
  list.threads.erase(std::remove(list.threads.begin(), list.threads.end(), this), list.threads.end());
}

thread_local NamedDeliveries t_named;

class DeliveryMark {
 public:
  DeliveryMark(_zorb_module* module, uint32_t code)
      : module_(module), round_(module->round.load() & 1u), depth_(t_inside.size()) {
    module_->in_flight_of_round[round_].fetch_add(1);
    module_->in_flight.fetch_add(1);
    t_inside.push_back(module_);
    if (depth_ < NamedDeliveries::kDepth) {
      // The code first: a reader that finds the module reads its code.
      t_named.named[depth_].store((uint64_t(round_) + 1) << 32 | code, std::memory_order_release);
      t_named.module[depth_].store(module_, std::memory_order_release);
    }
  }
  ~DeliveryMark() {
    if (depth_ < NamedDeliveries::kDepth) t_named.module[depth_].store(nullptr, std::memory_order_release);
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
  size_t depth_;
};

}  // namespace

int ZorbDeliveriesInside(const _zorb_module* module) {
  return static_cast<int>(std::count(t_inside.begin(), t_inside.end(), module));
}

std::vector<uint32_t> ZorbDeliveryCodesOf(const _zorb_module* module, unsigned round) {
  std::vector<uint32_t> codes;
  NamedList& list = TheNamedList();
  std::lock_guard<std::mutex> hold(list.lock);
  try {
    for (const NamedDeliveries* thread : list.threads) {
      for (size_t i = 0; i < NamedDeliveries::kDepth; ++i) {
        if (thread->module[i].load(std::memory_order_acquire) != module) continue;
        const uint64_t named = thread->named[i].load(std::memory_order_acquire);
        // Still the same delivery's slot: the code read is that module's.
        if (thread->module[i].load(std::memory_order_acquire) != module) continue;
        const uint32_t code = static_cast<uint32_t>(named);
        if ((named >> 32) == (round & 1u) + 1 && std::find(codes.begin(), codes.end(), code) == codes.end())
          codes.push_back(code);
      }
    }
  } catch (...) {
    codes.clear();
  }
  return codes;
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
