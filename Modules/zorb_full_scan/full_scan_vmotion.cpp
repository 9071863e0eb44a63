// Machine moves: the task state file, the save and stop-machine requests,
// the restore request and the grace list's worker.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <iterator>
#include <string>

#include "full_scan_internal.h"
#include "zorb_decimal.h"
#include "zorb_file_replace.h"

namespace {

struct restore_record {
  char uuid[48];
  int32_t profile_type;
  int32_t scan_type;
  int32_t state;
  uint32_t queue_elapsed, pause_elapsed, run_elapsed;
  uint32_t counters[3];
};
static_assert(sizeof(restore_record) == 84);

// Machine ids name a directory: letters, digits, "-", "_" and "." only,
// never "." or "..".
bool plain_id(const char* uuid) {
  const size_t n = strnlen(uuid, 48);
  if (n == 0 || n > 47 || strcmp(uuid, ".") == 0 || strcmp(uuid, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = uuid[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  }
  return true;
}

constexpr const char* kStateFileName = "wox_am.vmotion";

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the directory `name` in `parent` without following a link; when
// `make`, a missing one is made (0775) first. A descriptor or -errno.
int open_level(int parent, const char* name, bool make) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, kFlags);
  if (fd < 0 && errno == ENOENT && make) {
    if (mkdirat(parent, name, 0775) != 0 && errno != EEXIST) return -errno;
    fd = openat(parent, name, kFlags);
  }
  return fd >= 0 ? fd : -errno;
}

// Opens "../guests/<id>/am" level by level, each through its parent's
// descriptor and never through a link: a link planted at any level would
// otherwise carry the file, or its removal, out of the machine's directory.
// A descriptor or -errno.
int open_state_dir(const char* uuid, bool make) {
  Fd dir(open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -errno;
  for (const char* level : {"guests", uuid, "am"}) {
    const int fd = open_level(dir.get(), level, make);
    if (fd < 0) return fd;
    dir.reset(fd);
  }
  return dir.release();
}

// A machine has a task per scan type at most, so its state file is a few
// blocks; anything larger is not one of ours.
constexpr size_t kStateFileMax = 64 * 1024;
constexpr const char* kStateKeys[] = {"profile_type", "scan_type",     "state",      "queue_elapsed",
                                      "pause_elapsed", "run_elapsed", "record_time"};

int read_state_file(int dir, const char* name, std::string* out) {
  return full_scan_read_file(dir, name, kStateFileMax, out);
}

// Whole blocks of the seven "key=<integer>" lines in their order, at least
// one: what a save writes. Anything cut short or foreign is not a state.
bool whole_state_text(const std::string& text) {
  if (text.empty()) return false;
  size_t at = 0;
  while (at < text.size()) {
    for (const char* key : kStateKeys) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) return false;
      const std::string line = text.substr(at, end - at);
      const size_t key_len = strlen(key);
      if (line.compare(0, key_len, key) != 0 || line.size() <= key_len + 1 || line[key_len] != '=') return false;
      size_t digit = key_len + 1;
      if (line[digit] == '-') ++digit;
      uint64_t value = 0;
      if (!zorb_read_decimal(std::string_view(line).substr(digit), INT64_MAX, &value)) return false;
      at = end + 1;
    }
  }
  return true;
}

// A whole state file at the state file's path, reached without a link: an
// empty or cut file (left by a crash of another writer, or by hand) keeps
// nothing for the move.
bool state_file_in_place(const char* uuid) {
  if (!plain_id(uuid)) return false;
  Fd dir(open_state_dir(uuid, false));
  if (dir.get() < 0) return false;
  std::string text;
  return read_state_file(dir.get(), kStateFileName, &text) == 0 && whole_state_text(text);
}

// Writes `text` as the state file in `dir`, replaced whole: the name holds
// either the old state or the new one, never a cut one. 0 or -errno.
// Called in a turn, so no other write of the file is in flight: a
// temporary of it still there is what a crash or kill left.
int replace_state_file(int dir, const std::string& text) {
  zorb_remove_replace_temporaries(dir, kStateFileName);
  int error = 0;
  if (zorb_replace_file_at(dir, kStateFileName, text.data(), text.size(), 0666, ZorbReplaceMode::kLessUmask, &error) ==
      ZorbReplaceOutcome::kDone)
    return 0;
  return error != 0 ? -error : -EIO;
}

// Moves a task into `stopped` ahead of the others (caller holds the lock).
void stop_at_head(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int32_t reason) {
  list_move(&task->link, &ctx->stopped);
  task->reason = reason;
  task->value = 0;
}

// Rewrites of the state files go one at a time, in the order their turns
// were taken: a save takes its turn with the module lock held, when it
// takes its block, so the later block is written later and none is lost to
// two writers reading the same old file. The wait is for other writes to a
// local disk, which end.
class StateFileTurns {
 public:
  uint64_t Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return next_++;
  }
  void Wait(uint64_t turn) {
    std::unique_lock<std::mutex> hold(lock_);
    cond_.wait(hold, [&] { return served_ == turn; });
  }
  void Done() {
    std::lock_guard<std::mutex> hold(lock_);
    served_ += 1;
    cond_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  uint64_t next_ = 0;
  uint64_t served_ = 0;
};

StateFileTurns g_turns;

// One turn, taken at construction and given back at destruction whether or
// not it was waited for, so a later turn never waits for ever.
class StateFileTurn {
 public:
  StateFileTurn() : turn_(g_turns.Take()) {}
  StateFileTurn(const StateFileTurn&) = delete;
  StateFileTurn& operator=(const StateFileTurn&) = delete;
  ~StateFileTurn() {
    g_turns.Wait(turn_);
    g_turns.Done();
  }
  void Wait() { g_turns.Wait(turn_); }

 private:
  uint64_t turn_;
};

// Adds `block` to the machine's state file: every save of the machine's
// tasks adds its block to the whole file kept so far (what is not whole is
// not kept); the file is never opened through a link, and a FIFO there does
// not hold the save up. 0 or -errno.
int append_state_block(const std::string& uuid, const std::string& block) {
  const int dir_fd = open_state_dir(uuid.c_str(), true);
  if (dir_fd < 0) return dir_fd;
  Fd dir(dir_fd);
  std::string text;
  const int read_rc = read_state_file(dir.get(), kStateFileName, &text);
  if (read_rc == -ENOENT || read_rc == -EFBIG || (read_rc == 0 && !whole_state_text(text))) text.clear();
  else if (read_rc != 0) return read_rc;
  // Past the bound the oldest blocks give way: the newest states matter.
  text.append(block);
  while (text.size() > kStateFileMax) {
    size_t cut = 0;
    for (size_t line = 0; line < std::size(kStateKeys); ++line) cut = text.find('\n', cut) + 1;
    text.erase(0, cut);
  }
  return replace_state_file(dir.get(), text);
}

}  // namespace

int full_scan_read_file(int dir, const char* name, size_t max, std::string* out) {
  Fd file(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return -errno;
  struct stat st;
  if (fstat(file.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    if (out->size() + static_cast<size_t>(n) > max) return -EFBIG;
    out->append(buf, static_cast<size_t>(n));
  }
}

struct TaskStateSave::Turn : StateFileTurn {};

TaskStateSave::TaskStateSave(zorb_full_scan_task* task) : uuid_(task->uuid, strnlen(task->uuid, sizeof task->uuid)) {
  if (task->scan_type == 4) return;  // priority scans are never saved
  int32_t profile;
  const int code = task_state_code(task, &profile);
  const uint32_t seconds = take_elapsed(task);
  if (code == 1) task->run_elapsed += seconds;
  else if (code == 2) task->pause_elapsed += seconds;
  else task->queue_elapsed += seconds;
  if (!plain_id(task->uuid)) {
    rc_ = -EINVAL;
    return;
  }
  char block[512];
  const int n = snprintf(block, sizeof block,
                         "profile_type=%d\nscan_type=%d\nstate=%d\nqueue_elapsed=%d\npause_elapsed=%d\n"
                         "run_elapsed=%d\nrecord_time=%ld\n",
                         task->profile_type, task->scan_type, task->state, task->queue_elapsed, task->pause_elapsed,
                         task->run_elapsed, static_cast<long>(time(nullptr)));
  if (n < 0 || static_cast<size_t>(n) >= sizeof block) {
    rc_ = -EOVERFLOW;
    return;
  }
  block_.assign(block, static_cast<size_t>(n));
  turn_ = std::make_unique<Turn>();
}

TaskStateSave::~TaskStateSave() = default;

// Every failed save is named in the log, the move's own too: its caller
// goes on, and the task is then not kept for the move.
int TaskStateSave::Write() {
  if (turn_ != nullptr) {
    turn_->Wait();
    rc_ = append_state_block(uuid_, block_);
    turn_.reset();
  }
  if (rc_ != 0) ZORB_LOG(2, "save_task_state(%s) failed: %d", uuid_.c_str(), rc_);
  return rc_;
}

// Through the same descriptors as the save: a link at any level leaves the
// file it points to alone. In its turn, after every save taken before.
void remove_task_state(const char* uuid) {
  if (!plain_id(uuid)) return;
  StateFileTurn turn;
  turn.Wait();
  const int dir_fd = open_state_dir(uuid, false);
  if (dir_fd < 0) return;
  Fd dir(dir_fd);
  unlinkat(dir.get(), kStateFileName, 0);
}

int zorb_full_scan_handle_wox_am_save(zorb_full_scan_ctx* ctx, const char* uuid) {
  std::unique_lock<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_ALL_BUT_STOPPED;
  zorb_full_scan_task* task = find_task(ctx, uuid, &mask, 0);
  if (task == nullptr) return 0;
  if (mask != LIST_DYING) {
    // A save that could not be written is answered as failed: the caller
    // must not take the machine's scan state for kept.
    TaskStateSave save(task);
    hold.unlock();
    return save.Write();
  }
  // Kept for the move only with its state in place: the save made when the
  // machine moved may have failed. Unsaved, the task stays in the grace
  // list, with its grace time untouched, whose end reports it (reason 6).
  // The file is read in its turn without the module lock, after the move's
  // own save.
  hold.unlock();
  const bool in_place = [&] {
    StateFileTurn turn;
    turn.Wait();
    return state_file_in_place(uuid);
  }();
  if (!in_place) {
    ZORB_LOG(2, "zorb_full_scan_handle_wox_am_save(%s): no state kept for the move", uuid);
    return -ENOENT;
  }
  hold.lock();
  // The grace time may have ended it meanwhile, with its end line.
  mask = LIST_DYING;
  task = find_task(ctx, uuid, &mask, 0);
  if (task == nullptr || mask != LIST_DYING) return 0;
  stop_at_head(ctx, task, REASON_SAVED);
  hold.unlock();
  do_stop_task(ctx, task);
  return 0;
}

int zorb_full_scan_handle_stop_vm(zorb_full_scan_ctx* ctx, const char* uuid) {
  for (int pass = 1;; ++pass) {
    bool found = false;
    {
      std::unique_lock<std::mutex> hold(ctx->lock);
      uint32_t mask = LIST_ALL_BUT_STOPPED;
      zorb_full_scan_task* task = find_task(ctx, uuid, &mask, 0);
      found = task != nullptr;
      if (found) ZORB_LOG(5, "zorb_full_scan_handle_stop_vm(%s): find task on queue(%d) try %d", uuid, mask, pass);
      if (task != nullptr && mask == LIST_DYING) {
        stop_at_head(ctx, task, REASON_MOVED);
        hold.unlock();
        do_stop_task(ctx, task);
      }
    }
    if (ctx->stop || pass == 21) {
      ZORB_LOG(4, "zorb_full_scan_handle_stop_vm(%s): timeout(%d) or shutdown(%d)", uuid, pass, ctx->stop);
      return 0;
    }
    {
      // One second a pass; a module stop ends the wait early.
      std::unique_lock<std::mutex> hold(ctx->lock);
      ctx->dying_cond.wait_for(hold, std::chrono::seconds(1), [&] { return ctx->stop != 0; });
    }
    if (!found) return 0;
  }
}

int zorb_full_scan_restore_task(zorb_full_scan_ctx* ctx, const char* uuid, const void* data, size_t size) {
  if (data == nullptr || size < sizeof(restore_record)) return -1;
  restore_record record;
  memcpy(&record, data, sizeof record);
  ZORB_LOG(5, "zorb_full_scan_restore_task(%s) new_task profile_type=%d scan_type=%d", uuid, record.profile_type,
           record.scan_type);
  zorb_full_scan_task* task = zorb_full_scan_new_task(ctx, uuid, static_cast<uint32_t>(record.profile_type),
                                                      static_cast<uint32_t>(record.scan_type));
  if (task == nullptr) {
    ZORB_LOG(2, "zorb_full_scan_new_task() failed");
    return -12;
  }
  // Only the three states a task can be in.
  task->state = record.state == TASK_RUNNING || record.state == TASK_PAUSED ? static_cast<uint16_t>(record.state)
                                                                             : static_cast<uint16_t>(TASK_NEVER_STARTED);
  task->queue_elapsed = record.queue_elapsed;
  task->pause_elapsed = record.pause_elapsed;
  task->run_elapsed = record.run_elapsed;
  // A task that never started has counted nothing: its walk starts from the
  // root and counts from zero, whatever the record carries.
  if (task->state != TASK_NEVER_STARTED) memcpy(task->counters, record.counters, sizeof task->counters);
  if (task->state == TASK_RUNNING) task->state = TASK_PAUSED;  // its wait counts as paused time
  int rc = 0;
  zorb_full_scan_task* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    uint32_t mask = LIST_ALL;
    zorb_full_scan_task* same = find_task(ctx, uuid, &mask, task->scan_type);
    if (same == nullptr) {
      uint32_t any = LIST_ALL;
      const bool park = find_task(ctx, uuid, &any, 0) != nullptr;
      ctx->nr_task += 1;
      journal_task_locked(ctx, task);
      queue_task_locked(ctx, park, task->profile_type, task);
    } else if (mask == LIST_DYING) {
      list_del_init(&same->link);
      old = same;
      ctx->nr_task += 1;
      journal_task_locked(ctx, task);
      queue_task_locked(ctx, false, task->profile_type, task);
    } else {
      rc = -16;
    }
  }
  if (old != nullptr) {
    std::lock_guard<std::mutex> hold(ctx->lock);
    zorb_full_scan_free_task(ctx, old);
  }
  if (rc == 0) ctx->journal.Sync();
  if (rc != 0) {
    ZORB_LOG(2, "zorb_full_scan_restore_task(%s) failed:  %d/%d/%d rc=%d", uuid, record.profile_type,
             record.scan_type, record.state, rc);
    if (task->op->fini != nullptr) task->op->fini(ctx, task);
    delete task;
  }
  return rc;
}

void full_scan_dying_worker(zorb_full_scan_ctx* ctx) {
  ZORB_LOG(6, "full_scan_dying_worker() started");
  std::unique_lock<std::mutex> hold(ctx->lock);
  while (!ctx->stop) {
    if (!list_empty(&ctx->dying)) {
      zorb_full_scan_task* head = task_of(ctx->dying.next);
      const uint64_t now = clock_ticks_now();
      const long hz = sysconf(_SC_CLK_TCK);
      if (hz > 0 && head->stamp < now &&
          (now - head->stamp) / static_cast<uint64_t>(hz) >= static_cast<uint64_t>(full_scan_dying_timeout)) {
        list_move_tail(&head->link, &ctx->stopped);
        hold.unlock();
        do_stop_task(ctx, head);
        hold.lock();
        continue;
      }
    }
    // End lines the agent did not take are told again on this thread's
    // turns: it wakes each second while the module runs.
    hold.unlock();
    tell_untold_when_due(ctx);
    hold.lock();
    if (ctx->stop) break;
    ctx->dying_cond.wait_for(hold, std::chrono::seconds(1));
  }
}
