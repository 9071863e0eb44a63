// The text-file check, its tag match, and the data-type re-classification,
// over bytes in memory and with injected I/O faults.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_type_scanners.h"
#include "scan_test_support.h"

namespace {

using sapscan_test::FaultIo;
using sapscan_test::IoFaults;
using sapscan_test::MemoryIo;

// Tests check_text_file, which reads a file through a VSIOPlugIn and returns bit flags along with
// a line count, and match_tags, which scores a tag start within a byte range. It also tests
// sapscan_check_dtype, which rewrites a type and subtype pair from the extension and the content.
// Files come from MemoryIo wrapped by FaultIo, whose IoFaults inject failed or skewed seeks,
// failed or over-reported reads, small read chunks and reported sizes past 2 GiB. Text cases run
// plain and after a UTF-8, UTF-16LE or UTF-16BE mark, passing the mark length as skip and the
// mark's mode, and they must give the same bits.
const std::string kBomLe = "\xFF\xFE", kBomBe = "\xFE\xFF", kBomUtf8 = "\xEF\xBB\xBF";

struct TextResult {
  int32_t bits;
  int32_t lines;
};

// Keeps both the returned bits and the line count that check_text_file writes through the pointer.
TextResult CheckText(const VSIOPlugIn* io, uint32_t skip, int32_t read_mode, int32_t sniffed) {
  TextResult r{};
  r.bits = check_text_file(io, skip, read_mode, sniffed, &r.lines);
  return r;
}

// MemoryIo owns the bytes and FaultIo wraps its plugin. Both live only for this call, so the
// plugin is used only inside it.
TextResult CheckText(const std::string& bytes, uint32_t skip = 0, int32_t read_mode = 0, int32_t sniffed = 0,
                     IoFaults faults = {}) {
  MemoryIo memory(bytes);
  FaultIo io(memory.plugin(), faults);
  return CheckText(io.plugin(), skip, read_mode, sniffed);
}

struct TextCase {
  const char* what;
  std::string text;  // ASCII, written in each unit mode
  int32_t expect;
};

// Expected to give 0x4b, which is 0x1 + 0x2 + 0x8 + 0x40: the bits the table shows separately for
// text, an html element, an XML declaration and, in match_tags, the XHTML document type.
const std::string kXhtml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n<html><body>x</body></html>\n";

// Bits seen across the cases are 0x1 for text, 0x2 for an html element, and 0x4 for a script tag
// that comes after text. 0x8 marks an XML declaration or a root tag closed by its own name, 0x10
// svg, 0x20 an XSL sheet, 0x80 a table with the same delimiter count on every line, and 0x100 HTA.
// A result of 0 means not text: 0x07 and 0x1f bytes give 0, while NUL does not.
const TextCase kTextCases[] = {
    {"a bell byte", "hello \x07 world", 0},
    {"a byte 0x1f", "x\x1fy", 0},
    {"NUL, TAB and printable bytes", std::string("a\0b\tc", 5), 0x81},  // one line, TAB-separated
    {"NUL and printable bytes", std::string("a\0b c", 5), 0x1},
    {"blanks and an html element", "  \r\n<html><body>x</body></html>", 0x3},
    {"a script element after text", "some text <script>alert(1)</script>", 0x7},
    {"a script element first", "<script>alert(1)</script>", 0x3},
    {"an element name with a namespace prefix", "x <a:b>y</a:b>", 0x9},  // not html, but closed
    {"a longer unknown name", "x <bogus>", 0x1},
    {"an XML declaration", "<?xml version=\"1.0\"?>\n<doc/>", 0x9},
    {"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 0x19},
    {"an XSL style sheet", "<?xml version=\"1.0\"?><xsl:stylesheet version=\"1.0\">", 0x29},
    {"an XHTML document type", kXhtml, 0x4b},
    {"an HTA application", "<HTA:APPLICATION ID=\"x\"/>", 0x101},
    {"catalog closed at the end", "<catalog>\n <item/>\n</catalog>\n\n", 0x9},
    {"catalog closed by another name", "<catalog>\n <item/>\n</other>\n", 0x1},
    {"closing name cut short", "<catalogue><x/></cat>", 0x9},
    {"an empty closing tag", "<catalog></>", 0x1},
    {"two commas a line", "a,b,c\nd,e,f\ng,h,i\n", 0x81},
    {"one line with three commas", "a,b,c\nd,e,f,g\nh,i,j\n", 0x1},
    {"TAB-separated", "a\tb\nc\td\n", 0x81},
    {"semicolons, CR LF", "a;b\r\nc;d\r\n", 0x81},
    {"a comma in quotes", "\"a,b\",c\nd,e\n", 0x81},
    {"a line end in quotes", "\"a\nb\",c\nd,e\n", 0x81},
    {"last line without line end", "a,b\nc,d", 0x81},
    {"last line that differs", "a,b\nc,d,e", 0x1},
    {"prose", "It was a dark and stormy night.\n", 0x1},
};

TEST(CheckTextFile, EdgeTablesInEveryMode) {
  for (const TextCase& c : kTextCases) {
    EXPECT_EQ(CheckText(c.text).bits, c.expect) << c.what << " without mark";
    EXPECT_EQ(CheckText(kBomUtf8 + c.text, 3, 0, 0).bits, c.expect) << c.what << " UTF-8 mark";
    EXPECT_EQ(CheckText(kBomLe + InMode(c.text, 1), 2, 1, 1).bits, c.expect) << c.what << " UTF-16LE mark";
    EXPECT_EQ(CheckText(kBomBe + InMode(c.text, 2), 2, 2, 2).bits, c.expect) << c.what << " UTF-16BE mark";
  }
}

// A last line with no line end still counts, CR LF counts once, and a newline inside quotes does
// not end a line.
TEST(CheckTextFile, CountsLines) {
  EXPECT_EQ(CheckText("a,b,c\nd,e,f\ng,h,i\n").lines, 3);
  EXPECT_EQ(CheckText("a,b\r\nc,d\r\n").lines, 2);
  EXPECT_EQ(CheckText("a,b\nc,d").lines, 2);
  EXPECT_EQ(CheckText("\"x\ny\",z\n").lines, 1);
}

TEST(CheckTextFile, SixteenBitTextWithoutMarkFindsItsTagInTheSniffedMode) {
  const std::string html = "<html><body>x</body></html>";
  // With no mark, read mode 0 but sniffed mode 1 or 2 still finds the tag in 16-bit units, even
  // after 16-bit blanks.
  EXPECT_EQ(CheckText(InMode(html, 1), 0, 0, 1).bits, 0x3);
  EXPECT_EQ(CheckText(InMode(html, 2), 0, 0, 2).bits, 0x3);
  EXPECT_EQ(CheckText(InMode("  " + html, 2), 0, 0, 2).bits, 0x3);
  // Read as 8-bit text alone, the tag is not seen.
  EXPECT_EQ(CheckText(InMode(html, 1), 0, 0, 0).bits, 0x1);
}

TEST(CheckTextFile, Surrogates) {
  const std::string pair("\x3D\xD8\x00\xDE", 4);  // U+1F600 in UTF-16LE
  // A valid pair, whether followed by text or alone, keeps the text bit.
  EXPECT_EQ(CheckText(kBomLe + pair + InMode(" ok", 1), 2, 1, 1).bits, 0x1);
  EXPECT_EQ(CheckText(kBomLe + pair, 2, 1, 1).bits, 0x1);
  // A high surrogate followed by an ordinary unit makes the file not text.
  EXPECT_EQ(CheckText(kBomLe + std::string("\x3D\xD8", 2) + InMode("a", 1), 2, 1, 1).bits, 0);
  EXPECT_EQ(CheckText(kBomLe + std::string("\x3D\xD8", 2), 2, 1, 1).bits, 0);  // cut by the end of the file
  EXPECT_EQ(CheckText(kBomBe + std::string("\xD8\x3D\xDE\x00", 4), 2, 2, 2).bits, 0x1);
}

TEST(CheckTextFile, JudgesTheFirst4096BytesOnly) {
  // The walk covers 4096 bytes. A bell at offset 4096 is outside it, so the file stays text, while
  // at offset 4095 it is inside and the result is 0.
  EXPECT_EQ(CheckText(std::string(4096, 'x') + "\x07").bits, 0x1);
  EXPECT_EQ(CheckText(std::string(4095, 'x') + "\x07").bits, 0);
  // A tag that starts in the walk is matched with the bytes after it.
  EXPECT_EQ(CheckText(std::string(4090, ' ') + "<html>").bits, 0x3);
  // A table whose last line runs past the walk: that line is not judged.
  std::string rows;
  while (rows.size() < 4090) rows += "a,b\n";
  // The loop builds 1023 rows, 4092 bytes, so "c,d,e,f" starts at 4092 and crosses the 4096-byte
  // end of the walk.
  EXPECT_EQ(CheckText(rows + "c,d,e,f").bits, 0x81);
}

TEST(CheckTextFile, TagsAndLinesAtEveryReadSize) {
  const std::string text = "<catalog>\n" + std::string(300, 'x') + "\n</catalog>\n";
  // FaultIo returns at most chunk bytes per read, so each size cuts tags and lines at different
  // points, and the bits must not change.
  for (uint32_t chunk : {1u, 3u, 64u, 4032u}) {
    IoFaults faults;
    faults.chunk = chunk;
    EXPECT_EQ(CheckText(text, 0, 0, 0, faults).bits, 0x9) << chunk;
    EXPECT_EQ(CheckText(kBomLe + InMode(text, 1), 2, 1, 1, faults).bits, 0x9) << chunk;
    EXPECT_EQ(CheckText("a,b\nc,d\ne,f\n", 0, 0, 0, faults).bits, 0x81) << chunk;
  }
}

TEST(CheckTextFile, RootTagOfAnOddSizedSixteenBitFile) {
  // The tail starts on an odd offset: it is read aligned as the head was.
  std::string text = "<catalog>" + std::string(200, 'x') + "</catalog>";
  // The file is 2 + 219 * 2 + 1 = 441 bytes, which is odd.
  EXPECT_EQ(CheckText(kBomLe + InMode(text, 1) + "\n", 2, 1, 1).bits, 0x9);
  EXPECT_EQ(CheckText(kBomBe + InMode(text, 2) + "\n", 2, 2, 2).bits, 0x9);
}

TEST(CheckTextFile, IoFailures) {
  IoFaults seek;
  seek.fail_seek = true;
  // A failed seek, a seek one byte off, a failed read and an over-reported read length each give
  // 0, as the empty file does.
  EXPECT_EQ(CheckText("<html>", 0, 0, 0, seek).bits, 0);
  IoFaults skew;
  skew.seek_skew = 1;
  EXPECT_EQ(CheckText("<html>", 0, 0, 0, skew).bits, 0);
  IoFaults read;
  read.fail_read_at = 2;
  EXPECT_EQ(CheckText("<html>", 0, 0, 0, read).bits, 0);
  IoFaults over;
  over.over_report_at = 0;
  EXPECT_EQ(CheckText("<html>", 0, 0, 0, over).bits, 0);
  EXPECT_EQ(CheckText("").bits, 0);
  // The tail cannot be read: no root bit, but still text.
  IoFaults tail;
  tail.fail_read_at = 4300;
  // The file is 9 + 4480 + 10 = 4499 bytes, so the closing tag lies past the 4096-byte head. With
  // the read fault only 0x1 remains, and without it 0x8 is added.
  EXPECT_EQ(CheckText("<catalog>" + std::string(4480, 'x') + "</catalog>", 0, 0, 0, tail).bits, 0x1);
  EXPECT_EQ(CheckText("<catalog>" + std::string(4480, 'x') + "</catalog>").bits, 0x9);

  MemoryIo memory("<html>");
  VSIOPlugIn no_size = *memory.plugin();
  no_size.cf_GetSize = nullptr;
  no_size.GetSizeEx = nullptr;
  // A copy of the plugin with both size functions removed cannot report a size, and the check
  // gives 0.
  EXPECT_EQ(CheckText(&no_size, 0, 0, 0).bits, 0);
}

// Sizes of 2 GiB and more: cf_GetSize wraps (negative from 2 GiB, small again
// from 4 GiB); the true size decides, and every read stays in its buffer.
TEST(CheckTextFile, SizesPast2GiBGiveTheResultOfTheTrueSize) {
  const std::string xml = "<catalog>\n" + std::string(300, 'x') + "\n</catalog>\n";
  // reported_size replaces the size the plugin reports. For the fourth size, 2^32 + xml.size(),
  // the 32-bit value wraps to exactly the 322 bytes held.
  const int64_t sizes[] = {(int64_t(1) << 31), (int64_t(1) << 31) + 301, (int64_t(1) << 32) + 5,
                           (int64_t(1) << 32) + int64_t(xml.size()), (int64_t(1) << 33) + 7};
  for (int64_t size : sizes) {
    IoFaults faults;
    faults.reported_size = size;
    EXPECT_EQ(CheckText(xml, 0, 0, 0, faults).bits, 0x9) << size;
    EXPECT_EQ(CheckText(kBomLe + InMode(xml, 1), 2, 1, 1, faults).bits, 0x9) << size;
    // A head past 4096 bytes: the file is not read whole, its last line not judged.
    std::string rows;
    while (rows.size() < 4200) rows += "a,b\n";
    EXPECT_EQ(CheckText(rows + "c", 0, 0, 0, faults).bits, 0x81) << size;
  }
  // Without GetSizeEx, a negative 32-bit size counts as large.
  MemoryIo memory(xml);
  IoFaults faults;
  faults.reported_size = (int64_t(1) << 31) + 17;
  FaultIo io(memory.plugin(), faults);
  VSIOPlugIn small_only = *io.plugin();
  small_only.GetSizeEx = nullptr;
  EXPECT_EQ(CheckText(&small_only, 0, 0, 0).bits, 0x9);
}

// Each vector is exactly as long as the text, so a read one past the end is caught.
TEST(MatchTags, NeverReadsPastTheEnd) {
  struct TagCase {
    const char* text;
    int later;
    int32_t expect;
  };
  // A name must end where a known tag ends: "<htmlx" and "<html5" give 0. A DOCTYPE one character
  // short also gives 0, and for "<abbr" the later flag changes 2 into 0.
  const TagCase cases[] = {
      {"<html", 0, 2},          {"<html>", 0, 2},   {"<htmlx", 0, 0},       {"<html5", 0, 0},
      {"<a:b", 0, 0},           {"<a href", 1, 2},  {"<script", 0, 2},      {"<script", 1, 6},
      {"<SVG ", 1, 16},         {"<?xml", 0, 8},    {"<xsl:stylesheet", 1, 32},
      {"<HTA:APPLICATION", 0, 256}, {"<hta:application", 1, 256}, {"<abbr", 0, 2},
      {"<abbr", 1, 0},          {"<", 0, 0},        {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 1, 64},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTM", 1, 0},
  };
  for (const TagCase& c : cases) {
    for (int32_t mode : {0, 1, 2}) {
      const std::string bytes = InMode(c.text, mode);
      std::vector<uint8_t> exact(bytes.begin(), bytes.end());  // ASan sees one byte past
      EXPECT_EQ(match_tags(c.later, exact.data(), exact.data(), exact.data() + exact.size(), mode), c.expect)
          << c.text << " mode " << mode;
    }
  }
}

// --- data-type re-classification ---

struct Dt {
  // Passed by pointer to sapscan_check_dtype and compared as a pair.
  int32_t type, sub;
  bool operator==(const Dt& o) const { return type == o.type && sub == o.sub; }
};
std::ostream& operator<<(std::ostream& os, const Dt& d) { return os << d.type << "," << d.sub; }

// Requires a return of 0 every time, including under I/O faults, so every outcome shows up only in
// the rewritten pair.
Dt CheckDtype(const VSIOPlugIn* io, const char* ext, Dt in) {
  EXPECT_EQ(sapscan_check_dtype(io, ext, &in.type, &in.sub), 0);
  return in;
}

Dt CheckDtype(const std::string& bytes, const char* ext, Dt in, IoFaults faults = {}) {
  MemoryIo memory(bytes);
  FaultIo io(memory.plugin(), faults);
  return CheckDtype(io.plugin(), ext, in);
}

const std::string kSwift = "\x01{1:F01BANKBEBBAXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n:20:X\r\n-}\x03";
const std::string kMt940 = ":20:REF1\r\n:25:DE1234\r\n:28C:1/1\r\n:60F:C230101EUR1,00\r\n:62F:C230131EUR9,00\r\n";
// Contains control bytes such as 0x02, so the text check does not count it as text.
const std::string kBinary = std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x03\x00", 13) + "binary";

struct DtypeCase {
  const char* what;
  std::string text;
  const char* ext;
  Dt in;
  Dt expect;
};

// js and es extensions, in either case, give sub 1 and 2 even for binary content. The start
// signatures in the CAR, P 2 0 and iTut cases give sub 4, 7 and 8 and win even over js. Type 4003
// gains sub 3 only with xap, and type 5 stays only with com. Empty or non-text content gives {-1,
// 11}. Text content is then classed by its check_text_file bits, and a one-line table without csv
// falls back to {28, -1}.
const DtypeCase kDtypeCases[] = {
    {"js named text", "x = 1;", "js", {28, -1}, {-1, 1}},
    {"js named html", "<html>", "js", {28, 1}, {-1, 1}},
    {"JS in upper case", "x = 1;", "JS", {18, -1}, {-1, 1}},
    {"es", "x = 1;", "es", {18, -1}, {-1, 2}},
    {"CAR 2.00", "CAR 2.00 archive", "txt", {117, -1}, {-1, 4}},
    {"CAR NUL 2.01", std::string("CAR\0" "2.01", 8), nullptr, {18, -1}, {-1, 4}},
    {"P 2 0", std::string("P\x02\x00rest", 7), "js", {18, -1}, {-1, 7}},
    {"iTut", "iTut....", nullptr, {117, -1}, {-1, 8}},
    {"zip keeps its subtype", "PK\x03\x04", "zip", {4003, -1}, {4003, -1}},
    {"xap", "PK\x03\x04", "xap", {4003, -1}, {4003, 3}},
    {"com stays", kBinary, "com", {5, -1}, {5, -1}},
    {"COM stays", kBinary, "COM", {5, -1}, {5, -1}},
    {"other com-typed file", kBinary, "exe", {5, -1}, {-1, 11}},
    {"com-typed file without extension", kBinary, nullptr, {5, -1}, {-1, 11}},
    {"html", "<html><body>x</body></html>", nullptr, {18, -1}, {28, 1}},
    {"xhtml", kXhtml, nullptr, {28, 1}, {-1, 15}},
    {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr, {117, -1}, {-1, 12}},
    {"xml", "<?xml version=\"1.0\"?><doc/>", nullptr, {-2, 0}, {-1, 10}},
    {"xsl", "<?xml version=\"1.0\"?><xsl:stylesheet>", nullptr, {18, -1}, {-1, 13}},
    {"hta", "<HTA:APPLICATION ID=\"x\"/>", nullptr, {18, -1}, {-1, 17}},
    {"csv", "a,b,c\n1,2,3\n4,5,6\n", nullptr, {18, -1}, {-1, 16}},
    {"one line named csv", "a,b,c\n", "csv", {18, -1}, {-1, 16}},
    {"one line", "a,b,c\n", nullptr, {18, -1}, {28, -1}},
    {"text", "Dear reader.\n", nullptr, {18, -1}, {28, -1}},
    {"text typed html stays", "Dear reader.\n", nullptr, {28, 1}, {28, 1}},
    {"binary typed text", kBinary, nullptr, {18, -1}, {-1, 11}},
    {"binary named js", kBinary, "js", {18, -1}, {-1, 1}},
    {"binary typed csv", kBinary, nullptr, {-1, 16}, {-1, 11}},
    {"binary typed csv named js", kBinary, "js", {-1, 16}, {-1, 1}},
    {"binary typed csv named es", kBinary, "es", {-1, 16}, {-1, 2}},
    {"binary typed csv named ES", kBinary, "ES", {-1, 16}, {-1, 2}},
    {"binary typed unknown stays", kBinary, nullptr, {117, -1}, {117, -1}},
    {"javascript", "var a = 1;\nfunction f(x) {\n  return x;\n}\n", nullptr, {18, -1}, {-1, 1}},
    {"vbscript", "Dim a\nSub Foo()\nEnd Sub\n", nullptr, {117, -1}, {-1, 14}},
    {"batch", "@echo off\r\nset x=1\r\n", nullptr, {18, -1}, {-1, 18}},
    {"swift named txt", kSwift, "txt", {117, -1}, {28, -1}},
    {"swift otherwise", kSwift, "dat", {117, -1}, {117, -1}},
    {"mt940 with an end-of-file byte", kMt940 + "\x1a", "txt", {5, -1}, {28, -1}},
    {"alf", "Dear reader.\n", "alf", {18, -1}, {-1, 5}},
    {"otf", "Dear reader.\n", "otf", {18, -1}, {-1, 6}},
    {"sap", "Dear reader.\n", "sap", {18, -1}, {-1, 9}},
    {"SAPC", "Dear reader.\n", "SAPC", {18, -1}, {-1, 9}},
    {"html named alf stays", "<html>", "alf", {18, -1}, {28, 1}},
    {"other types are left alone", "<html>", nullptr, {6015, -1}, {6015, -1}},
    {"empty text file", "", nullptr, {18, -1}, {-1, 11}},
    {"empty extension", "<html>", "", {18, -1}, {28, 1}},
    {"utf-16le html with mark", kBomLe + InMode("<html><body>x</body></html>", 1), nullptr, {18, -1}, {28, 1}},
    {"utf-16be html with mark", kBomBe + InMode("<html><body>x</body></html>", 2), nullptr, {18, -1}, {28, 1}},
    {"utf-16le html without mark", InMode("<html><body>x</body></html>", 1), nullptr, {18, -1}, {28, 1}},
    {"utf-8 mark", kBomUtf8 + "<svg/>", nullptr, {18, -1}, {-1, 12}},
    {"utf-16le javascript", kBomLe + InMode("var a;\nfunction f() {\n}\n", 1), nullptr, {18, -1}, {-1, 1}},
};

TEST(CheckDtype, EdgeTable) {
  for (const DtypeCase& c : kDtypeCases) EXPECT_EQ(CheckDtype(c.text, c.ext, c.in), c.expect) << c.what;
}

TEST(CheckDtype, ScriptNamesAreNotScanned) {
  MemoryIo memory("<html>x</html>");
  FaultIo io(memory.plugin(), {});
  EXPECT_EQ(CheckDtype(io.plugin(), "js", {28, -1}), (Dt{-1, 1}));
  // The js result costs one seek and no read beyond the file's 14 bytes.
  EXPECT_EQ(io.counts().highest, 14u);  // the 128-byte head only
  EXPECT_EQ(io.counts().seeks, 1u);
}

// Only "JS" gives sub 1. A 4096-byte name, UTF-8 letters, a 0xFF byte, an empty name and null all
// fall back to the text result.
TEST(CheckDtype, ExtensionsOfAnyShape) {
  const std::string long_ext(4096, 'j');
  const char* exts[] = {nullptr, "", "JS", long_ext.c_str(), "\xc3\xa9t\xc3\xa9", "j\xffs"};
  for (const char* ext : exts) {
    const Dt got = CheckDtype("x = 1;", ext, {18, -1});
    if (ext && strcmp(ext, "JS") == 0)
      EXPECT_EQ(got, (Dt{-1, 1}));
    else
      EXPECT_EQ(got, (Dt{28, -1})) << (ext ? ext : "(null)");
  }
}

TEST(CheckDtype, IoFailuresKeepTheExtensionRules) {
  IoFaults seek;
  seek.fail_seek = true;
  // Under seek or read faults the extension-only rules still apply (js gives sub 1, xap gives 4003
  // sub 3), while the content rules leave the pair unchanged. A null plugin behaves the same way.
  EXPECT_EQ(CheckDtype("<html>", "js", {18, -1}, seek), (Dt{-1, 1}));
  EXPECT_EQ(CheckDtype("<html>", nullptr, {18, -1}, seek), (Dt{18, -1}));
  IoFaults read;
  read.fail_read_at = 0;
  EXPECT_EQ(CheckDtype("<html>", "xap", {4003, -1}, read), (Dt{4003, 3}));
  EXPECT_EQ(CheckDtype("<html>", nullptr, {18, -1}, read), (Dt{18, -1}));
  Dt dt{18, -1};
  EXPECT_EQ(sapscan_check_dtype(nullptr, "js", &dt.type, &dt.sub), 0);
  EXPECT_EQ(dt, (Dt{-1, 1}));
}

TEST(CheckDtype, SameAnswersAtEveryReadSize) {
  for (const DtypeCase& c : kDtypeCases) {
    for (uint32_t size : {1u, 3u, 64u}) {
      IoFaults faults;
      faults.chunk = size;
      EXPECT_EQ(CheckDtype(c.text, c.ext, c.in, faults), c.expect) << c.what << " chunk " << size;
      // unit is built from the size and is still alive during the second call, which runs without
      // chunked reads.
      ReadUnit unit{int32_t(size)};
      EXPECT_EQ(CheckDtype(c.text, c.ext, c.in), c.expect) << c.what << " read unit " << size;
    }
  }
}

TEST(CheckDtype, SizesPast2GiB) {
  const std::string xml = "<catalog>\n" + std::string(300, 'x') + "\n</catalog>\n";
  for (int64_t size : {(int64_t(1) << 31) + 3, (int64_t(1) << 32) + 9}) {
    IoFaults faults;
    faults.reported_size = size;
    // Both sizes give the same {-1, 10} as the "xml" table case.
    EXPECT_EQ(CheckDtype(xml, nullptr, {18, -1}, faults), (Dt{-1, 10})) << size;
  }
}

TEST(CheckDtype, TracesItsSteps) {
  // The checks below match exact trace strings captured for log mask 1 << 5, so changing any of
  // these formats changes this test.
  LogCapture log(1u << 5);
  EXPECT_EQ(CheckDtype(kBomLe + InMode("<html>x</html>", 1), nullptr, {18, -1}), (Dt{28, 1}));
  EXPECT_TRUE(log.Contains("bt_gstrs_match(bt_gstrs_file_type_tags,1,30) = 0,5@0"));
  EXPECT_TRUE(log.Contains("[SCAN] re-classify(1,1) doing: vsd_type(18.-1)"));
  EXPECT_TRUE(log.Contains("check_text_file(1,1) doing: ..."));
  EXPECT_TRUE(log.Contains("[SCAN] re-classify(1) done: vsd_type(28.1) matched =3"));
  EXPECT_TRUE(log.Contains("check_dtype() done: dt_type(28,1)"));

  // Without a mark: read in mode 0, the guess goes to the text check only.
  EXPECT_EQ(CheckDtype(InMode("var a;\nfunction f() {\n}\n", 1), nullptr, {18, -1}), (Dt{28, -1}));
  EXPECT_TRUE(log.Contains("[SCAN] re-classify(0,1) doing: vsd_type(18.-1)"));
  EXPECT_TRUE(log.Contains("check_text_file(0,1) doing: ..."));
  EXPECT_TRUE(log.Contains("[SCAN] re-classify text file (encoding=0) doing: vsd_type(28.-1)"));
  EXPECT_TRUE(log.Contains("[SCAN] re-classify text file done: vsd_type(28.-1)"));
}

}  // namespace
