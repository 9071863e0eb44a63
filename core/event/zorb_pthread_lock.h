// Scoped lock over a plain pthread mutex of the context.
#pragma once

#include <pthread.h>

class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadLock() { pthread_mutex_unlock(m_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t* m_;
};
