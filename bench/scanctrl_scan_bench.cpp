// Scan requests through the real scan control module (0x47d00c with a type-1
// dispatch result and an I/O plug-in record, as the on-access module sends
// them) against a raw open/read/close loop over the same files: 20,000 small
// files and 100 large ones, all in the page cache, on 1, 4 and 16 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "ratio_reporter.h"
#include "scan_mb_flag.h"
#include "scanctrl_scan_support.h"
#include "zorb_ctx.h"
#include "zorb_feature.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

namespace {

namespace fs = std::filesystem;

// --files=N: N small files and one large file per 200 of them.
int g_small_files = 20000;
// Small files of 4 KiB each; one 64 KiB read returns all of one.
constexpr size_t kSmallSize = 4096;
// The default is replaced in main with one large file per 200 small ones, and never fewer than 1.
int g_large_files = 100;
constexpr size_t kLargeSize = 4u << 20;

std::vector<std::string> g_small, g_large;
// The counter is shared by all threads and by all four benchmarks, so concurrent threads walk the
// list round-robin and mostly open different files.
std::atomic<uint64_t> g_next{0};

// The modulo needs a non-empty list; main makes both counts at least 1.
const std::string& Pick(const std::vector<std::string>& files) { return files[g_next++ % files.size()]; }

void Scan(benchmark::State& state, const std::vector<std::string>& files) {
  for (auto _ : state) {
    // A scan_rc other than 1 stops this thread's loop and marks the run as errored, so failed
    // requests are never timed as though they were scans.
    const scantest::ScanAnswer a = scantest::SendScan(scantest::MakeRequest(Pick(files)));
    if (a.scan_rc != 1) {
      state.SkipWithError("the file was not scanned clean");
      break;
    }
  }
}

void Raw(benchmark::State& state, const std::vector<std::string>& files) {
  // Each thread has its own 64 KiB buffer, so parallel reads never share one: a 4 MiB file takes
  // 64 reads plus the final read that returns 0.
  static thread_local std::vector<char> buffer(65536);
  for (auto _ : state) {
    const int fd = open(Pick(files).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    // The loop ends when read returns 0 at end of file or -1 on an error.
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
}

void BM_ScanSmall(benchmark::State& s) { Scan(s, g_small); }
void BM_RawSmall(benchmark::State& s) { Raw(s, g_small); }
void BM_ScanLarge(benchmark::State& s) { Scan(s, g_large); }
void BM_RawLarge(benchmark::State& s) { Raw(s, g_large); }

// Real time is measured because with several threads the wall clock is what matters; Google
// Benchmark then names the runs "<name>/real_time/threads:N", which main matches.
BENCHMARK(BM_ScanSmall)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawSmall)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_ScanLarge)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawLarge)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

std::vector<fs::path> g_links;

// Loads the dispatcher, two test modules and scan control from the temporary directory; main
// deletes every path recorded in g_links afterwards.
bool LoadModules(const fs::path& dir) {
  return LoadBenchModules(dir,
                          {{ZORB_DISPATCHER_PATH, "libzorb_event_dispatcher.so", ZORB_EVENT_DISPATCHER_ID, ""},
                           {ZORB_TESTMOD_PATH, "libzorb_test_0x132000.so", 0x132000, ""},
                           {ZORB_TESTMOD_PATH, "libzorb_test_0x319000.so", 0x319000, ""},
                           {ZORB_SCANCTRL_PATH, "libzorb_scanctrl.so", 0x47d000, ""}},
                          g_links);
}

// The event is sent synchronously, so the handlers have finished with data before it is detached
// and the event released; each caller then frees its own config object.
void SendDispatched(uint32_t code, void* data, unsigned long size) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_DISPATCHER_ID;
  e->type = code;
  e->data = data;
  e->data_size = size;
  send_zorb_event_sync(e);
  e->data = nullptr;
  zorb_event_release(e);
}

// The global configuration is sent first, then one VM's configuration carrying a single am config
// with id 1.
void Configure() {
  zorb_global_config* g = zorb_event_new_global_config(0);
  g->conf_from_agent = 1;
  g->max_file_scan_size_mb = 64;
  SendDispatched(0x11900d, g, sizeof *g);
  zorb_event_free_global_config(g);
  zorb_vm_config* c = zorb_event_new_vm_config("vm-0001", 1);
  c->origin = 1;
  c->am_configs[0] = zorb_event_new_am_config();
  c->am_configs[0]->config_id = 1;
  c->assignment.ms_idx = 0;
  c->assignment.ss_idx = 0;
  SendDispatched(0x11900e, c, sizeof *c);
  zorb_event_free_vm_config(c);
}

std::vector<std::string> MakeFiles(const fs::path& dir, int count, size_t size) {
  fs::create_directories(dir);
  std::vector<std::string> files;
  std::string body(size, '\0');
  // Letters follow (i*7 + i/97) mod 26: bytes 0, 1 and 2 are 'a', 'h' and 'o', and the sequence
  // shifts by one after every 97 bytes.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    // The first four bytes carry the file index, so no two files have identical content.
    memcpy(body.data(), &i, sizeof i);
    // The temporary stream closes at the end of the statement, so each file is complete before the
    // read-back below.
    std::ofstream(p, std::ios::binary) << body;
    files.push_back(p.string());
  }
  // Read once so both sides start from the page cache.
  std::vector<char> buffer(65536);
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  g_small_files = static_cast<int>(TakeCountFlag(&argc, argv, "--files=", 20000));
  // The default 20,000 gives 100 large files, and --files=50 gives 1.
  g_large_files = std::max(1, g_small_files / 200);
  zorb_log_mask = 0;
  if (get_zorb_ctx() == nullptr) return 1;
  char tmpl[] = "/tmp/zorb_scanctrl_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // The temporary directory becomes the working directory before the modules load.
  fs::current_path(dir);  // patterns, modules.dmp and "./tolvi/tmp" go here
  for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir / e.path().filename());
  g_small = MakeFiles(dir / "small", g_small_files, kSmallSize);
  g_large = MakeFiles(dir / "large", g_large_files, kLargeSize);
  if (!LoadModules(dir)) {
    fprintf(stderr, "cannot load the modules\n");
    return 1;
  }
  // Runs after LoadModules, because the configuration travels through the loaded dispatcher.
  Configure();

  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"1", "4", "16"}) {
    // Builds the same run names that UseRealTime and Threads produce, for example
    // "BM_ScanSmall/real_time/threads:4".
    const std::string suffix = std::string("/real_time/threads:") + threads;
    reporter.PrintRatio("BM_ScanSmall" + suffix, "BM_RawSmall" + suffix);
    reporter.PrintRatio("BM_ScanLarge" + suffix, "BM_RawLarge" + suffix);
  }
  benchmark::Shutdown();

  // Modules are stopped and released before their directory and links are removed.
  ModuleMgr::GetInstance()->StopAllModules();
  ModuleMgr::GetInstance()->ReleaseAllModules();
  fs::remove_all(dir);
  for (const fs::path& link : g_links) fs::remove(link);
  return 0;
}
