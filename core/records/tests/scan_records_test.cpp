/*
 * Tests the lifetime functions of the scan, ODS-sync and small payload records: constructors,
 * destructors that walk every owned text, digest, list and plug-in, the deep duplicate of a scan
 * result, and the rules that pick a second action. Leaks are caught in three ways: counters bumped
 * by the release callbacks the records hold, the LiveBlocks count taken before and after a free,
 * and the sanitizer build. Helpers build lists by hand, so each test also fixes which head, tail
 * and count fields the library expects to find in step.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "zorb_scan_records.h"
#include "live_blocks.h"

namespace {

char* Dup(const char* s) { return strdup(s); }

// Returns a ZORB_SHA1_DIGEST_LEN-byte block with every byte set to fill, so a copied digest can be
// checked at any index against that value.
uint8_t* Digest(uint8_t fill) {
  auto* d = static_cast<uint8_t*>(malloc(ZORB_SHA1_DIGEST_LEN));
  memset(d, fill, ZORB_SHA1_DIGEST_LEN);
  return d;
}

int g_plugin_releases = 0;
// Counts each call and frees the plug-in itself, so a release slot that is called twice or not at
// all shows in g_plugin_releases.
void CountingRelease(VSIOPlugIn* plugin) {
  ++g_plugin_releases;
  free(plugin);
}

VSIOPlugIn* NewPlugin(VSIOReleaseFn release) {
  auto* p = static_cast<VSIOPlugIn*>(calloc(1, sizeof(VSIOPlugIn)));
  p->header = 72;
  p->cf_Release = release;
  return p;
}

TEST(ScanRequest, FreeReleasesEveryTextAndThePlugIn) {
  // All seven texts set, the hook-attribute text included: the sanitizer
  // build reports a leak if any is left behind.
  zorb_scan_request* r = zorb_event_new_scan_request();
  ASSERT_TRUE(r);
  strcpy(r->vm_uuid, ZORB_HOST_VM_UUID);
  r->target_path = Dup("/tmp/a");
  r->alt_target_path = Dup("/tmp/b");
  r->text = Dup("extra");
  r->hook_attr_text = Dup("hook");
  r->process_image_path = Dup("/bin/cat");
  r->extra_text1 = Dup("x1");
  r->extra_text2 = Dup("x2");
  r->ioplugin = NewPlugin(CountingRelease);
  // Reset after the setup so that only the release done inside zorb_event_free_scan_request is
  // counted; exactly one is expected.
  g_plugin_releases = 0;
  zorb_event_free_scan_request(r);
  EXPECT_EQ(g_plugin_releases, 1);

  // Without a release slot the record goes with free().
  r = zorb_event_new_scan_request();
  r->ioplugin = NewPlugin(nullptr);
  zorb_event_free_scan_request(r);
  // A null request must be accepted without effect.
  zorb_event_free_scan_request(nullptr);
}

// The name is bounded to one byte short of the field and calloc supplies the terminator;
// with_texts false leaves compressed_path and sha1 null, so the free path must accept null texts.
zorb_scan_virus_info* NewVirus(const char* name, bool with_texts) {
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  strncpy(v->name, name, sizeof v->name - 1);
  if (with_texts) {
    v->compressed_path = Dup("inner/file.exe");
    v->sha1 = Dup("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  }
  return v;
}

// Appends at the tail: an empty list (null tail) gets the node as its head, otherwise the node
// hangs off the current tail; head, tail and virus_count move together, as the free functions
// expect.
void Append(zorb_scan_result* r, zorb_scan_virus_info* v) {
  (r->virus_tail ? r->virus_tail->next : r->virus_head) = v;
  r->virus_tail = v;
  r->virus_count++;
}

TEST(ScanResult, FreeingTheOnlyDetectionEmptiesTheList) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  Append(r, NewVirus("EICAR", true));
  // Freeing the head returns the result it was given; with one node, both head and tail must end
  // null and the count zero.
  EXPECT_EQ(zorb_event_free_top_virus_info(r), r);
  EXPECT_EQ(r->virus_head, nullptr);
  EXPECT_EQ(r->virus_tail, nullptr);
  EXPECT_EQ(r->virus_count, 0);
  EXPECT_EQ(zorb_event_free_top_virus_info(r), r);  // empty list: nothing
  EXPECT_EQ(r->virus_count, 0);
  EXPECT_EQ(zorb_event_free_top_virus_info(nullptr), nullptr);
  zorb_event_free_scan_result(r);
}

TEST(ScanResult, FreeingTheTopKeepsTheRestLinked) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  zorb_scan_virus_info* second = NewVirus("B", false);
  Append(r, NewVirus("A", true));
  Append(r, second);
  // The head A goes, B becomes both head and tail, and the count drops from 2 to 1;
  // zorb_event_free_virus_info then frees whatever remains.
  zorb_event_free_top_virus_info(r);
  EXPECT_EQ(r->virus_head, second);
  EXPECT_EQ(r->virus_tail, second);
  EXPECT_EQ(r->virus_count, 1);
  EXPECT_EQ(zorb_event_free_virus_info(r), r);
  EXPECT_EQ(r->virus_head, nullptr);
  zorb_event_free_scan_result(r);
}

int g_blob_releases = 0;
void CountingBlobRelease(void* blob) {
  ++g_blob_releases;
  free(blob);
}

// A result with every text, digest, list and the blob set.
zorb_scan_result* FullResult() {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strcpy(r->vm_uuid, ZORB_HOST_VM_UUID);
  char** texts[] = {&r->target_path, &r->text, &r->qtn_file_id, &r->qtn_file_path, &r->qtn_file_sha256,
                    &r->mime_type, &r->file_ext, &r->process_image_path, &r->md5, &r->sha1, &r->sha256,
                    &r->path_sha1, &r->container_id, &r->detected_sha1, &r->process_chain};
  for (char** t : texts) *t = Dup("value");
  // Overwrites the first byte of "value", making the target path "/alue", which the duplicate test
  // looks for after the source is gone.
  r->target_path[0] = '/';
  r->process_image_digest = Digest(1);
  r->sha1_digest = Digest(2);
  r->path_sha1_digest = Digest(3);
  for (auto& g : r->groups) {
    for (char*& s : g.text) s = Dup("g");
    g.digest = Digest(4);
  }
  Append(r, NewVirus("A", true));
  Append(r, NewVirus("B", true));
  // Each item is pushed at the head, so the second one made ends up first; item_count is kept
  // equal to the list length.
  for (int i = 0; i < 2; ++i) {
    auto* item = static_cast<zorb_scan_result_item*>(calloc(1, sizeof(zorb_scan_result_item)));
    item->text1 = Dup("i1");
    item->text2 = Dup("i2");
    item->text3 = Dup("i3");
    item->next = r->item_head;
    r->item_head = item;
    r->item_count++;
  }
  auto* note = static_cast<zorb_scan_result_note*>(calloc(1, sizeof(zorb_scan_result_note)));
  note->text = Dup("n");
  r->note_head = note;
  r->note_count = 1;
  r->blob = malloc(16);
  // The result frees blob through blob_release when it is set; the counter shows one call per
  // freed result.
  r->blob_release = CountingBlobRelease;
  return r;
}

TEST(ScanResult, FreeReleasesTheBlobThroughItsFunction) {
  g_blob_releases = 0;
  zorb_event_free_scan_result(FullResult());
  EXPECT_EQ(g_blob_releases, 1);
  zorb_scan_result* plain = zorb_event_new_scan_result();
  plain->blob = malloc(4);  // no release function: free()
  zorb_event_free_scan_result(plain);
  zorb_event_free_scan_result(nullptr);
}

TEST(ScanResult, DuplicateIsDeepAndLeavesTheBlobWithTheSource) {
  zorb_scan_result* src = FullResult();
  src->virus_count = 99;  // counts are recounted from the lists
  zorb_scan_result* copy = zorb_event_duplicate_scan_result(src);
  ASSERT_TRUE(copy);
  // The copy takes neither blob nor release function, so only the source ever releases the blob:
  // the counter is 1 after freeing the source and still 1 after freeing the copy.
  EXPECT_EQ(copy->blob, nullptr);
  EXPECT_EQ(copy->blob_release, nullptr);
  EXPECT_EQ(copy->virus_count, 2);
  EXPECT_EQ(copy->item_count, 2);
  EXPECT_EQ(copy->note_count, 1);
  EXPECT_STREQ(copy->virus_head->name, "A");
  EXPECT_STREQ(copy->virus_tail->name, "B");
  EXPECT_EQ(copy->virus_head->next, copy->virus_tail);
  // Different addresses for the nodes and texts show the copy is deep rather than sharing the
  // source's blocks.
  EXPECT_NE(copy->virus_head, src->virus_head);
  EXPECT_NE(copy->sha256, src->sha256);
  EXPECT_STREQ(copy->vm_uuid, ZORB_HOST_VM_UUID);

  g_blob_releases = 0;
  zorb_event_free_scan_result(src);
  EXPECT_EQ(g_blob_releases, 1);
  // Read after the source is freed, so these values must live in blocks owned by the copy.
  EXPECT_STREQ(copy->target_path, "/alue");
  EXPECT_STREQ(copy->virus_tail->sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(copy->groups[2].digest[19], 4);
  EXPECT_STREQ(copy->item_head->text3, "i3");
  zorb_event_free_scan_result(copy);
  EXPECT_EQ(g_blob_releases, 1);
  EXPECT_EQ(zorb_event_duplicate_scan_result(nullptr), nullptr);
}

TEST(OdsSync, RequestResponseAndPairReleaseEverything) {
  // The first round may leave what a first use keeps for good (library
  // caches); the second must give back every block it took.
  for (int round = 0; round < 2; ++round) {
    const long before = LiveBlocks();
    zorb_convert_ods_sync_result* pair = zorb_event_new_convert_ods_sync_result();
    pair->request = zorb_event_new_ods_sync_request();
    pair->request->text = Dup("req");
    pair->request->target_count = 2;
    // Two target slots with only the first filled: the free must cope with a null second slot
    // while target_count says 2.
    pair->request->targets = static_cast<char**>(calloc(2, sizeof(char*)));
    pair->request->targets[0] = Dup("/home");
    pair->response = zorb_event_new_ods_sync_response();
    pair->response->text = Dup("resp");
    for (int i = 0; i < 3; ++i) {
      zorb_ods_sync_infected_file* node = zorb_event_new_ods_sync_infected_file();
      node->text1 = Dup("a");
      node->text2 = Dup("b");
      node->text3 = Dup("c");
      node->next = pair->response->infected;
      pair->response->infected = node;
    }
    zorb_event_free_convert_ods_sync_result(pair);
    if (round > 0) {
      EXPECT_EQ(LiveBlocks(), before) << "blocks left behind by the free";
    }
    EXPECT_EQ(zorb_event_free_ods_sync_infected_files(nullptr), nullptr);
    zorb_event_free_convert_ods_sync_result(nullptr);
  }
}

TEST(SmallPayloads, DestructorsReleaseOwnedParts) {
  auto* cmd = static_cast<zorb_event_ods_cmd*>(calloc(1, sizeof(zorb_event_ods_cmd)));
  cmd->filter = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  cmd->target = Dup("/");
  zorb_event_free_ods_cmd(cmd);

  auto* cmd_result = static_cast<zorb_event_ods_cmd_result*>(calloc(1, sizeof(zorb_event_ods_cmd_result)));
  cmd_result->filter = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  zorb_event_free_ods_cmd_result(cmd_result);

  // Builds four nodes linked through next; the free takes the whole chain and returns the head
  // pointer it was given.
  zorb_patterns_version* list = nullptr;
  for (int i = 0; i < 4; ++i) {
    auto* node = static_cast<zorb_patterns_version*>(calloc(1, sizeof(zorb_patterns_version)));
    node->next = list;
    list = node;
  }
  EXPECT_EQ(zorb_event_free_patterns_version(list), list);

  auto* cat = static_cast<zorb_hc_cat_common*>(calloc(1, sizeof(zorb_hc_cat_common)));
  cat->buffer = malloc(8);
  zorb_event_free_hc_cat_common(cat);

  auto* conn = static_cast<zorb_nubra_connection*>(calloc(1, sizeof(zorb_nubra_connection)));
  conn->server = Dup("cloud.example:443");
  conn->error = Dup("refused, 111[0x6F](Connection refused)");
  zorb_event_free_nubra_connection(conn);

  auto* notes = static_cast<zorb_get_notifications*>(calloc(1, sizeof(zorb_get_notifications)));
  notes->buffer1 = malloc(1);
  notes->buffer2 = malloc(2);
  zorb_event_free_get_notifications(notes);

  // Every destructor here must accept null without effect.
  zorb_event_free_ods_cmd(nullptr);
  zorb_event_free_ods_cmd_result(nullptr);
  zorb_event_free_hc_cat_common(nullptr);
  zorb_event_free_nubra_connection(nullptr);
  zorb_event_free_get_notifications(nullptr);
}

}  // namespace

// The action that may follow a first one: nothing after deny, quarantine or
// delete; quarantine after clean; otherwise the configured one.
TEST(Actions, SecondActionFollowsTheFirst) {
  // One row per first action: the configured action offered, the second action expected from
  // zorb_second_action, and the expected zorb_action_is_final result.
  const struct {
    unsigned first;
    uint8_t configured;
    uint8_t second;
    bool final;
  } cases[] = {
      {SE_ACT_DENY, SE_ACT_DELETE, SE_ACT_UNDEFINED, true},
      {SE_ACT_QUARANTINE, SE_ACT_DELETE, SE_ACT_UNDEFINED, true},
      {SE_ACT_DELETE, SE_ACT_QUARANTINE, SE_ACT_UNDEFINED, true},
      {SE_ACT_CLEAN, SE_ACT_DELETE, SE_ACT_QUARANTINE, false},
      {SE_ACT_BYPASS, SE_ACT_DELETE, SE_ACT_DELETE, false},
      {SE_ACT_CODE_1, SE_ACT_DENY, SE_ACT_DENY, false},
      {SE_ACT_UNDEFINED, SE_ACT_UNDEFINED, SE_ACT_UNDEFINED, false},
  };
  // Streaming c.first names the failing row's first action in the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(zorb_second_action(c.first, c.configured), c.second) << c.first;
    EXPECT_EQ(zorb_action_is_final(c.first), c.final) << c.first;
  }
}
