/*
 * Exercises event delivery through the EventTest fixture: synchronous sends that run the receiver
 * and keep its answer, unstarted or unknown destinations, an answer meeting a result the event
 * already holds, 16-bit sequence stamping, the drop rule for droppable asynchronous events above
 * zorb_max_event, pausing and resuming the delivery thread, events for the main loop, and
 * receivers that send from inside their own delivery. Tests that pause delivery hold events
 * pending so counts can be read before resuming.
 */
#include <gtest/gtest.h>

#include <thread>

#include "event_test_support.h"

namespace {
constexpr uint32_t kModule = 0x47d000;
constexpr uint32_t kOther = 0x132000;
}  // namespace

using EventDelivery = EventTest;

TEST_F(EventDelivery, SyncSendRunsReceiverAndKeepsItsAnswer) {
  FakeModule module;
  module.answer = 3;
  Play(module, kModule);
  _zorb_event* e = NewEvent(kModule);
  EXPECT_EQ(send_zorb_event_sync(e), 0);
  EXPECT_EQ(module.calls, 1);
  // send_zorb_event_sync marks the event synchronous and stores the receiver's answer, an int of
  // 3, in result.
  EXPECT_EQ(e->sync, 1u);
  ASSERT_NE(e->result, nullptr);
  EXPECT_EQ(*static_cast<int*>(e->result), 3);
  EXPECT_EQ(e->result_size, sizeof(int));
  // Delivery never starts before the event was enqueued.
  EXPECT_GE(e->start_ns, e->enqueue_ns);
  EXPECT_EQ(e->ref_count, 1);  // the delivery reference is gone
  EXPECT_EQ(zorb_event_release(e), 0);  // frees the answer with free()
}

TEST_F(EventDelivery, UnstartedOrUnknownDestinationGetsNoAnswer) {
  FakeModule loaded;
  loaded.answer = 1;
  // Set up with started false: the test expects it never to be called and no not-found line for
  // it.
  Play(loaded, kModule, /*started=*/false);
  struct Row {
    uint32_t to;
    bool logs_not_found;
  } rows[] = {{kModule, false}, {0x00abc000, true}};
  for (const Row& r : rows) {
    LogCapture log;
    _zorb_event* e = NewEvent(r.to);
    EXPECT_EQ(send_zorb_event_sync(e), 0);
    EXPECT_EQ(e->result, nullptr);
    char line[96];
    // The id is printed as eight hex digits, so 0x47d000 appears as 0x0047d000; only the unknown
    // id is expected to log this line.
    snprintf(line, sizeof line, "[wox_am/4] | Event to module ID 0x%.08x is not found, skipped | ", r.to);
    EXPECT_EQ(log.Contains(line), r.logs_not_found) << std::hex << r.to;
    zorb_event_release(e);
  }
  EXPECT_EQ(loaded.calls, 0);
}

TEST_F(EventDelivery, SecondResultIsFreedAndTheFirstKept) {
  FakeModule module;
  module.answer = 7;
  Play(module, kModule);
  // Counts calls to the result destructor, reset so earlier tests do not add to it.
  FreeCounter::Calls() = 0;
  _zorb_event* e = NewEvent(kModule);
  int* mine = static_cast<int*>(malloc(sizeof(int)));
  *mine = 1;
  e->result = mine;
  e->result_size = sizeof(int);
  // The held result has its own destructor, which is expected to run only at the last release.
  e->result_free = FreeCounter::Free;

  LogCapture log;
  send_zorb_event_sync(e);
  EXPECT_EQ(module.calls, 1);
  EXPECT_EQ(e->result, mine);
  EXPECT_EQ(*mine, 1);
  // The extra answer went to free(), never to the event's own destructor.
  EXPECT_EQ(FreeCounter::Calls(), 0);
  EXPECT_TRUE(log.Contains("[wox_am/4] | Event 0x0047d001 to module ID 0x0047d000 already has a "
                           "result, extra result freed | "));
  EXPECT_EQ(zorb_event_release(e), 0);
  EXPECT_EQ(FreeCounter::Calls(), 1);
}

namespace {
// Answers with the result the event already holds.
int EchoResult(void*, _zorb_event* event, void** out_result, unsigned long* out_size) {
  *out_result = event->result;
  *out_size = event->result_size;
  return 0;
}
}  // namespace

TEST_F(EventDelivery, AnswerThatIsTheHeldResultIsNotFreed) {
  // EchoResult answers with the very pointer already held, so delivery must keep it rather than
  // free it as an extra result.
  zorb_event_route_test_register(kOther, EchoResult, nullptr, 1);
  registered.push_back(kOther);
  _zorb_event* e = NewEvent(kOther);
  e->result = malloc(4);
  send_zorb_event_sync(e);
  EXPECT_NE(e->result, nullptr);
  EXPECT_EQ(zorb_event_release(e), 0);  // a double free would abort under the sanitizer
}

TEST_F(EventDelivery, SequenceNumbersStepByOneAndWrap) {
  // Starts three short of the top: the sends stamp 65534 and 65535, then wrap to 0 and 1.
  __atomic_store_n(&ctx->sequence, 65533, __ATOMIC_RELAXED);
  // An unknown destination still gets a new sequence number on each send.
  _zorb_event* e = NewEvent(0x00abc000);
  const uint16_t want[] = {65534, 65535, 0, 1};
  for (uint16_t w : want) {
    send_zorb_event_sync(e);  // one event sent again is stamped anew each time
    EXPECT_EQ(e->seq, w);
  }
  zorb_event_release(e);
}

// With the pending count held at 5000 by pausing delivery: which sends drop.
TEST_F(EventDelivery, DropRuleOnlyForDroppableAsyncAboveTheLimit) {
  FakeModule module;
  Play(module, kModule);
  const int32_t saved_limit = zorb_max_event;
  zorb_max_event = 5000;
  const int32_t dropped_before = ctx->dropped;

  // Delivery paused: the 5000 events below stay pending, putting the queue exactly at the limit.
  zorb_event_thread_stop();
  for (int i = 0; i < 5000; ++i) {
    _zorb_event* e = NewEvent(kModule);
    send_zorb_event_async(e);
    zorb_event_release(e);
  }
  ASSERT_EQ(Pending(ctx), 5000);

  struct Row {
    const char* what;
    int32_t limit;
    uint32_t flags;
    bool dropped;
  } rows[] = {
      {"droppable above 5000", 5000, ZORB_EVENT_FLAG_DROPPABLE, true},
      {"not droppable", 5000, 0, false},
      {"droppable, serial", 5000, ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_SERIAL, true},
      {"limit 0 never drops", 0, ZORB_EVENT_FLAG_DROPPABLE, false},
  };
  // Deliveries the module will see: the 5000 filled, plus the two rows not dropped, plus the
  // synchronous send later, 5003 in all.
  int delivered_expected = 5000;
  for (const Row& r : rows) {
    zorb_max_event = r.limit;
    const int32_t pending = Pending(ctx), dropped = ctx->dropped;
    FreeCounter::Calls() = 0;
    _zorb_event* e = NewEvent(kModule, r.flags, 16);
    // Counts payload frees: a dropped event's payload is expected to be freed as soon as the
    // sender releases it.
    e->data_free = FreeCounter::Free;
    EXPECT_EQ(send_zorb_event_async(e), 0) << r.what;
    EXPECT_EQ(ctx->dropped - dropped, r.dropped ? 1 : 0) << r.what;
    EXPECT_EQ(Pending(ctx) - pending, r.dropped ? 0 : 1) << r.what;
    // A dropped event keeps no delivery reference: the sender's release frees it.
    EXPECT_EQ(zorb_event_release(e), r.dropped ? 0 : 1) << r.what;
    EXPECT_EQ(FreeCounter::Calls(), r.dropped ? 1 : 0) << r.what;
    if (!r.dropped) ++delivered_expected;
  }

  // A synchronous send is never dropped; it waits for the resume.
  zorb_max_event = 5000;
  std::thread sync_sender([&] {
    _zorb_event* e = NewEvent(kModule, ZORB_EVENT_FLAG_DROPPABLE);
    send_zorb_event_sync(e);
    zorb_event_release(e);
  });
  while (Pending(ctx) != delivered_expected + 1) g_usleep(500);
  ++delivered_expected;

  zorb_event_thread_resume();
  sync_sender.join();
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, delivered_expected);
  // Only the two droppable rows at limit 5000 dropped.
  EXPECT_EQ(ctx->dropped - dropped_before, 2);
  // The limit is a global, restored for later tests.
  zorb_max_event = saved_limit;
}

TEST_F(EventDelivery, PauseHoldsEveryDeliveryUntilResume) {
  FakeModule module;
  Play(module, kModule);
  zorb_event_thread_stop();

  _zorb_event* async_event = NewEvent(kModule, ZORB_EVENT_FLAG_ASYNC);
  EXPECT_EQ(send_zorb_event_async(async_event), 0);  // returns while paused
  zorb_event_release(async_event);

  std::atomic<bool> sync_returned{false};
  std::thread sender([&] {
    _zorb_event* e = NewEvent(kModule);
    send_zorb_event_sync(e);
    sync_returned = true;
    zorb_event_release(e);
  });
  while (Pending(ctx) != 2) g_usleep(500);  // both sends are in
  // A 20 ms grace in which a delivery that ran despite the pause would show up as a call or a
  // return.
  g_usleep(20000);
  EXPECT_EQ(module.calls, 0);
  EXPECT_FALSE(sync_returned);

  zorb_event_thread_resume();
  sender.join();
  EXPECT_TRUE(sync_returned);
  WaitIdle(ctx);
  EXPECT_EQ(module.calls, 2);
}

TEST_F(EventDelivery, MainLoopEventOutlivesTheSenderUntilPopped) {
  for (bool async : {false, true}) {
    FreeCounter::Calls() = 0;
    // Events for the main loop go to ctx->main_queue, which keeps its own reference: even a
    // synchronous send returns with the event still queued.
    _zorb_event* e = NewEvent(ZORB_MAIN_LOOP_ID, 0, 4);
    e->type = 0x100401;
    e->data_free = FreeCounter::Free;
    if (async) send_zorb_event_async(e);
    else send_zorb_event_sync(e);
    WaitIdle(ctx);
    EXPECT_EQ(g_async_queue_length(ctx->main_queue), 1) << async;
    EXPECT_EQ(zorb_event_release(e), 1) << async;  // the queue still holds it
    EXPECT_EQ(FreeCounter::Calls(), 0);

    auto* popped = static_cast<_zorb_event*>(g_async_queue_try_pop(ctx->main_queue));
    ASSERT_EQ(popped, e);
    EXPECT_EQ(popped->type, 0x100401u);
    EXPECT_EQ(g_async_queue_length(ctx->main_queue), 0);
    // Releasing the popped reference is the last one, so the payload destructor runs now.
    EXPECT_EQ(zorb_event_release(popped), 0);
    EXPECT_EQ(FreeCounter::Calls(), 1);
  }
}

namespace {
// A module that forwards every event it gets to kOther, synchronously.
int Forward(void*, _zorb_event* event, void**, unsigned long*) {
  // A fresh event each delivery; its synchronous send runs inside the current delivery and must
  // not deadlock.
  _zorb_event* next = zorb_event_alloc(0);
  next->to = kOther;
  next->from = event->to;
  send_zorb_event_sync(next);
  zorb_event_release(next);
  return 0;
}
}  // namespace

TEST_F(EventDelivery, ReceiverMaySendFromInsideDelivery) {
  FakeModule last;
  Play(last, kOther);
  zorb_event_route_test_register(kModule, Forward, nullptr, 1);
  registered.push_back(kModule);
  for (bool async : {false, true}) {
    // A synchronous and a serial asynchronous delivery each forward one event, so kOther is
    // expected to see two calls.
    _zorb_event* e = NewEvent(kModule, async ? ZORB_EVENT_FLAG_SERIAL : 0);
    if (async) send_zorb_event_async(e);
    else send_zorb_event_sync(e);
    zorb_event_release(e);
  }
  WaitIdle(ctx);
  EXPECT_EQ(last.calls, 2);
}
