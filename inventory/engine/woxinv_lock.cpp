/*
 * Supplies the engine's primitives: sequentially consistent 32- and 64-bit counters, a realtime
 * clock in nanoseconds, a pthread mutex that records its last error code, and a condition variable
 * waited on through a predicate loop. Two scope guards build on them, one holding a lock for a
 * scope and one counting a caller in and out of a shared counter. The engine and the hash cache
 * use the counting guard for the inside counts that their Deinit calls poll.
 */
#include "woxinv_lock.h"

#include <stdio.h>
#include <time.h>

int32_t WOXINV_atomic_increment_32(volatile int32_t* c) { return __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }
int32_t WOXINV_atomic_decrement_32(volatile int32_t* c) { return __atomic_sub_fetch(c, 1, __ATOMIC_SEQ_CST); }
// Reading by adding zero makes each read a sequentially consistent read-modify-write on the same
// counter the guards change.
int32_t WOXINV_atomic_read_32(volatile int32_t* c) { return __atomic_add_fetch(c, 0, __ATOMIC_SEQ_CST); }
int64_t WOXINV_atomic_increment_64(volatile int64_t* c) { return __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }
int64_t WOXINV_atomic_decrement_64(volatile int64_t* c) { return __atomic_sub_fetch(c, 1, __ATOMIC_SEQ_CST); }
int64_t WOXINV_atomic_read_64(volatile int64_t* c) { return __atomic_add_fetch(c, 0, __ATOMIC_SEQ_CST); }

uint64_t WOXINVTimeGetTimeStampNS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds times one billion plus nanoseconds in 64 bits, so 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int WOXINV_PThread_Lock::Lock() {
  const int rc = pthread_mutex_lock(&mutex_);
  // Keeps the raw pthread code for ScopeLock's message, while the return only tells success from
  // failure.
  last_error_.store(rc, std::memory_order_relaxed);
  return rc == 0 ? WOXINV_LOCK_OK : WOXINV_LOCK_FAILED;
}

int WOXINV_PThread_Lock::Unlock() {
  const int rc = pthread_mutex_unlock(&mutex_);
  last_error_.store(rc, std::memory_order_relaxed);
  return rc == 0 ? WOXINV_LOCK_OK : WOXINV_UNLOCK_FAILED;
}

WOXINV_PThread_CondLock::WOXINV_PThread_CondLock() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The monotonic clock governs only timed waits on cond_, and Wait below waits without a timeout.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

int WOXINV_PThread_CondLock::Signal() {
  pthread_cond_signal(&cond_);
  return 0;
}

int WOXINV_PThread_CondLock::SignalAll() {
  pthread_cond_broadcast(&cond_);
  return 0;
}

// Checks the predicate again after every wake, so spurious wakeups just loop. waited becomes true
// only if the thread slept at least once, and preWait runs with mutex_ held.
int WOXINV_PThread_CondLock::Wait(bool& waited, CondWaitCallbacks_t& cb) {
  if (cb.predicate == nullptr || cb.predicateArg == nullptr) return WOXINV_LOCK_BAD_WAIT;
  pthread_mutex_lock(&mutex_);
  while (cb.predicate(cb.predicateArg)) {
    waited = true;
    if (cb.preWait) cb.preWait(cb.preWaitArg, &mutex_);
    pthread_cond_wait(&cond_, &mutex_);
    if (cb.postWait) cb.postWait(cb.postWaitArg);
  }
  pthread_mutex_unlock(&mutex_);
  return WOXINV_LOCK_OK;
}

WOXINV_ScopeLock::WOXINV_ScopeLock(WOXINV_Lock* lock) : lock_(lock) {
  // A failed lock is only printed, and the scope then runs without the lock.
  if (lock_ != nullptr && lock_->Lock() != 0) {
    printf("[LOCK] lock failed: %d\n", lock_->GetLastErrorCode());
    fflush(stdout);
  }
}

WOXINV_ScopeLock::~WOXINV_ScopeLock() {
  if (lock_ != nullptr && lock_->Unlock() != 0) {
    printf("[LOCK] unlock failed: %d\n", lock_->GetLastErrorCode());
    fflush(stdout);
  }
}

// Width 64 also counts in, so the pair stays balanced.
WOXINV_ScopeRefCnt::WOXINV_ScopeRefCnt(void* counter, uint32_t width) : counter_(counter), width_(width) {
  // A null counter, or any width other than 32 or 64, makes the guard do nothing.
  if (counter_ == nullptr) return;
  if (width_ == 32) WOXINV_atomic_increment_32(static_cast<volatile int32_t*>(counter_));
  if (width_ == 64) WOXINV_atomic_increment_64(static_cast<volatile int64_t*>(counter_));
}

WOXINV_ScopeRefCnt::~WOXINV_ScopeRefCnt() {
  if (counter_ == nullptr) return;
  if (width_ == 32) WOXINV_atomic_decrement_32(static_cast<volatile int32_t*>(counter_));
  if (width_ == 64) WOXINV_atomic_decrement_64(static_cast<volatile int64_t*>(counter_));
}
