// Detections per second from the daemon event to the agent's listener,
// against the bare socket writes under it:
//   BM_DetectionToListener  a scan-result event with one detection, handed to
//                           the command handler: converted to its record,
//                           printed as XML, written with its header on the
//                           event socket, read by a listener thread
//   BM_RawWriteSameBytes    the same header and XML bytes, prepared once,
//                           written to the same kind of listener
// Both send batches of kBatch events and wait until the listener has read
// them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "am_event.h"
#include "cmd_event_convert.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_handler_event.h"
#include "cmd_ids.h"
#include "bench_socket_support.h"
#include "ratio_reporter.h"
#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBatch = 64;


// Listens on <dir>/event_socket_am and counts whole events.
class Listener {
 public:
  explicit Listener(const fs::path& dir) {
    path_ = (dir / "event_socket_am").string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      WoxAmEvtHdr h;
      std::string body;
      while (ReadExactly(conn, &h, sizeof h)) {
        body.resize(h.data_len);
        if (!ReadExactly(conn, body.data(), body.size())) break;
        ++events;
      }
      close(conn);
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  void WaitFor(long n) const {
    while (events.load() < n) std::this_thread::yield();
  }
  std::atomic<long> events{0};

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};


zorb_scan_result* Detection() {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strcpy(r->vm_uuid, "0000-0000-0000");
  r->target_path = strdup("/srv/share/projects/report-2024-q3.docm");
  r->md5 = strdup("44d88612fea8a8f36de82e1278abb02f");
  r->sha1 = strdup("3395856ce81f2b7382dee72602f798b642f14140");
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  strcpy(v->name, "Eicar_test_file");
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  return r;
}

void FreeResult(void* p) { zorb_event_free_scan_result(static_cast<zorb_scan_result*>(p)); }

void BM_DetectionToListener(benchmark::State& state) {
  BenchScratch scratch("agent_event_bench_", "work");
  Listener listener(scratch.dir);
  cmd::ResetEventSockets();
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      _zorb_event* e = zorb_event_alloc(0);
      e->to = ZORB_EVENT_CMD_HANDLER;
      e->type = ZORB_EVENT_CMD_HANDLER_SCAN_RESULT;
      e->data = Detection();
      e->data_size = sizeof(zorb_scan_result);
      e->data_free = FreeResult;
      cmd::HandleDaemonEventForAgent(e);
      zorb_event_release(e);
    }
    sent += kBatch;
    listener.WaitFor(sent);
  }
  cmd::ResetEventSockets();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_DetectionToListener)->UseRealTime();

void BM_RawWriteSameBytes(benchmark::State& state) {
  BenchScratch scratch("agent_event_bench_", "work");
  Listener listener(scratch.dir);
  zorb_scan_result* r = Detection();
  WoxaPluginAm::CSqlAmEvent record;
  WoxAm_VmId vm{};
  cmd::convert_am_event(r, r->virus_head, vm, record);
  const std::string xml = record.toString(false).utf8_string();
  zorb_event_free_scan_result(r);
  WoxAmEvtHdr h{};
  h.version = 1;
  h.code = WoxAmEvtHdr::kAmEvent;
  memcpy(h.vm_id, vm, sizeof vm);
  h.data_len = static_cast<uint32_t>(xml.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "../event_socket_am");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("no listener");
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      h.seq++;
      send(fd, &h, sizeof h, MSG_NOSIGNAL);
      send(fd, xml.data(), xml.size(), MSG_NOSIGNAL);
    }
    sent += kBatch;
    listener.WaitFor(sent);
  }
  close(fd);
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_RawWriteSameBytes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0;  // a log line per detection would measure the logger
  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_DetectionToListener/real_time", "BM_RawWriteSameBytes/real_time");
  benchmark::Shutdown();
  return 0;
}
