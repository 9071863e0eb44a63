// The walk's read-ahead when memory cannot be had: this executable's own
// operator new fails, on demand and on the calling thread only, the
// allocations of a size range, so the chain's real code meets
// std::bad_alloc where a host out of memory would throw it. A level
// leaving the descriptor window whose list cannot grow keeps its stream
// (nothing is lost); one whose name cannot be kept after the wait for
// memory ends its listing with ENOMEM (the walk counts it lost); memory
// that comes back during the wait loses nothing. The daemon stays up.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>

#include "rtscan_dir_chain.h"
#include "scratch_dir.h"

namespace {

// Allocations of min..max bytes fail `times` times (-1: until disarmed),
// on the thread that armed it.
struct AllocationFailure {
  size_t min = 0, max = 0;
  int times = 0;
};
thread_local AllocationFailure t_failure;

bool FailsNow(size_t n) {
  AllocationFailure& f = t_failure;
  if (f.times == 0 || n < f.min || n > f.max) return false;
  if (f.times > 0) --f.times;
  return true;
}

}  // namespace

// The whole family of plain operators, so every new and delete of the
// program pair up (the sanitizers' own would see our malloc freed by
// theirs).
void* operator new(size_t n) {
  if (FailsNow(n)) throw std::bad_alloc();
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
// Our new allocates with malloc: free is its match, whatever the compiler
// guesses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kNames = 300;
// Names longer than a string keeps inline: each has storage of its own.
constexpr size_t kNameLength = 100;

// root/ holding `count` empty files with names of `length` characters and
// a chain of directories "c" one deeper than the descriptor window.
void MakeTree(const std::string& root, int count, size_t length) {
  std::string bottom = root;
  for (size_t i = 0; i <= kWoxaOpenLevels; ++i) bottom += "/c";
  std::filesystem::create_directories(bottom);
  for (int i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name.resize(length, 'n');
    const int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// Pushes root and its "c" levels until the window is full: the next push
// lets the root go. Answers the last level's path.
std::string FillWindow(WoxaDirChain& chain, const std::string& root) {
  EXPECT_EQ(chain.Push(root.c_str(), root), WoxaDirOpen::kOpened);
  std::string path = root;
  for (size_t i = 1; i < kWoxaOpenLevels; ++i) {
    path += "/c";
    EXPECT_EQ(chain.Push("c", path), WoxaDirOpen::kOpened);
  }
  return path;
}

struct MemoryCase {
  const char* what;
  AllocationFailure failure;
  bool waits_left;  // the task's wait for resources is not yet used up
  int error;        // the root's listing error
  bool every_name;  // every name of the root walked
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.what; }

class RtscanChainMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(RtscanChainMemoryTest, ALevelLeavingTheWindowWithoutMemory) {
  const MemoryCase& c = GetParam();
  ScratchDir scratch("rtscan_chain_memory.");
  const std::string root = (scratch.path() / "root").string();
  ASSERT_NO_FATAL_FAILURE(MakeTree(root, kNames, kNameLength));
  woxa_rtscan_task task;
  snprintf(task.uuid, sizeof task.uuid, "vm-memory");
  task.state.store(WOXA_TASK_RUN);
  // Two steps of the wait left, or none.
  task.resource_waited_ms = kWoxaTaskResourceWaitMs - (c.waits_left ? 200 : 0);
  WoxaDirChain chain(&task, AT_FDCWD);
  std::string path = FillWindow(chain, root);
  // One level more than the window: the root reads its listing ahead and
  // lets its descriptor go, here without the memory the case takes away.
  path += "/c";
  t_failure = c.failure;
  const WoxaDirOpen pushed = chain.Push("c", path);
  t_failure = AllocationFailure{};
  ASSERT_EQ(pushed, WoxaDirOpen::kOpened);
  while (chain.Depth() > 1) chain.Pop();
  ASSERT_EQ(chain.Resume(root), WoxaDirOpen::kOpened);
  int names = 0;
  std::string name;
  unsigned char type = 0;
  while (chain.Next(&name, &type)) ++names;
  EXPECT_EQ(chain.ListError(), c.error);
  // The kNames files and "c".
  if (c.every_name) EXPECT_EQ(names, kNames + 1);
  else EXPECT_LT(names, kNames + 1);
  chain.Pop();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes the allocator has handed out: from its arenas and mapped apart.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// What the read-ahead counts against its budget is what it holds of the
// heap: the list's whole capacity and the names' own storage, measured by
// the allocator itself, for short names (kept inline) and long ones. The
// sanitizers' allocators keep no such count.
TEST(RtscanChainBudget, CountsWhatTheReadAheadHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no count of what is held";
#else
  for (const size_t length : {size_t{8}, size_t{100}}) {
    SCOPED_TRACE(length);
    ScratchDir scratch("rtscan_chain_budget.");
    const std::string root = (scratch.path() / "root").string();
    ASSERT_NO_FATAL_FAILURE(MakeTree(root, 20000, length));
    woxa_rtscan_task task;
    WoxaDirChain chain(&task, AT_FDCWD);
    std::string path = FillWindow(chain, root);
    EXPECT_EQ(chain.SavedBytes(), 0u);
    // The level pushed opens a stream as large as the one the root lets
    // go: what the heap grows by is the read-ahead.
    path += "/c";
    const size_t before = HeapInUse();
    ASSERT_EQ(chain.Push("c", path), WoxaDirOpen::kOpened);
    const size_t held = HeapInUse() - before;
    const size_t counted = chain.SavedBytes();
    EXPECT_GE(counted, held - held / 50) << "held " << held;
    EXPECT_LE(counted, held + held / 50) << "held " << held;
    while (chain.Depth() > 0) chain.Pop();
    EXPECT_EQ(chain.SavedBytes(), 0u);
  }
#endif
}

constexpr size_t kNameStorage = kNameLength + 1;

INSTANTIATE_TEST_SUITE_P(
    Failures, RtscanChainMemoryTest,
    ::testing::Values(MemoryCase{"memory_at_hand", {}, true, 0, true},
                      // The list of names cannot grow: the root keeps its
                      // descriptor and is listed from its stream.
                      MemoryCase{"list_cannot_grow", {1024, SIZE_MAX, -1}, false, 0, true},
                      // A name read cannot be kept, the wait over: the listing
                      // ends there, its error says why.
                      MemoryCase{"name_cannot_be_kept", {kNameStorage, kNameStorage, -1}, true, ENOMEM, false},
                      // Memory comes back during the wait: nothing is lost.
                      MemoryCase{"memory_comes_back", {kNameStorage, kNameStorage, 2}, true, 0, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
