/*
 * Exercises parsepat, which turns one pattern text into one or more woxc_patrule records appended
 * to a list, with their bytes in a shared pool; hexpipe is also tested on its own. The fixture
 * plays the element handler: it appends the caller's record, sets its limit and flags, and hands
 * parsepat a context of diagnostics, pool, list and the filter's count of extended patterns. A
 * success returns the number of bytes across the chain's records. A failure returns -1, prints one
 * error, and leaves the pool and list as they were except for the caller's record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "woxc_pattern.h"

namespace {

// One tag's list, one filter and the pool, as the element handlers hold them.
class Patterns : public testing::Test {
 protected:
  // TearDown frees both the pool and the list, so the looping tests call TearDown then SetUp to
  // start each case clean.
  void SetUp() override { woxc_pool_init(&pool_); }
  void TearDown() override {
    woxc_pool_free(&pool_);
    woxc_patlist_free(&list_);
  }

  // Appends the caller's record and parses `text` into it.
  int parse(const std::string& text, uint16_t limit = 0, uint32_t flags = 0) {
    // The appended record becomes the chain's head; parsepat fills it and appends any continuation
    // records after it.
    const int k = woxc_patlist_append(&list_);
    list_.rules[k].limit[0] = limit;
    list_.rules[k].flags = flags;
    // filter_extended_ outlives single calls, standing in for one filter's running count of
    // extended patterns.
    woxc_patctx ctx{&diag_, &pool_, &list_, &filter_extended_};
    testing::internal::CaptureStderr();
    const int r = parsepat(&ctx, text.data(), static_cast<int>(text.size()), 0, 0);
    // Kept so tests can compare the exact error line, and so accepted cases can check that nothing
    // was printed.
    stderr_ = testing::internal::GetCapturedStderr();
    return r;
  }

  std::string bytes(const woxc_patrule& r) const {
    // A record's bytes are a slice of the pool at its offset; a character class sits there as one
    // code byte.
    return std::string(reinterpret_cast<const char*>(pool_.data + r.offset), r.length);
  }

  // Compact form of one record for table comparisons.
  std::string describe(const woxc_patrule& r) const {
    char head[160];
    // Fields print in the order of the expected strings below; flags, pos and class are hex
    // without a prefix.
    snprintf(head, sizeof head, "len=%u lead=%u trail=%u ext=%u cum=%u counter=%u flags=%x pos=%x class=%x ",
             r.length, r.lead, r.trail, r.extended, r.cumlen, r.counter, r.flags, r.posmask, r.classmask);
    std::string out = head;
    for (unsigned char c : bytes(r)) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
    return out;
  }

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (int k = 0; k < list_.count; k++) out.push_back(describe(list_.rules[k]));
    return out;
  }

  woxc_diag diag_{};
  woxc_pool pool_{};
  woxc_patlist list_{};
  int filter_extended_ = 0;
  std::string stderr_;
};

struct Good {
  const char* text;
  int chain;
  std::vector<std::string> records;
};

TEST_F(Patterns, ParsesIntoRecords) {
  // Each case gives the text, the return value, and the records in list order. A trailing class
  // stays in one record as trail=1 and gets a counter, while a class between literals splits the
  // chain into a head flagged 8000 and a continuation led by the class.
  const Good cases[] = {
      {"abc|0d 0a|", 5, {"len=5 lead=0 trail=0 ext=0 cum=5 counter=0 flags=0 pos=1 class=0 6162630d0a"}},
      {"\\d\\dabc", 5, {"len=5 lead=2 trail=0 ext=0 cum=5 counter=0 flags=0 pos=1 class=18 0202616263"}},
      {"abc\\d", 4, {"len=4 lead=0 trail=1 ext=0 cum=4 counter=1 flags=0 pos=1 class=1 61626302"}},
      {"abc\\dxyz", 7,
       {"len=3 lead=0 trail=0 ext=1 cum=0 counter=0 flags=8000 pos=1 class=0 616263",
        "len=4 lead=1 trail=0 ext=1 cum=4 counter=0 flags=0 pos=11 class=8 0278797a"}},
      {"a\\Wb\\.\\.", 5,
       {"len=1 lead=0 trail=0 ext=1 cum=0 counter=0 flags=8000 pos=1 class=0 61",
        "len=4 lead=1 trail=2 ext=1 cum=4 counter=1 flags=0 pos=11 class=b fc62ffff"}},
      {"\\\\\\|\\n\\r\\x41\\xfe", 6, {"len=6 lead=0 trail=0 ext=0 cum=6 counter=0 flags=0 pos=1 class=0 5c7c0a0d41fe"}},
      {"|41-42\t43\r\n44|z", 5, {"len=5 lead=0 trail=0 ext=0 cum=5 counter=0 flags=0 pos=1 class=0 414243447a"}},
      {"ABC", 3, {"len=3 lead=0 trail=0 ext=0 cum=3 counter=0 flags=0 pos=1 class=0 414243"}},
  };
  for (const Good& c : cases) {
    TearDown();  // a fresh pool and list per case
    SetUp();
    // SetUp does not touch this fixture field, so it is reset by hand.
    filter_extended_ = 0;
    EXPECT_EQ(parse(c.text), c.chain) << c.text << ": " << stderr_;
    EXPECT_EQ(records(), c.records) << c.text;
    EXPECT_EQ(diag_.errors, 0);
  }
}

TEST_F(Patterns, LimitsMoveByTheRecordLength) {
  // A limit of 10 moves by the 3-byte record length to 13. With WOXC_PR_LIMIT_LAST, the 4-byte
  // "abcd" also gives 13, a move one byte shorter.
  ASSERT_EQ(parse("abc", 10), 3);
  EXPECT_EQ(list_.rules[0].limit[0], 13);
  EXPECT_EQ(list_.rules[0].limit[1], 0) << "a zero limit stays zero";
  ASSERT_EQ(parse("abcd", 10, WOXC_PR_LIMIT_LAST), 4);
  EXPECT_EQ(list_.rules[1].limit[0], 13);
}

struct Bad {
  const char* text;
  const char* message;
};

TEST_F(Patterns, ErrorsAreReportedAndUndone) {
  // The last case fails after the chain has begun, so the bytes and records already added must be
  // undone as well.
  const Bad cases[] = {
      {"\\d", "invalid pattern: has only char class content and no fixed string part"},
      {"\\d\\", "trailing \\ on pattern"},
      {"ab\\", "missing escape char"},
      {"ab\\x4", "missing escaped hex byte"},
      {"ab\\xg1", "invalid escaped hex byte"},
      {"ab\\q", "unrecognised escape sequence"},
      {"ab|4", "parse error in hexpipe"},
      {"ab|4g|", "parse error in hexpipe"},
      {"ab|41", "unterminated hexpipe"},
      {"||", "parse error in pattern"},
      {"ab\\d\\q", "unrecognised escape sequence"},
  };
  for (const Bad& c : cases) {
    // Taken before each case, to show that a failed parse gives back every pool byte it took and
    // counts exactly one error.
    const uint32_t pool_len = pool_.len;
    const int errors = diag_.errors;
    EXPECT_EQ(parse(c.text), -1) << c.text;
    EXPECT_EQ(stderr_, std::string("0: error: ") + c.message + "\n") << c.text;
    EXPECT_EQ(diag_.errors, errors + 1);
    EXPECT_EQ(pool_.len, pool_len) << c.text;
    EXPECT_EQ(list_.count, 1) << "only the caller's record is left";
    EXPECT_EQ(filter_extended_, 0);
    // Reset so the next case's caller record is again index 0 and its error is counted from zero.
    list_.count = 0;
    diag_.errors = 0;
  }
}

TEST(Hexpipe, CountsAndEnds) {
  uint8_t out[4];
  int count = 4;
  // hexpipe returns 5, the offset of the closing pipe in the text. count goes in as the room in
  // out and comes back as the bytes written.
  EXPECT_EQ(hexpipe("0d 0a|rest", 10, out, &count), 5);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(out[0], 0x0d);
  count = 4;
  EXPECT_EQ(hexpipe("0D0a", 4, out, &count), 0) << "text ends right after a pair";
  EXPECT_EQ(count, 2);
  count = 1;
  EXPECT_EQ(hexpipe("0d0a|", 5, out, &count), -1) << "more bytes than allowed";
  count = 4;
  // A lone hex digit is an error.
  EXPECT_EQ(hexpipe("0", 1, out, &count), -1);
}

TEST_F(Patterns, ExtendedPatternsPerFilterStopAtFifteen) {
  // Each "ab\\dcd" becomes a two-record chain, and its head, two from the list's end, carries the
  // filter's running number 1 to 15.
  for (int i = 1; i <= 15; i++) {
    ASSERT_EQ(parse("ab\\dcd"), 5) << stderr_;
    EXPECT_EQ(list_.rules[list_.count - 2].extended, i);
  }
  // The sixteenth is refused, and the message shows the number it would have taken.
  EXPECT_EQ(parse("ab\\dcd"), -1);
  EXPECT_EQ(stderr_, "0: error: too many extended patterns in filter(16)\n");
  // A chain that collapses into one record gives its number back.
  list_.count = 0;
  filter_extended_ = 3;
  // "ab\\d" ends in a class and stays one record, so it takes no extended number and the count set
  // to 3 is untouched.
  ASSERT_EQ(parse("ab\\d"), 3);
  EXPECT_EQ(filter_extended_, 3);
  EXPECT_EQ(list_.rules[0].extended, 0);
}

TEST_F(Patterns, CountersStopAt8191) {
  // The list's counter count starts just below the top: the next counted pattern takes 8191 and
  // the one after it fails.
  list_.counters = 8190;
  ASSERT_EQ(parse("ab\\d"), 3);
  EXPECT_EQ(list_.rules[0].counter, 8191);
  EXPECT_EQ(parse("ab\\d"), -1);
  EXPECT_EQ(stderr_, "0: error: too many counters\n");
}

// The length fields are one byte: longer patterns are refused, not wrapped.
TEST_F(Patterns, LongerThan255BytesIsRefused) {
  // Exactly 255 bytes still fit.
  EXPECT_EQ(parse(std::string(255, 'a')), 255);
  EXPECT_EQ(list_.rules[0].length, 255);
  EXPECT_EQ(parse(std::string(256, 'a')), -1);
  EXPECT_EQ(stderr_, "0: error: pattern too long: 256 bytes, at most 255\n");
  // Hex-pipe bytes count once each: 256 pairs are 256 bytes, though the text is 514 characters.
  std::string hex = "|";
  for (int i = 0; i < 256; i++) hex += "41";
  EXPECT_EQ(parse(hex + "|"), -1);
  EXPECT_EQ(stderr_, "0: error: pattern too long: 256 bytes, at most 255\n");
  // The chain's cumulative length is one byte as well.
  std::string dots;
  for (int i = 0; i < 250; i++) dots += "\\.";
  // Each record here is short; it is the chain's cumulative length that passes 255.
  EXPECT_EQ(parse("a\\dbb\\dcc" + dots), -1);
  EXPECT_EQ(stderr_, "0: error: pattern too long: 256 bytes, at most 255\n");
}

// Masks count back from the record's end: bit 31 is the furthest they hold.
TEST_F(Patterns, MaskBitsCountBackFromTheRecordsEnd) {
  // The head "abc" is followed by a 31-byte record: the class and 30 'x'. The class lies 30 bytes
  // before that record's end, which gives class bit 30, and the return value is 3 + 31 = 34.
  ASSERT_EQ(parse("abc\\d" + std::string(30, 'x')), 34);
  ASSERT_EQ(list_.count, 2);
  EXPECT_EQ(list_.rules[1].posmask, (1u << 31) | 1u) << "the head's end lies 31 bytes back";
  EXPECT_EQ(list_.rules[1].classmask, 1u << 30);
}

// A class lies in the record as its code byte, told from a literal only by
// its bit in the 32-bit class mask; a moved limit is 16 bits. What does not
// fit is refused, never cut to another rule.
struct Unfit {
  std::string text;
  uint16_t limit;
  uint32_t flags;
  const char* message;  // nullptr: accepted
};

TEST_F(Patterns, MasksAndLimitsThatDoNotFitAreRefused) {
  // Each "\\." is two characters of text but one class byte in the record; substr(0, 62) keeps 31
  // of them.
  std::string dots32;
  for (int i = 0; i < 32; i++) dots32 += "\\.";
  // For "\\d" + 31 'a', the class lies 31 back and fits, and one more byte puts it at 32. In
  // "\\dab\\d" + 28 'x', the head's class lies 29 + 2 = 31 before the second record's end. In "ab"
  // + 32 dots, the first dot sits at index 2 of a 34-byte record, 31 back. A limit of 65532 + 3
  // lands exactly on 65535, and LIMIT_LAST moves by 2, so 65533 still fits.
  const Unfit cases[] = {
      {"\\d" + std::string(31, 'a'), 0, 0, nullptr},
      {"\\d" + std::string(32, 'a'), 0, 0, "character class 32 bytes before the end of its record: at most 31"},
      {"\\d\\d" + std::string(31, 'a'), 0, 0, "character class 32 bytes before the end of its record: at most 31"},
      // The head's classes travel in the masks of the records after it.
      {"\\dab\\d" + std::string(28, 'x'), 0, 0, nullptr},
      {"\\dab\\d" + std::string(29, 'x'), 0, 0, "character class 32 bytes before the end of its record: at most 31"},
      {"ab\\d" + std::string(20, 'x') + "\\d" + std::string(11, 'y'), 0, 0,
       "character class 32 bytes before the end of its record: at most 31"},
      // Classes that end the pattern join the record before them.
      {"ab" + dots32.substr(0, 2 * 31), 0, 0, nullptr},
      {"ab" + dots32, 0, 0, nullptr},
      {"ab" + dots32 + "\\.", 0, 0, "character class 32 bytes before the end of its record: at most 31"},
      {"ab\\d" + std::string(27, 'x') + "\\.\\.\\.", 0, 0, nullptr},
      {"ab\\d" + std::string(29, 'x') + "\\.\\.\\.", 0, 0,
       "character class 32 bytes before the end of its record: at most 31"},
      // The position mask marks where the chain's earlier records end; the
      // link to one further back would be lost.
      {"abc\\d" + std::string(30, 'x'), 0, 0, nullptr},
      {"abc\\d" + std::string(31, 'x'), 0, 0, "record end 32 bytes before the end of a later record: at most 31"},
      {"abc\\dxx\\d" + std::string(27, 'y'), 0, 0, nullptr},
      {"abc\\dxx\\d" + std::string(28, 'y'), 0, 0,
       "record end 32 bytes before the end of a later record: at most 31"},
      {"ab\\d" + std::string(28, 'x') + "\\.\\.\\.", 0, 0,
       "record end 32 bytes before the end of a later record: at most 31"},
      {"abc", 65532, 0, nullptr},
      {"abc", 65533, 0, "limit 65533 moved by the pattern's 3 bytes passes 65535"},
      {"abc", 65535, 0, "limit 65535 moved by the pattern's 3 bytes passes 65535"},
      {"abc", 65533, WOXC_PR_LIMIT_LAST, nullptr},
      {"abc", 65534, WOXC_PR_LIMIT_LAST, "limit 65534 moved by the pattern's 2 bytes passes 65535"},
      {"a\\dbc", 65532, 0, "limit 65533 moved by the pattern's 3 bytes passes 65535"},
  };
  for (const Unfit& c : cases) {
    // Fresh pool, list, extended count and error count per case, so each message is the first and
    // only one.
    TearDown();
    SetUp();
    filter_extended_ = 0;
    diag_.errors = 0;
    const uint32_t pool_len = pool_.len;
    const int r = parse(c.text, c.limit, c.flags);
    // Accepted cases must print nothing, not even a note.
    if (!c.message) {
      EXPECT_GT(r, 0) << c.text << ": " << stderr_;
      EXPECT_EQ(stderr_, "") << c.text;
      continue;
    }
    EXPECT_EQ(r, -1) << c.text;
    EXPECT_EQ(stderr_, std::string("0: error: ") + c.message + "\n") << c.text;
    EXPECT_EQ(list_.count, 1) << "only the caller's record is left";
    EXPECT_EQ(pool_.len, pool_len) << c.text;
  }
  // Accepted at the edge: the limit moved to the last value, the class on the
  // mask's top bit.
  TearDown();
  SetUp();
  ASSERT_EQ(parse("abc", 65532), 3);
  EXPECT_EQ(list_.rules[0].limit[0], 65535);
  TearDown();
  SetUp();
  ASSERT_EQ(parse("\\d" + std::string(31, 'a')), 32);
  EXPECT_EQ(list_.rules[0].classmask, 1u << 31);
}

TEST_F(Patterns, ContinuationBytesFollowTheHead) {
  // The text splits into records of 3, 4 and 2 bytes laid back to back in the pool, each offset
  // being the previous one plus its length. The list's own extended count rises once for the whole
  // chain.
  ASSERT_EQ(parse("abc\\dxyz\\sq"), 9);
  ASSERT_EQ(list_.count, 3);
  EXPECT_EQ(list_.rules[1].offset, list_.rules[0].offset + 3);
  EXPECT_EQ(list_.rules[2].offset, list_.rules[1].offset + 4);
  EXPECT_EQ(list_.rules[1].flags, WOXC_PR_CONTINUES);
  EXPECT_EQ(list_.rules[2].cumlen, 6);
  EXPECT_EQ(bytes(list_.rules[2]), "\x04q");
  EXPECT_EQ(list_.extended, 1);
}

}  // namespace
