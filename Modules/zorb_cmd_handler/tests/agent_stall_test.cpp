// An agent that stops reading, on the event socket: it costs one event
// deadline, not one per event, and once it reads again events wait for it
// as before.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>

#include "cmd_gate.h"
#include "cmd_handler_am_event_ipc.h"
#include "event_listener.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "wait_until.h"

namespace {

using Mode = EventListener::Mode;

class AgentStallTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ResetEventSockets(); }
  void TearDown() override {
    cmd::ClearStopFlag();
    cmd::ResetEventSockets();
    cmd::SetEventSendTimeout(30);
  }

  // One event far larger than a socket buffer: an agent that does not read
  // cannot take it whole.
  int32_t SendLarge() {
    WoxAm_VmId vm = {};
    strcpy(vm, "vm-stall");
    return woxam_rtimEvent(vm, large_.data(), static_cast<int32_t>(large_.size()));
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
  cmd::SetEventSendTimeout(1);
  EXPECT_LE(SendLarge(), 0);  // passes its deadline on the unread connection
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] the agent took no event within its deadline"));

  // Each event behind it may wait an hour on the agent, and none does: each
  // fails at once and is counted. (A fresh connection's empty buffer takes
  // the start of one, which is no sign that the agent reads.)
  cmd::SetEventSendTimeout(3600);
  constexpr int kBehind = 20;
  std::future<int> failed = std::async(std::launch::async, [this] {
    int n = 0;
    for (int i = 0; i < kBehind; ++i) n += SendLarge() <= 0;
    return n;
  });
  const bool at_once = failed.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!at_once) cmd::SetStopFlag();  // lets the senders go
  ASSERT_TRUE(at_once) << "an event behind the stall waits on the agent";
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
