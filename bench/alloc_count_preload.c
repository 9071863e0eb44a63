/* Counts the heap allocations of a process it is preloaded into (malloc,
 * calloc, realloc and the aligned forms; frees are not counted), for
 * benchmarks that report allocations per unit of work. The count is a
 * 64-bit word at the start of the file BENCH_ALLOC_COUNT_FILE names, shared
 * so that the benchmark reads it while the process runs.
 *
 *     LD_PRELOAD=build/lib/libbench_alloc_count.so BENCH_ALLOC_COUNT_FILE=/tmp/n prog
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static _Atomic unsigned long long g_own;
static _Atomic unsigned long long* g_count = &g_own;

__attribute__((constructor)) static void bench_alloc_count_setup(void) {
  const char* path = getenv("BENCH_ALLOC_COUNT_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) == 0) {
    void* map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) g_count = (_Atomic unsigned long long*)map;
  }
  close(fd);
}

static void Count(void) { atomic_fetch_add_explicit(g_count, 1, memory_order_relaxed); }

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  Count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return 12; /* ENOMEM */
  *out = p;
  return 0;
}
