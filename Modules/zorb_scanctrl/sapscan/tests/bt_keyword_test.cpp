// Single keywords and keyword groups.
#include <gtest/gtest.h>

#include <memory>

#include "bt_test_util.h"

namespace {

// Tests building single keywords (bt_str) and sorted keyword groups (bt_gstrs) in 8-bit, LE16 and
// BE16 unit modes, then matching and searching text against them. Keyword and Group are holders
// whose destructors call the matching fini, so a test that stops at a failed ASSERT still releases
// what init built. The same holder is also re-initialised after a failed init and released at the
// end. Keyword tests check the stored text and case mask, the size limit, the three-way match
// result and the search offsets. Group tests check the shared prefix, the first-byte index,
// sorting, and which keyword id wins under the final, shortest and long-maybe flags.
struct Keyword {
  bt_str str{};
  ~Keyword() { bt_str_fini(&str); }
};
struct Group {
  bt_gstrs g{};
  ~Group() { bt_gstrs_fini(&g); }
};

TEST(BtStr, BuildsInEachModeWithACaseMask) {
  Keyword plain, wide, nocase;
  // Flags 0 store the bytes exactly as given and leave the mask null, so a later match compares
  // bytes exactly.
  ASSERT_EQ(bt_str_init(&plain.str, "Var", 3, 0), 0);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(plain.str.text), plain.str.size), "Var");
  EXPECT_EQ(plain.str.mask, nullptr);

  // With NOCASE the text is stored lower-cased ('V' becomes 'v'), and in BE16 each unit is a zero
  // byte followed by the character, giving six bytes.
  ASSERT_EQ(bt_str_init(&wide.str, "Var", 3, BT_FLAG_MODE_BE16 | BT_FLAG_NOCASE), 0);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(wide.str.text), wide.str.size), InMode("var", 2));
  // The mask has 0x20 only at the character byte of each letter unit, so OR-ing text with the mask
  // lines up upper case with the stored lower case.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(wide.str.mask), wide.str.size), Bytes("\0\x20\0\x20\0\x20", 6));

  ASSERT_EQ(bt_str_init(&nocase.str, "a-1", 3, BT_FLAG_NOCASE | BT_FLAG_MODE_LE16 | BT_FLAG_MODE_BE16), 0);
  // With both mode flags set, the mask comes out in LE16 layout: 'a' gets 0x20 at byte 0, while
  // '-' and '1' are not letters and get no mask bits.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(nocase.str.mask), nocase.str.size), Bytes("\x20\0\0\0\0\0", 6));  // 0x10 wins
}

TEST(BtStr, RefusesWhatCannotFit) {
  const std::string long_text(256, 'a');
  Keyword k;
  // 256 stored bytes are refused with -22, and text stays null, so there is nothing to free.
  EXPECT_EQ(bt_str_init(&k.str, long_text.c_str(), 256, 0), -22);
  EXPECT_EQ(k.str.text, nullptr);
  EXPECT_EQ(bt_str_init(&k.str, long_text.c_str(), 128, BT_FLAG_MODE_LE16), -22);  // 256 bytes once wide
  // 127 units take 254 bytes and are accepted, on the same k.str after two failed calls.
  EXPECT_EQ(bt_str_init(&k.str, long_text.c_str(), 127, BT_FLAG_MODE_LE16), 0);
  // Passing null to fini is part of what this test requires to return without a crash.
  bt_str_fini(nullptr);
}

TEST(BtStr, MatchIsUndecidedMatchedOrNot) {
  Keyword k;
  ASSERT_EQ(bt_str_init(&k.str, "script", 6, BT_FLAG_NOCASE), 0);
  int matched = -1;
  // Return 0 with matched 0 means undecided: all three bytes agree, but the keyword is longer, so
  // more text is needed.
  EXPECT_EQ(bt_str_match(&k.str, U8(Bytes("scr")), 3, &matched), 0);
  EXPECT_EQ(matched, 0);
  // Return 0 with matched 1: the first six bytes fold to "script", and the seventh byte does not
  // change the result.
  EXPECT_EQ(bt_str_match(&k.str, U8(Bytes("SCRIPT>")), 7, &matched), 0);
  EXPECT_EQ(matched, 1);
  // Return 1 is a definite mismatch: '_' differs at the sixth byte, and matched is left at 0.
  EXPECT_EQ(bt_str_match(&k.str, U8(Bytes("scrip_")), 6, &matched), 1);
  EXPECT_EQ(matched, 0);
  // Only letters fold: '@' | 0x20 is '`', which a keyword letter never is.
  Keyword sym;
  ASSERT_EQ(bt_str_init(&sym.str, "a`", 2, BT_FLAG_NOCASE), 0);
  EXPECT_EQ(bt_str_match(&sym.str, U8(Bytes("A@")), 2, &matched), 1);
}

TEST(BtStr, SearchFindsMatchesAndKeepsABeginningTail) {
  // Modes 0, 1 and 2 are 8-bit, LE16 and BE16. w is the number of bytes per unit, so every
  // expected offset scales: 6 units become 12 bytes in the wide modes.
  for (uint32_t mode : {0u, 1u, 2u}) {
    const uint32_t w = mode ? 2 : 1;
    const uint32_t flags = BT_FLAG_NOCASE | (mode == 1 ? BT_FLAG_MODE_LE16 : mode == 2 ? BT_FLAG_MODE_BE16 : 0);
    Keyword k;
    ASSERT_EQ(bt_str_init(&k.str, "-->", 3, flags), 0);
    int matched = -1;
    Bytes text = InMode("a-b--c-->d", mode);
    // Returns the byte offset of the first full match. The earlier "-" and "--" runs fail at 'b'
    // and 'c', and "-->" starts at unit 6.
    EXPECT_EQ(bt_str_search(&k.str, U8(text), uint32_t(text.size()), mode, &matched), 6 * w);
    EXPECT_EQ(matched, 1);
    text = InMode("abc--", mode);
    // There is no full match, but the final "--" begins the keyword, so the search stops at that
    // tail (unit 3) with matched 0.
    EXPECT_EQ(bt_str_search(&k.str, U8(text), uint32_t(text.size()), mode, &matched), 3 * w);
    EXPECT_EQ(matched, 0);
    text = InMode("abc-x", mode);
    // No tail of "abc-x" begins the keyword, so the result is the whole length, 5 units, with
    // matched 0.
    EXPECT_EQ(bt_str_search(&k.str, U8(text), uint32_t(text.size()), mode, &matched), 5 * w);
    EXPECT_EQ(matched, 0);
  }
  Keyword k;
  ASSERT_EQ(bt_str_init(&k.str, "Style", 5, BT_FLAG_NOCASE), 0);
  int matched = 0;
  // The unit mode is passed to the search separately from the keyword flags. The folded "STYLE" is
  // found at byte 2, after "</".
  EXPECT_EQ(bt_str_search(&k.str, U8(Bytes("</STYLE")), 7, 0, &matched), 2u);
  EXPECT_EQ(matched, 1);
}

// The tags are given unsorted, and init sorts them. All six begin with '<', and "<!--" is a prefix
// of "<!--[if".
const bt_keyword_entry kTags[] = {
    {"<script", 7, 1}, {"<style", 6, 30}, {"<!--", 4, 12}, {"<!--[if", 7, 13}, {"<iframe", 7, 16}, {"<meta", 5, 34},
};

TEST(BtGstrs, SortsIndexesAndSharesThePrefix) {
  Group grp;
  ASSERT_EQ(bt_gstrs_init(&grp.g, kTags, 6, BT_FLAG_NOCASE), 0);
  EXPECT_EQ(grp.g.count, 6u);
  // All six start with '<' and differ at the next byte, so the shared prefix is that one byte.
  EXPECT_EQ(grp.g.prefix_len, 1u);
  EXPECT_EQ(grp.g.prefix[0], '<');
  // shortest and longest are keyword lengths in bytes: "<!--" is 4, and the 7-byte tags are the
  // longest.
  EXPECT_EQ(grp.g.shortest, 4u);
  EXPECT_EQ(grp.g.longest, 7u);
  // "<!--" and "<!--[if" share the byte after the prefix and are contiguous.
  const int bang = grp.g.first['!'] - 1;
  ASSERT_GE(bang, 0);
  EXPECT_EQ(grp.g.keywords[bang].size, 4u);
  // group_end of "<!--" equals bang + 1, the index of "<!--[if", which sorts right after it.
  EXPECT_EQ(grp.g.keywords[bang].group_end, bang + 1);
  EXPECT_EQ(grp.g.first['S'], grp.g.first['s']);  // upper case finds the lower-case group
  // Neighbouring keywords compare in non-decreasing byte order over their common length, which
  // shows the table is sorted.
  for (uint32_t i = 1; i < grp.g.count; ++i)
    EXPECT_LE(memcmp(grp.g.keywords[i - 1].text, grp.g.keywords[i].text,
                     std::min(grp.g.keywords[i - 1].size, grp.g.keywords[i].size)),
              0);
}

TEST(BtGstrs, PrefixStopsOneByteShortOfTheShortestShared) {
  const bt_keyword_entry same_start[] = {{"abcX", 4, 1}, {"abcY", 4, 2}, {"abc", 3, 3}};
  Group grp;
  ASSERT_EQ(bt_gstrs_init(&grp.g, same_start, 3, 0), 0);
  EXPECT_EQ(grp.g.prefix_len, 2u);  // "abc" must keep a byte after the prefix
  const bt_str* kw = nullptr;
  // Both "abc" (id 3) and "abcY" (id 2) match the whole of "abcY!", and the longer one, id 2, is
  // returned.
  EXPECT_EQ(bt_gstrs_match(&grp.g, U8(Bytes("abcY!")), 5, 1, &kw), 0);
  ASSERT_NE(kw, nullptr);
  EXPECT_EQ(kw->id, 2);
}

TEST(BtGstrs, MatchOutcomes) {
  Group grp;
  ASSERT_EQ(bt_gstrs_init(&grp.g, kTags, 6, BT_FLAG_NOCASE), 0);
  struct Case {
    const char* text;
    int final_flag;
    int result;
    int id;  // -1: no keyword
  } cases[] = {
      {"<SCRIPT src", 0, 0, 1},
      {"<!--[IF x", 0, 0, 13},  // the longest complete match wins
      {"<!-- x", 0, 0, 12},
      {"<!--[i", 0, 0, -1},     // a longer keyword may still come
      {"<!--[i", 1, 0, 12},     // final: the complete one stands
      {"<scr", 0, 0, -1},
      {"<b>", 0, 0, -1},        // shorter than the shortest keyword: undecided
      {"<body>", 0, 1, -1},
      {"x<script", 0, 1, -1},
      {"<sx", 1, 0, -1},        // too short to decide, even when final
  };
  for (const Case& c : cases) {
    const bt_str* kw = nullptr;
    const Bytes text = c.text;
    // Result 1 means no keyword can match at this position. Result 0 with a null kw means
    // undecided, and result 0 with kw set names the winner.
    EXPECT_EQ(bt_gstrs_match(&grp.g, U8(text), uint32_t(text.size()), c.final_flag, &kw), c.result) << c.text;
    EXPECT_EQ(kw ? kw->id : -1, c.id) << c.text;
  }
}

TEST(BtGstrs, ShortestAndLongMaybeFlags) {
  Group first, maybe;
  // With BT_FLAG_SHORTEST the first complete keyword wins: "<!--" (id 12), even though "<!--[if"
  // (id 13) covers the whole text.
  ASSERT_EQ(bt_gstrs_init(&first.g, kTags, 6, BT_FLAG_NOCASE | BT_FLAG_SHORTEST), 0);
  const bt_str* kw = nullptr;
  EXPECT_EQ(bt_gstrs_match(&first.g, U8(Bytes("<!--[if")), 7, 1, &kw), 0);
  ASSERT_NE(kw, nullptr);
  EXPECT_EQ(kw->id, 12);

  // This group is built with LONG_MAYBE and without NOCASE. "<sXXX" is shorter than "<script", and
  // the result stays undecided rather than returning 1.
  ASSERT_EQ(bt_gstrs_init(&maybe.g, kTags, 6, BT_FLAG_LONG_MAYBE), 0);
  kw = nullptr;
  EXPECT_EQ(bt_gstrs_match(&maybe.g, U8(Bytes("<sXXX")), 5, 0, &kw), 0);  // "<script" unseen: possible
  EXPECT_EQ(kw, nullptr);
}

TEST(BtGstrs, WideGroupsMatchWideText) {
  // Both keywords share id 128, so the test tells the winner by its size: "if" is 2 units, which
  // is 4 bytes in 16-bit modes.
  const bt_keyword_entry vbs[] = {{"sub", 3, 128}, {"if", 2, 128}};
  for (uint32_t mode : {1u, 2u}) {
    Group grp;
    ASSERT_EQ(bt_gstrs_init(&grp.g, vbs, 2, BT_FLAG_NOCASE | (mode == 1 ? BT_FLAG_MODE_LE16 : BT_FLAG_MODE_BE16)), 0);
    const Bytes text = InMode("IF x", mode);
    const bt_str* kw = nullptr;
    EXPECT_EQ(bt_gstrs_match(&grp.g, U8(text), uint32_t(text.size()), 1, &kw), 0);
    ASSERT_NE(kw, nullptr);
    EXPECT_EQ(kw->size, 4u);
  }
}

TEST(BtGstrs, RefusesEmptyTablesAndUnbuildableKeywords) {
  Group grp;
  // A count of zero is refused with -22.
  EXPECT_EQ(bt_gstrs_init(&grp.g, kTags, 0, 0), -22);
  const std::string too_long(200, 'x');
  const bt_keyword_entry bad[] = {{"ok", 2, 1}, {too_long.c_str(), 200, 2}};
  // 200 units in LE16 need 400 bytes. One keyword that cannot be built makes the whole init fail
  // with -1, and it leaves keywords null and count 0, so "ok" is not kept either.
  EXPECT_EQ(bt_gstrs_init(&grp.g, bad, 2, BT_FLAG_MODE_LE16), -1);
  EXPECT_EQ(grp.g.keywords, nullptr);
  EXPECT_EQ(grp.g.count, 0u);
  const bt_keyword_entry empty[] = {{"", 0, 1}};
  // An empty keyword also makes init fail with -1.
  EXPECT_EQ(bt_gstrs_init(&grp.g, empty, 1, 0), -1);
  const bt_str* kw = nullptr;
  EXPECT_EQ(bt_gstrs_match(&grp.g, U8(Bytes("ok")), 2, 1, &kw), 1);  // a released group matches nothing
  bt_gstrs_fini(nullptr);
}

}  // namespace
