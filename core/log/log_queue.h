// LogQueue: the messages waiting for the logger thread, chained through the
// records themselves. A push allocates nothing, and the logger takes all
// that is queued by unhooking the chain, so a caller never waits behind a
// long locked pass.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "log_internal.h"

class LogQueue {
 public:
  LogQueue() = default;
  ~LogQueue();  // deletes what is still queued
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues msg unless capacity or more are waiting (an empty queue always
  // accepts); false leaves msg with the caller.
  bool Push(_zorb_log_message* msg, int32_t capacity);
  // The oldest message, waiting up to timeout_us for one; NULL on time-out.
  _zorb_log_message* PopWait(int64_t timeout_us);
  // Appends every queued message to out, oldest first, in one locked step.
  void TakeAll(std::vector<_zorb_log_message*>& out);
  // Without the lock: a count for the logger's checks, exact once pushes stop.
  int32_t Length() const { return length_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  _zorb_log_message* head_ = nullptr;
  _zorb_log_message* tail_ = nullptr;
  std::atomic<int32_t> length_{0};  // changed under mutex_
  int32_t waiting_ = 0;  // logger threads blocked in PopWait
};
