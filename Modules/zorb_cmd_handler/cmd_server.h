// The command socket server: the accept loop on "am_cmd_socket" in the
// working directory and one thread per connection.
//
// The socket file is created mode 0600 and a peer whose user id is neither
// root nor the daemon's own is closed at accept. At most
// kMaxConnectionThreads connections are served at once, at most
// kMaxConnectionsPerPeer of them for one peer process; one more is answered
// with a reply of seq 0 and result -1 and closed at accept. A connection
// serves requests in turn until the peer closes, no complete header arrives
// within kReceiveTimeoutMs, or a body is incomplete (every read within
// kReceiveTimeoutMs, the whole body within cmd_wire.h's BodyDeadlineMs).
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace cmd {

// The socket's file name, relative to the working directory.
constexpr const char* kCmdSocketName = "am_cmd_socket";
// Time-out of a connection: a whole header, each body read, each reply write.
constexpr int kReceiveTimeoutMs = 3000;
// The accept loop re-checks the stop flag this often.
constexpr int kAcceptWaitMs = 500;

// The accept loop (am_cmd_handler). A socket that cannot be set up is
// logged once at level 0 and retried every kAcceptWaitMs until it works or
// the stop flag is set. A connection that cannot be taken (no descriptor, no
// memory) is retried after a wait that grows to kAcceptWaitMs while the
// failures last, logged once per run and once at its end; WakeAcceptLoop
// ends the wait. Returns 0 when the stop flag ends it, -1 when waiting on the
// socket fails. The socket file stays in place afterwards.
int am_cmd_handler();

// Makes a running accept loop notice the stop flag at once instead of at its
// next wait.
void WakeAcceptLoop();

// Body of one connection thread: serves the connection in fd until it ends,
// then closes fd. The caller has reserved a connection slot and tracks the
// thread under serial (cmd_watchdog.h); the thread gives the slot back
// (peer: the process the slot was reserved for).
void ServeConnection(int fd, uint64_t serial, pid_t peer = 0);

// Tests only: hook runs in the accept loop each time a connection is ready,
// just before it is taken (nullptr: none). It lets a test hold the loop as a
// loaded machine would.
void internal_set_accept_hook_for_test(void (*hook)());

}  // namespace cmd
