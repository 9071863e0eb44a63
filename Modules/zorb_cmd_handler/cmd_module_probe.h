// Whether another module is running, asked of the module manager.
#pragma once

#include <stdint.h>

namespace cmd {

// True when the module manager has started the module with this id.
bool IsModuleRunning(uint32_t module_id);

}  // namespace cmd
