// The module's metrics answer (0x119010) as the tests read it, through the
// dispatcher.
#pragma once

#include <stdint.h>

#include <cstring>
#include <vector>

#include "dispatcher_test_support.h"

// Words 0-4 of the metrics answer: the deferred scan's dropped as full,
// dropped for lack of memory, dropped as duplicates, queue length, sent to
// scan.
inline std::vector<uint64_t> AmscanDeferredMetrics() {
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  uint64_t words[7] = {};
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, result, sizeof *result);
  memcpy(words, static_cast<EventDispatchResult*>(e->result)->payload, sizeof words);
  zorb_event_release(e);
  return std::vector<uint64_t>(words, words + 5);
}
