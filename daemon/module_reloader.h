// The module reloads the main loop is asked for (event 0x100402), carried
// out on a thread of their own, one after another.
//
// A reload waits for the threads inside the module it unloads, each of its
// waits at most the hung-call bound plus slack: a scan whose file read never
// returns (a hung network or FUSE mount) would hold it that long. The main
// loop hands the reload over and goes on, so it still takes the next event,
// and a stop signal still ends the daemon within its shutdown countdown; the
// module is replaced once that scan leaves it or is given up, or at that
// bound, the copy it is in then kept for it.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class ModuleReloader {
 public:
  ModuleReloader() = default;
  ModuleReloader(const ModuleReloader&) = delete;
  ModuleReloader& operator=(const ModuleReloader&) = delete;
  ~ModuleReloader() { Stop(); }

  // Queues a reload of the module (one queued reload per module is enough:
  // it loads whatever is there when it runs). Starts the thread on first use;
  // false when it cannot be started (the reload is then not done).
  bool Ask(uint32_t module_id);

  // Drops the queued reloads and joins the thread, which may wait in a
  // reload under way: called after the shutdown countdown started.
  void Stop();

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<uint32_t> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};
