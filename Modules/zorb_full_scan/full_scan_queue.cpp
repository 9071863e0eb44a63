// The task lists: creating, finding, queueing (with preemption), stopping,
// finishing and cleaning up tasks, the worker count and the module's stop.
#include <string.h>
#include <sys/times.h>
#include <unistd.h>

#include <new>

#include "full_scan_internal.h"
#include "zorb_states.h"

namespace {

struct ListRow {
  list_head zorb_full_scan_ctx::*list;
  uint32_t bit;
};

// Search order of find_task.
const ListRow kLists[] = {
    {&zorb_full_scan_ctx::priority_queue, LIST_PRIORITY}, {&zorb_full_scan_ctx::manual_queue, LIST_MANUAL},
    {&zorb_full_scan_ctx::scheduled_queue, LIST_SCHEDULED}, {&zorb_full_scan_ctx::running, LIST_RUNNING},
    {&zorb_full_scan_ctx::stopped, LIST_STOPPED},           {&zorb_full_scan_ctx::dying, LIST_DYING},
    {&zorb_full_scan_ctx::parked, LIST_PARKED},
};

// The order in which a stop ends the tasks it finds listed, and the reason
// each gets: the queues as the notify has always drained them, then the
// tasks waiting on others, terminated by the stop; a task in the grace list
// had ended with its machine's move, which its end line says, as the grace
// time's end would.
const struct {
  list_head zorb_full_scan_ctx::*list;
  int32_t reason;
} kStopOrder[] = {
    {&zorb_full_scan_ctx::manual_queue, REASON_HALTED}, {&zorb_full_scan_ctx::scheduled_queue, REASON_HALTED},
    {&zorb_full_scan_ctx::priority_queue, REASON_HALTED}, {&zorb_full_scan_ctx::parked, REASON_HALTED},
    {&zorb_full_scan_ctx::dying, REASON_MOVED},
};

enum : uint32_t { CLASS_NONE = 0, CLASS_PRIORITY = 1, CLASS_MANUAL = 2, CLASS_SCHEDULED = 3 };

int32_t* class_count(zorb_full_scan_ctx* ctx, uint32_t cls) {
  switch (cls) {
    case CLASS_PRIORITY: return &ctx->nr_running_priority;
    case CLASS_MANUAL: return &ctx->nr_running_manual;
    case CLASS_SCHEDULED: return &ctx->nr_running_scheduled;
    default: return nullptr;
  }
}

// Takes a task out of `running` bookkeeping (caller holds the lock).
void uncount_running(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  if (task->counted_class == CLASS_NONE) return;
  ctx->nr_running -= 1;
  if (int32_t* n = class_count(ctx, task->counted_class)) *n -= 1;
  task->counted_class = CLASS_NONE;
}

// First running task of the class whose command is not pause yet.
zorb_full_scan_task* running_of_class(zorb_full_scan_ctx* ctx, bool manual) {
  for (list_head* n = ctx->running.next; n != &ctx->running; n = n->next) {
    zorb_full_scan_task* t = task_of(n);
    if (is_manual_class(t->profile_type) == manual && t->command != CMD_PAUSE) return t;
  }
  return nullptr;
}

bool preempt(zorb_full_scan_ctx* ctx, bool manual, const char* log_name) {
  zorb_full_scan_task* t = running_of_class(ctx, manual);
  if (t == nullptr) return false;
  // A stop request stays: pausing a task that is being stopped would lose it.
  if (t->command != CMD_STOP) t->command = CMD_PAUSE;
  ZORB_LOG(2, "%s(%s) done", log_name, t->uuid);
  return true;
}

const zorb_full_scan_op* ops_of(uint32_t scan_type) {
  return scan_type == 1 ? &zorb_full_scan_local_op : &zorb_full_scan_epsec_op;
}

void release_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  if (task->op != nullptr && task->op->fini != nullptr) task->op->fini(ctx, task);
  delete task;
}

// Moves a queued task to `stopped` with reason 1 (caller holds the lock).
void stop_listed(zorb_full_scan_task* task, list_head* stopped, int32_t reason) {
  list_move_tail(&task->link, stopped);
  task->reason = reason;
  task->value = 0;
}

// Asks scan control whether the machine has a configuration.
int check_vm_config(const char* uuid, int32_t profile_type) {
  struct Query {
    char uuid[48];
    int32_t profile_type;
    int32_t pad;
  };
  static_assert(sizeof(Query) == 56);
  auto* q = static_cast<Query*>(calloc(1, sizeof(Query)));
  if (q == nullptr) return -12;
  strncpy(q->uuid, uuid, sizeof q->uuid - 1);
  q->profile_type = profile_type;
  _zorb_event* e = full_scan_send_sync(ZORB_EVENT_SCANENGINE, ZORB_EVENT_SCANENGINE_QUERY_VM_CONFIG, q, sizeof *q, nullptr);
  if (e == nullptr) return -12;
  int rc;
  if (e->result == nullptr || e->result_size < sizeof(int32_t)) {
    ZORB_LOG(2, "send_zorb_event_sync(QUERY_VM_CONFIG) failed: %d", -1);
    rc = -1;
  } else {
    int32_t id;
    memcpy(&id, e->result, sizeof id);
    rc = id >= 0 ? id : -2;
    if (id >= 0) ZORB_LOG(2, "zorb_full_scan_add_task() - done(): config_id=%d", id);
  }
  zorb_event_release(e);
  return rc;
}

}  // namespace

bool is_manual_class(uint32_t profile_type) { return profile_type == 1 || profile_type == 2; }

uint64_t clock_ticks_now() {
  struct tms t;
  return static_cast<uint64_t>(times(&t));
}

uint32_t take_elapsed(zorb_full_scan_task* task) {
  const uint64_t now = clock_ticks_now();
  const long hz = sysconf(_SC_CLK_TCK);
  uint32_t seconds = 0;
  if (now > task->stamp && hz > 0) seconds = static_cast<uint32_t>((now - task->stamp) / static_cast<uint64_t>(hz));
  task->stamp = now;
  return seconds;
}

zorb_full_scan_task* find_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t* mask, uint32_t scan_type) {
  for (const ListRow& row : kLists) {
    if ((*mask & row.bit) == 0) continue;
    list_head* head = &(ctx->*row.list);
    for (list_head* n = head->next; n != head; n = n->next) {
      zorb_full_scan_task* t = task_of(n);
      if (strcmp(t->uuid, uuid) == 0 && (scan_type == 0 || t->scan_type == scan_type)) {
        *mask = row.bit;
        return t;
      }
    }
  }
  *mask = 0;
  return nullptr;
}

int task_state_code(const zorb_full_scan_task* task, int32_t* profile) {
  if (task == nullptr) {
    *profile = 1;
    return 4;
  }
  *profile = static_cast<int32_t>(task->profile_type);
  if (task->command == CMD_STOP) return 3;
  return task->state;
}

int zorb_full_scan_init(int count, zorb_full_scan_ctx** out) {
  if (out == nullptr) return -1;
  auto* ctx = new (std::nothrow) zorb_full_scan_ctx;
  if (ctx == nullptr) return -1;
  ctx->nr_worker = count;
  *out = ctx;
  return 0;
}

void zorb_full_scan_fini(zorb_full_scan_ctx* ctx) { delete ctx; }

zorb_full_scan_task* zorb_full_scan_new_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t profile_type,
                                             uint32_t scan_type) {
  auto* task = new (std::nothrow) zorb_full_scan_task{};
  if (task == nullptr) return nullptr;
  strncpy(task->uuid, uuid, sizeof task->uuid - 1);
  task->profile_type = profile_type;
  task->scan_type = scan_type;
  task->op = ops_of(scan_type);
  // A stop command is the agent's cancel unless the module's stop says else.
  task->stop_reason = REASON_STOP;
  list_init(&task->link);
  if (task->op->init(ctx, task) != 0) {
    release_task(ctx, task);
    return nullptr;
  }
  task->stamp = clock_ticks_now();
  return task;
}

void zorb_full_scan_free_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  ctx->journal.Remove(task->journal_id);
  release_task(ctx, task);
  ctx->nr_task -= 1;
}

void queue_task_locked(zorb_full_scan_ctx* ctx, bool park, uint32_t profile_type, zorb_full_scan_task* task) {
  if (park) {
    list_add_tail(&task->link, &ctx->parked);
  } else if (task->scan_type == 4) {
    list_add_tail(&task->link, &ctx->priority_queue);
    if (ctx->nr_running == ctx->active.load() && ctx->nr_running_manual + ctx->nr_running_scheduled != 0) {
      if (!preempt(ctx, false, "preempt_schedule_task")) preempt(ctx, true, "preempt_manual_task");
    }
  } else if (is_manual_class(profile_type)) {
    list_add_tail(&task->link, &ctx->manual_queue);
    if (ctx->nr_running == ctx->active.load() && ctx->nr_running_scheduled != 0) preempt(ctx, false, "preempt_task");
  } else {
    list_add_tail(&task->link, &ctx->scheduled_queue);
  }
  if (!park) ctx->queue_cond.notify_one();
  if (ctx->pool == nullptr) return;
  // One work item per live task, so a task queued behind a busy worker is
  // taken when that worker comes back.
  g_thread_pool_push(ctx->pool, ctx, nullptr);
  int d = ctx->nr_task - static_cast<int>(g_thread_pool_unprocessed(ctx->pool));
  while (d > 0) {
    ZORB_LOG(5, "__zorb_full_scan_queue_task(%s,%d/%d/%d) task: %d/%d/%d/%d/%d %d", task->uuid, profile_type,
             task->scan_type, park, ctx->active.load(), ctx->nr_running, ctx->nr_running_scheduled, ctx->nr_task,
             g_thread_pool_unprocessed(ctx->pool), d);
    g_thread_pool_push(ctx->pool, ctx, nullptr);
    d -= 1;
  }
  ZORB_LOG(2, "__zorb_full_scan_queue_task(%s,%d/%d/%d) done: %d/%d/%d/%d/%d", task->uuid, profile_type,
           task->scan_type, park, ctx->active.load(), ctx->nr_running, ctx->nr_running_scheduled, ctx->nr_task,
           g_thread_pool_unprocessed(ctx->pool));
}

int zorb_full_scan_add_task(zorb_full_scan_ctx* ctx, const char* uuid, int32_t profile_type, int32_t scan_type) {
  if (full_scan_check_vm_config != 0 && (scan_type == 1 || scan_type == 2)) {
    const int rc = check_vm_config(uuid, profile_type);
    if (rc < 0) {
      ZORB_LOG(2, "zorb_full_scan_add_task() - check_vm_config() failed: %d", rc);
      return rc;
    }
  }
  // The agent asks: ends it has not taken are told first, ahead of every
  // line of the scan it asks for now.
  tell_untold(ctx);
  std::unique_lock<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_ALL;
  if (find_task(ctx, uuid, &mask, static_cast<uint32_t>(scan_type)) != nullptr) {
    ZORB_LOG(2, "zorb_full_scan_add_task(%s) failed:  %d/%d/%d rc=%d", uuid, profile_type, scan_type, mask, -16);
    return -16;
  }
  mask = LIST_ALL;
  bool park = false;
  if (find_task(ctx, uuid, &mask, 0) != nullptr) {
    if (scan_type == 4 && mask == LIST_RUNNING) return -16;
    park = true;
  }
  zorb_full_scan_task* task =
      zorb_full_scan_new_task(ctx, uuid, static_cast<uint32_t>(profile_type), static_cast<uint32_t>(scan_type));
  if (task == nullptr) return -1;
  ctx->nr_task += 1;
  journal_task_locked(ctx, task);
  ZORB_LOG(6, "__zorb_full_scan_queue_task %p (%s) doing:  %d/%d/%d rc=%d", static_cast<void*>(task), uuid,
           profile_type, scan_type, park, 0);
  queue_task_locked(ctx, park, static_cast<uint32_t>(profile_type), task);
  ZORB_LOG(6, "__zorb_full_scan_queue_task %p (%s) done:  %d/%d/%d rc=%d", static_cast<void*>(task), uuid,
           profile_type, scan_type, park, 0);
  hold.unlock();
  // Kept before the answer: a scan accepted is never lost untold.
  ctx->journal.Sync();
  return 0;
}

int zorb_full_scan_del_task(zorb_full_scan_ctx* ctx, const char* uuid, int32_t scan_type) {
  std::unique_lock<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_ALL_BUT_STOPPED;
  zorb_full_scan_task* task = find_task(ctx, uuid, &mask, static_cast<uint32_t>(scan_type));
  if (task == nullptr) {
    ZORB_LOG(2, "zorb_full_scan_del_task(%s) failed:  %d/%d/%d rc=%d", uuid, 0, scan_type, 0, -2);
    return -2;
  }
  if (mask == LIST_RUNNING) {
    task->command = CMD_STOP;
    task->stop_reason = REASON_STOP;
    task->stop_value = 0;
    return 0;
  }
  stop_listed(task, &ctx->stopped, REASON_STOP);
  hold.unlock();
  do_stop_task(ctx, task);
  return 0;
}

int zorb_full_scan_task_finished(zorb_full_scan_ctx* ctx, const char* uuid, const zorb_scan_state* report) {
  std::unique_lock<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_QUEUED_OR_RUNNING;
  zorb_full_scan_task* task = find_task(ctx, uuid, &mask, report->scan_type);
  if (task == nullptr) return 0;
  memcpy(task->counters, report->counters, sizeof task->counters);
  int32_t reason = report->reason, value = report->result_code;
  // The on-demand scan reports a stopped walk (reason 1) whoever stopped it.
  // Only the agent's cancel makes that a cancel; its own module's stop (the
  // daemon's stop, a reload) ends the scan terminated, as this module's does.
  if (reason == REASON_STOP) {
    const bool asked = task->command == CMD_STOP;
    reason = asked ? task->stop_reason : REASON_HALTED;
    value = asked ? task->stop_value : full_scan_halt_value();
  }
  if (mask == LIST_RUNNING) {
    task->reason = reason;
    task->value = value;
    task->op->finished(ctx, task);
    return 0;
  }
  const bool to_dying = reason == REASON_MOVED && full_scan_dying_timeout != 0;
  std::optional<TaskStateSave> save;
  if (to_dying) {
    save.emplace(task);
    list_move_tail(&task->link, &ctx->dying);
  } else {
    list_move_tail(&task->link, &ctx->stopped);
  }
  task->reason = reason;
  task->value = value;
  hold.unlock();
  if (save) save->Write();
  else do_stop_task(ctx, task);
  return 0;
}

int zorb_full_scan_query_task(zorb_full_scan_ctx* ctx, const char* uuid, uint32_t scan_type, int32_t* profile) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  uint32_t mask = LIST_ALL_BUT_STOPPED;
  return task_state_code(find_task(ctx, uuid, &mask, scan_type), profile);
}

int zorb_full_scan_handle_set_worker(zorb_full_scan_ctx* ctx, int n) {
  if (n < kMinWorkers || n > kMaxWorkers) {
    ZORB_LOG(3, "%s() nr = %d", __func__, n);
    return -1;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  if (ctx->pool != nullptr) {
    g_thread_pool_set_max_threads(ctx->pool, n, nullptr);
    ctx->nr_worker = g_thread_pool_get_max_threads(ctx->pool);
  } else {
    ctx->nr_worker = n;
  }
  ZORB_LOG(5, "%s() The new worker thread (%d/%d)", __func__, static_cast<int>(g_thread_pool_get_max_unused_threads()),
           ctx->nr_worker);
  return 0;
}

void finish_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task, int32_t reason, int32_t value) {
  std::unique_lock<std::mutex> hold(ctx->lock);
  const bool to_dying = reason == REASON_MOVED && full_scan_dying_timeout != 0;
  std::optional<TaskStateSave> save;
  if (to_dying) {
    save.emplace(task);
    list_move_tail(&task->link, &ctx->dying);
  } else {
    list_move_tail(&task->link, &ctx->stopped);
  }
  task->reason = reason;
  task->value = value;
  uncount_running(ctx, task);
  hold.unlock();
  if (save) save->Write();
  else do_stop_task(ctx, task);
}

void finish_stopped_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  int32_t reason, value;
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    reason = task->stop_reason;
    value = task->stop_value;
  }
  finish_task(ctx, task, reason, value);
}

void do_stop_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  if (task->reason != REASON_SAVED) remove_task_state(task->uuid);
  if (task->state != TASK_NEVER_STARTED && task->reason != REASON_SAVED && task->reason != REASON_NO_STOP_OP) {
    const int rc = task->op->stop(ctx, task);
    if (rc != 0) ZORB_LOG(5, "task->op->stop() failed: %d", rc);
  }
  int nr_task;
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    list_del_init(&task->link);
    uncount_running(ctx, task);
    uint32_t mask = LIST_ALL_BUT_STOPPED;
    zorb_full_scan_task* next = find_task(ctx, task->uuid, &mask, 0);
    if (next != nullptr && mask == LIST_PARKED) {
      list_del_init(&next->link);
      queue_task_locked(ctx, false, next->profile_type, next);
    }
    const uint32_t seconds = take_elapsed(task);
    if (task->state == TASK_NEVER_STARTED) task->queue_elapsed += seconds;
    else if (task->state == TASK_PAUSED) task->pause_elapsed += seconds;
    else task->run_elapsed += seconds;
    nr_task = ctx->nr_task;
  }
  ZORB_LOG(5, "do_stop_task() - cleanup task[%s(%d:%d)]/%d\n", task->uuid, task->profile_type, task->scan_type,
           nr_task);
  if (task->reason != REASON_SAVED) {
    // The scan leaves the journal once the agent has taken its end line,
    // as the line's receipt tells (journal_line_outcome); with no receipt
    // to be had (memory short) once the line is handed on, as it can.
    zorb_receipt* receipt = ctx->journal.LineOut(task->journal_id);
    if (receipt != nullptr) task->journal_id = 0;
    send_scan_event(task, ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, task->reason, task->value, 0, receipt);
    zorb_receipt_release(receipt);
  }
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    zorb_full_scan_free_task(ctx, task);
  }
  // Kept for a move (silent by design), or with no receipt: out of the
  // journal, without waiting on a write in flight, which writes this too. A
  // stop writes the journal once, at its end.
  if (!ctx->halting) ctx->journal.Sync(false);
}

int32_t full_scan_halt_value() {
  // The worker sets its restart reason before it stops; a plain stop has none.
  const zorb_shared_states* block = ZORBStates::GetInstance()->Block();
  return block != nullptr ? static_cast<int32_t>(block->restart_reason) : 0;
}

void halt_running_locked(zorb_full_scan_ctx* ctx) {
  const int32_t value = full_scan_halt_value();
  for (list_head* n = ctx->running.next; n != &ctx->running; n = n->next) {
    zorb_full_scan_task* task = task_of(n);
    if (task->command == CMD_STOP) continue;  // the agent's cancel stays one
    task->command = CMD_STOP;
    task->stop_reason = REASON_HALTED;
    task->stop_value = value;
  }
}

// A stop that is not the agent's cancel ends each scan with the terminated
// line and its reason, never the cancel's line nobody asked for.
void end_listed_tasks(zorb_full_scan_ctx* ctx) {
  const int32_t value = full_scan_halt_value();
  for (;;) {
    std::unique_lock<std::mutex> hold(ctx->lock);
    zorb_full_scan_task* task = nullptr;
    int32_t reason = REASON_HALTED;
    for (const auto& row : kStopOrder) {
      list_head* head = &(ctx->*row.list);
      if (!list_empty(head)) {
        task = task_of(head->next);
        reason = row.reason;
        break;
      }
    }
    if (task == nullptr) break;
    stop_listed(task, &ctx->stopped, reason);
    if (reason == REASON_HALTED) task->value = value;
    hold.unlock();
    do_stop_task(ctx, task);
  }
}

void zorb_full_scan_notify_stop(zorb_full_scan_ctx* ctx) {
  ctx->halting = true;
  // Queued, paused, parked and moved-away tasks end now; a parked one's
  // turn would never come.
  end_listed_tasks(ctx);
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    halt_running_locked(ctx);
    ctx->queue_cond.notify_all();
    ctx->dying_cond.notify_all();
    ctx->stop = 1;
  }
  ctx->journal.Sync();
  ZORB_LOG(6, "%s() >> set worker thread to 0", __func__);
  // Workers already inside a task finish it; no new one is taken.
  ZORB_LOG(6, "%s() << set worker thread to 0", __func__);
}
