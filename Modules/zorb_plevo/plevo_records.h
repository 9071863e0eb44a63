// Events of module 0x44b000 and the rate-file request.
#pragma once

#include <stdint.h>

#define ZORB_PLEVO_MODULE_ID 0x44b000u
#define ZORB_EVENT_PLEVO_GET_ENGINE_VERSION 0x44b001u  // answer: "%d.%d.%d" text
#define ZORB_EVENT_PLEVO_RATE_FILE 0x44b002u           // answer: the rating text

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
