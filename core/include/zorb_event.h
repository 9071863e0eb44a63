// The daemon's event: one reference-counted record sent from one module id
// to another, delivered synchronously in the sender's thread or
// asynchronously on a worker pool of the process context (zorb_ctx.h).
//
// Ownership: the payload (data) and the result belong to the event. When the
// last reference is released the payload is freed with data_free (free() when
// NULL) and the result with result_free (free() when NULL). A receiver that
// answers stores its result, size and, where free() is not right, its
// destructor in the event. A sender that lends a payload it owns sets data
// back to NULL after a synchronous send and before its release.
//
// Sender's order: zorb_event_alloc, fill to/from/type, payload, flags (async),
// attach a result buffer if a typed answer is expected (sync), send, read the
// result (sync only), zorb_event_release. The sender always releases its own
// reference, whichever way it sent.
#pragma once

#include <stdint.h>

#include "zorb_ids.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

typedef void (*zorb_free_fn)(void*);

// Delivery flags (the flags field).
#define ZORB_EVENT_FLAG_DROPPABLE 0x02u   // an async send may drop it above zorb_max_event
#define ZORB_EVENT_FLAG_SERIAL 0x04u      // mode 1: one-thread pool, send order kept
#define ZORB_EVENT_FLAG_ASYNC 0x08u       // pool class: async (mode 1) / async-common (mode 2)
#define ZORB_EVENT_FLAG_SYNC_PROCESS 0x10u  // pool class, mode 2
#define ZORB_EVENT_FLAG_SYNC_FILE 0x20u     // pool class, mode 2
#define ZORB_EVENT_POOL_CLASS_MASK 0x3cu
// Not a delivery flag: on a global configuration, its sender waits for the
// engine restart it needs apart (ZORB_EVENT_SCANENGINE_WAIT_RESTART), once it
// holds no lock of its own; the receiver only asks for the restart.
#define ZORB_EVENT_FLAG_RESTART_APART 0x40u

typedef struct _zorb_event {
  uint32_t to;    // destination module id
  uint32_t from;  // source module id
  uint32_t type;  // event code
  zorb_free_fn data_free;
  void* data;
  uint64_t data_size;
  zorb_free_fn result_free;
  void* result;
  uint64_t result_size;
  uint16_t seq;              // stamped at every send
  volatile int32_t ref_count;  // changed only atomically
  uint32_t sync;             // 1 after a sync send, 0 after an async send
  uint32_t flags;            // ZORB_EVENT_FLAG_*
  uint32_t dispatch_flags;   // verdict bits written by the event dispatcher
  uint64_t enqueue_ns;       // wall clock at the last send
  uint64_t start_ns;         // wall clock when delivery began
} _zorb_event;

// Entry of the per-code destructor registry. Nothing in the event path reads
// it; the meaning of the two slots is up to whoever registers them.
typedef struct zorb_event_destructor {
  uint32_t code;
  zorb_free_fn first;
  zorb_free_fn second;
} zorb_event_destructor;

// A new event, all zero, ref_count 1 (the caller's). With size > 0 it also
// carries a zero-filled payload of size bytes (data_free NULL). NULL when an
// allocation fails; nothing is left allocated then.
_zorb_event* zorb_event_alloc(unsigned long size);

// Adds one reference.
void zorb_event_retain(_zorb_event* event);

// Drops one reference. At zero frees payload, result and record and returns
// 0; otherwise returns 1. NULL is accepted and returns 0.
int zorb_event_release(_zorb_event* event);

// Delivers the event in the calling thread (blocking while delivery is
// paused). Returns 0 always: the answer is only in result/result_size and
// dispatch_flags. Aborts the process when the context cannot be created.
int send_zorb_event_sync(_zorb_event* event);

// Queues the event on the pool its flags and the thread-pool mode select, or
// drops it when it is droppable and more than zorb_max_event events are
// pending (counted in the context's dropped count and logged with that
// running total: the first, at powers of two, then every 1024th). Returns 0
// always. The caller still releases its own reference. Aborts when the
// context cannot be created.
int send_zorb_event_async(_zorb_event* event);

// The asynchronous send of an event that must reach its receiver (a
// finding): never dropped, the droppable flag is ignored. The bound is held
// by back-pressure instead: while zorb_max_event (not 0) or more
// asynchronous events wait for delivery, the caller waits, woken as
// deliveries end, and by zorb_event_stop_waits and zorb_event_end_waits_of.
// A wait that lasts a second (a stalled reader) is counted and logged at
// level 4 at its running total's first values, powers of two and every
// 1024th ("A send has waited a second for room: ...").
// Returns 0 when the event was queued within the bound; 1 when it was queued
// beyond it, without waiting on: the waits are stopped, or ended for a module
// the wait belongs to, or the calling thread is itself delivering an
// asynchronous event (it may be the one the room waits for, so it never
// waits). Synchronous deliveries in progress do not count towards the
// bound, since waiters are inside them. Ownership and abort as for
// send_zorb_event_async.
int send_zorb_event_async_wait(_zorb_event* event);

// stop non-zero ends every wait for room, now and until it is called again
// with 0 (the daemon is stopping: nobody may wait on a queue that a stopping
// receiver might no longer drain).
void zorb_event_stop_waits(int stop);

// Non-zero while zorb_event_stop_waits holds the waits stopped: a module's
// own waits on a peer end then too, as the daemon's stop ends them first.
int zorb_event_waits_stopped(void);

// end non-zero ends the waits for room that belong to module, now and until
// it is called again with 0: the module manager ends them from a module's
// stop (its notify_stop and stop) until it starts again or is unloaded, so
// a stop never waits for room in a queue that a stalled reader holds full.
// A wait belongs to the module that sends its event (event->from), to every
// module the waiting thread is delivering a synchronous event to (a scan
// inside scan control), to the module that marked the thread as its own,
// and to the group it works for (zorb_event_thread_for).
// A wait under way when its module's waits are ended ends, also when they are
// lifted again before the waiting thread looks. Module 0 is nobody.
void zorb_event_end_waits_of(uint32_t module, int end);

// Marks the calling thread as module's own for the above (0: nobody's); for
// a module's worker threads that scan through other modules and are joined
// by its stop.
void zorb_event_thread_of(uint32_t module);

// A wait owner of its own for a group of sends that is no module (one
// scan, say): never 0 and never a module id. Its waits are ended and lifted
// with zorb_event_end_waits_of as a module's are, and forgotten with
// zorb_event_forget_waits_of once the group is gone.
uint32_t zorb_event_new_waits_owner(void);

// Marks the calling thread as working for the group owner (0: none) beside
// the module it is marked as: a wait of the thread belongs to both.
void zorb_event_thread_for(uint32_t owner);

// Forgets what was recorded of owner's ended waits once the group is gone,
// so groups cost nothing after them; a wait of it under way since an end
// stays ended.
void zorb_event_forget_waits_of(uint32_t owner);

// Asynchronous events queued and not yet delivered (the count the waits
// above look at).
int32_t zorb_event_async_queued(void);

// Threads waiting for room right now.
int32_t zorb_event_room_waiters(void);

// The delivery step: the work function of every pool and the body of a sync
// send. Consumes the delivery reference the send took. unused is ignored.
void zorb_event_handler(void* event, void* unused);

// Pause and resume delivery (every delivery waits while paused, sync sends
// block their sender). Both return 0.
int zorb_event_thread_stop(void);
int zorb_event_thread_resume(void);

// Destructor registry, under the context's registry mutex. set creates the
// code's entry when missing and replaces each slot whose new value is not
// NULL; 0, or -1 when the entry cannot be allocated. get returns the entry
// (owned by the registry) or NULL. clear removes and frees it; returns 0.
int set_zorb_event_destructor(uint32_t code, zorb_free_fn first, zorb_free_fn second);
zorb_event_destructor* get_zorb_event_destructor(uint32_t code);
int clear_zorb_event_destructor(uint32_t code);

#ifdef __cplusplus
}

static_assert(offsetof(_zorb_event, to) == 0);
static_assert(offsetof(_zorb_event, from) == 4);
static_assert(offsetof(_zorb_event, type) == 8);
static_assert(offsetof(_zorb_event, data_free) == 16);
static_assert(offsetof(_zorb_event, data) == 24);
static_assert(offsetof(_zorb_event, data_size) == 32);
static_assert(offsetof(_zorb_event, result_free) == 40);
static_assert(offsetof(_zorb_event, result) == 48);
static_assert(offsetof(_zorb_event, result_size) == 56);
static_assert(offsetof(_zorb_event, seq) == 64);
static_assert(offsetof(_zorb_event, ref_count) == 68);
static_assert(offsetof(_zorb_event, sync) == 72);
static_assert(offsetof(_zorb_event, flags) == 76);
static_assert(offsetof(_zorb_event, dispatch_flags) == 80);
static_assert(offsetof(_zorb_event, enqueue_ns) == 88);
static_assert(offsetof(_zorb_event, start_ns) == 96);
static_assert(sizeof(_zorb_event) == 104);
#endif
