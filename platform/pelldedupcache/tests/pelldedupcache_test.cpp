#include "pelldedupcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>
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
  // No copy was made: dropped, the next query copies again under a fresh name.
  EXPECT_EQ(drop_copy_file(dir.c_str(), a.name.c_str()), PELL_DEDUP_SETTLED);
  Answer b = Query(dir, 3600);
  EXPECT_EQ(b.status, PELL_DEDUP_MISS);
  EXPECT_NE(b.name, a.name);
  std::ofstream(dir + b.name + ".qtn") << "x";
  EXPECT_EQ(commit_copy_file(dir.c_str(), b.name.c_str()), PELL_DEDUP_SETTLED);
  Answer c = Query(dir, 3600);
  EXPECT_EQ(c.status, PELL_DEDUP_HIT);
  EXPECT_EQ(c.name, b.name);
  // Another detection name is another object.
  EXPECT_EQ(Query(dir, 3600, "Other").status, PELL_DEDUP_MISS);
}

// The index's line of the only entry, rewritten by edit.
void EditOnlyLine(const std::string& dir, const std::function<std::string(const std::string&)>& edit) {
  const std::string idx = dir + ".pelldedup.idx";
  std::string line;
  {
    std::ifstream in(idx);
    std::getline(in, line);
  }
  std::ofstream(idx) << edit(line) << "\n";
}

// A miss's entry stands for its copy while the copy is made: queries for
// the key meanwhile answer hit with its name, from any number of threads at
// once, so one copy is made; its commit makes it a copy like any other.
TEST(PellDedupCache, CopyInProgressAnswersForItsKey) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  constexpr int kThreads = 6;
  std::vector<Answer> answers(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      answers[i] = Query(dir, 3600);
    });
  for (auto& t : threads) t.join();
  int misses = 0;
  std::set<std::string> names;
  for (const Answer& a : answers) {
    misses += a.status == PELL_DEDUP_MISS;
    EXPECT_TRUE(a.status == PELL_DEDUP_MISS || a.status == PELL_DEDUP_HIT) << std::hex << a.status;
    names.insert(a.name);
  }
  EXPECT_EQ(misses, 1) << "one copy per key";
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  // The stem marks the copy in progress for as long as it takes.
  std::ofstream(dir + name) << "";
  EditOnlyLine(dir, [](const std::string& line) {
    const size_t t2 = line.rfind('\t', line.rfind('\t') - 1);
    return line.substr(0, t2 + 1) + "1\tpending";
  });
  Answer later = Query(dir, 3600);
  EXPECT_EQ(later.status, PELL_DEDUP_HIT);
  EXPECT_EQ(later.name, name);
  std::ofstream(dir + name + ".qtn") << "x";
  EXPECT_EQ(commit_copy_file(dir.c_str(), name.c_str()), PELL_DEDUP_SETTLED);
  std::remove((dir + name).c_str());
  Answer hit = Query(dir, 3600);
  EXPECT_EQ(hit.status, PELL_DEDUP_HIT);
  EXPECT_EQ(hit.name, name);
  EXPECT_EQ(commit_copy_file(dir.c_str(), name.c_str()), PELL_DEDUP_NOT_PENDING) << "committed once";
  EXPECT_EQ(commit_copy_file(dir.c_str(), "sub_unknown"), PELL_DEDUP_NOT_PENDING);
}

// An entry in progress whose stem is gone after the grace (its maker died
// and the store's sweep removed the stem) no longer holds its key.
TEST(PellDedupCache, AbandonedCopyIsMadeAgain) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  Answer a = Query(dir, 3600);
  ASSERT_EQ(a.status, PELL_DEDUP_MISS);
  EditOnlyLine(dir, [](const std::string& line) {
    const size_t t2 = line.rfind('\t', line.rfind('\t') - 1);
    return line.substr(0, t2 + 1) + "1\tpending";
  });
  Answer b = Query(dir, 3600);
  EXPECT_EQ(b.status, PELL_DEDUP_MISS);
  EXPECT_NE(b.name, a.name);
  EXPECT_EQ(commit_copy_file(dir.c_str(), a.name.c_str()), PELL_DEDUP_NOT_PENDING);
}

// A maker killed once its copy was in place but before its commit leaves
// the ".qtn" under an entry in progress, and the sweep at start takes its
// stem. That copy is whole (copies only come into place complete) and was
// never reported: the key answers with it, due to be reported, rather than
// with a new copy beside one that nothing would ever answer for.
TEST(PellDedupCache, AbandonedCopyInPlaceIsReportedNotMadeAgain) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  Answer a = Query(dir, 3600);
  ASSERT_EQ(a.status, PELL_DEDUP_MISS);
  std::ofstream(dir + a.name + ".qtn") << "x";
  EditOnlyLine(dir, [](const std::string& line) {
    const size_t t2 = line.rfind('\t', line.rfind('\t') - 1);
    return line.substr(0, t2 + 1) + "1\tpending";
  });
  Answer b = Query(dir, 3600);
  EXPECT_EQ(b.status, PELL_DEDUP_EXPIRED) << "reported once";
  EXPECT_EQ(b.name, a.name);
  Answer c = Query(dir, 3600);
  EXPECT_EQ(c.status, PELL_DEDUP_HIT);
  EXPECT_EQ(c.name, a.name);
}

TEST(PellDedupCache, ExpiredCopyIsReportedAgain) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  Answer a = Query(dir, 0);
  std::ofstream(dir + a.name + ".qtn") << "x";
  ASSERT_EQ(commit_copy_file(dir.c_str(), a.name.c_str()), PELL_DEDUP_SETTLED);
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
// detection) asked for within one second, and a miss asked again once the
// first one's copy was dropped, each get a name of their own. The queries are repeated until
// a round falls within one second of the clock, so the names cannot differ
// by their time part alone.
TEST(PellDedupCache, NamesWithinOneSecondNeverCollide) {
  ScratchDir d("zorb_pell.");
  std::string dir = d.path().string() + "/";
  const char* other_path = "fedcba9876543210fedcba9876543210fedcba98";
  std::vector<Answer> round;
  for (int tries = 0; tries < 100; ++tries) {
    const time_t before = time(nullptr);
    const Answer first = Query(dir, 3600);
    drop_copy_file(dir.c_str(), first.name.c_str());
    round = {first, Query(dir, 3600, "Eicar", 2, other_path), Query(dir, 3600, "Eicar", 3),
             Query(dir, 3600, "Other"), Query(dir, 3600)};
    for (const Answer& a : round) drop_copy_file(dir.c_str(), a.name.c_str());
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
  EXPECT_EQ(commit_copy_file(dir.c_str(), "a/b"), PELL_DEDUP_BAD_ARGUMENT);
  EXPECT_EQ(drop_copy_file(nullptr, "x"), PELL_DEDUP_BAD_ARGUMENT);
  len = 64;
  EXPECT_EQ(query_copy_file((dir + "missing/").c_str(), kSha, kPath, 1, "x", 1, &len, name), PELL_DEDUP_IO_ERROR);
}

}  // namespace
