// Server URLs of the handler: http(s)://host[:port][/path][?...].
#pragma once

#include <stdint.h>

#include <string>

struct NubraUrl {
  bool tls = false;
  std::string host;  // without brackets
  uint32_t port = 0;
  std::string path;  // begins and ends with "/"; the query part is dropped
};

// False for another scheme, an empty or malformed host or a port outside
// 1..65535.
bool NubraParseUrl(const std::string& text, NubraUrl& out);
