// The two sends, the delivery step, and pause/resume of delivery.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "zorb_atomic.h"
#include "zorb_cpu_mask.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_event_route.h"
#include "zorb_log.h"
#include "zorb_pool_choice.h"
#include "zorb_pthread_lock.h"
#include "zorb_time.h"
#include "../util/zorb_static_tls.h"

namespace {

// Without a context no event can be delivered or accounted for; the process
// cannot do its work, so it ends at once.
_zorb_ctx* CtxOrAbort() {
  _zorb_ctx* ctx = get_zorb_ctx();
  if (ctx == nullptr) abort();
  return ctx;
}

// Steps shared by both sends; returns the pending count after this event.
// Sequence and pending are plain atomic counters: each send takes the next
// sequence number and counts itself once, which is all the counter mutex
// used to guarantee, and that lock pair was a large part of a sync send.
int32_t StampAndCount(_zorb_ctx* ctx, _zorb_event* event, uint64_t now_ns) {
  event->enqueue_ns = now_ns;
  zorb_event_retain(event);  // the delivery reference
  event->seq = __atomic_add_fetch(&ctx->sequence, 1, __ATOMIC_RELAXED);
  return __atomic_add_fetch(&ctx->pending, 1, __ATOMIC_RELAXED);
}

void Uncount(_zorb_ctx* ctx) { __atomic_sub_fetch(&ctx->pending, 1, __ATOMIC_RELEASE); }

// Gives up an event that will not be delivered: its delivery reference and
// its place in the pending count.
void Withdraw(_zorb_ctx* ctx, _zorb_event* event) {
  zorb_event_release(event);
  Uncount(ctx);
}

// The flag changes only under the pause mutex; reading it without the lock
// while delivery runs saves every event a lock pair. A pause that begins
// just after the read lets this one event through, as it would have been
// had it arrived a moment earlier.
void WaitWhilePaused(_zorb_ctx* ctx) {
  if (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) != 0) return;
  PthreadLock guard(&ctx->pause_mutex);
  while (__atomic_load_n(&ctx->running, __ATOMIC_RELAXED) == 0)
    pthread_cond_wait(&ctx->pause_cond, &ctx->pause_mutex);
}

void SetRunning(_zorb_ctx* ctx, uint32_t running) {
  PthreadLock guard(&ctx->pause_mutex);
  __atomic_store_n(&ctx->running, running, __ATOMIC_RELEASE);
  if (running) pthread_cond_broadcast(&ctx->pause_cond);
}

// The maximum each growable pool was last given (0: not read yet). Only the
// sends resize the mode-1 pools, so the send need not ask the pool, which
// takes the pool's queue lock that its workers and the push also take.
std::atomic<int> g_sync_pool_max{0};
std::atomic<int> g_async_pool_max{0};

// zorb_thread_pool_adjust with the maximum kept here.
void AdjustKnownMax(GThreadPool* pool, std::atomic<int>& known, int min, int max) {
  int cur = known.load(std::memory_order_acquire);
  if (cur == 0) {
    int unread = 0;
    known.compare_exchange_strong(unread, g_thread_pool_get_max_threads(pool));
    cur = known.load(std::memory_order_acquire);
  }
  int next = cur;
  zorb_pool_next_max(cur, g_thread_pool_unprocessed(pool) > 0, min, max, &next);
  // A sender that loses the exchange leaves the resize to the winner, as two
  // senders reading the same maximum from the pool would set the same value.
  if (next == cur || !known.compare_exchange_strong(cur, next)) return;
  // A growth starts threads from this sender, which may keep to one CPU.
  ZorbThreadStartScope starting(next > cur);
  g_thread_pool_set_max_threads(pool, next, nullptr);
  // Winners may reach the pool in another order than they won: whoever sets
  // last puts the latest winner's value back.
  for (int latest = known.load(); latest != next; latest = known.load()) {
    ZorbThreadStartScope growing(latest > next);
    next = latest;
    g_thread_pool_set_max_threads(pool, next, nullptr);
  }
}

void ResizeBeforePush(_zorb_ctx* ctx, zorb_pool_index index) {
  if (index == ZORB_POOL_SYNC)
    AdjustKnownMax(ctx->sync_pool, g_sync_pool_max, kZorbSyncPoolMin, kZorbSyncPoolMax);
  else if (index == ZORB_POOL_ASYNC)
    AdjustKnownMax(ctx->async_pool, g_async_pool_max, kZorbAsyncPoolMin, kZorbAsyncPoolMax);
}

// The event holds at most one result. A second one handed back through the
// out-parameter has no other owner: free it instead of losing it.
void TakeResult(_zorb_event* event, void* out_result, unsigned long out_size) {
  if (event->result == nullptr) {
    event->result = out_result;
    event->result_size = out_size;
    return;
  }
  if (out_result != nullptr && out_result != event->result) {
    ZORB_LOG(4, "Event 0x%.08x to module ID 0x%.08x already has a result, extra result freed",
             event->type, event->to);
    free(out_result);
  }
}

// Asynchronous events not yet delivered, by sender: a module's payload and
// result destructors are its own code, so it must stay loaded until the
// events it sent are done. Senders share slots by a hash of their id; a
// shared slot only makes an unload wait a little longer.
constexpr int kSenderSlots = 256;
std::atomic<int32_t> g_undelivered_by_sender[kSenderSlots];

int SenderSlot(uint32_t from) { return static_cast<int>((from * 2654435761u) >> 24); }

// The sender slots of the asynchronous deliveries the current thread is
// inside, innermost last (only the first few are kept: deeper nesting does
// not occur).
constexpr int kKeptDepth = 8;
ZORB_STATIC_TLS thread_local int t_async_depth = 0;
ZORB_STATIC_TLS thread_local uint8_t t_async_slots[kKeptDepth];

// Marks an asynchronous delivery on this thread; at its end the event no
// longer counts for its sender.
class AsyncDeliveryMark {
 public:
  explicit AsyncDeliveryMark(uint32_t from) : slot_(SenderSlot(from)) {
    if (t_async_depth < kKeptDepth) t_async_slots[t_async_depth] = static_cast<uint8_t>(slot_);
    ++t_async_depth;
  }
  ~AsyncDeliveryMark() {
    --t_async_depth;
    g_undelivered_by_sender[slot_].fetch_sub(1, std::memory_order_acq_rel);
  }
  AsyncDeliveryMark(const AsyncDeliveryMark&) = delete;
  AsyncDeliveryMark& operator=(const AsyncDeliveryMark&) = delete;

 private:
  int slot_;
};

int OwnAsyncDeliveries(int slot) {
  int own = 0;
  for (int i = 0; i < t_async_depth && i < kKeptDepth; ++i) own += t_async_slots[i] == slot;
  return own;
}

// Asynchronous events pushed and not yet delivered. Unlike the pending
// count it leaves out synchronous deliveries in progress: the threads that
// wait for room are inside some of those themselves.
std::atomic<int32_t> g_async_queued{0};

// The wait for room of the sends that must deliver.
std::mutex g_room_mutex;
// Never destroyed, as the modules' list below: a thread still running at
// exit may yet wake the room's waiters.
std::condition_variable& Room() {
  alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
  static std::condition_variable* const room = ::new (storage) std::condition_variable;
  return *room;
}
std::condition_variable& g_room = Room();
std::atomic<int32_t> g_room_waiters{0};
std::atomic<bool> g_room_waits_stopped{false};
std::atomic<int32_t> g_long_room_waits{0};
// The modules whose waits were ever ended, under g_room_mutex: few, and read
// only by a sender that already waits. A stop that a waiter has not seen
// before the module starts again still ends its wait: it counts.
struct ModuleWaits {
  uint32_t module;
  uint64_t stops;  // how often its waits were ended
  bool ended;      // ended now
};
// Never destroyed: a thread still running at exit (a walk given up, say)
// may yet forget its module's waits.
std::vector<ModuleWaits>& RoomModules() {
  alignas(std::vector<ModuleWaits>) static unsigned char storage[sizeof(std::vector<ModuleWaits>)];
  static std::vector<ModuleWaits>* const modules = ::new (storage) std::vector<ModuleWaits>;
  return *modules;
}
std::vector<ModuleWaits>& g_room_modules = RoomModules();

// The receivers of the synchronous deliveries the current thread is inside,
// innermost last, and the module that marked the thread as its own.
ZORB_STATIC_TLS thread_local int t_sync_depth = 0;
ZORB_STATIC_TLS thread_local uint32_t t_sync_receivers[kKeptDepth];
ZORB_STATIC_TLS thread_local uint32_t t_thread_module = 0;
ZORB_STATIC_TLS thread_local uint32_t t_thread_group = 0;
// Owners of groups are numbered above every module id.
constexpr uint32_t kFirstGroupOwner = 0x80000000u;
std::atomic<uint32_t> g_next_group_owner{0};

class SyncDeliveryMark {
 public:
  explicit SyncDeliveryMark(uint32_t to) {
    if (t_sync_depth < kKeptDepth) t_sync_receivers[t_sync_depth] = to;
    ++t_sync_depth;
  }
  ~SyncDeliveryMark() { --t_sync_depth; }
  SyncDeliveryMark(const SyncDeliveryMark&) = delete;
  SyncDeliveryMark& operator=(const SyncDeliveryMark&) = delete;
};

// The modules a wait of the current thread belongs to: the event's sender,
// the module that owns the thread, the receivers it delivers to.
struct WaitOwners {
  uint32_t ids[kKeptDepth + 3];
  int count = 0;

  explicit WaitOwners(uint32_t from) {
    ids[count++] = from;
    ids[count++] = t_thread_module;
    ids[count++] = t_thread_group;
    for (int i = 0; i < t_sync_depth && i < kKeptDepth; ++i) ids[count++] = t_sync_receivers[i];
  }
  // Called with g_room_mutex held: the stops of these modules so far, and
  // whether one of them is stopped now.
  uint64_t Stops(bool* ended) const {
    uint64_t stops = 0;
    for (const ModuleWaits& m : g_room_modules)
      for (int i = 0; i < count; ++i)
        if (ids[i] == m.module) {
          stops += m.stops;
          *ended = *ended || m.ended;
        }
    return stops;
  }
};

// Called with g_room_mutex held: the daemon stops, or a module the wait
// belongs to is stopped or was stopped since the wait began (stops_before).
bool WaitEnded(const WaitOwners& owners, uint64_t stops_before) {
  if (g_room_waits_stopped.load()) return true;
  bool ended = false;
  return owners.Stops(&ended) != stops_before || ended;
}

// How often a wait for room looks at the stop even without a wake-up.
constexpr auto kRoomWaitSlice = std::chrono::milliseconds(100);
// A wait this long is logged.
constexpr auto kLongRoomWait = std::chrono::seconds(1);

int32_t MaxEvents() { return __atomic_load_n(&zorb_max_event, __ATOMIC_RELAXED); }

bool HasRoom() {
  const int32_t max = MaxEvents();
  return max <= 0 || g_async_queued.load() < max;
}

// One asynchronous delivery is over: a sender waiting for room may go on.
// The waiter counts itself before it looks at the queue, and this side
// looks at the waiters after the queue shrank, so one of them sees the
// other; the lock pair orders the wake-up after the waiter's last look.
void NoteAsyncDone() {
  g_async_queued.fetch_sub(1);
  if (g_room_waiters.load() == 0 || !HasRoom()) return;
  { std::lock_guard<std::mutex> hold(g_room_mutex); }
  g_room.notify_all();
}

// Dropped events, and waits for room, are counted and logged with their
// running total: the first ones each, then at every power of two, then every
// 1024th, so a flood leaves a few lines and not one per event.
bool LogAtThisTotal(int32_t total) {
  return total <= 1024 ? (total & (total - 1)) == 0 : total % 1024 == 0;
}

// A scan held back by a stalled reader is otherwise invisible in the log;
// the brief waits of a reader that only lags are not worth a line.
void LogLongRoomWait() {
  const int32_t total = g_long_room_waits.fetch_add(1) + 1;
  if (LogAtThisTotal(total))
    ZORB_LOG(4, "A send has waited a second for room: %d asynchronous events queued, %d such waits since start",
             g_async_queued.load(), total);
}

void CountDropped(_zorb_ctx* ctx, const _zorb_event* event) {
  const int32_t total = zorb_atomic_increment_32(&ctx->dropped);
  if (LogAtThisTotal(total))
    ZORB_LOG(3, "Event 0x%.08x to module ID 0x%.08x dropped: more than %d events pending, %d dropped since start",
             event->type, event->to, MaxEvents(), total);
}

// The delivery step from its time stamp on.
void Deliver(_zorb_ctx* ctx, _zorb_event* event, uint64_t start_ns) {
  event->start_ns = start_ns;
  if (event->sync == 0) {
    zorb_pool_stat& stat = ctx->stats[zorb_pool_for_flags(zorb_ctx_mode(ctx), event->flags)];
    zorb_atomic_add_u64(&stat.sum_us, ZORBTimeNsToUs(event->start_ns - event->enqueue_ns));
    zorb_atomic_increment_u64(&stat.count);
  }
  WaitWhilePaused(ctx);

  if (event->to == ZORB_MAIN_LOOP_ID) {
    zorb_event_retain(event);  // the main loop's reference, released when it is done
    g_async_queue_push(ctx->main_queue, event);
  }

  void* out_result = nullptr;
  unsigned long out_size = 0;
  zorb_event_route(event, &out_result, &out_size);
  TakeResult(event, out_result, out_size);

  zorb_event_release(event);
  Uncount(ctx);
}

// The asynchronous send; may_drop: the drop rule applies to it.
void QueueAsync(_zorb_ctx* ctx, _zorb_event* event, bool may_drop) {
  event->sync = 0;
  int32_t pending = StampAndCount(ctx, event, ZORBTimeGetTimeStampNS());
  const int32_t max = MaxEvents();
  if (may_drop && max != 0 && pending > max && (event->flags & ZORB_EVENT_FLAG_DROPPABLE)) {
    Withdraw(ctx, event);
    CountDropped(ctx, event);
    return;
  }
  zorb_pool_index index = zorb_pool_for_flags(zorb_ctx_mode(ctx), event->flags);
  ResizeBeforePush(ctx, index);
  std::atomic<int32_t>& undelivered = g_undelivered_by_sender[SenderSlot(event->from)];
  undelivered.fetch_add(1, std::memory_order_acq_rel);
  g_async_queued.fetch_add(1);
  GError* error = nullptr;
  if (!g_thread_pool_push(zorb_ctx_pool(ctx, index), event, &error)) {
    ZORB_LOG(3, "Failed to queue event 0x%.08x to module ID 0x%.08x: %s", event->type, event->to,
             error ? error->message : "?");
    g_clear_error(&error);
    undelivered.fetch_sub(1, std::memory_order_acq_rel);
    NoteAsyncDone();
    Withdraw(ctx, event);
  }
}

// Waits while the asynchronous queue is at its bound. False when the event
// goes beyond it: the waits are stopped, or a module the wait belongs to
// stopped since it began, or this thread delivers an
// asynchronous event, and may be the very one the room waits for (the
// serial pool's thread, say), so it never waits.
bool WaitForRoom(const _zorb_event* event) {
  if (HasRoom()) return true;
  if (t_async_depth > 0) return false;
  const auto long_wait = std::chrono::steady_clock::now() + kLongRoomWait;
  bool logged = false;
  const WaitOwners owners(event->from);
  std::unique_lock<std::mutex> hold(g_room_mutex);
  bool ended_at_start = false;
  const uint64_t stops = owners.Stops(&ended_at_start);
  g_room_waiters.fetch_add(1);
  while (!HasRoom() && !WaitEnded(owners, stops)) {
    g_room.wait_for(hold, kRoomWaitSlice);
    if (logged || std::chrono::steady_clock::now() < long_wait) continue;
    logged = true;
    hold.unlock();
    LogLongRoomWait();
    hold.lock();
  }
  g_room_waiters.fetch_sub(1);
  return HasRoom();
}

}  // namespace

extern "C" {

int send_zorb_event_sync(_zorb_event* event) {
  _zorb_ctx* ctx = CtxOrAbort();
  event->sync = 1;
  // Delivery starts right here: one clock read serves both stamps.
  const uint64_t now_ns = ZORBTimeGetTimeStampNS();
  StampAndCount(ctx, event, now_ns);
  SyncDeliveryMark mark(event->to);
  Deliver(ctx, event, now_ns);
  return 0;
}

int send_zorb_event_async(_zorb_event* event) {
  QueueAsync(CtxOrAbort(), event, true);
  return 0;
}

int send_zorb_event_async_wait(_zorb_event* event) {
  _zorb_ctx* ctx = CtxOrAbort();
  const bool within = WaitForRoom(event);
  QueueAsync(ctx, event, false);
  return within ? 0 : 1;
}

void zorb_event_stop_waits(int stop) {
  {
    std::lock_guard<std::mutex> hold(g_room_mutex);
    g_room_waits_stopped.store(stop != 0);
  }
  g_room.notify_all();
}

int zorb_event_waits_stopped(void) { return g_room_waits_stopped.load() ? 1 : 0; }

void zorb_event_end_waits_of(uint32_t module, int end) {
  if (module == 0) return;
  {
    std::lock_guard<std::mutex> hold(g_room_mutex);
    auto it = std::find_if(g_room_modules.begin(), g_room_modules.end(),
                           [module](const ModuleWaits& m) { return m.module == module; });
    if (it == g_room_modules.end()) it = g_room_modules.insert(g_room_modules.end(), ModuleWaits{module, 0, false});
    if (end != 0) ++it->stops;
    it->ended = end != 0;
  }
  g_room.notify_all();
}

void zorb_event_thread_of(uint32_t module) { t_thread_module = module; }

uint32_t zorb_event_new_waits_owner(void) {
  return kFirstGroupOwner | (g_next_group_owner.fetch_add(1) % (kFirstGroupOwner - 1) + 1);
}

void zorb_event_thread_for(uint32_t owner) { t_thread_group = owner; }

void zorb_event_forget_waits_of(uint32_t owner) {
  if (owner == 0) return;
  {
    std::lock_guard<std::mutex> hold(g_room_mutex);
    g_room_modules.erase(std::remove_if(g_room_modules.begin(), g_room_modules.end(),
                                        [owner](const ModuleWaits& m) { return m.module == owner; }),
                         g_room_modules.end());
  }
  g_room.notify_all();
}

int32_t zorb_event_async_queued(void) { return g_async_queued.load(); }

int32_t zorb_event_room_waiters(void) { return g_room_waiters.load(); }

void zorb_event_handler(void* data, void* /*unused*/) {
  auto* event = static_cast<_zorb_event*>(data);
  {
    // Ends after the delivery reference is gone, which is mostly the last.
    AsyncDeliveryMark mark(event->from);
    Deliver(CtxOrAbort(), event, ZORBTimeGetTimeStampNS());
  }
  NoteAsyncDone();
}

int zorb_event_wait_sent_by(uint32_t from, int timeout_ms) {
  const int slot = SenderSlot(from);
  const int own = OwnAsyncDeliveries(slot);
  const uint64_t deadline = ZORBTimeGetTimeStampNS() + static_cast<uint64_t>(timeout_ms) * 1000000u;
  for (;;) {
    if (g_undelivered_by_sender[slot].load(std::memory_order_acquire) <= own) return 1;
    if (ZORBTimeGetTimeStampNS() >= deadline) return 0;
    g_usleep(1000);
  }
}

int zorb_event_thread_stop(void) {
  SetRunning(CtxOrAbort(), 0);
  return 0;
}

int zorb_event_thread_resume(void) {
  SetRunning(CtxOrAbort(), 1);
  return 0;
}

}  // extern "C"
