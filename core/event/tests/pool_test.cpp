#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "event_test_support.h"
#include "thread_cpus.h"
#include "wait_until.h"
#include "zorb_atomic.h"
#include "zorb_pool_choice.h"

TEST(PoolChoice, ModeAndFlagsTable) {
  struct Row {
    int mode;
    uint32_t flags;
    zorb_pool_index pool;
  } rows[] = {
      {1, 0x00, ZORB_POOL_SYNC},         {1, 0x02, ZORB_POOL_SYNC},
      {1, 0x08, ZORB_POOL_ASYNC},        {1, 0x0a, ZORB_POOL_ASYNC},
      {1, 0x04, ZORB_POOL_SINGLE},       {1, 0x0c, ZORB_POOL_SINGLE},
      {1, 0x10, ZORB_POOL_SYNC},         {1, 0x20, ZORB_POOL_SYNC},
      {2, 0x10, ZORB_POOL_SYNC_PROCESS}, {2, 0x12, ZORB_POOL_SYNC_PROCESS},
      {2, 0x20, ZORB_POOL_SYNC_FILE},    {2, 0x08, ZORB_POOL_ASYNC_COMMON},
      {2, 0x14, ZORB_POOL_SINGLE},       {2, 0x0c, ZORB_POOL_SINGLE},
      {2, 0x18, ZORB_POOL_SINGLE},       {2, 0x30, ZORB_POOL_SINGLE},
      {2, 0x00, ZORB_POOL_SINGLE},       {2, 0x04, ZORB_POOL_SINGLE},
  };
  for (const Row& r : rows)
    EXPECT_EQ(zorb_pool_for_flags(r.mode, r.flags), r.pool) << r.mode << " 0x" << std::hex << r.flags;
}

namespace {

// Work items that block until the gate opens, to keep a pool's queue full.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  static void Work(gpointer, gpointer self_ptr) {
    auto* self = static_cast<Gate*>(self_ptr);
    std::unique_lock<std::mutex> lock(self->m);
    self->cv.wait(lock, [self] { return self->open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(PoolAdjust, GrowsBy8WhileWorkWaitsAndShrinksBy8WhenIdle) {
  Gate gate;
  GThreadPool* pool = g_thread_pool_new(Gate::Work, &gate, 8, TRUE, nullptr);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 200; ++i) g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), nullptr);

  // 200 blocked items stay queued even with 64 threads busy.
  std::vector<int> grown;
  for (int i = 0; i < 8; ++i) {
    int rc = zorb_thread_pool_adjust(pool, 8, 64);
    grown.push_back(g_thread_pool_get_max_threads(pool));
    EXPECT_EQ(rc, i < 7 ? 1 : 3) << i;
  }
  EXPECT_EQ(grown, (std::vector<int>{16, 24, 32, 40, 48, 56, 64, 64}));

  gate.Open();
  while (g_thread_pool_unprocessed(pool) != 0) g_usleep(500);
  std::vector<int> shrunk;
  for (int i = 0; i < 8; ++i) {
    int rc = zorb_thread_pool_adjust(pool, 8, 64);
    shrunk.push_back(g_thread_pool_get_max_threads(pool));
    EXPECT_EQ(rc, i < 7 ? 2 : 0) << i;
  }
  EXPECT_EQ(shrunk, (std::vector<int>{56, 48, 40, 32, 24, 16, 8, 8}));

  g_thread_pool_free(pool, FALSE, TRUE);
}

TEST(PoolAdjust, StepIsCappedByMaxAndFloorByMin) {
  Gate gate;
  GThreadPool* pool = g_thread_pool_new(Gate::Work, &gate, 10, TRUE, nullptr);
  for (int i = 0; i < 40; ++i) g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
  EXPECT_EQ(zorb_thread_pool_adjust(pool, 8, 12), 1);
  EXPECT_EQ(g_thread_pool_get_max_threads(pool), 12);
  gate.Open();
  while (g_thread_pool_unprocessed(pool) != 0) g_usleep(500);
  EXPECT_EQ(zorb_thread_pool_adjust(pool, 9, 12), 2);
  EXPECT_EQ(g_thread_pool_get_max_threads(pool), 9);
  g_thread_pool_free(pool, FALSE, TRUE);
}

using Mode1Pools = EventTest;

TEST_F(Mode1Pools, ContextHasTheMode1Pools) {
  EXPECT_EQ(ctx->running, 1u);
  ASSERT_NE(ctx->sync_pool, nullptr);
  ASSERT_NE(ctx->async_pool, nullptr);
  ASSERT_NE(ctx->single_pool, nullptr);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->single_pool), 1);
  EXPECT_EQ(ctx->sync_process_pool, nullptr);
  EXPECT_EQ(ctx->sync_file_pool, nullptr);
  EXPECT_EQ(ctx->async_common_pool, nullptr);
  EXPECT_NE(ctx->main_queue, nullptr);
  EXPECT_EQ(get_zorb_ctx(), ctx);
  EXPECT_EQ(init_zorb_ctx(), ctx);  // one context per process
}

// The sends resize the pool they push to: grown while events queue up behind
// paused delivery, shrunk by each send that finds the queue empty.
TEST_F(Mode1Pools, SendsGrowAndShrinkTheirPool) {
  FakeModule module;
  Play(module, 0x47d000);
  struct Row {
    GThreadPool* pool;
    uint32_t flags;
    int max;
  } rows[] = {{ctx->sync_pool, 0, 64}, {ctx->async_pool, ZORB_EVENT_FLAG_ASYNC, 32}};
  for (const Row& r : rows) {
    // Back to 8 the way the pool gets there, by sends into an empty queue:
    // the sends keep the maximum they last set.
    for (int i = 0; i < 16 && g_thread_pool_get_max_threads(r.pool) != 8; ++i) {
      _zorb_event* e = NewEvent(0x47d000, r.flags);
      send_zorb_event_async(e);
      zorb_event_release(e);
      WaitIdle(ctx);
    }
    ASSERT_EQ(g_thread_pool_get_max_threads(r.pool), 8);
    zorb_event_thread_stop();
    for (int i = 0; i < r.max + 40; ++i) {
      _zorb_event* e = NewEvent(0x47d000, r.flags);
      send_zorb_event_async(e);
      zorb_event_release(e);
    }
    EXPECT_EQ(g_thread_pool_get_max_threads(r.pool), r.max);
    zorb_event_thread_resume();
    WaitIdle(ctx);

    std::vector<int> seen, want;
    for (int m = r.max - 8; m >= 8; m -= 8) want.push_back(m);
    want.push_back(8);
    for (size_t i = 0; i < want.size(); ++i) {
      _zorb_event* e = NewEvent(0x47d000, r.flags);
      send_zorb_event_async(e);
      zorb_event_release(e);
      WaitIdle(ctx);
      seen.push_back(g_thread_pool_get_max_threads(r.pool));
    }
    EXPECT_EQ(seen, want);
  }
}

// Threads a pool starts inherit the CPUs of the thread that grows it. A
// thread keeping to one CPU that grows a pool, by its sends or by the adjust
// call, still starts them on every CPU of the process, and keeps its own CPU.
TEST_F(Mode1Pools, ThreadsStartedByAThreadOnOneCpuGetEveryCpu) {
  cpu_set_t process;
  ASSERT_EQ(zorb_process_cpus(&process), 0);
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "a single CPU: every thread has it";
  FakeModule module;
  Play(module, 0x47d000);
  // The async pool back at 8, the way the sends get it there.
  for (int i = 0; i < 16 && g_thread_pool_get_max_threads(ctx->async_pool) != 8; ++i) {
    _zorb_event* e = NewEvent(0x47d000, ZORB_EVENT_FLAG_ASYNC);
    send_zorb_event_async(e);
    zorb_event_release(e);
    WaitIdle(ctx);
  }
  ASSERT_EQ(g_thread_pool_get_max_threads(ctx->async_pool), 8);
  Gate gate;
  GThreadPool* gated = g_thread_pool_new(Gate::Work, &gate, 8, TRUE, nullptr);
  ASSERT_NE(gated, nullptr);
  for (int i = 0; i < 40; ++i) g_thread_pool_push(gated, GINT_TO_POINTER(i + 1), nullptr);
  const struct {
    const char* how;
    std::function<void()> grow;
    std::function<bool()> grown;
  } rows[] = {
      {"sends",
       [&] {
         zorb_event_thread_stop();
         for (int i = 0; i < 32 + 40; ++i) {
           _zorb_event* e = NewEvent(0x47d000, ZORB_EVENT_FLAG_ASYNC);
           send_zorb_event_async(e);
           zorb_event_release(e);
         }
       },
       [&] { return g_thread_pool_get_max_threads(ctx->async_pool) == 32; }},
      {"adjust", [&] { zorb_thread_pool_adjust(gated, 8, 16); },
       [&] { return g_thread_pool_get_max_threads(gated) == 16; }},
  };
  for (const auto& r : rows) {
    // No spare threads: the growth starts new ones.
    g_thread_pool_stop_unused_threads();
    ASSERT_TRUE(WaitUntil([] { return g_thread_pool_get_num_unused_threads() == 0; })) << r.how;
    bool kept = false;
    pid_t grower_tid = 0;
    std::thread grower([&] {
      grower_tid = gettid();
      if (!KeepToOneCpu()) return;
      r.grow();
      cpu_set_t own;
      kept = sched_getaffinity(0, sizeof own, &own) == 0 && CPU_COUNT(&own) == 1;
    });
    grower.join();
    // A joined thread may still be listed for a moment while the kernel
    // ends it; it is the one kept to one CPU on purpose.
    const std::string grower_entry = "/proc/self/task/" + std::to_string(grower_tid);
    ASSERT_TRUE(WaitUntil([&] { return access(grower_entry.c_str(), F_OK) != 0; })) << r.how;
    zorb_event_thread_resume();
    EXPECT_TRUE(kept) << r.how;
    EXPECT_TRUE(r.grown()) << r.how;
    EXPECT_EQ(ThreadsOffProcessCpus(), std::vector<std::string>()) << r.how;
    WaitIdle(ctx);
  }
  gate.Open();
  g_thread_pool_free(gated, FALSE, TRUE);
}

TEST_F(Mode1Pools, LatencyIsBookedToThePoolTheEventRanOn) {
  FakeModule module;
  Play(module, 0x47d000);
  struct Row {
    uint32_t flags;
    zorb_pool_index pool;
  } rows[] = {{0, ZORB_POOL_SYNC},
              {ZORB_EVENT_FLAG_ASYNC, ZORB_POOL_ASYNC},
              {ZORB_EVENT_FLAG_SERIAL | ZORB_EVENT_FLAG_ASYNC, ZORB_POOL_SINGLE}};
  for (const Row& r : rows) {
    uint64_t before[ZORB_POOL_COUNT];
    for (int i = 0; i < ZORB_POOL_COUNT; ++i) before[i] = zorb_atomic_read_u64(&ctx->stats[i].count);
    for (int i = 0; i < 3; ++i) {
      _zorb_event* e = NewEvent(0x47d000, r.flags);
      send_zorb_event_async(e);
      zorb_event_release(e);
    }
    // A synchronous send is not booked anywhere.
    _zorb_event* s = NewEvent(0x47d000, r.flags);
    send_zorb_event_sync(s);
    zorb_event_release(s);
    WaitIdle(ctx);
    for (int i = 0; i < ZORB_POOL_COUNT; ++i)
      EXPECT_EQ(zorb_atomic_read_u64(&ctx->stats[i].count) - before[i], i == r.pool ? 3u : 0u)
          << "flags 0x" << std::hex << r.flags << " pool " << i;
  }
}

namespace {
struct OrderLog {
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  static int Receive(void* self_ptr, _zorb_event* event, void**, unsigned long*) {
    auto* self = static_cast<OrderLog*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->m);
    self->order.push_back(*static_cast<int*>(event->data));
    self->threads.insert(std::this_thread::get_id());
    return 0;
  }
};
}  // namespace

TEST_F(Mode1Pools, SerialEventsArriveInSendOrderOnOneThread) {
  OrderLog log;
  zorb_event_route_test_register(0x132000, OrderLog::Receive, &log, 1);
  registered.push_back(0x132000);
  std::vector<int> want;
  for (int i = 0; i < 300; ++i) {
    _zorb_event* e = NewEvent(0x132000, ZORB_EVENT_FLAG_SERIAL | ZORB_EVENT_FLAG_DROPPABLE, sizeof(int));
    *static_cast<int*>(e->data) = i;
    send_zorb_event_async(e);
    zorb_event_release(e);
    want.push_back(i);
  }
  WaitIdle(ctx);
  EXPECT_EQ(log.order, want);
  EXPECT_EQ(log.threads.size(), 1u);
}

namespace {

// Events of the sync pool taken by a worker so far (booked before the pause
// is checked, so paused workers count as well).
uint64_t Taken(_zorb_ctx* ctx) { return zorb_atomic_read_u64(&ctx->stats[ZORB_POOL_SYNC].count); }

// True when every other thread of the process sleeps: no pool thread is on
// its way to the queue, so what it will take next is already decided.
bool OthersAsleep() {
  const std::string self = std::to_string(gettid());
  GDir* dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (dir == nullptr) return false;
  bool asleep = true;
  while (const char* tid = g_dir_read_name(dir)) {
    if (self == tid) continue;
    gchar* stat = nullptr;
    gchar* path = g_strdup_printf("/proc/self/task/%s/stat", tid);
    if (g_file_get_contents(path, &stat, nullptr, nullptr)) {
      const char* close = strrchr(stat, ')');  // the name may hold blanks
      if (close == nullptr || close[1] != ' ' || close[2] != 'S') asleep = false;
    }
    g_free(stat);
    g_free(path);
  }
  g_dir_close(dir);
  return asleep;
}

// Waits until the paused sync pool is settled: every sent event is either
// held by a worker or queued, and every thread sleeps (held by the pause or
// idle at the queue). Only then does the next send see a queue length that
// no scheduling can change.
void WaitSettled(_zorb_ctx* ctx, uint64_t taken_before, uint64_t sent) {
  for (int settled = 0; settled < 3;) {
    const uint64_t taken = Taken(ctx) - taken_before;
    const uint64_t queued = g_thread_pool_unprocessed(ctx->sync_pool);
    settled = taken + queued == sent && OthersAsleep() ? settled + 1 : 0;
    g_usleep(200);
  }
}

}  // namespace

// A scripted load through the send path: 80 sends behind paused delivery,
// then 8 sends into an idle pool. The maximum after each send was recorded
// from the implementation that asked the pool for its maximum and let
// leaving threads exit; keeping threads parked must not change it.
TEST_F(Mode1Pools, ScriptedLoadKeepsTheRecordedMaximumSequence) {
  const std::vector<int> recorded = {
      8, 8, 8, 8, 8, 8, 8, 8, 8, 16, 8, 8, 8, 8, 8, 8, 8, 16, 24, 16, 8, 8, 8, 8, 8, 16, 24, 32, 24,
      16, 8, 8, 8, 16, 24, 32, 40, 32, 24, 16, 8, 16, 24, 32, 40, 48, 40, 32, 24, 32, 40, 48, 56,
      48, 40, 32, 24, 32, 40, 48, 56, 64, 56, 48, 40, 48, 56, 64, 64, 64, 64, 64, 64, 64, 64, 64,
      64, 64, 64, 64, 56, 48, 40, 32, 24, 16, 8, 8};
  FakeModule module;
  Play(module, 0x47e000);
  ASSERT_EQ(g_thread_pool_get_max_threads(ctx->sync_pool), 8);
  // Earlier tests may have left more threads in the pool than its maximum;
  // one leaves after each event it runs, so feed single events until only
  // the pool's own 8 remain.
  for (int i = 0; i < 100000 && g_thread_pool_get_num_threads(ctx->sync_pool) != 8; ++i) {
    _zorb_event* e = NewEvent(0x47e000);
    send_zorb_event_async(e);
    zorb_event_release(e);
    WaitIdle(ctx);
  }
  ASSERT_EQ(g_thread_pool_get_num_threads(ctx->sync_pool), 8u);
  const uint64_t taken_before = Taken(ctx);
  std::vector<int> seen;
  zorb_event_thread_stop();
  for (uint64_t sent = 1; sent <= 80; ++sent) {
    _zorb_event* e = NewEvent(0x47e000);
    send_zorb_event_async(e);
    zorb_event_release(e);
    seen.push_back(g_thread_pool_get_max_threads(ctx->sync_pool));
    WaitSettled(ctx, taken_before, sent);
  }
  zorb_event_thread_resume();
  WaitIdle(ctx);
  for (int i = 0; i < 8; ++i) {
    _zorb_event* e = NewEvent(0x47e000);
    send_zorb_event_async(e);
    zorb_event_release(e);
    WaitIdle(ctx);
    seen.push_back(g_thread_pool_get_max_threads(ctx->sync_pool));
  }
  std::string printed;
  for (int m : seen) printed += std::to_string(m) + ", ";
  if (getenv("ZORB_PRINT_TRACE")) printf("%s\n", printed.c_str());
  EXPECT_EQ(seen, recorded) << printed;
}
