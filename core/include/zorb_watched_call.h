// One watched call: a module's work that may be held in a call that never
// returns (a walk or a read of a hung mount), run on a thread the core
// starts and the hung-call watch watches, and waited for by its caller within
// bounds that a cancel ends.
//
// The caller writes only what a give-up costs (its given-up hook: count the
// work as failed, drop what it held); the rest is here once:
// - a start refused at the watch's cap (or without a thread or memory) runs
//   nothing and answers kRefused;
// - the work's thread is bound to its job (ZorbHungJobBinding): its blocking
//   calls mark ZorbHungJob::Bound()->clock(), and whoever gave the job up
//   (the sweep, the waiter at a cancel or at the cap), the work learns it
//   through zorb_hung_watch_self_given_up() and neither acts nor reports;
// - a cancel while a call of the work is marked gives the job up at once; a
//   cancel between calls sets the flag the work checks
//   (zorb_watched_call_cancelled) and waits at most the bound for it to
//   leave, then gives it up. Either way the job is left as a cancel's
//   (ZorbHungJob::Cancel): a call that has not passed its bound holds no
//   place and takes no slot of the cap, unless it passes the bound later;
// - a job held past the bound with the watch at its cap is given up by the
//   waiter: a waiter is never held by a thread the kernel holds;
// - the end is told only after the work returned and its callable, its
//   captures and the job's hooks were destroyed on its thread: once Run()
//   answers kDone no code of the caller's module runs on that thread, so the
//   module may be unloaded at once. A thread given up keeps its module's
//   code loaded (the watch's rule).
#pragma once

#include <functional>

#include "zorb_hung_watch.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the watched call the calling thread runs was cancelled or given up:
// the work leaves at its next check. 0 on any other thread.
int zorb_watched_call_cancelled(void);

// 1 when the watched call the calling thread runs was given up (by the sweep,
// a cancel or the cap): its give-up was counted as failed already, so what
// its work finds now is a late answer that neither acts nor reports, and the
// work leaves. 0 while its answer still counts, and on any other thread.
int zorb_watched_call_given_up(void);

#ifdef __cplusplus
}

enum class ZorbWatchedEnd {
  kDone,     // the work returned in time: its result counts
  kGivenUp,  // given up (its given-up hook ran): its result is a late answer
  kRefused,  // never started: the cap is reached, or no thread or memory
};

struct ZorbWatchedCall {
  // Runs `work` on a detached thread watched by a job of its own, and waits
  // for it. `code` is any function of the module whose code the work runs.
  // `hooks` as ZorbHungJob's (the given-up hook is required in practice:
  // it is the only place a give-up is counted). `cancelled` is asked
  // without any lock of this call at least every 100 ms. Never throws.
  static ZorbWatchedEnd Run(const void* code, std::function<void()> work, ZorbHungJob::Hooks hooks,
                            const std::function<bool()>& cancelled) noexcept;
};

#endif
