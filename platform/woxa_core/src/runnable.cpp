/*
 * Runs work() on a std::thread named by GetThreadName() and keeps its return value for join(). The
 * destructor joins a thread that is still running, so it waits for work() to end.
 */
#include "woxa_core/runnable.h"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>

namespace WoxaCore {

CRunnable::CRunnable(bool, int, bool) {}

CRunnable::~CRunnable() {
  if (thread_.joinable()) thread_.join();
}

bool CRunnable::start(int, bool, unsigned) {
  // A thread that has finished but was never joined still counts, so start fails until join() is
  // called.
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), GetThreadName());
      result_ = work();
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int CRunnable::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

int CRunnable::SigThreadDelete() { return SIGRTMIN + 2; }

}  // namespace WoxaCore
