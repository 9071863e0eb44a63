// Mode 2 needs a context created in mode 2, so this executable fixes the
// settings before anything can create the context.
#include <gtest/gtest.h>

#include "event_test_support.h"
#include "zorb_atomic.h"

namespace {
const bool kMode2 = [] {
  zorb_thread_pool_mode = 2;
  zorb_sync_process_tp_cnt = 3;
  zorb_sync_file_tp_cnt = 5;
  zorb_async_common_tp_cnt = 7;
  return true;
}();
}  // namespace

using Mode2Pools = EventTest;

TEST_F(Mode2Pools, ContextHasTheMode2PoolsWithTheConfiguredThreads) {
  ASSERT_TRUE(kMode2);
  EXPECT_EQ(ctx->sync_pool, nullptr);
  EXPECT_EQ(ctx->async_pool, nullptr);
  ASSERT_NE(ctx->sync_process_pool, nullptr);
  ASSERT_NE(ctx->sync_file_pool, nullptr);
  ASSERT_NE(ctx->async_common_pool, nullptr);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_process_pool), 3);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->sync_file_pool), 5);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->async_common_pool), 7);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->single_pool), 1);
}

TEST_F(Mode2Pools, LatencyIsBookedByPoolClass) {
  FakeModule module;
  Play(module, 0x47d000);
  struct Row {
    uint32_t flags;
    zorb_pool_index pool;
  } rows[] = {{0x10, ZORB_POOL_SYNC_PROCESS}, {0x20, ZORB_POOL_SYNC_FILE},
              {0x08, ZORB_POOL_ASYNC_COMMON}, {0x14, ZORB_POOL_SINGLE},
              {0x00, ZORB_POOL_SINGLE},       {0x04, ZORB_POOL_SINGLE}};
  for (const Row& r : rows) {
    uint64_t before = zorb_atomic_read_u64(&ctx->stats[r.pool].count);
    _zorb_event* e = NewEvent(0x47d000, r.flags);
    send_zorb_event_async(e);
    zorb_event_release(e);
    WaitIdle(ctx);
    EXPECT_EQ(zorb_atomic_read_u64(&ctx->stats[r.pool].count) - before, 1u) << std::hex << r.flags;
  }
  EXPECT_EQ(module.calls, 6);
}

// With the single pool's one thread held, a class-0x10 event still runs (it has
// a pool of its own) while an unclassed event waits behind the held one.
TEST_F(Mode2Pools, ClassedEventsDoNotWaitForTheSinglePool) {
  FakeModule held, process, unclassed;
  held.gated = true;
  Play(held, 0x500400);
  Play(process, 0x24b000);
  Play(unclassed, 0x119000);

  _zorb_event* e = NewEvent(0x500400, 0x14);  // 0x4 with a class: single pool
  send_zorb_event_async(e);
  zorb_event_release(e);
  e = NewEvent(0x119000, 0x00);
  send_zorb_event_async(e);
  zorb_event_release(e);
  e = NewEvent(0x24b000, 0x10);
  send_zorb_event_async(e);
  zorb_event_release(e);

  while (process.calls == 0) g_usleep(500);
  EXPECT_EQ(unclassed.calls, 0);  // its only thread is still held
  held.Open();
  WaitIdle(ctx);
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(unclassed.calls, 1);
}
