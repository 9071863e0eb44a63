// Back-pressure of the sends that must deliver, and the accounting of the
// droppable events the bound still drops.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "event_test_support.h"
#include "zorb_atomic.h"

namespace {

constexpr uint32_t kModule = 0x47d000;
constexpr uint32_t kRelay = 0x132000;

// Waits up to two minutes for the condition.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_usleep(1000);
  }
  return true;
}

// zorb_max_event for one test.
class ScopedMaxEvents {
 public:
  explicit ScopedMaxEvents(int32_t max) : saved_(zorb_max_event) { __atomic_store_n(&zorb_max_event, max, __ATOMIC_RELAXED); }
  ~ScopedMaxEvents() { __atomic_store_n(&zorb_max_event, saved_, __ATOMIC_RELAXED); }
  ScopedMaxEvents(const ScopedMaxEvents&) = delete;
  ScopedMaxEvents& operator=(const ScopedMaxEvents&) = delete;

 private:
  int32_t saved_;
};

class EventRoom : public EventTest {
 protected:
  void TearDown() override {
    zorb_event_stop_waits(0);
    EventTest::TearDown();
  }

  // n events queued while delivery is paused: they stay queued.
  void FillPaused(int n) {
    zorb_event_thread_stop();
    for (int i = 0; i < n; ++i) Send(NewEvent(kModule, ZORB_EVENT_FLAG_SERIAL));
    ASSERT_EQ(zorb_event_async_queued(), n);
  }
  static void Send(_zorb_event* e) {
    send_zorb_event_async(e);
    zorb_event_release(e);
  }
  // A finding's send from a thread of its own; its answer in the future.
  std::future<int> SendWaitingInAThread() {
    return std::async(std::launch::async, [this] {
      _zorb_event* e = NewEvent(kModule, ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_SERIAL);
      const int rc = send_zorb_event_async_wait(e);
      zorb_event_release(e);
      return rc;
    });
  }
  static bool Returned(std::future<int>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

}  // namespace

TEST_F(EventRoom, ASenderWaitsWhileTheQueueIsFullAndGoesOnWhenRoomAppears) {
  FakeModule module;
  Play(module, kModule);
  ScopedMaxEvents max(3);
  FillPaused(3);
  std::future<int> finding = SendWaitingInAThread();
  ASSERT_TRUE(Eventually([] { return zorb_event_room_waiters() == 1; }));
  // Waiting, not queued, and not dropped.
  EXPECT_EQ(zorb_event_async_queued(), 3);
  EXPECT_FALSE(Returned(finding));
  const int32_t dropped = ctx->dropped;
  zorb_event_thread_resume();
  EXPECT_EQ(finding.get(), 0);  // queued within the bound
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 4);
  EXPECT_EQ(ctx->dropped, dropped);
  EXPECT_EQ(zorb_event_room_waiters(), 0);
}

TEST_F(EventRoom, AStopEndsTheWaitAndTheEventIsQueuedBeyondTheBound) {
  FakeModule module;
  Play(module, kModule);
  ScopedMaxEvents max(2);
  FillPaused(2);
  std::future<int> finding = SendWaitingInAThread();
  ASSERT_TRUE(Eventually([] { return zorb_event_room_waiters() == 1; }));
  zorb_event_stop_waits(1);
  ASSERT_EQ(finding.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(finding.get(), 1);
  EXPECT_EQ(zorb_event_async_queued(), 3);
  // While stopped, nobody waits at all.
  std::future<int> later = SendWaitingInAThread();
  EXPECT_EQ(later.get(), 1);
  zorb_event_stop_waits(0);
  zorb_event_thread_resume();
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 4);
}

namespace {

// A module that sends a finding from inside its own asynchronous delivery,
// as the agent's queue thread might: it must never wait on itself.
struct Relay {
  std::promise<int> rc;
  static int Receive(void* self, _zorb_event*, void**, unsigned long*) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kModule;
    e->from = kRelay;
    e->type = kModule + 1;
    e->flags = ZORB_EVENT_FLAG_SERIAL;
    static_cast<Relay*>(self)->rc.set_value(send_zorb_event_async_wait(e));
    zorb_event_release(e);
    return 0;
  }
};

}  // namespace

TEST_F(EventRoom, AThreadDeliveringAnAsynchronousEventNeverWaitsForRoom) {
  FakeModule held;
  held.gated = true;
  Play(held, kModule);
  Relay relay;
  zorb_event_route_test_register(kRelay, Relay::Receive, &relay, 1);
  registered.push_back(kRelay);
  ScopedMaxEvents max(2);
  // Two deliveries held in the receiver: the queue is at its bound.
  for (int i = 0; i < 2; ++i) Send(NewEvent(kModule, ZORB_EVENT_FLAG_ASYNC));
  ASSERT_TRUE(Eventually([] { return zorb_event_async_queued() == 2; }));
  // The relay's event goes beyond the bound (not droppable), and the relay
  // sends on the serial pool from within its delivery.
  Send(NewEvent(kRelay, ZORB_EVENT_FLAG_SERIAL));
  std::future<int> rc = relay.rc.get_future();
  ASSERT_EQ(rc.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the delivering thread waits";
  EXPECT_EQ(rc.get(), 1);
  held.Open();
  WaitIdle(ctx);
  EXPECT_EQ(held.calls, 3);
}

TEST_F(EventRoom, EachDroppedEventIsCountedAndLoggedWithItsRunningTotal) {
  FakeModule module;
  Play(module, kModule);
  ScopedMaxEvents max(1);
  FillPaused(1);
  LogCapture log;
  const int32_t before = zorb_atomic_read_32(&ctx->dropped);
  constexpr int kDrops = 40;
  for (int i = 0; i < kDrops; ++i) Send(NewEvent(kModule, ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_ASYNC));
  EXPECT_EQ(zorb_atomic_read_32(&ctx->dropped), before + kDrops);
  // Logged at the first drop and at each power of two of the running
  // total: a flood leaves a few lines, and the last one holds the truth
  // within a factor of two.
  int lines = 0;
  for (int32_t total = before + 1; total <= before + kDrops; ++total) {
    const bool logged = (total & (total - 1)) == 0;
    const std::string text = "Event 0x0047d001 to module ID 0x0047d000 dropped: more than 1 events pending, " +
                             std::to_string(total) + " dropped since start";
    EXPECT_EQ(log.Contains(text), logged) << total;
    lines += logged;
  }
  EXPECT_EQ(static_cast<int>(log.Matching("dropped since start").size()), lines);
  EXPECT_GE(lines, 1);
  // A send that must deliver is never dropped, droppable flag or not.
  zorb_event_stop_waits(1);
  _zorb_event* e = NewEvent(kModule, ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_ASYNC);
  EXPECT_EQ(send_zorb_event_async_wait(e), 1);
  zorb_event_release(e);
  EXPECT_EQ(zorb_atomic_read_32(&ctx->dropped), before + kDrops);
  zorb_event_thread_resume();
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 2);
}
