// What an on-access open and a detection's digests cost on a share (a FUSE
// stand-in, memory_fs.py with whole-second times) against the same files on
// this host's disk, where each is served from its cache: the on-access
// module's verdict cache for an open of a clean file, the inventory's digest
// cache for a detected file scanned again. The files are older than any
// step of either clock when the runs start. On the share each open and each
// digest is whatever the settle rule lets the caches serve there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "amscan_preread_support.h"
#include "bench_modules.h"
#include "fuse_test_mount.h"
#include "ratio_reporter.h"
#include "scan_mb_flag.h"
#include "scanctrl_config_support.h"
#include "scanctrl_scan_support.h"
#include "zorb_ctx.h"
#include "zorb_file_settle.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVm = "vm-0001";
constexpr int kTestVirusType = 3;  // the demo pattern set's type of the test file
constexpr size_t kCleanSize = 4096;
constexpr size_t kDetectedSize = 256 << 10;

// --files=N: N clean files and N / 10 detected ones, in each place.
int g_files = 200;
std::vector<std::string> g_clean_local, g_clean_share, g_detected_local, g_detected_share;
size_t g_next = 0;

const std::string& Pick(const std::vector<std::string>& files) { return files[g_next++ % files.size()]; }

void Open(benchmark::State& state, const std::vector<std::string>& files) {
  for (auto _ : state) {
    if (amscantest::PreRead(kVm, Pick(files)).first != 1) {
      state.SkipWithError("a clean file was not let through");
      break;
    }
  }
}

// A manual scan's request for a detected file: scan control asks the
// inventory for its digests.
void Digest(benchmark::State& state, const std::vector<std::string>& files) {
  for (auto _ : state) {
    const std::string& path = Pick(files);
    scantest::RequestOptions o;
    o.size = kDetectedSize;
    if (scantest::SendScan(scantest::MakeRequest(path, o)).verdict != 3) {
      state.SkipWithError("the test file was not detected");
      break;
    }
  }
}

void BM_OpenOnShare(benchmark::State& s) { Open(s, g_clean_share); }
void BM_OpenLocal(benchmark::State& s) { Open(s, g_clean_local); }
void BM_DigestOnShare(benchmark::State& s) { Digest(s, g_detected_share); }
void BM_DigestLocal(benchmark::State& s) { Digest(s, g_detected_local); }

BENCHMARK(BM_OpenOnShare)->UseRealTime();
BENCHMARK(BM_OpenLocal)->UseRealTime();
BENCHMARK(BM_DigestOnShare)->UseRealTime();
BENCHMARK(BM_DigestLocal)->UseRealTime();

std::vector<fs::path> g_links;

bool LoadModules(const fs::path& dir) {
  return LoadBenchModules(dir,
                          {{ZORB_DISPATCHER_PATH, "libzorb_event_dispatcher.so", ZORB_EVENT_DISPATCHER_ID, ""},
                           {ZORB_TESTMOD_PATH, "libzorb_test_0x132000.so", 0x132000, ""},
                           {ZORB_TESTMOD_PATH, "libzorb_test_0x332000.so", 0x332000, ""},
                           {ZORB_METAINV_PATH, "libzorb_metainv.so", 0x419000, ""},
                           {ZORB_SCANCTRL_PATH, "libzorb_scanctrl.so", 0x47d000, ""},
                           {ZORB_AMSCAN_PATH, "libzorb_amscan.so", 0x500400, ""}},
                          g_links);
}

// Real-time scanning on; one profile for every hour and scan: deny the test
// file, every digest of what is detected.
void Configure() {
  scantest::SendGlobalConfig([](zorb_global_config* g) {
    g->max_file_scan_size_mb = 64;
    g->feature_mask = 0x4000;
    g->cpu_level = 1;
  });
  scantest::SendOneProfile(kVm, [](zorb_vm_config*, zorb_am_config* a) {
    a->type_actions_1st[kTestVirusType] = 0;
    a->type_actions_2nd[kTestVirusType] = 25;
    a->bm_block[0] = 0xf0;
    const uint32_t hash_mb = 128;
    memcpy(a->bm_block + 4, &hash_mb, sizeof hash_mb);
  });
}

// count files of size bytes under dir/name, each its own content; names
// of the same files under `share`.
void MakeFiles(const fs::path& dir, const char* name, int count, size_t size, const std::string& head,
               std::vector<std::string>* local, std::vector<std::string>* share, const fs::path& share_root) {
  fs::create_directories(dir / name);
  for (int i = 0; i < count; ++i) {
    std::string body = head + std::to_string(i) + "\n";
    body.resize(size, 'x');
    const std::string file = "f" + std::to_string(i);
    std::ofstream(dir / name / file, std::ios::binary) << body;
    local->push_back((dir / name / file).string());
    share->push_back((share_root / name / file).string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_files = static_cast<int>(TakeCountFlag(&argc, argv, "--files=", 200));
  zorb_log_mask = 0;
  if (const std::string why = FuseMountUnavailable(); !why.empty()) {
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (get_zorb_ctx() == nullptr) return 1;
  zorb_running_platform = 1;  // the platform whose provider events the on-access module registers
  char tmpl[] = "/tmp/zorb_share_settle_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);  // patterns, modules.dmp and "./tolvi/tmp" go here
  for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir / e.path().filename());
  const fs::path local = dir / "local", share_root = dir / "share";
  MakeFiles(local, "clean", g_files, kCleanSize, "clean file ", &g_clean_local, &g_clean_share, share_root);
  MakeFiles(local, "detected", std::max(1, g_files / 10), kDetectedSize, scantest::TestVirusText() + "\n",
            &g_detected_local, &g_detected_share, share_root);
  int rc = 1;
  {
    FuseTestMount share(share_root, ZORB_MEMORY_FS_PATH, {"--whole-seconds", "--seed", local.string()});
    if (!share.mounted()) {
      fprintf(stderr, "the share did not mount: %s\n", share.failure().c_str());
    } else if (!LoadModules(dir)) {
      fprintf(stderr, "cannot load the modules\n");
    } else {
      Configure();
      // Older than two seconds (a whole-second step and more) everywhere;
      // on the share, settled once its clock was seen past them, if ever
      // (given a few seconds more). The smoke run only shows it runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(SmokeOr(2500, 0)));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SmokeOr(3000, 0));
      struct stat st {};
      while (std::chrono::steady_clock::now() < until && stat(g_clean_share[0].c_str(), &st) == 0 &&
             !ZorbSettleClock().Settled(st, g_clean_share[0].c_str()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      printf("a state on the share is %s\n",
             ZorbSettleClock().Settled(st, g_clean_share[0].c_str()) ? "settled" : "never settled");
      InitializeRepeated(argc, argv, 5);
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      reporter.PrintRatio("BM_OpenOnShare/real_time", "BM_OpenLocal/real_time");
      reporter.PrintRatio("BM_DigestOnShare/real_time", "BM_DigestLocal/real_time");
      benchmark::Shutdown();
      ModuleMgr::GetInstance()->StopAllModules();
      ModuleMgr::GetInstance()->ReleaseAllModules();
      rc = 0;
    }
  }
  fs::remove_all(dir);
  for (const fs::path& link : g_links) fs::remove(link);
  return rc;
}
