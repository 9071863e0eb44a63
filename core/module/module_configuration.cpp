// A module started anew serves only once it holds the configuration in force:
// its owner's passes, the threads that apply configuration, and the door
// that admits only those until a pass begun after the start has ended.
#include <chrono>
#include <thread>

#include "module_delivery.h"
#include "zorb_event.h"
#include "zorb_ids.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_thread_start.h"

namespace {

// How many Configuring marks the calling thread holds.
thread_local int t_configuring = 0;

}  // namespace

ModuleMgr::Configuring::Configuring() { ++t_configuring; }
ModuleMgr::Configuring::~Configuring() { --t_configuring; }

ModuleMgr::ConfigurationPass::ConfigurationPass()
    : ticket_(ModuleMgr::GetInstance()->m_configTickets.fetch_add(1) + 1) {}

ModuleMgr::ConfigurationPass::~ConfigurationPass() { ModuleMgr::GetInstance()->EndConfigurationPass(ticket_); }

void ModuleMgr::SetConfigurationOwner(uint32_t module_id, uint32_t pass_code) {
  m_configPassCode.store(pass_code);
  m_configOwner.store(module_id);
}

void ModuleMgr::ClearConfigurationOwner(uint32_t module_id) {
  uint32_t owner = module_id;
  m_configOwner.compare_exchange_strong(owner, 0);
}

void ModuleMgr::BeginAwaitingConfiguration(_zorb_module* module) {
  const uint32_t owner = m_configOwner.load();
  if (owner == 0 || owner == module->module_id || !IsModuleStarted(owner)) return;
  // A pass whose ticket is above this one began after this start: what it
  // sends reaches the new copy (a delivery that finds it not yet started
  // waits for its start).
  module->configured_after.store(m_configTickets.load());
  module->configuration_deadline_ms.store(ZorbModuleNowMs() + LeaveBoundMs());
  module->awaits_configuration.store(true);
}

namespace {

void SendPassAsk(uint32_t owner, uint32_t code, bool sync) {
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(3, "[MODULE] Configuration pass not asked: no event; the modules awaiting it serve at their bound");
    return;
  }
  event->to = owner;
  event->from = ZORB_MAIN_LOOP_ID;
  event->type = code;
  const int rc = sync ? send_zorb_event_sync(event) : send_zorb_event_async(event);
  zorb_event_release(event);
  if (rc != 0) ZORB_LOG(3, "[MODULE] Configuration pass not asked: %d; the modules awaiting it serve at their bound", rc);
}

}  // namespace

void ModuleMgr::AskConfigurationPass() {
  const uint32_t owner = m_configOwner.load();
  if (owner == 0) return;
  bool awaited = false;
  for (const auto& [id, module] : m_moduleMap) awaited = awaited || (module != nullptr && module->awaits_configuration.load());
  if (!awaited) return;
  const uint32_t code = m_configPassCode.load();
  // On a thread of its own, synchronously: the asker may hold what the pass
  // takes (the manager lock, a request's store), and the deliveries waiting
  // at the doors may hold every pool thread an asynchronous event needs. The
  // pass ends when the owner is done; the doors do not wait past their bound.
  std::thread asker;
  const int rc = ZorbStartThread(&asker, SendPassAsk, owner, code, true);
  if (rc == 0) {
    asker.detach();
    return;
  }
  ZORB_LOG(3, "[MODULE] No thread for the configuration pass (%d): asked through the event pool", rc);
  SendPassAsk(owner, code, false);
}

bool ModuleMgr::MustWaitAtDoor(const _zorb_module* module) {
  if (module->door_closed.load()) return true;
  return module->awaits_configuration.load() && t_configuring == 0;
}

void ModuleMgr::EndConfigurationPass(uint64_t ticket) {
  // Lock-free like HandleEvent: the map's shape does not change while events flow.
  for (auto& [id, module] : m_moduleMap) {
    if (module == nullptr || !module->awaits_configuration.load() || module->configured_after.load() >= ticket) continue;
    if (module->awaits_configuration.exchange(false))
      ZORB_LOG(4, "[MODULE] Module %s serves: it holds the configuration in force", module->library_path.c_str());
  }
}

bool ModuleMgr::WaitAtDoor(_zorb_module* module) {
  // The door closes at most for the reload's bounded wait for the
  // deliveries it asked to leave, plus its unload and load: it is open long
  // before this deadline. A module awaiting its configuration sets its own.
  const auto closed_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * LeaveBoundMs());
  for (;;) {
    if (m_stopping.load()) return false;
    if (module->door_closed.load()) {
      if (std::chrono::steady_clock::now() >= closed_deadline) {
        ZORB_LOG(3, "[MODULE] Event to module 0x%.08x not delivered: its reload did not end in time",
                 module->module_id);
        return false;
      }
    } else if (!MustWaitAtDoor(module)) {
      return true;
    } else if (ZorbModuleNowMs() >= module->configuration_deadline_ms.load()) {
      if (module->awaits_configuration.exchange(false))
        ZORB_LOG(3, "[MODULE] Module %s serves without the configuration in force: no pass of its owner ended "
                 "within %d ms of its start", module->library_path.c_str(), LeaveBoundMs());
      return true;
    }
    g_usleep(2000);
  }
}
