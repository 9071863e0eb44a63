// The plug-in bound the way the scan control module binds it, with a test
// module playing the command handler, against a loopback HTTPS server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "rating_server_support.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_hc_engine.h"
#include "zorb_nubra.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_purges{0};
void Purge() { ++g_purges; }

class NubraPluginTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    zorb_nubra_check_pass_ms = 20;
    // Plays the command handler, which releases the reference the sender hands over.
    Configure({{0x132000, TestModule(0x132000), LogArg() + ",release_code=0x13200c"}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    ASSERT_TRUE(ratingsrv::MakeCertificate(dir_, "good", "IP:127.0.0.1"));
    ASSERT_TRUE(ratingsrv::MakeCertificate(dir_, "other", "IP:127.0.0.1"));
    fs::copy_file(dir_ / "good.pem", dir_ / "nubra-ca.pem");
    ops_ = get_nubra_operations();
    _nubra_init_option option{Purge, 0, 0};
    ctx_ = ops_->init(&option);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      ops_->stop(ctx_);
      ops_->fini(ctx_);
    }
    zorb_nubra_check_pass_ms = 1000;
    ModuleTest::TearDown();
  }

  // The configuration as scan control applies it: set, then the check thread started.
  int Apply(const std::string& global_url, int verify_off, const std::vector<std::string>& locals = {}) {
    const int rc = SetConfig(global_url, verify_off, locals);
    if (rc == 0) ops_->start(ctx_);
    return rc;
  }
  int SetConfig(const std::string& global_url, int verify_off, const std::vector<std::string>& locals = {}) {
    zorb_global_config g{};
    g.nubra_enable = 1;
    std::string url = global_url, manager = "MGR-1", agent = "AGT-2";
    std::vector<std::string> local_copy = locals;
    std::vector<char*> local_ptrs;
    for (auto& l : local_copy) local_ptrs.push_back(l.data());
    local_ptrs.push_back(nullptr);
    g.global_server_enable = global_url.empty() ? 0 : 1;
    g.nubra_global_server = global_url.empty() ? nullptr : url.data();
    g.n_nubra_server = static_cast<int32_t>(locals.size());
    g.nubra_servers = local_ptrs.data();
    g.disable_verify_peer = static_cast<uint32_t>(verify_off);
    g.woxmGUID = manager.data();
    g.agentGUID = agent.data();
    return ops_->set_config(ctx_, &g);
  }
  size_t Announced() {
    size_t n = 0;
    for (const std::string& line : Calls())
      if (line.find("receive 0x0013200c") != std::string::npos) ++n;
    return n;
  }
  // The count of connection events once it reaches at least `want` (or at
  // the deadline): one event too many fails the test when it arrives.
  size_t AnnouncedOnceAtLeast(size_t want) {
    size_t n = 0;
    WaitUntil([&] { return (n = Announced()) >= want; });
    return n;
  }
  // The first connected event. A check that misses its deadline on a loaded
  // machine is retried a minute later; a failed query (as scan control
  // reports one) has the next pass check again, so the wait stays short.
  size_t ConnectedOnceAtLeast() {
    size_t n = 0;
    WaitUntil([&] {
      if ((n = Announced()) >= 1) return true;
      if (log_.Contains("ERROR NubraChkServerStatus()")) ops_->freeback_query_fail(ctx_, 1);
      return false;
    });
    return n;
  }
  static int ScanMode() {
    int mode = -1;
    NubraGetScanMode(&mode);
    return mode;
  }
  int Query() {
    const uint8_t sha1[20] = {1};
    uint8_t* bucket = nullptr;
    uint32_t size = 0;
    VS_NUBRA_HANDLE* h = ops_->get_handle(ctx_, 0);
    const int rc = h->query(h, 1, sha1, 20, &bucket, &size, 0, nullptr);
    if (rc == 0) h->free_bucket(h, bucket);
    return rc;
  }

  LogCapture log_;
  nubra_module_operations* ops_ = nullptr;
  zorb_nubra_ctx* ctx_ = nullptr;
};

TEST_F(NubraPluginTest, ConnectsFailsOpenDisconnectsAndRecovers) {
  auto server = ratingsrv::StartTls(dir_, "good");
  ASSERT_TRUE(server);
  const std::string port = server->FirstLine();
  const std::string url = "https://127.0.0.1:" + port + "/rep/";
  ASSERT_EQ(Apply(url, 0), 0);
  ASSERT_EQ(ConnectedOnceAtLeast(), 1u) << "connected event; " << ::testing::PrintToString(log_.Matching("[NUBRA]"));
  EXPECT_TRUE(log_.Contains("Server status OK"));
  ASSERT_EQ(Query(), 0);

  server->Stop();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Query(), NUBRA_QUERY_FAIL_GET_RESULT);
  // The failures count through the engine's event callback: once the third
  // has arrived the mode has switched, or it never will.
  ASSERT_TRUE(WaitUntil([&] { return log_.Matching("ERROR NubraEventCallBack() NUBRA_QUERY_ERR_").size() >= 3; }))
      << "three failure events";
  ASSERT_EQ(ScanMode(), NUBRA_LOCAL_SCAN) << "fail-open after three failures";
  // The health check follows the scan mode on its own pass.
  EXPECT_TRUE(WaitUntil([] { return HCEngine::GetInstance()->ServiceFailOpenState(2); }));
  EXPECT_EQ(Query(), NUBRA_QUERY_REQUIRE_SS);

  // Failing queries make every pass check the server: six failed checks
  // declare the current server disconnected.
  EXPECT_TRUE(WaitUntil([&] {
    ops_->freeback_query_fail(ctx_, 1);
    return log_.Contains("ERROR current server disconnected.");
  }));
  EXPECT_EQ(AnnouncedOnceAtLeast(2), 2u) << "disconnected event";
  EXPECT_TRUE(log_.Contains("[NUBRA] send disconnect event: " + url));

  auto back = ratingsrv::StartTls(dir_, "good", {"--port", port});
  ASSERT_TRUE(back);
  EXPECT_TRUE(WaitUntil([&] {
    ops_->freeback_query_fail(ctx_, 1);
    return ScanMode() == NUBRA_CLOUD_SCAN;
  }));
  EXPECT_TRUE(WaitUntil([] { return !HCEngine::GetInstance()->ServiceFailOpenState(2); }));
  EXPECT_EQ(AnnouncedOnceAtLeast(3), 3u) << "connected again";
  EXPECT_EQ(Query(), 0);
}

// A server that answers queries a header line at a time never finishes an
// answer: each query ends at its deadline as a failure, and three of them
// fail open as a stopped server does.
TEST_F(NubraPluginTest, ADrippingServerFailsQueriesAtTheirDeadlineAndFailsOpen) {
  auto server = ratingsrv::StartTls(dir_, "good", {"--hold-queries"});
  ASSERT_TRUE(server);
  const std::string url = "https://127.0.0.1:" + server->FirstLine() + "/rep/";
  ASSERT_EQ(Apply(url, 0), 0);
  ASSERT_EQ(ConnectedOnceAtLeast(), 1u) << "connected event; " << ::testing::PrintToString(log_.Matching("[NUBRA]"));
  // Only the queries get the short deadline.
  ASSERT_EQ(NubraSetQueryTimeout(1000), 0);
  auto queries = std::async(std::launch::async, [this] {
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) results.push_back(Query());
    return results;
  });
  const bool ended = queries.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  server->Signal(SIGUSR1);  // lets queries that did not end go
  ASSERT_TRUE(ended) << "a query outlived its deadline";
  for (int rc : queries.get()) EXPECT_EQ(rc, NUBRA_QUERY_TIMEOUT);
  EXPECT_TRUE(WaitUntil([] { return ScanMode() == NUBRA_LOCAL_SCAN; })) << "fail-open after three failures";
  EXPECT_TRUE(WaitUntil([] { return HCEngine::GetInstance()->ServiceFailOpenState(2); }));
}

TEST_F(NubraPluginTest, GlobalServersAreVerifiedOnlyWhenAskedAndLocalOnesNever) {
  auto other = ratingsrv::StartTls(dir_, "other");
  ASSERT_TRUE(other);
  const std::string url = "https://127.0.0.1:" + other->FirstLine() + "/";
  ASSERT_EQ(Apply(url, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("ERROR NubraChkServerStatus()"); }));
  EXPECT_FALSE(log_.Contains("Server status OK"));

  ASSERT_EQ(Apply(url, 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("Server status OK"); }));

  ASSERT_EQ(Apply("", 0, {url}), 0);
  EXPECT_TRUE(WaitUntil([&] { return log_.Matching("Server status OK").size() >= 2; }));
}

// A server list the handler refuses leaves no server in use (queries fail,
// and fail open), never the one it replaced, and takes nothing of the
// refused entry's settings: the certificate check stays as it was.
TEST_F(NubraPluginTest, ARefusedServerLeavesNoServerInUseAndTheCertificateCheckAsItWas) {
  auto server = ratingsrv::StartTls(dir_, "good");
  ASSERT_TRUE(server);
  const std::string url = "https://127.0.0.1:" + server->FirstLine() + "/";
  const char* const refused[] = {"http://127.0.0.1:70000/", "http://127.0.0.1:-1/", "http://[::1/",
                                 "ftp://127.0.0.1/"};
  for (const char* bad : refused) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(Apply(url, 0), 0);
    _NUBRA_SERVER_CONFIG_EX in_use{};
    ASSERT_EQ(NubraGetServerConfigEx(&in_use), 0);
    EXPECT_EQ(std::wstring(in_use.server), std::wstring(url.begin(), url.end()));
    NUBRA_SSL_OPTION ssl{};
    ASSERT_EQ(NubraGetSSLOptionsEx(&ssl), 0);
    ASSERT_EQ(ssl.verify_peer, 1u);

    ASSERT_EQ(Apply("", 0, {bad}), 0);
    ASSERT_EQ(NubraGetServerConfigEx(&in_use), 0);
    EXPECT_EQ(std::wstring(in_use.server), L"") << "the replaced server stays in use";
    ASSERT_EQ(NubraGetSSLOptionsEx(&ssl), 0);
    EXPECT_EQ(ssl.verify_peer, 1u) << "the refused entry switched the certificate check";
    EXPECT_NE(Query(), 0);
    EXPECT_TRUE(log_.Contains("no Nubra server in use, queries fail open"));
  }
}

// Fail-open earned by a server list is left when another list is applied,
// before the configuration is answered: the next query goes to the new
// server, not after the check thread's first pass (which is not even
// started here).
TEST_F(NubraPluginTest, ANewServerListIsInForceFromItsAnswerEvenInFailOpen) {
  auto server = ratingsrv::StartTls(dir_, "good");
  ASSERT_TRUE(server);
  const std::string url = "https://127.0.0.1:" + server->FirstLine() + "/";
  ASSERT_EQ(Apply("", 0, {"ftp://127.0.0.1/"}), 0);
  for (int i = 0; i < 3; ++i) ASSERT_NE(Query(), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Matching("ERROR NubraEventCallBack() NUBRA_QUERY_ERR_").size() >= 3; }))
      << "three failure events";
  ASSERT_EQ(ScanMode(), NUBRA_LOCAL_SCAN) << "fail-open after three failures";
  ops_->stop(ctx_);

  ASSERT_EQ(SetConfig(url, 0), 0);
  ASSERT_EQ(ScanMode(), NUBRA_CLOUD_SCAN) << "the new server list waits for a check";
  ASSERT_EQ(Query(), 0);
  EXPECT_TRUE(WaitUntil([] { return !HCEngine::GetInstance()->ServiceFailOpenState(2); }));
  // Its own failures count from none: two do not fail open again.
  server->Stop();
  for (int i = 0; i < 2; ++i) EXPECT_NE(Query(), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Matching("ERROR NubraEventCallBack() NUBRA_QUERY_ERR_").size() >= 5; }));
  EXPECT_EQ(ScanMode(), NUBRA_CLOUD_SCAN);
}

TEST_F(NubraPluginTest, TheSameConfigurationIsSkippedAndDisablingStopsTheThread) {
  auto server = ratingsrv::StartTls(dir_, "good");
  ASSERT_TRUE(server);
  const std::string url = "https://127.0.0.1:" + server->FirstLine() + "/";
  ASSERT_EQ(Apply(url, 0), 0);
  ASSERT_EQ(Apply(url, 0), 0);
  EXPECT_TRUE(log_.Contains("Skip set config because it's the same config"));
  wchar_t agent[256];
  ASSERT_EQ(NubraGetUserAgent(agent, 256), 0);
  EXPECT_EQ(std::wstring(agent).rfind(L"WOX;QEN;", 0), 0u);
  EXPECT_NE(std::wstring(agent).find(L";MGR-1;AGT-2"), std::wstring::npos);

  zorb_global_config off{};
  ASSERT_EQ(ops_->set_config(ctx_, &off), 0);
  ops_->stop(ctx_);
  EXPECT_TRUE(WaitUntil([&] { return ctx_->running.load() == 0; }));
  EXPECT_EQ(ctx_->server_list, nullptr);
  EXPECT_EQ(ops_->get_handle(nullptr, 0), nullptr);
}

TEST_F(NubraPluginTest, ANewerServerPatternIsDownloadedAndPurgesTheCache) {
  ops_->fini(ctx_);
  _nubra_init_option option{Purge, 1, 0};
  ctx_ = ops_->init(&option);
  ASSERT_NE(ctx_, nullptr);
  auto server = ratingsrv::StartTls(dir_, "good", {"--pattern-version", "1300", "--pattern-size", "4096"});
  ASSERT_TRUE(server);
  const int before = g_purges;
  ASSERT_EQ(Apply("https://127.0.0.1:" + server->FirstLine() + "/", 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return g_purges > before; }));
  // The purge comes from inside the download; its success is logged after.
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("[NUBRA] TryUpdateGlinterComponents successed... "); }));
  uint32_t version = 0;
  NubraGetBloomFilterPatternVersion(&version);
  EXPECT_EQ(version, 1300u);
  EXPECT_EQ(fs::file_size(dir_ / "nubra_bloom.1300"), 4096u);
}

// A server whose pattern information, or a pattern download half-way,
// stalls for as long as the test lets it (the handler's own deadline is a
// minute per call): a configuration's swap waits for none of it, and the
// check thread asked to end, by the swap or by a stop, leaves the call at
// once. Ten seconds tell a wait for the server from a slow machine.
TEST_F(NubraPluginTest, AStalledPatternCallHoldsNeitherTheConfigurationNorAStop) {
  for (const char* answer : {"ptninfo", "bloom"}) {
    SCOPED_TRACE(answer);
    ops_->fini(ctx_);
    _nubra_init_option option{Purge, 1, 0};
    ctx_ = ops_->init(&option);
    ASSERT_NE(ctx_, nullptr);
    const fs::path mark = dir_ / "stalled";
    auto server = ratingsrv::StartTls(dir_, "good",
                                      {"--pattern-version", "1300", "--pattern-size", "200000", "--stall", answer,
                                       "--stall-mark", mark.string()});
    ASSERT_TRUE(server);
    const std::string url = "https://127.0.0.1:" + server->FirstLine() + "/";
    const auto stalled = [&] {
      const bool there = WaitUntil([&] { return fs::exists(mark); });
      fs::remove(mark);
      return there;
    };
    const auto ended = [&] { return WaitUntil([&] { return ctx_->running.load() == 0; }, std::chrono::seconds(10)); };

    ASSERT_EQ(Apply(url, 0), 0);
    ASSERT_TRUE(stalled()) << "the check thread asked the server";
    zorb_global_config off{};
    auto swapped = std::async(std::launch::async, [&] { return ops_->set_config(ctx_, &off); });
    const bool returned = swapped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) server->Signal(SIGUSR1);  // lets the old code's call go, so the test ends
    ASSERT_TRUE(returned) << "set_config waited for the server";
    EXPECT_EQ(swapped.get(), 0);
    EXPECT_TRUE(ended()) << "the check thread asked to end by the swap is still in its call";

    ASSERT_EQ(Apply(url, 0), 0);
    ASSERT_TRUE(stalled()) << "the check thread asked the server again";
    ops_->stop(ctx_);
    EXPECT_TRUE(ended()) << "the check thread asked to end by a stop is still in its call";
    uint32_t version = 0;
    NubraGetBloomFilterPatternVersion(&version);
    EXPECT_EQ(version, 0u) << "a download ended half-way is not taken";
    server->Signal(SIGUSR1);
  }
}

TEST_F(NubraPluginTest, ANewPatternDownloadedPurgesTheCache) {
  _NUBRA_EVENT e{0, 5, 1};
  const int before = g_purges;
  NubraEventCallBack(&e, ctx_);
  EXPECT_EQ(g_purges, before + 1);
  _NUBRA_EVENT server_error{2, 500, 1};
  for (int i = 0; i < 5; ++i) NubraEventCallBack(&server_error, ctx_);
  EXPECT_EQ(ScanMode(), NUBRA_CLOUD_SCAN) << "a 500 does not count towards fail-open";
}

}  // namespace
