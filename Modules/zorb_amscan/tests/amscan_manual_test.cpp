/*
 * Checks how the manual-scan helpers rewrite an action configuration and how a scan result becomes
 * a sync response. Each test starts from a freshly allocated configuration held in a Config
 * handle, whose deleter passes it to zorb_event_free_am_config when the test ends, even after a
 * failed ASSERT. The setters are called on it and single fields are read back, so each expectation
 * pins one table entry. The last test builds a scan result by hand, links its detection list, and
 * reads back the converted counts and infected entry.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "amscan_core.h"
#include "amscan_manual.h"

namespace {

// Lets std::unique_ptr free a configuration with the event library's own free function instead of
// delete.
struct ConfigDeleter {
  void operator()(zorb_am_config* c) const { zorb_event_free_am_config(c); }
};
using Config = std::unique_ptr<zorb_am_config, ConfigDeleter>;

Config NewConfig() { return Config(zorb_event_new_am_config()); }

TEST(AmscanManualTest, BypassForLargeFilesKeepsEightRowsAndDeniesTheRest) {
  Config c = NewConfig();
  SetODSActionForLargeFile(c.get(), 25);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c->type_actions_1st[i], 25) << i;
  for (int i = 8; i < 17; ++i) EXPECT_EQ(c->type_actions_1st[i], 0) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c->action_brenx_aggressive_level[i], 25);
  EXPECT_EQ(c->action_1st, 25);
  EXPECT_EQ(c->action_2nd, 255);
  EXPECT_EQ(c->active_action_enable, 0);
}

// Setting 3 writes a second action into type row 0 and setting 4 afterwards puts it back to 255,
// so the second action is derived anew on each call rather than kept from the last one.
TEST(AmscanManualTest, SecondActionFollowsTheFirst) {
  Config c = NewConfig();
  ASSERT_EQ(SetScanSyncCustomAction(c.get(), 3), 0);
  EXPECT_EQ(c->type_actions_1st[0], 3);
  EXPECT_EQ(c->type_actions_2nd[0], 2) << "clean falls back to quarantine";
  EXPECT_EQ(c->type_actions_2nd[8], 255);
  EXPECT_EQ(c->action_further_level[3], 2);
  ASSERT_EQ(SetScanSyncCustomAction(c.get(), 4), 0);
  EXPECT_EQ(c->type_actions_2nd[0], 255);
  // A null configuration is refused with -2.
  EXPECT_EQ(SetScanSyncCustomAction(nullptr, 4), -2);
}

// A custom action of 255 returns 0 yet must leave the structure unchanged; the copy taken first is
// the reference.
TEST(AmscanManualTest, UndefinedCustomActionChangesNothing) {
  Config c = NewConfig();
  Config before(zorb_am_config_copy(c.get()));
  ASSERT_EQ(SetScanSyncCustomAction(c.get(), 255), 0);
  EXPECT_TRUE(zorb_am_config_t_equal(c.get(), before.get()));
  // The 17 per-type first actions are also compared byte by byte, apart from the equality
  // function.
  EXPECT_EQ(memcmp(c->type_actions_1st, before->type_actions_1st, 17), 0);
}

// Each field is seeded to show one rule of the 255 call: a field already at 25 keeps it, every
// other seeded action becomes 0, and action_other alone turns from 255 into 25.
TEST(AmscanManualTest, PolicyAndAdjustment) {
  Config c = NewConfig();
  c->active_action_enable = 0;
  c->action_1st = 3;
  c->type_actions_1st[2] = 2;
  c->type_actions_1st[3] = 25;
  c->type_actions_1st[4] = 255;
  c->action_other = 255;
  c->action_generic = 4;
  c->overwrite_cdf_act = 3;
  c->overwrite_udf_act = 25;
  SetODSActionForLargeFile(c.get(), 255);
  EXPECT_EQ(c->action_1st, 0);
  EXPECT_EQ(c->type_actions_1st[2], 0);
  EXPECT_EQ(c->type_actions_2nd[2], 255);
  EXPECT_EQ(c->type_actions_1st[3], 25);
  EXPECT_EQ(c->type_actions_1st[4], 0);
  EXPECT_EQ(c->action_other, 25) << "undefined becomes bypass, not deny";
  EXPECT_EQ(c->action_generic, 0);
  EXPECT_EQ(c->overwrite_cdf_act, 0);
  EXPECT_EQ(c->overwrite_udf_act, 25);
  // AdjustLargeFileAction on its own rewrites an action_other of 2 to 0, as the setter did for
  // type entry 2.
  c->action_other = 2;
  AdjustLargeFileAction(c.get());
  EXPECT_EQ(c->action_other, 0);
  // Switched on here, the active action is switched off again by the policy call, which returns 0;
  // a null configuration gives -2.
  c->active_action_enable = 1;
  EXPECT_EQ(SetODSLargerFileActionFromPolicy(c.get()), 0);
  EXPECT_EQ(c->active_action_enable, 0);
  EXPECT_EQ(c->type_actions_1st[7], 0);
  EXPECT_EQ(SetODSLargerFileActionFromPolicy(nullptr), -2);
}

// calloc zeroes next and compressed_path, so an unlinked detection ends a list; strncpy copies one
// byte short of the buffer, leaving the zeroed last byte as terminator.
zorb_scan_virus_info* Detection(const char* name, int32_t type) {
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  strncpy(v->name, name, sizeof v->name - 1);
  v->virus_major_type = type;
  return v;
}

// The PACP_probe detection is left out: one of two is counted and the infected list holds only the
// Eicar entry, whose path joins the archive path and the inner path.
TEST(AmscanManualTest, ConvertScanResultListsDetectionsButNotPacp) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  r->target_path = strdup("/data/a.zip");
  int32_t infected = 2;
  // The status and first action sit at offsets given by macros, so they are written as raw bytes;
  // memcpy avoids assuming the offset is aligned for an int32.
  memcpy(reinterpret_cast<uint8_t*>(r) + ZORB_SR_OFF_ACTION_STATUS, &infected, sizeof infected);
  reinterpret_cast<uint8_t*>(r)[ZORB_SR_OFF_ACT_1ST] = 2;
  zorb_scan_virus_info* first = Detection("PACP_probe", 1);
  zorb_scan_virus_info* second = Detection("Eicar_test_file", 7);
  second->compressed_path = strdup("/inner.com");
  first->next = second;
  r->virus_head = first;
  r->virus_tail = second;
  r->virus_count = 2;
  zorb_ods_sync_response* response = zorb_event_new_ods_sync_response();
  ASSERT_EQ(AmscanCore::ConvertScanResult(r, response), 0);
  int32_t scanned, total;
  // The results buffer begins with two 32-bit counts, copied out with memcpy for the same reason.
  memcpy(&scanned, response->results, 4);
  memcpy(&total, response->results + 4, 4);
  EXPECT_EQ(scanned, 1);
  EXPECT_EQ(total, 1);
  ASSERT_NE(response->infected, nullptr);
  EXPECT_STREQ(response->infected->text1, "/data/a.zip/inner.com");
  EXPECT_STREQ(response->infected->text2, "Eicar_test_file");
  // value1 is expected as 2 shifted up 32 bits, ORed with the detection's major type 7.
  EXPECT_EQ(response->infected->value1, (2ull << 32) | 7u);
  EXPECT_EQ(response->infected->next, nullptr);
  EXPECT_EQ(AmscanCore::ConvertScanResult(nullptr, response), -2);
  EXPECT_EQ(AmscanCore::ConvertScanResult(r, nullptr), -2);
  zorb_event_free_ods_sync_response(response);
  zorb_event_free_scan_result(r);
}

}  // namespace
