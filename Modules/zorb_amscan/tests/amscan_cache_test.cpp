#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "amscan_cache.h"
#include "scratch_dir.h"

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
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, before));
  AMScanCacheKey same;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, same));
  EXPECT_FALSE(before < same || same < before) << "an unchanged file keeps its key";
  std::ofstream(path) << "other";
  SetMtime(path, 1700000000, 200);
  AMScanCacheKey after;
  ASSERT_TRUE(GenerateCacheKey(path.c_str(), 5, 1700000000ull * 1000000000ull, after));
  EXPECT_TRUE(before < after || after < before);
  EXPECT_EQ(after.mtime_ns, 1700000000ull * 1000000000ull + 200);
  AMScanCacheKey missing;
  EXPECT_FALSE(GenerateCacheKey((dir.path() / "none").c_str(), 5, 0, missing));
  EXPECT_FALSE(GenerateCacheKey(nullptr, 5, 0, missing));
}

TEST(AmscanCacheTest, DumpWritesThePathUpTo4095Characters) {
  std::string out;
  AMScanCacheKey::DumpAMScanCacheNode(AMScanCacheKey{}, std::string(5000, 'p'), out);
  EXPECT_EQ(out.size(), 4095u);
}

}  // namespace
