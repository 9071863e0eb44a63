/*
 * A mutex-guarded queue of module ids is drained by one worker thread that is started on first
 * use. Ask queues an id and wakes the thread. Run reloads each id with the lock released. Stop
 * sets the flag, empties the queue and joins the thread.
 */
#include "module_reloader.h"

#include <string.h>

#include <algorithm>

#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_thread_start.h"

bool ModuleReloader::Ask(uint32_t module_id) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_stop) return false;
  if (!m_thread.joinable()) {
    const int rc = ZorbStartThread(&m_thread, &ModuleReloader::Run, this);
    if (rc != 0) {
      ZORB_LOG(3, "module reload thread not started: %s(%d)", strerror(rc), rc);
      return false;
    }
  }
  // Duplicates are dropped only while they are still queued, so an id whose reload is already
  // running can be queued once more.
  if (std::find(m_queue.begin(), m_queue.end(), module_id) == m_queue.end()) m_queue.push_back(module_id);
  m_wake.notify_one();
  return true;
}

void ModuleReloader::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stop = true;
    m_queue.clear();
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void ModuleReloader::Run() {
  std::unique_lock<std::mutex> hold(m_mutex);
  for (;;) {
    m_wake.wait(hold, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    const uint32_t id = m_queue.front();
    m_queue.pop_front();
    hold.unlock();
    ModuleMgr::GetInstance()->ReloadModule(id);
    hold.lock();
  }
}
