// The on-access scan module loaded by the real module manager in a scratch
// working directory, beside the real dispatcher and copies of the test module
// playing scan control (0x47d000), the kernel hook (0x332000) and a listener
// of the real-time status events. Provider file events and scan requests are
// sent to the dispatcher as their senders do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <fstream>
#include <thread>

#include "amscan_core.h"
#include "amscan_events.h"
#include "amscan_metrics_support.h"
#include "dispatcher_test_support.h"
#include "log_capture.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_file_settle.h"
#include "zorb_hung_watch.h"
#include "zorb_module.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kScanctrl = 0x47d000;
constexpr uint32_t kHook = 0x332000;
constexpr uint32_t kStatusListener = 0x44b000;
constexpr time_t kSecond = 1700000000;

// A provider's file event for path, as a kernel-hook provider prepares it.
struct ProviderEvent {
  explicit ProviderEvent(const std::string& path, uint16_t profile = 1, const char* process = nullptr) {
    request = zorb_event_new_scan_request();
    request->scan_kind = profile;
    request->kind_one = 1;
    request->op_one = 1;
    request->target_path = strdup(path.c_str());
    if (process) request->process_image_path = strdup(process);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      request->target_size = static_cast<uint64_t>(st.st_size);
      request->mtime_ns = static_cast<uint64_t>(st.st_mtime) * 1000000000ull;  // whole seconds
    }
    record.request = request;
  }
  ~ProviderEvent() { zorb_event_free_scan_request(request); }
  zorb_scan_request* request;
  zorb_provider_file_event record{};
};

// What empties the cache while a scan is in flight.
enum class Flush { kPatternUpdate, kMachineConfiguration };

struct Answer {
  uint32_t verdict;
  uint32_t dispatch_flags;
};

class AmscanModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    saved_platform_ = zorb_running_platform;
    zorb_running_platform = 1;
    // Local time five hours ahead of UTC, so a schedule read in UTC would differ.
    setenv("TZ", "<+05>-5", 1);
    tzset();
    fs::copy_file(ZORB_AMSCAN_PATH, dir_ / "libzorb_amscan.so");
  }
  void TearDown() override {
    ModuleTest::TearDown();
    zorb_running_platform = saved_platform_;
    unsetenv("TZ");
    tzset();
  }

  // By default scan control answers clean from a scan of the engine.
  void Load(const std::string& scanctrl_args = "verdict=1,scan_rc=1,engine_scanned=1", const std::string& amscan_args = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kHook, TestModule(kHook), LogArg()},
               {kStatusListener, TestModule(kStatusListener), LogArg() + ",register=0x11918d/2/1;0x11918e/2/1"},
               {kScanctrl, TestModule(kScanctrl), LogArg() + "," + scanctrl_args},
               {ZORB_EVENT_AMSCAN, "libzorb_amscan.so", amscan_args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  static void SendDispatched(uint32_t code, void* data, unsigned long size) {
    zorb_event_release(SendToDispatcher(code, true, data, size));
  }

  // `write_deferred_scan` switches the deferred scan for a module whose
  // argument follows the global configuration.
  static void GlobalConfig(bool am, int32_t cpu_level = 1, bool write_deferred_scan = false) {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->feature_mask = am ? 0x4000 : 0;
    g->cpu_level = cpu_level;
    g->write_deferred_scan = write_deferred_scan ? 1 : 0;
    SendDispatched(0x11900d, g, sizeof *g);
    zorb_event_free_global_config(g);
  }

  static int SlotNow() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_wday * 24 + local.tm_hour;
  }

  // A machine configuration with one profile, real-time scanning on only in
  // the current local hour (or in no hour), repeated when the hour turned
  // meanwhile.
  static void VmConfig(bool realtime_now) {
    int slot;
    do {
      slot = SlotNow();
      zorb_vm_config* c = zorb_event_new_vm_config("vm-1", 1);
      c->am_configs[0] = zorb_event_new_am_config();
      c->am_config_count = 1;
      if (realtime_now) c->assignment.rts_idx[slot] = 0;
      // The hour in UTC stays off, so only a local-time reading registers.
      SendDispatched(0x11900e, c, sizeof *c);
      zorb_event_free_vm_config(c);
    } while (slot != SlotNow());
  }

  // Sends a scan-type event through the dispatcher with a fresh type-1 result.
  static Answer Send(uint32_t code, void* data, unsigned long size) {
    EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
    _zorb_event* e = SendToDispatcher(code, true, data, size, result, sizeof *result);
    Answer a{static_cast<EventDispatchResult*>(e->result)->verdict, e->dispatch_flags};
    zorb_event_release(e);
    return a;
  }
  static Answer SendProvider(uint32_t code, ProviderEvent& p) { return Send(code, &p.record, sizeof p.record); }

  int Count(const std::string& line) {
    int n = 0;
    for (const std::string& l : Calls())
      if (l == line) ++n;
    return n;
  }
  int Scans() { return Count("0x0047d000 received 0x0047d00c"); }

  std::string File(const std::string& name, const std::string& text, long ns) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    const struct timespec times[2] = {{kSecond, ns}, {kSecond, ns}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Its change time is now: a verdict is kept only once its file system's
    // clock has moved a step past it.
    EXPECT_TRUE(WaitUntil([&] {
      const ZorbSettleClock clock;
      struct stat st {};
      return stat(path.c_str(), &st) == 0 && clock.Settled(st, path.c_str());
    }));
    return path;
  }

  static void SendFlush(Flush flush) {
    if (flush == Flush::kPatternUpdate) SendDispatched(ZORB_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, 0);
    else VmConfig(true);
  }

  // Scan control's arguments that hold its first scan request until the
  // release file exists; the held request's path goes into the reached file.
  std::string HoldFirstScan() const {
    return "hold=1,hold_reached=" + Reached() + ",hold_release=" + (dir_ / "release").string();
  }
  std::string Reached() const { return (dir_ / "reached").string(); }
  void ReleaseHeldScan() const { std::ofstream((dir_ / "release").string()).close(); }
  bool ScanIsHeld() const {
    return WaitUntil([&] { return fs::exists(Reached()) && fs::file_size(Reached()) > 0; });
  }

  int32_t saved_platform_ = 0;
};

TEST_F(AmscanModuleTest, ScanRequestReachesScanControlAndItsVerdictComesBack) {
  Load("verdict=2");
  zorb_scan_request* request = zorb_event_new_scan_request();
  request->scan_kind = 2;
  request->target_path = strdup("/tmp/amscan-request");
  const Answer a = Send(0x119005, request, sizeof *request);
  EXPECT_EQ(a.verdict, 2u);
  EXPECT_EQ(a.dispatch_flags, 0x2u) << "the sender reads the verdict bits";
  EXPECT_EQ(Scans(), 1);
  EXPECT_EQ(request->event_type, 0x119005u);
  zorb_event_free_scan_request(request);
}

TEST_F(AmscanModuleTest, UnchangedFileHitsTheCacheAndASameSecondRewriteIsScannedAgain) {
  Load();
  GlobalConfig(true);
  VmConfig(true);
  const std::string path = File("doc.txt", "first", 100);
  {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(0x1191c0, p).verdict, 1u);
    EXPECT_EQ(Scans(), 1);
  }
  {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(0x11908d, p).verdict, 1u);
    EXPECT_EQ(Scans(), 1) << "answered from the cache";
  }
  // Same size, same whole second: only the stat's nanoseconds tell.
  File("doc.txt", "other", 200);
  {
    ProviderEvent p(path);
    EXPECT_EQ(p.request->mtime_ns, static_cast<uint64_t>(kSecond) * 1000000000ull);
    EXPECT_EQ(SendProvider(0x1191c0, p).verdict, 1u);
    EXPECT_EQ(Scans(), 2);
  }
  // A pattern update empties the cache and tells the kernel hook.
  SendDispatched(0x11900f, nullptr, 0);
  EXPECT_GE(Count("0x00332000 received 0x00332009"), 1);
  const int purges = Count("0x00332000 received 0x00332009");
  {
    ProviderEvent p(path);
    SendProvider(0x1191c0, p);
    EXPECT_EQ(Scans(), 3);
  }
  GlobalConfig(true);
  EXPECT_EQ(Count("0x00332000 received 0x00332009"), purges + 1);
}

TEST_F(AmscanModuleTest, OnlyCleanRealtimeScansAreCached) {
  Load("verdict=1,scan_rc=14");
  GlobalConfig(true);
  VmConfig(true);
  const std::string path = File("rc14.txt", "data", 0);
  for (int i = 1; i <= 2; ++i) {
    ProviderEvent p(path);
    SendProvider(0x1191c0, p);
    EXPECT_EQ(Scans(), i) << "result code 14 is never cached";
  }
}

// Scan control's answer to a real-time scan -> whether the file is then
// served from the cache: only a clean verdict of the engine itself (result
// 1) is kept, never one given without a scan (skipped for its size or
// location, excluded), nor a file a pass action let through (result 2).
struct CacheCase {
  const char* answer;
  bool cached;
};
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.answer; }

class AmscanCacheTest : public AmscanModuleTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(AmscanCacheTest, OnlyTheEnginesCleanVerdictIsCached) {
  Load(GetParam().answer);
  GlobalConfig(true);
  VmConfig(true);
  const std::string path = File("answer.txt", "data", 0);
  for (int i = 0; i < 2; ++i) {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(0x1191c0, p).verdict, 1u);
  }
  EXPECT_EQ(Scans(), GetParam().cached ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, AmscanCacheTest,
                         ::testing::Values(CacheCase{"verdict=1,scan_rc=1,engine_scanned=1", true},
                                           CacheCase{"verdict=1,engine_scanned=1", false},
                                           CacheCase{"verdict=1,scan_rc=2,engine_scanned=1", false},
                                           CacheCase{"verdict=1,scan_rc=8", false},
                                           CacheCase{"verdict=1,scan_rc=5", false},
                                           CacheCase{"verdict=1,scan_rc=14,engine_scanned=1", false}),
                         [](const auto& info) { return testmod::ArgsName(info.param.answer); });

// A flush (pattern update, machine configuration) that lands while a file
// is being scanned: scan control holds the scan until the flush is done. The
// verdict belongs to the patterns and profile of before the flush, so it is
// never kept: the next access is scanned again, and its own verdict is kept.
struct FlushCase {
  const char* name;
  Flush flush;
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

const FlushCase kFlushCases[] = {{"PatternUpdate", Flush::kPatternUpdate},
                                 {"MachineConfiguration", Flush::kMachineConfiguration}};

class AmscanFlushDuringScanTest : public AmscanModuleTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(AmscanFlushDuringScanTest, VerdictOfAScanAFlushOvertookIsNotKept) {
  Load("verdict=1,scan_rc=1,engine_scanned=1," + HoldFirstScan());
  GlobalConfig(true);
  VmConfig(true);
  const std::string path = File("in-flight.txt", "data", 0);
  uint32_t verdict = 0;
  std::thread reader([&] {
    ProviderEvent p(path);
    verdict = SendProvider(ZORB_EVENT_FILE_EX_PRE_READ, p).verdict;
  });
  const bool held = ScanIsHeld();
  if (held) SendFlush(GetParam().flush);
  ReleaseHeldScan();
  reader.join();
  ASSERT_TRUE(held) << "scan control never received the scan";
  EXPECT_EQ(verdict, 1u);
  EXPECT_EQ(Scans(), 1);
  {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(ZORB_EVENT_FILE_EX_PRE_READ, p).verdict, 1u);
    EXPECT_EQ(Scans(), 2) << "scanned again, not answered with the verdict from before the flush";
  }
  ProviderEvent p(path);
  EXPECT_EQ(SendProvider(ZORB_EVENT_FILE_EX_PRE_READ, p).verdict, 1u);
  EXPECT_EQ(Scans(), 2) << "a scan no flush overtook is kept";
}

INSTANTIATE_TEST_SUITE_P(Flushes, AmscanFlushDuringScanTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AmscanModuleTest, InfectedFileIsNotCached) {
  Load("verdict=2");
  GlobalConfig(true);
  VmConfig(true);
  const std::string path = File("bad.txt", "data", 0);
  for (int i = 1; i <= 2; ++i) {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(0x1191c0, p).verdict, 2u);
    EXPECT_EQ(Scans(), i);
  }
}

TEST_F(AmscanModuleTest, ContainerStorageWrittenByTheContainerRuntimeIsNotScanned) {
  Load();
  GlobalConfig(true);
  VmConfig(true);
  ProviderEvent p("/var/lib/docker/overlay2/abc/diff/file", 1, "/usr/bin/dockerd");
  EXPECT_EQ(SendProvider(0x11908d, p).verdict, 2u);
  EXPECT_EQ(Scans(), 0);
  p.record.flags = ZORB_PROVIDER_FILE_FLAG_NO_CONTAINER_CHECK;
  EXPECT_EQ(SendProvider(0x11908d, p).verdict, 1u);
  EXPECT_EQ(Scans(), 1);
  ProviderEvent other("/var/lib/docker/overlay2/abc/diff/file", 1, "/usr/bin/cat");
  SendProvider(0x11908d, other);
  EXPECT_EQ(Scans(), 2) << "another process is scanned";
}

TEST_F(AmscanModuleTest, AnsweredRequestsAndMissingRequestsAreNotScanned) {
  Load();
  GlobalConfig(true);
  VmConfig(true);
  ProviderEvent p((dir_ / "none").string());
  p.request->spare = 2;  // scan mode: answered without a scan
  EXPECT_EQ(SendProvider(0x1191c0, p).verdict, 1u);
  zorb_provider_file_event empty{};
  EXPECT_EQ(Send(0x1191c0, &empty, sizeof empty).verdict, 0u);
  EXPECT_EQ(Scans(), 0);
}

TEST_F(AmscanModuleTest, RealtimeEventsFollowTheLocalSchedule) {
  Load();
  GlobalConfig(true);
  const std::string path = File("rt.txt", "data", 0);
  ProviderEvent p(path, 2);  // profile 2: never cached, so every delivery scans
  SendProvider(0x1191c0, p);
  EXPECT_EQ(Scans(), 0) << "nothing registered before a machine configuration";

  VmConfig(true);
  EXPECT_TRUE(WaitUntil([&] { return Count("0x0044b000 received 0x0011918d") >= 1; }));
  EXPECT_EQ(Count("0x0044b000 received 0x0011918d"), 1);
  SendProvider(0x1191c0, p);
  SendProvider(0x11908d, p);
  EXPECT_EQ(Scans(), 2);

  VmConfig(false);
  EXPECT_TRUE(WaitUntil([&] { return Count("0x0044b000 received 0x0011918e") >= 1; }));
  EXPECT_EQ(Count("0x0044b000 received 0x0011918e"), 1);
  SendProvider(0x1191c0, p);
  SendProvider(0x11908d, p);
  EXPECT_EQ(Scans(), 2) << "unregistered outside the schedule";

  // CPU level "EL": the reduced set, where the pre-read comes only asynchronously.
  GlobalConfig(true, 3);
  VmConfig(true);
  SendProvider(0x11908d, p);
  SendProvider(0x1191c0, p);
  EXPECT_EQ(Scans(), 2);
  SendProvider(0x11908c, p);
  EXPECT_EQ(Scans(), 3);
}

TEST_F(AmscanModuleTest, NoRegistrationWhileAntiMalwareIsOff) {
  Load();
  GlobalConfig(false);
  VmConfig(true);
  ProviderEvent p((dir_ / "x").string(), 2);
  SendProvider(0x1191c0, p);
  EXPECT_EQ(Scans(), 0);
}

TEST_F(AmscanModuleTest, ApplianceRegistersItsEventsOnceAndCachesNothing) {
  zorb_running_platform = 2;
  const int32_t saved_woxva = zorb_running_on_woxva;
  zorb_running_on_woxva = 1;
  Load();
  GlobalConfig(true);
  LogCapture log;
  VmConfig(false);  // the appliance does not follow the schedule
  EXPECT_TRUE(log.Contains("[AMSCAN] Register realtime events for WOXVA 1"));
  VmConfig(false);
  EXPECT_TRUE(log.Contains("[AMSCAN] WOXVA AmscanCore::RegisterEvents() (done)"));
  const std::string path = File("va.txt", "data", 0);
  for (int i = 1; i <= 2; ++i) {
    ProviderEvent p(path);
    EXPECT_EQ(Send(0x119080, p.request, sizeof *p.request).verdict, 1u);
    EXPECT_EQ(Scans(), i) << "no cache on the appliance";
  }
  EXPECT_EQ(Count("0x0044b000 received 0x0011918d") + Count("0x0044b000 received 0x0011918e"), 0)
      << "no real-time status off the agent platform";
  zorb_running_on_woxva = saved_woxva;
}

TEST_F(AmscanModuleTest, MetricsWriteOnlyTheirTwoWordsWithoutDeferredScan) {
  Load();
  GlobalConfig(true);
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  ASSERT_NE(result, nullptr);
  uint64_t words[7];
  for (uint64_t& w : words) w = 0xabababababababab;
  memcpy(result->payload, words, sizeof words);
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, result, sizeof *result);
  memcpy(words, static_cast<EventDispatchResult*>(e->result)->payload, sizeof words);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words[i], 0xababababababababull) << "deferred-scan word " << i;
  EXPECT_EQ(words[5], 0u);
  EXPECT_EQ(words[6], 0u);
  zorb_event_release(e);
}

TEST_F(AmscanModuleTest, ManualScanConfigurationCopy) {
  Load("answer=77,answer_size=408");
  zorb_am_config* copy = AmscanCore::GetDupManualScanConfig("vm-1");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->config_id, 77);
  zorb_event_free_am_config(copy);
  copy = AmscanCore::GetDupManualScanConfigEx("vm-1", true);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->config_id, -2);
  EXPECT_EQ(copy->cfg_scan_network_directory, 1);
  zorb_event_free_am_config(copy);
  EXPECT_EQ(Count("0x0047d000 received 0x0047d00f"), 2);
}

}  // namespace

namespace {

// The deferred scan in force: the on-demand scan module (which copies the
// request for the queue) is the real one; scan control reads every byte of
// the file through the module's own I/O plug-in, as an engine would.
class AmscanDeferredTest : public AmscanModuleTest {
 protected:
  // The argument switches the deferred scan on unless amscan_args says
  // otherwise; scanctrl_args are added to scan control's.
  void LoadDeferred(std::string amscan_args, const std::string& scanctrl_args = "") {
    if (amscan_args.find("deferred_scan_enable=") == std::string::npos)
      amscan_args = "deferred_scan_enable=1," + amscan_args;
    fs::copy_file(ZORB_RTSCAN_PATH, dir_ / "libzorb_woxa_rtscan.so");
    Configure({{0x119000, Dispatcher(), ""},
               {kHook, TestModule(kHook), LogArg()},
               {kScanctrl, TestModule(kScanctrl),
                LogArg() + ",verdict=1,scan_rc=1,engine_scanned=1,scan_read=1" + (scanctrl_args.empty() ? "" : "," + scanctrl_args)},
               {0x319000, "libzorb_woxa_rtscan.so", ""},
               {ZORB_EVENT_AMSCAN, "libzorb_amscan.so", amscan_args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    GlobalConfig(true);
    VmConfig(true);
  }

  static std::vector<uint64_t> DeferredMetrics() { return AmscanDeferredMetrics(); }

  // The global configuration's deferred scan switch, the record's CPU level
  // left unset.
  static void SwitchDeferred(bool on) { GlobalConfig(true, 0, on); }
};

TEST_F(AmscanDeferredTest, WriteEventIsAnsweredAtOnceAndScannedByAWorker) {
  LoadDeferred("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
  LogCapture log;
  const std::string path = File("written.txt", "fresh content", 100);
  {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u) << "the writer goes on at once";
  }
  ASSERT_TRUE(WaitUntil([&] { return Scans() >= 1; }));
  EXPECT_EQ(Scans(), 1);
  ASSERT_TRUE(WaitUntil([&] { return DeferredMetrics()[4] >= 1; }));
  EXPECT_EQ(DeferredMetrics()[4], 1u);
  EXPECT_TRUE(log.Contains("[AMSCAN] enqueued: " + path));
  EXPECT_TRUE(log.Contains("[AMSCAN] Send " + path + "() to scan"));
  // The worker's clean verdict went into the cache: a read is answered from it.
  {
    ProviderEvent read(path);
    EXPECT_EQ(SendProvider(ZORB_EVENT_FILE_EX_PRE_READ, read).verdict, 1u);
    EXPECT_EQ(Scans(), 1);
  }
  // A close after a write drops it: the file is queued and scanned again.
  ProviderEvent again(path);
  ASSERT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, again).verdict, 2u) << "queued, not answered clean";
  ASSERT_TRUE(WaitUntil([&] { return DeferredMetrics()[4] >= 2; }));
  EXPECT_EQ(DeferredMetrics(), (std::vector<uint64_t>{0, 0, 0, 0, 2}));
}

// The same flush while a deferred worker's scan is in flight: the worker
// keeps no verdict either, and the next read is scanned.
class AmscanDeferredFlushTest : public AmscanDeferredTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(AmscanDeferredFlushTest, WorkersVerdictAFlushOvertookIsNotKept) {
  LoadDeferred("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000", HoldFirstScan());
  const std::string path = File("written.txt", "fresh content", 100);
  {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  const bool held = ScanIsHeld();
  if (held) SendFlush(GetParam().flush);
  ReleaseHeldScan();
  ASSERT_TRUE(held) << "the worker never sent the scan";
  ASSERT_TRUE(WaitUntil([&] { return DeferredMetrics()[4] >= 1; }));
  EXPECT_EQ(Scans(), 1);
  ProviderEvent p(path);
  EXPECT_EQ(SendProvider(ZORB_EVENT_FILE_EX_PRE_READ, p).verdict, 1u);
  EXPECT_EQ(Scans(), 2) << "scanned again, not answered with the worker's verdict from before the flush";
}

INSTANTIATE_TEST_SUITE_P(Flushes, AmscanDeferredFlushTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the one worker rests after its first file (a long rest), a second
// file is queued once: its duplicate is dropped and counted.
TEST_F(AmscanDeferredTest, DuplicateIsQueuedOnce) {
  LoadDeferred("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=600000000");
  {
    ProviderEvent first(File("first.txt", "one", 100));
    SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_CREATE, first);
  }
  ASSERT_TRUE(WaitUntil([&] { return DeferredMetrics()[4] >= 1; }));
  EXPECT_EQ(DeferredMetrics()[4], 1u);
  LogCapture log;
  const std::string path = File("second.txt", "two", 100);
  for (int i = 0; i < 2; ++i) {
    ProviderEvent p(path);
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  EXPECT_EQ(log.Matching("[AMSCAN] enqueued: " + path).size(), 1u);
  EXPECT_TRUE(log.Contains("[AMSCAN] drop duplicated events"));
  EXPECT_EQ(DeferredMetrics(), (std::vector<uint64_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(Scans(), 1) << "the queued file waits for the worker";
}

TEST_F(AmscanDeferredTest, FullQueueDropsAndCounts) {
  LoadDeferred("deferred_scan_queue_size=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=600000000");
  {
    ProviderEvent first(File("first.txt", "one", 100));
    SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_CREATE, first);
  }
  ASSERT_TRUE(WaitUntil([&] { return DeferredMetrics()[4] >= 1; }));
  EXPECT_EQ(DeferredMetrics()[4], 1u);
  for (const char* name : {"a.txt", "b.txt"}) {
    ProviderEvent p(File(name, name, 100));
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  EXPECT_EQ(DeferredMetrics(), (std::vector<uint64_t>{1, 0, 0, 1, 1}));
}

// The daemon's stop with the one deferred worker held inside scan control
// (a read that does not come back) and five files queued behind it: the
// notice of the stop already leaves the worker, so scan control's stop,
// which comes next, is not held by it, and the five are counted as dropped
// before any module is unloaded.
TEST_F(AmscanDeferredTest, TheStopLeavesAHeldWorkerBeforeScanControlStops) {
  ZorbHungJob::Register(nullptr, {});  // the watch in force: workers are watched
  LoadDeferred("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000",
               HoldFirstScan() + ",hold_past_stop=1");
  {
    ProviderEvent held(File("held.txt", "held", 100));
    SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, held);
  }
  const bool held = ScanIsHeld();
  const std::shared_ptr<void> release_at_end(nullptr, [this](void*) { ReleaseHeldScan(); });
  ASSERT_TRUE(held) << "the worker never sent the scan";
  for (int i = 0; i < 5; ++i) {
    ProviderEvent p(File("queued" + std::to_string(i) + ".txt", "queued", 100));
    ASSERT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  ASSERT_EQ(DeferredMetrics()[3], 5u);
  LogCapture log;
  ModuleMgr::GetInstance()->StopAllModules();
  EXPECT_EQ(zorb_module_only_given_up_inside(kScanctrl), 1) << "scan control's stop waits for the held worker";
  EXPECT_TRUE(log.Contains("deferred scan: stopped with 5 files queued and not scanned: counted as dropped"));
}

// The global configuration's switch (the argument left at "follow the
// configuration") creates the deferred scan and, switched off, destroys it:
// write events are scanned in the writer's thread again.
TEST_F(AmscanDeferredTest, GlobalSwitchCreatesAndDestroys) {
  LoadDeferred("deferred_scan_enable=-1");
  SwitchDeferred(true);
  {
    ProviderEvent p(File("later.txt", "later", 100));
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  ASSERT_TRUE(WaitUntil([&] { return Scans() >= 1; }));
  EXPECT_EQ(Scans(), 1);
  SwitchDeferred(false);
  ProviderEvent p(File("sync.txt", "now", 100));
  EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 1u);
  EXPECT_EQ(Scans(), 2);
}

// Switched off while its worker waits inside scan control, in no call on a
// file system (a finding waiting for room in the agent's queue, say): the
// configuration answers at once, not after the hung-call watch's bound; the
// worker is left to end by itself and drops its late answer.
TEST_F(AmscanDeferredTest, SwitchingOffAnswersWhileAWorkerWaitsOutsideAFileSystemCall) {
  const int saved_bound = zorb_hung_watch_bound_seconds();
  zorb_hung_watch_set_bound_seconds(30);
  LogCapture log;
  LoadDeferred("deferred_scan_enable=-1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000",
               HoldFirstScan());
  SwitchDeferred(true);
  {
    ProviderEvent p(File("waiting.txt", "fresh content", 100));
    EXPECT_EQ(SendProvider(ZORB_EVENT_PROVIDER_FILE_POST_MODIFY, p).verdict, 2u);
  }
  const bool held = ScanIsHeld();
  std::atomic<bool> answered{false};
  std::thread off([&] {
    SwitchDeferred(false);
    answered = true;
  });
  const bool in_time = held && WaitUntil([&] { return answered.load(); }, std::chrono::seconds(5));
  ReleaseHeldScan();
  off.join();
  ASSERT_TRUE(held) << "the worker never sent the scan";
  EXPECT_TRUE(in_time) << "switching deferred scanning off waited for the worker";
  if (in_time) {
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("deferred scan: late answer for "); }));
  }
  zorb_hung_watch_set_bound_seconds(saved_bound);
}

}  // namespace
