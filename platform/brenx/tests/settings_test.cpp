// Settings read back as set, ranges enforced, telemetry workers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "brenx_test_util.h"
#include "scratch_dir.h"
#include "task_limit.h"

using namespace brenx_test;

namespace {

// One row per integer setting: a setter and getter pair with inclusive bounds and the default that
// VSInit is expected to apply.
struct IntSetting {
  const char* name;
  int (*set)(VSCTYPE, int);
  int (*get)(VSCTYPE, int*);
  int lo, hi, def;
};
// The BRENX_INT_SETTINGS X-macro builds this table: each ROW expands to the stringized name plus
// VSSet<name> and VSGet<name>, so a setting added to that list is tested here with no edit.
const IntSetting kSettings[] = {
#define ROW(name, lo, hi, def) {#name, VSSet##name, VSGet##name, lo, hi, def},
    BRENX_INT_SETTINGS(ROW)
#undef ROW
};

TEST(Settings, EveryIntegerSettingReadsBackAndKeepsItsRange) {
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &h), 0);
  for (const auto& s : kSettings) {
    // The sentinel catches a get that reports success without writing the value.
    int v = -12345;
    ASSERT_EQ(s.get(h, &v), 0) << s.name;
    EXPECT_EQ(v, s.def) << s.name;
    // The upper bound is expected to be accepted and read back; one below the lower bound must
    // then be refused.
    ASSERT_EQ(s.set(h, s.hi), 0) << s.name;
    ASSERT_EQ(s.get(h, &v), 0);
    EXPECT_EQ(v, s.hi) << s.name;
    EXPECT_EQ(s.set(h, s.lo - 1), VS_RC_OUT_OF_RANGE) << s.name;
    ASSERT_EQ(s.get(h, &v), 0);
    EXPECT_EQ(v, s.hi) << s.name;  // a refused value changes nothing
    // s.lo is in range, so the only reason left for refusal is the handle, which h + 999 is
    // expected not to name.
    EXPECT_EQ(s.set(h + 999, s.lo), VS_RC_BAD_HANDLE) << s.name;
  }
  VSQuit(h);
}

TEST(Settings, ConfigKeysRecordsPathsAndTables) {
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &h), 0);
  // Each of these keys must accept 1 and read it back.
  const uint32_t keys[] = {VSCFG_GREY_FLAG, VSCFG_PRODUCT_ID, VSCFG_PETRAP_SENSITIVITY, VSCFG_PTN_OPTION_FLAG,
                           VSCFG_MAILTRAP_FLAG, VSCFG_AGGRESSIVE_FLAG, VSCFG_PAGING_FLAG, VSCFG_POLICY_CATEGORY_FLAG,
                           VSCFG_WARDLYN_FLAG, VSCFG_ENABLE_MULTI_DETECTION_FLAG, VSCFG_BRENX_AGGRESSIVE_LEVEL,
                           VSCFG_AFI_EVENT_ENABLE};
  for (uint32_t k : keys) {
    int v = -1;
    ASSERT_EQ(VSSetConfig(h, k, 1), 0) << std::hex << k;
    ASSERT_EQ(VSGetConfig(h, k, &v), 0);
    EXPECT_EQ(v, 1);
  }
  // Ranges are per key: the paging flag takes 7 while the Wardlyn flag already refuses 2.
  EXPECT_EQ(VSSetConfig(h, VSCFG_PAGING_FLAG, 7), 0);
  EXPECT_EQ(VSSetConfig(h, VSCFG_WARDLYN_FLAG, 2), VS_RC_OUT_OF_RANGE);
  // An unknown key gets its own error code, distinct from an out-of-range value.
  EXPECT_EQ(VSSetConfig(h, 0x12345678, 1), VS_RC_UNKNOWN_KEY);
  // Telemetry switch lives on handle 0 only.
  EXPECT_EQ(VSSetConfig(h, VSCFG_ENGINE_TLM_CFG, 1), VS_RC_BAD_HANDLE);
  int on = -1;
  ASSERT_EQ(VSSetConfig(0, VSCFG_ENGINE_TLM_CFG, 1), 0);
  ASSERT_EQ(VSGetConfig(0, VSCFG_ENGINE_TLM_CFG, &on), 0);
  EXPECT_EQ(on, 1);
  // The switch is reset because it is process-wide on handle 0, so later tests in this process do
  // not inherit it.
  ASSERT_EQ(VSSetConfig(0, VSCFG_ENGINE_TLM_CFG, 0), 0);

  // The first field is the size: the getter must report 20 bytes that match byte for byte, and a
  // size of 24 is refused.
  VSPlatformInfo pi{20, {12, 0, 0, 0}}, back{};
  ASSERT_EQ(VSSetConfigEx(h, VSCFG_PLATFORM_INFO, &pi, 0), 0);
  // n carries the buffer capacity in and the written length out.
  uint32_t n = sizeof back;
  ASSERT_EQ(VSGetConfigEx(h, VSCFG_PLATFORM_INFO, &back, &n), 0);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(memcmp(&pi, &back, 20), 0);
  pi.size = 24;
  EXPECT_EQ(VSSetConfigEx(h, VSCFG_PLATFORM_INFO, &pi, 0), VS_RC_BAD_ARGUMENT);

  char buf[64];
  ASSERT_EQ(VSSetTempPath(h, "/tmp/x"), 0);
  ASSERT_EQ(VSGetTempPath(h, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/tmp/x");
  // A 3-byte buffer cannot hold "/tmp/x" plus its NUL terminator (7 bytes), so the getter reports
  // out of range.
  EXPECT_EQ(VSGetTempPath(h, buf, 3), VS_RC_OUT_OF_RANGE);
  ASSERT_EQ(VSSetVirusHospitalPath(h, "/var/h"), 0);
  ASSERT_EQ(VSGetVirusHospitalPath(h, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/var/h");
  ASSERT_EQ(VSAddArchProcessExtName(h, "ZIP"), 0);
  ASSERT_EQ(VSAddArchProcessExtName(h, "exe"), 0);
  ASSERT_EQ(VSGetArchProcessExtName(h, buf, sizeof buf), 0);
  // After adding "ZIP" and then "exe", the table is expected back lowercased and ';'-joined as
  // exe;zip, not in the order added.
  EXPECT_STREQ(buf, "exe;zip");
  ASSERT_EQ(VSClearArchProcessExtNameTable(h), 0);
  ASSERT_EQ(VSGetArchProcessExtName(h, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // ';' separates names in the table, so a name containing it is refused.
  EXPECT_EQ(VSAddProcessExcludeExtName(h, "a;b"), VS_RC_BAD_ARGUMENT);
  VSQuit(h);
}

// Only listed member extensions are scanned once all-files-in-archives is off.
TEST(Settings, ArchiveExtensionTablesChooseMembers) {
  ScratchDir d("zorb_brenx_set.");
  // The pattern has one rule, Eicar, built from the hex of the Eicar bytes.
  WritePattern(d.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar 0 0 - " + Hex(Eicar())});
  // Deflated: a member left out is in none of the archive's own bytes.
  MakeArchive(d.file("a.zip"), "zipd x.com=eicar y.txt=eicar");
  Recorder rec;
  Engine e(d.path(), &rec);
  // With the all-files flag off and only "com" listed, only x.com should be scanned, giving one
  // detection.
  ASSERT_EQ(VSSetProcessAllFileInArcFlag(e.h(), 0), 0);
  ASSERT_EQ(VSAddArchProcessExtName(e.h(), "com"), 0);
  ASSERT_EQ(e.ScanPath(d.file("a.zip").string(), &rec), 0);
  ASSERT_EQ(rec.Detections().size(), 1u);
  EXPECT_EQ(rec.Detections()[0].path, d.file("a.zip").string() + "/x.com");
  rec.seen.clear();
  ASSERT_EQ(VSSetProcessAllFileInArcFlag(e.h(), 1), 0);
  // With the flag back on, every member is scanned except those excluded; excluding "COM" is
  // expected to drop x.com regardless of case, leaving only y.txt.
  ASSERT_EQ(VSAddArchProcessExcludeExtName(e.h(), "COM"), 0);
  ASSERT_EQ(e.ScanPath(d.file("a.zip").string(), &rec), 0);
  ASSERT_EQ(rec.Detections().size(), 1u);
  EXPECT_EQ(rec.Detections()[0].path, d.file("a.zip").string() + "/y.txt");
}

TEST(Telemetry, WorkersFoldScansIntoMetrics) {
  ScratchDir d("zorb_brenx_tlm.");
  WritePattern(d.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar 0 0 - " + Hex(Eicar())});
  WriteFile(d.file("e"), Eicar());
  // Zero workers are refused; a valid start returns the number of workers started.
  EXPECT_EQ(VSStartService(0), VS_RC_OUT_OF_RANGE);
  ASSERT_EQ(VSStartService(3), 3);
  ASSERT_EQ(VSSetConfig(0, VSCFG_ENGINE_TLM_CFG, 1), 0);
  Recorder rec;
  Engine e(d.path(), &rec);
  // Telemetry is switched on before these five scans, so the metrics should count 5 scans and 5
  // detections.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(e.ScanPath(d.file("e").string(), &rec), 0);
  char buf[6400];
  // The workers fold the queue asynchronously: wait for them.
  bool seen = false;
  // Polls for up to 3000 × 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !seen; ++i) {
    ASSERT_EQ(VSGetGenericData(0, VS_GENERIC_METRICS, buf, sizeof buf), 0);
    // The trailing comma makes the match exactly 5, not 50 or 500.
    seen = strstr(buf, "\"scans\":5,") != nullptr;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << buf;
  EXPECT_NE(strstr(buf, "\"detections\":5"), nullptr) << buf;
  ASSERT_EQ(VSGetGenericData(0, VS_GENERIC_TELEMETRY, buf, sizeof buf), 0);
  EXPECT_NE(strstr(buf, "Eicar"), nullptr) << buf;
  // Kind 3 is not a known data kind, and a 4-byte buffer is too small for the metrics text.
  EXPECT_EQ(VSGetGenericData(0, 3, buf, sizeof buf), VS_RC_BAD_ARGUMENT);
  EXPECT_EQ(VSGetGenericData(0, VS_GENERIC_METRICS, buf, 4), VS_RC_OUT_OF_RANGE);
  ASSERT_EQ(VSSetConfig(0, VSCFG_ENGINE_TLM_CFG, 0), 0);
  EXPECT_EQ(VSStopService(30), 0);
  ASSERT_EQ(VSGetGenericData(0, VS_GENERIC_METRICS, buf, sizeof buf), 0);
  // The metrics stay readable after stopping and report no workers.
  EXPECT_NE(strstr(buf, "\"workers\":0"), nullptr) << buf;
}

// A host at its task limit, with room for one worker of three: the start is
// all or none and answers an error, nothing is thrown out of the library;
// once threads can be had it works.
TEST(Telemetry, AStartWithoutThreadsFailsWholeAndLaterWorks) {
  char buf[6400];
  {
    ThisThreadAtTaskLimit limit(1);
    if (!limit.available()) GTEST_SKIP() << "no pids control group here (needs root and the pids controller)";
    // The start must fail whole: NO_MEMORY is returned and the metrics show 0 workers, not the one
    // that could have started.
    EXPECT_EQ(VSStartService(3), VS_RC_NO_MEMORY);
    limit.Leave();
    ASSERT_EQ(VSGetGenericData(0, VS_GENERIC_METRICS, buf, sizeof buf), 0);
    EXPECT_NE(strstr(buf, "\"workers\":0"), nullptr) << buf;
  }
  // Outside the limit's scope, the same call is expected to start all three workers.
  ASSERT_EQ(VSStartService(3), 3);
  ASSERT_EQ(VSGetGenericData(0, VS_GENERIC_METRICS, buf, sizeof buf), 0);
  EXPECT_NE(strstr(buf, "\"workers\":3"), nullptr) << buf;
  EXPECT_EQ(VSStopService(30), 0);
}

TEST(Version, FourWords) {
  uint32_t a, b, c, d;
  ASSERT_EQ(VSGetVersion(&a, &b, &c, &d), 0);
  EXPECT_EQ(a, static_cast<uint32_t>(BRENX_VERSION_MAJOR));
  EXPECT_EQ(b, static_cast<uint32_t>(BRENX_VERSION_MINOR));
  EXPECT_EQ(d, static_cast<uint32_t>(BRENX_VERSION_BUILD));
}

}  // namespace
