// The prevalence module loaded by the real module manager beside the
// dispatcher, rating against the loopback rating service.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "dispatcher_test_support.h"
#include "ovkufeng.h"
#include "plevo_records.h"
#include "rating_server_support.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_config_records.h"
#include "zorb_hc_engine.h"
#include "zorb_module.h"

namespace {

namespace fs = std::filesystem;

// answered is true only when the module left a result; text is that result read up to its
// terminator.
struct Reply {
  bool answered = false;
  std::string text;
};

// Sends an event straight to the module, with the payload lent.
Reply Send(uint32_t code, void* data, unsigned long size) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_PLEVO;
  e->from = 0x999000;
  e->type = code;
  e->data = data;
  e->data_size = size;
  // The send returns after the module has handled the event, so a result is read straight from it.
  send_zorb_event_sync(e);
  Reply r;
  if (e->result != nullptr) {
    r.answered = true;
    r.text.assign(static_cast<const char*>(e->result), strnlen(static_cast<const char*>(e->result), e->result_size));
  }
  // The payload belongs to the caller, so the pointer is cleared before the event is released.
  e->data = nullptr;
  zorb_event_release(e);
  return r;
}

// A request whose hashes are made from seed; SHA-1 hex is returned.
zorb_plevo_rate_request Request(const char* guid, uint32_t seed, std::string* sha1_hex = nullptr) {
  zorb_plevo_rate_request r{};
  snprintf(r.guid, sizeof r.guid, "%s", guid);
  // Byte i is (seed >> 8*(i%4)) + i, truncated: seed 1 gives bytes 1, 1, 2, 3, 5, 5, 6, 7, and so
  // on, so each seed gives its own hashes.
  for (int i = 0; i < 20; ++i) r.sha1[i] = static_cast<uint8_t>((seed >> (8 * (i % 4))) + i);
  for (int i = 0; i < 16; ++i) r.md5[i] = static_cast<uint8_t>(seed * 7 + i);
  if (sha1_hex != nullptr) {
    char hex[41];
    // Uppercase, two digits per byte: 40 digits plus the terminator fit the 41-byte buffer.
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", r.sha1[i]);
    *sha1_hex = hex;
  }
  return r;
}

Reply Rate(const char* guid, uint32_t seed) {
  zorb_plevo_rate_request r = Request(guid, seed);
  return Send(ZORB_EVENT_PLEVO_RATE_FILE, &r, sizeof r);
}

HCMonitorThread::State Monitor() {
  HCMonitorThread::State s{};
  // The engine's monitor is found by its thread name; a default state is returned if Find fills
  // nothing.
  HCMonitorThread::Find("PlevoEngineMT", s);
  return s;
}

class PlevoModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Fail open after three failures; the long periods keep the monitor and health checks from
    // running on their own, so only woken probes and explicit RunChecks calls happen.
    HCMonitorThread::SetFailOpenThreshold(3);
    HCMonitorThread::SetPeriodMs(600000);
    HCEngine::SetCheckPeriodMs(600000);
    HCEngine::SetMaxRetryCount(2);
    fs::copy_file(ZORB_PLEVO_PATH, dir_ / "libzorb_plevo.so");
  }

  void Load() {
    // The dispatcher and the prevalence module are loaded together, so configuration can reach the
    // module through the dispatcher.
    Configure({{0x119000, Dispatcher(), ""}, {ZORB_EVENT_PLEVO, "libzorb_plevo.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  // The global configuration through the dispatcher, as the daemon sends it.
  static void Configure(const std::string& server, const char* host_guid = "HOST-GUID-1") {
    zorb_global_config g{};
    std::string s = server, guid = host_guid, tenant = "tenant-7";
    // The structure points into these locals, which live until the send returns.
    g.plevo_server = s.data();
    g.host_guid = guid.data();
    g.tenant_guid = tenant.data();
    zorb_event_release(SendToDispatcher(0x11900d, true, &g, sizeof g));
  }
  using testmod::ModuleTest::Configure;

  std::unique_ptr<BackgroundProcess> PlainServer(std::vector<std::string> args = {}) {
    auto server = ratingsrv::Start(args);
    EXPECT_TRUE(server);
    // A loopback address with an explicit port other than 443, so the engine is configured for
    // protocol 1.
    if (server) Configure("127.0.0.1:" + std::to_string(ratingsrv::Port(*server)));
    return server;
  }

  LogCapture log_;
};

TEST_F(PlevoModuleTest, RatingAnswersTheServiceTextAndSendsTheHostGuidForTheHost) {
  Load();
  // SSL option lines are counted before configuring, to show the protocol-1 configuration adds
  // none.
  const size_t ssl_lines = log_.Matching("OVK_CS_OPTION_SSL_").size();
  auto server = PlainServer();
  ASSERT_TRUE(server);
  EXPECT_FALSE(log_.Matching("ratingProtocol:1").empty());
  EXPECT_EQ(log_.Matching("OVK_CS_OPTION_SSL_").size(), ssl_lines) << "no SSL option for protocol 1";
  std::string sha1;
  // The host's GUID in the request is replaced by the configured host GUID in what the service
  // receives, while a guest's GUID is sent as given.
  zorb_plevo_rate_request r = Request("0000-0000-0000", 1, &sha1);
  Reply host = Send(ZORB_EVENT_PLEVO_RATE_FILE, &r, sizeof r);
  ASSERT_TRUE(host.answered);
  EXPECT_NE(host.text.find("sha1=" + sha1), std::string::npos) << host.text;
  EXPECT_NE(host.text.find("guid=HOST-GUID-1 "), std::string::npos) << host.text;
  EXPECT_NE(host.text.find("token=kelpie.zq.4817"), std::string::npos) << host.text;
  EXPECT_NE(host.text.find("ids=tenantid=tenant-7"), std::string::npos) << host.text;
  Reply guest = Rate("vm-guest-42", 2);
  EXPECT_NE(guest.text.find("guid=vm-guest-42 "), std::string::npos) << guest.text;
}

TEST_F(PlevoModuleTest, HttpsOnPort443AtALoopbackAddress) {
  // Binding 443 needs root; a random 127.31.x.y address keeps parallel runs from colliding, and
  // the certificate made for that IP is copied in as the engine's CA file.
  if (geteuid() != 0) GTEST_SKIP() << "binding port 443 needs root";
  std::random_device rd;
  const std::string addr = "127.31." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir_, "svc", "IP:" + addr));
  fs::copy_file(dir_ / "svc.pem", dir_ / "ovkufeng-ca.pem");
  auto server = ratingsrv::StartTls(dir_, "svc", {"--host", addr, "--port", "443"});
  if (!server) GTEST_SKIP() << "port 443 at " << addr << " is taken";
  Load();
  // A bare address means port 443, so protocol 4 with peer verification is expected.
  Configure(addr);
  Reply r = Rate("vm-1", 3);
  ASSERT_TRUE(r.answered);
  EXPECT_NE(r.text.find("rating=clean"), std::string::npos);
  EXPECT_TRUE(log_.Contains("OVK_CS_setOption(OVK_CS_OPTION_SSL_VERIFYPEER=(1)) successfully"));
  EXPECT_FALSE(log_.Matching("ratingProtocol:4").empty());
}

TEST_F(PlevoModuleTest, EventsTheModuleDoesNotRateAreAnsweredByTheirCodes) {
  Load();
  Reply version = Send(ZORB_EVENT_PLEVO_GET_ENGINE_VERSION, nullptr, 0);
  int major = 0, minor = 0, build = 0;
  // The expected version comes from the rating engine library itself, in major.minor.build form.
  OVK_UF_initEng("t", "t", 0);
  OVK_UF_getEngineVersion(&major, &minor, &build);
  OVK_UF_uninitEng();
  EXPECT_EQ(version.text, std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));

  // A null payload gets no result and logs the null-rating text.
  EXPECT_FALSE(Send(ZORB_EVENT_PLEVO_RATE_FILE, nullptr, 0).answered);
  EXPECT_TRUE(log_.Contains("[PLEVO] NULL == file_rating"));
  // The two realtime events arrive asynchronously through the dispatcher, so the test waits for
  // both unsupported-type lines before counting the -48 answers.
  zorb_event_release(SendToDispatcher(0x11918d, false));
  zorb_event_release(SendToDispatcher(0x11918e, false));
  EXPECT_TRUE(WaitUntil([&] { return log_.Matching("[PLEVO] The event type(").size() >= 2; }));
  EXPECT_EQ(log_.Matching("plevo_module_receive_event(), rc=-48 <<").size(), 2u);

  // An identity without its terminator is refused, not read past its field.
  zorb_plevo_rate_request r = Request("x", 4);
  // Filling every byte with 'G' leaves no terminator in the field.
  memset(r.guid, 'G', sizeof r.guid);
  EXPECT_FALSE(Send(ZORB_EVENT_PLEVO_RATE_FILE, &r, sizeof r).answered);

  // The operations table of the loaded library, with a context of its own.
  void* lib = dlopen(LibraryPath("libzorb_plevo.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto ops = reinterpret_cast<get_zorb_operations_fn>(dlsym(lib, "get_zorb_operations"))();
  EXPECT_EQ(ops->crash, nullptr);
  EXPECT_EQ(ops->module_id(), ZORB_EVENT_PLEVO);
  void* ctx = ops->init("");
  ASSERT_NE(ctx, nullptr);
  _zorb_event* e = zorb_event_alloc(0);
  e->type = 0x11918e;
  EXPECT_EQ(ops->receive_event(ctx, e, nullptr, nullptr), -48);
  EXPECT_EQ(ops->receive_event(nullptr, e, nullptr, nullptr), -22);
  EXPECT_EQ(ops->receive_event(ctx, nullptr, nullptr, nullptr), -22);
  // Once notified the context refuses even a supported event with -143.
  ops->notify_stop(ctx);
  e->type = ZORB_EVENT_PLEVO_GET_ENGINE_VERSION;
  EXPECT_EQ(ops->receive_event(ctx, e, nullptr, nullptr), -143);
  EXPECT_TRUE(log_.Contains("[PLEVO] Receive shutdown. PLEVO object might be destroyed."));
  zorb_event_release(e);
  ops->destroy(ctx);
  dlclose(lib);
}

TEST_F(PlevoModuleTest, The129thConcurrentRatingIsRefused) {
  Load();
  auto server = PlainServer({"--hold"});
  ASSERT_TRUE(server);
  // The held ratings must outlast the test's own waits: an exchange may
  // take at most RS_TIMEOUT in all.
  const uint32_t long_timeout = 600;
  ASSERT_EQ(OVK_CS_setOption(OVK_CS_OPTION_RS_TIMEOUT, &long_timeout, sizeof long_timeout), 1);
  OVK_STATS before{};
  OVK_getStats(&before);
  // 128 matches kMaxHandles: the holding server keeps every handle busy until the stats show 128
  // requests, after which the 129th rating finds no handle and is refused.
  std::vector<Reply> replies(128);
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 128; ++i) threads.emplace_back([&, i] { replies[i] = Rate("vm-1", 100 + i); });
  OVK_STATS now{};
  const bool all_busy = WaitUntil([&] {
    OVK_getStats(&now);
    return now.requests - before.requests == 128;
  });
  EXPECT_TRUE(all_busy);
  if (all_busy) {
    EXPECT_FALSE(Rate("vm-1", 999).answered);
    EXPECT_TRUE(log_.Contains("handle count > 128"));
  }
  // The signal releases the held ratings so the threads can finish.
  server->Signal(SIGUSR1);
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) EXPECT_TRUE(r.answered) << ::testing::PrintToString(log_.Matching("failed"));
  OVK_getStats(&now);
  // Returned handles go back to the pool, so the handle count stays at 128 and a later rating
  // reuses one.
  EXPECT_EQ(now.handles - before.handles, 128) << "handles are kept for reuse";
  EXPECT_TRUE(Rate("vm-1", 1000).answered);
  OVK_getStats(&now);
  EXPECT_EQ(now.handles - before.handles, 128) << "a returned handle is reused";
}

TEST_F(PlevoModuleTest, ServiceDownFailsOpenReportsAndRecovers) {
  Load();
  auto server = PlainServer();
  ASSERT_TRUE(server);
  const std::string port = server->FirstLine();
  ASSERT_TRUE(Rate("vm-1", 1).answered);
  server->Stop();

  // Three failures reach the threshold set in SetUp; the fourth is refused by the fail-open check
  // before any request is made.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(Rate("vm-1", 10 + i).answered);
  EXPECT_TRUE(Monitor().fail_opened);
  EXPECT_FALSE(Rate("vm-1", 20).answered);
  EXPECT_TRUE(log_.Contains("[PLEVO] fail opened"));
  EXPECT_TRUE(WaitUntil([] { return Monitor().probes >= 1; })) << "the refused request wakes the monitor";

  EXPECT_EQ(HCEngine::GetInstance()->RunChecks(), 1);
  auto services = HCEngine::GetInstance()->Services();
  ASSERT_EQ(services.size(), 1u);
  // The failing service reports result 0 with the timeout message naming the configured address
  // and port, and the monitor logs code -727.
  EXPECT_EQ(services[0].result, 0);
  EXPECT_EQ(services[0].message,
            "Connection to the Plevo service timed out.  Please check network connectivity to 127.0.0.1:" + port +
                " on the agent's host.");
  EXPECT_TRUE(log_.Contains("[HealthCheck] Lost connectivity to backend service (-727)"));

  // The service comes back on the same port, so the configured address is still valid.
  auto back = ratingsrv::Start({"--port", port});
  ASSERT_TRUE(back);
  EXPECT_FALSE(Rate("vm-1", 21).answered);  // still failed open: this one wakes the re-probe
  EXPECT_TRUE(WaitUntil([] { return !Monitor().fail_opened; }));
  // After the re-probe clears fail-open, ratings succeed again and the next check reports result 1
  // with an empty message.
  EXPECT_TRUE(Rate("vm-1", 22).answered);
  HCEngine::GetInstance()->RunChecks();
  EXPECT_EQ(HCEngine::GetInstance()->Services()[0].result, 1);
  EXPECT_EQ(HCEngine::GetInstance()->Services()[0].message, "");
}

TEST_F(PlevoModuleTest, AServerTextOfABareIpv6AddressIsRefused) {
  Load();
  auto server = PlainServer();
  ASSERT_TRUE(server);
  Configure("::1");
  // The bare IPv6 text fails to split, so the engine rejects the server option and the failure is
  // logged.
  EXPECT_TRUE(log_.Contains("OVK_CS_setOption(OVK_CS_OPTION_RS_INFO=::1(0)) failed"));
}

// A configuration that could not be applied is not in force: the same one
// again is applied again (and refused again), not skipped as unchanged and
// answered as a success.
TEST_F(PlevoModuleTest, ARefusedConfigurationSentAgainIsRefusedAgain) {
  Load();
  auto server = PlainServer();
  ASSERT_TRUE(server);
  const std::string refused = "OVK_CS_setOption(OVK_CS_OPTION_RS_INFO=::1(0)) failed";
  const std::string answered_failure = "plevo_module_receive_event(), rc=-1";
  const std::string skipped = "New global config is the same as current one, skip";
  const size_t skips = log_.Matching(skipped).size();
  for (size_t round = 1; round <= 2; ++round) {
    Configure("::1");
    // Each round adds one refusal and one -1 answer, and the skip message never appears, so the
    // repeated configuration is not treated as already in force.
    EXPECT_EQ(log_.Matching(refused).size(), round);
    EXPECT_EQ(log_.Matching(answered_failure).size(), round);
  }
  EXPECT_EQ(log_.Matching(skipped).size(), skips);
  // The working server again is applied and rates.
  Configure("127.0.0.1:" + std::to_string(ratingsrv::Port(*server)));
  EXPECT_TRUE(Rate("vm-guest-1", 3).answered);
}

}  // namespace
