// For a test executable that puts its own malloc family in front of the C
// library's: whether it can (not in the sanitizer builds, whose allocator
// must stay), and the C library's own entry points to forward to.
#pragma once

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORB_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZORB_OWN_ALLOCATOR 0
#endif
#endif
#ifndef ZORB_OWN_ALLOCATOR
#define ZORB_OWN_ALLOCATOR 1
#endif

#if ZORB_OWN_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}
#endif
