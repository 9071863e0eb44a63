/*
 * Tests for ShutdownCountdown and exit_timeout_check. Start runs the countdown on a thread of its
 * own, which calls the given function once the seconds run out; Stop ends that thread. g_expired
 * counts the calls, and ThreadCount counts this process's threads through /proc/self/task.
 */
#include "shutdown_countdown.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "settings.h"
#include "zorb_log.h"

namespace {

std::atomic<int> g_expired{0};
void Expire() { g_expired++; }

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  // Skips the "." and ".." entries, so only thread ids are counted.
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(ShutdownCountdown, StopEndsTheThreadAndNeverExpires) {
  g_expired = 0;
  const int before = ThreadCount();
  {
    ShutdownCountdown countdown;
    ASSERT_EQ(countdown.Start(3600, Expire), 0);
    countdown.Stop();
    // Joined: no thread of the countdown is left, so nothing it holds can
    // show up as a leak once main returns.
    EXPECT_EQ(ThreadCount(), before);
  }
  EXPECT_EQ(g_expired.load(), 0);
}

TEST(ShutdownCountdown, ExpiresAfterItsSecondsWhenNotStopped) {
  g_expired = 0;
  LogCapture log;
  ShutdownCountdown countdown;
  ASSERT_EQ(countdown.Start(1, Expire), 0);
  // The loop ends as soon as the callback runs; the 60-second deadline only keeps a stuck
  // countdown from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_expired.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_expired.load(), 1);
  countdown.Stop();
  EXPECT_TRUE(log.Contains("[MainExit] >> main_exit Countdown 1"));
  EXPECT_TRUE(log.Contains("[MainExit] Countdown 1/1 seconds ..."));
  EXPECT_TRUE(log.Contains("[MainExit] << main_exit"));
}

TEST(ShutdownCountdown, ExitTimeoutBelowOneIsRaisedToOne) {
  LogCapture log;
  // zorb_exit_timeout is a global shared with other tests, so it is restored at the end.
  const int32_t saved = zorb_exit_timeout;
  for (int32_t value : {0, -5}) {
    zorb_exit_timeout = value;
    exit_timeout_check();
    EXPECT_EQ(zorb_exit_timeout, 1) << value;
    EXPECT_TRUE(log.Contains("zorb_exit_timeout " + std::to_string(value) + " set too low, has been reset to 1"));
  }
  zorb_exit_timeout = 7;
  exit_timeout_check();
  EXPECT_EQ(zorb_exit_timeout, 7);
  zorb_exit_timeout = saved;
}

}  // namespace
