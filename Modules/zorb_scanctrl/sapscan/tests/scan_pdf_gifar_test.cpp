// PDF JavaScript actions and GIFAR signatures, each case at every read size.
#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_scanners.h"
#include "scan_test_support.h"

namespace {

// Pdf and Gifar fit the two scanner entries to the ScanEntry signature so the read-size helper can
// drive them. Only max_len and mode vary, and each passes a fixed file name.
int32_t Pdf(const VSIOPlugIn* io, uint32_t max_len, int32_t mode) { return sapscan_scan_pdf(io, "t.pdf", max_len, mode); }
int32_t Gifar(const VSIOPlugIn* io, uint32_t max_len, int32_t mode) {
  return sapscan_scan_gifar(io, "t.gif", max_len, mode);
}

// One input and the verdict it must give at every read size. mode is passed to the entry as its
// last argument; it defaults to 0, and UTF-16 cases pair InMode text with the same mode.
struct Case {
  const char* what;
  Bytes text;
  int32_t expect;
  int32_t mode = 0;
};

// Runs the entry with max_len 0 and c.mode at each size in kReadSizes, once as a read unit and
// once as short reads. A keyword split across reads must therefore give the same verdict as one
// read, and run.how names the setting that failed.
void ExpectAtEveryReadSize(const Case& c, ScanEntry entry) {
  for (const ScanRun& run : ScanAtEveryReadSize(c.text, entry, 0, c.mode))
    EXPECT_EQ(run.verdict, c.expect) << c.what << " at " << run.how;
}

// Verdict 1 needs the exact name /JS, with J or S optionally written as #4a/#4A or #53, followed
// by a string, hex string, indirect reference or /SCRIPT. A longer or lower-case name, another
// name, a dictionary, or input that stops first gives 0. The two UTF-16 cases expect 0 even though
// the text is written in the mode passed.
TEST(ScanPdf, JavaScriptNamesAndValues) {
  const Bytes head = "%PDF-1.4\n1 0 obj\n<< /Type /Action /S /JavaScript ";
  const Case cases[] = {
      {"literal string", head + "/JS (app.alert(1)) >>", 1},
      {"indirect reference", head + "/JS 12 0 R >>", 1},
      {"hex string", head + "/JS <6170702e616c657274283129> >>", 1},
      {"upper-case hex string", head + "/JS <A0> >>", 1},
      {"string right after the name", head + "/JS(x)>>", 1},
      {"hex string right after the name", head + "/JS<61>>>", 1},
      {"white space of every kind", head + "/JS \t\r\n\f\v (x)", 1},
      {"/SCRIPT value", head + "/JS /SCRIPT", 1},
      {"escaped J", head + "/#4aS (x)", 1},
      {"escaped J upper-case", head + "/#4AS (x)", 1},
      {"escaped S", head + "/J#53 (x)", 1},
      {"both escaped", head + "/#4a#53 (x)", 1},
      {"both escaped upper-case", head + "/#4A#53 12 0 R", 1},
      {"lower-case name", head + "/js (x)", 0},
      {"escape with lower-case S", head + "/#4as (x)", 0},
      {"longer name", head + "/JSX (x)", 0},
      {"name followed by a letter", head + "/JSfoo (x)", 0},
      {"name followed by a name", head + "/JS/Foo", 0},
      {"other value", head + "/JS /Foo (x)", 0},
      {"cut /SCRIPT", head + "/JS /SCR", 0},
      {"name at the end", head + "/JS", 0},
      {"name and blanks at the end", head + "/JS   ", 0},
      {"dictionary value", head + "/JS << /A 1 >>", 0},
      {"lone < at the end", head + "/JS <", 0},
      {"no action", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n%%EOF\n", 0},
      {"empty file", "", 0},
      // A dictionary after /JS (here in a comment) does not hide a later action.
      {"decoy before an action", "%PDF-1.4\n% /JS << decoy\n" + head + "/JS (app.alert(1)) >>", 1},
      {"dictionary then another name", head + "/JS <</JS (x)", 1},
      {"non-script value then an action", head + "/JS /Foo /JS 3 0 R", 1},
      {"UTF-16LE text", InMode("/JS (x)", 1), 0, 1},
      {"UTF-16BE text", InMode("/JS (x)", 2), 0, 2},
  };
  for (const Case& c : cases) ExpectAtEveryReadSize(c, Pdf);
}

// Feeds "/JS <<x" straight into a fresh context and runs one scan_buf with scan_pdf_data. The "<<"
// must send the state back to 0, all seven bytes must be consumed (data reaches end), and
// SCAN_CTX_STUCK must stay clear.
TEST(ScanPdf, DictionaryLeavesTheValueStateWithoutGettingStuck) {
  struct TreeFree {
    void operator()(scan_ctx* c) const { scan_free_ctx(c); }
  };
  // TreeFree lets unique_ptr release the context through scan_free_ctx when the test ends.
  std::unique_ptr<scan_ctx, TreeFree> ctx(scan_new_ctx(nullptr, 4096, 0));
  const Bytes text = "/JS <<x";
  // The bytes are copied in at end, and end and total are advanced by hand, so scan_buf sees the 7
  // bytes as if a read had delivered them.
  memcpy(ctx->end, text.data(), text.size());
  ctx->end += text.size();
  ctx->total = text.size();
  EXPECT_EQ(scan_buf(ctx.get(), scan_pdf_data, 0), 0);
  EXPECT_EQ(ctx->state, 0u);
  EXPECT_FALSE(ctx->flags & SCAN_CTX_STUCK);
  EXPECT_EQ(ctx->data, ctx->end);
}

// Captures the trace level 1u << 5. In the 10-byte "ab /JS (x)" the '/' stands at offset 3, which
// the "@3/10" suffixes report as position over total.
TEST(ScanPdf, TracesItsSteps) {
  LogCapture log(1u << 5);
  sapscan_test::MemoryIo io("ab /JS (x)");
  EXPECT_EQ(sapscan_scan_pdf(io.plugin(), "t.pdf", 0, 0), 1);
  EXPECT_TRUE(log.Contains("[0:0]:bt_char_find('/',0) = found @3/10"));
  EXPECT_TRUE(log.Contains("[0:0]:bt_str_match(bt_gstrs_pdf_js[0]) = 0,7@3/10"));
  EXPECT_TRUE(log.Contains("[0:0]:bt_get_char(0) = 28 @7/10"));
  EXPECT_TRUE(log.Contains(":scan_pdf_js_data"));  // each state traces under its own name
}

// gif is a 13-byte GIF header plus "PPKK", so stray P and K bytes come before the signature.
// "PK\x03\x04" anywhere gives 1, even right after an extra P. A signature cut at the end, another
// PK record, or the signature written in UTF-16 with mode 1 gives 0.
TEST(ScanGifar, ZipSignatureInsideAGif) {
  const Bytes gif = Bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + "PPKK";
  const Case cases[] = {
      {"signature after the image", gif + Bytes("PK\x03\x04rest", 8), 1},
      {"signature right after a P", gif + Bytes("PPK\x03\x04", 5), 1},
      {"signature at the very start", Bytes("PK\x03\x04", 4), 1},
      {"first two bytes at the end", gif + "PK", 0},
      {"first three bytes at the end", gif + Bytes("PK\x03", 3), 0},
      {"other PK record", gif + Bytes("PK\x01\x02", 4), 0},
      {"plain GIF", gif, 0},
      {"UTF-16 mode finds nothing", Bytes("P\0K\0\x03\0\x04\0", 8), 0, 1},
  };
  for (const Case& c : cases) ExpectAtEveryReadSize(c, Gifar);
}

// The signature sits at offsets 1024 to 1027 after 1024 'x' bytes. With max_len 1024 no run may
// read past offset 1024, and none finds it. With 1028 the whole signature lies inside the limit,
// and every run reports 1.
TEST(ScanGifar, LimitedScanReadsNoFurther) {
  const Bytes text = Bytes(1024, 'x') + Bytes("PK\x03\x04", 4);
  for (const ScanRun& run : ScanAtEveryReadSize(text, Gifar, 1024)) {
    EXPECT_EQ(run.verdict, 0) << run.how;
    EXPECT_LE(run.counts.highest, 1024u) << run.how;
  }
  for (const ScanRun& run : ScanAtEveryReadSize(text, Gifar, 1028)) EXPECT_EQ(run.verdict, 1) << run.how;
}

}  // namespace
