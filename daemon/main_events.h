// Events addressed to the daemon core (ZORB_MAIN_LOOP_ID, 0x100400), served
// by the main loop, and the events the program sends at start-up.
#pragma once

#include <stdint.h>

#define ZORB_MAIN_EVENT_EXIT 0x100401u              // stop: leave the main loop
#define ZORB_MAIN_EVENT_RELOAD_MODULE 0x100402u     // payload: u32 module id first
#define ZORB_MAIN_EVENT_THREAD_POOL_MODE 0x100403u  // stop with restart reason 3

#define ZORB_CMD_HANDLER_ID 0x132000u
#define ZORB_EVENT_RELOAD_ALL_CONFIG 0x13200eu  // to the command handler, synchronous
#define ZORB_EVENT_DISPATCHER_ID 0x119000u
#define ZORB_EVENT_STATE_READY 0x119016u        // to the dispatcher, asynchronous

// Sends an event without payload from 0x100400 to destination, synchronously
// when sync is non-zero. -1 when no event can be allocated, else the send's
// result (0). Logs the outcome ("[MAIN] send event ...").
int zorb_main_send_event(uint32_t code, uint32_t destination, int sync);
