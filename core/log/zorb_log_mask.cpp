/*
 * Defines zorb_log_mask with C linkage, starting at 0x1f.
 */
#include "zorb_log.h"

extern "C" {
uint32_t zorb_log_mask = 0x1f;
}
