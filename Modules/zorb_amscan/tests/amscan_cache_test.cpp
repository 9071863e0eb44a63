#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <string>

#include "amscan_cache.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_file_ioplugin.h"
#include "zorb_file_settle.h"

namespace {

// Sets the file's modification time to second sec, nanosecond ns.
void SetMtime(const std::string& path, time_t sec, long ns) {
  const struct timespec times[2] = {{sec, ns}, {sec, ns}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AmscanCacheTest, KeysOrderBySizeThenTimeThenPath) {
  AMScanCacheKey a, b;
  a.size = 1, b.size = 2;
  EXPECT_TRUE(a < b);
  b.size = 1, a.mtime = 5, b.mtime = 4;
  EXPECT_TRUE(b < a);
  a.mtime = b.mtime, a.path = "/a", b.path = "/a/b";
  EXPECT_TRUE(a < b) << "shorter first on a common prefix";
  a.path = "/\xc3", b.path = "/a";
  EXPECT_TRUE(b < a) << "bytes compare unsigned";
  b = a;
  b.ino = a.ino + 1;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
}

TEST(AmscanCacheTest, SameSizeRewriteInOneSecondGetsAnotherKey) {
  ScratchDir dir("amscan_cache_");
  const std::string path = (dir.path() / "file").string();
  std::ofstream(path) << "first";
  SetMtime(path, 1700000000, 100);
  AMScanCacheKey before;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, nullptr, -1, before));
  AMScanCacheKey same;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, nullptr, -1, same));
  EXPECT_FALSE(before < same || same < before) << "an unchanged file keeps its key";
  std::ofstream(path) << "other";
  SetMtime(path, 1700000000, 200);
  AMScanCacheKey after;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, nullptr, -1, after));
  EXPECT_TRUE(before < after || after < before);
  EXPECT_EQ(after.mtime_ns, 1700000000ull * 1000000000ull + 200);
  AMScanCacheKey missing;
  EXPECT_FALSE(GenerateCacheKey((dir.path() / "none").c_str(), 5, 0, nullptr, -1, missing));
  EXPECT_FALSE(GenerateCacheKey(nullptr, 5, 0, nullptr, -1, missing));
}

// The status record of the descriptor behind a plug-in's context.
int32_t StatusOf(void* context, uint64_t mask, void* buf, int32_t* size) {
  return ZorbFdStatusRecord(*static_cast<int*>(context), mask, buf, size);
}

// Returns once the file system's clock (coarse: a few milliseconds) has
// passed t, so a change made next has a change time of its own.
void WaitForTheClockPast(const std::string& probe, const struct timespec& t) {
  for (;;) {
    std::ofstream(probe) << "tick";
    struct stat st;
    ASSERT_EQ(stat(probe.c_str(), &st), 0);
    if (st.st_ctim.tv_sec != t.tv_sec || st.st_ctim.tv_nsec != t.tv_nsec) return;
  }
}

// A key for a scan through a plug-in is its descriptor's file, whatever the
// name refers to by then; the name still refers to it only while a fresh
// stat of the name finds that file in that state.
TEST(AmscanCacheTest, KeyIsTheScannedDescriptorsAndTheNameIsCheckedAgainstIt) {
  ScratchDir dir("amscan_cache_");
  const std::string path = (dir.path() / "file").string();
  const std::string other = (dir.path() / "other").string();
  const struct {
    const char* change;
    std::function<void(const struct stat& opened)> apply;
    bool still;
  } rows[] = {
      {"nothing", [](const struct stat&) {}, true},
      {"another file renamed over the name",
       [&](const struct stat&) {
         std::ofstream(other) << "other";
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       },
       false},
      {"same-size rewrite, modification time put back",
       [&](const struct stat& opened) {
         WaitForTheClockPast(other, opened.st_ctim);
         std::ofstream(path) << "again";
         const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       false},
      {"name gone", [&](const struct stat&) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    std::ofstream(path) << "first";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    VSIOPlugIn plugin{};
    plugin.context = &fd;
    plugin.cf_GetAttrEx = StatusOf;
    struct stat opened;
    ASSERT_EQ(fstat(fd, &opened), 0);
    AMScanCacheKey key;
    ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 0, &plugin, -1, key));
    row.apply(opened);
    EXPECT_EQ(NameStillRefersTo(key), row.still);
    AMScanCacheKey again;
    ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 0, &plugin, -1, again));
    EXPECT_EQ(again.ino, opened.st_ino) << "still the descriptor's file";
    plugin.cf_GetAttrEx = nullptr;
    EXPECT_FALSE(GenerateCacheKey(path.c_str(), 5, 0, &plugin, -1, again)) << "a descriptor of unknown status";
    close(fd);
  }
}

// A key holds the profile in force; a file whose times are older than one
// step is settled, one just changed is not.
TEST(AmscanCacheTest, KeyHoldsTheProfileAndWhetherTheTimesAreSettled) {
  ScratchDir dir("amscan_cache_");
  const std::string path = (dir.path() / "file").string();
  std::ofstream(path) << "first";
  AMScanCacheKey fresh;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 0, nullptr, 3, fresh));
  EXPECT_EQ(fresh.profile, 3);
  EXPECT_EQ(fresh.file_size, 5u);
  AMScanCacheKey other = fresh;
  other.profile = 4;
  EXPECT_TRUE(fresh < other || other < fresh) << "another profile, another key";
  ASSERT_TRUE(WaitUntil([&] {
    const ZorbSettleClock clock;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && clock.Settled(st, path.c_str());
  }));
  AMScanCacheKey settled;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 0, nullptr, 3, settled));
  EXPECT_TRUE(settled.settled);
  EXPECT_FALSE(fresh < settled || settled < fresh) << "the same file, the same key";
}

TEST(AmscanCacheTest, DumpWritesThePathUpTo4095Characters) {
  std::string out;
  AMScanCacheKey::DumpAMScanCacheNode(AMScanCacheKey{}, std::string(5000, 'p'), out);
  EXPECT_EQ(out.size(), 4095u);
}

}  // namespace
