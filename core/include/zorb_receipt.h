// A receipt: the outcome of one line that a module hands to another to be
// written out (a scan's end line to the agent), given back to its sender.
//
// The sender makes it and attaches it to the event that carries the line
// (as the event's result). Whoever writes the line settles it once with the
// writer's result: > 0 written whole, 0 or below not sent. Every holder that
// may still write the line (the event itself, and a writer that keeps the
// line queued past the event, zorb_receipt_hold) lets go when done; once the
// last has let go without settling, the line was never written and the
// receipt settles as not sent (-1). So a receipt always settles: a line
// dropped on its way (its receiver stopped, no memory) counts as not sent.
//
// On settling, the receipt sends its sender a notice (asynchronously, never
// dropped): the event code it was made with, to the module it names, with a
// zorb_receipt_notice payload. The notice only wakes the sender up: the
// receipt holds the outcome, and a sender that may not be taking events (its
// stop) waits on the receipt itself. A receipt lives in the core library, so
// a writer that settles it late never runs code of a module unloaded since.
#pragma once

#include <stdint.h>

#include "zorb_event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorb_receipt zorb_receipt;

typedef struct zorb_receipt_notice {
  uint64_t id;  // the sender's own, given at zorb_receipt_new
  int32_t result;
  int32_t pad;
} zorb_receipt_notice;

// A new receipt, its one reference the caller's (a plain one: the caller
// only reads it). notify_module 0: no notice. NULL when memory is short.
zorb_receipt* zorb_receipt_new(uint32_t notify_module, uint32_t notify_code, uint64_t id);
// A plain reference more, and one less (freed with the last).
void zorb_receipt_retain(zorb_receipt* receipt);
void zorb_receipt_release(zorb_receipt* receipt);

// Attaches the receipt to an event without a result, as a holder (its own
// reference): the event lets go when it is freed. 0, or -1 when the event
// already has a result (nothing attached).
int zorb_event_attach_receipt(_zorb_event* event, zorb_receipt* receipt);
// The receipt attached to the event, or NULL.
zorb_receipt* zorb_event_receipt(const _zorb_event* event);

// One holder more (with its reference), and one done (NULL is fine).
void zorb_receipt_hold(zorb_receipt* receipt);
void zorb_receipt_let_go(zorb_receipt* receipt);

// The writer's result; only the first settling counts. NULL is fine.
void zorb_receipt_settle(zorb_receipt* receipt, int32_t result);

// Waits up to wait_ms for the outcome: 1 and *result once settled, else 0.
int zorb_receipt_wait(zorb_receipt* receipt, int wait_ms, int32_t* result);

#ifdef __cplusplus
}
static_assert(sizeof(zorb_receipt_notice) == 16);
#endif
