// The agent's side of one event socket for tests: listens on
// <dir>/event_socket_<name>, accepts connections one after another and reads
// 68-byte headers each followed by data_len body bytes. It can hang up after
// some events, hang up inside an event, never read at all, read a byte at a
// time, or hold its first connection unread until told to read (all later
// ones, or that one only).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd_handler_am_event_ipc.h"
#include "wait_until.h"

struct HeardEvent {
  int connection;  // 0 for the first accepted connection
  WoxAmEvtHdr header;
  std::string body;
};

class EventListener {
 public:
  enum class Mode {
    kRead,           // read every event
    kHangUpAfter,    // close the connection after `count` whole events
    kHangUpInside,   // read the next header and `count` body bytes, then close
    kNeverRead,      // accept and read nothing
    kDrip,           // accept and read a byte every 10 ms, for ever
    kHold,           // accept and read nothing until ReadAll()
  };

  EventListener(const std::filesystem::path& dir, const std::string& name, Mode mode = Mode::kRead, size_t count = 0)
      : path_(dir / ("event_socket_" + name)), mode_(mode), count_(count) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~EventListener() { Close(); }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Stops listening and removes the socket file.
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }

  // Back to reading every event: on later connections, and on a held one.
  void ReadAll() { mode_ = Mode::kRead; }
  // Reads the held connection to its end and holds each later one unread:
  // an agent that serves its connections in turn, still busy elsewhere.
  void ReadHeldOnly() {
    hold_later_ = true;
    mode_ = Mode::kRead;
  }

  std::vector<HeardEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool WaitEvents(size_t n) {
    return WaitUntil([&] { return Events().size() >= n; });
  }
  int Connections() const { return connections_.load(); }
  // Connections this side has closed.
  int HangUps() const { return hangups_.load(); }

 private:
  // Reads exactly n bytes unless stopped or the peer hangs up.
  bool ReadExactly(int fd, void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (stop_) return false;
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void Serve(int fd, int connection) {
    size_t whole = 0;
    for (;;) {
      if (mode_ == Mode::kNeverRead) {
        while (!stop_) usleep(10000);
        return;
      }
      if (mode_ == Mode::kHold) {
        while (!stop_ && mode_ == Mode::kHold) usleep(10000);
        if (stop_) return;
        continue;
      }
      if (mode_ == Mode::kDrip) {
        char byte;
        while (!stop_ && ReadExactly(fd, &byte, 1)) usleep(10000);
        return;
      }
      if (mode_ == Mode::kHangUpAfter && whole == count_) return;
      HeardEvent event{connection, {}, {}};
      if (!ReadExactly(fd, &event.header, sizeof event.header)) return;
      if (mode_ == Mode::kHangUpInside) {
        std::string part(count_, '\0');
        ReadExactly(fd, part.data(), part.size());
        return;
      }
      event.body.resize(event.header.data_len);
      if (!ReadExactly(fd, event.body.data(), event.body.size())) return;
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(event));
      ++whole;
    }
  }

  void Run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const int number = connections_++;
      const Mode was = mode_;
      Serve(conn, number);
      close(conn);
      ++hangups_;
      // A hang-up plays out once; the agent then reads normally.
      if (hold_later_) {
        mode_ = Mode::kHold;
      } else if (was != Mode::kNeverRead && was != Mode::kDrip) {
        mode_ = Mode::kRead;
      }
    }
  }

  std::filesystem::path path_;
  std::atomic<Mode> mode_;
  size_t count_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_later_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> hangups_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HeardEvent> events_;
};
