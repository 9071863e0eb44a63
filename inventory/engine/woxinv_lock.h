// Locks, condition waits and in-flight counts of the inventory engine. They
// never throw and never use the engine logger: a failing lock or unlock is
// reported on standard output and the caller carries on.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>

// Atomic counters (full barriers); each returns the value after the change.
int32_t WOXINV_atomic_increment_32(volatile int32_t* counter);
int32_t WOXINV_atomic_decrement_32(volatile int32_t* counter);
int32_t WOXINV_atomic_read_32(volatile int32_t* counter);
int64_t WOXINV_atomic_increment_64(volatile int64_t* counter);
int64_t WOXINV_atomic_decrement_64(volatile int64_t* counter);
int64_t WOXINV_atomic_read_64(volatile int64_t* counter);
// Wall clock in nanoseconds since the epoch, and unit conversions.
uint64_t WOXINVTimeGetTimeStampNS();
inline uint64_t WOXINVTimeNsToMs(uint64_t ns) { return ns / 1000000u; }
inline uint64_t WOXINVTimeNsToUs(uint64_t ns) { return ns / 1000u; }

enum { WOXINV_LOCK_OK = 0, WOXINV_LOCK_BAD_WAIT = 3, WOXINV_LOCK_FAILED = 5, WOXINV_UNLOCK_FAILED = 6 };

class WOXINV_Lock {
 public:
  virtual ~WOXINV_Lock() = default;
  virtual int GetLastErrorCode() const { return 0; }
  virtual int Lock() = 0;
  virtual int Unlock() = 0;
};

// One wait: predicate(arg) true means "go on waiting". pre runs with the
// mutex held before each sleep, post after each wake-up; both may be NULL.
struct CondWaitCallbacks_t {
  bool (*predicate)(void* arg);
  void (*preWait)(void* arg, pthread_mutex_t* mutex);
  void (*postWait)(void* arg);
  void* predicateArg;
  void* preWaitArg;
  void* postWaitArg;
};

class WOXINV_CondVar {
 public:
  virtual ~WOXINV_CondVar() = default;
  virtual int Signal() = 0;
  virtual int SignalAll() = 0;
  virtual int Wait(bool& waited, CondWaitCallbacks_t& callbacks) = 0;
};

// A plain non-recursive mutex.
class WOXINV_PThread_Lock : public WOXINV_Lock {
 public:
  WOXINV_PThread_Lock() { pthread_mutex_init(&mutex_, nullptr); }
  ~WOXINV_PThread_Lock() override { pthread_mutex_destroy(&mutex_); }
  WOXINV_PThread_Lock(const WOXINV_PThread_Lock&) = delete;
  WOXINV_PThread_Lock& operator=(const WOXINV_PThread_Lock&) = delete;
  int GetLastErrorCode() const override { return last_error_.load(std::memory_order_relaxed); }
  int Lock() override;
  int Unlock() override;

 protected:
  pthread_mutex_t mutex_;
  // Written by whichever thread locked or unlocked last: meaningful only to
  // the thread that has just seen a failure.
  std::atomic<int> last_error_{0};
};

// A mutex with one condition variable; Wait sleeps while the predicate holds.
// Wait sets waited to true when it slept at least once (never clears it).
// The condition runs on the monotonic clock, so a bounded wait neither ends
// early nor lasts longer when the wall clock is set.
class WOXINV_PThread_CondLock : public WOXINV_CondVar, public WOXINV_PThread_Lock {
 public:
  WOXINV_PThread_CondLock();
  ~WOXINV_PThread_CondLock() override { pthread_cond_destroy(&cond_); }
  int Signal() override;
  int SignalAll() override;
  int Wait(bool& waited, CondWaitCallbacks_t& callbacks) override;

 private:
  pthread_cond_t cond_;
};

// Holds a lock (NULL: nothing) for the scope.
class WOXINV_ScopeLock {
 public:
  explicit WOXINV_ScopeLock(WOXINV_Lock* lock);
  ~WOXINV_ScopeLock();
  WOXINV_ScopeLock(const WOXINV_ScopeLock&) = delete;
  WOXINV_ScopeLock& operator=(const WOXINV_ScopeLock&) = delete;

 private:
  WOXINV_Lock* lock_;
};

// Counts one caller in for the scope; width 32 or 64 picks the counter type.
class WOXINV_ScopeRefCnt {
 public:
  WOXINV_ScopeRefCnt(void* counter, uint32_t width);
  ~WOXINV_ScopeRefCnt();
  WOXINV_ScopeRefCnt(const WOXINV_ScopeRefCnt&) = delete;
  WOXINV_ScopeRefCnt& operator=(const WOXINV_ScopeRefCnt&) = delete;

 private:
  void* counter_;
  uint32_t width_;
};

// Process-wide instance of T, built on first use, destroyed at exit.
template <class T>
class WOXINV_Singleton {
 public:
  static T* GetInstance() {
    static T instance;
    return &instance;
  }
};
