/*
 * Answers whether a module is running, from a probe a test installed when one is set, otherwise
 * from the module manager.
 */
#include "cmd_module_probe.h"

#include <atomic>

#include "zorb_module_mgr.h"

namespace cmd {

namespace {
std::atomic<ModuleRunningProbe> probe_override{nullptr};
}

bool IsModuleRunning(uint32_t module_id) {
  if (ModuleRunningProbe probe = probe_override.load()) return probe(module_id);
  return ModuleMgr::GetInstance()->IsModuleStarted(module_id);
}

void SetModuleRunningProbe(ModuleRunningProbe probe) { probe_override.store(probe); }

}  // namespace cmd
