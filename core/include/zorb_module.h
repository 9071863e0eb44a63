// The contract between a daemon module and the module manager.
//
// A module is a shared library that exports one C function,
// get_zorb_operations, returning its static table of nine operations. The
// manager opens the library with RTLD_NOW, asks module_id (before init, so it
// takes no instance), then calls init with the module's argument string.
//
// Call order per library: module_id, init, start, [receive_event ...],
// notify_stop, stop, destroy. receive_event runs only between a successful
// start and stop, possibly in many threads at once, and may itself send
// events. init, start, notify_stop, stop and destroy run with the manager's
// lock held: they may send events but must not call a locking operation of
// ModuleMgr (zorb_module_mgr.h). Every operation but module_id may be NULL
// except init, destroy, start, stop and receive_event.
#pragma once

#include <stdint.h>

#include "zorb_event.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

typedef struct zorb_module_operations {
  // Argument string (never NULL, may be "") -> instance; NULL is failure.
  void* (*init)(const char* arguments);
  // Releases the instance; the library is closed right after.
  void (*destroy)(void* instance);
  // 0 success; anything else leaves the module loaded but not started.
  int (*start)(void* instance);
  void (*stop)(void* instance);
  // Not called by the manager.
  uint32_t (*interested_event)(void* instance);
  // Handles one event addressed to the module. An answer is either stored
  // in event->result (with result_free) or handed back through *out_result /
  // *out_size (malloc'ed; the event takes it, freed with free()). The return
  // value is the module's own status; the sender never sees it.
  // ZORB_MODULE_LEFT_BY_RELOAD has the manager deliver the event again.
  int (*receive_event)(void* instance, _zorb_event* event, void** out_result,
                       unsigned long* out_size);
  // The module's id; must equal the id the mapping gives it.
  uint32_t (*module_id)(void);
  // Not called by the manager.
  void (*crash)(void* instance);
  // Called before stop; optional.
  void (*notify_stop)(void* instance);
} zorb_module_operations;

typedef zorb_module_operations* (*get_zorb_operations_fn)(void);

// Exported by every module library.
zorb_module_operations* get_zorb_operations(void);

// For a module whose own threads may outlive its unload (one left in a call
// that never returns): keeps the library that holds address_in_library (any
// function of the module) mapped for the rest of the process, whatever the
// manager closes later (RTLD_NODELETE). Takes no reference of its own, so
// calling it again is harmless. 0 on success; -1 (logged) when the address
// lies in no loaded library or the library cannot be marked.
int zorb_module_keep_loaded(const void* address_in_library);

// receive_event's answer for an event the module left unanswered because a
// reload asked its deliveries to leave (zorb_module_reload_asked): the
// manager delivers the event again, unchanged, once the new copy serves, so
// its sender never sees a reload. The module sets no result for it and says
// nothing of it (no finding, no event).
#define ZORB_MODULE_LEFT_BY_RELOAD (-0x52e10ad)

// 1 while a reload of module_id has asked the deliveries inside it to leave
// (from just before its notify_stop until it is started again); 0 during any
// other stop. A module asks it in notify_stop to tell a reload from a stop.
int zorb_module_reload_asked(uint32_t module_id);

// 1 when every thread inside module_id's receive_event, the caller's own
// deliveries excepted, is one the hung-call watch has given up (or none is
// inside): a stop that drains the module's work need not wait longer.
int zorb_module_only_given_up_inside(uint32_t module_id);

// 1 when a stop of module_id that drains its work need not wait longer for
// the threads inside its receive_event: only given-up ones are inside
// (zorb_module_only_given_up_inside), or the stop's bound has passed (the
// daemon's stop bound, ModuleMgr::BeginStopping, else the hung-call bound
// plus slack from the stop's start). A thread the kernel holds in a file
// system no hung-call job watches (an on-access scan on its provider's
// thread) is never given up: it keeps the stop no longer than that bound,
// and the manager keeps the instance it is in, its code mapped.
int zorb_module_stop_wait_over(uint32_t module_id);

#ifdef __cplusplus
}

static_assert(offsetof(zorb_module_operations, init) == 0);
static_assert(offsetof(zorb_module_operations, receive_event) == 40);
static_assert(offsetof(zorb_module_operations, module_id) == 48);
static_assert(offsetof(zorb_module_operations, notify_stop) == 64);
static_assert(sizeof(zorb_module_operations) == 72);
#endif
