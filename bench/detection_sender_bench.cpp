// The detection sender's CPU per detection against a plain writer of the
// same bytes, both writing to a reading agent on a Unix socket:
//   BM_DetectionSender   a scan-result event with one detection of a manual
//                        scan (about 900 bytes of XML), handed to the
//                        command handler: converted to its
//                        record, printed, written with its header on the
//                        event socket
//   BM_PlainWriter       the same 68 header and body bytes, prepared once,
//                        written as two send() calls on a connected socket
// The agent is a reader thread that reads each header and its body. Both
// benchmarks are timed by the sending thread's CPU time, one iteration per
// detection; every kBatch detections the timer stops while the reader
// catches up (and, for the sender, while the next events are made and the
// sent ones freed), so neither side is charged for waiting or for the
// scan's own records.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket_support.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_handler_event.h"
#include "cmd_ids.h"
#include "ratio_reporter.h"
#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"

namespace {

constexpr int kBatch = 64;

// The agent: accepts one connection at a time on <cwd>/../event_socket_am
// and reads whole events, keeping the last one.
class ReadingAgent {
 public:
  ReadingAgent() {
    path_ = "../event_socket_am";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ReadingAgent() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  void WaitFor(long n) const {
    while (events_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  long events() const { return events_.load(std::memory_order_acquire); }
  // The last event's header and body (read only while no event is sent).
  const std::string& last() const { return last_; }

 private:
  void Run() {
    for (;;) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      WoxAmEvtHdr h;
      std::string body;
      while (ReadExactly(conn, &h, sizeof h)) {
        body.resize(h.data_len);
        if (!ReadExactly(conn, body.data(), body.size())) break;
        last_.assign(reinterpret_cast<const char*>(&h), sizeof h);
        last_ += body;
        events_.fetch_add(1, std::memory_order_release);
      }
      close(conn);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<long> events_{0};
  std::string last_;
};

char* Dup(const char* text) { return strdup(text); }

// A detection as a manual scan reports it, with the file's digests (no
// process: nothing ran the file).
zorb_scan_result* FullDetection() {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strcpy(r->vm_uuid, "8f14e45f-ceea-467f-a0e6-3b5c0d1e2a7b");
  r->target_path = Dup("/srv/share/projects/finance/quarterly/report-2024-q3-final.docm");
  r->file_size = 48213;
  r->scan_kind = 1;
  r->md5 = Dup("44d88612fea8a8f36de82e1278abb02f");
  r->sha1 = Dup("3395856ce81f2b7382dee72602f798b642f14140");
  r->operation_code = 2;
  r->file_id1 = 77;
  r->file_id2 = 4321;
  int32_t config = 3;
  memcpy(reinterpret_cast<uint8_t*>(r) + ZORB_SR_OFF_CONFIG_ID, &config, sizeof config);
  char* bytes = reinterpret_cast<char*>(r);
  strcpy(bytes + ZORB_SR_OFF_ENGINE_VERSION, "12.500.1008");
  strcpy(bytes + ZORB_SR_OFF_PATTERN_VERSION, "19.781.00");
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  strcpy(v->name, "Eicar_test_file");
  v->virus_major_type = 3;
  v->file_ctime_ns = 1765600000123456789ull;
  v->file_mtime_ns = 1765600000987654321ull;
  v->sha1 = Dup("3395856ce81f2b7382dee72602f798b642f14140");
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  return r;
}

void FreeResult(void* p) { zorb_event_free_scan_result(static_cast<zorb_scan_result*>(p)); }

_zorb_event* DetectionEvent() {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->type = ZORB_EVENT_CMD_HANDLER_SCAN_RESULT;
  e->data = FullDetection();
  e->data_size = sizeof(zorb_scan_result);
  e->data_free = FreeResult;
  return e;
}

// The bytes the sender writes for one detection, taken from the agent.
std::string DetectionBytes() {
  BenchScratch scratch("detection_sender_bench_", "work");
  ReadingAgent agent;
  cmd::ResetEventSockets();
  _zorb_event* e = DetectionEvent();
  cmd::HandleDaemonEventForAgent(e);
  zorb_event_release(e);
  agent.WaitFor(1);
  cmd::ResetEventSockets();
  return agent.last();
}

void BM_DetectionSender(benchmark::State& state) {
  BenchScratch scratch("detection_sender_bench_", "work");
  ReadingAgent agent;
  if (!agent.ok()) {
    state.SkipWithError("no agent socket");
    return;
  }
  cmd::ResetEventSockets();
  // The connection is made outside the timed loop, as a running daemon has it.
  _zorb_event* first = DetectionEvent();
  cmd::HandleDaemonEventForAgent(first);
  zorb_event_release(first);
  agent.WaitFor(1);
  std::vector<_zorb_event*> batch;
  auto refill = [&] {
    for (_zorb_event* e : batch) zorb_event_release(e);
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(DetectionEvent());
  };
  refill();
  long sent = 1;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      agent.WaitFor(sent);
      refill();
      next = 0;
      state.ResumeTiming();
    }
    cmd::HandleDaemonEventForAgent(batch[next++]);
    ++sent;
  }
  agent.WaitFor(sent);
  for (_zorb_event* e : batch) zorb_event_release(e);
  cmd::ResetEventSockets();
  state.SetItemsProcessed(sent - 1);
  state.counters["body_bytes"] = static_cast<double>(agent.last().size() - sizeof(WoxAmEvtHdr));
}
BENCHMARK(BM_DetectionSender);

void BM_PlainWriter(benchmark::State& state) {
  const std::string bytes = DetectionBytes();
  BenchScratch scratch("detection_sender_bench_", "work");
  ReadingAgent agent;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "../event_socket_am");
  if (bytes.size() <= sizeof(WoxAmEvtHdr) || !agent.ok() ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no detection bytes or no agent");
    close(fd);
    return;
  }
  WoxAmEvtHdr h;
  memcpy(&h, bytes.data(), sizeof h);
  const char* body = bytes.data() + sizeof h;
  const size_t body_size = bytes.size() - sizeof h;
  long sent = 0;
  for (auto _ : state) {
    if (sent % kBatch == 0 && sent > 0) {
      state.PauseTiming();
      agent.WaitFor(sent);
      state.ResumeTiming();
    }
    h.seq++;
    send(fd, &h, sizeof h, MSG_NOSIGNAL);
    send(fd, body, body_size, MSG_NOSIGNAL);
    ++sent;
  }
  agent.WaitFor(sent);
  close(fd);
  state.SetItemsProcessed(sent);
  state.counters["body_bytes"] = static_cast<double>(body_size);
}
BENCHMARK(BM_PlainWriter);

}  // namespace

int main(int argc, char** argv) {
  // The daemon's default debug level: the sender's own lines (levels 5 and
  // 7) are not produced, as in a daemon run as installed.
  zorb_log_mask = 0x1f;
  InitializeRepeated(argc, argv, 5, true);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_DetectionSender", "BM_PlainWriter");
  benchmark::Shutdown();
  return 0;
}
