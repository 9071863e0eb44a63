// The global configuration ("AmGlobalConfig") turned into the record the
// modules take (zorb_global_config), with the suspicious-object list files
// and the scan-result cache sizes on the way.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "am_global_config.h"
#include "zorb_config_records.h"

namespace cmd {

// The custom_ipc_conn_timeout module argument; 0 when not given. When set it
// wins over the configuration's timeoutWoxamCommandChannel.
extern uint32_t custom_ipc_conn_timeout;

// A new record for config (secrets already plain), or NULL (logged). Writes
// WardlynListCDF.dat / WardlynListUDF.dat in the working directory, sizes the
// scan-result caches and sets the request-thread time-out. changed becomes 1
// when a list file was replaced or removed; it is never cleared.
zorb_global_config* convert_global_config(const WoxaPluginAm::CAmGlobalConfig& config, int from_agent,
                                          int& changed);

// Appends the name of every feature whose state is 1, in list order; true.
bool get_active_features(const WoxaCore::CFeatures& features, std::vector<std::string>& out);

// Splits a comma-separated server list into the record's count and
// NULL-terminated array (a trailing comma adds no server, an empty text none).
// 0, or -1 when memory is short.
int parse_nubra_servers(zorb_global_config* record, const char* text);

// The CPU label of the last converted global configuration ("UL" before any
// and when the attribute is absent).
std::string CpuLabel();

}  // namespace cmd
