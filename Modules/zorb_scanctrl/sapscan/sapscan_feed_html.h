// Internal: the reference decoding of pre_scan_html_decode with room kept
// free at the end of the buffer (pre_scan_css keeps one unit for a held '/').
#pragma once

#include <stdint.h>

#include "sapscan_ctx.h"

namespace sapscan {

// As pre_scan_html_decode, never writing into the last `reserve` bytes of
// the buffer (the buffer may grow to keep them free).
int32_t HtmlDecodeFeed(scan_ctx* ctx, const uint8_t* in, uint32_t in_len, uint32_t* produced, int32_t wide,
                       int32_t arg, uint32_t reserve);

}  // namespace sapscan
