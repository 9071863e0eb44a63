// An agent that stops reading, on the event socket: it costs one event
// deadline, not one per event, and once it reads again events wait for it
// as before. Senders blocked behind a slow agent get their turn in the order
// they came.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cmd_gate.h"
#include "cmd_handler_am_event_ipc.h"
#include "event_listener.h"
#include "log_capture.h"
#include "release_senders.h"
#include "scratch_dir.h"
#include "wait_until.h"

namespace {

using Mode = EventListener::Mode;

// Events that must not wait on the agent are done within this; one that
// waits would wait the hour its deadline allows.
constexpr auto kAtOnce = std::chrono::seconds(20);

template <typename T>
bool DoneAtOnce(std::future<T>& f) {
  return f.wait_for(kAtOnce) == std::future_status::ready;
}

class AgentStallTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ResetEventSockets(); }
  void TearDown() override {
    cmd::ClearStopFlag();
    cmd::ResetEventSockets();
    cmd::SetEventSendTimeout(30);
  }

  static WoxAm_VmId& Vm() {
    static WoxAm_VmId vm = "vm-stall";
    return vm;
  }
  // One event far larger than a socket buffer: an agent that does not read
  // cannot take it whole.
  int32_t SendLarge() { return woxam_rtimEvent(Vm(), large_.data(), static_cast<int32_t>(large_.size())); }
  // The agent stops reading: one event passes its (one-second) deadline.
  void Stall(LogCapture& log) {
    cmd::SetEventSendTimeout(1);
    EXPECT_LE(SendLarge(), 0);
    ASSERT_TRUE(log.Contains("[AMEVENTIPC] the agent took no event within its deadline"));
    // Each event behind it may wait an hour on the agent.
    cmd::SetEventSendTimeout(3600);
  }

  const std::string large_ = std::string(8u << 20, 'l');
  ScratchDir scratch_{"cmd_agent_stall_"};
  ScopedCwd cwd_{scratch_.dir("work")};
};

}  // namespace

TEST_F(AgentStallTest, AfterOneDeadlineTheEventsBehindFailAtOnceUntilTheAgentReadsAgain) {
  EventListener am(scratch_.path(), "am", Mode::kHold);
  LogCapture log;
  const uint64_t before = cmd::EventsNotSent();
  Stall(log);

  // None of the events behind it waits: each fails at once and is counted.
  // (A fresh connection's empty buffer takes the start of one, which is no
  // sign that the agent reads.)
  constexpr int kBehind = 20;
  std::future<int> failed = std::async(std::launch::async, [this] {
    int n = 0;
    for (int i = 0; i < kBehind; ++i) n += SendLarge() <= 0;
    return n;
  });
  ReleaseSendersOnExit release;
  ASSERT_TRUE(DoneAtOnce(failed)) << "an event behind the stall waits on the agent";
  EXPECT_EQ(failed.get(), kBehind);
  EXPECT_EQ(cmd::EventsNotSent(), before + 1 + kBehind);
  EXPECT_FALSE(log.Contains("[AMEVENTIPC] the agent reads again"));

  // The agent reads again: once it is seen reading, an event waits for it.
  am.ReadAll();
  ASSERT_TRUE(WaitUntil([&] {
    woxam_agentSysEvent("probe");
    return log.Contains("[AMEVENTIPC] the agent reads again");
  }, std::chrono::minutes(2)));
  EXPECT_GT(SendLarge(), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<HeardEvent> events = am.Events();
    return !events.empty() && events.back().body == large_;
  }));
}

// Small events into connections the agent holds unread: each is written
// whole while the buffer has room, which leaves as much unread as before it
// or more, never less, so none of them counts as the agent reading again;
// once the buffer is full they fail at once and are counted.
TEST_F(AgentStallTest, SmallEventsIntoAnUnreadSocketAreNoSignOfReading) {
  EventListener am(scratch_.path(), "am", Mode::kHold);
  LogCapture log;
  const uint64_t before = cmd::EventsNotSent();
  Stall(log);

  constexpr int kSmall = 2000;  // 2 MiB: many times what the unread sockets hold
  struct Outcome {
    int written = 0, failed = 0;
  };
  std::future<Outcome> outcome = std::async(std::launch::async, [] {
    const std::string body(1024, 's');
    Outcome o;
    for (int i = 0; i < kSmall; ++i)
      (woxam_rtimEvent(Vm(), body.data(), static_cast<int32_t>(body.size())) > 0 ? o.written : o.failed) += 1;
    return o;
  });
  ReleaseSendersOnExit release;
  const auto read_again = [&log] { return log.Contains("[AMEVENTIPC] the agent reads again"); };
  const auto done = [&outcome] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  WaitUntil([&] { return done() || read_again(); }, kAtOnce);
  ASSERT_FALSE(read_again());
  ASSERT_TRUE(done()) << "a small event waits on the unread agent";
  const Outcome o = outcome.get();
  EXPECT_EQ(o.written + o.failed, kSmall);
  EXPECT_GT(o.written, 1) << "several were written into one unread socket";
  EXPECT_GT(o.failed, 0) << "the unread sockets filled";
  EXPECT_EQ(cmd::EventsNotSent(), before + 1 + static_cast<uint64_t>(o.failed));
}

// The send mutex serves senders in the order they came: a thread that sends
// one event after another (as the serial pool does) does not take it back at
// each release ahead of a sender that has been waiting for it.
TEST_F(AgentStallTest, ASenderWaitingForTheAgentIsServedBeforeOneThatCameLater) {
  cmd::SetEventSendTimeout(3600);
  EventListener am(scratch_.path(), "am", Mode::kHold);
  // First: a large event held on the unread socket, then at once the next.
  std::future<int> serial = std::async(std::launch::async, [this] {
    const int32_t first = SendLarge();
    return first > 0 && woxam_agentSysEvent("third") > 0 ? 1 : 0;
  });
  ReleaseSendersOnExit release_serial;
  ASSERT_TRUE(WaitUntil([&] { return am.Connections() >= 1; }));
  // Second: a sender that waits for the mutex while the first event holds it.
  std::future<int> waiter = std::async(std::launch::async, [] { return woxam_agentSysEvent("second") > 0 ? 1 : 0; });
  ReleaseSendersOnExit release_waiter;
  ASSERT_TRUE(WaitUntil([] { return cmd::SendersWaiting() == 1; }));
  am.ReadAll();
  ASSERT_TRUE(am.WaitEvents(3));
  EXPECT_EQ(serial.get(), 1);
  EXPECT_EQ(waiter.get(), 1);
  const std::vector<HeardEvent> events = am.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].body == large_);
  EXPECT_EQ(events[1].body, "second");
  EXPECT_EQ(events[2].body, "third");
}
