// The filter driver stand-in's two requests, as the device answers them.
// Its "kernel" state lives in a directory: config.bin (the blob as loaded)
// and config.txt (what the driver read from it), so that any process, and a
// test, sees what is loaded.
#pragma once

#include "woxa_filter_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads the blob the request names: copies it into an aligned buffer of its
// own, checks its header words and reads it with the blob reader. Returns 0,
// or -errno (-EFAULT bad address, -EINVAL bad record or blob, -EFBIG too
// big, -ENOMEM, -EIO state not written). A refused blob leaves the loaded
// configuration as it was.
int woxa_filter_set(const char* dir, const woxa_config_request* req);

// Drops the loaded configuration. Returns 0, WOXA_NOTHING_LOADED, or -errno.
int woxa_filter_clear(const char* dir, const woxa_config_request* req);

#ifdef __cplusplus
}
#endif
