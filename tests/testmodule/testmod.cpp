// A daemon module for tests that plays any neighbour module. Each copy of
// the library file is one module: it takes its id from its own file name
// ("..._0x500400.so") or, failing that, from the "id" setting of its library
// path (ModuleMgr::GetConfigIni). What it does comes from its argument
// string; see README.md.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "amscan_events.h"
#include "module_settings_parse.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_hung_watch.h"
#include "zorb_module.h"
#include "zorb_module_mgr.h"
#include "zorb_receipt.h"
#include "zorb_scan_records.h"

namespace {

struct TestModule {
  uint32_t id = 0;
  std::string log_path;
  std::vector<zorb_dispatch_row> rows;
  bool fail_start = false;
  bool has_verdict = false;
  uint32_t verdict = 0;
  bool has_scan_rc = false;
  int32_t scan_rc = 0;
  bool has_engine_scanned = false;
  int32_t engine_scanned = 0;
  bool has_scan_result = false;
  int32_t scan_result = 0;  // outcome of a scan result record given as the answer
  bool has_answer = false;
  int32_t answer = 0;
  unsigned long answer_size = sizeof(int32_t);
  uint32_t react_code = 0;
  std::vector<std::string> react_features;
  // react_at_stop: the react waits until the module is told to stop (a
  // feature change still under way when the daemon stops), then logs
  // "react applied" or "react refused".
  bool react_at_stop = false;
  uint32_t reload_code = 0;
  uint32_t release_code = 0;  // the sender hands its reference over with this code
  uint32_t reload_id = 0;
  useconds_t sleep_us = 0;
  useconds_t stop_sleep_us = 0;
  // Sent asynchronously at start: code, destination, optional u32 payload.
  std::vector<uint32_t> send_at_start;
  std::string send_once;  // marker file: send only while it does not exist
  bool send_own_free = false;  // the payload is freed by this library's code
  std::string scan_results;  // one line per scan-result event (0x132006)
  std::atomic<uint64_t> received{0};
  // Scan requests (payload a zorb_scan_request).
  std::string scan_paths;  // each target path appended, NUL-terminated
  bool scan_read = false;  // reads every byte through the request's plug-in
  std::string scan_given_up;  // per scan request: its path and whether its thread was given up
  std::string state_log;  // one line per scan-state record received
  bool state_uuid = false;  // state_log lines begin with the record's machine id
  // lines: what becomes of a line whose sender asked for its outcome
  // (zorb_receipt.h), as the agent's writer would settle it: "told" (taken
  // at once), "untold" (not sent at once), "held" (still queued: not sent
  // once the module is told to stop, as at the daemon's stop).
  std::string lines = "told";
  uint32_t lines_written_on = 0;  // that code settles the held lines as written
  std::mutex held_mutex;
  std::vector<zorb_receipt*> held_lines;
  // code_answer: the first `count` events of `code` are answered `value`.
  uint32_t code_answer_code = 0;
  int32_t code_answer_value = 0;
  std::atomic<int64_t> code_answer_left{0};
  // Scan requests left unanswered (no verdict, no scan result) before this
  // module answers them: a scanner that is away for a while.
  std::atomic<int64_t> unanswered_left{0};
  // hold: the first n scan requests wait (a slow file) until the file
  // hold_release exists or the module is told to stop; each held request
  // first appends its path to hold_reached.
  std::atomic<int64_t> hold_left{0};
  std::string hold_reached;
  std::string hold_release;
  // hold_past_stop: a stop does not end the holds either (a read that never
  // returns); only hold_release or the bound does.
  bool hold_past_stop = false;
  // late_from=k: held requests from the k-th on wait for late_release
  // instead (past a stop), or, without it, for the stop alone.
  uint64_t late_from = 0;
  std::string late_release;
  // leave_at_reload: a held request whose hold a reload's stop ended
  // answers ZORB_MODULE_LEFT_BY_RELOAD; one a plain stop ended is left
  // unanswered, as scan control leaves a file at the daemon's stop.
  bool leave_at_reload = false;
  // nest=<code>/<inner>: on code, waits until told to stop (at most 120 s),
  // then sends inner to itself synchronously; inner answers
  // ZORB_MODULE_LEFT_BY_RELOAD while a reload asks deliveries to leave.
  uint32_t nest_code = 0, nest_inner = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> holding{0};  // requests now held
  // release_on: the event code that also ends the holds; its delivery then
  // waits until one more scan request has arrived, so the released request
  // is through its listeners before that event's other listeners run.
  uint32_t release_on = 0;
  std::atomic<bool> released{false};
  std::atomic<uint64_t> scan_requests{0};
  // config_owner=<code>: the configuration's owner while started; on code
  // it runs a configuration pass that waits config_delay_us, then sends each
  // config_send=<to>/<code>[;...] synchronously (a configuration applied).
  uint32_t config_owner_code = 0;
  useconds_t config_delay_us = 0;
  std::vector<std::pair<uint32_t, uint32_t>> config_sends;
  // provider_on=<code>: the delivery of code runs a real-time event provider
  // on its thread until the module is told to stop (see RunProvider).
  uint32_t provider_on = 0;
  std::string provider_vm, provider_requests, provider_answers;
};

uint32_t Number(const std::string& text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0)); }

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// One line per call, written with one write() so copies sharing a file keep
// whole lines in call order.
void Log(const TestModule* self, const char* what, uint32_t code = 0) {
  if (self == nullptr || self->log_path.empty()) return;
  char line[64];
  int n = code ? snprintf(line, sizeof line, "0x%.08x %s 0x%.08x\n", self->id, what, code)
               : snprintf(line, sizeof line, "0x%.08x %s\n", self->id, what);
  int fd = open(self->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, static_cast<size_t>(n));
  (void)written;
  close(fd);
}

// One line per item of the dispatcher's notify event.
void LogNotify(const TestModule* self, const _zorb_event* event) {
  if (event->data == nullptr || event->data_size != sizeof(EventDispatchNotifyData)) return;
  const auto* notify = static_cast<const EventDispatchNotifyData*>(event->data);
  for (uint32_t i = 0; i < notify->count; ++i) {
    char what[64];
    snprintf(what, sizeof what, "notify %u %u", notify->items[i].delivery, notify->items[i].all_flag2);
    Log(self, what, notify->items[i].event_id);
  }
}

std::string OwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

uint32_t OwnId() {
  const std::string path = OwnPath();
  // Only the library's own name counts ("libzorb_test_0x132000.so"): the
  // scratch directory's random part before it may hold "_0x" too.
  const size_t own = path.rfind("libzorb_");
  const size_t mark = path.rfind("_0x");
  if (mark != std::string::npos && (own == std::string::npos || mark > own)) return Number(path.substr(mark + 1));
  std::string id;
  if (ModuleMgr::GetInstance()->GetConfigIni(path, "id", id)) return Number(id);
  return 0;
}

// "code/priority/mode[/flag];..."
std::vector<zorb_dispatch_row> Rows(const std::string& text) {
  std::vector<zorb_dispatch_row> rows;
  for (const std::string& row : Split(text, ';')) {
    std::vector<std::string> f = Split(row, '/');
    if (f.size() < 3) continue;
    rows.push_back(zorb_dispatch_row{static_cast<int32_t>(Number(f[0])),
                                     static_cast<int32_t>(strtol(f[1].c_str(), nullptr, 0)),
                                     Number(f[2]), f.size() > 3 ? Number(f[3]) : 0});
  }
  return rows;
}

bool Configure(TestModule& self, const std::string& arguments) {
  for (const auto& [key, value] : ZorbParseModuleArguments(arguments)) {
    if (key == "log") self.log_path = value;
    else if (key == "register") self.rows = Rows(value);
    else if (key == "init" && value == "fail") return false;
    else if (key == "start") self.fail_start = value == "fail";
    else if (key == "verdict") self.has_verdict = true, self.verdict = Number(value);
    else if (key == "scan_rc") self.has_scan_rc = true, self.scan_rc = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
    else if (key == "scan_result") self.has_scan_result = true, self.scan_result = static_cast<int32_t>(Number(value));
    else if (key == "engine_scanned") self.has_engine_scanned = true, self.engine_scanned = static_cast<int32_t>(Number(value));
    else if (key == "answer") self.has_answer = true, self.answer = static_cast<int32_t>(Number(value));
    else if (key == "answer_size") self.answer_size = Number(value);
    else if (key == "react_code") self.react_code = Number(value);
    else if (key == "react_features") self.react_features = Split(value, ';');
    else if (key == "react_at_stop") self.react_at_stop = Number(value) != 0;
    else if (key == "reload_code") self.reload_code = Number(value);
    else if (key == "release_code") self.release_code = Number(value);
    else if (key == "reload_id") self.reload_id = Number(value);
    else if (key == "sleep_us") self.sleep_us = Number(value);
    else if (key == "stop_sleep_ms") self.stop_sleep_us = Number(value) * 1000u;
    else if (key == "send") {
      self.send_at_start.clear();
      for (const std::string& part : Split(value, '/')) self.send_at_start.push_back(Number(part));
    } else if (key == "send_once") self.send_once = value;
    else if (key == "send_own_free") self.send_own_free = value == "1";
    else if (key == "scan_results") self.scan_results = value;
    else if (key == "scan_paths") self.scan_paths = value;
    else if (key == "scan_read") self.scan_read = value == "1";
    else if (key == "scan_given_up") self.scan_given_up = value;
    else if (key == "state_log") self.state_log = value;
    else if (key == "state_uuid") self.state_uuid = value == "1";
    else if (key == "lines") self.lines = value;
    else if (key == "lines_written_on") self.lines_written_on = Number(value);
    else if (key == "unanswered") self.unanswered_left = static_cast<int64_t>(Number(value));
    else if (key == "hold") self.hold_left = static_cast<int64_t>(Number(value));
    else if (key == "hold_reached") self.hold_reached = value;
    else if (key == "hold_release") self.hold_release = value;
    else if (key == "hold_past_stop") self.hold_past_stop = value == "1";
    else if (key == "late_from") self.late_from = Number(value);
    else if (key == "late_release") self.late_release = value;
    else if (key == "leave_at_reload") self.leave_at_reload = value == "1";
    else if (key == "release_on") self.release_on = Number(value);
    else if (key == "provider_on") self.provider_on = Number(value);
    else if (key == "provider_vm") self.provider_vm = value;
    else if (key == "provider_requests") self.provider_requests = value;
    else if (key == "provider_answers") self.provider_answers = value;
    else if (key == "config_owner") self.config_owner_code = Number(value);
    else if (key == "config_delay_us") self.config_delay_us = Number(value);
    else if (key == "config_send") {
      for (const std::string& one : Split(value, ';')) {
        const std::vector<std::string> f = Split(one, '/');
        if (f.size() == 2) self.config_sends.emplace_back(Number(f[0]), Number(f[1]));
      }
    }
    else if (key == "nest") {
      const std::vector<std::string> f = Split(value, '/');
      if (f.size() == 2) {
        self.nest_code = Number(f[0]);
        self.nest_inner = Number(f[1]);
      }
    }
    else if (key == "code_answer") {
      const std::vector<std::string> f = Split(value, '/');
      if (f.size() == 3) {
        self.code_answer_code = Number(f[0]);
        self.code_answer_value = static_cast<int32_t>(strtol(f[1].c_str(), nullptr, 0));
        self.code_answer_left = static_cast<int64_t>(Number(f[2]));
      }
    }
  }
  return true;
}

void AppendBytes(const std::string& file, const std::string& bytes) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, bytes.data(), bytes.size());
  (void)written;
  close(fd);
}

// A scan request: records its path, reads the file like an engine would
// and answers with the canned scan result.
// False while the request is to go unanswered; *left_by_reload when a
// reload's stop ended its hold (leave_at_reload).
bool HandleScanRequest(TestModule* self, _zorb_event* event, bool* left_by_reload) {
  const auto* request = static_cast<const zorb_scan_request*>(event->data);
  if (!self->scan_paths.empty() && request->target_path != nullptr)
    AppendBytes(self->scan_paths, std::string(request->target_path) + '\0');
  const uint64_t number = self->scan_requests.fetch_add(1) + 1;
  const bool late = self->late_from != 0 && number >= self->late_from;
  if (self->hold_left.fetch_sub(1) > 0) {
    // Counted before the reached file tells the test, so a release_on event
    // sent after that finds the request held.
    self->holding.fetch_add(1);
    if (!self->hold_reached.empty())
      AppendBytes(self->hold_reached, std::string(request->target_path ? request->target_path : "") + "\n");
    // Bounded, so a test that never releases fails instead of hanging.
    const bool past_stop = late ? !self->late_release.empty() : self->hold_past_stop;
    const std::string& release = late ? self->late_release : self->hold_release;
    for (int i = 0; i < 12000 && (past_stop || !self->stopping.load()) && !self->released.load() &&
                    access(release.c_str(), F_OK) != 0;
         ++i)
      usleep(10000);
    self->holding.fetch_sub(1);
    if (self->leave_at_reload && self->stopping.load()) {
      *left_by_reload = zorb_module_reload_asked(self->id) != 0;
      return false;
    }
  }
  if (self->unanswered_left.fetch_sub(1) > 0) return false;
  if (self->has_scan_result && event->result == nullptr) {
    // Answered as scan control answers a request sent to it directly.
    if (zorb_scan_result* r = zorb_event_new_scan_result()) {
      r->verdict.virus_found = self->scan_result;
      r->verdict.engine_scanned = static_cast<uint8_t>(self->engine_scanned);
      event->result = r;
      event->result_size = sizeof *r;
      event->result_free = zorb_scan_result_destructor;
    }
  }
  VSIOPlugIn* io = request->ioplugin;
  if (self->scan_read && io != nullptr && io->cf_Read != nullptr) {
    char buffer[65536];
    uint32_t got = 0;
    while (io->cf_Read(io->context, buffer, sizeof buffer, &got) == 0 && got > 0) {
    }
  }
  if (!self->scan_given_up.empty())
    AppendBytes(self->scan_given_up, std::string(request->target_path ? request->target_path : "") + " " +
                                         std::to_string(zorb_hung_watch_self_given_up()) + "\n");
  auto* result = static_cast<EventDispatchResult*>(event->result);
  if (self->has_scan_rc && IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
    static_cast<EventDispatchResultScan*>(result->payload)->scan_rc = self->scan_rc;
    result->verdict = 1;
  }
  return true;
}

// A provider's open of path (a pre-read, its descriptor not lent: scan
// control opens the name), sent synchronously through the dispatcher on the
// calling thread, as a real-time event provider sends it; its verdict.
uint32_t ProviderOpen(const TestModule* self, const std::string& path) {
  zorb_scan_request* request = zorb_event_new_scan_request();
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
  _zorb_event* event = zorb_event_alloc(0);
  uint32_t verdict = 0;
  if (request != nullptr && result != nullptr && event != nullptr) {
    g_strlcpy(request->vm_uuid, self->provider_vm.c_str(), sizeof request->vm_uuid);
    request->scan_kind = 1;
    request->kind_one = 1;
    request->op_one = 1;
    request->target_path = strdup(path.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) request->target_size = static_cast<uint64_t>(st.st_size);
    zorb_provider_file_event record{};
    record.request = request;
    event->to = ZORB_EVENT_DISPATCHER_ID;
    event->from = self->id;
    event->type = ZORB_EVENT_FILE_EX_PRE_READ;
    event->data = &record;
    event->data_size = sizeof record;
    event->result = result;
    event->result_size = sizeof *result;
    event->result_free = EventDispatchResultFree;
    result = nullptr;  // the event's now
    send_zorb_event_sync(event);
    verdict = static_cast<const EventDispatchResult*>(event->result)->verdict;
    event->data = nullptr;
    event->data_size = 0;
  }
  if (event != nullptr) zorb_event_release(event);
  if (result != nullptr) EventDispatchResultFree(result);
  if (request != nullptr) zorb_event_free_scan_request(request);
  return verdict;
}

// The provider: each line appended to provider_requests (a path) is opened
// (ProviderOpen) in turn, and "<verdict> <path>" appended to
// provider_answers once answered. Runs inside a delivery to this module, so
// an open held in a file system keeps this copy (and its code) for it.
void RunProvider(TestModule* self) {
  size_t taken = 0;  // bytes of the requests file already opened
  while (!self->stopping.load()) {
    std::string text;
    if (FILE* f = fopen(self->provider_requests.c_str(), "r")) {
      char chunk[4096];
      size_t got = 0;
      if (fseek(f, static_cast<long>(taken), SEEK_SET) == 0)
        while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
      fclose(f);
    }
    for (size_t end = text.find('\n'); end != std::string::npos && !self->stopping.load(); end = text.find('\n')) {
      const std::string path = text.substr(0, end);
      text.erase(0, end + 1);
      taken += end + 1;
      char verdict[16];
      snprintf(verdict, sizeof verdict, "%u ", ProviderOpen(self, path));
      AppendBytes(self->provider_answers, verdict + path + "\n");
    }
    usleep(20000);
  }
}

// "0x<code> <reason> <b> <c> <files> <infected> <failed> <path>"
void LogScanState(const TestModule* self, const _zorb_event* event) {
  const auto* state = static_cast<const zorb_scan_state*>(event->data);
  char head[192];
  snprintf(head, sizeof head, "%s%s0x%.08x %d %d %d %u %u %u ", self->state_uuid ? state->uuid : "",
           self->state_uuid ? " " : "", event->type, state->reason, state->result_code, state->task_alive,
           state->counters[0], state->counters[1], state->counters[2]);
  AppendBytes(self->state_log, std::string(head) + (state->path ? state->path : "") + "\n");
}

TestModule* Self(void* instance) { return static_cast<TestModule*>(instance); }

void SettleLine(TestModule* self, zorb_receipt* receipt) {
  if (self->lines == "held" && !self->stopping.load()) {
    zorb_receipt_hold(receipt);
    std::lock_guard<std::mutex> hold(self->held_mutex);
    self->held_lines.push_back(receipt);
    return;
  }
  zorb_receipt_settle(receipt, self->lines == "told" ? 1 : -1);
}

// Held lines settle with `result`: not sent (-1) once the module stops, as
// the agent took none; written when the agent reads again.
void LetHeldLinesGo(TestModule* self, int32_t result = -1) {
  std::vector<zorb_receipt*> held;
  {
    std::lock_guard<std::mutex> hold(self->held_mutex);
    held.swap(self->held_lines);
  }
  for (zorb_receipt* receipt : held) {
    zorb_receipt_settle(receipt, result);
    zorb_receipt_let_go(receipt);
  }
}

// A payload destructor that lives in this library, as most modules' do.
void FreeOwnPayload(void* payload) { free(payload); }

// The start-time event of "send=", at most once per marker file.
void SendAtStart(const TestModule* self) {
  if (self->send_at_start.size() < 2) return;
  if (!self->send_once.empty()) {
    int marker = open(self->send_once.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (marker < 0) return;
    close(marker);
  }
  const bool payload = self->send_at_start.size() > 2;
  _zorb_event* event = zorb_event_alloc(payload ? sizeof(uint32_t) : 0);
  if (event == nullptr) return;
  event->type = self->send_at_start[0];
  event->to = self->send_at_start[1];
  event->from = self->id;
  if (payload) memcpy(event->data, &self->send_at_start[2], sizeof(uint32_t));
  if (self->send_own_free) event->data_free = FreeOwnPayload;
  Log(self, "send", event->type);
  send_zorb_event_async(event);
  zorb_event_release(event);
}

}  // namespace

extern "C" {

static void* testmod_init(const char* arguments) {
  auto* self = new TestModule;
  self->id = OwnId();
  bool ok = Configure(*self, arguments ? arguments : "");
  // Logged before failing, so a test sees that init was reached.
  Log(self, ok ? "init" : "init-failed");
  if (ok) return self;
  delete self;
  return nullptr;
}

static void testmod_destroy(void* instance) {
  Log(Self(instance), "destroy");
  LetHeldLinesGo(Self(instance));
  delete Self(instance);
}

static int testmod_start(void* instance) {
  TestModule* self = Self(instance);
  Log(self, self->fail_start ? "start-failed" : "start");
  if (self->fail_start) return 1;
  if (!self->rows.empty())
    ZORBDispatchEventRegister(self->id, static_cast<uint32_t>(self->rows.size()), self->rows.data());
  SendAtStart(self);
  if (self->config_owner_code != 0) ModuleMgr::GetInstance()->SetConfigurationOwner(self->id, self->config_owner_code);
  return 0;
}

static void testmod_stop(void* instance) {
  TestModule* self = Self(instance);
  Log(self, "stop");
  if (self->config_owner_code != 0) ModuleMgr::GetInstance()->ClearConfigurationOwner(self->id);
  self->stopping.store(true);
  if (self->stop_sleep_us) usleep(self->stop_sleep_us);
  if (!self->rows.empty()) ZORBDispatchEventUnregister(self->id, 0, nullptr);
}

// The fields of a scan result the command handler reads, as one line.
// Formatted with snprintf: std::to_string would leave a unique symbol that
// keeps this library loaded after dlclose.
static void LogScanResult(TestModule* self, const _zorb_event* event) {
  const auto* r = static_cast<const zorb_scan_result*>(event->data);
  if (self->scan_results.empty() || r == nullptr) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(r);
  auto i32 = [&](size_t off) {
    int32_t v;
    memcpy(&v, bytes + off, sizeof v);
    return v;
  };
  auto text = [](const char* t) { return t ? t : "-"; };
  const char* pattern = reinterpret_cast<const char*>(bytes + ZORB_SR_OFF_PATTERN_VERSION);
  // What each node of the detection list says was done:
  // "kind:act1/result1/act2/result2", one per node, comma-separated.
  GString* each = g_string_new(nullptr);
  for (const zorb_scan_virus_info* d = r->virus_head; d != nullptr; d = d->next)
    g_string_append_printf(each, "%s%d:%u/%d/%u/%d", each->len ? "," : "", d->reserved72, d->act_1st,
                           d->act_1st_result, d->act_2nd, d->act_2nd_result);
  char* line = g_strdup_printf(
      "path=%s name=%s status=%d act1=%u act2=%u result1=%d detections=%d pattern=%.64s md5=%s sha1=%s sha256=%s chain=%s "
      "qid=%s qsz=%llu qtype=%d qpath=%s qsha256=%s result2=%d each=%s\n",
      text(r->target_path), r->virus_head ? r->virus_head->name : "-", i32(ZORB_SR_OFF_ACTION_STATUS),
      bytes[ZORB_SR_OFF_ACT_1ST], bytes[ZORB_SR_OFF_ACT_2ND], i32(ZORB_SR_OFF_ACT_1ST_RESULT), r->virus_count,
      pattern, text(r->md5), text(r->sha1), text(r->sha256), text(r->process_chain),
      text(r->qtn_file_id), static_cast<unsigned long long>(r->qtn_file_size), r->qtn_type, text(r->qtn_file_path),
      text(r->qtn_file_sha256), i32(ZORB_SR_OFF_ACT_2ND_RESULT), each->len ? each->str : "-");
  g_string_free(each, TRUE);
  if (FILE* f = fopen(self->scan_results.c_str(), "a")) {
    fputs(line, f);
    fclose(f);
  }
  g_free(line);
}

static uint32_t testmod_interested_event(void*) { return 0; }

static int testmod_receive_event(void* instance, _zorb_event* event, void** out_result,
                                 unsigned long* out_size) {
  TestModule* self = Self(instance);
  self->received.fetch_add(1);
  Log(self, "receive", event->type);
  if (event->type == ZORB_EVENT_DISPATCHER_NOTIFY_EVENT) LogNotify(self, event);
  if (event->type == 0x132006) LogScanResult(self, event);
  bool answers = true, left_by_reload = false;
  if (event->data != nullptr && event->data_size == sizeof(zorb_scan_request))
    answers = HandleScanRequest(self, event, &left_by_reload);
  if (self->nest_inner != 0 && event->type == self->nest_inner && zorb_module_reload_asked(self->id) != 0)
    left_by_reload = true;
  if (left_by_reload) {
    Log(self, "left by reload", event->type);
    return ZORB_MODULE_LEFT_BY_RELOAD;
  }
  if (self->nest_code != 0 && event->type == self->nest_code) {
    for (int i = 0; i < 12000 && !self->stopping.load(); ++i) usleep(10000);
    if (_zorb_event* inner = zorb_event_alloc(0)) {
      inner->to = inner->from = self->id;
      inner->type = self->nest_inner;
      send_zorb_event_sync(inner);
      zorb_event_release(inner);
    }
  }
  if (!self->state_log.empty() && event->data != nullptr && event->data_size == sizeof(zorb_scan_state))
    LogScanState(self, event);
  if (zorb_receipt* receipt = zorb_event_receipt(event)) SettleLine(self, receipt);
  if (self->lines_written_on != 0 && event->type == self->lines_written_on) LetHeldLinesGo(self, 1);
  if (self->sleep_us) usleep(self->sleep_us);
  if (answers && self->has_verdict && event->result != nullptr && event->result_size >= sizeof(uint32_t))
    memcpy(event->result, &self->verdict, sizeof self->verdict);
  if (answers && (self->has_scan_rc || self->has_engine_scanned) &&
      event->result_size == sizeof(EventDispatchResult) &&
      IsValidEventDispatchResult(static_cast<EventDispatchResult*>(event->result), ZORB_DISPATCH_RESULT_TYPE_SCAN)) {
    auto* scan = static_cast<EventDispatchResultScan*>(static_cast<EventDispatchResult*>(event->result)->payload);
    if (self->has_scan_rc) scan->scan_rc = self->scan_rc;
    if (self->has_engine_scanned) scan->engine_scanned = self->engine_scanned;
  }
  const bool coded = self->code_answer_code != 0 && event->type == self->code_answer_code &&
                     self->code_answer_left.fetch_sub(1) > 0;
  if (self->has_answer && self->answer_size > 0) {
    void* answer = calloc(1, self->answer_size);
    if (answer != nullptr) {
      const int32_t value = coded ? self->code_answer_value : self->answer;
      memcpy(answer, &value, self->answer_size < sizeof value ? self->answer_size : sizeof value);
      *out_result = answer;
      *out_size = self->answer_size;
    }
  }
  // Only while a request is held: the same code sent before (a first
  // configuration) leaves later holds alone.
  if (self->release_on != 0 && event->type == self->release_on && self->holding.load() > 0) {
    const uint64_t seen = self->scan_requests.load();
    self->released.store(true);
    for (int i = 0; i < 1000 && self->scan_requests.load() == seen && !self->stopping.load(); ++i) usleep(10000);
  }
  if (self->react_code != 0 && event->type == self->react_code) {
    // Bounded, so a test whose stop never comes fails instead of hanging.
    for (int i = 0; self->react_at_stop && i < 12000 && !self->stopping.load(); ++i) usleep(10000);
    const bool applied = ModuleMgr::GetInstance()->ReactToActiveFeatures(self->react_features);
    if (self->react_at_stop) Log(self, applied ? "react applied" : "react refused");
  }
  if (self->config_owner_code != 0 && event->type == self->config_owner_code) {
    ModuleMgr::ConfigurationPass pass;
    if (self->config_delay_us) usleep(self->config_delay_us);
    for (const auto& [to, code] : self->config_sends) {
      if (_zorb_event* e = zorb_event_alloc(0)) {
        e->to = to;
        e->from = self->id;
        e->type = code;
        send_zorb_event_sync(e);
        zorb_event_release(e);
      }
    }
  }
  if (self->provider_on != 0 && event->type == self->provider_on && !self->provider_requests.empty())
    RunProvider(self);
  if (self->reload_code != 0 && event->type == self->reload_code)
    ModuleMgr::GetInstance()->ReloadModule(self->reload_id);
  Log(self, "received", event->type);
  if (self->release_code != 0 && event->type == self->release_code) zorb_event_release(event);
  return 0;
}

static uint32_t testmod_module_id(void) { return OwnId(); }

static void testmod_crash(void*) {}

static void testmod_notify_stop(void* instance) {
  Log(Self(instance), "notify_stop");
  Self(instance)->stopping.store(true);
  LetHeldLinesGo(Self(instance));
}

static zorb_module_operations testmod_ops = {
    testmod_init,          testmod_destroy,  testmod_start,
    testmod_stop,          testmod_interested_event, testmod_receive_event,
    testmod_module_id,     testmod_crash,    testmod_notify_stop,
};

__attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &testmod_ops;
}

}  // extern "C"
