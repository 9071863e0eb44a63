// Event routing into modules, and the bookkeeping that keeps a module loaded
// while any thread is inside its receive_event.
//
// Protocol (all atomics sequentially consistent): a delivery first raises the
// module's in_flight, then reads started. An unload first clears started
// (StopModule), then waits for in_flight to fall to the calling thread's own
// share. Either the delivery sees started cleared and backs out, or the
// unloader sees it counted and waits for it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "module_delivery.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"

namespace {

// The core library is linked by the program, never opened later: its
// thread-locals sit in the static TLS block (as zorb_event_send.cpp's). The
// record below is constant-initialized and trivially destroyed, so reaching
// it costs a delivery no __tls_get_addr call and no guard.
#define ZORB_ROUTE_TLS __attribute__((tls_model("initial-exec")))

// The calling thread's deliveries in progress, by nesting depth: the module
// and its named code ((round & 1) + 1) << 32 | code of the first kNamed, which
// a waiting reload reads; the modules of deeper ones in `deeper`. Written
// only by its own thread, so a delivery writes no line other delivering
// threads write. Listed, for the reload, from its thread's first delivery
// until the thread ends.
struct ThreadDeliveries {
  static constexpr size_t kNamed = 8;
  std::atomic<const _zorb_module*> module[kNamed] = {};
  std::atomic<uint64_t> named[kNamed] = {};
  size_t depth = 0;
  std::vector<const _zorb_module*>* deeper = nullptr;  // made when first needed
  bool listed = false;
};

ZORB_ROUTE_TLS constinit thread_local ThreadDeliveries t_deliveries;

struct DeliveriesList {
  std::mutex lock;
  std::vector<ThreadDeliveries*> threads;  // under lock
  pthread_key_t at_exit;                   // unlists a thread's record when it ends
  bool have_key = false;
};

// Never destroyed: threads may end after the process's statics are gone.
DeliveriesList& TheList() {
  alignas(DeliveriesList) static unsigned char storage[sizeof(DeliveriesList)];
  static DeliveriesList* const list = [] {
    auto* made = ::new (storage) DeliveriesList;
    made->have_key = pthread_key_create(&made->at_exit, [](void* record) {
      auto* own = static_cast<ThreadDeliveries*>(record);
      DeliveriesList& all = TheList();
      {
        std::lock_guard<std::mutex> hold(all.lock);
        all.threads.erase(std::remove(all.threads.begin(), all.threads.end(), own), all.threads.end());
      }
      delete own->deeper;
      own->deeper = nullptr;
    }) == 0;
    return made;
  }();
  return *list;
}

// Lists the calling thread's record, once. Without memory or a key its
// deliveries go unnamed; they are counted all the same.
void ListThread(ThreadDeliveries& own) {
  own.listed = true;
  DeliveriesList& list = TheList();
  if (!list.have_key) return;
  std::lock_guard<std::mutex> hold(list.lock);
  try {
    list.threads.push_back(&own);
  } catch (...) {
    return;
  }
  if (pthread_setspecific(list.at_exit, &own) != 0) list.threads.pop_back();
}

class DeliveryMark {
 public:
  DeliveryMark(_zorb_module* module, uint32_t code) : module_(module), round_(module->round.load() & 1u) {
    ThreadDeliveries& own = t_deliveries;
    if (!own.listed) ListThread(own);
    const size_t depth = own.depth;
    if (depth >= ThreadDeliveries::kNamed) {
      // Past the named depth: counted, unnamed. A thread that ends with its
      // list made frees it only when listed (its key's destructor).
      if (own.deeper == nullptr) own.deeper = new std::vector<const _zorb_module*>;
      own.deeper->push_back(module_);
    }
    module_->in_flight_of_round[round_].fetch_add(1);
    module_->in_flight.fetch_add(1);
    own.depth = depth + 1;
    if (depth < ThreadDeliveries::kNamed) {
      // The code first: a reader that finds the module reads its code.
      own.named[depth].store((uint64_t(round_) + 1) << 32 | code, std::memory_order_release);
      own.module[depth].store(module_, std::memory_order_release);
    }
  }
  ~DeliveryMark() {
    ThreadDeliveries& own = t_deliveries;
    const size_t depth = --own.depth;
    if (depth < ThreadDeliveries::kNamed) own.module[depth].store(nullptr, std::memory_order_release);
    else own.deeper->pop_back();
    module_->in_flight.fetch_sub(1);
    module_->in_flight_of_round[round_].fetch_sub(1);
    module_->in_flight.notify_all();
  }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;

 private:
  _zorb_module* module_;
  unsigned round_;
};

}  // namespace

int ZorbDeliveriesInside(const _zorb_module* module) {
  const ThreadDeliveries& own = t_deliveries;
  const size_t named = std::min(own.depth, ThreadDeliveries::kNamed);
  int inside = 0;
  for (size_t i = 0; i < named; ++i)
    if (own.module[i].load(std::memory_order_relaxed) == module) ++inside;
  if (own.deeper != nullptr) inside += static_cast<int>(std::count(own.deeper->begin(), own.deeper->end(), module));
  return inside;
}

std::vector<uint32_t> ZorbDeliveryCodesOf(const _zorb_module* module, unsigned round) {
  std::vector<uint32_t> codes;
  DeliveriesList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  try {
    for (const ThreadDeliveries* thread : list.threads) {
      for (size_t i = 0; i < ThreadDeliveries::kNamed; ++i) {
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
