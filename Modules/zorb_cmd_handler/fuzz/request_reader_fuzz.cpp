// Feeds arbitrary bytes through a socket pair into the request reader and,
// for complete requests, through the request table (with the stop gate shut,
// so no handler sends events): no input may crash it or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cmd_gate.h"
#include "cmd_request_table.h"
#include "cmd_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool gate_shut = (cmd::SetStopFlag(), true);
  (void)gate_shut;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // A socket pair buffers far more than the inputs the fuzzer makes.
  if (size > 65536) size = 65536;
  if (size && write(fds[0], data, size) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[0]);
  std::vector<uint8_t> body;
  for (;;) {
    WoxAmCmdHdr header;
    if (cmd::ReadRequestHeader(fds[1], -1, header) != cmd::ReadStatus::kOk) break;
    if (cmd::ReadRequestBody(fds[1], -1, header.data_len, body) != cmd::ReadStatus::kOk) break;
    cmd::CmdRequest request{header, header.data_len ? body.data() : nullptr, header.data_len};
    cmd::CmdReply reply;
    cmd::do_rq(request, reply);
  }
  close(fds[1]);
  return 0;
}
