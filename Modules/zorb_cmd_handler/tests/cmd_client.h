// A blocking client of the command socket for the tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_wire.h"

class CmdClient {
 public:
  explicit CmdClient(const std::string& path) : CmdClient() { Connect(path); }
  // A socket not yet connected: Connect needs no descriptor of its own, so
  // it still works once the process has none left.
  CmdClient() {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a test that waits longer has failed
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  ~CmdClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  static std::string Request(uint32_t code, uint32_t seq, const std::string& body = "",
                             const char* vm = "0000-0000-0000") {
    WoxAmCmdHdr h{};
    h.version = 1;
    h.seq = seq;
    h.code = code;
    strncpy(h.vm_id, vm, sizeof(h.vm_id) - 1);
    h.data_len = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
  }

  bool Send(const std::string& bytes) { return cmd::WriteAll(fd_, bytes.data(), bytes.size()); }

  // Reads one reply; false when the connection ends first.
  bool Reply(WoxAmCmdRsp& rsp, std::string& body) {
    if (!ReadExactly(&rsp, sizeof(rsp))) return false;
    body.assign(rsp.result == 0 ? rsp.len : 0, '\0');
    return body.empty() || ReadExactly(body.data(), body.size());
  }

  // True when the server has closed the connection (read sees end of input).
  bool SeesClose() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool ReadExactly(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};
