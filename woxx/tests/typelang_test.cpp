// The payload type language: type definitions inside a connection type,
// checked in the blob as the reader gives it back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compile_fixture.h"
#include "scratch_dir.h"
#include "woxc_bpreg.h"

namespace {

using woxx_test::Compiled;
using woxx_test::Doc;
using Entry = std::pair<uint32_t, uint32_t>;
using Entries = std::vector<Entry>;

// Builds a document whose only type is p:t, inside connection type 5 on TCP port 80. `before` goes
// inside the conType ahead of the type, so a test can put other definitions there.
std::string InType(const std::string& body, const std::string& before = "") {
  return Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\">" + before + "<type name=\"p:t\">" + body +
             "</type></conType>");
}

// The type program of the read-back blob.
Entries Program(const woxc_blob_header* h) {
  Entries e;
  if (!h || !h->fconf) {
    ADD_FAILURE() << "no blob read back";
    return e;
  }
  // The program is a flat array of 32-bit words read as pairs, kind then operand. ntypeprogs
  // counts pairs, so entry i sits at words 2i and 2i+1.
  const auto* w = static_cast<const uint32_t*>(h->fconf->typeprogs);
  for (int i = 0; i < h->fconf->ntypeprogs; i++) e.emplace_back(w[2 * i], w[2 * i + 1]);
  return e;
}

// The entries of the last type, between its opening and closing kind-55 entries.
Entries Body(const woxc_blob_header* h) {
  Entries e = Program(h);
  // open ends as the index of the last kind-55 entry with a nonzero operand, so with several types
  // the last one wins. It stays 0 when no such entry exists.
  size_t open = 0;
  for (size_t i = 0; i < e.size(); i++)
    if (e[i].first == 55 && e[i].second != 0) open = i;
  // When the opener is the final entry, or the program is empty, nothing lies between an opener
  // and a closer, so an empty list is returned instead of a reversed range.
  if (e.size() < open + 2) return {};  // no closing entry: nothing between
  // Drops the opener and the program's final entry, which is taken as the closer without checking
  // its kind; ScalarElements checks that it is (55, 0).
  return Entries(e.begin() + static_cast<long>(open) + 1, e.end() - 1);
}

TEST(WoxcTypeLanguage, ScalarElements) {
  Compiled c(InType("<be/><int2 min=\"1\" max=\"9\"/><le/><int/><byte max=\"7\"/><peek/><hex/><num base=\"8\"/>"
                    "<blob len=\"4\"/><bytescan byte=\"0x0d\"/><bytescan pat=\"A\"/><skip levels=\"2\"/>"
                    "<process break=\"1\"/><scan tag=\"uri\"/><t/><f/><ret/><hashstart/><hashclear/>"
                    "<plug plug=\"hash:judge\"/><plug plug=\"http:uri\"/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // One entry per element, in document order, compared as a whole list, so an extra or missing
  // entry anywhere fails the test.
  const Entries want = {{3, 0},  {24, 1},  {25, 9},  {2, 0},  {0, 1},  {25, 7},  {17, 1},  {50, 0},
                        {18, 16}, {50, 0},  {18, 8},  {5, 4},  {14, 13}, {14, 65}, {27, 2},  {28, 2},
                        {26, 0},  {27, 0},  {29, 2},  {53, 0}, {54, 0}, {55, 0},  {56, 0},  {60, 0},
                        {51, 0x1000C}, {51, 1}};
  EXPECT_EQ(Body(h), want);
  const Entries all = Program(h);
  EXPECT_EQ(all.front().first, 55u);
  // The opener's operand is an offset into the string pool, where the type name sits
  // NUL-terminated.
  EXPECT_STREQ(h->fconf->strpool + all.front().second, "p:t");
  EXPECT_EQ(all.back(), Entry(55, 0));
}

TEST(WoxcTypeLanguage, SearchTablesAndClasses) {
  Compiled c(InType("<istr pat=\"GET \\x2f\"/><string pat=\"Host\" hold=\"1\"/><regex pat=\"a[0-9]+b\"/>"
                    "<munch pat=\"^ab\"/><munch pat=\"xy\"/><dstring reg=\"r3\" nocase=\"1\"/>"
                    "<dstring reg=\"c1\" hold=\"1\"/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const Entries want = {{7, 0},  {8, 1},  {13, 0},          {15, 0}, {15, 1}, {11, 3},
                        {7, 0xFFFFFFFFu}, {12, 1}, {10, 9}, {8, 0xFFFFFFFFu}, {12, 1}};
  EXPECT_EQ(Body(h), want);

  // Two length-prefixed search tables are expected, in element order: the istr and the string
  // pattern.
  ASSERT_EQ(h->fconf->ntl1036, 2);
  const auto* hp = static_cast<const woxc_hptab*>(h->fconf->tl1036);
  // istr: the escape resolved, folded to lower case, stored length-prefixed.
  const char* pool = h->fconf->strpool;
  EXPECT_EQ(hp[0].m, 5u);
  EXPECT_EQ(hp[0].nocase, 1u);
  EXPECT_EQ(pool[hp[0].pool_offset], 5);
  EXPECT_EQ(std::string(pool + hp[0].pool_offset + 1, 5), "get /");
  // 'g', the first of the five bytes, shifts by 4, that is m - 1 - 0. A byte not in the pattern,
  // such as 'z', shifts by the whole length m = 5.
  EXPECT_EQ(hp[0].shift['g'], 4u);
  EXPECT_EQ(hp[0].shift['z'], 5u);
  EXPECT_EQ(hp[1].nocase, 0u);
  EXPECT_EQ(std::string(pool + hp[1].pool_offset + 1, 4), "Host");

  ASSERT_EQ(h->fconf->ntl1052, 1);
  woxc_bpreg want_re{};
  // The reference is compiled independently with the same routine, so the blob's copy must agree
  // with it byte for byte over the whole struct.
  ASSERT_EQ(bpreg_compile("a[0-9]+b", -1, &want_re), 0);
  EXPECT_EQ(memcmp(h->fconf->tl1052, &want_re, sizeof want_re), 0);

  ASSERT_EQ(h->fconf->ntl256, 2);
  // Two 256-byte class tables lie back to back. The first, for "^ab", holds 1 for every byte
  // except a and b. The second, for "xy", holds 1 only for x and y.
  const auto* cls = static_cast<const uint8_t*>(h->fconf->tl256);
  for (int b = 0; b < 256; b++) {
    EXPECT_EQ(cls[b], b == 'a' || b == 'b' ? 0 : 1) << b;
    EXPECT_EQ(cls[256 + b], b == 'x' || b == 'y' ? 1 : 0) << b;
  }
}

TEST(WoxcTypeLanguage, BlockConstructs) {
  // Entry numbers are absolute: entry 0 opens the type.
  Compiled c(InType("<limit len=\"10\"><byte/></limit><limit len=\"3\"/>"
                    "<try><byte/><catch/><t/></try><try><f/></try>"
                    "<while><byte/><do/><tokbuf><break/></tokbuf><continue/></while>"
                    "<if><byte/><then/><t/><else/><f/></if>"
                    "<choice><case val=\"1\"><t/></case><case default=\"1\"><f/></case></choice>"
                    "<loop/><byte/><rep/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // Jump operands name entry numbers. For example, the first try's operand 8 points at entry 8,
  // where its catch part begins.
  const Entries want = {
      {40, 10}, {0, 1}, {41, 1},                         // 1-3 limit
      {40, 0x80000003u},                                 // 4 empty limit, marked
      {42, 8}, {0, 1}, {35, 10}, {44, 5}, {53, 0}, {45, 5},   // 5-10 try/catch
      {42, 14}, {54, 0}, {35, 15}, {44, 11}, {45, 11},        // 11-15 try, implicit catch
      {0, 1}, {38, 25}, {46, 0}, {39, 1}, {35, 18}, {47, 18},  // 16-21 while, do, tokbuf, break
      {35, 18}, {36, 16}, {36, 16},                           // 22-24 continue, loop end
      {0, 1}, {37, 29}, {53, 0}, {35, 30}, {54, 0},          // 25-29 if/then/else
      {20, 0}, {22, 1}, {53, 0}, {33, 38}, {23, 0}, {54, 0}, {33, 38}, {21, 0},  // 30-37 choice
      {31, 0}, {0, 1}, {32, 39},                                                 // 38-40 loop
  };
  const Entries body = Body(h);
  // Sizes are compared first, so a short body stops here instead of indexing past its end.
  ASSERT_EQ(body.size(), want.size());
  // body[i] is entry i + 1, because Body drops the opener (entry 0); the message uses the
  // numbering in the comments above.
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(body[i], want[i]) << "entry " << i + 1;
}

TEST(WoxcTypeLanguage, EveryElseJumpLeavesTheIf) {
  Compiled c(InType("<if><byte/><then/><t/><elseif/><byte/><then/><f/><elseif/><byte/><then/><ret/><else/><t/></if>"
                    "<f/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // Entries from 1: the three else jumps (4, 8, 12) all go to 14, past the if.
  const Entries want = {{0, 1}, {37, 5}, {53, 0}, {35, 14}, {0, 1}, {37, 9}, {54, 0}, {35, 14},
                        {0, 1}, {37, 13}, {55, 0}, {35, 14}, {53, 0}, {54, 0}};
  EXPECT_EQ(Body(h), want);
}

TEST(WoxcTypeLanguage, TypesReferToEachOther) {
  Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\"><type name=\"p:a\"><byte/></type>"
                 "<type name=\"p:b\"><struct name=\"p:a\"/><p:a/><onerror handler=\"p:a\"/></type></conType>"
                 "<context id=\"1\" name=\"c\">lex p:b</context>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // Both the struct element and the bare p:a element give the same entry, and onerror gives
  // another; all three carry 1, the number of p:a, since types count from 1 (p:b is 2 below).
  const Entries want = {{6, 1}, {6, 1}, {34, 1}};
  EXPECT_EQ(Body(h), want);
  ASSERT_GE(h->fconf->ninsns, 2);
  const auto* in = static_cast<const woxc::Instruction*>(h->fconf->insns);
  // Instruction 1 here is taken as the compiled `lex p:b` of the context; its a field names the
  // type it lexes.
  EXPECT_EQ(in[1].op, 67);
  EXPECT_EQ(in[1].a, 2);  // the second type
}

TEST(WoxcTypeLanguage, CodeBlocks) {
  Compiled c(InType("<byte/>\neq r1 1\n<exec>add r1 2</exec><exec>modinsert scan 1</exec><exec/><t/>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  // An empty exec block only draws a message: rc stays 0, so the blob is still read back below.
  EXPECT_NE(c.err.find("empty exec block"), std::string::npos) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // Raw text: instruction 1 and its BREAK pair; exec: 4 and its pair; the
  // modifying exec (7) runs behind a (27, 0) entry.
  const Entries want = {{0, 1}, {30, 1}, {30, 4}, {27, 0}, {30, 7}, {53, 0}};
  EXPECT_EQ(Body(h), want);
  const auto* in = static_cast<const woxc::Instruction*>(h->fconf->insns);
  ASSERT_EQ(h->fconf->ninsns, 10);
  // Opcodes by index. The pairs named in the comment above sit at 1-2, 4-5 and 7-8.
  const int ops[] = {1, 2, 1, 1, 11, 1, 1, 70, 1, 1};
  for (int i = 0; i < 10; i++) EXPECT_EQ(in[i].op, ops[i]) << i;
}

TEST(WoxcTypeLanguage, ClosingElementsAlwaysHaveRoom) {
  // Every close appends without an element start reserving room for it.
  std::string open, close;
  // 200 levels of tokbuf holding a limit holding one byte, with every close at the end, so 600
  // opening entries come first and all 400 closes follow.
  for (int i = 0; i < 200; i++) {
    open += "<tokbuf><limit len=\"1\"><byte/>";
    close += "</limit></tokbuf>";
  }
  Compiled c(InType(open + close));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const Entries body = Body(h);
  // Each level gives five entries: tokbuf open, limit open, byte, limit close, tokbuf close.
  ASSERT_EQ(body.size(), 200u * 5);
  // Body index 600 is the first close. Its operand 599 is the innermost limit's opening entry:
  // body index 598, plus one for the dropped opener.
  EXPECT_EQ(body[600], Entry(41, 599));  // innermost limit's close
  // The last close belongs to the outermost tokbuf, whose opening entry is 1, the first after the
  // opener.
  EXPECT_EQ(body.back(), Entry(47, 1));  // outermost token buffer's close
}

TEST(WoxcTypeLanguage, Errors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Each body is compiled alone inside p:t. It must give rc 1 and its message after ": error: ",
  // except the row with an empty message, which must compile.
  const Case cases[] = {
      {"<int/>", "no preceeding default endian in type"},
      {"<be/><int4 min=\"10\" max=\"5\"/>", "int constraint error min > max"},
      {"<loop/><loop/>", "nested loop not allowed"},
      {"<rep/>", "no loop start defined for rep"},
      {"<case val=\"1\"/>", "case can only be used inside a choice"},
      {"<choice><choice/></choice>", "choices can not be nested"},
      {"<while><byte/></while>", "error in while loop, possible missing <do/> clause?"},
      {"<do/>", "do must be inside while loop"},
      {"<break/>", "break/continue not within loop"},
      {"<while><do/><choice/><if><break/><then/></if></while>", ""},
      {"<catch/>", "catch must be at top level inside try block"},
      {"<try><if><catch/><then/></if></try>", "catch must be at top level inside try block"},
      {"<then/>", "<then/> not directly inside <if>"},
      {"<if><then/><then/></if>", "misplaced <then/> clause"},
      {"<if><else/></if>", "else without preceding <then> clause"},
      {"<if><then/><else/><else/></if>", "extraneous else clause"},
      {"<else/>", "else/elsif not directly inside <if>"},
      {"<if><byte/></if>", "missing <then> clause"},
      {"<if><then/><elseif/></if>", "missing <then> clause"},
      {"<string/>", "missing pat attribute"},
      {"<dstring/>", "missing <reg> for dstring"},
      {"<regex/>", "missing <name> for type"},
      {"<regex pat=\"a**\"/>", "error in regexp"},
      {"<limit/>", "limit missing required len attribute"},
      {"<bytescan byte=\"256\"/>", "byte scan out of range"},
      {"<bytescan/>", "byte scan out of range"},
      {"<munch/>", "missing munch set"},
      {"<num base=\"17\"/>", "unsupported base"},
      {"<struct/>", "missing <name> for type"},
      {"<struct name=\"p:zz\"/>", "struct name not found"},
      {"<onerror/>", "missing handler= for <onerror>"},
      {"<onerror handler=\"p:zz\"/>", "handler struct name not found"},
      {"<tok/>", "missing delim set"},
      {"<tokcmp/>", "missing tokcmp pat"},
      {"<plug/>", "missing plugin name"},
      {"<dbg/>", "missing dbg name"},
      {"<frob/>", "unrecognised element"},
      {"<byte frob=\"1\"/>", "unrecognised attribute"},
      {"<scan tag=\"#16\"/>", "tag out of range"},
      {"<istr pat=\"\\q\"/>", "unrecognised escape char"},
  };
  for (const Case& k : cases) {
    Compiled c(InType(k.body));
    if (k.message.empty()) {
      // if frames between a break and its loop are passed over
      EXPECT_EQ(c.rc, 0) << k.body << "\n" << c.err;
      EXPECT_EQ(c.err.find("break/continue"), std::string::npos) << k.body << "\n" << c.err;
      continue;
    }
    EXPECT_EQ(c.rc, 1) << k.body;
    // The message is looked for anywhere in err, so other messages such as line prefixes or counts
    // may surround it.
    EXPECT_NE(c.err.find(": error: " + k.message), std::string::npos) << k.body << "\n" << c.err;
  }
  // An unknown plug name only draws a note. The compile succeeds and the plug adds no entry, so
  // the body comes back empty.
  Compiled plug(InType("<plug plug=\"http:nope\"/>"));
  ASSERT_EQ(plug.rc, 0) << plug.err;
  EXPECT_NE(plug.err.find("note: plug name 'http:nope' not known"), std::string::npos) << plug.err;
  const woxc_blob_header* plug_blob = plug.ReadBack();
  ASSERT_NE(plug_blob, nullptr);
  EXPECT_TRUE(Body(plug_blob).empty());
}

TEST(WoxcTypeLanguage, TypeDefinitionErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"<type/>", "missing <name> for type"},
      {"<type name=\"plain\"/>", "type name plain is not of form prefix:name"},
      {"<type name=\"a:b\"/><type name=\"a:b\"/>", "duplicate type definition a:b"},
      {"<event/>", "missing <name> for sub"},
      {"<event name=\"e\"/><event name=\"e\"/>", "duplicate event definition e"},
      {"<sub/>", "missing <name> for sub"},
      {"<sub name=\"s\">eq r1 1</sub><sub name=\"s\"/>", "duplicate sub definition"},
      {"<fwd/>", "empty fwd init code"},
      {"<bwd></bwd>", "empty bwd init code"},
      {"<var scope=\"global\"/>", "missing <name> for var"},
      {"<var name=\"x\" scope=\"global\"/>", "variable name x is not of form prefix:name"},
      {"<var name=\"g:x\"/>", "scope=connection|global must be specified for variable g:x"},
      {"<var name=\"g:x\" scope=\"global\"/><var name=\"g:x\" scope=\"global\"/>", "duplicate var definition g:x"},
      {"<var name=\"g:x\" scope=\"global\"/><var name=\"g:x\" scope=\"connection\"/>",
       "variable g:x is not globally unique"},
      {"<frob/>", "unrecognised element"},
  };
  for (const auto& k : cases) {
    // These elements go directly in the conType rather than in a type, so InType is not used here.
    Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\">" + k.first + "</conType>"));
    EXPECT_EQ(c.rc, 1) << k.first;
    EXPECT_NE(c.err.find(": error: " + k.second), std::string::npos) << k.first << "\n" << c.err;
  }
}

TEST(WoxcTypeLanguage, PreloadedTypesKeepTheirNumbersAndNames) {
  ScratchDir dir("woxc_preload_types.");
  Compiled first(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\"><type name=\"p:a\"><byte/></type>"
                     "<type name=\"p:b\"><t/></type></conType>"));
  ASSERT_EQ(first.rc, 0) << first.err;
  // The two-type blob is written as preload.kxf in the scratch directory, which the next compile
  // is given.
  ASSERT_TRUE(first.WriteTo(dir.file("preload.kxf").string()));
  Compiled c(Doc("<conType ctype=\"6\" port=\"81\" tcp=\"1\"><type name=\"p:c\"><p:b/><struct name=\"p:a\"/>"
                 "</type></conType><context id=\"1\" name=\"c\">lex p:c</context>"),
             dir.path().string());
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  // p:c's body refers to p:b as 2 and to p:a as 1, the numbers they had in the preloaded blob.
  const Entries want = {{6, 2}, {6, 1}};
  EXPECT_EQ(Body(h), want);
  // Each preloaded type gives opener, one entry and closer (3). p:c gives opener, two entries and
  // closer (4).
  EXPECT_EQ(Program(h).size(), 3u + 3u + 4u);  // two preloaded types, then the new one
  ASSERT_GE(h->fconf->ninsns, 2);
  // `lex p:c` names type 3, the first number after the two preloaded types.
  EXPECT_EQ(static_cast<const woxc::Instruction*>(h->fconf->insns)[1].a, 3);
  // Defining p:a, even only once in this document, clashes with the preloaded p:a.
  Compiled dup(Doc("<conType ctype=\"6\" port=\"81\" tcp=\"1\"><type name=\"p:a\"/></conType>"),
               dir.path().string());
  EXPECT_EQ(dup.rc, 1);
  EXPECT_NE(dup.err.find("duplicate type definition p:a"), std::string::npos) << dup.err;
}

TEST(WoxcTypeLanguage, RefusedTypeIsSkippedWithItsContent) {
  Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\"><type name=\"plain\"><int/><frob/></type>"
                 "<sub><frob/></sub></conType>"));
  EXPECT_EQ(c.rc, 1);
  // Only two errors are counted: the prefix-less type name and the unnamed sub. The `<int/>` and
  // `<frob/>` inside the refused type add none, nor does the `<frob/>` in the sub.
  EXPECT_NE(c.err.find("2 errors during parsing"), std::string::npos) << c.err;
}

TEST(WoxcConType, InitCodeSubsVariablesAndEvents) {
  Compiled c(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\">"
                 "<fwd>eq r1 1</fwd><bwd>eq r1 2</bwd><fwd>eq r1 3</fwd>"
                 "<sub name=\"s\">add r1 1<var name=\"g:y\" scope=\"global\"/>gloadvar r2 g:y</sub>"
                 "<var name=\"g:x\" scope=\"global\"/><var name=\"c:x\" scope=\"connection\"/>"
                 "<event name=\"e0\"/><event name=\"e1\"/></conType>"
                 "<context id=\"1\" name=\"c\">call s\ngloadvar r1 g:x\nloadvar r1 c:x\nsignal e1</context>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const woxc_blob_header* h = c.ReadBack();
  ASSERT_NE(h, nullptr);
  const auto* in = static_cast<const woxc::Instruction*>(h->fconf->insns);
  // fwd 1-3, bwd 4-6, the second fwd block 7-9 chained behind the first.
  EXPECT_EQ(in[2].op, 64);
  // in[2] ends the first fwd block with op 64, the opcode `jump N` compiles to in woxc_tool_test.
  // Its target 7 is where the second fwd block starts.
  EXPECT_EQ(in[2].a, 7);
  EXPECT_EQ(in[3].op, 1);
  const auto* at = static_cast<const woxc::AppType*>(h->fconf->v1856);
  ASSERT_GE(h->fconf->n1848, 1);
  // The app type record's words 28 and 32 hold 1 and 4, the starts of the fwd and bwd code.
  EXPECT_EQ(at[0].w28, 1u);
  EXPECT_EQ(at[0].w32, 4u);
  // sub s at 10: add, gloadvar (g:y is global 0), BREAK pair.
  EXPECT_EQ(in[10].op, 11);
  EXPECT_EQ(in[11].op, 30);
  EXPECT_EQ(in[11].a, 0);
  // The context starts at 14, after the four instructions of sub s at 10-13.
  const int ctx = 14;
  EXPECT_EQ(in[ctx].op, 63);
  // `call s` carries 10, where s begins.
  EXPECT_EQ(in[ctx].a, 10);
  EXPECT_EQ(in[ctx + 1].a, 1);  // g:x, the second global
  EXPECT_EQ(in[ctx + 2].op, 28);
  EXPECT_EQ(in[ctx + 2].a, 0);
  EXPECT_EQ(in[ctx + 3].op, 112);
  // `signal e1` carries 1: events are numbered from 0 in definition order, so e0 is 0 and e1 is 1.
  EXPECT_EQ(in[ctx + 3].a, 1);
  // e0 is never signalled, which draws only a note; rc stays 0.
  EXPECT_NE(c.err.find("note: event \"e0\" defined but never used"), std::string::npos) << c.err;
}

}  // namespace
