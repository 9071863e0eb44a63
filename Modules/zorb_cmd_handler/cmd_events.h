// Small helpers for the events the command handler sends: an owning event
// handle, payload copies, and reading a module's answer within the size the
// module stored.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "zorb_event.h"

namespace cmd {

struct EventReleaser {
  void operator()(_zorb_event* event) const {
    if (event) zorb_event_release(event);
  }
};
// One reference to an event; released when the handle goes.
using EventPtr = std::unique_ptr<_zorb_event, EventReleaser>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
// A malloc'ed block (payloads and results travel as such).
using MallocPtr = std::unique_ptr<uint8_t, FreeDeleter>;

// A new event without payload addressed to `to` from `from`; empty on
// allocation failure.
EventPtr NewEvent(uint32_t to, uint32_t from, uint32_t code);

// Hands a malloc'ed payload to the event (freed with data_free, free when
// NULL, at the last release).
void GivePayload(_zorb_event* event, void* data, uint64_t size, zorb_free_fn data_free = nullptr);

// malloc'ed copies; NULL on allocation failure. CopyText stops at the
// first NUL or at max_len, whichever comes first, and always terminates.
char* CopyText(const char* text, size_t max_len);
void* CopyBytes(const void* data, size_t length);

// The first i32 of the event's result, when the receiver stored at least four
// bytes; nothing otherwise.
std::optional<int32_t> FirstAnswer(const _zorb_event* event);

// Sends an event synchronously with a malloc'ed payload the event takes over
// (freed with free; NULL for none) and returns it for reading the answer.
// Empty when the event cannot be allocated; the payload is then freed.
EventPtr SendSync(uint32_t to, uint32_t from, uint32_t code, void* payload, uint64_t size);

// Sends an event from 0x132000 synchronously with a payload the event takes
// over (freed with free; NULL for none) and returns the receiver's answer, or
// -1 when there is none or the event cannot be allocated (the payload is then
// freed).
int32_t send_module_event_sync(uint32_t to, uint32_t code, void* data, uint64_t length);

}  // namespace cmd
