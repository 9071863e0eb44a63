// Requests 1 and 2 and the reload, driven through do_rq in a nested working
// directory, with in-process modules recording what reaches them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd_config_secrets.h"
#include "cmd_config_store.h"
#include "cmd_gate.h"
#include "cmd_ids.h"
#include "cmd_handlers.h"
#include "cmd_request_table.h"
#include "fake_module.h"
#include "file_keeper.h"
#include "file_text.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "zorb_config_records.h"
#include "zorb_ctx.h"
#include "zorb_prefix.h"

namespace fs = std::filesystem;

namespace {

// What do_rq returned, along with the reply text (for example "UpdateComponent").
struct Outcome {
  int32_t result;
  std::string text;
};

// Builds a version 1 header for the request code and machine id. The header is value-initialised
// and strncpy copies at most size - 1 bytes, so the id always stays terminated. An empty body is
// passed as a null pointer with length 0.
Outcome DoRq(uint32_t code, const std::string& body, const char* vm = "0000-0000-0000") {
  WoxAmCmdHdr h{};
  h.version = 1;
  h.code = code;
  strncpy(h.vm_id, vm, sizeof(h.vm_id) - 1);
  h.data_len = static_cast<uint32_t>(body.size());
  cmd::CmdRequest rq{h, body.empty() ? nullptr : reinterpret_cast<const uint8_t*>(body.data()), h.data_len};
  cmd::CmdReply reply;
  Outcome out{cmd::do_rq(rq, reply), reply.text};
  return out;
}

// Maps null to "(null)", as Text does in the conversion tests.
std::string Str(const char* s) { return s ? s : "(null)"; }

// What the dispatcher was handed, copied while the record was alive.
struct AppliedGlobal {
  int32_t from_agent;
  uint32_t nubra_enable;
  // server_key is taken from cloud_backend[7], the slot that yeltServerKey fills.
  std::string proxy_pass, database_key, harden_password, server_key;
};
struct AppliedVm {
  std::string vm;
  int32_t origin;
  int32_t count;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  // Clears the stop flag first, so a test that set it cannot affect the next one. The callback
  // records under mu_ because ConcurrentStoresLeaveOneWholeFile calls DoRq from several threads.
  void SetUp() override {
    cmd::ClearStopFlag();
    dispatcher_.OnReceive([this](_zorb_event* e) {
      std::lock_guard<std::mutex> g(mu_);
      // Events of type 0x11900d carry a zorb_global_config and 0x11900e a zorb_vm_config, as the
      // casts show.
      if (e->type == 0x11900d) {
        auto* r = static_cast<zorb_global_config*>(e->data);
        globals_.push_back({r->conf_from_agent, r->nubra_enable, Str(r->proxy_auth_pass), Str(r->database_key),
                            Str(r->agent_harden_password), Str(r->cloud_backend[7])});
      } else if (e->type == 0x11900e) {
        auto* r = static_cast<zorb_vm_config*>(e->data);
        vms_.push_back({r->vm_uuid, r->origin, r->am_config_count});
      }
    });
  }
  void TearDown() override { cmd::ClearStopFlag(); }

  // Returns a copy taken under the lock, so callers can read it while the callback keeps
  // appending.
  std::vector<AppliedGlobal> Globals() {
    std::lock_guard<std::mutex> g(mu_);
    return globals_;
  }
  std::vector<AppliedVm> Vms() {
    std::lock_guard<std::mutex> g(mu_);
    return vms_;
  }
  // Payloads of the on-demand skip list events, in order (nullopt: none).
  std::vector<std::optional<std::string>> SkipLists() {
    std::vector<std::optional<std::string>> out;
    for (const SeenEvent& e : ods_.Seen()) {
      // A payload of size 0 means no list was sent. Any other payload is read as a C string, so it
      // must carry its own terminator.
      if (e.type != 0x319005) continue;
      if (e.data_size == 0)
        out.push_back(std::nullopt);
      else
        out.emplace_back(reinterpret_cast<const char*>(e.payload.data()));
    }
    return out;
  }

  std::mutex mu_;
  std::vector<AppliedGlobal> globals_;
  std::vector<AppliedVm> vms_;
  FakeModule dispatcher_{ZORB_EVENT_DISPATCHER_ID};
  FakeModule ods_{ZORB_EVENT_RTSCAN};
  FakeModule hook_{ZORB_EVENT_HOOK};
  FakeModule sap_{ZORB_EVENT_SAP};
  // version_ is built from the agent version file path and lives for the whole test.
  FileKeeper version_{ZORBPrefix::GetInstance()->GetAgentVersionFilePath()};
  ScratchDir scratch_{"cmd_store_"};
  // Stored machine paths are relative to this directory, as "../guests/..." in the log messages
  // shows, so guests/ sits in scratch_ beside work/.
  ScopedCwd cwd_{scratch_.dir("work")};
  const fs::path work_ = scratch_.path() / "work";
};

// The plain values that GlobalBody carries. None may appear in any stored file.
const char* kSecrets[] = {"proxy-secret-1", "db-secret-2", "device-secret-3", "harden-secret-4"};

// Secrets go in databaseKey, yeltDeviceKey, agentHardenPassword and proxy 1's psw, while proxy 2
// has an empty psw. nubra sets swiftorEnabled, and extra is inserted right after NubraSetting.
std::string GlobalBody(bool nubra = true, const std::string& extra = "") {
  return std::string(R"(<AmGlobalConfig databaseKey="db-secret-2" yeltDeviceKey="device-secret-3" )"
                     R"(agentHardenPassword="harden-secret-4" timeoutEpsecScanRequest="0"><NubraSetting swiftorEnabled=")") +
         (nubra ? "true" : "false") +
         R"(" swiftorServers="s1" swiftorProxyIDForGlobal="1"/>)" + extra +
         R"(<ProxyConfigurations><ProxyConfiguration id="1" address="p" userName="u" psw="proxy-secret-1"/>)"
         R"(<ProxyConfiguration id="2" address="q" psw=""/></ProxyConfigurations></AmGlobalConfig>)";
}

// Every byte of every file under dir.
std::string AllFiles(const fs::path& dir) {
  // Concatenates every regular file under dir, recursively, so a secret found anywhere in the tree
  // is caught.
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) all += ReadFile(entry.path());
  return all;
}

// The stored file carries the $crypto$ marker where a secret was, keeps an empty psw empty, and
// adds no attribute for an absent secret. The reload then applies the same plain secrets a second
// time.
TEST_F(ConfigStoreTest, SecretsAreStoredEncipheredAndAppliedPlain) {
  ASSERT_EQ(DoRq(1, GlobalBody()).result, 0);
  const std::string stored = ReadFile(work_ / "amgblcfg.xml");
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.find(R"(databaseKey="$crypto$)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"(psw="$crypto$)"), std::string::npos);
  EXPECT_NE(stored.find(R"(psw="")"), std::string::npos);  // an empty proxy password stays empty
  EXPECT_EQ(stored.find("yeltServerKey"), std::string::npos);  // absent secrets stay absent
  const std::string everything = AllFiles(scratch_.path());
  for (const char* secret : kSecrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;

  cmd::woxam_reload();
  auto applied = Globals();
  ASSERT_EQ(applied.size(), 2u);
  for (const AppliedGlobal& g : applied) {
    EXPECT_EQ(g.proxy_pass, "proxy-secret-1");
    EXPECT_EQ(g.database_key, "db-secret-2");
    EXPECT_EQ(g.harden_password, "harden-secret-4");
    EXPECT_EQ(g.server_key, "(null)");
  }
  // The first record comes from the request and the second from the reload, so from_agent
  // distinguishes them: 1 for the request, 0 for the reload.
  EXPECT_EQ(applied[0].from_agent, 1);
  EXPECT_EQ(applied[1].from_agent, 0);
  // timeoutEpsecScanRequest="0" in the document leaves 570 in effect.
  EXPECT_EQ(cmd::timeoutEpsecScanRequest, 570);
}

// "UpdateComponent" is answered only when swiftorEnabled differs from the last known value. A
// reload takes that value from the stored file.
TEST_F(ConfigStoreTest, UpdateComponentOnlyWhenTheCloudSwitchChanges) {
  cmd::woxam_reload();  // nothing stored yet: the switch is still unknown
  EXPECT_EQ(DoRq(1, GlobalBody(true)).text, "UpdateComponent");
  EXPECT_EQ(DoRq(1, GlobalBody(true)).text, "");
  cmd::woxam_reload();
  EXPECT_EQ(DoRq(1, GlobalBody(true)).text, "");
  EXPECT_EQ(DoRq(1, GlobalBody(false)).text, "UpdateComponent");
}

// The bad bodies are unterminated, have another root, are empty, or carry a DOCTYPE. Each is
// refused by both request 1 and request 2, as are mismatched roots and non-numeric ids. None may
// change the stored file, reach a module, create a machine directory or leave a .tmp file.
TEST_F(ConfigStoreTest, MalformedBodiesTouchNothing) {
  LogCapture log;
  ASSERT_EQ(DoRq(1, GlobalBody()).result, 0);
  const std::string before = ReadFile(work_ / "amgblcfg.xml");
  const size_t applied = Globals().size();
  for (const std::string& bad : {std::string("<AmGlobalConfig"), std::string("<Other/>"), std::string(),
                                 std::string("<!DOCTYPE x><AmGlobalConfig/>")}) {
    EXPECT_EQ(DoRq(1, bad).result, -1) << bad;
    EXPECT_EQ(DoRq(2, bad, "vm-bad").result, -1) << bad;
  }
  EXPECT_EQ(DoRq(1, "<AmSecurityConfig/>").result, -1);
  EXPECT_EQ(DoRq(1, R"(<AmGlobalConfig hostId="x"/>)").result, -1);
  EXPECT_EQ(DoRq(2, "<AmGlobalConfig/>", "vm-bad").result, -1);
  EXPECT_EQ(DoRq(2, R"(<AmSecurityConfig tenantId="x"/>)", "vm-bad").result, -1);
  EXPECT_EQ(ReadFile(work_ / "amgblcfg.xml"), before);
  EXPECT_EQ(Globals().size(), applied);
  EXPECT_TRUE(Vms().empty());
  EXPECT_FALSE(fs::exists(scratch_.path() / "guests" / "vm-bad"));
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A configuration the conversion refuses is answered -1 and is not stored:
// the next start applies the configuration stored before it.
TEST_F(ConfigStoreTest, ARefusedConversionKeepsTheStoredConfiguration) {
  ASSERT_EQ(DoRq(1, GlobalBody()).result, 0);
  const std::string before = ReadFile(work_ / "amgblcfg.xml");
  const size_t applied = Globals().size();
  std::string refused = GlobalBody(false);
  // Removes the attribute together with its leading space. With swiftorEnabled false and no
  // servers, the conversion refuses the document.
  refused.replace(refused.find(R"( swiftorServers="s1")"), strlen(R"( swiftorServers="s1")"), "");
  LogCapture log;
  EXPECT_EQ(DoRq(1, refused).result, -1);
  EXPECT_TRUE(log.Contains("invalid global_config: no swiftor servers"));
  EXPECT_EQ(ReadFile(work_ / "amgblcfg.xml"), before);
  EXPECT_EQ(Globals().size(), applied);
  // The reload applies once more, and it applies the stored configuration.
  cmd::woxam_reload();
  auto again = Globals();
  ASSERT_EQ(again.size(), applied + 1);
  EXPECT_EQ(again.back().nubra_enable, 1u) << "the stored configuration, not the refused one";
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The on-demand skip list is sent only when the attribute was there, and the
// stored file keeps that across a reload.
TEST_F(ConfigStoreTest, SkipListFollowsAttributePresence) {
  // An absent attribute sends no list. An empty list and ":nfs" both send empty text. "nfs:cifs"
  // is sent unchanged. The request sends one event and the reload another, which is why two are
  // expected per case.
  struct Case {
    const char* attribute;
    std::optional<std::string> sent;
  } cases[] = {{"", std::nullopt},
               {R"( skipFileSystemTypeListForOnDemandScan="")", std::string()},
               {R"( skipFileSystemTypeListForOnDemandScan=":nfs")", std::string()},
               {R"( skipFileSystemTypeListForOnDemandScan="nfs:cifs")", std::string("nfs:cifs")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    // Cleared per case, so only this case's two events are counted.
    ods_.Clear();
    ASSERT_EQ(DoRq(1, GlobalBody(true, std::string("<ScanOptionSetting") + c.attribute + "/>")).result, 0);
    cmd::woxam_reload();
    auto sent = SkipLists();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], c.sent);
    EXPECT_EQ(sent[1], c.sent);
  }
}

// The body is stored byte for byte, newlines included, in guests/<vm>/amvmcfg.xml under a 0700
// directory. The sap module gets one 24-byte event, whose offsets 4 and 8 hold the maximum hash
// file size and the exclusion switch.
TEST_F(ConfigStoreTest, MachineConfigurationsAreStoredAsSentAndReloaded) {
  const std::string body =
      "<AmSecurityConfig tenantId=\"3\">\n  <AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares>"
      "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType=\"1\" antiMalwareId=\"1\"/>"
      "</AntiMalwareAssignments><BrenxRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"r\"/>"
      "<FileHashSetting fileHashCalculationEnabled=\"true\" fileHashTypeMD5Enabled=\"true\" "
      "maxFileHashFileSizeMB=\"8\"/>\n</AmSecurityConfig>\n";
  ASSERT_EQ(DoRq(2, body, "vm-one").result, 0);
  const fs::path dir = scratch_.path() / "guests" / "vm-one";
  EXPECT_EQ(ReadFile(dir / "amvmcfg.xml"), body);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto sap = sap_.Seen();
  ASSERT_EQ(sap.size(), 1u);
  EXPECT_EQ(sap[0].type, 0x564003u);
  ASSERT_EQ(sap[0].payload.size(), 24u);
  EXPECT_EQ(sap[0].payload[0], 0x80 | 0x40);
  int32_t max_mb;
  uint32_t exclusion_enabled;
  // memcpy reads the unaligned 32-bit fields from the byte payload.
  memcpy(&max_mb, &sap[0].payload[4], 4);
  memcpy(&exclusion_enabled, &sap[0].payload[8], 4);
  EXPECT_EQ(max_mb, 8);
  EXPECT_EQ(exclusion_enabled, 1u);

  // Beside it: a plain file, a hidden directory and a broken configuration.
  std::ofstream(scratch_.path() / "guests" / "plain-file") << body;
  fs::create_directories(scratch_.path() / "guests" / ".hidden");
  std::ofstream(scratch_.path() / "guests" / ".hidden" / "amvmcfg.xml") << body;
  fs::create_directories(scratch_.path() / "guests" / "vm-broken");
  std::ofstream(scratch_.path() / "guests" / "vm-broken" / "amvmcfg.xml") << "<AmSecurityConfig";
  LogCapture log;
  // The reload skips the plain file and the hidden directory and logs the broken configuration, so
  // only vm-one is applied again. No global configuration was stored here, so loading that is
  // logged too.
  cmd::woxam_reload();
  auto vms = Vms();
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].vm, "vm-one");
  // The request applies with origin 1 and the reload with origin 0.
  EXPECT_EQ(vms[0].origin, 1);
  EXPECT_EQ(vms[0].count, 1);
  EXPECT_EQ(vms[1].vm, "vm-one");
  EXPECT_EQ(vms[1].origin, 0);
  EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load vm config from ../guests/vm-broken/amvmcfg.xml"));
  EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load global config"));
}

// A machine configuration that is not stored leaves no directory it made
// (each start would report a machine it cannot load); a directory that was
// there before stays, and so does whatever is stored in it already.
TEST_F(ConfigStoreTest, AMachineStoreThatStoresNothingLeavesNoDirectory) {
  // Machine id 9 is not among the configurations, so the conversion refuses this body.
  const std::string unknown_assignment =
      "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares><AntiMalwareAssignments>"
      "<AntiMalwareAssignment antiMalwareType=\"1\" antiMalwareId=\"9\"/></AntiMalwareAssignments>"
      "</AmSecurityConfig>";
  const std::string good = "<AmSecurityConfig tenantId=\"3\"/>";
  struct Case {
    const char* what;
    const std::string& body;
    // The Case array holds references to unknown_assignment and good, which outlive the loop.
    bool stopping;
  } cases[] = {{"conversion refused", unknown_assignment, false}, {"daemon stopping", good, true}};
  const fs::path guests = scratch_.path() / "guests";
  fs::create_directories(guests / "vm-there");
  ASSERT_EQ(DoRq(2, good, "vm-kept").result, 0);
  const std::string kept = ReadFile(guests / "vm-kept" / "amvmcfg.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopping) cmd::SetStopFlag();
    // Each of the three machine states must answer -1: no directory yet, an empty existing
    // directory, and a directory with a stored file.
    for (const char* vm : {"vm-new", "vm-there", "vm-kept"}) EXPECT_EQ(DoRq(2, c.body, vm).result, -1) << vm;
    // Cleared before the checks, so the next case starts with the daemon running.
    cmd::ClearStopFlag();
    EXPECT_FALSE(fs::exists(guests / "vm-new"));
    EXPECT_TRUE(fs::is_directory(guests / "vm-there"));
    EXPECT_TRUE(fs::is_empty(guests / "vm-there"));
    EXPECT_EQ(ReadFile(guests / "vm-kept" / "amvmcfg.xml"), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(guests / "vm-kept"), fs::directory_iterator()), 1);
  }
}

// Request 11 removes the machine's stored configuration and nothing else,
// so no reload applies a deleted machine again; a machine directory that is
// a link is not followed (its target's file is not the machine's to remove).
TEST_F(ConfigStoreTest, DeletingAMachineRemovesItsStoredConfigurationOnly) {
  // Request 11 carries no body. vm-quarantined keeps its quarantined subdirectory. vm-bare's
  // directory is removed because nothing else was in it. An id that was never stored is still
  // answered 0, while the link answers -1 and is left as is.
  const std::string body = "<AmSecurityConfig tenantId=\"3\"/>";
  const fs::path guests = scratch_.path() / "guests";
  for (const char* vm : {"vm-quarantined", "vm-bare"}) ASSERT_EQ(DoRq(2, body, vm).result, 0) << vm;
  fs::create_directories(guests / "vm-quarantined" / "quarantined");
  std::ofstream(guests / "vm-quarantined" / "quarantined" / "q1") << "kept";
  const fs::path elsewhere = scratch_.dir("elsewhere");
  std::ofstream(elsewhere / "amvmcfg.xml") << body;
  fs::create_directory_symlink(elsewhere, guests / "vm-linked");
  LogCapture log;

  struct Case {
    const char* vm;
    int32_t result;
  } cases[] = {{"vm-quarantined", 0}, {"vm-bare", 0}, {"vm-never-stored", 0}, {"vm-linked", -1}};
  for (const Case& c : cases) EXPECT_EQ(DoRq(11, "", c.vm).result, c.result) << c.vm;

  EXPECT_FALSE(fs::exists(guests / "vm-quarantined" / "amvmcfg.xml"));
  EXPECT_EQ(ReadFile(guests / "vm-quarantined" / "quarantined" / "q1"), "kept");
  EXPECT_FALSE(fs::exists(guests / "vm-bare"));  // nothing else was there
  EXPECT_EQ(ReadFile(elsewhere / "amvmcfg.xml"), body);
  EXPECT_TRUE(log.Contains("[AMCMDIPC] open ../guests/vm-linked failed"));
  size_t deletes = 0;
  // One delete event goes out for each machine answered 0, three in all.
  for (const SeenEvent& e : dispatcher_.Seen()) deletes += e.type == ZORB_EVENT_DISPATCHER_DELETE_VM;
  EXPECT_EQ(deletes, 3u);  // the machine whose file stays is not deleted

  const size_t applied = Vms().size();
  // The reload follows the link the delete refused, so vm-linked is applied again.
  cmd::woxam_reload();
  auto vms = Vms();
  ASSERT_EQ(vms.size(), applied + 1);
  EXPECT_EQ(vms.back().vm, "vm-linked");  // what is still stored, through the link
}

// Concurrent stores never share a temporary file: the stored file is always
// one whole configuration and nothing is left beside it.
TEST_F(ConfigStoreTest, ConcurrentStoresLeaveOneWholeFile) {
  // Four threads each store ten documents with distinct host names. The file left at the end must
  // parse as one whole document, and no .tmp file may remain.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = R"(<AmGlobalConfig hostName="w)" + std::to_string(t) + "-" + std::to_string(i) +
                                 R"("><NubraSetting swiftorServers=""/></AmGlobalConfig>)";
        EXPECT_EQ(DoRq(1, body).result, 0);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  WoxaPluginAm::CAmGlobalConfig stored;
  const std::string text = ReadFile(work_ / "amgblcfg.xml");
  ASSERT_EQ(stored.FromXML(text.data(), text.size()), 0) << text;
  EXPECT_EQ(stored.hostName.utf8_string().substr(0, 1), "w");
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A stored secret that does not decipher is applied as stored; one without
// the marker is taken as it is.
TEST_F(ConfigStoreTest, UndecipherableSecretsAreAppliedAsStored) {
  // Written straight to the store, bypassing the request. "$crypto$00ff" has the marker but does
  // not decipher, so it is applied unchanged with a log line. "plain-key" has no marker, so it is
  // used as it is without a log line.
  std::ofstream(work_ / "amgblcfg.xml")
      << R"(<AmGlobalConfig databaseKey="$crypto$00ff" yeltServerKey="plain-key"><NubraSetting swiftorServers=""/>)"
         R"(</AmGlobalConfig>)";
  LogCapture log;
  cmd::woxam_reload();
  auto applied = Globals();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].database_key, "$crypto$00ff");
  EXPECT_EQ(applied[0].server_key, "plain-key");
  EXPECT_TRUE(log.Contains("[AMCMDIPC] could not decrypt dbKey"));
  EXPECT_FALSE(log.Contains("could not decrypt yeltServerKey"));
}

// A new thread-pool mode is stored and answered, but applies nothing: the
// main loop is told to restart the daemon, which then reloads it.
TEST_F(ConfigStoreTest, ThreadPoolModeChangeOnlyAsksForARestart) {
  // The pool mode starts as 1. Storing mode 2 reaches no module and queues exactly one event,
  // 0x100403, on the main queue.
  ASSERT_EQ(zorb_thread_pool_mode, 1);
  ASSERT_EQ(DoRq(1, R"(<AmGlobalConfig threadPoolMode="2"><NubraSetting swiftorServers=""/></AmGlobalConfig>)").result, 0);
  EXPECT_TRUE(Globals().empty());
  EXPECT_NE(ReadFile(work_ / "amgblcfg.xml").find(R"(threadPoolMode="2")"), std::string::npos);
  std::vector<uint32_t> queued;
  // Drains the main queue with a 200000-microsecond wait per pop and releases each event taken.
  while (auto* e = static_cast<_zorb_event*>(g_async_queue_timeout_pop(get_zorb_ctx()->main_queue, 200000))) {
    queued.push_back(e->type);
    zorb_event_release(e);
  }
  EXPECT_EQ(queued, std::vector<uint32_t>{0x100403});
}

// maxConcurrentScans 6 reaches the full-scan module as one 0x232005 event with a 4-byte count.
// Without the setting, no event is sent.
TEST_F(ConfigStoreTest, ScanWorkerCountReachesTheFullScanModule) {
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  const std::string body = R"(<AmGlobalConfig><NubraSetting swiftorServers=""/><ScanCacheSettings maxConcurrentScans="6"/>)"
                           R"(</AmGlobalConfig>)";
  ASSERT_EQ(DoRq(1, body).result, 0);
  auto seen = full_scan.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 0x232005u);
  ASSERT_EQ(seen[0].payload.size(), 4u);
  uint32_t workers;
  memcpy(&workers, seen[0].payload.data(), 4);
  EXPECT_EQ(workers, 6u);
  full_scan.Clear();
  ASSERT_EQ(DoRq(1, R"(<AmGlobalConfig><NubraSetting swiftorServers=""/></AmGlobalConfig>)").result, 0);
  EXPECT_TRUE(full_scan.Seen().empty());  // no count, no event
}

// A secret that cannot be enciphered fails the request: nothing is stored in
// plain, nothing applied.
TEST_F(ConfigStoreTest, SecretThatCannotBeEncipheredFailsTheRequest) {
  // A working cipher stores the first configuration, which the failing requests must leave
  // untouched.
  ASSERT_EQ(DoRq(1, GlobalBody()).result, 0);
  const std::string before = ReadFile(work_ / "amgblcfg.xml");
  const size_t applied = Globals().size();
  // Installs a cipher that always fails and removes it in the destructor, so it is gone even when
  // an ASSERT returns early.
  struct CipherOff {
    CipherOff() {
      cmd::internal_set_secret_cipher_for_test([](void*, size_t, std::ostream&, bool, bool, int) { return false; });
    }
    ~CipherOff() { cmd::internal_set_secret_cipher_for_test(nullptr); }
  } off;
  LogCapture log;
  EXPECT_EQ(DoRq(1, R"(<AmGlobalConfig databaseKey="db-secret-2"><NubraSetting swiftorServers=""/></AmGlobalConfig>)").result,
            -1);
  EXPECT_TRUE(log.Contains("[AMCMDIPC] encrypting dbKey failed"));
  // The full body also fails. Its proxy password cannot be enciphered either.
  EXPECT_EQ(DoRq(1, GlobalBody()).result, -1);
  EXPECT_TRUE(log.Contains("[AMCMDIPC] encrypting psw failed"));
  EXPECT_EQ(ReadFile(work_ / "amgblcfg.xml"), before);
  EXPECT_EQ(Globals().size(), applied);
  // Without secrets there is nothing to encipher.
  EXPECT_EQ(DoRq(1, R"(<AmGlobalConfig><NubraSetting swiftorServers=""/></AmGlobalConfig>)").result, 0);
}

// A loop-prevention reset is counted as one 0x11901f event on the hook module. The first stamp
// causes at least one reset, repeating the same stamp causes none, and a new stamp causes exactly
// one.
TEST_F(ConfigStoreTest, StoredLoopPreventionStampDecidesTheReset) {
  auto resets = [&] {
    size_t n = 0;
    for (const SeenEvent& e : hook_.Seen()) n += e.type == 0x11901f;
    return n;
  };
  const std::string stamp1 = R"(<BSODLoopPreventionSetting resetTimestamp="t1"/>)";
  ASSERT_EQ(DoRq(1, GlobalBody(true, stamp1)).result, 0);
  const size_t first = resets();
  EXPECT_GE(first, 1u);  // nothing stored before
  ASSERT_EQ(DoRq(1, GlobalBody(true, stamp1)).result, 0);
  EXPECT_EQ(resets(), first);
  ASSERT_EQ(DoRq(1, GlobalBody(true, R"(<BSODLoopPreventionSetting resetTimestamp="t2"/>)")).result, 0);
  EXPECT_EQ(resets(), first + 1);
}

}  // namespace
