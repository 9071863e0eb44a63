// Reading requests off a real stream socket pair: whole and split headers,
// short input, time-outs, oversized lengths and chunked bodies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cmd_wire.h"

using cmd::ReadStatus;

namespace {

struct SocketPair {
  int peer = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    ClosePeer();
    close(server);
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // A peer already gone must fail the send, not end the test with SIGPIPE.
  void Send(const void* data, size_t n) { ASSERT_EQ(send(peer, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
};

WoxAmCmdHdr MakeHeader(uint32_t code, uint32_t data_len) {
  WoxAmCmdHdr h{};
  h.version = 1;
  h.seq = 77;
  h.code = code;
  strcpy(h.vm_id, "0000-0000-0000");
  h.data_len = data_len;
  h.flags = 0x80000000u;
  return h;
}

TEST(RequestHeader, WholeHeaderIsReadAndMachineIdTerminated) {
  SocketPair s;
  WoxAmCmdHdr sent = MakeHeader(4, 0);
  memset(sent.vm_id, 'A', sizeof(sent.vm_id));  // no NUL at all
  s.Send(&sent, sizeof(sent));
  WoxAmCmdHdr got;
  bool fits = true;
  ASSERT_EQ(cmd::ReadRequestHeader(s.server, 1000, got, &fits), ReadStatus::kOk);
  EXPECT_EQ(got.seq, 77u);
  EXPECT_EQ(got.code, 4u);
  EXPECT_EQ(got.flags, 0x80000000u);
  EXPECT_EQ(strlen(got.vm_id), 47u);
  EXPECT_FALSE(fits) << "the cut id is not the one sent";
  sent.vm_id[47] = '\0';  // 47 bytes and the NUL: the id fits
  s.Send(&sent, sizeof(sent));
  ASSERT_EQ(cmd::ReadRequestHeader(s.server, 1000, got, &fits), ReadStatus::kOk);
  EXPECT_TRUE(fits);
}

TEST(RequestHeader, HeaderSplitAcrossWritesIsAssembled) {
  SocketPair s;
  WoxAmCmdHdr sent = MakeHeader(9, 0);
  std::thread writer([&] {
    auto* p = reinterpret_cast<const uint8_t*>(&sent);
    const size_t cuts[] = {0, 1, 13, 40, 67, 68};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      s.Send(p + cuts[i], cuts[i + 1] - cuts[i]);
      usleep(20000);
    }
  });
  WoxAmCmdHdr got;
  EXPECT_EQ(cmd::ReadRequestHeader(s.server, 5000, got), ReadStatus::kOk);
  writer.join();
  EXPECT_EQ(memcmp(&got, &sent, sizeof(got)), 0);
}

TEST(RequestHeader, EndOfInputBeforeAndInsideTheHeader) {
  {
    SocketPair s;
    s.ClosePeer();
    WoxAmCmdHdr got;
    EXPECT_EQ(cmd::ReadRequestHeader(s.server, 1000, got), ReadStatus::kClosed);
  }
  {
    SocketPair s;
    WoxAmCmdHdr sent = MakeHeader(4, 0);
    s.Send(&sent, 30);
    s.ClosePeer();
    WoxAmCmdHdr got;
    EXPECT_EQ(cmd::ReadRequestHeader(s.server, 1000, got), ReadStatus::kTruncated);
  }
}

TEST(RequestHeader, ShortHeaderTimesOut) {
  SocketPair s;
  WoxAmCmdHdr sent = MakeHeader(4, 0);
  s.Send(&sent, 67);
  WoxAmCmdHdr got;
  EXPECT_EQ(cmd::ReadRequestHeader(s.server, 100, got), ReadStatus::kTimeout);
}

TEST(RequestHeader, LengthAboveTheCapIsRefusedBeforeAnyBody) {
  for (uint32_t len : {cmd::kMaxBodyLength + 1, 0xffffffffu}) {
    SocketPair s;
    WoxAmCmdHdr sent = MakeHeader(19, len);
    s.Send(&sent, sizeof(sent));
    WoxAmCmdHdr got;
    EXPECT_EQ(cmd::ReadRequestHeader(s.server, 1000, got), ReadStatus::kTooLarge) << len;
    std::vector<uint8_t> body;
    EXPECT_EQ(cmd::ReadRequestBody(s.server, 100, len, body), ReadStatus::kTooLarge);
    EXPECT_EQ(body.capacity(), 0u);
  }
}

TEST(RequestBody, TenThousandBytesArriveWhole) {
  SocketPair s;
  std::vector<uint8_t> sent(10000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 3000) {
      s.Send(sent.data() + at, std::min<size_t>(3000, sent.size() - at));
      usleep(10000);
    }
  });
  std::vector<uint8_t> body;
  EXPECT_EQ(cmd::ReadRequestBody(s.server, 3000, 10000, body), ReadStatus::kOk);
  writer.join();
  EXPECT_EQ(body, sent);
}

TEST(RequestBody, ShortBodyEndsWithTruncationOrTimeout) {
  {
    SocketPair s;
    s.Send("abc", 3);
    s.ClosePeer();
    std::vector<uint8_t> body;
    EXPECT_EQ(cmd::ReadRequestBody(s.server, 1000, 10, body), ReadStatus::kTruncated);
  }
  {
    SocketPair s;
    s.Send("abc", 3);
    std::vector<uint8_t> body;
    EXPECT_EQ(cmd::ReadRequestBody(s.server, 100, 10, body), ReadStatus::kTimeout);
  }
}

// Each byte comes within the read time-out, but the body as a whole does
// not come within its deadline.
TEST(RequestBody, TrickledBodyEndsAtItsOverallDeadline) {
  SocketPair s;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !done.load(); ++i) {
      s.Send("x", 1);
      usleep(100000);
    }
  });
  std::vector<uint8_t> body;
  EXPECT_EQ(cmd::ReadRequestBody(s.server, 300, 100, body), ReadStatus::kTimeout);
  done.store(true);
  writer.join();
  EXPECT_LT(body.size(), 100u);
  EXPECT_EQ(cmd::BodyDeadlineMs(64u << 20, 3000), 3000 + 64000);
}

// A peer that announces the largest body and trickles it loses the
// connection at the pace of what it sent, not after the minute the
// announced length would be given.
TEST(RequestBody, ALargeAnnouncedBodyMustKeepPaceFromItsFirstByte) {
  SocketPair s;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      if (send(s.peer, "x", 1, MSG_NOSIGNAL) != 1) break;
      usleep(100000);
    }
  });
  std::vector<uint8_t> body;
  EXPECT_EQ(cmd::ReadRequestBody(s.server, 300, cmd::kMaxBodyLength, body), ReadStatus::kTimeout);
  done.store(true);
  writer.join();
  // Ten seconds' worth of bytes would mean the announced length bought time.
  EXPECT_LT(body.size(), 100u);
}

TEST(Reply, WriteToAClosedPeerFailsWithoutSignal) {
  SocketPair s;
  s.ClosePeer();
  std::vector<uint8_t> block(1 << 16, 1);
  EXPECT_FALSE(cmd::WriteAll(s.server, block.data(), block.size()));
}

}  // namespace
