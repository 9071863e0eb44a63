// Cost of event delivery against the bare mechanism under it:
//   sync send to a no-op module   vs  the same allocation and an indirect call
//   async send (1 and 8 senders)  vs  the same allocation pushed raw to a GLib pool
//   the same, pushed into a backlog (no worker to wake)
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

// About a second per run of one sender on the build machine.
const int kOneSenderSends = SmokeOr(150000, 2000);
const double kEightSendersSeconds = SmokeOr(1.0, 0.01);

void BM_AsyncSend(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = NewEvent(ZORB_EVENT_FLAG_ASYNC);
    send_zorb_event_async(e);
    zorb_event_release(e);
  }
  WaitIdle(get_zorb_ctx());  // untimed: leaves no backlog for the next run
}
// About a second per run: each push may or may not find a worker awake, and
// a short run is decided by a few of those wake-ups. One sender gets a fixed
// count: the library sizes a run from a short trial, which on a busy machine
// was off by ten times either way.
BENCHMARK(BM_AsyncSend)->Threads(1)->Iterations(kOneSenderSends)->UseRealTime();
BENCHMARK(BM_AsyncSend)->Threads(8)->MinTime(kEightSendersSeconds)->UseRealTime();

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
BENCHMARK(BM_RawPoolPush)->Threads(1)->Iterations(kOneSenderSends)->UseRealTime();
BENCHMARK(BM_RawPoolPush)->Threads(8)->MinTime(kEightSendersSeconds)->UseRealTime();

// The same two pushes into a backlog: delivery paused (the async pool at
// its maximum, every worker held), the raw pool's workers held by a gate.
// No push then has a sleeping worker to wake, so the ratio shows the send
// path's own cost without the wake-ups that make the pair above wander on a
// busy machine. The backlog is bounded by the fixed iteration count.
const int kBacklog = SmokeOr(100000, 2000);

void BM_AsyncSendBacklog(benchmark::State& state) {
  if (state.thread_index() == 0) zorb_event_thread_stop();
  for (auto _ : state) {
    _zorb_event* e = NewEvent(ZORB_EVENT_FLAG_ASYNC);
    send_zorb_event_async(e);
    zorb_event_release(e);
  }
  if (state.thread_index() == 0) {
    zorb_event_thread_resume();
    WaitIdle(get_zorb_ctx());
  }
}
// One sender by its CPU time (it never waits here), eight by the wall clock.
BENCHMARK(BM_AsyncSendBacklog)->Threads(1)->Iterations(kBacklog);
BENCHMARK(BM_AsyncSendBacklog)->Threads(8)->Iterations(kBacklog)->UseRealTime();

GMutex g_gate_mutex;
GCond g_gate_cond;
bool g_gate_open = true;

void SetGate(bool open) {
  g_mutex_lock(&g_gate_mutex);
  g_gate_open = open;
  g_cond_broadcast(&g_gate_cond);
  g_mutex_unlock(&g_gate_mutex);
}

void GatedWork(gpointer data, gpointer) {
  g_mutex_lock(&g_gate_mutex);
  while (!g_gate_open) g_cond_wait(&g_gate_cond, &g_gate_mutex);
  g_mutex_unlock(&g_gate_mutex);
  RawWork(data, nullptr);
}

GThreadPool* g_gated_pool = nullptr;

void BM_RawPoolPushBacklog(benchmark::State& state) {
  if (state.thread_index() == 0) SetGate(false);
  for (auto _ : state) {
    _zorb_event* e = NewEvent(ZORB_EVENT_FLAG_ASYNC);
    g_atomic_int_inc(&g_raw_pending);
    g_thread_pool_push(g_gated_pool, e, nullptr);
  }
  if (state.thread_index() == 0) {
    SetGate(true);
    while (g_atomic_int_get(&g_raw_pending) != 0) g_usleep(200);
  }
}
BENCHMARK(BM_RawPoolPushBacklog)->Threads(1)->Iterations(kBacklog);
BENCHMARK(BM_RawPoolPushBacklog)->Threads(8)->Iterations(kBacklog)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0;
  if (get_zorb_ctx() == nullptr) return 1;
  zorb_event_route_test_register(kNoopModule, NoopReceive, nullptr, 1);
  g_raw_pool = g_thread_pool_new(RawWork, nullptr, 8, TRUE, nullptr);
  g_gated_pool = g_thread_pool_new(GatedWork, nullptr, 8, TRUE, nullptr);

  InitializeRepeated(argc, argv, 15, true);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_SyncSend", "BM_DirectCall");
  const std::string one = "iterations:" + std::to_string(kOneSenderSends) + "/real_time/threads:1";
  const std::string eight = MinTimeName(kEightSendersSeconds) + "/real_time/threads:8";
  const std::string backlog = "iterations:" + std::to_string(kBacklog);
  reporter.PrintRatio("BM_AsyncSend/" + one, "BM_RawPoolPush/" + one);
  reporter.PrintCpuRatio("BM_AsyncSend/" + one, "BM_RawPoolPush/" + one);
  reporter.PrintRatio("BM_AsyncSend/" + eight, "BM_RawPoolPush/" + eight);
  reporter.PrintRatio("BM_AsyncSendBacklog/" + backlog + "/threads:1", "BM_RawPoolPushBacklog/" + backlog + "/threads:1");
  reporter.PrintRatio("BM_AsyncSendBacklog/" + backlog + "/real_time/threads:8",
                      "BM_RawPoolPushBacklog/" + backlog + "/real_time/threads:8");
  benchmark::Shutdown();
  return 0;
}
