/*
 * Wraps a pthread mutex; ScopeLock locks it on construction and unlocks it on destruction, doing
 * nothing for a null pointer.
 */
#include "zorb_lock.h"

LockMutex::LockMutex() { pthread_mutex_init(&mutex_, nullptr); }

LockMutex::~LockMutex() { pthread_mutex_destroy(&mutex_); }

void LockMutex::Lock() { pthread_mutex_lock(&mutex_); }

void LockMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

ScopeLock::ScopeLock(LockMutex* lock) : lock_(lock) {
  if (lock_) lock_->Lock();
}

ScopeLock::~ScopeLock() {
  if (lock_) lock_->Unlock();
}
