#include "cmd_module_probe.h"

#include "zorb_module_mgr.h"

namespace cmd {

bool IsModuleRunning(uint32_t module_id) { return ModuleMgr::GetInstance()->IsModuleStarted(module_id); }

}  // namespace cmd
