// A thread's first log line when memory cannot be had. This executable
// puts its own malloc family in front of the C library's (forwarding to it)
// and fails every allocation of a thread that asks for it: the C library's
// own allocations for that thread fail with it, and so does operator new,
// which allocates through malloc. Each row runs in a child process, so a
// line that ends the process is a failed row, not a lost test program.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "libc_allocator.h"
#include "log_test_util.h"
#include "zorb_log.h"

namespace {

// Plain data: a thread touching it allocates nothing.
thread_local bool t_no_memory = false;

}  // namespace

#if ZORB_OWN_ALLOCATOR
extern "C" {
void* malloc(size_t size) {
  if (t_no_memory) return errno = ENOMEM, nullptr;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (t_no_memory) return errno = ENOMEM, nullptr;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  if (t_no_memory) return errno = ENOMEM, nullptr;
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  if (t_no_memory) return errno = ENOMEM, nullptr;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* block) { __libc_free(block); }
}  // extern "C"
#endif

namespace logtest {
namespace {

struct FirstLineCase {
  const char* name;
  int lines_before;  // logged (and written) by another thread first
  bool written;      // the line without memory reaches the log
};
void PrintTo(const FirstLineCase& c, std::ostream* os) { *os << c.name; }

class LogMemoryTest : public LoggerTest, public ::testing::WithParamInterface<FirstLineCase> {};

// The child's side: the line logged by a thread that never logged before,
// while no allocation of that thread succeeds, then a line once memory is
// back. Exits with how many lines could not be made (0 or 1).
[[noreturn]] void LogFromAFreshThreadWithoutMemory(int lines_before) {
  zorb_log_init();
  for (int i = 0; i < lines_before; ++i) ZORB_LOG(4, "line %d before", i);
  // Their blocks are back in the pool once the logger wrote them.
  if (!WaitUntil([&] { return g_atomic_int_get(&g_log_delete_count) >= lines_before; })) _exit(100);
  const gint errors = g_atomic_int_get(&g_log_error_count);
  std::thread fresh([] {
    t_no_memory = true;
    // Shows that operator new fails on this thread too.
    bool new_failed = false;
    try {
      int* p = new int(1);
      asm volatile("" : : "r"(p) : "memory");  // kept: the pair may not be elided
      delete p;
    } catch (const std::bad_alloc&) {
      new_failed = true;
    }
    ZORB_LOG(4, "first line without memory");
    t_no_memory = false;
    if (!new_failed) _exit(101);
    ZORB_LOG(4, "memory back");
  });
  fresh.join();
  const gint failed = g_atomic_int_get(&g_log_error_count) - errors;
  zorb_log_fini();
  _exit(failed);
}

TEST_P(LogMemoryTest, AFreshThreadLogsItsFirstLineWithoutMemory) {
#if !ZORB_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail on demand";
#else
  const FirstLineCase& c = GetParam();
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) LogFromAFreshThreadWithoutMemory(c.lines_before);
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_LT(WEXITSTATUS(status), 100) << "exit " << WEXITSTATUS(status);
  const bool written = Contains(MainLog(), "first line without memory");
  // Written, or dropped and counted: never both, never neither.
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(WEXITSTATUS(status), written ? 0 : 1);
  EXPECT_TRUE(Contains(MainLog(), "memory back"));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Pool, LogMemoryTest,
    ::testing::Values(
        // The pool holds spares: the thread's first line takes one.
        FirstLineCase{"SparesInThePool", 100, true},
        // Nothing to take and no memory: the line is dropped and counted.
        FirstLineCase{"NothingInThePool", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logtest
