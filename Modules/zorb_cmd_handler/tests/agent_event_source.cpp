// A daemon module for the end-to-end tests that reports to the command
// handler the way the scanning modules do. It plays the IPC test module
// (0x600400, from its file name "..._0x600400.so"); request 39 reaches it as
// event 0x600401, and it answers by sending, in this order:
//
//   - a scan-started event for machine "vm-e2e" (synchronously);
//   - with big_ac=<bytes> in its argument string, an application-control
//     notice of that many bytes (synchronously);
//   - a quarantine-limit event (2048 kB used, 500 MB limit, 77 bytes);
//   - `detections` scan results (argument, 100 by default), each with one
//     detection "e2e-<n>", from four threads that take turns under one lock,
//     so n is the order they were reported in; the last one's name carries
//     characters that XML must escape;
//   - a cloud-server connection event (global) and a suspicious object.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd_agent_event_records.h"
#include "module_settings_parse.h"
#include "zorb_event.h"
#include "zorb_feedback_metadata.h"
#include "zorb_module.h"
#include "zorb_scan_records.h"

namespace {

constexpr uint32_t kId = 0x600400;
constexpr uint32_t kTrigger = 0x600401;
constexpr uint32_t kCmdHandler = 0x132000;

struct Source {
  size_t big_ac = 0;
  int detections = 100;
};

_zorb_event* Event(uint32_t code, void* payload, uint64_t size, zorb_free_fn free_fn) {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    if (free_fn) free_fn(payload);
    else free(payload);
    return nullptr;
  }
  e->to = kCmdHandler;
  e->from = kId;
  e->type = code;
  e->data = payload;
  e->data_size = size;
  e->data_free = free_fn;
  return e;
}

void SendSync(_zorb_event* e) {
  if (e == nullptr) return;
  send_zorb_event_sync(e);
  zorb_event_release(e);
}

void SendAsync(_zorb_event* e, uint32_t flags) {
  if (e == nullptr) return;
  e->flags = flags;
  send_zorb_event_async(e);
  zorb_event_release(e);
}

void FreeResult(void* p) { zorb_event_free_scan_result(static_cast<zorb_scan_result*>(p)); }
void FreeNubra(void* p) { zorb_event_free_nubra_connection(static_cast<zorb_nubra_connection*>(p)); }
void FreeMeta(void* p) { zorb_event_free_feedback_metadata(static_cast<zorb_feedback_metadata*>(p)); }

zorb_scan_result* Detection(const std::string& name) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  if (r == nullptr || v == nullptr) {
    free(v);
    zorb_event_free_scan_result(r);
    return nullptr;
  }
  strcpy(r->vm_uuid, "vm-e2e");
  r->target_path = strdup("/srv/e2e/sample.bin");
  snprintf(v->name, sizeof v->name, "%s", name.c_str());
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  return r;
}

void Report(const Source& self) {
  auto* state = static_cast<cmd::ScanStateRecord*>(calloc(1, sizeof(cmd::ScanStateRecord)));
  strcpy(state->vm_id, "vm-e2e");
  SendSync(Event(0x132001, state, sizeof *state, nullptr));

  if (self.big_ac) {
    auto* bytes = static_cast<char*>(malloc(self.big_ac));
    for (size_t i = 0; i < self.big_ac; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    SendSync(Event(0x13200f, bytes, self.big_ac, nullptr));
  }

  auto* qtn = static_cast<cmd::QtnFullRecord*>(calloc(1, sizeof(cmd::QtnFullRecord)));
  strcpy(qtn->vm_id, "vm-e2e");
  qtn->vm_flag = 1;
  qtn->used_kb = 2048;
  qtn->limit_mb = 500;
  qtn->file_size = 77;
  SendAsync(Event(0x13200a, qtn, sizeof *qtn, nullptr), 0);

  std::mutex turn;
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        std::lock_guard<std::mutex> lock(turn);
        if (next >= self.detections) return;
        const int n = next++;
        std::string name = "e2e-" + std::to_string(n);
        if (n == self.detections - 1) name += "<&\"'>";
        zorb_scan_result* r = Detection(name);
        if (_zorb_event* e = r ? Event(0x132006, r, sizeof *r, FreeResult) : nullptr) {
          // As the scanning modules send findings: serial, never dropped.
          e->flags = ZORB_EVENT_FLAG_SERIAL;
          send_zorb_event_async_wait(e);
          zorb_event_release(e);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  auto* conn = static_cast<zorb_nubra_connection*>(calloc(1, sizeof(zorb_nubra_connection)));
  conn->state = 1;
  conn->server = strdup("swiftor.e2e");
  // The cloud client hands its reference over: no release here.
  if (_zorb_event* e = Event(0x13200c, conn, sizeof *conn, FreeNubra)) send_zorb_event_async(e);

  auto* meta = static_cast<zorb_feedback_metadata*>(calloc(1, sizeof(zorb_feedback_metadata)));
  meta->infectedFilePath = strdup("/srv/e2e/sus\"picious\".sh");
  meta->scanType = 1;
  SendSync(Event(0x132018, meta, sizeof *meta, FreeMeta));
}

void* Init(const char* arguments) {
  auto* self = new Source;
  for (const auto& [key, value] : ZorbParseModuleArguments(arguments ? arguments : "")) {
    if (key == "big_ac") self->big_ac = strtoul(value.c_str(), nullptr, 0);
    else if (key == "detections") self->detections = atoi(value.c_str());
  }
  return self;
}

void Destroy(void* instance) { delete static_cast<Source*>(instance); }
int Start(void*) { return 0; }
void Stop(void*) {}
uint32_t Interested(void*) { return kId; }

int Receive(void* instance, _zorb_event* event, void**, unsigned long*) {
  if (event && event->type == kTrigger) Report(*static_cast<Source*>(instance));
  return 0;
}

uint32_t ModuleId() { return kId; }

zorb_module_operations operations = {Init, Destroy, Start, Stop, Interested, Receive, ModuleId, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorb_module_operations* get_zorb_operations(void) {
  return &operations;
}
