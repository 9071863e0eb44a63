// The global and machine configuration conversions, from XML documents to the
// records the modules take.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd_config_convert_global.h"
#include "cmd_config_convert_vm.h"
#include "cmd_watchdog.h"
#include "cmd_wardlyn_list.h"
#include "file_size_limit.h"
#include "file_text.h"
#include "log_capture.h"
#include "replace_leftovers.h"
#include "scratch_dir.h"
#include "zorb_scancache.h"

namespace fs = std::filesystem;
using WoxaPluginAm::CAmGlobalConfig;
using WoxaPluginAm::CAmVmConfig;

namespace {

// Lets a unique_ptr hand a converted global record back to zorb_event_free_global_config, so an
// ASSERT that returns early still frees the record.
struct GlobalDeleter {
  void operator()(zorb_global_config* g) const { zorb_event_free_global_config(g); }
};
// Does the same for machine records through zorb_event_free_vm_config.
struct VmDeleter {
  void operator()(zorb_vm_config* v) const { zorb_event_free_vm_config(v); }
};
using GlobalPtr = std::unique_ptr<zorb_global_config, GlobalDeleter>;
using VmPtr = std::unique_ptr<zorb_vm_config, VmDeleter>;

// Maps a null C string to "(null)". EXPECT_EQ can then compare record fields with std::string
// without dereferencing null, and an unset field prints readably in a failure.
std::string Text(const char* s) { return s ? s : "(null)"; }

// Each test runs with the working directory set to a fresh scratch directory, because the
// conversion writes its list files (WardlynListCDF.dat, WardlynListUDF.dat) relative to the
// working directory.
class GlobalConvertTest : public ::testing::Test {
 protected:
  // A parse failure is only a non-fatal failure that carries the parser's error text, and the
  // conversion still runs. The 1 passed on is what FieldsReachTheRecord later reads back as
  // conf_from_agent. The conversion sets changed when it replaces or removes list files.
  GlobalPtr Convert(const std::string& xml, int& changed) {
    CAmGlobalConfig config;
    wxString error;
    EXPECT_EQ(config.FromXML(xml.data(), xml.size(), &error), 0) << error.utf8_string();
    return GlobalPtr(cmd::convert_global_config(config, 1, changed));
  }
  // For cases that ignore whether list files changed.
  GlobalPtr Convert(const std::string& xml) {
    int changed = 0;
    return Convert(xml, changed);
  }
  // scratch_ is declared before cwd_, so the directory exists before the working directory moves
  // into it. Members are destroyed in reverse order, so the old working directory is restored
  // before the scratch directory goes.
  ScratchDir scratch_{"cmd_convert_"};
  ScopedCwd cwd_{scratch_.path()};
};

// Each comma ends a field. A trailing comma adds no empty last server ("a," gives one), an inner
// empty field is kept ("a,,b" gives three), and empty text gives none.
TEST_F(GlobalConvertTest, ServerListsSplitAtCommas) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}}, {"a,", {"a"}}, {"", {}}, {"a,,b", {"a", "", "b"}}, {"one", {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets a fresh record, so servers from an earlier case cannot carry over into the
    // count.
    GlobalPtr g(zorb_event_new_global_config(0));
    ASSERT_EQ(cmd::parse_nubra_servers(g.get(), c.text), 0);
    ASSERT_EQ(g->n_nubra_server, static_cast<int32_t>(c.servers.size()));
    for (size_t i = 0; i < c.servers.size(); ++i) EXPECT_EQ(Text(g->nubra_servers[i]), c.servers[i]);
    // The server array is also null-terminated: the slot at index n_nubra_server must be null, for
    // example slot 3 for "a,b,c".
    EXPECT_EQ(g->nubra_servers[c.servers.size()], nullptr);
  }
}

// One document sets nearly every attribute and checks each against its record field, including the
// values the conversion refuses or replaces. Proxy id 9 names no ProxyConfiguration,
// threadPoolMode 5 falls back to 0, and only the Driver named sellan shapes driver_reset.
TEST_F(GlobalConvertTest, FieldsReachTheRecord) {
  LogCapture log;
  GlobalPtr g = Convert(R"(<AmGlobalConfig agentHardening="true" agentHardenPassword="hp" woxmGUID="wg" )"
                        R"(databaseKey="dk" agentVersion="1.2.3.4" hostId="7" tenantName="tn" cpuUsage="L" )"
                        R"(woxmProxyIDForGlobal="2" plevoServer="ps" plevoProxyIDForGlobal="9" )"
                        R"(yeltInvUrl="inv" yeltServerKey="sk" threadPoolMode="5" eventSourceMode="2" )"
                        R"(enableWildcardExclusion="true" filterDriverVer="fd">)"
                        R"(<NubraSetting swiftorEnabled="true" swiftorServers="s1,s2" swiftorProxyIDForGlobal="1" )"
                        R"(useGlobalScanServer="true" globalScanServer="gs"/>)"
                        R"(<QuarantineSetting maxQuarantinedSpaceMB="11" enableAutoPurgeQuarantinedFolder="true"/>)"
                        R"(<ScanLimitationSetting maxFileScanSize="12" multiThreadScan="true" multiThreadScanCount="3"/>)"
                        R"(<ScanOptionSetting skipFileSystemTypeListForRTScan="nfs"/>)"
                        R"(<TolviXSetting scanEnabled="true" fetchPatternWithNewAuid="true"/>)"
                        R"(<ProxyConfigurations><ProxyConfiguration id="1" address="p1" port="81" userName="u" psw="pw"/>)"
                        R"(<ProxyConfiguration id="2" address="p2" port="82" proxyType="2"/></ProxyConfigurations>)"
                        R"(<ScanCacheSettings maxConcurrentScans="4"/>)"
                        R"(<Features><Feature name="AM" state="1"/><Feature name="IM" state="0"/>)"
                        R"(<Feature name="SENSOR" state="1"/><Feature name="XYZ" state="1"/></Features>)"
                        R"(<FastTrackSetting status="on" durationSecond="5000000000"/>)"
                        R"(<BSODLoopPreventionSetting enabled="true" resetTimestamp="t1"><Drivers>)"
                        R"(<Driver name="other" threshold="1"/><Driver name="sellan" enabled="true" threshold="3"/>)"
                        R"(</Drivers></BSODLoopPreventionSetting></AmGlobalConfig>)");
  // ASSERT stops here, before any field of a null record is read.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->conf_from_agent, 1);
  EXPECT_EQ(g->agent_hardening, 1u);
  EXPECT_EQ(Text(g->agent_harden_password), "hp");
  EXPECT_EQ(Text(g->database_key), "dk");
  EXPECT_EQ(Text(g->agent_version), "1.2.3.4");
  EXPECT_EQ(g->host_id, 7);
  EXPECT_EQ(g->agentGUID, nullptr);  // absent texts stay unset
  EXPECT_EQ(g->nubra_enable, 1u);
  EXPECT_EQ(Text(g->nubra_global_server), "gs");
  ASSERT_EQ(g->n_nubra_server, 2);
  EXPECT_EQ(Text(g->nubra_servers[1]), "s2");
  // The proxy_* fields come from ProxyConfiguration id 1, which swiftorProxyIDForGlobal="1" names.
  // It has a userName, so authentication is on.
  EXPECT_EQ(g->proxy_enable, 1);
  EXPECT_EQ(Text(g->proxy_addr), "p1");
  EXPECT_EQ(g->proxy_port, 81u);
  EXPECT_EQ(g->proxy_auth_enable, 1);
  EXPECT_EQ(Text(g->proxy_auth_pass), "pw");
  // woxm_proxy comes from id 2, named by woxmProxyIDForGlobal="2". It carries proxyType 2 and has
  // no userName, so authentication stays off.
  EXPECT_EQ(g->woxm_proxy.enabled, 1);
  EXPECT_EQ(g->woxm_proxy.proxy_type, 2);
  EXPECT_EQ(g->woxm_proxy.auth_enabled, 0);
  EXPECT_EQ(Text(g->woxm_proxy.host), "p2");
  EXPECT_EQ(g->plevo_proxy.enabled, 0);  // id 9 names no proxy
  EXPECT_TRUE(log.Contains("ERROR convert_global_config() invalid proxy setting"));
  EXPECT_EQ(Text(g->plevo_server), "ps");
  EXPECT_EQ(g->max_quarantined_space_mb, 11u);
  EXPECT_EQ(g->auto_purge_quarantine, 1u);
  EXPECT_EQ(g->max_file_scan_size_mb, 12u);
  EXPECT_EQ(g->multiThreadScan, 1);
  EXPECT_EQ(g->multiThreadScanCount, 3u);
  EXPECT_EQ(g->max_concurrent_scans, 4u);
  EXPECT_EQ(g->scan_enabled, 1u);
  EXPECT_EQ(g->fetch_pattern_with_new_auid, 1u);
  // Four features are listed and three have state 1, yet the mask holds exactly these two bits.
  EXPECT_EQ(g->feature_mask, 0x4000 | 0x0020);
  EXPECT_EQ(g->thread_pool_mode, 0);  // 5 is not a mode
  EXPECT_EQ(g->event_source_mode, 2);
  // The cloud texts land at fixed indexes: yeltInvUrl at 2 and yeltServerKey at 7. Slot 0 is not
  // set by anything in the document and stays null.
  EXPECT_EQ(Text(g->cloud_backend[2]), "inv");
  EXPECT_EQ(Text(g->cloud_backend[7]), "sk");
  EXPECT_EQ(g->cloud_backend[0], nullptr);
  EXPECT_EQ(Text(g->fast_track_status), "on");
  // 5000000000 is above the 32-bit range, so the duration must come through as a 64-bit value.
  EXPECT_EQ(g->fast_track_duration, 5000000000LL);
  EXPECT_EQ(Text(g->skip_fs_types_rtscan), "nfs");
  EXPECT_EQ(Text(g->cpu_usage_text), "L");
  EXPECT_EQ(g->cpu_level, 2);
  // CpuLabel() is state held by the module, not a record field. It reports the cpuUsage label of
  // the most recent conversion.
  EXPECT_EQ(cmd::CpuLabel(), "L");
  EXPECT_EQ(g->wildcard_exclusion, 1u);
  EXPECT_EQ(Text(g->filter_driver_version), "fd");
  EXPECT_EQ(g->loop_prevention_enabled, 1u);
  EXPECT_EQ(Text(g->reset_time_stamp), "t1");
  ASSERT_NE(g->driver_reset, nullptr);
  EXPECT_EQ(g->driver_reset->enabled, 1);
  EXPECT_EQ(g->driver_reset->threshold, 3);
  // No attribute gives 1200. The conversion fills it in by itself.
  EXPECT_EQ(g->driver_reset->auto_reset_seconds, 1200);

  // get_active_features is checked apart from the mask. It returns the names whose state is 1, in
  // document order, and here that includes SAP.
  CAmGlobalConfig config;
  ASSERT_EQ(config.FromXML(wxString(R"(<AmGlobalConfig><Features><Feature name="AM" state="1"/>)"
                                    R"(<Feature name="IM" state="0"/><Feature name="SAP" state="1"/></Features>)"
                                    R"(</AmGlobalConfig>)")),
            0);
  std::vector<std::string> active;
  EXPECT_TRUE(cmd::get_active_features(config.features, active));
  EXPECT_EQ(active, (std::vector<std::string>{"AM", "SAP"}));
}

// With no cpuUsage attribute the label is "UL" at level 1. "EL" gives level 3 and "H" gives level
// 1. The empty swiftorServers setting keeps the conversion from being refused, as it is in the
// next test.
TEST_F(GlobalConvertTest, CpuLabelDefaultsAndLevels) {
  struct Case {
    const char* attribute;
    const char* label;
    int level;
  } cases[] = {{"", "UL", 1}, {R"( cpuUsage="EL")", "EL", 3}, {R"( cpuUsage="H")", "H", 1}};
  for (const Case& c : cases) {
    GlobalPtr g = Convert(std::string("<AmGlobalConfig") + c.attribute + R"(><NubraSetting swiftorServers=""/></AmGlobalConfig>)");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->cpu_level, c.level) << c.label;
    EXPECT_EQ(cmd::CpuLabel(), c.label);
  }
}

// Without any NubraSetting the conversion returns null and logs the reason. A NubraSetting with
// useGlobalScanServer="true" but no servers is accepted with a server count of 0.
TEST_F(GlobalConvertTest, WithoutServersOnlyTheGlobalServerWillDo) {
  LogCapture log;
  EXPECT_EQ(Convert("<AmGlobalConfig/>"), nullptr);
  EXPECT_TRUE(log.Contains("invalid global_config: no swiftor servers"));
  GlobalPtr g = Convert(R"(<AmGlobalConfig><NubraSetting useGlobalScanServer="true"/></AmGlobalConfig>)");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->n_nubra_server, 0);
  EXPECT_EQ(g->nubra_global_server, nullptr);  // empty server text: nothing to copy
}

// The request-thread time-out: the module argument wins, then a channel
// time-out of at least 1, else 600.
TEST_F(GlobalConvertTest, RequestThreadTimeOut) {
  // Trace: custom 0 with channel "-4" gives 600; custom 0 with "5" gives 5; custom 9 with "5"
  // gives 9, because the module argument wins.
  struct Case {
    uint32_t custom;
    const char* channel;
    int32_t expected;
  } cases[] = {{0, "", 600}, {0, R"( timeoutWoxamCommandChannel="0")", 600},
               {0, R"( timeoutWoxamCommandChannel="-4")", 600}, {0, R"( timeoutWoxamCommandChannel="5")", 5},
               {9, R"( timeoutWoxamCommandChannel="5")", 9}, {9, "", 9}};
  for (const Case& c : cases) {
    // This stands in for the module argument.
    cmd::custom_ipc_conn_timeout = c.custom;
    // Seeding 123 proves that every case rewrites the value, including the cases whose expected
    // result is 600.
    cmd::zorb_ipc_conn_timeout.store(123);
    ASSERT_NE(Convert(std::string("<AmGlobalConfig") + c.channel + R"(><NubraSetting swiftorServers=""/></AmGlobalConfig>)"),
              nullptr);
    EXPECT_EQ(cmd::zorb_ipc_conn_timeout.load(), c.expected) << c.custom << c.channel;
  }
  // Both globals are put back, so later tests start with no module argument and a time-out of 600.
  cmd::custom_ipc_conn_timeout = 0;
  cmd::zorb_ipc_conn_timeout.store(600);
}

// Wraps suspicious objects in a global document whose empty swiftorServers setting lets the
// conversion accept it.
std::string SuspiciousDocument(const std::string& objects) {
  return R"(<AmGlobalConfig><NubraSetting swiftorServers=""/><SuspiciousObjects>)" + objects +
         "</SuspiciousObjects></AmGlobalConfig>";
}

// The list files equal, byte for byte, what an independent writer of the
// documented layout produces from the same objects.
TEST_F(GlobalConvertTest, ListFilesMatchAnIndependentWriter) {
  // The first object is well formed. The second has a long rule name, a non-hex CRC, a short SHA-1
  // and an expireTime of -1. The third has an empty name, a 0x-prefixed CRC and non-hex SHA-1
  // text. The first and third have sourceType 0 and the second has 2.
  const char* objects_xml =
      R"(<SuspiciousObject ruleName="rule-one" filterCRC="1a2B3c4D" sha1="00112233445566778899AABBCCDDEEFF00112233" detectedAction="1" sourceType="0" expireTime="1700000000"/>)"
      R"(<SuspiciousObject ruleName="a rule name longer than sixteen bytes" filterCRC="zz" sha1="abc" detectedAction="3" sourceType="2" expireTime="-1"/>)"
      R"(<SuspiciousObject ruleName="" filterCRC="0xffffffff" sha1="g0g0" detectedAction="9" sourceType="0" expireTime="0"/>)";
  // The same three objects as JSON, which the reference writer reads.
  const char* objects_json =
      R"([{"ruleName":"rule-one","filterCRC":"1a2B3c4D","sha1":"00112233445566778899AABBCCDDEEFF00112233","detectedAction":1,"sourceType":0,"expireTime":1700000000},)"
      R"({"ruleName":"a rule name longer than sixteen bytes","filterCRC":"zz","sha1":"abc","detectedAction":3,"sourceType":2,"expireTime":-1},)"
      R"({"ruleName":"","filterCRC":"0xffffffff","sha1":"g0g0","detectedAction":9,"sourceType":0,"expireTime":0}])";
  int changed = 0;
  ASSERT_NE(Convert(SuspiciousDocument(objects_xml), changed), nullptr);
  // The first conversion creates the list files, so it reports a change.
  EXPECT_EQ(changed, 1);

  // Filters the JSON objects with a python3 expression and pipes the result into
  // WARDLYN_REFERENCE_SCRIPT, which writes the file at out. system() returns the pipeline's
  // status, which is that of its last command, so only the writer's failure shows.
  auto reference = [&](const char* filter, const fs::path& out) {
    std::string cmd = std::string("/usr/bin/python3 -c 'import json,sys; o=json.load(sys.stdin); json.dump([x for x in o if ") +
                      filter + "], sys.stdout)' < " + scratch_.file("objects.json").string() + " | /usr/bin/python3 " +
                      WARDLYN_REFERENCE_SCRIPT + " " + out.string();
    return system(cmd.c_str());
  };
  {
    // The stream is a temporary, so objects.json is written and closed before either shell command
    // reads it.
    std::ofstream(scratch_.file("objects.json")) << objects_json;
  }
  // The split matches the conversion's: sourceType 0 goes to the CDF file and every other
  // sourceType goes to the UDF file.
  ASSERT_EQ(reference("x[\"sourceType\"] == 0", scratch_.file("cdf.ref")), 0);
  ASSERT_EQ(reference("x[\"sourceType\"] != 0", scratch_.file("udf.ref")), 0);
  const std::string cdf = ReadFile(scratch_.file("WardlynListCDF.dat"));
  // The CDF file holds the two sourceType-0 objects: 4 bytes ahead of two 64-byte entries, 132
  // bytes in all.
  EXPECT_EQ(cdf.size(), 4u + 2 * 64);
  EXPECT_EQ(cdf, ReadFile(scratch_.file("cdf.ref")));
  EXPECT_EQ(ReadFile(scratch_.file("WardlynListUDF.dat")), ReadFile(scratch_.file("udf.ref")));
  // The write goes through a temporary file beside the list, and that file must not outlive the
  // write.
  EXPECT_FALSE(fs::exists(scratch_.file("WardlynListCDF.tmp")));

  // The same list again: nothing replaced, nothing reported.
  struct stat before;
  // The inode is taken before the second conversion. An equal inode afterwards shows the file was
  // not replaced, since a new file moved into place would bring its own inode.
  ASSERT_EQ(stat("WardlynListCDF.dat", &before), 0);
  changed = 0;
  ASSERT_NE(Convert(SuspiciousDocument(objects_xml), changed), nullptr);
  EXPECT_EQ(changed, 0);
  struct stat after;
  ASSERT_EQ(stat("WardlynListCDF.dat", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Emptied: both files go and the change is reported.
  ASSERT_NE(Convert(SuspiciousDocument(""), changed), nullptr);
  EXPECT_EQ(changed, 1);
  EXPECT_FALSE(fs::exists("WardlynListCDF.dat"));
  EXPECT_FALSE(fs::exists("WardlynListUDF.dat"));
}

// A short SHA-1 text is read only as far as it goes.
TEST(WardlynListTest, ShortSha1TextsEndWithZeros) {
  uint8_t out[20];
  // Filling with 0xEE exposes any byte the parser leaves unwritten.
  memset(out, 0xEE, sizeof(out));
  // The single hex digit fills the high nibble of byte 0, giving 0xA0, and the 19 bytes after it
  // are zeroed.
  cmd::ParseSha1Text("a", out);
  EXPECT_EQ(out[0], 0xA0);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(out[i], 0) << i;
  // Null text zeroes all 20 bytes, overwriting the result of the call before.
  cmd::ParseSha1Text(nullptr, out);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 0) << i;
}

// A lowered file size limit makes the write fail with -EFBIG partway through. The old content must
// survive, changed must stay 0, and no partial file may remain beside the list.
TEST(WardlynListTest, UnwritableListKeepsTheOldFile) {
  ScratchDir scratch("cmd_wardlyn_");
  const fs::path dat = scratch.file("list.dat");
  std::ofstream(dat) << "old";
  int changed = 0;
  // A list with one entry.
  cmd::WardlynList list(1);
  {
    FileSizeLimit limit(10);  // less than the count and one entry
    ASSERT_TRUE(limit.set());
    EXPECT_EQ(cmd::write_wardlyn_list_data(dat.c_str(), list, changed), -EFBIG);
  }
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(ReadFile(dat), "old");
  // The directory must hold list.dat and nothing else.
  for (const auto& e : fs::directory_iterator(scratch.path())) EXPECT_EQ(e.path(), dat) << "left beside the list";
}

// Every write of a list, one that changes nothing or removes the file too,
// first clears what a kill left of the list's replacement; the other files
// beside it stay.
TEST(WardlynListTest, WriteClearsWhatAKillLeftOfTheList) {
  // "new" writes a list where none was (changed 1). "same" rewrites an identical list (changed 0).
  // "emptied" writes zero entries, which removes the file (changed 1).
  struct Case {
    const char* name;
    size_t entries_before;  // 0: no file
    size_t entries;
    int changed;
  };
  for (const Case& c : {Case{"new", 0, 1, 1}, Case{"same", 1, 1, 0}, Case{"emptied", 1, 0, 1}}) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("cmd_wardlyn_");
    const fs::path dat = scratch.file("list.dat");
    int changed = 0;
    if (c.entries_before > 0) {
      // The earlier list is written before the leftovers are planted, so only the write under test
      // can clear them.
      ASSERT_EQ(cmd::write_wardlyn_list_data(dat.c_str(), cmd::WardlynList(c.entries_before), changed), 0);
    }
    // Plants leftover replacement files for list.dat and unrelated files beside it. Afterwards the
    // leftovers must be gone and the unrelated files still there.
    const PlantedLeftovers planted(scratch.path(), "list.dat");
    // Reset so that only the write under test reports a change.
    changed = 0;
    EXPECT_EQ(cmd::write_wardlyn_list_data(dat.c_str(), cmd::WardlynList(c.entries), changed), 0);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(planted.LeftoversStill(), std::vector<std::string>{});
    EXPECT_EQ(planted.BystandersGone(), std::vector<std::string>{});
  }
}

// ---- machine configuration ----

const char* kAllHours =
    "111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
    "111111111111111111111111111111111111111111111111111111111111111111111111111111111111";

// Builds a 168-character week mask of '0' and '1'. For example, Hours(5, 20) sets positions 5
// through 19 and leaves 0 to 4 and 20 to 167 as '0'.
std::string Hours(int from, int to) {  // hours [from, to) on
  std::string mask(168, '0');
  for (int h = from; h < to; ++h) mask[h] = '1';
  return mask;
}

// Runs without a scratch directory. The machine conversion only builds records here.
class VmConvertTest : public ::testing::Test {
 protected:
  // "vm-conv" becomes the record's vm_uuid. The last argument shows up as the record's origin:
  // passing 0 yields origin 0 in ScanCacheRegistrationsShareEqualSettings.
  VmPtr Convert(const std::string& xml) {
    CAmVmConfig config;
    wxString error;
    EXPECT_EQ(config.FromXML(xml.data(), xml.size(), &error), 0) << error.utf8_string();
    return VmPtr(cmd::convert_vm_config("vm-conv", config, 1));
  }
  // One configuration (id 1) used for on-demand scans.
  VmPtr One(const std::string& am_attributes, const std::string& extra = "") {
    return Convert(R"(<AmSecurityConfig><AntiMalwares><AntiMalware id="1" )" + am_attributes +
                   R"(/></AntiMalwares><AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId="1" )"
                   R"(antiMalwareType="1"/></AntiMalwareAssignments>)" + extra + "</AmSecurityConfig>");
  }
};

// scanCompressedNumberOfFiles 0 becomes 10, and scanCompressedSmaller 3 becomes 3 × 1048576 bytes.
// Out-of-range detectionLevel 5 and brenxDetectionLevel 9 bring every Brenx level to 2 and log
// both messages. cpuLimit 0 becomes 50. The single ruleExclusion text is copied to both the Brenx
// and the bm fields.
TEST_F(VmConvertTest, ScanOptionsAndLevels) {
  LogCapture log;
  VmPtr v = One(R"(scanCompressedNumberOfFiles="0" scanCompressed="true" scanCompressedSmaller="3" )"
                R"(detectionLevel="5" preventionLevel="3" cpuUsage="2" cpuLimit="0" filesToScan="3" scanFileExtList="4" )"
                R"(enableBrenxDetection="true" brenxDetectionLevel="9" sellanEnabled="true" bmDetectionLevel="3" bmPreventionLevel="3")",
                R"(<ScanFileExtLists><ScanFileExtList id="4" items="exe;dll"/></ScanFileExtLists>)"
                R"(<BrenxRuleSetting ruleExclusionEnabled="true" ruleExclusion="r1"/>)"
                R"(<FileHashSetting fileHashCalculationEnabled="true" fileHashTypeSHA1Enabled="true" maxFileHashFileSizeMB="8"/>)");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->am_config_count, 1);
  const zorb_am_config* c = v->am_configs[0];
  EXPECT_EQ(c->config_id, 1);
  EXPECT_EQ(c->extract_file_count, 10);
  EXPECT_EQ(c->extract_file_size, 3 * 1048576);
  EXPECT_TRUE(c->flags & SFLAG_EXTRACT_ARCHIVE);
  EXPECT_TRUE(c->flags & SFLAG_PROCESS_ALL_FILE);
  // With a positive archive count, neither bit of 0x20001 is set. Compare the -5 case below, where
  // both are.
  EXPECT_FALSE(c->flags & 0x20001u);
  EXPECT_EQ(Text(c->extlist_Process), "exe;dll");
  EXPECT_EQ(c->cfg_brenx_detection_level, 2);
  EXPECT_EQ(c->cfg_brenx_prevention_level, 2);
  EXPECT_EQ(c->cfg_brenx_aggressive_level, 2);
  EXPECT_TRUE(log.Contains("GetDetectionLevel out of valid range, set to default 2"));
  EXPECT_TRUE(log.Contains("GetBRENXDetectionLevel out of valid range, set to default 2"));
  EXPECT_EQ(c->cpu_usage_level, 2);
  EXPECT_EQ(c->cpu_limit, 50);
  EXPECT_EQ(c->cfg_brenx_rule_exclusion_enabled, 1);
  EXPECT_EQ(Text(c->cfg_brenx_rule_exclusion), "r1");
  EXPECT_EQ(Text(c->bm_rule_exclusion), "r1");
  // bm_block is raw bytes in the record. Copying it into an am_bm_block with memcpy reads the
  // fields without alignment or aliasing trouble.
  cmd::am_bm_block bm;
  memcpy(&bm, c->bm_block, sizeof(bm));
  // The two flag bits come from FileHashSetting, where calculation and SHA-1 are enabled.
  EXPECT_EQ(bm.file_hash_flags, 0x80 | 0x20);
  EXPECT_EQ(bm.max_file_hash_mb, 8);
  EXPECT_EQ(bm.enabled, 1);
  EXPECT_EQ(bm.action_valid, 0);  // action 0 maps to no engine action
  EXPECT_EQ(c->bm_detection_level, 3);
  EXPECT_EQ(c->bm_prevention_level, 3);  // not below the detection level

  // A negative archive count becomes 0 and sets both bits of 0x20001. filesToScan 0 clears
  // SFLAG_PROCESS_ALL_FILE.
  v = One(R"(scanCompressedNumberOfFiles="-5" filesToScan="0")");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->am_configs[0]->extract_file_count, 0);
  EXPECT_EQ(v->am_configs[0]->flags & 0x20001u, 0x20001u);
  EXPECT_FALSE(v->am_configs[0]->flags & SFLAG_PROCESS_ALL_FILE);
}

// scanAction 2 selects the per-class custom actions, with active_action_enable 0. The second
// document's scanAction 1 turns on the active action instead.
TEST_F(VmConvertTest, CustomActions) {
  VmPtr v = One(R"(scanAction="2" scanCustomAction1="3" scanCustomAction2="1" scanCustomActionForVirus="4" )"
                R"(scanCustomActionForTrojan="1" scanCustomActionForOtherThreat="2" scanCustomActionForGeneric="7" )"
                R"(scanCustomActionForBrenxLevel1="4" scanCustomActionForBrenxLevel2="1" scanCustomActionForTolvixPattern="5" )"
                R"(scanCustomActionForSpyware="5" scanCustomActionForPacker="3" unScannableFileAction="1")");
  ASSERT_NE(v, nullptr);
  const zorb_am_config* c = v->am_configs[0];
  // Whole rows, one distinct action per class, so no class can take
  // another's action or lose its own unseen: other threat (rows 0 and 7)
  // delete, trojan pass, virus (rows 2 and 3) clean then quarantine,
  // spyware deny, packer quarantine, generic pass, rows 8-15 none, the
  // pattern row 16 deny.
  const std::vector<int> first(c->type_actions_1st, c->type_actions_1st + sizeof c->type_actions_1st);
  // sizeof gives the whole array's length, so each row of 17 one-byte entries is compared in full.
  const std::vector<int> second(c->type_actions_2nd, c->type_actions_2nd + sizeof c->type_actions_2nd);
  EXPECT_EQ(first, (std::vector<int>{4, 25, 3, 3, 0, 2, 25, 4, 255, 255, 255, 255, 255, 255, 255, 255, 0}));
  EXPECT_EQ(second,
            (std::vector<int>{255, 255, 2, 2, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(c->active_action_enable, 0);
  EXPECT_EQ(c->action_1st, 2);
  EXPECT_EQ(c->action_2nd, 255);  // no second action after a final first one
  EXPECT_EQ(c->type_actions_1st[2], 3);
  EXPECT_EQ(c->type_actions_2nd[2], 2);  // 3 is followed by 2
  EXPECT_EQ(c->type_actions_1st[1], 25);
  EXPECT_EQ(c->type_actions_2nd[1], 255);
  EXPECT_EQ(c->type_actions_1st[0], 4);
  EXPECT_EQ(c->type_actions_1st[7], 4);
  EXPECT_EQ(c->type_actions_2nd[0], 255);
  EXPECT_EQ(c->type_actions_1st[6], 25);  // generic: no engine action becomes 25
  EXPECT_EQ(c->type_actions_1st[16], 0);
  EXPECT_EQ(c->type_actions_2nd[16], 255);
  EXPECT_EQ(c->action_brenx_aggressive_level[0], 3);
  EXPECT_EQ(c->action_further_level[0], 2);
  EXPECT_EQ(c->action_brenx_aggressive_level[1], 25);
  EXPECT_EQ(c->action_other, 25);
  // The generic row in the table holds 25, while the separate action_generic field stays 255.
  EXPECT_EQ(c->action_generic, 255);

  // Only the generic custom action is set here. Every other row keeps the record's default.
  v = One(R"(scanAction="1" scanCustomActionForGeneric="2")");
  ASSERT_NE(v, nullptr);
  c = v->am_configs[0];
  EXPECT_EQ(c->active_action_enable, 1);
  EXPECT_EQ(c->action_1st, 25);
  EXPECT_EQ(c->type_actions_1st[6], 4);
  EXPECT_EQ(c->type_actions_2nd[6], 255);
  EXPECT_EQ(c->type_actions_1st[5], 25);  // record default
  // The first aggressive level is 2 and the other three are 25.
  const uint8_t levels[4] = {2, 25, 25, 25};
  EXPECT_EQ(memcmp(c->action_brenx_aggressive_level, levels, 4), 0);
  EXPECT_EQ(c->action_further_level[3], 255);
}

// Schedule 10 covers hours 0 to 9, schedule 11 covers hours 5 to 19, and schedule 12 covers the
// whole week. Configurations get ids 100 to 100+configs-1, so the default of 3 gives 100, 101 and
// 102.
std::string RealTimeDocument(const std::string& assignments, int configs = 3) {
  std::string xml = R"(<AmSecurityConfig><Schedules><Schedule id="10" hourOfWeek=")" + Hours(0, 10) +
                    R"("/><Schedule id="11" hourOfWeek=")" + Hours(5, 20) + R"("/><Schedule id="12" hourOfWeek=")" +
                    kAllHours + R"("/></Schedules><AntiMalwares>)";
  for (int i = 0; i < configs; ++i) xml += "<AntiMalware id=\"" + std::to_string(100 + i) + "\"/>";
  return xml + "</AntiMalwares><AntiMalwareAssignments>" + assignments + "</AntiMalwareAssignments></AmSecurityConfig>";
}

// Builds a real-time assignment (type 0) with a priority and a schedule id.
std::string RealTime(int config_id, int priority, int schedule) {
  return "<AntiMalwareAssignment antiMalwareType=\"0\" antiMalwareId=\"" + std::to_string(config_id) +
         "\" antiMalwareRealTimePriority=\"" + std::to_string(priority) + "\" antiMalwareRealTimeScheduleId=\"" +
         std::to_string(schedule) + "\"/>";
}

// Overlapping real-time hours go to the lower priority number whatever the
// order; equal priorities leave them to the first assignment. Configurations
// no slot names are dropped and the slots renumbered.
TEST_F(VmConvertTest, RealTimeHoursAndCompaction) {
  // Trace: config 100 at priority 3 covers hours 0 to 9, and config 102 at priority 1 covers 5 to
  // 19. Hours 0 to 4 take slot 0 (config 100), hours 5 to 19 take slot 1 (config 102), and hours
  // from 20 on take 255. Config 101 is unused and dropped, which moves 102 into slot 1.
  for (bool swapped : {false, true}) {
    std::string a = RealTime(100, 3, 10), b = RealTime(102, 1, 11);
    VmPtr v = Convert(RealTimeDocument(swapped ? b + a : a + b));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->am_config_count, 2);  // 101 is used by nothing
    EXPECT_EQ(v->am_configs[0]->config_id, 100);
    EXPECT_EQ(v->am_configs[1]->config_id, 102);
    EXPECT_EQ(v->assignment.rts_idx[0], 0);
    EXPECT_EQ(v->assignment.rts_idx[5], 1);   // both cover it; priority 1 wins
    EXPECT_EQ(v->assignment.rts_idx[19], 1);
    EXPECT_EQ(v->assignment.rts_idx[20], 255);
    // No type 1 or type 2 assignment is present, so neither the ms_idx nor the ss_idx slot is set.
    EXPECT_EQ(v->assignment.ss_idx, 255);
    EXPECT_EQ(v->assignment.ms_idx, 255);
  }
  // Config 101 covers hours 0 to 9 and config 102 covers 5 to 19, both at priority 2. Hours 5 to 9
  // stay with the first, 101 in slot 0. The type 2 assignment names 102, so ss_idx is 1. Config
  // 100 is unused and dropped.
  VmPtr v = Convert(RealTimeDocument(RealTime(101, 2, 10) + RealTime(102, 2, 11) +
                                     R"(<AntiMalwareAssignment antiMalwareType="2" antiMalwareId="102"/>)"));
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->am_config_count, 2);
  EXPECT_EQ(v->assignment.rts_idx[5], 0);  // equal priority: the first keeps it
  EXPECT_EQ(v->assignment.rts_idx[12], 1);
  EXPECT_EQ(v->assignment.ss_idx, 1);
}

// Slots above 127 name configurations too: only 255 means none.
TEST_F(VmConvertTest, HighSlotNumbersSurviveCompaction) {
  // With 220 configurations, id 300 is configuration index 200 before compaction. It covers every
  // hour through schedule 12, and a type 1 assignment names 105. After compaction, 105 (the lower
  // index) is slot 0 and 300 is slot 1.
  VmPtr v = Convert(RealTimeDocument(RealTime(100 + 200, 1, 12) +
                                         R"(<AntiMalwareAssignment antiMalwareType="1" antiMalwareId="105"/>)",
                                     220));
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->am_config_count, 2);
  EXPECT_EQ(v->am_configs[0]->config_id, 105);
  EXPECT_EQ(v->am_configs[1]->config_id, 300);
  EXPECT_EQ(v->assignment.ms_idx, 0);
  for (int h = 0; h < 168; ++h) ASSERT_EQ(v->assignment.rts_idx[h], 1) << h;
}

// Schedule 99 does not exist, so the hour lookup fails and the whole conversion returns null. Id 7
// is not among the three configurations, so its index is -1 and the conversion fails again.
TEST_F(VmConvertTest, BrokenAssignmentsFailTheConversion) {
  LogCapture log;
  EXPECT_EQ(Convert(RealTimeDocument(RealTime(100, 1, 99))), nullptr);
  EXPECT_TRUE(log.Contains("get_hour_of_week() failed"));
  EXPECT_EQ(Convert(RealTimeDocument(R"(<AntiMalwareAssignment antiMalwareType="1" antiMalwareId="7"/>)")), nullptr);
  EXPECT_TRUE(log.Contains("Get object index failed: GetAntiMalwareId=7, ix=-1, count=3"));
}

// Configurations 1 and 2 differ in name and scanAction but both have scanOle true, and they
// normalise equal. Configuration 3 has scanOle false and normalises differently.
TEST_F(VmConvertTest, ScanCacheRegistrationsShareEqualSettings) {
  CAmVmConfig config;
  const std::string xml =
      R"(<AmSecurityConfig tenantId="42"><AntiMalwares><AntiMalware id="1" name="a" scanAction="2" scanOle="true"/>)"
      R"(<AntiMalware id="2" name="b" scanAction="1" scanOle="true"/><AntiMalware id="3" scanOle="false"/></AntiMalwares>)"
      R"(<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>)"
      R"(<AntiMalwareAssignment antiMalwareType="2" antiMalwareId="2"/></AntiMalwareAssignments>)"
      R"(<ScanCachePolicys><ScanCachePolicy id="6" expiryTimeSecs="60" includes="*.exe"/></ScanCachePolicys>)"
      R"(<ScanCachePolicyAssignment amOnDemand="6" amScheduled="6" im="6"/></AmSecurityConfig>)";
  ASSERT_EQ(config.FromXML(xml.data(), xml.size()), 0);
  const auto configs = config.amConfigs.ChildrenAs<WoxaPluginAm::CAmConfig>();
  EXPECT_EQ(cmd::normalise_am_config(*configs[0]), cmd::normalise_am_config(*configs[1]));
  EXPECT_NE(cmd::normalise_am_config(*configs[0]), cmd::normalise_am_config(*configs[2]));

  // Converting registers scan-cache settings for the machine by assignment type. Each
  // scancache_vm_cfg_get below is paired with a scancache_vm_cfg_put.
  VmPtr v(cmd::convert_vm_config("vm-cache", config, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->origin, 0);
  for (int type : {0, 1, 3}) {
    scancache_vmconfig_s* c = scancache_vm_cfg_get("vm-cache", type);
    ASSERT_NE(c, nullptr) << type;
    EXPECT_EQ(c->policy_id, 6u);
    EXPECT_EQ(c->tenant_id, 42u);
    scancache_vm_cfg_put(c);
  }
  scancache_vmconfig_s* on_demand = scancache_vm_cfg_get("vm-cache", 0);
  scancache_vmconfig_s* scheduled = scancache_vm_cfg_get("vm-cache", 1);
  ASSERT_TRUE(on_demand && scheduled);
  // The on-demand and scheduled configurations normalise equal, so their 32-byte digests match.
  EXPECT_EQ(memcmp(on_demand->digest, scheduled->digest, 32), 0);
  scancache_vm_cfg_put(on_demand);
  scancache_vm_cfg_put(scheduled);
  // The policy is registered under the tenant and policy ids: tenant 42, policy 6.
  scancache_policy_s* policy = scancache_policy_get(42, 6);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->expiry, 60u);
  scancache_policy_put(policy);
}

// With no AntiMalwares there are zero configurations, but the machine-wide settings still convert.
// filtering_rules_override comes out as empty text rather than null, and an absent kernel
// exclusion for files stays null.
TEST_F(VmConvertTest, SensorAndKernelSettings) {
  VmPtr v = Convert(R"(<AmSecurityConfig xdrWaveFieldsEnabledLevel="3" processChainInfoSizeThresholdInKb="64">)"
                    R"(<KernelExclusionHiddenSetting kenelExcludeFolder="/a" excludeProcessAll="p"/>)"
                    R"(<SensorDataSetting sensorIndicatorEnabled="true" activityDataFormat="2" qzUdsoEnabled="true" )"
                    R"(fileChmodEventEnabled="true"/></AmSecurityConfig>)");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->am_config_count, 0);
  EXPECT_EQ(std::string(v->vm_uuid), "vm-conv");
  EXPECT_EQ(v->sensor.indicator_enabled, 1);
  EXPECT_EQ(v->sensor.activity_data_format, 2);
  EXPECT_EQ(Text(v->sensor.filtering_rules_override), "");
  EXPECT_EQ(v->udso_enabled, 1);
  EXPECT_EQ(v->file_chmod_event, 1);
  EXPECT_EQ(Text(v->kernel_exclude_folder), "/a");
  EXPECT_EQ(v->kernel_exclude_file, nullptr);
  EXPECT_EQ(Text(v->kernel_exclude_process_all), "p");
  EXPECT_EQ(v->xdr_wave_level, 3);
  EXPECT_EQ(v->process_chain_size_threshold_kb, 64);
}

}  // namespace
