// Records the process exception module (0x24b000) exchanges with its peers.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <set>
#include <string>

#include "zorb_exception_request.h"

enum EXCEPTION_MATCH_STATUS {
  EXCEPTION_MATCH_EXCLUDED = 0,
  EXCEPTION_MATCH_NOT_EXCLUDED = 1,
  EXCEPTION_MATCH_ANSWERED = 2,
  EXCEPTION_MATCH_NO_MEMORY = 3,
  EXCEPTION_MATCH_NOT_PROCESSED = 4,
};

// Payload of ZORB_EVENT_DISPATCHER_SET_KERNEL_EXCLUSION; owned by the event,
// freed by bm_exclusion_delete.
struct zorb_kernel_exclusion {
  uint32_t type = 0;  // 0: process image paths
  std::set<std::string> paths;
};

extern "C" void bm_exclusion_delete(void* exclusion);
