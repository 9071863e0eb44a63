/*
 * Splits the argument text with string views and fills only the two known fields; a field that is
 * absent stays 0.
 */
#include "cmd_args.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

namespace cmd {

ModuleArguments ParseModuleArguments(const char* arguments) {
  ModuleArguments parsed;
  if (arguments == nullptr) return parsed;
  // strnlen bounds the scan, so a longer text, or one without a terminator, is read only up to 511
  // bytes.
  std::string_view rest(arguments, strnlen(arguments, 511));
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // A missing key or an empty value ends the parse, and the fields set before it keep their
    // values.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) break;
    const std::string_view key = item.substr(0, eq);
    uint32_t* value = key == "custom_ipc_conn_timeout" ? &parsed.custom_ipc_conn_timeout
                      : key == "event_deadline_seconds" ? &parsed.event_deadline_seconds
                                                        : nullptr;
    if (value == nullptr) continue;
    std::string text(item.substr(eq + 1));
    *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
  }
  return parsed;
}

}  // namespace cmd
