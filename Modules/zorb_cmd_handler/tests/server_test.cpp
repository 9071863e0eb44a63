// The module over a real Unix socket in a scratch directory: the module entry
// starts the server on the ready event, clients talk to it as the agent does.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd_client.h"
#include "cmd_ids.h"
#include "cmd_server.h"
#include "cmd_watchdog.h"
#include "cmd_wire.h"
#include "fake_module.h"
#include "file_keeper.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_ctx.h"
#include "zorb_module.h"
#include "zorb_prefix.h"

namespace fs = std::filesystem;

namespace {

int SendEvent(zorb_module_operations* ops, void* instance, uint32_t code, void* result = nullptr,
              uint64_t result_size = 0) {
  _zorb_event* event = zorb_event_alloc(0);
  event->to = ZORB_EVENT_CMD_HANDLER;
  event->type = code;
  event->result = result;
  event->result_size = result_size;
  int rc = ops->receive_event(instance, event, nullptr, nullptr);
  event->result = nullptr;  // the caller's buffer
  zorb_event_release(event);
  return rc;
}

// Plays a module that holds the requests it receives until released.
class HoldingModule {
 public:
  explicit HoldingModule(uint32_t id) : module_(id) {
    module_.OnReceive([this](_zorb_event*) {
      std::call_once(entered_once_, [this] { entered_.set_value(); });
      released_.wait();
    });
  }
  ~HoldingModule() { Release(); }
  void WaitEntered() { entered_future_.wait(); }
  void Release() {
    std::call_once(release_once_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::once_flag entered_once_;
  std::once_flag release_once_;
  FakeModule module_;  // last: unregistered before the rest goes
};

// A peer process of its own (its own SO_PEERCRED pid) that connects count
// times to path and keeps what the server leaves open until destroyed.
class PeerProcess {
 public:
  PeerProcess(const std::string& path, int count) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the parent has threads.
      close(ready[0]);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
      }
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();  // until killed
    }
    close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override { Stop(); }

  void Start(const char* arguments) {
    ops_ = get_zorb_operations();
    instance_ = ops_->init(arguments);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(SendEvent(ops_, instance_, ZORB_EVENT_DISPATCHER_STATE_READY), 0);
    // The file exists after bind; wait until it also serves. A connect
    // completes before the server takes the connection, so the probe waits
    // for an answer: then its slot was taken, and once it is given back
    // again nothing of the probe is left when a test begins.
    ASSERT_TRUE(WaitUntil([this] {
      CmdClient probe(SocketPath());
      WoxAmCmdRsp rsp;
      std::string body;
      return probe.Send(CmdClient::Request(52, 1)) && probe.Reply(rsp, body);
    }));
    ASSERT_TRUE(WaitUntil([] { return cmd::ActiveConnectionSlots() == 0; }));
  }
  void Stop() {
    if (!ops_) return;
    if (ops_->notify_stop) ops_->notify_stop(instance_);
    ops_->stop(instance_);
    ops_->destroy(instance_);
    ops_ = nullptr;
  }
  std::string SocketPath() const { return (dir_ / "work" / cmd::kCmdSocketName).string(); }

  zorb_module_operations* ops_ = nullptr;
  void* instance_ = nullptr;
  // The module runs in <scratch>/work until Stop.
  ScratchDir scratch_{"cmd_server_"};
  ScopedCwd cwd_{scratch_.dir("work")};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ServerTest, SocketIsPrivateToTheDaemonsUser) {
  struct stat st;
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, UnknownCodesGetMinusOneAndNoBody) {
  CmdClient c(SocketPath());
  ASSERT_TRUE(c.connected());
  for (uint32_t code : {0u, 21u, 52u}) {
    ASSERT_TRUE(c.Send(CmdClient::Request(code, 100 + code, "body")));
    WoxAmCmdRsp rsp;
    std::string body;
    ASSERT_TRUE(c.Reply(rsp, body));
    EXPECT_EQ(rsp.seq, 100 + code);
    EXPECT_EQ(rsp.result, -1);
    EXPECT_EQ(rsp.len, 0u);
  }
}

TEST_F(ServerTest, BackToBackAndSplitRequestsOnOneConnection) {
  CmdClient c(SocketPath());
  ASSERT_TRUE(c.Send(CmdClient::Request(52, 1) + CmdClient::Request(0, 2) + CmdClient::Request(21, 3)));
  std::string split = CmdClient::Request(5, 4, "not json");
  for (size_t at = 0; at < split.size(); at += 7) {
    ASSERT_TRUE(c.Send(split.substr(at, 7)));
    usleep(5000);
  }
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    WoxAmCmdRsp rsp;
    std::string body;
    ASSERT_TRUE(c.Reply(rsp, body)) << seq;
    EXPECT_EQ(rsp.seq, seq);
    if (seq == 4) {
      EXPECT_EQ(rsp.result, 0);
      EXPECT_NE(body.find(R"({"errorCode":254,)"), std::string::npos);
      EXPECT_EQ(rsp.len, body.size());
    }
  }
}

TEST_F(ServerTest, OversizedOrTruncatedRequestsCloseOnlyTheirConnection) {
  {
    CmdClient c(SocketPath());
    std::string header = CmdClient::Request(19, 9);
    uint32_t huge = 0xfffffff0u;
    memcpy(header.data() + 60, &huge, 4);
    ASSERT_TRUE(c.Send(header));
    EXPECT_TRUE(c.SeesClose());
  }
  {
    CmdClient c(SocketPath());
    std::string rq = CmdClient::Request(19, 9, "0123456789");
    ASSERT_TRUE(c.Send(rq.substr(0, rq.size() - 4)));
    shutdown(c.fd(), SHUT_WR);  // body ends early
    EXPECT_TRUE(c.SeesClose());
  }
  CmdClient after(SocketPath());
  ASSERT_TRUE(after.Send(CmdClient::Request(52, 10)));
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(after.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 10u);
}

TEST_F(ServerTest, IgnoredEventsAnswerZero) {
  EXPECT_EQ(SendEvent(ops_, instance_, 0x132007), 0);
  EXPECT_EQ(SendEvent(ops_, instance_, 0x132008), 0);
  EXPECT_EQ(SendEvent(ops_, instance_, 0x12345678), 0);
  EXPECT_EQ(ops_->module_id(), ZORB_EVENT_CMD_HANDLER);
  EXPECT_EQ(ops_->interested_event(instance_), ZORB_EVENT_CMD_HANDLER);
}

TEST_F(ServerTest, StopRequestClosesTheGateForEveryConnection) {
  CmdClient a(SocketPath());
  CmdClient b(SocketPath());
  ASSERT_TRUE(a.Send(CmdClient::Request(33, 1)));
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(a.Reply(rsp, body));
  EXPECT_EQ(rsp.result, 0);
  while (auto* e = static_cast<_zorb_event*>(g_async_queue_timeout_pop(get_zorb_ctx()->main_queue, 500000)))
    zorb_event_release(e);
  ASSERT_TRUE(b.Send(CmdClient::Request(4, 2)));
  ASSERT_TRUE(b.Reply(rsp, body));
  EXPECT_EQ(rsp.result, -1);
  ASSERT_TRUE(b.Send(CmdClient::Request(5, 3, "{}")));
  ASSERT_TRUE(b.Reply(rsp, body));
  EXPECT_EQ(rsp.result, 0);
  EXPECT_NE(body.find("\"errorCode\":247"), std::string::npos);
}

TEST_F(ServerTest, StopClosesIdleConnectionsButARequestInFlightGetsItsReply) {
  HoldingModule slow(ZORB_EVENT_IPC_TEST);
  CmdClient idle(SocketPath());
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(idle.Send(CmdClient::Request(52, 1)));  // served: its thread is running
  ASSERT_TRUE(idle.Reply(rsp, body));
  CmdClient busy(SocketPath());
  ASSERT_TRUE(busy.Send(CmdClient::Request(39, 2)));
  slow.WaitEntered();

  // Stop closes the idle connection while the busy one is still being served.
  std::thread stopper([this] { Stop(); });
  EXPECT_TRUE(idle.SeesClose());
  slow.Release();
  EXPECT_TRUE(busy.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 2u);
  EXPECT_EQ(rsp.result, 0);
  EXPECT_TRUE(busy.SeesClose());
  stopper.join();
}

// A request hung longer than the time-out given as module argument makes the
// thread check answer 1; once it is served the answer goes back to 0.
class HungRequestTest : public ServerTest {
 protected:
  void SetUp() override { Start("custom_ipc_conn_timeout=1"); }
};

TEST_F(HungRequestTest, ThreadCheckAnswersOneForAHungRequest) {
  HoldingModule hang(ZORB_EVENT_IPC_TEST);

  CmdClient c(SocketPath());
  ASSERT_TRUE(c.Send(CmdClient::Request(39, 1)));
  int32_t answer = 0;
  for (int i = 0; i < 200 && answer != 1; ++i) {  // the request passes one second of age
    ASSERT_EQ(SendEvent(ops_, instance_, ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
    if (answer != 1) usleep(50000);
  }
  EXPECT_EQ(answer, 1);
  hang.Release();
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(c.Reply(rsp, body));
  EXPECT_EQ(rsp.result, 0);
  for (int i = 0; i < 200 && answer != 0; ++i) {  // the thread marks itself idle after the reply
    ASSERT_EQ(SendEvent(ops_, instance_, ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
    if (answer != 0) usleep(10000);
  }
  EXPECT_EQ(answer, 0);  // the connection is idle now
}

// The same with the time-out set by a global configuration instead: the
// thread check answers 1 once a request has hung for longer.
class ConfiguredTimeOutTest : public ServerTest {
 protected:
  void SetUp() override {
    cmd::zorb_ipc_conn_timeout.store(600);
    Start("");
  }
  void TearDown() override {
    Stop();
    cmd::zorb_ipc_conn_timeout.store(600);
  }
  FileKeeper version_{ZORBPrefix::GetInstance()->GetAgentVersionFilePath()};
};

TEST_F(ConfiguredTimeOutTest, ShortChannelTimeOutMakesAHungRequestCount) {
  FakeModule hang(ZORB_EVENT_IPC_TEST);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hang.OnReceive([released](_zorb_event*) { released.wait(); });

  CmdClient config(SocketPath());
  ASSERT_TRUE(config.Send(CmdClient::Request(
      1, 1, R"(<AmGlobalConfig timeoutWoxamCommandChannel="1"><NubraSetting swiftorServers=""/></AmGlobalConfig>)")));
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(config.Reply(rsp, body));
  ASSERT_EQ(rsp.result, 0);
  EXPECT_EQ(cmd::zorb_ipc_conn_timeout.load(), 1);

  CmdClient c(SocketPath());
  ASSERT_TRUE(c.Send(CmdClient::Request(39, 2)));
  int32_t answer = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer != 1 && std::chrono::steady_clock::now() < deadline) {  // the request passes one second of age
    ASSERT_EQ(SendEvent(ops_, instance_, ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
    if (answer != 1) usleep(50000);
  }
  EXPECT_EQ(answer, 1);
  release.set_value();
  ASSERT_TRUE(c.Reply(rsp, body));
  EXPECT_EQ(rsp.result, 0);
}

// With no server started, stop has nothing to wait for: it returns at once,
// well before the wait it allows connection threads (checked against a
// minute, not timed).
TEST(ModuleEntry, StopWithoutReadyWaitsForNothing) {
  zorb_module_operations* ops = get_zorb_operations();
  void* instance = ops->init("");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(ops->crash, nullptr);
  std::future<void> stopped = std::async(std::launch::async, [ops, instance] {
    ops->notify_stop(instance);
    ops->stop(instance);
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ops->destroy(instance);
}

// Threads that end while stop waits for them report so after stop took the
// list; the next server's threads reuse their handles. The accept loop must
// never mistake a running thread for one of them (and wait for it to end).
TEST_F(ServerTest, ThreadsEndedAtStopDoNotBlockTheNextServer) {
  for (int round = 0; round < 5; ++round) {
    {
      std::vector<std::unique_ptr<CmdClient>> idle;
      for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<CmdClient>(SocketPath()));
        WoxAmCmdRsp rsp;
        std::string body;
        ASSERT_TRUE(idle.back()->Send(CmdClient::Request(52, 1)));
        ASSERT_TRUE(idle.back()->Reply(rsp, body));
      }
      Stop();  // the idle connections' threads end while stop waits
      Start("");
    }
    HoldingModule held(ZORB_EVENT_IPC_TEST);
    CmdClient busy(SocketPath());
    ASSERT_TRUE(busy.Send(CmdClient::Request(39, 2)));
    held.WaitEntered();
    CmdClient other(SocketPath());
    WoxAmCmdRsp rsp;
    std::string body;
    bool served = other.Send(CmdClient::Request(52, 3)) && other.Reply(rsp, body);
    held.Release();
    EXPECT_TRUE(served) << "round " << round;
    EXPECT_TRUE(busy.Reply(rsp, body));
  }
}

// The accept loop held before it takes the fixture's probe, as a loaded
// machine may hold it: the probe must still be done with before the test
// begins, or it takes a slot the test counts on (the first connection is
// held until the test has begun, or a few seconds).
std::atomic<bool> g_test_begun{false};
std::atomic<int> g_accept_holds{0};
std::atomic<int> g_taken_after_begin{0};

void HoldTheFirstAccept() {
  if (g_accept_holds.fetch_add(1) == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!g_test_begun.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_test_begun.load()) g_taken_after_begin.fetch_add(1);
}

TEST_F(ServerTest, TheStartUpProbeIsDoneWithBeforeATestBegins) {
  Stop();
  cmd::internal_set_accept_hook_for_test(HoldTheFirstAccept);
  Start("");
  g_test_begun.store(true);
  EXPECT_EQ(cmd::ActiveConnectionSlots(), 0);
  CmdClient own(SocketPath());
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(own.Send(CmdClient::Request(52, 7)));
  ASSERT_TRUE(own.Reply(rsp, body));
  cmd::internal_set_accept_hook_for_test(nullptr);
  EXPECT_EQ(rsp.seq, 7u);
  EXPECT_EQ(g_taken_after_begin.load(), 1) << "the probe was taken after the test began";
}

// Every slot taken: one more connection is answered -1 (seq 0) and closed
// instead of being dropped silently; freed slots serve again.
TEST_F(ServerTest, ConnectionOverTheCapIsAnsweredMinusOne) {
  ASSERT_EQ(cmd::ActiveConnectionSlots(), 0);
  // Each peer may hold only its share of the slots: several fill them all.
  std::vector<std::unique_ptr<PeerProcess>> held;
  for (int i = 0; i < cmd::kMaxConnectionThreads / cmd::kMaxConnectionsPerPeer; ++i) {
    held.push_back(std::make_unique<PeerProcess>(SocketPath(), cmd::kMaxConnectionsPerPeer));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(WaitUntil([] { return cmd::ActiveConnectionSlots() == cmd::kMaxConnectionThreads; }));
  CmdClient extra(SocketPath());
  ASSERT_TRUE(extra.connected());
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(extra.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 0u);
  EXPECT_EQ(rsp.result, -1);
  EXPECT_EQ(rsp.len, 0u);
  EXPECT_TRUE(extra.SeesClose());
  held.clear();
  ASSERT_TRUE(WaitUntil([] { return cmd::ActiveConnectionSlots() == 0; }));
  CmdClient after(SocketPath());
  ASSERT_TRUE(after.Send(CmdClient::Request(52, 77)));
  ASSERT_TRUE(after.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 77u);
}

// One peer process that opens every connection it can gets its share of the
// slots only: the agent, another process, is still served meanwhile.
TEST_F(ServerTest, OnePeerCannotTakeEverySlot) {
  ASSERT_EQ(cmd::ActiveConnectionSlots(), 0);
  LogCapture log;
  PeerProcess greedy(SocketPath(), cmd::kMaxConnectionThreads);
  ASSERT_TRUE(greedy.ok());
  ASSERT_TRUE(WaitUntil([] { return cmd::ActiveConnectionSlots() == cmd::kMaxConnectionsPerPeer; }));
  EXPECT_TRUE(WaitUntil([&log] {
    return log.Matching("[AMCMDIPC] too many connections").size() >=
           static_cast<size_t>(cmd::kMaxConnectionThreads - cmd::kMaxConnectionsPerPeer);
  }));
  CmdClient agent(SocketPath());
  ASSERT_TRUE(agent.Send(CmdClient::Request(52, 78)));
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(agent.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 78u) << "served, not refused at accept";
}

// A body trickled in one byte at a time, each within the read time-out, is
// still cut off once its overall deadline has passed.
TEST_F(ServerTest, TrickledBodyEndsAtItsDeadline) {
  CmdClient c(SocketPath());
  const uint32_t length = 1000;
  ASSERT_LT(cmd::BodyDeadlineMs(length, cmd::kReceiveTimeoutMs), 10000);  // well inside the test's wait
  ASSERT_TRUE(c.Send(CmdClient::Request(19, 1, std::string(length, 'n')).substr(0, sizeof(WoxAmCmdHdr))));
  std::atomic<bool> closed{false};
  std::thread trickle([&c, &closed] {
    // One byte every 0.5 s: each read makes progress, the whole body would
    // take 500 s.
    for (uint32_t i = 0; i < length && !closed.load(); ++i) {
      if (!c.Send("n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::future<bool> sees_close = std::async(std::launch::async, [&c] {
    // The client's own receive time-out is 10 s; keep reading until the
    // server's close or a minute.
    for (int i = 0; i < 6; ++i) {
      char byte;
      ssize_t n = recv(c.fd(), &byte, 1, 0);
      if (n == 0) return true;
      if (n > 0) return false;  // no reply is due
    }
    return false;
  });
  EXPECT_TRUE(sees_close.get());
  closed.store(true);
  trickle.join();
}

// A peer too slow to take a large reply within the send time-out gets the
// connection closed after the cut reply, never a later reply's bytes where
// the rest of the body was due.
TEST_F(ServerTest, AReplyCutShortClosesTheConnection) {
  const size_t length = 8u << 20;  // far beyond what the socket buffers hold
  FakeModule app_control(ZORB_EVENT_AC);
  app_control.AnswerBytes(std::string(length, '\xab').data(), length);
  LogCapture log;
  CmdClient c(SocketPath());
  ASSERT_TRUE(c.Send(CmdClient::Request(29, 9)));
  // Not reading: the reply stalls until the server's send time-out.
  ASSERT_TRUE(WaitUntil([&log] { return log.Contains("[AMCMDIPC] write rsp body failed with binary data"); }));
  c.Send(CmdClient::Request(52, 77));  // may already find the connection gone
  std::string got;
  ssize_t n;
  char chunk[65536];
  while ((n = recv(c.fd(), chunk, sizeof(chunk), 0)) > 0) got.append(chunk, static_cast<size_t>(n));
  // A reset is a close too: the server left the request sent after the cut
  // unread.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the connection was not closed: " << strerror(errno);
  ASSERT_GE(got.size(), sizeof(WoxAmCmdRsp));
  WoxAmCmdRsp rsp;
  memcpy(&rsp, got.data(), sizeof(rsp));
  EXPECT_EQ(rsp.seq, 9u);
  EXPECT_EQ(rsp.len, length);
  EXPECT_LT(got.size(), sizeof(rsp) + length);
  EXPECT_EQ(got.find_first_not_of('\xab', sizeof(rsp)), std::string::npos) << "a later reply follows the cut body";
}

// Takes every free descriptor of the process while it lives: the soft
// descriptor limit is lowered to a little above the highest one open, and
// the rest filled with copies.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() { Release(); }
  bool exhausted() const { return exhausted_; }
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

std::atomic<int> accept_attempts{0};

// With no descriptor left the connections in the backlog cannot be taken,
// and the socket stays readable. The accept loop waits between attempts and
// logs the run of failures once, and its end once, instead of a line per
// attempt; the waiting peers are served once descriptors are back.
TEST_F(ServerTest, AcceptFailuresForWantOfDescriptorsAreLoggedOncePerRun) {
  LogCapture log;
  accept_attempts = 0;
  cmd::internal_set_accept_hook_for_test([] { ++accept_attempts; });
  std::vector<std::unique_ptr<CmdClient>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<CmdClient>());
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.exhausted());
    for (auto& c : waiting) ASSERT_TRUE(c->Connect(SocketPath()));
    const bool retried = WaitUntil([] { return accept_attempts.load() >= 8; });
    exhausted.Release();
    ASSERT_TRUE(retried);
  }
  EXPECT_EQ(log.Matching("from accept(), Too many open files").size(), 1u);
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->Send(CmdClient::Request(52, 60 + static_cast<uint32_t>(i))));
    WoxAmCmdRsp rsp;
    std::string body;
    ASSERT_TRUE(waiting[i]->Reply(rsp, body)) << i;
    EXPECT_EQ(rsp.seq, 60 + i);
    EXPECT_EQ(rsp.result, -1);
  }
  cmd::internal_set_accept_hook_for_test(nullptr);
  EXPECT_EQ(log.Matching("accept() works again after").size(), 1u);
  EXPECT_EQ(log.Matching("from accept()").size(), 1u);
}

// Stop could not wait for a connection thread held inside another module:
// the library stays mapped after the module manager's dlclose, and the
// thread returns into it, answers and ends once released.
TEST(ModuleLibrary, StaysLoadedWhileAConnectionThreadRuns) {
  ScratchDir scratch("cmd_pinned_");
  ScopedCwd cwd(scratch.dir("work"));
  void* library = dlopen(ZORB_CMD_HANDLER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get_ops = reinterpret_cast<zorb_module_operations* (*)()>(dlsym(library, "get_zorb_operations"));
  ASSERT_NE(get_ops, nullptr);
  zorb_module_operations* ops = get_ops();
  void* instance = ops->init("");
  ASSERT_EQ(SendEvent(ops, instance, ZORB_EVENT_DISPATCHER_STATE_READY), 0);
  const std::string socket_path = (scratch.path() / "work" / cmd::kCmdSocketName).string();
  ASSERT_TRUE(WaitUntil([&socket_path] { return CmdClient(socket_path).connected(); }));

  HoldingModule held(ZORB_EVENT_IPC_TEST);
  CmdClient busy(socket_path);
  ASSERT_TRUE(busy.Send(CmdClient::Request(39, 5)));
  held.WaitEntered();

  ops->notify_stop(instance);
  ops->stop(instance);  // gives up waiting for the held thread
  ops->destroy(instance);
  dlclose(library);
  void* still = dlopen(ZORB_CMD_HANDLER_MODULE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);

  held.Release();
  WoxAmCmdRsp rsp;
  std::string body;
  ASSERT_TRUE(busy.Reply(rsp, body));
  EXPECT_EQ(rsp.seq, 5u);
  EXPECT_TRUE(busy.SeesClose());
}

}  // namespace
