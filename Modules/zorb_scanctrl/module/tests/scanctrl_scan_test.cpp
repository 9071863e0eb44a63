// Scans through the real module under the module manager: requests sent the
// way the scan job modules send them, verdicts read from the dispatch result,
// findings read by a test module playing the command handler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "clock_step.h"
#include "command_output.h"
#include "dispatcher_test_support.h"
#include "fuse_test_mount.h"
#include "mount_namespace.h"
#include "quarantine_openssl.h"
#include "rating_server_support.h"
#include "scanctrl_config_support.h"
#include "scanctrl_scan_support.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_actions.h"
#include "zorb_file_settle.h"
#include "zorb_hc_engine.h"
#include "zorb_hung_watch.h"
#include "zorb_ids.h"
#include "zorb_work_stop.h"

// One load of the main family's patterns held until the test lets go: the
// engine's load entry, taken over in this executable, which exports it to the
// modules it loads. Disarmed, it only passes the call on.
struct LoadGate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false;
  bool holding = false;
  bool open = false;
  int loads = 0;  // loads of the main family begun: one per set built
};
LoadGate g_load_gate;

extern "C" int VSReadVirusPattern(VSCTYPE handle, VSCTYPE source, const char* family, VSPatternLoadInfo* info) {
  using Load = int (*)(VSCTYPE, VSCTYPE, const char*, VSPatternLoadInfo*);
  static const auto real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "VSReadVirusPattern"));
  if (source == 0 && family != nullptr && strcmp(family, "brx$vpn.") == 0) {
    std::unique_lock<std::mutex> lock(g_load_gate.m);
    g_load_gate.loads += 1;
    if (g_load_gate.armed) {
      g_load_gate.armed = false;
      g_load_gate.holding = true;
      g_load_gate.cv.notify_all();
      g_load_gate.cv.wait(lock, [] { return g_load_gate.open; });
      g_load_gate.holding = false;
    }
  }
  return real(handle, source, family, info);
}

namespace {

// Arms the gate for the next load; let go at the latest when it goes.
class HeldLoad {
 public:
  HeldLoad() {
    std::lock_guard<std::mutex> lock(g_load_gate.m);
    g_load_gate.armed = true;
    g_load_gate.open = false;
  }
  HeldLoad(const HeldLoad&) = delete;
  HeldLoad& operator=(const HeldLoad&) = delete;
  ~HeldLoad() { Release(); }
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(g_load_gate.m);
    return g_load_gate.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_load_gate.holding; });
  }
  static int Loads() {
    std::lock_guard<std::mutex> lock(g_load_gate.m);
    return g_load_gate.loads;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(g_load_gate.m);
    g_load_gate.armed = false;
    g_load_gate.open = true;
    g_load_gate.cv.notify_all();
  }
};

// Runs at scope end whatever failed before: a held load is let go before
// the threads that may wait on it are joined.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace scantest;

constexpr uint32_t kScanctrl = 0x47d000;
constexpr const char* kVm = "vm-0001";
constexpr const char* kHost = "0000-0000-0000";
// The pattern type the demo set gives the test file.
constexpr int kTestVirusType = 3;
// The profile's index of a pattern type named "Trojan".
constexpr int kTrojanType = 1;

// Bytes as the pattern maker's hex pairs.
std::string HexOf(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    char two[3];
    snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
    out += two;
  }
  return out;
}

using Tune = std::function<void(zorb_am_config*)>;

// The profile's first and second action for the test file's type.
Tune TestFileActions(uint8_t first, uint8_t second) {
  return [first, second](zorb_am_config* a) {
    a->type_actions_1st[kTestVirusType] = first;
    a->type_actions_2nd[kTestVirusType] = second;
  };
}

class ScanctrlScanTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), work_ / e.path().filename());
    fs::create_directories(dir_ / "files");
  }

  // The global configuration as the agent sends it, with the quarantine
  // store's limits.
  void Load(uint32_t max_scan_mb = 64, const std::string& args = "", uint32_t max_qtn_file_b = 100000) {
    Configure({{0x119000, Dispatcher(), ""},
               {0x319000, TestModule(0x319000), LogArg()},
               {0x132000, TestModule(0x132000), "scan_results=" + Results()},
               {0x419000, "libzorb_metainv.so", ""},
               {kScanctrl, "libzorb_scanctrl.so", args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    SendGlobalConfig(LoadedConfig(max_scan_mb, max_qtn_file_b));
  }

  // What Load() fills in the global configuration it sends.
  static std::function<void(zorb_global_config*)> LoadedConfig(uint32_t max_scan_mb = 64,
                                                               uint32_t max_qtn_file_b = 100000) {
    return [=](zorb_global_config* g) {
      g->max_file_scan_size_mb = max_scan_mb;
      g->max_quarantined_file_size_b = max_qtn_file_b;
      g->max_quarantined_space_mb = 10;
    };
  }

  // A global configuration as Load() sends it; the caller fills it in and sends it.
  static zorb_global_config* GlobalConfig() {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 64;
    g->max_quarantined_file_size_b = 100000;
    g->max_quarantined_space_mb = 10;
    return g;
  }
  // Sent through the dispatcher, its restart run by the handler; freed.
  static void SendGlobal(zorb_global_config* g) {
    zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
    zorb_event_free_global_config(g);
  }
  // Sent as the command handler sends it, its restart left to a later wait
  // (ZORB_EVENT_SCANENGINE_WAIT_RESTART); freed. The handler's answer.
  static int SendGlobalApart(zorb_global_config* g) {
    const int rc = SendToScanctrl(ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g, ZORB_EVENT_FLAG_RESTART_APART);
    zorb_event_free_global_config(g);
    return rc;
  }
  // An event sent to the module as its peers send it, the payload lent; the
  // handler's answer.
  static int SendToScanctrl(uint32_t type, void* data = nullptr, unsigned long size = 0, uint32_t flags = 0) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = ZORB_EVENT_DISPATCHER_ID;
    e->type = type;
    e->flags = flags;
    e->data = data;
    e->data_size = size;
    const int rc = send_zorb_event_sync(e);
    e->data = nullptr;
    zorb_event_release(e);
    return rc;
  }
  static void PatternUpdate() { EXPECT_EQ(SendToScanctrl(ZORB_EVENT_DISPATCHER_PATTERN_UPDATE), 0); }
  // A pattern update whose load `held` holds, then g sent as the command
  // handler sends it and its wait begun on `wait` (the answer in `waited`).
  static void ConfigurationBehindAHeldUpdate(HeldLoad& held, zorb_global_config* g, std::thread& wait,
                                             std::atomic<int>& waited) {
    PatternUpdate();
    const bool holding = held.WaitHolding();
    const int answer = SendGlobalApart(g);
    ASSERT_TRUE(holding);
    ASSERT_EQ(answer, 0);
    wait = std::thread([&waited] { waited = SendToScanctrl(ZORB_EVENT_SCANENGINE_WAIT_RESTART); });
  }

  // One profile serves manual, scheduled and every real-time slot: deny the
  // test file by its type, hash everything.
  static void Profile(const Tune& tune = nullptr, int32_t xdr_wave = 0, const char* vm = kVm) {
    SendOneProfile(vm, [&](zorb_vm_config* c, zorb_am_config* a) {
      c->xdr_wave_level = xdr_wave;
      a->type_actions_1st[kTestVirusType] = 0;
      a->type_actions_2nd[kTestVirusType] = 25;
      a->overwrite_cdf_act = 255;
      a->overwrite_udf_act = 255;
      a->bm_block[0] = 0xf0;
      const uint32_t hash_mb = 128;
      memcpy(a->bm_block + 4, &hash_mb, sizeof hash_mb);
      if (tune) tune(a);
    });
  }

  std::string Results() const { return (dir_ / "scan_results.log").string(); }
  std::vector<std::string> ResultLines() const { return ReadLines(Results()); }
  bool WaitResults(size_t n) {
    return WaitUntil([&] { return ResultLines().size() >= n; });
  }

  std::string File(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / "files" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static std::string Tool(const std::string& tool, const std::string& path) {
    std::string out = RunCommand(tool + " " + ShellQuote(path)).out;
    return out.substr(0, out.find(' '));
  }
  // The digest texts of a result are upper-case.
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string Field(const std::string& line, const std::string& key) { return ResultField(line, key); }

  // Two detected contents of one size, and their SHA-1 texts.
  struct TwoStates {
    std::string first, second, first_sha1, second_sha1;
  };
  TwoStates DetectedStates() {
    TwoStates t;
    t.first = TestVirusText() + "first state";
    t.second = TestVirusText() + "other state";
    t.first_sha1 = Upper(Tool("sha1sum", File("first", t.first)));
    t.second_sha1 = Upper(Tool("sha1sum", File("second", t.second)));
    return t;
  }
  // Writes bytes over the start of path, in place.
  static bool RewriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return written;
  }
  static uint64_t Ns(const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec; }
  static bool SameTimes(const struct stat& a, const struct stat& b) {
    return Ns(a.st_ctim) == Ns(b.st_ctim) && Ns(a.st_mtim) == Ns(b.st_mtim);
  }

  // Writes a Wardlyn list file (big-endian count, 64-byte entries) with one
  // entry for the SHA-1 of the content.
  void WardlynList(const char* file, const std::string& content, uint32_t action, const char* name) {
    uint8_t sha1[20];
    const std::string hex = Tool("sha1sum", File("for_list", content));
    for (int i = 0; i < 20; ++i) sha1[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    uint8_t entry[64] = {0};
    entry[8] = static_cast<uint8_t>(action >> 24);
    entry[9] = static_cast<uint8_t>(action >> 16);
    entry[10] = static_cast<uint8_t>(action >> 8);
    entry[11] = static_cast<uint8_t>(action);
    memcpy(entry + 24, sha1, 20);
    strncpy(reinterpret_cast<char*>(entry + 44), name, 17);
    const uint8_t count[4] = {0, 0, 0, 1};
    std::ofstream out(work_ / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(count), 4);
    out.write(reinterpret_cast<const char*>(entry), 64);
  }

  // The module works in <scratch>/work, so its quarantine store
  // ("../guests") stays inside the scratch directory.
  const fs::path work_ = scratch_.dir("work");
  ScopedCwd work_cwd_{work_};
  fs::path Store(const char* vm = kVm) const { return dir_ / "guests" / vm / "quarantined"; }
};

struct Sender {
  const char* name;
  uint32_t code;
};

class ScanctrlDenyTest : public ScanctrlScanTest, public ::testing::WithParamInterface<Sender> {};

TEST_P(ScanctrlDenyTest, TestVirusIsDeniedAndReportedWithDigests) {
  Load();
  Profile();
  if (GetParam().code == 0x119005) {
    const zorb_dispatch_row row{0x119005, 2, ZORB_DISPATCH_MODE_SYNC, 0};
    ASSERT_EQ(ZORBDispatchEventRegister(kScanctrl, 1, &row), 0);
  }
  const std::string path = File("eicar.com", TestVirusText());
  const ScanAnswer a = SendScan(MakeRequest(path), GetParam().code);
  EXPECT_EQ(a.verdict, 3u);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.engine_scanned, 1);
  if (GetParam().code == 0x119005) {
    EXPECT_TRUE(a.dispatch_flags & 0x4);
  }
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(line.rfind("path=" + path + " ", 0), 0u) << line;
  EXPECT_EQ(Field(line, "name"), "Eicar_test_file");
  EXPECT_EQ(Field(line, "status"), "2");
  EXPECT_EQ(Field(line, "act1"), "0");
  EXPECT_EQ(Field(line, "pattern"), "1.001.00");
  EXPECT_EQ(Field(line, "md5"), Upper(Tool("md5sum", path)));
  EXPECT_EQ(Field(line, "sha1"), Upper(Tool("sha1sum", path)));
  EXPECT_EQ(Field(line, "sha256"), Upper(Tool("sha256sum", path)));
  EXPECT_TRUE(fs::exists(path)) << "deny leaves the file";
}

// A writer rewrites the detected file in place, keeping its size, in the
// middle of the digest pass (its second status call is the key's, the
// pass's own follows): the detection's event carries no digest rather than
// one of no state the file ever had, whichever types the profile asks for.
TEST_F(ScanctrlScanTest, ADetectionRewrittenDuringItsDigestPassCarriesNoDigest) {
  Load();
  constexpr size_t kSize = 256 << 10;
  const struct {
    const char* name;
    uint8_t hash_word;  // 0x80 calculate, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256
  } cases[] = {{"every type", 0xf0}, {"without SHA-256", 0xe0}};
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile([&](zorb_am_config* a) { a->bm_block[0] = c.hash_word; });
    std::string content = TestVirusText();
    content.resize(kSize, ' ');
    const std::string path = File(std::string("raced_") + (c.hash_word & 0x10 ? "all" : "some") + ".com", content);
    FileContext* ctx = nullptr;
    RequestOptions o;
    o.ctx = &ctx;
    zorb_scan_request* q = MakeRequest(path, o);
    ctx->midway_after_status = 2;
    ctx->midway_at = kSize / 2;
    bool rewritten = false;
    ctx->midway = [&] {
      rewritten = true;
      const int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string fresh(kSize, 'n');
      EXPECT_EQ(pwrite(w, fresh.data(), fresh.size(), 0), ssize_t(fresh.size()));
      close(w);
    };
    EXPECT_EQ(SendScan(q).verdict, 3u);
    EXPECT_TRUE(rewritten) << "the digest pass never reached the middle of the file";
    ASSERT_TRUE(WaitResults(++lines));
    const std::string line = ResultLines()[lines - 1];
    EXPECT_EQ(line.rfind("path=" + path + " ", 0), 0u) << line;
    EXPECT_EQ(Field(line, "md5"), "-") << line;
    EXPECT_EQ(Field(line, "sha1"), "-") << line;
    EXPECT_EQ(Field(line, "sha256"), "-") << line;
  }
}

// The inventory's digests of a detection on a file system of whole-second
// or once-per-tick times (a FUSE stand-in): a detected file rewritten in
// place with another detected file of the same size within the same step
// (same inode, same times), then scanned again. The second query is
// computed anew: its detection carries the digests of the new bytes, never
// those of the first state. A try whose rewrite landed in the next step is
// made again with a new file.
struct StepCase {
  const char* name;
  const char* times;  // the memory file system's option
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ScanctrlDigestStepTest : public ScanctrlScanTest, public ::testing::WithParamInterface<StepCase> {
 protected:
  void TearDown() override {
    mount_.reset();
    ScanctrlScanTest::TearDown();
  }
  std::unique_ptr<FuseTestMount> mount_;
};

TEST_P(ScanctrlDigestStepTest, ARewriteWithinTheStepGetsTheDigestsOfItsOwnBytes) {
  Load();
  Profile();
  const fs::path root = dir_ / "mem";
  mount_ = std::make_unique<FuseTestMount>(root, ZORB_MEMORY_FS_PATH, std::vector<std::string>{GetParam().times});
  ASSERT_TRUE(mount_->mounted()) << mount_->failure();
  const TwoStates states = DetectedStates();
  const std::string &first = states.first, &second = states.second;
  const std::string &first_sha1 = states.first_sha1, &second_sha1 = states.second_sha1;
  ASSERT_NE(first_sha1, second_sha1);
  size_t lines = 0;
  bool within = false;
  for (int attempt = 0; attempt < 500 && !within; ++attempt) {
    const std::string path = (root / ("d" + std::to_string(attempt) + ".com")).string();
    std::ofstream(path, std::ios::binary) << first;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(SendScan(MakeRequest(path)).verdict, 3u);
    ASSERT_TRUE(RewriteInPlace(path, second));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_TRUE(WaitResults(++lines));
    ASSERT_EQ(Field(ResultLines()[lines - 1], "sha1"), first_sha1);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    if (!SameTimes(after, before)) continue;
    within = true;
    ASSERT_EQ(SendScan(MakeRequest(path)).verdict, 3u);
    ASSERT_TRUE(WaitResults(++lines));
    EXPECT_EQ(Field(ResultLines()[lines - 1], "sha1"), second_sha1) << "the digest of the bytes now";
  }
  EXPECT_TRUE(within) << "no rewrite kept the times of the file's first state";
}

// This host's clock set back (an NTP step, an operator's date) once the
// inventory kept a detected file's digests: set back exactly to the file's
// times, a rewrite in place with other bytes of the same size carries the
// whole key of the state kept (a file system whose times are the coarse
// clock's to the nanosecond, ramfs). The clock is put right again at once
// (a millisecond past where it would have been), before anything looks at
// it. The next scan's detection carries the digests of the bytes now. A
// try whose rewrite met the clock's next tick is made again with a new file.
TEST_F(ScanctrlScanTest, DigestsKeptBeforeThisHostsClockWentBackAreNotGivenForBytesWrittenAfter) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the clock needs root";
  if (!RunsInPrivateMountNamespace()) return;
  const fs::path root = dir_ / "ram";
  fs::create_directories(root);
  ASSERT_EQ(mount("none", root.c_str(), "ramfs", 0, nullptr), 0) << strerror(errno);
  const Finally unmount([&] { umount2(root.c_str(), MNT_DETACH); });
  Load();
  Profile();
  const TwoStates states = DetectedStates();
  size_t lines = 0;
  bool same_key = false;
  for (int attempt = 0; attempt < 50 && !same_key; ++attempt) {
    const std::string path = (root / ("d" + std::to_string(attempt) + ".com")).string();
    std::ofstream(path, std::ios::binary) << states.first;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    if (Ns(before.st_ctim) != Ns(before.st_mtim)) continue;  // a write sets both to one time
    ASSERT_TRUE(WaitUntil([&] { return ZorbSettleClock().Settled(before, path.c_str()); }));
    for (int scan = 0; scan < 2; ++scan) {
      ASSERT_EQ(SendScan(MakeRequest(path)).verdict, 3u);
      ASSERT_TRUE(WaitResults(++lines));
      ASSERT_EQ(Field(ResultLines()[lines - 1], "sha1"), states.first_sha1);
    }
    {
      ClockSetBack back = ClockSetBack::To(static_cast<int64_t>(Ns(before.st_mtim)));
      if (!back.ok()) GTEST_SKIP() << "the clock cannot be set here: " << strerror(errno);
      const bool rewritten = RewriteInPlace(path, states.second);
      back.Forward(1000000);
      ASSERT_TRUE(rewritten);
    }
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    if (!SameTimes(after, before)) continue;
    same_key = true;
    ASSERT_EQ(SendScan(MakeRequest(path)).verdict, 3u);
    ASSERT_TRUE(WaitResults(++lines));
    EXPECT_EQ(Field(ResultLines()[lines - 1], "sha1"), states.second_sha1) << "the digest of the bytes now";
  }
  EXPECT_TRUE(same_key) << "no rewrite kept the times of the file's first state";
}

INSTANTIATE_TEST_SUITE_P(Steps, ScanctrlDigestStepTest,
                         ::testing::Values(StepCase{"WholeSecondsInPlace", "--whole-seconds"},
                                           StepCase{"TickInPlace", "--tick-times"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Senders, ScanctrlDenyTest,
                         ::testing::Values(Sender{"OnAccess", 0x47d00c}, Sender{"Dispatcher", 0x119005}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanctrlScanTest, FindingCarriesTheProcessChainWhenAsked) {
  Load();
  Profile(nullptr, 1);
  zorb_scan_request* q = MakeRequest(File("eicar.com", TestVirusText()));
  q->process_words[0] = static_cast<uint32_t>(getpid());
  EXPECT_EQ(SendScan(q).verdict, 3u);
  ASSERT_TRUE(WaitResults(1));
  // The metadata inventory knows no processes: the chain is an empty array.
  EXPECT_EQ(Field(ResultLines()[0], "chain"), "[]");
  Profile(nullptr, 0);
  EXPECT_EQ(SendScan(MakeRequest(File("eicar2.com", TestVirusText()))).verdict, 3u);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(Field(ResultLines()[1], "chain"), "-");
}

TEST_F(ScanctrlScanTest, AuditPerformanceShowsEachScansTimes) {
  Load(64, "audit_performance=1");
  Profile();
  LogCapture log;
  const std::string path = File("timed.txt", "a file to time\n");
  EXPECT_EQ(SendScan(MakeRequest(path)).scan_rc, 1);
  const auto lines = log.Matching(") time:(");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[SCAN] ("), std::string::npos);
  EXPECT_NE(lines[0].find(" " + path + " | "), std::string::npos) << lines[0];
}

// A machine profile's MIME lists hold for the senders' requests that carry
// the content flags (0x2): a blocked type is answered blocked without the
// engine; without the flags the file is scanned.
TEST_F(ScanctrlScanTest, MachineProfileBlocksAMimeTypeForContentRequests) {
  Load();
  Profile([](zorb_am_config* a) { a->mime_typelist_ProcessBlock = strdup("*"); });
  RequestOptions o;
  o.flags = 0x2;
  const ScanAnswer blocked = SendScan(MakeRequest(File("blocked.txt", "just some words\n"), o));
  EXPECT_EQ(blocked.scan_rc, 11);
  EXPECT_EQ(blocked.engine_scanned, 0);
  const ScanAnswer scanned = SendScan(MakeRequest(File("scanned.txt", "just some words\n")));
  EXPECT_EQ(scanned.scan_rc, 1);
  EXPECT_EQ(scanned.engine_scanned, 1);
}

TEST_F(ScanctrlScanTest, CleanFileIsNotReported) {
  Load();
  Profile();
  const ScanAnswer a = SendScan(MakeRequest(File("plain.txt", "nothing to see here\n")));
  EXPECT_EQ(a.verdict, 1u);
  EXPECT_EQ(a.scan_rc, 1);
  EXPECT_EQ(SendScan(MakeRequest(File("again.txt", "still nothing\n"))).scan_rc, 1);
  EXPECT_TRUE(ResultLines().empty());
}

// A tar in dir/files of the members the Python statements `adds` add
// (add(name, bytes); v holds the test file's bytes).
std::string TarOf(const fs::path& dir, const std::string& name, const std::string& adds) {
  const std::string tar = (dir / "files" / name).string();
  const std::string script =
      "import tarfile,io,sys\n"
      "t=tarfile.open(sys.argv[1],'w')\n"
      "def add(n,b):\n"
      "  i=tarfile.TarInfo(n); i.size=len(b); t.addfile(i,io.BytesIO(b))\n"
      "v=sys.argv[2].encode()\n" +
      adds + "\nt.close()\n";
  EXPECT_EQ(RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(tar) + " " + ShellQuote(TestVirusText())).status, 0);
  return tar;
}

// A tar of two infected and two clean members.
std::string CleanableTar(const fs::path& dir) {
  return TarOf(dir, "mixed.tar",
               "add('one.com',b'A'+v+b'Z'); add('keep1.txt',b'first clean member\\n')\n"
               "add('two.com',v); add('keep2.txt',b'second clean member\\n')");
}

// The test file's type is cleaned, and denied when that fails.
void CleanThenDeny(zorb_am_config* a) {
  a->type_actions_1st[kTestVirusType] = 3;
  a->type_actions_2nd[kTestVirusType] = 0;
}

struct CleanCase {
  const char* name;
  uint16_t kind;  // 1: replace through the plug-in, else rewrite in place
};

class ScanctrlCleanTest : public ScanctrlScanTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(ScanctrlCleanTest, CleanRemovesTheSignature) {
  Load();
  Profile(CleanThenDeny);
  const std::string body = "head " + TestVirusText() + " tail";
  const std::string path = File("cleanme.com", body);
  zorb_scan_request* q = MakeRequest(path);
  q->kind_one = GetParam().kind;
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.verdict, 1u) << "a cleaned file is let through";
  EXPECT_EQ(a.scan_rc, 2);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "act1"), "3");
  EXPECT_EQ(Field(ResultLines()[0], "result1"), "0");
  const std::string now = ReadFile(path);
  EXPECT_EQ(now.find(TestVirusText()), std::string::npos);
  EXPECT_EQ(now.rfind("head ", 0), 0u);
  EXPECT_EQ(SendScan(MakeRequest(path)).scan_rc, 1) << "the cleaned file no longer matches";
  EXPECT_TRUE(fs::is_empty(work_ / "tolvi" / "tmp")) << "no temporary copy is left";
}

// With compressed scanning off a tar is scanned as plain bytes: the clean
// fails (-81) rather than cut the match out of the tar's structure, and the
// second action decides; the file stays whole.
TEST_P(ScanctrlCleanTest, TarScannedAsPlainBytesIsNotCut) {
  Load();
  Profile([](zorb_am_config* a) {
    CleanThenDeny(a);
    a->flags &= ~SFLAG_EXTRACT_ARCHIVE;
  });
  const std::string tar = CleanableTar(dir_);
  const std::string before = ReadFile(tar);
  zorb_scan_request* q = MakeRequest(tar);
  q->kind_one = GetParam().kind;
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_NE(a.verdict, 1u) << "an uncleaned file is not let through";
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "act1"), "3");
  EXPECT_EQ(Field(ResultLines()[0], "result1"), "-81") << "the clean-failed answer";
  EXPECT_TRUE(ReadFile(tar) == before) << "the tar was cut or rewritten";
  EXPECT_TRUE(fs::is_empty(work_ / "tolvi" / "tmp")) << "no temporary copy is left";
}

INSTANTIATE_TEST_SUITE_P(Ways, ScanctrlCleanTest,
                         ::testing::Values(CleanCase{"Replace", 1}, CleanCase{"Rewrite", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ActionCase {
  const char* name;
  const char* vm;  // the host's files also get a ".inf"
  uint8_t first, second;
  uint32_t max_qtn_file_b;  // the store's file size limit; the test file has 68 bytes
  uint32_t verdict;
  const char* result1;
  bool file_stays;
  bool quarantined;
  bool without_plugin = false;  // the request names the file by its path only
};

// The quarantine store's checks.
class ScanctrlStoreTest : public ScanctrlScanTest {
 protected:
  // Names in the machine's store, sorted.
  std::vector<std::string> StoreNames(const char* vm = kVm) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Store(vm), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The item the scan-result line names holds the file: the ".qtn" decrypts
  // with the openssl tool to the engine's header and the original bytes, its
  // digest and size are the line's, the host's ".inf" names the original
  // path.
  void ExpectQuarantined(const char* vm, const std::string& line, const std::string& path, const std::string& content) {
    const std::string id = Field(line, "qid");
    ASSERT_EQ(id.size(), 6u) << line;
    const bool host = strcmp(vm, kHost) == 0;
    EXPECT_EQ(StoreNames(vm), host ? (std::vector<std::string>{id + ".inf", id + ".qtn"})
                                   : (std::vector<std::string>{id + ".qtn"}));
    const fs::path qtn = Store(vm) / (id + ".qtn");
    EXPECT_EQ(Field(line, "qtype"), "0");
    EXPECT_EQ(Field(line, "qsz"), std::to_string(fs::file_size(qtn)));
    EXPECT_EQ(Field(line, "qpath"), fs::canonical(qtn).string());
    EXPECT_EQ(Upper(Field(line, "qsha256")), Upper(Tool("sha256sum", qtn.string())));
    const std::string plain = qtn_test::OpensslDecrypt(qtn);
    EXPECT_EQ(plain.rfind("BRENX-BACKUP 1\npath " + path + "\nsize " + std::to_string(content.size()) + "\n", 0), 0u)
        << plain;
    EXPECT_EQ(qtn_test::BackupBody(plain), content);
    if (host) {
      EXPECT_EQ(ReadFile(Store(vm) / (id + ".inf")), path + std::string(1, '\0'));
    }
  }
};

class ScanctrlActionTest : public ScanctrlStoreTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ScanctrlActionTest, ActionOnTheWholeFile) {
  const ActionCase& c = GetParam();
  Load(64, "", c.max_qtn_file_b);
  Profile(TestFileActions(c.first, c.second), 0, c.vm);
  const std::string content = TestVirusText();
  const std::string path = File("eicar.com", content);
  RequestOptions o;
  o.vm = c.vm;
  zorb_scan_request* q = c.without_plugin ? MakePathOnlyRequest(path, content.size(), o) : MakeRequest(path, o);
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, c.verdict);
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "result1"), c.result1);
  EXPECT_EQ(fs::exists(path), c.file_stays);
  if (c.quarantined) {
    ExpectQuarantined(c.vm, line, path, content);
  } else {
    EXPECT_EQ(Field(line, "qid"), "-");
    EXPECT_TRUE(StoreNames(c.vm).empty()) << "a refused quarantine leaves nothing behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ScanctrlActionTest,
    ::testing::Values(ActionCase{"Delete", kVm, 4, 0, 100000, 3, "0", false, false},
                      // A quarantine that succeeds skips the second action;
                      // another machine's file is encrypted in a helper thread.
                      ActionCase{"QuarantineThenDeny", kHost, 2, 0, 100000, 3, "0", false, true},
                      ActionCase{"QuarantineThenPass", kVm, 2, 25, 100000, 3, "0", false, true},
                      ActionCase{"QuarantineAtTheSizeLimit", kHost, 2, 0, 68, 3, "0", false, true},
                      // Over the store's size limit: refused, the second action decides.
                      ActionCase{"QuarantineTooLargeThenDeny", kHost, 2, 0, 67, 3, "-77", true, false},
                      ActionCase{"QuarantineTooLargeThenPass", kVm, 2, 25, 67, 1, "-77", true, false},
                      // A refused first action (a negative code) is a failure:
                      // the second one runs and leaves its trace.
                      ActionCase{"QuarantineTooLargeThenDelete", kVm, 2, 4, 67, 3, "-77", false, false},
                      // Without a plug-in nothing can be moved: never reported done.
                      ActionCase{"QuarantineWithoutPluginThenDeny", kVm, 2, 0, 100000, 3, "-1", true, false, true},
                      ActionCase{"QuarantineWithoutPluginThenPass", kVm, 2, 25, 100000, 1, "-1", true, false, true},
                      ActionCase{"Pass", kVm, 25, 25, 100000, 1, "0", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread given up in its file's scan (its scan ended without it, the file
// counted failed there) comes back with the test file found: scan control
// takes no action on the file and reports nothing for it.
TEST_F(ScanctrlStoreTest, GivenUpThreadNeitherActsNorReports) {
  Load();
  Profile(TestFileActions(4, 0));  // delete
  const std::string content = TestVirusText();
  const std::string late = File("late.com", content);
  std::shared_ptr<ZorbHungJob> job = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) {}, nullptr});
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->GiveUp());
  ScanAnswer a;
  {
    ZorbHungJobBinding bound(job.get());
    a = SendScan(MakeRequest(late));
  }
  job->Finish();
  EXPECT_EQ(a.verdict, 2u) << "a failed scan is all a late thread can answer";
  ASSERT_TRUE(fs::exists(late)) << "no action";
  EXPECT_EQ(ReadFile(late), content);
  // Findings are reported in order: once a later one is in, the late one
  // would have been too.
  const std::string next = File("next.com", content);
  EXPECT_EQ(SendScan(MakeRequest(next)).verdict, 3u);
  ASSERT_TRUE(WaitResults(1));
  const std::vector<std::string> lines = ResultLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("next.com"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(next));
}

// The same for an archive whose members the engine would clean one by one:
// a late thread has no member acted on, so the archive stays as it was.
TEST_F(ScanctrlStoreTest, GivenUpThreadActsOnNoArchiveMember) {
  Load();
  Profile(CleanThenDeny);
  const std::string tar = CleanableTar(dir_);
  const std::string before = ReadFile(tar);
  std::shared_ptr<ZorbHungJob> job = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) {}, nullptr});
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->GiveUp());
  ScanAnswer a;
  {
    ZorbHungJobBinding bound(job.get());
    a = SendScan(MakeRequest(tar));
  }
  job->Finish();
  EXPECT_EQ(a.verdict, 2u) << "a failed scan is all a late thread can answer";
  ASSERT_TRUE(fs::exists(tar));
  EXPECT_TRUE(ReadFile(tar) == before) << "a member was acted on";
}

// A task stopped while the engine is in the archive, at each point of its
// walk (the question says yes from its n-th ask on): members the engine
// cleaned in its copy were never written back, so the scan is failed and
// the archive stays as it was, never quarantined for a member that a whole
// scan would have cleaned.
TEST_F(ScanctrlStoreTest, StoppedTaskActsOnNoArchiveMember) {
  Load();
  Profile(CleanThenDeny);
  const std::string tar = CleanableTar(dir_);
  const std::string before = ReadFile(tar);
  struct Ask {
    int from;
    int asked = 0;
  };
  for (int from = 1; from <= 12; ++from) {
    SCOPED_TRACE("stopped from ask " + std::to_string(from));
    Ask ask{from};
    ScanAnswer a;
    {
      ZorbWorkStopBinding stop(
          [](const void* arg) {
            auto* q = const_cast<Ask*>(static_cast<const Ask*>(arg));
            return ++q->asked >= q->from;
          },
          &ask);
      a = SendScan(MakeRequest(tar));
    }
    if (from == 1) {
      ASSERT_GE(ask.asked, 1) << "the scan never asked whether its task was stopped";
    }
    if (ask.asked < from) break;  // the whole walk asked fewer times: never stopped
    EXPECT_EQ(a.verdict, 2u) << "a stopped scan is failed";
    ASSERT_TRUE(fs::exists(tar));
    ASSERT_TRUE(ReadFile(tar) == before) << "a member was acted on";
  }
}

// A task stopped once the engine has reported the archive's first member,
// the test file: the scan is failed and the archive stays as it was, but
// the detection is told once, with no action taken (action codes not set,
// results 0), whether the profile denies it or would have had the engine
// clean it in its copy.
TEST_F(ScanctrlStoreTest, StoppedTaskTellsItsDetectionsUntreated) {
  const std::string tar = TarOf(dir_, "led.tar",
                                "add('virus.com',v); add('keep1.txt',b'first clean member\\n')\n"
                                "add('keep2.txt',b'second clean member\\n')");
  const std::string before = ReadFile(tar);
  Load();
  const std::pair<const char*, Tune> profiles[] = {{"deny", nullptr}, {"clean then deny", CleanThenDeny}};
  size_t seen = 0;
  for (const auto& [name, tune] : profiles) {
    SCOPED_TRACE(name);
    Profile(tune);
    LogCapture log;
    ScanAnswer a;
    {
      // Stops at the first ask after the detection.
      ZorbWorkStopBinding stop(
          [](const void* arg) { return static_cast<LogCapture*>(const_cast<void*>(arg))->Contains("[Virus Found]"); },
          &log);
      a = SendScan(MakeRequest(tar));
    }
    ASSERT_TRUE(log.Contains("left unfinished")) << "the scan was never stopped";
    EXPECT_EQ(a.verdict, 2u) << "a stopped scan is failed";
    EXPECT_EQ(a.scan_rc, ZORB_SCAN_OUTCOME_SCAN_ERROR);
    ASSERT_TRUE(ReadFile(tar) == before) << "the archive was acted on";
    // Findings leave in order: a plain detection's line after it marks
    // that every line of the stopped scan has come.
    const std::string after = File("after.com", TestVirusText());
    SendScan(MakeRequest(after));
    ASSERT_TRUE(WaitUntil([&] { return !ResultLines().empty() && ResultLines().back().rfind("path=" + after + " ", 0) == 0; }));
    const std::vector<std::string> lines = ResultLines();
    ASSERT_EQ(lines.size(), seen + 2) << "the detection found before the stop was not told once";
    seen = lines.size();
    const std::string& line = lines[lines.size() - 2];
    EXPECT_EQ(line.rfind("path=" + tar + " ", 0), 0u) << line;
    EXPECT_EQ(Field(line, "name"), "Eicar_test_file");
    EXPECT_EQ(Field(line, "status"), "3");
    EXPECT_EQ(Field(line, "act1"), "255");
    EXPECT_EQ(Field(line, "act2"), "255");
    EXPECT_EQ(Field(line, "result1"), "0");
    EXPECT_EQ(Field(line, "result2"), "0");
    EXPECT_EQ(Field(line, "each"), "2:255/0/255/0");
  }
}

// The same stop once the engine has reported the test file inside a nested
// tar and again beside it: each detection is told once, none twice, none
// with an action taken.
TEST_F(ScanctrlStoreTest, StoppedTaskTellsEachNestedDetectionOnceUntreated) {
  const std::string tar = TarOf(dir_, "nested.tar",
                                "import io as _io\n"
                                "b=_io.BytesIO(); u=tarfile.open(fileobj=b,mode='w')\n"
                                "i=tarfile.TarInfo('inner.com'); i.size=len(v); u.addfile(i,_io.BytesIO(v)); u.close()\n"
                                "add('inner.tar',b.getvalue()); add('outer.com',b'B'+v)\n"
                                "add('keep1.txt',b'first clean member\\n'); add('keep2.txt',b'second clean member\\n')");
  const std::string before = ReadFile(tar);
  Load();
  Profile(CleanThenDeny);
  LogCapture log;
  ScanAnswer a;
  {
    ZorbWorkStopBinding stop(
        [](const void* arg) {
          return static_cast<LogCapture*>(const_cast<void*>(arg))->Matching("[Virus Found]").size() >= 2;
        },
        &log);
    a = SendScan(MakeRequest(tar));
  }
  ASSERT_TRUE(log.Contains("left unfinished")) << "the scan was never stopped";
  EXPECT_EQ(a.verdict, 2u);
  ASSERT_TRUE(ReadFile(tar) == before) << "the archive was acted on";
  const std::string after = File("after.com", TestVirusText());
  SendScan(MakeRequest(after));
  ASSERT_TRUE(WaitUntil([&] { return !ResultLines().empty() && ResultLines().back().rfind("path=" + after + " ", 0) == 0; }));
  const std::vector<std::string> lines = ResultLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("path=" + tar + " ", 0), 0u) << lines[0];
  EXPECT_EQ(Field(lines[0], "each"), "2:255/0/255/0,2:255/0/255/0") << lines[0];
}

// A file a reload asks to leave once the engine has reported the archive's
// first member: nothing of that pass is told, since it is delivered again
// and the new copy tells what it finds. The reload is played by the flag
// its notice sets, cleared (as the new copy's start clears it) once the
// file has left; the file then passes again whole and its detection is told
// once, treated as the profile says.
TEST_F(ScanctrlStoreTest, FileLeftByAReloadTellsNothingOfItsFirstPass) {
  const std::string tar = TarOf(dir_, "reload.tar",
                                "add('virus.com',v); add('keep1.txt',b'first clean member\\n')\n"
                                "add('keep2.txt',b'second clean member\\n')");
  Load();
  Profile(nullptr);
  void* module = dlopen((dir_ / "libzorb_scanctrl.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  struct Close {
    void* handle;
    ~Close() { dlclose(handle); }
  } close_module{module};
  auto* leave = static_cast<int32_t*>(dlsym(module, "sctrl_reload_leave"));
  ASSERT_NE(leave, nullptr);
  LogCapture log;
  struct Reload {
    LogCapture* log;
    int32_t* leave;
    std::atomic<bool> asked{false};
  } reload{&log, leave};
  std::atomic<bool> done{false};
  std::thread new_copy([&] {
    while (!done.load() && !log.Contains("left for the module's reload")) g_usleep(1000);
    __atomic_store_n(leave, 0, __ATOMIC_RELAXED);
  });
  ScanAnswer a;
  {
    ZorbWorkStopBinding at_detection(
        [](const void* arg) {
          auto* r = static_cast<Reload*>(const_cast<void*>(arg));
          if (r->log->Contains("[Virus Found]") && !r->asked.exchange(true)) __atomic_store_n(r->leave, 1, __ATOMIC_RELAXED);
          return false;
        },
        &reload);
    a = SendScan(MakeRequest(tar));
  }
  done.store(true);
  new_copy.join();
  ASSERT_TRUE(log.Contains("left for the module's reload")) << "the reload never asked the file to leave";
  EXPECT_NE(a.verdict, 2u) << "the file a reload left was answered as failed";
  const std::string after = File("after.com", TestVirusText());
  SendScan(MakeRequest(after));
  ASSERT_TRUE(WaitUntil([&] { return !ResultLines().empty() && ResultLines().back().rfind("path=" + after + " ", 0) == 0; }));
  size_t told = 0;
  for (const std::string& line : ResultLines()) {
    if (line.rfind("path=" + tar + " ", 0) != 0) continue;
    ++told;
    EXPECT_NE(Field(line, "act1"), "255") << "told untreated: " << line;
  }
  EXPECT_EQ(told, 1u) << "the detection was not told exactly once";
}

// A level-2 detection passed with submission enabled leaves a copy for
// submission through the dedup cache; the same file again is a cache hit.
// A file larger than 2,147,483,647 bytes (sparse) is never copied.
class ScanctrlSubmissionTest : public ScanctrlActionTest {
 protected:
  static constexpr const char* kMarker = "suspicious-level-two-marker";

  void SetUp() override {
    ScanctrlActionTest::SetUp();
    ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                         "'Suspicious_two 0 2 - " + HexOf(kMarker) + "'")
                  .status,
              0);
    Load();
    SubmissionProfile(0xf0);
  }

  static void SubmissionProfile(uint8_t hash_word) {
    Profile([hash_word](zorb_am_config* a) {
      a->soSubmissionEnabled = 1;
      a->action_brenx_aggressive_level[1] = 25;
      a->action_further_level[1] = 25;
      a->config_id = -2;  // the command-line scan: no scan size limit for a large file
      a->bm_block[0] = hash_word;
    });
  }

  static zorb_scan_request* Request(const std::string& path) {
    RequestOptions o;
    o.size = fs::file_size(path);
    zorb_scan_request* q = MakeRequest(path, o);
    q->attr_bytes[0] = 1;  // is_scanLargeFile
    return q;
  }

  // Which of a scan's reads of its file are counted: the engine's, or those
  // after the scan's end. The scanned state's status call comes before the
  // engine's reads, the key's (the second) after them.
  enum class Reads { kEngine, kAfterScan };
  struct RewrittenScan {
    int rc = 0;
    int reads = 0;      // of the kind counted
    std::string line;  // the finding's, empty without one
  };
  // Scans a new file `name` of content, its times set back an hour so that a
  // rewrite moves them, and rewrites it in place (as many 'n' bytes) before
  // counted read `at` (0: never).
  RewrittenScan ScanRewritten(const std::string& name, const std::string& content, Reads counted, int at) {
    const std::string path = File(name, content);
    const timespec back[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), back, 0), 0);
    FileContext* ctx = nullptr;
    RequestOptions o;
    o.size = content.size();
    o.ctx = &ctx;
    zorb_scan_request* q = MakeRequest(path, o);
    q->attr_bytes[0] = 1;
    RewrittenScan s;
    ctx->before_read = [&](off_t, uint32_t) {
      const bool after_scan = ctx->status_calls.load() >= 2;
      if (after_scan != (counted == Reads::kAfterScan) || ++s.reads != at) return;
      const int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string fresh(content.size(), 'n');
      EXPECT_EQ(pwrite(w, fresh.data(), fresh.size(), 0), ssize_t(fresh.size()));
      close(w);
    };
    const size_t lines = ResultLines().size();
    s.rc = SendScan(q).scan_rc;
    if (s.rc == 2) {
      EXPECT_TRUE(WaitResults(lines + 1));
      s.line = ResultLines()[lines];
    }
    return s;
  }
};

TEST_F(ScanctrlSubmissionTest, PassedLevelTwoDetectionIsCopiedOnce) {
  const std::string content = std::string("head ") + kMarker + " tail\n";
  const std::string path = File("suspicious.bin", content);
  const ScanAnswer a = SendScan(Request(path));
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 1u);
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "name"), "Suspicious_two");
  EXPECT_EQ(Field(line, "act1"), "25");
  EXPECT_EQ(Field(line, "result1"), "0");
  EXPECT_EQ(Field(line, "qtype"), "1");
  const std::string id = Field(line, "qid");
  ASSERT_EQ(id.rfind("sub_", 0), 0u) << line;
  const fs::path qtn = Store() / (id + ".qtn");
  EXPECT_EQ(StoreNames(), (std::vector<std::string>{".pelldedup.idx", ".pelldedup.lock", id + ".qtn"}))
      << "another machine's file has no \".inf\"";
  EXPECT_EQ(Upper(Field(line, "qsha256")), Upper(Tool("sha256sum", qtn.string())));
  EXPECT_EQ(qtn_test::BackupBody(qtn_test::OpensslDecrypt(qtn)), content);
  EXPECT_EQ(ReadFile(path), content) << "the passed file stays";

  EXPECT_EQ(SendScan(Request(path)).verdict, 1u);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(Field(ResultLines()[1], "qid"), "-") << "a dedup hit makes no copy";
  EXPECT_EQ(StoreNames().size(), 3u);
}

// Scans of one suspicious file at once (parallel jobs starting one tool,
// an indexer and the user opening one download) make one copy between
// them: one id reported, one ".qtn", one index entry, and the store's usage
// counts just those. Every scan that reaches the store's copy (its reads of
// 16 KiB blocks from the start) is held there until each other scan of its
// file has reached its own or finished, so all of them ask the dedup cache
// while the first copy is under way.
TEST_F(ScanctrlSubmissionTest, ScansOfOneFileAtOnceMakeOneCopy) {
  constexpr int kFiles = 10, kScans = 6;
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;  // at the copy, or done
  };
  std::vector<Held> held(kFiles);
  std::vector<std::string> paths;
  for (int f = 0; f < kFiles; ++f) {
    std::string content = "head " + std::string(kMarker) + " file " + std::to_string(f) + "\n";
    content.resize(90000, 'x');
    paths.push_back(File("suspicious" + std::to_string(f) + ".bin", content));
  }
  auto arrive = [&](Held& h) {
    std::unique_lock<std::mutex> lock(h.m);
    ++h.arrived;
    h.cv.notify_all();
    return lock;
  };
  std::vector<std::thread> scans;
  for (int f = 0; f < kFiles; ++f)
    for (int s = 0; s < kScans; ++s)
      scans.emplace_back([&, f] {
        FileContext* ctx = nullptr;
        RequestOptions o;
        o.size = fs::file_size(paths[f]);
        o.ctx = &ctx;
        zorb_scan_request* q = MakeRequest(paths[f], o);
        q->attr_bytes[0] = 1;
        bool at_copy = false;
        ctx->before_read = [&](off_t at, uint32_t len) {
          if (at_copy || at != 0 || len != 16384) return;
          at_copy = true;
          auto lock = arrive(held[f]);
          held[f].cv.wait_for(lock, std::chrono::seconds(60), [&] { return held[f].arrived >= kScans; });
        };
        SendScan(q);
        if (!at_copy) arrive(held[f]);
      });
  for (auto& t : scans) t.join();
  ASSERT_TRUE(WaitResults(kFiles * kScans));
  std::map<std::string, std::set<std::string>> ids;
  for (const std::string& line : ResultLines()) {
    const std::string path = line.substr(5, line.find(' ') - 5);
    if (Field(line, "qid") != "-") ids[path].insert(Field(line, "qid"));
  }
  std::set<std::string> copies;
  for (const std::string& path : paths) {
    EXPECT_EQ(ids[path].size(), 1u) << path << " reported " << ::testing::PrintToString(ids[path]);
    copies.insert(ids[path].begin(), ids[path].end());
  }
  std::vector<std::string> expected{".pelldedup.idx", ".pelldedup.lock"};
  for (const std::string& id : copies) expected.push_back(id + ".qtn");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(StoreNames(), expected);
  const std::vector<std::string> index = ReadLines((Store() / ".pelldedup.idx").string());
  EXPECT_EQ(index.size(), size_t(kFiles)) << ::testing::PrintToString(index);
  for (const std::string& entry : index) EXPECT_EQ(entry.find("pending"), std::string::npos) << entry;

  // The usage counts what the store holds: a file of the space left is
  // refused, one 4 kB smaller is taken.
  int64_t stored_kb = 0;
  for (const auto& e : fs::directory_iterator(Store())) stored_kb += (fs::file_size(e.path()) + 4095) / 4096 * 4;
  zorb_global_config* g = GlobalConfig();
  g->max_quarantined_file_size_b = 16 << 20;
  SendGlobal(g);
  Profile([](zorb_am_config* a) {
    a->action_brenx_aggressive_level[1] = 2;  // quarantine, else pass
    a->action_further_level[1] = 25;
  });
  const size_t lines = ResultLines().size();
  for (const int64_t left_kb : {int64_t(0), int64_t(4)}) {
    std::string content = kMarker;
    content.resize(static_cast<size_t>(10240 - stored_kb - left_kb) * 1024, ' ');
    const std::string path = File("fits" + std::to_string(left_kb) + ".bin", content);
    const ScanAnswer a = SendScan(Request(path));
    ASSERT_TRUE(WaitResults(lines + (left_kb ? 2 : 1))) << a.scan_rc << " " << a.verdict;
    const std::string line = ResultLines().back();
    EXPECT_EQ(Field(line, "result1"), left_kb ? "0" : "-77") << line;
  }
}

// A writer rewrites a suspicious file in place (same size, the marker
// gone) before one read from the scan's end (the key's status call, the
// first after the engine's reads) to the end of the submission copy, one scan per read:
// the copy reported holds the scanned bytes, or none is reported, and the
// detection's digests, where it has any, are the scanned bytes'. The file's
// times are set back first, so the rewrite moves them.
TEST_F(ScanctrlSubmissionTest, FileRewrittenAfterItsScanIsSubmittedAsScannedOrNotAtAll) {
  std::string content = "head " + std::string(kMarker) + " tail\n";
  content.resize(40000, 'x');
  const std::string scanned = File("scanned_bytes", content);
  const std::string md5 = Upper(Tool("md5sum", scanned)), sha1 = Upper(Tool("sha1sum", scanned)),
                    sha256 = Upper(Tool("sha256sum", scanned));
  // Scans a new file of content, rewritten before read `rewrite_at` after
  // the scan's end (0: never); the reads after it, and the finding's line.
  auto scan = [&](int rewrite_at, std::string* line) {
    const RewrittenScan s =
        ScanRewritten("rewritten_" + std::to_string(rewrite_at) + ".bin", content, Reads::kAfterScan, rewrite_at);
    EXPECT_EQ(s.rc, 2);
    *line = s.line;
    return s.reads;
  };
  std::string line;
  const int reads = scan(0, &line);
  ASSERT_NE(Field(line, "qid"), "-") << line;
  ASSERT_GT(reads, 4) << "the digests and the copy read the file after the scan";
  size_t copies = 1;
  for (int at = 1; at <= reads; ++at) {
    SCOPED_TRACE("rewritten before read " + std::to_string(at) + " of " + std::to_string(reads));
    scan(at, &line);
    const std::string id = Field(line, "qid");
    if (id != "-") {
      ++copies;
      EXPECT_TRUE(qtn_test::BackupBody(qtn_test::OpensslDecrypt(Store() / (id + ".qtn"))) == content)
          << "the copy holds other bytes than the scanned ones: " << line;
    }
    for (const auto& [field, want] : {std::pair{"md5", md5}, {"sha1", sha1}, {"sha256", sha256}})
      EXPECT_TRUE(Field(line, field) == "-" || Field(line, field) == want) << field << ": " << line;
  }
  size_t stored = 0;
  for (const std::string& name : StoreNames()) stored += name.size() > 4 && name.substr(name.size() - 4) == ".qtn";
  EXPECT_EQ(stored, copies) << "every copy in the store is reported";
}

// A writer rewrites a suspicious file in place (same size, the marker
// gone) while the engine still reads it, once its head with the marker was
// read: the engine's detection stands on bytes of which the file ends with
// none, so no copy of the rewritten file is reported as that detection's,
// and no digests of it are.
TEST_F(ScanctrlSubmissionTest, FileRewrittenDuringItsScanIsNotSubmittedAsTheDetection) {
  std::string content = "head " + std::string(kMarker) + " tail\n";
  content.resize(90000, 'x');
  const std::string fresh(content.size(), 'n');
  const std::string fresh_path = File("fresh_bytes", fresh);
  const std::string fresh_sha1 = Upper(Tool("sha1sum", fresh_path));
  // Scans a new file of content, rewritten before engine read `at` (0:
  // never); the engine's reads and the finding's line.
  auto scan = [&](int at, std::string* line) {
    const RewrittenScan s = ScanRewritten("midscan_" + std::to_string(at) + ".bin", content, Reads::kEngine, at);
    *line = s.line;
    return s.reads;
  };
  std::string line;
  const int reads = scan(0, &line);
  ASSERT_NE(Field(line, "qid"), "-") << line;
  ASSERT_GT(reads, 1) << "the engine reads the file in more than one block";
  for (int at = 2; at <= reads; ++at) {
    SCOPED_TRACE("rewritten before engine read " + std::to_string(at) + " of " + std::to_string(reads));
    scan(at, &line);
    if (line.empty()) continue;  // the detection did not stand
    const std::string id = Field(line, "qid");
    if (id != "-") {
      EXPECT_FALSE(qtn_test::BackupBody(qtn_test::OpensslDecrypt(Store() / (id + ".qtn"))) == fresh)
          << "the rewritten bytes are submitted as the detection's: " << line;
    }
    EXPECT_NE(Field(line, "sha1"), fresh_sha1) << "the detection carries the rewritten bytes' digest: " << line;
  }
}

// The dedup key needs the file's SHA-1: without the profile's hashes the
// store computes it through the metadata client.
TEST_F(ScanctrlSubmissionTest, CopyWithoutProfileHashesComputesTheSha1) {
  SubmissionProfile(0);
  const std::string content = std::string(kMarker) + " unhashed\n";
  const std::string path = File("unhashed.bin", content);
  EXPECT_EQ(SendScan(Request(path)).verdict, 1u);
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "sha1"), Upper(Tool("sha1sum", path)));
  EXPECT_EQ(Field(line, "md5"), "-") << "only the SHA-1 is computed for the store";
  const std::string id = Field(line, "qid");
  ASSERT_EQ(id.rfind("sub_", 0), 0u) << line;
  EXPECT_EQ(qtn_test::BackupBody(qtn_test::OpensslDecrypt(Store() / (id + ".qtn"))), content);
}

TEST_F(ScanctrlSubmissionTest, FileOverTwoGigabytesIsNotCopied) {
  // The engine reads all of it: holes read from tmpfs come from the zero
  // page, while on a disk file system each one fills the page cache.
  const ScratchDir shm("zorb_sparse_", fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string path = shm.file("large.bin").string();
  std::ofstream(path, std::ios::binary) << kMarker;
  fs::resize_file(path, 2147483648ull);
  const ScanAnswer a = SendScan(Request(path));
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 1u);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "name"), "Suspicious_two");
  EXPECT_EQ(Field(ResultLines()[0], "qid"), "-");
  EXPECT_TRUE(StoreNames().empty());
}

TEST_F(ScanctrlScanTest, TarMembersAreCleanedOneByOne) {
  Load();
  Profile(CleanThenDeny);
  const std::string tar = CleanableTar(dir_);
  const ScanAnswer a = SendScan(MakeRequest(tar));
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 1u);
  const std::string list =
      "import tarfile,sys\n"
      "t=tarfile.open(sys.argv[1])\n"
      "for m in t.getmembers(): print(m.name, repr(t.extractfile(m).read()))\n";
  const std::string members = RunCommand("python3 -c " + ShellQuote(list) + " " + ShellQuote(tar)).out;
  EXPECT_EQ(members.find("EICAR"), std::string::npos) << members;
  EXPECT_NE(members.find("keep1.txt b'first clean member\\n'"), std::string::npos) << members;
  EXPECT_NE(members.find("keep2.txt b'second clean member\\n'"), std::string::npos) << members;
  EXPECT_NE(members.find("one.com b'AZ'"), std::string::npos) << members;
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "detections"), "2") << "one detection per infected member";
  EXPECT_EQ(Field(ResultLines()[0], "act1"), "3");
}

// Members cleaned in memory count for nothing when the engine cannot write
// the archive back: it still holds them, so it is quarantined (and denied)
// instead of being reported cleaned and let through.
TEST_F(ScanctrlActionTest, ArchiveNotWrittenBackIsQuarantined) {
  Load();
  Profile(CleanThenDeny);
  const std::string tar = CleanableTar(dir_);
  const std::string before = ReadFile(tar);
  zorb_scan_request* q = MakeRequest(tar);
  // The cleaned copy is refused; removing the file still works.
  q->ioplugin->cf_Replace = [](void* c, void* res) -> int32_t { return res ? -1 : Replace(c, nullptr); };
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 3u);
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "act1"), "2") << line;
  EXPECT_EQ(Field(line, "result1"), "0");
  EXPECT_FALSE(fs::exists(tar));
  ExpectQuarantined(kVm, line, tar, before);
}

// The archive a Python builder makes at file. The builder has `shape`, the
// test file `v`, the bytes `own` and two makers of stored archives from
// (name, bytes) pairs, zipped(members, comment) and tarred(members) (ustar),
// and leaves the file's bytes in `data`.
std::string BuiltArchive(const fs::path& file, const std::string& builder, const std::string& shape,
                         const std::string& own = "") {
  const std::string script =
      "import io,sys,tarfile,zipfile\n"
      "shape,v,own=sys.argv[2],sys.argv[3].encode(),sys.argv[4].encode()\n"
      "def zipped(members,comment=b''):\n"
      "  b=io.BytesIO(); z=zipfile.ZipFile(b,'w',zipfile.ZIP_STORED)\n"
      "  for n,d in members: z.writestr(n,d)\n"
      "  z.comment=comment; z.close(); return b.getvalue()\n"
      "def tarred(members):\n"
      "  b=io.BytesIO(); t=tarfile.open(fileobj=b,mode='w',format=tarfile.USTAR_FORMAT)\n"
      "  for n,d in members:\n"
      "    i=tarfile.TarInfo(n); i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
      "  t.close(); return b.getvalue()\n" +
      builder + "open(sys.argv[1],'wb').write(data)\n";
  EXPECT_EQ(RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(file.string()) + " " + ShellQuote(shape) +
                       " " + ShellQuote(TestVirusText()) + " " + ShellQuote(own))
                .status,
            0);
  return file.string();
}

// An archive holding the test file as a member and again in its own bytes,
// outside every member: after its end (zip, tar) or in its comment (zip);
// or ("straddle") a zip whose member holds a signature whole while another
// member's last bytes and the header after it make a second copy.
std::string ArchiveWithOwnDetection(const fs::path& dir, const std::string& shape,
                                    const std::string& own = TestVirusText()) {
  return BuiltArchive(dir / "files" / ("own_" + shape),
                      "members=[('a.txt',b'an innocent member\\n'),('t.com',v)]\n"
                      "if shape=='straddle':\n"
                      "  members=[('w.bin',b'x STRADDLE-PK\\x03\\x04 x'),('h.bin',b'y'*503+b'STRADDLE-'),('n.txt',b'next')]\n"
                      "if shape=='tar': data=tarred(members)\n"
                      "else: data=zipped(members,b'comment '+own if shape=='comment' else b'')\n"
                      "if shape in ('zip','tar'): data+=own\n",
                      shape, own);
}

struct OwnDetectionCase {
  const char* name;
  const char* shape;  // "zip" or "tar" followed by the test file, "comment": in a zip's comment
  uint8_t first, second;
  bool without_plugin;
  const char* result1;
  bool file_stays;  // as it was, byte for byte
  bool quarantined;
};

class ScanctrlOwnDetectionTest : public ScanctrlStoreTest,
                                 public ::testing::WithParamInterface<OwnDetectionCase> {};

// With compressed scanning on, a detection in the archive's own bytes is
// acted on with the configured actions on the whole file, though a member
// is detected too: nothing of a member action is written back first, the
// whole file is deleted, quarantined as it was, or a failed clean lets the
// second action decide; and the events tell what was done to the file.
TEST_P(ScanctrlOwnDetectionTest, WholeFileTakesTheActions) {
  const OwnDetectionCase& c = GetParam();
  if (strcmp(c.shape, "straddle") == 0) {
    // A newer main family: the test file, and a signature whose second half
    // is a ZIP's local header.
    ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                         "'Eicar_test_file 0 0 clean " + HexOf(TestVirusText()) + "' --sig 'Straddle_zip 0 0 clean " +
                         HexOf(std::string("STRADDLE-PK\x03\x04", 13)) + "'")
                  .status,
              0);
  }
  Load();
  Profile(TestFileActions(c.first, c.second));
  const std::string path = ArchiveWithOwnDetection(dir_, c.shape);
  const std::string before = ReadFile(path);
  zorb_scan_request* q = c.without_plugin ? MakePathOnlyRequest(path, before.size()) : MakeRequest(path);
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 3u) << "a file that keeps or may keep the detection is never let through";
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "detections"), "2") << line;
  EXPECT_EQ(Field(line, "act1"), std::to_string(c.first)) << line;
  EXPECT_EQ(Field(line, "result1"), c.result1) << line;
  EXPECT_EQ(fs::exists(path), c.file_stays);
  if (c.file_stays) {
    EXPECT_TRUE(ReadFile(path) == before) << "the file was rewritten with its own detection in it";
  }
  if (c.quarantined) ExpectQuarantined(kVm, line, path, before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScanctrlOwnDetectionTest,
    ::testing::Values(OwnDetectionCase{"ZipTailDelete", "zip", 4, 0, false, "0", false, false},
                      OwnDetectionCase{"TarTailDelete", "tar", 4, 0, false, "0", false, false},
                      OwnDetectionCase{"ZipCommentDelete", "comment", 4, 0, false, "0", false, false},
                      // The archive's bytes are not cut: the clean fails and
                      // the second action runs on the file as it was.
                      OwnDetectionCase{"ZipTailCleanThenQuarantine", "zip", 3, 2, false, "-81", false, true},
                      OwnDetectionCase{"TarTailCleanThenDeny", "tar", 3, 0, false, "-81", true, false},
                      OwnDetectionCase{"ZipCommentQuarantine", "comment", 2, 0, false, "0", false, true},
                      // A copy across a member's end and the next header is
                      // the archive's own, though a member matches it too.
                      OwnDetectionCase{"ZipStraddleDelete", "straddle", 4, 0, false, "0", false, false},
                      // Named by its path only: nothing can act on the file,
                      // and nothing is written by the engine either.
                      OwnDetectionCase{"ZipTailDeleteWithoutPlugin", "zip", 4, 0, true, "-1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pass asked by the file's own detection yields to a member's deny: the
// test file (denied by its type) is a member, a marker of a type the profile
// passes follows the archive's end.
TEST_F(ScanctrlStoreTest, OwnDetectionsPassYieldsToAMembersDeny) {
  const std::string marker = "an own marker of a passed type";
  ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --type "
                       "'2 25 Trojan' --sig 'Eicar_test_file 0 0 clean " + HexOf(TestVirusText()) + "' --sig 'Own_marker 1 0 - " +
                       HexOf(marker) + "'")
                .status,
            0);
  Load();
  Profile([](zorb_am_config* a) {
    a->type_actions_1st[kTrojanType] = SE_ACT_BYPASS;
    a->type_actions_2nd[kTrojanType] = SE_ACT_BYPASS;
  });
  const std::string path = ArchiveWithOwnDetection(dir_, "zip", marker);
  const std::string before = ReadFile(path);
  const ScanAnswer a = SendScan(MakeRequest(path));
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 3u) << "a member asked for deny: the file is not let through";
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_EQ(Field(line, "detections"), "2") << line;
  EXPECT_EQ(Field(line, "act1"), std::to_string(SE_ACT_DENY)) << line;
  EXPECT_TRUE(ReadFile(path) == before);
}

// A member-only archive (nested too), every member action carried out in
// the engine's copy, whose write-back fails: the plug-in can neither replace
// nor remove the file (a read-only mount, an immutable file). The file's own actions replace the members' (quarantine, failing
// too, then deny), and every detection tells them: none answers cleaned or
// deleted for a file that still holds the test file.
std::string MemberOnlyArchive(const fs::path& dir, const std::string& shape) {
  return BuiltArchive(dir / "files" / ("members_" + shape),
                      "members=[('a.txt',b'an innocent member\\n'),('t.com',v),('b.txt',b'another innocent member\\n')]\n"
                      "if shape=='nested': data=tarred([('outer.txt',b'outer\\n'),('inner.zip',zipped(members))])\n"
                      "elif shape=='tar': data=tarred(members)\n"
                      "else: data=zipped(members)\n",
                      shape);
}

struct UnwritableCase {
  const char* name;
  const char* shape;  // "zip", "tar", or "nested": a tar holding a zip
  uint8_t first, second;
};

class ScanctrlUnwritableArchiveTest : public ScanctrlStoreTest,
                                      public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(ScanctrlUnwritableArchiveTest, EveryDetectionTellsWhatWasDoneToTheFile) {
  const UnwritableCase& c = GetParam();
  Load();
  Profile(TestFileActions(c.first, c.second));
  const std::string path = MemberOnlyArchive(dir_, c.shape);
  const std::string before = ReadFile(path);
  zorb_scan_request* q = MakeRequest(path);
  // Nothing the plug-in could write to the file succeeds.
  q->ioplugin->cf_Replace = [](void*, void*) -> int32_t { return -1; };
  q->ioplugin->cf_SetSize = [](void*, int32_t) -> int32_t { return -1; };
  q->ioplugin->cf_Write = [](void*, char*, uint32_t, uint32_t*) -> int32_t { return -1; };
  const ScanAnswer a = SendScan(q);
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, 3u);
  ASSERT_TRUE(WaitResults(1));
  const std::string line = ResultLines()[0];
  EXPECT_TRUE(ReadFile(path) == before) << "the file holds the test file as it did";
  EXPECT_EQ(Field(line, "act1"), std::to_string(SE_ACT_QUARANTINE)) << line;
  EXPECT_NE(Field(line, "result1"), "0") << line;
  EXPECT_EQ(Field(line, "act2"), std::to_string(SE_ACT_DENY)) << line;
  EXPECT_EQ(Field(line, "result2"), "0") << line;
  // Each detection's node carries the file's actions and their results.
  const std::string detection = std::to_string(ZORB_SCAN_OUTCOME_INFECTED) + ":";
  const std::string files = detection + Field(line, "act1") + "/" + Field(line, "result1") + "/" + Field(line, "act2") +
                            "/" + Field(line, "result2");
  const std::string each = Field(line, "each");
  size_t detections = 0;
  for (size_t at = 0; at <= each.size();) {
    const size_t end = std::min(each.find(',', at), each.size());
    const std::string node = each.substr(at, end - at);
    if (node.rfind(detection, 0) == 0) {
      ++detections;
      EXPECT_EQ(node, files) << line;
    }
    at = end + 1;
  }
  EXPECT_EQ(detections, 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScanctrlUnwritableArchiveTest,
    ::testing::Values(UnwritableCase{"ZipDelete", "zip", SE_ACT_DELETE, SE_ACT_UNDEFINED},
                      UnwritableCase{"TarDelete", "tar", SE_ACT_DELETE, SE_ACT_UNDEFINED},
                      UnwritableCase{"NestedDelete", "nested", SE_ACT_DELETE, SE_ACT_UNDEFINED},
                      UnwritableCase{"ZipCleanThenQuarantine", "zip", SE_ACT_CLEAN, SE_ACT_QUARANTINE},
                      UnwritableCase{"TarCleanThenQuarantine", "tar", SE_ACT_CLEAN, SE_ACT_QUARANTINE},
                      UnwritableCase{"NestedCleanThenQuarantine", "nested", SE_ACT_CLEAN, SE_ACT_QUARANTINE}),
    [](const auto& info) { return std::string(info.param.name); });

// A company-list entry on a clean member is followed by a clean member: only
// the listed one counts.
TEST_F(ScanctrlScanTest, ListDetectionDoesNotSpillIntoTheNextMember) {
  const std::string listed = "listed member content\n";
  WardlynList("WardlynListCDF.dat", listed, 0, "CDF_RULE_ONE");
  Load();
  Profile([](zorb_am_config* a) { a->soDetectionEnabled = 1; });
  const std::string tar = (dir_ / "files" / "listed.tar").string();
  const std::string script =
      "import tarfile,io,sys\n"
      "t=tarfile.open(sys.argv[1],'w')\n"
      "def add(n,b):\n"
      "  i=tarfile.TarInfo(n); i.size=len(b); t.addfile(i,io.BytesIO(b))\n"
      "add('a.txt',sys.argv[2].encode()); add('b.txt',b'clean one\\n'); add('c.txt',b'clean two\\n'); t.close()\n";
  ASSERT_EQ(RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(tar) + " " + ShellQuote(listed)).status, 0);
  const ScanAnswer a = SendScan(MakeRequest(tar));
  EXPECT_EQ(a.scan_rc, 2);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "detections"), "1") << ResultLines()[0];
  EXPECT_EQ(Field(ResultLines()[0], "name"), "CDF_RULE_ONE");
}

struct ListCase {
  const char* name;
  const char* list_file;  // nullptr: none
  uint32_t list_action;
  uint8_t pattern_action;
  int32_t detection_switch;
  uint32_t verdict;
  const char* reported_name;
  const char* act1;
};

class ScanctrlListTest : public ScanctrlScanTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ScanctrlListTest, DecidingDetection) {
  const ListCase& c = GetParam();
  if (c.list_file) WardlynList(c.list_file, TestVirusText(), c.list_action, "LISTED_RULE");
  Load();
  Profile([&](zorb_am_config* a) {
    a->type_actions_1st[kTestVirusType] = c.pattern_action;
    a->soDetectionEnabled = c.detection_switch;
  });
  const std::string path = File("eicar.com", TestVirusText());
  const ScanAnswer a = SendScan(MakeRequest(path));
  EXPECT_EQ(a.scan_rc, 2);
  EXPECT_EQ(a.verdict, c.verdict);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Field(ResultLines()[0], "name"), c.reported_name);
  EXPECT_EQ(Field(ResultLines()[0], "act1"), c.act1);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ScanctrlListTest,
    ::testing::Values(
        // A user-list entry wins over the pattern, whatever the pattern says.
        ListCase{"UserListPassBeatsPatternDeny", "WardlynListUDF.dat", 25, 0, 1, 1, "LISTED_RULE", "25"},
        ListCase{"UserListDenyBeatsPatternPass", "WardlynListUDF.dat", 0, 25, 1, 3, "LISTED_RULE", "0"},
        // A company-list entry decides only where the pattern would pass.
        ListCase{"CompanyListDenyBeatsPatternPass", "WardlynListCDF.dat", 0, 25, 1, 3, "LISTED_RULE", "0"},
        ListCase{"PatternDenyBeatsCompanyListPass", "WardlynListCDF.dat", 25, 0, 1, 3, "Eicar_test_file", "0"},
        // Without the detection switch no list is matched.
        ListCase{"CompanyListNeedsTheSwitch", "WardlynListCDF.dat", 0, 25, 0, 1, "Eicar_test_file", "25"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  uint32_t max_mb;
  size_t file_size;
  uint16_t profile;
  uint16_t file_event;
  int32_t scan_mode;
  uint8_t location;
  uint8_t network_scan;
  bool negative_size;
  int32_t outcome;
  bool size_error;
};

class ScanctrlLimitTest : public ScanctrlScanTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ScanctrlLimitTest, Outcome) {
  const LimitCase& c = GetParam();
  Load(c.max_mb);
  Profile([&](zorb_am_config* a) {
    a->scan_mode = c.scan_mode;
    a->cfg_scan_network_directory = c.network_scan;
  });
  const std::string path = File("sized.bin", std::string(c.file_size, 'a'));
  RequestOptions o;
  o.profile = c.profile;
  o.file_event = c.file_event;
  o.location = c.location;
  o.negative_size = c.negative_size;
  zorb_scan_result* r = SendForResult(MakeRequest(path, o));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(At<int32_t>(r, ZORB_SR_OFF_ACTION_STATUS), c.outcome);
  EXPECT_EQ(At<int32_t>(r, ZORB_SR_OFF_CONFIG_ID), 7);
  if (c.size_error) {
    ASSERT_NE(r->note_head, nullptr);
    EXPECT_EQ(static_cast<int64_t>(r->note_head->value), -89);
  } else {
    EXPECT_EQ(r->note_head, nullptr);
    EXPECT_EQ(r->virus_head, nullptr);
  }
  zorb_event_free_scan_result(r);
}

constexpr size_t kMiB = 1048576;
INSTANTIATE_TEST_SUITE_P(
    Limits, ScanctrlLimitTest,
    ::testing::Values(LimitCase{"ExactlyTheLimitIsScanned", 1, kMiB, 2, 0, 3, 0, 1, false, 1, false},
                      LimitCase{"OneByteMoreIsSkipped", 1, kMiB + 1, 2, 0, 3, 0, 1, false, 8, true},
                      LimitCase{"EmptyFileIsSkipped", 64, 0, 2, 0, 3, 0, 1, false, 8, true},
                      LimitCase{"WrappedSizeIsOverTheLimit", 64, 16, 2, 0, 3, 0, 1, true, 8, true},
                      LimitCase{"ReadEventWithoutReadMode", 64, 16, 1, 1, 0x2, 0, 1, false, 14, false},
                      LimitCase{"CloseEventWithoutWriteMode", 64, 16, 1, 2, 0x1, 0, 1, false, 14, false},
                      LimitCase{"DirtyOpenIsAlwaysScanned", 64, 16, 1, 3, 0x1, 0, 1, false, 1, false},
                      LimitCase{"ReadEventWithReadMode", 64, 16, 1, 4, 0x1, 0, 1, false, 1, false},
                      LimitCase{"NetworkDirectorySkipped", 64, 16, 2, 0, 3, 2, 0, false, 8, true},
                      LimitCase{"NetworkDirectoryScanned", 64, 16, 2, 0, 3, 2, 1, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanctrlScanTest, AsyncFileEventIsNotScanned) {
  Load();
  Profile();
  RequestOptions o;
  o.flags = ZORB_SCAN_REQ_NO_RESULT;
  const ScanAnswer a = SendScan(MakeRequest(File("eicar.com", TestVirusText()), o));
  EXPECT_EQ(a.verdict, 1u) << "the sender's initial verdict stays";
  EXPECT_EQ(a.scan_rc, 0);
}

TEST_F(ScanctrlScanTest, PatternUpdateDuringALongScan) {
  Load();
  Profile();
  const std::string path = File("slow.com", TestVirusText());
  FileContext* ctx = nullptr;
  RequestOptions o;
  o.ctx = &ctx;
  zorb_scan_request* q = MakeRequest(path, o);
  ctx->gate_closed = true;
  ScanAnswer answer;
  std::thread scan([&] { answer = SendScan(q); });
  {
    std::unique_lock<std::mutex> lock(ctx->m);
    ASSERT_TRUE(ctx->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx->waiting; }));
  }
  // A newer pattern arrives while the scan sits in the engine.
  ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                       "'Other_sig 0 0 - 6f746865727369676e6174757265'")
                .status,
            0);
  LogCapture log;
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kScanctrl;
  e->from = kScanctrl;
  e->type = 0x47d005;
  send_zorb_event_sync(e);
  zorb_event_release(e);
  EXPECT_NE(ReadFile("pattern.info").find("brx$vpn.002"), std::string::npos) << "a new scan object is made";
  EXPECT_TRUE(log.Contains("retired; freed when its 1 events leave")) << "the busy old object leaves the table";
  EXPECT_FALSE(log.Contains("retired SCTRL object freed")) << "and lives on while its scan runs";
  {
    // Notified under the lock: once let go, the scan may free the context.
    std::lock_guard<std::mutex> lock(ctx->m);
    ctx->gate_closed = false;
    ctx->cv.notify_all();
  }
  scan.join();
  EXPECT_EQ(answer.verdict, 3u) << "the old object finishes its scan";
  // Any freeing ends the wait: one in the wrong place fails at once.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("retired SCTRL object freed"); }));
  EXPECT_TRUE(log.Contains("retired SCTRL object freed: its last event left")) << "its last scan hands it to be freed";
  const ScanAnswer after = SendScan(MakeRequest(File("new.txt", "has othersignature inside")));
  EXPECT_EQ(after.scan_rc, 2) << "the new object scans with the new pattern";
}

// A reload gives up waiting for a thread inside after one second, and keeps
// its copy for it; set back when it goes.
class ShortReloadBound {
 public:
  ShortReloadBound() {
    zorb_hung_watch_set_bound_seconds(1);
    ModuleMgr::GetInstance()->SetReloadLeaveSlackMs(0);
  }
  ShortReloadBound(const ShortReloadBound&) = delete;
  ShortReloadBound& operator=(const ShortReloadBound&) = delete;
  ~ShortReloadBound() {
    zorb_hung_watch_set_bound_seconds(saved_);
    ModuleMgr::GetInstance()->SetReloadLeaveSlackMs(-1);
  }

 private:
  const int saved_ = zorb_hung_watch_bound_seconds();
};

// A reload of the module while a scan sits in a read that does not answer
// (on a thread no hung-call job watches): past the reload's bound the copy
// the scan is in is kept for it. The copy loaded after it shares the
// process's cloud plug-in instead of failing to initialise it, so the
// configuration, applied again as the command handler applies it, builds its
// scan object and the next scan is served; and the held scan, once its read
// answers, finishes on the copy it was in, neither failed nor asked again.
TEST_F(ScanctrlScanTest, AReloadThatKeepsACopyForAHeldScanLeavesScanningOn) {
  Load();
  Profile();
  const ShortReloadBound bound;
  FileContext* ctx = nullptr;
  RequestOptions o;
  o.ctx = &ctx;
  zorb_scan_request* q = MakeRequest(File("held.com", TestVirusText()), o);
  ctx->gate_closed = true;
  ScanAnswer held;
  std::thread scan([&] { held = SendScan(q); });
  // Let go once whatever the outcome (notified under the lock: once let go,
  // the scan may free the context), then joined.
  bool let_go = false;
  const auto release = [&] {
    if (std::exchange(let_go, true)) return;
    {
      std::lock_guard<std::mutex> lock(ctx->m);
      ctx->gate_closed = false;
      ctx->cv.notify_all();
    }
    scan.join();
  };
  Finally release_at_end(release);
  {
    std::unique_lock<std::mutex> lock(ctx->m);
    ASSERT_TRUE(ctx->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx->waiting; }));
  }
  LogCapture log;
  ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(kScanctrl));
  ASSERT_TRUE(log.Contains("keeps its instance: 1 deliveries are still inside it")) << "no copy was kept";
  EXPECT_FALSE(log.Contains("NubraHandlerInitialize() failed")) << "the new copy initialised the plug-in again";
  SendGlobalConfig(LoadedConfig());
  Profile();
  const ScanAnswer after = SendScan(MakeRequest(File("after.com", TestVirusText())));
  EXPECT_EQ(after.verdict, 3u) << "the copy loaded after a kept one does not scan";
  EXPECT_EQ(after.scan_rc, 2);
  release();
  EXPECT_EQ(held.verdict, 3u) << "the held scan did not finish on the copy it was in";
  EXPECT_FALSE(log.Contains("left unfinished")) << "the held scan was failed";
  EXPECT_FALSE(log.Contains("left for the module's reload")) << "the held scan was asked again";
}

// A quarantine held in a copy kept for it (its copy of the file waits in a
// read through the plug-in, holding its machine directory's lock and its
// room in the store): the next copy's init neither waits for that lock nor
// sets the store's state back; the held quarantine finishes on its copy, and
// the next copy quarantines beside it.
TEST_F(ScanctrlStoreTest, AQuarantineHeldInAKeptCopyHoldsNoReload) {
  Load();
  Profile(TestFileActions(2, 0));  // quarantine, then deny
  const ShortReloadBound bound;
  const std::string content = TestVirusText();
  const std::string path = File("held.com", content);
  FileContext* ctx = nullptr;
  RequestOptions o;
  o.ctx = &ctx;
  zorb_scan_request* q = MakeRequest(path, o);
  // The store's directory is made by the quarantine just before it locks it
  // and reserves its room: the first read after that is its copy's.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, released = false;
  const fs::path store = Store();
  ctx->before_read = [&, store](off_t, uint32_t) {
    std::error_code ec;
    if (!fs::exists(store, ec)) return;
    std::unique_lock<std::mutex> lock(m);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  ScanAnswer held;
  std::thread scan([&] { held = SendScan(q); });
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
      cv.notify_all();
    }
    if (scan.joinable()) scan.join();
  };
  Finally release_at_end(release);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; })) << "no quarantine began";
  }
  LogCapture log;
  auto reload = std::async(std::launch::async, [] { return ModuleMgr::GetInstance()->ReloadModule(kScanctrl); });
  if (reload.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The init waits for the directory's lock holding the store's own lock,
    // which the held quarantine needs to finish: neither ever ends.
    ADD_FAILURE() << "the next copy's init waits for the held quarantine's directory";
    fflush(nullptr);
    std::_Exit(1);
  }
  ASSERT_TRUE(reload.get());
  EXPECT_TRUE(log.Contains("keeps its instance: 1 deliveries are still inside it")) << "no copy was kept";
  release();
  EXPECT_EQ(held.verdict, 3u);
  ASSERT_TRUE(WaitResults(1));
  ExpectQuarantined(kVm, ResultLines()[0], path, content);
  SendGlobalConfig(LoadedConfig());
  Profile(TestFileActions(2, 0));
  const std::string next = File("next.com", content);
  EXPECT_EQ(SendScan(MakeRequest(next)).verdict, 3u);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_NE(Field(ResultLines()[1], "qid"), "-") << "the next copy quarantines";
  EXPECT_EQ(StoreNames().size(), 2u);
}

// A pattern update loads its new set beside the one in force: scans and
// configuration requests sent while the load runs are answered at once, by
// the set in force, and the new set serves once its load ends.
TEST_F(ScanctrlScanTest, ScansAndRequestsAnswerWhileAPatternUpdateLoads) {
  Load();
  Profile();
  ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' 100200 --type '2 25 Test_Virus' --sig "
                       "'Other_sig 0 0 - 6f746865727369676e6174757265'")
                .status,
            0);
  const std::string old_sig = File("old.com", TestVirusText());
  const std::string new_sig = File("new.txt", "has othersignature inside");
  LogCapture log;
  HeldLoad held;
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kScanctrl;
  e->from = ZORB_EVENT_DISPATCHER_ID;
  e->type = ZORB_EVENT_DISPATCHER_PATTERN_UPDATE;
  EXPECT_EQ(send_zorb_event_sync(e), 0);
  zorb_event_release(e);
  ASSERT_TRUE(held.WaitHolding()) << "the restart loads the new set";

  std::atomic<bool> scanned{false}, configured{false};
  ScanAnswer by_old, by_new;
  std::thread scans([&] {
    by_old = SendScan(MakeRequest(old_sig));
    by_new = SendScan(MakeRequest(new_sig));
    scanned = true;
  });
  std::thread configuration([&] {
    Profile();
    configured = true;
  });
  Finally let_go([&] {
    held.Release();
    scans.join();
    configuration.join();
  });
  // The load lasts until the test lets go; a scan and a configuration take
  // well under a second even under a sanitizer, so ten seconds tell a
  // request that waits for the load from one that is merely slow.
  ASSERT_TRUE(WaitUntil([&] { return scanned && configured; }, std::chrono::seconds(10)))
      << "scanned " << scanned << ", configured " << configured << " while the new set loads";
  EXPECT_EQ(by_old.scan_rc, 2) << "the set in force detects what it knows";
  EXPECT_EQ(by_new.scan_rc, 1) << "and answers clean what only the new set knows";
  EXPECT_FALSE(log.Contains("<--scanctrl_restart_sctrl()"));

  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("<--scanctrl_restart_sctrl()"); }));
  EXPECT_FALSE(log.Contains("ERROR scanctrl_restart_sctrl()"));
  EXPECT_NE(ReadFile("pattern.info").find("brx$vpn.002"), std::string::npos);
  EXPECT_EQ(SendScan(MakeRequest(new_sig)).scan_rc, 2) << "the new set serves once loaded";
  EXPECT_EQ(SendScan(MakeRequest(old_sig)).scan_rc, 1) << "the old set is gone";
}

// Pattern updates sent while one loads queue their restarts behind it; the
// number of sets built once the load lets go, the module running on or
// stopping meanwhile.
int SetsBuiltByRestartsQueuedBehindALoad(bool stopping) {
  constexpr int kQueued = 10;
  LogCapture log;
  HeldLoad held;
  const auto update = [] {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = ZORB_EVENT_DISPATCHER_ID;
    e->type = ZORB_EVENT_DISPATCHER_PATTERN_UPDATE;
    EXPECT_EQ(send_zorb_event_sync(e), 0);
    zorb_event_release(e);
  };
  const auto entered = [&] { return log.Matching(">>Receive Event: ZORB_EVENT_SCANENGINE_RESTART").size(); };
  const auto left = [&] { return log.Matching("<<Receive Event: ZORB_EVENT_SCANENGINE_RESTART").size(); };
  update();
  EXPECT_TRUE(held.WaitHolding());
  const int in_flight = HeldLoad::Loads();
  for (int i = 0; i < kQueued; ++i) update();
  // While the load is held, one queued restart waits for the next build and
  // every later one leaves its ticket to it: they hold no event thread
  // behind the load (a pool full of them would hold every posted event).
  // Returns that take well under a second, even under a sanitizer.
  EXPECT_TRUE(WaitUntil([&] { return left() == size_t(kQueued - 1); }, std::chrono::seconds(10)))
      << left() << " of the queued restarts left while the load is held";
  EXPECT_EQ(entered(), size_t(kQueued + 1));
  std::thread stop;
  if (stopping) {
    stop = std::thread([] { ModuleMgr::GetInstance()->StopAllModules(); });
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("scanctrl_unloaded()"); })) << "the stop has begun";
  }
  held.Release();
  if (stop.joinable()) stop.join();
  EXPECT_TRUE(WaitUntil([&] { return left() == size_t(kQueued + 1); })) << left();
  EXPECT_FALSE(log.Contains("Object table is full"));
  return HeldLoad::Loads() - in_flight;
}

TEST_F(ScanctrlScanTest, RestartsQueuedBehindALoadShareOneBuild) {
  Load();
  Profile();
  // One: the restart that waited builds for all that queued behind it.
  EXPECT_EQ(SetsBuiltByRestartsQueuedBehindALoad(false), 1);
}

TEST_F(ScanctrlScanTest, RestartsQueuedBehindALoadBuildNothingOnceStopping) {
  Load();
  Profile();
  EXPECT_EQ(SetsBuiltByRestartsQueuedBehindALoad(true), 0);
}

// A configuration's restart queued behind a held load, with a pattern
// update's restart queued beside it: the build that begins once the load
// lets go serves both, and the configuration's wait answers its result.
TEST_F(ScanctrlScanTest, AConfigurationsRestartQueuedBehindALoadIsServedByOneBuild) {
  Load();
  Profile();
  LogCapture log;
  HeldLoad held;
  zorb_global_config* g = GlobalConfig();
  g->scan_enabled = 1;  // an engine setting changed: a restart is needed
  std::atomic<int> waited{-1};
  std::thread wait;
  Finally let_go([&] {
    held.Release();
    if (wait.joinable()) wait.join();
  });
  ASSERT_NO_FATAL_FAILURE(ConfigurationBehindAHeldUpdate(held, g, wait, waited));
  const int in_flight = HeldLoad::Loads();
  PatternUpdate();
  const auto taken = [&](const char* event) { return log.Matching(std::string(">>Receive Event: ") + event).size(); };
  ASSERT_TRUE(WaitUntil([&] {
    return taken("ZORB_EVENT_SCANENGINE_WAIT_RESTART") == 1 && taken("ZORB_EVENT_SCANENGINE_RESTART") == 2;
  })) << "both restarts queued behind the load";
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return waited.load() != -1; }));
  EXPECT_EQ(waited.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Matching("<<Receive Event: ZORB_EVENT_SCANENGINE_RESTART").size() == 2; }));
  EXPECT_EQ(HeldLoad::Loads() - in_flight, 1) << "sets built after the held one";
}

// The cloud reputation plug-in, which the module loads from beside itself
// (staged there as the daemon installs it), and a cloud server whose
// verdict the test writes.
class ScanctrlCloudTest : public ScanctrlScanTest {
 protected:
  void SetUp() override {
    ScanctrlScanTest::SetUp();
    // The health check lives as long as the process, as in the daemon, which
    // links it: the plug-in that reports fail-open to it is unloaded first.
    HCEngine::GetInstance();
    Verdict("1");
    server_ = ratingsrv::Start({"--verdict-file", (dir_ / "verdict").string()});
    ASSERT_TRUE(server_);
    url_ = "http://127.0.0.1:" + server_->FirstLine() + "/rep/";
    cloud_only_ = File("cloud_only.bin", "left " + std::string(kCloudOnly) + " right\n");
  }
  void Verdict(const std::string& text) {
    std::ofstream(dir_ / "verdict.tmp") << text;
    fs::rename(dir_ / "verdict.tmp", dir_ / "verdict");
  }
  // The main family with the cloud on: the test file and a signature that
  // stands only when the cloud confirms it.
  static int CloudFamily() {
    return RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'nubra$oth.' 100100 --type '2 25 Test_Virus' --sig "
                      "'Cloud_only 0 0 cloud " + HexOf(kCloudOnly) + "'")
        .status;
  }
  zorb_global_config* CloudOn() {
    zorb_global_config* g = GlobalConfig();
    g->nubra_enable = 1;
    g->n_nubra_server = 1;
    g->nubra_servers = static_cast<char**>(calloc(2, sizeof(char*)));
    g->nubra_servers[0] = strdup(url_.c_str());
    return g;
  }
  bool CloudDetects() { return SendScan(MakeRequest(cloud_only_)).scan_rc == 2; }

  static constexpr const char* kCloudOnly = "CLOUD-CHECKED-UNCLEANABLE-MARKER";
  std::unique_ptr<BackgroundProcess> server_;
  std::string url_, cloud_only_;
};

// The cloud switched on while a pattern update's load is held: the update's
// object (built before the cloud was on) serves first and is cleaned away,
// then the configuration's own object serves. The server check runs from
// then on, so a fail-open earned by garbage answers is left once the server
// answers again, and the cloud's verdicts count again.
TEST_F(ScanctrlCloudTest, TheCloudSwitchedOnDuringAnUpdatesLoadGetsItsServerCheck) {
  ASSERT_EQ(CloudFamily(), 0);
  Load();
  Profile();
  LogCapture log;
  HeldLoad held;
  std::atomic<int> waited{-1};
  std::thread wait;
  Finally let_go([&] {
    held.Release();
    if (wait.joinable()) wait.join();
  });
  ASSERT_NO_FATAL_FAILURE(ConfigurationBehindAHeldUpdate(held, CloudOn(), wait, waited));
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return waited.load() != -1; }));
  ASSERT_EQ(waited.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return CloudDetects(); })) << "the cloud object serves";

  Verdict("garbage");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(CloudDetects()) << "a garbage answer is no verdict";
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Switch to fail-open mode ok"); }));
  Verdict("1");
  // Each scan in fail-open reports a failed query, which has the check
  // thread's next pass (a second) ask the server. Fifteen seconds tell a
  // check that never comes from a slow one.
  EXPECT_TRUE(WaitUntil([&] { return CloudDetects(); }, std::chrono::seconds(15)))
      << "fail-open is never left: " << ::testing::PrintToString(log.Matching("NUBRA"));
  EXPECT_TRUE(log.Contains("Recover from fail-open mode ok"));
}

// A configuration whose restart failed (the cloud switched on with no cloud
// pattern set) is not in force: once the set is there, the same
// configuration sent again builds, and the cloud's verdicts count.
TEST_F(ScanctrlCloudTest, AConfigurationWhoseRestartFailedBuildsWhenSentAgain) {
  Load();
  Profile();
  LogCapture log;
  SendGlobal(CloudOn());
  ASSERT_TRUE(log.Contains("ERROR scanctrl_restart_sctrl()")) << "no cloud pattern set: the restart fails";
  EXPECT_FALSE(CloudDetects());
  ASSERT_EQ(CloudFamily(), 0);
  const size_t builds = log.Matching("-->scanctrl_restart_sctrl()").size();
  SendGlobal(CloudOn());
  EXPECT_EQ(log.Matching("-->scanctrl_restart_sctrl()").size(), builds + 1) << "the same configuration builds again";
  EXPECT_TRUE(CloudDetects()) << "the cloud setting is in force";
}

// Scans held at their plug-in's read, as a read of a file system that never
// answers holds them; released when the holder goes.
class HeldScans {
 public:
  HeldScans() = default;
  HeldScans(const HeldScans&) = delete;
  HeldScans& operator=(const HeldScans&) = delete;
  ~HeldScans() { Release(); }
  // Sends a scan of path and returns once it waits inside the engine.
  bool Hold(const std::string& path) {
    FileContext* ctx = nullptr;
    RequestOptions o;
    o.ctx = &ctx;
    zorb_scan_request* q = MakeRequest(path, o);
    ctx->gate_closed = true;
    gates_.push_back(ctx);
    threads_.emplace_back([q] { SendScan(q); });
    std::unique_lock<std::mutex> lock(ctx->m);
    return ctx->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx->waiting; });
  }
  void Release() {
    for (FileContext* ctx : gates_) {
      // Notified under the lock: once let go, the scan may free the context.
      std::lock_guard<std::mutex> lock(ctx->m);
      ctx->gate_closed = false;
      ctx->cv.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    gates_.clear();
    threads_.clear();
  }

 private:
  std::vector<FileContext*> gates_;
  std::vector<std::thread> threads_;
};

// Scans that never come back each keep the object they began on; more of
// them than the table has slots, with a pattern update after each, sent as
// the agent's request sends it. Every update that answers 0 is in force: a
// file holding the signature it added is detected at once.
TEST_F(ScanctrlScanTest, ScansHeldInOldObjectsNeverKeepAPatternUpdateOut) {
  Load();
  Profile();
  constexpr int kUpdates = 10;  // the table has 8 slots
  LogCapture log;
  HeldScans held;
  for (int update = 1; update <= kUpdates; ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    ASSERT_TRUE(held.Hold(File("held" + std::to_string(update), "plain bytes")));
    char signature[32];
    snprintf(signature, sizeof signature, "fresh signature %02d", update);
    std::string hex;
    for (const char* c = signature; *c != 0; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    ASSERT_EQ(RunCommand(std::string("python3 ") + ZORB_MAKE_PATTERN + " . 'brx$vpn.' " + std::to_string(100100 + 100 * update) +
                         " --type '2 25 Test_Virus' --sig 'Fresh_" + std::to_string(update) + " 0 0 - " + hex + "'")
                  .status,
              0);
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = ZORB_EVENT_DISPATCHER_ID;
    e->type = ZORB_EVENT_DISPATCHER_PATTERN_UPDATE;
    const int answer = send_zorb_event_sync(e);
    zorb_event_release(e);
    if (answer != 0) continue;
    // The restart is posted to the pool; each one ends with this line.
    ASSERT_TRUE(WaitUntil([&] { return log.Matching("<--scanctrl_restart_sctrl()").size() >= size_t(update); }));
    const std::string fresh = File("fresh" + std::to_string(update), std::string("has ") + signature + " inside");
    EXPECT_EQ(SendScan(MakeRequest(fresh)).scan_rc, 2) << "the update answered 0: its signature is in force";
  }
  EXPECT_FALSE(log.Contains("Object table is full"));
  held.Release();
  // Any freeing counts towards the wait: freeings in the wrong place fail at once.
  ASSERT_TRUE(WaitUntil([&] { return log.Matching("retired SCTRL object freed").size() >= size_t(kUpdates); }));
  EXPECT_EQ(log.Matching("retired SCTRL object freed: its last event left").size(), size_t(kUpdates))
      << "each old object goes once its last scan left";
}

TEST_F(ScanctrlScanTest, TopNCountsRealTimeScansAndReportsJson) {
  Load();
  Profile();
  const std::string busy = File("busy.txt", "busy file\n");
  const std::string once = File("once.txt", "scanned once\n");
  for (uint16_t ev : {1, 2, 4}) {
    RequestOptions o;
    o.profile = 1;
    o.file_event = ev;
    SendScan(MakeRequest(busy, o));
  }
  RequestOptions o;
  o.profile = 1;
  o.file_event = 1;
  SendScan(MakeRequest(once, o));
  SendScan(MakeRequest(File("manual.txt", "manual scans are not counted\n")));

  EventDispatchResult* dr = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, dr, sizeof *dr);
  auto* metrics = static_cast<EventDispatchResultMetrics*>(dr->payload);
  ASSERT_NE(metrics->topn_scanned_files, nullptr);
  const std::string json = metrics->topn_scanned_files;
  zorb_event_release(e);
  std::ofstream(dir_ / "topn.json") << json;
  const std::string q = RunCommand("jq -r '.[] | \"\\(.item) \\(.count) \\(.openCount) \\(.closeCount) \\(.timeInUs >= 0)\"' " +
                                   ShellQuote((dir_ / "topn.json").string()))
                            .out;
  EXPECT_EQ(q, busy + " 3 2 1 true\n" + once + " 1 1 0 true\n") << json;

  // The report file of the top-N request.
  const std::string report = (dir_ / "topn.txt").string();
  e = zorb_event_alloc(0);
  e->to = kScanctrl;
  e->from = 0x132000;
  e->type = 0x47d00e;
  e->data = const_cast<char*>(report.c_str());
  e->data_size = report.size() + 1;
  send_zorb_event_sync(e);
  e->data = nullptr;
  zorb_event_release(e);
  const std::string text = ReadFile(report);
  EXPECT_EQ(text.rfind("Top 10 Scanned File [1]:\n Name                 = " + busy + "\n Count                = 3\n", 0), 0u)
      << text;
  EXPECT_NE(text.find(" OpenCount            = 2\n CloseCount           = 1\n"), std::string::npos);
}

}  // namespace
