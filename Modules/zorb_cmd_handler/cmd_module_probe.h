// Whether another module is running, asked of the module manager.
#pragma once

#include <stdint.h>

namespace cmd {

// True when the module manager has started the module with this id.
bool IsModuleRunning(uint32_t module_id);

// Lets a test answer IsModuleRunning for modules it plays in-process; NULL
// gives the question back to the module manager.
using ModuleRunningProbe = bool (*)(uint32_t module_id);
void SetModuleRunningProbe(ModuleRunningProbe probe);

}  // namespace cmd
