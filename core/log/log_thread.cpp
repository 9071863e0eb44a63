// The handler, the logger thread and its start and stop.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "log_guest.h"
#include "log_internal.h"
#include "log_queue.h"
#include "zorb_prefix.h"

extern "C" {
char* zorb_log_path = nullptr;
int32_t zorb_log_queue_size = 10000;
int32_t zorb_log_file_count = 5;
int32_t zorb_log_file_MB = 10;
gint zorb_log_stop = 1;
char* zorb_watchdog_log_path = nullptr;
uint32_t zorb_log_tid = 0;
}

int32_t zorb_log_rotate_check_seconds = 10;

namespace {

struct InfoFree {
  void operator()(_zorb_log_info* info) const { zorb_log_info_free(info); }
};
using LogInfoPtr = std::unique_ptr<_zorb_log_info, InfoFree>;

// The queue and thread are swapped only by init and fini under the writer
// side; the handler pushes under the reader side so fini never frees a queue
// that a late caller still holds.
GRWLock g_state_lock;
LogQueue* g_queue = nullptr;
GThread* g_thread = nullptr;

// Set from zorb_log_init, which installs the handler, to zorb_log_fini:
// ZORB_LOG's lines skip GLib's dispatch (formatting into a fresh string, a
// global lock) and are queued as the handler would queue them.
std::atomic<bool> g_direct{false};

// Owned by the logger thread while it runs.
_zorb_log_info* g_main_log = nullptr;

constexpr gint64 kPopWaitUs = G_USEC_PER_SEC;
// Messages between two rotation checks when they come faster than the
// check's time interval.
constexpr int32_t kMessagesPerRotationCheck = 1000;

std::atomic<uint64_t> g_rotation_checks{0};

bool IsLoggerThread() {
  uint32_t tid = __atomic_load_n(&zorb_log_tid, __ATOMIC_ACQUIRE);
  return tid != 0 && tid == zorb_log_self_tid();
}

FILE* MainLogStream() { return g_main_log ? g_main_log->fp : nullptr; }

class LoggerThread {
 public:
  LoggerThread(LogQueue* queue, std::string process)
      : m_queue(queue), m_process(std::move(process)), m_guests(m_process + "-guest.ini") {}

  void Run();

 private:
  void OnNewSecond();
  void CheckRotationWhenDue();
  void CheckRotationOfEveryLog();
  void Handle(_zorb_log_message* msg);
  _zorb_log_info* GuestLogFor(const char* uuid);
  void FlushAll();

  LogQueue* m_queue;
  std::string m_process;
  LogGuestSettings m_guests;
  LogInfoPtr m_main;
  std::map<std::string, LogInfoPtr> m_guestLogs;
  std::vector<_zorb_log_message*> m_batch;
  int32_t m_handled = 0;
  gint64 m_lastRotationCheck = 0;  // monotonic, microseconds
};

void LoggerThread::Run() {
  if (!m_queue) return;  // nothing can ever be queued
  __atomic_store_n(&zorb_log_tid, zorb_log_self_tid(), __ATOMIC_RELEASE);
  m_main.reset(zorb_log_info_new(nullptr, m_process));
  g_main_log = m_main.get();
  m_lastRotationCheck = g_get_monotonic_time();
  fprintf(stderr, "--> %s()\n", "zorb_log_mainloop");

  time_t lastSecond = -1;
  for (;;) {
    if (g_atomic_int_get(&zorb_log_stop) == 1 && m_queue->Length() <= 0) break;
    time_t now = time(nullptr);
    if (now != lastSecond) {
      lastSecond = now;
      OnNewSecond();
    }
    CheckRotationWhenDue();
    _zorb_log_message* first = m_queue->PopWait(kPopWaitUs);
    if (!first) continue;

    m_batch.clear();
    m_batch.push_back(first);
    m_queue->TakeAll(m_batch);

    gint waiting = m_queue->Length();
    if (static_cast<int64_t>(m_batch.size()) + waiting >= zorb_log_queue_size / 2) {
      ZORB_LOG_NOTE(MainLogStream(), ">>log queue = %d/%d/%d drop:%d %d/%d", static_cast<int>(m_batch.size() - 1),
                    waiting, zorb_log_queue_size, g_atomic_int_get(&q_drop_len), g_atomic_int_get(&g_log_new_count),
                    g_atomic_int_get(&g_log_delete_count));
    }
    // Standard output is never closed here: one lock take for the batch
    // (the per-line writes take it again, recursively and cheaply).
    flockfile(stdout);
    for (_zorb_log_message* msg : m_batch) Handle(msg);
    funlockfile(stdout);
    zorb_log_message_delete_all(m_batch);
    m_batch.clear();
    FlushAll();
  }

  m_guestLogs.clear();
  g_main_log = nullptr;
  m_main.reset();
  fprintf(stderr, "<-- %s()\n", "zorb_log_mainloop");
  __atomic_store_n(&zorb_log_tid, 0u, __ATOMIC_RELEASE);
}

void LoggerThread::OnNewSecond() {
  m_guests.Check(MainLogStream());
  // A main log that could not be opened would otherwise stay closed for good
  // (rotation needs an open file): retry once a second.
  if (m_main && !m_main->fp && zorb_log_info_open(m_main.get()))
    fprintf(stderr, "fopen %s ok.\n", zorb_log_file_path(m_main->name).c_str());
}

void LoggerThread::CheckRotationWhenDue() {
  const gint64 interval = static_cast<gint64>(zorb_log_rotate_check_seconds) * G_USEC_PER_SEC;
  if (g_get_monotonic_time() - m_lastRotationCheck >= interval) CheckRotationOfEveryLog();
}

// Every open log on one schedule: a log whose own lines are rare (a quiet
// guest) is still found when its name was lost or it outgrew its limit. A
// log nothing was written to since its last check is passed over: its file
// cannot have grown, and quiet logs then do not fill with check notices.
void LoggerThread::CheckRotationOfEveryLog() {
  auto check = [](_zorb_log_info* info) {
    if (!info->written_since_check) return;
    info->written_since_check = false;
    zorb_log_rotate(info);
  };
  if (m_main) check(m_main.get());
  for (auto& [id, info] : m_guestLogs) check(info.get());
  // The check's notices are on disk when it counts as done.
  if (FILE* fp = MainLogStream()) fflush(fp);
  for (auto& [id, info] : m_guestLogs)
    if (info->fp) fflush(info->fp);
  m_lastRotationCheck = g_get_monotonic_time();
  g_rotation_checks.fetch_add(1, std::memory_order_release);
}

_zorb_log_info* LoggerThread::GuestLogFor(const char* uuid) {
  auto it = m_guestLogs.find(uuid);
  if (it != m_guestLogs.end()) return it->second.get();
  LogInfoPtr info(zorb_log_info_new(uuid, m_process + "-guest-" + uuid));
  if (!info) {
    ZORB_LOG_NOTE(MainLogStream(), ">>ERROR zorb_log_info_new..., use am_log instead!");
    return nullptr;
  }
  ZORB_LOG_NOTE(MainLogStream(), ">>create log for %s", uuid);
  return m_guestLogs.emplace(uuid, std::move(info)).first->second.get();
}

void LoggerThread::Handle(_zorb_log_message* msg) {
  _zorb_log_info* guest = nullptr;
  if (msg->uuid) {
    if (!g_ascii_isalnum(msg->uuid[0]))
      ZORB_LOG_NOTE(MainLogStream(), ">> BUG below message should be fixed: (%s) ", msg->uuid);
    else if (m_guests.Lists(msg->uuid))
      guest = GuestLogFor(msg->uuid);
  }

  char line[kZorbLogLineMax];
  size_t len = zorb_log_format_line(msg, line, sizeof line);
  zorb_log_write_own_line(MainLogStream(), line, len);
  zorb_log_write_line(stdout, line, len);
  if (m_main) m_main->written_since_check = true;
  if (guest) {
    zorb_log_write_own_line(guest->fp, line, len);
    guest->written_since_check = true;
  }

  m_handled = m_handled >= INT32_MAX ? 1 : m_handled + 1;
  if (m_handled % kMessagesPerRotationCheck == 1) CheckRotationOfEveryLog();
}

void LoggerThread::FlushAll() {
  if (FILE* fp = MainLogStream()) fflush(fp);
  for (auto& [id, info] : m_guestLogs)
    if (info->fp) fflush(info->fp);
  fflush(stdout);
}

std::string g_process_name;

gpointer zorb_log_mainloop(gpointer queue) {
  LoggerThread(static_cast<LogQueue*>(queue), g_process_name).Run();
  return nullptr;
}

}  // namespace

extern "C" void zorb_log_handler(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
  // GLib's own complaints raised while the logger thread writes must not
  // feed its own queue. Before the main log exists they go to stdout only.
  if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 && IsLoggerThread()) {
    ZORB_LOG_NOTE(MainLogStream(), ">> Log from log module: %s", text ? text : "none");
    return;
  }
  zorb_log_enqueue(static_cast<int32_t>(level), domain, text);
}

void zorb_log_enqueue(int32_t level, const char* domain, const char* text) {
  g_rw_lock_reader_lock(&g_state_lock);
  if (g_thread && g_queue) {
    _zorb_log_message* msg = zorb_log_message_new(level, domain, text);
    if (msg) {
      if (!g_queue->Push(msg, zorb_log_queue_size)) {
        g_atomic_int_inc(&q_drop_len);
        zorb_log_message_delete(msg);
      }
    }
  }
  g_rw_lock_reader_unlock(&g_state_lock);
}

uint64_t zorb_log_rotation_checks(void) { return g_rotation_checks.load(std::memory_order_acquire); }

bool zorb_log_direct(void) { return g_direct.load(std::memory_order_acquire); }

extern "C" void zorb_log_init(void) {
  // Taken before the lock: the table logs on first use, and that line must
  // neither re-enter the handler under the writer lock nor be queued by the
  // logger thread behind its callers' messages.
  std::string process = ZORBPrefix::GetInstance()->GetProcessName();
  g_rw_lock_writer_lock(&g_state_lock);
  if (g_thread) {
    g_rw_lock_writer_unlock(&g_state_lock);
    return;
  }
  // Owned like any other value the path may hold: zorb_log_fini frees it.
  if (!zorb_log_path) zorb_log_path = strdup(".");
  g_process_name = process;
  g_atomic_int_set(&zorb_log_stop, 0);
  g_queue = new (std::nothrow) LogQueue;
  if (!g_queue) fputs("ERROR g_async_queue_new()\n", stderr);
  GError* error = nullptr;
  g_thread = g_thread_try_new("zorb_log", zorb_log_mainloop, g_queue, &error);
  if (!g_thread) {
    perror("g_thread_create");
    exit(-1);
  }
  g_rw_lock_writer_unlock(&g_state_lock);
  g_log_set_default_handler(zorb_log_handler, nullptr);
  g_direct.store(true, std::memory_order_release);
}

extern "C" void zorb_log_fini(void) {
  g_direct.store(false, std::memory_order_release);
  g_atomic_int_set(&zorb_log_stop, 1);
  g_rw_lock_reader_lock(&g_state_lock);
  GThread* thread = g_thread;
  g_rw_lock_reader_unlock(&g_state_lock);
  if (thread) g_thread_join(thread);  // drains the queue before it ends

  g_rw_lock_writer_lock(&g_state_lock);
  LogQueue* queue = g_queue;
  g_queue = nullptr;
  g_thread = nullptr;
  g_rw_lock_writer_unlock(&g_state_lock);
  delete queue;  // with the messages still queued
  free(zorb_log_path);
  zorb_log_path = nullptr;
}
