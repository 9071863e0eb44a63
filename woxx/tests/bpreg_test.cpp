/*
 * Compiles short regular expressions into a woxc_bpreg table of 32-bit position masks and runs
 * bpreg_scan over byte strings, with the match state kept in a uint32_t the caller owns between
 * calls. Hand-written cases pin match positions, exact masks, syntax errors, size limits, empty
 * alternatives and anchoring. A seeded generator then writes each random expression twice: once in
 * this syntax and once as PCRE2 byte sets. Every answer is checked against the Pcre oracle. Each
 * expected index is the byte where the earliest match ends, as "abc" on "xxabc" giving 4 shows.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcre_oracle.h"
#include "woxc_bpreg.h"

namespace {

// EXPECT rather than ASSERT, so a failed compile is reported but the zero-initialised table is
// still returned for the caller's checks.
woxc_bpreg compiled(const std::string& re) {
  woxc_bpreg t{};
  EXPECT_EQ(bpreg_compile(re.c_str(), static_cast<int>(re.size()), &t), 0) << re;
  return t;
}

// Index of the byte at which the expression first matches, -1 for none.
int first_match(const woxc_bpreg& t, const std::string& input) {
  uint32_t state = 0;
  const int r = bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>(input.data()), static_cast<int>(input.size()));
  // bpreg_scan can return a non-negative index with the state cleared when an anchored expression
  // dies, as the ^ab test shows, so a match also needs state != 0.
  return r >= 0 && state != 0 ? r : -1;
}

struct Scan {
  const char* re;
  const char* input;
  int match;
};

TEST(Bpreg, FindsWhereTheExpressionMatches) {
  // In this syntax a bare '.' is a literal byte and "\\." matches any byte. "[c-a]" is an empty
  // range, "\\s" takes \r but not \v or \f, and a lone "^" never matches.
  const Scan cases[] = {
      {"abc", "xxabc", 4},       {"ab?c", "ac", 1},         {"ab?c", "abc", 2},
      {"ab*c", "ac", 1},         {"ab*c", "abbbc", 4},      {"ab+c", "ac", -1},
      {"ab+c", "abbc", 3},       {"a.", "a.", 1},           {"a.", "ab", -1},
      {"a\\.", "ab", 1},         {"[a-c]x", "zbx", 2},      {"[^0-9]", "12x", 2},
      {"[^0-9]", "123", -1},     {"[c-a]", "abc", -1},      {"[ab^b]", "b", 0},
      {"[ab^b]", "c", 0},        {"[^ab]", "ab", -1},       {"[\\d-]", "x-", 1},
      {"\\p", " \t", -1},        {"\\p", " !", 1},          {"\\s", "x\r", 1},
      {"\\s", "x\v\f", -1},      {"\\c", "abc", -1},        {"\\C", "a", 0},
      {"\\x41\\n", "zA\n", 2},   {"\\\"\\|\\]", "\"|]", 2}, {"a|b", "xxb", 2},
      {"ab|cd", "xcd", 2},       {"^ab", "abab", 1},        {"^", "x", -1},
      {"]-^", "]-^", 2},
  };
  for (const Scan& c : cases) EXPECT_EQ(first_match(compiled(c.re), c.input), c.match) << c.re << " on " << c.input;
}

TEST(Bpreg, MasksOfPlainExpressions) {
  // Each position owns one bit. "ab|cd" starts at positions 0 and 2 (0b101) and accepts at 1 and 3
  // (0b1010). In "xa?b*c" the optional a and b are bits 1 and 2 and only b repeats. The optional
  // run is bracketed by block_start at x and block_end at b, while start stays at x alone.
  const woxc_bpreg abc = compiled("abc");
  EXPECT_EQ(abc.start, 1u);
  EXPECT_EQ(abc.accept, 4u);
  EXPECT_EQ(abc.bytes['b'], 2u);
  const woxc_bpreg alt = compiled("ab|cd");
  EXPECT_EQ(alt.start, 0b101u);
  EXPECT_EQ(alt.accept, 0b1010u);
  const woxc_bpreg opt = compiled("xa?b*c");
  EXPECT_EQ(opt.opt, 0b110u);
  EXPECT_EQ(opt.rep, 0b100u);
  EXPECT_EQ(opt.block_start, 0b1u);
  EXPECT_EQ(opt.block_end, 0b100u);
  EXPECT_EQ(opt.start, 1u);
}

TEST(Bpreg, SyntaxErrors) {
  // A quantifier may not end an alternative or the expression, and '^' may not head an
  // alternation. Inside a class, '|', '?' and a second '^' are refused.
  const char* bad[] = {"ab*", "a+", "^ab|cd", "|a", "a?|b", "a?||b", "^a||b", "||a", "*a", "a|?b", "a||?b",
                       "\\[", "a\\", "\\xg0", "\\x4", "[a|b]", "[a?]", "[^a^b]", "\\q"};
  for (const char* re : bad) {
    woxc_bpreg t{};
    EXPECT_EQ(bpreg_compile(re, -1, &t), -1) << re;
  }
  woxc_bpreg t{};
  EXPECT_EQ(bpreg_compile("[a", -1, &t), -1);
  // -1 is ~0, so both unclosed classes report a complemented value; the one after three positions
  // is expected to be ~2.
  EXPECT_EQ(bpreg_compile("abc[d", -1, &t), ~2);
  // 33 literals are one more than the 32 bits a mask holds.
  EXPECT_EQ(bpreg_compile(std::string(32, 'a').c_str(), -1, &t), 0);
  EXPECT_EQ(bpreg_compile(std::string(33, 'a').c_str(), -1, &t), -1);
  // 255 tokens fit, 256 do not.
  EXPECT_EQ(bpreg_compile(("[" + std::string(253, 'a') + "]").c_str(), -1, &t), 0);
  EXPECT_EQ(bpreg_compile(("[" + std::string(254, 'a') + "]").c_str(), -1, &t), -1);
}

// An empty alternative, inside or at the end, compiles as if it were not
// there.
TEST(Bpreg, EmptyAlternativesAddNothing) {
  const struct {
    const char* re;
    const char* same_as;
  } cases[] = {{"a||b", "a|b"}, {"ab|", "ab"}, {"a|||b", "a|b"}, {"ab|cd|", "ab|cd"}, {"a?b||c*d|", "a?b|c*d"}};
  for (const auto& c : cases) {
    // Both tables start zeroed, so memcmp over the whole struct holds only if the empty
    // alternatives wrote nothing extra.
    const woxc_bpreg got = compiled(c.re), want = compiled(c.same_as);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << c.re;
  }
  EXPECT_EQ(first_match(compiled("a||b"), "xb"), 1);
  EXPECT_EQ(first_match(compiled("ab|"), "xab"), 2);
  // A trailing empty alternative does not let the expression match without consuming its
  // positions.
  EXPECT_EQ(first_match(compiled("ab|"), "b"), -1);
}

TEST(Bpreg, EmptyExpressionLeavesTheTable) {
  woxc_bpreg t{};
  // The sentinel 77 shows that an empty expression returns success without writing the table.
  t.accept = 77;
  EXPECT_EQ(bpreg_compile("", 0, &t), 0);
  EXPECT_EQ(t.accept, 77u);
  EXPECT_EQ(bpreg_compile("abc", 0, &t), 0) << "the length bounds the text";
  EXPECT_EQ(t.accept, 77u);
}

TEST(Bpreg, StateCarriesAcrossPieces) {
  const woxc_bpreg t = compiled("abc");
  uint32_t state = 0;
  // "xab" ends mid-match, so -1 comes back with a live state; the "c" of the next piece then
  // completes it at index 0, with accept bit 2.
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("xab"), 3), -1);
  EXPECT_NE(state, 0u);
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("c"), 1), 0);
  EXPECT_EQ(state & t.accept, 4u);
}

TEST(Bpreg, AnchoredExpressionStopsWhereItDies) {
  const woxc_bpreg t = compiled("^ab");
  uint32_t state = 0;
  // The scan stops at index 0 with the state cleared, because x cannot start an anchored match;
  // only first_match's state test tells this from a match.
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("xab"), 3), 0);
  EXPECT_EQ(state, 0u);
  // Only the first byte of the input may begin the match.
  state = 0;
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("aab"), 3), 1);
  EXPECT_EQ(state, 0u);
  state = 0;
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("a"), 1), -1);
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("ab"), 2), 0) << "a after a is no new start";
  EXPECT_EQ(state, 0u);
  state = 0;
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("a"), 1), -1);
  EXPECT_EQ(bpreg_scan(&t, &state, reinterpret_cast<const uint8_t*>("b"), 1), 0);
  EXPECT_EQ(state & t.accept, 2u);
  const woxc_bpreg plus = compiled("^a+b");
  EXPECT_EQ(first_match(plus, "aaab"), 3);
  EXPECT_EQ(first_match(compiled("^x?ab"), "ab"), 1);
  EXPECT_EQ(first_match(compiled("^x?ab"), "xab"), 2);
}

// Optional positions that open an alternative (or the expression) may be
// skipped: the match begins at the first position that is not skipped.
TEST(Bpreg, OptionalLeadInMayBeSkipped) {
  EXPECT_EQ(first_match(compiled("a?b"), "b"), 0);
  // Because a is optional, b is also a start position, giving bits 0 and 1.
  EXPECT_EQ(compiled("a?b").start, 0b11u);
  EXPECT_EQ(first_match(compiled("xy|c?d"), "d"), 0);
  EXPECT_EQ(first_match(compiled("xy|c?d"), "zcd"), 2);
  EXPECT_EQ(first_match(compiled("a?b?c"), "c"), 0);
  EXPECT_EQ(first_match(compiled("a?b?c"), "bc"), 1);
  EXPECT_EQ(first_match(compiled("a*b"), "aab"), 2);
}

// Random expressions over a small alphabet, checked against PCRE2: the first
// byte at which some match ends.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Anchored expressions get a single alternative, since "^ab|cd" does not compile. The '^' goes
  // only on our text; the PCRE side gets \A in the test.
  void make(std::string& ours, std::string& pcre, bool& anchored) {
    ours.clear();
    pcre.clear();
    anchored = rng_() % 5 == 0;
    const int alts = anchored ? 1 : 1 + rng_() % 3;
    int positions = 0;
    for (int a = 0; a < alts; a++) {
      if (a) {
        ours += '|';
        pcre += '|';
      }
      const int items = 1 + rng_() % 4;
      // positions counts across all alternatives, so the result never exceeds the 32-position
      // limit. A quantifier follows an item only when another item comes after it, since a
      // trailing one is a syntax error.
      for (int i = 0; i < items && positions < 32; i++, positions++) {
        item(ours, pcre);
        if (i + 1 < items && rng_() % 2) {
          const char q = "?*+"[rng_() % 3];
          ours += q;
          pcre += q;
        }
      }
    }
    if (anchored) ours = "^" + ours;
  }

 private:
  static std::string set_text(const std::bitset<256>& s) {
    std::string out = "[";
    for (int b = 0; b < 256; b++)
      if (s[b]) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
      }
    // Each byte is written as \xHH so PCRE2 sees the exact set; an empty set becomes (?!), which
    // matches nothing.
    return s.none() ? "(?!)" : out + "]";
  }

  void item(std::string& ours, std::string& pcre) {
    const std::string alphabet = "abc0 .";
    std::bitset<256> s;
    switch (rng_() % 8) {
      case 0: {  // a class escape
        const char letter = "dDsSwWpPaA."[rng_() % 11];
        ours += std::string("\\") + letter;
        for (int b = 0; b < 256; b++) {
          // The sets mirror the expected escape meanings. \s is space, tab, LF and CR only, \p is
          // printable non-alphanumeric, and uppercase letters complement. isalpha is limited to
          // ASCII, so locale bytes above 127 never count.
          const bool alpha = isalpha(b) && b < 128, digit = b >= '0' && b <= '9';
          bool in = false;
          switch (tolower(letter)) {
            case 'd': in = digit; break;
            case 's': in = b == ' ' || b == '\t' || b == '\n' || b == '\r'; break;
            case 'w': in = alpha || digit; break;
            case 'p': in = b >= 33 && b <= 126 && !alpha && !digit; break;
            case 'a': in = alpha; break;
            default: in = true;
          }
          s[b] = isupper(letter) ? !in : in;
        }
        break;
      }
      case 1: {  // a bracket class, maybe a range, maybe negated
        const bool neg = rng_() % 2;
        ours += neg ? "[^" : "[";
        for (int k = 0; k < 2; k++) {
          const char c = "abc0"[rng_() % 4];
          ours += c;
          s[static_cast<unsigned char>(c)] = true;
        }
        if (rng_() % 2) {
          ours += "a-c";
          for (int b = 'a'; b <= 'c'; b++) s[b] = true;
        }
        ours += ']';
        if (neg) s.flip();
        break;
      }
      default: {
        // A literal '.' here stands for the byte itself, matching this syntax.
        const char c = alphabet[rng_() % alphabet.size()];
        ours += c;
        s[static_cast<unsigned char>(c)] = true;
      }
    }
    pcre += set_text(s);
  }

  std::mt19937 rng_;
};

TEST(Bpreg, AgreesWithPcre2) {
  Generator gen(424242);
  std::mt19937 rng(99);
  const std::string alphabet = "abc0 .x\t";
  // Fixed seeds make every failing case reproducible from the printed expression and input.
  for (int round = 0; round < 1500; round++) {
    std::string ours, pcre;
    bool anchored;
    gen.make(ours, pcre, anchored);
    woxc_bpreg t{};
    ASSERT_EQ(bpreg_compile(ours.c_str(), -1, &t), 0) << ours;
    const Pcre ends((anchored ? "\\A(?:" : "(?:") + pcre + ")\\z");
    ASSERT_TRUE(ends.ok()) << pcre;
    for (int k = 0; k < 8; k++) {
      std::string input;
      const size_t n = rng() % 16;
      for (size_t i = 0; i < n; i++) input += alphabet[rng() % alphabet.size()];
      int want = -1;
      // want becomes e-1 for the smallest e the oracle accepts with \z, the byte at which the
      // earliest match ends. Since e starts at 1, an empty match is never counted and empty input
      // expects -1.
      for (size_t e = 1; e <= input.size() && want < 0; e++)
        if (ends.match(input, e, 0, false)) want = static_cast<int>(e) - 1;
      ASSERT_EQ(first_match(t, input), want) << ours << " ~ " << pcre << " on \"" << input << "\"";
    }
  }
}

}  // namespace
