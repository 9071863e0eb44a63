// The worker's main loop and its orderly shutdown.
#pragma once

#include "zorb_ctx.h"
#include "zorb_event.h"

// Serves the main-loop queue of ctx (events to 0x100400) until is_running is
// 0 or, in a daemonised run, the watchdog parent is gone. Waits at most 10 s
// per pass. Returns 0.
int main_runloop(_zorb_ctx* ctx);

// One main-loop event: acts on its code (exit, reload module, thread-pool mode
// change); any other code is ignored. Does not release the event.
void main_handle_event(const _zorb_event* event);

// Starts the countdown thread, then stops and releases the modules, stops the
// health check, flushes the scan cache, detaches the state block, cleans up
// OpenSSL and stops the logger. The countdown ends the process with status 1
// when this takes longer than zorb_exit_timeout seconds.
void main_shutdown();
