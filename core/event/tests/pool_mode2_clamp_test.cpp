// Mode-2 thread counts below 1 from the settings: the context is made once
// per process, so this executable fixes them before anything can create it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "event_test_support.h"

namespace {

const bool kUnusableCounts = [] {
  zorb_thread_pool_mode = 2;
  zorb_sync_process_tp_cnt = 0;
  zorb_sync_file_tp_cnt = -5;
  zorb_async_common_tp_cnt = 0;
  return true;
}();

// Generous: a loaded machine or a sanitizer build may be slow to deliver.
bool WaitCalls(const FakeModule& module, int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (module.calls.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Each pool gets one thread and says so; events of every class arrive.
TEST(Mode2PoolClamp, CountsBelowOneGiveOneThreadAndEventsOfEveryClassArrive) {
  ASSERT_TRUE(kUnusableCounts);
  _zorb_ctx* ctx = nullptr;
  {
    LogCapture log;
    ctx = get_zorb_ctx();
    ASSERT_NE(ctx, nullptr);  // a negative count once failed the whole context
    EXPECT_TRUE(log.Contains("zorb_sync_process_tp_cnt=0 is not a usable thread count, 1 thread is used"));
    EXPECT_TRUE(log.Contains("zorb_sync_file_tp_cnt=-5 is not a usable thread count, 1 thread is used"));
    EXPECT_TRUE(log.Contains("zorb_async_common_tp_cnt=0 is not a usable thread count, 1 thread is used"));
  }
  EXPECT_EQ(zorb_sync_process_tp_cnt, 1);
  EXPECT_EQ(zorb_sync_file_tp_cnt, 1);
  EXPECT_EQ(zorb_async_common_tp_cnt, 1);
  for (GThreadPool* pool : {ctx->sync_process_pool, ctx->sync_file_pool, ctx->async_common_pool}) {
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 1);
  }

  FakeModule module;
  module.Register(0x47d000);
  // Classes 0x10, 0x20 and 0x08 go to the three mode-2 pools.
  const uint32_t classes[] = {0x10, 0x20, 0x08};
  int sent = 0;
  for (uint32_t flags : classes) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = 0x47d000;
    e->from = 0x999000;
    e->type = 0x47d001;
    e->flags = flags;
    send_zorb_event_async(e);
    zorb_event_release(e);
    EXPECT_TRUE(WaitCalls(module, ++sent)) << "class 0x" << std::hex << flags << " never delivered";
  }
  zorb_event_route_test_register(0x47d000, nullptr, nullptr, 0);
}
