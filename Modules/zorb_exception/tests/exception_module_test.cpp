// The process exception module loaded by the real module manager beside the
// real dispatcher and a copy of the test module that listens for the kernel
// exclusion event. Configurations go through the dispatcher; questions are
// sent to the module as scan control sends them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher_test_support.h"
#include "exception_records.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_config_records.h"
#include "zorb_dispatch.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kKernelListener = 0x332000;

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class ExceptionModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fs::copy_file(ZORB_EXCEPTION_PATH, dir_ / "libzorb_exception.so");
    work_ = ZORBPrefix::GetInstance()->GetWorkDir();
    fs::create_directories(work_);
    RemovePatternFiles();
  }
  void TearDown() override {
    ModuleTest::TearDown();
    RemovePatternFiles();
  }
  void RemovePatternFiles() {
    std::error_code ec;
    fs::remove(ZORBPrefix::GetInstance()->GetExcludeProcImgIni(), ec);
    fs::remove(ZORBPrefix::GetInstance()->GetProcExceptWildcardIni(), ec);
  }

  void Load(const std::string& args = "") {
    Configure({{0x119000, Dispatcher(), ""},
               {kKernelListener, TestModule(kKernelListener), LogArg() + ",register=0x11901a/2/1"},
               {ZORB_EVENT_EXCEPTION, "libzorb_exception.so", args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  // Exception feature on (bit 62), global wildcard policy as given, the
  // server switch (bit 55) as given.
  static void GlobalConfig(bool feature, uint32_t policy = 1, bool sap = false) {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->feature_mask = static_cast<uint16_t>((feature ? 0x4000 : 0) | (sap ? 0x0080 : 0));
    g->wildcard_exclusion = policy;
    zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
    zorb_event_free_global_config(g);
  }
  // A machine configuration whose kernel process exception list is kernel.
  static void VmConfig(const std::string& kernel) {
    zorb_vm_config* c = zorb_event_new_vm_config("vm-1", 1);
    c->kernel_exclude_process = strdup(kernel.c_str());
    zorb_event_release(SendToDispatcher(0x11900e, true, c, sizeof *c));
    zorb_event_free_vm_config(c);
  }

  // The one-byte answer, or -1 when there is none.
  static int Ask(const char* path, uint32_t flags = ZORB_EXCEPTION_MATCH_PATH) {
    zorb_exception_match_request request{flags, path};
    _zorb_event* e = zorb_event_alloc(0);
    e->to = ZORB_EVENT_EXCEPTION;
    e->from = 0x47d000;
    e->type = ZORB_EVENT_EXCEPTION_WILDCARD_MATCH;
    e->data = &request;
    send_zorb_event_sync(e);
    const int answer = e->result != nullptr && e->result_size == 1 ? *static_cast<uint8_t*>(e->result) : -1;
    e->data = nullptr;
    zorb_event_release(e);
    return answer;
  }
  static void Flush() {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = ZORB_EVENT_EXCEPTION;
    e->type = ZORB_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE;
    send_zorb_event_sync(e);
    zorb_event_release(e);
  }

  int KernelEvents() {
    int n = 0;
    for (const std::string& l : Calls()) n += l == "0x00332000 received 0x0011901a";
    return n;
  }

  // The count once it reaches at least `want` (or at the deadline): one event
  // too many fails the test the moment it arrives, not after the deadline.
  int KernelEventsOnceAtLeast(int want) {
    int n = 0;
    WaitUntil([&] { return (n = KernelEvents()) >= want; });
    return n;
  }

  fs::path work_;
};

TEST_F(ExceptionModuleTest, PatternsAgreeWithPythonFnmatchcase) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  FILE* p = popen((std::string("/usr/bin/python3 ") + EXCEPTION_PAIRS_SCRIPT).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  int rows = 0, wrong = 0;
  while (fgets(line, sizeof line, p)) {
    const std::string l(line);
    const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << l;
    const std::string pattern = FromHex(l.substr(0, t1)), path = FromHex(l.substr(t1 + 1, t2 - t1 - 1));
    VmConfig(pattern);
    ++rows;
    if (Ask(path.c_str()) != l[t2 + 1] - '0' && ++wrong < 20)
      ADD_FAILURE() << "pattern '" << pattern << "' path '" << path << "'";
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(rows, 1000);
  EXPECT_EQ(wrong, 0);
}

// Eight simultaneous questions for one path cost one match; the others wait
// for it and answer from the cache.
TEST_F(ExceptionModuleTest, ConcurrentQuestionsMatchOnce) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  VmConfig("/opt/*/bin/tool");
  LogCapture log;
  std::vector<std::thread> threads;
  int answers[8] = {};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&answers, i] { answers[i] = Ask("/opt/x/bin/tool"); });
  for (std::thread& t : threads) t.join();
  for (int a : answers) ASSERT_EQ(a, 1);  // else no kernel event comes
  EXPECT_EQ(log.Matching("MATCH - target string /opt/x/bin/tool").size(), 1u);
  EXPECT_EQ(log.Matching("[Except] Skip send /opt/x/bin/tool to match due to cache hit (Excluded=true)").size(), 7u);
  ASSERT_EQ(KernelEventsOnceAtLeast(1), 1);
}

TEST_F(ExceptionModuleTest, KernelHearsOfAPathOncePerCacheLifetime) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  VmConfig("/opt/*");
  ASSERT_EQ(Ask("/opt/a"), 1);
  ASSERT_EQ(KernelEventsOnceAtLeast(1), 1);
  EXPECT_EQ(Ask("/opt/a"), 1);
  EXPECT_EQ(Ask("/usr/b"), 0);
  Flush();
  ASSERT_EQ(Ask("/opt/a"), 1);
  ASSERT_EQ(KernelEventsOnceAtLeast(2), 2);
  // Nothing else was on its way: one more exclusion shows up after the two.
  ASSERT_EQ(Ask("/opt/c"), 1);
  ASSERT_EQ(KernelEventsOnceAtLeast(3), 3);
}

TEST_F(ExceptionModuleTest, UnchangedConfigurationKeepsTheCache) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  VmConfig("/opt/*");
  EXPECT_EQ(Ask("/opt/a"), 1);
  LogCapture log;
  GlobalConfig(true);
  VmConfig("/opt/*");
  EXPECT_EQ(Ask("/opt/a"), 1);
  EXPECT_TRUE(log.Contains("cache hit (Excluded=true)"));
  EXPECT_FALSE(log.Contains("[Except] Flush Cache Config"));
  VmConfig("/srv/*");
  EXPECT_TRUE(log.Contains("[Except] Flush Cache Config(VM)"));
  EXPECT_EQ(Ask("/opt/a"), 0);
}

TEST_F(ExceptionModuleTest, UnaskedOrSwitchedOffAnswersNo) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(false);
  VmConfig("/opt/*");
  EXPECT_EQ(Ask("/opt/a"), 0) << "feature off";
  GlobalConfig(true);
  LogCapture log;
  EXPECT_EQ(Ask("/opt/a", 0), 0) << "no request flag";
  EXPECT_EQ(Ask(""), 0);
  EXPECT_FALSE(log.Contains("MATCH - target"));
  ASSERT_EQ(Ask("/opt/a"), 1);
  EXPECT_FALSE(log.Contains("cache hit")) << "the unasked question left nothing in the cache";
  ASSERT_EQ(KernelEventsOnceAtLeast(1), 1);
}

TEST_F(ExceptionModuleTest, EmptyListExceptsNothing) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  VmConfig("");
  EXPECT_EQ(Ask("/opt/a"), 0);
  EXPECT_EQ(Ask("/"), 0);
}

// Both pattern files of the working directory are read at init, CRLF line
// ends and all; the policy switch of the argument string is followed.
TEST_F(ExceptionModuleTest, CrlfPatternFileLoads) {
  std::ofstream(ZORBPrefix::GetInstance()->GetProcExceptWildcardIni(), std::ios::binary)
      << "/srv/*/daemon\r\n/srv/plain\r\n";
  std::ofstream(ZORBPrefix::GetInstance()->GetExcludeProcImgIni(), std::ios::binary) << "/opt/*/tool \r\n";
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  VmConfig("");
  EXPECT_EQ(Ask("/srv/x/daemon"), 1);
  EXPECT_EQ(Ask("/opt/y/tool"), 1);
  EXPECT_EQ(Ask("/srv/plain"), 0);
}

TEST_F(ExceptionModuleTest, OffByArgumentIgnoresThePolicy) {
  Load("wildcard_exception_enable=0");
  GlobalConfig(true, 1);
  VmConfig("/opt/*");
  EXPECT_EQ(Ask("/opt/a"), 0);
}

// Switches changed by global configurations alone, after a machine
// configuration gave the kernel list `kernel`: what is matched follows the
// switches in force at each question, for paths answered before and for
// paths never asked. While wildcard exceptions are off only the built-in
// server entries match (server switch on); switched on, by a global
// configuration alone too, the machine's entries match at once. An
// administrator's entry equal to a server entry is the administrator's own:
// it holds with the server switch off.
struct SwitchStep {
  bool server;
  uint32_t wildcard;
  int opt_a, opt_b, server_path;  // answers; -1: not asked
};
struct SwitchCase {
  const char* name;
  const char* kernel;
  std::vector<SwitchStep> steps;  // the first one before the machine configuration
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

const SwitchCase kSwitchCases[] = {
    {"WildcardOffWithServerOn", "/opt/*", {{true, 1, 1, -1, 1}, {true, 0, 0, 0, 1}, {true, 1, 1, 1, 1}}},
    {"WildcardOffWithServerOff", "/opt/*", {{false, 1, 1, -1, 0}, {false, 0, 0, 0, 0}, {false, 1, 1, 1, 0}}},
    {"ServerOffAlone", "/opt/*", {{true, 1, 1, -1, 1}, {false, 1, 1, 1, 0}, {true, 1, 1, 1, 1}}},
    {"WildcardOnAloneWithServerOn", "/opt/*", {{true, 0, 0, -1, 1}, {true, 1, 1, 1, 1}}},
    {"WildcardOnAloneWithServerOff", "/opt/*", {{false, 0, 0, -1, 0}, {false, 1, 1, 1, 0}}},
    {"AdminEntryEqualToAServerEntry", "/opt/*|/usr/sap/*/*/exe/disp+work",
     {{true, 1, 1, -1, 1}, {false, 1, 1, 1, 1}, {false, 0, 0, 0, 0}, {false, 1, 1, 1, 1}}},
};

class ExceptionGlobalSwitchTest : public ExceptionModuleTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ExceptionGlobalSwitchTest, MatchesFollowTheSwitchesInForce) {
  const char* const server = "/usr/sap/X1/D00/exe/disp+work";
  Load();  // wildcard exceptions follow the policy
  const std::vector<SwitchStep>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const SwitchStep& step = steps[i];
    GlobalConfig(true, step.wildcard, step.server);
    if (i == 0) VmConfig(GetParam().kernel);
    const std::string at = "step " + std::to_string(i);
    const auto expect = [&](const char* path, int want) {
      if (want < 0) return;
      EXPECT_EQ(Ask(path), want) << at << ", " << path;
    };
    expect("/opt/a", step.opt_a);
    expect("/opt/b", step.opt_b);
    expect(server, step.server_path);
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, ExceptionGlobalSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A machine list of half a million pieces is taken whole and quickly: each
// piece is checked against those before it by lookup, not by a walk, which
// held the configuration lock (and so every scan) for minutes.
TEST_F(ExceptionModuleTest, HugeKernelListDoesNotBlockTheModule) {
  Load("wildcard_exception_enable=1");
  GlobalConfig(true);
  constexpr int kPieces = 500000;
  std::string kernel;
  for (int i = 0; i < kPieces; ++i) kernel += "/k/" + std::to_string(i) + "/*|";
  kernel += "/k/0/*";  // already there
  std::atomic<bool> applied{false};
  std::thread sender([&] {
    VmConfig(kernel);
    applied = true;
  });
  if (!WaitUntil([&] { return applied.load(); })) {
    // The sender cannot be stopped: end the run as failed instead of hanging.
    fprintf(stderr, "machine configuration still being applied\n");
    _exit(1);
  }
  sender.join();
  EXPECT_EQ(Ask("/k/0/x"), 1);
  EXPECT_EQ(Ask(("/k/" + std::to_string(kPieces - 1) + "/x").c_str()), 1);
}

}  // namespace
