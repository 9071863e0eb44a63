// zorb_nubra_set_config: the daemon's global configuration into the
// handler's server list, proxy, SSL options, user agent and timing.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "zorb_agent_version.h"
#include "zorb_log.h"
#include "zorb_nubra.h"

namespace {

// Counters used only in the log lines below: every call adds to g_calls, including ones rejected
// for a NULL argument, and every call that finds nothing changed adds to g_skips; they print as
// skips/calls.
std::atomic<int> g_calls{0}, g_skips{0};

// The texts of the applied copy that the context owns.
char* zorb_global_config::*const kOwnedTexts[] = {
    &zorb_global_config::proxy_addr,          &zorb_global_config::proxy_auth_user,
    &zorb_global_config::proxy_auth_pass,     &zorb_global_config::nubra_global_server,
    &zorb_global_config::woxmGUID,            &zorb_global_config::agentGUID,
};

// g_strcmp0 treats two NULLs as equal and a NULL as different from any text, so a field going from
// unset to an empty text counts as a change.
bool SameText(const char* a, const char* b) { return g_strcmp0(a, b) == 0; }

// The first field that differs, or NULL.
const char* FirstDifference(const zorb_global_config& a, const zorb_global_config& b) {
  // The counts are compared before the server arrays, so the array comparison further down only
  // runs when both counts agree; with a count of 0 the server texts are not compared at all.
  if (a.nubra_enable != b.nubra_enable) return "nubra_enable";
  if (a.n_nubra_server != b.n_nubra_server) return "n_nubra_server";
  if (a.global_server_enable != b.global_server_enable) return "global_server_enable";
  if (a.disable_verify_peer != b.disable_verify_peer) return "disable_verify_peer";
  if (!SameText(a.nubra_global_server, b.nubra_global_server)) {
    ZORB_LOG(7, "nubra_global_server: %s / %s", a.nubra_global_server ? a.nubra_global_server : "(null)",
             b.nubra_global_server ? b.nubra_global_server : "(null)");
    return "nubra_global_server";
  }
  if (a.proxy_enable != b.proxy_enable) return "proxy_enable";
  if (a.proxy_port != b.proxy_port) return "proxy_port";
  if (!SameText(a.proxy_addr, b.proxy_addr)) return "proxy_addr";
  if (a.proxy_auth_enable != b.proxy_auth_enable) return "proxy_auth_enable";
  if (!SameText(a.proxy_auth_user, b.proxy_auth_user)) return "proxy_auth_user";
  if (!SameText(a.proxy_auth_pass, b.proxy_auth_pass)) return "proxy_auth_pass";
  // zorb_strv_equal answers FALSE when either array is NULL, so a count of 1 or more with a NULL
  // array on either side always counts as a difference.
  if (a.n_nubra_server >= 1 && !zorb_strv_equal(a.nubra_servers, b.nubra_servers)) return "nubra_servers";
  if (!SameText(a.woxmGUID, b.woxmGUID)) {
    ZORB_LOG(7, "manager_guid: %s / %s", a.woxmGUID ? a.woxmGUID : "(null)", b.woxmGUID ? b.woxmGUID : "(null)");
    return "manager_guid";
  }
  if (!SameText(a.agentGUID, b.agentGUID)) return "agentGUID";
  return nullptr;
}

// Copies the record and its owned values; the server array gets n entries
// (bounded by its first NULL).
void CopyConfig(zorb_global_config& dst, const zorb_global_config& src) {
  // The struct assignment copies every scalar and every pointer; the next lines replace the owned
  // texts and the server array with fresh copies, so dst never shares them with src and
  // nubra_config_freestr can free them later.
  dst = src;
  for (auto field : kOwnedTexts) dst.*field = g_strdup(src.*field);
  dst.nubra_servers = nullptr;
  if (src.nubra_servers != nullptr && src.n_nubra_server > 0) {
    // Zeroed with one slot more than the count, so the array stays NULL-terminated even when src
    // ends early: a count of 3 over {"a", NULL} gives {"a", NULL, NULL, NULL} while n_nubra_server
    // stays 3.
    dst.nubra_servers = g_new0(char*, static_cast<size_t>(src.n_nubra_server) + 1);
    for (int i = 0; i < src.n_nubra_server && src.nubra_servers[i] != nullptr; ++i)
      dst.nubra_servers[i] = g_strdup(src.nubra_servers[i]);
  }
}

void SetUserAgent(const zorb_global_config& c) {
  // Without both GUIDs no user agent is sent to the handler at all.
  if (c.woxmGUID == nullptr || c.agentGUID == nullptr) return;
  std::string version;
  AgentVersion::GetInstance()->GetAgentFullVersionString(version);
  // For a version "1.2" and GUIDs "M" and "A" this gives "WOX;QEN;1.2;M;A", with the tenant and
  // company parts appended only when non-empty.
  std::string agent = "WOX;QEN;" + version + ";" + c.woxmGUID + ";" + c.agentGUID;
  if (c.tenant_guid != nullptr && c.tenant_guid[0] != '\0') agent += std::string(";TENANT_ID=") + c.tenant_guid;
  if (c.company_id != nullptr && c.company_id[0] != '\0') agent += std::string(";CLP_ID=") + c.company_id;
  // A multibyte string never yields more wide characters than it has bytes, so size() slots plus
  // one terminator are enough; mbsrtowcs does not write the terminator when it stops at that
  // limit, hence the explicit zero after it. Text that is not valid in the current locale leaves
  // the user agent unset.
  std::vector<wchar_t> wide(agent.size() + 1, 0);
  mbstate_t state{};
  const char* src = agent.c_str();
  if (mbsrtowcs(wide.data(), &src, agent.size(), &state) == static_cast<size_t>(-1)) return;
  wide[agent.size()] = 0;
  ZORB_LOG(6, "Nubra UserAgent: %ls\n", wide.data());
  NubraSetUserAgent(wide.data());
}

void DumpServerConfig(const _NUBRA_SERVER_CONFIG_EX& s) {
  if (!ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7, "********** Dump Server Config **********");
  ZORB_LOG(7, "Server Config =>");
  ZORB_LOG(7, "Server Path = %ls", s.server);
  ZORB_LOG(7, "bUseProxy = %d", s.use_proxy);
  if (s.use_proxy) {
    ZORB_LOG(7, "Proxy Server = %ls", s.proxy_server);
    ZORB_LOG(7, "Proxy Port = %u", s.proxy_port);
    ZORB_LOG(7, "Proxy User = %ls", s.proxy_user);
  }
  // Defaults are loaded first so the record is filled before the handler's current SSL settings
  // are read over it for the log.
  NUBRA_SSL_OPTION ssl;
  NubraLoadDefaultSSLOptionEx(2, &ssl);
  NubraGetSSLOptionsEx(&ssl);
  ZORB_LOG(7, "SSL Config =>");
  ZORB_LOG(7, " Use VerifyPeer= %u", ssl.verify_peer);
}

}  // namespace

// Walks both arrays in step; they are equal only if every pair matches and both end together, so
// {"a", NULL} against {"a", "b", NULL} is FALSE at the final check.
gboolean zorb_strv_equal(char** a, char** b) {
  g_return_val_if_fail(a != nullptr && b != nullptr, FALSE);
  if (a == b) return TRUE;
  size_t i = 0;
  for (; a[i] != nullptr && b[i] != nullptr; ++i)
    if (!g_str_equal(a[i], b[i])) return FALSE;
  return a[i] == nullptr && b[i] == nullptr;
}

void nubra_config_freestr(zorb_global_config* c) {
  if (c == nullptr) return;
  for (auto field : kOwnedTexts) {
    // Each pointer is set back to NULL after freeing, so a second call, or a CopyConfig that
    // follows, never frees the same text twice.
    g_free(c->*field);
    c->*field = nullptr;
  }
  g_strfreev(c->nubra_servers);
  c->nubra_servers = nullptr;
}

// This build's global configuration carries no update-policy word: updates
// are allowed.
int nubra_update_policy(const zorb_nubra_ctx*) { return 0; }

int zorb_nubra_set_config(zorb_nubra_ctx* ctx, zorb_global_config* config) {
  // The counter is taken before the argument check, so rejected calls are counted too.
  const int calls = ++g_calls;
  if (ctx == nullptr || config == nullptr) {
    ZORB_LOG(3, "[Nubra] zorb_nubra_set_config()");
    return -1;
  }
  // The check run reads what is swapped here only under m_mutex, and never
  // holds it across a call to a server: the swap waits for no server, and
  // the run asked to end leaves on its own, touching nothing of the new set.
  std::lock_guard<std::mutex> life(ctx->lifecycle);
  // Same lock order as start_check_server, stop_check_server and nubra_join_check_runs (lifecycle
  // first, then m_mutex); taking them the other way round here could deadlock with those.
  std::lock_guard<std::mutex> data(ctx->m_mutex);
  const char* differs = FirstDifference(*config, ctx->config);
  if (differs == nullptr) {
    const int skips = ++g_skips;
    ZORB_LOG(2, "[NUBRA] Skip set config because it's the same config %d/%d", skips, calls);
    return 0;
  }
  ZORB_LOG(7, "[NUBRA] %s differs", differs);
  ZORB_LOG(2, "[NUBRA] set config because it's not the same config %d/%d", g_skips.load(), calls);
  // Moving the run id on before freeing anything: a check run that is inside a server call finds
  // itself stopped when it retakes m_mutex and returns without touching the list freed below. No
  // new run is started here; that is left to start_check_server.
  nubra_end_check_run(ctx);
  nubra_config_freestr(&ctx->config);
  CopyConfig(ctx->config, *config);
  // Deleting the list also clears current_server when it points into it, so until the lines below
  // set it again the current server is NULL.
  nubra_serverlist_delete(ctx);
  // With the cloud disabled the function returns with no server list and leaves the handler's
  // server record and the fail-open state as they were.
  if (!ctx->config.nubra_enable) {
    ctx->config.n_nubra_server = 0;
    return 0;
  }
  g_free(ctx->global_server.url);
  ctx->global_server.url = nullptr;
  if (ctx->config.global_server_enable) {
    ctx->global_server.is_global = 1;
    if (ctx->config.nubra_global_server == nullptr) {
      ZORB_LOG(2, "Nubra global server is enabled, but no URL form WOXM");
    } else {
      // The global server is kept twice: as this entry, which OnFailure falls back to, and as the
      // single list entry added below, which the check thread checks; both get their own
      // normalised copy.
      ctx->global_server.url = nubra_normalize_url(ctx->config.nubra_global_server);
      ZORB_LOG(5, "Add Nubra global server(%s) to server list", ctx->global_server.url);
      char* urls[] = {ctx->config.nubra_global_server, nullptr};
      nubra_serverlist_new(ctx, urls, 1, 1);
    }
  } else {
    ZORB_LOG(7, "[SCAN] Use local Nubra [%d] servers Only.", ctx->config.n_nubra_server);
    nubra_serverlist_new(ctx, ctx->config.nubra_servers, ctx->config.n_nubra_server, 0);
  }
  // The first list entry becomes the scan server; with an empty list (global enabled without a
  // URL, or no local servers) the global entry is used, and its URL may be NULL, which gives an
  // empty server text.
  int global = 1;
  nubra_server_entry* current = &ctx->global_server;
  if (ctx->server_list != nullptr) {
    current = static_cast<nubra_server_entry*>(ctx->server_list->data);
    global = current->is_global;
  }
  ctx->current_server = current;
  ZORB_LOG(5, "Set Nubra Scan Server= %s", current->url ? current->url : "");
  nubra_set_server_url(&ctx->server_config, current->url);
  SetUserAgent(ctx->config);
  uint32_t timeout = 0;
  // The timeout is read and written back unchanged; a failure of either call, or of the query
  // period below, returns -1 before the server record is handed to the handler.
  int rc = NubraGetQueryTimeout(&timeout);
  if (rc != 0) {
    ZORB_LOG(3, "ERROR NubraGetQueryTimeout() %d", rc);
    return -1;
  }
  if ((rc = NubraSetQueryTimeout(timeout)) != 0) {
    ZORB_LOG(3, "ERROR NubraSetQueryTimeout() %d", rc);
    return -1;
  }
  if ((rc = NubraSetForceQueryPeriod(300)) != 0) {
    ZORB_LOG(3, "ERROR NubraSetForceQueryPeriod() %d", rc);
    return -1;
  }
  _NUBRA_SERVER_CONFIG_EX& s = ctx->server_config;
  // The proxy fields are cleared on every change so an earlier proxy never lingers; a proxy is
  // only applied when the global server is enabled, so local servers are always reached directly.
  s.use_proxy = 0;
  s.proxy_server[0] = 0;
  s.proxy_user[0] = 0;
  s.proxy_password[0] = 0;
  if (ctx->config.global_server_enable && ctx->config.proxy_enable) {
    s.use_proxy = 1;
    // With a NULL address the proxy is still switched on, with an empty server text.
    if (ctx->config.proxy_addr != nullptr)
      nubra_utf8_to_wchar(s.proxy_server, ctx->config.proxy_addr, sizeof s.proxy_server / sizeof(wchar_t));
    s.proxy_port = ctx->config.proxy_port;
    nubra_utf8_to_wchar(s.proxy_user, ctx->config.proxy_auth_user ? ctx->config.proxy_auth_user : "",
                        sizeof s.proxy_user / sizeof(wchar_t));
    nubra_utf8_to_wchar(s.proxy_password, ctx->config.proxy_auth_pass ? ctx->config.proxy_auth_pass : "",
                        sizeof s.proxy_password / sizeof(wchar_t));
  }
  // Only a value of exactly 1 turns the certificate check off; 0, 2 or any other value turns it
  // on. SslFor applies it to global servers only.
  nubra_set_verify_peer(ctx->config.disable_verify_peer == 1 ? 0 : 1);
  // global is the first entry's flag, so it picks the SSL options for the server just chosen.
  rc = set_server_config(ctx, &ctx->server_config, global);
  DumpServerConfig(ctx->server_config);
  // Only once the new server is the handler's, so no query meets the old
  // one; and before the answer, so the next scan asks the new list instead
  // of waiting for the check thread's first pass.
  if (rc == 0) zorb_nubra_failopen_restart(&zorb_nubra_failopen);
  return rc;
}
