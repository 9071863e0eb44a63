// What one scan of one file may cost: the bytes held at once across its
// layers and listings, the objects it opens, an allocation that fails, and
// a stop from the archive callbacks. The nests are made by make_nest.py.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "brenx_test_util.h"
#include "memory_budget.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

constexpr size_t kMiB = 1u << 20;

void MakeNest(const std::filesystem::path& out, const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + BRENX_TEST_DIR + "/make_nest.py '" + out.string() + "' " + args;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// Heap bytes in use now, small and mapped blocks alike.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Records every object and the most heap in use at any of its reports.
struct PeakRecorder : Recorder {
  size_t base = HeapInUse();
  size_t peak = 0;
  static int OnObject(void* user, VSCallbackRecord* rec, int time, int* action) {
    auto* self = static_cast<PeakRecorder*>(user);
    self->peak = std::max(self->peak, HeapInUse());
    return Recorder::OnObject(user, rec, time, action);
  }
  size_t Held() const { return peak > base ? peak - base : 0; }
  bool Saw(int status) const {
    return std::any_of(seen.begin(), seen.end(), [status](const Seen& s) { return s.status == status; });
  }
};

class ScanBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar_test_file 0 3 clean " + Hex(Eicar())});
  }
  ScratchDir dir_{"zorb_brenx_budget."};
};

// A member cleaned at the callback's asking keeps its cut bytes until its
// archive is rewritten: they are held like the member was, so cleaning
// member after member never holds more than the budget; a member past what
// is left goes unscannable or uncleaned instead.
TEST_F(ScanBudgetTest, CleanedMembersShareTheBudget) {
  const auto file = dir_.file("cleaned.zip");
  const std::string member = "=eicar@" + std::to_string(24 * kMiB);
  MakeArchive(file, "zipd a.txt" + member + " b.txt" + member + " c.txt" + member + " d.txt" + member + " e.txt" + member);
  PeakRecorder rec;
  rec.ask_action = VS_ACTION_CLEAN;
  Engine e(dir_.path(), nullptr);
  ASSERT_EQ(VSSetProcessFileCallBackFunc(e.h(), PeakRecorder::OnObject), 0);
  rec.base = HeapInUse();
  e.ScanPath(file.string(), &rec);
  const Seen* first = rec.Find(file.string() + "/a.txt", VS_TIME_ACTION1_DONE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->status, 0) << "the first member fits and is cleaned";
  EXPECT_LT(rec.Held(), brenx::kEngineMemoryBound + 16 * kMiB) << rec.Held() / kMiB << " MiB";
}

// A clean reads its object whole but puts a large cut copy in a temporary
// file: a plain member far past half the bound is cleaned, and so is each
// of members that together pass it, and the archive then scans clean.
TEST_F(ScanBudgetTest, LargeMembersAreCleanedWithTheirCutCopiesOnDisk) {
  struct Case {
    const char* what;
    int members;
    size_t size;
  } cases[] = {{"one of 100 MiB", 1, 100 * kMiB}, {"five of 24 MiB", 5, 24 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir_.file("cleaned.zip");
    std::string entries = "zipd";
    for (int i = 0; i < c.members; ++i) entries += " m" + std::to_string(i) + ".txt=eicar@" + std::to_string(c.size);
    MakeArchive(file, entries);
    Recorder rec;
    rec.ask_action = VS_ACTION_CLEAN;
    Engine e(dir_.path(), &rec);
    brenx::EngineMemory().ResetHighWater();
    ASSERT_EQ(e.ScanPath(file.string(), &rec), 0);
    for (int i = 0; i < c.members; ++i) {
      const Seen* done = rec.Find(file.string() + "/m" + std::to_string(i) + ".txt", VS_TIME_ACTION1_DONE);
      ASSERT_NE(done, nullptr) << i;
      EXPECT_EQ(done->status, 0) << i;
    }
    EXPECT_LE(brenx::EngineMemory().high_water(), brenx::kEngineMemoryBound);
    Recorder again;
    ASSERT_EQ(e.ScanPath(file.string(), &again), 0);
    EXPECT_TRUE(again.Detections().empty());
    EXPECT_EQ(brenx::EngineMemory().used(), 0u);
  }
}

// A listing is held in blocks of its own, as the bound counts them: 65,534
// entries of 950-byte names (some 70 MB listed, beside the 65-MB archive
// that holds them) are listed within the bound, outside the heap, and the
// members are opened up to the engine's bound per archive (-82 there).
TEST_F(ScanBudgetTest, AListingIsHeldOutsideTheHeapWithinTheBound) {
  const auto file = dir_.file("listing.zip");
  MakeNest(file, "listing 65534 950 2");
  PeakRecorder rec;
  Engine e(dir_.path(), nullptr);
  ASSERT_EQ(VSSetProcessFileCallBackFunc(e.h(), PeakRecorder::OnObject), 0);
  brenx::EngineMemory().ResetHighWater();
  rec.base = HeapInUse();
  ASSERT_EQ(e.ScanPath(file.string(), &rec), 0);
  const Seen* inner = rec.Find(file.string() + "/in.zip/in.zip");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->status, VS_RC_COUNT_LIMIT);
  EXPECT_EQ(rec.Detections().size(), static_cast<size_t>(brenx::EngineWorkBounds().members_per_archive));
  EXPECT_LE(brenx::EngineMemory().high_water(), brenx::kEngineMemoryBound);
  EXPECT_LT(rec.Held(), 16 * kMiB) << "the listing's entries are not heap blocks";
}

// Entries sharing one member give 10^depth objects from a thousand bytes:
// whatever the count limit says, "none" included, the scan opens at most
// the engine's bound and says where it stopped (-82).
TEST_F(ScanBudgetTest, ObjectsPerFileAreBoundedWhateverTheCountLimit) {
  const auto file = dir_.file("shared.zip");
  MakeNest(file, "shared 10 5");  // 100,000 test files
  for (int limit : {0, 2147483647}) {
    SCOPED_TRACE(limit);
    Recorder rec;
    Engine e(dir_.path(), &rec);
    ASSERT_EQ(VSSetExtractFileCountLimit(e.h(), limit), 0);
    ASSERT_EQ(e.ScanPath(file.string(), &rec), 0);
    EXPECT_LE(rec.Detections().size(), 65535u);
    EXPECT_GT(rec.Detections().size(), 50000u);
    EXPECT_TRUE(std::any_of(rec.seen.begin(), rec.seen.end(), [](const Seen& s) { return s.status == VS_RC_COUNT_LIMIT; }));
  }
}

// An allocation that fails under a member (its 60-MB directory, with the
// address space lowered under that size, in a child) is that member's
// unscannable outcome; the scan ends and reports it, never an abort.
TEST_F(ScanBudgetTest, AFailedAllocationInExtractionIsUnscannable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory cannot live under a lowered address space";
#endif
  const auto file = dir_.file("big.zip");
  MakeNest(file, "listing 60000 950 1");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Recorder rec;
    Engine e(dir_.path(), &rec);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 48 * kMiB;
    struct rlimit lim{room, room};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    const int rc = e.ScanPath(file.string(), &rec);
    const Seen* big = rec.Find(file.string() + "/in.zip");
    _exit(rc != VS_RC_NO_MEMORY ? 4 : big == nullptr || big->status != VS_RC_SIZE_LIMIT ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stop answered by an archive callback ends the scan as one from the
// process-file callback: no member is opened after it.
TEST_F(ScanBudgetTest, ArchiveCallbacksStopTheScan) {
  const auto file = dir_.file("two.zip");
  MakeArchive(file, "zipd a.com=eicar b.com=eicar");
  struct Case {
    bool pre;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pre ? "before extraction" : "after extraction");
    Recorder rec;
    Engine e(dir_.path(), &rec);
    if (c.pre)
      ASSERT_EQ(VSSetPreExtractArchFunc(e.h(), [](void*, const char*, const char*, void*) -> int { return VS_RC_STOP_SCAN; }), 0);
    else
      ASSERT_EQ(VSSetPostExtractArchFunc(e.h(), [](VSCTYPE, VSResource*, void*) -> int { return VS_RC_STOP_SCAN; }), 0);
    EXPECT_EQ(e.ScanPath(file.string(), &rec), VS_RC_STOP_SCAN);
    EXPECT_TRUE(rec.seen.empty());
  }
}

}  // namespace
