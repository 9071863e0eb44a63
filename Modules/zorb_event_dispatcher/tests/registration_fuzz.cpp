// Control payloads of the dispatcher: registration and unregistration in the
// old and extended forms, with any size, several per input so that
// registrations meet unregistrations; then a dispatch and the notify items.
// The pointer inside an extended payload is aimed at bytes of the input so
// that its rows are fuzzed too; its count is bounded by them (a sender that
// lies about its own array is not outside input).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "event_dispatcher.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kCodes[] = {ZORB_EVENT_DISPATCHER_REGISTER, ZORB_EVENT_DISPATCHER_UNREGISTER,
                               ZORB_EVENT_DISPATCHER_REGISTER_EX,
                               ZORB_EVENT_DISPATCHER_UNREGISTER_EX};

// Takes up to n bytes from the input.
std::vector<uint8_t> Take(const uint8_t*& data, size_t& size, size_t n) {
  n = n < size ? n : size;
  std::vector<uint8_t> out(data, data + n);
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorb_log_mask = 0;
  auto dispatcher = std::make_unique<EventDispatcher>();
  while (size >= 3) {
    const uint32_t code = kCodes[data[0] % 4];
    const size_t payload_size = data[1] % 33;
    const size_t items = data[2] % 8;
    data += 3;
    size -= 3;
    std::vector<uint8_t> payload = Take(data, size, payload_size);
    payload.resize(payload_size);
    const bool extended =
        code == ZORB_EVENT_DISPATCHER_REGISTER_EX || code == ZORB_EVENT_DISPATCHER_UNREGISTER_EX;
    const size_t item_size =
        code == ZORB_EVENT_DISPATCHER_REGISTER_EX ? sizeof(zorb_dispatch_row) : sizeof(uint32_t);
    std::vector<uint8_t> rows = Take(data, size, extended ? items * item_size : 0);
    if (extended && payload_size == 16) {
      uint32_t count;
      memcpy(&count, payload.data() + 4, sizeof count);
      count = static_cast<uint32_t>(count % (rows.size() / item_size + 1));
      memcpy(payload.data() + 4, &count, sizeof count);
      const void* pointer = rows.empty() ? nullptr : rows.data();
      memcpy(payload.data() + 8, &pointer, sizeof pointer);
    }
    _zorb_event event{};
    event.to = ZORB_EVENT_DISPATCHER_ID;
    event.type = code;
    event.data = payload_size ? payload.data() : nullptr;
    event.data_size = payload_size;
    dispatcher->ReceiveEvent(&event);
  }
  uint32_t count = 0;
  free(dispatcher->PrepareNotifyIterms(count));
  return 0;
}
