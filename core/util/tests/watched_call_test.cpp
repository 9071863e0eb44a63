// The one watched call and the held places, with real threads held in a pipe
// read (in the kernel, as a call on a hung mount is) until the test writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "wait_until.h"
#include "zorb_hung_watch.h"
#include "zorb_watched_call.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kUs = 1000000;

class WatchedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    zorb_hung_watch_set_bound_seconds(1);
    zorb_hung_watch_set_cap(32);
  }
  void TearDown() override {
    Release();
    EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; })) << "a given-up slot was never freed";
    close(fds_[0]);
    close(fds_[1]);
    zorb_hung_watch_set_bound_seconds(30);
    zorb_hung_watch_set_cap(32);
  }
  void Release() { (void)!write(fds_[1], "x", 1); }
  // One call marked on the bound job's clock, held until Release().
  void HeldCall(const char* label) {
    ZorbHungJob* job = ZorbHungJob::Bound();
    job->Label(label);
    ZorbCallClockMark mark(job->clock());
    in_call_.store(true);
    char byte;
    (void)!read(fds_[0], &byte, 1);
  }
  int fds_[2] = {-1, -1};
  std::atomic<bool> in_call_{false};
};

// Destroyed with the work's callable; slow, so an end told before it is seen.
struct Capture {
  std::shared_ptr<int> token;
  std::atomic<bool>* gone;
  ~Capture() {
    if (token == nullptr || token.use_count() != 1) return;  // only the last copy tells
    std::this_thread::sleep_for(200ms);
    gone->store(true);
  }
};

TEST_F(WatchedCallTest, DoneIsToldOnlyOnceTheWorkAndItsCapturesAreGone) {
  std::atomic<bool> gone{false}, ran{false};
  std::function<void()> work = [capture = Capture{std::make_shared<int>(0), &gone}, &ran] {
    ran.store(zorb_hung_watch_self_given_up() == 0 && capture.token != nullptr);
  };
  EXPECT_EQ(ZorbWatchedCall::Run(nullptr, std::move(work), {}, [] { return false; }), ZorbWatchedEnd::kDone);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(gone.load()) << "the callable was still alive when the end was told";
}

struct Given {
  std::atomic<int> hooks{0};
  std::atomic<int> late{-1};
};

TEST_F(WatchedCallTest, ACallPastTheBoundIsGivenUpAndItsWorkLearnsItOnceBack) {
  auto given = std::make_shared<Given>();
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [given](const ZorbHungCall&) { given->hooks.fetch_add(1); };
  const ZorbWatchedEnd end = ZorbWatchedCall::Run(
      nullptr,
      [this, given] {
        HeldCall("/held/place");
        given->late.store(zorb_hung_watch_self_given_up() + 2 * zorb_watched_call_cancelled());
      },
      std::move(hooks), [] { return false; });
  EXPECT_EQ(end, ZorbWatchedEnd::kGivenUp);
  EXPECT_EQ(given->hooks.load(), 1);
  EXPECT_EQ(zorb_hung_watch_place_held("/held/place/below"), 1);
  Release();
  ASSERT_TRUE(WaitUntil([&] { return given->late.load() != -1; }));
  EXPECT_EQ(given->late.load(), 3) << "given up and told to leave";
  EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_place_held("/held/place") == 0; }));
}

// The given-up answer comes only once the caller's hook has run, so what the
// hook counts is there when the caller reads it, however slow the hook.
TEST_F(WatchedCallTest, AGiveUpIsToldOnlyOnceItsHookHasCounted) {
  auto given = std::make_shared<Given>();
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [given](const ZorbHungCall&) {
    std::this_thread::sleep_for(500ms);  // several of the waiter's slices
    given->hooks.fetch_add(1);
  };
  const ZorbWatchedEnd end =
      ZorbWatchedCall::Run(nullptr, [this] { HeldCall("/held/slow-hook"); }, std::move(hooks), [] { return false; });
  EXPECT_EQ(end, ZorbWatchedEnd::kGivenUp);
  EXPECT_EQ(given->hooks.load(), 1) << "told given up before its hook counted it";
}

// A cancel while the work is in a call gives it up at once, not at the
// bound (an hour here); one between calls lets it leave at its next check.
// Only a call past its bound holds a place: the one left at the cancel (a
// slow call, not a dead one) holds nothing and takes no slot, so another
// scan of its place goes on; once it passes its bound it is given up as any
// other, without its hook again.
TEST_F(WatchedCallTest, ACancelInsideACallGivesUpAtOnceAndBetweenCallsLetsTheWorkLeave) {
  zorb_hung_watch_set_bound_seconds(3600);
  auto given = std::make_shared<Given>();
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [given](const ZorbHungCall&) { given->hooks.fetch_add(1); };
  // Shared with a waiter that is never joined: a broken cancel fails this row
  // at its deadline, and TearDown's release lets the held call go.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto answer = std::make_shared<std::atomic<int>>(-1);
  std::thread([this, cancel, answer, hooks = std::move(hooks)]() mutable {
    answer->store(static_cast<int>(ZorbWatchedCall::Run(
        nullptr, [this] { HeldCall("/held/cancel"); }, std::move(hooks), [cancel] { return cancel->load(); })));
  }).detach();
  ASSERT_TRUE(WaitUntil([&] { return in_call_.load(); }));
  cancel->store(true);
  ASSERT_TRUE(WaitUntil([&] { return answer->load() != -1; }, 10s)) << "the cancel waited for the bound";
  EXPECT_EQ(answer->load(), static_cast<int>(ZorbWatchedEnd::kGivenUp));
  EXPECT_EQ(given->hooks.load(), 1);
  EXPECT_EQ(zorb_hung_watch_given_up(), 0) << "a call that never passed its bound took a slot";
  EXPECT_EQ(zorb_hung_watch_place_held("/held/cancel"), 0) << "a call that never passed its bound holds a place";
  zorb_hung_watch_set_bound_seconds(1);
  ASSERT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 1; }));
  EXPECT_EQ(zorb_hung_watch_place_held("/held/cancel"), 1);
  EXPECT_EQ(given->hooks.load(), 1) << "counted twice";
  Release();
  EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_place_held("/held/cancel") == 0; }));

  std::atomic<bool> stop{false};
  const ZorbWatchedEnd left = ZorbWatchedCall::Run(
      nullptr,
      [] {
        while (zorb_watched_call_cancelled() == 0) std::this_thread::sleep_for(1ms);
      },
      {}, [&] { return stop.exchange(true); });
  EXPECT_EQ(left, ZorbWatchedEnd::kDone);
}

TEST_F(WatchedCallTest, WorkThatNeverChecksIsGivenUpOneBoundAfterTheCancel) {
  // Shared with the work, which outlives the wait.
  auto leave = std::make_shared<std::atomic<int>>(0);
  auto given = std::make_shared<Given>();
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [given](const ZorbHungCall&) { given->hooks.fetch_add(1); };
  const ZorbWatchedEnd end = ZorbWatchedCall::Run(
      nullptr,
      [leave] {
        while (leave->load() == 0) std::this_thread::sleep_for(1ms);
        leave->store(2);
      },
      std::move(hooks), [] { return true; });
  EXPECT_EQ(end, ZorbWatchedEnd::kGivenUp);
  EXPECT_EQ(given->hooks.load(), 1);
  leave->store(1);
  EXPECT_TRUE(WaitUntil([&] { return leave->load() == 2; }));
}

TEST_F(WatchedCallTest, AStartAtTheCapIsRefusedBeforeItRuns) {
  zorb_hung_watch_set_cap(1);
  auto held = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(held, nullptr);
  held->clock()->store(zorb_monotonic_us() - 3600 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return held->given_up(); }));
  std::atomic<bool> ran{false};
  EXPECT_EQ(ZorbWatchedCall::Run(nullptr, [&] { ran.store(true); }, {}, [] { return false; }),
            ZorbWatchedEnd::kRefused);
  EXPECT_FALSE(ran.load());
  held->Finish();
}

// A place is what the given-up call was labelled with; it covers itself and
// what lies below, and is clear once the call is back.
TEST(HeldPlaces, CoverTheirOwnPathAndBelowUntilTheCallIsBack) {
  struct Case {
    const char* dir;
    const char* name;
    const char* path;
    int held;
  } const cases[] = {
      {"/mnt/a", "b", "/mnt/a/b", 1},   {"/mnt/a", "b", "/mnt/a/b/c/d", 1}, {"/mnt/a", "b", "/mnt/a", 0},
      {"/mnt/a", "b", "/mnt/a/bc", 0},  {"/mnt/a/", "b", "/mnt/a/b", 1},    {"/mnt/d", "", "/mnt/d/x", 1},
      {"/mnt/d", "", "/mnt/dx", 0},     {"/", "", "/any", 1},
  };
  for (const Case& c : cases) {
    auto job = ZorbHungJob::Register(nullptr, {});
    ASSERT_NE(job, nullptr);
    job->Label(c.dir, c.name);
    EXPECT_EQ(zorb_hung_watch_place_held(c.path), 0) << "nothing is held before a give-up";
    ASSERT_TRUE(job->GiveUp());
    job->Label("/elsewhere");  // back from its call, labelling the next one
    EXPECT_EQ(zorb_hung_watch_place_held(c.path), c.held) << c.dir << " + " << c.name << " ? " << c.path;
    const std::string path = c.path;
    const size_t slash = path.rfind('/');
    EXPECT_EQ(ZorbHungPlaceHeld(path.substr(0, slash), path.substr(slash + 1)), c.held == 1) << c.path;
    job->Finish();
    EXPECT_EQ(zorb_hung_watch_place_held(c.path), 0) << "cleared once the call is back";
  }
}

}  // namespace
