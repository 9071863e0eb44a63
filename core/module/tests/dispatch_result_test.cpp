// Dispatch result buffers and the dispatcher client's argument checks.
#include <gtest/gtest.h>
#include <string.h>

#include "testmod_support.h"
#include "live_blocks.h"
#include "zorb_dispatch.h"

namespace {

struct ResultDeleter {
  void operator()(EventDispatchResult* r) const { EventDispatchResultFree(r); }
};
using ResultPtr = std::unique_ptr<EventDispatchResult, ResultDeleter>;

// Each row pairs a result type with the payload size in bytes that Create must give it; a size of
// 0 means no payload at all, and SCOPED_TRACE names the type of any row that fails.
TEST(DispatchResult, CreateGivesZeroedPayloadOfTheTypesSize) {
  struct {
    uint32_t type;
    uint32_t size;
  } table[] = {{0, 0}, {1, 12}, {2, 0}, {3, 0}, {4, 0}, {5, 36}, {6, 18848}, {7, 64}, {8, 0}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.type);
    // ResultPtr frees the result even when an ASSERT below leaves the iteration early.
    ResultPtr r(EventDispatchResultCreate(row.type));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, row.type);
    EXPECT_EQ(r->size, row.size);
    EXPECT_EQ(r->verdict, 0u);
    // With no payload there are no bytes to compare, so the row ends here.
    if (row.size == 0) {
      EXPECT_EQ(r->payload, nullptr);
      continue;
    }
    ASSERT_NE(r->payload, nullptr);
    // The whole payload is compared with a buffer of zeros of the same length, so Create must
    // zero-fill every byte.
    std::vector<uint8_t> zero(row.size, 0);
    EXPECT_EQ(memcmp(r->payload, zero.data(), row.size), 0);
  }
}

// The second argument is the type the caller expects: a scan result checked as type 5 fails, and
// type 8 fails even against itself, as does a null result.
TEST(DispatchResult, Validity) {
  ResultPtr scan(EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN));
  ResultPtr verdict_only(EventDispatchResultCreate(3));
  ResultPtr high(EventDispatchResultCreate(8));
  EXPECT_TRUE(IsValidEventDispatchResult(scan.get(), 1));
  EXPECT_FALSE(IsValidEventDispatchResult(scan.get(), 5));
  EXPECT_TRUE(IsValidEventDispatchResult(verdict_only.get(), 3));
  EXPECT_FALSE(IsValidEventDispatchResult(high.get(), 8));
  EXPECT_FALSE(IsValidEventDispatchResult(nullptr, 1));
  // One byte short of the size it is set back to on the next line is enough to fail the check.
  scan->size = 11;
  EXPECT_FALSE(IsValidEventDispatchResult(scan.get(), 1));
  scan->size = 12;
  // The payload is put back afterwards so the deleter frees the real buffer.
  void* payload = scan->payload;
  scan->payload = nullptr;
  EXPECT_FALSE(IsValidEventDispatchResult(scan.get(), 1));
  scan->payload = payload;
}

// Every block the records and their owned texts took is given back; the
// sanitizer build's leak check says the same.
TEST(DispatchResult, FreeReleasesOwnedTexts) {
  // The first round may leave what a first use keeps for good (library
  // caches); the second must give back every block it took.
  for (int round = 0; round < 2; ++round) {
    // Counted at the start of each round, but compared only in the second.
    const long before = LiveBlocks();
    EventDispatchResult* blp = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS);
    auto* status = static_cast<EventDispatchResultBlpDriverStatus*>(blp->payload);
    // The strdup'd texts belong to the record, so EventDispatchResultFree must release them with
    // it.
    status->status_text = strdup("loaded");
    status->detail_text = strdup("detail");
    EventDispatchResultFree(blp);

    EventDispatchResult* metrics = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
    auto* m = static_cast<EventDispatchResultMetrics*>(metrics->payload);
    // Each text field gets its own block, so any field the free skips shows up as a block left
    // over.
    for (char** text : {&m->im_engine, &m->sensor_report, &m->ac_engine, &m->spare_text1,
                        &m->spare_text2, &m->topn_scanned_files, &m->topn_busy_process,
                        &m->topn_dir_path, &m->spare_text3, &m->engine_metrics,
                        &m->engine_telemetry})
      *text = strdup("owned");
    EventDispatchResultFree(metrics);
    // The free functions are also called with null and must accept it.
    EventDispatchResultFree(nullptr);

    EventDispatchNotifyData* notify = EventDispatchNotifyDataAlloc();
    notify->count = 2;
    // The items come from calloc and must be given back by EventDispatchNotifyDataFree.
    notify->items = static_cast<EventDispatchNotifyItem*>(calloc(2, sizeof(EventDispatchNotifyItem)));
    EventDispatchNotifyDataFree(notify);
    EventDispatchNotifyDataFree(nullptr);
    if (round > 0) {
      EXPECT_EQ(LiveBlocks(), before) << "blocks left behind by the frees";
    }
  }
}

TEST(DispatchClient, BadArgumentsSendNothing) {
  testmod::LogCapture log;
  // Four invalid calls: a count of 0, a null row, a module id of 0, and an unregister with every
  // argument zero; each returns -1.
  zorb_dispatch_row row{0x11908c, 1, 0, 0};
  EXPECT_EQ(ZORBDispatchEventRegister(0x500400, 0, &row), -1);
  EXPECT_EQ(ZORBDispatchEventRegister(0x500400, 1, nullptr), -1);
  EXPECT_EQ(ZORBDispatchEventRegister(0, 1, &row), -1);
  EXPECT_EQ(ZORBDispatchEventUnregister(0, 0, nullptr), -1);
  // One log line for each rejected call.
  EXPECT_EQ(log.Matching("Invalid parameter, moduleID=0x").size(), 4u);
  // Nothing reached the dispatcher's id (it has no module here).
  EXPECT_FALSE(log.Contains("Event to module ID 0x00119000"));
  // A nonzero id with count 0 and no rows is accepted by unregister.
  EXPECT_EQ(ZORBDispatchEventUnregister(0x500400, 0, nullptr), 0);
}

}  // namespace
