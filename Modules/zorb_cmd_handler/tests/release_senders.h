// Test helper: declared after the futures of a test, it sets the stop flag
// when the test's scope ends, whatever way it ends, so the senders those
// futures run stop waiting (on the agent or for their turn) before a
// future's destructor joins its thread. The fixture's tear-down clears it.
#pragma once

#include "cmd_gate.h"

class ReleaseSendersOnExit {
 public:
  ReleaseSendersOnExit() = default;
  ~ReleaseSendersOnExit() { cmd::SetStopFlag(); }
  ReleaseSendersOnExit(const ReleaseSendersOnExit&) = delete;
  ReleaseSendersOnExit& operator=(const ReleaseSendersOnExit&) = delete;
};
