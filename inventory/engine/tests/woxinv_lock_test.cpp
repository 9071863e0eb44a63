/*
 * Exercises the lock helpers from woxinv_lock.h. The first test drives
 * WOXINV_PThread_CondLock::Wait through its predicate callbacks, and a second thread checks that a
 * true predicate puts the caller to sleep until SignalAll. The second test checks that
 * WOXINV_ScopeRefCnt raises a counter for its scope and lowers it again on exit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wait_until.h"
#include "woxinv_lock.h"

namespace {

// Predicate for Wait: reads the bool that arg points at.
bool Flag(void* arg) { return *static_cast<bool*>(arg); }

TEST(WoxinvLockTest, WaitSleepsOnlyWhileThePredicateHolds) {
  WOXINV_PThread_CondLock lock;
  bool keepWaiting = false;
  CondWaitCallbacks_t cb{Flag, nullptr, nullptr, &keepWaiting, nullptr, nullptr};
  bool waited = false;
  EXPECT_EQ(lock.Wait(waited, cb), 0);
  EXPECT_FALSE(waited) << "a false predicate returns at once";

  CondWaitCallbacks_t noArg{Flag, nullptr, nullptr, nullptr, nullptr, nullptr};
  // With no predicate argument Wait does not sleep; the test expects 3.
  EXPECT_EQ(lock.Wait(waited, noArg), 3);

  keepWaiting = true;
  std::atomic<bool> sleeping{false};
  auto pre = [](void* arg, pthread_mutex_t*) { static_cast<std::atomic<bool>*>(arg)->store(true); };
  // The pre callback runs just before sleeping, so setting sleeping tells the main thread the
  // waiter has reached its wait.
  CondWaitCallbacks_t slept{Flag, pre, nullptr, &keepWaiting, &sleeping, nullptr};
  std::thread waiter([&] { lock.Wait(waited, slept); });
  ASSERT_TRUE(WaitUntil([&] { return sleeping.load(); }));
  {
    // Clearing keepWaiting under the lock's mutex, before SignalAll, means the waiter sees it
    // either at its next check or when woken.
    WOXINV_ScopeLock guard(static_cast<WOXINV_PThread_Lock*>(&lock));
    keepWaiting = false;
  }
  lock.SignalAll();
  waiter.join();
  EXPECT_TRUE(waited);
}

TEST(WoxinvLockTest, ScopedCountLeavesTheCounterAsFound) {
  volatile int32_t count32 = 5;
  volatile int64_t count64 = 7;
  {
    // The second argument gives the counter's width in bits, 32 or 64. Each counter is raised by
    // one here and lowered again when its guard leaves scope.
    WOXINV_ScopeRefCnt a(const_cast<int32_t*>(&count32), 32);
    WOXINV_ScopeRefCnt b(const_cast<int64_t*>(&count64), 64);
    EXPECT_EQ(count32, 6);
    EXPECT_EQ(count64, 8);
  }
  EXPECT_EQ(count32, 5);
  EXPECT_EQ(count64, 7);
  WOXINV_ScopeLock nothing(nullptr);  // a NULL lock does nothing
}

}  // namespace
