// One watched call (zorb_watched_call.h): the thread, its job, the bounded
// and cancellable wait, and the end told only once the module's code is done.
#include "zorb_watched_call.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "zorb_cpu_mask.h"
#include "zorb_log.h"
#include "zorb_thread_start.h"
#include "zorb_static_tls.h"

namespace {

constexpr auto kSlice = std::chrono::milliseconds(100);

// Shared by the waiter and the work's thread; core code only, so whichever
// drops it last runs nothing of the module. Lock order: the job's lock, then
// `lock` (the hooks below take it); the waiter never calls into the job
// holding `lock`.
struct WatchedState {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;                  // under lock: the work and its callable are gone
  bool late = false;                  // under lock: its Finish() said it was given up
  std::atomic<bool> cancel{false};    // the work leaves at its next check
  std::atomic<bool> given_up{false};  // its job was given up, by anyone, and the caller's hook has run
  std::atomic<bool> at_cap{false};    // held past the bound with the cap reached
  std::shared_ptr<ZorbHungJob> job;
  std::function<void()> work;         // moved to the thread, destroyed there
};

ZORB_STATIC_TLS thread_local WatchedState* t_watched = nullptr;

void Wake(WatchedState* state) {
  { std::lock_guard<std::mutex> hold(state->lock); }
  state->cond.notify_all();
}

void RunWork(std::shared_ptr<WatchedState> state) noexcept {
  t_watched = state.get();
  {
    ZorbHungJobBinding bound(state->job.get());
    std::function<void()> work;
    work.swap(state->work);
    try {
      work();
    } catch (...) {
      ZORB_LOG(3, "watched call: its work ended by an exception");
    }
    // Its captures go here, on this thread, before the end is told.
    work = nullptr;
  }
  const bool late = state->job->Finish() == ZorbHungEnd::kGivenUp;
  state->job->DropHooks();
  t_watched = nullptr;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    state->done = true;
    state->late = late;
  }
  state->cond.notify_all();
}

ZorbHungJob::Hooks Wrap(WatchedState* state, ZorbHungJob::Hooks hooks) {
  ZorbHungJob::Hooks wrapped;
  // The state outlives its job (it owns it), so a raw pointer serves.
  // The waiter answers kGivenUp on `given_up`, and the caller reads what its
  // hook counted as soon as it has that answer: so the flag is set only once
  // the hook has run (or failed), never before.
  wrapped.given_up = [state, hook = std::move(hooks.given_up)](const ZorbHungCall& call) {
    state->cancel.store(true);
    struct Tell {
      WatchedState* state;
      ~Tell() {
        state->given_up.store(true);
        Wake(state);
      }
    } tell{state};
    if (hook) hook(call);
  };
  wrapped.at_cap = [state, hook = std::move(hooks.at_cap)](const ZorbHungCall& call) {
    if (hook) hook(call);
    state->at_cap.store(true);
    Wake(state);
  };
  return wrapped;
}

// The caller's cancel check; one that throws counts as a cancel.
bool Asked(const std::function<bool()>& cancelled) noexcept {
  try {
    return cancelled && cancelled();
  } catch (...) {
    return true;
  }
}

ZorbWatchedEnd Wait(WatchedState& state, const std::function<bool()>& cancelled) {
  ZorbHungJob& job = *state.job;
  std::chrono::steady_clock::time_point leave_by{};
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(state.lock);
      if (!state.done && !state.given_up.load() && !state.at_cap.load()) state.cond.wait_for(hold, kSlice);
      if (state.done) return state.late ? ZorbWatchedEnd::kGivenUp : ZorbWatchedEnd::kDone;
      if (state.given_up.load()) return ZorbWatchedEnd::kGivenUp;
    }
    bool give_up = state.at_cap.load();
    // A cancel leaves the work without waiting for it; the work's call,
    // which has not passed its bound, holds nothing (ZorbHungJob::Cancel).
    bool leave = false;
    if (give_up) {
      ZORB_LOG(2, "watched call: held past the bound with %d places held already: given up",
               zorb_hung_watch_given_up());
    } else if (!state.cancel.load() && Asked(cancelled)) {
      state.cancel.store(true);
      leave_by = std::chrono::steady_clock::now() + std::chrono::seconds(zorb_hung_watch_bound_seconds());
    }
    if (!give_up && state.cancel.load()) {
      // Inside a call the kernel may hold: nothing to wait for.
      if (job.clock()->load() != 0) {
        leave = true;
      } else if (std::chrono::steady_clock::now() >= leave_by) {
        leave = true;
        ZORB_LOG(2, "watched call: did not leave within %d s of its cancel: given up",
                 zorb_hung_watch_bound_seconds());
      }
    }
    // False when it came back or was given up meanwhile: the next look says which.
    if (give_up && job.GiveUp()) return ZorbWatchedEnd::kGivenUp;
    if (leave && job.Cancel()) return ZorbWatchedEnd::kGivenUp;
    if (give_up || leave) {
      // Back or given up by another: what it ended as is told at once.
      std::unique_lock<std::mutex> hold(state.lock);
      state.cond.wait_for(hold, kSlice, [&] { return state.done || state.given_up.load(); });
      state.at_cap.store(false);
    }
  }
}

}  // namespace

extern "C" int zorb_watched_call_cancelled(void) {
  return t_watched != nullptr && t_watched->cancel.load() ? 1 : 0;
}

extern "C" int zorb_watched_call_given_up(void) {
  return zorb_watched_call_cancelled() != 0 && zorb_hung_watch_self_given_up() != 0 ? 1 : 0;
}

ZorbWatchedEnd ZorbWatchedCall::Run(const void* code, std::function<void()> work, ZorbHungJob::Hooks hooks,
                                    const std::function<bool()>& cancelled) noexcept {
  if (zorb_hung_watch_full() != 0) return ZorbWatchedEnd::kRefused;
  std::shared_ptr<WatchedState> state;
  try {
    state = std::make_shared<WatchedState>();
    state->work = std::move(work);
    state->job = ZorbHungJob::Register(code, Wrap(state.get(), std::move(hooks)));
  } catch (...) {
    return ZorbWatchedEnd::kRefused;
  }
  if (state->job == nullptr) return ZorbWatchedEnd::kRefused;
  // Never joined: it may be held in a call on a tree for good.
  const int rc = ZorbStartDetached(RunWork, state);
  if (rc != 0) {
    ZORB_LOG(2, "watched call: no thread for the work: %s(%d)", strerror(rc), rc);
    state->job->Finish();
    state->job->DropHooks();
    // The module's callable goes on the caller's thread.
    state->work = nullptr;
    return ZorbWatchedEnd::kRefused;
  }
  return Wait(*state, cancelled);
}
