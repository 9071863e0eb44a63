// Events of module 0x44b000 and the rate-file request.
#pragma once

#include <stdint.h>

#include "zorb_ids.h"

// 84 bytes. guid is NUL-terminated within its field; "0000-0000-0000" names
// the host.
typedef struct zorb_plevo_rate_request {
  char guid[48];
  uint8_t sha1[20];
  uint8_t md5[16];
} zorb_plevo_rate_request;

#ifdef __cplusplus
static_assert(sizeof(zorb_plevo_rate_request) == 84);
#endif
