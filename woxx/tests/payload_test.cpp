// Payload filters: pattern rules, their matchers and counters, event rules,
// control flow around rule code, variables and filter options, checked in
// the blob as the reader gives it back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "woxc_acrun.h"

namespace {

using woxx_test::Compiled;
using woxx_test::Doc;

// Connection type 5 with three events. Filter wraps a body in a filter of that type named "f", so
// rule numbers in messages count within it.
const char kType[] = "<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\"><event name=\"e0\"/>"
                     "<event name=\"e1\"/><event name=\"e2\"/></conType>";

// attrs go straight into the start tag and must begin with a space.
std::string Filter(const std::string& body, const std::string& attrs = "") {
  return Doc(std::string(kType) + "<filter ctype=\"5\" name=\"f\"" + attrs + ">" + body + "</filter>");
}

// Copies the blob's instructions into a vector so tests can take its size and index it.
std::vector<woxc::Instruction> Insns(const woxc_blob_header* h) {
  const auto* in = static_cast<const woxc::Instruction*>(h->fconf->insns);
  return std::vector<woxc::Instruction>(in, in + h->fconf->ninsns);
}

// The rules of one tag's matcher; the tests read rules from index 1.
const woxc_patrule* Rules(const woxc_blob_header* h, int tag) { return h->fconf->matchers[tag].rules; }

TEST(WoxcPayload, RuleRecordFields) {
  // The uri element has no code and draws the note for rule 2; it takes the filter's state 9
  // because it gives none of its own.
  Compiled c(Filter("<rule pat=\"abc\" distmin=\"2\" distmax=\"10\" state=\"4\" cmask=\"3\" ctest=\"1\" case=\"1\">"
                    "eq r1 1</rule>"
                    "<uri pat=\"xy\" offset=\"5\" gap=\"\\d\"/>",
                    " state=\"9\""));
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_NE(c.err.find("note: filter=\"f\" rule=2: rule does not have code block"), std::string::npos) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // The rule lands in tag 0 and the uri in tag 2, so three matchers exist and the unused tag 1 has
  // no states.
  ASSERT_EQ(h->fconf->nmatchers, 3u);
  EXPECT_EQ(h->fconf->matchers[1].nstates, 0u);
  const woxc_patrule& r = Rules(h, 0)[1];
  EXPECT_EQ(r.rule_index, 1);  // internal type of ctype 5
  EXPECT_EQ(r.filter, 0);
  EXPECT_EQ(r.length, 3);
  EXPECT_EQ(std::string(h->fconf->strpool + r.offset, 3), "abc");
  EXPECT_EQ(r.limit[0], 5);  // moved by the record's length
  // distmax 10 moves by the 3-byte length to 13, as distmin 2 moves to 5.
  EXPECT_EQ(r.limit[1], 13);
  EXPECT_EQ(r.aux18, 4);
  EXPECT_EQ(r.flags, 0x3u << 28 | 0x1u << 24 | 0x00200000u | 0x00020000u | WOXC_PR_SAMELEN | WOXC_PR_HANDLER2 |
                         WOXC_PR_LISTEND);
  EXPECT_EQ(r.aux40, 1u);  // its code block
  const woxc_patrule& u = Rules(h, 2)[1];
  EXPECT_EQ(u.aux18, 9);  // the filter's state
  EXPECT_EQ(u.limit[0], 6);  // offset: 5 + 2 - 1
  EXPECT_EQ(u.limit[1], 6);
  EXPECT_TRUE(u.flags & 0x00800000u);
  EXPECT_EQ(u.aux21[0], WOXC_CLASS_DIGIT);
  EXPECT_EQ(u.aux40, 0u);
  // A tag 0 pattern sets the forward mark on the type's entry, not the backward one.
  const auto* at = static_cast<const woxc::AppType*>(h->fconf->v1856);
  EXPECT_TRUE(at[0].flags & woxc::AT_FWDPAT);
  EXPECT_FALSE(at[0].flags & woxc::AT_BWDPAT);
  // The rule's code closes with a BREAK pair.
  const auto in = Insns(h);
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[1].op, 2);
  EXPECT_EQ(in[2].op, 1);
  EXPECT_EQ(in[3].op, 1);
}

TEST(WoxcPayload, TagsByElementAndDirection) {
  // Inbound types move tags 0 and 1 to 6 and 7; a declared tag is kept.
  Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\" inbound=\"1\"/>"
                 "<filter ctype=\"5\"><rule pat=\"a1\"/><bwd pat=\"b1\"/><rev pat=\"b2\"/><uriquery pat=\"q\"/>"
                 "<rule pat=\"t5\" tag=\"#5\"/><rule pat=\"rv\" reverse=\"1\"/><rule pat=\"hd\" tag=\"setcount\"/>"
                 "</filter>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->fconf->nmatchers, 8u);
  // States expected per tag in order; tags 0 to 2 hold no pattern once inbound moves tags 0 and 1.
  const int states[8] = {0, 0, 0, 2, 3, 3, 3, 6};
  for (int t = 0; t < 8; t++) EXPECT_EQ(h->fconf->matchers[t].nstates, static_cast<uint32_t>(states[t])) << t;
  const auto* at = static_cast<const woxc::AppType*>(h->fconf->v1856);
  EXPECT_FALSE(at[0].flags & (woxc::AT_FWDPAT | woxc::AT_BWDPAT));  // tags 6 and 7 mark nothing
  // One-byte pattern "q" of tag 3 is in neither first-byte map.
  EXPECT_EQ(static_cast<const uint64_t*>(h->fconf->tab3128)['q' * 4], 0u);
}

TEST(WoxcPayload, OneBytePatternMaps) {
  std::string filters;
  // Seventy filters come first, so the filter under test is number 70, past the first 64-bit word.
  for (int i = 0; i < 70; i++) filters += "<filter ctype=\"5\"><rule pat=\"x" + std::to_string(i) + "\"/></filter>";
  filters += "<filter ctype=\"5\"><rule pat=\"Q\"/><bwd pat=\"z\"/></filter>";
  Compiled c(Doc(std::string(kType) + filters));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto* fwd = static_cast<const uint64_t*>(h->fconf->tab3128);
  const auto* bwd = static_cast<const uint64_t*>(h->fconf->tab3136);
  // Filter 70: word (byte x 4 + 70 / 64), bit 70 mod 64; the byte folded.
  EXPECT_EQ(fwd['q' * 4 + 1], 1ull << 6);
  EXPECT_EQ(fwd['Q' * 4 + 1], 0u);
  // The bwd pattern goes into the second map under its own byte.
  EXPECT_EQ(bwd['z' * 4 + 1], 1ull << 6);
}

TEST(WoxcPayload, CountersLinkTheirRules) {
  // The counter element sits right after the rule that starts counting; the Errors cases show that
  // a rule in between, or no counter at all, is refused.
  Compiled c(Filter("<rule pat=\"abc\">startcount r1</rule><counter>eq r1 1</counter>"
                    "<rule pat=\"xy\\d\"/><init pat=\"go\"/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const woxc_matcher& m = h->fconf->matchers[0];
  // Counters: 1 from startcount, 2 the suffix class of "xy\d", 3 the init rule.
  EXPECT_EQ(m.ncounters, 3);
  EXPECT_EQ(m.counters_used, 3);
  // The three pattern rules accept. Each counters entry k then holds the index of a rule whose
  // counter is k, as the checks below show for 1, 2 and 3.
  ASSERT_EQ(m.naccept, 3u);
  const woxc_patrule* r = m.rules;
  // Accepting entries 1-3 in rule order; copies appended behind them, the
  // init rules' first.
  EXPECT_EQ(m.counters[3], 4u);
  EXPECT_EQ(r[4].counter, 3);
  EXPECT_TRUE(r[4].flags & 0x00100000u);
  EXPECT_EQ(m.counters[1], 5u);
  EXPECT_EQ(r[5].counter, 1);
  EXPECT_EQ(r[5].aux40, h->fconf->ninsns - 7u);  // the counter element's code
  EXPECT_EQ(m.counters[2], 2u);                  // the suffix rule itself
  EXPECT_EQ(r[2].trail, 1);
  EXPECT_TRUE(r[1].flags & WOXC_PR_COUNTED);
  EXPECT_EQ(r[1].counter, 1);
  const auto* at = static_cast<const woxc::AppType*>(h->fconf->v1856);
  EXPECT_TRUE(at[0].flags & woxc::AT_BWDPAT);  // the init rule marks both
}

TEST(WoxcPayload, EventRulesAndTheirIndex) {
  // e2 has two rules, e0 one and e1 none, which draws the note; the pattern rule signals e2.
  Compiled c(Filter("<rule event=\"e2\">eq r1 2</rule><rule event=\"e0\">eq r1 0</rule>"
                    "<rule event=\"e2\">eq r1 3</rule><rule pat=\"p\">signal e2</rule>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_NE(c.err.find("note: event \"e1\" defined but never used\n"), std::string::npos) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // Three event rules plus one terminating record, sorted by event number.
  ASSERT_EQ(h->fconf->n3032, 4);
  const auto* ev = static_cast<const woxc_patrule*>(h->fconf->v3024);
  EXPECT_EQ(ev[0].aux8, 0u);
  EXPECT_EQ(ev[1].aux8, 2u);
  EXPECT_EQ(ev[2].aux8, 2u);
  EXPECT_EQ(ev[1].aux40, 1u);  // document order within an event
  EXPECT_EQ(ev[2].aux40, 7u);
  EXPECT_EQ(ev[3].aux8, 4u);   // terminator: events + 1
  // One entry per event points at its first record: e0 at 0 and e2 at 1.
  ASSERT_EQ(h->fconf->n2896, 3);
  EXPECT_EQ(h->fconf->v2904[0], 0u);
  EXPECT_EQ(h->fconf->v2904[1], 3u);  // unused: the terminator
  EXPECT_EQ(h->fconf->v2904[2], 1u);
  EXPECT_EQ(h->fconf->n1832, 4);
  const auto in = Insns(h);
  // The pattern rule's signal carries 2, the number of e2 among the type's events.
  EXPECT_EQ(in[10].op, 112);
  EXPECT_EQ(in[10].a, 2);
}

TEST(WoxcPayload, IfThenElseAroundCode) {
  // The table below fixes the whole instruction stream, so any change in how the branches are laid
  // out or targeted shows as a mismatch at its index.
  Compiled c(Filter("<rule pat=\"p\">eq r1 1<if>gt r1 2<then/>add r1 1<elseif/>lt r1 0<then/>sub r1 1"
                    "<else/>xor r1 1</if>or r1 1</rule>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto in = Insns(h);
  struct Want {
    uint16_t op;
    int32_t a;
  };
  const Want want[] = {
      {1, 0},  {2, 1},   {5, 2},  {0, 0},  {65, 8}, {11, 1}, {0, 0},  {64, 16}, {6, 0},  {0, 0},
      {65, 14}, {13, 1}, {0, 0},  {64, 16}, {12, 1}, {0, 0},  {14, 1}, {1, 0},   {1, 0},
  };
  // Sizes are compared first, so the loop never reads past either array.
  ASSERT_EQ(in.size(), std::size(want));
  for (size_t i = 0; i < in.size(); i++) {
    EXPECT_EQ(in[i].op, want[i].op) << i;
    EXPECT_EQ(in[i].a, want[i].a) << i;
  }
}

TEST(WoxcPayload, ForLoopOverATable) {
  // A context body with no filter. The for runs over a table with index and value registers, with
  // continue inside an if and a plain break.
  Compiled c(Doc("<context id=\"1\" name=\"c\">eq r1 1<for map=\"t2\" i=\"r3\" v=\"r4\">"
                 "<if>eq r4 0<then/><continue/></if><break/></for></context>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto in = Insns(h);
  ASSERT_EQ(in.size(), 15u);
  EXPECT_EQ(in[2].op, 119);
  EXPECT_EQ(in[2].mode, 0x2000 | 0x400);
  EXPECT_EQ(in[2].a, 3);
  EXPECT_EQ(in[2].b, 4);
  EXPECT_EQ(in[3].op, 65);
  EXPECT_EQ(in[3].a, 12);  // the loop's end: TABLE_ENDFOR
  EXPECT_EQ(in[7].op, 64);  // continue -> TABLE_NEXT
  EXPECT_EQ(in[7].a, 10);
  EXPECT_EQ(in[9].op, 64);  // break -> the end
  EXPECT_EQ(in[9].a, 12);
  EXPECT_EQ(in[10].op, 120);
  EXPECT_EQ(in[10].a, 3);
  EXPECT_EQ(in[11].op, 64);
  EXPECT_EQ(in[11].a, 3);
  EXPECT_EQ(in[12].op, 121);
  EXPECT_EQ(in[12].mode, 0x2000);
}

TEST(WoxcPayload, VariablesAndOptions) {
  // A connection-scoped variable declared in the type and a filter-scoped one in the filter, log
  // options for two bands, URI options with hex byte lists, and filter options.
  Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\"><var name=\"c:n\" scope=\"connection\"/></conType>"
                 "<filter ctype=\"5\" name=\"f\"><var name=\"v\" scope=\"filter\"/>"
                 "<log_options band=\"uri\" drop=\"1\" data=\"1\" passive=\"1\"/><log_options band=\"#3\" drop=\"0\"/>"
                 "<urioptions raw_disallowed=\"|0d 0a|\" query_disallowed=\"|ff|\" latin1_uri=\"1\" max_pathlen=\"300\"/>"
                 "<filter_options packet_reset=\"1\" debug_mode=\"1\"/>"
                 "<rule pat=\"p\">loadvar r1 v\nloadvar r2 c:n</rule></filter>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto in = Insns(h);
  EXPECT_EQ(in[1].a, 1);  // the filter's variable after the connection's
  EXPECT_EQ(in[2].a, 0);
  uint32_t words[9];
  // memcpy reads the words without assuming the blob field's alignment or type.
  memcpy(words, h->fconf->compiler2940, sizeof words);
  EXPECT_EQ(words[5], 0xC0000000u | 0x80000000u | 0x40000000u);
  EXPECT_EQ(words[3], 0x60000000u);
  const uint8_t* u = h->fconf->pairbytes;
  // The 122-byte block starts with a flag word and holds each disallowed set as a bitmap, byte b
  // at b/8 and bit b%8. So 0x0d is byte 1 bit 5, 0x0a is byte 1 bit 2, and 0xff is byte 31 bit 7
  // of the set at 68; the path length sits at 102.
  ASSERT_EQ(h->fconf->pairbytes_len, 122u);
  uint32_t word;
  memcpy(&word, u, 4);
  EXPECT_EQ(word, 1u << 31 | 1u << 28);
  EXPECT_EQ(u[4 + 1], 1u << 5 | 1u << 2);  // 0x0d and 0x0a
  EXPECT_EQ(u[68 + 31], 0x80u);           // query 0xff
  uint16_t pathlen;
  memcpy(&pathlen, u + 102, 2);
  EXPECT_EQ(pathlen, 300);
  const auto* fd = static_cast<const woxc::FilterDef*>(h->fconf->filterdefs);
  EXPECT_EQ(fd[1].flags & (0x8000 | woxc::FD_DEBUG), 0x8000 | woxc::FD_DEBUG);
}

TEST(WoxcPayload, Errors) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // The cases cover attribute checks, unknown or misplaced elements, counter pairing, control-flow
  // nesting, and the variable rules inside a context.
  const Case cases[] = {
      {Filter("<rule pat=\"a\" event=\"e0\"/>"), "pattern cannot be specified for event rule"},
      {Filter("<rule event=\"zz\"/>"), "event name 'zz' not defined"},
      {Filter("<rule pat=\"a\" gap=\"\\d\"/>"), "must specify (max)distance constraint with gap"},
      {Filter("<rule pat=\"a\" gap=\"\\q\" within=\"3\"/>"), "invalid gap class"},
      {Filter("<rule pat=\"a\" frob=\"1\"/>"), "unrecognised attribute\n"},
      {Filter("<rule pat=\"\\d\"/>"), "invalid pattern: has only char class content and no fixed string part"},
      {Filter("<rule pat=\"a\" tag=\"nope\"/>"), "invalid tag name"},
      {Filter("<log_options band=\"#9\"/>"), "invalid log band"},
      {Filter("<log_options drop=\"1\"/>"), "no log band specified"},
      {Filter("<log_options band=\"sys\" frob=\"1\"/>"), "unrecognised log option"},
      {Filter("<var name=\"v\"/>"), "scope=filter|local must be specified for variable 'v'"},
      {Filter("<var name=\"v\" scope=\"global\"/>"), "global variable 'v' must be defined in conType"},
      {Filter("<var name=\"a:v\" scope=\"filter\"/>"), "filter scoped variable 'a:v' must not have prefix:name form"},
      {Filter("<urioptions raw_disallowed=\"0d\"/>"), "invalid hex char list"},
      {Filter("<urioptions uri_disallowed=\"|0d\"/>"), "invalid hex char list"},
      {Filter("<urioptions frob=\"1\"/>"), "unrecognised attribute"},
      {Filter("<filter_options frob=\"1\"/>"), "unrecognised attribute"},
      {Filter("<frob/>"), "unexpected element"},
      {Filter("<rule pat=\"a\"><rule pat=\"b\"/></rule>"), "unexpected element"},
      {Filter("<if><then/></if>"), "unexpected element"},
      {Filter("<rule pat=\"a\">startcount r1</rule><rule pat=\"b\"/>"), "missing counter"},
      {Filter("<rule pat=\"a\">startcount r1</rule>"), "missing counter"},
      {Filter("<counter/>"), "counter without rule"},
      {Filter("<rule event=\"e0\">startcount r1</rule>"), "cannot use startcount in sub"},
      {Filter("<rule>startcount r1</rule>"), "startcount needs a pattern rule"},
      {Filter("<rule pat=\"a\">jump 5</rule>"), "jump outside instruction block"},
      {Filter("<rule pat=\"a\"><for map=\"t1\" i=\"r1\"></for></rule>"),
       "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"},
      {Filter("<rule pat=\"a\"><break/></rule>"), "<break/continue> not inside <for>"},
      {Filter("<rule pat=\"a\"><if>eq r1 1</if></rule>"), "missing <then> clause"},
      {Filter("<rule pat=\"a\"><then/></rule>"), "<then/> not directly inside <if>"},
      {Filter("<rule pat=\"a\"><if><then/><then/></if></rule>"), "misplaced <then/> clause"},
      {Filter("<rule pat=\"a\"><if><else/></if></rule>"), "else without preceding <then> clause"},
      {Filter("<rule pat=\"a\"><if><then/><else/><elseif/></if></rule>"), "extraneous else clause"},
      {Filter("<rule pat=\"a\"><else/></rule>"), "else/elsif not directly inside <if>"},
      {Doc("<context id=\"1\" name=\"c\"><rule pat=\"a\"/></context>"), "unrecognised element rule"},
      {Doc("<context id=\"1\" name=\"c\"><var name=\"g:v\"/></context>"),
       "scope=global must be specified for variable g:v"},
      {Doc("<context id=\"1\" name=\"c\"><var name=\"g:v\" scope=\"connection\"/></context>"),
       "variable name g:v only global scope allowed in sub/context"},
      {Doc("<context id=\"1\" name=\"c\"><var name=\"v\" scope=\"global\"/></context>"),
       "variable name v is not of form prefix:name"},
      {Doc("<context id=\"1\" name=\"c\">pg r1</context>"), "pg needs a payload filter"},
  };
  for (const Case& k : cases) {
    Compiled c(k.doc);
    EXPECT_EQ(c.rc, 1) << k.doc;
    // Each case must be a real error, not only a note, and the check is a substring so the line
    // and rule prefix can vary.
    EXPECT_NE(c.err.find(": error: "), std::string::npos) << k.doc;
    EXPECT_NE(c.err.find(k.message), std::string::npos) << k.doc << "\n" << c.err;
  }
}

// A rule names its filter by one byte: a type's 257th payload filter is
// refused at its first rule, with that line, instead of taking filter 0's
// number (its action, its logging, its name).
TEST(WoxcPayload, FilterNumbersOfOneTypeFitTheirByte) {
  struct Case {
    int filters;
    bool refused;
  };
  // 256 filters still fit; 257 and 300 are refused.
  for (const Case& k : {Case{256, false}, Case{257, true}, Case{300, true}}) {
    SCOPED_TRACE(k.filters);
    // One filter per line: the document's line 3 holds the type, filter i
    // stands on line 4 + i.
    std::string body = kType;
    // Each filter stands on its own line with two rules, so the error line names filter 256's
    // line, 4 + 256 = 260.
    for (int i = 0; i < k.filters; i++)
      body += "\n<filter ctype=\"5\" name=\"f" + std::to_string(i) + "\"><rule pat=\"ab" + std::to_string(i) +
              "\"/><rule pat=\"cd" + std::to_string(i) + "\"/></filter>";
    Compiled c(Doc(body));
    if (!k.refused) {
      ASSERT_EQ(c.rc, 0) << c.err;
      const woxc_blob_header* h = c.ReadBack();
      ASSERT_NE(h, nullptr);
      const woxc_matcher& m = h->fconf->matchers[0];
      std::vector<int> seen(256, 0);
      // Rules run from 1 to naccept. Every filter number 0 to 255 must appear exactly twice, so no
      // filter's rules take another's number.
      for (uint32_t e = 1; e <= m.naccept; e++) seen[m.rules[e].filter]++;  // two rules each
      for (int f = 0; f < 256; f++) EXPECT_EQ(seen[f], 2) << "filter " << f;
      continue;
    }
    EXPECT_NE(c.rc, 0);
    const std::string line = "\n" + std::to_string(4 + 256) + ": error: filter=\"f256\" rule=1: too many payload "
                             "filters for one connection type: at most 256";
    EXPECT_NE(("\n" + c.err).find(line), std::string::npos) << c.err;
    // Once per filter that does not fit, not once per rule.
    EXPECT_EQ(c.err.find("f256\" rule=2: too many"), std::string::npos) << c.err;
  }
}

TEST(WoxcPayload, PatternGroupsNumberPerFilter) {
  // Two rules in one filter each use pg; their code is expected to carry 1 and 2 in rule order,
  // and the first rule carries the flag checked below.
  Compiled c(Filter("<rule pat=\"a\">pg r1</rule><rule pat=\"b\">pg r1</rule>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto in = Insns(h);
  EXPECT_EQ(in[1].op, 33);
  EXPECT_EQ(in[1].a, 1);
  EXPECT_EQ(in[4].a, 2);
  EXPECT_TRUE(Rules(h, 0)[1].flags & 0x80000u);
}

TEST(WoxcPayload, EditStringsAreBounded) {
  // The escaped text is longer than its bytes; the bytes are bounded.
  std::string esc255, esc256;
  // Each \x41 is four characters of text but one byte, so 255 of them fit and one more literal
  // byte makes 256.
  for (int i = 0; i < 255; i++) esc255 += "\\x41";
  esc256 = esc255 + "B";
  Compiled ok(Doc("<context id=\"1\" name=\"c\">strload r1 \"" + esc255 + "\"</context>"));
  ASSERT_EQ(ok.rc, 0) << ok.err;
  const woxc_blob_header* h = ok.ReadBack();
  ASSERT_NE(h, nullptr);
  const int off = Insns(h)[1].a;
  // The pool string starts with its length byte, so the last of the 255 bytes sits at off + 255.
  EXPECT_EQ(static_cast<uint8_t>(h->fconf->strpool[off]), 255);
  EXPECT_EQ(h->fconf->strpool[off + 255], 'A');
  Compiled too_long(Doc("<context id=\"1\" name=\"c\">strload r1 \"" + esc256 + "\"</context>"));
  EXPECT_EQ(too_long.rc, 1);
  EXPECT_NE(too_long.err.find("edit string too long"), std::string::npos) << too_long.err;
  // A pipe of 600 hex digits stands for 300 bytes, also over the bound.
  Compiled hex(Doc("<context id=\"1\" name=\"c\">strload r1 \"|" + std::string(600, 'a') + "|\"</context>"));
  EXPECT_EQ(hex.rc, 1);
}

}  // namespace
