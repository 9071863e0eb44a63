#include "zorb_log.h"
#include "zorb_profiling.h"

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer(nullptr) {}

ScopeTimer::ScopeTimer(const char* name) : rec_{}, active_(ScopeTimerEnabled) {
  if (!active_) return;
  profilingInit(&rec_, name);
  profilingTimeStart(&rec_);
}

// The switch is sampled once at construction so a timer never logs a record
// it did not start.
ScopeTimer::~ScopeTimer() {
  if (!active_) return;
  profilingTimeStop(&rec_);
  profilingTimeDiff(&rec_);
  ZORB_LOG(5, "[PROFILING] %s used %ld ns, %.3f ms", rec_.name,
           static_cast<long>(profilingGetEscapedTimeNS(&rec_)), profilingGetEscapedTimeMS(&rec_));
}
