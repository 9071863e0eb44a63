// The module's argument string.
#pragma once

#include <stdint.h>

// Module arguments: settings of a process-information table that this
// module does not hold; parsed, checked and logged only.
struct MetaInvArguments {
  uint32_t procinfo_table_enable = 1;
  uint32_t procinfo_table_capacity = 20000;
  char procfs_path[1024] = "/proc";
  uint32_t debug = 0;
  uint32_t procinfo_table_hash_size_power = 12;
  uint32_t procinfo_table_terminate_cache_size = 1024;
};

// Parses "key=value,..." (at most 512 characters) into args; stops at the
// first item without a key or a value.
void parse_arg(const char* arguments, MetaInvArguments& args);
