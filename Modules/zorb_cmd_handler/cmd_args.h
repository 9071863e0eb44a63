// The module's argument string.
#pragma once

#include <stdint.h>

namespace cmd {

// Parses "key=value,key=value": at most the first 511 characters, items split
// at "," (empty items skipped), each split at its first "=" into key and
// value; parsing stops at the first item that lacks either. Only
// custom_ipc_conn_timeout (decimal, unsigned) is known; other keys are
// skipped. Returns its value, 0 when absent.
uint32_t ParseCustomIpcConnTimeout(const char* arguments);

}  // namespace cmd
