// Per-consumer metrics of the dispatcher, read back through the metrics
// request at the byte offsets of the metrics record.
#include <string.h>

#include "dispatcher_test_support.h"
#include "testmod_support.h"
#include "zorb_behavior_records.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_scan_records.h"

namespace {

constexpr uint32_t kAm = 0x500400, kMetaInv = 0x419000, kCmd = 0x132000;
constexpr size_t kSyncFile = 792, kAsyncProc = 12728, kHeader = 32, kBlock = 288, kSlot = 32;

int64_t Word(const void* record, size_t offset) {
  int64_t value;
  memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

class DispatcherMetricsTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    testmod::ModuleTest::SetUp();
    Configure({{ZORB_EVENT_DISPATCHER_ID, Dispatcher(), ""},
               {kAm, TestModule(kAm), "register=0x11908c/1/2"},
               {kMetaInv, TestModule(kMetaInv), "register=0x119105/1/2;0x119107/1/2"},
               {kCmd, TestModule(kCmd), "register=0x119010/1/0," + LogArg()}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  void Send(uint32_t code, bool sync, void* data = nullptr, unsigned long size = 0) {
    zorb_event_release(SendToDispatcher(code, sync, data, size));
  }

  // Sends the metrics request with result; true when the command module
  // (its listener) was served.
  bool RequestMetrics(EventDispatchResult* result, unsigned long result_size) {
    std::filesystem::remove(CallLog());
    _zorb_event* e =
        SendToDispatcher(ZORB_EVENT_DISPATCHER_GET_METRICS, true, nullptr, 0, result, result_size);
    e->result = nullptr;  // the caller keeps it
    zorb_event_release(e);
    std::vector<std::string> calls = Calls();
    return std::find(calls.begin(), calls.end(), "0x00132000 receive 0x00119010") != calls.end();
  }
};

TEST_F(DispatcherMetricsTest, CountersLandAtTheRecordsOffsets) {
  zorb_scan_request other_ns{};
  other_ns.flags = ZORB_SCAN_REQ_NS_OTHER;
  zorb_file_common_t file{};
  file.request = &other_ns;
  Send(0x11908c, true);
  Send(0x11908c, true, &file, sizeof file);
  uint8_t shorty[8] = {};
  Send(0x11908c, true, shorty, sizeof shorty);  // too short to hold a request: not other-namespace

  zorb_object_process_t subject{};
  strcpy(subject.cid, "c0ffee");
  zorb_process_exec_pre_t proc{};
  proc.subject = &subject;
  Send(0x119105, false, &proc, sizeof proc);  // counted in the header only
  Send(0x119107, false, &proc, sizeof proc);

  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  ASSERT_TRUE(RequestMetrics(result, sizeof *result));
  const void* m = result->payload;

  // Synchronous file section: header, then block 0 (0x11908c).
  EXPECT_EQ(Word(m, kSyncFile + 0), 3);
  EXPECT_EQ(Word(m, kSyncFile + 16), 1);
  const size_t block0 = kSyncFile + kHeader;
  EXPECT_EQ(Word(m, block0 + 0 * kSlot + 0), 3) << "slot AM count";
  EXPECT_EQ(Word(m, block0 + 0 * kSlot + 16), 1) << "slot AM other-namespace count";
  EXPECT_EQ(Word(m, block0 + 8 * kSlot + 0), 3) << "Total count";
  EXPECT_EQ(Word(m, block0 + 8 * kSlot + 16), 1);
  EXPECT_EQ(Word(m, block0 + 4 * kSlot + 0), 0) << "METAINV did not listen";
  EXPECT_EQ(Word(m, block0 + kBlock + 8 * kSlot), 0) << "block 1 untouched";

  // Asynchronous process section: 0x119105 and 0x119106 have no block, so
  // 0x119107 is block 5.
  EXPECT_EQ(Word(m, kAsyncProc + 0), 2);
  EXPECT_EQ(Word(m, kAsyncProc + 16), 1) << "0x119105 has no namespace check";
  const size_t block5 = kAsyncProc + kHeader + 5 * kBlock;
  EXPECT_EQ(Word(m, block5 + 4 * kSlot + 0), 1) << "slot METAINV";
  EXPECT_EQ(Word(m, block5 + 4 * kSlot + 16), 1);
  EXPECT_EQ(Word(m, block5 + 8 * kSlot + 0), 1);
  EXPECT_EQ(Word(m, kAsyncProc + kHeader + 4 * kBlock + 8 * kSlot), 0) << "0x119104";
  EXPECT_EQ(Word(m, 792 + 8448 + 0), 0) << "nothing asynchronous on file codes";
  EventDispatchResultFree(result);
}

// Without a result the request is refused; a result that is not a whole
// metrics record gets no counters but still reaches the listeners.
TEST_F(DispatcherMetricsTest, OnlyARequestWithoutResultIsRefused) {
  testmod::LogCapture log;
  EXPECT_FALSE(RequestMetrics(nullptr, 0));
  EXPECT_EQ(log.Matching("[METAINV] Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event").size(), 1u);
  Send(0x11908c, true);  // one counted delivery, so a copy would show
  EventDispatchResult* scan = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
  std::vector<uint8_t> before(static_cast<uint8_t*>(scan->payload),
                              static_cast<uint8_t*>(scan->payload) + scan->size);
  EXPECT_TRUE(RequestMetrics(scan, sizeof *scan));
  EXPECT_EQ(memcmp(before.data(), scan->payload, before.size()), 0);  // nothing copied into it
  EventDispatchResult* metrics = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  EXPECT_TRUE(RequestMetrics(metrics, 8));  // a result too short to be one
  metrics->size = 100;
  EXPECT_TRUE(RequestMetrics(metrics, sizeof *metrics));
  EXPECT_EQ(Word(metrics->payload, kSyncFile + kHeader), 0);  // not a whole record: no counters
  metrics->size = sizeof(EventDispatchResultMetrics);
  EXPECT_TRUE(RequestMetrics(metrics, sizeof *metrics));
  EXPECT_EQ(Word(metrics->payload, kSyncFile + kHeader), 1);
  EXPECT_EQ(log.Matching("[METAINV] Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event").size(), 1u);
  EventDispatchResultFree(scan);
  EventDispatchResultFree(metrics);
}

}  // namespace
