// Machine moves: the task state file, the save and stop-machine requests,
// the restore request and the grace list's worker.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "full_scan_internal.h"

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

// Makes "../guests/<id>/am", each level mode 0775 when missing.
int make_state_dir(const char* uuid) {
  const std::string levels[] = {"../guests", std::string("../guests/") + uuid, std::string("../guests/") + uuid + "/am"};
  for (const std::string& dir : levels)
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return -errno;
  return 0;
}

// Moves a task into `stopped` ahead of the others (caller holds the lock).
void stop_at_head(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int32_t reason) {
  list_move(&task->link, &ctx->stopped);
  task->reason = reason;
  task->value = 0;
}

}  // namespace

bool task_state_path(const char* uuid, char* out, size_t size) {
  if (!plain_id(uuid)) return false;
  const int n = snprintf(out, size, "%s/%s/%s", "../guests", uuid, "am/wox_am.vmotion");
  return n > 0 && static_cast<size_t>(n) < size;
}

int save_task_state(zorb_full_scan_task* task) {
  if (task == nullptr) return -2;
  if (task->scan_type == 4) return 0;
  int32_t profile;
  const int code = task_state_code(task, &profile);
  const uint32_t seconds = take_elapsed(task);
  if (code == 1) task->run_elapsed += seconds;
  else if (code == 2) task->pause_elapsed += seconds;
  else task->queue_elapsed += seconds;
  char path[256];
  if (!task_state_path(task->uuid, path, sizeof path)) return -EINVAL;
  if (const int rc = make_state_dir(task->uuid); rc != 0) return rc;
  FILE* f = fopen(path, "a+");
  if (f == nullptr) return -errno;
  fprintf(f, "profile_type=%d\n", task->profile_type);
  fprintf(f, "scan_type=%d\n", task->scan_type);
  fprintf(f, "state=%d\n", task->state);
  fprintf(f, "queue_elapsed=%d\n", task->queue_elapsed);
  fprintf(f, "pause_elapsed=%d\n", task->pause_elapsed);
  fprintf(f, "run_elapsed=%d\n", task->run_elapsed);
  fprintf(f, "record_time=%ld\n", static_cast<long>(time(nullptr)));
  const bool ok = fflush(f) == 0;
  const int err = errno;
  fclose(f);
  return ok ? 0 : -err;
}

void remove_task_state(const char* uuid) {
  char path[256];
  if (task_state_path(uuid, path, sizeof path)) unlink(path);
}

int zorb_full_scan_handle_wox_am_save(zorb_full_scan_ctx* ctx, const char* uuid) {
  std::unique_lock<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_ALL_BUT_STOPPED;
  zorb_full_scan_task* task = find_task(ctx, uuid, &mask, 0);
  if (task == nullptr) return 0;
  if (mask == LIST_DYING) {
    stop_at_head(ctx, task, REASON_SAVED);
    hold.unlock();
    do_stop_task(ctx, task);
    return 0;
  }
  save_task_state(task);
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
  memcpy(task->counters, record.counters, sizeof task->counters);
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
      queue_task_locked(ctx, park, task->profile_type, task);
    } else if (mask == LIST_DYING) {
      list_del_init(&same->link);
      old = same;
      ctx->nr_task += 1;
      queue_task_locked(ctx, false, task->profile_type, task);
    } else {
      rc = -16;
    }
  }
  if (old != nullptr) {
    std::lock_guard<std::mutex> hold(ctx->lock);
    zorb_full_scan_free_task(ctx, old);
  }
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
    ctx->dying_cond.wait_for(hold, std::chrono::seconds(1));
  }
}
