/*
 * Tests the Aho-Corasick matcher built through the Automaton fixture: reported hits, the shape of
 * the compiled tables, the limits on states and rule entries, and the pattern-set dump. As the
 * expected values show, states with full 256-entry rows are numbered before sparse states, whose
 * edges are branch words ending in WOXC_BR_END. Row entries are the target state times 4, plus 2
 * when the target is sparse. Failure entries are the target times 2, plus 1 when the target is
 * sparse. One randomized test checks hits against PCRE2 tried at every offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aho_fixture.h"
#include "pcre_oracle.h"
#include "woxc_acrun.h"
#include "woxc_aho.h"

namespace {

using woxx_test::Automaton;
using woxx_test::Hit;

TEST(AhoCorasick, ClassicExample) {
  const Automaton a({"he", "she", "his", "hers"});
  ASSERT_EQ(a.rc(), 0);
  // The state for "she" lists "he" and "she", ids ascending.
  EXPECT_EQ(a.run("she"), (std::vector<Hit>{{3, 0}, {3, 1}}));
  // In "ushers", "he" and "she" end at 4 and "hers" at 6; ids come out ascending within a state.
  EXPECT_EQ(a.run("ushers"), (std::vector<Hit>{{4, 0}, {4, 1}, {6, 3}}));
  // Input case is ignored: "his" ends at 3, "he" at 6 and "hers" at 8.
  EXPECT_EQ(a.run("HiS hErS"), (std::vector<Hit>{{3, 2}, {6, 0}, {8, 3}}));
  EXPECT_EQ(a.m().naccept, 5u) << "he, she+he, his, hers";
  // compilepattern's summary on stdout is pinned word for word.
  EXPECT_EQ(a.out(), "total 10; simple tr: 1 totbranch=0\n");
}

TEST(AhoCorasick, CaseVariantsShareOnePath) {
  const Automaton a({"abc", "ABC"});
  // Both patterns fold to one path, so there are 4 states: the root plus one per letter.
  EXPECT_EQ(a.m().nstates, 4u);
  EXPECT_EQ(a.run("aBc"), (std::vector<Hit>{{3, 0}, {3, 1}}));
  // match_index gives the state's first entry in rules; here the first entry carries SAMELEN and
  // the second LISTEND, which closes the list.
  const uint32_t s = a.state_of("abc");
  const uint32_t first = a.m().match_index[s];
  EXPECT_EQ(a.m().rules[first].flags, static_cast<uint32_t>(WOXC_PR_SAMELEN));
  EXPECT_EQ(a.m().rules[first + 1].flags, static_cast<uint32_t>(WOXC_PR_LISTEND));
  EXPECT_EQ(a.m().rules[0].length, 0) << "entry 0 stays empty";
}

TEST(AhoCorasick, DeepThinStatesAreSparse) {
  const Automaton a({"abcde"});
  const woxc_matcher& m = a.m();
  EXPECT_EQ(m.nstates, 6u);
  // On a thin chain only the first four depths get full rows; abcd and abcde are sparse.
  EXPECT_EQ(m.nfull[0], 4u) << "root, a, ab, abc";
  EXPECT_EQ(m.nfull[1], 4u);
  // abcd has one branch word for 'e' and the end word, and abcde has only the end word: 3 words.
  EXPECT_EQ(m.nbranches, 3u) << "abcd: e + end; abcde: end";
  const uint32_t abcd = a.state_of("abcd"), abcde = a.state_of("abcde");
  EXPECT_EQ(abcd, 4u);
  EXPECT_EQ(abcde, 5u);
  const uint32_t abc = a.state_of("abc");
  // abcd is state 4 and sparse, so the entry is 4*4+2 = 18, the same for 'd' and 'D'.
  EXPECT_EQ(m.full[abc]['d'], abcd * 4 + 2);
  EXPECT_EQ(m.full[abc]['D'], abcd * 4 + 2);
  // A branch word packs the byte, the ACCEPT and SPARSE flags, and the target state shifted by
  // WOXC_BR_SHIFT.
  EXPECT_EQ(m.branches[m.sparse_index[abcd]], 'e' | WOXC_BR_ACCEPT | WOXC_BR_SPARSE | abcde << WOXC_BR_SHIFT);
  EXPECT_EQ(m.branches[m.sparse_index[abcd] + 1], static_cast<uint32_t>(WOXC_BR_END));
  EXPECT_EQ(m.branches[m.sparse_index[abcde]], static_cast<uint32_t>(WOXC_BR_END));
  EXPECT_EQ(m.failure[abcde], 0u);
  // State "a" is full, so its entry is a plain multiple of 4.
  EXPECT_EQ(m.full[0]['a'], a.state_of("a") * 4);
  EXPECT_EQ(m.full[0]['z'], 0u) << "back to the root";
}

TEST(AhoCorasick, BusyStatesAreFullAtAnyDepth) {
  // abcdefg has five children, so it gets a full row despite its depth; full states come first, so
  // it numbers below 5 while abcdef does not.
  const Automaton a({"abcdefgv", "abcdefgw", "abcdefgx", "abcdefgy", "abcdefgz"});
  // root, a, ab, abc and abcdefg (five children) are full.
  EXPECT_EQ(a.m().nfull[0], 5u);
  EXPECT_LT(a.state_of("abcdefg"), 5u);
  EXPECT_GE(a.state_of("abcdef"), 5u);
  // The leading 'x' falls back to the root; the caseless rest matches rule 4 ending at 9.
  EXPECT_EQ(a.run("xABCDEFGZ"), (std::vector<Hit>{{9, 4}}));
}

TEST(AhoCorasick, FailureTargetsAndRowsAnswerBothCases) {
  const Automaton a({"abcdex", "bcdey", "cq", "Quux", "qa"});
  const woxc_matcher& m = a.m();
  // Each full row gives the same entry for a lowercase and an uppercase letter.
  for (uint32_t s = 0; s < m.nfull[0]; s++)
    for (int c = 'a'; c <= 'z'; c++) ASSERT_EQ(m.full[s][c], m.full[s][c - 32]) << s << " " << char(c);
  // abcde fails to bcde, which is sparse; abcd to bcd, which is full.
  const uint32_t abcde = a.state_of("abcde"), bcde = a.state_of("bcde");
  EXPECT_GE(bcde, m.nfull[0]);
  // bcde is sparse, so its failure entry is bcde*2+1; bcd is full, so abcd's is bcd*2.
  EXPECT_EQ(m.failure[abcde], bcde * 2 + 1);
  EXPECT_EQ(m.failure[a.state_of("abcd")], a.state_of("bcd") * 2);
  // After "abcde", 'y' has no edge, the walk fails over to bcde and takes 'y', ending rule 1 at 6.
  EXPECT_EQ(a.run("abcdey"), (std::vector<Hit>{{6, 1}}));
}

TEST(AhoCorasick, EmptyAndRepeatedPatterns) {
  const Automaton a({"aa", "aa", "a"});
  // Each end offset reports every rule ending there, duplicates as separate rules: "a" at 1, 2, 3
  // and both "aa" at 2 and 3.
  EXPECT_EQ(a.run("aaa"), (std::vector<Hit>{{1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}}));
  // An empty set builds no states and reports nothing.
  const Automaton none({});
  EXPECT_EQ(none.m().nstates, 0u);
  EXPECT_TRUE(none.run("abc").empty());
}

// Every (end, pattern) pair the tables report, against PCRE2 tried at every
// offset, over random sets that produce deep sparse chains and failures.
TEST(AhoCorasick, AgreesWithPcre2) {
  // The five-byte alphabet gives many shared prefixes, hence deep sparse chains and frequent
  // failures.
  std::mt19937 rng(20240611);
  const std::string alphabet = "abAB\xe1";
  auto pick = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; round++) {
    std::vector<std::string> patterns(1 + rng() % 30);
    for (std::string& p : patterns) p = pick(1 + rng() % 9);
    const Automaton a(patterns);
    ASSERT_EQ(a.rc(), 0);
    for (int t = 0; t < 5; t++) {
      const std::string input = pick(rng() % 80);
      std::vector<Hit> want;
      for (size_t i = 0; i < patterns.size(); i++) {
        // For every pattern and start offset where the oracle matches, a hit ending at that offset
        // plus the pattern length is expected.
        const Pcre re(pcre_literal(patterns[i]), PCRE2_CASELESS);
        ASSERT_TRUE(re.ok());
        for (size_t at = 0; at < input.size(); at++)
          if (re.match(input, input.size(), at, true)) want.emplace_back(at + patterns[i].size(), i);
      }
      std::vector<Hit> got = a.run(input);
      // Both lists are sorted because run's order differs from the oracle loop's.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "round " << round << " input " << input;
    }
  }
}

std::vector<std::string> random_words(size_t count, size_t min_len, size_t max_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out(count);
  for (std::string& w : out) {
    // Lengths range from min_len to max_len inclusive.
    const size_t n = min_len + rng() % (max_len - min_len + 1);
    for (size_t i = 0; i < n; i++) w += static_cast<char>('a' + rng() % 26);
  }
  return out;
}

// A large set costs a few tens of bytes per state, plus 1 KB per full state
// which the output needs anyway; no 256 pointers per state.
TEST(AhoCorasick, LargeSetBuildsInBoundedMemory) {
  const std::vector<std::string> words = random_words(15000, 8, 16, 7);
  const Automaton a(words);
  ASSERT_EQ(a.rc(), 0);
  const woxc_matcher& m = a.m();
  EXPECT_GT(m.nstates, 140000u);
  EXPECT_LT(m.nfull[0], 20000u) << "only upper levels and busy states are full";
  // Each full row holds 256 entries of 4 bytes, 1 KB per full state.
  const size_t rows = size_t{m.nfull[0]} * 1024;
  EXPECT_LT(a.working(), rows + size_t{m.nstates} * 128) << "working form per state";
  // Estimated table size: rows, 12 bytes per state, 4 per branch word, and a patrule plus 16 bytes
  // per accept entry, kept under 32 MiB.
  const size_t tables = rows + size_t{m.nstates} * 12 + size_t{m.nbranches} * 4 +
                        size_t{m.naccept + 1} * (sizeof(woxc_patrule) + 16);
  EXPECT_LT(tables, size_t{32} << 20);
  // Running a word over itself ends with that word's own rule at its full length.
  EXPECT_EQ(a.run(words[1234]).back(), (Hit{words[1234].size(), 1234}));
}

// Branch entries hold 18-bit state numbers; more states are refused.
TEST(AhoCorasick, TooManyStatesIsAnError) {
  // 30000 words of 12 letters share few prefixes and pass WOXC_AC_MAX_STATES.
  const Automaton a(random_words(30000, 12, 12, 11));
  EXPECT_GT(woxc_pset_states(&a.set()), static_cast<uint32_t>(WOXC_AC_MAX_STATES));
  EXPECT_EQ(a.rc(), -1);
  EXPECT_NE(a.err().find("0: error: too many automaton states: "), std::string::npos) << a.err();
  EXPECT_EQ(a.m().nstates, 0u);
}

// Every state whose failure chain reaches "a" lists all the "a" rules: N
// copies of "a" and M words ending in "a" make N*M entries from a few
// kilobytes of patterns. Past the limit the set is refused, not built.
TEST(AhoCorasick, TooManyRuleEntriesIsAnError) {
  // 1500 copies of "a" plus 25*25*3 = 1875 words ending in 'a' give 1875*1500 = 2812500 list
  // entries, over the limit of 2097152.
  std::vector<std::string> patterns(1500, "a");
  for (char x = 'b'; x <= 'z'; x++)
    for (char y = 'b'; y <= 'z'; y++)
      for (char z = 'b'; z <= 'd'; z++) patterns.push_back(std::string{x, y, z, 'a'});
  ASSERT_GT((patterns.size() - 1500) * 1500, static_cast<size_t>(WOXC_AC_MAX_ENTRIES));
  const Automaton a(patterns);
  EXPECT_EQ(a.rc(), -1);
  EXPECT_NE(a.err().find("0: error: too many pattern matches: rule lists over 2097152 entries"), std::string::npos)
      << a.err();
  EXPECT_EQ(a.m().nstates, 0u);
  EXPECT_LT(a.working(), size_t{64} << 20) << "the copies stop at the limit";
}

TEST(AhoCorasick, DumpNamesStates) {
  // Not compiled: only the pattern set is dumped.
  const Automaton a({"he", "she"}, false);
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects the dump in memory; the buffer is valid after fclose and is released
  // with free.
  FILE* f = open_memstream(&buf, &len);
  dumppset(&a.set(), f);
  fclose(f);
  const std::string dump(buf, len);
  free(buf);
  // "he" and "she" make 6 nodes: root, h, he, s, sh and she.
  EXPECT_EQ(dump.rfind("6 nodes\n", 0), 0u);
  EXPECT_NE(dump.find("node 005 (she) * ! fail-> id 2 depth 2: he*!\n"), std::string::npos) << dump;
  // Edges print the byte in hex, so 68 is 'h'.
  EXPECT_NE(dump.find("\t68 'h' -> 1 (id 1 depth 1: h)\n"), std::string::npos) << dump;
}

}  // namespace
