// Cost of event delivery against the bare mechanism under it:
//   sync send to a no-op module   vs  the same allocation and an indirect call
//   async send (1 and 8 senders)  vs  the same allocation pushed raw to a GLib pool
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_event_route.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kNoopModule = 0x600400;

int NoopReceive(void*, _zorb_event*, void**, unsigned long*) { return 0; }

void WaitIdle(_zorb_ctx* ctx) {
  for (;;) {
    int32_t pending = __atomic_load_n(&ctx->pending, __ATOMIC_ACQUIRE);
    if (pending == 0) return;
    g_usleep(200);
  }
}

_zorb_event* NewEvent(uint32_t flags) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = kNoopModule;
  e->type = kNoopModule + 1;
  e->flags = flags;
  return e;
}

void BM_SyncSend(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = NewEvent(0);
    send_zorb_event_sync(e);
    zorb_event_release(e);
  }
}
BENCHMARK(BM_SyncSend);

// Reference: what a sync send cannot avoid, the event and one indirect call.
void BM_DirectCall(benchmark::State& state) {
  zorb_event_receive_fn volatile receive = NoopReceive;
  for (auto _ : state) {
    _zorb_event* e = NewEvent(0);
    void* out = nullptr;
    unsigned long size = 0;
    benchmark::DoNotOptimize(receive(nullptr, e, &out, &size));
    zorb_event_release(e);
  }
}
BENCHMARK(BM_DirectCall);

void BM_AsyncSend(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = NewEvent(ZORB_EVENT_FLAG_ASYNC);
    send_zorb_event_async(e);
    zorb_event_release(e);
  }
  WaitIdle(get_zorb_ctx());  // untimed: leaves no backlog for the next run
}
BENCHMARK(BM_AsyncSend)->Threads(1)->Threads(8)->UseRealTime();

GThreadPool* g_raw_pool = nullptr;
volatile gint g_raw_pending = 0;

void RawWork(gpointer data, gpointer) {
  zorb_event_release(static_cast<_zorb_event*>(data));
  g_atomic_int_add(&g_raw_pending, -1);
}

// Reference: the same event pushed straight onto an exclusive pool of the
// async pool's starting size.
void BM_RawPoolPush(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = NewEvent(ZORB_EVENT_FLAG_ASYNC);
    g_atomic_int_inc(&g_raw_pending);
    g_thread_pool_push(g_raw_pool, e, nullptr);
  }
  while (g_atomic_int_get(&g_raw_pending) != 0) g_usleep(200);
}
BENCHMARK(BM_RawPoolPush)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0;
  if (get_zorb_ctx() == nullptr) return 1;
  zorb_event_route_test_register(kNoopModule, NoopReceive, nullptr, 1);
  g_raw_pool = g_thread_pool_new(RawWork, nullptr, 8, TRUE, nullptr);

  InitializeRepeated(argc, argv, 7);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_SyncSend", "BM_DirectCall");
  reporter.PrintRatio("BM_AsyncSend/real_time/threads:1", "BM_RawPoolPush/real_time/threads:1");
  reporter.PrintRatio("BM_AsyncSend/real_time/threads:8", "BM_RawPoolPush/real_time/threads:8");
  benchmark::Shutdown();
  return 0;
}
