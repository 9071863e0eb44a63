// Tables of the scan path's pure decisions: the dispatch verdict, the hash
// settings, the extension against the data type and the top-N cache.
#include <gtest/gtest.h>

#include <cstring>

#include "scanctrl_datatype.h"
#include "scanctrl_scan.h"
#include "scanctrl_topn.h"
#include "zorb_ctx.h"

namespace {

struct VerdictCase {
  const char* name;
  int32_t virus_found;
  uint8_t act_1st, act_2nd;
  int32_t act_1st_error;
  uint16_t file_event;
  int verdict;
  bool report;
};

// Gives gtest a printer for the row type, so a failing parameterized case shows the row's name
// instead of a byte dump of the struct.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTable : public ::testing::TestWithParam<VerdictCase> {};

// Each row fills in a fresh result's fields, runs the dispatch decision once, and checks the
// verdict written through the pointer and whether the result's report flag ended up non-zero.
TEST_P(VerdictTable, VerdictAndReport) {
  const VerdictCase& c = GetParam();
  zorb_scan_result* r = zorb_event_new_scan_result();
  V(r).virus_found = c.virus_found;
  V(r).act_1st = c.act_1st;
  V(r).act_2nd = c.act_2nd;
  V(r).act_1st_error_code = c.act_1st_error;
  V(r).file_event = c.file_event;
  // Seeded with 1 before the call, so the expected verdict is whatever the function leaves in this
  // out-parameter.
  int verdict = 1;
  scanctrl_determine_send_dispatch_result(r, &verdict);
  EXPECT_EQ(verdict, c.verdict);
  EXPECT_EQ(V(r).report != 0, c.report);
  zorb_event_free_scan_result(r);
}

// The lambda names each generated test after its row, so row names must stay unique and be valid
// gtest names, made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Rows, VerdictTable,
    ::testing::Values(VerdictCase{"Denied", 2, 0, 25, 0, 0, 3, true},
                      VerdictCase{"QuarantineFailedThenPass", 2, 2, 25, -95, 0, 1, true},
                      VerdictCase{"QuarantineFailedThenDeny", 2, 2, 0, -95, 0, 3, true},
                      VerdictCase{"Cleaned", 2, 3, 2, 0, 0, 1, true},
                      VerdictCase{"CleanFailedThenQuarantine", 2, 3, 2, -81, 0, 3, true},
                      VerdictCase{"CleanFailedThenPass", 2, 3, 25, -81, 0, 1, true},
                      VerdictCase{"DeleteFailedThenPass", 2, 4, 25, 1, 0, 1, true},
                      VerdictCase{"DeleteFailedThenQuarantine", 2, 4, 2, 1, 0, 3, true},
                      VerdictCase{"Passed", 2, 25, 25, 0, 0, 1, true},
                      VerdictCase{"UnscannableDenied", 4, 0, 25, 0, 0, 3, true},
                      VerdictCase{"UnscannableQuarantined", 4, 2, 25, 0, 0, 3, true},
                      VerdictCase{"UnscannablePassed", 4, 25, 25, 0, 0, 1, false},
                      // Whatever an unscannable file's action did, or tried, is told.
                      VerdictCase{"UnscannableCleaned", 4, 3, 2, 0, 0, 1, true},
                      VerdictCase{"UnscannableDeleted", 4, 4, 25, 0, 0, 1, true},
                      VerdictCase{"UnscannableDeleteFailed", 4, 4, 25, -95, 0, 1, true},
                      VerdictCase{"UnscannableNoActionSet", 4, 255, 25, 0, 0, 1, false},
                      VerdictCase{"Failed", 3, 25, 25, 0, 0, 2, false},
                      VerdictCase{"Unknown", 0, 0, 0, 0, 0, 2, false},
                      VerdictCase{"ExtensionExcluded", 5, 0, 0, 0, 0, 1, false},
                      VerdictCase{"DirectoryExcluded", 6, 0, 0, 0, 0, 1, false},
                      VerdictCase{"FileNameExcluded", 7, 0, 0, 0, 0, 1, false},
                      VerdictCase{"SkippedCloseEvent", 14, 0, 0, 0, 2, 2, false},
                      VerdictCase{"SkippedOpenEvent", 14, 0, 0, 0, 1, 1, false},
                      VerdictCase{"NotInfected", 1, 0, 0, 0, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed scan is told only when its list names detections (a file left
// unfinished by a stop, its findings untreated): its own error node stays
// silent. Either way the verdict is a failed scan's.
TEST(VerdictTable, AFailedScanTellsOnlyTheDetectionsItNames) {
  // Each row either adds no item or adds one item of the given kind. The expected verdict is 2 in
  // every row; only the report flag differs.
  const struct {
    const char* name;
    int node_kind;  // 0: no node
    bool report;
  } rows[] = {{"no node", 0, false}, {"error node", 3, false}, {"detection", 2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zorb_scan_result* r = zorb_event_new_scan_result();
    V(r).virus_found = 3;
    // Both actions are set to the same value in every row, so only the added item can change the
    // report flag.
    V(r).act_1st = V(r).act_2nd = 255;
    if (row.node_kind != 0) {
      // The call must return 0. ASSERT stops the whole test on failure, not only the current row.
      ASSERT_EQ(sctrl_scan_add_virus_info(r, nullptr, "Name", row.node_kind, 7), 0);
    }
    int verdict = 1;
    scanctrl_determine_send_dispatch_result(r, &verdict);
    EXPECT_EQ(verdict, 2);
    EXPECT_EQ(V(r).report != 0, row.report);
    zorb_event_free_scan_result(r);
  }
}

struct HashCase {
  const char* name;
  uint8_t flags;
  uint32_t mb;
  int32_t fips;
  uint32_t enabled, wanted, limit;
};

class HashSettings : public ::testing::TestWithParam<HashCase> {};

// Byte 0 of the profile block holds the flag bits. Bytes 4 to 7 hold a size in megabytes. The
// global FIPS switch is set around the call.
TEST_P(HashSettings, FromTheProfile) {
  const HashCase& c = GetParam();
  zorb_am_config* a = zorb_event_new_am_config();
  a->bm_block[0] = c.flags;
  // memcpy writes the 32-bit size in native byte order and needs no alignment at offset 4.
  memcpy(a->bm_block + 4, &c.mb, sizeof c.mb);
  zorb_scan_result* r = zorb_event_new_scan_result();
  // The global is put back right after the call, so later tests see the FIPS mode they started
  // with, whatever these expectations find.
  const int32_t saved = zorb_fips_mode_on;
  zorb_fips_mode_on = c.fips;
  SctrlHashSetConfig(a, r);
  zorb_fips_mode_on = saved;
  EXPECT_EQ(H(r).hashValueCalEnabled, c.enabled);
  EXPECT_EQ(H(r).wantedHashTypes, c.wanted);
  EXPECT_EQ(H(r).maxHashFileSizeBytes, c.limit);
  zorb_event_free_scan_result(r);
  zorb_event_free_am_config(a);
}

// 1048576 is 2^20, so the 64 row expects 67108864 bytes. Rows with 63 and 513 both expect the 128
// MB default, and rows with 64 and 512 keep their own value.
constexpr uint32_t kMB = 1048576;
INSTANTIATE_TEST_SUITE_P(Rows, HashSettings,
                         ::testing::Values(HashCase{"All", 0xf0, 64, 0, 1, 7, 64 * kMB},
                                           HashCase{"FipsDropsMd5", 0xf0, 512, 1, 1, 6, 512 * kMB},
                                           HashCase{"BelowRangeIsDefault", 0xc0, 63, 0, 1, 1, 128 * kMB},
                                           HashCase{"AboveRangeIsDefault", 0x10, 513, 0, 0, 4, 128 * kMB}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only these four fields are set. Anything else in the value keeps its default.
ZORBTopNScannedFilesValue Value(const char* file, int64_t size, int64_t open, int64_t close) {
  ZORBTopNScannedFilesValue v;
  v.file = file;
  v.size = size;
  v.openCount = open;
  v.closeCount = close;
  return v;
}

// Three adds under one key leave one row. The row's count is 3, and the open and close counts sum
// to 1+0+1=2 and 0+1+0=1. The size is 3, the last value, not the sum 6. The duration is 7, the
// last one, not the largest, 9.
TEST(TopNCache, RepeatedAddsSumCountsAndKeepTheLastDuration) {
  ZORBTopNScannedFilesCache cache(1000, 1);
  cache.AddCacheNode("/a", Value("/a", 1, 1, 0), ZORBTopNScannedFilesValue::Dump, nullptr, 5);
  cache.AddCacheNode("/a", Value("/a", 2, 0, 1), ZORBTopNScannedFilesValue::Dump, nullptr, 9);
  cache.AddCacheNode("/a", Value("/a", 3, 1, 0), ZORBTopNScannedFilesValue::Dump, nullptr, 7);
  const auto rows = cache.Rows(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 3u);
  EXPECT_EQ(rows[0].duration, 7u);
  EXPECT_EQ(rows[0].value.size, 3);
  EXPECT_EQ(rows[0].value.openCount, 2);
  EXPECT_EQ(rows[0].value.closeCount, 1);
}

// A name that is not UTF-8 leaves in the JSON report (read as UTF-8 by
// the agent) as escapes of its bytes, so the JSON stays valid.
TEST(TopNCache, NamesThatAreNotUtf8LeaveAsEscapes) {
  ZORBTopNScannedFilesCache cache(1000, 1);
  cache.AddCacheNode("/x/\xff.bin", Value("/x/\xff.bin", 1, 1, 0), ZORBTopNScannedFilesValue::Dump, nullptr, 5);
  char* json = nullptr;
  cache.GetTopNMetrics(&json, 10, false);
  ASSERT_NE(json, nullptr);
  // In the C++ source the pattern reads "item":"/x/\\377.bin". The JSON string therefore holds a
  // backslash and the octal 377 of byte 0xff, and the raw byte does not appear.
  EXPECT_NE(std::string(json).find("\"item\":\"/x/\\\\377.bin\""), std::string::npos) << json;
  free(json);
}

TEST(TopNCache, RanksByCountOrByDuration) {
  // Mode 1 ranks by how often a key was added: busy 3, mid 2, slow 1. Mode 2 ranks by duration:
  // slow 900, mid 50, busy 10. Either way mid comes second.
  for (uint32_t mode : {1u, 2u}) {
    ZORBTopNScannedFilesCache cache(1000, mode);
    cache.AddCacheNode("/slow", Value("/slow", 1, 1, 0), nullptr, nullptr, 900);
    for (int i = 0; i < 3; ++i) cache.AddCacheNode("/busy", Value("/busy", 1, 1, 0), nullptr, nullptr, 10);
    cache.AddCacheNode("/mid", Value("/mid", 1, 1, 0), nullptr, nullptr, 50);
    cache.AddCacheNode("/mid", Value("/mid", 1, 1, 0), nullptr, nullptr, 50);
    const auto rows = cache.Rows(10);
    ASSERT_EQ(rows.size(), 3u) << "three entries, three rows";
    if (mode == 1) {
      EXPECT_EQ(rows[0].value.file, "/busy");
      EXPECT_EQ(rows[1].value.file, "/mid");
    } else {
      EXPECT_EQ(rows[0].value.file, "/slow");
      EXPECT_EQ(rows[1].value.file, "/mid");
    }
    // Asking for two rows cuts the three entries down to two.
    EXPECT_EQ(cache.Rows(2).size(), 2u);
  }
}

TEST(TopNCache, DisabledModeReportsAnEmptyArray) {
  // With mode 0, an entry is still added, but the metrics come out as an empty JSON array.
  ZORBTopNScannedFilesCache cache(1000, 0);
  cache.AddCacheNode("/a", Value("/a", 1, 1, 0), nullptr, nullptr, 1);
  char* json = nullptr;
  cache.GetTopNMetrics(&json, 10, true);
  ASSERT_NE(json, nullptr);
  EXPECT_STREQ(json, "[]");
  free(json);
}

// Counts above 32 bits print whole.
TEST(TopNCache, DumpTextPrintsWideCounts) {
  std::string text;
  // 5000000000 and 4294967297 (2^32+1) both need more than 32 bits. A truncated print would show
  // the open count as 1. The text is built from the value's own file name, not from the key passed
  // first.
  ZORBTopNScannedFilesValue::Dump("/k", Value("/big", 5000000000LL, 4294967297LL, 3), text);
  EXPECT_EQ(text, "file[/big] size[5000000000] openCount[4294967297] closeCount[3]");
}

// A file's extension against the built-in data-type table: a row with its
// own extensions must list it; a row open to any ("*") mismatches when
// another type claims the extension and no row of the file's own type does.
// Entries are whole ";"-separated names: a part of one, or two of them, is
// no match.
TEST(ObjectInfo, ExtensionAgainstTheDataTypeTable) {
  // Puts the built-in table back, so rows do not depend on changes an earlier test made to it.
  ResetDataTypeTable();
  struct Case {
    int32_t type, subtype;
    const char* ext;
    uint32_t mismatch;
  } cases[] = {
      {18, 0, "txt", 0},   {18, 0, "TXT", 0},  {18, 0, "exe", 1},  {18, 0, "xyz", 0},
      {4003, 0, "zip", 0}, {4003, 0, "zipx", 0}, {4003, 0, "ip", 1}, {4003, 0, "zi", 1},
      {4003, 0, "zip;", 1}, {28, 1, "txt", 0}, {28, 1, "exe", 1}, {7, 0, "com", 0},
      {7, 0, "exe", 0},    {5, 0, "exe", 1},   {5, 0, "com", 0},   {-2, -2, "doc", 1},
      // Two entries at once are no entry.
      {4003, 0, "zip;zipx", 1}, {18, 0, "exe;com", 0}, {18, 0, ";exe", 0},
  };
  // Each row gets a fresh result, so the mismatch of one row cannot carry into the next.
  for (const Case& c : cases) {
    zorb_scan_result* r = zorb_event_new_scan_result();
    // Seeded with 9, a value no row expects, so a call that never writes the out-parameter fails
    // every row.
    uint32_t mismatch = 9;
    // Matching ignores case: "TXT" passes like "txt". The extension must equal one whole entry:
    // "zipx" is an entry for 4003, while "zi", "ip" and "zip;" are not.
    zorb_scan_result_item* node = sctrl_scan_add_object_info(r, nullptr, c.ext, c.type, c.subtype, &mismatch);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(mismatch, c.mismatch) << c.type << "/" << c.subtype << " ." << c.ext;
    // The added node keeps the same mismatch value in value2 as the one written to the
    // out-parameter.
    EXPECT_EQ(node->value2, c.mismatch);
    zorb_event_free_scan_result(r);
  }
}

}  // namespace
