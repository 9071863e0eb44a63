/*
 * Turns the module's comma-separated key=value string into MetaInvArguments, leaving the defaults
 * for keys that are not given, unknown or rejected, then logs every setting. The logging also runs
 * after an early stop, but not when the string is null.
 */
#include "metainv_arguments.h"

#include <stdlib.h>
#include <string.h>

#include "zorb_log.h"

namespace {

// Longer strings are cut at 512 characters, so their last item may arrive shortened.
constexpr size_t kMaxArguments = 512;

}  // namespace

void parse_arg(const char* arguments, MetaInvArguments& args) {
  if (arguments == nullptr) return;
  char buffer[kMaxArguments + 1];
  strncpy(buffer, arguments, kMaxArguments);
  buffer[kMaxArguments] = '\0';
  const struct {
    const char* key;
    uint32_t* value;
  } numbers[] = {{"procinfo_table_enable", &args.procinfo_table_enable},
                 {"procinfo_table_capacity", &args.procinfo_table_capacity},
                 {"debug", &args.debug},
                 {"procinfo_table_terminate_cache_size", &args.procinfo_table_terminate_cache_size}};
  char* save = nullptr;
  for (char* item = strtok_r(buffer, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
    char* equals = strchr(item, '=');
    // A bare word, "=x" or "k=" ends parsing, and the items after it keep their values:
    // "debug=1,foo,procinfo_table_capacity=5" leaves the capacity at 20000.
    if (equals == nullptr || equals == item || equals[1] == '\0') break;
    *equals = '\0';
    const char* key = item;
    const char* value = equals + 1;
    // Numbers go through strtoul in base 10 without checks, so "abc" becomes 0 and a repeated key
    // keeps its last value.
    for (const auto& n : numbers)
      if (strcmp(key, n.key) == 0) *n.value = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    if (strcmp(key, "procfs_path") == 0) {
      strncpy(args.procfs_path, value, sizeof args.procfs_path - 1);
      args.procfs_path[sizeof args.procfs_path - 1] = '\0';
    } else if (strcmp(key, "procinfo_table_hash_size_power") == 0) {
      const unsigned long power = strtoul(value, nullptr, 10);
      // Values outside 1..15 keep the current power, which is 12 by default; this includes "-1",
      // which strtoul turns into a huge number.
      if (power >= 1 && power <= 15)
        args.procinfo_table_hash_size_power = static_cast<uint32_t>(power);
      else
        ZORB_LOG(4, "Invalid procinfo_table_hash_size_power %d, must be between %d-%d, keeping default %d",
                 static_cast<int>(power), 1, 15, static_cast<int>(args.procinfo_table_hash_size_power));
    }
  }
  ZORB_LOG(5, "procinfo_table_enable=%d", args.procinfo_table_enable);
  ZORB_LOG(5, "procinfo_table_capacity=%d", args.procinfo_table_capacity);
  ZORB_LOG(5, "procfs_path=%s", args.procfs_path);
  ZORB_LOG(5, "process_info_table_debug=%d", args.debug);
  ZORB_LOG(5, "procinfo_table_hash_size_power=%d (actual_size=%d)", args.procinfo_table_hash_size_power,
           1 << args.procinfo_table_hash_size_power);
  ZORB_LOG(5, "procinfo_table_terminate_cache_size=%d", args.procinfo_table_terminate_cache_size);
}
