// What the reader checks inside a blob's tables: every copy of a matcher
// count agrees, every target and index the walker follows lies inside its
// table, every search record stays inside the string pool. Blobs are
// written by the real writer from a matcher the real builder compiled, then
// changed one field at a time.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "aho_fixture.h"
#include "blob_fixture.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "woxc_acrun.h"
#include "woxc_blob.h"
#include "woxc_bpreg.h"
#include "woxc_diag.h"

namespace {

using woxx_test::BlobBuffer;
using woxx_test::RuleSet;

// A compiled matcher with sparse states (depth 4 and more), failure chains
// among them, shared suffixes (rule lists of several entries) and a counter.
const std::vector<std::string> kPatterns = {"abcdefg", "cdefxy", "efg", "he", "hers"};

// The matcher's arrays copied into buffers of our own, so that a test can
// change them before the writer sees them.
class MatcherCopy {
 public:
  explicit MatcherCopy(const woxc_matcher& src) : m_(src) {
    arrays_.reserve(8);
    const uint64_t n = src.nstates, rules = uint64_t{src.naccept} + src.reserve + 1;
    Take(reinterpret_cast<void**>(&m_.full), src.full, 1024 * uint64_t{src.nfull[0]});
    Take(reinterpret_cast<void**>(&m_.sparse_index), src.sparse_index, 4 * n);
    Take(reinterpret_cast<void**>(&m_.branches), src.branches, 4 * uint64_t{src.nbranches});
    Take(reinterpret_cast<void**>(&m_.failure), src.failure, 4 * n);
    Take(reinterpret_cast<void**>(&m_.match_index), src.match_index, 4 * n);
    Take(reinterpret_cast<void**>(&m_.rules), src.rules, 44 * rules);
    Take(reinterpret_cast<void**>(&m_.table16), src.table16, 16 * rules);
    Take(reinterpret_cast<void**>(&m_.counters), src.counters, 4 * (uint64_t(src.ncounters) + 1));
  }
  MatcherCopy(const MatcherCopy&) = delete;
  MatcherCopy& operator=(const MatcherCopy&) = delete;

  woxc_matcher& m() { return m_; }
  // The arrays in the descriptor's order, as bytes.
  std::vector<std::string>& arrays() { return arrays_; }

 private:
  void Take(void** field, const void* from, uint64_t bytes) {
    arrays_.emplace_back(static_cast<const char*>(from), bytes);
    ptrs_.push_back(field);
    // Every buffer is in place before any pointer is taken: the vector of
    // strings may move them while it grows.
    if (arrays_.size() == 8)
      for (size_t i = 0; i < 8; i++) *ptrs_[i] = arrays_[i].data();
  }

  woxc_matcher m_;
  std::vector<std::string> arrays_;
  std::vector<void**> ptrs_;
};

class BlobTables : public testing::Test {
 protected:
  // The blob the writer makes from `m` (tag 0) and a full rule set (search
  // record, string pool and the other tables), changed by `change` first.
  std::string Write(const woxc_matcher& m, const std::function<void(woxc_fconf*)>& change = nullptr,
                    bool full = true) {
    RuleSet rs(full, 31, {m});
    if (change) change(rs.header()->fconf);
    // The writer's progress line is not wanted here.
    const int saved = woxc_stdout;
    woxc_stdout = 0;
    EXPECT_EQ(rs.Write(dir_.file("t.kxf"), false), 0);
    woxc_stdout = saved;
    return ReadFile(dir_.file("t.kxf"));
  }

  // Memory-backed where there is such a directory: the flip loop writes
  // thousands of blobs.
  ScratchDir dir_{"woxx_blob_tables.", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"};
  woxx_test::Automaton automaton_{kPatterns};
};

size_t DescriptorOffset(const std::string& blob) { return woxx_test::FconfOffset(blob) + 8; }

template <typename T>
void Put(std::string& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// Every state from every byte value, then the patterns' text from the root:
// the walks the filter driver could make over this matcher.
void WalkEverything(const woxc_matcher& m) {
  auto hit = [](void* arg, size_t, const woxc_patrule* r) { *static_cast<uint32_t*>(arg) += r->flags; };
  uint32_t sum = 0;
  for (uint32_t s = 0; s < m.nstates; s++) {
    for (int c = 0; c < 256; c++) {
      const uint8_t byte = static_cast<uint8_t>(c);
      woxc_ac_run(&m, s, &byte, 1, hit, &sum);
    }
  }
  std::string text;
  for (const std::string& p : kPatterns) text += p;
  woxc_ac_run(&m, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), hit, &sum);
}

TEST_F(BlobTables, CompiledMatcherIsReadAndWalked) {
  MatcherCopy copy(automaton_.m());
  ASSERT_GT(copy.m().nstates, copy.m().nfull[0]) << "the automaton needs sparse states";
  BlobBuffer buf(Write(copy.m()));
  ASSERT_EQ(buf.ReadFull(), 0);
  const woxc_matcher& m = buf.header()->fconf->matchers[0];
  WalkEverything(m);
  EXPECT_EQ(woxc_ac_run(&m, 0, reinterpret_cast<const uint8_t*>("xhers"), 5, nullptr, nullptr),
            automaton_.state_of("hers"));
}

// The descriptor lies outside the digest: one changed count is enough to
// make the arrays sized by one copy and walked by another.
TEST_F(BlobTables, DisagreeingCountsAreRefused) {
  struct Row {
    const char* name;
    std::function<void(std::string&, const woxc_matcher&)> change;
  };
  const Row rows[] = {
      {"first full-row count one larger",
       [](std::string& b, const woxc_matcher& m) { Put<uint32_t>(b, DescriptorOffset(b) + 100, m.nfull[0] + 1); }},
      {"first full-row count one smaller",
       [](std::string& b, const woxc_matcher& m) { Put<uint32_t>(b, DescriptorOffset(b) + 100, m.nfull[0] - 1); }},
      {"second full-row count differs",
       [](std::string& b, const woxc_matcher& m) { Put<uint32_t>(b, DescriptorOffset(b) + 104, m.nfull[1] ^ 0x80); }},
      {"full-row counts all one smaller, their bytes given to the branches",
       [](std::string& b, const woxc_matcher& m) {
         // The copies agree and the arrays keep their sizes, but the last
         // full state would now be walked as a sparse one.
         const size_t d = DescriptorOffset(b);
         for (int k = 0; k < 3; k++) Put<uint32_t>(b, d + 100 + 4 * k, m.nfull[0] - 1);
         Put<uint32_t>(b, d + 24, m.nbranches + 256);
       }},
      {"state count copy smaller, branch count larger",
       [](std::string& b, const woxc_matcher& m) {
         const size_t d = DescriptorOffset(b);
         Put<uint32_t>(b, d + 96, m.nstates2 - 1);
         Put<uint32_t>(b, d + 24, m.nbranches + 1);
       }},
      {"counters in use past the counter count",
       [](std::string& b, const woxc_matcher& m) {
         Put<int32_t>(b, DescriptorOffset(b) + 92, m.ncounters + 1);
       }},
  };
  MatcherCopy copy(automaton_.m());
  const std::string good = woxx_test::Unscrambled(Write(copy.m()));
  for (const Row& r : rows) {
    std::string plain = good;
    r.change(plain, copy.m());
    BlobBuffer buf(woxx_test::Rescrambled(plain));
    EXPECT_EQ(buf.ReadFull(), -1) << r.name;
  }
}

// Inside the digest: the writer writes what it is given and digests it, so
// these blobs are what a hostile writer could hand over.
TEST_F(BlobTables, TargetsAndIndexesOutsideTheirTablesAreRefused) {
  struct Row {
    const char* name;
    std::function<void(woxc_matcher&)> change;
  };
  auto first_sparse = [](const woxc_matcher& m) { return m.nfull[0]; };
  auto first_branch = [](const woxc_matcher& m) -> uint32_t& {
    for (uint32_t b = 0;; b++)
      if ((m.branches[b] & 0x1ff) != WOXC_BR_END) return m.branches[b];
  };
  const Row rows[] = {
      {"row target past the states", [](woxc_matcher& m) { m.full[0]['a'] = m.nstates * 4; }},
      {"row target's sparse bit wrong",
       [](woxc_matcher& m) {
         for (uint32_t s = 0; s < m.nfull[0]; s++)
           for (int c = 0; c < 256; c++)
             if (m.full[s][c] & 2) {
               m.full[s][c] &= ~2u;
               return;
             }
         ADD_FAILURE() << "no row entry names a sparse state";
       }},
      {"branch target past the states",
       [&](woxc_matcher& m) {
         uint32_t& b = first_branch(m);
         b = (b & 0x3fff) | m.nstates << WOXC_BR_SHIFT;
       }},
      {"branch byte neither a byte nor the end", [&](woxc_matcher& m) { first_branch(m) |= 0x1ff; }},
      {"branch list starting past the branches",
       [&](woxc_matcher& m) { m.sparse_index[first_sparse(m)] = m.nbranches; }},
      {"branch list without its end",
       [](woxc_matcher& m) {
         // The last list loses its end entry.
         m.branches[m.nbranches - 1] = 'q';
       }},
      {"failure target past the states", [](woxc_matcher& m) { m.failure[m.nstates - 1] = m.nstates * 2 + 1; }},
      {"failure target's sparse bit wrong", [](woxc_matcher& m) { m.failure[m.nstates - 1] ^= 1; }},
      {"failure chain looping among sparse states",
       [&](woxc_matcher& m) {
         const uint32_t s = first_sparse(m);
         m.failure[s] = s * 2 + 1;
       }},
      {"match index past the rules",
       [](woxc_matcher& m) { m.match_index[m.nstates - 1] = m.naccept + m.reserve + 1; }},
      {"rule list without its end",
       [](woxc_matcher& m) {
         for (uint32_t k = m.naccept + m.reserve + 1; k-- > 0;)
           if (m.rules[k].flags & WOXC_PR_LISTEND) {
             m.rules[k].flags &= ~static_cast<uint32_t>(WOXC_PR_LISTEND);
             return;
           }
       }},
      {"counter past the rules", [](woxc_matcher& m) { m.counters[0] = m.naccept + m.reserve + 1; }},
  };
  for (const Row& r : rows) {
    MatcherCopy copy(automaton_.m());
    r.change(copy.m());
    BlobBuffer buf(Write(copy.m()));
    EXPECT_EQ(buf.ReadFull(), -1) << r.name;
  }
}

TEST_F(BlobTables, SearchRecordsOutsideThePoolAreRefused) {
  struct Row {
    const char* name;
    std::function<void(woxc_hptab&, uint32_t pool_len)> change;
  };
  const Row rows[] = {
      {"pattern past the pool", [](woxc_hptab& t, uint32_t len) { t.pool_offset = len - 2; }},
      {"offset far past the pool", [](woxc_hptab& t, uint32_t) { t.pool_offset = 0xfffffff0u; }},
      {"length other than its prefix", [](woxc_hptab& t, uint32_t) { t.m = 6; }},
      {"zero shift", [](woxc_hptab& t, uint32_t) { t.shift['z'] = 0; }},
      {"shift past the pattern", [](woxc_hptab& t, uint32_t) { t.shift['z'] = 6; }},
      {"case flag neither 0 nor 1", [](woxc_hptab& t, uint32_t) { t.nocase = 2; }},
  };
  MatcherCopy copy(automaton_.m());
  BlobBuffer good(Write(copy.m()));
  ASSERT_EQ(good.ReadFull(), 0);
  for (const Row& r : rows) {
    BlobBuffer buf(Write(copy.m(), [&](woxc_fconf* f) {
      woxc_hptab t;
      memcpy(&t, f->tl1036, sizeof t);
      r.change(t, f->strpool_len);
      memcpy(f->tl1036, &t, sizeof t);
    }));
    EXPECT_EQ(buf.ReadFull(), -1) << r.name;
  }
}

// Every byte of the descriptor and of the matcher's arrays changed by a few
// masks: whatever the reader accepts is walked from every state with every
// byte (under the sanitizer build this finds any read outside the blob).
// The full rows are 1 KiB each and alike to the reader, so of them only the
// entries of the bytes the patterns use, and of 0, are changed.
TEST_F(BlobTables, EveryChangedByteIsRefusedOrWalkable) {
  // Bits 0 and 1 are the accept and sparse bits of every target; the high
  // bits reach the counts' and targets' high bits.
  const uint8_t descriptor_masks[] = {0x01, 0x02, 0x80, 0xff};
  const uint8_t array_masks[] = {0x03, 0xfc};
  MatcherCopy base(automaton_.m());
  size_t accepted = 0, tried = 0;
  auto read_and_walk = [&](const std::string& blob, const std::string& what) {
    tried++;
    BlobBuffer buf(blob);
    if (buf.ReadFull() != 0) return;
    accepted++;
    SCOPED_TRACE(what);
    const woxc_fconf* f = buf.header()->fconf;
    for (uint32_t t = 0; t < f->nmatchers; t++) WalkEverything(f->matchers[t]);
  };

  // The descriptor, outside the digest: changed in the written blob.
  const std::string plain = woxx_test::Unscrambled(Write(base.m()));
  for (size_t i = 0; i < sizeof(woxc_matcher); i++) {
    for (uint8_t mask : descriptor_masks) {
      std::string b = plain;
      b[DescriptorOffset(b) + i] = static_cast<char>(b[DescriptorOffset(b) + i] ^ mask);
      read_and_walk(woxx_test::Rescrambled(b), "descriptor byte " + std::to_string(i));
    }
  }

  // The arrays, inside it: changed before the writer digests them.
  std::string used("\0", 1);
  for (const std::string& p : kPatterns) used += p;
  for (size_t a = 0; a < 8; a++) {
    const size_t size = base.arrays()[a].size();
    for (size_t i = 0; i < size; i++) {
      if (a == 0 && used.find(static_cast<char>((i % 1024) / 4)) == std::string::npos) continue;
      for (uint8_t mask : array_masks) {
        MatcherCopy copy(automaton_.m());
        copy.arrays()[a][i] = static_cast<char>(copy.arrays()[a][i] ^ mask);
        read_and_walk(Write(copy.m(), nullptr, false), "array " + std::to_string(a) + " byte " + std::to_string(i));
      }
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, tried);
  RecordProperty("tried", static_cast<int>(tried));
  RecordProperty("accepted", static_cast<int>(accepted));
}

}  // namespace
