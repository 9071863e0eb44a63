// The process question scan control asks the process exception module
// (0x24b000) with a synchronous ZORB_EVENT_EXCEPTION_WILDCARD_MATCH.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#endif

#include "zorb_ids.h"

#define ZORB_EXCEPTION_MATCH_PATH 0x1u  // flags: match process_path

// Lent by the sender for the send; the answer is one byte in the event's
// result (owned by the event), non-zero when the process is excepted.
typedef struct zorb_exception_match_request {
  uint32_t flags;
  const char* process_path;  // NUL-terminated process image path
} zorb_exception_match_request;

#ifdef __cplusplus
static_assert(offsetof(zorb_exception_match_request, process_path) == 8);
static_assert(sizeof(zorb_exception_match_request) == 16);
#endif
