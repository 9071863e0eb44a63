// The emitted Aho-Corasick tables against Hyperscan's caseless literal mode:
// both must report the same (pattern, end offset) pairs.
#include <gtest/gtest.h>
#include <hs.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aho_fixture.h"

namespace {

using woxx_test::Automaton;

using Match = std::pair<int, size_t>;  // pattern index, end offset

struct HsFree {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
  void operator()(hs_scratch_t* s) const { hs_free_scratch(s); }
};

// Every match of the literal set in block mode, caseless.
class HsLiterals {
 public:
  // Each pattern is compiled as a caseless literal whose id is its index, matching the Automaton's
  // rule indices; explicit lengths keep NUL bytes inside patterns.
  explicit HsLiterals(const std::vector<std::string>& patterns) {
    std::vector<const char*> texts;
    std::vector<size_t> lengths;
    std::vector<unsigned> flags(patterns.size(), HS_FLAG_CASELESS), ids;
    for (size_t i = 0; i < patterns.size(); i++) {
      texts.push_back(patterns[i].data());
      lengths.push_back(patterns[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                             &err) != HS_SUCCESS) {
      // On a compile failure db_ stays null and error_ holds the message; the test checks error()
      // before scanning.
      error_ = err && err->message ? err->message : "compile failed";
      hs_free_compile_error(err);
      return;
    }
    db_.reset(db);
    hs_scratch_t* scratch = nullptr;
    // scratch_ is reset with whatever was allocated even after an error.
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) error_ = "no scratch";
    scratch_.reset(scratch);
  }
  const std::string& error() const { return error_; }

  std::set<Match> scan(const std::string& input) const {
    std::set<Match> out;
    hs_scan(db_.get(), input.data(), static_cast<unsigned>(input.size()), 0, scratch_.get(),
            [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
              static_cast<std::set<Match>*>(ctx)->emplace(static_cast<int>(id), static_cast<size_t>(to));
              return 0;
            },
            &out);
    return out;
  }

 private:
  std::unique_ptr<hs_database_t, HsFree> db_;
  std::unique_ptr<hs_scratch_t, HsFree> scratch_;
  std::string error_;
};

// Random literal sets over letters of both cases, digits, punctuation, NUL
// and high bytes; inputs hold planted copies in random case.
TEST(AhoCorasick, AgreesWithHyperscanCaselessLiterals) {
  // The fixed seed is printed so a failing round can be reproduced.
  constexpr uint32_t kSeed = 0x5eed2024;
  std::printf("literal sets from seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  // The explicit length and the appended '\0' put NUL bytes in the alphabet, which building from
  // the C string alone would cut off.
  const std::string alphabet = std::string("abcxyzABCXYZ09.-|\\ \xe1\xc1\xff", 23) + std::string(1, '\0');
  auto pick = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // Only ASCII letters are flipped, each with even odds; high bytes are left as they are.
  auto flip_case = [&](std::string s) {
    for (char& c : s)
      if (rng() % 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    return s;
  };
  size_t total = 0;
  for (int round = 0; round < 200; round++) {
    // 1 to 60 patterns of 1 to 12 bytes each; duplicate patterns are possible and keep separate
    // ids.
    std::vector<std::string> patterns(1 + rng() % 60);
    for (std::string& p : patterns) p = pick(1 + rng() % 12);
    const Automaton ours(patterns);
    ASSERT_EQ(ours.rc(), 0);
    const HsLiterals hs(patterns);
    ASSERT_EQ(hs.error(), "") << "round " << round;
    for (int t = 0; t < 3; t++) {
      std::string input;
      // Random filler of 0 to 19 bytes alternates with a planted pattern copy until the input
      // passes 1500 bytes, so every input holds real matches.
      while (input.size() < 1500) {
        input += pick(rng() % 20);
        input += flip_case(patterns[rng() % patterns.size()]);
      }
      std::set<Match> got;
      // Our hits are turned into (pattern, end) pairs in a set, so report order and repeats do not
      // affect the comparison.
      for (const auto& [end, rule] : ours.run(input)) got.emplace(rule, end);
      const std::set<Match> want = hs.scan(input);
      ASSERT_EQ(got, want) << "seed " << kSeed << " round " << round << " input " << t;
      total += want.size();
    }
  }
  // A sum over 200 rounds of 3 inputs each; it fails if the generator stops producing enough
  // matches.
  EXPECT_GT(total, 100000u) << "the inputs must really exercise the sets";
}

}  // namespace
