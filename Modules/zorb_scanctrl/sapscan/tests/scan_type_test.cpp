// The scanners that say what a file is (SWIFT, MT940, batch, GIF signature),
// the script check and the server-script scanner: each case in unit modes 0,
// 1 and 2, at every read size.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_type_scanners.h"
#include "scan_test_support.h"

namespace {

// Adapts a scanner callback to ScanEntry through scan_file. Zero and negative results both count
// as no verdict.
template <scan_scanner_fn scanner>
int32_t ScanWith(const VSIOPlugIn* io, uint32_t max_len, int32_t mode) {
  // scan_file hands on a last "call again" (-1) of the final pass: no verdict.
  const int32_t verdict = scan_file(io, "t", max_len, mode, scanner);
  return verdict > 0 ? verdict : 0;
}

struct Case {
  const char* what;
  // Each input is written with InMode in unit modes 0, 1 and 2 before it is scanned.
  std::string text;  // ASCII (control bytes included), written in each unit mode
  int32_t expect;
};

// Every case in every unit mode and at every read size; max_len as the
// data-type check runs these scanners.
void ExpectInEveryMode(const std::vector<Case>& cases, ScanEntry entry, uint32_t max_len = 4096) {
  // The same mode is passed as the entry's argument, so each case runs 3 modes × 4 sizes × 2 read
  // styles = 24 times.
  for (const Case& c : cases)
    for (int32_t mode : {0, 1, 2})
      for (const ScanRun& run : ScanAtEveryReadSize(InMode(c.text, mode), entry, max_len, mode))
        EXPECT_EQ(run.verdict, c.expect) << c.what << " in mode " << mode << " at " << run.how;
}

// Shared blocks of a FIN message. Block 4 opens with "{4:" and CR LF, and closes with "-}".
const std::string kBlock1 = "{1:F01BANKBEBBAXXX0000000000}";
const std::string kBlock2 = "{2:I940BANKDEFFXXXXN}";
const std::string kBlock4 = "{4:\r\n:20:X\r\n:25:123\r\n-}";

// 512 needs SOH (blanks may come before it), then blocks 1 and 2, an optional block 3, and block 4
// with a line break right after "{4:". An optional block 5 may follow, and ETX must come last. A
// missing block 2, swapped blocks, a missing ETX or trailing text, text before SOH, a line break
// inside block 1, or a lone CR after "{4:" gives 0.
TEST(ScanSwift, FinMessages) {
  ExpectInEveryMode(
      {
          {"blocks 1, 2, 4, 5", "\x01" + kBlock1 + kBlock2 + kBlock4 + "{5:{CHK:123ABC}}\x03", 512},
          {"blocks 1, 2, 3, 4", "\x01" + kBlock1 + kBlock2 + "{3:{108:MUR}}" + kBlock4 + "\x03", 512},
          {"LF alone after {4:", "\x01" + kBlock1 + kBlock2 + "{4:\n:20:X\n-}\x03", 512},
          {"blanks before the heading", " \t \x01" + kBlock1 + kBlock2 + kBlock4 + "\x03", 512},
          {"nested braces in block 4", "\x01" + kBlock1 + kBlock2 + "{4:\n{a{b}}\n-}\x03", 512},
          {"without block 2", "\x01" + kBlock1 + kBlock4 + "{5:{CHK:1}}\x03", 0},
          {"{4: not followed by a line break", "\x01" + kBlock1 + kBlock2 + "{4::20:X\r\n-}\x03", 0},
          {"{4: followed by CR alone", "\x01" + kBlock1 + kBlock2 + "{4:\r:20:X\r\n-}\x03", 0},
          {"blocks out of order", "\x01" + kBlock2 + kBlock1 + kBlock4 + "\x03", 0},
          {"no end of text", "\x01" + kBlock1 + kBlock2 + kBlock4, 0},
          {"something else after the last block", "\x01" + kBlock1 + kBlock2 + kBlock4 + "x\x03", 0},
          {"no start of heading", kBlock1 + kBlock2 + kBlock4 + "\x03", 0},
          // Whatever the reads, a text before the heading is no FIN message.
          {"text before the heading", "X\x01" + kBlock1 + kBlock2 + kBlock4 + "\x03", 0},
          {"line end inside block 1", "\x01{1:F01\nBANK}" + kBlock2 + kBlock4 + "\x03", 0},
          {"empty", "", 0},
      },
      ScanWith<scan_swift>);
}

// 512 needs :20:, :25:, :28C:, :60?: and :62?: each at a line start, with lettered variants
// accepted. Other fields, and free-text lines after :86:, may come between. A missing :28C:, an
// empty line, or a letter-led line outside :86: text gives 0. A :20: ends the free text, so the
// "free" line after it counts as stray.
TEST(ScanSwift, Mt940Statements) {
  const std::string fields = ":20:REF1\n:25:DE1234\n:28C:1/1\n:60F:C230101EUR100,00\n:62F:C230131EUR90,00\n";
  ExpectInEveryMode(
      {
          {"the five fields", fields, 512},
          {"CR LF lines", ":20:R\r\n:25A:A\r\n:28C:1\r\n:60A:C\r\n:62A:C\r\n", 512},
          {"other fields between", ":20:R\n:25:A\n:28C:1\n:60F:C\n:61:2301010101D1,00NTRF\n:62F:C\n", 512},
          {"free text after :86:", ":20:R\n:25:A\n:28C:1\n:60F:C\n:86:free\ntext line\n:62F:C\n", 512},
          {"without :28C:", ":20:REF1\n:25:DE1234\n:60F:C\n:62F:C\n", 0},
          {"a line starting with a letter", ":20:R\n:25:A\nfree text\n:28C:1\n:60F:C\n:62F:C\n", 0},
          {":20: after :86: ends free text", ":86:x\n:20:R\nfree\n:25:A\n:28C:1\n:60F:C\n:62F:C\n", 0},
          {"an empty line", ":20:R\n:25:A\n\n:28C:1\n:60F:C\n:62F:C\n", 0},
          {"plain text", "Dear customer,\nplease find\n", 0},
          {"empty", "", 0},
      },
      ScanWith<scan_text_buf_for_swift_mt940>);
}

// 1024 only when the file starts with '@'. "echo" then "off" may follow blanks or tabs, in any
// case, with a blank or tab between the two and a blank or the end after. set and rem must come
// right after '@', followed by a blank or the end. "@echooff", "@echo on", "@setx", blanks before
// set or rem, and a later line all give 0.
TEST(ScanBatch, StartOfABatchFile) {
  ExpectInEveryMode(
      {
          {"@ECHO OFF", "@ECHO OFF\r\nset x=1\r\n", 1024},
          {"@echo off", "@echo off\n", 1024},
          {"TAB between", "@echo\toff\n", 1024},
          {"blanks after @", "@ \techo off\n", 1024},
          {"@echo off at the end", "@echo off", 1024},
          {"@echooff", "@echooff\n", 0},
          {"@echo on", "@echo on\n", 0},
          {"@echo at the end", "@echo", 0},
          {"@set", "@set x=1\n", 1024},
          {"@SET at the end", "@SET", 1024},
          {"@setx", "@setx=1\n", 0},
          {"blanks before set", "@ set x\n", 0},
          {"@rem", "@rem anything\n", 1024},
          {"@REM at the end", "@REM", 1024},
          {"blanks before rem", "@ rem x\n", 0},
          {"no @", "echo off\n", 0},
          {"@ alone", "@", 0},
          {"later @echo off", "x\n@echo off\n", 0},
          {"empty", "", 0},
      },
      ScanWith<scan_text_buf_for_batch>);
}


// sapscan_scan_gifar_jar takes no max_len, so the loop is written out rather than using
// ScanAtEveryReadSize. The text goes in unchanged in every mode. Verdict 1 needs "GIF87a" or
// "GIF89a" at offset 0, and at sizes 1, 4, 6 and 64 no run may read past byte 6.
TEST(ScanGifarJar, GifSignatureAtTheStart) {
  const std::string jar = std::string("PK\x03\x04\x14\x00\x08\x00", 8) + std::string(200, 'j');
  const Case cases[] = {
      {"GIF89a", "GIF89a" + jar, 1},
      {"GIF87a", "GIF87a" + jar, 1},
      {"just the signature", "GIF89a", 1},
      {"shorter than 6 bytes", "GIF89", 0},
      {"plain jar", jar, 0},
      {"lower case", "gif89a" + jar, 0},
      {"signature after the first byte", "xGIF89a" + jar, 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    for (int32_t mode : {0, 1, 2}) {
      for (uint32_t size : {1u, 4u, 6u, 64u}) {
        for (bool chunked : {false, true}) {
          sapscan_test::MemoryIo memory(c.text);
          sapscan_test::IoFaults faults;
          if (chunked) faults.chunk = size;
          sapscan_test::FaultIo io(memory.plugin(), faults);
          ReadUnit unit(chunked ? 2147483647 : int32_t(size));
          EXPECT_EQ(sapscan_scan_gifar_jar(io.plugin(), "t.jar", mode), c.expect)
              << c.what << " mode " << mode << " size " << size << " chunked " << chunked;
          EXPECT_LE(io.counts().highest, 6u) << c.what;
        }
      }
    }
  }
}

// Both signatures are tried on "GIF89a", the 87 form first, and each attempt is traced with its
// result at offset 0 of 6.
TEST(ScanGifarJar, TracesBothMatches) {
  LogCapture log(1u << 5);
  sapscan_test::MemoryIo io("GIF89a");
  EXPECT_EQ(sapscan_scan_gifar_jar(io.plugin(), "t.jar", 0), 1);
  EXPECT_TRUE(log.Contains("[0:0]:bt_str_match(bt_str_gif_87[0]) = 1,0@0/6"));
  EXPECT_TRUE(log.Contains("[0:0]:bt_str_match(bt_str_gif_89[0]) = 0,1@0/6"));
}

// 0x40 needs a lower-case var that has no letter before it and does not end the input, plus a
// function head followed by a brace, in either order. 0x80 needs dim with end sub, end if, or a
// function head that ends its line, in any case and either order. "dimx", "end while", an unbraced
// function or prose gives 0.
TEST(ScanScript, JavaScriptAndVbScriptSigns) {
  ExpectInEveryMode(
      {
          {"var, then a function head", "var x = 1;\nfunction f(a, b) {\n  return a;\n}\n", 0x40},
          {"function head, then var", "function f(a) {\n}\nvar x;\n", 0x40},
          {"anonymous function", "x = function(a){ }; var y = 2;", 0x40},
          {"brace on the next line", "var a;\nfunction g ( a , b )\n{\n}", 0x40},
          {"dim and end sub", "Dim x\nSub Foo()\n  x = 1\nEnd Sub\n", 0x80},
          {"dim and a function head ending its line", "dim x\nfunction f()\n", 0x80},
          {"end if in upper case", "DIM a\nIF a THEN\nEND IF\n", 0x80},
          {"end sub before dim", "End Sub\nDim y\n", 0x80},
          {"dim followed by a letter", "dimx = 1\nend sub\n", 0},
          {"var preceded by a letter", "xvar a; function f(){}", 0},
          {"Var with an upper-case V", "Var a; function f(){}", 0},
          {"var at the very end", "function f(){} var", 0},
          {"function without braces", "var a; function f(a) x", 0},
          {"end followed by neither sub nor if", "dim a\nend while\n", 0},
          {"prose", "The defendant's file was found.\n", 0},
          {"empty", "", 0},
      },
      ScanWith<scan_text_buf_for_script>);
}

// Each step is logged under its state's name with its position over the 21 bytes: the var match at
// 0, the function match at 7.
TEST(ScanScript, TracesUnderStateNames) {
  LogCapture log(1u << 5);
  sapscan_test::MemoryIo io("var a; function f(){}");
  EXPECT_EQ(scan_file(io.plugin(), "t", 4096, 0, scan_text_buf_for_script), 0x40);
  EXPECT_TRUE(log.Contains("[0:0]:bt_str_match(bt_str_js_var[0]) = 0,1@0/21"));
  EXPECT_TRUE(log.Contains("[0:0]:bt_str_match(bt_str_js_function[0]) = 0,1@7/21"));
  EXPECT_TRUE(log.Contains(":scan_js_keyword"));
}

// 6 for "<?php" in any case in data or in a string inside a block; 5 for "<%" closed by "%>"
// outside strings and comments. "%>" inside a string, a slash-star, //, apostrophe or rem comment
// does not close the block, and neither does an escaped quote. A byte below 0x20 other than TAB,
// CR and LF, or 0x7f, drops back to data. A server comment alone gives 0. max_len is 0 here.
TEST(ScanAsp, ServerScript) {
  ExpectInEveryMode(
      {
          {"PHP opening tag", "<html><?php echo 1; ?>", 6},
          {"PHP tag in upper case", "x <?PHP echo 1;", 6},
          {"closed ASP block", "<% x = 1 %>", 5},
          {"block closed at the very end", "<%x%>", 5},
          {"PHP tag in a string of a block", "<% s = \"<?php\" ", 6},
          {"%> in a string", "<% s = \"%>\" ", 0},
          {"%> in a slash-star comment", "<% /* %> */ ", 0},
          {"%> in a one-line comment", "<% // %>\nx = 1", 0},
          {"%> in an apostrophe comment", "<% ' %>\n", 0},
          {"%> after a rem", "<% rem %>\n", 0},
          {"comment ends, block closes", "<% /* x */ %>", 5},
          {"one-line comment ends, block closes", "<% ' x\n %>", 5},
          {"control byte drops back to data", "<% \x01 %>", 0},
          {"byte 0x7f drops back to data", "<% \x7f %>", 0},
          {"escaped quote does not end a string", "<% s = \"a\\\"%>\" ", 0},
          {"escaped quote, then the block closes", "<% s = \"a\\\"%>\" %>", 5},
          {"server comment alone", "<%-- x --%>", 0},
          {"server comment, then %>", "<%-- x --%> %>", 5},
          {"PHP tag in a server comment", "<%-- <?php --%>", 0},
          {"PHP tag in a slash-star comment", "<% /* <?php */", 0},
          {"unclosed block", "<% x = 1", 0},
          {"lone <", "a < b", 0},
          {"<% at the end", "<%", 0},
          {"plain text", "no script here", 0},
          {"empty", "", 0},
      },
      ScanWith<scan_asp_buf_for_active_content>, 0);
}

// The trace shows the '<' search and the asp group match at offset 0 of 9, and the double-quote
// and script states each log under their own names.
TEST(ScanAsp, TracesUnderStateNames) {
  LogCapture log(1u << 5);
  sapscan_test::MemoryIo io("<% \"x\" %>");
  EXPECT_EQ(scan_file(io.plugin(), "t", 0, 0, scan_asp_buf_for_active_content), 5);
  EXPECT_TRUE(log.Contains("[0:0]:bt_char_find('<',0) = found @0/9"));
  EXPECT_TRUE(log.Contains("[0:0]:bt_gstrs_match(bt_gstrs_asp_tags[0],0) = 0,5@0/9"));
  EXPECT_TRUE(log.Contains(":scan_asp_double_quote"));
  EXPECT_TRUE(log.Contains(":scan_asp_script"));
}

}  // namespace
