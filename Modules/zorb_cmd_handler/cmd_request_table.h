// The request-code table and do_rq, which walks it.
//
// Each row names a code, its handler and what the body and the machine id must
// be before the handler runs. do_rq sets the thread's log id from every
// request (cmd_names.h: IsLogTagId; otherwise no machine), and refuses
// (result -1, no reply body) a code not in the table, a machine id that is
// not harmless (cmd_names.h), a request that fails its row's checks, and
// every request once the stop gate is closed (the synchronous manual scan answers that
// with its report instead).
#pragma once

#include <stdint.h>

#include <span>

#include "cmd_request.h"

namespace cmd {

enum class BodyRule : uint8_t {
  kAny,        // passed as it came, possibly empty
  kInt32,      // at least 4 bytes; the first i32 is the value
  kFileName,   // a plain file name (cmd_names.h: IsPlainFileName)
};

struct CmdRequestRow {
  uint32_t code;
  const char* name;
  CmdHandler handler;
  BodyRule body;
  bool needs_vm_id;  // the machine id reaches a path, a payload or the log id
  bool gated;        // the row's handler is refused by the stop gate
};

// The table, ascending by code (1-20, 22-51).
std::span<const CmdRequestRow> RequestTable();

// The row of code, or NULL.
const CmdRequestRow* FindRequestRow(uint32_t code);

// Runs one request: checks and handler; the handler's result.
int32_t do_rq(const CmdRequest& request, CmdReply& reply);

}  // namespace cmd
