// Position arguments of the scanners' trace lines: "@%jd/%jd" is the absolute
// offset of a byte in the context's input and the bytes put in so far.
#pragma once

#include <stdint.h>

#define SCAN_POS(ctx, p) intmax_t((p) - (ctx)->end + intmax_t((ctx)->total)), intmax_t((ctx)->total)
