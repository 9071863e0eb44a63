// Helpers shared by the event tests: a receiver that plays a module, log
// capture, and waiting until every sent event has been delivered.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_event_route.h"

// Plays one module: counts its calls, may answer with a malloc'ed int, may
// hold every call until Open().
struct FakeModule {
  std::atomic<int> calls{0};
  int answer = 0;  // non-zero: answer with this value
  bool gated = false;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;

  static int Receive(void* instance, _zorb_event* event, void** out_result, unsigned long* out_size) {
    auto* self = static_cast<FakeModule*>(instance);
    if (self->gated) {
      std::unique_lock<std::mutex> lock(self->m);
      self->cv.wait(lock, [self] { return self->open; });
    }
    if (self->answer != 0) {
      int* result = static_cast<int*>(malloc(sizeof(int)));
      *result = self->answer;
      *out_result = result;
      *out_size = sizeof(int);
    }
    (void)event;
    self->calls.fetch_add(1);
    return 0;
  }

  void Register(uint32_t id, bool started = true) {
    zorb_event_route_test_register(id, Receive, this, started ? 1 : 0);
  }

  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

inline int32_t Pending(_zorb_ctx* ctx) {
  int32_t n = __atomic_load_n(&ctx->pending, __ATOMIC_ACQUIRE);
  return n;
}

// Waits (without a time limit) until every sent event has been delivered.
inline void WaitIdle(_zorb_ctx* ctx) {
  while (Pending(ctx) != 0) g_usleep(500);
}

// Counts destructor calls by pointer for the release tests.
struct FreeCounter {
  static std::atomic<int>& Calls() {
    static std::atomic<int> calls{0};
    return calls;
  }
  static void Free(void* p) {
    Calls().fetch_add(1);
    free(p);
  }
};

// Every test leaves delivery running, nothing pending and no fake module.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = get_zorb_ctx();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    zorb_event_thread_resume();
    WaitIdle(ctx);
    for (uint32_t id : registered) zorb_event_route_test_register(id, nullptr, nullptr, 0);
  }
  void Play(FakeModule& module, uint32_t id, bool started = true) {
    module.Register(id, started);
    registered.push_back(id);
  }
  _zorb_event* NewEvent(uint32_t to, uint32_t flags = 0, unsigned long size = 0) {
    _zorb_event* e = zorb_event_alloc(size);
    e->to = to;
    e->from = 0x999000;
    e->type = to + 1;
    e->flags = flags;
    return e;
  }

  _zorb_ctx* ctx = nullptr;
  std::vector<uint32_t> registered;
};
