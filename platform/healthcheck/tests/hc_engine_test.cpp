// Service records and fail-open monitors, driven the way an engine drives
// them, with short periods so that nothing waits long.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "wait_until.h"
#include "zorb_hc_engine.h"

namespace {

// Atomics, because Check and ShouldRun also run on the engine's own check thread.
std::atomic<bool> g_should_run{true};
std::atomic<bool> g_healthy{false};
std::atomic<int> g_checks{0};

// Frees the previous message before setting a new one, so repeated rounds keep only the last; the
// test frees that one after the record leaves.
void* Check(hc_srv_data_t* data) {
  ++g_checks;
  free(data->message);
  data->message = g_healthy ? nullptr : strdup("down");
  data->result = g_healthy ? 1 : 0;
  return nullptr;
}
bool ShouldRun() { return g_should_run; }

std::atomic<bool> g_recover{false};
bool Recover() { return g_recover.load(); }

TEST(HCEngineTest, ChecksRunOnlyWhenTheEngineSaysSo) {
  hc_srv_data_t data;
  HCEngine::InitHCSrvData(7, 0, &data, Check, ShouldRun);
  EXPECT_EQ(data.result, -1);
  HCEngine* hc = HCEngine::GetInstance();
  ASSERT_TRUE(hc->RegisterSrv(&data));
  g_should_run = false;
  // With should_run false the round skips the record and counts zero.
  EXPECT_EQ(hc->RunChecks(), 0);
  g_should_run = true;
  g_healthy = false;
  EXPECT_EQ(hc->RunChecks(), 1);
  auto services = hc->Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].result, 0);
  EXPECT_EQ(services[0].message, "down");
  g_healthy = true;
  hc->RunChecks();
  EXPECT_EQ(hc->Services()[0].result, 1);
  // A NULL message comes back as an empty string in the copy.
  EXPECT_EQ(hc->Services()[0].message, "");
  hc->UnregisterSrv(&data);
  EXPECT_TRUE(hc->Services().empty());
  free(data.message);
}

TEST(HCEngineTest, ItsOwnThreadChecksPeriodically) {
  hc_srv_data_t data;
  HCEngine::InitHCSrvData(8, 0, &data, Check, ShouldRun);
  // Set before registering, so the thread that the first record starts already waits only 5 ms
  // between rounds.
  HCEngine::SetCheckPeriodMs(5);
  g_should_run = true;
  const int before = g_checks;
  HCEngine::GetInstance()->RegisterSrv(&data);
  EXPECT_TRUE(WaitUntil([&] { return g_checks >= before + 3; }));
  HCEngine::GetInstance()->UnregisterSrv(&data);
  // Puts the default period back for the tests that follow.
  HCEngine::SetCheckPeriodMs(60000);
  const int after = g_checks;
  // A round run after the record left must not reach Check, which shows as g_checks staying
  // unchanged.
  HCEngine::GetInstance()->RunChecks();
  EXPECT_EQ(g_checks, after) << "no check on a record that left";
  free(data.message);
}

TEST(HCEngineTest, ServicesFailOpenStateIsKeptPerNumber) {
  HCEngine* hc = HCEngine::GetInstance();
  EXPECT_FALSE(hc->ServiceFailOpenState(42));
  hc->UpdateServiceFailOpenState(42, true);
  hc->UpdateServiceFailOpenState(43, false);
  EXPECT_TRUE(hc->ServiceFailOpenState(42));
  EXPECT_FALSE(hc->ServiceFailOpenState(43));
  hc->UpdateServiceFailOpenState(42, false);
  EXPECT_FALSE(hc->ServiceFailOpenState(42));
}

TEST(HCMonitorThreadTest, FailsOpenAfterTheThresholdAndRecoversOnSignal) {
  HCMonitorThread::SetFailOpenThreshold(3);
  HCMonitorThread monitor;
  monitor.SetThreadName("TestMT");
  monitor.SetCounter(0);
  monitor.SetFailOpenCallback(Recover);
  ASSERT_TRUE(monitor.ThreadStart());
  // A second start while the thread runs is refused.
  EXPECT_FALSE(monitor.ThreadStart());
  monitor.IncreaseFailureCount();
  monitor.IncreaseFailureCount();
  EXPECT_FALSE(monitor.IsFailOpened());
  monitor.IncreaseFailureCount();
  // The third failure reaches the threshold of 3, and fail-open is already visible when the call
  // returns, without waiting for the thread.
  EXPECT_TRUE(monitor.IsFailOpened());

  g_recover = false;
  monitor.SendSignal();
  HCMonitorThread::State s{};
  // Recover answers false, so the probe runs and the monitor stays failed open; Find reads it by
  // name.
  EXPECT_TRUE(WaitUntil([&] { return HCMonitorThread::Find("TestMT", s) && s.probes >= 1; }));
  EXPECT_TRUE(monitor.IsFailOpened());
  g_recover = true;
  monitor.SendSignal();
  EXPECT_TRUE(WaitUntil([&] { return !monitor.IsFailOpened(); }));
  // A successful recovery also resets the failure count.
  EXPECT_EQ(monitor.GetFailureCount(), 0);
  monitor.ThreadStop();
  ASSERT_TRUE(HCMonitorThread::Find("TestMT", s));
  // Find still finds the monitor once it has stopped.
  EXPECT_FALSE(s.running);
}

TEST(HCMonitorThreadTest, StartAndStopFromManyThreadsJoinOnce) {
  HCMonitorThread monitor;
  monitor.SetThreadName("RaceMT");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        // Odd (i + k) starts and even stops, so 8 threads interleave 400 calls; the last
        // ThreadStop must still leave no thread running.
        if ((i + k) % 2) monitor.ThreadStart();
        else monitor.ThreadStop();
      }
    });
  for (auto& t : threads) t.join();
  monitor.ThreadStop();
  EXPECT_FALSE(monitor.IsRunning());
}

}  // namespace
