// Per-code destructor registry of the context.
#include <stdlib.h>

#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_pthread_lock.h"

namespace {

gpointer Key(uint32_t code) { return GUINT_TO_POINTER(code); }

}  // namespace

extern "C" {

// Creates the entry for code on first use. A null first or second leaves that destructor as it
// was, so neither can be reset to null here; only clear removes an entry. Returns -1 without a
// context or without memory.
int set_zorb_event_destructor(uint32_t code, zorb_free_fn first, zorb_free_fn second) {
  _zorb_ctx* ctx = get_zorb_ctx();
  if (ctx == nullptr) return -1;
  PthreadLock guard(&ctx->registry_mutex);
  auto* entry = static_cast<zorb_event_destructor*>(g_hash_table_lookup(ctx->registry, Key(code)));
  if (entry == nullptr) {
    entry = static_cast<zorb_event_destructor*>(calloc(1, sizeof(zorb_event_destructor)));
    if (entry == nullptr) return -1;
    entry->code = code;
    g_hash_table_insert(ctx->registry, Key(code), entry);  // the table frees it
  }
  if (first != nullptr) entry->first = first;
  if (second != nullptr) entry->second = second;
  return 0;
}

// The entry returned belongs to the table, and it is freed when its code is cleared.
zorb_event_destructor* get_zorb_event_destructor(uint32_t code) {
  _zorb_ctx* ctx = get_zorb_ctx();
  if (ctx == nullptr) return nullptr;
  PthreadLock guard(&ctx->registry_mutex);
  return static_cast<zorb_event_destructor*>(g_hash_table_lookup(ctx->registry, Key(code)));
}

// The table's value destructor (free) releases the entry. An unknown code, or no context at all,
// still returns 0.
int clear_zorb_event_destructor(uint32_t code) {
  _zorb_ctx* ctx = get_zorb_ctx();
  if (ctx == nullptr) return 0;
  PthreadLock guard(&ctx->registry_mutex);
  g_hash_table_remove(ctx->registry, Key(code));
  return 0;
}

}  // extern "C"
