// An on-demand scan task over 100,000 files on tmpfs, end to end: the walk,
// one scan request per file through the dispatcher to a listener, the
// module's worker pool. Against find(1) listing the same files, and, with a
// listener that reads every byte through the request's I/O plug-in, against
// xargs -P N cat reading them with as many processes as the pool's threads.
// The modules are real libraries under the module manager.
// In a private mount namespace it also scans 20,000 files in 1,000
// directories, each beside an entry named like 1,000 tmpfs mounts, with one
// file system held by a call given up against the same scan with nothing
// held: a walk's question for each entry is answered from the mount table's
// index, never a read of the table per entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "scan_mb_flag.h"
#include "zorb_config_records.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_feature.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"
#include "zorb_scan_records.h"

namespace {

namespace fs = std::filesystem;

// 100 directories of 1,000 files; --files=N makes it N files in all.
int g_dirs = 100;
int g_files_per_dir = 1000;
constexpr size_t kFileBytes = 512;
constexpr uint32_t kThreads = 4;

fs::path g_work;   // scratch: libraries, logs
fs::path g_tree;   // the 100,000 files
// The held-place pair's room (its own tmpfs, with the mounts below it) and
// tree; empty without a private mount namespace.
fs::path g_mounts_room, g_mounts_tree;
constexpr int kMounts = 1000;
constexpr int kFilesBesideAMountName = 20;
std::vector<fs::path> g_links;
int g_task = 0;

std::string StateLog() { return (g_work / "states.log").string(); }

size_t FinishedCount() {
  std::ifstream in(StateLog());
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) n += line.rfind("0x00232003", 0) == 0;
  return n;
}

bool BuildTree() {
  const std::string content(kFileBytes, 'b');
  for (int d = 0; d < g_dirs; ++d) {
    const fs::path dir = g_tree / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < g_files_per_dir; ++f) {
      const std::string path = (dir / ("f" + std::to_string(f))).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return false;
      close(fd);
    }
  }
  return true;
}

void Unload() {
  ModuleMgr::GetInstance()->StopAllModules();
  ModuleMgr::GetInstance()->ReleaseAllModules();
  ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
  FeatureMgr::GetInstance()->ClearModuleInfoMap();
  FeatureMgr::GetInstance()->ClearFeatureSetMap();
}

// Loads the dispatcher, the scan module and the test module playing the
// listener (listener_args) and the task owner; sets the pool's threads.
bool Load(const std::string& listener_args) {
  Unload();
  const std::string lib_dir = ZORBPrefix::GetInstance()->GetLibDir();
  fs::create_directories(lib_dir);
  std::string xml = "<m><p platform=\"0\"><f name=\"CORE\">";
  auto add = [&](const char* source, const std::string& file, uint32_t id, const std::string& args) {
    fs::copy_file(source, g_work / file, fs::copy_options::overwrite_existing);
    const std::string name = g_work.filename().string() + "." + file;
    std::error_code ec;
    if (!fs::is_symlink(fs::path(lib_dir) / name, ec)) {
      fs::create_symlink(g_work / file, fs::path(lib_dir) / name, ec);
      g_links.push_back(fs::path(lib_dir) / name);
    }
    char text[16];
    snprintf(text, sizeof text, "0x%06x", id);
    xml += "<x name=\"" + name + "\" id=\"" + text + "\" args=\"" + args + "\"/>";
  };
  add(ZORB_DISPATCHER_PATH, "libzorb_event_dispatcher.so", ZORB_EVENT_DISPATCHER_ID, "");
  add(ZORB_TESTMOD_PATH, "libzorb_test_0x232000.so", 0x232000, "state_log=" + StateLog());
  add(ZORB_RTSCAN_PATH, "libzorb_woxa_rtscan.so", 0x319000, "");
  add(ZORB_TESTMOD_PATH, "libzorb_test_0x500400.so", 0x500400, "register=0x119005/2/0,scan_rc=1," + listener_args);
  xml += "</f></p></m>";
  FeatureMgr::GetInstance()->Init(0, false);
  if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingBuffer(xml.data(), static_cast<int>(xml.size())) ||
      !ModuleMgr::GetInstance()->Init() || !ModuleMgr::GetInstance()->InitAllModules() ||
      !ModuleMgr::GetInstance()->StartAllModules())
    return false;
  zorb_global_config* g = zorb_event_new_global_config(0);
  g->multiThreadScan = 1;
  g->multiThreadScanCount = kThreads;
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_DISPATCHER_ID;
  e->type = 0x11900d;
  e->data = g;
  e->data_size = sizeof *g;
  send_zorb_event_sync(e);
  e->data = nullptr;
  zorb_event_release(e);
  zorb_event_free_global_config(g);
  return true;
}

void Command(uint32_t code, const std::string& vm, const fs::path* target) {
  auto* cmd = static_cast<zorb_event_ods_cmd*>(calloc(1, sizeof(zorb_event_ods_cmd)));
  snprintf(cmd->vm_uuid, sizeof cmd->vm_uuid, "%s", vm.c_str());
  cmd->profile_type = 2;
  cmd->scan_type = 2;
  if (target != nullptr) cmd->target = strdup(target->c_str());
  _zorb_event* e = zorb_event_alloc(0);
  e->to = 0x319000;
  e->from = 0x232000;
  e->type = code;
  e->data = cmd;
  e->data_size = sizeof *cmd;
  e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_ods_cmd);
  send_zorb_event_sync(e);
  zorb_event_release(e);
}

// One whole task over `tree`: start, wait for its finished report, stop.
void RunTask(benchmark::State& state, const fs::path& tree, int files) {
  const std::string vm = "vm-bench-" + std::to_string(g_task++);
  const size_t before = FinishedCount();
  Command(0x0ffffc09, vm, &tree);
  while (FinishedCount() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Command(0x0ffffc0c, vm, nullptr);
  state.counters["files"] = files;
}

void RunTask(benchmark::State& state) { RunTask(state, g_tree, g_dirs * g_files_per_dir); }

// The held-place pair's room: a tmpfs with kMounts tmpfs mounts at
// mounts/mN/share, a tree of kMounts directories each holding
// kFilesBesideAMountName files and an empty directory named share (on the
// same mount as the mounts' points, so each such entry looks like one of
// them by name), and a tmpfs at dead, the file system held. In the
// process's own mount namespace, made before any thread.
bool BuildMountsRoom() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char room[] = "/tmp/zorb_rtscan_mounts_XXXXXX";
  if (mkdtemp(room) == nullptr) return false;
  g_mounts_room = room;
  if (mount("zorb-bench-room", room, "tmpfs", 0, "size=256m") != 0) return false;
  const std::string content(kFileBytes, 'b');
  for (int i = 0; i < kMounts; ++i) {
    const fs::path point = g_mounts_room / "mounts" / ("m" + std::to_string(i)) / "share";
    fs::create_directories(point);
    if (mount("zorb-bench-share", point.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    const fs::path dir = g_mounts_room / "tree" / ("d" + std::to_string(i));
    fs::create_directories(dir / "share");
    for (int f = 0; f < kFilesBesideAMountName; ++f) {
      const std::string path = (dir / ("f" + std::to_string(f))).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return false;
      close(fd);
    }
  }
  fs::create_directories(g_mounts_room / "dead");
  if (mount("zorb-bench-dead", (g_mounts_room / "dead").c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  g_mounts_tree = g_mounts_room / "tree";
  return true;
}

void BM_TaskAmongMountsNothingHeld(benchmark::State& state) {
  if (g_mounts_tree.empty()) return state.SkipWithError("no private mount namespace");
  if (!Load("")) return state.SkipWithError("cannot load the modules");
  for (auto _ : state) RunTask(state, g_mounts_tree, kMounts * kFilesBesideAMountName);
}
BENCHMARK(BM_TaskAmongMountsNothingHeld)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TaskAmongMountsOnePlaceHeld(benchmark::State& state) {
  if (g_mounts_tree.empty()) return state.SkipWithError("no private mount namespace");
  if (!Load("")) return state.SkipWithError("cannot load the modules");
  // A read on the dead tmpfs given up and not back: its file system is held
  // for the whole run, so every entry the walk meets is asked about it.
  struct stat dead {};
  const fs::path dead_path = g_mounts_room / "dead";
  std::shared_ptr<ZorbHungJob> held = ZorbHungJob::Register(nullptr, {});
  if (held == nullptr || stat(dead_path.c_str(), &dead) != 0) return state.SkipWithError("no held place");
  held->LabelOpened(dead_path.string(), dead.st_dev);
  held->GiveUp();
  for (auto _ : state) RunTask(state, g_mounts_tree, kMounts * kFilesBesideAMountName);
  held->Finish();
}
BENCHMARK(BM_TaskAmongMountsOnePlaceHeld)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void Shell(benchmark::State& state, const std::string& line) {
  if (system(line.c_str()) != 0) state.SkipWithError(("failed: " + line).c_str());
}

void BM_TaskWalkAndDispatch(benchmark::State& state) {
  if (!Load("")) return state.SkipWithError("cannot load the modules");
  for (auto _ : state) RunTask(state);
}
BENCHMARK(BM_TaskWalkAndDispatch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindTypeF(benchmark::State& state) {
  for (auto _ : state) Shell(state, "find '" + g_tree.string() + "' -type f > /dev/null");
}
BENCHMARK(BM_FindTypeF)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TaskReadingEngine(benchmark::State& state) {
  if (!Load("scan_read=1")) return state.SkipWithError("cannot load the modules");
  for (auto _ : state) RunTask(state);
}
BENCHMARK(BM_TaskReadingEngine)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_XargsCat(benchmark::State& state) {
  for (auto _ : state)
    Shell(state, "find '" + g_tree.string() + "' -type f -print0 | xargs -0 -P " + std::to_string(kThreads) +
                     " cat > /dev/null");
}
BENCHMARK(BM_XargsCat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const size_t files = TakeCountFlag(&argc, argv, "--files=", 100000);
  g_dirs = static_cast<int>(std::min<size_t>(100, files));
  g_files_per_dir = static_cast<int>(std::max<size_t>(1, files / static_cast<size_t>(g_dirs)));
  zorb_log_mask = 0;
  // Before the first thread: a mount namespace is the process's only then.
  if (!BuildMountsRoom()) {
    fprintf(stderr, "no room of mounts (a private mount namespace needs root): the held-place pair is skipped\n");
    g_mounts_tree.clear();
  }
  if (get_zorb_ctx() == nullptr) return 1;
  char work[] = "/tmp/zorb_rtscan_bench_XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  g_work = work;
  fs::create_directories(g_work / "am");
  fs::current_path(g_work / "am");  // modules.dmp goes here
  // tmpfs when there is one, so the walk is measured, not the disk.
  std::string tree_tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/zorb_rtscan_tree_XXXXXX" : g_work.string() + "/tree_XXXXXX";
  if (mkdtemp(tree_tmpl.data()) == nullptr) return 1;
  g_tree = tree_tmpl;
  if (!BuildTree()) {
    fprintf(stderr, "cannot build the tree in %s\n", g_tree.c_str());
    return 1;
  }

  InitializeRepeated(argc, argv, 3);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_TaskWalkAndDispatch/iterations:1/real_time", "BM_FindTypeF/iterations:1/real_time");
  reporter.PrintRatio("BM_TaskReadingEngine/iterations:1/real_time", "BM_XargsCat/iterations:1/real_time");
  reporter.PrintRatio("BM_TaskAmongMountsOnePlaceHeld/iterations:1/real_time",
                      "BM_TaskAmongMountsNothingHeld/iterations:1/real_time");
  benchmark::Shutdown();

  Unload();
  fs::remove_all(g_tree);
  fs::remove_all(g_work);
  for (const fs::path& link : g_links) fs::remove(link);
  if (!g_mounts_room.empty()) {
    umount2(g_mounts_room.c_str(), MNT_DETACH);
    fs::remove_all(g_mounts_room);
  }
  return 0;
}
