// The scan control module loaded by the real module manager in a scratch
// working directory, beside the dispatcher and copies of the test module
// playing its neighbours; configurations arrive through the dispatcher.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <utility>
#include <thread>

#include "command_output.h"
#include "dispatcher_test_support.h"
#include "scanctrl_exclude.h"
#include "scanctrl_internal.h"
#include "scanctrl_scan.h"
#include "test_io.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_dispatch.h"
#include "zorb_file_replace.h"
#include "zorb_hung_watch.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kScanctrl = 0x47d000;
constexpr uint32_t kOds = 0x319000;
constexpr uint32_t kException = 0x24b000;
constexpr const char* kVm = "vm-0001";

struct VmQuery {
  char vm_id[48];
  int32_t profile_type;
};

class ScanctrlModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
  }

  void Load(const std::string& scanctrl_args = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kOds, TestModule(kOds), LogArg()},
               {kScanctrl, "libzorb_scanctrl.so", scanctrl_args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  void CopyPatterns() {
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir_ / e.path().filename());
  }

  static void SendDispatched(uint32_t code, void* data, unsigned long size) {
    zorb_event_release(SendToDispatcher(code, true, data, size));
  }

  static void GlobalConfig(int from_agent = 1) {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->conf_from_agent = from_agent;
    g->max_file_scan_size_mb = 64;
    SendDispatched(0x11900d, g, sizeof *g);
    zorb_event_free_global_config(g);
  }

  // Sends one machine query; the integer answer, or nullopt without result.
  static std::optional<int32_t> Query(const char* vm, int32_t type) {
    VmQuery q{};
    g_strlcpy(q.vm_id, vm, sizeof q.vm_id);
    q.profile_type = type;
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = 0x232000;
    e->type = 0x47d008;
    e->data = &q;
    e->data_size = sizeof q;
    send_zorb_event_sync(e);
    e->data = nullptr;
    std::optional<int32_t> answer;
    if (e->result != nullptr && e->result_size == 4) answer = *static_cast<int32_t*>(e->result);
    zorb_event_release(e);
    return answer;
  }

  // A machine configuration with one profile per id; ms and ss index the
  // profiles (255 none); every real-time slot gets rt, the slot now gets rt_now.
  static void VmConfig(const char* vm, std::vector<int32_t> ids, uint8_t ms, uint8_t ss, uint8_t rt,
                       uint8_t rt_now, int origin = 1) {
    zorb_vm_config* c = zorb_event_new_vm_config(vm, ids.size());
    c->origin = origin;
    for (size_t i = 0; i < ids.size(); ++i) {
      c->am_configs[i] = zorb_event_new_am_config();
      c->am_configs[i]->config_id = ids[i];
    }
    c->assignment.ms_idx = ms;
    c->assignment.ss_idx = ss;
    memset(c->assignment.rts_idx, rt, sizeof c->assignment.rts_idx);
    c->assignment.rts_idx[SlotNow()] = rt_now;
    SendDispatched(0x11900e, c, sizeof *c);
    zorb_event_free_vm_config(c);
  }

  static int SlotNow() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_wday * 24 + local.tm_hour;
  }

  // A restart run in this thread.
  static void Restart() {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = kScanctrl;
    e->type = 0x47d005;
    send_zorb_event_sync(e);
    zorb_event_release(e);
  }

  static std::string XPath(const std::string& expr) {
    std::string out = RunCommand("xmllint --xpath " + ShellQuote(expr) + " engines.xml").out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  int CountCalls(const std::string& line) {
    int n = 0;
    for (const std::string& l : Calls())
      if (l == line) ++n;
    return n;
  }

  const char* kEngines =
      "<?xml version=\"1.0\"?>\n<Engines>\n  <Engine soname=\"libbrenx.so\" version=\"0\"/>\n"
      "  <Engine soname=\"libother.so\" version=\"7.1\"/>\n  <Engine name=\"no soname\"/>\n</Engines>\n";
};

TEST_F(ScanctrlModuleTest, NoMainPatternMakesNoScanObject) {
  std::ofstream("engines.xml") << kEngines;
  Load();
  EXPECT_FALSE(Query(kVm, 2).has_value()) << "refused before any configuration";
  GlobalConfig();
  EXPECT_FALSE(Query(kVm, 2).has_value()) << "no scan object without brx$vpn.";
  EXPECT_TRUE(fs::exists("pattern.info"));
  EXPECT_EQ(ReadFile("pattern.info"), "");
  EXPECT_EQ(XPath("string(/Engines/Engine[@soname='libother.so']/@version)"), "7.1");
}

TEST_F(ScanctrlModuleTest, GlobalConfigLoadsPatternsAndWritesFiles) {
  CopyPatterns();
  std::ofstream("engines.xml") << kEngines;
  // What a rewrite killed half-way left: swept at the next rewrite.
  const std::string leftover = ".engines.xml.tmp.Ab12Cd";
  std::ofstream(leftover) << "<Engines/>\n";
  std::string of;
  ASSERT_TRUE(zorb_replace_temporary_of(leftover, &of) && of == "engines.xml") << leftover;
  Load();
  GlobalConfig();
  ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2)) << "a scan object answers";
  EXPECT_EQ(ReadFile("pattern.info"), "brx$vpn.brx$vpn.001\n");
  char version[64];
  am_engine_version_text(BRENX_VERSION_MAJOR, BRENX_VERSION_MINOR, BRENX_VERSION_BUILD, version, sizeof version);
  EXPECT_EQ(XPath("string(/Engines/Engine[@soname='libbrenx.so']/@version)"), version);
  EXPECT_EQ(XPath("string(/Engines/Engine[@soname='libother.so']/@version)"), "7.1");
  EXPECT_EQ(XPath("count(/Engines/Engine[@name='no soname']/@version)"), "0");
  for (const auto& e : fs::directory_iterator("."))
    EXPECT_FALSE(zorb_replace_temporary_of(e.path().filename().string(), nullptr)) << e.path();
  // The first event after the switch purges the on-demand scan caches once.
  Query(kVm, 2);
  EXPECT_EQ(CountCalls("0x00319000 received 0x00319003"), 1);
  // A pattern update switches to a new object in a pool thread; once the old
  // one is freed the purge follows again.
  SendDispatched(0x11900f, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] {
    Query(kVm, 2);
    return CountCalls("0x00319000 received 0x00319003") == 2;
  }));
}

TEST_F(ScanctrlModuleTest, MissingEnginesFileIsNotCreated) {
  CopyPatterns();
  Load();
  GlobalConfig();
  ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2));
  EXPECT_FALSE(fs::exists("engines.xml"));
  std::ofstream("engines.xml") << "<engines><Engine soname=\"libbrenx.so\" version=\"0\"/></engines>\n";
  Restart();
  EXPECT_EQ(XPath("string(//Engine/@version)"), "0") << "a wrong root is left alone";
}

// What an earlier run left under a temporary name of the file (here a link
// to another file) is neither written through nor in the way: the file is
// replaced whole and the other file keeps its content.
TEST_F(ScanctrlModuleTest, ALeftTemporaryNameIsNeitherWrittenThroughNorInTheWay) {
  CopyPatterns();
  std::ofstream("engines.xml") << kEngines;
  std::ofstream("elsewhere") << "elsewhere\n";
  ASSERT_EQ(symlink("elsewhere", "engines.xml.tmp"), 0);
  Load();
  GlobalConfig();
  ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2));
  EXPECT_EQ(ReadFile("elsewhere"), "elsewhere\n");
  struct stat st {};
  ASSERT_EQ(lstat("engines.xml", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "engines.xml is no longer a file of its own";
  char version[64];
  am_engine_version_text(BRENX_VERSION_MAJOR, BRENX_VERSION_MINOR, BRENX_VERSION_BUILD, version, sizeof version);
  EXPECT_EQ(XPath("string(/Engines/Engine[@soname='libbrenx.so']/@version)"), version);
}

// Notes, at the moment the old object leaves the table (the new one serves
// from then on), how many engine-switched events the on-access scan's
// stand-in has begun to receive.
class SwitchOrder {
 public:
  explicit SwitchOrder(std::string calls) : calls_(std::move(calls)) {
    mask_ = __atomic_load_n(&zorb_log_mask, __ATOMIC_RELAXED);
    __atomic_store_n(&zorb_log_mask, mask_ | (1u << 5), __ATOMIC_RELAXED);
    previous_ = g_log_set_default_handler(Handle, this);
  }
  ~SwitchOrder() {
    g_log_set_default_handler(previous_, nullptr);
    __atomic_store_n(&zorb_log_mask, mask_, __ATOMIC_RELAXED);
  }
  SwitchOrder(const SwitchOrder&) = delete;
  SwitchOrder& operator=(const SwitchOrder&) = delete;
  // -1 until an object was retired.
  int told_at_retire() const { return told_at_retire_.load(); }

 private:
  static void Handle(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer data) {
    auto* self = static_cast<SwitchOrder*>(data);
    if (strstr(text, "SCTRL object ") != nullptr && strstr(text, " retired;") != nullptr &&
        self->told_at_retire_.load() == -1) {
      int told = 0;
      for (const std::string& line : ReadLines(self->calls_))
        if (line == "0x00500400 receive 0x00500402") ++told;
      self->told_at_retire_.store(told);
    }
    // A line logged while the handler is being set finds no previous one yet.
    (self->previous_ != nullptr ? self->previous_ : g_log_default_handler)(domain, level, text, nullptr);
  }
  std::string calls_;
  uint32_t mask_ = 0;
  GLogFunc previous_ = nullptr;
  std::atomic<int> told_at_retire_{-1};
};

// The engine-switched event goes out only once the new object serves: a
// verdict the on-access cache stores after it must come from the new object,
// so the old one is out of the table before the event is received.
TEST_F(ScanctrlModuleTest, TheEngineSwitchIsToldOnlyOnceTheNewObjectServes) {
  CopyPatterns();
  Configure({{0x119000, Dispatcher(), ""},
             {kOds, TestModule(kOds), LogArg()},
             {ZORB_EVENT_AMSCAN, TestModule(ZORB_EVENT_AMSCAN), LogArg()},
             {kScanctrl, "libzorb_scanctrl.so", ""}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  GlobalConfig();
  ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2));
  const int before = CountCalls("0x00500400 received 0x00500402");
  SwitchOrder order(CallLog());
  Restart();
  EXPECT_EQ(CountCalls("0x00500400 received 0x00500402"), before + 1) << "the switch is told";
  EXPECT_EQ(order.told_at_retire(), before) << "told before the new object served";
}

TEST_F(ScanctrlModuleTest, MachinesAndProfileSlots) {
  CopyPatterns();
  Load();
  GlobalConfig();
  int slot;
  do {
    slot = SlotNow();
    VmConfig(kVm, {11, 22, 33}, 0, 1, 0, 2);
  } while (slot != SlotNow());
  EXPECT_EQ(Query(kVm, 2), std::optional<int32_t>(11));
  EXPECT_EQ(Query(kVm, 3), std::optional<int32_t>(22));
  std::optional<int32_t> rt;
  do {
    slot = SlotNow();
    rt = Query(kVm, 1);
  } while (slot != SlotNow());
  EXPECT_EQ(rt, std::optional<int32_t>(33));
  EXPECT_EQ(Query("VM-0001", 2), std::optional<int32_t>(-2)) << "lookups compare the id exactly";
  EXPECT_EQ(Query(kVm, 4), std::optional<int32_t>(-2)) << "an unknown profile type finds nothing";

  // An update replaces the entry; other letter case is the same machine.
  VmConfig("VM-0001", {44}, 0, 255, 255, 255);
  EXPECT_EQ(Query("VM-0001", 2), std::optional<int32_t>(44));
  EXPECT_EQ(Query("VM-0001", 3), std::optional<int32_t>(-2)) << "no scheduled profile";
  EXPECT_EQ(Query(kVm, 2), std::optional<int32_t>(-2));

  // Bad indices refuse the whole configuration.
  VmConfig("VM-0001", {55}, 1, 255, 255, 255);
  EXPECT_EQ(Query("VM-0001", 2), std::optional<int32_t>(44));
  // A configuration not from the agent does not replace the agent's.
  VmConfig("VM-0001", {66}, 0, 255, 255, 255, 0);
  EXPECT_EQ(Query("VM-0001", 2), std::optional<int32_t>(44));

  char id[48] = "vm-0001";
  SendDispatched(0x11900a, id, sizeof id);
  EXPECT_EQ(Query("VM-0001", 2), std::optional<int32_t>(-2)) << "deleted";
}

// Sends code to the module with a machine query payload and hands back the
// event (result intact) for the caller to read and release.
_zorb_event* AskModule(uint32_t code, const char* vm, int32_t type) {
  static VmQuery q;
  q = VmQuery{};
  g_strlcpy(q.vm_id, vm, sizeof q.vm_id);
  q.profile_type = type;
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kScanctrl;
  e->from = 0x500400;
  e->type = code;
  e->data = &q;
  e->data_size = sizeof q;
  send_zorb_event_sync(e);
  e->data = nullptr;
  e->data_size = 0;
  return e;
}

TEST_F(ScanctrlModuleTest, ProfileAnswersAndVersions) {
  CopyPatterns();
  Load();
  GlobalConfig();
  {
    zorb_vm_config* c = zorb_event_new_vm_config(kVm, 1);
    c->origin = 1;
    c->am_configs[0] = zorb_event_new_am_config();
    c->am_configs[0]->config_id = 7;
    c->am_configs[0]->scan_dir_list = strdup("/srv,/opt");
    c->am_configs[0]->extlist_ProcessExclude = strdup("log");
    c->am_configs[0]->cfg_scan_network_directory = 0;
    c->assignment.ms_idx = 0;
    c->assignment.ss_idx = 255;
    memset(c->assignment.rts_idx, 0, sizeof c->assignment.rts_idx);
    SendDispatched(0x11900e, c, sizeof *c);
    zorb_event_free_vm_config(c);
  }
  // Duplicate of the manual profile.
  _zorb_event* e = AskModule(0x47d00f, kVm, 2);
  ASSERT_NE(e->result, nullptr);
  auto* copy = static_cast<zorb_am_config*>(e->result);
  EXPECT_EQ(copy->config_id, 7);
  EXPECT_STREQ(copy->scan_dir_list, "/srv,/opt");
  zorb_event_release(e);
  e = AskModule(0x47d00f, kVm, 3);
  EXPECT_EQ(e->result, nullptr) << "no scheduled profile to duplicate";
  zorb_event_release(e);
  // Scan filter of the profile.
  e = AskModule(0x0ffffc09, kVm, 2);
  ASSERT_NE(e->result, nullptr);
  auto* filter = static_cast<zorb_rtscan_filter*>(e->result);
  ASSERT_EQ(filter->include_dirs.count, 2u);
  EXPECT_STREQ(filter->include_dirs.items[1], "/opt");
  ASSERT_EQ(filter->exclude_exts.count, 1u);
  EXPECT_STREQ(filter->exclude_exts.items[0], "log");
  EXPECT_EQ(filter->include_exts.count, 0u);
  EXPECT_EQ(filter->cfg_not_scan_network_directory, 1);
  zorb_event_release(e);
  // Engine version and pattern versions.
  e = AskModule(0x47d00a, kVm, 0);
  ASSERT_NE(e->result, nullptr);
  const auto* engine = static_cast<const uint8_t*>(e->result);
  EXPECT_STREQ(reinterpret_cast<const char*>(engine), "TOLVI");
  uint32_t numbers[3];
  memcpy(numbers, engine + 64, sizeof numbers);
  EXPECT_EQ(numbers[0], uint32_t(BRENX_VERSION_MAJOR));
  EXPECT_EQ(numbers[1], uint32_t(BRENX_VERSION_MINOR));
  EXPECT_EQ(numbers[2], uint32_t(BRENX_VERSION_BUILD));
  zorb_event_release(e);
  e = AskModule(0x47d00b, kVm, 0);
  ASSERT_NE(e->result, nullptr);
  const auto* node = static_cast<const zorb_patterns_version*>(e->result);
  EXPECT_STREQ(reinterpret_cast<const char*>(node->data), "Virus Pattern");
  EXPECT_EQ(node->next, nullptr);
  zorb_event_release(e);
  // A handle to type files with, cloned from the machine's real-time profile.
  VSCTYPE handle = 0;
  char id[48] = "vm-0001";
  e = zorb_event_alloc(0);
  e->to = kScanctrl;
  e->from = 0x419000;
  e->type = 0x47d014;
  e->data = id;
  e->result = &handle;
  e->result_size = sizeof handle;
  send_zorb_event_sync(e);
  EXPECT_EQ(e->data, nullptr);
  EXPECT_EQ(e->result, nullptr) << "the lent handle is handed back";
  zorb_event_release(e);
  EXPECT_NE(handle, 0u);
  uint32_t version = 0;
  EXPECT_EQ(VSGetPatternProperty(handle, VSPP_VERSION, "brx$vpn.", &version, sizeof version), 0);
  EXPECT_NE(version, 0u);
  VSQuit(handle);
}

// The Ovkcpr version text of a metrics answer, over a record that held a
// stale text before.
std::string MetricsOvkcprText() {
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  if (result == nullptr) return "no result";
  char* text = static_cast<char*>(result->payload) + 18685;
  strcpy(text, "stale");
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, result, sizeof(EventDispatchResult));
  const std::string answer(text, strnlen(text, 32));
  zorb_event_release(e);  // frees the result
  return answer;
}

// The engine manager never loads the Ovkcpr family, so the text is cleared:
// the metrics answer goes through the module's own pattern-version query.
TEST_F(ScanctrlModuleTest, MetricsClearTheOvkcprTextWithoutThatPattern) {
  CopyPatterns();
  Load();
  GlobalConfig();
  EXPECT_EQ(MetricsOvkcprText(), "");
}

TEST_F(ScanctrlModuleTest, AgentConfigurationIsNotReplacedByAnotherOrigin) {
  CopyPatterns();
  Load();
  GlobalConfig(1);
  ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2));
  const std::string before = ReadFile("pattern.info");
  fs::remove("pattern.info");
  GlobalConfig(0);
  EXPECT_FALSE(fs::exists("pattern.info")) << "ignored: no new scan object";
  GlobalConfig(1);
  EXPECT_FALSE(fs::exists("pattern.info")) << "nothing engine-relevant changed";
}

// The exception module, played by the test module, answers the process
// question of the exclusion table.
class ScanctrlProcessExclusion : public testmod::ModuleTest,
                                 public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(ScanctrlProcessExclusion, AnswerOfTheExceptionModule) {
  Configure({{kException, TestModule(kException), std::string("answer=") + GetParam().first + "," + LogArg()}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  zorb_am_config* c = zorb_event_new_am_config();
  _scanctrl_am_config_info* info = am_config_info_new(c);
  zorb_scan_result result{};
  char path[] = "/srv/a.txt";
  char process[] = "/usr/bin/editor";
  result.target_path = path;
  result.process_image_path = process;
  EXPECT_EQ(file_in_exclude_table(nullptr, info, &result), GetParam().second);
  result.process_image_path = nullptr;
  EXPECT_EQ(file_in_exclude_table(nullptr, info, &result), 0) << "no process, no question";
  ASSERT_NE(result.file_ext, nullptr) << "the content checks read the extension from the result";
  EXPECT_STREQ(result.file_ext, "txt");
  free(result.file_ext);
  am_config_info_delete(info);
  int asked = 0;
  for (const std::string& l : Calls()) asked += l == "0x0024b000 receive 0x0024b001";
  EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, ScanctrlProcessExclusion,
                         ::testing::Values(std::make_pair("1", 15), std::make_pair("0", 0)));

// The real exception module answers: a process matching the machine's kernel
// process exception list is excepted, another is not.
TEST_F(ScanctrlModuleTest, RealExceptionModuleAnswersTheProcessQuestion) {
  fs::copy_file(ZORB_EXCEPTION_PATH, dir_ / "libzorb_exception.so");
  Configure({{0x119000, Dispatcher(), ""}, {kException, "libzorb_exception.so", "wildcard_exception_enable=1"}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  zorb_global_config* g = zorb_event_new_global_config(0);
  g->feature_mask = 0x4000;
  zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
  zorb_event_free_global_config(g);
  zorb_vm_config* vm = zorb_event_new_vm_config("vm-1", 1);
  vm->kernel_exclude_process = strdup("/usr/bin/*editor");
  zorb_event_release(SendToDispatcher(0x11900e, true, vm, sizeof *vm));
  zorb_event_free_vm_config(vm);

  zorb_am_config* c = zorb_event_new_am_config();
  _scanctrl_am_config_info* info = am_config_info_new(c);
  zorb_scan_result result{};
  char path[] = "/srv/a.txt";
  char excepted[] = "/usr/bin/vi-editor";
  char other[] = "/usr/bin/cat";
  result.target_path = path;
  result.process_image_path = excepted;
  EXPECT_EQ(file_in_exclude_table(nullptr, info, &result), 15);
  free(result.file_ext);
  result.file_ext = nullptr;
  result.process_image_path = other;
  EXPECT_EQ(file_in_exclude_table(nullptr, info, &result), 0);
  free(result.file_ext);
  am_config_info_delete(info);
}

}  // namespace

namespace {

// Scan requests that ask for active content (flag 0x4) and let the script
// scanner correct the engine's data type (flag 0x80), answered with their
// result record (event 0x47d010).
class ScanctrlActiveContent : public ScanctrlModuleTest {
 protected:
  struct Outcome {
    int32_t found = -1;
    std::vector<std::string> names;
    int32_t type = 0, subtype = 0;
    std::string mime;
  };

  void SetUp() override {
    ScanctrlModuleTest::SetUp();
    CopyPatterns();
    Load();
    GlobalConfig();
    ASSERT_EQ(Query(kVm, 2), std::optional<int32_t>(-2)) << "a scan object answers";
  }

  Outcome Scan(const std::string& name, const std::string& content, uint32_t flags,
               const std::function<void(zorb_am_config*)>& tune = nullptr) {
    std::ofstream(name, std::ios::binary) << content;
    const std::string path = fs::absolute(name).string();
    sapscan_test::FileIo file(path);
    return ScanThrough(path, file, flags, tune);
  }

  // An on-demand scan of path read through io.
  static Outcome ScanThrough(const std::string& path, sapscan_test::TestIo& file, uint32_t flags,
                             const std::function<void(zorb_am_config*)>& tune = nullptr) {
    zorb_am_config* config = zorb_event_new_am_config();
    config->config_id = 7;
    if (tune) tune(config);
    zorb_scan_request* q = zorb_event_new_scan_request();
    q->scan_kind = 2;  // on demand
    q->kind_one = 1;
    q->op_one = 1;
    q->ioplugin = file.plugin();
    q->am_config = config;
    q->flags = flags;
    q->target_path = strdup(path.c_str());
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = 0x232000;
    e->type = 0x47d010;
    e->data = q;
    e->data_size = sizeof *q;
    send_zorb_event_sync(e);
    e->data = nullptr;
    Outcome out;
    if (e->result != nullptr && e->result_size == sizeof(zorb_scan_result)) {
      auto* r = static_cast<zorb_scan_result*>(e->result);
      out.found = V(r).virus_found;
      out.type = V(r).dt_type;
      out.subtype = V(r).dt_subtype;
      out.mime = r->mime_type ? r->mime_type : "";
      for (const zorb_scan_virus_info* v = r->virus_head; v; v = v->next) out.names.push_back(v->name);
    }
    zorb_event_release(e);
    q->ioplugin = nullptr;  // the file's record belongs to this test
    zorb_event_free_scan_request(q);
    zorb_event_free_am_config(config);
    return out;
  }
};

TEST_F(ScanctrlActiveContent, ScriptInAPageIsNamedActiveContent) {
  const Outcome page = Scan("page.html", "<html><body><p>x</p><script>f()</script></body></html>\n", 0x4 | 0x80);
  EXPECT_EQ(page.found, 12);
  EXPECT_EQ(page.names, std::vector<std::string>{"OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"});
  const Outcome plain = Scan("plain.html", "<html><body><p>x</p></body></html>\n", 0x4 | 0x80);
  EXPECT_NE(plain.found, 12);
  EXPECT_TRUE(plain.names.empty());
  // Without flag 0x4 nobody looks for active content.
  const Outcome unasked = Scan("page2.html", "<html><body><script>f()</script></body></html>\n", 0x80);
  EXPECT_NE(unasked.found, 12);
  EXPECT_TRUE(unasked.names.empty());
}

// Conditional comments that never close keep more readings open than one
// scan may hold: the scanner leaves content unread, and the scan path says
// so under a name of its own and with the file, not as script found.
TEST_F(ScanctrlActiveContent, ContentLeftUnreadIsNamedAsSuchWithItsFile) {
  std::string page = "<html><body>\n";
  for (int i = 0; i < 70; ++i) page += "<!--[if IE]><p>x</p>\n";
  LogCapture log;
  const Outcome unread = Scan("unread.html", page + "</body></html>\n", 0x4 | 0x80);
  EXPECT_EQ(unread.found, 12);
  EXPECT_EQ(unread.names, std::vector<std::string>{"OVK_ACTIVE_CONTENT_UNREAD"});
  const std::string line = "] content left unread by the script scanner: " + fs::absolute("unread.html").string();
  EXPECT_EQ(log.Matching(line).size(), 1u) << ::testing::PrintToString(log.Matching("unread"));
}

TEST_F(ScanctrlActiveContent, JavaScriptIsReportedAsAFile) {
  const Outcome js = Scan("a.js", "var a = 1;\nfunction f() {\n  return a;\n}\n", 0x4 | 0x80);
  EXPECT_EQ(js.type, -1);
  EXPECT_EQ(js.subtype, 1);
  EXPECT_EQ(js.found, 12);
  EXPECT_EQ(js.names, std::vector<std::string>{"OVK_ACTIVE_CONTENT_JAVASCRIPT_FILE"});
}

// The content step's MIME lists (request flag 0x2), each a later one
// overriding: the list of types to scan lacking the file's type excludes it
// (10), the exclude list holding it excludes it (10), the block list
// holding it blocks it (11); "*" holds every type. Such a file is never
// handed to the engine and carries its list's detection.
TEST_F(ScanctrlActiveContent, MimeListsDecideTheContentStep) {
  const Outcome plain = Scan("typed.txt", "just some words\n", 0x2);
  ASSERT_EQ(plain.found, 1);
  ASSERT_FALSE(plain.mime.empty());
  const std::string mime = plain.mime, other = mime == "image/png" ? "text/html" : "image/png";
  struct Lists {
    std::string process, exclude, block;  // empty: no list
  };
  const struct Row {
    const char* name;
    Lists lists;
    int32_t found;
  } rows[] = {
      {"process-only matching", {mime, "", ""}, 1},
      {"process-only not matching", {other, "", ""}, 10},
      {"process-only all", {"*", "", ""}, 1},
      {"exclude matching", {"", mime, ""}, 10},
      {"exclude not matching", {"", other, ""}, 1},
      {"exclude all", {"", "*", ""}, 10},
      {"block matching", {"", "", mime}, 11},
      {"block not matching", {"", "", other}, 1},
      {"block all", {"", "", "*"}, 11},
      {"process-only matching, exclude matching", {mime, mime, ""}, 10},
      {"process-only not matching, block matching", {other, "", mime}, 11},
      {"exclude all, block all", {"", "*", "*"}, 11},
      {"process-only not matching, exclude and block not matching", {other, other, other}, 10},
      {"wildcard of the type's family", {"", "", mime.substr(0, mime.find('/')) + "/*"}, 11},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " (" + mime + ")");
    const auto tune = [&](zorb_am_config* c) {
      for (const auto& [text, slot] : {std::pair{&row.lists.process, &c->mime_typelist_Process},
                                       {&row.lists.exclude, &c->mime_typelist_ProcessExclude},
                                       {&row.lists.block, &c->mime_typelist_ProcessBlock}})
        if (!text->empty()) *slot = strdup(text->c_str());
    };
    const Outcome got = Scan("typed" + std::to_string(++n) + ".txt", "just some words\n", 0x2, tune);
    EXPECT_EQ(got.found, row.found);
    const std::vector<std::string> names =
        row.found == 10   ? std::vector<std::string>{"OVK_EXCLUDED_MIME_TYPE"}
        : row.found == 11 ? std::vector<std::string>{"OVK_BLOCKED_MIME_TYPE"}
                          : std::vector<std::string>{};
    EXPECT_EQ(got.names, names);
    // Without the content flags the lists are not looked at.
    EXPECT_EQ(Scan("untyped" + std::to_string(n) + ".txt", "just some words\n", 0, tune).found, 1);
  }
}

// A file whose reads wait at a gate until it opens, as a read of a file
// system that does not answer holds a scan inside the module.
class GatedFileIo : public sapscan_test::FileIo {
 public:
  explicit GatedFileIo(const std::string& path) : FileIo(path) {}
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 protected:
  int32_t Read(char* buf, uint32_t length, uint32_t* got) override {
    {
      std::unique_lock<std::mutex> lock(m_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    return FileIo::Read(buf, length, got);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

// A copy of the module kept for a scan inside it shares the library's state
// with the copy loaded after it: each one's "./dt.ini" gives a page's type
// its own MIME type here.
class ScanctrlKeptCopy : public ScanctrlActiveContent {
 protected:
  void SetUp() override {
    WriteTable("text/x-kept-page");
    ScanctrlActiveContent::SetUp();
    zorb_hung_watch_set_bound_seconds(1);
    ModuleMgr::GetInstance()->SetReloadLeaveSlackMs(0);
  }
  void TearDown() override {
    zorb_hung_watch_set_bound_seconds(saved_bound_);
    ModuleMgr::GetInstance()->SetReloadLeaveSlackMs(-1);
    ScanctrlActiveContent::TearDown();
  }
  static std::string Table(const std::string& page_mime) {
    return "[DataTypeTable]\n28\t1\t" + page_mime + "\t*\t;html;htm;\n";
  }
  static void WriteTable(const std::string& page_mime) { std::ofstream("dt.ini") << Table(page_mime); }

  const int saved_bound_ = zorb_hung_watch_bound_seconds();
  const std::string kPage = "<html><body><p>x</p><script>f()</script></body></html>\n";
};

// A scan held in the kept copy comes back while the next copy's init still
// reads its "./dt.ini" (a pipe here: the init waits on it): it reads the
// table in force whole, its own copy's, and finishes with its verdict; the
// next copy's table serves once loaded.
TEST_F(ScanctrlKeptCopy, AHeldScanReadsTheTableInForceWhileTheNextCopyLoadsItsOwn) {
  std::ofstream("held.html", std::ios::binary) << kPage;
  const std::string path = fs::absolute("held.html").string();
  GatedFileIo io(path);
  Outcome held;
  std::thread scan([&] { held = ScanThrough(path, io, 0x4 | 0x80); });
  struct Join {
    GatedFileIo& io;
    std::thread& scan;
    ~Join() {
      io.Open();
      if (scan.joinable()) scan.join();
    }
  } join{io, scan};
  ASSERT_TRUE(io.WaitHeld());
  ASSERT_TRUE(fs::remove("dt.ini"));
  ASSERT_EQ(mkfifo("dt.ini", 0600), 0);
  LogCapture log;
  auto reload = std::async(std::launch::async, [] { return ModuleMgr::GetInstance()->ReloadModule(kScanctrl); });
  // The next copy's init holds the pipe open for reading once a writer can
  // open it; fed once, at the latest when the test ends.
  int writer = -1;
  bool fed = false;
  const auto feed = [&] {
    if (std::exchange(fed, true)) return;
    if (writer < 0) writer = open("dt.ini", O_WRONLY | O_CLOEXEC);  // its reader comes
    const std::string text = Table("text/x-next-page");
    if (writer >= 0 && write(writer, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "the next copy's table was not written";
    if (writer >= 0) close(writer);
    reload.wait();
  };
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } at_end{feed};
  ASSERT_TRUE(WaitUntil([&] { return (writer = open("dt.ini", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << "the next copy's init did not read its table";
  EXPECT_TRUE(log.Contains("keeps its instance: 1 deliveries are still inside it")) << "no copy was kept";
  io.Open();
  scan.join();
  EXPECT_EQ(held.found, 12) << "the held scan did not finish with its verdict";
  EXPECT_EQ(held.names, std::vector<std::string>{"OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"});
  EXPECT_EQ(held.mime, "text/x-kept-page") << "the table in force was set aside while the next copy loaded its own";
  EXPECT_FALSE(log.Contains("left unfinished")) << "the held scan was failed";
  feed();
  ASSERT_TRUE(reload.get());
  GlobalConfig();
  const Outcome next = Scan("next.html", kPage, 0x4 | 0x80);
  EXPECT_EQ(next.found, 12);
  EXPECT_EQ(next.mime, "text/x-next-page") << "the next copy's table serves once loaded";
}

}  // namespace
