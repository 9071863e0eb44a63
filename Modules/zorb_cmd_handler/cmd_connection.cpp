// One connection thread: requests in, replies out, one at a time.
#include <unistd.h>

#include <new>
#include <vector>

#include "cmd_request_table.h"
#include "cmd_server.h"
#include "cmd_watchdog.h"
#include "cmd_wire.h"
#include "zorb_log.h"

namespace cmd {

namespace {

// False when the reply could not be written whole.
bool WriteReply(int fd, uint32_t seq, int32_t result, const CmdReply& reply) {
  WoxAmCmdRsp rsp{seq, result, 0};
  const void* body = nullptr;
  size_t length = 0;
  // A failed request carries no body, so its length says 0 as well.
  if (result == 0 && !reply.text.empty()) {
    body = reply.text.data();
    length = reply.text.size();
  } else if (result == 0 && reply.binary && reply.binary_length > 0) {
    body = reply.binary.get();
    length = reply.binary_length;
  }
  rsp.len = static_cast<uint32_t>(length);
  if (!WriteAll(fd, &rsp, sizeof(rsp))) {
    ZORB_LOG(3, "[AMCMDIPC] write rsp len failed");
    return false;
  }
  if (length == 0) return true;
  if (!WriteAll(fd, body, length)) {
    if (body == reply.text.data()) ZORB_LOG(3, "[AMCMDIPC] write rsp body failed with utf8");
    else ZORB_LOG(3, "[AMCMDIPC] write rsp body failed with binary data");
    return false;
  }
  return true;
}

// A request whose handling runs out of memory (a copy or a parse of a large
// body) is answered -1; nothing is thrown out of the connection thread.
int32_t DoRequestOrFail(const CmdRequest& request, CmdReply& reply) {
  try {
    return do_rq(request, reply);
  } catch (const std::bad_alloc&) {
    ZORB_LOG(3, "[AMCMDIPC] request seq=%u code=%u failed: out of memory", request.header.seq,
             request.header.code);
    reply = CmdReply{};
    return -1;
  }
}

}  // namespace

void ServeConnection(int fd, uint64_t serial, pid_t peer) {
  cmd_thread_info info;
  RegisterCmdThread(info, fd, serial, peer);
  std::vector<uint8_t> body;
  for (;;) {
    WoxAmCmdHdr header;
    bool vm_id_fits = true;
    ReadStatus status = ReadRequestHeader(fd, kReceiveTimeoutMs, header, &vm_id_fits);
    if (status == ReadStatus::kClosed) break;
    if (status == ReadStatus::kTooLarge) {
      ZORB_LOG(3, "[AMCMDIPC] request read body failed");
      break;
    }
    if (status != ReadStatus::kOk) {
      ZORB_LOG(3, "[AMCMDIPC] agent/log disconnect");
      break;
    }
    BeginRequest(info, header.code);
    ZORB_LOG(7, "[AMCMDIPC] request version=%u seq=%u code=%u data_len=%u", header.version, header.seq, header.code,
             header.data_len);
    if (header.data_len != 0) {
      status = ReadRequestBody(fd, kReceiveTimeoutMs, header.data_len, body);
      if (status == ReadStatus::kNoMemory) {
        // The request fails, not the daemon. The rest of its body is still
        // on the stream, where it would be read as the next header: the
        // answer is followed by the close.
        ZORB_LOG(3, "[AMCMDIPC] request seq=%u code=%u: no memory for its body of %u bytes", header.seq,
                 header.code, header.data_len);
        std::vector<uint8_t>().swap(body);
        WriteReply(fd, header.seq, -1, CmdReply{});
        EndRequest(info);
        break;
      }
      if (status != ReadStatus::kOk) {
        ZORB_LOG(3, "[AMCMDIPC] request read body failed");
        break;
      }
    }
    bool replied;
    {
      CmdRequest request{header, header.data_len ? body.data() : nullptr, header.data_len, vm_id_fits};
      CmdReply reply;
      int32_t result = DoRequestOrFail(request, reply);
      // Large bodies are not kept while the connection waits for the next
      // request.
      std::vector<uint8_t>().swap(body);
      replied = WriteReply(fd, header.seq, result, reply);
    }
    EndRequest(info);
    // A reply cut short (a peer too slow to read it within the send
    // time-out) leaves the stream mid-reply: the next reply's bytes would be
    // read as the rest of this one. Only the close tells the peer.
    if (!replied) break;
  }
  UnregisterCmdThread(info);
  close(fd);
}

}  // namespace cmd
