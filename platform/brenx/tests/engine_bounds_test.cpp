// What the engine may hold for all its scans and spend on one file: one
// memory bound shared by every scanning thread, members past the in-memory
// size scanned from unnamed temporary files, rewrites built on disk, and a
// work bound per file (bytes extracted, members per archive, layers, time)
// whatever the profile says. Nests are made at run time by make_nest.py,
// deflated or with holes, so they cost little disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "brenx_test_util.h"
#include "file_text.h"
#include "archive.h"
#include "memory_budget.h"
#include "mount_namespace.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

constexpr uint64_t kMiB = 1u << 20;

void MakeNest(const std::filesystem::path& out, const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + BRENX_TEST_DIR + "/make_nest.py '" + out.string() + "' " + args;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// Descriptors of this process open on files without a name in dir (an
// unnamed temporary file shows as "dir/#inode (deleted)").
int UnnamedFilesIn(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && to.rfind(dir.string() + "/", 0) == 0 && to.find("(deleted)") != std::string::npos) ++n;
  }
  return n;
}

bool Empty(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

// Heap bytes in use now, small and mapped blocks alike.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Records every object, the most heap in use at any of its reports, and
// the most unnamed temporary files open at once after each extraction.
struct Watch : Recorder {
  std::filesystem::path temp;
  size_t base = HeapInUse();
  size_t peak = 0;
  int spilled = 0;
  int extractions = 0;
  int stop_after_extractions = -1;
  static int OnObject(void* user, VSCallbackRecord* rec, int time, int* action) {
    auto* self = static_cast<Watch*>(user);
    self->peak = std::max(self->peak, HeapInUse());
    return Recorder::OnObject(user, rec, time, action);
  }
  static int OnExtracted(VSCTYPE, VSResource*, void* user) {
    auto* self = static_cast<Watch*>(user);
    self->peak = std::max(self->peak, HeapInUse());
    self->spilled = std::max(self->spilled, UnnamedFilesIn(self->temp));
    ++self->extractions;
    return self->stop_after_extractions >= 0 && self->extractions > self->stop_after_extractions ? VS_RC_STOP_SCAN : 0;
  }
  size_t Held() const { return peak > base ? peak - base : 0; }
  bool Saw(int status) const {
    return std::any_of(seen.begin(), seen.end(), [status](const Seen& s) { return s.status == status; });
  }
};

class EngineBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar_test_file 0 3 clean " + Hex(Eicar())});
    saved_ = brenx::EngineWorkBounds();
    brenx::EngineMemory().ResetHighWater();
    brenx::ExtractedHighWater() = 0;
  }
  void TearDown() override { brenx::EngineWorkBounds() = saved_; }
  // An engine whose temporary files go to temp_.
  std::unique_ptr<Engine> MakeEngine(Watch* w) {
    auto e = std::make_unique<Engine>(dir_.path(), nullptr);
    EXPECT_EQ(VSSetProcessFileCallBackFunc(e->h(), Watch::OnObject), 0);
    EXPECT_EQ(VSSetPostExtractArchFunc(e->h(), Watch::OnExtracted), 0);
    EXPECT_EQ(VSSetTempPath(e->h(), temp_.c_str()), 0);
    if (w) {
      w->temp = temp_;
      w->base = HeapInUse();
    }
    return e;
  }
  ScratchDir dir_{"zorb_brenx_bounds."};
  std::filesystem::path temp_ = dir_.dir("tmp");
  brenx::WorkBounds saved_;
};

// {member in memory, spilled} x {ZIP, tar} x {nesting}: the member ending
// in the test file is found at every depth; what the scan holds in memory
// stays small (under the engine's bound, and a few MiB where members are
// spilled), what it extracts stays under the file's work bound, and no
// temporary file outlives the scan.
TEST_F(EngineBoundsTest, MembersInMemoryOrSpilledAreScannedWithinTheBounds) {
  struct Case {
    const char* kinds;  // innermost container first; the file is the last
    uint64_t pad;
  } cases[] = {{"z", 1 * kMiB},     {"t", 1 * kMiB},     {"zz", 1 * kMiB},    {"tz", 1 * kMiB},  {"zt", 1 * kMiB},
               {"z", 100 * kMiB},   {"t", 100 * kMiB},   {"zz", 100 * kMiB},  {"tz", 100 * kMiB}, {"zt", 100 * kMiB},
               {"zzz", 100 * kMiB}, {"tzz", 100 * kMiB}, {"ztz", 100 * kMiB}};
  for (const Case& c : cases) {
    const bool spilled = c.pad > brenx::kInMemoryMemberBytes;
    SCOPED_TRACE(std::string(c.kinds) + " pad " + std::to_string(c.pad / kMiB) + " MiB");
    const auto file = dir_.file("nest");
    MakeNest(file, std::string("stack ") + c.kinds + " " + std::to_string(c.pad));
    Watch w;
    auto e = MakeEngine(&w);
    brenx::EngineMemory().ResetHighWater();
    ASSERT_EQ(e->ScanPath(file.string(), &w), 0);
    EXPECT_EQ(w.Detections().size(), 1u);
    EXPECT_FALSE(w.Saw(VS_RC_SIZE_LIMIT));
    EXPECT_LE(brenx::EngineMemory().high_water(), brenx::kEngineMemoryBound);
    EXPECT_LE(brenx::ExtractedHighWater().load(), brenx::EngineWorkBounds().extracted_bytes);
    // A ZIP member past the in-memory size is read from a temporary file;
    // a tar member is read in place.
    const bool zip_spills = spilled && std::string(c.kinds).find('z') != std::string::npos;
    EXPECT_EQ(w.spilled > 0, zip_spills);
    if (spilled) {
      EXPECT_LT(w.Held(), 16 * kMiB) << w.Held() / kMiB << " MiB";
    }
    EXPECT_EQ(UnnamedFilesIn(temp_), 0);
    EXPECT_TRUE(Empty(temp_));
  }
}

// Layers of any size within the work bound are scanned (three of 200 MiB,
// a 150-MiB zip holding a 120-MiB member); past it the file is unscannable
// (-74 on each archive down to where it stopped), never extracting more.
TEST_F(EngineBoundsTest, ExtractedBytesPerFileAreBounded) {
  struct Case {
    const char* kinds;
    uint64_t pad;
    uint64_t bound;  // 0: the engine's own
    bool detected;
  } cases[] = {{"zzz", 200 * kMiB, 0, true},
               {"zz", 120 * kMiB, 0, true},
               {"zz", 120 * kMiB, 100 * kMiB, false},
               {"tz", 120 * kMiB, 100 * kMiB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kinds) + " pad " + std::to_string(c.pad / kMiB) + " MiB bound " +
                 std::to_string(c.bound / kMiB));
    brenx::EngineWorkBounds() = saved_;
    if (c.bound) brenx::EngineWorkBounds().extracted_bytes = c.bound;
    brenx::ExtractedHighWater() = 0;
    const auto file = dir_.file("nest.zip");
    MakeNest(file, std::string("stack ") + c.kinds + " " + std::to_string(c.pad));
    Watch w;
    auto e = MakeEngine(&w);
    ASSERT_EQ(e->ScanPath(file.string(), &w), 0);
    EXPECT_EQ(w.Detections().size(), c.detected ? 1u : 0u);
    EXPECT_LE(brenx::ExtractedHighWater().load(), brenx::EngineWorkBounds().extracted_bytes);
    if (!c.detected) {
      const Seen* top = w.Find(file.string());
      ASSERT_NE(top, nullptr);
      EXPECT_EQ(top->status, VS_RC_SIZE_LIMIT) << "the file itself is told unscannable";
    }
    EXPECT_TRUE(Empty(temp_));
  }
}

// Entries that all name one big deflated member, with the count limit off:
// the file ends unscannable once its bytes are spent, after a few members,
// not after thousands (the extraction callback would stop the scan first).
TEST_F(EngineBoundsTest, SharedEntryZipEndsUnscannable) {
  struct Case {
    int count;
    uint64_t member;
  } cases[] = {{20000, 64 * kMiB}, {65533, 192 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.member / kMiB) + " MiB");
    const auto file = dir_.file("wide.zip");
    MakeNest(file, "wide " + std::to_string(c.count) + " " + std::to_string(c.member));
    Watch w;
    w.stop_after_extractions = 30;
    auto e = MakeEngine(&w);
    ASSERT_EQ(VSSetExtractFileCountLimit(e->h(), 0), 0);
    ASSERT_EQ(e->ScanPath(file.string(), &w), 0) << "ended by the work bound, not stopped";
    const Seen* top = w.Find(file.string());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->status, VS_RC_SIZE_LIMIT);
    EXPECT_LE(static_cast<uint64_t>(w.extractions), brenx::EngineWorkBounds().extracted_bytes / c.member);
    EXPECT_TRUE(Empty(temp_));
  }
}

// Members per archive, layers and time hold whatever the profile says.
TEST_F(EngineBoundsTest, MembersLayersAndTimePerFileAreBounded) {
  struct Case {
    const char* what;
    const char* nest;
    int layer_limit;
    int64_t milliseconds;
    size_t detections;
    int top_status;
    bool layer_limited;
  } cases[] = {{"10,001 members, count limit off", "listing 10001 16 0", 20, 120000, 10000, VS_RC_COUNT_LIMIT, false},
               {"19 layers, layer limit 20", "padded 18 0", 20, 120000, 0, 0, true},
               {"past the file's time", "stack zz 1000", 20, 0, 0, VS_RC_SIZE_LIMIT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brenx::EngineWorkBounds().milliseconds = c.milliseconds;
    const auto file = dir_.file("nest.zip");
    MakeNest(file, c.nest);
    Watch w;
    auto e = MakeEngine(&w);
    ASSERT_EQ(VSSetExtractFileCountLimit(e->h(), 0), 0);
    ASSERT_EQ(VSSetDecompressLayer(e->h(), c.layer_limit), 0);
    ASSERT_EQ(e->ScanPath(file.string(), &w), 0);
    EXPECT_EQ(w.Detections().size(), c.detections);
    const Seen* top = w.Find(file.string());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->status, c.top_status);
    EXPECT_EQ(w.Saw(VS_RC_LAYER_LIMIT), c.layer_limited);
    EXPECT_TRUE(std::none_of(w.seen.begin(), w.seen.end(), [](const Seen& s) { return s.layer > 17; }));
  }
}

// Peak resident memory of this process since the mark.
struct ResidentPeak {
  ResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base = Read("VmRSS:");
  }
  static uint64_t Read(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    uint64_t kb = 0;
    while (in >> k) {
      if (k == key) {
        in >> kb;
        return kb * 1024;
      }
      in.ignore(1 << 10, '\n');
    }
    return 0;
  }
  uint64_t Grown() const {
    const uint64_t hwm = Read("VmHWM:");
    return hwm > base ? hwm - base : 0;
  }
  uint64_t base = 0;
};

// Eight threads scanning eight copies of a zip with a 100-MiB member at
// once draw from one bound: each member is found, and what they hold
// together stays under it, far below eight members' worth.
TEST_F(EngineBoundsTest, ManyThreadsShareOneBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kResidentSizeTells = false;  // the sanitizer's own memory swamps it
#else
  constexpr bool kResidentSizeTells = true;
#endif
  constexpr int kThreads = 8;
  const auto file = dir_.file("big.zip");
  MakeNest(file, "stack z " + std::to_string(100 * kMiB));
  std::vector<std::filesystem::path> copies;
  for (int i = 0; i < kThreads; ++i) {
    copies.push_back(dir_.file("copy" + std::to_string(i) + ".zip"));
    std::filesystem::copy_file(file, copies.back());
  }
  auto e = MakeEngine(nullptr);
  std::vector<Watch> watches(kThreads);
  for (Watch& w : watches) w.temp = temp_;
  brenx::EngineMemory().ResetHighWater();
  ResidentPeak rss;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      if (e->ScanPath(copies[i].string(), &watches[i]) != 0) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (const Watch& w : watches) EXPECT_EQ(w.Detections().size(), 1u);
  EXPECT_LE(brenx::EngineMemory().high_water(), brenx::kEngineMemoryBound);
  if (kResidentSizeTells) {
    EXPECT_LT(rss.Grown(), brenx::kEngineMemoryBound) << rss.Grown() / kMiB << " MiB";
  }
  EXPECT_TRUE(Empty(temp_));
}

// Python's own reader of the archive and the archive inside it: each
// inner member as name:size:zero bytes, or "unreadable".
std::string ReadNested(const std::filesystem::path& file, const std::filesystem::path& script) {
  WriteFile(script,
            "import sys, zipfile, tempfile, shutil\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "t = tempfile.TemporaryFile()\n"
            "shutil.copyfileobj(z.open('inner.zip'), t)\n"
            "i = zipfile.ZipFile(t)\n"
            "assert i.testzip() is None\n"
            "print(' '.join('%s:%d:%d' % (n.filename, n.file_size, i.read(n).count(0)) for n in i.infolist()))\n");
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return "unreadable";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A clean or delete of a small member beside 150 MiB in a nested zip: the
// inner and outer archives are rebuilt in temporary files, not in memory,
// and the result is a sound archive holding every other byte.
TEST_F(EngineBoundsTest, RewriteOfABigNestedArchiveStaysUnderTheBound) {
  const uint64_t pad = 150 * kMiB;
  struct Case {
    int action;
    std::string inner;  // name:size:zero bytes of each member, as read back
  } cases[] = {{VS_ACTION_CLEAN, "pad:" + std::to_string(pad) + ":" + std::to_string(pad) + " note.txt:0:0"},
               {VS_ACTION_DELETE, "pad:" + std::to_string(pad) + ":" + std::to_string(pad)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const auto file = dir_.file("backup.zip");
    MakeNest(file, "cleanable " + std::to_string(pad));
    Watch w;
    w.ask_action = c.action;
    auto e = MakeEngine(&w);
    brenx::EngineMemory().ResetHighWater();
    ASSERT_EQ(e->ScanPath(file.string(), &w), 0);
    const Seen* done = w.Find(file.string() + "/inner.zip/note.txt", VS_TIME_ACTION1_DONE);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 0);
    EXPECT_LT(w.Held(), 16 * kMiB) << w.Held() / kMiB << " MiB";
    EXPECT_LT(brenx::EngineMemory().high_water(), 16 * kMiB);
    EXPECT_EQ(ReadNested(file, dir_.file("read.py")), c.inner);
    EXPECT_TRUE(Empty(temp_));
  }
}

// A scan stopped while a member lies in its temporary file, and an engine
// killed there, leave nothing in the temporary directory.
TEST_F(EngineBoundsTest, NoTemporaryFileOutlivesAStopOrAKill) {
  const auto file = dir_.file("big.zip");
  MakeNest(file, "stack z " + std::to_string(50 * kMiB));
  {
    SCOPED_TRACE("stopped");
    Watch w;
    w.stop_after_extractions = 0;
    auto e = MakeEngine(&w);
    EXPECT_EQ(e->ScanPath(file.string(), &w), VS_RC_STOP_SCAN);
    EXPECT_GT(w.spilled, 0) << "the member was in its temporary file when the scan stopped";
    EXPECT_EQ(UnnamedFilesIn(temp_), 0);
    EXPECT_TRUE(Empty(temp_));
  }
  {
    SCOPED_TRACE("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      static int report_fd = ready[1];
      static std::filesystem::path temp = temp_;
      Engine e(dir_.path(), nullptr);
      VSSetTempPath(e.h(), temp_.c_str());
      VSSetPostExtractArchFunc(e.h(), [](VSCTYPE, VSResource*, void*) -> int {
        const char c = UnnamedFilesIn(temp) > 0 ? '1' : '0';
        if (write(report_fd, &c, 1) != 1) _exit(3);
        for (;;) pause();
      });
      e.ScanPath(file.string(), nullptr);
      _exit(4);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(c, '1') << "the member was in its temporary file when the engine was killed";
    EXPECT_TRUE(Empty(temp_));
  }
}


// A listing that does not fit while other scans hold the engine's memory
// waits for room (the scan holds nothing yet) rather than leaving the file
// unscanned: it is listed and every member found once they give it back;
// the wait ends with the scan's stop question or the file's time (then the
// scan says it failed: the engine, not the file, left it unread), and holds
// nothing after.
TEST_F(EngineBoundsTest, ListingWaitsForRoomOthersHold) {
  const auto file = dir_.file("listing.zip");
  MakeNest(file, "listing 2000 300 0");
  struct Case {
    const char* what;
    bool release;            // the others give their memory back
    int stop_at_ask;         // the stop question says stop at this asking (-1: never)
    int64_t milliseconds;    // the file's time
    int rc;
    size_t detections;
    bool top_told;
    int top_status;
  } cases[] = {{"room given back", true, -1, 120000, 0, 2000, true, 0},
               {"stopped while waiting", false, 2, 120000, VS_RC_STOP_SCAN, 0, false, 0},
               {"past the file's time", false, -1, 300, VS_RC_NO_MEMORY, 0, true, VS_RC_SIZE_LIMIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brenx::EngineWorkBounds().milliseconds = c.milliseconds;
    struct Asking : Watch {
      std::atomic<int> asks{0};
      int stop_at = -1;
      static int OnPreExtract(void* user, const char*, const char*, void*) {
        auto* self = static_cast<Asking*>(user);
        return ++self->asks == self->stop_at ? VS_RC_STOP_SCAN : 0;
      }
    } w;
    w.stop_at = c.stop_at_ask;
    auto e = MakeEngine(&w);
    ASSERT_EQ(VSSetPreExtractArchFunc(e->h(), Asking::OnPreExtract), 0);
    brenx::MemoryBudget& memory = brenx::EngineMemory();
    const uint64_t before = memory.used();
    // Other scans hold all but 256 KiB: less than the listing needs.
    auto others = std::make_unique<brenx::BudgetHold>(&memory);
    ASSERT_TRUE(others->Take(memory.left() - 256 * 1024));
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread scan([&] {
      rc = e->ScanPath(file.string(), &w);
      done = true;
    });
    if (c.release) {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           !done && memory.waiting() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
      others.reset();
    }
    scan.join();
    others.reset();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(w.Detections().size(), c.detections);
    const Seen* top = w.Find(file.string());
    if (!c.top_told) {
      EXPECT_EQ(top, nullptr);
    } else {
      ASSERT_NE(top, nullptr);
      EXPECT_EQ(top->status, c.top_status);
    }
    EXPECT_EQ(memory.used(), before);
    EXPECT_EQ(memory.waiting(), 0);
  }
}


// A scan that holds memory (its jar's listing, the inner jar's bytes)
// never waits for memory other scans hold: the inner jar's listing, which
// does not fit what they leave, goes to disk and the test file in it is
// found at once. Where the disk refuses too, the scan waits only while
// another holder does not; as it is the only one, its wait ends at once:
// the inner jar is unscannable and the scan says it failed (the engine,
// not the file, left it unread). Nothing is held after either.
TEST_F(EngineBoundsTest, AScanHoldingMemoryNeverWaitsForOthers) {
  const auto file = dir_.file("fat.jar");
  MakeNest(file, "fat 2000 100");
  // Time enough for any scan that works; an inner listing waiting for the
  // others would wait all of it.
  brenx::EngineWorkBounds().milliseconds = 10 * 1000;
  struct Case {
    const char* what;
    bool disk;
    int rc;
    size_t detections;
  } cases[] = {{"the disk takes the inner listing", true, 0, 1},
               {"the disk refuses it too", false, VS_RC_NO_MEMORY, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watch w;
    auto e = MakeEngine(&w);
    if (!c.disk) {
      ASSERT_EQ(VSSetTempPath(e->h(), (dir_.path() / "no such folder").c_str()), 0);
    }
    brenx::MemoryBudget& memory = brenx::EngineMemory();
    const uint64_t before = memory.used();
    // Others leave room for the outer listing and the inner jar's bytes
    // (some 750 KB), not for the inner listing besides.
    brenx::BudgetHold others(&memory);
    ASSERT_TRUE(others.Take(memory.left() - 900 * 1024));
    EXPECT_EQ(e->ScanPath(file.string(), &w), c.rc);
    EXPECT_EQ(w.Detections().size(), c.detections);
    const Seen* inner = w.Find(file.string() + "/lib/inner.jar");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->status, c.disk ? 0 : VS_RC_SIZE_LIMIT);
    others.Give();
    EXPECT_EQ(memory.used(), before);
    EXPECT_EQ(memory.holders(), 0);
    EXPECT_EQ(UnnamedFilesIn(temp_), 0);
  }
}


// Eight threads over copies of an archive whose listing takes some 25 MiB:
// together past the bound, so some wait for room; every copy is listed and
// every member found, and the bound is never passed.
TEST_F(EngineBoundsTest, ManyThreadsOverBigListingsAllDetect) {
  constexpr int kThreads = 8;
  constexpr size_t kEntries = 5000;
  const auto file = dir_.file("wide.zip");
  MakeNest(file, "listing " + std::to_string(kEntries) + " 1500 0");
  std::vector<std::filesystem::path> copies;
  for (int i = 0; i < kThreads; ++i) {
    copies.push_back(dir_.file("copy" + std::to_string(i) + ".zip"));
    std::filesystem::copy_file(file, copies.back());
  }
  // Time enough for every wait under a sanitizer: this row is about room.
  brenx::EngineWorkBounds().milliseconds = 600 * 1000;
  auto e = std::make_unique<Engine>(dir_.path(), nullptr);
  ASSERT_EQ(VSSetTempPath(e->h(), temp_.c_str()), 0);
  ASSERT_EQ(VSSetExtractFileCountLimit(e->h(), 0), 0);
  ASSERT_EQ(VSSetProcessFileCallBackFunc(e->h(), Recorder::OnObject), 0);
  std::vector<Recorder> recs(kThreads);
  std::vector<int> rcs(kThreads, -1);
  brenx::EngineMemory().ResetHighWater();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { rcs[i] = e->ScanPath(copies[i].string(), &recs[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rcs[i], 0);
    EXPECT_EQ(recs[i].Detections().size(), kEntries);
  }
  EXPECT_LE(brenx::EngineMemory().high_water(), brenx::kEngineMemoryBound);
  EXPECT_EQ(brenx::EngineMemory().used(), 0u);
}


// A temporary directory that fills while a member is spilled: a spill is a
// means, not a condition, so the member is inflated in memory within the
// bound and its test file found; neither a descriptor nor a byte of either
// budget is left behind.
TEST_F(EngineBoundsTest, FullDiskMidSpillIsInflatedInMemoryAndLeaksNothing) {
  if (!InPrivateMountNamespace()) {
    ASSERT_TRUE(PrivateMountNamespacePossible());
    RerunInPrivateMountNamespace();
    return;
  }
  ASSERT_EQ(system(("mount -t tmpfs -o size=8m tmpfs '" + temp_.string() + "'").c_str()), 0);
  const auto file = dir_.file("big.zip");
  MakeNest(file, "stack z " + std::to_string(50 * kMiB));
  Watch w;
  auto e = MakeEngine(&w);
  const uint64_t memory = brenx::EngineMemory().used(), disk = brenx::EngineDisk().used();
  EXPECT_EQ(e->ScanPath(file.string(), &w), 0);
  EXPECT_EQ(w.Detections().size(), 1u);
  const Seen* member = w.Find(file.string() + "/e.com");
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->status, 1) << "the member the disk refused is scanned from memory";
  EXPECT_EQ(UnnamedFilesIn(temp_), 0);
  EXPECT_TRUE(Empty(temp_));
  EXPECT_EQ(brenx::EngineMemory().used(), memory);
  EXPECT_EQ(brenx::EngineDisk().used(), disk);
  EXPECT_EQ(system(("umount '" + temp_.string() + "'").c_str()), 0);
}


// A clean in an archive the engine could not read whole for want of its
// own room (a member above its memory bound, which the small temporary
// disk refuses, beside the test file) writes nothing back: the scan says
// it failed, so its caller's actions on the file decide on the file as it
// was, never on a rewrite that keeps bytes nobody read. The rewrite's
// small file would fit the disk; nothing is left on it.
TEST_F(EngineBoundsTest, ACleanInAFileNotReadWholeWritesNothingBack) {
  if (!InPrivateMountNamespace()) {
    ASSERT_TRUE(PrivateMountNamespacePossible());
    RerunInPrivateMountNamespace();
    return;
  }
  ASSERT_EQ(system(("mount -t tmpfs -o size=64m tmpfs '" + temp_.string() + "'").c_str()), 0);
  const auto file = dir_.file("headed.zip");
  MakeNest(file, "headed " + std::to_string(129 * kMiB));
  const std::string before = ReadFile(file);
  Watch w;
  w.ask_action = VS_ACTION_CLEAN;
  auto e = MakeEngine(&w);
  EXPECT_EQ(e->ScanPath(file.string(), &w), VS_RC_NO_MEMORY);
  const Seen* pad = w.Find(file.string() + "/pad");
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->status, VS_RC_SIZE_LIMIT);
  EXPECT_TRUE(ReadFile(file) == before) << "the file was rewritten";
  EXPECT_TRUE(Empty(temp_));
  EXPECT_EQ(system(("umount '" + temp_.string() + "'").c_str()), 0);
}

// The file's time holds over a slow read: a tar member streamed from the
// scanned file itself, whose read is held past the file's time, is told
// unscannable once the read returns, not read on to its end.
TEST_F(EngineBoundsTest, SlowReadOfATarMemberEndsAtTheFilesTime) {
  brenx::EngineWorkBounds().milliseconds = 500;
  const auto file = dir_.file("slow.tar");
  const std::string make = std::string("/usr/bin/python3 ") + BRENX_TEST_DIR + "/make_archive.py '" + file.string() +
                           "' tar big.txt=zeros:" + std::to_string(8 * kMiB);
  ASSERT_EQ(system(make.c_str()), 0);
  struct SlowPlugin : FilePlugin {
    using FilePlugin::FilePlugin;
    std::atomic<bool> held{false}, released{false};
    int crossings = 0;
    off_t last = 0;
  } plug(file.string());
  plug.rec.cf_Read = [](void* c, char* buf, uint32_t len, uint32_t* got) -> int32_t {
    auto* self = static_cast<SlowPlugin*>(c);
    const off_t at = lseek(self->fd, 0, SEEK_CUR);
    // The third pass past 4 MiB is the member's own stream (the file's is
    // the first, its listing's the second): held there until the test lets
    // it go.
    if (at >= static_cast<off_t>(4 * kMiB) && self->last < static_cast<off_t>(4 * kMiB) && ++self->crossings == 3) {
      self->held = true;
      while (!self->released) std::this_thread::yield();
    }
    self->last = at;
    ssize_t n = read(self->fd, buf, len);
    if (n < 0) return -1;
    *got = static_cast<uint32_t>(n);
    return 0;
  };
  Recorder rec;
  Engine e(dir_.path(), &rec);
  int rc = -1;
  std::thread scan([&] { rc = ScanThroughPlugin(e.h(), &plug, &rec); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!plug.held && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Held past the file's time (which started before this member).
  const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < past) std::this_thread::yield();
  plug.released = true;
  scan.join();
  EXPECT_TRUE(plug.held.load());
  EXPECT_EQ(rc, 0);
  std::string told;
  for (const Seen& s : rec.seen) told += s.path + ":" + std::to_string(s.status) + ":" + std::to_string(s.time) + " ";
  const Seen* member = rec.Find(file.string() + "/big.txt");
  ASSERT_NE(member, nullptr) << told;
  EXPECT_EQ(member->status, VS_RC_SIZE_LIMIT) << told;
}

}  // namespace
