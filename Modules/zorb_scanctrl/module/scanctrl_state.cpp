// Module-wide lock and stop flag, shared by every unit of the module.
#include "scanctrl_internal.h"

std::mutex sctrl_mutex;
std::condition_variable sctrl_cond;
int32_t sctrl_is_going_to_stop = 0;
int32_t sctrl_reload_leave = 0;
