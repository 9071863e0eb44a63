// The switch through which every daemon event addressed to the command
// handler arrives (the module's receive operation).
#pragma once

#include <stdint.h>

struct _zorb_event;

namespace cmd {

// Handles one event; unknown codes are ignored. Returns 0 but for the ready
// event (the server thread's creation status) and the thread check.
int ReceiveEvent(_zorb_event* event);

// Starts the server thread once (state-ready event); 0 on success or when it
// already runs.
int StartServerThread();
// Ends the server thread (setting the stop flag) and waits for it and, up to
// wait_ms, for the connection threads. Nothing to wait for when the server
// never started.
void StopServerThread(int wait_ms);

}  // namespace cmd
