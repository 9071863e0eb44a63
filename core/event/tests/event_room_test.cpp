// Back-pressure of the sends that must deliver, the stops that end it (the
// daemon's, and a module's for the waits that belong to it), and the
// accounting of the droppable events the bound still drops.
//
// Whether a send waits or returns shows at once either way (the waiter count
// rises, or the send returns), so a wrong answer fails at once; only a wait
// that outlives its wake-up is told by a bound, a few seconds. Every sender
// runs in a thread the fixture owns, and the tear-down ends every wait (stop,
// room, open receivers) before it joins them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <string>

#include "event_test_support.h"
#include "zorb_atomic.h"

namespace {

constexpr uint32_t kModule = 0x47d000;    // receives the findings (the agent's queue)
constexpr uint32_t kRelay = 0x132000;     // sends a finding from within its asynchronous delivery
constexpr uint32_t kScanner = 0x600100;   // sends a finding from within a synchronous delivery
constexpr uint32_t kOwner = 0x600200;     // sends findings, or owns the sending thread
constexpr uint32_t kSomebody = 0x999000;  // a sender no stop concerns

// What must follow at once from what the test did (a wake-up): a bound that
// only a broken program reaches.
constexpr auto kPromptly = std::chrono::seconds(10);
// What takes its time under load (a thread starting), never a wrong state.
constexpr auto kPatience = std::chrono::minutes(2);

template <typename F>
bool Within(std::chrono::steady_clock::duration bound, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_usleep(1000);
  }
  return true;
}

bool Returned(std::future<int>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

enum class Outcome { kReturned, kWaits, kNeither };

const char* Name(Outcome o) {
  return o == Outcome::kReturned ? "returned" : o == Outcome::kWaits ? "waits for room" : "neither";
}

// A send just started either returns or joins the waiters, whichever comes
// first; both come at once, so a wrong one is seen without a time-out.
Outcome Settle(std::future<int>& send, int32_t waiters_before) {
  Outcome seen = Outcome::kNeither;
  Within(kPatience, [&] {
    if (Returned(send)) seen = Outcome::kReturned;
    else if (zorb_event_room_waiters() > waiters_before) seen = Outcome::kWaits;
    return seen != Outcome::kNeither;
  });
  return seen;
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

_zorb_event* Finding(uint32_t from, uint32_t flags = ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_SERIAL) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kModule;
  e->from = from;
  e->type = kModule + 1;
  e->flags = flags;
  return e;
}

int SendFinding(uint32_t from, uint32_t flags = ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_SERIAL) {
  _zorb_event* e = Finding(from, flags);
  const int rc = send_zorb_event_async_wait(e);
  zorb_event_release(e);
  return rc;
}

// A module that scans in its sender's thread and reports a finding from
// there, as scan control does; its answer is the finding's send result.
int ScanAndReport(void*, _zorb_event*, void** out_result, unsigned long* out_size) {
  auto* rc = static_cast<int*>(malloc(sizeof(int)));
  *rc = SendFinding(kSomebody);
  *out_result = rc;
  *out_size = sizeof(int);
  return 0;
}

int ScanThroughScanner() {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kScanner;
  e->from = kSomebody;
  e->type = kScanner + 1;
  send_zorb_event_sync(e);
  const int rc = e->result != nullptr ? *static_cast<int*>(e->result) : -1;
  zorb_event_release(e);
  return rc;
}

// A module that sends a finding from inside its own asynchronous delivery,
// as the agent's queue thread might: it must never wait on itself.
struct Relay {
  std::promise<int> rc;
  static int Receive(void* self, _zorb_event*, void**, unsigned long*) {
    static_cast<Relay*>(self)->rc.set_value(SendFinding(kRelay, ZORB_EVENT_FLAG_SERIAL));
    return 0;
  }
};

class EventRoom : public EventTest {
 protected:
  // Ends every wait the test started before its threads are joined: the
  // waits are stopped, held receivers let go and delivery resumes (room),
  // so even a wait that ignored one of them ends.
  void TearDown() override {
    zorb_event_stop_waits(1);
    for (FakeModule& m : modules_) m.Open();
    zorb_event_thread_resume();
    for (std::future<int>& sender : senders_) {
      if (!sender.valid() || sender.wait_for(kPromptly) == std::future_status::ready) continue;
      ADD_FAILURE() << "a wait for room outlives the stop, open receivers and room";
      std::abort();  // joining it would hang the whole program
    }
    EventTest::TearDown();
    zorb_event_stop_waits(0);
    for (uint32_t id : {kModule, kRelay, kScanner, kOwner, kSomebody}) zorb_event_end_waits_of(id, 0);
  }

  FakeModule& Receiver(uint32_t id, bool gated = false) {
    FakeModule& m = modules_.emplace_back();
    m.gated = gated;
    Play(m, id);
    return m;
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
  // body in a thread of its own; its answer in the future, which the
  // fixture keeps until every wait is ended.
  std::future<int>& InAThread(std::function<int()> body) {
    return senders_.emplace_back(std::async(std::launch::async, std::move(body)));
  }
  // A send started now in a thread of its own either waits or returns:
  // which one, at once.
  Outcome StartBody(std::function<int()> body, std::future<int>** started) {
    const int32_t before = zorb_event_room_waiters();
    *started = &InAThread(std::move(body));
    return Settle(**started, before);
  }
  Outcome StartSend(std::future<int>** started) {
    return StartBody([] { return SendFinding(kSomebody); }, started);
  }

  std::deque<FakeModule> modules_;
  std::deque<std::future<int>> senders_;
  Relay relay_;
};

}  // namespace

TEST_F(EventRoom, ASenderWaitsExactlyWhileTheQueueIsAtItsBoundAndGoesOnWhenRoomAppears) {
  FakeModule& module = Receiver(kModule);
  constexpr int32_t kMax = 3;
  ScopedMaxEvents max(kMax);
  struct Row {
    int queued;
    Outcome expected;
  };
  int calls = 0;
  for (const Row& row : {Row{kMax - 1, Outcome::kReturned}, Row{kMax, Outcome::kWaits}}) {
    SCOPED_TRACE(row.queued);
    FillPaused(row.queued);
    const int32_t dropped = ctx->dropped;
    std::future<int>* finding = nullptr;
    ASSERT_EQ(Name(StartSend(&finding)), Name(row.expected));
    if (row.expected == Outcome::kWaits) {
      // Waiting: not queued, not dropped.
      EXPECT_EQ(zorb_event_async_queued(), row.queued);
      EXPECT_FALSE(Returned(*finding));
    }
    zorb_event_thread_resume();
    EXPECT_EQ(finding->get(), 0);  // queued within the bound
    WaitIdle(ctx);
    calls += row.queued + 1;
    EXPECT_EQ(module.calls, calls);
    EXPECT_EQ(ctx->dropped, dropped);
    EXPECT_EQ(zorb_event_room_waiters(), 0);
  }
}

TEST_F(EventRoom, AStopEndsTheWaitsAndWhileStoppedNobodyWaits) {
  FakeModule& module = Receiver(kModule);
  ScopedMaxEvents max(2);
  FillPaused(2);
  std::future<int>* waiting = nullptr;
  ASSERT_EQ(Name(StartSend(&waiting)), Name(Outcome::kWaits));
  zorb_event_stop_waits(1);
  // A send while stopped goes beyond the bound without waiting.
  std::future<int>* later = nullptr;
  ASSERT_EQ(Name(StartSend(&later)), Name(Outcome::kReturned));
  EXPECT_EQ(later->get(), 1);
  // The wait under way ends too.
  ASSERT_TRUE(Within(kPromptly, [&] { return Returned(*waiting); })) << "the stop did not end the wait";
  EXPECT_EQ(waiting->get(), 1);
  EXPECT_EQ(zorb_event_async_queued(), 4);
  // Lifted: the bound holds again.
  zorb_event_stop_waits(0);
  std::future<int>* again = nullptr;
  ASSERT_EQ(Name(StartSend(&again)), Name(Outcome::kWaits));
  zorb_event_thread_resume();
  EXPECT_EQ(again->get(), 0);
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 5);
}

// A wait owner of its own, as a scan has: no module's id.
uint32_t Group() {
  static const uint32_t group = zorb_event_new_waits_owner();
  return group;
}

TEST_F(EventRoom, AModuleStopEndsTheWaitsThatBelongToItAndNoOthers) {
  EXPECT_NE(Group(), 0u);
  EXPECT_NE(Group(), zorb_event_new_waits_owner());
  zorb_event_route_test_register(kScanner, ScanAndReport, nullptr, 1);
  registered.push_back(kScanner);
  ScopedMaxEvents max(2);
  // How a wait belongs to kOwner or kScanner, and whose stop ends it.
  struct Row {
    const char* how;
    uint32_t stopping;
    std::function<int()> send;
  };
  const Row rows[] = {
      {"its event's sender", kOwner, [] { return SendFinding(kOwner); }},
      {"a module its thread delivers to synchronously", kScanner, [] { return ScanThroughScanner(); }},
      {"the module that owns its thread", kOwner,
       [] {
         zorb_event_thread_of(kOwner);
         return SendFinding(kSomebody);
       }},
      {"the group its thread works for (one scan)", Group(),
       [] {
         zorb_event_thread_for(Group());
         return SendFinding(kSomebody);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    // Delivery runs (a synchronous send waits while it is paused): the
    // queue is at its bound with two deliveries held in the receiver.
    FakeModule& held = Receiver(kModule, true);
    for (int i = 0; i < 2; ++i) Send(NewEvent(kModule, ZORB_EVENT_FLAG_ASYNC));
    ASSERT_TRUE(Within(kPatience, [] { return zorb_event_async_queued() == 2; }));
    std::future<int>* belonging = nullptr;
    std::future<int>* bystander = nullptr;
    ASSERT_EQ(Name(StartBody(row.send, &belonging)), Name(Outcome::kWaits));
    ASSERT_EQ(Name(StartSend(&bystander)), Name(Outcome::kWaits));
    zorb_event_end_waits_of(row.stopping, 1);
    // While the module stops, its sends do not wait at all.
    std::future<int>* stopped = nullptr;
    ASSERT_EQ(Name(StartBody(row.send, &stopped)), Name(Outcome::kReturned));
    EXPECT_EQ(stopped->get(), 1);
    // The wait under way ends too, beyond the bound.
    ASSERT_TRUE(Within(kPromptly, [&] { return Returned(*belonging); })) << "the module's stop did not end its wait";
    EXPECT_EQ(belonging->get(), 1);
    // The other wait is nobody's: it goes on.
    EXPECT_EQ(zorb_event_room_waiters(), 1);
    EXPECT_FALSE(Returned(*bystander));
    // Started again: its sends wait as everybody's.
    zorb_event_end_waits_of(row.stopping, 0);
    std::future<int>* restarted = nullptr;
    ASSERT_EQ(Name(StartBody(row.send, &restarted)), Name(Outcome::kWaits));
    // Stopped and started again before the waiter looks: the stop still
    // ends its wait.
    zorb_event_end_waits_of(row.stopping, 1);
    zorb_event_end_waits_of(row.stopping, 0);
    ASSERT_TRUE(Within(kPromptly, [&] { return Returned(*restarted); })) << "a brief stop did not end the wait";
    EXPECT_EQ(restarted->get(), 1);
    held.Open();
    EXPECT_EQ(bystander->get(), 0);
    WaitIdle(ctx);
    EXPECT_EQ(held.calls, 2 + 4);
  }
}

TEST_F(EventRoom, AThreadDeliveringAnAsynchronousEventNeverWaitsForRoom) {
  FakeModule& held = Receiver(kModule, true);
  zorb_event_route_test_register(kRelay, Relay::Receive, &relay_, 1);
  registered.push_back(kRelay);
  ScopedMaxEvents max(2);
  // Two deliveries held in the receiver: the queue is at its bound.
  for (int i = 0; i < 2; ++i) Send(NewEvent(kModule, ZORB_EVENT_FLAG_ASYNC));
  ASSERT_TRUE(Within(kPatience, [] { return zorb_event_async_queued() == 2; }));
  // The relay's event goes beyond the bound (not droppable), and the relay
  // sends on the serial pool from within its delivery.
  std::future<int> rc = relay_.rc.get_future();
  const int32_t before = zorb_event_room_waiters();
  Send(NewEvent(kRelay, ZORB_EVENT_FLAG_SERIAL));
  ASSERT_EQ(Name(Settle(rc, before)), Name(Outcome::kReturned)) << "the delivering thread waits";
  EXPECT_EQ(rc.get(), 1);
  held.Open();
  WaitIdle(ctx);
  EXPECT_EQ(held.calls, 3);
}

TEST_F(EventRoom, EachDroppedEventIsCountedAndLoggedWithItsRunningTotal) {
  FakeModule& module = Receiver(kModule);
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
  std::future<int>* must = nullptr;
  ASSERT_EQ(Name(StartBody([] { return SendFinding(kSomebody, ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_ASYNC); },
                           &must)),
            Name(Outcome::kReturned));
  EXPECT_EQ(must->get(), 1);
  EXPECT_EQ(zorb_atomic_read_32(&ctx->dropped), before + kDrops);
  zorb_event_thread_resume();
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 2);
}
