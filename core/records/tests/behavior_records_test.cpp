/*
 * Tests the behavior event records. Each case fills objects with distinct values, captures
 * trace-level log output, compares every dump line in order, and then frees the event, so the
 * sanitizer build checks the release paths. The same file covers tag cloning, buffer reference
 * counting across threads, brisel and bm config defaults and copies, and the operation-name table.
 * It also tests DCE input parsing from JSON and the artifact JSON report, whose key order is
 * checked with jq.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tool_util.h"
#include "zorb_behavior_records.h"
#include "zorb_dce_records.h"
#include "zorb_log.h"

namespace {

// Heap copy, so that each object's Free function owns and releases the string.
char* Dup(const char* s) { return strdup(s); }

// Every field gets a distinct value, so kFileLines can check that each one is printed in its
// place.
zorb_object_file_t* FullFile() {
  zorb_object_file_t* f = ZORBObjectFileAlloc();
  f->size = 1234;
  f->flags = 0x10;
  f->uid = 1;
  f->gid = 2;
  f->ctime = 3;
  f->mtime = 4;
  f->username = Dup("root");
  f->groupname = Dup("wheel");
  f->path = Dup("/bin/sh");
  f->md5 = Dup("m");
  f->sha1 = Dup("s1");
  f->sha256 = Dup("s256");
  return f;
}

zorb_object_process_t* FullProcess() {
  zorb_object_process_t* p = ZORBObjectProcessAlloc();
  p->pid = 10;
  p->tid = 11;
  p->ppid = 12;
  p->sid = 13;
  p->name = Dup("sh");
  p->cmdline = Dup("sh -c true");
  // cid is an array inside the object, so it is filled in place rather than pointing at a heap
  // copy.
  strcpy(p->cid, "c0ffee");
  p->ctime = 14;
  p->mtime = 15;
  p->ruid = 16;
  p->rgid = 17;
  p->rusername = Dup("u");
  p->rgroupname = Dup("g");
  p->euid = 18;
  p->egid = 19;
  p->eusername = Dup("eu");
  p->egroupname = Dup("eg");
  // The process owns its image file; its dump appears nested inside ProcessLines.
  p->image = FullFile();
  return p;
}

// Puts a new tag in front of next. Tag("t1", Tag("t2", nullptr)) gives the chain t1->t2.
zorb_object_tag* Tag(const char* name, zorb_object_tag* next) {
  zorb_object_tag* t = ZORBObjectTagAlloc();
  t->evtName = Dup(name);
  t->provider = Dup("p");
  t->behaviorType = Dup("b");
  t->next = next;
  return t;
}

// What the dumps of FullFile, FullProcess and Tag print.
using Lines = std::vector<std::string>;
// flags 0x10 is printed as 0x00000010, padded to eight hex digits.
const Lines kFileLines = {
    "[FILEOBJ] version=1, size=1234, flags=0x00000010, uid=1, gid=2, username=root, groupname=wheel, ctime=3, "
    "mtime=4, path=/bin/sh",
    "[FILEOBJ] md5=m, sha1=s1, sha256=s256"};

// The image file's two lines sit between a start line and an end line of the process dump.
Lines ProcessLines() {
  Lines out = {
      "[PROCOBJ] version=1, pid=10, tid=11, ppid=12, sid=13, name=sh, cmdline=\"sh -c true\", cid=c0ffee",
      "[PROCOBJ] ctime=14, mtime=15, ruid=16, rgid=17, rusername=u, rgroupname=g, euid=18, egid=19, eusername=eu, "
      "egroupname=eg",
      "[PROCOBJ] Dump process image file start"};
  out.insert(out.end(), kFileLines.begin(), kFileLines.end());
  out.push_back("[PROCOBJ] Dump process image file end");
  return out;
}

// index is the tag's position in the chain, counted from 0. Members the test never sets are
// printed as (null) or 0.
std::string TagLine(int index, const char* name) {
  return "[TagObj-" + std::to_string(index) + "] version=2, evtID=0, evtName=" + name +
         ", provider=p, cves=(null), mitreTactics=(null), mitreTechniques=(null), extraData=(null), "
         "behaviorType=b, action=0, rating=0";
}

void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// The messages of the captured lines; every line must be a level-7 one.
Lines Messages(LogCapture& log) {
  // rfind(prefix, 0) == 0 means the line starts with the prefix, so every captured line must carry
  // the level-7 tag.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.rfind("[wox_am/7] | ", 0), 0u) << line;
  return log.Texts();
}

TEST(BehaviorObjects, VersionsAndFullReleaseOfEveryEvent) {
  LogCapture log(0xff);  // run every dump path too
  zorb_object_tag* tag = ZORBObjectTagAlloc();
  EXPECT_EQ(tag->version, 2u);
  ZORBObjectTagFree(tag);

  zorb_process_exec_pre_t* pre = ZORBProcessExecPreAlloc();
  EXPECT_EQ(pre->header.version, 1u);
  strcpy(pre->header.uuid, "uuid-1");
  pre->header.opType = 0x21;
  pre->header.opTime = 99;
  pre->subject = FullProcess();
  pre->object = FullFile();
  pre->target = FullFile();
  pre->tag = Tag("t1", Tag("t2", nullptr));
  // The payload is heap memory owned by the event, so ZORBProcessExecPreFree must release it for
  // the sanitizer run to stay quiet.
  pre->header.payload = malloc(10);
  // Clearing the capture right before each dump means only that dump's lines are compared.
  log.Clear();
  ZORBProcessExecPreDump(pre);
  Lines want = {"Dump ZORB process pre exec event start",
                "[ProcessPreExecEvt] version=1, uuid=uuid-1, opType=0x00000021, opTime=99",
                "[ProcessPreExecEvt] dump process pre exec event subject:"};
  Append(want, ProcessLines());
  want.push_back("[ProcessPreExecEvt] dump process pre exec event object:");
  Append(want, kFileLines);
  want.push_back("[ProcessPreExecEvt] dump process pre exec event target:");
  Append(want, kFileLines);
  Append(want, {"[ProcessPreExecEvt] dump process pre exec event tag:", "[TagObject] Dump tag object start",
                TagLine(0, "t1"), TagLine(1, "t2"), "[TagObject] Dump tag object end",
                "Dump ZORB process pre exec event end"});
  EXPECT_EQ(Messages(log), want);
  ZORBProcessExecPreFree(pre);

  zorb_network_event_t* net = ZORBNetworkEventAlloc();
  net->subject = FullProcess();
  net->object = ZORBObjectNetConnAlloc();
  net->object->family = 2;
  net->object->protocol = 6;
  net->object->localPort = 8080;
  net->object->remotePort = 443;
  net->object->localAddr = Dup("127.0.0.1");
  net->object->remoteAddr = Dup("10.0.0.1");
  log.Clear();
  ZORBNetworkEventDump(net);
  // The header was never set, so the dump shows the values from the alloc: an empty uuid and zero
  // opType and opTime. With no tag, the tag heading is followed by nothing.
  want = {"Dump ZORB network event start", "[NetworkEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[NetworkEvt] dump network event subject:"};
  Append(want, ProcessLines());
  Append(want, {"[NetworkEvt] dump network event object:",
                "[NetConnObj] version=1, family=2, protocol=6, localPort=8080, remotePort=443, localAddr=127.0.0.1, "
                "remoteAddr=10.0.0.1",
                "[NetworkEvt] dump network event tag:", "Dump ZORB network event end"});
  EXPECT_EQ(Messages(log), want);
  ZORBNetworkEventFree(net);

  zorb_process_suspicious_t* sus = ZORBProcessSuspiciousAlloc();
  sus->evtType = 7;
  sus->accessType = 8;
  sus->owner = FullProcess();
  // The expected line shows ZORB_OBJECT_MEMORY printed as 5 and ZORB_OBJECT_APICALL as 6.
  sus->srcType = ZORB_OBJECT_MEMORY;
  auto* mem = ZORBObjectMemoryAlloc();
  mem->start = 0x1000;
  mem->end = 0x2000;
  mem->flags = 0x5;
  mem->type = 3;
  mem->mode = 4;
  mem->file = FullFile();
  sus->source = mem;
  sus->targetType = ZORB_OBJECT_APICALL;
  auto* api = ZORBObjectAPICallAlloc();
  api->apiType = 1;
  api->apiId = 2;
  api->hookNum = 3;
  api->apiName = Dup("open");
  int n = 0;
  // Fills every args slot with "arg0", "arg1" and so on; the expected lines below assume six
  // slots.
  for (char*& a : api->args) a = Dup(("arg" + std::to_string(n++)).c_str());
  api->rv = Dup("0");
  sus->target = api;
  log.Clear();
  ZORBProcessSuspiciousDump(sus);
  want = {"Dump ZORB process suspicious event start",
          "[ProcessSuspiciousEvt] version=1, uuid=, opType=0x00000000, opTime=0, evtType=7, accessType=8, srcType=5, "
          "targetType=6",
          "[ProcessSuspiciousEvt] dump process suspicious event owner:"};
  Append(want, ProcessLines());
  Append(want, {"[ProcessSuspiciousEvt] dump process suspicious event source:",
                "[MemObject] version=1, start=0x00001000, end=0x00002000, flags=0x00000005, type=3, mode=4"});
  Append(want, kFileLines);
  Append(want, {"[ProcessSuspiciousEvt] dump process suspicious event target:",
                "[APICallObject] version=1, apiType=1, apiId=2, hookNum=3, apiName=open, rv=0"});
  for (int i = 0; i < 6; ++i)
    want.push_back("[APICallObject] args[" + std::to_string(i) + "]=arg" + std::to_string(i));
  Append(want, {"[ProcessSuspiciousEvt] dump process suspicious event tag:",
                "Dump ZORB process suspicious event end"});
  EXPECT_EQ(Messages(log), want);
  ZORBProcessSuspiciousFree(sus);

  zorb_file_common_t* file = ZORBFileCommonAlloc();
  // The alloc creates the request, so the test only fills it in.
  ASSERT_TRUE(file->request);
  // The provider's plug-in is not the event's: it must survive the free.
  auto* plugin = static_cast<VSIOPlugIn*>(calloc(1, sizeof(VSIOPlugIn)));
  file->request->ioplugin = plugin;
  file->request->target_path = Dup("/etc/passwd");
  file->request->target_size = 4096;
  file->request->option_flags = 0x30;
  file->header.flags = 0x9;
  file->subject = FullProcess();
  log.Clear();
  ZORBFileCommonDump(file);
  want = {"Dump ZORB file common event start",
          "[FileCommonEvt] version=1, uuid=, opType=0x00000000, opTime=0, flags=0x00000009",
          "[FileCommonEvt] dump file common event subject:"};
  Append(want, ProcessLines());
  Append(want, {"[FileCommonEvt] dump scan_request: size=4096, option=0x00000030, path=/etc/passwd",
                "Dump ZORB file common event end"});
  EXPECT_EQ(Messages(log), want);
  ZORBFileCommonFree(file);
  // Freed by the test only after the event is gone, so a free of the plug-in by the event would
  // show as a double free.
  free(plugin);

  zorb_dnsquery_event_t* dns = ZORBDNSQueryEventAlloc();
  dns->object = ZORBObjectDNSQueryAlloc();
  dns->object->queryPath = Dup("example.org");
  log.Clear();
  // Dumps only the DNS object, not the whole event.
  ZORBObjectDNSQueryDump(dns->object);
  EXPECT_EQ(Messages(log), Lines{"[DNSQueryObj] version=1, queryPath=example.org"});
  ZORBDNSQueryEventFree(dns);
  // Alloc/free pairs with no dump check, so that each release runs on a default, empty event.
  ZORBProcessCommonFree(ZORBProcessCommonAlloc());
  ZORBProcessCloneFree(ZORBProcessCloneAlloc());
  ZORBProcessMmapFree(ZORBProcessMmapAlloc());
  ZORBProcessTerminateFree(ZORBProcessTerminateAlloc());
  ZORBProcessExecPostFree(ZORBProcessExecPostAlloc());

  // Without the trace level nothing is dumped.
  zorb_log_mask = 0x7f;
  log.Clear();
  zorb_object_file_t* quiet = FullFile();
  ZORBObjectFileDump(quiet);
  ZORBObjectFileFree(quiet);
  EXPECT_TRUE(log.Lines().empty());
}

// The sources are freed before the copies are read, which proves the copies are deep. The array
// clone joins each entry's whole chain in array order, giving a1->a2->b1.
TEST(BehaviorObjects, TagCloneIsDeepAndArrayCloneChainsInOrder) {
  zorb_object_tag* a = Tag("a1", Tag("a2", nullptr));
  zorb_object_tag* b = Tag("b1", nullptr);
  zorb_object_tag* arr[] = {a, b};
  zorb_object_tag* chain = ZORBObjectTagArrayClone(arr, 2);
  zorb_object_tag* copy = ZORBObjectTagClone(a);
  ZORBObjectTagFree(a);
  ZORBObjectTagFree(b);
  std::vector<std::string> names;
  for (zorb_object_tag* t = chain; t; t = t->next) names.push_back(t->evtName);
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_STREQ(copy->next->evtName, "a2");
  EXPECT_EQ(copy->next->next, nullptr);
  ZORBObjectTagFree(chain);
  ZORBObjectTagFree(copy);
}

// A release at count 0 frees nothing. Only the release that takes the count from 1 to 0 frees the
// buffer.
TEST(Buffer, FreedByTheReleaseThatTakesTheCountToZero) {
  zorb_buffer* never_added = zorb_buffer_alloc(malloc(4));
  zorb_buffer_release(never_added);  // count 0: nothing freed
  EXPECT_EQ(never_added->refcount, 0);
  zorb_buffer_addref(never_added);
  zorb_buffer_release(never_added);  // 1 -> 0: freed (ASan checks)

  zorb_buffer* shared = zorb_buffer_alloc(malloc(4));
  zorb_buffer_addref(shared);  // the test's own reference
  // 8 threads each run 1000 addref/release pairs. The count must end at 1, so no update may be
  // lost under contention.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([shared] {
      for (int j = 0; j < 1000; ++j) {
        zorb_buffer_addref(shared);
        zorb_buffer_release(shared);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->refcount, 1);
  zorb_buffer_release(shared);
}

// Checks the brisel defaults and a copy that carries the inserted rule, and checks that a NULL
// source or target makes init and copy return false.
TEST(Configs, DefaultsAndCopies) {
  zorb_brisel_config b;
  ASSERT_TRUE(zorb_brisel_config_init(&b));
  EXPECT_EQ(b.flags[2], 1);
  EXPECT_EQ(b.detection_level, 2u);
  EXPECT_EQ(b.prevention_level, 2u);
  b.strings.insert("rule-1");
  zorb_brisel_config c;
  ASSERT_TRUE(zorb_brisel_config_copy(&b, &c));
  EXPECT_EQ(c.strings.count("rule-1"), 1u);
  EXPECT_FALSE(zorb_brisel_config_copy(nullptr, &c));
  zorb_bmengine_config m;
  EXPECT_TRUE(zorb_bm_config_init(&m));
  EXPECT_FALSE(zorb_bm_config_init(nullptr));
  EXPECT_FALSE(zorb_bm_config_copy(&m, nullptr));

  zorb_bm_report_event_t* bm = zorb_event_bm_report_new();
  // Every text slot of the report is filled, so its free must release all of them.
  for (char*& t : bm->texts) t = Dup("x");
  zorb_event_bm_report_free(bm);
  zorb_adc_report_event_s* adc = zorb_event_adc_report_new();
  adc->texts[5] = Dup("y");
  zorb_event_adc_report_free(adc);
}

TEST(OperationName, Table) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0x119080, "FILE_PRE_READ"},          {0x1191C0, "FILE_PRE_READ"},
               {0x1191C3, "FILE_POST_READ"},         {0x119082, "FILE_PRE_CLOSE"},
               {0x119097, "FILE_POST_RENAME"},       {0x119094, "FILE_PRE_SET_SECURITY"},
               {0x11908B, "FILE_POST_SET_SECURITY"}, {0x1191C2, "FILE_POST_CREATE"},
               {0x11908F, "FILE_POST_MODIFY"},       {0x119104, "PROCESS_POST_CREATEPROCESS"},
               {0x119107, "PROCESS_PRE_TERMINATEPROCESS"}, {0x119108, "PROCESS_POST_TERMINATEPROCESS"},
               {0x11908E, "UNKNOWN_OPERATION"},      {0, "UNKNOWN_OPERATION"}};
  for (const auto& c : cases) EXPECT_STREQ(ZORBConvertOperationName(c.code), c.name) << std::hex << c.code;
}

struct DceCase {
  const char* json;
  uint32_t actions;
  uint32_t object_type;
};

TEST(DceInput, ParsesFieldsAndActionWords) {
  // As these cases expect, file_backup is bit 1 and folder_backup is bit 2. An unknown word clears
  // the whole field to 0, and file_backupXYZ still counts as file_backup. The process-dump words
  // set no bit here. objectType "file" gives 1, while "url" and "other" give 0.
  const DceCase cases[] = {
      {R"({"dceArtifactActions":["file_backup","folder_backup"]})", 3, 0},
      {R"({"dceArtifactActions":["file_backup","bogus","folder_backup"]})", 0, 0},
      {R"({"dceArtifactActions":["file_backupXYZ","subject_process_dump"]})", 1, 0},
      {R"({"dceArtifactActions":["object_process_dump"],"objectType":"file"})", 0, 1},
      {R"({"objectType":"url"})", 0, 0},
      {R"({"objectType":"other","dceArtifactActions":[7]})", 0, 0},
  };
  for (const auto& c : cases) {
    zorb_dce_input_t* in = zorb_event_parse_json_to_dce_input_t(c.json);
    ASSERT_TRUE(in) << c.json;
    EXPECT_EQ(in->dceArtifactActions, c.actions) << c.json;
    EXPECT_EQ(in->objectType, c.object_type) << c.json;
    zorb_event_free_dce_input_t(in);
  }
  // eventTriggerTime is given as a JSON string and is expected back as a 64-bit number.
  zorb_dce_input_t* in = zorb_event_parse_json_to_dce_input_t(
      R"({"triggerer":"bm","eventTriggerTime":"1700000000123","subjectPID":42,)"
      R"("objectInfo":{"objectFilepath":"/tmp/x","objectUrl":"http://e","objectPID":7}})");
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->triggerer, "bm");
  EXPECT_EQ(in->eventTriggerTime, 1700000000123ull);
  EXPECT_EQ(in->subjectPID, 42);
  EXPECT_STREQ(in->objectFilepath, "/tmp/x");
  EXPECT_STREQ(in->objectUrl, "http://e");
  EXPECT_EQ(in->objectPID, 7);
  zorb_event_free_dce_input_t(in);
  // NULL input and text that is not valid JSON both give NULL.
  EXPECT_EQ(zorb_event_parse_json_to_dce_input_t(nullptr), nullptr);
  EXPECT_EQ(zorb_event_parse_json_to_dce_input_t("{not json"), nullptr);
}

// Builds a report from the first count of the two artifacts; the second artifact has no hash.
// Returns "<null>" when the conversion fails.
std::string ArtifactJson(uint32_t actions, uint32_t count) {
  zorb_dce_input_t input{};
  input.eventGuid = const_cast<char*>("G-1");
  input.triggerer = const_cast<char*>("bm");
  input.dceArtifactActions = actions;
  zorb_dce_artifact_t artifacts[2] = {
      {"a.bak", 1, 0, "1", "2", "3", "/tmp/a", "h1"},
      {"dir.bak", 2, 5, "4", "5", "6", "/tmp/dir", nullptr},
  };
  zorb_dce_feedback_t fb{&input, "ptn", "/var/dce", "1.2", count, artifacts};
  char* text = zorb_event_convert_dce_artifact_info_to_json_char(&fb);
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

TEST(DceReport, KeysInOrderAndActionsByInput) {
  std::string json = ArtifactJson(1, 2);
  // The report keys must come out in this fixed order, not sorted.
  EXPECT_EQ(test_util::JqKeys(json),
            "[\"eventGuid\",\"triggerer\",\"dctPtn\",\"dceArtifactFolder\",\"dceVer\",\"dceArtifactActions\","
            "\"dceArtifactInfo\"]");
  EXPECT_EQ(test_util::RunOnText("jq -c '.dceArtifactInfo[0] | keys_unsorted'", json),
            "[\"dceArtifactFileName\",\"action\",\"status\",\"oriFileCreationTime\",\"oriFileLastAccessTime\","
            "\"oriFileLastWriteTime\",\"oriFilePath\",\"oriFileHash\"]");
  // Input actions 1 give ["file_backup"], and artifact actions 1 and 2 name file_backup and
  // folder_backup.
  EXPECT_EQ(test_util::RunOnText("jq -c '[.dceArtifactActions, [.dceArtifactInfo[].action]]'", json),
            "[[\"file_backup\"],[\"file_backup\",\"folder_backup\"]]");
  EXPECT_EQ(test_util::RunOnText("jq -c .dceArtifactActions", ArtifactJson(2, 0)), "[\"folder_backup\"]");
  // Input actions 3 give an empty list, and count 0 gives an empty dceArtifactInfo.
  EXPECT_EQ(test_util::RunOnText("jq -c .dceArtifactActions", ArtifactJson(3, 0)), "[]");
  EXPECT_EQ(test_util::RunOnText("jq -c .dceArtifactInfo", ArtifactJson(0, 0)), "[]");

  // A feedback with no input gives no JSON, and building metadata from NULL returns 0.
  zorb_dce_feedback_t no_input{};
  EXPECT_EQ(zorb_event_convert_dce_artifact_info_to_json_char(&no_input), nullptr);
  EXPECT_EQ(zorb_event_dce_construct_feedback_metadata(nullptr, "g"), 0);
}

}  // namespace
