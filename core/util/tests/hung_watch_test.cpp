// The hung-call watch with real threads: calls held in a pipe read that the
// test releases, the cap, late finishes, and the bounded wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait_until.h"
#include "zorb_hung_watch.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kUs = 1000000;

// A job past the bound (1 s here) is told at the sweep's next pass, a
// fraction of a second later: this leaves room for a loaded machine or a sanitizer
// build, and still fails a row whose hook never runs within seconds.
constexpr auto kToldWithin = std::chrono::seconds(10);

// A thread whose one call blocks in a pipe read (in the kernel, as a read of
// a hung mount does) until the test writes to the pipe.
class HeldCall {
 public:
  // `device`: its call is on a descriptor of that file system (LabelOpened).
  explicit HeldCall(ZorbHungJob::Hooks hooks = {}, uint64_t device = kZorbHungNoDevice) {
    EXPECT_EQ(pipe(fds_), 0);
    hooks.given_up = [this, inner = hooks.given_up](const ZorbHungCall& call) {
      hooked_given_up_.fetch_add(1);
      if (inner) inner(call);
    };
    hooks.at_cap = [this, inner = hooks.at_cap](const ZorbHungCall& call) {
      hooked_at_cap_.fetch_add(1);
      if (inner) inner(call);
    };
    job_ = ZorbHungJob::Register(nullptr, std::move(hooks));
    EXPECT_NE(job_, nullptr);
    if (device != kZorbHungNoDevice) job_->LabelOpened("/share/file", device);
    thread_ = std::thread([this] {
      {
        ZorbCallClockMark mark(job_->clock());
        char byte;
        in_call_.store(true);
        (void)!read(fds_[0], &byte, 1);
      }
      end_.store(static_cast<int>(job_->Finish()));
      ended_.store(true);
    });
    EXPECT_TRUE(WaitUntil([this] { return in_call_.load(); }));
  }
  ~HeldCall() {
    Release();
    close(fds_[0]);
    close(fds_[1]);
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  void Release() {
    if (!thread_.joinable()) return;
    (void)!write(fds_[1], "x", 1);
    thread_.join();
  }
  ZorbHungJob& job() { return *job_; }
  int given_up_hooks() const { return hooked_given_up_.load(); }
  int at_cap_hooks() const { return hooked_at_cap_.load(); }
  bool ended() const { return ended_.load(); }
  ZorbHungEnd end() const { return static_cast<ZorbHungEnd>(end_.load()); }

 private:
  int fds_[2] = {-1, -1};
  std::shared_ptr<ZorbHungJob> job_;
  std::thread thread_;
  std::atomic<bool> in_call_{false}, ended_{false};
  std::atomic<int> end_{-1};
  std::atomic<int> hooked_given_up_{0}, hooked_at_cap_{0};
};

class HungWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    zorb_hung_watch_set_bound_seconds(1);
    zorb_hung_watch_set_cap(32);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; })) << "a given-up slot was never freed";
    zorb_hung_watch_set_bound_seconds(30);
    zorb_hung_watch_set_cap(32);
  }
};

TEST_F(HungWatch, GivesUpACallPastTheBoundAndReportsItsLateFinish) {
  std::atomic<int64_t> held_seconds{-1};
  HeldCall call({[&](const ZorbHungCall& c) { held_seconds.store(c.held_seconds); }, nullptr});
  ASSERT_TRUE(WaitUntil([&] { return call.given_up_hooks() == 1; }));
  EXPECT_TRUE(call.job().given_up());
  EXPECT_GE(held_seconds.load(), 1);
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  EXPECT_FALSE(call.ended()) << "the thread is still in its call";
  call.Release();
  EXPECT_EQ(call.end(), ZorbHungEnd::kGivenUp) << "its answer is a late one";
  EXPECT_EQ(zorb_hung_watch_given_up(), 0) << "the slot is free once it is back";
  EXPECT_EQ(call.job().Finish(), ZorbHungEnd::kGivenUp) << "a second finish answers the same";
  EXPECT_EQ(zorb_hung_watch_given_up(), 0) << "and counts nothing again";
}

// A thread bound to a job that asks, once at its start and once when the
// test lets it go, whether its job was given up (or left).
class BoundThread {
 public:
  explicit BoundThread(ZorbHungJob* job) {
    thread_ = std::thread([this, job] {
      ZorbHungJobBinding bound(job);
      before_.store(zorb_hung_watch_self_given_up());
      while (!go_.load()) std::this_thread::sleep_for(1ms);
      after_.store(zorb_hung_watch_self_given_up());
      ZorbHungJobBinding unbound(nullptr);
      unbound_.store(zorb_hung_watch_self_given_up());
    });
    EXPECT_TRUE(WaitUntil([this] { return before_.load() != -1; }));
  }
  ~BoundThread() { Ask(); }
  BoundThread(const BoundThread&) = delete;
  BoundThread& operator=(const BoundThread&) = delete;
  // Lets it ask again, and waits for its answer.
  void Ask() {
    go_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int before() const { return before_.load(); }
  int after() const { return after_.load(); }
  int unbound() const { return unbound_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> go_{false};
  std::atomic<int> before_{-1}, after_{-1}, unbound_{-1};
};

// What a thread bound to its job learns once back from a call given up;
// other threads and unbound ones are never told they were given up.
TEST_F(HungWatch, ABoundThreadLearnsItWasGivenUp) {
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  BoundThread worker(job.get());
  EXPECT_EQ(worker.before(), 0);
  ASSERT_TRUE(job->GiveUp());
  EXPECT_EQ(zorb_hung_watch_self_given_up(), 0) << "the test's own thread is bound to nothing";
  worker.Ask();
  EXPECT_EQ(worker.after(), 1);
  EXPECT_EQ(worker.unbound(), 0) << "an inner binding hides the outer job";
  job->Finish();
}

// The bound from both sides, by calls' clocks set in the past rather than
// by waiting: one sweep looks at every job in the order they came, so once
// the job registered last (twice the bound in its call) is given up, the
// sweep has judged the other two by the same clock: the one a little past
// the bound given up, the one a little within it not.
TEST_F(HungWatch, TheBoundHoldsFromBothSides) {
  zorb_hung_watch_set_bound_seconds(30);
  auto within = ZorbHungJob::Register(nullptr, {});
  auto past = ZorbHungJob::Register(nullptr, {});
  auto far = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(within, nullptr);
  ASSERT_NE(past, nullptr);
  ASSERT_NE(far, nullptr);
  const int64_t now = zorb_monotonic_us();
  within->clock()->store(now - 25 * kUs);
  past->clock()->store(now - 31 * kUs);
  far->clock()->store(now - 61 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return far->given_up(); }));
  EXPECT_TRUE(past->given_up()) << "a call past the bound is given up";
  EXPECT_FALSE(within->given_up()) << "a call within the bound stays";
  EXPECT_EQ(within->Finish(), ZorbHungEnd::kFinished);
  EXPECT_EQ(past->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_EQ(far->Finish(), ZorbHungEnd::kGivenUp);
}

// A job told held past the bound at the cap by an owner that leaves it
// then (it counted the work) is left: its thread stays silent as one given
// up would, and its end says so. An owner that does not leave it (it gives
// the job up itself) keeps it running until then.
TEST_F(HungWatch, ABoundThreadHeldAtTheCapLearnsItWasLeft) {
  zorb_hung_watch_set_cap(1);
  auto other = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(other, nullptr);
  other->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return other->given_up(); }));
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "left at the cap" : "kept at the cap");
    std::atomic<bool> told{false};
    ZorbHungJob::Hooks hooks;
    hooks.at_cap = [&](const ZorbHungCall&) { told.store(true); };
    hooks.leave_at_cap = leaves;
    auto job = ZorbHungJob::Register(nullptr, std::move(hooks));
    ASSERT_NE(job, nullptr);
    BoundThread worker(job.get());
    job->clock()->store(zorb_monotonic_us() - 10 * kUs);
    ASSERT_TRUE(WaitUntil([&] { return told.load(); }, kToldWithin));
    EXPECT_FALSE(job->given_up()) << "no slot is free";
    worker.Ask();
    EXPECT_EQ(worker.before(), 0);
    EXPECT_EQ(worker.after(), leaves ? 1 : 0);
    job->clock()->store(0);
    EXPECT_EQ(job->Finish(), leaves ? ZorbHungEnd::kLeftAtCap : ZorbHungEnd::kFinished);
  }
  EXPECT_EQ(other->Finish(), ZorbHungEnd::kGivenUp);
}

TEST_F(HungWatch, HooksSeeTheLastLabel) {
  std::string seen;
  auto job = ZorbHungJob::Register(nullptr, {[&](const ZorbHungCall& c) { seen = c.label; }, nullptr});
  ASSERT_NE(job, nullptr);
  job->Label("/mnt/a", "b");
  job->Label("/mnt/x/", "held");
  job->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return job->given_up(); }));
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_EQ(seen, "/mnt/x/held");
}

TEST_F(HungWatch, BoundsEachCallNotTheWholeWork) {
  std::atomic<int> hooks{0};
  auto job = ZorbHungJob::Register(nullptr, {[&](const ZorbHungCall&) { hooks.fetch_add(1); }, nullptr});
  ASSERT_NE(job, nullptr);
  // Many short calls that add up to well past the bound.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    ZorbCallClockMark mark(job->clock());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kFinished);
  EXPECT_EQ(hooks.load(), 0);
}

TEST_F(HungWatch, AtTheCapACallStaysHeldUntilASlotFrees) {
  zorb_hung_watch_set_cap(1);
  HeldCall first;
  ASSERT_TRUE(WaitUntil([&] { return first.given_up_hooks() == 1; }));
  EXPECT_EQ(zorb_hung_watch_full(), 1);
  HeldCall second;
  // Whichever hook runs first is the answer: a give-up past the cap shows at once.
  ASSERT_TRUE(WaitUntil([&] { return second.at_cap_hooks() + second.given_up_hooks() > 0; }, kToldWithin));
  ASSERT_EQ(second.given_up_hooks(), 0) << "given up past the cap";
  EXPECT_EQ(second.at_cap_hooks(), 1);
  EXPECT_FALSE(second.job().given_up());
  // Told once, however long it stays past the bound.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(second.at_cap_hooks(), 1);
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  // The first one's thread comes back: its slot goes to the second.
  first.Release();
  EXPECT_EQ(first.end(), ZorbHungEnd::kGivenUp);
  ASSERT_TRUE(WaitUntil([&] { return second.given_up_hooks() == 1; }));
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  second.Release();
  EXPECT_EQ(second.end(), ZorbHungEnd::kGivenUp);
}

TEST_F(HungWatch, GiveUpNowWorksEvenAtTheCapAndOnlyOnce) {
  zorb_hung_watch_set_bound_seconds(600);
  zorb_hung_watch_set_cap(1);
  HeldCall other;
  ASSERT_TRUE(other.job().GiveUp());
  std::thread::id ran_on;
  HeldCall call({[&](const ZorbHungCall&) { ran_on = std::this_thread::get_id(); }, nullptr});
  ASSERT_TRUE(call.job().GiveUp());
  EXPECT_EQ(call.given_up_hooks(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id()) << "the hook runs in the call";
  EXPECT_FALSE(call.job().GiveUp());
  EXPECT_EQ(call.given_up_hooks(), 1);
  EXPECT_EQ(zorb_hung_watch_given_up(), 2) << "past the cap: a give-up now is always counted";
  call.Release();
  other.Release();
  EXPECT_EQ(call.end(), ZorbHungEnd::kGivenUp);
  EXPECT_EQ(other.end(), ZorbHungEnd::kGivenUp);
}

// A dead file system costs one slot of the cap, however many calls were in
// it: the calls in progress on it when its first one is given up go with it
// at once (their own bound is an hour), and so does one that comes later,
// all without a slot more, even at the cap. The slot and the place stay
// until the last of them is back. A call on another file system still
// meets the cap.
TEST_F(HungWatch, CallsOnOneHeldFileSystemShareItsOneSlot) {
  zorb_hung_watch_set_bound_seconds(3600);
  zorb_hung_watch_set_cap(1);
  constexpr uint64_t kDead = 0x7f00ff, kOther = 0x7f00fe;
  std::vector<std::unique_ptr<HeldCall>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::make_unique<HeldCall>(ZorbHungJob::Hooks{}, kDead));
  ASSERT_TRUE(calls[0]->job().GiveUp());
  calls.push_back(std::make_unique<HeldCall>(ZorbHungJob::Hooks{}, kDead));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& call : calls)
      if (call->given_up_hooks() != 1) return false;
    return true;
  }, kToldWithin)) << "calls on the held file system left to their own bound";
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i]->at_cap_hooks(), 0) << "call " << i;
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  EXPECT_TRUE(ZorbHungDeviceHeld(kDead));
  // Another file system at the cap: told so, not given up.
  zorb_hung_watch_set_bound_seconds(1);
  HeldCall other({}, kOther);
  ASSERT_TRUE(WaitUntil([&] { return other.at_cap_hooks() == 1; }, kToldWithin));
  EXPECT_EQ(other.given_up_hooks(), 0);
  // Back one by one: the place and its slot go with the last one.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(zorb_hung_watch_given_up(), 1) << "before call " << i << " is back";
    EXPECT_TRUE(ZorbHungDeviceHeld(kDead)) << "before call " << i << " is back";
    calls[i]->Release();
    EXPECT_EQ(calls[i]->end(), ZorbHungEnd::kGivenUp);
  }
  EXPECT_FALSE(ZorbHungDeviceHeld(kDead));
  // The slot freed goes to the other file system's call.
  ASSERT_TRUE(WaitUntil([&] { return other.given_up_hooks() == 1; }, kToldWithin));
  other.Release();
}

// Lookups given up each at its own bound share the slot of what they hold:
// made in directories of one file system, whatever their names, that file
// system's one slot; made where the directory's file system is not known,
// one slot per entry.
TEST_F(HungWatch, LookupsShareTheSlotOfWhatTheyHold) {
  zorb_hung_watch_set_bound_seconds(3600);
  struct Case {
    const char* name;
    uint64_t dir_device;
    int slots;  // after the row's four give-ups
  };
  const Case cases[] = {{"one file system", 0x7f00fd, 1}, {"no known file system", kZorbHungNoDevice, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<ZorbHungJob>> jobs;
    for (const char* name : {"d", "d", "d", "e"}) {
      jobs.push_back(ZorbHungJob::Register(nullptr, {}));
      ASSERT_NE(jobs.back(), nullptr);
      jobs.back()->Label("/share", name, c.dir_device);
      jobs.back()->clock()->store(zorb_monotonic_us());
      ASSERT_TRUE(jobs.back()->GiveUp());
    }
    EXPECT_EQ(zorb_hung_watch_given_up(), c.slots);
    // The slot frees with the last call held there, not before.
    jobs[0]->Finish();
    jobs[1]->Finish();
    EXPECT_EQ(zorb_hung_watch_given_up(), c.slots);
    jobs[2]->Finish();
    EXPECT_EQ(zorb_hung_watch_given_up(), 1) << "the lookup of e holds its place still";
    jobs[3]->Finish();
    EXPECT_EQ(zorb_hung_watch_given_up(), 0);
  }
}

// A job kept for a thread's next piece of work (Next): each piece is
// watched anew, told at the cap once per piece, and a piece given up ends
// the job as Finish() would.
TEST_F(HungWatch, AJobKeptForTheNextPieceIsWatchedForEachPiece) {
  zorb_hung_watch_set_cap(1);
  HeldCall first;
  ASSERT_TRUE(WaitUntil([&] { return first.given_up_hooks() == 1; }));
  std::atomic<int> given_up{0}, at_cap{0};
  auto job = ZorbHungJob::Register(nullptr, {[&](const ZorbHungCall&) { given_up.fetch_add(1); },
                                             [&](const ZorbHungCall&) { at_cap.fetch_add(1); }});
  ASSERT_NE(job, nullptr);
  for (int piece = 1; piece <= 2; ++piece) {
    job->clock()->store(zorb_monotonic_us() - 10 * kUs);
    ASSERT_TRUE(WaitUntil([&] { return at_cap.load() == piece; }, kToldWithin)) << "piece " << piece;
    job->clock()->store(0);
    EXPECT_EQ(job->Next(), ZorbHungEnd::kFinished) << "piece " << piece;
  }
  EXPECT_EQ(given_up.load(), 0);
  // Between pieces nothing is marked: nothing to give up, slot or not.
  first.Release();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(given_up.load(), 0);
  job->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return given_up.load() == 1; }));
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  EXPECT_EQ(job->Next(), ZorbHungEnd::kGivenUp);
  EXPECT_EQ(zorb_hung_watch_given_up(), 0) << "its slot is free once it is back";
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
}

TEST_F(HungWatch, AFinishedJobIsNeverGivenUp) {
  std::atomic<int> hooks{0};
  auto job = ZorbHungJob::Register(nullptr, {[&](const ZorbHungCall&) { hooks.fetch_add(1); }, nullptr});
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kFinished);
  EXPECT_FALSE(job->GiveUp());
  // A clock left set after the finish is not looked at.
  job->clock()->store(zorb_monotonic_us() - 10 * kUs);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(hooks.load(), 0);
}

TEST_F(HungWatch, DroppingAGivenUpJobFreesItsSlot) {
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return job->given_up(); }));
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  job.reset();
  EXPECT_EQ(zorb_hung_watch_given_up(), 0);
}

TEST_F(HungWatch, AHookThatThrowsLeavesTheSweepRunning) {
  LogCapture log;
  auto thrower = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) { throw std::runtime_error("x"); }, nullptr});
  ASSERT_NE(thrower, nullptr);
  thrower->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return thrower->given_up(); }));
  EXPECT_TRUE(log.Contains("a hook failed"));
  std::atomic<int> hooks{0};
  auto next = ZorbHungJob::Register(nullptr, {[&](const ZorbHungCall&) { hooks.fetch_add(1); }, nullptr});
  ASSERT_NE(next, nullptr);
  next->clock()->store(zorb_monotonic_us() - 10 * kUs);
  EXPECT_TRUE(WaitUntil([&] { return hooks.load() == 1; }));
  EXPECT_EQ(thrower->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_EQ(next->Finish(), ZorbHungEnd::kGivenUp);
}

TEST_F(HungWatch, AStoppedSweepStartsAgainForTheNextJob) {
  {
    auto job = ZorbHungJob::Register(nullptr, {});
    ASSERT_NE(job, nullptr);
    job->Finish();
  }
  zorb_hung_watch_stop();
  zorb_hung_watch_stop();  // again: harmless
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->clock()->store(zorb_monotonic_us() - 10 * kUs);
  EXPECT_TRUE(WaitUntil([&] { return job->given_up(); }));
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
}

TEST_F(HungWatch, ValuesBelowOneAreTakenAsOne) {
  zorb_hung_watch_set_bound_seconds(0);
  EXPECT_EQ(zorb_hung_watch_bound_seconds(), 1);
  zorb_hung_watch_set_cap(-4);
  EXPECT_EQ(zorb_hung_watch_cap(), 1);
}

// What the waited-on thread does, and what the wait must answer.
struct BoundedWaitCase {
  const char* name;
  bool done;    // the other thread finishes
  bool cancel;  // the waiter is cancelled (without a signal on the condition)
  ZorbWaitEnd expected;
};

class BoundedWait : public ::testing::TestWithParam<BoundedWaitCase> {};

TEST_P(BoundedWait, EndsAsExpected) {
  const BoundedWaitCase& c = GetParam();
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
  std::atomic<bool> cancelled{false};
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    if (c.cancel) cancelled.store(true);
    if (c.done) {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      cond.notify_all();
    }
  });
  // Bounded far beyond the other thread's work for the first two cases;
  // the third has nothing that ends it but the bound.
  const auto bound = c.done || c.cancel ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(500);
  std::unique_lock<std::mutex> hold(lock);
  const ZorbWaitEnd end =
      ZorbWaitBounded(hold, cond, [&] { return done; }, [&] { return cancelled.load(); }, bound);
  EXPECT_TRUE(hold.owns_lock());
  hold.unlock();
  other.join();
  EXPECT_EQ(end, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedWait,
                         ::testing::Values(BoundedWaitCase{"Done", true, false, ZorbWaitEnd::kDone},
                                           BoundedWaitCase{"Cancelled", false, true, ZorbWaitEnd::kCancelled},
                                           BoundedWaitCase{"PastBound", false, false, ZorbWaitEnd::kPastBound}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedWaitDefault, UsesTheDaemonBound) {
  zorb_hung_watch_set_bound_seconds(1);
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock<std::mutex> hold(lock);
  EXPECT_EQ(ZorbWaitBounded(hold, cond, [] { return false; }, [] { return false; }), ZorbWaitEnd::kPastBound);
  zorb_hung_watch_set_bound_seconds(30);
}

}  // namespace
