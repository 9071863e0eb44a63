// The settle epoch: this host's clock set, told to the caches keyed by file
// times. Each row that sets the clock leaves it where it would have been.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "clock_step.h"
#include "held_thread.h"
#include "log_capture.h"
#include "sanitizer_descriptors.h"
#include "task_limit.h"
#include "wait_until.h"
#include "zorb_file_settle.h"

#if defined(__SANITIZE_THREAD__)
// Children of fork() here look at the clock, which starts their own
// watcher: a thread started in the child of a process with threads, which
// the thread sanitizer refuses unless told.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

constexpr char kWatcher[] = "clock-set-watch";

// `body` run in a child of fork(), its result the child's exit code (by
// exit() when `exits`, so the process ends as a program does; else
// _exit()).
pid_t Child(const std::function<int()>& body, bool exits = false) {
  const pid_t child = fork();
  if (child == 0) {
    const int code = body();
    if (exits) exit(code);
    _exit(code);
  }
  return child;
}

// The child's exit code, or -1 when it did not end in time (killed then)
// or ended by a signal.
int EndOf(pid_t child) {
  if (child < 0) return -1;
  int status = 0;
  if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The watcher once it waits in its read of the timer, or 0 when it does
// not within the deadline.
pid_t WatcherInItsRead() {
  pid_t watcher = 0;
  const bool waits = WaitUntil([&] {
    watcher = HeldThread::Named(kWatcher);
    return watcher != 0 && HeldThread::WaitsInSystemCall(watcher, SYS_read);
  });
  return waits ? watcher : 0;
}

// The watch started by a look, and its watcher held in its read: what the
// kernel tells it waits until Release().
struct HeldWatcher {
  HeldWatcher() : first(ZorbSettleEpoch()), held(WatcherInItsRead()) {}
  const uint64_t first;
  HeldThread held;
};

// Whether `fd` has something to read within the deadline.
bool ReadableInTime(int fd) {
  struct pollfd p {fd, POLLIN, 0};
  return WaitUntil([&] { return poll(&p, 1, 0) == 1; });
}

}  // namespace

// This host's clock stepped while the watcher is held (not yet run since
// the kernel woke it): the next look sees each step still in force, back
// or forward, a millisecond or a microsecond, through either road a cache
// looks by.
TEST(FileSettleEpochTest, ASetStillInForceIsSeenByTheNextLookBeforeTheWatcherRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the clock and holding a thread need root";
  HeldWatcher watch;
  ASSERT_TRUE(watch.held.held()) << "the watcher could not be held";
  const struct {
    int64_t step_us;
    bool through_clock;
  } rows[] = {{-1000, false}, {1000, true}, {-1, true}, {1, false}};
  uint64_t last = watch.first;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.step_us) + " us");
    if (!StepRealClockUs(row.step_us)) GTEST_SKIP() << "the clock cannot be set here: " << strerror(errno);
    const uint64_t now = row.through_clock ? ZorbSettleClock().Epoch() : ZorbSettleEpoch();
    EXPECT_GT(now, last);
    last = now;
  }
}

// A set put right again, to the nanosecond, before anyone looked (a step
// back and the same step forward): no reading of the clocks can tell it,
// the kernel tells the watcher, and a look answers a new epoch once it ran.
TEST(FileSettleEpochTest, ASetPutRightBeforeAnyoneLookedIsToldOnceTheWatcherRan) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the clock and holding a thread need root";
  HeldWatcher watch;
  ASSERT_TRUE(watch.held.held()) << "the watcher could not be held";
  if (!StepRealClockUs(-1000)) GTEST_SKIP() << "the clock cannot be set here: " << strerror(errno);
  ASSERT_TRUE(StepRealClockUs(1000));
  watch.held.Release();
  EXPECT_TRUE(WaitUntil([&] { return ZorbSettleEpoch() != watch.first; }));
}

// A child of fork() shares the parent's descriptors, and a read of the
// parent's timer there would take a set away from the parent. The child
// looks (arming its own watch), then the clock is set and put right to the
// nanosecond while the parent's watcher is held: the child's own watch
// tells the child, and the parent's tells the parent once it runs.
TEST(FileSettleEpochTest, AClockSetAChildOfForkSawIsStillToldToTheParent) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the clock and holding a thread need root";
  HeldWatcher watch;
  ASSERT_TRUE(watch.held.held()) << "the watcher could not be held";
  int ready[2], set[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(set), 0);
  const pid_t child = Child([&] {
    const uint64_t mine = ZorbSettleEpoch();
    char word = 0;
    if (write(ready[1], "r", 1) != 1 || read(set[0], &word, 1) != 1 || word != 's') return 2;
    return WaitUntil([&] { return ZorbSettleEpoch() != mine; }) ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  char word = 0;
  const bool looked = ReadableInTime(ready[0]) && read(ready[0], &word, 1) == 1;
  const bool stepped = looked && StepRealClockUs(-1000);
  const int stepped_errno = errno;
  const bool put_right = stepped && StepRealClockUs(1000);
  (void)!write(set[1], stepped ? "s" : "n", 1);
  const int ended = EndOf(child);
  for (int fd : {ready[0], ready[1], set[0], set[1]}) close(fd);
  ASSERT_TRUE(looked) << "the child did not look";
  if (!stepped) GTEST_SKIP() << "the clock cannot be set here: " << strerror(stepped_errno);
  ASSERT_TRUE(put_right);
  EXPECT_EQ(ended, 0) << "the child's own watch did not tell it";
  watch.held.Release();
  EXPECT_TRUE(WaitUntil([&] { return ZorbSettleEpoch() != watch.first; })) << "the set was taken by the child";
}

// The watch never holds up the process's exit (its watcher blocked in the
// kernel, never waited for), and the sanitizer builds' exit checks (leaks)
// find nothing of it.
TEST(FileSettleEpochTest, AProcessWatchingTheClockEndsAtOnce) {
  EXPECT_EQ(EndOf(Child(
                [] {
                  ZorbSettleEpoch();
                  return HeldThread::Named(kWatcher) != 0 ? 0 : 1;
                },
                true)),
            0);
}

// Where no watch can be had (no descriptor free, no thread to be had), each
// look answers an epoch of its own, so nothing settled is kept, and it is
// logged once; a look once it can be had starts it, and what is settled is
// kept again. In a child of fork(), whose first look is its own.
struct NoWatchCase {
  const char* name;
  bool takes_every_descriptor;
  // Takes the resource away and returns what gives it back, or nothing
  // when that cannot be done here.
  std::function<void()> (*take)();
};
void PrintTo(const NoWatchCase& c, std::ostream* os) { *os << c.name; }

class FileSettleNoWatchTest : public ::testing::TestWithParam<NoWatchCase> {};

TEST_P(FileSettleNoWatchTest, NothingIsKeptUntilOneCanBeHad) {
  if (GetParam().takes_every_descriptor) SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
  const int ended = EndOf(Child([] {
    LogCapture log;
    const std::function<void()> give_back = GetParam().take();
    if (!give_back) return 77;
    const uint64_t first = ZorbSettleEpoch(), second = ZorbSettleEpoch();
    const bool told = log.Contains("this host's clock cannot be watched for a set");
    give_back();
    if (first == second) return 1;
    if (!told) return 2;
    return WaitUntil([] { return ZorbSettleEpoch() == ZorbSettleEpoch(); }) ? 0 : 3;
  }));
  if (ended == 77) GTEST_SKIP() << "cannot be taken here (the task limit needs root and a pids control group)";
  EXPECT_EQ(ended, 0) << "1: an epoch kept without a watch; 2: not logged; 3: never kept once a watch could be had";
}

INSTANTIATE_TEST_SUITE_P(
    Taken, FileSettleNoWatchTest,
    ::testing::Values(NoWatchCase{"NoThread", false,
                                  [] {
                                    auto limit = std::make_shared<ThisThreadAtTaskLimit>(0);
                                    if (!limit->available()) return std::function<void()>();
                                    return std::function<void()>([limit] { limit->Leave(); });
                                  }},
                      NoWatchCase{"NoDescriptor", true,
                                  [] {
                                    const int lowest = dup(0);
                                    close(lowest);
                                    struct rlimit was {};
                                    getrlimit(RLIMIT_NOFILE, &was);
                                    struct rlimit none = was;
                                    none.rlim_cur = static_cast<rlim_t>(lowest);
                                    if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &none) != 0)
                                      return std::function<void()>();
                                    return std::function<void()>([was] { setrlimit(RLIMIT_NOFILE, &was); });
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });
