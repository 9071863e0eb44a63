#include "cmd_args.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

namespace cmd {

uint32_t ParseCustomIpcConnTimeout(const char* arguments) {
  if (arguments == nullptr) return 0;
  std::string_view rest(arguments, strnlen(arguments, 511));
  uint32_t timeout = 0;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) break;
    if (item.substr(0, eq) != "custom_ipc_conn_timeout") continue;
    std::string value(item.substr(eq + 1));
    timeout = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
  }
  return timeout;
}

}  // namespace cmd
