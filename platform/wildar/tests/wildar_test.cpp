/*
 * Checks match_wildcard_utf8 against rows of hex-encoded pattern, text and expected result printed
 * by a Python script, then covers null inputs, bytes that are not valid UTF-8, and the comparison
 * count for star-heavy patterns.
 */
#include "wildar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string FromHex(const std::string& h) {
  std::string out;
  // Two hex digits per byte; an odd final digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The whole generated table must agree with Python's fnmatchcase.
TEST(Wildar, AgreesWithPythonFnmatchcase) {
  std::string cmd = std::string("/usr/bin/python3 ") + WILDAR_TABLE_SCRIPT;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  size_t rows = 0, wrong = 0;
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << l;
    std::string pat = FromHex(l.substr(0, t1)), text = FromHex(l.substr(t1 + 1, t2 - t1 - 1));
    // The expected result is the digit right after the second tab; only the first 19 mismatches
    // are reported, while wrong counts them all.
    int want = l[t2 + 1] - '0';
    int got = match_wildcard_utf8(pat.c_str(), text.c_str()) ? 1 : 0;
    ++rows;
    if (got != want && ++wrong < 20) ADD_FAILURE() << "pattern '" << pat << "' text '" << text << "': want " << want;
  }
  ASSERT_EQ(pclose(p), 0);
  // Guards against a script that prints few rows letting the test pass vacuously.
  EXPECT_GT(rows, 4000u);
  EXPECT_EQ(wrong, 0u);
}

TEST(Wildar, NullNeverMatches) {
  EXPECT_EQ(match_wildcard_utf8(nullptr, "a"), 0);
  EXPECT_EQ(match_wildcard_utf8("*", nullptr), 0);
}

TEST(Wildar, InvalidUtf8BytesStandForThemselves) {
  // A lone byte that is not valid UTF-8 counts as one character for "?", and a lead byte with no
  // continuation matches itself.
  EXPECT_NE(match_wildcard_utf8("a?b", "a\xff" "b"), 0);
  EXPECT_NE(match_wildcard_utf8("\xc3*", "\xc3xyz"), 0);
  EXPECT_EQ(match_wildcard_utf8("\xc3\xa9", "\xc3"), 0);
}

// Thirty stars against a text that almost matches: the comparisons stay
// proportional to the text, where naive backtracking would not finish.
TEST(Wildar, ThirtyStarsStayLinear) {
  std::string pat;
  for (int i = 0; i < 30; ++i) pat += "*a";
  pat += "*b";
  for (size_t n : {1000u, 10000u, 100000u}) {
    std::string text(n, 'a');
    size_t steps = 0;
    EXPECT_EQ(match_wildcard_utf8_counted(pat.c_str(), text.c_str(), &steps), 0);
    // n grows tenfold each round, so a matcher whose comparisons grew faster than the text would
    // break the 4n bound.
    EXPECT_LE(steps, 4 * n) << n;
    text += 'b';
    EXPECT_NE(match_wildcard_utf8_counted(pat.c_str(), text.c_str(), &steps), 0);
    EXPECT_LE(steps, 4 * n) << n;
  }
}

}  // namespace
