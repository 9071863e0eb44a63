// Starting a thread where the system may have none to give.
//
// A host at its task limit, or without memory for a stack, refuses a new
// thread; std::thread reports that by throwing, and an exception must never
// leave a thread or cross a module's C boundary. These start a std::thread
// and give the refusal back as a number instead, for the caller to log and
// answer with: that request, module start or reload fails, the daemon stays.
//
// Header only, so that the libraries that cannot link the core (the engine's
// and the other outside libraries' stand-ins) use the same code.
#pragma once

#include <errno.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Starts std::thread(args...) into *thread, which must not be joinable.
// 0 when it runs; otherwise the reason as an errno value (EAGAIN: no task
// could be had; ENOMEM: no memory for the thread's state), and *thread is
// left not joinable.
template <typename... Args>
int ZorbStartThread(std::thread* thread, Args&&... args) noexcept {
  try {
    *thread = std::thread(std::forward<Args>(args)...);
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The same, appending the started thread to *threads. On failure *threads
// is as it was.
template <typename... Args>
int ZorbStartThreadInto(std::vector<std::thread>* threads, Args&&... args) noexcept {
  try {
    // Room first: a push_back that throws would drop a running thread.
    threads->reserve(threads->size() + 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
  std::thread started;
  const int rc = ZorbStartThread(&started, std::forward<Args>(args)...);
  if (rc == 0) threads->push_back(std::move(started));  // within capacity: cannot throw
  return rc;
}
