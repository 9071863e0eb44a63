#include "pelldedupcache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace {

const char* kSha = "0123456789abcdef0123456789abcdef01234567";
const char* kPath = "89abcdef0123456789abcdef0123456789abcdef";

struct Answer {
  uint32_t status;
  std::string name;
};

Answer Query(const std::string& dir, uint64_t ttl, const char* det = "Eicar", int level = 2) {
  char name[64] = {};
  uint64_t len = 64;
  uint32_t st = query_copy_file(dir.c_str(), kSha, kPath, level, det, ttl, &len, name);
  return {st, std::string(name, st == PELL_DEDUP_MISS || st == PELL_DEDUP_HIT || st == PELL_DEDUP_EXPIRED ? len : 0)};
}

TEST(PellDedupCache, MissThenHitOnceTheCopyExists) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  Answer a = Query(dir, 3600);
  ASSERT_EQ(a.status, PELL_DEDUP_MISS);
  ASSERT_FALSE(a.name.empty());
  // No copy was made: still a miss, with a fresh name.
  EXPECT_EQ(Query(dir, 3600).status, PELL_DEDUP_MISS);
  Answer b = Query(dir, 3600);
  std::ofstream(dir + b.name + ".qtn") << "x";
  Answer c = Query(dir, 3600);
  EXPECT_EQ(c.status, PELL_DEDUP_HIT);
  EXPECT_EQ(c.name, b.name);
  // Another detection name is another object.
  EXPECT_EQ(Query(dir, 3600, "Other").status, PELL_DEDUP_MISS);
}

TEST(PellDedupCache, ExpiredCopyIsReportedAgain) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  Answer a = Query(dir, 0);
  std::ofstream(dir + a.name + ".qtn") << "x";
  // Rewind the entry's time by rewriting the index as an old one.
  std::string idx = dir + ".pelldedup.idx";
  std::string line;
  {
    std::ifstream in(idx);
    std::getline(in, line);
  }
  line = line.substr(0, line.rfind('\t') + 1) + "1";
  std::ofstream(idx) << line << "\n";
  Answer b = Query(dir, 60);
  EXPECT_EQ(b.status, PELL_DEDUP_EXPIRED);
  EXPECT_EQ(b.name, a.name);
  EXPECT_EQ(Query(dir, 60).status, PELL_DEDUP_HIT);  // the time was refreshed
}

TEST(PellDedupCache, RefusesBadArgumentsAndShortBuffers) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  char name[64];
  uint64_t len = 64;
  EXPECT_EQ(query_copy_file(dir.c_str(), "short", kPath, 1, "x", 1, &len, name), PELL_DEDUP_BAD_ARGUMENT);
  EXPECT_EQ(query_copy_file(nullptr, kSha, kPath, 1, "x", 1, &len, name), PELL_DEDUP_BAD_ARGUMENT);
  len = 4;
  EXPECT_EQ(query_copy_file(dir.c_str(), kSha, kPath, 1, "x", 1, &len, name), PELL_DEDUP_NAME_TOO_LONG);
  len = 64;
  EXPECT_EQ(query_copy_file((dir + "missing/").c_str(), kSha, kPath, 1, "x", 1, &len, name), PELL_DEDUP_IO_ERROR);
}

}  // namespace
