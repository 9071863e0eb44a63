/*
 * Tests the Horspool search that hp_prep builds and hp_scan runs, through a small wrapper that
 * keeps the pattern bytes next to their table. hp_scan returns the offset just past the first
 * match at or after the start, or -1. The tests pin fixed cases and shift values, then the
 * caseless form, then random agreement with PCRE2 and with memmem.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>

#include "pcre_oracle.h"
#include "woxc_bpreg.h"

namespace {

// The pattern string lives next to the table because hp_scan takes the pattern bytes as well as
// the table. hp_prep gets writable bytes because a caseless preparation lowers them in place.
struct Search {
  std::string pattern;
  woxc_hptab table{};
  Search(const std::string& p, bool nocase) : pattern(p) {
    hp_prep(reinterpret_cast<uint8_t*>(pattern.data()), static_cast<int>(pattern.size()), &table, nocase);
  }
  int find(const std::string& text, int start = 0) const {
    return hp_scan(&table, reinterpret_cast<const uint8_t*>(pattern.data()),
                   reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), start);
  }
};

TEST(Horspool, FindsTheEndOfTheFirstMatch) {
  EXPECT_EQ(Search("Hello", true).find("say HELLO"), 9);
  EXPECT_EQ(Search("Hello", false).find("say HELLO"), -1);
  EXPECT_EQ(Search("Hello", false).find("say Hello"), 9);
  // From start 1 the "ab" at 0 is skipped; the one at 3 ends at 5.
  EXPECT_EQ(Search("ab", false).find("abxab", 1), 5);
  EXPECT_EQ(Search("ab", false).find("ab", 1), -1);
  EXPECT_EQ(Search("", false).find("xyz", 2), 2) << "an empty pattern matches at once";
  // Text shorter than the pattern gives -1.
  EXPECT_EQ(Search("abc", false).find("ab"), -1);
  const Search s("abcab", false);
  EXPECT_EQ(s.table.m, 5u);
  // For the 5 bytes "abcab", a byte's shift comes from its last place before the final byte. 'a'
  // at index 3 gives 5-1-3 = 1, 'b' at index 1 gives 5-1-1 = 3, and a byte that is absent keeps 5.
  EXPECT_EQ(s.table.shift['a'], 1u);
  EXPECT_EQ(s.table.shift['b'], 3u) << "the last byte's own shift stays m unless it occurs earlier";
  EXPECT_EQ(s.table.shift['z'], 5u);
}

// Without case every byte of the pattern is lowered, the last one too.
TEST(Horspool, UpperCaseLastByteMatchesWithoutCase) {
  const Search s("hellO", true);
  EXPECT_EQ(s.pattern, "hello");
  EXPECT_EQ(s.find("say HELLO"), 9);
  EXPECT_EQ(s.find("say hello"), 9);
  // A one-byte upper-case pattern folds too, so it finds 'a' and reports the end 2.
  EXPECT_EQ(Search("A", true).find("xa"), 2);
}

TEST(Horspool, AgreesWithPcre2) {
  // A fixed seed makes a failing round repeat. Two letters in both cases keep matches and case
  // differences frequent.
  std::mt19937 rng(5150);
  const std::string alphabet = "abAB1";
  for (int round = 0; round < 2000; round++) {
    std::string pattern, text;
    for (size_t n = 1 + rng() % 5; n; n--) pattern += alphabet[rng() % alphabet.size()];
    for (size_t n = rng() % 40; n; n--) text += alphabet[rng() % alphabet.size()];
    const bool nocase = rng() % 2;
    const Search s(pattern, nocase);
    const Pcre re(pcre_literal(pattern), nocase ? PCRE2_CASELESS : 0);
    ASSERT_TRUE(re.ok());
    // The start can equal the text length, so an empty remainder is covered and must give -1.
    const int start = static_cast<int>(rng() % (text.size() + 1));
    int want = -1;
    // The oracle tries each position from start and stops at the first match. It turns that
    // position into the end offset that hp_scan reports.
    for (size_t at = start; at < text.size() && want < 0; at++)
      if (re.match(text, text.size(), at, true)) want = static_cast<int>(at + pattern.size());
    ASSERT_EQ(s.find(text, start), want) << pattern << " in " << text << " from " << start;
  }
}

// Folds ASCII letters only, so bytes above 0x7f and NUL stay as they are on both sides of the
// comparison.
std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Against the C library's memmem: as it is, and on both sides folded to
// lower case for the caseless search; high bytes and NUL never fold.
TEST(Horspool, AgreesWithMemmem) {
  std::mt19937 rng(8086);
  // Bytes just outside the letter ranges ('@', '[', '`', '{'), two high bytes and NUL must not
  // fold. The explicit length keeps the high bytes, and NUL is appended apart because a literal
  // would end at it.
  const std::string alphabet = std::string("aAbBzZ@[`{\xe1\xc1", 12) + std::string(1, '\0');
  for (int round = 0; round < 3000; round++) {
    std::string pattern, text;
    for (size_t n = 1 + rng() % 6; n; n--) pattern += alphabet[rng() % alphabet.size()];
    for (size_t n = rng() % 200; n; n--) text += alphabet[rng() % alphabet.size()];
    // In about half the rounds the pattern is copied into the text so that matches do not depend
    // on chance. The bound keeps the copy inside the text.
    if (rng() % 2 && text.size() > pattern.size())
      text.replace(rng() % (text.size() - pattern.size()), pattern.size(), pattern);
    const bool nocase = rng() % 2;
    const Search s(pattern, nocase);
    const int start = static_cast<int>(rng() % (text.size() + 1));
    const std::string hay = nocase ? Fold(text) : text, needle = nocase ? Fold(pattern) : pattern;
    // memmem searches the possibly folded copies from start. Its pointer becomes an end offset
    // measured from the start of the whole text.
    const void* at = memmem(hay.data() + start, hay.size() - start, needle.data(), needle.size());
    const int want = at ? static_cast<int>(static_cast<const char*>(at) - hay.data() + needle.size()) : -1;
    ASSERT_EQ(s.find(text, start), want) << "round " << round << (nocase ? " nocase" : "");
  }
}

}  // namespace
