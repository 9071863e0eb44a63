#include "nubra_url.h"

#include <strings.h>

bool NubraParseUrl(const std::string& text, NubraUrl& out) {
  out = NubraUrl{};
  size_t pos;
  if (text.size() >= 8 && strncasecmp(text.c_str(), "https://", 8) == 0) {
    out.tls = true;
    out.port = 443;
    pos = 8;
  } else if (text.size() >= 7 && strncasecmp(text.c_str(), "http://", 7) == 0) {
    out.port = 80;
    pos = 7;
  } else {
    return false;
  }
  const size_t end = text.find_first_of("/?#", pos);
  const std::string authority = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    // close == 1 is "[]", an empty host.
    if (close == std::string::npos || close == 1) return false;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_text = authority.substr(close + 2);
      if (port_text.empty()) return false;
    }
  } else {
    // Unbracketed, the host ends at the first colon, so "a:1:2" leaves port text "1:2", which the
    // digit check below refuses.
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (out.host.empty() || out.host.find_first_of(" \t\r\n@") != std::string::npos) return false;
  if (!port_text.empty()) {
    // Five digits at most keep stoul from overflowing; "00080" still reads as 80.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
    out.port = static_cast<uint32_t>(std::stoul(port_text));
    if (out.port == 0 || out.port > 65535) return false;
  }
  out.path.assign(1, '/');  // (a char, not a literal: g++ 12 warns falsely on the literal)
  if (end != std::string::npos && text[end] == '/') {
    const size_t stop = text.find_first_of("?#", end);
    out.path = text.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
    if (out.path.find_first_of(" \t\r\n") != std::string::npos) return false;
    if (out.path.back() != '/') out.path += '/';
  }
  return true;
}
