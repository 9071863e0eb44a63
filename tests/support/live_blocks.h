// Counts the heap blocks a test binary holds, so a test can check in the plain
// run that a free gives back everything (the sanitizer builds check leaks on
// their own and keep their allocator: there the count is not kept).
//
// Include in exactly one source file of a test executable: it replaces
// malloc and its family for the whole program and forwards to the C library.
#pragma once

#include <stddef.h>

#include <atomic>

#include "libc_allocator.h"

#define LIVE_BLOCKS_COUNTED ZORB_OWN_ALLOCATOR

inline std::atomic<long> live_blocks_count{0};

// Blocks allocated and not yet freed (0 when not counted).
inline long LiveBlocks() { return live_blocks_count.load(); }

#if LIVE_BLOCKS_COUNTED
extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  if (p) ++live_blocks_count;
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p) ++live_blocks_count;
  return p;
}
void* realloc(void* block, size_t size) {
  void* p = __libc_realloc(block, size);
  if (!block && p) ++live_blocks_count;
  if (block && size == 0 && !p) --live_blocks_count;
  return p;
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  if (p) ++live_blocks_count;
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* block) {
  if (block) --live_blocks_count;
  __libc_free(block);
}
}  // extern "C"
#endif
