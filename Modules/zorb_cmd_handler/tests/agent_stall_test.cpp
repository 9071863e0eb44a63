// An agent that stops reading, on the event socket: it costs one event
// deadline, not one per event, and once it reads again events wait for it
// as before. Senders blocked behind a slow agent get their turn in the order
// they came, and one that gives up its turn does not hold up those behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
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
    // A send lock that serves nobody any more would hold the reset for its
    // day: after a failure the sockets are left to the process's end.
    if (!HasFailure()) cmd::ResetEventSockets();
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

// A sender on a thread of its own that can be held inside a signal handler:
// frozen while it waits for the send mutex, it cannot take the mutex when its
// turn comes, so whoever asks next meets the mutex free with a waiter ahead.
class FreezableSender {
 public:
  explicit FreezableSender(const char* text) {
    static const bool installed = [] {
      struct sigaction sa{};
      sa.sa_handler = Hold;
      sigemptyset(&sa.sa_mask);
      return sigaction(kSignal, &sa, nullptr) == 0;
    }();
    EXPECT_TRUE(installed);
    EXPECT_EQ(pipe(frozen_), 0);
    EXPECT_EQ(pipe(thawed_), 0);
    thread_ = std::thread([this, text] { result_ = woxam_agentSysEvent(text); });
  }
  ~FreezableSender() {
    Thaw();
    if (thread_.joinable()) thread_.join();
    for (int fd : {frozen_[0], frozen_[1], thawed_[0], thawed_[1]}) close(fd);
  }
  FreezableSender(const FreezableSender&) = delete;
  FreezableSender& operator=(const FreezableSender&) = delete;

  // Returns once the thread is inside the handler.
  void Freeze() {
    held_frozen_fd_ = frozen_[1];
    held_thawed_fd_ = thawed_[0];
    ASSERT_EQ(pthread_kill(thread_.native_handle(), kSignal), 0);
    // Thawed at the end even when it enters the handler too late for us.
    frozen_now_ = true;
    pollfd in{frozen_[0], POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 60000), 1) << "the sender never entered the handler";
    char byte;
    ASSERT_EQ(read(frozen_[0], &byte, 1), 1);
  }
  void Thaw() {
    if (!frozen_now_) return;
    frozen_now_ = false;
    EXPECT_EQ(write(thawed_[1], "t", 1), 1);
  }
  int32_t Join() {
    Thaw();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  static constexpr int kSignal = SIGURG;
  static void Hold(int) {
    const int saved = errno;
    char byte = 'f';
    if (write(held_frozen_fd_, &byte, 1) == 1) {
      while (read(held_thawed_fd_, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    errno = saved;
  }
  static inline std::atomic<int> held_frozen_fd_{-1};
  static inline std::atomic<int> held_thawed_fd_{-1};

  int frozen_[2] = {-1, -1};
  int thawed_[2] = {-1, -1};
  bool frozen_now_ = false;
  std::atomic<int32_t> result_{0};
  std::thread thread_;
};

std::vector<std::string> Bodies(const std::vector<HeardEvent>& events) {
  std::vector<std::string> bodies;
  for (const HeardEvent& e : events) bodies.push_back(e.body.size() > 64 ? "large" : e.body);
  return bodies;
}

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

// Small events into a connection the agent holds unread: each is written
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

// The stall leaves the connection that holds what the agent has not read:
// the agent reads it again there, in turn, before it would take a new one.
// Once it reads, a burst of several socket buffers waits for it and none is
// dropped; the stall still counts the one event it dropped.
TEST_F(AgentStallTest, AfterAStallTheAgentReadingItsHeldConnectionIsSeenAndNothingMoreIsDropped) {
  EventListener am(scratch_.path(), "am", Mode::kHold);
  LogCapture log;
  const uint64_t before = cmd::EventsNotSent();
  cmd::SetEventSendTimeout(1);
  const std::string body(1024, 's');
  const auto send_small = [&body] { return woxam_rtimEvent(Vm(), body.data(), static_cast<int32_t>(body.size())); };
  // Small events into the unread connection until one passes its deadline.
  int written = 0;
  while (written < 100000 && send_small() > 0) ++written;
  ASSERT_TRUE(log.Contains("[AMEVENTIPC] the agent took no event within its deadline"));
  ASSERT_GT(written, 1);
  EXPECT_EQ(cmd::EventsNotSent(), before + 1);

  am.ReadHeldOnly();
  ASSERT_TRUE(am.WaitEvents(static_cast<size_t>(written)));
  cmd::SetEventSendTimeout(3600);
  const int burst = 4 * written;
  std::future<int> sent = std::async(std::launch::async, [&] {
    int n = 0;
    for (int i = 0; i < burst; ++i) n += send_small() > 0;
    return n;
  });
  ReleaseSendersOnExit release;
  ASSERT_TRUE(DoneAtOnce(sent)) << "the burst waits on an agent that reads";
  ASSERT_EQ(sent.get(), burst) << "events after the stall were dropped while the agent read";
  EXPECT_EQ(cmd::EventsNotSent(), before + 1);
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] the agent reads again"));
  EXPECT_TRUE(am.WaitEvents(static_cast<size_t>(written + burst)));
  EXPECT_EQ(am.Connections(), 1);
}

// The send mutex serves senders in the order they came: a thread that sends
// one event after another (as the serial pool does) does not take it back at
// each release ahead of a sender that has been waiting for it. The waiter is
// held frozen when its turn comes, so the serial thread meets the mutex free
// and must still queue behind it.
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
  FreezableSender waiter("second");
  ASSERT_TRUE(WaitUntil([] { return cmd::SendersWaiting() == 1; }));
  waiter.Freeze();
  am.ReadAll();
  const auto third_sent = [&] {
    const std::vector<std::string> bodies = Bodies(am.Events());
    return std::find(bodies.begin(), bodies.end(), "third") != bodies.end();
  };
  // The serial thread asks again: it queues behind the frozen waiter.
  ASSERT_TRUE(WaitUntil([&] { return cmd::SendersWaiting() == 2 || third_sent(); }));
  EXPECT_FALSE(third_sent()) << "the serial thread took the mutex ahead of the waiter";
  waiter.Thaw();
  ASSERT_TRUE(am.WaitEvents(3));
  EXPECT_EQ(serial.get(), 1);
  EXPECT_GT(waiter.Join(), 0);
  EXPECT_EQ(Bodies(am.Events()), (std::vector<std::string>{"large", "second", "third"}));
}

// Three senders behind a held mutex, the middle one with a deadline that
// passes while it waits: it gives up its turn, and the one behind it is
// still served once the first is done.
TEST_F(AgentStallTest, ASenderThatGivesUpItsTurnDoesNotHoldUpThoseBehind) {
  cmd::SetEventSendTimeout(3600);
  EventListener am(scratch_.path(), "am", Mode::kHold);
  std::future<int32_t> holder = std::async(std::launch::async, [this] { return SendLarge(); });
  ReleaseSendersOnExit release_holder;
  ASSERT_TRUE(WaitUntil([&] { return am.Connections() >= 1; }));
  // Each sender queues before the next one starts.
  std::future<int32_t> first = std::async(std::launch::async, [] { return woxam_agentSysEvent("first"); });
  ReleaseSendersOnExit release_first;
  ASSERT_TRUE(WaitUntil([] { return cmd::SendersWaiting() == 1; }));
  cmd::SetEventSendTimeout(1);
  std::future<int32_t> middle = std::async(std::launch::async, [] { return woxam_agentSysEvent("middle"); });
  ReleaseSendersOnExit release_middle;
  ASSERT_TRUE(WaitUntil([] { return cmd::SendersWaiting() == 2; }));
  // Long enough for its turn, short enough that a lock serving nobody ends
  // the test in seconds.
  cmd::SetEventSendTimeout(15);
  std::future<int32_t> last = std::async(std::launch::async, [] { return woxam_agentSysEvent("last"); });
  ReleaseSendersOnExit release_last;
  ASSERT_TRUE(WaitUntil([] { return cmd::SendersWaiting() == 3; }));
  ASSERT_TRUE(DoneAtOnce(middle));
  EXPECT_LE(middle.get(), 0) << "the middle sender's deadline passed while it waited";
  EXPECT_EQ(cmd::SendersWaiting(), 2);

  am.ReadAll();
  EXPECT_GT(holder.get(), 0);
  EXPECT_GT(first.get(), 0);
  ASSERT_GT(last.get(), 0) << "the sender behind one that gave up never got the mutex";
  ASSERT_TRUE(am.WaitEvents(3));
  EXPECT_EQ(Bodies(am.Events()), (std::vector<std::string>{"large", "first", "last"}));
}
