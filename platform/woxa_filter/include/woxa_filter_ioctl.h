// The filter driver's control interface on "/dev/woxa": two ioctl requests
// and the record they carry.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WOXA_DEVICE "/dev/woxa"

enum {
  // Load a rule blob; the record names it in the caller's memory.
  WOXA_IOCTL_SET_FILTER_CONFIG = 0x0100F800,
  // Drop the loaded configuration; the record is all zero.
  WOXA_IOCTL_CLR_FILTER_CONFIG = 0x0A000000,
  // Answer to a clear while nothing is loaded; returned as is, not through
  // errno, since it lies outside the error range of a system call.
  WOXA_NOTHING_LOADED = -10017,
};

// Configuration request record (24 bytes).
typedef struct woxa_config_request {
  uint64_t address;   // the blob in the caller's memory
  uint64_t zero8;
  uint32_t length;    // bytes
  uint32_t zero20;
} woxa_config_request;

#ifdef __cplusplus
}
static_assert(sizeof(woxa_config_request) == 24);
static_assert(__builtin_offsetof(woxa_config_request, length) == 16);
#endif
