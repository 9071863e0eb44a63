/*
 * Answers whether the current thread's work should stop: event waits stopped process-wide, a
 * cancelled watched call, or any stop check the thread has bound.
 */
#include "zorb_work_stop.h"

#include "zorb_event.h"
#include "zorb_watched_call.h"
#include "zorb_static_tls.h"

namespace {

ZORB_STATIC_TLS thread_local const ZorbWorkStopBinding* t_binding = nullptr;

}  // namespace

// Bindings stack per thread, and each destructor restores the one it shadowed, so they must end in
// reverse order of creation.
ZorbWorkStopBinding::ZorbWorkStopBinding(bool (*asked)(const void*), const void* arg) noexcept
    : asked_(asked), arg_(arg), outer_(t_binding) {
  t_binding = this;
}

ZorbWorkStopBinding::~ZorbWorkStopBinding() { t_binding = outer_; }

extern "C" int zorb_work_stop_asked(void) {
  if (zorb_event_waits_stopped() != 0 || zorb_watched_call_cancelled() != 0) return 1;
  for (const ZorbWorkStopBinding* b = t_binding; b != nullptr; b = b->outer_)
    if (b->asked_ != nullptr && b->asked_(b->arg_)) return 1;
  return 0;
}
