// Shared declarations of the on-demand scan module: the instance, the task
// record and its operations, the per-file context of the I/O plug-in, and
// the module-wide settings. One header because every piece of the module
// touches the task record.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorb_event.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"

#define RTSCAN_VISIBLE __attribute__((visibility("default")))
#define RTSCAN_EXPORT extern "C" RTSCAN_VISIBLE

constexpr int kMaxWorkerThreads = 32;

// ---- module arguments and exported settings (rtscan_args.cpp) -------------
extern "C" {
extern uint32_t rtscan_hook_enable;
extern uint32_t rtscan_hook_mode;
extern uint32_t rtscan_hook_kern_method;
extern uint32_t rtscan_hook_user_method;
extern uint32_t rtscan_hook_max_fcount;
extern uint32_t rtscan_hook_fallback;
extern uint32_t rtscan_hook_exclude_wox_agent;
extern uint32_t rtscan_hook_exclude_sap;
extern uint32_t rtscan_hook_scan_other_ns;
extern uint32_t rtscan_hook_dump_file_event;
extern uint32_t rtscan_hook_exclude_docker_untar;
extern uint32_t rtscan_async_queue_thread;
extern uint32_t rtscan_driver_timeout;
extern uint32_t rtscan_wox_am_timeout;
extern uint32_t rtscan_wox_am_debug;
extern uint32_t rtscan_hook_started;
extern void* rtscan_hook;
extern uint32_t rtscan_hook_reg_events[14];
extern uint32_t rtscan_engine_status;
extern uint32_t woxa_check_engine;
extern uint32_t rtscan_hung_call_seconds;
extern uint32_t rtscan_hung_threads_max;
extern uint8_t woxa_rtscan_script_ext_enabled;
extern pthread_mutex_t woxa_rtscan_mutex;
}

// Scoped hold of woxa_rtscan_mutex.
struct RtscanMutexHold {
  RtscanMutexHold() { pthread_mutex_lock(&woxa_rtscan_mutex); }
  ~RtscanMutexHold() { pthread_mutex_unlock(&woxa_rtscan_mutex); }
  RtscanMutexHold(const RtscanMutexHold&) = delete;
  RtscanMutexHold& operator=(const RtscanMutexHold&) = delete;
};

// Parses the argument string into the exported settings and logs each.
void rtscan_parse_arguments(const char* arguments);

// ---- instance -------------------------------------------------------------
struct rtscan_pool_settings {
  std::atomic<int32_t> thread_scan_count{1};
  std::atomic<uint8_t> mt_ods_enabled{0};
  std::atomic<int32_t> bypass_scan_count{0};
};

struct woxa_rtscan_task;
struct zorb_woxa_rtscan_ctx;
struct WoxaFileWatcher;

// The pool threads' watchers of their files (rtscan_hung_files.cpp), idle
// ones kept for the next file: each holds a job on the hung-call watch,
// registered once and reused, so a file costs no registration.
class WoxaFileWatchers {
 public:
  WoxaFileWatchers();
  ~WoxaFileWatchers();
  WoxaFileWatchers(const WoxaFileWatchers&) = delete;
  WoxaFileWatchers& operator=(const WoxaFileWatchers&) = delete;
  // An idle watcher, or a new one; NULL without memory.
  WoxaFileWatcher* Take(zorb_woxa_rtscan_ctx* ctx) noexcept;
  // Back to the idle ones, its job idle (no call marked).
  void Give(WoxaFileWatcher* watcher) noexcept;

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<WoxaFileWatcher>> idle_;  // under lock_
};

struct zorb_woxa_rtscan_ctx {
  GThreadPool* pool = nullptr;
  rtscan_pool_settings* settings = nullptr;
  // One task per machine id until its STOP; guarded by woxa_rtscan_mutex.
  // Each entry holds the list's reference.
  std::vector<woxa_rtscan_task*> tasks;
  // Set by notify_stop: scan requests no scanner answers are not retried.
  std::atomic<bool> stopping{false};
  // Pool threads given up in a call that never returned (each replaced by
  // one more pool thread until it comes back), and pool threads past the
  // bound that the watch keeps, at its cap: when those are all the live
  // threads, no queued file will ever be scanned (woxa_pool_stuck).
  std::atomic<int32_t> pool_given_up{0};
  std::atomic<int32_t> pool_held_at_cap{0};
  // Pool threads inside a file's scan: a destroy leaves the pool and the
  // instance to them instead of waiting.
  std::atomic<int32_t> pool_busy{0};
  // Set by a destroy that left the pool to such threads: the pool is no
  // longer sized.
  std::atomic<bool> pool_left{false};
  WoxaFileWatchers watchers;
};

// ---- task (rtscan_task.cpp) -------------------------------------------------
enum : int32_t {
  WOXA_TASK_ERROR = -1,
  WOXA_TASK_STOP = 0,
  WOXA_TASK_RUN = 1,
  WOXA_TASK_PAUSE = 2,
  WOXA_TASK_RESUME = 3,
};

struct woxa_mount_entry {
  std::string mount_point;
  std::string special;
  std::string fstype;
  std::string options;
  uint32_t scanned = 0;
  bool remote = false;  // set by the walk from the skipped file-system list
};

struct zorb_woxa_rtscan_task_op {
  int (*start)(woxa_rtscan_task* task);
  int (*stop)(woxa_rtscan_task* task);
  int (*pause)(woxa_rtscan_task* task);
  int (*resume)(woxa_rtscan_task* task);
  int (*query)(woxa_rtscan_task* task);
};

// The walk's own view of its placement (rtscan_placement.cpp).
struct woxa_walk_place {
  int64_t next_look_us = 0;  // monotonic
  uint64_t run_ns = 0, wait_ns = 0;  // its schedstat at the last look
  int moves = 0;  // CPUs found taken in a row
  bool placed = false;  // kept to a CPU, or let go of one (not: nothing to place)
};

struct woxa_rtscan_task {
  zorb_woxa_rtscan_ctx* ctx = nullptr;
  char uuid[48] = {};
  int32_t profile_type = 0;
  std::atomic<int32_t> state{WOXA_TASK_STOP};
  // A stop came (under lock): a start after it makes no walk.
  bool stop_asked = false;
  std::atomic<int32_t> nr_file{0};
  std::atomic<int32_t> nr_infected{0};
  std::atomic<int32_t> nr_failed{0};
  // Files whose scan request no scanner answered (also in nr_failed): the
  // walk is then never reported complete.
  std::atomic<int32_t> nr_unanswered{0};
  // Monotonic microseconds of the first request of a run without any
  // answer; 0 while scanners answer.
  std::atomic<int64_t> unanswered_since{0};
  int32_t nr_bad_entry = 0;  // walk thread only
  // Directories the walk did not read whole (lost for want of a descriptor
  // or memory, or their listing failed) and files lost for want of a
  // resource (also in nr_failed): the walk is then never reported complete.
  std::atomic<int32_t> nr_lost{0};
  // How long the walk has waited for a descriptor or memory, in all.
  int64_t resource_waited_ms = 0;  // walk thread only
  // Held places the walk met and named in the log (walk thread only): one
  // line per place and scan.
  std::vector<std::string> held_places_told;
  // Files handed to the pool are settled (counted) under settle_lock, once:
  // by their worker, by the watch that gives their thread up, or all at
  // once when the task stops waiting for a pool whose threads are all held
  // (files_abandoned, set under settle_lock: their workers count nothing
  // any more, and the walk hands out no more).
  std::mutex settle_lock;
  std::atomic<bool> files_abandoned{false};
  std::atomic<int32_t> pause_seconds{0};
  int32_t run_seconds = 0;
  struct timeval pause_start = {}, start_time = {}, end_time = {};
  const zorb_woxa_rtscan_task_op* op = nullptr;
  pthread_t thread{};
  bool thread_started = false;  // under lock
  bool thread_joined = false;   // under lock
  std::mutex lock;
  std::condition_variable cond;
  std::string target;
  std::vector<std::string> include_dirs, exclude_dirs, include_exts, exclude_exts;
  std::vector<std::string> skipped_dirs;  // walk thread only
  // Throttling state, shared by the workers of the task.
  std::mutex cpu_lock;
  std::atomic<int32_t> cpu_limit{100};
  int64_t cpu_check_time = 0;  // monotonic microseconds
  int32_t sleep_total_ms = 0;
  int32_t cpu_at_start = 0;
  int32_t cpu_baseline = 0;
  std::vector<woxa_mount_entry> mounts;
  std::atomic<int32_t> refcnt{0};
  // Files handed to the pool and not yet done with: what the walk's
  // back-pressure and end-of-walk waits count (lookups also hold
  // references, so refcnt alone would overstate the work in flight).
  std::atomic<int32_t> in_pool{0};
  std::mutex wait_lock;
  std::condition_variable wait_cond;
  // Waits on wait_cond in progress, counted under wait_lock: a finished
  // file wakes the walk only while it waits.
  std::atomic<int32_t> waiters{0};
  // The owner of the room waits of the task's findings (zorb_event.h): a
  // stop or a pause ends them, so the findings of files under way go out
  // ahead of the task's state line.
  uint32_t waits_owner = 0;
  // The walk hands out files (from its start until its last root is
  // walked); parked: it waits in its pause check (under lock).
  std::atomic<bool> walking{false};
  std::atomic<bool> parked{false};
  // The CPU the walk keeps to (rtscan_placement.cpp), -1 for none; set under
  // the placement's lock.
  std::atomic<int> cpu{-1};
  woxa_walk_place place;  // walk thread only
};

woxa_rtscan_task* woxa_task_init(zorb_woxa_rtscan_ctx* ctx, const char* uuid, int32_t profile_type,
                                 const char* target, const zorb_rtscan_filter* filter);
void woxa_task_fini(woxa_rtscan_task* task);
// Takes one reference.
void woxa_task_ref(woxa_rtscan_task* task);
// Drops one reference; the last one frees the task. Wakes the walk's waits
// while others remain. Returns the count left.
int32_t woxa_task_unref(woxa_rtscan_task* task);
// How long one pause waits for the task to be quiet before it answers
// kPauseNotQuiet (the task stays paused): a file under way may never end, so
// whoever pauses asks again within a bound of its own, or stops the task.
constexpr int kPauseSliceMs = 1000;
constexpr int kPauseNotQuiet = -11;
// Pause check of the walk: blocks while paused; returns the state after.
int32_t woxa_task_check(woxa_rtscan_task* task);
// Wakes the waits on wait_cond (the walk's, a pause's) while there are any.
void woxa_task_wake_waiters(woxa_rtscan_task* task);
// Counts a wait on wait_cond for the wakers (woxa_task_wake_waiters); made
// and dropped under wait_lock.
class WoxaTaskWaiting {
 public:
  explicit WoxaTaskWaiting(woxa_rtscan_task* task) : task_(task) { task_->waiters.fetch_add(1); }
  ~WoxaTaskWaiting() { task_->waiters.fetch_sub(1); }
  WoxaTaskWaiting(const WoxaTaskWaiting&) = delete;
  WoxaTaskWaiting& operator=(const WoxaTaskWaiting&) = delete;

 private:
  woxa_rtscan_task* task_;
};
extern const zorb_woxa_rtscan_task_op zorb_woxa_rtscan_task_op_table;
// True for the machine-id form: letters, digits and "-", 1 to 47 characters.
bool woxa_machine_id_valid(const char* uuid);
// ISO 8601 text (local time, whole seconds) of a time value.
std::string woxa_iso_time(const struct timeval& tv);

// ---- thread placement (rtscan_placement.cpp) ---------------------------------
// Places the calling walk thread (its task's cpu): on one CPU, the one it
// runs on unless another allowed CPU keeps fewer walks, or on every CPU of
// the process (one CPU allowed, or the placement failed). Returns the CPU or
// -1.
int woxa_place_walk(woxa_rtscan_task* task);
// Called by the walk after each file: from time to time it looks at how long
// it waited for its CPU against how long it ran there. A CPU that others
// keep busy is let go of (the walk and its worker run wherever the
// scheduler puts them); a walk let go that gets a CPU again keeps to the one
// it runs on.
void woxa_walk_check_cpu(woxa_rtscan_task* task);
// The walk has ended (its files are done): it and the worker following it
// run on every CPU of the process again.
void woxa_unplace_walk(woxa_rtscan_task* task);
// Called by a pool worker before each file: with a single-threaded pool and
// one walk in progress the worker keeps to the walk's CPU; otherwise it runs
// on every CPU of the process.
void woxa_worker_follow(const woxa_rtscan_task* task, bool single_thread);

// ---- mount table and skipped file systems (rtscan_mounts.cpp) ---------------
// Reads the mount table (mount point and special decoded from octal escapes),
// drops repeated mount points, sorts by mount point.
std::vector<woxa_mount_entry> woxa_mount_fs_init(const char* table_path);
// Decodes "\040"-style octal escapes.
std::string woxa_mount_unescape(const std::string& text);
bool woxa_rtscan_fs_is_remote(const char* fstype);
// Replaces the skipped file-system list from the event payload (NULL: the
// default list).
void woxa_rtscan_set_skip_filesystems(const char* text);
void woxa_rtscan_clear_skip_filesystems();
extern "C" void woxa_rtscan_foreach_skip_filesystems(void (*callback)(const char* fstype, void* data), void* data);

// ---- walk (rtscan_walk.cpp) -------------------------------------------------
void* woxa_rtscan_do_task_thread(void* task);
// Walks the directory `name` of parent_fd, whose path is `path` (grown and
// cut back to itself below it).
void listDir(woxa_rtscan_task* task, int parent_fd, const char* name, std::string& path, const char* pattern,
             int depth);

// ---- I/O plug-in context (rtscan_ioplugin.cpp) --------------------------------
// The walk's directory reference: one count per holder (the walker and each
// queued file); the last drop closes the stream.
struct woxa_dir_ref {
  std::atomic<int32_t> count{1};
  DIR* stream = nullptr;
  uint8_t remote = 0;  // the directory's file system is a network one
};
void woxa_dir_ref_drop(woxa_dir_ref* ref, const char* uuid);

struct woxa_scan_priv {
  char* path = nullptr;  // in the record's own block
  char* name = nullptr;  // in the record's own block, or NULL
  // Where the file was reached when that is not `path` (a root named
  // through a link): the real path, from the descriptor the walk opened,
  // which records the place of what an action takes (a quarantine item).
  // In the record's own block, or NULL.
  char* reached = nullptr;
  int fd = -1;
  int dir_fd = -1;
  uint8_t remote = 0;
  uint8_t flag0 = 0;
  uint8_t flag1 = 1;
  uint32_t source = 0;
  uint32_t origin = 0;
  uint32_t flags = 0;  // 0x8: must not be unlinked
  void* dir_ref = nullptr;  // woxa_dir_ref* for walked files
  // Attributes of the descriptor when it was opened for the scan: the
  // request's attributes, and what a delete or clean compares the file
  // with before it removes or replaces it.
  struct stat st {};
  bool st_valid = false;
  // The plug-in's read position: reads are positioned (pread), so a seek
  // costs no call.
  int64_t pos = 0;
  // A small file read whole at the first read (room, or owned); the scan's
  // readers read it several times over, as long as it keeps the attributes
  // it had then (whole_st).
  char* whole = nullptr;
  uint32_t whole_len = 0;
  bool whole_tried = false;
  struct stat whole_st {};
  // Space for the whole-file copy in the record's own block (reserved by
  // woxa_scan_priv_new), so a small file costs no allocation of its own.
  char* room = nullptr;
  uint32_t room_size = 0;
  // Set by the first callback of an action (the status record a guard
  // takes, a write, a set-size or a replace). Until then the scan reads the
  // file: sizes and attributes are those of the open (st) and the whole
  // copy is served without a stat. From then on every callback looks at
  // the file as it is.
  bool acting = false;
  // Whether the scan's own status question before its first read was
  // answered (woxa_rtscan_local_getattr_ex).
  bool pre_read_status_told = false;
  // The scanning pool thread's call clock (its ZorbHungJob's), or NULL.
  std::atomic<int64_t>* call_since_us = nullptr;
};

// Marks a call of the plug-in on the file as in progress for the sweep of
// hung files; nested calls keep the outer one's start.
class WoxaCallWatch : public ZorbCallClockMark {
 public:
  explicit WoxaCallWatch(woxa_scan_priv* priv) : ZorbCallClockMark(priv == nullptr ? nullptr : priv->call_since_us) {}
};

constexpr uint32_t kPrivNoUnlink = 0x8;

// One allocation holds the record, its path, name and reached path (NULL
// for none) and `room` bytes for the whole-file copy (the walk passes the
// opened file's size + 1 for a small file). NULL without memory.
woxa_scan_priv* woxa_scan_priv_new(const char* path, const char* name, int dir_fd, int fd, size_t room = 0,
                                   const char* reached = nullptr);
// The room worth reserving for a file of this size: its size + 1 up to the
// whole-file limit, else 0.
size_t woxa_whole_room(int64_t size);
// Closes the descriptor and frees the strings and the record; the directory
// reference is the caller's.
void woxa_scan_priv_free(woxa_scan_priv* priv);
// The template every request copies; its context is set per request.
extern "C" RTSCAN_VISIBLE const zorb_ioplugin woxa_rtscan_local_ioplugin;
// Opens a walked or named file for reading without following a final
// symbolic link and without blocking on a FIFO; -1 unless it is a regular
// file (errno set). The attributes of what was opened go to *st when given.
int woxa_open_regular(int dir_fd, const char* name, struct stat* st = nullptr);
// Opens for reading what the descriptor `path_fd` (O_PATH) reached, as the
// kernel follows it (a file of another mount namespace has no name here);
// -1 unless it is a regular file (errno set).
int woxa_reopen_regular(int path_fd, struct stat* st);

extern "C" {
int32_t woxa_rtscan_local_getsize(void* context, int32_t* size);
int32_t woxa_rtscan_local_getsize_ex(void* context, uint64_t* size);
int32_t woxa_rtscan_local_seek(void* context, int32_t offset, int32_t* new_pos, int32_t whence);
int32_t woxa_rtscan_local_read(void* context, char* buf, uint32_t len, uint32_t* read_count);
int32_t woxa_rtscan_local_write(void* context, char* buf, uint32_t len, uint32_t* written);
int32_t woxa_rtscan_local_setsize(void* context, int32_t size);
int32_t woxa_rtscan_local_replace(void* context, void* resource);
int32_t woxa_rtscan_local_getattr_ex(void* context, uint64_t mask, void* buf, int32_t* size);
}

// ---- real-time hook stubs and script extensions (rtscan_hook.cpp) ------------
void woxa_rtscan_script_ext_init();
bool woxa_rtscan_script_ext_matched(const char* path);
void woxa_rtscan_dump_file_events(uint32_t code, const zorb_scan_request* request);
int woxa_rtscan_hook_unlink(woxa_scan_priv* priv);
int woxa_rtscan_hook_reopen(woxa_scan_priv* priv, int flags);
int woxa_rtscan_hook_getattr(woxa_scan_priv* priv, struct stat* st);
int woxa_rtscan_hook_truncate(woxa_scan_priv* priv, int64_t size);
void woxa_rtscan_handle_crash(void* instance);
int woxa_rtscan_handle_async_scan(_zorb_event* event);
void woxa_rtscan_handle_set_kernel_exclusion(_zorb_event* event);
int woxa_rtscan_handle_config(zorb_rtscan_config* config);
int woxa_rtscan_handle_purge_cache();
int rtscan_handle_query_driver_status();
int woxa_rtscan_handle_global_config(_zorb_event* event);
int woxa_rtscan_handle_vm_config(_zorb_event* event);
int woxa_rtscan_handle_reg_file_events(_zorb_event* event);
int woxa_rtscan_handle_disable_hook();
// True for a file reported by the real-time hook whose operations go there.
inline bool woxa_is_hook_file(const woxa_scan_priv* priv) { return priv->source == 1 && rtscan_hook_mode == 0; }

// ---- calls that never return (rtscan_hung_files.cpp, rtscan_walker.cpp) ---------
// A pool thread's file, watched by the daemon's hung-call watch: its thread
// marks the plug-in calls on job->clock(). Given up at the bound, the file
// counts as failed and unanswered in its task, a line names it and the pool
// gets one more thread in place of the held one; at the watch's cap it
// stays held (counted in pool_held_at_cap while it is).
// A watcher is one pool thread's at a time, from woxa_watch_file to
// woxa_file_back; its job outlives the file and serves the next one (a new
// one after a give-up).
struct WoxaFileWatcher {
  zorb_woxa_rtscan_ctx* ctx = nullptr;
  // The file in progress, set by its thread before the first call on it is
  // marked; read by the hooks.
  woxa_rtscan_task* task = nullptr;
  const char* path = nullptr;
  // Last, so it goes first: no hook runs once it is dropped.
  std::shared_ptr<ZorbHungJob> job;
};
// The pool thread's hold of a watcher for one file, alive until
// woxa_file_back.
struct WoxaFileWatch {
  std::shared_ptr<ZorbHungJob> job;  // NULL without memory: scanned unwatched
  WoxaFileWatcher* watcher = nullptr;
};
// `device`: the file's (kZorbHungNoDevice when unknown).
void woxa_watch_file(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, const char* path, uint64_t device,
                     WoxaFileWatch* watch);
// The pool thread is back from the file: true when its result counts,
// false for a late answer (the file was given up and counted; the thread
// leaves the pool now).
bool woxa_file_back(zorb_woxa_rtscan_ctx* ctx, woxa_rtscan_task* task, WoxaFileWatch* watch, const char* path);
// True when every live pool thread is held past the bound with the watch
// at its cap: files queued now would never be scanned.
bool woxa_pool_stuck(zorb_woxa_rtscan_ctx* ctx);
// Counts every file the task still has in the pool as failed and unanswered
// and stops waiting for them (their workers count nothing more). Logged.
void woxa_abandon_files(woxa_rtscan_task* task);
// Keeps the module's library loaded for good: a thread left behind (given
// up, or out in a file at a destroy) may come back into its code.
void woxa_pin_module();
// The pool's thread count: the configured one and one per thread given up.
void woxa_size_pool(zorb_woxa_rtscan_ctx* ctx);
// True while a pool thread is in a file's scan or was given up in one: the
// pool and the instance must then outlive the module's destroy.
bool woxa_pool_threads_held(zorb_woxa_rtscan_ctx* ctx);
// A walk call on an opened descriptor (a listing, a file system's
// attributes) of a directory on `device`.
struct WoxaOpened {
  uint64_t device;
};
// Marks one blocking call of the walk (open, stat, listing, path
// resolution) on the walker's call clock (the job its watched call binds to
// its thread), naming the path it is on: a lookup of `name` (or of the
// path's last name) in a directory on `dir_device` when known, or a call on
// a descriptor (WoxaOpened), whose device is then what a give-up holds.
class WoxaWalkCall : public ZorbCallClockMark {
 public:
  WoxaWalkCall(woxa_rtscan_task* /*task*/, std::string_view path, std::string_view name = {},
               uint64_t dir_device = kZorbHungNoDevice)
      : ZorbCallClockMark(Clock(path, name, dir_device, false)) {}
  WoxaWalkCall(woxa_rtscan_task* /*task*/, std::string_view path, WoxaOpened on)
      : ZorbCallClockMark(Clock(path, {}, on.device, true)) {}
  // A lookup of `entry` (`name`, else the path's last name) in the
  // directory `dir` as its descriptor gives it: held, it holds what the
  // kernel reached there, whatever road `path` names.
  WoxaWalkCall(woxa_rtscan_task* /*task*/, std::string_view path, std::string_view name, const ZorbHungDir& dir,
               std::string_view entry = {})
      : ZorbCallClockMark(Lookup(path, name, dir, entry)) {}

 private:
  static std::atomic<int64_t>* Lookup(std::string_view path, std::string_view name, const ZorbHungDir& dir,
                                      std::string_view entry) {
    ZorbHungJob* job = ZorbHungJob::Bound();
    if (job == nullptr) return nullptr;
    job->LabelLookup(path, name, dir, entry);
    return job->clock();
  }
  static std::atomic<int64_t>* Clock(std::string_view path, std::string_view name, uint64_t device, bool opened) {
    ZorbHungJob* job = ZorbHungJob::Bound();
    if (job == nullptr) return nullptr;
    if (opened) job->LabelOpened(path, device);
    else job->Label(path, name, device);
    return job->clock();
  }
};
// True when `path` (joined with `name` when given) is, or lies under, a
// place a call given up is still held on, or lies on a file system such a
// call holds (`device`: of `path`, the directory the entry is in, when the
// walk knows it): the walk enters nothing there and counts the entry as
// failed and unanswered at once (the end reason is then 11), naming the
// place once per scan (rtscan_walk.cpp).
bool woxa_walk_held(woxa_rtscan_task* task, std::string_view path, std::string_view name = {},
                    uint64_t device = kZorbHungNoDevice);
// The same asked with the directory's descriptor identity (`dir`, as
// ZorbHungDirOf read it): a mount point below it is known by what the
// kernel reached, whatever road `path` names.
bool woxa_walk_held(woxa_rtscan_task* task, std::string_view path, std::string_view name, const ZorbHungDir& dir);
// The same for a directory about to be entered, by its own device.
bool woxa_walk_device_held(woxa_rtscan_task* task, uint64_t device);
// Called by the walker after its walk, before it drops its reference and
// returns into the core. The shipped module does nothing there
// (rtscan_test_points.cpp); the tests' copy of the module lets a test hold
// the walker at that step (tests/rtscan_test_points_held.cpp).
void rtscan_walker_leaving();
// The walk as its own thread runs it: placement, the roots, the hand-back
// of the CPUs (rtscan_walk.cpp).
void woxa_walk_roots(woxa_rtscan_task* task);
// The task's end: waits for its files, sends the skipped directories (when
// the walk ended by itself: `walked`; a walker given up may still touch
// them) and the finished report (rtscan_walk.cpp).
void woxa_end_task(woxa_rtscan_task* task, bool walked);

// ---- per-file path (rtscan_scan_file.cpp) -----------------------------------
// Scan result code of a request that came back without any scanner's
// answer (no result, no verdict written into it, or the answer of a scan
// that never ran): asked again while the task runs, then a failed file.
constexpr int32_t kScanUnanswered = 14;
// Scan result code of a file scan control skipped unscanned for its size or
// location (outcome 8 of a non-empty file the engine never saw): failed.
constexpr int32_t kScanSkipped = 8;
// Scan result code of a request the walk could not build (no memory for
// the request, its texts, the plug-in, the event or its dispatch result):
// never sent, a failed file.
constexpr int32_t kScanNotSent = -12;
// Scan result code of a file whose content the engine skipped in part (an
// archive past its nesting limit, a member over a limit): counted as failed.
constexpr int32_t kScanUnscannable = 4;
// Added to a scanner's outcome when the engine left part of the file unread
// for want of its own memory or disk (the answer's engine-scanned word):
// the file is lost for want of a resource, and counted failed unless found
// infected.
constexpr int32_t kScanInPart = 0x10000;
// How long a task's files wait, in all, for a scanner that stopped
// answering (scan control reloading its engine) before they count as failed.
constexpr int64_t kScannerWaitUs = 60LL * 1000 * 1000;
// End reasons of the finished report: the walk completed with every file
// answered, the task was stopped, or files went without an answer.
constexpr int32_t kReasonCompleted = 0;
constexpr int32_t kReasonStopped = 1;
constexpr int32_t kReasonUnanswered = 11;
// The walk lost what it should have read (b = how many, nr_lost):
// directories not read whole, for want of a descriptor or memory or since
// their listing failed, and files lost for want of a resource.
constexpr int32_t kReasonResourceLost = 12;
// The end reason of a walk that ended in state `state` with `unanswered`
// files no scanner answered.
int32_t woxa_end_reason(int32_t state, int32_t unanswered);
int woxa_rtscan_file_event_handler(int32_t profile_type, int32_t op_type, const char* path,
                                   woxa_rtscan_task* task, woxa_scan_priv* priv, int32_t value,
                                   const char* text);
void ods_event_worker(gpointer data, gpointer user_data);

// Counts one file's scan result code in its task: 2 infected; 3, 4
// (scanned in part), kScanUnanswered, kScanSkipped and negative codes
// failed (kScanNotSent also lost); any other code scanned.
void woxa_count_result(woxa_rtscan_task* task, int rc, const char* path);
int woxa_rtscan_scan_file(woxa_rtscan_task* task, int32_t profile_type, int32_t op_type,
                          woxa_scan_priv* priv, int32_t value, const char* path, int32_t* action,
                          int32_t extra, const char* text);
zorb_scan_request* duplicate_scan_request(const zorb_scan_request* request);
extern "C" int woxa_rtscan_send_sync_scan(zorb_scan_request* request);
extern "C" uint32_t woxa_get_fileid();
int32_t CheckCPULimit(woxa_rtscan_task* task);
void SetCPULimit(woxa_rtscan_task* task, int32_t percent);
int32_t GetCPULimit(woxa_rtscan_task* task);
void DumpCPUTime(woxa_rtscan_task* task);
int32_t get_cpu_time();

// ---- frame (rtscan_ods.cpp) ---------------------------------------------------
// ODS commands 0x0ffffc09..0x0ffffc0c; always returns -1 (the answer is the
// event's result).
int woxa_handle_ods_cmd(zorb_woxa_rtscan_ctx* ctx, _zorb_event* event);
// Stops and joins every task, then drops the list's references.
void woxa_rtscan_stop_all_tasks(zorb_woxa_rtscan_ctx* ctx);
void woxa_worker_pool_setting(zorb_woxa_rtscan_ctx* ctx, const zorb_global_config* config);
int woxa_rtscan_metrics(zorb_woxa_rtscan_ctx* ctx, _zorb_event* event);
void woxa_rtscan_query_vm(_zorb_event* event);

struct woxa_ods_answer {
  int32_t rc;
  uint32_t nr_file;
  uint32_t nr_infected;
  uint32_t nr_failed;
  uint32_t reserved[2];
};
static_assert(sizeof(woxa_ods_answer) == 24);
