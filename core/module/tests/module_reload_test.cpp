// Unloading modules while events flow: reloads under a flood of events, a
// feature change made from inside an event handler, and process exit during
// a delivery. The sanitizer build turns any delivery into a freed instance
// or a closed library into a failure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_hung_watch.h"
#include "zorb_scan_records.h"

namespace {

constexpr uint32_t kAm = 0x500400, kCmd = 0x132000;
constexpr uint32_t kFileCode = 0x11908c, kReactCode = 0x132099;

int32_t Pending() {
  _zorb_ctx* ctx = get_zorb_ctx();
  int32_t n = __atomic_load_n(&ctx->pending, __ATOMIC_ACQUIRE);
  return n;
}

void WaitIdle() {
  while (Pending() != 0) g_usleep(500);
}

void Send(uint32_t to, uint32_t type, bool sync) {
  _zorb_event* e = zorb_event_alloc(0);
  ASSERT_NE(e, nullptr);
  e->to = to;
  e->from = 0x999000;
  e->type = type;
  e->flags = sync ? 0 : ZORB_EVENT_FLAG_ASYNC;
  if (sync) send_zorb_event_sync(e);
  else send_zorb_event_async(e);
  zorb_event_release(e);
}

// Threads that send to the AM module, directly and through the dispatcher,
// synchronously and asynchronously, until destroyed.
class Flood {
 public:
  explicit Flood(int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i] {
        for (unsigned n = 0; !stop_.load(); ++n) {
          bool sync = (n + i) % 3 != 0;
          if (n % 2) Send(kAm, kAm + 1, sync);
          else Send(ZORB_EVENT_DISPATCHER_ID, kFileCode, sync);
          sent_.fetch_add(1);
        }
      });
  }
  ~Flood() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    WaitIdle();
  }
  // Waits until n more events were sent.
  void Await(uint64_t n) {
    uint64_t target = sent_.load() + n;
    while (sent_.load() < target) g_usleep(100);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

class ModuleReloadTest : public testmod::ModuleTest {
 protected:
  ModuleMgr* mgr = ModuleMgr::GetInstance();

  // The dispatcher, the AM module listening to kFileCode in both modes, and
  // a command module that changes the features when it receives kReactCode
  // through the dispatcher.
  void ConfigureWithDispatcher(const std::string& am_feature, const std::string& am_args) {
    char reg[64];
    snprintf(reg, sizeof reg, "register=0x%x/1/2", kFileCode);
    char react[96];
    snprintf(react, sizeof react, "register=0x%x/1/0,react_code=0x%x,react_features=NONE",
             kReactCode, kReactCode);
    Configure({{ZORB_EVENT_DISPATCHER_ID, Dispatcher(), ""},
               {kCmd, TestModule(kCmd), react},
               {kAm, TestModule(kAm), std::string(reg) + am_args, am_feature}});
    ASSERT_TRUE(mgr->InitAllModules());
    ASSERT_TRUE(mgr->StartAllModules());
  }
};

TEST_F(ModuleReloadTest, ReloadWhileEventsFlood) {
  ConfigureWithDispatcher("CORE", ",sleep_us=20");
  {
    Flood flood(4);
    for (int i = 0; i < 25; ++i) {
      flood.Await(50);
      ASSERT_TRUE(mgr->ReloadModule(kAm));
    }
  }
  EXPECT_TRUE(mgr->IsModuleStarted(kAm));
}

TEST_F(ModuleReloadTest, FeatureChangeFromInsideAHandler) {
  ConfigureWithDispatcher("AM", ",sleep_us=20");
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  ASSERT_TRUE(mgr->IsModuleStarted(kAm));
  {
    Flood flood(3);
    flood.Await(200);
    // Runs inside the dispatcher's and the command module's deliveries, and
    // turns the AM feature off while the AM module is busy.
    Send(ZORB_EVENT_DISPATCHER_ID, kReactCode, true);
  }
  EXPECT_FALSE(mgr->IsModuleStarted(kAm));
  EXPECT_TRUE(mgr->IsModuleStarted(kCmd));
}

TEST_F(ModuleReloadTest, ModuleCannotUnloadItselfFromItsHandler) {
  testmod::LogCapture log;
  char args[96];
  snprintf(args, sizeof args, "react_code=0x%x,react_features=NONE,%s", kAm + 9, LogArg().c_str());
  Configure({{kAm, TestModule(kAm), args, "AM"}});
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  Send(kAm, kAm + 9, true);
  EXPECT_TRUE(log.Contains("[MODULE] Unload module " + LibraryPath("libzorb_test_0x500400.so") +
                           " refused: called from its own event handler"));
  EXPECT_TRUE(mgr->IsModuleStarted(kAm));
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 destroy"), 0);
}

// Index of the first line equal to text, or the line count.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) - lines.begin();
}

// Threads of a module that send a finding while the asynchronous queue is
// held at its bound (zorb_max_event 1, delivery paused). The end lets every
// wait go (stop, room) before it joins them.
class RoomWaits {
 public:
  explicit RoomWaits(int32_t max) : saved_(zorb_max_event) {
    __atomic_store_n(&zorb_max_event, max, __ATOMIC_RELAXED);
    zorb_event_thread_stop();
    for (int32_t i = 0; i < max; ++i) Send(0x600900, 0x600901, false);
  }
  ~RoomWaits() {
    zorb_event_stop_waits(1);
    zorb_event_thread_resume();
    for (std::future<int>& f : senders_)
      if (f.valid()) f.wait();
    zorb_event_stop_waits(0);
    __atomic_store_n(&zorb_max_event, saved_, __ATOMIC_RELAXED);
    WaitIdle();
  }
  RoomWaits(const RoomWaits&) = delete;
  RoomWaits& operator=(const RoomWaits&) = delete;

  // A thread of owner that sends a finding: true once it waits for room,
  // false at once when the send returns instead.
  bool StartsWaiting(uint32_t owner) {
    const int32_t before = zorb_event_room_waiters();
    std::future<int>& f = senders_.emplace_back(std::async(std::launch::async, [owner] {
      zorb_event_thread_of(owner);
      _zorb_event* e = zorb_event_alloc(0);
      e->to = 0x600900;
      e->from = 0x999000;
      e->type = 0x600902;
      e->flags = ZORB_EVENT_FLAG_SERIAL;
      const int rc = send_zorb_event_async_wait(e);
      zorb_event_release(e);
      return rc;
    }));
    for (;;) {
      if (f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
      if (zorb_event_room_waiters() > before) return true;
    }
  }
  // The last thread's send, once it returned within a few seconds; -1 when
  // it still waits.
  int Last() {
    std::future<int>& f = senders_.back();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : -1;
  }

 private:
  int32_t saved_;
  std::deque<std::future<int>> senders_;
};

// A reload, and an unload, of a module end the waits for room of its own
// threads (queued beyond the bound): its stop may join them. Started again,
// or gone, its threads wait as any other.
TEST_F(ModuleReloadTest, AStopEndsTheWaitsForRoomOfTheModulesThreads) {
  Configure({{kAm, TestModule(kAm), LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  RoomWaits waits(1);
  ASSERT_TRUE(waits.StartsWaiting(kAm));
  ASSERT_TRUE(mgr->ReloadModule(kAm));
  EXPECT_EQ(waits.Last(), 1);
  ASSERT_TRUE(waits.StartsWaiting(kAm));
  EXPECT_EQ(zorb_event_room_waiters(), 1);
  mgr->ReleaseAllModules();
  EXPECT_EQ(waits.Last(), 1);
  EXPECT_TRUE(waits.StartsWaiting(kAm));
}

TEST_F(ModuleReloadTest, UnloadWaitsForTheDeliveryInFlight) {
  Configure({{kAm, TestModule(kAm), "sleep_us=200000," + LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  Send(kAm, kAm + 1, false);
  while (IndexOf(Calls(), "0x00500400 receive 0x00500401") == Calls().size()) g_usleep(1000);
  mgr->ReleaseAllModules();
  std::vector<std::string> calls = Calls();
  size_t received = IndexOf(calls, "0x00500400 received 0x00500401");
  size_t destroyed = IndexOf(calls, "0x00500400 destroy");
  ASSERT_LT(destroyed, calls.size());
  EXPECT_LT(received, destroyed);
  WaitIdle();
}

// The AM module sends, as it starts, an event whose payload its own code
// frees, while delivery is paused: the event outlives the module's stop.
class OwnEventTest : public ModuleReloadTest {
 protected:
  const std::string library = TestModule(kAm);

  ~OwnEventTest() override { zorb_event_thread_resume(); }

  void StartWithQueuedOwnEvent() {
    char args[64];
    snprintf(args, sizeof args, "send=0x%x/0x%x/7,send_own_free=1", kAm + 2, 0x777000u);
    Configure({{kAm, library, args}});
    zorb_event_thread_stop();
    ASSERT_TRUE(mgr->InitAllModules());
    ASSERT_TRUE(mgr->StartAllModules());
  }
};

TEST_F(OwnEventTest, UnloadWaitsForTheModulesQueuedEvents) {
  testmod::LogCapture log;
  StartWithQueuedOwnEvent();
  std::thread resume([] {
    g_usleep(200 * 1000);
    zorb_event_thread_resume();
  });
  mgr->ReleaseAllModules();
  resume.join();
  EXPECT_EQ(Pending(), 0);
  EXPECT_FALSE(LibraryOpen(library));
  EXPECT_TRUE(log.Matching("still being delivered").empty());
}

TEST_F(OwnEventTest, ModuleStaysMappedWhileItsEventsAreHeldUp) {
  testmod::LogCapture log;
  StartWithQueuedOwnEvent();
  mgr->ReleaseAllModules();
  EXPECT_TRUE(LibraryOpen(library));
  EXPECT_EQ(log.Matching("Events are still being delivered while module " + LibraryPath(library) +
                         " unloads").size(), 1u);
  EXPECT_EQ(log.Matching("stays mapped: code of it still runs").size(), 1u);
  // The held event is freed by the module's code, which is still there.
  zorb_event_thread_resume();
  WaitIdle();
}

// A scan request to the AM module, sent synchronously: the module holds it
// as long as its hold says. The outcome of the scan result it was answered
// with, or -1 when it got none (a failed scan).
int32_t SendScanRequestForOutcome() {
  _zorb_event* e = zorb_event_alloc(0);
  zorb_scan_request* q = zorb_event_new_scan_request();
  e->to = kAm;
  e->from = 0x999000;
  e->type = kAm + 3;
  e->data = q;
  e->data_size = sizeof *q;
  send_zorb_event_sync(e);
  int32_t outcome = -1;
  if (e->result != nullptr && e->result_size == sizeof(zorb_scan_result))
    outcome = static_cast<zorb_scan_result*>(e->result)->verdict.virus_found;
  e->data = nullptr;
  zorb_event_release(e);
  zorb_event_free_scan_request(q);
  return outcome;
}

void SendScanRequest() { SendScanRequestForOutcome(); }

// A delivery stuck inside a module for good (a scan whose read never
// returns; no stop ends it): a reload waits for it to leave without the
// manager lock, the loaded copy goes on serving, a feature change is made at
// once, and the copy is destroyed only once the stuck delivery has left.
TEST_F(ModuleReloadTest, AReloadBehindAStuckDeliveryHoldsNeitherTheModuleNorFeatureChanges) {
  testmod::LogCapture log;
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," + LogArg(), "AM"}});
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  ASSERT_TRUE(mgr->IsModuleStarted(kAm));
  std::thread stuck(SendScanRequest);
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join_stuck{stuck};
  std::future<bool> reload, change;
  // Released whatever the outcome (before the joins), so the stuck thread ends.
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put(0); }
  } release_at_end{release};
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reached); }));
  reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  // The reload waits for the stuck delivery; the module was never stopped.
  ASSERT_TRUE(WaitUntil([&] { return !log.Matching("waits for the 1 deliveries inside it").empty() ||
                                     !mgr->IsModuleStarted(kAm); }));
  EXPECT_TRUE(mgr->IsModuleStarted(kAm)) << "the module was stopped under its stuck delivery";
  change = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({"AM"}); });
  ASSERT_TRUE(WaitUntil([&] { return change.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(change.get());
  // New events are served by the loaded copy meanwhile.
  Send(kAm, kAm + 1, true);
  EXPECT_LT(IndexOf(Calls(), "0x00500400 received 0x00500401"), Calls().size());
  EXPECT_EQ(IndexOf(Calls(), "0x00500400 destroy"), Calls().size()) << "destroyed under its stuck delivery";
  // Once the delivery leaves, the copy it used is let go and a new one serves.
  std::ofstream(release).put(0);
  ASSERT_TRUE(WaitUntil([&] { return reload.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(reload.get());
  EXPECT_TRUE(mgr->IsModuleStarted(kAm));
  const std::vector<std::string> calls = Calls();
  EXPECT_LT(IndexOf(calls, "0x00500400 received 0x00500403"), IndexOf(calls, "0x00500400 destroy"));
}

// A reload that waits for a stuck delivery gives up when the modules begin
// stopping: the process's stop is not held by it.
TEST_F(ModuleReloadTest, AReloadWaitingForAStuckDeliveryGivesUpAtTheStop) {
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," + LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  std::thread stuck(SendScanRequest);
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join_stuck{stuck};
  std::future<bool> reload;
  // Released whatever the outcome (before the joins), so the stuck thread ends.
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put(0); }
  } release_at_end{release};
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reached); }));
  testmod::LogCapture log;
  reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  ASSERT_TRUE(WaitUntil([&] { return !log.Matching("waits for the 1 deliveries inside it").empty() ||
                                     !mgr->IsModuleStarted(kAm); }));
  mgr->BeginStopping();
  ASSERT_TRUE(WaitUntil([&] { return reload.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(reload.get());
  EXPECT_EQ(IndexOf(Calls(), "0x00500400 destroy"), Calls().size());
}

// A scan request sent on its own thread, held inside a module that holds
// it until the release file appears: written at the latest at scope end,
// before the thread is joined (so declare it after what waits for it).
class HeldScanRequest {
 public:
  explicit HeldScanRequest(std::string release) : release_(std::move(release)), thread_(SendScanRequest) {}
  ~HeldScanRequest() {
    Release();
    thread_.join();
  }
  HeldScanRequest(const HeldScanRequest&) = delete;
  HeldScanRequest& operator=(const HeldScanRequest&) = delete;
  void Release() { std::ofstream(release_).put(0); }

 private:
  std::string release_;
  std::thread thread_;
};

// Restores a shortened manager timing at scope end.
struct ShortTimings {
  ModuleMgr* mgr;
  ~ShortTimings() {
    mgr->SetFeatureLockWaitMs(-1);
    mgr->SetReloadWaitNoticeMs(-1);
  }
};

// A reload that waits for a held delivery has answered but is not in force:
// at the daemon's default levels it says so when the wait starts, names the
// module and the held event's code, says it again at the interval while it
// lasts, and once more when the wait ends.
TEST_F(ModuleReloadTest, AReloadWaitingForAHeldDeliveryIsLoggedAtItsStartIntervalAndEnd) {
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," + LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  ShortTimings restore{mgr};
  mgr->SetReloadWaitNoticeMs(20);
  std::future<bool> reload;
  HeldScanRequest held(release);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reached); }));
  testmod::LogCapture log(0x1f);
  reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("waits for the 1 deliveries inside it to leave"); }));
  const std::string library = "libzorb_test_0x500400.so";  // as TestModule(kAm) named it
  const std::string start = log.Matching("waits for the 1 deliveries inside it to leave").front();
  ASSERT_NE(start.find(library + " waits for the 1 deliveries inside it to leave (event codes 0x500403)"),
            std::string::npos)
      << start;
  ASSERT_TRUE(WaitUntil([&] { return log.Matching("still waits after").size() >= 2; }, std::chrono::seconds(10)));
  const std::string again = log.Matching("still waits after").front();
  EXPECT_NE(again.find(library), std::string::npos) << again;
  EXPECT_NE(again.find("for the 1 deliveries inside it to leave (event codes 0x500403)"), std::string::npos) << again;
  EXPECT_FALSE(log.Contains("goes on after"));
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return reload.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(reload.get());
  const std::vector<std::string> ended = log.Matching("the deliveries it waited for have left");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find(library + " goes on after "), std::string::npos) << ended[0];
}

// A feature change waits for the manager lock only so long: while an unload
// that waits for a stuck delivery holds it, another change answers false
// (its caller answers a failure) and the waiting unload goes on.
TEST_F(ModuleReloadTest, AFeatureChangeBehindAHeldManagerLockGivesUpAtItsDeadline) {
  testmod::LogCapture log;
  // A short deadline, so a change that waits past it fails the row at once.
  ShortTimings restore{mgr};
  mgr->SetFeatureLockWaitMs(100);
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," + LogArg(), "AM"}});
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  std::thread stuck(SendScanRequest);
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join_stuck{stuck};
  std::future<bool> off, again;
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put(0); }
  } release_at_end{release};
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reached); }));
  // Turning the feature off unloads the module under the lock, behind the
  // stuck delivery.
  off = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({}); });
  ASSERT_TRUE(WaitUntil([&] { return !mgr->IsModuleStarted(kAm); }));
  again = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({"AM"}); });
  ASSERT_TRUE(WaitUntil([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(5)))
      << "the change still waits for the lock long past its deadline";
  EXPECT_FALSE(again.get());
  EXPECT_TRUE(log.Contains("[MODULE] Active features not applied: the modules are being changed for 100 ms"));
  std::ofstream(release).put(0);
  ASSERT_TRUE(WaitUntil([&] { return off.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(off.get());
}

size_t LinesOf(const std::string& file) { return testmod::ReadLines(file).size(); }

template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A file that entered while a reload waited for an earlier one, and that
// the reload then asks to leave, is answered by the new copy: its sender
// never sees a failed scan.
TEST_F(ModuleReloadTest, AFileAReloadAsksToLeaveIsAnsweredByTheNewCopy) {
  testmod::LogCapture log;
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=2,hold_past_stop=1,late_from=2,leave_at_reload=1,scan_result=1,hold_reached=" + reached +
                  ",hold_release=" + release + "," + LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put(0); }
  } release_at_end{release};
  std::future<int32_t> first = std::async(std::launch::async, SendScanRequestForOutcome);
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 1; }));
  std::future<bool> reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("waits for the 1 deliveries inside it"); }));
  std::future<int32_t> second = std::async(std::launch::async, SendScanRequestForOutcome);
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 2; }));
  std::ofstream(release).put(0);
  ASSERT_TRUE(WaitUntil([&] { return Ready(reload) && Ready(first) && Ready(second); }));
  EXPECT_TRUE(reload.get());
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1) << "the file inside at the reload was answered as failed";
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 left by reload 0x00500403"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 start"), 2);
  // Its second delivery came after the new copy started.
  const auto started_again = std::find(std::find(calls.begin(), calls.end(), "0x00500400 start") + 1, calls.end(),
                                       "0x00500400 start");
  EXPECT_NE(std::find(started_again, calls.end(), "0x00500400 received 0x00500403"), calls.end());
}

// A delivery the hung-call watch gave up (a read of a dead share) is not
// waited for: the reload ends at once, a new copy serves, and the old copy
// stays as the held thread left it (never destroyed under it).
TEST_F(ModuleReloadTest, AReloadNeitherWaitsForNorFreesUnderADeliveryGivenUp) {
  testmod::LogCapture log;
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  Configure({{kAm, TestModule(kAm),
              "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," + LogArg(), "AM"}});
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  ShortTimings restore{mgr};
  mgr->SetFeatureLockWaitMs(100);
  std::shared_ptr<ZorbHungJob> job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  std::future<bool> reload;
  std::thread held([&] {
    ZorbHungJobBinding bound(job.get());
    SendScanRequest();
  });
  struct Join {
    std::thread& t;
    std::shared_ptr<ZorbHungJob>& job;
    std::string release;
    ~Join() {
      std::ofstream(release).put(0);
      t.join();
      job->Finish();
    }
  } join_held{held, job, release};
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 1; }));
  ASSERT_TRUE(job->GiveUp());  // as the sweep does once its read passes the bound
  reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  ASSERT_TRUE(WaitUntil([&] { return Ready(reload); }, std::chrono::seconds(10)))
      << "the reload waits for a thread given up";
  EXPECT_TRUE(reload.get());
  EXPECT_TRUE(mgr->IsModuleStarted(kAm));
  EXPECT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  EXPECT_TRUE(log.Contains("keeps its instance: 1 deliveries are still inside it (1 given up)"));
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 destroy"), 0) << "destroyed under a held thread";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 start"), 2);
}

// A reload asked while a first request (released by `release`) is held; a
// second request (released by `late`) enters while the reload waits for the
// first, so the reload asks it to leave. Returns once the first was let go
// and the module told to stop, the second still held.
void ReloadPastAHeldRequest(testmod::LogCapture& log, const std::string& call_log, const std::string& reached,
                            const std::string& release, const std::string& late, std::future<bool>* reload,
                            std::unique_ptr<HeldScanRequest>* second) {
  HeldScanRequest first(release);
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 1; }));
  *reload = std::async(std::launch::async, [] { return ModuleMgr::GetInstance()->ReloadModule(kAm); });
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("waits for the 1 deliveries inside it"); }));
  *second = std::make_unique<HeldScanRequest>(late);
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 2; }));
  first.Release();
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> calls = ReadLines(call_log);
    return std::count(calls.begin(), calls.end(), "0x00500400 notify_stop") == 1;
  }));
}

// A delivery that sends to its own module while a reload asks it to leave:
// the nested event is left once and handed back, not delivered again and
// again while the reload waits for the very thread that sent it; the outer
// delivery then leaves and the reload goes on.
TEST_F(ModuleReloadTest, ANestedSendLeftByAReloadIsNotDeliveredAgainInALoop) {
  constexpr uint32_t kOuter = kAm + 1, kInner = kAm + 2;
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  char nest[64];
  snprintf(nest, sizeof nest, "nest=0x%x/0x%x,", kOuter, kInner);
  Configure({{kAm, TestModule(kAm),
              std::string(nest) + "hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release +
                  "," + LogArg()}});
  // The reload's wait for the sender ends at its bound at the latest.
  struct Bound {
    int saved = zorb_hung_watch_bound_seconds();
    ~Bound() { zorb_hung_watch_set_bound_seconds(saved); }
  } bound;
  zorb_hung_watch_set_bound_seconds(1);
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  testmod::LogCapture log;
  const auto received = [this](const char* line) {
    const std::vector<std::string> calls = Calls();
    return std::count(calls.begin(), calls.end(), line);
  };
  std::future<bool> reload;
  std::future<void> outer;
  {
    HeldScanRequest first(release);
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(reached) == 1; }));
    reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("waits for the 1 deliveries inside it"); }));
    // Enters while the reload waits for the first: the reload asks it to leave.
    outer = std::async(std::launch::async, [] { Send(kAm, kOuter, true); });
    ASSERT_TRUE(WaitUntil([&] { return received("0x00500400 receive 0x00500401") == 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return Ready(reload) && Ready(outer); }, std::chrono::seconds(60)));
  EXPECT_TRUE(reload.get());
  EXPECT_EQ(received("0x00500400 left by reload 0x00500402"), 1) << "the nested event was delivered again in a loop";
  EXPECT_EQ(received("0x00500400 start"), 2);
}

// A delivery that neither leaves when asked nor is given up (a request
// without an engine scan, slow) outlasts the reload's wait: the unload that
// follows, under the manager lock, waits for it again, but the process's
// stop ends that wait too, and no new copy is loaded for a stopping daemon.
TEST_F(ModuleReloadTest, TheUnloadOfAReloadEndsItsWaitAtTheStop) {
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string(),
                    late = (dir_ / "late").string();
  Configure({{kAm, TestModule(kAm),
              "hold=2,hold_past_stop=1,late_from=2,late_release=" + late + ",hold_reached=" + reached +
                  ",hold_release=" + release + "," + LogArg()}});
  struct Bound {
    int saved = zorb_hung_watch_bound_seconds();
    ~Bound() { zorb_hung_watch_set_bound_seconds(saved); }
  } bound;
  zorb_hung_watch_set_bound_seconds(1);  // the reload's own wait: 1 s plus the slack
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  testmod::LogCapture log;
  std::future<bool> reload;
  std::unique_ptr<HeldScanRequest> second;
  ReloadPastAHeldRequest(log, CallLog(), reached, release, late, &reload, &second);
  ASSERT_FALSE(HasFatalFailure());
  // The unload's wait, once under the lock, would last ten minutes.
  zorb_hung_watch_set_bound_seconds(600);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("goes on with 1 deliveries that did not leave"); },
                        std::chrono::seconds(60)));
  mgr->BeginStopping();
  ASSERT_TRUE(WaitUntil([&] { return Ready(reload); }, std::chrono::seconds(60)))
      << "the unload under the manager lock holds the stop";
  EXPECT_FALSE(reload.get());
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 start"), 1) << "a new copy started for a stop";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 destroy"), 0) << "destroyed under a delivery";
  second->Release();
  mgr->InitAllModules();  // the next test finds the modules not stopping
}

// While a reload waits for a delivery it asked to leave, it holds no lock:
// a feature change is made at once, and the old copy is unloaded only once
// the delivery has left.
TEST_F(ModuleReloadTest, AReloadWaitingForADeliveryToLeaveHoldsNoLock) {
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string(),
                    late = (dir_ / "late").string();
  Configure({{kAm, TestModule(kAm),
              "hold=2,hold_past_stop=1,late_from=2,late_release=" + late + ",hold_reached=" + reached +
                  ",hold_release=" + release + "," + LogArg(), "AM"}});
  ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  ShortTimings restore{mgr};
  mgr->SetFeatureLockWaitMs(100);
  testmod::LogCapture log;
  std::future<bool> reload;
  std::unique_ptr<HeldScanRequest> second;
  ReloadPastAHeldRequest(log, CallLog(), reached, release, late, &reload, &second);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(mgr->ReactToActiveFeatures({"AM"})) << "the reload holds the manager lock while it waits";
  EXPECT_EQ(IndexOf(Calls(), "0x00500400 destroy"), Calls().size());
  second->Release();
  ASSERT_TRUE(WaitUntil([&] { return Ready(reload); }));
  EXPECT_TRUE(reload.get());
  EXPECT_TRUE(mgr->IsModuleStarted(kAm));
}

// How a module is started anew while events flow to it.
enum class Road { kReload, kFeatureSwitch };

class ConfiguredStartTest : public ModuleReloadTest, public ::testing::WithParamInterface<Road> {};

// The command module owns the configuration: its pass, asked by the reload
// or the feature switch, applies it (kConfigCode) to the AM module only
// after a while. Every event the new copy takes comes after it: none reaches
// a copy that does not hold its configuration.
TEST_P(ConfiguredStartTest, AModuleStartedAnewServesOnlyOnceItHoldsTheConfiguration) {
  constexpr uint32_t kConfigCode = kAm + 7;
  char reg[64], owner[128];
  snprintf(reg, sizeof reg, "register=0x%x/1/2,", kFileCode);
  snprintf(owner, sizeof owner, "config_owner=0x%x,config_delay_us=300000,config_send=0x%x/0x%x,",
           ZORB_EVENT_CMD_HANDLER_RELOAD_CONFIG, kAm, kConfigCode);
  const bool reload = GetParam() == Road::kReload;
  Configure({{ZORB_EVENT_DISPATCHER_ID, Dispatcher(), ""},
             {kCmd, TestModule(kCmd), owner + LogArg()},
             {kAm, TestModule(kAm), reg + LogArg(), reload ? "CORE" : "AM"}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  ASSERT_EQ(mgr->IsModuleStarted(kAm), reload);
  const auto since_start = [this] {
    const std::vector<std::string> calls = Calls();
    const auto start = std::find(calls.rbegin(), calls.rend(), "0x00500400 start");
    return std::vector<std::string>(start.base(), calls.end());
  };
  char config_line[48];
  snprintf(config_line, sizeof config_line, "0x00500400 receive 0x%.08x", kConfigCode);
  {
    Flood flood(3);
    flood.Await(100);
    if (reload) ASSERT_TRUE(mgr->ReloadModule(kAm));
    else ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> after = since_start();
      return std::find(after.begin(), after.end(), config_line) != after.end();
    })) << "the configuration never reached the new copy";
    flood.Await(100);
  }
  const std::vector<std::string> after = since_start();
  const auto configured = std::find(after.begin(), after.end(), config_line);
  const auto first_taken = std::find_if(after.begin(), after.end(), [](const std::string& line) {
    return line.rfind("0x00500400 receive ", 0) == 0;
  });
  ASSERT_NE(first_taken, after.end());
  EXPECT_EQ(first_taken - after.begin(), configured - after.begin())
      << "the new copy took " << *first_taken << " before its configuration";
  EXPECT_GT(std::count_if(configured, after.end(),
                          [](const std::string& line) { return line.rfind("0x00500400 receive ", 0) == 0; }),
            1)
      << "the new copy took no event after its configuration";
}

INSTANTIATE_TEST_SUITE_P(Roads, ConfiguredStartTest, ::testing::Values(Road::kReload, Road::kFeatureSwitch),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::kReload ? std::string("Reload") : std::string("FeatureSwitch");
                         });

// A delivery held on a thread no hung-call job watches (a provider's
// on-access scan in a read that does not answer) holds a reload, or the
// process's stop and the unloads after it, no longer than its bound: the
// reload or the stop goes on, the copy the delivery is in is kept for it
// (never destroyed under it), and once let go the delivery finishes there,
// answered, once. A feature turned off waits for it at most its own bound,
// under the manager lock, which the process's stop needs: a stop begun
// meanwhile ends that wait at the stop's bound.
enum class Leaving { kReload, kStop, kFeatureOffThenStop };

class HeldNoWatchTest : public ModuleReloadTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(HeldNoWatchTest, ADeliveryNoWatchGivesUpHoldsItOnlyForItsBound) {
  const std::string reached = (dir_ / "reached").string(), release = (dir_ / "release").string();
  const bool feature = GetParam() == Leaving::kFeatureOffThenStop;
  Configure({{kAm, TestModule(kAm),
              "scan_result=1,hold=1,hold_past_stop=1,hold_reached=" + reached + ",hold_release=" + release + "," +
                  LogArg(),
              feature ? "AM" : "CORE"}});
  struct Bound {
    ModuleMgr* mgr;
    int saved = zorb_hung_watch_bound_seconds();
    ~Bound() {
      zorb_hung_watch_set_bound_seconds(saved);
      mgr->SetReloadLeaveSlackMs(-1);
    }
  } bound{mgr};
  const bool reload = GetParam() == Leaving::kReload;
  // The reload's bound is the hung-call bound; the stop's its own, shorter.
  if (reload) {
    zorb_hung_watch_set_bound_seconds(1);
    mgr->SetReloadLeaveSlackMs(0);
  }
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  if (feature) {
    ASSERT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  }
  testmod::LogCapture log;
  std::future<bool> leaving, turned_off;
  std::future<int32_t> held;
  // Let go before the futures wait for what it holds.
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put(0); }
  } release_at_end{release};
  held = std::async(std::launch::async, SendScanRequestForOutcome);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reached); }));
  if (reload) {
    leaving = std::async(std::launch::async, [this] { return mgr->ReloadModule(kAm); });
  } else {
    if (feature) {
      turned_off = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({}); });
      // In the unload's wait for the held delivery, under the manager lock.
      ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> calls = Calls();
        return std::find(calls.begin(), calls.end(), "0x00500400 stop") != calls.end();
      }));
    }
    mgr->BeginStopping(200);
    leaving = std::async(std::launch::async, [this] {
      mgr->StopAllModules();
      mgr->ReleaseAllModules();
      return true;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return Ready(leaving); }, std::chrono::seconds(10)))
      << "it waits without its bound for a delivery no hung-call job watches";
  EXPECT_TRUE(leaving.get());
  if (feature) {
    ASSERT_TRUE(Ready(turned_off));
    EXPECT_TRUE(turned_off.get());
  }
  EXPECT_EQ(mgr->IsModuleStarted(kAm), reload);
  EXPECT_TRUE(log.Contains("keeps its instance: 1 deliveries are still inside it (0 given up)"));
  EXPECT_FALSE(Ready(held)) << "the held delivery was ended";
  std::ofstream(release).put(0);
  ASSERT_TRUE(WaitUntil([&] { return Ready(held); }));
  EXPECT_EQ(held.get(), 1) << "the held delivery was not answered by the copy it was in";
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 receive 0x00500403"), 1)
      << "the held delivery was delivered again";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00500400 destroy"), 0) << "destroyed under the held delivery";
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldNoWatchTest,
                         ::testing::Values(Leaving::kReload, Leaving::kStop, Leaving::kFeatureOffThenStop),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                           return std::string(info.param == Leaving::kReload ? "Reload"
                                              : info.param == Leaving::kStop ? "Stop"
                                                                             : "FeatureOffThenStop");
                         });

// The child re-runs this test from the start: the log path comes from the
// parent through the environment.
std::string g_child_dir;

TEST_F(ModuleReloadTest, ProcessExitWaitsForTheDeliveryInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ZORB_EXIT_TEST_LOG", CallLog().c_str(), 0);
  const std::string log_path = getenv("ZORB_EXIT_TEST_LOG");
  EXPECT_EXIT(
      {
        // Runs before the modules are unloaded; a mapped library survives it.
        g_child_dir = dir_.string();
        atexit([] { std::filesystem::remove_all(g_child_dir); });
        Configure({{kAm, TestModule(kAm), "sleep_us=200000,log=" + log_path}});
        mgr->InitAllModules();
        mgr->StartAllModules();
        Send(kAm, kAm + 1, false);
        while (IndexOf(testmod::ReadLines(log_path), "0x00500400 receive 0x00500401") ==
               testmod::ReadLines(log_path).size())
          g_usleep(1000);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("ZORB_EXIT_TEST_LOG");
  std::vector<std::string> calls = testmod::ReadLines(log_path);
  size_t received = IndexOf(calls, "0x00500400 received 0x00500401");
  size_t destroyed = IndexOf(calls, "0x00500400 destroy");
  ASSERT_LT(destroyed, calls.size());
  EXPECT_LT(received, destroyed);
}

}  // namespace
