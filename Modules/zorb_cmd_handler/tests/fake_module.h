// A module played in-process through the event core's routing test hook: it
// records every event it receives (code, source, payload bytes) and answers
// with a canned result.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "zorb_event.h"
#include "zorb_event_route.h"

struct SeenEvent {
  uint32_t to = 0;
  uint32_t from = 0;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  uint64_t data_size = 0;
};

class FakeModule {
 public:
  explicit FakeModule(uint32_t id) : id_(id) { zorb_event_route_test_register(id, &Receive, this, 1); }
  ~FakeModule() { zorb_event_route_test_register(id_, nullptr, nullptr, 0); }
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // The module answers with these bytes (malloc'ed copy stored in the event).
  void AnswerBytes(const void* data, size_t size) {
    std::lock_guard<std::mutex> g(mu_);
    answer_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    answer_size_ = size;
    answers_ = true;
  }
  void AnswerI32(int32_t value) { AnswerBytes(&value, sizeof(value)); }
  // Stores answer bytes but reports result_size as given (to test bounds).
  void AnswerWithSize(const void* data, size_t bytes, uint64_t claimed) {
    AnswerBytes(data, bytes);
    std::lock_guard<std::mutex> g(mu_);
    answer_size_ = claimed;
  }
  // Runs before answering (e.g. to block).
  void OnReceive(std::function<void(_zorb_event*)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
  }

  std::vector<SeenEvent> Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
  }

 private:
  static int Receive(void* self, _zorb_event* event, void**, unsigned long*) {
    auto* m = static_cast<FakeModule*>(self);
    std::function<void(_zorb_event*)> hook;
    {
      std::lock_guard<std::mutex> g(m->mu_);
      SeenEvent s{event->to, event->from, event->type, {}, event->data_size};
      if (event->data && event->data_size && event->data_size < (1u << 24)) {
        auto* p = static_cast<const uint8_t*>(event->data);
        s.payload.assign(p, p + event->data_size);
      }
      m->seen_.push_back(std::move(s));
      hook = m->hook_;
    }
    if (hook) hook(event);
    std::lock_guard<std::mutex> g(m->mu_);
    if (m->answers_) {
      void* copy = malloc(m->answer_.empty() ? 1 : m->answer_.size());
      if (!m->answer_.empty()) memcpy(copy, m->answer_.data(), m->answer_.size());
      event->result = copy;
      event->result_size = m->answer_size_;
      event->result_free = nullptr;
    }
    return 0;
  }

  uint32_t id_;
  std::mutex mu_;
  std::vector<SeenEvent> seen_;
  std::vector<uint8_t> answer_;
  uint64_t answer_size_ = 0;
  bool answers_ = false;
  std::function<void(_zorb_event*)> hook_;
};
