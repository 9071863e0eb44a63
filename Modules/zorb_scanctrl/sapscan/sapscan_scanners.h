// Scanners run by the entry points (scanner convention: sapscan_ctx.h).
#pragma once

#include "sapscan_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// A "/JS" name (also with '#' escapes of its letters) followed by a value that
// can hold script: 1. The state word is 0 (looking for a name), 1 (after the
// name, skipping white space) or 2 (at the value).
int32_t scan_pdf_data(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t mode);
// The ZIP local-file signature anywhere: 1. Keeps no state.
int32_t scan_gifar(scan_ctx* ctx, uint8_t* window, uint8_t* cur, uint32_t length, uint8_t** cur_out, int32_t mode);

#ifdef __cplusplus
}
#endif
