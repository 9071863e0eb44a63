// ModuleMgr: the module records and the lifecycle of all modules.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include "module_delivery.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_file.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_time.h"

const char* const ModuleMgr::ModuleDumpFile = "modules.dmp";

ModuleMgr* ModuleMgr::GetInstance() {
  // Never deleted: pool threads may route events while the process exits.
  // The modules themselves are unloaded at exit.
  static ModuleMgr* instance = [] {
    auto* mgr = new ModuleMgr;
    atexit(ReleaseAtExit);
    return mgr;
  }();
  return instance;
}

namespace {
std::atomic<bool> g_keepModulesAtExit{false};

// How long an unload waits for events still being delivered.
constexpr int kUnloadDrainMs = 2000;
// How often a reload looks whether the deliveries it waits for have left.
constexpr gulong kReloadPollUs = 10000;

// Releases at scope end a lock that the caller has already taken.
class AdoptedLock {
 public:
  explicit AdoptedLock(LockMutex* lock) : lock_(lock) {}
  ~AdoptedLock() { lock_->Unlock(); }
  AdoptedLock(const AdoptedLock&) = delete;
  AdoptedLock& operator=(const AdoptedLock&) = delete;

 private:
  LockMutex* lock_;
};
}  // namespace

void ModuleMgr::KeepModulesAtExit() { g_keepModulesAtExit.store(true); }

void ModuleMgr::ReleaseAtExit() {
  if (g_keepModulesAtExit.load()) return;
  GetInstance()->ReleaseAllModules();
}

ModuleMgr::~ModuleMgr() { CleanUpModuleInstanceMap(); }

_zorb_module* ModuleMgr::CreateModuleInstance(const ZORBModuleInfo_t& info) {
  auto* module = new (std::nothrow) _zorb_module;
  if (module == nullptr) return nullptr;
  module->module_id = info.moduleID;
  module->library_path = info.libraryPath;
  module->arguments = info.arguments;
  return module;
}

bool ModuleMgr::Init() {
  std::vector<ZORBModuleInfo_t> modules;
  FeatureMgr::GetInstance()->GetModuleInfoList(modules);
  ParseConfigIni();
  ScopeLock guard(&m_lock);
  for (const ZORBModuleInfo_t& info : modules) {
    _zorb_module* module = CreateModuleInstance(info);
    if (module == nullptr) {
      ZORB_LOG(2, "[MODULE] Can not allocate module instance: %s", info.libraryPath.c_str());
      return false;
    }
    _zorb_module*& slot = m_moduleMap[info.moduleID];
    if (slot != nullptr && slot->handle != nullptr) {
      // A loaded module keeps its record: replacing it would lose its library.
      delete module;
      continue;
    }
    delete slot;
    slot = module;
  }
  return true;
}

std::vector<uint32_t> ModuleMgr::ActiveModuleIDs(std::vector<std::string> features) {
  std::vector<uint32_t> ids;
  FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
  return ids;
}

namespace {

bool Contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void LogActive(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) ZORB_LOG(7, "[MODULE] Active Module ID = 0x%.08x", id);
}

// Closes whatever a failed load left open.
void ResetLoad(_zorb_module* module) {
  if (module->handle != nullptr) dlclose(module->handle);
  module->handle = nullptr;
  module->ops = nullptr;
  module->instance = nullptr;
}

}  // namespace

bool ModuleMgr::LoadModule(_zorb_module* module) {
  if (module == nullptr || module->handle != nullptr || module->ops != nullptr) {
    ZORB_LOG(7, "[MODULE] Invalid load module parameter");
    return false;
  }
  const char* path = module->library_path.c_str();
  ZORB_LOG(4, "[MODULE] Load module %s start", path);
  module->handle = dlopen(path, RTLD_NOW);
  if (module->handle == nullptr) {
    ZORB_LOG(2, "[MODULE] Open shared object %s failed: %s", path, dlerror());
    return false;
  }
  dlerror();
  auto get_ops = reinterpret_cast<get_zorb_operations_fn>(dlsym(module->handle, "get_zorb_operations"));
  const char* error = dlerror();
  if (get_ops == nullptr || error != nullptr) {
    ZORB_LOG(2, "[MODULE] Get module %s operations failed: %s", path,
             error ? error : "symbol is NULL");
    ResetLoad(module);
    return false;
  }
  zorb_module_operations* ops = get_ops();
  module->ops = ops;
  // Without a table or a module_id operation the module reports no id: 0.
  const uint32_t reported = (ops != nullptr && ops->module_id != nullptr) ? ops->module_id() : 0;
  if (ops == nullptr || ops->module_id == nullptr || reported != module->module_id) {
    ZORB_LOG(2, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", path, module->module_id,
             reported);
    ResetLoad(module);
    return false;
  }
  module->instance = ops->init != nullptr ? ops->init(module->arguments.c_str()) : nullptr;
  if (module->instance == nullptr) {
    ZORB_LOG(2, "[MODULE] Load module %s failed", path);
    ResetLoad(module);
    return false;
  }
  ZORB_LOG(4, "[MODULE] Load module %s successfully", path);
  return true;
}

bool ModuleMgr::StartModule(_zorb_module* module) {
  if (module == nullptr || module->handle == nullptr || module->ops == nullptr) {
    ZORB_LOG(7, "[MODULE] Invalid start module parameter");
    return false;
  }
  if (module->started.load()) return false;
  const char* path = module->library_path.c_str();
  ZORB_LOG(4, "[MODULE] Start module %s start", path);
  zorb_event_end_waits_of(module->module_id, 0);
  BeginAwaitingConfiguration(module);
  if (module->ops.load()->start(module->instance) != 0) {
    module->awaits_configuration.store(false);
    ZORB_LOG(3, "[MODULE] Start module %s failed", path);
    return false;
  }
  module->started.store(true);
  ZORB_LOG(4, "[MODULE] Start module %s successfully", path);
  return true;
}

bool ModuleMgr::NotifyStopModule(_zorb_module* module) {
  if (module == nullptr || !module->started.load()) return false;
  const char* path = module->library_path.c_str();
  ZORB_LOG(4, "[MODULE] Notify stop module %s start", path);
  uint64_t begin = ZORBTimeGetTimeStampNS();
  // A stop may wait for threads that wait for room in the agent's queue, which
  // a stalled agent keeps full: from here their findings go beyond the bound.
  zorb_event_end_waits_of(module->module_id, 1);
  if (module->ops.load()->notify_stop) module->ops.load()->notify_stop(module->instance);
  ZORB_LOG(4, "[MODULE] Notify stop module %s successfully (%llu ns)", path,
           static_cast<unsigned long long>(ZORBTimeGetTimeStampNS() - begin));
  return true;
}

bool ModuleMgr::StopModule(_zorb_module* module) {
  if (module == nullptr || !module->started.load()) return false;
  const char* path = module->library_path.c_str();
  ZORB_LOG(4, "[MODULE] Stop module %s start", path);
  uint64_t begin = ZORBTimeGetTimeStampNS();
  zorb_event_end_waits_of(module->module_id, 1);
  const int64_t stop_deadline = m_stopDeadlineMs.load();
  module->stop_deadline_ms.store(m_stopping.load() && stop_deadline != 0 ? stop_deadline
                                                                          : ZorbModuleNowMs() + LeaveBoundMs());
  module->ops.load()->stop(module->instance);
  module->started.store(false);
  // A copy stopped awaits nothing: a configuration's delivery that waits
  // for its start goes back.
  module->awaits_configuration.store(false);
  ZORB_LOG(4, "[MODULE] Stop module %s successfully (%llu ns)", path,
           static_cast<unsigned long long>(ZORBTimeGetTimeStampNS() - begin));
  return true;
}

bool ModuleMgr::UnloadModule(_zorb_module* module) {
  if (module == nullptr || module->handle == nullptr || module->ops == nullptr) return false;
  const char* path = module->library_path.c_str();
  const int own = ZorbDeliveriesInside(module);
  if (own > 0) {
    // Our own caller runs inside this library: closing it would return into
    // unmapped code.
    ZORB_LOG(3, "[MODULE] Unload module %s refused: called from its own event handler", path);
    return false;
  }
  ZORB_LOG(4, "[MODULE] Unload module %s start", path);
  // A reload told it already, and waited for what it asked to leave.
  if (!module->leave_asked.load()) NotifyStopModule(module);
  StopModule(module);
  // A reload's unload gives way to the process's stop, which keeps what
  // is still inside as below; the process exit's own unload waits.
  const int inside = WaitForDeliveries(module, own, StopWaitLeftMs(module), module->leave_asked.load());
  const int given_up = ZorbDeliveriesGivenUp(module, -1);
  if (inside > 0 || given_up > 0) {
    // A thread still in the module's code (one the hung-call watch gave up,
    // held in a call that may come back one day) finds its instance and its
    // code as it left them: neither is freed under it.
    if (void* pin = dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pin);
    try {
      m_keptInstances.push_back(module->instance);
    } catch (...) {
      // Without memory it is only not listed; it is never freed either way.
    }
    ZORB_LOG(3, "[MODULE] Module %s keeps its instance: %d deliveries are still inside it (%d given up)", path,
             inside + given_up, given_up);
  } else {
    module->ops.load()->destroy(module->instance);
  }
  // Its threads are gone: a module that sends under this id may wait again.
  zorb_event_end_waits_of(module->module_id, 0);
  // Events this module sent may still wait in a pool with its destructors in
  // them: give them time to be delivered, and keep the code mapped when they
  // are not.
  if (!zorb_event_wait_sent_by(module->module_id, kUnloadDrainMs)) {
    if (void* pin = dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pin);
    ZORB_LOG(3, "[MODULE] Events are still being delivered while module %s unloads", path);
  }
  dlclose(module->handle);
  // A module whose threads outlived its stop keeps its code mapped
  // (RTLD_NODELETE); say so rather than claim it was unloaded.
  if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    ZORB_LOG(3, "[MODULE] Module %s stays mapped: code of it still runs", path);
  }
  module->handle = nullptr;
  module->ops = nullptr;
  module->instance = nullptr;
  module->stop_deadline_ms.store(0);
  ZORB_LOG(4, "[MODULE] Unload module %s successfully", path);
  return true;
}

bool ModuleMgr::ForEachActiveModule(bool (ModuleMgr::*step)(_zorb_module*), bool dump) {
  std::vector<uint32_t> active = ActiveModuleIDs({});
  ScopeLock guard(&m_lock);
  LogActive(active);
  for (auto& [id, module] : m_moduleMap) {
    if (!Contains(active, id)) continue;
    if (!(this->*step)(module)) return false;
  }
  if (dump) WriteModuleDumpFile();
  return true;
}

bool ModuleMgr::InitAllModules() {
  m_stopping.store(false);
  m_stopDeadlineMs.store(0);
  return ForEachActiveModule(&ModuleMgr::LoadModule, false);
}

bool ModuleMgr::StartAllModules(bool ask_configuration) {
  m_stopping.store(false);
  m_stopDeadlineMs.store(0);
  const bool started = ForEachActiveModule(&ModuleMgr::StartModule, true);
  if (ask_configuration) AskConfigurationPass();
  return started;
}

void ModuleMgr::SendDisableHookEvent() {
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(3, "Send disable hook event failed: unable to allocate event");
    return;
  }
  event->to = ZORB_EVENT_DISPATCHER_ID;
  event->from = ZORB_MAIN_LOOP_ID;
  event->type = ZORB_EVENT_DISPATCHER_DISABLE_HOOK;
  int rc = send_zorb_event_sync(event);
  zorb_event_release(event);
  if (rc != 0) ZORB_LOG(3, "Send disable hook event failed: rc=%d", rc);
  else ZORB_LOG(5, "Send disable hook event successfully");
}

void ModuleMgr::BeginStopping(int64_t wait_ms) {
  if (wait_ms >= 0) m_stopDeadlineMs.store(ZorbModuleNowMs() + wait_ms);
  m_stopping.store(true);
}

int64_t ModuleMgr::ProcessStopDeadlineMs() const { return m_stopping.load() ? m_stopDeadlineMs.load() : 0; }

int ModuleMgr::StopWaitLeftMs(const _zorb_module* module) {
  const ModuleMgr* mgr = GetInstance();
  const int64_t now = ZorbModuleNowMs();
  int64_t deadline = module->stop_deadline_ms.load();
  if (deadline == 0) deadline = now + mgr->LeaveBoundMs();
  // A stop begun before the process's (a feature turned off) ends its wait
  // no later than the process's stop does.
  const int64_t process = mgr->ProcessStopDeadlineMs();
  if (process != 0) deadline = std::min(deadline, process);
  return static_cast<int>(std::max<int64_t>(0, deadline - now));
}

void ModuleMgr::StopAllModules() {
  // Before the lock: a change asked from a handler now gives up instead of
  // waiting for the lock that this stop holds while it drains deliveries.
  int64_t unset = 0;
  m_stopDeadlineMs.compare_exchange_strong(unset, ZorbModuleNowMs() + LeaveBoundMs());
  m_stopping.store(true);
  SendDisableHookEvent();
  uint64_t begin = ZORBTimeGetTimeStampNS();
  ScopeLock guard(&m_lock);
  for (auto it = m_moduleMap.rbegin(); it != m_moduleMap.rend(); ++it) NotifyStopModule(it->second);
  for (auto it = m_moduleMap.rbegin(); it != m_moduleMap.rend(); ++it) StopModule(it->second);
  ZORB_LOG(5, "[MODULE] Stop all modules done (%llu ns)",
           static_cast<unsigned long long>(ZORBTimeGetTimeStampNS() - begin));
  WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModules() {
  uint64_t begin = ZORBTimeGetTimeStampNS();
  ScopeLock guard(&m_lock);
  for (auto it = m_moduleMap.rbegin(); it != m_moduleMap.rend(); ++it) UnloadModule(it->second);
  ZORB_LOG(5, "[MODULE] Release all modules done (%llu ns)",
           static_cast<unsigned long long>(ZORBTimeGetTimeStampNS() - begin));
}

bool ModuleMgr::ReloadModule(uint32_t moduleID) {
  // Lock-free like HandleEvent: the map's shape does not change while events flow.
  _zorb_module* module = FindModule(moduleID);
  if (module == nullptr) {
    ZORB_LOG(3, "[MODULE] Invalid module ID (0x%08x) requested", moduleID);
    return false;
  }
  // One reload at a time, so a round is never reused while waited for and
  // one door is closed by one reload.
  while (!m_reloadOrder.try_lock()) {
    if (m_stopping.load()) {
      ZORB_LOG(4, "[MODULE] Module 0x%08x not reloaded: the modules are stopping", moduleID);
      return false;
    }
    g_usleep(kReloadPollUs);
  }
  std::lock_guard<std::mutex> order(m_reloadOrder, std::adopt_lock);
  if (!WaitForEarlierDeliveries(module)) {
    ZORB_LOG(4, "[MODULE] Module 0x%08x not reloaded: the modules are stopping", moduleID);
    return false;
  }
  const bool replaced = ReplaceModule(module);
  if (replaced) AskConfigurationPass();
  return replaced;
}

int ModuleMgr::LeaveBoundMs() const { return zorb_hung_watch_bound_seconds() * 1000 + m_reloadLeaveSlackMs.load(); }

bool ModuleMgr::ReplaceModule(_zorb_module* module) {
  const char* path = module->library_path.c_str();
  // Opened whatever the outcome: the deliveries waiting there go on into
  // whichever copy serves then.
  struct Door {
    _zorb_module* module;
    ~Door() {
      module->leave_asked.store(false);
      module->door_closed.store(false);
    }
  } door{module};
  if (!LockUnlessStopping()) {
    ZORB_LOG(4, "[MODULE] Module 0x%08x not reloaded: the modules are stopping", module->module_id);
    return false;
  }
  // From inside its own handler the unload below refuses: nothing to ask.
  if (module->started.load() && ZorbDeliveriesInside(module) == 0) {
    module->door_closed.store(true);
    module->leave_asked.store(true);
    NotifyStopModule(module);
    m_lock.Unlock();
    // Without the lock: a delivery asked to leave leaves within one step of
    // its work, one held in a call is given up by the hung-call watch
    // within its bound; meanwhile feature changes are made.
    const int inside = WaitForDeliveries(module, 0, LeaveBoundMs(), true);
    if (m_stopping.load()) {
      ZORB_LOG(4, "[MODULE] Reload module %s given up: the modules are stopping", path);
      return false;
    }
    if (inside > 0)
      ZORB_LOG(3, "[MODULE] Reload module %s goes on with %d deliveries that did not leave", path, inside);
    if (!LockUnlessStopping()) {
      ZORB_LOG(4, "[MODULE] Module 0x%08x not reloaded: the modules are stopping", module->module_id);
      return false;
    }
  }
  AdoptedLock guard(&m_lock);
  ZORB_LOG(4, "[MODULE] Reload module %s start", path);
  if (module->handle != nullptr && !UnloadModule(module)) return false;
  if (m_stopping.load()) {
    ZORB_LOG(4, "[MODULE] Reload module %s ends unloaded: the modules are stopping", path);
    return false;
  }
  if (!LoadModule(module) || !StartModule(module)) return false;
  ZORB_LOG(4, "[MODULE] Reload module %s successfully", path);
  return true;
}

namespace {

// "0x47d001 0x47d003" of the codes held in round's slots, or "unknown".
std::string HeldCodes(const _zorb_module* module, unsigned round) {
  std::vector<uint32_t> codes;
  for (const auto& slot : module->held_codes) {
    const uint64_t held = slot.load();
    const uint32_t code = static_cast<uint32_t>(held);
    if ((held >> 32) == round + 1 && std::find(codes.begin(), codes.end(), code) == codes.end())
      codes.push_back(code);
  }
  if (codes.empty()) return "unknown";
  std::string text;
  for (uint32_t code : codes) {
    char one[16];
    snprintf(one, sizeof one, "%s0x%x", text.empty() ? "" : " ", code);
    text += one;
  }
  return text;
}

}  // namespace

bool ModuleMgr::WaitForEarlierDeliveries(_zorb_module* module) {
  // A caller inside the module is refused by the unload; nothing to wait for.
  if (ZorbDeliveriesInside(module) > 0) return true;
  const unsigned earlier = module->round.fetch_add(1) & 1u;
  // Until the wait ends the reload is not in force while its request was
  // answered: it is told at the default level, and again every interval.
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto next_notice = began;
  const char* name = module->library_path.c_str();
  auto seconds = [&] {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count());
  };
  bool told = false;
  // Threads the hung-call watch gave up may never leave: not waited for.
  auto still_inside = [&] {
    return module->in_flight_of_round[earlier].load() - ZorbDeliveriesGivenUp(module, static_cast<int>(earlier));
  };
  // Threads no hung-call job watches (a provider's on-access scan) are
  // never given up: past the bound the reload goes on, and they stay with
  // the copy they are in.
  const auto deadline = began + std::chrono::milliseconds(LeaveBoundMs());
  for (int inside = still_inside(); inside > 0; inside = still_inside()) {
    if (m_stopping.load()) {
      if (told)
        ZORB_LOG(4, "[MODULE] Reload module %s given up after %ld s: the modules are stopping", name, seconds());
      return false;
    }
    if (Clock::now() >= deadline) {
      ZORB_LOG(4, "[MODULE] Reload module %s goes on after %ld s: %d deliveries inside it did not leave (event "
               "codes %s)", name, seconds(), inside, HeldCodes(module, earlier).c_str());
      return true;
    }
    if (!told) {
      // The loaded copy goes on serving; the lock stays free meanwhile. Its
      // threads waiting for room in the agent's queue go on at once, as they
      // would at its stop, rather than hold this wait.
      ZORB_LOG(4, "[MODULE] Reload module %s waits for the %d deliveries inside it to leave (event codes %s)",
               name, inside, HeldCodes(module, earlier).c_str());
      zorb_event_end_waits_of(module->module_id, 1);
      told = true;
      next_notice = Clock::now() + std::chrono::milliseconds(m_reloadWaitNoticeMs.load());
    } else if (Clock::now() >= next_notice) {
      ZORB_LOG(4, "[MODULE] Reload module %s still waits after %ld s for the %d deliveries inside it to leave "
               "(event codes %s)", name, seconds(), inside, HeldCodes(module, earlier).c_str());
      next_notice = Clock::now() + std::chrono::milliseconds(m_reloadWaitNoticeMs.load());
    }
    g_usleep(kReloadPollUs);
  }
  if (told)
    ZORB_LOG(4, "[MODULE] Reload module %s goes on after %ld s: the deliveries it waited for have left", name,
             seconds());
  return !m_stopping.load();
}

bool ModuleMgr::IsModuleStarted(uint32_t moduleID) {
  // Lock-free like HandleEvent: a module's event handler asks this, and the
  // manager lock may be held by a thread that waits for that very delivery.
  auto it = m_moduleMap.find(moduleID);
  return it != m_moduleMap.end() && it->second != nullptr && it->second->started.load();
}

bool ModuleMgr::ActiveModulesReady() {
  // Lock-free for the same reason as IsModuleStarted: asked from handlers.
  std::vector<uint32_t> active = ActiveModuleIDs({});
  bool ready = true;
  for (auto& [id, module] : m_moduleMap) {
    if (!Contains(active, id) || module == nullptr || module->started.load()) continue;
    ZORB_LOG(5, "[MODULE] module %s not ready", module->library_path.c_str());
    ready = false;
  }
  return ready;
}

bool ModuleMgr::LockUnlessStopping(int deadline_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    if (m_stopping.load()) return false;
    if (pthread_mutex_trylock(m_lock.Native()) == 0) break;
    if (deadline_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    g_usleep(1000);
  }
  if (!m_stopping.load()) return true;
  m_lock.Unlock();
  return false;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> features) {
  const int lock_wait_ms = m_featureLockWaitMs.load();
  if (!LockUnlessStopping(lock_wait_ms)) {
    if (m_stopping.load())
      ZORB_LOG(4, "[MODULE] Active features not applied: the modules are stopping");
    else
      ZORB_LOG(3, "[MODULE] Active features not applied: the modules are being changed for %d ms", lock_wait_ms);
    return false;
  }
  AdoptedLock guard(&m_lock);
  std::vector<uint32_t> active;
  FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, active);
  std::string names, ids;
  for (const std::string& f : features) names += f + " ";
  for (uint32_t id : active) {
    char text[16];
    snprintf(text, sizeof text, "0x%.08x ", id);
    ids += text;
  }
  ZORB_LOG(7, "Active features: %s", names.c_str());
  ZORB_LOG(7, "Enable modules: %s", ids.c_str());

  for (auto it = m_moduleMap.rbegin(); it != m_moduleMap.rend(); ++it) {
    _zorb_module* module = it->second;
    if (module == nullptr || module->handle == nullptr || Contains(active, it->first)) continue;
    ZORB_LOG(5, "[MODULE] Unload module %s due to feature is off", module->library_path.c_str());
    UnloadModule(module);
  }
  bool started = false;
  for (auto& [id, module] : m_moduleMap) {
    if (module == nullptr || !Contains(active, id) || module->started.load()) continue;
    ZORB_LOG(5, "[MODULE] Load and start module %s due to feature is on",
             module->library_path.c_str());
    if (module->handle != nullptr && !UnloadModule(module)) continue;
    if (LoadModule(module) && StartModule(module)) started = true;
  }
  WriteModuleDumpFile();
  // Only for what this change started: a pass applies the features again,
  // and asking from there while an earlier start awaits its pass would
  // chain pass after pass.
  if (started) AskConfigurationPass();
  return true;
}

bool ModuleMgr::WriteModuleDumpFile() {
  if (m_dumpDisowned.load()) return true;
  FILE* file = zorb_fopen_write(ModuleDumpFile, false, 0644);
  if (file == nullptr) {
    ZORB_LOG(3, "[MODULE] Can not write %s", ModuleDumpFile);
    return false;
  }
  for (auto& [id, module] : m_moduleMap) {
    bool started = module != nullptr && module->started.load();
    fprintf(file, "[%s] MID=0x%.08x\n", started ? "STARTED" : "STOPPED", id);
  }
  fclose(file);
  return true;
}

void ModuleMgr::CleanUpModuleInstanceMap() {
  ReleaseAllModules();
  ScopeLock guard(&m_lock);
  for (auto& [id, module] : m_moduleMap) delete module;
  m_moduleMap.clear();
  ScopeLock settings(&m_configLock);
  m_configIniMap.clear();
}
