// Spare blocks for message records. Callers allocate a record per log call
// and the logger thread frees it; through malloc every such free contends
// with the callers' allocations for the allocator's lock. Records of common
// size come from this pool instead, and the logger hands a whole batch back
// under one lock take. The pool keeps pointers beside the blocks rather than
// links inside them: the logger only reads a record, so a caller that takes
// the block again finds its lines still in its own cache.
#pragma once

#include <stddef.h>

namespace zorb_log_pool {

// Size of a pooled block; larger records are plain malloc'ed.
constexpr size_t kBlockSize = 512;

// A block of kBlockSize bytes, or NULL when memory is out.
void* Take();

// Returns n blocks; what exceeds the pool's cap is freed.
void GiveBack(void* const* blocks, size_t n);

}  // namespace zorb_log_pool
