/*
 * Creates, fills and sends the command handler's events and reads back the receiver's answer.
 * Payloads are passed as malloc'ed blocks that the event takes over.
 */
#include "cmd_events.h"

#include <stdlib.h>
#include <string.h>

#include "cmd_ids.h"

namespace cmd {

EventPtr NewEvent(uint32_t to, uint32_t from, uint32_t code) {
  // The event is allocated without a payload, and its fields are set only when allocation
  // succeeded.
  EventPtr event(zorb_event_alloc(0));
  if (event) {
    event->to = to;
    event->from = from;
    event->type = code;
  }
  return event;
}

void GivePayload(_zorb_event* event, void* data, uint64_t size, zorb_free_fn data_free) {
  event->data = data;
  event->data_size = size;
  event->data_free = data_free;
}

char* CopyText(const char* text, size_t max_len) {
  // A NULL text gives an empty, terminated copy; a longer text is cut at max_len.
  size_t n = text ? strnlen(text, max_len) : 0;
  auto* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  if (n) memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

void* CopyBytes(const void* data, size_t length) {
  // One byte is allocated for an empty block, so a NULL return can only mean allocation failure.
  void* copy = malloc(length ? length : 1);
  if (copy && length) memcpy(copy, data, length);
  return copy;
}

std::optional<int32_t> FirstAnswer(const _zorb_event* event) {
  if (event == nullptr || event->result == nullptr || event->result_size < sizeof(int32_t)) return std::nullopt;
  int32_t answer;
  // memcpy makes no assumption about the alignment of the result buffer.
  memcpy(&answer, event->result, sizeof(answer));
  return answer;
}

EventPtr SendSync(uint32_t to, uint32_t from, uint32_t code, void* payload, uint64_t size) {
  EventPtr event = NewEvent(to, from, code);
  if (!event) {
    // The caller has already handed the payload over, so it is freed here when no event will own
    // it.
    free(payload);
    return event;
  }
  if (payload) GivePayload(event.get(), payload, size);
  send_zorb_event_sync(event.get());
  return event;
}

int32_t send_module_event_sync(uint32_t to, uint32_t code, void* data, uint64_t length) {
  EventPtr event = SendSync(to, ZORB_EVENT_CMD_HANDLER, code, data, length);
  return event ? FirstAnswer(event.get()).value_or(-1) : -1;
}

}  // namespace cmd
