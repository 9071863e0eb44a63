// Switching to a new scan object, freeing retired ones, the one-time cache
// purge after a switch, and the quarantine-size scheduler thread.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <set>

#include "scanctrl_internal.h"

namespace {

constexpr std::chrono::seconds kSchedulerPeriod(600);

// Never destroyed: a process that exits without stopping the module must not
// run a condition's destructor while the scheduler still waits on it.
struct Timer {
  std::mutex mutex;
  std::condition_variable cond;
  bool wake = false;  // set by stop; the scheduler waits on it, not on the bare wake-up
};
alignas(Timer) unsigned char m_timer_storage[sizeof(Timer)];
Timer& m_timer = *new (m_timer_storage) Timer;
// A plain thread id (0 none): a process that ends without stopping the
// module must not run a std::thread destructor on a live thread.
pthread_t m_threadScheduler = 0;

int RestartError(int code) {
  SCAN_LOG(3, "ERROR scanctrl_restart_sctrl()");
  SCAN_LOG(5, "<--scanctrl_restart_sctrl()");
  return code;
}

void* schedulerFunc(void*) {
  ZORB_LOG(7, ">>> check quarantine dir scheduler func");
  for (;;) {
    bool woken;
    {
      std::unique_lock<std::mutex> lock(m_timer.mutex);
      woken = m_timer.cond.wait_for(lock, kSchedulerPeriod, [] { return m_timer.wake; });
    }
    if (woken || sctrl_is_going_to_stop != 0) {
      ZORB_LOG(7, "<<<check quarantine dir scheduler func rc=%d", woken ? 0 : 110);
      return nullptr;
    }
    ZORB_LOG(7, "schedule check quarantine dir size...");
    const int rc = sctrl_send_simple_event(ZORB_EVENT_SCANENGINE, ZORB_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, false);
    if (rc == kSimpleEventNoEvent)
      ZORB_LOG(4, "schedule alloc for zorb_event_t failed");
    else if (rc != 0)
      ZORB_LOG(4, "schedule check quarantine dir size failed: %d", rc);
  }
}

// Frees an object no event runs on and no slot holds.
void DestroyObject(_sctrl_obj* obj) {
  sctrl_do_stop(obj);
  sctrl_do_end(obj);
}

// Restarts build one at a time, so two never load at once and the later
// build is the one installed last.
std::mutex restart_mutex;

// A restart asked is served by the first build that begins after it was
// asked: restarts queued behind the one in flight make one build between
// them, not one each, and each of them answers that build's result.
struct RestartTickets {
  std::mutex m;
  uint64_t asked = 0;    // the last ticket handed out
  uint64_t covered = 0;  // every ticket up to this one is served by the last build
  int last = 0;          // that build's result
  uint64_t config = 0;   // the ticket a configuration's restart waits for
  // A configuration's restart that no build begun after it has served
  // well: what it set is not in force, so the next configuration asks again.
  uint64_t owed = 0;
  // Posted restarts (a pattern update's, whose result nobody waits for)
  // waiting for their build to begin: while one waits, later ones leave
  // their ticket to it (`left`, the newest) instead of holding an event
  // thread each behind the load in flight.
  int posted_waiting = 0;
  uint64_t left = 0;
};
RestartTickets tickets;

uint64_t AskRestart() {
  std::lock_guard<std::mutex> lock(tickets.m);
  return ++tickets.asked;
}

bool Stopping(const _sctrl_manager* m) {
  return m->stopping != 0 || __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_RELAXED) != 0;
}

// Retired objects are stopped and destroyed here, off the scans' path and
// off sctrl_mutex: freeing a generation of patterns takes a while.
GThreadPool* retire_pool = nullptr;

struct Retired {
  _sctrl_manager* m;
  _sctrl_obj* obj;
  bool last_event_left;
};

void FreeRetired(const Retired& r) {
  {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    sctrl_do_stop(r.obj);
  }
  sctrl_do_end(r.obj);
  std::lock_guard<std::mutex> lock(sctrl_mutex);
  r.m->retired_objs -= 1;
  if (r.last_event_left)
    SCAN_LOG(5, "retired SCTRL object freed: its last event left (%u retired objects)", r.m->retired_objs);
  else
    SCAN_LOG(5, "retired SCTRL object freed (%u retired objects)", r.m->retired_objs);
  sctrl_cond.notify_all();
}

// Records the pool holds though their objects were freed in place: a push
// that could not start the pool's thread still queues its task (GLib's
// rule), so the task must find its object gone, and a pool stopped with no
// thread to run it leaves the record to the stop.
std::mutex orphans_mutex;
std::set<Retired*> orphans;

void RetiredTask(gpointer data, gpointer) {
  std::unique_ptr<Retired> r(static_cast<Retired*>(data));
  {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    if (orphans.erase(r.get()) != 0) return;
  }
  FreeRetired(*r);
}

// Caller holds sctrl_mutex; obj is out of the table with no event on it and
// counted in retired_objs until it is gone.
void DisposeRetired(_sctrl_manager* m, _sctrl_obj* obj, bool last_event_left) {
  auto r = std::unique_ptr<Retired>(new (std::nothrow) Retired{m, obj, last_event_left});
  GError* error = nullptr;
  if (r != nullptr && retire_pool != nullptr) {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    if (g_thread_pool_push(retire_pool, r.get(), &error)) {
      r.release();
      return;
    }
    // Queued all the same, with no thread to run it now.
    if (error != nullptr) orphans.insert(r.release());
  }
  SCAN_LOG(3, "retired SCTRL object freed in place: %s", error != nullptr ? error->message : "no pool");
  if (error != nullptr) g_error_free(error);
  DestroyObject(obj);
  m->retired_objs -= 1;
  sctrl_cond.notify_all();
}

// Takes the object of slot out of the table once a newer one serves. One
// that events still run on (a scan may sit in a file system that never
// answers) lives on their count: the last of them hands it to the pool.
void RetireObject(_sctrl_manager* m, int slot) {
  _sctrl_obj* obj = m->objs[slot];
  m->objs[slot] = nullptr;
  m->working_objs -= 1;
  obj->shutdown = 1;
  obj->retired = 1;
  m->retired_objs += 1;
  if (obj->threads == 0) {
    SCAN_LOG(5, "SCTRL object %d retired; freed now, no event runs on it", slot);
    DisposeRetired(m, obj, false);
    return;
  }
  SCAN_LOG(5, "SCTRL object %d retired; freed when its %u events leave (%u retired objects)", slot, obj->threads,
           m->retired_objs);
}

int SlotFree(const _sctrl_manager* m) {
  for (int i = 0; i < m->nr_objs; ++i)
    if (m->objs[i] == nullptr) return i;
  return -1;
}

// Puts the built object in slot and makes it serve; on failure the object
// is freed. Caller holds sctrl_mutex.
int Install(_sctrl_manager* m, _sctrl_obj* obj, int slot) {
  m->objs[slot] = obj;
  if (sctrl_do_start(m, obj) != 0) {
    DestroyObject(obj);
    m->objs[slot] = nullptr;
    return 10;
  }
  if (m->access_index < SCTRL_NO_INDEX && m->objs[m->access_index] == nullptr) {
    ZORB_LOG(3, "ERROR scanctrl_restart_sctrl(), access object index:%hu illegal when shutdown", m->access_index);
    // The new object stays counted in its slot so clean and destroy see it.
    m->working_objs += 1;
    return 0;
  }
  const uint16_t old_index = m->access_index;
  m->access_index = static_cast<uint16_t>(slot);
  obj->threads = 0;
  m->working_objs += 1;
  if (old_index < SCTRL_NO_INDEX) RetireObject(m, old_index);
  sctrl_follow_cloud_check(m);
  return 0;
}

}  // namespace

// Synchronous, once the new object serves: a verdict the on-access cache
// stores from here on was computed by it, and one a scan of an older object
// brings back later is refused (its cache generation was read before this).
// Sent with sctrl_mutex let go: the on-access handler may call back here.
void sctrl_tell_engine_switched(void) {
  const int rc = sctrl_send_simple_event(ZORB_EVENT_AMSCAN, ZORB_EVENT_AMSCAN_ENGINE_SWITCHED, true);
  if (rc != 0) SCAN_LOG(3, "send_zorb_event_sync(ZORB_EVENT_AMSCAN_ENGINE_SWITCHED) failed: %d", rc);
}

void sctrl_leave_object(_sctrl_manager* m, _sctrl_obj* obj) {
  if (obj->threads != 0 || obj->retired == 0) return;
  DisposeRetired(m, obj, true);
}

bool sctrl_retire_pool_start(void) {
  if (retire_pool != nullptr) return true;
  GError* error = nullptr;
  retire_pool = g_thread_pool_new(RetiredTask, nullptr, 1, FALSE, &error);
  if (retire_pool == nullptr) {
    SCAN_LOG(3, "retired object pool: %s", error != nullptr ? error->message : "not made");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

void sctrl_retire_pool_stop(void) {
  if (retire_pool == nullptr) return;
  // Every object queued is freed before the module's code may go. Queued
  // records whose objects were freed in place need no thread: without one
  // (none could be started) they are dropped here rather than waited for.
  bool orphans_only;
  {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    orphans_only = g_thread_pool_get_num_threads(retire_pool) == 0 &&
                   g_thread_pool_unprocessed(retire_pool) <= orphans.size();
  }
  g_thread_pool_free(retire_pool, orphans_only ? TRUE : FALSE, TRUE);
  retire_pool = nullptr;
  std::lock_guard<std::mutex> lock(orphans_mutex);
  for (Retired* r : orphans) delete r;
  orphans.clear();
}

// One build and install; caller holds restart_mutex.
static int BuildAndInstall(_sctrl_manager* m) {
  SCAN_LOG(5, "-->scanctrl_restart_sctrl()");
  int32_t nubra_enable;
  VS_NUBRA_HANDLE* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    // Looked at before the build: a restart queued behind another builds
    // nothing for a module that is going away.
    if (Stopping(m)) {
      SCAN_LOG(3, "SCTRL module is stopping. (unable to restart)");
      return RestartError(10);
    }
    if (SlotFree(m) < 0) {
      SCAN_LOG(3, "SCTRL Object table is full. (Couldn't restart now)");
      return RestartError(11);
    }
    nubra_enable = m->nubra_enable;
    if (m->nubra_ops != nullptr && m->nubra_ops->get_handle != nullptr)
      handle = m->nubra_ops->get_handle(m->nubra_ctx, 0);
  }
  // The parse, compile and load of every family, with no lock a scan or a
  // request takes: the object in force serves meanwhile.
  _sctrl_obj* obj = sctrl_do_init(nubra_enable, handle);
  if (obj == nullptr) {
    SCAN_LOG(3, "Create new SCTRL object failed. (unable to restart)");
    return RestartError(9);
  }
  int rc = 0;
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(sctrl_mutex);
    const int slot = SlotFree(m);
    if (m->stopping != 0) {
      SCAN_LOG(3, "SCTRL module is stopping. (unable to restart)");
      rc = 10;
    } else if (slot < 0) {
      SCAN_LOG(3, "SCTRL Object table is full. (Couldn't restart now)");
      rc = 11;
    } else {
      rc = Install(m, obj, slot);
      installed = true;
      if (rc != 0) SCAN_LOG(3, "Initialize new SCTRL object failed. (unable to restart)");
    }
  }
  if (rc != 0) {
    // Never started, never published: no profile or event holds it.
    if (!installed) sctrl_do_end(obj);
    return RestartError(rc);
  }
  sctrl_tell_engine_switched();
  // At the default level: an engine or pattern update is in force from here.
  SCAN_LOG(4, "A new SCTRL object serves: its engine and patterns are in force");
  SCAN_LOG(5, "<--scanctrl_restart_sctrl()");
  return 0;
}

// Serves ticket: returns the result of the first build begun after it was
// asked, making that build when none has begun yet. A posted restart that
// waited serves the tickets left to it too.
static int RestartFor(_sctrl_manager* m, uint64_t ticket, bool posted = false) {
  std::lock_guard<std::mutex> serial(restart_mutex);
  uint64_t covers;
  {
    std::lock_guard<std::mutex> lock(tickets.m);
    if (posted) {
      --tickets.posted_waiting;
      ticket = std::max(ticket, tickets.left);
    }
    if (tickets.covered >= ticket) {
      SCAN_LOG(5, "restart %llu served by a later one: %d", static_cast<unsigned long long>(ticket), tickets.last);
      return tickets.last;
    }
    covers = tickets.asked;
  }
  const int rc = BuildAndInstall(m);
  std::lock_guard<std::mutex> lock(tickets.m);
  tickets.covered = covers;
  tickets.last = rc;
  if (rc == 0 && tickets.owed != 0 && covers >= tickets.owed) tickets.owed = 0;
  return rc;
}

int scanctrl_restart_sctrl(_sctrl_manager* m) { return RestartFor(m, AskRestart()); }

int scanctrl_restart_posted(_sctrl_manager* m) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(tickets.m);
    ticket = ++tickets.asked;
    if (tickets.posted_waiting > 0) {
      // The one waiting begins its build after this ticket and serves it.
      tickets.left = ticket;
      SCAN_LOG(5, "restart %llu left to the one waiting", static_cast<unsigned long long>(ticket));
      return 0;
    }
    ++tickets.posted_waiting;
  }
  return RestartFor(m, ticket, true);
}

void sctrl_ask_config_restart(void) {
  // One step: a configuration's ticket is never replaced by an older one.
  std::lock_guard<std::mutex> lock(tickets.m);
  tickets.config = ++tickets.asked;
  tickets.owed = tickets.config;
}

bool sctrl_config_restart_owed(void) {
  std::lock_guard<std::mutex> lock(tickets.m);
  return tickets.owed != 0;
}

void sctrl_follow_cloud_check(_sctrl_manager* m) {
  if (m->nubra_ops == nullptr) return;
  if (m->nubra_enable == 0 || Stopping(m)) {
    SCAN_LOG(6, "Do not need to check server, stop it!");
    if (m->nubra_ops->stop != nullptr) m->nubra_ops->stop(m->nubra_ctx);
    return;
  }
  const _sctrl_obj* serving = m->access_index < m->nr_objs ? m->objs[m->access_index] : nullptr;
  if (serving == nullptr || serving->nubra_enabled == 0) return;
  SCAN_LOG(6, "Need to check server, start it!");
  if (m->nubra_ops->start != nullptr) m->nubra_ops->start(m->nubra_ctx);
}

int sctrl_wait_config_restart(_sctrl_manager* m) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(tickets.m);
    if (tickets.covered >= tickets.config) return 0;
    ticket = tickets.config;
  }
  return RestartFor(m, ticket);
}

void sctrl_manager_clean(_sctrl_manager* m) {
  for (int i = 0; i < m->nr_objs; ++i) {
    _sctrl_obj* obj = m->objs[i];
    if (obj == nullptr) continue;
    if (obj->threads == 0 && obj->shutdown == 1) {
      SCAN_LOG(5, "sctrl_manager_clean() - Cleaning objects: %d", i);
      DestroyObject(obj);
      m->objs[i] = nullptr;
      m->working_objs -= 1;
      if (m->access_index == i) m->access_index = SCTRL_NO_INDEX;
    } else {
      SCAN_LOG(5, "sctrl_manager_clean() - don't clean objects: %d %d %u", i, obj->shutdown,
               obj->threads);
    }
  }
  int count = 0;
  for (int i = 0; i < m->nr_objs; ++i) {
    _sctrl_obj* obj = m->objs[i];
    if (obj == nullptr) continue;
    SCAN_LOG(6, "%s[%d] nubra_enable=%d", "sctrl_manager_get_nubra_enable() ", i, obj->nubra_enabled);
    SCAN_LOG(6, "%sshutdown[%d] threads[%u]", "sctrl_manager_get_nubra_enable() ", obj->shutdown,
             obj->threads);
    if (obj->nubra_enabled != 0) ++count;
  }
  SCAN_LOG(6, "sctrl_manager_get_nubra_enable() %d", count);
  // An object cleaned away says nothing of what the configuration asks:
  // a pattern update's object built before the cloud was switched on has
  // none, and the configuration's own object is yet to come.
  sctrl_follow_cloud_check(m);
}

void sctrl_manager_check_state(_sctrl_manager* m) {
  // Once the older objects are gone, so no verdict of theirs comes after it.
  if (m->working_objs != 1 || m->retired_objs != 0 || m->access_index >= m->nr_objs) return;
  _sctrl_obj* obj = m->objs[m->access_index];
  if (obj == nullptr || obj->state != SCTRL_STATE_INIT) return;
  SCAN_LOG(5, "SCTRL_STATE_INIT send Purge cache event!");
  scanctrl_send_purge_cache_event();
  obj->state = 2;
}

int scanctrl_send_purge_cache_event(void) {
  SCAN_LOG(7, "--> purge_cache_event_new_and_send()");
  SCAN_LOG(6, "send_zorb_event_sync(ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
  const int rc = sctrl_send_simple_event(ZORB_EVENT_RTSCAN, ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE, true);
  if (rc == kSimpleEventNoEvent) {
    SCAN_LOG(2, "zorb_event_alloc() failed");
    return -1;
  }
  if (rc != 0) {
    SCAN_LOG(2, "send_zorb_event_sync(ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE) failed: %d", rc);
    return rc;
  }
  SCAN_LOG(6, "send_zorb_event_sync(ZORB_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
  SCAN_LOG(7, "<-- purge_cache_event_new_and_send()");
  return 0;
}

void sctrl_scheduler_start(int* rc) {
  *rc = 0;
  {
    std::lock_guard<std::mutex> lock(m_timer.mutex);
    m_timer.wake = false;
  }
  *rc = pthread_create(&m_threadScheduler, nullptr, schedulerFunc, nullptr);
  if (*rc != 0) m_threadScheduler = 0;
}

void sctrl_scheduler_stop(void) {
  if (m_threadScheduler == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_timer.mutex);
    m_timer.wake = true;
  }
  m_timer.cond.notify_all();
  pthread_join(m_threadScheduler, nullptr);
  m_threadScheduler = 0;
}
