/*
 * Tests the AM config record: the constructor defaults, the deep copy with and without texts, and
 * the default paths the copy restores. It checks exactly which members equality compares and which
 * it skips, and the full dump text with tracing on and off. The VM, sensor and global config cases
 * check truncation, NULL array entries and that every owned text is released. The rtscan filter
 * case checks that a copy is deep and that the config release frees it. AmConfigPtr frees through
 * the library's own release, so a failing ASSERT does not leak.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "zorb_config_records.h"
#include "log_capture.h"
#include "zorb_log.h"

namespace {

struct AmConfigDeleter {
  void operator()(zorb_am_config* c) const { zorb_event_free_am_config(c); }
};
using AmConfigPtr = std::unique_ptr<zorb_am_config, AmConfigDeleter>;

char* Dup(const char* s) { return strdup(s); }

// Every owned text set to a distinct value.
void FillTexts(zorb_am_config* c) {
  // Each text is "text-N", where N is its place in this array: scan_dir_list is text-6,
  // unnamed_list[1] is text-11 and bm_rule_exclusion is text-18. The dump test relies on these
  // numbers.
  char** texts[] = {&c->extlist_ArchProcessExclude, &c->extlist_ArchProcessBlock, &c->extlist_ArchProcess,
                    &c->extlist_ProcessExclude,     &c->extlist_ProcessBlock,     &c->extlist_Process,
                    &c->scan_dir_list,              &c->exception_file_list,      &c->exception_dir_list,
                    &c->exception_proc_list,        &c->unnamed_list[0],          &c->unnamed_list[1],
                    &c->unnamed_list[2],            &c->mime_typelist_ProcessExclude,
                    &c->mime_typelist_ProcessBlock, &c->mime_typelist_Process,    &c->cfg_brenx_rule_exclusion,
                    &c->bm_path_exclusion,          &c->bm_rule_exclusion};
  int i = 0;
  for (char** t : texts) *t = Dup(("text-" + std::to_string(i++)).c_str());
}

TEST(AmConfig, DefaultsOfTheConstructor) {
  AmConfigPtr c(zorb_event_new_am_config());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 0x0006215Bu);
  EXPECT_EQ(c->scanlayer_decompress, 20);
  EXPECT_EQ(c->extract_file_size, 0x7FFFFFFF);
  EXPECT_EQ(c->cfg_greyarea, 255);
  EXPECT_STREQ(c->path_hospital, "./tolvi/hospital");
  EXPECT_STREQ(c->path_extract, "./tolvi/extract");
  EXPECT_EQ(c->memory_decompress_size, 409600u);
  // Every entry of type_actions_2nd starts at 25.
  for (uint8_t a : c->type_actions_2nd) EXPECT_EQ(a, 25);
  EXPECT_EQ(c->cfg_scan_network_directory, 1);
  EXPECT_EQ(c->overwrite_cdf_act, 255);
  EXPECT_EQ(c->cfg_brenx_prevention_level, 2);
  EXPECT_EQ(c->unnamed_list[0], nullptr);
}

TEST(AmConfig, CopyIsDeepWithAndWithoutTexts) {
  // Runs the same checks once with every text set and once with all of them NULL.
  for (bool with_texts : {true, false}) {
    zorb_am_config* original = zorb_event_new_am_config();
    if (with_texts) FillTexts(original);
    AmConfigPtr copy(zorb_am_config_copy(original));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(zorb_am_config_t_equal(original, copy.get()));
    if (with_texts) {
      EXPECT_NE(copy->scan_dir_list, original->scan_dir_list);
      // The source is changed and then freed. The copy still reads "text-6", so it shares no
      // buffer with the source.
      original->scan_dir_list[0] = 'X';
    }
    zorb_event_free_am_config(original);
    if (with_texts) {
      EXPECT_STREQ(copy->scan_dir_list, "text-6");
      EXPECT_STREQ(copy->bm_rule_exclusion, "text-18");
      EXPECT_STREQ(copy->unnamed_list[1], "text-11");
    } else {
      // A NULL text in the source stays NULL in the copy.
      EXPECT_EQ(copy->scan_dir_list, nullptr);
    }
  }
}

TEST(AmConfig, CopyRestoresDefaultPathsButNotExtract) {
  AmConfigPtr c(zorb_event_new_am_config());
  // With all four paths NULL, the copy fills hospital, tmp and log with their defaults but leaves
  // extract NULL.
  c->path_hospital = c->path_tmp = c->path_extract = c->path_log = nullptr;
  AmConfigPtr copy(zorb_am_config_copy(c.get()));
  EXPECT_STREQ(copy->path_hospital, "./tolvi/hospital");
  EXPECT_STREQ(copy->path_tmp, "./tolvi/tmp");
  EXPECT_STREQ(copy->path_log, "./tolvi/log");
  EXPECT_EQ(copy->path_extract, nullptr);
  EXPECT_EQ(zorb_am_config_copy(nullptr), nullptr);
}

// A label for the failure message, a change made to the second config, and whether equality must
// still hold after it.
struct EqualityCase {
  const char* member;
  std::function<void(zorb_am_config*)> change;
  bool still_equal;
};

TEST(AmConfig, EqualityIgnoresExactlyTheDocumentedMembers) {
  // Cases marked true are members that equality skips. bm_block is compared at index 7 but not at
  // index 8.
  const EqualityCase cases[] = {
      {"config_id", [](zorb_am_config* c) { c->config_id = 7; }, false},
      {"list_allow_blank_item", [](zorb_am_config* c) { c->list_allow_blank_item = 1; }, false},
      {"exception_dir_list", [](zorb_am_config* c) { c->exception_dir_list = Dup("/x"); }, false},
      {"scan_dir_list", [](zorb_am_config* c) { c->scan_dir_list = Dup("/x"); }, false},
      {"exception_file_list", [](zorb_am_config* c) { c->exception_file_list = Dup("a"); }, false},
      {"exception_proc_list", [](zorb_am_config* c) { c->exception_proc_list = Dup("a"); }, false},
      {"extlist_ArchProcess", [](zorb_am_config* c) { c->extlist_ArchProcess = Dup("zip"); }, false},
      {"extlist_ArchProcessExclude", [](zorb_am_config* c) { c->extlist_ArchProcessExclude = Dup("z"); }, false},
      {"extlist_Process", [](zorb_am_config* c) { c->extlist_Process = Dup("exe"); }, false},
      {"extlist_ProcessBlock", [](zorb_am_config* c) { c->extlist_ProcessBlock = Dup("exe"); }, false},
      {"extlist_ProcessExclude", [](zorb_am_config* c) { c->extlist_ProcessExclude = Dup("exe"); }, false},
      {"unnamed list 1", [](zorb_am_config* c) { c->unnamed_list[0] = Dup("u"); }, false},
      {"unnamed list 3", [](zorb_am_config* c) { c->unnamed_list[2] = Dup("u"); }, false},
      {"mime_typelist_Process", [](zorb_am_config* c) { c->mime_typelist_Process = Dup("m"); }, false},
      {"mime_typelist_ProcessBlock", [](zorb_am_config* c) { c->mime_typelist_ProcessBlock = Dup("m"); }, false},
      {"mime_typelist_ProcessExclude", [](zorb_am_config* c) { c->mime_typelist_ProcessExclude = Dup("m"); }, false},
      {"cfg_brenx_aggressive_level", [](zorb_am_config* c) { c->cfg_brenx_aggressive_level = 1; }, false},
      {"soDetectionEnabled", [](zorb_am_config* c) { c->soDetectionEnabled = 1; }, false},
      {"rule exclusion", [](zorb_am_config* c) { c->cfg_brenx_rule_exclusion = Dup("r"); }, false},
      {"rule exclusion enabled", [](zorb_am_config* c) { c->cfg_brenx_rule_exclusion_enabled = 1; }, false},
      {"cfg_brenx_detection_level", [](zorb_am_config* c) { c->cfg_brenx_detection_level = 3; }, false},
      {"level action", [](zorb_am_config* c) { c->action_further_level[3] = 1; }, false},
      {"override action", [](zorb_am_config* c) { c->overwrite_udf_act = 1; }, false},
      {"bm block head", [](zorb_am_config* c) { c->bm_block[7] = 1; }, false},
      {"bm path exclusion", [](zorb_am_config* c) { c->bm_path_exclusion = Dup("/p"); }, false},
      {"flags", [](zorb_am_config* c) { c->flags ^= 1; }, false},
      {"scan_mode", [](zorb_am_config* c) { c->scan_mode = 1; }, false},
      {"cpu_usage_level", [](zorb_am_config* c) { c->cpu_usage_level = 1; }, false},
      {"exception_proc_wildcard_enabled", [](zorb_am_config* c) { c->exception_proc_wildcard_enabled = 1; }, false},
      {"extlist_ArchProcessBlock", [](zorb_am_config* c) { c->extlist_ArchProcessBlock = Dup("z"); }, true},
      {"unnamed list 2", [](zorb_am_config* c) { c->unnamed_list[1] = Dup("u"); }, true},
      {"cfg_brenx_prevention_level", [](zorb_am_config* c) { c->cfg_brenx_prevention_level = 4; }, true},
      {"soSubmissionEnabled", [](zorb_am_config* c) { c->soSubmissionEnabled = 1; }, true},
      {"bm block tail", [](zorb_am_config* c) { c->bm_block[8] = 1; }, true},
      {"bm_detection_level", [](zorb_am_config* c) { c->bm_detection_level = 1; }, true},
  };
  // A fresh pair for each case, so each change is tested on its own.
  for (const auto& tc : cases) {
    AmConfigPtr a(zorb_event_new_am_config());
    AmConfigPtr b(zorb_event_new_am_config());
    tc.change(b.get());
    EXPECT_EQ(zorb_am_config_t_equal(a.get(), b.get()), tc.still_equal) << tc.member;
  }
  AmConfigPtr a(zorb_event_new_am_config());
  // NULL on either side is never equal.
  EXPECT_FALSE(zorb_am_config_t_equal(a.get(), nullptr));
  EXPECT_FALSE(zorb_am_config_t_equal(nullptr, a.get()));
}

TEST(AmConfig, DumpRunsWithTracingOnAndOff) {
  AmConfigPtr c(zorb_event_new_am_config());
  FillTexts(c.get());
  // A distinct value in every dumped number, so that no two lines can swap.
  c->config_id = 101;
  c->list_allow_blank_item = 1;
  c->exception_proc_wildcard_enabled = 2;
  c->flags = 0x00000841;  // SFLAG bits 0, 6 and 11; 8 clear
  c->scanlayer_decompress = 21;
  c->scanlayer_msg = 22;
  c->scanlayer_ole = 23;
  c->scanlayer_rtf = 24;
  c->extract_file_count = 25;
  c->extract_file_ratio = 26;
  c->extract_file_size = 27;
  c->cfg_spyware = 28;
  c->cfg_greyarea = 29;
  // Printed as 000000AB, eight hex digits.
  c->cfg_product_id = 0xAB;
  c->cfg_PETrapSensitivity = 30;
  c->cfg_ScriptPatternOption = 31;
  c->cfg_MailTrap = 32;
  c->cfg_aggressive = 33;
  c->cfg_brenx_detection_level = 34;
  c->cfg_brenx_prevention_level = 35;
  c->cfg_brenx_rule_exclusion_enabled = 36;
  c->cfg_brenx_aggressive_level = 37;
  c->soDetectionEnabled = 38;
  c->soSubmissionEnabled = 39;
  c->heuristic_level = 40;
  c->memory_decompress_size = 41;
  c->verbose_level = 42;
  c->active_action_enable = 43;
  c->action_1st = 44;
  c->action_2nd = 45;
  c->action_other = 46;
  c->action_generic = 47;
  // Entries 0 to 3 hold 48 to 51 and are printed as _1 to _4.
  for (int i = 0; i < 4; ++i) c->action_brenx_aggressive_level[i] = static_cast<uint8_t>(48 + i);
  c->overwrite_cdf_act = 52;
  c->overwrite_udf_act = 53;
  c->scan_mode = 54;
  c->cpu_usage_level = 55;
  c->cpu_limit = 56;
  c->cfg_scanole = 57;
  c->cfg_scanole_exploit = 58;

  char self[32];
  // The first and last dump lines name the config by its %p address.
  snprintf(self, sizeof self, "%p", static_cast<void*>(c.get()));
  // The lines follow the dump's own order. texts 10, 11, 12 and 18 never appear, so the dump does
  // not print the unnamed lists or bm_rule_exclusion.
  const std::vector<std::string> want = {
      std::string("[AmConfig] -->dump_am_config(") + self + ")",
      "[AmConfig] config_id 101",
      "[AmConfig] list_allow_blank_item 1",
      "[AmConfig] scan_dir_list text-6",
      "[AmConfig] extlist_ArchProcessExclude text-0",
      "[AmConfig] extlist_ArchProcessBlock text-1",
      "[AmConfig] extlist_ArchProcess text-2",
      "[AmConfig] extlist_ProcessExclude text-3",
      "[AmConfig] extlist_ProcessBlock text-4",
      "[AmConfig] extlist_Process text-5",
      "[AmConfig] mime_typelist_ProcessExclude text-13",
      "[AmConfig] mime_typelist_ProcessBlock text-14",
      "[AmConfig] mime_typelist_Process text-15",
      "[AmConfig] exception_file_list text-7",
      "[AmConfig] exception_dir_list text-8",
      "[AmConfig] exception_proc_list text-9",
      "[AmConfig] exception_proc_wildcard_enabled 2",
      "[AmConfig] flags  00000841",
      "[AmConfig] SFLAG_ACTIVE_SCAN  1",
      "[AmConfig] SFLAG_EXPAND_LITE  1",
      "[AmConfig] SFLAG_EXTRACT_ARCHIVE  0",
      "[AmConfig] SFLAG_PROCESS_ALL_FILE  1",
      "[AmConfig] scanlayer_decompress 21",
      "[AmConfig] scanlayer_msg 22",
      "[AmConfig] scanlayer_ole 23",
      "[AmConfig] scanlayer_rtf 24",
      "[AmConfig] extract_file_count 25",
      "[AmConfig] extract_file_ratio 26",
      "[AmConfig] extract_file_size 27",
      "[AmConfig] cfg_spyware 28",
      "[AmConfig] cfg_greyarea 29",
      "[AmConfig] cfg_product_id 000000AB",
      "[AmConfig] cfg_PETrapSensitivity 30",
      "[AmConfig] cfg_ScriptPatternOption 31",
      "[AmConfig] cfg_MailTrap 32",
      "[AmConfig] cfg_aggressive 33",
      "[AmConfig] cfg_brenx_detection_level 34",
      "[AmConfig] cfg_brenx_prevention_level 35",
      "[AmConfig] cfg_brenx_rule_exclusion_enabled 36",
      "[AmConfig] cfg_brenx_rule_exclusion text-16",
      "[AmConfig] cfg_brenx_aggressive_level 37",
      "[AmConfig] soDetectionEnabled 38",
      "[AmConfig] soSubmissionEnabled 39",
      "[AmConfig] path_hospital ./tolvi/hospital",
      "[AmConfig] path_tmp ./tolvi/tmp",
      "[AmConfig] path_log ./tolvi/log",
      "[AmConfig] heuristic_level 40",
      "[AmConfig] memory_decompress_size 41",
      "[AmConfig] verbose_level 42",
      "[AmConfig] active_action_enable 43",
      "[AmConfig] action_1st 44",
      "[AmConfig] action_2nd 45",
      "[AmConfig] action_other 46",
      "[AmConfig] action_generic 47",
      "[AmConfig] action_brenx_aggressive_level_1 48",
      "[AmConfig] action_brenx_aggressive_level_2 49",
      "[AmConfig] action_brenx_aggressive_level_3 50",
      "[AmConfig] action_brenx_aggressive_level_4 51",
      "[AmConfig] overwrite_cdf_act 52",
      "[AmConfig] overwrite_udf_act 53",
      "[AmConfig] scan_mode 54",
      "[AmConfig] ==cpu_usage_level = 55",
      "[AmConfig] ==cpu_limit = 56",
      "[AmConfig] ==config->cfg_scanole = 57",
      "[AmConfig] ==cfg_scanole_exploit = 58",
      "[AmConfig] ==BM path exclusion = text-17",
      std::string("[AmConfig] <--dump_am_config(") + self + ")",
  };
  {
    LogCapture log(0xff);
    // The dump returns 0 whether or not anything is traced.
    EXPECT_EQ(dump_am_config(c.get()), 0);
    EXPECT_EQ(log.Texts(), want);
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.rfind("[wox_am/7] | ", 0), 0u) << line;
  }
  {
    LogCapture log(0x7f);  // levels 0-6: no trace
    EXPECT_EQ(dump_am_config(c.get()), 0);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(VmConfig, UuidIsCutAndArrayOnlyForPositiveCount) {
  // A 60-character uuid is cut to 47 characters. Count 0 leaves am_configs NULL, and the
  // assignment defaults to 255 in its fields.
  std::string long_uuid(60, 'a');
  zorb_vm_config* c = zorb_event_new_vm_config(long_uuid.c_str(), 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(strlen(c->vm_uuid), 47u);
  EXPECT_EQ(c->am_configs, nullptr);
  EXPECT_EQ(c->assignment.ss_idx, 255);
  EXPECT_EQ(c->assignment.rts_idx[167], 0xFF);
  zorb_event_free_vm_config(c);

  c = zorb_event_new_vm_config("0000-0000-0000", 3);
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->vm_uuid, "0000-0000-0000");
  // Three slots, with a gap at index 1; the free must skip the NULL entry and release both configs
  // and their texts.
  c->am_configs[0] = zorb_event_new_am_config();
  FillTexts(c->am_configs[0]);
  c->am_configs[2] = zorb_event_new_am_config();  // entry 1 stays NULL
  c->sensor.filtering_rules_override = Dup("rules");
  c->kernel_exclude_folder = Dup("/a|/b");
  c->kernel_exclude_process_all = Dup("p");
  zorb_event_free_vm_config(c);
  // NULL is accepted.
  zorb_event_free_vm_config(nullptr);
}

TEST(VmConfig, SensorReleaseKeepsTheRecord) {
  zorb_sensor_config sensor{};
  sensor.filtering_rules_override = Dup("x");
  // Frees the text and sets it to NULL, but not the record itself, which here lives on the stack;
  // the same pointer is returned.
  EXPECT_EQ(zorb_event_free_sensor_config(&sensor), &sensor);
  EXPECT_EQ(sensor.filtering_rules_override, nullptr);
  EXPECT_EQ(zorb_event_free_sensor_config(nullptr), nullptr);
}

TEST(GlobalConfig, EveryOwnedTextIsReleased) {
  zorb_global_config* g = zorb_event_new_global_config(2);
  ASSERT_TRUE(g);
  // n_nubra_server sizes the servers array.
  EXPECT_EQ(g->n_nubra_server, 2);
  g->nubra_servers[0] = Dup("srv1");  // entry 1 stays NULL
  char** texts[] = {&g->nubra_global_server, &g->proxy_addr, &g->proxy_auth_user, &g->proxy_auth_pass,
                    &g->woxmGUID, &g->agentGUID, &g->host_guid, &g->host_name, &g->tenant_guid,
                    &g->tenant_name, &g->company_id, &g->plevo_server, &g->database_key, &g->agent_version,
                    &g->agent_harden_password, &g->fast_track_status, &g->skip_fs_types_rtscan,
                    &g->cpu_usage_text, &g->sys_root_ca, &g->filter_driver_version,
                    &g->fs_filter_driver_version, &g->reset_time_stamp, &g->plevo_proxy.host,
                    &g->plevo_proxy.user, &g->plevo_proxy.password, &g->woxm_proxy.host};
  for (char** t : texts) *t = Dup("v");
  for (char*& s : g->cloud_backend) s = Dup("backend");
  g->driver_reset = static_cast<zorb_driver_reset_setting*>(calloc(1, sizeof(zorb_driver_reset_setting)));
  zorb_event_free_global_config(g);  // the sanitizer build proves nothing leaks

  zorb_global_config* empty = zorb_event_new_global_config(0);
  // A count of 0 leaves the servers array NULL.
  EXPECT_EQ(empty->nubra_servers, nullptr);
  zorb_event_free_global_config(empty);
}

TEST(RtscanFilter, CopyIsDeepAndKeepsNullEntries) {
  auto* f = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  f->include_exts.count = 2;
  f->include_exts.items = static_cast<char**>(calloc(2, sizeof(char*)));
  f->include_exts.items[0] = Dup("exe");
  f->exclude_procs.count = 1;
  f->exclude_procs.items = static_cast<char**>(calloc(1, sizeof(char*)));
  f->exclude_procs.items[0] = Dup("/bin/sh");
  f->cfg_not_scan_network_directory = 1;

  // The second slot stays NULL, and the copy must keep it NULL.
  zorb_rtscan_filter** filters = static_cast<zorb_rtscan_filter**>(calloc(2, sizeof(zorb_rtscan_filter*)));
  filters[0] = f;
  zorb_rtscan_filter** copies = zorb_event_copy_rtscan_filters(filters, 2);
  ASSERT_TRUE(copies);
  // The originals are freed before the copy is read, which proves the copy shares nothing.
  zorb_event_free_rtscan_filters(filters, 2);

  zorb_rtscan_filter* c = copies[0];
  EXPECT_EQ(copies[1], nullptr);
  EXPECT_EQ(c->include_exts.count, 2u);
  EXPECT_STREQ(c->include_exts.items[0], "exe");
  // A NULL entry inside a list is kept, and a list that was never set stays NULL.
  EXPECT_EQ(c->include_exts.items[1], nullptr);
  EXPECT_EQ(c->include_dirs.items, nullptr);
  EXPECT_STREQ(c->exclude_procs.items[0], "/bin/sh");
  EXPECT_EQ(c->cfg_not_scan_network_directory, 1);

  auto* config = static_cast<zorb_rtscan_config*>(calloc(1, sizeof(zorb_rtscan_config)));
  config->nr_config = 2;
  // The config takes the copies as its filters, so its release is the one that frees them.
  config->filters = copies;
  zorb_event_free_rtscan_config(config);
  zorb_event_free_rtscan_config(nullptr);
}

}  // namespace
