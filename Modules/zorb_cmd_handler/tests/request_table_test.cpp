// The request table and the handlers behind it, driven through do_rq with
// in-process modules standing in for the ones each request is relayed to.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_handlers_status.h"
#include "cmd_process_status.h"
#include "cmd_ids.h"
#include "cmd_intake.h"
#include "cmd_module_probe.h"
#include "cmd_names.h"
#include "cmd_pattern_links.h"
#include "cmd_request_table.h"
#include "fake_module.h"
#include "log_capture.h"
#include "ods_sync_json.h"
#include "zorb_logger.h"
#include "zorb_scan_records.h"
#include "command_output.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"

namespace fs = std::filesystem;

namespace {

// Result of one call to do_rq: its return value, plus the reply's text and binary copied out so
// they outlive the reply, which is destroyed when DoRq returns.
struct Outcome {
  int32_t result;
  std::string text;
  std::vector<uint8_t> binary;
};

// Builds a version 1, sequence 5 header around the body and the machine id, then runs it through
// do_rq. vm_id_fits is passed through unchanged, so a test can mark an id as longer than the
// header holds without building one.
Outcome DoRq(uint32_t code, const std::string& body = "", const char* vm = "0000-0000-0000", bool vm_id_fits = true) {
  WoxAmCmdHdr h{};
  h.version = 1;
  h.seq = 5;
  h.code = code;
  // h was zero-initialised and strncpy copies at most sizeof - 1 bytes, so the id always ends in a
  // NUL, however long vm is.
  strncpy(h.vm_id, vm, sizeof(h.vm_id) - 1);
  h.data_len = static_cast<uint32_t>(body.size());
  // An empty body becomes a null pointer with data_len 0, which is how the tests show requests 34,
  // 36 and 40 being refused for lacking a body.
  cmd::CmdRequest rq{h, body.empty() ? nullptr : reinterpret_cast<const uint8_t*>(body.data()), h.data_len,
                     vm_id_fits};
  cmd::CmdReply reply;
  Outcome out;
  out.result = cmd::do_rq(rq, reply);
  out.text = reply.text;
  // The binary part is copied only when the handler set it, taking exactly binary_length bytes;
  // otherwise out.binary stays empty.
  if (reply.binary) out.binary.assign(reply.binary.get(), reply.binary.get() + reply.binary_length);
  return out;
}

// The four raw bytes of v in host byte order: the exact body size that the switch requests 20 and
// 41 require.
std::string I32Bytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Reads a 32-bit value at any byte offset through memcpy, so the payload need not be aligned.
// Callers assert the payload size before reading.
int32_t I32At(const std::vector<uint8_t>& bytes, size_t at) {
  int32_t v;
  memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Waits until every event sent so far has been delivered; a test that waits
// this long has failed.
bool WaitEventsDelivered() {
  // pending is read under counter_mutex, the lock the context pairs with that counter, and each
  // poll takes and releases the lock again.
  _zorb_ctx* ctx = get_zorb_ctx();
  return WaitUntil([ctx] {
    pthread_mutex_lock(&ctx->counter_mutex);
    int32_t pending = ctx->pending;
    pthread_mutex_unlock(&ctx->counter_mutex);
    return pending == 0;
  });
}

// Pops the main loop's queue (events to 0x100400 are also queued there) once
// every event sent so far has been delivered.
std::vector<uint32_t> DrainMainQueue() {
  // EXPECT rather than ASSERT: a time-out is recorded, but the queue is still drained so the test
  // can go on.
  EXPECT_TRUE(WaitEventsDelivered());
  std::vector<uint32_t> codes;
  // try_pop returns null once the queue is empty, which ends the loop. Each event is released
  // after its type is kept.
  while (auto* e = static_cast<_zorb_event*>(g_async_queue_try_pop(get_zorb_ctx()->main_queue))) {
    codes.push_back(e->type);
    zorb_event_release(e);
  }
  return codes;
}

// Each test starts and ends with the stop flag cleared, so a stop request (33) or a
// ReleaseSendersOnExit in one test cannot make later tests refuse requests.
class RequestTableTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ClearStopFlag(); }
  void TearDown() override { cmd::ClearStopFlag(); }
  // Members are built in declaration order, so the scratch directory exists before cwd_ enters its
  // "work" subdirectory. They are torn down in reverse, so the old working directory comes back
  // before the scratch tree goes.
  ScratchDir scratch_{"cmd_table_"};
  ScopedCwd cwd_{scratch_.dir("work")};
  // Parent of the working directory: files put under dir_ / "patterns" are what links of the form
  // "../patterns/..." in the working directory point to.
  const fs::path dir_ = scratch_.path();
};

// The table's codes rise strictly, and each row's handler is set. FindRequestRow returns that very
// row, and codes and names are each distinct: 51 codes minus 21 gives the 50 counted.
TEST(RequestTable, HoldsCodesOneToFiftyOneButTwentyOne) {
  std::set<uint32_t> codes;
  std::set<std::string> names;
  uint32_t last = 0;
  for (const cmd::CmdRequestRow& row : cmd::RequestTable()) {
    // last starts at 0, so this also shows that no row uses code 0.
    EXPECT_GT(row.code, last);
    last = row.code;
    codes.insert(row.code);
    names.insert(row.name);
    EXPECT_NE(row.handler, nullptr);
    EXPECT_EQ(cmd::FindRequestRow(row.code), &row);
  }
  EXPECT_EQ(codes.size(), 50u);
  EXPECT_EQ(names.size(), 50u);
  for (uint32_t c = 1; c <= 51; ++c) EXPECT_EQ(codes.count(c), c == 21 ? 0u : 1u) << c;
}

// 0, 21, 52, 1000 and 0xffffffff are not in the table. 1, 2 and 48 are in it but fail with this
// body and no module. Every one of these cases must give -1 with neither text nor binary.
TEST_F(RequestTableTest, UnknownCodesBadBodiesAndMissingAnswersGiveMinusOneWithoutBody) {
  // 48: no active-content scanner answers.
  for (uint32_t code : {0u, 21u, 52u, 1000u, 0xffffffffu, 1u, 2u, 48u}) {
    Outcome out = DoRq(code, "x");
    EXPECT_EQ(out.result, -1) << code;
    EXPECT_TRUE(out.text.empty() && out.binary.empty()) << code;
  }
}

// Request 51 goes straight to the kernel hook module, not through the
// dispatcher.
TEST_F(RequestTableTest, LoopPreventionResetReachesTheKernelHook) {
  // hook takes the events addressed to the kernel hook id while it is in scope.
  FakeModule hook(ZORB_EVENT_HOOK);
  Outcome out = DoRq(51);
  EXPECT_EQ(out.result, 0);
  auto seen = hook.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The event carries no payload (data_size 0) and comes from the command handler itself.
  EXPECT_EQ(seen[0].type, 0x11901fu);
  EXPECT_EQ(seen[0].from, ZORB_EVENT_CMD_HANDLER);
  EXPECT_EQ(seen[0].data_size, 0u);
}

// Every relayed request reaches its module with the code, source and payload
// it must carry, and the module's answer becomes the result.
TEST_F(RequestTableTest, RelayedRequestsReachTheirModule) {
  // answer_is_result tells whether the handler returns the module's answer (42 here) or returns 0
  // whatever the module said. event is the type the module must see, and from is the sender id it
  // must carry.
  struct Case {
    uint32_t code;
    std::string body;
    uint32_t module;
    uint32_t event;
    uint32_t from;
    bool answer_is_result;
  } cases[] = {
      {3, "", ZORB_EVENT_MANUALSCAN, 0x232001, 0x132000, true},
      {4, "", ZORB_EVENT_MANUALSCAN, 0x232001, 0x132000, true},
      {6, "", ZORB_EVENT_MANUALSCAN, 0x232002, 0x132000, true},
      {11, "", ZORB_EVENT_DISPATCHER_ID, 0x11900a, 0x100400, false},
      {12, "", ZORB_EVENT_MANUALSCAN, 0x0ffffc06, 0x100400, false},
      {13, "", ZORB_EVENT_DISPATCHER_ID, 0x11900b, 0x100400, true},
      {14, "", ZORB_EVENT_RTSCAN, 0x0ffffc03, 0x100400, false},
      {15, "", ZORB_EVENT_MANUALSCAN, 0x232001, 0x132000, true},
      {16, "", ZORB_EVENT_MANUALSCAN, 0x232001, 0x132000, true},
      {17, "q123", ZORB_EVENT_SCANENGINE, 0x47d009, 0x100400, true},
      {18, "{\"x\":1}", ZORB_EVENT_EPSEC, 0x54b001, 0x100400, false},
      {20, I32Bytes(1), ZORB_EVENT_SAP, 0x564002, 0x132000, false},
      {23, "", ZORB_EVENT_DISPATCHER_ID, 0x119011, 0x132000, false},
      {24, "abc", ZORB_EVENT_AC, 0x525801, 0x132000, true},
      {26, "rules", ZORB_EVENT_AC, 0x525802, 0x132000, true},
      {27, "conf", ZORB_EVENT_AC, 0x525803, 0x132000, true},
      {34, "rtim", ZORB_EVENT_IM, 0x596001, 0x132000, true},
      {35, "xdr", ZORB_EVENT_RUVO, 0x57d004, 0x132000, false},
      {39, "", ZORB_EVENT_IPC_TEST, 0x600401, 0x100400, false},
      {41, I32Bytes(0), ZORB_EVENT_HOOK, 0x33200f, 0x132000, false},
      {42, "ignored", ZORB_EVENT_IM, 0x596002, 0x132000, true},
      {43, "", ZORB_EVENT_IM, 0x596003, 0x132000, true},
      {44, "rs", ZORB_EVENT_IM, 0x596004, 0x132000, true},
      {46, "mb", ZORB_EVENT_IM, 0x596006, 0x132000, true},
      {49, "f1.qtn", ZORB_EVENT_SCANENGINE, 0x47d011, 0x100400, true},
  };
  // A fresh module per case, so Seen() holds only the event for this request and exactly one event
  // per request is checked.
  for (const Case& c : cases) {
    FakeModule module(c.module);
    module.AnswerI32(42);
    Outcome out = DoRq(c.code, c.body, "vm-1");
    std::vector<SeenEvent> seen = module.Seen();
    ASSERT_EQ(seen.size(), 1u) << c.code;
    EXPECT_EQ(seen[0].type, c.event) << c.code;
    EXPECT_EQ(seen[0].from, c.from) << c.code;
    EXPECT_EQ(out.result, c.answer_is_result ? 42 : 0) << c.code;
  }
}

// Request 15 sends 64 bytes: the machine id from byte 0 and two ints at bytes 48 and 52. Request 6
// sends 52 bytes with 2 at byte 48. Request 49 sends a fixed 1024-byte path, and 24 pads its body
// with zeros to 1540 bytes.
TEST_F(RequestTableTest, PayloadsCarryWhatTheModulesRead) {
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  DoRq(15, "", "vm-7");
  DoRq(6, "", "vm-7");
  std::vector<SeenEvent> seen = full_scan.Seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].payload.size(), 64u);
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[0].payload.data()), "vm-7");
  EXPECT_EQ(I32At(seen[0].payload, 48), 4);  // integrity baseline
  EXPECT_EQ(I32At(seen[0].payload, 52), 3);  // integrity origin
  ASSERT_EQ(seen[1].payload.size(), 52u);
  EXPECT_EQ(I32At(seen[1].payload, 48), 2);

  FakeModule scan_ctrl(ZORB_EVENT_SCANENGINE);
  DoRq(49, "abc.qtn", "vm-7");
  DoRq(17, "abc", "vm-7");
  seen = scan_ctrl.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload.size(), 1024u);
  // The quarantine path is built relative to the working directory from the machine id and the
  // file name: "vm-7" and "abc.qtn" give this string.
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[0].payload.data()), "../guests/vm-7/quarantined/abc.qtn");
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[1].payload.data()), "abc");

  FakeModule ac(ZORB_EVENT_AC);
  DoRq(24, "short");
  seen = ac.Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].payload.size(), 1540u);
  EXPECT_EQ(memcmp(seen[0].payload.data(), "short", 5), 0);
  // Every byte after the five copied from the body must be zero, so nothing past the body leaks
  // into the payload.
  for (size_t i = 5; i < 1540; ++i) ASSERT_EQ(seen[0].payload[i], 0) << i;
}

// The cases cover file names that climb or name the directory itself, an empty name, a name
// containing '/', one with an embedded NUL (the three-argument string keeps it), and machine ids
// that climb or are empty. Each must fail before any module sees an event.
TEST_F(RequestTableTest, NamesThatCouldLeaveTheGuestDirectoryAreRefused) {
  FakeModule scan_ctrl(ZORB_EVENT_SCANENGINE);
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  struct Case {
    uint32_t code;
    std::string body;
    const char* vm;
  } cases[] = {
      {49, "../../amgblcfg.xml", "vm-1"}, {49, "..", "vm-1"},    {49, ".", "vm-1"},
      {49, "", "vm-1"},                   {49, "a.qtn", "../x"}, {17, "a/b", "vm-1"},
      {17, std::string("a\0b", 3), "vm-1"}, {4, "", "../.."},     {4, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoRq(c.code, c.body, c.vm).result, -1) << c.code << " " << c.body << " " << c.vm;
  }
  EXPECT_TRUE(scan_ctrl.Seen().empty());
  EXPECT_TRUE(full_scan.Seen().empty());
}

// Bodies of 0 and 2 bytes are refused for both 20 and 41, with nothing sent. A four-byte body is
// forwarded with the value as the first four payload bytes.
TEST_F(RequestTableTest, SwitchRequestsNeedAFourByteBody) {
  FakeModule sap(ZORB_EVENT_SAP);
  FakeModule hook(ZORB_EVENT_HOOK);
  for (uint32_t code : {20u, 41u}) {
    EXPECT_EQ(DoRq(code, "").result, -1);
    EXPECT_EQ(DoRq(code, "ab").result, -1);
  }
  EXPECT_TRUE(sap.Seen().empty());
  EXPECT_TRUE(hook.Seen().empty());
  EXPECT_EQ(DoRq(20, I32Bytes(1)).result, 0);
  ASSERT_EQ(sap.Seen().size(), 1u);
  EXPECT_EQ(I32At(sap.Seen()[0].payload, 0), 1);
}

// For request 28 the record's own length field sits at byte 56. A length of 70 in an 80-byte
// answer gives 70 bytes, a claim of 5000 is capped at the 80 stored, and a 40-byte answer cannot
// hold bytes 56..59, so the reply is empty though the result is 0.
TEST_F(RequestTableTest, BinaryAnswersAreBoundedByTheResultSize) {
  FakeModule ac(ZORB_EVENT_AC);
  std::vector<uint8_t> record(80, 0xab);
  uint32_t len = 70;
  memcpy(record.data() + 56, &len, 4);
  ac.AnswerBytes(record.data(), record.size());
  Outcome out = DoRq(28, "req");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.binary.size(), 70u);

  len = 5000;  // claims more than the module stored
  memcpy(record.data() + 56, &len, 4);
  ac.AnswerBytes(record.data(), record.size());
  EXPECT_EQ(DoRq(28, "req").binary.size(), 80u);

  ac.AnswerBytes(record.data(), 40);  // too short to hold the length field
  out = DoRq(28, "req");
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.binary.empty());

  const char text[] = {'i', 'n', 'v'};  // no NUL inside the result
  ac.AnswerBytes(text, sizeof(text));
  out = DoRq(25, "q");
  // Three bytes with no NUL come back as four: the handler appends a terminator.
  ASSERT_EQ(out.binary.size(), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.binary.data()), "inv");

  ac.AnswerBytes("metrics", 7);
  // Request 29 copies the seven bytes as they are, with no terminator added.
  EXPECT_EQ(DoRq(29).binary.size(), 7u);

  FakeModule im(ZORB_EVENT_IM);
  std::vector<uint8_t> status(56, 1);
  uint32_t im_len = 56;
  // Request 45's length field is at byte 52; here it equals the 56 bytes stored, so all of them
  // are returned.
  memcpy(status.data() + 52, &im_len, 4);
  im.AnswerBytes(status.data(), status.size());
  EXPECT_EQ(DoRq(45, "s").binary.size(), 56u);
  im.AnswerBytes("base\0junk", 9);
  out = DoRq(47, "b");
  // Request 47 stops at the first NUL and keeps it: "base" plus the NUL is 5 of the 9 stored
  // bytes.
  ASSERT_EQ(out.binary.size(), 5u);
}

// Text replies use only the result size the module gives: a size of 9 keeps "indicator". A size of
// UINT64_MAX stops at the NUL inside the 10 stored bytes. Bytes that are not valid text give an
// empty string, and 40 with no body fails.
TEST_F(RequestTableTest, TextAnswersAreDecodedWithinTheResultSize) {
  FakeModule sensor(ZORB_EVENT_RUVO);
  sensor.AnswerBytes("indicator-text-and-more", 9);
  EXPECT_EQ(DoRq(31, "q").text, "indicator");
  sensor.AnswerWithSize("up-to-nul", 10, static_cast<uint64_t>(-1));
  EXPECT_EQ(DoRq(32, "q").text, "up-to-nul");
  sensor.AnswerBytes("\xff\xfe", 2);
  EXPECT_EQ(DoRq(31, "q").text, "");
  EXPECT_EQ(DoRq(40, "").result, -1);
  sensor.AnswerBytes("done", 4);
  Outcome out = DoRq(40, "cmd");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text, "done");
}

// Both modules are present but never answer. How a silence is read depends on the request: -1 for
// the synchronous query 42, but 0 for scan requests 4 and 6.
TEST_F(RequestTableTest, ModulesThatDoNotAnswer) {
  FakeModule integrity(ZORB_EVENT_IM);
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  EXPECT_EQ(DoRq(42).result, -1);   // send_module_event_sync: no answer is -1
  // Fails on the missing body; the module's silence does not matter here.
  EXPECT_EQ(DoRq(34, "").result, -1);  // no body
  EXPECT_EQ(DoRq(4).result, 0);     // scan requests: no answer is success
  EXPECT_EQ(DoRq(6).result, 0);
}

// Restore and delete are done only when scan control says so: with no
// module to take the event (scan control reloading after an engine update)
// nothing was restored or deleted, and the agent must not hear success.
TEST_F(RequestTableTest, QuarantineRequestsNobodyAnsweredAreFailures) {
  // LogCapture collects what is logged while it lives, so the failure lines of both handlers can
  // be matched.
  LogCapture log;
  EXPECT_EQ(DoRq(17, "q1", "vm-1").result, -1);
  EXPECT_EQ(DoRq(49, "f1.qtn", "vm-1").result, -1);
  EXPECT_TRUE(log.Contains("cmd_handler - am_quarantine_file_restore(vm-1) [q1] failed: -1"));
  EXPECT_TRUE(log.Contains("cmd_handler - am_quarantine_file_delete [f1.qtn] failed: -1"));
  FakeModule scan_ctrl(ZORB_EVENT_SCANENGINE);
  scan_ctrl.AnswerI32(0);
  // Once scan control answers 0, the same two requests succeed with that answer.
  EXPECT_EQ(DoRq(17, "q1", "vm-1").result, 0);
  EXPECT_EQ(DoRq(49, "f1.qtn", "vm-1").result, 0);
}

// Request 5 always returns 0 and reports in JSON. A body that is not JSON, or an action that is a
// string, gives errorCode 254 with empty ids. A valid request while the on-access module is not
// running gives 251 and echoes both ids.
TEST_F(RequestTableTest, SyncScanReportsAsJson) {
  // A request that does not convert is reported with the (empty) ids.
  Outcome out = DoRq(5, "not json");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text,
            R"({"errorCode":254,"batchID":"","traceID":"","numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
  out = DoRq(5, R"({"batchID":"b","traceID":"t","action":"1","fileLists":[]})");  // action of the wrong type
  EXPECT_NE(out.text.find("\"errorCode\":254"), std::string::npos);
  // The on-access scan module is not started here.
  out = DoRq(5, R"({"batchID":"b1","traceID":"t1","action":1,"fileLists":["/a"]})");
  EXPECT_EQ(out.text,
            R"({"errorCode":251,"batchID":"b1","traceID":"t1","numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
}

// After stop request 33 has queued one main-exit event, every other code in the table gets -1,
// even with a four-byte body, and no module is reached. Request 5 answers errorCode 247 with no
// ids, and no second exit event is queued.
TEST_F(RequestTableTest, AfterTheStopRequestEveryRequestIsRefused) {
  EXPECT_EQ(DoRq(33).result, 0);
  std::vector<uint32_t> queued = DrainMainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], ZORB_EVENT_MAIN_EXIT);
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  for (const cmd::CmdRequestRow& row : cmd::RequestTable()) {
    if (row.code == 5) continue;
    // A four-byte body means the switch requests fail only because of the stop, not because of
    // their body size.
    EXPECT_EQ(DoRq(row.code, I32Bytes(1)).result, -1) << row.code;
  }
  EXPECT_TRUE(full_scan.Seen().empty());
  Outcome out = DoRq(5, "{}");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text, R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
  EXPECT_TRUE(DrainMainQueue().empty());
}

// The engine is switched inside scan control; no module is reloaded.
TEST_F(RequestTableTest, EngineUpdateAsksScanControlForANewEngineInPlace) {
  // The request returns 0 before the event is surely delivered, hence the wait. The empty main
  // queue then shows that nothing asked the main loop to reload a module.
  FakeModule scanctrl(ZORB_EVENT_SCANENGINE);
  EXPECT_EQ(DoRq(8).result, 0);
  ASSERT_TRUE(WaitUntil([&] { return !scanctrl.Seen().empty(); }));
  ASSERT_EQ(scanctrl.Seen().size(), 1u);
  EXPECT_EQ(scanctrl.Seen()[0].type, ZORB_EVENT_SCANENGINE_ENGINE_UPDATE);
  EXPECT_TRUE(DrainMainQueue().empty());
}

TEST_F(RequestTableTest, PatternUpdateRelinksPatternFiles) {
  fs::create_directories(dir_ / "patterns");
  std::ofstream(dir_ / "patterns" / "p1.ptn") << "1";
  // A dangling relative link in the working directory, whose target does not exist.
  fs::create_symlink("../patterns/gone.ptn", "gone.ptn");  // stale link from an older set
  std::ofstream("own.txt") << "x";
  FakeModule dispatcher(ZORB_EVENT_DISPATCHER_ID);
  EXPECT_EQ(DoRq(9).result, 0);
  // symlink_status looks at the link itself, so this is false only if the dangling link was
  // removed, not merely because its target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status("gone.ptn")));
  EXPECT_EQ(fs::read_symlink("p1.ptn"), "../patterns/p1.ptn");
  // A regular file in the working directory is not a pattern link and must be left alone.
  EXPECT_TRUE(fs::exists("own.txt"));
  ASSERT_EQ(dispatcher.Seen().size(), 1u);
  EXPECT_EQ(dispatcher.Seen()[0].type, ZORB_EVENT_DISPATCHER_PATTERN_UPDATE);
}

// From 101 distinct texts only the newest 100 stay: n0 is dropped, n1..n100 are kept. Resending
// n50 neither adds nor moves it, since back is still n100. A read empties the machine's list, and
// request 11 drops any texts still stored.
TEST_F(RequestTableTest, NotificationsKeepTheLatestHundredDistinctTexts) {
  const char* vm = "vm-notes";
  for (int i = 0; i < 101; ++i) EXPECT_EQ(DoRq(19, "n" + std::to_string(i), vm).result, 0);
  DoRq(19, "n50", vm);  // duplicate: nothing changes
  std::list<std::string> got;
  // woxam_get_notifications appends to got rather than replacing it, so got is cleared before a
  // read whose size is counted alone.
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "n1");
  EXPECT_EQ(got.back(), "n100");
  got.clear();
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  EXPECT_TRUE(got.empty());
  DoRq(19, "again", vm);
  FakeModule dispatcher(ZORB_EVENT_DISPATCHER_ID);
  DoRq(11, "", vm);  // deleting the machine drops its notes
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  EXPECT_TRUE(got.empty());
}

// Six refreshes at once over 200 pattern files: each one answers 0 and every
// file ends up linked.
TEST_F(RequestTableTest, ParallelPatternRefreshesLinkEveryFile) {
  fs::create_directories(dir_ / "patterns");
  for (int i = 0; i < 200; ++i) std::ofstream(dir_ / "patterns" / ("p" + std::to_string(i) + ".ptn")) << i;
  std::vector<int> results(6, -99);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&results, t] {
      // Up to five rounds per thread; a round that returns -1 ends the loop and stays as that
      // thread's result.
      for (int round = 0; round < 5 && results[t] != -1; ++round) results[t] = cmd::build_pattern_softlinks();
    });
  for (std::thread& t : threads) t.join();
  for (int rc : results) EXPECT_EQ(rc, 0);
  int links = 0;
  for (const auto& entry : fs::directory_iterator("."))
    if (entry.is_symlink()) ++links;
  // Only symlinks are counted: one per file in patterns, however the six threads interleaved.
  EXPECT_EQ(links, 200);
}

// Reading for machines that have no texts creates no entries. With 8 MiB texts for six machines,
// some are refused, total bytes stay within kMaxNotificationBytes, and only accepted texts add
// machines. Reading them back returns the store to its starting figures and makes room again.
TEST_F(RequestTableTest, NotificationStoreIsBoundedAndKeepsNoEmptyEntries) {
  const cmd::NotificationStoreUse empty = cmd::NotificationStoreNow();
  std::list<std::string> got;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(cmd::woxam_get_notifications(("asked-" + std::to_string(i)).c_str(), got), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(cmd::NotificationStoreNow().machines, empty.machines);  // asking stores nothing

  // 8 MiB texts for many machines: the store stops at its byte budget.
  const std::string big(8u << 20, 'x');
  int refused = 0;
  for (int i = 0; i < 6; ++i)
    if (DoRq(19, big + std::to_string(i), ("big-" + std::to_string(i)).c_str()).result != 0) ++refused;
  EXPECT_GT(refused, 0);
  cmd::NotificationStoreUse full = cmd::NotificationStoreNow();
  EXPECT_LE(full.bytes, cmd::kMaxNotificationBytes);
  EXPECT_EQ(full.machines, empty.machines + 6 - refused);  // a refused text makes no entry

  // Reading a machine's texts drops its entry and gives its bytes back.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cmd::woxam_get_notifications(("big-" + std::to_string(i)).c_str(), got), 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(6 - refused));
  EXPECT_EQ(cmd::NotificationStoreNow().machines, empty.machines);
  EXPECT_EQ(cmd::NotificationStoreNow().bytes, empty.bytes);
  EXPECT_EQ(DoRq(19, big, "big-0").result, 0);  // room again
  got.clear();
  EXPECT_EQ(cmd::woxam_get_notifications("big-0", got), 0);
  EXPECT_EQ(got.size(), 1u);
}

// Many machines with one short text each: the heap the store takes stays
// near its byte budget (each machine's entry costs far more than its text).
TEST_F(RequestTableTest, NotificationStoreBoundsTheHeapOfManyMachines) {
  const cmd::NotificationStoreUse empty = cmd::NotificationStoreNow();
  const size_t heap_before = mallinfo2().uordblks;
  int stored = 0;
  while (stored < (1 << 20) && DoRq(19, "n", ("many-" + std::to_string(stored)).c_str()).result == 0) ++stored;
  const size_t heap = mallinfo2().uordblks - heap_before;
  std::list<std::string> got;
  // got is not cleared between reads; since each read appends, its final size counts the texts of
  // all machines together.
  for (int i = 0; i < stored; ++i) cmd::woxam_get_notifications(("many-" + std::to_string(i)).c_str(), got);
  EXPECT_EQ(got.size(), static_cast<size_t>(stored));
  EXPECT_EQ(cmd::NotificationStoreNow().bytes, empty.bytes);
  // A zero heap figure before any storing means the allocator reports nothing, so the bound below
  // would be meaningless.
  if (heap_before == 0) GTEST_SKIP() << "this allocator gives no heap figures";
  EXPECT_LE(heap, 2 * cmd::kMaxNotificationBytes) << stored << " machines";
}

// Every request sets the thread's log id: the id it carries when the logger
// can tag lines with it, none otherwise; an earlier request's id never stays.
TEST_F(RequestTableTest, EveryRequestSetsTheLogId) {
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  auto log_id = [] {
    const char* id = zorb_log_get_uuid();
    return std::string(id ? id : "<none>");
  };
  DoRq(4, "", "vm-a");
  EXPECT_EQ(log_id(), "vm-a");
  // Request 23 does not use the machine id, yet its id still becomes the log id.
  DoRq(23, "", "0000-0000-0000");  // a request that does not use the id
  EXPECT_EQ(log_id(), "0000-0000-0000");
  DoRq(4, "", "vm-b");
  // Even an unknown code sets the log id before it is refused.
  DoRq(52, "", "vm-c");  // unknown code
  EXPECT_EQ(log_id(), "vm-c");
  for (const char* untaggable : {"-", "-x", "vm_1", "host.local", ""}) {
    DoRq(4, "", "vm-b");
    DoRq(4, "", untaggable);
    EXPECT_EQ(log_id(), "<none>") << untaggable;
  }
  // The log id is per thread and outlives the test, so it is cleared for the tests that follow.
  zorb_log_set_uuid("");
}

// Machine ids are refused only for what could reach outside a machine's
// directory, on every request.
TEST_F(RequestTableTest, MachineIdsAreCheckedOnlyForPathSafety) {
  FakeModule full_scan(ZORB_EVENT_MANUALSCAN);
  FakeModule dispatcher(ZORB_EVENT_DISPATCHER_ID);
  const std::string longest(47, 'z');
  for (const char* vm : {"vm_1", "host.local", "-", "vm-\xc3\xa9", longest.c_str()}) {
    // Cleared per id, so Seen() holds only this request's event.
    full_scan.Clear();
    EXPECT_EQ(DoRq(4, "", vm).result, 0) << vm;
    ASSERT_EQ(full_scan.Seen().size(), 1u) << vm;
    EXPECT_STREQ(reinterpret_cast<const char*>(full_scan.Seen()[0].payload.data()), vm);
  }
  full_scan.Clear();
  for (const char* vm : {".", "..", "a/b", "/"}) {
    EXPECT_EQ(DoRq(4, "", vm).result, -1) << vm;
    EXPECT_EQ(DoRq(23, "", vm).result, -1) << vm;  // also where the id is not used
  }
  EXPECT_TRUE(full_scan.Seen().empty());
  EXPECT_TRUE(dispatcher.Seen().empty());
  EXPECT_EQ(DoRq(23, "", "").result, 0);  // an empty id only matters where it is used
  EXPECT_EQ(DoRq(4, "", "").result, -1);
  // Ids that would make a directory nobody can safely list, log or match:
  // refused where an id names a file, harmless where it is not used.
  for (const char* vm : {"a b", "vm\n1", "vm\x1b[2J", "vm\xff\xfe", "vm*", "vm\x7f"}) {
    EXPECT_EQ(DoRq(4, "", vm).result, -1) << vm;
    EXPECT_EQ(DoRq(2, "<AmSecurityConfig/>", vm).result, -1) << vm;
    EXPECT_EQ(DoRq(23, "", vm).result, 0) << vm;
  }
  // A 48-byte id, cut to its first 47 bytes, would name another machine.
  EXPECT_EQ(DoRq(4, "", longest.c_str(), false).result, -1);
  EXPECT_EQ(DoRq(23, "", longest.c_str(), false).result, -1);
  EXPECT_TRUE(full_scan.Seen().empty());
  zorb_log_set_uuid("");
}

// The probe reports the on-access module as running, so the request gets past the 251 check. The
// escaped NUL inside a file name must then give 254, with nothing sent to the module.
TEST_F(RequestTableTest, SyncScanRefusesANulInsideAString) {
  FakeModule am_scan(ZORB_EVENT_AMSCAN);
  cmd::SetModuleRunningProbe([](uint32_t id) { return id == ZORB_EVENT_AMSCAN; });
  Outcome out = DoRq(5, R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/x\u0000y"]})");
  // The probe is reset at once, so later tests see the default again.
  cmd::SetModuleRunningProbe(nullptr);
  EXPECT_EQ(out.result, 0);
  EXPECT_NE(out.text.find(R"("errorCode":254)"), std::string::npos) << out.text;
  EXPECT_TRUE(am_scan.Seen().empty());
}

// The on-access scan module's answer to the synchronous scan: the request it
// was given, a response, and the report code.
void AnswerSyncScan(_zorb_event* event) {
  zorb_convert_ods_sync_result* pair = zorb_event_new_convert_ods_sync_result();
  pair->code = 0;
  pair->request = static_cast<zorb_ods_sync_request*>(event->data);
  event->data = nullptr;  // the request now travels in the answer
  event->data_size = 0;
  event->data_free = nullptr;
  pair->response = zorb_event_new_ods_sync_response();
  cmd::OdsSetCounts(*pair->response, pair->request->target_count, 1);
  zorb_ods_sync_infected_file* file = zorb_event_new_ods_sync_infected_file();
  file->text1 = strdup(pair->request->targets[0]);
  file->text2 = strdup("Eicar_test_file");
  file->text3 = strdup("q-9");
  cmd::OdsSetDetection(*file, 1, 2, 0);
  pair->response->infected = file;
  event->result = pair;
  event->result_size = sizeof(*pair);
  event->result_free = [](void* p) {
    zorb_event_free_convert_ods_sync_result(static_cast<zorb_convert_ods_sync_result*>(p));
  };
}

// The JSON shows: two scanned, one infected, the quarantine id given a ".qtn" suffix, and the
// detection values turned into virusMajorType 1 and action 3. The log id afterwards is the host's
// id, not the request's "vm-x".
TEST_F(RequestTableTest, SyncScanReportsTheModulesAnswer) {
  FakeModule am_scan(ZORB_EVENT_AMSCAN);
  am_scan.OnReceive(AnswerSyncScan);
  cmd::SetModuleRunningProbe([](uint32_t id) { return id == ZORB_EVENT_AMSCAN; });
  Outcome out = DoRq(5, R"({"batchID":"b7","traceID":"t7","action":2,"fileLists":["/srv/a","/srv/b"]})", "vm-x");
  cmd::SetModuleRunningProbe(nullptr);
  std::vector<SeenEvent> seen = am_scan.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ZORB_EVENT_AMSCAN_MS_SYNC);
  EXPECT_EQ(seen[0].from, ZORB_EVENT_CMD_HANDLER);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text,
            R"({"errorCode":0,"batchID":"b7","traceID":"t7","numOfFileScanned":2,"numOfFileInfected":1,)"
            R"("infectedFiles":[{"eventType":"am","event":{"path":"/srv/a","virusName":"Eicar_test_file",)"
            R"("virusMajorType":1,"action":3,"quarantineID":"q-9.qtn","errorCode":0}}]})");
  const char* id = zorb_log_get_uuid();
  EXPECT_STREQ(id, "0000-0000-0000");  // the scan runs under the host's id
  zorb_log_set_uuid("");
}

// As AnswerSyncScan, with a second detection inside an archive whose member
// name is Latin-1, not UTF-8.
void AnswerSyncScanWithLatin1Member(_zorb_event* event) {
  AnswerSyncScan(event);
  auto* pair = static_cast<zorb_convert_ods_sync_result*>(event->result);
  zorb_ods_sync_infected_file* file = zorb_event_new_ods_sync_infected_file();
  file->text1 = strdup("/srv/b.zip/r\xe9sum\xe9.doc");
  file->text2 = strdup("Eicar_test_file");
  cmd::OdsSetDetection(*file, 1, 2, 0);
  pair->response->infected->next = file;
  cmd::OdsSetCounts(*pair->response, pair->request->target_count, 2);
}

// A finding whose path is not UTF-8 must not cost the agent the report: every
// finding arrives, the odd bytes replaced, and the report parses.
TEST_F(RequestTableTest, SyncScanReportsFindingsWithPathsThatAreNotUtf8) {
  FakeModule am_scan(ZORB_EVENT_AMSCAN);
  am_scan.OnReceive(AnswerSyncScanWithLatin1Member);
  cmd::SetModuleRunningProbe([](uint32_t id) { return id == ZORB_EVENT_AMSCAN; });
  Outcome out = DoRq(5, R"({"batchID":"b8","traceID":"t8","action":2,"fileLists":["/srv/a","/srv/b.zip"]})", "vm-x");
  cmd::SetModuleRunningProbe(nullptr);
  zorb_log_set_uuid("");
  EXPECT_EQ(out.result, 0);
  ASSERT_FALSE(out.text.empty()) << "the report was dropped";
  // cJSON_Delete runs on every way out, including a failed ASSERT below.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> report(cJSON_Parse(out.text.c_str()), cJSON_Delete);
  ASSERT_NE(report, nullptr) << out.text;
  const cJSON* files = cJSON_GetObjectItemCaseSensitive(report.get(), "infectedFiles");
  ASSERT_EQ(cJSON_GetArraySize(files), 2);
  auto path_of = [files](int i) {
    const cJSON* event = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(files, i), "event");
    return std::string(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(event, "path")));
  };
  EXPECT_EQ(path_of(0), "/srv/a");
  EXPECT_EQ(path_of(1), "/srv/b.zip/r\xef\xbf\xbdsum\xef\xbf\xbd.doc");  // U+FFFD for each stray byte
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(report.get(), "numOfFileInfected")), 2);
}

// The handler sends a 64-byte payload: the machine id at byte 0, 570 at byte 48, and at byte 56 a
// pointer to the request body. That pointer can be read only while the callback runs. The module's
// bytes become the reply text unchanged.
TEST_F(RequestTableTest, RecommendationScanPayload) {
  FakeModule recommend(ZORB_EVENT_EPSEC);
  std::string seen_request;
  recommend.OnReceive([&seen_request](_zorb_event* event) {
    const char* text;
    // The pointer is copied out with memcpy because byte 56 of the payload need not be aligned for
    // a pointer.
    memcpy(&text, static_cast<const uint8_t*>(event->data) + 56, sizeof(text));  // lent for the send
    seen_request = text ? text : "<null>";
  });
  recommend.AnswerBytes("{\"verdict\":1}", 13);
  Outcome out = DoRq(18, R"({"scan":"all"})", "vm-rec");
  std::vector<SeenEvent> seen = recommend.Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].payload.size(), 64u);
  EXPECT_EQ(seen[0].data_size, 64u);
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[0].payload.data()), "vm-rec");
  EXPECT_EQ(I32At(seen[0].payload, 48), 570);  // the request's time-out in seconds
  EXPECT_EQ(seen_request, R"({"scan":"all"})");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text, "{\"verdict\":1}");
}

// Request 30's reply is the process status record as long as its own length
// field (byte 8) says, within what the module stored.
TEST_F(RequestTableTest, RunningProcessStatusLengthField) {
  FakeModule ac(ZORB_EVENT_AC);
  std::vector<uint8_t> record(40, 0x5a);
  struct Case {
    uint32_t length_field;
    size_t stored;
    size_t replied;
  } cases[] = {{24, 40, 24}, {40, 40, 40}, {4000, 40, 40}, {0, 40, 0}, {12, 11, 0}};
  for (const Case& c : cases) {
    memcpy(record.data() + 8, &c.length_field, 4);
    ac.AnswerBytes(record.data(), c.stored);
    Outcome out = DoRq(30, "pid");
    EXPECT_EQ(out.result, 0) << c.length_field;
    EXPECT_EQ(out.binary.size(), c.replied) << c.length_field << "/" << c.stored;
    if (c.replied) {
      // The reply starts at the record's first byte, so its bytes 8..11 repeat the length field.
      EXPECT_EQ(memcmp(out.binary.data() + 8, &c.length_field, 4), 0);
    }
  }
  ASSERT_FALSE(ac.Seen().empty());
  EXPECT_EQ(ac.Seen()[0].type, 0x525807u);
}

// The cloud client hands its own reference over with 0x13200c: the handler
// releases it once, no more.
TEST_F(RequestTableTest, CloudConnectionEventReleasesTheSendersReference) {
  _zorb_event* event = zorb_event_alloc(0);
  event->to = ZORB_EVENT_CMD_HANDLER;
  event->type = ZORB_EVENT_CMD_HANDLER_NUBRA_CONNECTION;
  zorb_event_retain(event);  // the sender's reference, handed over
  ASSERT_EQ(event->ref_count, 2);
  EXPECT_EQ(cmd::ReceiveEvent(event), 0);
  EXPECT_EQ(event->ref_count, 1);
  _zorb_event* other = zorb_event_alloc(0);  // any other agent event keeps its references
  other->to = ZORB_EVENT_CMD_HANDLER;
  other->type = ZORB_EVENT_CMD_HANDLER_GET_NOTIFICATIONS;
  EXPECT_EQ(cmd::ReceiveEvent(other), 0);
  EXPECT_EQ(other->ref_count, 1);
  zorb_event_release(other);
  zorb_event_release(event);
}

// Request 7 with nobody answering the query: the preset words, mapped.
TEST_F(RequestTableTest, ScanStatusWithoutAnswerReportsThePresets) {
  Outcome out = DoRq(7, "", "vm-status");
  ASSERT_EQ(out.result, 0);
  for (const char* attribute : {"scanStatus=\"4\"", "scanType=\"2\"", "imScanStatus=\"4\"", "rcScanStatus=\"5\"",
                                "imScanType=\"0\"", "driverOfflineReason=\"0\"", "driverOffline=\"false\""})
    EXPECT_NE(out.text.find(attribute), std::string::npos) << attribute << " in " << out.text;
  // rfind with position 0 can match only at the start, so this checks for a prefix.
  EXPECT_EQ(out.text.rfind("<AmStatus ", 0), 0u) << out.text;
}

// The callback writes nine 32-bit words (36 bytes) into the result payload of query 0x119009. Each
// case lists attributes the report must contain for its words. The query's payload is the machine
// id with its NUL, 10 bytes for "vm-status".
TEST_F(RequestTableTest, ScanStatusMapsTheQueryAnswer) {
  FakeModule dispatcher(ZORB_EVENT_DISPATCHER_ID);
  std::array<uint32_t, 9> words{};
  dispatcher.OnReceive([&words](_zorb_event* e) {
    auto* result = static_cast<EventDispatchResult*>(e->result);
    memcpy(result->payload, words.data(), sizeof words);
  });
  struct Case {
    std::array<uint32_t, 9> words;
    std::vector<std::string> attributes;
  } cases[] = {
      {{2, 1, 5, 9, 3, 1, 1, 2, 1},
       {"scanType=\"1\"", "scanStatus=\"1\"", "imScanType=\"1\"", "imScanStatus=\"4\"", "rcScanStatus=\"3\"",
        "driverOffline=\"true\"", "sapAdapterOutOfDate=\"true\"", "driverOfflineReason=\"7\"",
        "driverFallback=\"true\""}},
      {{7, 0, 0, 0, 0, 0, 0, 12, 0}, {"scanType=\"0\"", "scanStatus=\"0\"", "driverOfflineReason=\"1\""}},
      {{3, 5, 0, 0, 0, 0, 0, 11, 0}, {"scanType=\"2\"", "scanStatus=\"5\"", "driverOfflineReason=\"16\""}},
  };
  for (const Case& c : cases) {
    // The lambda holds words by reference, so setting it here changes what the next query returns.
    words = c.words;
    Outcome out = DoRq(7, "", "vm-status");
    ASSERT_EQ(out.result, 0);
    for (const std::string& a : c.attributes) EXPECT_NE(out.text.find(a), std::string::npos) << a << " in " << out.text;
  }
  auto seen = dispatcher.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].type, 0x119009u);
  EXPECT_EQ(std::string(seen[0].payload.begin(), seen[0].payload.end()), std::string("vm-status", 10));
}

// The reply starts with "<WoxvaStatus " and carries woxamModulesReady, whatever the modules'
// state.
TEST_F(RequestTableTest, ModuleReadinessIsAnswered) {
  Outcome out = DoRq(10);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.text.rfind("<WoxvaStatus ", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("woxamModulesReady="), std::string::npos);
}

// The metrics report is a document xmllint accepts, with the running mode's
// pools and the daemon's memory as /proc has it.
TEST_F(RequestTableTest, MetricsReportCarriesPoolsAndMemory) {
  Outcome out = DoRq(22);
  ASSERT_EQ(out.result, 0);
  const fs::path file = dir_ / "metrics.xml";
  std::ofstream(file) << out.text;
  CommandOutput lint = RunCommand("xmllint --noout " + ShellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
  auto number = [&](const std::string& element, const std::string& attribute) {
    CommandOutput r = RunCommand("xmllint --xpath 'string(//" + element + "/@" + attribute + ")' " +
                                 ShellQuote(file.string()) + " 2>/dev/null");
    // xmllint prints nothing for a missing attribute; -1 then makes every check below fail rather
    // than compare against 0.
    return r.out.empty() ? -1L : strtol(r.out.c_str(), nullptr, 10);
  };
  EXPECT_EQ(number("ProcessStatus", "pid"), getpid());
  EXPECT_GT(number("ProcessStatus", "physicalMemSizeInKb"), 0);
  EXPECT_GE(number("ProcessStatus", "physicalMemMaxSizeInKb"), number("ProcessStatus", "physicalMemSizeInKb"));
  EXPECT_GT(number("ProcessStatus", "virtualMemSizeInKb"), number("ProcessStatus", "physicalMemSizeInKb"));
  // Shifting by 10 divides by 1024, the unit of the attribute, which is named in kB.
  EXPECT_EQ(number("ProcessStatus", "heapMemLimitSizeInKb"), zorb_mem_limit >> 10);
  EXPECT_EQ(number("ThreadPoolEvent", "mode"), zorb_thread_pool_mode);
  EXPECT_EQ(number("ThreadPoolEvent", "maxConcurrentEventCount"), zorb_max_event);
  EXPECT_NE(out.text.find("<singleThreadPool "), std::string::npos);
}

// VmSize and VmRSS are both required, in either order, and the last line may lack its newline.
// Text in place of digits, a negative value, a prefixed key or an empty file gives false. A value
// above INT_MAX is clamped to INT_MAX. Both outputs are 0 after each failing case.
TEST(ProcessStatus, MemoryLinesOfTheStatusFile) {
  struct Case {
    const char* text;
    bool ok;
    int vsz, rss;
  } cases[] = {
      {"Name:\twox_am\nVmPeak:\t 9 kB\nVmSize:\t  123456 kB\nVmRSS:\t    7890 kB\n", true, 123456, 7890},
      {"VmRSS:\t1 kB\nVmSize:\t2 kB", true, 2, 1},
      {"VmSize:\t2 kB\n", false, 0, 0},
      {"VmSize:\tmany kB\nVmRSS:\t1 kB\n", false, 0, 0},
      {"VmSize:\t99999999999 kB\nVmRSS:\t1 kB\n", true, INT_MAX, 1},
      {"VmSize:\t-5 kB\nVmRSS:\t1 kB\n", false, 0, 0},
      {"XVmSize:\t2 kB\nVmRSS:\t1 kB\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    int vsz = 0, rss = 0;
    EXPECT_EQ(cmd::ParseProcStatusMemory(c.text, strlen(c.text), vsz, rss), c.ok) << c.text;
    EXPECT_EQ(vsz, c.vsz);
    EXPECT_EQ(rss, c.rss);
  }
}

// 36 with an empty body fails with -1. With a path, each request sends the path with its NUL (14
// bytes for the 13 characters) as that module's event.
TEST_F(RequestTableTest, TopNRequestsNeedAPathAndReachTheirModule) {
  FakeModule scanctrl(ZORB_EVENT_SCANENGINE);
  FakeModule hook(ZORB_EVENT_HOOK);
  EXPECT_EQ(DoRq(36).result, -1);  // data_len 0
  struct Case {
    uint32_t code;
    // A reference, so the cases share the two modules declared above and Clear() empties them
    // between cases.
    FakeModule& module;
    uint32_t event;
  } cases[] = {{36, scanctrl, 0x47d00e}, {37, hook, 0x33200a}, {38, hook, 0x33200b}};
  for (const Case& c : cases) {
    c.module.Clear();
    EXPECT_EQ(DoRq(c.code, "/tmp/topn.out").result, 0);
    auto seen = c.module.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, c.event);
    EXPECT_EQ(std::string(seen[0].payload.begin(), seen[0].payload.end()), std::string("/tmp/topn.out", 14));
  }
}

// The six 64-bit words become the six JSON fields in order. With an 8-byte answer only "session"
// is read, and the other fields are reported as 0.
TEST_F(RequestTableTest, ActiveContentScannerCountersAsJson) {
  FakeModule sap(ZORB_EVENT_SAP);
  const uint64_t words[6] = {1, 2, 3, 1700000000, 5, 1700000001};
  sap.AnswerBytes(words, sizeof words);
  Outcome out = DoRq(48);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.text,
            "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,\"sessionLastTime\":1700000000,\"scanTotal\":5,"
            "\"scanLastTime\":1700000001}");
  // A short answer reads only what is there.
  sap.AnswerBytes(words, 8);
  out = DoRq(48);
  EXPECT_NE(out.text.find("\"sessionRejected\":0"), std::string::npos) << out.text;
}

// The callback puts two strings and two blocks of 32-bit words, at bytes 8 and 40, into the
// dispatcher's result. payload_free frees both strings and then the struct. The report is an array
// of two objects.
TEST_F(RequestTableTest, LoopPreventionDriverStatusAsJson) {
  FakeModule dispatcher(ZORB_EVENT_DISPATCHER_ID);
  dispatcher.OnReceive([](_zorb_event* e) {
    auto* result = static_cast<EventDispatchResult*>(e->result);
    auto* p = static_cast<uint8_t*>(result->payload);
    auto* blp = static_cast<EventDispatchResultBlpDriverStatus*>(result->payload);
    blp->status_text = strdup("running");
    blp->detail_text = strdup("stopped");
    const uint32_t first[6] = {1, 2, 3, 1, 60, 7};
    const uint32_t second[5] = {4, 5, 0, 30, 9};
    memcpy(p + 8, first, sizeof first);
    memcpy(p + 40, second, sizeof second);
    result->payload_free = [](void* q) {
      auto* b = static_cast<EventDispatchResultBlpDriverStatus*>(q);
      free(b->status_text);
      free(b->detail_text);
      free(b);
    };
  });
  Outcome out = DoRq(50);
  ASSERT_EQ(out.result, 0);
  cJSON* json = cJSON_Parse(out.text.c_str());
  ASSERT_NE(json, nullptr) << out.text;
  ASSERT_EQ(cJSON_GetArraySize(json), 2) << out.text;
  cJSON* bm = cJSON_GetArrayItem(json, 0);
  cJSON* ovk = cJSON_GetArrayItem(json, 1);
  // 2 and 7 are the second and sixth words of the first block.
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(bm, "failCountLoadPattern")), 2);
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(bm, "stopCode")), 7);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(bm, "driverServiceStatus")), "running");
  // The second object has no failCountLoadPattern. Its autoResetSecond, 30, is the fourth word of
  // the second block.
  EXPECT_EQ(cJSON_GetObjectItem(ovk, "failCountLoadPattern"), nullptr);
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(ovk, "autoResetSecond")), 30);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(ovk, "driverServiceStatus")), "stopped");
  cJSON_Delete(json);
}

}  // namespace
