// The markup machine and its forked streams through sapscan_scan_text and
// sapscan_scan_bin: tables of pages and their verdicts in unit modes 0, 1
// and 2 at read sizes 1, 7, 64 and 4032 (as read unit and as short reads).
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "bt_test_util.h"
#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "sapscan_html.h"
#include "scan_test_support.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

const std::vector<uint32_t> kHtmlReadSizes = {1, 7, 64, 4032};

using Entry = int32_t (*)(const VSIOPlugIn*, const char*, uint32_t, int32_t);

// The verdict, or a description of the read sizes that disagree with `want`.
std::string VerdictsDiffering(const Bytes& page, int32_t mode, int32_t want, Entry entry = sapscan_scan_text) {
  std::string bad;
  for (uint32_t size : kHtmlReadSizes) {
    for (bool chunked : {false, true}) {
      sapscan_test::MemoryIo memory(page);
      sapscan_test::IoFaults faults;
      if (chunked) faults.chunk = size;
      sapscan_test::FaultIo io(memory.plugin(), faults);
      ReadUnit unit(chunked ? 2147483647 : int32_t(size));
      const int32_t got = entry(io.plugin(), "page.html", 0, mode);
      if (got != want)
        bad += (chunked ? " chunk " : " read unit ") + std::to_string(size) + " gave " + std::to_string(got) + ";";
    }
  }
  return bad;
}

struct PageRow {
  const char* why;
  Bytes page;  // ASCII, written in each unit mode
  int32_t verdict;
};

const std::string k8K(8192, 'a');

const PageRow kPages[] = {
    // Elements and event handlers.
    {"script element", "<p>x</p><script>alert(1)</script>", 1},
    {"script in capitals with a slash", "<SCRIPT/src=x.js>", 1},
    {"applet", "<applet code=x>", 2},
    {"object", "<object data=x>", 3},
    {"embed", "<embed src=x>", 4},
    {"script followed by a letter is another tag", "<scriptx>x</scriptx><scripts>", 0},
    {"a blank after the '<' is text", "a < script>", 0},
    {"closing script tag alone", "</script>", 0},
    {"event handler", "<img src=x onerror=alert(1)>", 10},
    {"event handler in capitals, no value", "<body ONLOAD>", 10},
    {"event name with a letter appended", "<img onerrorx=1>", 0},
    {"event name inside another name", "<img data-onerror=1 xonload=2>", 0},
    {"tag cut by the end of the page", "<img onerror", 0},
    // Values.
    {"javascript: URI", "<a href=\"javascript:alert(1)\">x</a>", 21},
    {"javascript: URI after blanks and a reference", "<a href=' &#x09;JavaScript:x'>", 21},
    {"vbscript: URI unquoted", "<a href=vbscript:x>", 22},
    {"script scheme in a plain attribute", "<a title=\"javascript:x\">", 0},
    {"URI value of a tag never closed", "<a href=javascript:x", 21},
    {"cut scheme of a value never closed", "<a href=\"javas", 0},
    {"CSS expression in a style attribute", "<div style=\"width:EXPRESSION(alert(1))\">", 42},
    {"CSS expression in a style element", "<style>a{b:expression(1)}</style>", 42},
    {"url( target in a style element", "<style>a{background:url(javascript:x)}</style>", 21},
    {"style element after an old style's comment", "<style><!-- a{background:url(javascript:x)} --></style>", 21},
    {"data: URI with script", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">", 1},
    {"srcdoc of an iframe", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", 1},
    {"srcdoc outside an iframe is text", "<div srcdoc=\"&lt;script&gt;\"></div>", 0},
    {"meta refresh to javascript", "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">", 21},
    {"XSL element named script", "<xsl:element name=\"script\">x</xsl:element>", 1},
    {"XSL attribute named onclick", "<xsl:attribute name=\"onclick\">x</xsl:attribute>", 10},
    // Raw text.
    {"script inside textarea", "<textarea><script></textarea>", 0},
    {"script inside title, then after it", "<title><script></title><script>", 1},
    {"script inside noscript content", "<noscript><script>x</script></noscript>", 0},
    {"event handler inside noscript content", "<noscript><img src=x onerror=alert(1)></noscript>", 10},
    {"embed inside iframe content", "<iframe><embed src=x></iframe>", 0},
    // Comments.
    {"script inside a comment", "<!-- <script> -->", 0},
    {"script after a comment", "<!-- x --><script>", 1},
    {"empty comment", "<!----><script>", 1},
    {"shortest comment", "<!--><script>", 1},
    {"comment never closed, with a tag end inside", "<!-- a > <script>", 1},
    {"comment closed later", "<!-- a > <script> -->", 0},
    {"comment closed by --!>", "<!-- a --!> <script>", 1},
    {"downlevel-hidden conditional comment", "<!--[if IE]><script>x</script><![endif]-->", 1},
    {"downlevel-revealed conditional comment", "<![if !IE]><script><![endif]>", 1},
    {"end of a conditional comment", "<![endif]--><script>", 1},
    {"doctype and processing instruction", "<!DOCTYPE html><?xml version=\"1.0\"?><p>", 0},
    {"bogus comment ends at '>'", "<!x <script> ><script>", 1},
    {"long comment", "<!--" + k8K + "--><script>", 1},
    {"long attribute name", "<a " + k8K + "><script>", 1},
    {"long attribute value", "<a title=\"" + k8K + "\"><script>", 1},
    // NUL characters.
    {"NUL inside a tag name", Bytes("<scr\0ipt>", 9), 1},
    {"NUL inside an event name", Bytes("<img src=x on\0error=alert(1)>", 29), 10},
    {"NUL inside a script scheme", Bytes("<a href=\"java\0script:x\">", 24), 21},
    {"NUL in a tag, twenty conditional comments, a comment",
     Bytes("<a\0>", 4) + [] {
       std::string s;
       for (int i = 0; i < 20; ++i) s += "<!--[if IE]>x<![endif]-->";
       return s;
     }() + "<!-- <script> -->",
     0},
    {"the same with a script after it",
     Bytes("<a\0>", 4) + [] {
       std::string s;
       for (int i = 0; i < 20; ++i) s += "<!--[if IE]>x<![endif]-->";
       return s;
     }() + "<!-- <script> --><script>",
     1},
    {"NUL in a tag inside a data: URI, then script", "<a href=\"data:text/html,<b%00r><script>\">", 1},
    // Quotes and server script.
    {"quote never closed", "<a title=\"x><script>", 1},
    {"quote closed", "<a title=\"<script>\">", 0},
    {"closed ASP block", "<p><% Response.Write(1) %></p>", 5},
    {"PHP tag", "<p><?php echo 1; ?></p>", 6},
    // UTF-7 documents.
    {"UTF-7 charset and encoded script", "<meta charset=\"utf-7\">+ADw-script+AD4-alert(1)", 1},
    {"UTF-7 text without the charset", "<meta charset=\"utf-8\">+ADw-script+AD4-alert(1)", 0},
};

TEST(HtmlScan, PagesInEveryUnitModeAndReadSize) {
  for (const PageRow& row : kPages) {
    for (int32_t mode = 0; mode < 3; ++mode) {
      const Bytes page = InMode(row.page, uint32_t(mode));
      EXPECT_EQ(VerdictsDiffering(page, mode, row.verdict), "") << row.why << " mode " << mode;
    }
  }
}

TEST(HtmlScan, BinaryEntryReadsTheSameWay) {
  for (const PageRow& row : kPages)
    EXPECT_EQ(VerdictsDiffering(row.page, 0, row.verdict, sapscan_scan_bin), "") << row.why;
}

int32_t ScanWhole(const Bytes& page) {
  sapscan_test::MemoryIo memory(page);
  return sapscan_scan_text(memory.plugin(), "page.html", 0, 0);
}

TEST(HtmlScan, StreamsAreForkedDestroyedAndRefusedAsTraced) {
  {
    LogCapture log(1u << 5);
    EXPECT_EQ(ScanWhole("<!DOCTYPE html><!-- c --><p>"), 0);
    EXPECT_EQ(log.Matching("Forked server script stream - ctx(2,1)").size(), 1u);
    EXPECT_EQ(log.Matching("Forked IE mode stream - ctx(3,1)").size(), 1u);
    EXPECT_TRUE(log.Contains("Forked open ml comment stream - ctx(6,1)"));
    EXPECT_TRUE(log.Contains("Destroy ctx(6,1) = 0")) << "a closed comment ends its stream";
  }
  {
    // Verdicts inside a comment or a quote that never close count at the end.
    LogCapture log(1u << 5);
    EXPECT_EQ(ScanWhole("<!-- a > <embed src=x>"), 4);
    EXPECT_TRUE(log.Contains("scan_eval_ctx(): matched[0]=4 of ctx(0,0)"));
    EXPECT_EQ(ScanWhole("<a title=\"x><object data=y>"), 3);
    EXPECT_TRUE(log.Contains("scan_eval_ctx(): matched[1]=3 of ctx(0,0)"));
  }
  {
    // A conditional-comment stream that stands where its parent stands after
    // `<![endif]-->` has rejoined the parent's reading and ends: twenty
    // comments never come near the tree's 64 contexts.
    LogCapture log((1u << 3) | (1u << 5));
    std::string page("<a\0>", 4);
    for (int i = 0; i < 20; ++i) page += "<!--[if IE]>x<![endif]-->";
    EXPECT_EQ(ScanWhole(page + "<!-- <script> -->"), 0);
    EXPECT_EQ(log.Matching("reads as its parent from here").size(), 20u);
    EXPECT_FALSE(log.Contains("refused"));
  }
  {
    // Seventy comments that never close keep seventy readings open: the tree's
    // 64 contexts run out, the readings go on without the stream, and the
    // scan that found nothing is not clean but "content left unread".
    LogCapture log(1u << 3);
    std::string page("<a\0>", 4);
    for (int i = 0; i < 70; ++i) page += "<!--[if IE]>x";
    EXPECT_EQ(ScanWhole(page + "<!-- <script> -->"), SCAN_VERDICT_UNREAD);
    EXPECT_TRUE(log.Contains("Fork of cond hidden stream refused, read on without it"));
    EXPECT_TRUE(log.Contains("scan_file(): contexts refused, content left unread = 9"));
    EXPECT_FALSE(log.Contains("get stuck"));
  }
  {
    // Inside data: content no stream can be forked: a NUL in a tag is read
    // as if the NUL-tolerant stream existed.
    LogCapture log(1u << 3);
    EXPECT_EQ(ScanWhole("<a href=\"data:text/html,<b%00r><script>\">"), 1);
    EXPECT_TRUE(log.Contains("Fork of IE mode stream refused, read on without it"));
  }
}

TEST(HtmlScan, SixteenBitLessThanOnlyAtAUnitBoundaryWithAZeroByte) {
  // "<script>" in UTF-16LE whose '<' unit carries a non-zero other byte.
  Bytes page = InMode("x<script>", 1);
  page[3] = '\x01';
  EXPECT_EQ(VerdictsDiffering(page, 1, 0), "");
  // The same bytes one byte off: the '<' byte is the second half of a unit.
  EXPECT_EQ(VerdictsDiffering(Bytes("x") + InMode("<script>", 1), 1, 0), "");
  EXPECT_EQ(VerdictsDiffering(InMode("x<script>", 1), 1, 1), "");
  EXPECT_EQ(VerdictsDiffering(InMode("x<script>", 2), 2, 1), "");
}

TEST(HtmlScan, MaxLengthBoundsTheRead) {
  const Bytes page = std::string(2000, ' ') + "<script>";
  sapscan_test::MemoryIo memory(page);
  EXPECT_EQ(sapscan_scan_bin(memory.plugin(), "x", 1024, 0), 0);
  sapscan_test::MemoryIo again(page);
  EXPECT_EQ(sapscan_scan_bin(again.plugin(), "x", 0, 0), 1);
}

// A file made on the fly: head, then `body` repeated up to body_size bytes,
// then tail. It records the largest heap in use seen at any read.
class GeneratedIo : public sapscan_test::TestIo {
 public:
  GeneratedIo(std::string head, std::string body, uint64_t body_size, std::string tail)
      : head_(std::move(head)), body_(std::move(body)), body_size_(body_size), tail_(std::move(tail)) {}
  // The peak heap use during reads, less the page parts this reader holds.
  size_t peak_heap() const { return peak_ - head_.capacity() - tail_.capacity(); }

 protected:
  uint64_t TotalSize() const { return head_.size() + body_size_ + tail_.size(); }
  int32_t Size(uint64_t* size) override {
    *size = TotalSize();
    return 0;
  }
  int32_t Seek(int64_t offset, int, int64_t* position) override {
    position_ = uint64_t(offset);
    *position = offset;
    return 0;
  }
  int32_t Read(char* buf, uint32_t length, uint32_t* got) override {
    // Heap and mapped blocks both: earlier tests that free large blocks move
    // the allocator's threshold between the two.
    const struct mallinfo2 info = mallinfo2();
    const size_t in_use = info.uordblks + info.hblkhd;
    if (in_use > peak_) peak_ = in_use;
    uint32_t n = 0;
    for (; n < length && position_ < TotalSize(); ++n, ++position_) buf[n] = At(position_);
    *got = n;
    return 0;
  }
  int32_t Write(const char*, uint32_t, uint32_t*) override { return -1; }
  int32_t SetSize(int64_t) override { return -1; }

 private:
  char At(uint64_t at) const {
    if (at < head_.size()) return head_[at];
    at -= head_.size();
    if (at < body_size_) return body_[at % body_.size()];
    return tail_[at - body_size_];
  }
  std::string head_, body_;
  uint64_t body_size_;
  std::string tail_;
  uint64_t position_ = 0;
  size_t peak_ = 0;
};

std::string NestedDataUris(int depth) {
  std::string inner = "<script>";
  for (int i = 0; i < depth; ++i) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t at = 0; at < inner.size(); at += 3) {
      const uint32_t chunk = uint32_t(uint8_t(inner[at])) << 16 |
                             (at + 1 < inner.size() ? uint32_t(uint8_t(inner[at + 1])) << 8 : 0) |
                             (at + 2 < inner.size() ? uint32_t(uint8_t(inner[at + 2])) : 0);
      b64 += kAlphabet[chunk >> 18 & 63];
      b64 += kAlphabet[chunk >> 12 & 63];
      b64 += at + 1 < inner.size() ? kAlphabet[chunk >> 6 & 63] : '=';
      b64 += at + 2 < inner.size() ? kAlphabet[chunk & 63] : '=';
    }
    inner = "<a href=\"data:text/html;base64," + b64 + "\">x</a>";
  }
  return inner;
}

// Every kind of active content, behind N conditional comments of each form:
// never a clean verdict. Closed comments leave the exact verdict; comments
// that never close may spend the tree's contexts, and then the scan answers
// "content left unread".
TEST(HtmlScan, ActiveContentAfterConditionalCommentsIsFound) {
  const struct {
    const char* what;
    Bytes page;
    int32_t verdict;
  } kinds[] = {
      {"script element", "<script>alert(1)</script>", 1},
      {"object element", "<object data=x></object>", 3},
      {"event handler", "<img src=x onerror=alert(1)>", 10},
      {"javascript: link", "<a href=\"javascript:alert(1)\">x</a>", 21},
      {"vbscript: link", "<a href=\"vbscript:msgbox(1)\">x</a>", 22},
      {"data: URI", "<a href=\"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E\">x</a>", 1},
      {"srcdoc frame", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", 1},
      {"CSS expression(", "<p style=\"width:expression(alert(1))\">x</p>", 42},
      {"CSS url(", "<p style=\"background:url(javascript:alert(1))\">x</p>", 21},
      {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", 21},
      {"UTF-7 document", "<meta charset=\"utf-7\">+ADw-script+AD4-alert(1)+ADw-/script+AD4-", 1},
      {"ASP block", "<% Response.Write(1) %>", 5},
      {"PHP tag", "<?php echo 1; ?>", 6},
  };
  const struct {
    const char* what;
    Bytes head, comment;
    bool closed;
  } forms[] = {
      {"hidden", "<html><body>", "<!--[if IE]><p>x</p><![endif]-->\n", true},
      {"revealed", "<html><body>", "<![if !IE]><p>x</p><![endif]>\n", true},
      {"hidden after a NUL in a tag", Bytes("<a\0>", 4), "<!--[if lt IE 9]><b>x</b><![endif]-->", true},
      {"hidden, never closed", "<html><body>", "<!--[if IE]><p>x</p>\n", false},
  };
  for (const auto& form : forms) {
    for (int n : {0, 5, 6, 20, 64}) {
      Bytes comments;
      for (int i = 0; i < n; ++i) comments += form.comment;
      for (const auto& kind : kinds) {
        const Bytes page = form.head + comments + kind.page + "\n</body></html>\n";
        for (int32_t mode = 0; mode < 3; ++mode) {
          sapscan_test::MemoryIo memory(InMode(page, uint32_t(mode)));
          const int32_t got = sapscan_scan_text(memory.plugin(), "page.html", 0, mode);
          if (form.closed) {
            EXPECT_EQ(got, kind.verdict) << kind.what << " after " << n << " " << form.what << " mode " << mode;
          } else {
            EXPECT_NE(got, 0) << kind.what << " after " << n << " " << form.what << " mode " << mode;
          }
        }
      }
    }
  }
}

TEST(HtmlScan, NestedDataUrisAreNeverClean) {
  // Each level of nesting holds two contexts while it is read; past about 31
  // levels the tree has none left for the next, which is then not read.
  for (int depth : {1, 30, 31, 32, 40}) {  // each level is a third longer
    const int32_t got = ScanWhole(NestedDataUris(depth));
    EXPECT_NE(got, 0) << depth << " deep";
    if (depth <= 30) {
      EXPECT_EQ(got, 1) << depth << " deep";
    }
  }
}

TEST(HtmlScan, HostilePagesStayWithinAMegabyteOfAPlainPage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  // Refused forks are logged one by one; the flood is not what is measured.
  const uint32_t saved_mask = zorb_log_mask;
  zorb_log_mask = 0;
  auto peak = [](GeneratedIo& io) {
    sapscan_scan_text(io.plugin(), "page.html", 0, 0);
    return io.peak_heap();
  };
  GeneratedIo plain("<html><body>", "<p class=x>Some text &amp; a <a href=\"/x\">link</a>.</p>\n", 1 << 20,
                    "</body></html>");
  const size_t base = peak(plain);
  const size_t kMegabyte = 1 << 20;
  struct Hostile {
    const char* why;
    std::function<GeneratedIo*()> make;
  } cases[] = {
      {"unclosed comments", [] { return new GeneratedIo("", "<!-- ", 100000 * 5, ""); }},
      {"unclosed quotes", [] { return new GeneratedIo("", "<a b=\"", 100000 * 6, ""); }},
      {"unclosed conditional comments", [] { return new GeneratedIo("", "<!--[if", 100000 * 7, ""); }},
      {"NUL then conditional comments", [] { return new GeneratedIo(Bytes("<a\0>", 4), "<!--[if IE]>x<![endif]-->",
                                                                    10000 * 25, ""); }},
      {"100 MB attribute value", [] { return new GeneratedIo("<a href=\"", "a&amp;b/c ", 100ull << 20, "\">"); }},
      {"16 MB style value with NULs",
       [] { return new GeneratedIo("<p style=\"", Bytes("color:red;\0", 11), 16ull << 20, "\">"); }},
      {"data: URIs nested 30 deep", [] { return new GeneratedIo(NestedDataUris(30), " ", 1, ""); }},
  };
  for (const Hostile& c : cases) {
    std::unique_ptr<GeneratedIo> io(c.make());
    const size_t got = peak(*io);
    EXPECT_LE(got, base + kMegabyte) << c.why << ": peak " << got << " against " << base;
  }
  zorb_log_mask = saved_mask;
#endif
}

}  // namespace

namespace {

struct TreeFree {
  void operator()(scan_ctx* c) const { scan_free_ctx(c); }
};

TEST(XsltSinks, ResultIsFedInPiecesUntilAVerdict) {
  std::unique_ptr<scan_ctx, TreeFree> root(scan_new_ctx(nullptr, SCAN_CTX_ROOT_SIZE, 0));
  ASSERT_TRUE(root);
  {
    scan_ctx* ctx = root->child = scan_new_ctx(root.get(), SCAN_CTX_CHILD_SIZE, 0);
    scan_xslt_sink sink{ctx, 0};
    const std::string result(10000, 'a');
    LogCapture log(1u << 5);
    EXPECT_EQ(scan_html_xslt_result(result.data(), int32_t(result.size()), &sink), 10000);
    EXPECT_EQ(log.Matching("scan_next_buf(4032): doing").size(), 2u);
    EXPECT_EQ(log.Matching("scan_next_buf(1936): doing").size(), 1u);
    EXPECT_EQ(ctx->flags & SCAN_CTX_XSLT_VERDICT, 0u);
    EXPECT_EQ(scan_html_xslt_result_final(&sink), &sink);
    EXPECT_TRUE(log.Contains("scan_next_buf() final: 0"));
  }
  {
    scan_free_ctx(root->child);
    scan_ctx* ctx = root->child = scan_new_ctx(root.get(), SCAN_CTX_CHILD_SIZE, 0);
    scan_xslt_sink sink{ctx, 0};
    const std::string result = "<p><script>" + std::string(10000, 'a');
    LogCapture log(1u << 5);
    EXPECT_EQ(scan_html_xslt_result(result.data(), int32_t(result.size()), &sink), int32_t(result.size()));
    EXPECT_EQ(log.Matching(": doing @").size(), 1u) << "the verdict ends the walk";
    EXPECT_NE(ctx->flags & SCAN_CTX_XSLT_VERDICT, 0u);
    // Once a verdict is recorded, later pieces are taken without a look.
    EXPECT_EQ(scan_html_xslt_result("<embed>", 7, &sink), 7);
    EXPECT_EQ(log.Matching(": doing @").size(), 1u);
  }
}

}  // namespace
