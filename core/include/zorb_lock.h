// LockMutex and ScopeLock: the mutex wrapper and scoped lock used for the
// state of the core library and of every daemon module.
#pragma once

#include <pthread.h>

// One process-private POSIX mutex with default attributes, created with the
// object and destroyed with it. Not recursive: a thread that locks it twice
// deadlocks.
class LockMutex {
 public:
  LockMutex();
  virtual ~LockMutex();
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

  void Lock();
  void Unlock();
  pthread_mutex_t* Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Holds the mutex for the lifetime of the scope. A NULL lock is accepted and
// does nothing, so optional locks need no special case at the call site.
class ScopeLock {
 public:
  explicit ScopeLock(LockMutex* lock);
  ~ScopeLock();
  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;

 private:
  LockMutex* lock_;
};
