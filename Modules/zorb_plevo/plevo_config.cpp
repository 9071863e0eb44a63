/*
 * Builds the Plevo engine settings from built-in defaults or from the daemon's zorb_global_config,
 * and turns the server text into host, port and rating protocol. SplitServerHost holds the
 * endpoint rules, and ConvertServerHostString applies them to server. UpdateConfig builds a fresh
 * PlevoConfig from the global record and compares it with operator==. It copies the record in only
 * when it differs and records the outcome in changed.
 */
#include "plevo_config.h"

#include "plevo_log.h"
#include "zorb_decimal.h"

namespace {

std::string Text(const char* s) { return s ? s : ""; }

// Indexes 0 to 2 go through the table; any other value, negative ones included, gives 0.
int32_t MapProxyType(int32_t type) {
  static const int32_t kTable[] = {1, 2, 3};  // daemon type -> engine type
  return type >= 0 && type < 3 ? kTable[type] : 0;
}

int ParsePort(const std::string& text) {
  if (text.empty()) return 443;  // "host:" names no port: the default one
  uint64_t v = 0;
  // A text that zorb_read_decimal rejects, including one above the 65535 limit passed here, gives
  // port 0 rather than failing the split.
  return zorb_read_decimal(text, 65535, &v) ? static_cast<int>(v) : 0;
}

}  // namespace

// Starts from host = server and port 443, so early returns keep those values unless the code
// changes them. Examples: "h" gives h and 443, "h:8080" gives h and 8080, and "[::1]:80" gives
// host "[::1]" with brackets kept and port 80.
bool SplitServerHost(const std::string& server, std::string& host, int& port) {
  host = server;
  port = 443;
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    // A missing closing bracket, or "[]" with nothing inside, is refused while host still equals
    // server.
    if (close == std::string::npos || close == 1) return false;
    host = server.substr(0, close + 1);
    if (close + 1 == server.size()) return true;
    if (server[close + 1] != ':') {
      // Text after "]" that is not ":" is refused, and host is reset because it was already
      // narrowed.
      host = server;
      return false;
    }
    port = ParsePort(server.substr(close + 2));
    return true;
  }
  const size_t colon = server.find(':');
  if (colon == std::string::npos) return true;
  if (server.find(':', colon + 1) != std::string::npos) return false;  // a bare IPv6 address
  host = server.substr(0, colon);
  port = ParsePort(server.substr(colon + 1));
  return true;
}

PlevoConfig::PlevoConfig() { SetDefaultConfig(); }

PlevoConfig::PlevoConfig(const PlevoConfig& other) : BaseEngineConfig(other) {
  host_guid = other.host_guid;
  rs_timeout = other.rs_timeout;
  rs_conn_timeout = other.rs_conn_timeout;
  auth_token = other.auth_token;
  cache_size = other.cache_size;
  rating_type = other.rating_type;
  rating_protocol = other.rating_protocol;
  tenant_id = other.tenant_id;
  clp_id = other.clp_id;
}

// A field keeps its default whenever its pointer in the record is null or its text is empty. Proxy
// port is taken only with a non-empty host, and user and password only with auth_enabled.
PlevoConfig::PlevoConfig(const zorb_global_config* config) {
  SetDefaultConfig();
  if (config == nullptr) return;
  const zorb_proxy_config& proxy = config->plevo_proxy;
  use_proxy = proxy.enabled != 0;
  proxy_type = MapProxyType(proxy.proxy_type);
  if (proxy.host != nullptr && proxy.host[0] != '\0') proxy_port = static_cast<int32_t>(proxy.port);
  if (config->plevo_server != nullptr && config->plevo_server[0] != '\0') server = config->plevo_server;
  if (proxy.host != nullptr && proxy.host[0] != '\0') proxy_host = proxy.host;
  if (proxy.auth_enabled && proxy.user != nullptr && proxy.user[0] != '\0') proxy_user = proxy.user;
  if (proxy.auth_enabled && proxy.password != nullptr && proxy.password[0] != '\0') proxy_password = proxy.password;
  if (config->host_guid != nullptr && config->host_guid[0] != '\0') host_guid = config->host_guid;
  // backend is built after server and the proxy fields are final. For example, server "s" with
  // proxy host "p" and port 8080 gives "s via proxy p port 8080".
  backend = server;
  if (use_proxy) backend += " via proxy " + proxy_host + " port " + std::to_string(proxy_port);
  if (config->tenant_guid != nullptr && config->tenant_guid[0] != '\0') tenant_id = Text(config->tenant_guid);
  if (config->company_id != nullptr && config->company_id[0] != '\0') clp_id = Text(config->company_id);
}

// tenant_id, clp_id and changed are not touched here.
bool PlevoConfig::SetDefaultConfig() {
  use_proxy = false;
  proxy_type = 0;
  proxy_port = 0;
  server = kDefaultServer;
  proxy_host.clear();
  proxy_user.clear();
  proxy_password.clear();
  backend = server;
  host_guid.clear();
  rs_timeout = 3;
  rs_conn_timeout = 3;
  auth_token = kDefaultToken;
  cache_size = 0x100000;
  rating_type = 10;
  rating_protocol = 4;
  return true;
}

// Always returns true. operator== and operator= cover only some fields, so differences in
// timeouts, token, cache size or rating fields do not set changed and are not copied in.
bool PlevoConfig::UpdateConfig(const void* global_config) {
  PlevoConfig incoming(static_cast<const zorb_global_config*>(global_config));
  incoming.DumpConfig();
  if (incoming == *this) {
    changed = false;
  } else {
    *this = incoming;
    changed = true;
  }
  return true;
}

bool PlevoConfig::operator==(const PlevoConfig& o) const {
  return use_proxy == o.use_proxy && proxy_type == o.proxy_type && proxy_port == o.proxy_port &&
         server == o.server && proxy_host == o.proxy_host && proxy_user == o.proxy_user &&
         proxy_password == o.proxy_password && backend == o.backend && host_guid == o.host_guid &&
         tenant_id == o.tenant_id && clp_id == o.clp_id;
}

PlevoConfig& PlevoConfig::operator=(const PlevoConfig& o) {
  use_proxy = o.use_proxy;
  proxy_type = o.proxy_type;
  proxy_port = o.proxy_port;
  server = o.server;
  proxy_host = o.proxy_host;
  proxy_user = o.proxy_user;
  proxy_password = o.proxy_password;
  backend = o.backend;
  host_guid = o.host_guid;
  tenant_id = o.tenant_id;
  clp_id = o.clp_id;
  return *this;
}

// rating_protocol is set even when the split is refused; port 443 gives 4, and any other port, 0
// included, gives 1.
bool PlevoConfig::ConvertServerHostString(std::string& host, int& port) {
  const bool ok = SplitServerHost(server, host, port);
  rating_protocol = port == 443 ? 4 : 1;
  PLEVO_LOG(7, "serverHostRef:%s, portRef:%d, ratingProtocol:%d", host.c_str(), port, rating_protocol);
  return ok;
}

void PlevoConfig::DumpConfig() const {
  PLEVO_LOG(7, "Dump config start");
  PLEVO_LOG(7, "HostGUID: %s", host_guid.c_str());
  PLEVO_LOG(7, "OVK_CS_OPTION_CACHE_SIZE: %d bytes", static_cast<int>(cache_size));
  PLEVO_LOG(7, "OVK_CS_OPTION_RATING_TYPE: 0x%.08X", rating_type);
  PLEVO_LOG(7, "OVK_CS_OPTION_RATING_PROTOCOL: 0x%.08x", rating_protocol);
  PLEVO_LOG(7, "OVK_CS_OPTION_RS_INFO: Server=%s", server.c_str());
  PLEVO_LOG(7, "OVK_CS_OPTION_RS_TIMEOUT: %d seconds", static_cast<int>(rs_timeout));
  PLEVO_LOG(7, "OVK_CS_OPTION_RS_CONN_TIMEOUT: %d seconds", static_cast<int>(rs_conn_timeout));
  PLEVO_LOG(7, "OVK_CS_OPTION_AUTH_TOKEN: %s", auth_token.c_str());
  PLEVO_LOG(7, "OVK_CS_OPTION_PROXY_INFO: useProxy=%d, Server=%s, Port=%d, type=%d, name=%s", use_proxy ? 1 : 0,
            proxy_host.c_str(), proxy_port, proxy_type, proxy_user.c_str());
  PLEVO_LOG(7, "Dump config end");
}
