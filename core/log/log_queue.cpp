/*
 * A first-in, first-out queue of log messages, linked through each message's own next field so
 * that queuing allocates nothing. Push appends under mutex_ and signals ready_ only when PopWait
 * has counted itself in waiting_. PopWait blocks up to its timeout and then unlinks the head.
 * TakeAll detaches the whole chain under the lock and walks it afterwards, and the destructor uses
 * it to delete whatever is still queued.
 */
#include "log_queue.h"

#include <chrono>

LogQueue::~LogQueue() {
  std::vector<_zorb_log_message*> left;
  TakeAll(left);
  for (_zorb_log_message* msg : left) zorb_log_message_delete(msg);
}

bool LogQueue::Push(_zorb_log_message* msg, int32_t capacity) {
  // A message may arrive with a stale link; clearing it keeps the tail as the end of the chain.
  msg->next = nullptr;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t length = length_.load(std::memory_order_relaxed);
    // The length > 0 test lets an empty queue accept even when capacity is zero or negative; with
    // capacity 10000, the 10001st push fails.
    if (length > 0 && length >= capacity) return false;
    if (tail_) tail_->next = msg;
    else head_ = msg;
    tail_ = msg;
    length_.store(length + 1, std::memory_order_relaxed);
    wake = waiting_ > 0;
  }
  // Only a waiting logger needs the system call of a wake-up.
  if (wake) ready_.notify_one();
  return true;
}

_zorb_log_message* LogQueue::PopWait(int64_t timeout_us) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!head_) {
    ++waiting_;
    // The predicate absorbs spurious wake-ups. Any push made before the wait already makes head_
    // non-null, so no signal is lost.
    ready_.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return head_ != nullptr; });
    --waiting_;
  }
  _zorb_log_message* msg = head_;
  if (!msg) return nullptr;
  head_ = msg->next;
  if (!head_) tail_ = nullptr;
  length_.store(length_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return msg;
}

void LogQueue::TakeAll(std::vector<_zorb_log_message*>& out) {
  _zorb_log_message* chain;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chain = head_;
    head_ = tail_ = nullptr;
    length_.store(0, std::memory_order_relaxed);
  }
  // The detached chain is no longer reachable from the queue, so walking it needs no lock.
  for (; chain; chain = chain->next) out.push_back(chain);
}
