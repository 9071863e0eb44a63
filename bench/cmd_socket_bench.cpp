// Round trips per second on the command socket, against the bare mechanism
// under it:
//   BM_CmdSocketUnknownCode   one unknown-code request and its reply on a
//                             persistent connection to the module's server
//   BM_PlainUnixPingPong      the same 68 bytes out and 12 back over AF_UNIX
//                             to a bare echo server thread
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "cmd_gate.h"
#include "cmd_intake.h"
#include "cmd_server.h"
#include "cmd_wire.h"
#include "bench_socket_support.h"
#include "ratio_reporter.h"
#include "zorb_log.h"


namespace {

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  for (int i = 0; i < 500; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    usleep(10000);
  }
  close(fd);
  return -1;
}


WoxAmCmdHdr UnknownRequest() {
  WoxAmCmdHdr h{};
  h.version = 1;
  h.code = 52;
  strcpy(h.vm_id, "0000-0000-0000");
  return h;
}

void RoundTrips(benchmark::State& state, int fd) {
  WoxAmCmdHdr h = UnknownRequest();
  WoxAmCmdRsp rsp;
  for (auto _ : state) {
    ++h.seq;
    if (!cmd::WriteAll(fd, &h, sizeof(h)) || !ReadExactly(fd, &rsp, sizeof(rsp))) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}


void BM_CmdSocketUnknownCode(benchmark::State& state) {
  BenchScratch scratch("cmd_bench_");
  cmd::ClearStopFlag();
  cmd::StartServerThread();
  int fd = Connect((scratch.dir / cmd::kCmdSocketName).string());
  if (fd < 0) {
    state.SkipWithError("no server");
  } else {
    RoundTrips(state, fd);
    close(fd);
  }
  cmd::StopServerThread(10000);
}
BENCHMARK(BM_CmdSocketUnknownCode)->UseRealTime();

// Reference: a server thread that answers every 68 bytes with 12.
void BM_PlainUnixPingPong(benchmark::State& state) {
  BenchScratch scratch("cmd_bench_");
  std::string path = (scratch.dir / "ping_socket").string();
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listener, 5);
  std::thread server([listener] {
    int fd = accept(listener, nullptr, nullptr);
    WoxAmCmdHdr h;
    while (ReadExactly(fd, &h, sizeof(h))) {
      WoxAmCmdRsp rsp{h.seq, -1, 0};
      if (!cmd::WriteAll(fd, &rsp, sizeof(rsp))) break;
    }
    close(fd);
  });
  int fd = Connect(path);
  RoundTrips(state, fd);
  close(fd);
  server.join();
  close(listener);
}
BENCHMARK(BM_PlainUnixPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0;  // the refusal of every unknown code would be logged
  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_CmdSocketUnknownCode/real_time", "BM_PlainUnixPingPong/real_time");
  benchmark::Shutdown();
  return 0;
}
