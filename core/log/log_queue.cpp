#include "log_queue.h"

#include <chrono>

LogQueue::~LogQueue() {
  std::vector<_zorb_log_message*> left;
  TakeAll(left);
  for (_zorb_log_message* msg : left) zorb_log_message_delete(msg);
}

bool LogQueue::Push(_zorb_log_message* msg, int32_t capacity) {
  msg->next = nullptr;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length_ > 0 && length_ >= capacity) return false;
    if (tail_) tail_->next = msg;
    else head_ = msg;
    tail_ = msg;
    ++length_;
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
    ready_.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return head_ != nullptr; });
    --waiting_;
  }
  _zorb_log_message* msg = head_;
  if (!msg) return nullptr;
  head_ = msg->next;
  if (!head_) tail_ = nullptr;
  --length_;
  return msg;
}

void LogQueue::TakeAll(std::vector<_zorb_log_message*>& out) {
  _zorb_log_message* chain;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chain = head_;
    head_ = tail_ = nullptr;
    length_ = 0;
  }
  for (; chain; chain = chain->next) out.push_back(chain);
}

int32_t LogQueue::Length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return length_;
}
