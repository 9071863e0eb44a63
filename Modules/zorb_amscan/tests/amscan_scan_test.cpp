// The on-access scan module in front of the real scan control module: a
// provider's file event carries a plug-in over a real file, scan control
// scans it with the engine and its verdict comes back to the provider.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "amscan_events.h"
#include "command_output.h"
#include "dispatcher_test_support.h"
#include "log_capture.h"
#include "scanctrl_config_support.h"
#include "scanctrl_scan_support.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_file_ioplugin.h"

namespace {

namespace fs = std::filesystem;
using namespace scantest;

constexpr const char* kVm = "vm-0001";
constexpr int kTestVirusType = 3;  // the demo pattern set's type of the test file

class AmscanScanTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    saved_platform_ = zorb_running_platform;
    zorb_running_platform = 1;
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
    fs::copy_file(ZORB_AMSCAN_PATH, dir_ / "libzorb_amscan.so");
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  void TearDown() override {
    ModuleTest::TearDown();
    zorb_running_platform = saved_platform_;
  }

  void Load() {
    Configure({{0x119000, Dispatcher(), ""},
               {0x132000, TestModule(0x132000), "scan_results=" + Results()},
               {0x332000, TestModule(0x332000), ""},
               {0x419000, "libzorb_metainv.so", ""},
               {0x47d000, "libzorb_scanctrl.so", ""},
               {ZORB_EVENT_AMSCAN, "libzorb_amscan.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    scantest::SendGlobalConfig([](zorb_global_config* g) {
      g->max_file_scan_size_mb = 64;
      g->feature_mask = 0x4000;  // anti-malware on
      g->cpu_level = 1;
    });
    // One profile for every hour: real-time scanning always on; deny the test file.
    scantest::SendOneProfile(kVm, [](zorb_vm_config*, zorb_am_config* a) {
      a->type_actions_1st[kTestVirusType] = 0;
      a->type_actions_2nd[kTestVirusType] = 25;
    });
  }

  // A provider's plug-in over path: the engine's I/O slots and the full
  // status record of its descriptor (as OpenPlugin makes it).
  static VSIOPlugIn* ProviderPlugin(const std::string& path) { return OpenPlugin(path); }

  // A pre-read of path from a provider, whose descriptor is opened (on what
  // path names then) unless opened is given; returns the verdict and scan
  // result.
  static std::pair<uint32_t, int32_t> PreRead(const std::string& path, VSIOPlugIn* opened = nullptr) {
    zorb_scan_request* q = zorb_event_new_scan_request();
    g_strlcpy(q->vm_uuid, kVm, sizeof q->vm_uuid);
    q->scan_kind = 1;
    q->kind_one = 1;
    q->op_one = 1;
    q->target_path = strdup(path.c_str());
    q->target_size = fs::file_size(path);
    zorb_provider_file_event record{};
    record.ioplugin = opened != nullptr ? opened : ProviderPlugin(path);
    record.request = q;
    EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
    _zorb_event* e = SendToDispatcher(0x1191c0, true, &record, sizeof record, result, sizeof *result);
    const auto* r = static_cast<EventDispatchResult*>(e->result);
    const std::pair<uint32_t, int32_t> answer{r->verdict, static_cast<EventDispatchResultScan*>(r->payload)->scan_rc};
    zorb_event_release(e);
    if (q->ioplugin == nullptr) zorb_ioplugin_release(record.ioplugin);  // not lent: still the provider's
    zorb_event_free_scan_request(q);
    return answer;
  }

  std::string File(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Results() const { return (dir_ / "scan_results.log").string(); }

  int32_t saved_platform_ = 0;
};

TEST_F(AmscanScanTest, TestVirusInAProviderEventIsDeniedAndACleanFileIsCached) {
  Load();
  const std::string eicar = File("eicar.com", TestVirusText());
  EXPECT_EQ(PreRead(eicar), std::make_pair(3u, 2)) << "denied, infected";
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(Results()).empty(); }));
  EXPECT_NE(ReadLines(Results())[0].find(" name=Eicar_test_file "), std::string::npos);

  const std::string clean = File("clean.txt", "nothing to see\n");
  LogCapture log;
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_FALSE(log.Contains("[AMSCAN] Hit AMRT cache"));
  EXPECT_EQ(PreRead(clean).first, 1u);
  EXPECT_TRUE(log.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean));
  EXPECT_EQ(PreRead(eicar).first, 3u) << "an infected file is never cached";
}

// The verdict a provider gets is the scan of the descriptor it opened; the
// cache keeps it for that file only. A file of the same size renamed over
// the name before the event is sent, or after, is scanned at its next read.
TEST_F(AmscanScanTest, AFileRenamedOverTheOpenedNameIsNeverAnsweredFromTheOpenedFilesVerdict) {
  Load();
  const std::string virus = TestVirusText();
  const struct {
    const char* name;
    bool renamed_before_the_event;
  } rows[] = {{"renamed_before.com", true}, {"renamed_after.com", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = File(row.name, std::string(virus.size(), 'c'));
    const std::string incoming = File(std::string("incoming_") + row.name, virus);
    VSIOPlugIn* opened = ProviderPlugin(path);
    if (row.renamed_before_the_event) {
      ASSERT_EQ(rename(incoming.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(PreRead(path, opened).first, 1u) << "the opened descriptor holds the clean bytes";
    if (!row.renamed_before_the_event) {
      ASSERT_EQ(rename(incoming.c_str(), path.c_str()), 0);
    }
    for (int read = 0; read < 2; ++read) EXPECT_EQ(PreRead(path).first, 3u) << "read " << read;
  }
}

// A pattern update adding a signature for a file the cache holds as clean.
// The update flushes the cache when its event arrives, but the engine object
// that loads the new patterns is made later, in a pool thread: a read in
// between is scanned by the old engine. Here the update's event reaches the
// on-access module first and scan control only after that read has begun,
// the worst order the pool can give. The old engine's verdict is never
// served once the new engine serves, whether its read ends before the new
// engine serves or sits in the old engine until after.
struct BetweenCase {
  const char* name;
  bool inside_the_old_engine_across_the_switch;
};

class AmscanEngineSwitchTest : public AmscanScanTest, public ::testing::WithParamInterface<BetweenCase> {
 protected:
  // The pattern update's event, delivered to one of its listeners.
  static void PatternUpdateTo(uint32_t module) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = module;
    e->from = ZORB_EVENT_DISPATCHER_ID;
    e->type = ZORB_EVENT_DISPATCHER_PATTERN_UPDATE;
    send_zorb_event_sync(e);
    zorb_event_release(e);
  }
};

TEST_P(AmscanEngineSwitchTest, AVerdictOfTheEngineBeforeAPatternUpdateIsNeverServedAfterIt) {
  Load();
  const std::string dropper = File("dropper.bin", "has othersignature inside");
  EXPECT_EQ(PreRead(dropper).first, 1u);
  LogCapture log;
  EXPECT_EQ(PreRead(dropper).first, 1u);
  ASSERT_TRUE(log.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + dropper)) << "cached as clean";
  ASSERT_EQ(RunCommand("python3 " ZORB_MAKE_PATTERN " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                       "'Other_sig 0 0 - 6f746865727369676e6174757265'")
                .status,
            0);
  PatternUpdateTo(ZORB_EVENT_AMSCAN);
  VSIOPlugIn* opened = ProviderPlugin(dropper);
  auto* ctx = static_cast<FileContext*>(opened->context);
  std::pair<uint32_t, int32_t> between{};
  std::thread read;
  if (GetParam().inside_the_old_engine_across_the_switch) {
    ctx->gate_closed = true;
    read = std::thread([&] { between = PreRead(dropper, opened); });
    std::unique_lock<std::mutex> lock(ctx->m);
    ASSERT_TRUE(ctx->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx->waiting; }));
  } else {
    between = PreRead(dropper, opened);
    EXPECT_EQ(between.first, 1u) << "scanned by the old engine";
  }
  // Scan control's restart is posted to the pool; once it has run, the new
  // engine serves.
  PatternUpdateTo(ZORB_EVENT_SCANENGINE);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("<--scanctrl_restart_sctrl()"); }));
  ASSERT_NE(ReadFile("pattern.info").find("brx$vpn.002"), std::string::npos);
  if (read.joinable()) {
    {
      std::lock_guard<std::mutex> lock(ctx->m);
      ctx->gate_closed = false;
    }
    ctx->cv.notify_all();
    read.join();
    EXPECT_EQ(between.first, 1u) << "the old engine finishes its scan";
  }
  for (int again = 0; again < 2; ++again) EXPECT_EQ(PreRead(dropper).first, 3u) << "read " << again;
}

INSTANTIATE_TEST_SUITE_P(Reads, AmscanEngineSwitchTest,
                         ::testing::Values(BetweenCase{"EndsBeforeTheNewEngineServes", false},
                                           BetweenCase{"SitsInTheOldEngineUntilAfter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
