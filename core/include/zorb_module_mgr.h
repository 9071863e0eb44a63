// ModuleMgr: loads, starts, stops, reloads and unloads the daemon's modules
// (zorb_module.h), keeps their argument-string settings, routes every event to
// its destination module and writes "modules.dmp".
//
// Which modules exist (id, library path, argument string) and which are
// active come from FeatureMgr (zorb_feature.h); Init must run after the
// mapping is loaded.
//
// Locks:
// - the manager lock serialises every lifecycle operation (Init,
//   InitAllModules, StartAllModules, StopAllModules after the disable-hook
//   event, ReleaseAllModules, ReloadModule, ReactToActiveFeatures,
//   CleanUpModuleInstanceMap). Module operations run under it, so they must
//   not call these. An event handler may call ReactToActiveFeatures or
//   ReloadModule, but then it waits for the deliveries in flight into the
//   modules it unloads: those must not wait for the manager lock in turn.
// - the settings map has a lock of its own, so GetConfigIni may be called
//   from any module operation, module_id and init included.
// - HandleEvent, IsModuleStarted and ActiveModulesReady take no lock (event
//   handlers ask the latter two): the map's shape changes only in Init and
//   CleanUpModuleInstanceMap, which run while no event flows; the started
//   flags are atomic.
//
// Deliveries in flight: HandleEvent counts each call into a module's
// receive_event, and the thread remembers which modules it is inside.
// Unloading a module (ReleaseAllModules, ReloadModule, ReactToActiveFeatures,
// process exit) waits until no other thread is inside it before destroy and
// dlclose, so a delivery never runs on a destroyed instance or unmapped code;
// a thread the hung-call watch gave up is not waited for, and the instance
// and code it is in are kept instead (never freed).
// A module that the calling thread itself is inside is not unloaded at all
// (its own handler would return into a closed library).
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zorb_event.h"
#include "zorb_feature.h"
#include "zorb_lock.h"
#include "zorb_module.h"

// The manager's record of one module. Loaded: handle and ops set. Started:
// started set.
struct _zorb_module {
  uint32_t module_id = 0;
  std::string library_path;
  std::string arguments;
  // Atomic: a delivery kept inside a copy (one a reload or an unload went
  // on without) read them as it entered, while the unload clears them and the
  // next load sets them.
  std::atomic<void*> instance{nullptr};
  void* handle = nullptr;
  std::atomic<zorb_module_operations*> ops{nullptr};
  std::atomic<bool> started{false};
  std::atomic<int> in_flight{0};  // threads inside receive_event
  // The same threads by the reload round they entered in (round & 1): a
  // reload waits, without the manager lock, only for those that were inside
  // when it was asked, never for the ones that keep coming after it.
  // Two slots and an unlocked count are enough only because the unload that
  // follows that wait drains in_flight to zero under the manager lock: a
  // delivery that read the round just before the reload raised it is caught
  // there, and no slot still holds a delivery when its round comes again.
  std::atomic<unsigned> round{0};
  std::atomic<int> in_flight_of_round[2] = {0, 0};
  // The event codes of up to kHeldCodeSlots of those deliveries, so a reload
  // that waits can name what holds it: ((round & 1) + 1) << 32 | code; 0 is
  // a free slot. A delivery that finds no free slot is counted but unnamed.
  // Also what tells a delivery held for good: the hung-call watch's mark of
  // the thread in the same slot (ZorbHungJob::ThreadMark), so a reload or an
  // unload never waits for a thread the watch has given up.
  static constexpr int kHeldCodeSlots = 32;
  std::atomic<uint64_t> held_codes[kHeldCodeSlots] = {};
  std::atomic<const std::atomic<int>*> held_marks[kHeldCodeSlots] = {};
  // A reload in progress: new deliveries wait at the door until the new
  // copy serves (or the reload ends otherwise); the deliveries inside were
  // asked to leave (notify_stop told, zorb_module_reload_asked answers 1).
  std::atomic<bool> door_closed{false};
  std::atomic<bool> leave_asked{false};
  // Started while a configuration owner serves: deliveries other than the
  // configuration's wait at the door until a configuration pass begun after
  // configured_after (a pass ticket) has ended, or until the steady-clock
  // deadline (ms) has passed.
  std::atomic<bool> awaits_configuration{false};
  std::atomic<uint64_t> configured_after{0};
  std::atomic<int64_t> configuration_deadline_ms{0};
  // Until when (steady-clock ms) its last stop and the unload after it wait
  // for the threads inside it (0: not stopped since its load).
  std::atomic<int64_t> stop_deadline_ms{0};
};

class ModuleMgr {
 public:
  // "modules.dmp", relative to the working directory.
  static const char* const ModuleDumpFile;

  // The single instance, built on first use. At process exit every module is
  // unloaded (after its deliveries in flight end); the instance itself stays,
  // so pool threads that still route events find an empty, safe manager.
  static ModuleMgr* GetInstance();
  // Leaves every module as it is at process exit: for a process that ends
  // after a failed start-up, whose modules' destroy may wait on delivery
  // that is still paused.
  static void KeepModulesAtExit();
  virtual ~ModuleMgr();
  ModuleMgr(const ModuleMgr&) = delete;
  ModuleMgr& operator=(const ModuleMgr&) = delete;

  // Builds one record per module of the mapping and parses the settings. A
  // later id replaces the record of an earlier one. False when a record
  // cannot be allocated.
  bool Init();
  // Loads every active module in ascending id order; false at the first
  // failure (higher ids stay unloaded).
  bool InitAllModules();
  // Starts every active module in ascending id order; false at the first
  // failure, without writing the dump; on success writes ModuleDumpFile.
  // Asks the configuration's owner for a pass (SetConfigurationOwner) unless
  // the caller applies one itself once they are started (the daemon's start).
  bool StartAllModules(bool ask_configuration = true);
  // Sends the disable-hook event to the dispatcher, then notifies and stops
  // every started module in descending id order and writes the dump.
  void StopAllModules();
  // Unloads every loaded module in descending id order.
  void ReleaseAllModules();
  // Unloads, loads and starts one module (active or not). False for an
  // unknown id or when load or start fails. The dump is not rewritten.
  // Nothing (false) once the modules are stopping, as ReactToActiveFeatures.
  // It first waits, without the manager lock, until the deliveries that were
  // inside the module when it was asked have left, those the hung-call watch
  // has given up excepted, at most LeaveBoundMs: meanwhile the loaded copy
  // goes on serving and the lock stays free for feature changes. Then it closes the module's door
  // (new deliveries wait there), asks the deliveries still inside to leave
  // (a module answers ZORB_MODULE_LEFT_BY_RELOAD for one it left) and waits
  // for them at most the hung-call bound plus kReloadLeaveSlackMs, still
  // without the lock; only then, under the lock, it stops, unloads, loads
  // and starts the module and opens the door: the waiting deliveries, and
  // those that left, are delivered to the new copy once it holds its
  // configuration (SetConfigurationOwner). The waits end when the modules
  // begin stopping.
  bool ReloadModule(uint32_t moduleID);
  static constexpr int kReloadLeaveSlackMs = 5000;
  // From now on reloads and changes asked from handlers give up, also those
  // already waiting: the modules are about to stop. StopAllModules does the
  // same; a process that must end a waiting reload first calls this.
  // The modules' stop waits for the threads still inside them (a stop that
  // drains its work, the unloads after it) at most wait_ms from now, all
  // waits together, so a thread the kernel holds in a file system no
  // hung-call job watches (a provider's on-access scan) keeps no stop past
  // it: what is still inside then stays with the instance it is in, kept
  // and its code mapped. Without a bound here, StopAllModules sets
  // LeaveBoundMs from its own start.
  void BeginStopping(int64_t wait_ms = -1);
  // The ms left until module's last stop ends its waits for the threads
  // inside it (0 once past); LeaveBoundMs for a module not stopped since
  // its load. Never past the process's stop bound once that stop began,
  // also for a stop begun before it (a feature turned off).
  static int StopWaitLeftMs(const _zorb_module* module);
  // The module's started flag; false for an unknown id.
  bool IsModuleStarted(uint32_t moduleID);
  // The record of moduleID, or NULL; lock-free like HandleEvent.
  _zorb_module* FindModule(uint32_t moduleID) {
    auto it = m_moduleMap.find(moduleID);
    return it == m_moduleMap.end() ? nullptr : it->second;
  }
  // True when every active module is started; logs each that is not.
  bool ActiveModulesReady();
  // Unloads loaded modules that the features leave inactive (descending id),
  // then (re)loads and starts active modules that are not started (ascending
  // id), and writes the dump. Failures are logged; returns true. Once the
  // modules are stopping (from StopAllModules until InitAllModules or
  // StartAllModules) it does nothing and returns false, also when it was
  // waiting for the manager lock then: the stop and the unloads after it
  // hold that lock while they wait for this very delivery. Also false,
  // changing nothing, when the lock stays taken for kFeatureLockWaitMs (a
  // reload or another change holds it): the caller answers a failure rather
  // than nothing.
  bool ReactToActiveFeatures(std::vector<std::string> features);
  static constexpr int kFeatureLockWaitMs = 10000;
  // How often a reload that waits for deliveries logs that it still waits.
  static constexpr int kReloadWaitNoticeMs = 30000;
  // Tests shorten these three; a value below 0 restores the default.
  void SetFeatureLockWaitMs(int ms) { m_featureLockWaitMs.store(ms < 0 ? kFeatureLockWaitMs : ms); }
  void SetReloadWaitNoticeMs(int ms) { m_reloadWaitNoticeMs.store(ms < 0 ? kReloadWaitNoticeMs : ms); }
  void SetReloadLeaveSlackMs(int ms) { m_reloadLeaveSlackMs.store(ms < 0 ? kReloadLeaveSlackMs : ms); }

  // The configuration in force belongs to one module, its owner, which
  // applies it in passes (ConfigurationPass) and starts one when it receives
  // pass_code. While the owner is started, a module started after it
  // (StartAllModules, ReloadModule, ReactToActiveFeatures) takes
  // deliveries only once a pass begun after its start has ended, at most
  // LeaveBoundMs after its start: until then its door admits only the
  // threads applying configuration (ConfigurationPass, Configuring). A
  // reload and a feature change that started a module ask the owner for that
  // pass (pass_code, sent asynchronously), once; one that started nothing
  // asks none (a pass applies the features of the configuration it applies:
  // asking again from there would chain pass after pass while a module
  // awaits); the daemon's start sends its own. Lock-free: called from the
  // owner's start and stop.
  void SetConfigurationOwner(uint32_t module_id, uint32_t pass_code);
  // Clears the owner when it is module_id.
  void ClearConfigurationOwner(uint32_t module_id);
  // Marks the calling thread, while alive, as applying configuration: its
  // deliveries pass the doors of modules awaiting it (and the sends made
  // inside those deliveries, on the same thread).
  class Configuring {
   public:
    Configuring();
    ~Configuring();
    Configuring(const Configuring&) = delete;
    Configuring& operator=(const Configuring&) = delete;
  };
  // One pass of the owner over the configuration in force: marks the
  // thread as Configuring does and, at its end, lets serve every module
  // awaiting configuration that was started before the pass began.
  class ConfigurationPass {
   public:
    ConfigurationPass();
    ~ConfigurationPass();
    ConfigurationPass(const ConfigurationPass&) = delete;
    ConfigurationPass& operator=(const ConfigurationPass&) = delete;

   private:
    Configuring mark_;
    uint64_t ticket_;
  };
  // Routes one event: -1 for an id without a module; 0 without a call when
  // the module is not started; else what receive_event returns.
  int HandleEvent(_zorb_event* event, void** out_result, unsigned long* out_size);

  // Settings of one module (section = its library path). True and the value
  // when the key is held.
  bool GetConfigIni(const std::string& section, const std::string& key, std::string& value) const;
  // Parses every module's argument string: at most its first 511 characters,
  // items separated by "," (empty items skipped), each "key=value" (runs of
  // "=" count as one, leading ones skipped, further pieces ignored); parsing
  // of a module's string ends at the first item lacking key or value.
  bool ParseConfigIni();
  // Stores one setting when all three strings are non-empty (replacing the
  // key's earlier value); false otherwise.
  bool UpdateConfigIniMap(const std::string& section, const std::string& key,
                          const std::string& value);

  // Single-module steps; the caller holds the manager lock.
  bool LoadModule(_zorb_module* module);
  bool UnloadModule(_zorb_module* module);
  bool StartModule(_zorb_module* module);
  bool StopModule(_zorb_module* module);
  bool NotifyStopModule(_zorb_module* module);
  // A new record for info, not loaded; NULL when it cannot be allocated.
  _zorb_module* CreateModuleInstance(const ZORBModuleInfo_t& info);
  void SendDisableHookEvent();
  // Writes one line per record, ascending id: "[STARTED|STOPPED] MID=0x%.08x".
  // Never through a link planted under the name; nothing (and true) once
  // the dump is disowned.
  bool WriteModuleDumpFile();
  // From now on the dump file belongs to another daemon: a worker orphaned
  // by its watchdog must not write over its successor's dump.
  void DisownModuleDumpFile() { m_dumpDisowned = true; }
  // Unloads every module, then deletes every record. Only while no event
  // flows.
  void CleanUpModuleInstanceMap();

 private:
  ModuleMgr() = default;
  static void ReleaseAtExit();
  std::vector<uint32_t> ActiveModuleIDs(std::vector<std::string> features);
  // Takes the manager lock for a change asked from an event handler; false,
  // without the lock, as soon as the modules are stopping, or once
  // deadline_ms have passed (a negative deadline waits until either).
  bool LockUnlessStopping(int deadline_ms = -1);
  // Waits, without the lock, until the deliveries inside module when it was
  // called have left; false when the modules began stopping meanwhile.
  bool WaitForEarlierDeliveries(_zorb_module* module);
  // Waits until no thread but the caller's own `own` deliveries and those
  // the hung-call watch has given up is inside module, at most `bound_ms`,
  // at most until the process's stop bound once the modules are stopping
  // and, when `stoppable`, until they begin stopping. The number still
  // inside that are not given up (0: drained).
  int WaitForDeliveries(_zorb_module* module, int own, int bound_ms, bool stoppable);
  // The steady-clock ms at which the process's stop ends every wait for
  // threads inside the modules; 0 while the modules are not stopping (or
  // their stop has no bound yet).
  int64_t ProcessStopDeadlineMs() const;
  // A delivery's wait at a reload's closed door; false when the modules
  // began stopping or the door stayed closed past its bound.
  bool WaitAtDoor(_zorb_module* module);
  // The reload's steps once the earlier deliveries have left.
  bool ReplaceModule(_zorb_module* module);
  // How long an unload or a reload waits for deliveries to leave, and a
  // module started for its configuration: the hung-call bound plus
  // kReloadLeaveSlackMs.
  int LeaveBoundMs() const;
  // Under the lock, before module's start: from here it awaits its
  // configuration when an owner other than itself serves.
  void BeginAwaitingConfiguration(_zorb_module* module);
  // Asks the owner for a configuration pass when a module awaits one.
  void AskConfigurationPass();
  // A delivery outside module must wait at its door: closed, or awaiting its
  // configuration while the calling thread does not apply it.
  static bool MustWaitAtDoor(const _zorb_module* module);
  // Lets serve the modules started before pass `ticket` began.
  void EndConfigurationPass(uint64_t ticket);
  // Runs step on each active module in ascending id order under the lock;
  // false at the first failure; writes the dump at the end when asked.
  bool ForEachActiveModule(bool (ModuleMgr::*step)(_zorb_module*), bool dump);

  std::map<uint32_t, _zorb_module*> m_moduleMap;
  std::map<std::string, std::map<std::string, std::string>> m_configIniMap;
  LockMutex m_lock;
  mutable LockMutex m_configLock;
  std::atomic<bool> m_dumpDisowned{false};
  // Instances an unload kept for threads still inside them; never freed.
  std::vector<void*> m_keptInstances;
  // From StopAllModules until the next InitAllModules or StartAllModules.
  std::atomic<bool> m_stopping{false};
  // Where the modules' stop ends its waits for threads inside them
  // (steady-clock ms; 0: not set), with m_stopping.
  std::atomic<int64_t> m_stopDeadlineMs{0};
  // Serialises the waits of reloads (WaitForEarlierDeliveries).
  std::mutex m_reloadOrder;
  std::atomic<int> m_featureLockWaitMs{kFeatureLockWaitMs};
  std::atomic<int> m_reloadWaitNoticeMs{kReloadWaitNoticeMs};
  std::atomic<int> m_reloadLeaveSlackMs{kReloadLeaveSlackMs};
  // The configuration's owner (0: none), its pass code, and the last pass
  // ticket given out.
  std::atomic<uint32_t> m_configOwner{0};
  std::atomic<uint32_t> m_configPassCode{0};
  std::atomic<uint64_t> m_configTickets{0};
};
