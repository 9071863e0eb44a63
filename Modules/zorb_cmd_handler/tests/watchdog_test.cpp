// The request-thread watchdog over real registered threads whose request
// stamps are set back in time, and the thread-check event.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cmd_ids.h"
#include "cmd_watchdog.h"
#include "zorb_event.h"
#include "zorb_time.h"

namespace {

// Request stamps are in nanoseconds, so an age of 601 s moves the stamp back by 601 * kSecond =
// 601,000,000,000.
constexpr uint64_t kSecond = 1000000000ull;

// A thread registered as a connection thread, serving `code` since `age_s`
// seconds (code 0: idle), until destroyed.
class HeldThread {
 public:
  // The constructor returns only after the thread has registered and, for a nonzero code,
  // back-dated its stamp, so a registry query made right after construction already sees the
  // thread.
  HeldThread(uint32_t code, uint64_t age_s) {
    EXPECT_TRUE(cmd::ReserveConnectionSlot());
    std::promise<void> registered;
    auto ready = registered.get_future();
    // Capturing `registered` by reference is valid only because the constructor waits on `ready`
    // before the promise goes out of scope.
    thread_ = std::thread([this, code, age_s, &registered] {
      cmd::cmd_thread_info info;
      cmd::RegisterCmdThread(info, 3);
      if (code != 0) {
        cmd::BeginRequest(info, code);
        // Overwrites the stamp that BeginRequest set, so the request looks age_s seconds old.
        info.request_start_ns.store(ZORBTimeGetTimeStampNS() - age_s * kSecond);
      }
      registered.set_value();
      // The thread stays registered until the destructor fulfils release_.
      release_.get_future().wait();
      cmd::UnregisterCmdThread(info);
    });
    ready.wait();
  }
  ~HeldThread() {
    // The release must come before the join: a join with the promise still unset would wait
    // forever on a thread that is waiting for it.
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  // Every test starts and ends with a 600 s time-out, so the 599/601 s cases hold and
  // ShorterTimeOut's value of 1 does not carry into later tests.
  void SetUp() override { cmd::zorb_ipc_conn_timeout.store(600); }
  void TearDown() override { cmd::zorb_ipc_conn_timeout.store(600); }
};

TEST_F(WatchdogTest, EmptyRegistry) {
  cmd::cmd_handler_ipc_info_t info;
  cmd::get_zorb_ipc_cmd_thread_info(info);
  EXPECT_EQ(info.numOfActiveCmdThreads, 0);
  EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 0);
  EXPECT_EQ(info.shouldRestart, 0);
}

TEST_F(WatchdogTest, AgesOfTheRequestsBeingServed) {
  struct Case {
    uint32_t code;
    uint64_t age_s;
    int64_t over;
    int32_t restart;
  } cases[] = {
      {7, 601, 1, 1},    // hung request
      {18, 601, 1, 0},   // recommendation scan: exempt
      {30, 601, 1, 0},   // running-process check: exempt
      {7, 599, 0, 0},    // within time
      {0, 5000, 0, 0},   // an idle connection is never hung, however old
  };
  for (const Case& c : cases) {
    // Each case's thread is created and destroyed within one iteration, so the registry holds
    // exactly one thread at each query.
    HeldThread held(c.code, c.age_s);
    cmd::cmd_handler_ipc_info_t info;
    cmd::get_zorb_ipc_cmd_thread_info(info);
    EXPECT_EQ(info.numOfActiveCmdThreads, 1) << c.code;
    EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, c.over) << c.code << " " << c.age_s;
    EXPECT_EQ(info.shouldRestart, c.restart) << c.code << " " << c.age_s;
  }
}

TEST_F(WatchdogTest, OneHungRequestAmongSeveralDemandsARestart) {
  // Traced: a (code 18, 700 s) is over time but exempt, b is idle, c is 1 s old, d (code 9, 800 s)
  // is over time and not exempt, giving 2 over and a restart.
  HeldThread a(18, 700), b(0, 0), c(4, 1), d(9, 800);
  cmd::cmd_handler_ipc_info_t info;
  cmd::get_zorb_ipc_cmd_thread_info(info);
  EXPECT_EQ(info.numOfActiveCmdThreads, 4);
  EXPECT_EQ(info.numOfActiveCmdThreadsOverTimeout, 2);
  EXPECT_EQ(info.shouldRestart, 1);
}

TEST_F(WatchdogTest, ShorterTimeOut) {
  // With a 1 s limit a 2 s old request with code 39 is enough to demand a restart.
  cmd::zorb_ipc_conn_timeout.store(1);
  HeldThread held(39, 2);
  cmd::cmd_handler_ipc_info_t info;
  cmd::get_zorb_ipc_cmd_thread_info(info);
  EXPECT_EQ(info.shouldRestart, 1);
}

TEST_F(WatchdogTest, CheckEventAnswersInItsResultBuffer) {
  // A null event and an event with no result buffer are both refused with -1.
  EXPECT_EQ(handle_check_cmd_thread_status(nullptr), -1);
  _zorb_event* event = zorb_event_alloc(0);
  event->type = ZORB_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS;
  EXPECT_EQ(handle_check_cmd_thread_status(event), -1);  // no buffer attached

  event->result = calloc(1, sizeof(int32_t));
  event->result_size = sizeof(int32_t);
  {
    HeldThread hung(12, 601);
    EXPECT_EQ(handle_check_cmd_thread_status(event), 0);
    int32_t answer;
    memcpy(&answer, event->result, 4);
    EXPECT_EQ(answer, 1);
  }
  // Once the hung thread is destroyed, the same buffer is rewritten with 0.
  EXPECT_EQ(handle_check_cmd_thread_status(event), 0);
  int32_t answer;
  memcpy(&answer, event->result, 4);
  EXPECT_EQ(answer, 0);
  zorb_event_release(event);
}

TEST_F(WatchdogTest, ConnectionSlotsAreCapped) {
  int reserved = 0;
  while (cmd::ReserveConnectionSlot()) ++reserved;
  EXPECT_EQ(reserved, cmd::kMaxConnectionThreads);
  for (int i = 0; i < reserved; ++i) cmd::ReleaseConnectionSlot();
  EXPECT_EQ(cmd::ActiveConnectionSlots(), 0);
}

}  // namespace
