// The pool workers: taking the next task, starting or resuming it, the run
// loop with its pause, and the scan-state events to the command handler.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "full_scan_internal.h"
#include "zorb_thread_start.h"

namespace {

// Takes the head of the first non-empty queue into `running` (caller holds
// the lock); the previous state goes to *previous.
zorb_full_scan_task* take_next_task(zorb_full_scan_ctx* ctx, std::unique_lock<std::mutex>& hold, uint16_t* previous) {
  struct Source {
    list_head* queue;
    int32_t* count;
    uint32_t cls;
  };
  const Source sources[] = {{&ctx->priority_queue, &ctx->nr_running_priority, 1},
                            {&ctx->manual_queue, &ctx->nr_running_manual, 2},
                            {&ctx->scheduled_queue, &ctx->nr_running_scheduled, 3}};
  for (const Source& s : sources) {
    if (list_empty(s.queue)) continue;
    zorb_full_scan_task* task = task_of(s.queue->next);
    list_move_tail(&task->link, &ctx->running);
    ctx->nr_running += 1;
    *s.count += 1;
    task->counted_class = s.cls;
    *previous = task->state;
    const uint32_t seconds = take_elapsed(task);
    if (task->state == TASK_PAUSED) task->pause_elapsed += seconds;
    else task->queue_elapsed += seconds;
    task->state = TASK_RUNNING;
    return task;
  }
  // Bounded, so a worker never outlives a stop that it missed.
  ctx->queue_cond.wait_for(hold, std::chrono::seconds(1));
  return nullptr;
}

int16_t command_of(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(ctx->lock);
  return task->command;
}

// Pauses a task whose command is pause. The operation answers -11 while a
// file of the task is still under way; it is asked again until the pause
// bound, so a file that never ends (a read of a hung mount) fails the pause
// rather than hold the worker: the task then ends with reason 3 and the
// worker takes the next. A cancel ends the wait at once, and one that came
// during the pause ends the task instead of being lost with the command.
void pause_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  const int bound = full_scan_pause_bound_seconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
  int rc = task->op->pause(ctx, task);
  while (rc == kPauseNotQuiet) {
    if (command_of(ctx, task) == CMD_STOP) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ZORB_LOG(2, "task->op->pause() not done in %d s: a file of the task is still under way", bound);
      rc = kPauseTimedOut;
      break;
    }
    // Never a busy loop, whatever the operation's own wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAskGapMs));
    rc = task->op->pause(ctx, task);
  }
  if (command_of(ctx, task) == CMD_STOP) {
    finish_stopped_task(ctx, task);
    return;
  }
  if (rc != 0) {
    ZORB_LOG(2, "task->op->pause() failed: %d", rc);
    finish_task(ctx, task, REASON_PAUSE_FAILED, rc);
    return;
  }
  send_scan_event(task, ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED, 0, 0, 1);
  std::unique_lock<std::mutex> hold(ctx->lock);
  if (task->command == CMD_STOP) {
    hold.unlock();
    finish_stopped_task(ctx, task);
    return;
  }
  list_move(&task->link, is_manual_class(task->profile_type) ? &ctx->manual_queue : &ctx->scheduled_queue);
  // Uncounted from the class it was counted in, whichever queue it returns to.
  ctx->nr_running -= 1;
  if (task->counted_class == 1) ctx->nr_running_priority -= 1;
  else if (task->counted_class == 2) ctx->nr_running_manual -= 1;
  else if (task->counted_class == 3) ctx->nr_running_scheduled -= 1;
  task->counted_class = 0;
  task->command = CMD_NONE;
  task->state = TASK_PAUSED;
  task->run_elapsed += take_elapsed(task);
  // A worker must come back for it.
  if (ctx->pool != nullptr) g_thread_pool_push(ctx->pool, ctx, nullptr);
}

void run_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  ZORB_LOG(6, "run_task() - running");
  task->state = TASK_RUNNING;
  for (;;) {
    const int16_t command = command_of(ctx, task);
    if (command == CMD_PAUSE) break;
    if (command == CMD_STOP) {
      ZORB_LOG(6, "run_task() - stopping");
      finish_stopped_task(ctx, task);
      return;
    }
    if (const int rc = task->op->run(ctx, task); rc != 0) {
      int32_t reason, value;
      {
        std::lock_guard<std::mutex> hold(ctx->lock);
        reason = task->reason;
        value = task->value;
      }
      // A run that fails has no walk to carry on: never reported complete.
      if (rc < 0 && reason == REASON_ENDED) {
        reason = REASON_RESUME_FAILED;
        value = rc;
      }
      finish_task(ctx, task, reason, value);
      return;
    }
  }
  ZORB_LOG(6, "run_task() - pausing");
  pause_task(ctx, task);
}

// The start line goes before the start operation: once that runs, the walk
// can report findings, and the agent must hear of the scan before any of
// them. A start that fails then ends the scan it announced: its stopped
// event (reason 2) is the scan's end line.
// A stop that came while the start line waited for its place (a stalled
// agent) ends the scan before its walk begins: it reports no files.
void start_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  send_scan_event(task, ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 0, 0, 1);
  bool stopped = false;
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    stopped = task->command == CMD_STOP;
    // Never started: its stop operation is not called.
    if (stopped) task->state = TASK_NEVER_STARTED;
  }
  if (stopped) {
    finish_stopped_task(ctx, task);
    return;
  }
  const int rc = task->op->start(ctx, task);
  if (rc != 0) {
    // A stop during the start (a held call given up at it) ends the scan as
    // that stop says, as it would once the walk runs, not as a failed start.
    if (command_of(ctx, task) == CMD_STOP) finish_stopped_task(ctx, task);
    else finish_task(ctx, task, REASON_START_FAILED, rc);
    return;
  }
  run_task(ctx, task);
}

// The resumed line goes before the resume operation, as the start line
// before the start: once the walk runs again it can report findings, and
// the agent must hear of the resume before any of them. A resume that then
// fails ends the scan: its stopped event (reason 4) is the end line.
void resume_task(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  send_scan_event(task, ZORB_EVENT_CMD_HANDLER_SCAN_RESUMED, 0, 0, 1);
  int rc = task->op->resume(ctx, task);
  for (int retries = 0; rc == -11; ++retries) {
    if (command_of(ctx, task) == CMD_STOP) {
      finish_stopped_task(ctx, task);
      return;
    }
    if (retries >= full_scan_resume_retry) {
      finish_task(ctx, task, REASON_RESUME_FAILED, -11);
      return;
    }
    rc = task->op->resume(ctx, task);
  }
  if (rc == 0) {
    run_task(ctx, task);
    return;
  }
  if (command_of(ctx, task) == CMD_STOP) finish_stopped_task(ctx, task);
  else finish_task(ctx, task, REASON_RESUME_FAILED, rc);
}

}  // namespace

_zorb_event* full_scan_new_event(uint32_t to, uint32_t code, void* payload, size_t size, zorb_free_fn data_free) {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    if (data_free != nullptr) data_free(payload);
    else free(payload);
    ZORB_LOG(2, "zorb_event_alloc() failed");
    return nullptr;
  }
  e->to = to;
  e->from = ZORB_EVENT_MANUALSCAN;
  e->type = code;
  e->data = payload;
  e->data_size = payload != nullptr ? size : 0;
  e->data_free = data_free;
  return e;
}

_zorb_event* full_scan_send_sync(uint32_t to, uint32_t code, void* payload, size_t size, zorb_free_fn data_free) {
  _zorb_event* e = full_scan_new_event(to, code, payload, size, data_free);
  if (e != nullptr) send_zorb_event_sync(e);
  return e;
}

int send_scan_event(const zorb_full_scan_task* task, uint32_t code, int32_t reason, int32_t result_code,
                    int32_t task_alive, zorb_receipt* receipt) {
  auto* state = static_cast<zorb_scan_state*>(calloc(1, sizeof(zorb_scan_state)));
  if (state == nullptr) {
    zorb_receipt_settle(receipt, -1);
    return -1;
  }
  memcpy(state->uuid, task->uuid, sizeof state->uuid);
  state->uuid[47] = '\0';
  state->profile_type = task->profile_type;
  state->scan_type = task->scan_type;
  state->reason = reason;
  state->result_code = result_code;
  state->task_alive = task_alive;
  state->queue_elapsed = task->queue_elapsed;
  state->pause_elapsed = task->pause_elapsed;
  state->run_elapsed = task->run_elapsed;
  memcpy(state->counters, task->counters, sizeof state->counters);
  return send_scan_state(state, code, false, receipt);
}

int send_scan_state(zorb_scan_state* state, uint32_t code, bool queued, zorb_receipt* receipt) {
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    free(state);
    zorb_receipt_settle(receipt, -1);
    return -1;
  }
  // Held by the event: settled by whoever writes the line, or as not sent
  // once nobody can.
  zorb_event_attach_receipt(e, receipt);
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_SCANENGINE;  // the command handler takes scan states from scan control's id
  e->type = code;
  e->data = state;
  e->data_size = sizeof *state;
  e->data_free = free;
  if (queued) {
    // Never droppable: an end line must reach the agent.
    e->flags = ZORB_EVENT_FLAG_SERIAL;
    send_zorb_event_async(e);
  } else if (const int rc = send_zorb_event_sync(e); rc != 0) {
    ZORB_LOG(2, "send_zorb_event_sync(SCAN_STOPPED) failed: %d", rc);
  }
  zorb_event_release(e);
  return 0;
}

void new_full_scan_worker(gpointer, gpointer user_data) {
  auto* ctx = static_cast<zorb_full_scan_ctx*>(user_data);
  ctx->active.fetch_add(1);
  const int line = __LINE__;
  zorb_full_scan_task* task = nullptr;
  GThreadPool* pool = ctx->pool;
  if (pool != nullptr && g_thread_pool_get_max_threads(pool) >= 0 &&
      g_thread_pool_get_num_threads(pool) > static_cast<guint>(g_thread_pool_get_max_threads(pool))) {
    ZORB_LOG(5, "(%p) %s(%d) skip enter %u/%d/%d", static_cast<void*>(ctx), __func__, line,
             g_thread_pool_get_num_threads(pool), ctx->active.load(), ctx->nr_running);
    g_thread_pool_push(pool, ctx, nullptr);
  } else {
    ZORB_LOG(5, "(%p) %s(%d) enter %u/%d/%d", static_cast<void*>(ctx), __func__, line,
             pool ? g_thread_pool_get_num_threads(pool) : 0u, ctx->active.load(), ctx->nr_running);
    if (ctx->stop) {
      ZORB_LOG(5, "(%p) %s() skip handle task because ctx->stop=%d", static_cast<void*>(ctx), __func__, ctx->stop);
    } else {
      uint16_t previous = TASK_NEVER_STARTED;
      {
        std::unique_lock<std::mutex> hold(ctx->lock);
        task = take_next_task(ctx, hold, &previous);
      }
      if (task != nullptr) {
        ZORB_LOG(4, "(%p) %s() handle task %p doing  ", static_cast<void*>(ctx), __func__, static_cast<void*>(task));
        // Taken as the module stops, or once the daemon's stop has begun:
        // it tells the scanners and the on-demand walk to stop before this
        // module, so a scan started or resumed now would only count files no
        // scanner answered. Ended as the module's stop ends the others.
        if (ctx->stop || zorb_event_waits_stopped() != 0)
          finish_task(ctx, task, REASON_HALTED, full_scan_halt_value());
        else if (previous == TASK_NEVER_STARTED) start_task(ctx, task);
        else resume_task(ctx, task);
        ZORB_LOG(5, "(%p) %s() handle task %p done  ", static_cast<void*>(ctx), __func__, static_cast<void*>(task));
      }
    }
  }
  if (ctx->active.fetch_sub(1) == 1)
    ZORB_LOG(4, "(%p) %s() handle task %p nr_worker == 0  ", static_cast<void*>(ctx), __func__,
             static_cast<void*>(task));
  if (ctx->stop) ZORB_LOG(4, "Fullscan module is stopping and quit task:%p", static_cast<void*>(task));
  else ZORB_LOG(5, "(%p) %s(%d) exit %u/%d/%d", static_cast<void*>(ctx), __func__, line,
                pool ? g_thread_pool_get_num_threads(pool) : 0u, ctx->active.load(), ctx->nr_running);
}

int zorb_full_scan_start(zorb_full_scan_ctx* ctx) {
  ctx->halting = false;
  // Before any scan of this start can be accepted: their lines come after.
  tell_left_scans(ctx);
  ctx->active = 0;
  GError* error = nullptr;
  ctx->pool = g_thread_pool_new(new_full_scan_worker, ctx, ctx->nr_worker, TRUE, &error);
  if (ctx->pool == nullptr || error != nullptr) {
    // No threads to be had (a task limit): the module does not start. GLib
    // may give the pool with fewer threads and the error set.
    ZORB_LOG(2, "g_thread_pool_new() failed: %s", error ? error->message : "?");
    g_clear_error(&error);
    if (ctx->pool != nullptr) g_thread_pool_free(ctx->pool, TRUE, TRUE);
    ctx->pool = nullptr;
    return EAGAIN;
  }
  ctx->stop = 0;
  if (const int rc = ZorbStartThread(&ctx->dying_thread, full_scan_dying_worker, ctx); rc != 0) {
    ZORB_LOG(2, "pthread_create() failed: %d", rc);
    ctx->stop = 1;
    g_thread_pool_free(ctx->pool, TRUE, TRUE);
    ctx->pool = nullptr;
    return rc;
  }
  ZORB_LOG(6, "zorb_full_scan_start ctx->stop=0");
  return 0;
}

void zorb_full_scan_stop(zorb_full_scan_ctx* ctx) {
  ctx->halting = true;
  {
    std::lock_guard<std::mutex> hold(ctx->lock);
    ctx->stop = 1;
    // Running tasks end at their next run-loop turn, so the pool can drain.
    halt_running_locked(ctx);
    ctx->queue_cond.notify_all();
    ctx->dying_cond.notify_all();
  }
  ZORB_LOG(6, ">> %s g_thread_pool_free", __func__);
  if (ctx->pool != nullptr) g_thread_pool_free(ctx->pool, TRUE, TRUE);
  ctx->pool = nullptr;
  ZORB_LOG(6, "<< %s g_thread_pool_free", __func__);
  if (ctx->dying_thread.joinable()) ctx->dying_thread.join();
  // What came in since the notify (a request, a follower of a parked
  // machine) ends with its line too; then the journal is written once,
  // with the outcomes of the lines out as they stand after a bounded wait:
  // the daemon's stop has the agent's writer take what the agent takes at
  // once and count the rest, so they settle quickly; one still out stays.
  end_listed_tasks(ctx);
  ctx->journal.SettleLinesOut(kStopLinesWaitMs);
  ctx->journal.Sync();
}
