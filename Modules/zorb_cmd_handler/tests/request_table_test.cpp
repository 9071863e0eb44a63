// The request table and the handlers behind it, driven through do_rq with
// in-process modules standing in for the ones each request is relayed to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_request_table.h"
#include "fake_module.h"
#include "scratch_dir.h"
#include "zorb_ctx.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int32_t result;
  std::string text;
  std::vector<uint8_t> binary;
};

Outcome DoRq(uint32_t code, const std::string& body = "", const char* vm = "0000-0000-0000") {
  WoxAmCmdHdr h{};
  h.version = 1;
  h.seq = 5;
  h.code = code;
  strncpy(h.vm_id, vm, sizeof(h.vm_id) - 1);
  h.data_len = static_cast<uint32_t>(body.size());
  cmd::CmdRequest rq{h, body.empty() ? nullptr : reinterpret_cast<const uint8_t*>(body.data()), h.data_len};
  cmd::CmdReply reply;
  Outcome out;
  out.result = cmd::do_rq(rq, reply);
  out.text = reply.text;
  if (reply.binary) out.binary.assign(reply.binary.get(), reply.binary.get() + reply.binary_length);
  return out;
}

std::string I32Bytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

int32_t I32At(const std::vector<uint8_t>& bytes, size_t at) {
  int32_t v;
  memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Pops the main loop's queue (events to 0x100400 are also queued there).
std::vector<uint32_t> DrainMainQueue() {
  std::vector<uint32_t> codes;
  while (auto* e = static_cast<_zorb_event*>(g_async_queue_timeout_pop(get_zorb_ctx()->main_queue, 200000))) {
    codes.push_back(e->type);
    zorb_event_release(e);
  }
  return codes;
}

class RequestTableTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ClearStopFlag(); }
  void TearDown() override { cmd::ClearStopFlag(); }
  ScratchDir scratch_{"cmd_table_"};
  ScopedCwd cwd_{scratch_.dir("work")};
  const fs::path dir_ = scratch_.path();
};

TEST(RequestTable, HoldsCodesOneToFiftyOneButTwentyOne) {
  std::set<uint32_t> codes;
  std::set<std::string> names;
  uint32_t last = 0;
  for (const cmd::CmdRequestRow& row : cmd::RequestTable()) {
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

TEST_F(RequestTableTest, UnknownAndPendingCodesAnswerMinusOneWithoutBody) {
  for (uint32_t code : {0u, 21u, 52u, 1000u, 0xffffffffu, 1u, 2u, 7u, 10u, 22u, 36u, 37u, 38u, 48u, 50u}) {
    Outcome out = DoRq(code, "x");
    EXPECT_EQ(out.result, -1) << code;
    EXPECT_TRUE(out.text.empty() && out.binary.empty()) << code;
  }
}

// Request 51 goes straight to the kernel hook module, not through the
// dispatcher.
TEST_F(RequestTableTest, LoopPreventionResetReachesTheKernelHook) {
  FakeModule hook(cmd::kKernelHookId);
  Outcome out = DoRq(51);
  EXPECT_EQ(out.result, 0);
  auto seen = hook.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 0x11901fu);
  EXPECT_EQ(seen[0].from, cmd::kCmdHandlerId);
  EXPECT_EQ(seen[0].data_size, 0u);
}

// Every relayed request reaches its module with the code, source and payload
// it must carry, and the module's answer becomes the result.
TEST_F(RequestTableTest, RelayedRequestsReachTheirModule) {
  struct Case {
    uint32_t code;
    std::string body;
    uint32_t module;
    uint32_t event;
    uint32_t from;
    bool answer_is_result;
  } cases[] = {
      {3, "", cmd::kFullScanId, 0x232001, 0x132000, true},
      {4, "", cmd::kFullScanId, 0x232001, 0x132000, true},
      {6, "", cmd::kFullScanId, 0x232002, 0x132000, true},
      {11, "", cmd::kDispatcherId, 0x11900a, 0x100400, false},
      {12, "", cmd::kFullScanId, 0x0ffffc06, 0x100400, false},
      {13, "", cmd::kDispatcherId, 0x11900b, 0x100400, false},
      {14, "", cmd::kOdsTaskId, 0x0ffffc03, 0x100400, false},
      {15, "", cmd::kFullScanId, 0x232001, 0x132000, true},
      {16, "", cmd::kFullScanId, 0x232001, 0x132000, true},
      {17, "q123", cmd::kScanCtrlId, 0x47d009, 0x100400, true},
      {18, "{\"x\":1}", cmd::kRecommendScanId, 0x54b001, 0x100400, false},
      {20, I32Bytes(1), cmd::kSapAdapterId, 0x564002, 0x132000, false},
      {23, "", cmd::kDispatcherId, 0x119011, 0x132000, false},
      {24, "abc", cmd::kAppControlId, 0x525801, 0x132000, true},
      {26, "rules", cmd::kAppControlId, 0x525802, 0x132000, true},
      {27, "conf", cmd::kAppControlId, 0x525803, 0x132000, true},
      {34, "rtim", cmd::kIntegrityId, 0x596001, 0x132000, true},
      {35, "xdr", cmd::kSensorId, 0x57d004, 0x132000, false},
      {39, "", cmd::kIpcTestId, 0x600401, 0x100400, false},
      {41, I32Bytes(0), cmd::kKernelHookId, 0x33200f, 0x132000, false},
      {42, "ignored", cmd::kIntegrityId, 0x596002, 0x132000, true},
      {43, "", cmd::kIntegrityId, 0x596003, 0x132000, true},
      {44, "rs", cmd::kIntegrityId, 0x596004, 0x132000, true},
      {46, "mb", cmd::kIntegrityId, 0x596006, 0x132000, true},
      {49, "f1.qtn", cmd::kScanCtrlId, 0x47d011, 0x100400, true},
  };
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

TEST_F(RequestTableTest, PayloadsCarryWhatTheModulesRead) {
  FakeModule full_scan(cmd::kFullScanId);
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

  FakeModule scan_ctrl(cmd::kScanCtrlId);
  DoRq(49, "abc.qtn", "vm-7");
  DoRq(17, "abc", "vm-7");
  seen = scan_ctrl.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload.size(), 1024u);
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[0].payload.data()), "../guests/vm-7/quarantined/abc.qtn");
  EXPECT_STREQ(reinterpret_cast<const char*>(seen[1].payload.data()), "abc");

  FakeModule ac(cmd::kAppControlId);
  DoRq(24, "short");
  seen = ac.Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].payload.size(), 1540u);
  EXPECT_EQ(memcmp(seen[0].payload.data(), "short", 5), 0);
  for (size_t i = 5; i < 1540; ++i) ASSERT_EQ(seen[0].payload[i], 0) << i;
}

TEST_F(RequestTableTest, NamesThatCouldLeaveTheGuestDirectoryAreRefused) {
  FakeModule scan_ctrl(cmd::kScanCtrlId);
  FakeModule full_scan(cmd::kFullScanId);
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

TEST_F(RequestTableTest, SwitchRequestsNeedAFourByteBody) {
  FakeModule sap(cmd::kSapAdapterId);
  FakeModule hook(cmd::kKernelHookId);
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

TEST_F(RequestTableTest, BinaryAnswersAreBoundedByTheResultSize) {
  FakeModule ac(cmd::kAppControlId);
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
  ASSERT_EQ(out.binary.size(), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.binary.data()), "inv");

  ac.AnswerBytes("metrics", 7);
  EXPECT_EQ(DoRq(29).binary.size(), 7u);

  FakeModule im(cmd::kIntegrityId);
  std::vector<uint8_t> status(56, 1);
  uint32_t im_len = 56;
  memcpy(status.data() + 52, &im_len, 4);
  im.AnswerBytes(status.data(), status.size());
  EXPECT_EQ(DoRq(45, "s").binary.size(), 56u);
  im.AnswerBytes("base\0junk", 9);
  out = DoRq(47, "b");
  ASSERT_EQ(out.binary.size(), 5u);
}

TEST_F(RequestTableTest, TextAnswersAreDecodedWithinTheResultSize) {
  FakeModule sensor(cmd::kSensorId);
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

TEST_F(RequestTableTest, ModulesThatDoNotAnswer) {
  FakeModule integrity(cmd::kIntegrityId);
  FakeModule full_scan(cmd::kFullScanId);
  EXPECT_EQ(DoRq(42).result, -1);   // send_module_event_sync: no answer is -1
  EXPECT_EQ(DoRq(34, "").result, -1);  // no body
  EXPECT_EQ(DoRq(4).result, 0);     // scan requests: no answer is success
  EXPECT_EQ(DoRq(6).result, 0);
}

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

TEST_F(RequestTableTest, AfterTheStopRequestEveryRequestIsRefused) {
  EXPECT_EQ(DoRq(33).result, 0);
  std::vector<uint32_t> queued = DrainMainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], cmd::kEvMainExit);
  FakeModule full_scan(cmd::kFullScanId);
  for (const cmd::CmdRequestRow& row : cmd::RequestTable()) {
    if (row.code == 5) continue;
    EXPECT_EQ(DoRq(row.code, I32Bytes(1)).result, -1) << row.code;
  }
  EXPECT_TRUE(full_scan.Seen().empty());
  Outcome out = DoRq(5, "{}");
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.text, R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
  EXPECT_TRUE(DrainMainQueue().empty());
}

TEST_F(RequestTableTest, EngineUpdateAsksTheMainLoopToReloadScanControl) {
  EXPECT_EQ(DoRq(8).result, 0);
  std::vector<uint32_t> queued = DrainMainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], cmd::kEvMainReloadModule);
}

TEST_F(RequestTableTest, PatternUpdateRelinksPatternFiles) {
  fs::create_directories(dir_ / "patterns");
  std::ofstream(dir_ / "patterns" / "p1.ptn") << "1";
  fs::create_symlink("../patterns/gone.ptn", "gone.ptn");  // stale link from an older set
  std::ofstream("own.txt") << "x";
  FakeModule dispatcher(cmd::kDispatcherId);
  EXPECT_EQ(DoRq(9).result, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("gone.ptn")));
  EXPECT_EQ(fs::read_symlink("p1.ptn"), "../patterns/p1.ptn");
  EXPECT_TRUE(fs::exists("own.txt"));
  ASSERT_EQ(dispatcher.Seen().size(), 1u);
  EXPECT_EQ(dispatcher.Seen()[0].type, cmd::kEvDispatcherPatternUpdate);
}

TEST_F(RequestTableTest, NotificationsKeepTheLatestHundredDistinctTexts) {
  const char* vm = "vm-notes";
  for (int i = 0; i < 101; ++i) EXPECT_EQ(DoRq(19, "n" + std::to_string(i), vm).result, 0);
  DoRq(19, "n50", vm);  // duplicate: nothing changes
  std::list<std::string> got;
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "n1");
  EXPECT_EQ(got.back(), "n100");
  got.clear();
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  EXPECT_TRUE(got.empty());
  DoRq(19, "again", vm);
  FakeModule dispatcher(cmd::kDispatcherId);
  DoRq(11, "", vm);  // deleting the machine drops its notes
  EXPECT_EQ(cmd::woxam_get_notifications(vm, got), 0);
  EXPECT_TRUE(got.empty());
}

}  // namespace
