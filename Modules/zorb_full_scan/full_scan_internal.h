// Shared declarations of the full-scan module: the instance with its seven
// task lists, the task record, the task operations tables and the pieces
// that move tasks between lists. One header because every piece touches the
// task record and the lists.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorb_event.h"
#include "zorb_log.h"
#include "zorb_receipt.h"
#include "zorb_scan_records.h"

#define FULL_SCAN_VISIBLE __attribute__((visibility("default")))
#define FULL_SCAN_EXPORT extern "C" FULL_SCAN_VISIBLE

// Worker counts accepted by SET_WORKER: 0 would leave queued tasks untaken.
constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 64;

// A pause waits full_scan_pause_bound_seconds (the argument
// pause_bound_seconds, kPauseBoundSeconds by default), in all, for the
// task's files under way to end; then it fails (kPauseTimedOut) and the task
// ends with reason 3. The task operation answers kPauseNotQuiet while a file
// is still under way.
constexpr int kPauseBoundSeconds = 30;
constexpr int kPauseBoundMaxSeconds = 3600;
constexpr int kPauseNotQuiet = -11;
constexpr int kPauseTimedOut = -110;
constexpr int kPauseAskGapMs = 100;

// ---- intrusive circular list with a head node ------------------------------
struct list_head {
  list_head* next = this;
  list_head* prev = this;
};

inline void list_init(list_head* h) { h->next = h->prev = h; }
inline bool list_empty(const list_head* h) { return h->next == h; }
inline void list_link(list_head* node, list_head* prev, list_head* next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}
inline void list_add(list_head* node, list_head* head) { list_link(node, head, head->next); }
inline void list_add_tail(list_head* node, list_head* head) { list_link(node, head->prev, head); }
inline void list_del_init(list_head* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  list_init(node);
}
inline void list_move(list_head* node, list_head* head) {
  list_del_init(node);
  list_add(node, head);
}
inline void list_move_tail(list_head* node, list_head* head) {
  list_del_init(node);
  list_add_tail(node, head);
}

// ---- tasks ----------------------------------------------------------------
struct zorb_full_scan_ctx;
struct zorb_full_scan_task;

// Eight operations in slot order; each returns 0 or an error.
struct zorb_full_scan_op {
  int (*init)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*start)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*stop)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*pause)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*resume)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*run)(zorb_full_scan_ctx*, zorb_full_scan_task*);
  int (*finished)(zorb_full_scan_ctx*, zorb_full_scan_task*);  // called with the module lock held
  int (*fini)(zorb_full_scan_ctx*, zorb_full_scan_task*);
};

enum : uint16_t { TASK_NEVER_STARTED = 0, TASK_RUNNING = 1, TASK_PAUSED = 2 };
enum : int16_t { CMD_NONE = 0, CMD_PAUSE = 1, CMD_STOP = 2 };

struct zorb_full_scan_task {
  char uuid[48];
  uint64_t stamp;
  uint32_t queue_elapsed, pause_elapsed, run_elapsed;
  uint32_t profile_type;
  uint32_t scan_type;
  uint16_t state;
  int16_t command;
  uint32_t counters[3];
  int32_t reason;
  int32_t value;
  const zorb_full_scan_op* op;
  void* priv;
  list_head link;
  // Class whose running count holds the task while it is in `running`
  // (0 none); a paused priority task may come back through another queue.
  uint32_t counted_class;
  // The end reason and value a stop command ends the task with: the agent's
  // cancel (reason 1) or the module's stop (REASON_HALTED).
  int32_t stop_reason;
  int32_t stop_value;
  // Its entry in the journal of scans under way (0: not kept there).
  uint64_t journal_id;
};

// List bits of a search mask, in search order.
enum : uint32_t {
  LIST_PRIORITY = 0x40,
  LIST_MANUAL = 0x01,
  LIST_SCHEDULED = 0x02,
  LIST_RUNNING = 0x04,
  LIST_STOPPED = 0x08,
  LIST_DYING = 0x10,
  LIST_PARKED = 0x20,
  LIST_ALL = 0x7f,
  LIST_ALL_BUT_STOPPED = 0x77,
  LIST_QUEUED_OR_RUNNING = 0x07,
};

// End reasons.
enum : int32_t {
  REASON_ENDED = 0,
  REASON_STOP = 1,
  REASON_START_FAILED = 2,
  REASON_PAUSE_FAILED = 3,
  REASON_RESUME_FAILED = 4,
  REASON_MOVED = 6,
  REASON_SAVED = 7,
  REASON_NO_STOP_OP = 9,
  // A local walk that met the directory depth limit: cut short, not complete.
  REASON_DEPTH_LIMIT = 10,
  // Calls of a local walk passed the hung-call bound (value: how many); as
  // the on-demand scan reports files no scanner answered.
  REASON_UNANSWERED = 11,
  // Directories went unwalked (their listing failed) or files were not read
  // whole for want of the engine's memory or disk (value: how many), as the
  // on-demand scan reports the same: the walk is not complete.
  REASON_DIRS_UNWALKED = 12,
  // The module stopped with the scan not ended, not at the agent's asking:
  // the daemon's stop, or its worker stopping to be started again (value:
  // the restart reason, ZORB_RESTART_REASON; 0 for a plain stop).
  REASON_HALTED = 13,
  // The worker ended with the scan not ended and never told it (a crash, a
  // kill): told from the journal at the next start.
  REASON_WORKER_LOST = 14,
};

// ---- the journal of scans under way (full_scan_journal.cpp) ----------------
// Every scan accepted and not yet ended has an entry in a small file in the
// daemon's working directory, so that one a worker's end leaves without its
// end line (a crash, a kill) is told at the next start. The entries live in
// memory; Sync writes them whole (a temporary renamed over the name).
constexpr const char* kJournalName = "wox_am.scans";
// A machine has one task per scan type; more scans than this under way at
// once are not kept (logged), and a bigger file is not ours.
constexpr size_t kJournalMaxEntries = 1024;
constexpr size_t kJournalMaxBytes = 128 * 1024;

struct JournalEntry {
  std::string uuid;
  uint32_t profile_type = 0;
  uint32_t scan_type = 0;
};

// An entry scheduled to be told (its receipt made, the entry's line out).
struct JournalTelling {
  JournalEntry entry;
  zorb_receipt* receipt;  // a reference of the caller's
  bool left;              // a scan the file named at the start, told for the first time
};

// What a line's outcome did to its entry.
enum class LineOutcome { kNone, kWritten, kUntold };

class ScanJournal {
 public:
  explicit ScanJournal(std::string name = kJournalName);
  ScanJournal(const ScanJournal&) = delete;
  ScanJournal& operator=(const ScanJournal&) = delete;
  ~ScanJournal();

  // The scans a worker's end left in the file, read through one descriptor
  // (never a link, never a FIFO's wait); a damaged or unreadable file is
  // refused whole with a log line and gives none. They replace what is in
  // memory, as scans whose end line is still to be told, in the file's
  // order. Called at the start, before any Sync, so temporaries beside it
  // are a crash's and are removed.
  void KeepLeftovers();
  // Memory only, cheap (the module lock may be held): the task's entry id,
  // 0 when the journal is full or memory short (logged). The entry of an
  // earlier scan of the same machine and scan type (its end line untold, or
  // still out) is superseded first: the new scan's lines answer for the
  // machine from now on, and a crash tells the machine once.
  uint64_t Add(const zorb_full_scan_task* task);
  void Remove(uint64_t id);
  // The entry's end line goes out now: its receipt (a reference of the
  // caller's, to attach to the line), kept with the entry, which leaves the
  // journal only once the receipt settles as written. NULL when the entry is
  // not kept (id 0) or memory is short.
  zorb_receipt* LineOut(uint64_t id);
  // A receipt's notice for the entry: applies its line's outcome once the
  // receipt has settled (a stale notice changes nothing).
  LineOutcome Settled(uint64_t id);
  // Applies the outcome of every line out whose receipt has settled, its
  // notice lost (one sent while the module was starting finds nobody):
  // true when an entry changed.
  bool ApplySettled();
  // The scans whose end line is still to be told, each marked as out with a
  // new receipt, in the order they were accepted.
  std::vector<JournalTelling> TakeUntold();
  bool HasUntold();
  // At the stop: waits up to wait_ms in all for the lines out to settle,
  // and applies each outcome; a line still out then stays in the journal.
  void SettleLinesOut(int wait_ms);
  // Writes the entries as they stand; one writer at a time, who writes
  // again while they changed meanwhile. `wait`: returns once this change is
  // written (or failed); else, while a writer is at work, leaves the change
  // to it and returns at once (a worker ending a scan is never held by a
  // slow disk). Never with the module lock held. A failure is logged once
  // until a write succeeds again; scans go on.
  void Sync(bool wait = true);
  // What the file holds as text (the format Sync writes).
  static std::string Render(const std::vector<JournalEntry>& entries);
  // Parses text: true and the entries, or false and why.
  static bool Parse(const std::string& text, std::vector<JournalEntry>* entries, std::string* why);

 private:
  enum class Line { kUnderWay, kOut, kUntold };
  struct Kept {
    JournalEntry entry;
    Line line = Line::kUnderWay;
    zorb_receipt* receipt = nullptr;  // while the line is out
    bool left = false;                // named by the file at the start, not told yet
  };
  // Takes the writer's turn (mutex_ held by `hold`); false when !wait and
  // another writer is at work.
  bool TakeTurn(std::unique_lock<std::mutex>& hold, bool wait);
  void GiveTurn(std::unique_lock<std::mutex>& hold);
  zorb_receipt* NewReceipt(uint64_t id);
  // Applies a settled line's result to its entry (mutex_ held).
  LineOutcome ApplyLocked(std::map<uint64_t, Kept>::iterator at, int32_t result);
  void ClearLocked();
  // Drops every entry of the machine and scan type of `entry` (mutex_ held):
  // the agent knows a machine's scan by those two. A line of a dropped entry
  // still out is sent all the same; its outcome finds no entry.
  void SupersedeLocked(const JournalEntry& entry);

  const std::string name_;
  std::mutex mutex_;  // every field below
  std::condition_variable turn_cond_;
  std::map<uint64_t, Kept> entries_;
  uint64_t next_id_;  // unique in the process: a notice never finds another copy's entry
  uint64_t version_ = 0;  // of entries_
  uint64_t written_ = 0;  // the version on disk
  bool writing_ = false;  // a writer (or the start's read) is at work
  bool full_logged_ = false;
  bool failing_ = false;
};

// The gaps between two tellings of end lines the agent did not take: the
// first, doubled up to the longest while nobody takes them.
inline constexpr std::chrono::seconds kRetryGapFirst{1};
inline constexpr std::chrono::seconds kRetryGapMax{60};

struct zorb_full_scan_ctx {
  volatile int32_t stop = 1;
  int32_t nr_worker = 1;
  std::atomic<int32_t> active{0};
  std::mutex lock;
  std::condition_variable queue_cond;
  std::thread dying_thread;
  std::condition_variable dying_cond;
  int32_t nr_task = 0;
  int32_t nr_running = 0;
  int32_t nr_running_priority = 0, nr_running_manual = 0, nr_running_scheduled = 0;
  list_head manual_queue, scheduled_queue, running, stopped, dying, parked, priority_queue;
  GThreadPool* pool = nullptr;
  // Set from the module's stop on: the ends it makes are written to the
  // journal once, at the stop's end, not once each.
  std::atomic<bool> halting{false};
  ScanJournal journal;
  // End lines the agent did not take are told again while the module runs:
  // when another line is taken (the agent reads again), when a scan is
  // asked for, and on the grace-list thread's turns once retry_at has come,
  // at gaps that grow to a minute while nobody takes them.
  std::mutex retry_mutex;
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::seconds retry_gap{kRetryGapFirst};
};

inline zorb_full_scan_task* task_of(list_head* node) {
  return reinterpret_cast<zorb_full_scan_task*>(reinterpret_cast<char*>(node) - offsetof(zorb_full_scan_task, link));
}

// ---- module arguments (full_scan_args.cpp) ----------------------------------
extern "C" {
extern int full_scan_check_vm_config;
extern int full_scan_dying_timeout;
extern int full_scan_resume_retry;
extern int full_scan_pause_bound_seconds;
}
// Parses the argument string into the exported settings; returns nr_worker.
int full_scan_parse_arguments(const char* arguments);

// ---- queue core (full_scan_queue.cpp, full_scan_worker.cpp) -----------------
int zorb_full_scan_init(int count, zorb_full_scan_ctx** out);
int zorb_full_scan_start(zorb_full_scan_ctx* ctx);
void zorb_full_scan_stop(zorb_full_scan_ctx* ctx);
void zorb_full_scan_fini(zorb_full_scan_ctx* ctx);
int zorb_full_scan_add_task(zorb_full_scan_ctx* ctx, const char* uuid, int32_t profile_type, int32_t scan_type);
int zorb_full_scan_del_task(zorb_full_scan_ctx* ctx, const char* uuid, int32_t scan_type);
int zorb_full_scan_task_finished(zorb_full_scan_ctx* ctx, const char* uuid, const zorb_scan_state* report);
int zorb_full_scan_query_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t scan_type, int32_t* profile);
int zorb_full_scan_handle_set_worker(zorb_full_scan_ctx* ctx, int n);
void zorb_full_scan_notify_stop(zorb_full_scan_ctx* ctx);
zorb_full_scan_task* zorb_full_scan_new_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t profile_type,
                                             uint32_t scan_type);
void zorb_full_scan_free_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task);

// Caller holds the lock.
zorb_full_scan_task* find_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t* mask, uint32_t scan_type);
void queue_task_locked(zorb_full_scan_ctx* ctx, bool park, uint32_t profile_type, zorb_full_scan_task* task);
int task_state_code(const zorb_full_scan_task* task, int32_t* profile);
bool is_manual_class(uint32_t profile_type);
// Seconds since the task's stamp; moves the stamp to now.
uint32_t take_elapsed(zorb_full_scan_task* task);
uint64_t clock_ticks_now();

// Cleans a task up (state file, stop operation, parked follower, stopped
// event, release). The task is already in `stopped`; called without the lock.
void do_stop_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task);
// Ends a running task; called by its worker without the lock.
void finish_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int32_t reason, int32_t value);
void new_full_scan_worker(gpointer data, gpointer user_data);
// receipt (may be NULL): attached to the line, settled with its outcome.
int send_scan_event(const zorb_full_scan_task* task, uint32_t code, int32_t reason, int32_t result_code,
                    int32_t task_alive, zorb_receipt* receipt = nullptr);
// Hands a scan-state record (taken over) to the command handler: in the
// calling thread, or when `queued` on the serial pool without waiting, in
// its place ahead of every state sent after it. -1 when no event can be had
// (a receipt given is then settled as not sent).
int send_scan_state(zorb_scan_state* state, uint32_t code, bool queued, zorb_receipt* receipt = nullptr);
// Ends a task whose stop command was seen, with the stop's reason and value.
void finish_stopped_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task);
// The value of REASON_HALTED: the restart reason the worker stops for (set
// before its stop), 0 for a plain stop.
int32_t full_scan_halt_value();
// Gives every running task the stop command, with REASON_HALTED, unless the
// agent's cancel came first (caller holds the lock).
void halt_running_locked(zorb_full_scan_ctx* ctx);
// Ends every task listed outside `running` and `stopped`, each with its end
// line: queued, paused and parked ones with REASON_HALTED, those in the
// grace list with their move's reason.
void end_listed_tasks(zorb_full_scan_ctx* ctx);
// Takes the scans the journal holds from a worker that ended without
// ending them, writes the journal afresh and tells them (reason 14). At the
// start.
void tell_left_scans(zorb_full_scan_ctx* ctx);
// Tells every scan whose end line is still to be told (reason 14), each
// queued on the serial pool with its receipt.
void tell_untold(zorb_full_scan_ctx* ctx);
// The grace-list thread's turn: tells them once retry_at has come.
void tell_untold_when_due(zorb_full_scan_ctx* ctx);
// A receipt's notice (ZORB_EVENT_MANUALSCAN_LINE_OUTCOME) for entry `id`.
void journal_line_outcome(zorb_full_scan_ctx* ctx, uint64_t id);
// How long the module's stop waits, in all, for its end lines' outcomes.
constexpr int kStopLinesWaitMs = 3000;
// Keeps a new task in the journal (caller holds the lock; Sync after).
void journal_task_locked(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task);

// ---- machine moves (full_scan_vmotion.cpp) ----------------------------------
// A save of a task's state to "../guests/<id>/am/wox_am.vmotion". Made with
// the module lock held: it takes the task's block and its turn. Written by
// Write() after the lock is let go (the file and its directory are synced,
// and a slow disk must hold no request of the module): 0 or -errno (-EINVAL
// for an id that is not a plain name), a failure logged; a failed save
// leaves the file as it was. Writes go one at a time, in the order the
// saves were made; a save never written gives its turn up.
class TaskStateSave {
 public:
  explicit TaskStateSave(zorb_full_scan_task* task);
  TaskStateSave(const TaskStateSave&) = delete;
  TaskStateSave& operator=(const TaskStateSave&) = delete;
  ~TaskStateSave();
  int Write();

 private:
  struct Turn;
  std::string uuid_;
  std::string block_;
  int rc_ = 0;
  std::unique_ptr<Turn> turn_;
};
// Reads the regular file `name` in `dir` (AT_FDCWD: the working directory),
// never through a link and never waiting on a FIFO, into `out`: 0, -ENOENT
// when there is none, -EINVAL for something else than a regular file,
// -EFBIG past `max` bytes, or -errno.
int full_scan_read_file(int dir, const char* name, size_t max, std::string* out);
// Removes the machine's state file, in its turn after every save made before.
void remove_task_state(const char* uuid);
int zorb_full_scan_handle_wox_am_save(zorb_full_scan_ctx* ctx, const char* uuid);
int zorb_full_scan_handle_stop_vm(zorb_full_scan_ctx* ctx, const char* uuid);
int zorb_full_scan_restore_task(zorb_full_scan_ctx* ctx, const char* uuid, const void* record, size_t size);
void full_scan_dying_worker(zorb_full_scan_ctx* ctx);

// ---- task operations ------------------------------------------------------
extern "C" {
extern FULL_SCAN_VISIBLE const zorb_full_scan_op zorb_full_scan_local_op;
extern FULL_SCAN_VISIBLE const zorb_full_scan_op zorb_full_scan_epsec_op;
}
// The directory the local task walks ("/tmp"); tests point it elsewhere.
extern const char* full_scan_local_root;

// An event from this module carrying payload, which it takes over (freed
// with data_free, or free when NULL). The event (caller releases) or NULL
// (logged; the payload freed).
_zorb_event* full_scan_new_event(uint32_t to, uint32_t code, void* payload, size_t size, zorb_free_fn data_free);
// Sends a synchronous event from this module; takes ownership of payload
// (freed with data_free). Returns the event (caller releases) or NULL.
_zorb_event* full_scan_send_sync(uint32_t to, uint32_t code, void* payload, size_t size, zorb_free_fn data_free);
