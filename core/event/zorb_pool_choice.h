// Which pool an asynchronous event runs on; shared by the send path (to push)
// and the delivery step (to book the queue latency).
#pragma once

#include <stdint.h>

#include "zorb_ctx.h"

// Growth limits of the mode-1 pools, resized before each push to them.
constexpr int kZorbSyncPoolMin = 8, kZorbSyncPoolMax = 64;
constexpr int kZorbAsyncPoolMin = 8, kZorbAsyncPoolMax = 32;

// The resize rule of the growable pools, given the current maximum: with
// work waiting, grow by 8 up to max (returns 1) or stay at max (3); with
// nothing waiting, shrink by 8 down to min (2) or stay (0). *next gets the
// maximum to have.
int zorb_pool_next_max(int cur, bool work_waiting, int min, int max, int* next);

// Pool for an event with these delivery flags in thread-pool mode 1 or 2 (a
// context made in any mode other than 1 has the mode-2 pools).
zorb_pool_index zorb_pool_for_flags(int mode, uint32_t flags);

// The mode the context was created in, read from which pools exist.
int zorb_ctx_mode(const _zorb_ctx* ctx);

// The pool of that index in ctx, or NULL when the mode has no such pool.
GThreadPool* zorb_ctx_pool(const _zorb_ctx* ctx, zorb_pool_index index);
