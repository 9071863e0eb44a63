// One on-demand scan task: creation, the five task operations, references
// and the pause check of the walk.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>

#include "rtscan_internal.h"

namespace {

// The mount table of this system: split at blanks, octal escapes decoded.
constexpr const char* kMountTable = "/proc/self/mounts";

void AddDirs(std::vector<std::string>& list, const zorb_string_array& from) {
  for (uint32_t i = 0; i < from.count && from.items != nullptr; ++i) {
    if (from.items[i] == nullptr) continue;
    std::string dir = from.items[i];
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    list.push_back(std::move(dir));
  }
}

// Kept as given; matching reads them as scan control does (zorb_ext_list.h).
void AddExts(std::vector<std::string>& list, const zorb_string_array& from) {
  for (uint32_t i = 0; i < from.count && from.items != nullptr; ++i) {
    if (from.items[i] == nullptr) continue;
    list.emplace_back(from.items[i]);
  }
}

void CreateQuarantineDir(const char* uuid) {
  char path[256];
  snprintf(path, sizeof path, "../guests/%s/quarantined", uuid);
  int rc = mkdir(path, 0775);
  if (rc == 0)
    ZORB_LOG(6, "[RTSCAN]create PATH (%s) is successful", path);
  else if (errno == EEXIST)
    ZORB_LOG(7, "[RTSCAN]PATH (%s) exists", path);
  else
    ZORB_LOG(3, "[RTSCAN]create PATH (%s) is failed: %s errno=%d rc=%d", path, strerror(errno), errno, rc);
}

int woxa_task_start(woxa_rtscan_task* task) {
  if (task == nullptr) return 0;
  gettimeofday(&task->start_time, nullptr);
  std::lock_guard<std::mutex> hold(task->lock);
  // Stopped between its making and its start (the module's stop or a
  // cancel): no walk, which nothing would join and whose task the stop's
  // reference no longer keeps.
  if (task->stop_asked) return -1;
  task->state.store(WOXA_TASK_RUN);
  task->walking.store(true);
  int rc = pthread_create(&task->thread, nullptr, woxa_rtscan_do_task_thread, task);
  task->thread_started = rc == 0;
  if (rc != 0) task->walking.store(false);
  return rc;
}

// Joins the walk at most once, however many stops arrive.
int woxa_task_stop(woxa_rtscan_task* task) {
  if (task == nullptr) return 0;
  bool join = false;
  {
    std::lock_guard<std::mutex> hold(task->lock);
    task->state.store(WOXA_TASK_STOP);
    task->stop_asked = true;
    // The findings of the files under way no longer wait for room: they go
    // out while the walk waits for its files, ahead of the end report. Under
    // the lock, so a pause that ends meanwhile does not lift this again.
    zorb_event_end_waits_of(task->waits_owner, 1);
    // A paused walk wakes now rather than at its next time-out.
    task->cond.notify_all();
    if (task->thread_started && !task->thread_joined) join = task->thread_joined = true;
  }
  task->wait_cond.notify_all();
  task->walk_end.notify_all();
  if (!join) return 0;
  int rc = pthread_join(task->thread, nullptr);
  if (rc != 0) ZORB_LOG(3, "[RTSCAN](%s) pthraed_join (%d)", task->uuid, rc);
  return rc;
}

bool Ended(int32_t state) { return state == WOXA_TASK_STOP || state == WOXA_TASK_ERROR; }

// Nothing of the task can report a finding: no file handed out is under
// way, and the walk waits in its pause check or hands out no more.
bool Quiet(const woxa_rtscan_task* task) {
  return task->in_pool.load() == 0 && (!task->walking.load() || task->parked.load());
}

// Waits, for at most kPauseSliceMs, while the paused task is not quiet, its
// findings going out beyond the room bound meanwhile; a resume, a stop or the
// module's stop ends the wait. True once quiet. A file under way may never
// end (a read of a hung network or FUSE mount never returns), so the wait has
// a bound: the caller asks again or gives the pause up and stops the task.
bool Quiesce(woxa_rtscan_task* task) {
  zorb_event_end_waits_of(task->waits_owner, 1);
  bool quiet;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPauseSliceMs);
    std::unique_lock<std::mutex> hold(task->wait_lock);
    WoxaTaskWaiting counted(task);
    while (!(quiet = Quiet(task)) && task->state.load() == WOXA_TASK_PAUSE &&
           !(task->ctx != nullptr && task->ctx->stopping.load()) && std::chrono::steady_clock::now() < deadline)
      task->wait_cond.wait_for(hold, std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> hold(task->lock);
  // Until the task is quiet its findings keep going out at once: they must
  // come before the paused line. A stop's end stays.
  if (quiet && !Ended(task->state.load())) zorb_event_end_waits_of(task->waits_owner, 0);
  // A resume, a stop or the module's stop answers the pause as well.
  return quiet || task->state.load() != WOXA_TASK_PAUSE || (task->ctx != nullptr && task->ctx->stopping.load());
}

// Returns 0 once the walk is quiet: the caller's paused line then comes after
// every finding the task made before it. -11 while a file is still under way
// after kPauseSliceMs: the task stays paused (it hands out no more files) and
// the caller asks again, or gives up and stops it.
int woxa_task_pause(woxa_rtscan_task* task) {
  if (task == nullptr) return 0;
  {
    std::lock_guard<std::mutex> hold(task->lock);
    // A stopped task stays stopped.
    if (Ended(task->state.load())) return 0;
    // Asked again: the pause began at the first asking.
    if (task->state.load() != WOXA_TASK_PAUSE) gettimeofday(&task->pause_start, nullptr);
    task->state.store(WOXA_TASK_PAUSE);
  }
  return Quiesce(task) ? 0 : kPauseNotQuiet;
}

int woxa_task_resume(woxa_rtscan_task* task) {
  if (task == nullptr) return 0;
  std::lock_guard<std::mutex> hold(task->lock);
  if (task->state.load() != WOXA_TASK_PAUSE) return 0;
  task->state.store(WOXA_TASK_RESUME);
  task->cond.notify_all();
  struct timeval now {};
  gettimeofday(&now, nullptr);
  task->pause_seconds.store(static_cast<int32_t>(now.tv_sec - task->pause_start.tv_sec));
  return 0;
}

int woxa_task_query(woxa_rtscan_task* task) { return task == nullptr ? 0 : task->state.load(); }

}  // namespace

const zorb_woxa_rtscan_task_op zorb_woxa_rtscan_task_op_table = {
    woxa_task_start, woxa_task_stop, woxa_task_pause, woxa_task_resume, woxa_task_query,
};

bool woxa_machine_id_valid(const char* uuid) {
  if (uuid == nullptr) return false;
  size_t n = strnlen(uuid, 48);
  if (n == 0 || n > 47) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = uuid[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

woxa_rtscan_task* woxa_task_init(zorb_woxa_rtscan_ctx* ctx, const char* uuid, int32_t profile_type,
                                 const char* target, const zorb_rtscan_filter* filter) {
  // The id names a directory below the daemon's data: refuse anything that
  // is not a machine id rather than build a path out of it.
  if (!woxa_machine_id_valid(uuid)) {
    ZORB_LOG(3, "[RTSCAN]invalid machine id");
    return nullptr;
  }
  auto* task = new (std::nothrow) woxa_rtscan_task;
  if (task == nullptr) return nullptr;
  task->waits_owner = zorb_event_new_waits_owner();
  strncpy(task->uuid, uuid, sizeof task->uuid - 1);
  task->ctx = ctx;
  task->profile_type = profile_type;
  task->op = &zorb_woxa_rtscan_task_op_table;
  task->target = target != nullptr ? target : "/";
  CreateQuarantineDir(task->uuid);
  task->cpu_check_time = zorb_monotonic_us();
  gettimeofday(&task->start_time, nullptr);
  task->end_time = task->start_time;
  task->mounts = woxa_mount_fs_init(kMountTable);
  if (filter != nullptr) {
    AddDirs(task->include_dirs, filter->include_dirs);
    AddDirs(task->exclude_dirs, filter->exclude_dirs);
    AddExts(task->include_exts, filter->include_exts);
    AddExts(task->exclude_exts, filter->exclude_exts);
  }
  return task;
}

void woxa_task_fini(woxa_rtscan_task* task) {
  if (task == nullptr) return;
  zorb_event_forget_waits_of(task->waits_owner);
  delete task;
}

void woxa_task_wake_waiters(woxa_rtscan_task* task) {
  // The waiter counts itself under wait_lock before it looks at what it
  // waits for, and that changed before this look: either it sees the change
  // or this sees it waiting. Taking the lock once lets it get into its wait
  // first; the notify comes after the lock is let go, so the woken waiter
  // does not block on it at once.
  if (task->waiters.load() == 0) return;
  { std::lock_guard<std::mutex> hold(task->wait_lock); }
  task->wait_cond.notify_all();
}

void woxa_task_wake_walk_end(woxa_rtscan_task* task) {
  // As woxa_task_wake_waiters: the lock taken once lets a waiter that is
  // looking get into its wait first.
  { std::lock_guard<std::mutex> hold(task->wait_lock); }
  task->walk_end.notify_all();
}

void woxa_task_ref(woxa_rtscan_task* task) { task->refcnt.fetch_add(1); }

int32_t woxa_task_unref(woxa_rtscan_task* task) {
  // Wakes the walk, or a pause, only while it waits; before the count goes
  // down, while this reference still keeps the task: once it is dropped,
  // another holder may free the task at once.
  if (task->refcnt.load() > 1) woxa_task_wake_waiters(task);
  const int32_t left = task->refcnt.fetch_sub(1) - 1;
  if (left == 0) {
    ZORB_LOG(7, "[RTSCAN][%s][STACK] task %s refcnt is ZERO now, I can free this task", task->uuid, task->uuid);
    woxa_task_fini(task);
    return 0;
  }
  return left;
}

int32_t woxa_task_check(woxa_rtscan_task* task) {
  // A walk given up, or whose files the task no longer waits for, ends as
  // a stopped one would; the task's report says why.
  if (task->walk_given_up.load() || task->files_abandoned.load()) return WOXA_TASK_STOP;
  int32_t state = task->state.load();
  if (state == WOXA_TASK_PAUSE) {
    std::unique_lock<std::mutex> hold(task->lock);
    int timeouts = 0;
    // Parked: a pause that waits for the walk to be quiet may end.
    task->parked.store(true);
    woxa_task_wake_waiters(task);
    while (task->state.load() == WOXA_TASK_PAUSE) {
      if (task->cond.wait_for(hold, std::chrono::seconds(5)) == std::cv_status::timeout) {
        ++timeouts;
        if (timeouts % 2 == 0) ZORB_LOG(6, "[RTSCAN]scan task(%p) pause %d seconds.", static_cast<void*>(task), timeouts);
      } else {
        ZORB_LOG(6, "[RTSCAN](singal) ODS state = %d", task->state.load());
      }
    }
    task->parked.store(false);
    state = task->state.load();
  }
  if (state == WOXA_TASK_RESUME) {
    int32_t expected = WOXA_TASK_RESUME;
    task->state.compare_exchange_strong(expected, WOXA_TASK_RUN);
    state = task->state.load();
  }
  return state;
}

std::string woxa_iso_time(const struct timeval& tv) {
  struct tm tm {};
  time_t sec = tv.tv_sec;
  localtime_r(&sec, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}
