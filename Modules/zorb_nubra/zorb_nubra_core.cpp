// Server list, server check thread, filter-component update and fail-open.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "zorb_event.h"
#include "zorb_hc_engine.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"
#include "zorb_nubra.h"
#include "zorb_time.h"

// Defaults: three failures within a 60-second window switch to local scanning, and the check
// thread pauses 1000 ms between passes.
uint64_t zorb_nubra_failopen_threshold = 3;
uint64_t zorb_nubra_failopen_period = 60;
uint64_t zorb_nubra_check_pass_ms = 1000;
// Zero-initialised, so its mutex is NULL until zorb_nubra_failopen_init; the fail-open calls
// before that log or return without doing anything.
zorb_nubra_failopen_t zorb_nubra_failopen;
// Starts at 1 so the first successful check of any server sends a connected event.
std::atomic<int> g_nubra_announce{1};

namespace {

// The service number under which this module reports its fail-open state to the health-check
// engine.
constexpr int32_t kHealthService = 2;
// Return codes of the component update that end the retry loop in QueryAndUpdate instead of being
// retried.
constexpr uint32_t kAnotherUpdate = 0x2000000f;
constexpr uint32_t kUpdateCancelled = 0x20000010;

std::atomic<int> g_verify_peer{1};
// Serialises set_server_config between the configuration thread and the check thread, so the
// handler's server record, cache purge and SSL options are applied as one step.
std::mutex g_server_config_mutex;  // every hand-over of a server record

nubra_time Now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return {tv.tv_sec, tv.tv_usec};
}

NUBRA_SSL_OPTION SslFor(bool global) {
  NUBRA_SSL_OPTION ssl;
  NubraLoadDefaultSSLOptionEx(2, &ssl);
  // Certificate checking follows the configured flag only for global servers; local servers always
  // get it off.
  ssl.verify_peer = global ? static_cast<uint32_t>(g_verify_peer.load()) : 0;
  return ssl;
}

void SendConnection(bool connected, const char* url, const char* detail) {
  _zorb_event* e = zorb_event_alloc(sizeof(zorb_nubra_connection));
  if (e == nullptr) {
    // When the event cannot be allocated only a lost disconnect is logged; a lost connect event
    // goes unreported.
    if (!connected) ZORB_LOG(3, "Create event for Nubra disconnected event failed: URL=%s", url ? url : "");
    return;
  }
  auto* p = static_cast<zorb_nubra_connection*>(e->data);
  p->state = connected ? 1 : 0;
  // The texts are duplicated into the event and released through data_free along with it.
  p->server = strdup(url ? url : "");
  p->error = connected ? nullptr : strdup(detail ? detail : "");
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = ZORB_EVENT_CMD_HANDLER_NUBRA_CONNECTION;
  e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_nubra_connection);
  e->flags = ZORB_EVENT_FLAG_ASYNC;
  // Our reference goes with the event: the command handler releases it.
  send_zorb_event_async(e);
}

// Every end request and every start moves run on, so a run's id never matches again once it has
// been asked to end.
bool Stopped(const zorb_nubra_ctx* ctx, uint64_t id) { return ctx->run.load() != id; }

// The handler's cancel of a run's calls to a server.
int RunEnded(void* context) {
  // Installed as the handler's cancel hook for this thread; a nonzero answer makes the handler
  // abandon its current server call.
  const auto* self = static_cast<const nubra_check_run*>(context);
  return Stopped(self->ctx, self->id) ? 1 : 0;
}

// A check run's hold on the context's configuration (m_mutex): let go across
// every call to a server; after one the run goes on only while it is still
// the one asked for, since the configuration may have been swapped meanwhile.
class RunHold {
 public:
  // Takes m_mutex at construction; the run keeps it for all its work except inside Away and while
  // waiting between passes in CheckPasses.
  explicit RunHold(nubra_check_run* self) : self_(self), data_(self->ctx->m_mutex) {}
  zorb_nubra_ctx* ctx() const { return self_->ctx; }
  nubra_check_run* self() const { return self_; }
  bool Stopped() const { return ::Stopped(self_->ctx, self_->id); }
  std::unique_lock<std::mutex>& data() { return data_; }
  // Runs call with the hold let go; false when the run was asked to end.
  template <typename Call>
  bool Away(Call call) {
    // The hold is dropped across the call so set_config can swap the configuration meanwhile; when
    // false comes back the server list, and any entry a caller holds, may already be freed, so
    // callers return at once without touching them.
    data_.unlock();
    call();
    data_.lock();
    return !Stopped();
  }

 private:
  nubra_check_run* self_;
  std::unique_lock<std::mutex> data_;
};

// Texts of a check's status and detail; placeholders when the handler has none.
void ErrorTexts(uint32_t status, uint32_t detail, std::string& status_text, std::string& detail_text) {
  uint32_t slen = 0, dlen = 0;
  status_text = "unknown status";
  detail_text = "unknown detail";
  // The first call asks only for the two lengths; unless it returns exactly the code compared here
  // with both lengths between 1 and 4096, the placeholders stay.
  if (static_cast<uint32_t>(NubraErrorStr(status, detail, nullptr, &slen, nullptr, &dlen)) != 0x20000015u ||
      slen == 0 || dlen == 0 || slen > 4096 || dlen > 4096)
    return;
  std::string s(slen, '\0'), d(dlen, '\0');
  if (NubraErrorStr(status, detail, s.data(), &slen, d.data(), &dlen) != 0) return;
  // strnlen cuts each text at its first NUL, since the lengths reported may include a terminator.
  status_text.assign(s.c_str(), strnlen(s.c_str(), s.size()));
  detail_text.assign(d.c_str(), strnlen(d.c_str(), d.size()));
}

int DownloadProgress(double done, double total, void* context) {
  (void)done;
  (void)total;
  const auto* self = static_cast<const nubra_check_run*>(context);
  if (self == nullptr) return 0;
  // Once the run is stopped, -1 asks the handler to abandon the download in progress.
  if (Stopped(self->ctx, self->id)) {
    ZORB_LOG(4, "[NUBRA] Try to cancel nubra update process if any");
    return -1;
  }
  return 0;
}

// False when the run was asked to end on the way: nothing more is done.
bool QueryAndUpdate(_NUBRA_SERVER_CONFIG_EX* record, RunHold& hold, uint32_t local_version) {
  zorb_nubra_ctx* ctx = hold.ctx();
  // SSL follows the current server's global flag, not the server that the record names.
  const bool global = ctx->current_server != nullptr && ctx->current_server->is_global;
  NUBRA_SSL_OPTION ssl = SslFor(global);
  uint32_t timeout = 60000;
  NUBRA_PTN_INFO info{};
  int rc = 0;
  if (!hold.Away([&] { rc = NubraQueryRemoteServerPtnInfoEx(record, &ssl, &timeout, &info); })) return false;
  if (rc != 0) {
    std::string s, d;
    ErrorTexts(static_cast<uint32_t>(rc), 0, s, d);
    ZORB_LOG(3, "[NUBRA] QueryServerPtnInfo failed.. %d(%s) detail err:%d(%s) ", rc, s.c_str(), 0, d.c_str());
    return true;
  }
  ZORB_LOG(5, "[NUBRA] Server PtnInfo-> Version: %d(%d) Size: %.0f ", static_cast<int>(info.version),
           static_cast<int>(local_version), info.size);
  // An update is only tried when the server's version is newer: server 12 against local 12 returns
  // without updating.
  if (info.version <= local_version) return true;
  // Up to five attempts; success, another update running and cancellation end the loop, any other
  // code is logged and retried at once. After five failures the result is still true, so a failed
  // update never stops the run.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (!hold.Away([&] {
          rc = NubraTryUpdateGlinterComponentsEx(info.version, record, &ssl, &timeout, DownloadProgress, hold.self());
        }))
      return false;
    if (rc == 0) {
      ZORB_LOG(4, "[NUBRA] TryUpdateGlinterComponents successed... ");
      break;
    }
    if (static_cast<uint32_t>(rc) == kAnotherUpdate) {
      ZORB_LOG(4, "[NUBRA] Another update is doing...");
      break;
    }
    if (static_cast<uint32_t>(rc) == kUpdateCancelled) {
      ZORB_LOG(4, "[NUBRA] Update process is cancelled");
      break;
    }
    std::string s, d;
    ErrorTexts(static_cast<uint32_t>(rc), 0, s, d);
    ZORB_LOG(3, "[NUBRA] (%d) TryUpdateGlinterComponents failed.. %d(%s) detail err:%d(%s) ", attempt, rc, s.c_str(),
             0, d.c_str());
  }
  return true;
}

// Applies entry as the current server.
void MakeCurrent(zorb_nubra_ctx* ctx, nubra_server_entry* entry, _NUBRA_SERVER_CONFIG_EX* record) {
  // The handler's return from set_server_config is not checked here, so the entry becomes current
  // even when the handler refuses it.
  ctx->current_server = entry;
  entry->since = Now();
  nubra_set_server_url(record, entry->url);
  set_server_config(ctx, record, entry->is_global);
}

// The replacement of a failed current server; NULL when there is none.
nubra_server_entry* ChooseServer(zorb_nubra_ctx* ctx, nubra_server_entry* failed) {
  // Skips the failed server and any with errors and takes the most recently checked one: with A
  // checked at 100 s and B at 150 s, B wins. Never-checked entries have 0 and lose to any checked
  // one; a full tie keeps the earlier entry in the list.
  nubra_server_entry* best = nullptr;
  for (GList* l = ctx->server_list; l != nullptr; l = l->next) {
    auto* e = static_cast<nubra_server_entry*>(l->data);
    if (e == failed || e->error_count.load() != 0) continue;
    if (best == nullptr || e->last_check.sec > best->last_check.sec ||
        (e->last_check.sec == best->last_check.sec && e->last_check.usec > best->last_check.usec))
      best = e;
  }
  return best;
}

void OnFailure(zorb_nubra_ctx* ctx, nubra_server_entry* e, int position, const std::string& detail_text) {
  // Every failure is counted, but a switch only happens on the current server once retry_count is
  // above 4. With checks 60 s apart while in error, the sixth failure in a row (retry_count 5) is
  // the first to switch, about 300 s after the first one unless reported query errors force
  // earlier checks.
  e->error_count.fetch_add(1);
  if (e->retry_count <= 4 || e != ctx->current_server) return;
  ZORB_LOG(3, "[NUBRA] (%d) [%s] ERROR current server disconnected.", position, e->url);
  ZORB_LOG(4, "[NUBRA] send disconnect event: %s", e->url);
  SendConnection(false, e->url, detail_text.c_str());
  // The next success anywhere then sends a connected event and, through OnSuccess, becomes the
  // scan server.
  g_nubra_announce = 1;
  nubra_server_entry* next = ChooseServer(ctx, e);
  if (next == nullptr) {
    if (ctx->config.global_server_enable) {
      // A failed global list entry is kept and applied again; otherwise the global entry itself is
      // used.
      next = (e->is_global && e != &ctx->global_server) ? e : &ctx->global_server;
      ZORB_LOG(5, "[NUBRA] set Nubra server to global server: '%s'", next->url ? next->url : "");
    } else {
      ZORB_LOG(5, "[NUBRA] global_server_enable=0, can not set Nubra server to global server");
      ZORB_LOG(3, "No other Nubra server");
      e->retry_count = 0;
      return;
    }
  }
  // A copy carries the proxy settings set_config built, leaving ctx->server_config as the template
  // for later switches.
  _NUBRA_SERVER_CONFIG_EX copy = ctx->server_config;
  MakeCurrent(ctx, next, &copy);
  // Reset so five more failing rounds pass before the next switch; error_count stays, keeping this
  // server out of ChooseServer until it succeeds.
  e->retry_count = 0;
}

// False when the run was asked to end on the way.
bool OnSuccess(RunHold& hold, nubra_server_entry* e, int position, _NUBRA_SERVER_CONFIG_EX* record) {
  zorb_nubra_ctx* ctx = hold.ctx();
  ZORB_LOG(6, "[NUBRA] (%d)[%s] Server status OK", position, e->url);
  e->error_count = 0;
  e->retry_count = 0;
  // While a connect announcement is due, the first server that succeeds takes over as scan server
  // even when another one is current.
  if (g_nubra_announce.load() == 1) {
    if (e != ctx->current_server) {
      ZORB_LOG(6, "[NUBRA] change Scan server to %s", e->url);
      MakeCurrent(ctx, e, record);
    }
    SendConnection(true, e->url, nullptr);
    g_nubra_announce = 0;
  } else if (ctx->current_server == nullptr) {
    MakeCurrent(ctx, e, record);
  }
  uint32_t local = 0;
  // If the version cannot be read, local stays 0, so any newer server version triggers an update
  // attempt.
  const int rc = NubraGetBloomFilterPatternVersion(&local);
  if (rc != 0) ZORB_LOG(3, "[NUBRA] NubraGetBloomFilterPatternVersion() failed =0X%X", static_cast<unsigned>(rc));
  ZORB_LOG(5, "[NUBRA] Query pattern from server %s local:%d", e->url, static_cast<int>(local));
  if (ctx->try_update && !QueryAndUpdate(record, hold, local)) return false;
  // Leaves fail-open if it is active; a success while not in fail-open changes nothing.
  zorb_nubra_failopen_update_status(&zorb_nubra_failopen, 1);
  return true;
}

bool DueForCheck(zorb_nubra_ctx* ctx, nubra_server_entry* e, const nubra_time& now) {
  // Reported query errors are taken and cleared by the first entry examined, so they force a check
  // of that one entry only.
  const int32_t errors = ctx->query_error_count.exchange(0);
  if (errors != 0) {
    ZORB_LOG(3, "Nubra Query error times = %d", errors);
    return true;
  }
  // Never checked: due at once. With errors: due once more than 59 s have passed (last check at
  // 1000 gives due at 1060). Healthy: due once more than 299 s have passed (due at 1300).
  if (e->last_check.sec <= 0) return true;
  if (e->error_count.load() > 0) {
    if (now.sec <= e->last_check.sec + 59) return false;
    ZORB_LOG(6, "[NUBRA] Nubra [%s] error(%d)/retry(%d)", e->url, e->error_count.load(), e->retry_count);
    return true;
  }
  return now.sec > e->last_check.sec + 299;
}

// False when the run was asked to end on the way.
bool CheckEntry(RunHold& hold, nubra_server_entry* e, int position, _NUBRA_SERVER_CONFIG_EX* record) {
  zorb_nubra_ctx* ctx = hold.ctx();
  // The record is pointed at this entry before the call, so each check asks its own server.
  nubra_set_server_url(record, e->url);
  // An entry without a URL is counted as a success without contacting anything.
  if (e->url == nullptr || e->url[0] == '\0') {
    e->last_status = 0;
    e->last_check = Now();
    return OnSuccess(hold, e, position, record);
  }
  NUBRA_SSL_OPTION ssl = SslFor(e->is_global != 0);
  uint32_t timeout = 3000, detail = 0;
  double elapsed = 0;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  if (!hold.Away([&] { status = NubraChkServerStatusEx(record, &ssl, &timeout, &detail, &elapsed); })) return false;
  e->last_status = status;
  e->last_detail = detail;
  // Counts checks made while the entry was already in error: the first failure leaves it at 0,
  // each one after that adds one, and a success resets it in OnSuccess.
  e->retry_count = e->error_count.load() < 1 ? 0 : e->retry_count + 1;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  e->last_check = Now();
  std::string status_text, detail_text;
  // Texts are for the log and the event only: placeholders keep the thread going.
  ErrorTexts(static_cast<uint32_t>(status), detail, status_text, detail_text);
  if (status != 0) {
    ZORB_LOG(3,
             "[NUBRA] ERROR NubraChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X(%s) %u(%s), "
             "totalChkTime=%.04f %d/%d",
             position, e->url, timeout, elapsed, static_cast<unsigned>(status), status_text.c_str(), detail,
             detail_text.c_str(), took, e->error_count.load() + 1, e->retry_count);
    char text[512];
    // snprintf cuts the text to fit the 512-byte buffer.
    snprintf(text, sizeof text, "%s, %d[0x%X](%s)", status_text.c_str(), static_cast<int>(detail), detail,
             detail_text.c_str());
    OnFailure(ctx, e, position, text);
    return true;
  }
  return OnSuccess(hold, e, position, record);
}

void CheckPasses(RunHold& hold) {
  zorb_nubra_ctx* ctx = hold.ctx();
  // The record is copied once per run, so proxy settings are those in force when the run started;
  // set_config ends the run before changing them.
  _NUBRA_SERVER_CONFIG_EX record = ctx->server_config;
  for (;;) {
    int position = 0;
    for (GList* l = ctx->server_list; l != nullptr; l = l->next) {
      ++position;
      // Checked before each entry because the previous entry's server call let m_mutex go.
      if (hold.Stopped()) {
        ZORB_LOG(6, "nubra_get_terminated() == 1");
        return;
      }
      auto* e = static_cast<nubra_server_entry*>(l->data);
      if (DueForCheck(ctx, e, Now()) && !CheckEntry(hold, e, position, &record)) {
        ZORB_LOG(6, "nubra_get_terminated() == 1");
        return;
      }
    }
    // Only the stop request ends the wait early; other wake-ups go on waiting.
    if (ctx->m_cond.wait_for(hold.data(), std::chrono::milliseconds(zorb_nubra_check_pass_ms),
                             [&hold] { return hold.Stopped(); })) {
      ZORB_LOG(6, "Signal to exit do_check_server().");
      return;
    }
  }
}

void DoCheckServer(nubra_check_run* self) {
  // The cancel hook is per thread and is cleared again before the thread ends.
  NubraSetThreadCancel(RunEnded, self);
  {
    RunHold hold(self);
    CheckPasses(hold);
  }
  NubraSetThreadCancel(nullptr, nullptr);
  self->ctx->running.fetch_sub(1);
  // Its last touch of the run: after this, JoinEnded may join it and free the run, so nothing may
  // follow it.
  self->ended = true;
}

// Under lifecycle: joins the runs that ended.
void JoinEnded(zorb_nubra_ctx* ctx) {
  // Only runs that set ended are joined, so a join here waits just for the thread's return and
  // never for a server call.
  auto& runs = ctx->runs;
  for (auto it = runs.begin(); it != runs.end();) {
    if (!(*it)->ended.load()) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = runs.erase(it);
  }
}

}  // namespace

int nubra_get_verify_peer(void) { return g_verify_peer.load(); }
void nubra_set_verify_peer(int value) { g_verify_peer = value; }

void nubra_set_server_url(_NUBRA_SERVER_CONFIG_EX* config, const char* url) {
  // A text that fails to convert leaves an empty server text rather than the previous server's.
  if (nubra_utf8_to_wchar(config->server, url ? url : "", sizeof config->server / sizeof(wchar_t)) != 0)
    config->server[0] = 0;
}

char* nubra_normalize_url(const char* url) {
  if (url == nullptr) return nullptr;
  std::string s = url;
  const size_t n = s.size();
  if (n >= 1 && (s[n - 1] == 's' || s[n - 1] == 'S')) s += "/?";
  else if (n >= 2 && s[n - 1] == '/' && (s[n - 2] == 's' || s[n - 2] == 'S')) s += "?";
  const size_t begin = s.find_first_not_of(" \t\r\n\f\v");
  // A text made only of white space becomes an empty text.
  if (begin == std::string::npos) return g_strdup("");
  const size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return g_strdup(s.substr(begin, end - begin + 1).c_str());
}

int nubra_serverlist_new(zorb_nubra_ctx* ctx, char** urls, int count, int is_global) {
  if (ctx == nullptr || urls == nullptr || count < 1) return 0;
  int added = 0;
  // Stops at the first NULL or failed allocation; entries are appended in order, so the first URL
  // becomes the scan server in set_config. The result is the number added.
  for (int i = 0; i < count; ++i) {
    if (urls[i] == nullptr) {
      ZORB_LOG(3, "Nubra server list %d", i);
      break;
    }
    auto* e = new (std::nothrow) nubra_server_entry{};
    if (e == nullptr) break;
    e->url = nubra_normalize_url(urls[i]);
    e->is_global = is_global;
    ctx->server_list = g_list_append(ctx->server_list, e);
    ++added;
  }
  return added;
}

int nubra_serverlist_delete(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) return 0;
  int freed = 0;
  for (GList* l = ctx->server_list; l != nullptr; l = l->next) {
    auto* e = static_cast<nubra_server_entry*>(l->data);
    // The current server is cleared only when it points into the list; the global entry is a
    // member of the context and is not freed here.
    if (ctx->current_server == e) ctx->current_server = nullptr;
    g_free(e->url);
    delete e;
    ++freed;
  }
  g_list_free(ctx->server_list);
  ctx->server_list = nullptr;
  return freed;
}

void nubra_end_check_run(zorb_nubra_ctx* ctx) {
  // Callers hold m_mutex, so the run, which tests its id under that mutex, cannot miss the change
  // between its test and its wait; notify_all then wakes it from the pause between passes.
  ctx->run.fetch_add(1);
  ctx->m_cond.notify_all();
}

int start_check_server(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) return -1;
  std::lock_guard<std::mutex> life(ctx->lifecycle);
  JoinEnded(ctx);
  // A run is in force only if the newest one still has the current id; after a stop the id has
  // moved on, so a new run is started while the old one may still be finishing, and running counts
  // both.
  if (!ctx->runs.empty() && ctx->runs.back()->id == ctx->run.load()) {
    ZORB_LOG(2, "[NUBRA] NULL != pctx->m_thread: check server thread is running");
    return 0;
  }
  ZORB_LOG(2, "[NUBRA] NULL == pctx->m_thread: Create check server thread");
  auto self = std::unique_ptr<nubra_check_run>(new (std::nothrow) nubra_check_run{});
  if (self == nullptr) {
    ZORB_LOG(3, "ERROR start_check_server()");
    return -1;
  }
  self->ctx = ctx;
  {
    std::lock_guard<std::mutex> lock(ctx->m_mutex);
    // The new id is the incremented value, taken under m_mutex like every other change of run.
    self->id = ctx->run.fetch_add(1) + 1;
  }
  ctx->running.fetch_add(1);
  // If the thread cannot start, the unique_ptr frees the run; run has already moved on, so no run
  // holds the current id.
  if (const int rc = ZorbStartThread(&self->thread, DoCheckServer, self.get()); rc != 0) {
    ctx->running.fetch_sub(1);
    ZORB_LOG(3, "ERROR g_thread_create() %s", strerror(rc));
    ZORB_LOG(3, "ERROR start_check_server()");
    return -1;
  }
  // Ownership passes to runs only after a successful start; JoinEnded or nubra_join_check_runs
  // joins and frees it.
  ctx->runs.push_back(std::move(self));
  ZORB_LOG(2, "[NUBRA] NULL != pctx->m_thread (%p:%d): Start check server thread", static_cast<void*>(ctx),
           ctx->running.load());
  return 0;
}

int stop_check_server(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) return -1;
  std::lock_guard<std::mutex> life(ctx->lifecycle);
  JoinEnded(ctx);
  // After JoinEnded an empty list means no thread is alive, so there is nothing to ask.
  if (ctx->runs.empty()) {
    ZORB_LOG(6, "NULL == pctx->m_thread");
    return 0;
  }
  std::lock_guard<std::mutex> lock(ctx->m_mutex);
  nubra_end_check_run(ctx);
  return 0;
}

void nubra_join_check_runs(zorb_nubra_ctx* ctx) {
  // Blocks until every run returns, which for one in a name look-up lasts as long as that look-up.
  std::lock_guard<std::mutex> life(ctx->lifecycle);
  {
    std::lock_guard<std::mutex> lock(ctx->m_mutex);
    nubra_end_check_run(ctx);
  }
  for (auto& run : ctx->runs) run->thread.join();
  ctx->runs.clear();
}

static int CheckUpdatable(int, int, int policy) {
  // The first two arguments are ignored; only policy 1 refuses the update.
  if (policy == 1) {
    ZORB_LOG(6, "[NUBRA] nubra_check_updatable(): Unable to update because of policy setting");
    return 0;
  }
  ZORB_LOG(6, "[NUBRA] nubra_check_updatable(): Policy check passed, able to update");
  return 1;
}

int set_server_config(zorb_nubra_ctx* ctx, _NUBRA_SERVER_CONFIG_EX* config, int global) {
  std::lock_guard<std::mutex> lock(g_server_config_mutex);
  int mode = 0;
  int rc = NubraGetScanMode(&mode);
  if (rc != 0) {
    ZORB_LOG(3, "[NUBRA] ERROR NubraGetScanMode() 0X%X", static_cast<unsigned>(rc));
    return -1;
  }
  // The scan mode is only logged; a failure to read it aborts before the record is handed over.
  ZORB_LOG(6, "[NUBRA] NubraGetScanMode(): %s", mode == 0 ? "CLOUD_SCAN" : "LOCAL_SCAN");
  if (config == nullptr) {
    ZORB_LOG(4, "[NUBRA] pserver_config is NULL");
    return 0;
  }
  // The version field is set here so callers never need to.
  config->version = 1;
  rc = NubraSetServerConfigEx(config);
  if (rc != 0) {
    ZORB_LOG(3, "[NUBRA] ERROR NubraSetServerConfigEx() 0X%X", static_cast<unsigned>(rc));
    // The server asked for cannot be used; the one before it must not stay
    // in its place. With no server every query fails, and fails open.
    _NUBRA_SERVER_CONFIG_EX none{};
    none.version = 1;
    // An empty record replaces the refused one; the cache purge that follows drops answers from
    // the previous server, and the update callback and SSL options are not applied for the refused
    // server.
    rc = NubraSetServerConfigEx(&none);
    if (rc != 0) {
      ZORB_LOG(3, "[NUBRA] ERROR NubraSetServerConfigEx(no server) 0X%X", static_cast<unsigned>(rc));
      return -1;
    }
    ZORB_LOG(3, "[NUBRA] Server '%ls' refused: no Nubra server in use, queries fail open", config->server);
    NubraCachePurge();
    // Its settings (certificate check) are not applied either.
    return 0;
  }
  NubraCachePurge();
  // Registered again on every accepted change with the policy read through nubra_update_policy.
  RegisterNubraHandlerAskUpdateCallback(CheckUpdatable, nubra_update_policy(ctx));
  NUBRA_SSL_OPTION ssl = SslFor(global == 1);
  rc = NubraSetSSLOptionsEx(&ssl);
  if (rc != 0) ZORB_LOG(3, "[Nubra] ERROR NubraSetSSLOptionsEx %d", rc);
  return rc;
}

int zorb_nubra_check_server_status(zorb_nubra_ctx* ctx) {
  if (ctx == nullptr) return -1;
  NUBRA_SSL_OPTION ssl;
  if (NubraGetSSLOptionsEx(&ssl) != 0) return -1;
  // A one-off check with a 20 s timeout against the record set_config built and the handler's
  // current SSL options; it takes no lock.
  uint32_t timeout = 20000, detail = 0;
  double elapsed = 0;
  const int rc = NubraChkServerStatusEx(&ctx->server_config, &ssl, &timeout, &detail, &elapsed);
  if (rc == 0) {
    ZORB_LOG(6, "server status: OK.");
    return 0;
  }
  ZORB_LOG(3, "server status: failed %d %u", rc, detail);
  return rc;
}

int zorb_nubra_failopen_init(zorb_nubra_failopen_t* state) {
  if (state == nullptr) return -1;
  state->count = 0;
  state->active = 0;
  state->window_start = 0;
  // The mutex is allocated here and freed by zorb_nubra_failopen_fini, which also sets it back to
  // NULL.
  state->mutex = new (std::nothrow) std::mutex();
  if (state->mutex == nullptr) {
    ZORB_LOG(3, "[NUBRA] init failopen failed: g_mutex_new()");
    return -1;
  }
  return 0;
}

void zorb_nubra_failopen_fini(zorb_nubra_failopen_t* state) {
  if (state == nullptr || state->mutex == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(*state->mutex);
    // The fields are cleared under the mutex before it is deleted; the scan mode is left as it is.
    state->active = 0;
    state->count = 0;
  }
  delete state->mutex;
  state->mutex = nullptr;
}

namespace {

// Under the state's mutex: cloud scanning, no failure counted. A handler
// that refuses the mode changes nothing.
void LeaveFailOpen(zorb_nubra_failopen_t* state) {
  // If the handler refuses cloud scanning, active stays 1 and the count is kept, so the next
  // success tries again.
  if (state->active == 1) {
    const int rc = NubraSetScanMode(NUBRA_CLOUD_SCAN);
    if (rc != 0) {
      ZORB_LOG(3, "[NUBRA] Recover from fail-open mode failed: rc=%d", rc);
      return;
    }
  }
  const bool was_active = state->active == 1;
  state->active = 0;
  state->window_start = 0;
  state->count = 0;
  if (!was_active) return;
  ZORB_LOG(5, "[NUBRA] Recover from fail-open mode ok, set NUBRA scan mode to CLOUD_SCAN");
  // The health-check engine is told only when fail-open was really active.
  HCEngine::GetInstance()->UpdateServiceFailOpenState(kHealthService, false);
}

}  // namespace

void zorb_nubra_failopen_restart(zorb_nubra_failopen_t* state) {
  if (state == nullptr || state->mutex == nullptr) return;
  std::lock_guard<std::mutex> lock(*state->mutex);
  // Ends fail-open even without a successful check, because the failures counted belonged to the
  // previous server list.
  LeaveFailOpen(state);
}

void zorb_nubra_failopen_update_status(zorb_nubra_failopen_t* state, int success) {
  if (state == nullptr || state->mutex == nullptr) {
    ZORB_LOG(3, "[NUBRA] %s(): invalid parameter", __func__);
    return;
  }
  std::lock_guard<std::mutex> lock(*state->mutex);
  if (success) {
    // A success only matters in fail-open; otherwise failures counted in the window stay until the
    // window is renewed.
    if (state->active == 1) LeaveFailOpen(state);
    return;
  }
  // Once in fail-open, further failures are not counted.
  if (state->active == 1) return;
  const uint64_t now = ZORBTimeNsToSec(ZORBTimeGetTimeStampNS());
  // A window opens with the first failure, and failures arriving more than the period after its
  // start open a new one: with 3 and 60, failures at 10, 20 and 30 s switch to local scanning at
  // 30 s, while failures at 0 and 70 s leave the count at 1.
  if (state->window_start == 0) {
    state->window_start = now;
  } else if (now - state->window_start > zorb_nubra_failopen_period) {
    state->window_start = now;
    state->count = 0;
  }
  ++state->count;
  if (static_cast<uint64_t>(state->count) < zorb_nubra_failopen_threshold) return;
  // If the handler refuses local scanning, active stays 0 and the count stays at the threshold, so
  // the next failure in the window tries again.
  const int rc = NubraSetScanMode(NUBRA_LOCAL_SCAN);
  if (rc != 0) {
    ZORB_LOG(3, "[NUBRA] Switch to fail-open mode failed: rc=%d", rc);
    return;
  }
  state->active = 1;
  ZORB_LOG(5, "[NUBRA] Switch to fail-open mode ok, set NUBRA scan mode to LOCAL_SCAN");
  HCEngine::GetInstance()->UpdateServiceFailOpenState(kHealthService, true);
}
