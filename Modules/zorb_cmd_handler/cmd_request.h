// One decoded request as the handlers see it, and what they hand back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmd_events.h"
#include "cmd_wire.h"

namespace cmd {

struct CmdRequest {
  const WoxAmCmdHdr& header;  // vm_id is NUL-terminated
  const uint8_t* body;        // NULL when data_len is 0
  uint32_t length;
  bool vm_id_fits = true;  // false: the 48 id bytes held no NUL (refused)

  const char* VmId() const { return header.vm_id; }
  const char* BodyText() const { return reinterpret_cast<const char*>(body); }
};

// A handler writes either text (sent as its UTF-8 bytes) or a binary block;
// text wins when both are set. Neither is sent unless the result is 0.
struct CmdReply {
  std::string text;
  MallocPtr binary;
  size_t binary_length = 0;

  void SetBinary(void* block, size_t length) {
    binary.reset(static_cast<uint8_t*>(block));
    binary_length = block ? length : 0;
  }
};

using CmdHandler = int32_t (*)(const CmdRequest& request, CmdReply& reply);

}  // namespace cmd
