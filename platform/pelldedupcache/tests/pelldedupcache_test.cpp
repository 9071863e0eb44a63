#include "pelldedupcache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <vector>
#include <string>

#include "replace_leftovers.h"
#include "scratch_dir.h"

namespace {

const char* kSha = "0123456789abcdef0123456789abcdef01234567";
const char* kPath = "89abcdef0123456789abcdef0123456789abcdef";

struct Answer {
  uint32_t status;
  std::string name;
};

Answer Query(const std::string& dir, uint64_t ttl, const char* det = "Eicar", int level = 2, const char* path = kPath) {
  char name[64] = {};
  uint64_t len = 64;
  uint32_t st = query_copy_file(dir.c_str(), kSha, path, level, det, ttl, &len, name);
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

// Copies of one file under different keys (another path, level or
// detection) asked for within one second, and a miss asked again before its
// copy exists, each get a name of their own. The queries are repeated until
// a round falls within one second of the clock, so the names cannot differ
// by their time part alone.
TEST(PellDedupCache, NamesWithinOneSecondNeverCollide) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  const char* other_path = "fedcba9876543210fedcba9876543210fedcba98";
  std::vector<Answer> round;
  for (int tries = 0; tries < 100; ++tries) {
    const time_t before = time(nullptr);
    round = {Query(dir, 3600), Query(dir, 3600, "Eicar", 2, other_path), Query(dir, 3600, "Eicar", 3),
             Query(dir, 3600, "Other"), Query(dir, 3600)};
    if (time(nullptr) == before) break;
  }
  std::set<std::string> names;
  for (const Answer& a : round) {
    EXPECT_EQ(a.status, PELL_DEDUP_MISS);
    EXPECT_LE(a.name.size(), 63u) << a.name;
    EXPECT_EQ(a.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << a.name;
    names.insert(a.name);
  }
  EXPECT_EQ(names.size(), round.size()) << "a copy name was handed out twice";
}

// A query that rewrites the index first clears what a kill left of the
// index's replacement; the copies and other files beside it stay.
TEST(PellDedupCache, RewriteClearsWhatAKillLeftOfTheIndex) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  const PlantedLeftovers planted(d.path(), ".pelldedup.idx");
  EXPECT_EQ(Query(dir, 3600).status, PELL_DEDUP_MISS);
  EXPECT_EQ(planted.LeftoversStill(), std::vector<std::string>{});
  EXPECT_EQ(planted.BystandersGone(), std::vector<std::string>{});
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
