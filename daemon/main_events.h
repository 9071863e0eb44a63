// Events addressed to the daemon core (ZORB_MAIN_LOOP_ID, 0x100400), served
// by the main loop, and the events the program sends at start-up.
#pragma once

#include <stdint.h>

#include "zorb_ids.h"

// Sends an event without payload from 0x100400 to destination, synchronously
// when sync is non-zero. -1 when no event can be allocated, else the send's
// result (0). Logs the outcome ("[MAIN] send event ...").
int zorb_main_send_event(uint32_t code, uint32_t destination, int sync);
