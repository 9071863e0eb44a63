/*
 * Picks the thread pool that an asynchronous event runs on, and how far a growable pool's maximum
 * moves. zorb_pool_for_flags maps delivery flags to a pool index, and zorb_ctx_pool maps that
 * index to the context's pool. zorb_ctx_mode tells which index set applies from whether the
 * context has a sync pool.
 */
#include "zorb_pool_choice.h"

#include "zorb_event.h"

namespace {

struct ClassRow {
  uint32_t pool_class;  // flags & ZORB_EVENT_POOL_CLASS_MASK
  zorb_pool_index pool;
};

// Mode 2: the whole class field must match; anything else (also 0x4 mixed
// into a class) goes to the single pool.
constexpr ClassRow kMode2Classes[] = {
    {ZORB_EVENT_FLAG_SYNC_PROCESS, ZORB_POOL_SYNC_PROCESS},
    {ZORB_EVENT_FLAG_SYNC_FILE, ZORB_POOL_SYNC_FILE},
    {ZORB_EVENT_FLAG_ASYNC, ZORB_POOL_ASYNC_COMMON},
};

}  // namespace

int zorb_pool_next_max(int cur, bool work_waiting, int min, int max, int* next) {
  *next = cur;
  // E.g. with min 8 and max 64: cur 60 with work waiting gives 64 (capped) and returns 1; cur 64
  // returns 3; cur 12 with nothing waiting gives 8 and returns 2.
  if (work_waiting) {
    if (cur >= max) return 3;
    *next = cur + 8 < max ? cur + 8 : max;
    return 1;
  }
  if (min >= cur) return 0;
  *next = cur - 8 > min ? cur - 8 : min;
  return 2;
}

zorb_pool_index zorb_pool_for_flags(int mode, uint32_t flags) {
  if (mode == 1) {
    // SERIAL is tested first, so an event with both SERIAL and ASYNC goes to the single pool.
    if (flags & ZORB_EVENT_FLAG_SERIAL) return ZORB_POOL_SINGLE;
    if (flags & ZORB_EVENT_FLAG_ASYNC) return ZORB_POOL_ASYNC;
    return ZORB_POOL_SYNC;
  }
  for (const ClassRow& row : kMode2Classes)
    if ((flags & ZORB_EVENT_POOL_CLASS_MASK) == row.pool_class) return row.pool;
  return ZORB_POOL_SINGLE;
}

int zorb_ctx_mode(const _zorb_ctx* ctx) { return ctx->sync_pool != nullptr ? 1 : 2; }

GThreadPool* zorb_ctx_pool(const _zorb_ctx* ctx, zorb_pool_index index) {
  switch (index) {
    case ZORB_POOL_ASYNC: return ctx->async_pool;
    case ZORB_POOL_SYNC: return ctx->sync_pool;
    case ZORB_POOL_SINGLE: return ctx->single_pool;
    case ZORB_POOL_ASYNC_COMMON: return ctx->async_common_pool;
    case ZORB_POOL_SYNC_PROCESS: return ctx->sync_process_pool;
    case ZORB_POOL_SYNC_FILE: return ctx->sync_file_pool;
    default: return nullptr;
  }
}
