// Control payloads of the dispatcher: registration and unregistration in the
// old and extended forms, with any size, followed by a dispatch and the
// notify items. The pointer inside an extended payload is aimed at the rest
// of the input so that its rows are fuzzed too; its count is bounded by them
// (a sender that lies about its own array is not outside input).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "event_dispatcher.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kCodes[] = {ZORB_EVENT_DISPATCHER_REGISTER, ZORB_EVENT_DISPATCHER_UNREGISTER,
                               ZORB_EVENT_DISPATCHER_REGISTER_EX,
                               ZORB_EVENT_DISPATCHER_UNREGISTER_EX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorb_log_mask = 0;
  static EventDispatcher* dispatcher = new EventDispatcher;
  if (size < 2) return 0;
  const uint32_t code = kCodes[data[0] % 4];
  const size_t payload_size = data[1] % 33;
  data += 2;
  size -= 2;

  std::vector<uint8_t> payload(payload_size);
  memcpy(payload.data(), data, payload_size < size ? payload_size : size);
  std::vector<uint8_t> tail;
  if (size > payload_size) tail.assign(data + payload_size, data + size);

  if ((code == ZORB_EVENT_DISPATCHER_REGISTER_EX || code == ZORB_EVENT_DISPATCHER_UNREGISTER_EX) &&
      payload_size == 16) {
    const size_t item = code == ZORB_EVENT_DISPATCHER_REGISTER_EX ? sizeof(zorb_dispatch_row)
                                                                  : sizeof(uint32_t);
    uint32_t count;
    memcpy(&count, payload.data() + 4, sizeof count);
    count = static_cast<uint32_t>(count % (tail.size() / item + 1));
    memcpy(payload.data() + 4, &count, sizeof count);
    const void* rows = tail.empty() ? nullptr : tail.data();
    memcpy(payload.data() + 8, &rows, sizeof rows);
  }

  _zorb_event event{};
  event.to = ZORB_EVENT_DISPATCHER_ID;
  event.type = code;
  event.data = payload_size ? payload.data() : nullptr;
  event.data_size = payload_size;
  dispatcher->ReceiveEvent(&event);

  uint32_t items = 0;
  free(dispatcher->PrepareNotifyIterms(items));
  return 0;
}
