// The markup machine's verdict does not depend on how the file was cut into
// reads: generated pages, whole and at small read sizes, and the readings
// that only short reads used to expose (conditional comments after an
// ignored block, a NUL far into an attribute value).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bt_test_util.h"
#include "log_capture.h"
#include "sapscan.h"
#include "sapscan_ctx.h"
#include "scan_test_support.h"
#include "test_io.h"
#include "zorb_log.h"

namespace {

// 0 reads the file whole (each read asks for all the free space).
int32_t ScanAt(const Bytes& page, int32_t read_unit) {
  sapscan_test::MemoryIo memory(page);
  ReadUnit unit(read_unit ? read_unit : 2147483647);
  return sapscan_scan_text(memory.plugin(), "page.html", 0, 0);
}

// The read sizes whose verdict differs from `want`, as "size:verdict ".
std::string Differing(const Bytes& page, const std::vector<int32_t>& sizes, int32_t want) {
  std::string bad;
  for (int32_t size : sizes) {
    const int32_t got = ScanAt(page, size);
    if (got != want) bad += (size ? std::to_string(size) : std::string("whole")) + ":" + std::to_string(got) + " ";
  }
  return bad;
}

const std::vector<int32_t> kSizes = {0, 1, 7, 4096};

struct Payload {
  const char* what;
  Bytes page;
  int32_t verdict;
};

const Payload kPayloads[] = {
    {"script element", "<script>alert(1)</script>", 1},
    {"object element", "<object data=x></object>", 3},
    {"event handler", "<img src=x onerror=alert(1)>", 10},
    {"javascript: link", "<a href=\"javascript:alert(1)\">x</a>", 21},
    {"CSS expression(", "<p style=\"width:expression(alert(1))\">x</p>", 42},
};

// A harmless block that starts a second reading (an ignored block with a tag
// inside, or a NUL in a tag), then N closed conditional comments, then the
// tail: nothing here needs more than a handful of readings at a time, so it
// is clean, and a payload after it gives its own verdict.
TEST(HtmlReadSize, ClosedConditionalCommentsAfterABlockOrANul) {
  const Bytes blocks[] = {"<noscript><img src=\"p.gif\"></noscript>", "<iframe><b>frames</b></iframe>",
                          "<noframes><i>none</i></noframes>", Bytes("<a\0>", 4)};
  const Bytes comments[] = {"<!--[if IE]><p>old</p><![endif]-->", "<![if !IE]><p>new</p><![endif]>"};
  const Bytes link = "<a href=\"/x\">y</a>";
  for (const Bytes& block : blocks) {
    for (const Bytes& comment : comments) {
      for (int n : {10, 20, 64}) {
        Bytes page = block;
        for (int i = 0; i < n; ++i) page += comment;
        for (const Bytes& tail : {Bytes(), link}) {
          const std::string why = block + " then " + std::to_string(n) + " x " + comment + " then '" + tail + "'";
          EXPECT_EQ(Differing(page + tail, {0, 1, 7}, 0), "") << why;
          for (const Payload& p : kPayloads)
            EXPECT_EQ(Differing(page + tail + p.page, {0, 1, 7}, p.verdict), "") << why << " then " << p.what;
        }
      }
    }
  }
}

// Pieces of ordinary pages, among them every construct that forks a second
// reading and closes again.
const Bytes kFragments[] = {
    "<p>Some text &amp; more</p>\n",
    "<a href=\"/x\">y</a>",
    "<img src=\"p.gif\" alt=\"p\">",
    "<!-- note -->",
    "<!--[if IE]><p>old</p><![endif]-->",
    "<!--[if lt IE 9]><link rel=\"stylesheet\" href=\"ie.css\"><![endif]-->",
    "<![if !IE]><p>new</p><![endif]>",
    "<noscript><img src=\"p.gif\"></noscript>",
    "<iframe src=\"/f\"><b>frames</b></iframe>",
    "<noframes><i>none</i></noframes>",
    Bytes("<a\0>", 4),
    Bytes("<b title=\"x\0y\">z</b>", 20),
    "<div style=\"color:red\">x</div>",
    "<style>p{color:red}</style>",
    "<title>t</title>",
    "<textarea>a < b</textarea>",
    "<input value='a \"b\"'>",
    "<!DOCTYPE html>",
    "<br/>",
    "<table><tr><td>x</td></tr></table>",
    "<a href=\"http://x/?a=1&amp;b=2\">z</a>",
    "<p title=\"a > b\">q</p>",
    "<form action=\"/s\"><input name=q></form>",
    "<meta charset=\"utf-8\">",
    "<?xml version=\"1.0\"?>",
    "<ul><li>a<li>b</ul>",
    "<p>" + std::string(300, 'w') + "</p>",
    "<!--[if IE]><textarea>--><p>x</p></textarea>",
    "<!--[if IE]><title><![endif]--></title>",
    "<!--[if IE]><p title=\"--><b>\">x</p><![endif]-->",
    "<!--[if IE]><!--><p>x</p><!--<![endif]-->",
    "<![if !IE]><textarea><![endif]></textarea>",
    "<title><!-- </title> --></title>",
    "<style><!-- p{} --></style>",
    "<noscript><!--[if IE]>x<![endif]--></noscript>",
    "<iframe><!-- c --></iframe>",
    "<!--[if IE]><noscript><b>x</b></noscript><![endif]-->",
    "<![if !IE]><a href='/z'>q</a><![endif]>",
    "<!--[if IE]><style>p{}</style><![endif]-->",
};

// 1 to 40 fragments, with `payload` (if any) between two of them.
Bytes GeneratedPage(std::mt19937& rng, const Bytes& payload = Bytes()) {
  const size_t count = 1 + rng() % 40;
  const size_t payload_at = rng() % (count + 1);
  Bytes page;
  for (size_t i = 0; i <= count; ++i) {
    if (i == payload_at) page += payload;
    if (i < count) page += kFragments[rng() % std::size(kFragments)];
  }
  return page;
}

// Thousands of generated pages, harmless and with one payload among their
// fragments: the same verdict whole and at every read size, and the exact
// one.
TEST(HtmlReadSize, GeneratedPagesGiveOneVerdictAtEveryReadSize) {
  std::mt19937 rng(20261213);
  const uint32_t saved_mask = zorb_log_mask;
  zorb_log_mask = 0;
  int wrong = 0;
  for (int i = 0; i < 3000; ++i) {
    const Payload* p = i % 2 ? &kPayloads[rng() % std::size(kPayloads)] : nullptr;
    const Bytes page = GeneratedPage(rng, p ? p->page : Bytes());
    const int32_t want = p ? p->verdict : 0;
    const std::string what = p ? p->what : "harmless";
    const std::string bad = Differing(page, kSizes, want);
    if (bad.empty()) continue;
    // The first few in full; a broken reading breaks many pages.
    if (++wrong <= 5) ADD_FAILURE() << "page " << i << " (" << what << ") gave " << bad << "\n" << page;
  }
  EXPECT_EQ(wrong, 0) << "pages whose verdict was wrong at some read size";
  zorb_log_mask = saved_mask;
}

// Where each second reading begins, is refused, or ends on catching up with
// its parent's: the traces of these, with the byte offset in the reading
// that logs them, sorted (readings take turns in an order that the read
// size decides).
std::vector<std::string> StreamEvents(const Bytes& page, int32_t size) {
  LogCapture log(1u << 5 | 1u << 3);
  ScanAt(page, size);
  std::vector<std::string> events;
  for (std::string text : log.Texts()) {
    if (text.find("Forked ") == std::string::npos && text.find("refused") == std::string::npos &&
        text.find("reads as its parent") == std::string::npos)
      continue;
    // "@offset/total": the total says how much was read so far, which the
    // read size decides.
    text.erase(text.rfind('/'));
    events.push_back(text);
  }
  std::sort(events.begin(), events.end());
  return events;
}

// Readings begin and end at the same bytes whatever the read size, so the
// number of live readings at each byte, and what each of them reads, is the
// same too.
TEST(HtmlReadSize, ReadingsBeginAndEndAtTheSameBytesAtEveryReadSize) {
  std::vector<Bytes> pages = {
      // Raw text read past its end tag becomes the parent's reading again
      // inside the next raw text, where a '<' may wait for its next byte.
      "<title><!--</title><title>-->xxxx<y</title>",
      // A conditional comment's reading becomes the parent's inside text.
      Bytes("<a\0><!--[if IE]><p title=\"--><b>\">x</p><![endif]-->", 51),
      // The NUL-tolerant reading of a value begins at the NUL.
      Bytes("<b title=\"xxxxxxxx\0y\">z</b>", 27),
  };
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20; ++i) pages.push_back(GeneratedPage(rng));
  for (size_t i = 0; i < pages.size(); ++i) {
    const Bytes& page = pages[i];
    const std::vector<std::string> whole = StreamEvents(page, 0);
    for (int32_t size : {1, 2, 7}) {
      const std::vector<std::string> got = StreamEvents(page, size);
      const auto [at_whole, at_size] = std::mismatch(whole.begin(), whole.end(), got.begin(), got.end());
      if (at_whole == whole.end() && at_size == got.end()) continue;
      ADD_FAILURE() << "page " << i << " at read size " << size << ": whole read logs '"
                    << (at_whole == whole.end() ? "" : *at_whole) << "' where it logs '"
                    << (at_size == got.end() ? "" : *at_size) << "'\n" << page;
      break;
    }
  }
}

// A NUL far into an attribute value: the NUL-tolerant reading reads the
// value from its start, however the value was cut into reads.
TEST(HtmlReadSize, NulFarIntoAValueIsReadFromTheValueStart) {
  auto style = [](int repeats, size_t pad) {
    Bytes value;
    for (int i = 0; i < repeats; ++i) value += "color:red;";
    return std::string(pad, ' ') + "<p style=\"" + value + Bytes("width:expr\0ession(alert(1))\">x</p>", 33);
  };
  auto frame = [](size_t pad) {
    return std::string(pad, ' ') + Bytes("<iframe src=\"data:text/html,<scr\0ipt>alert(1)</script>\"></iframe>", 65);
  };
  const struct {
    std::string what;
    Bytes page;
    size_t nul;
    int32_t verdict;
  } rows[] = {
      {"expression( in a long style value", style(500, 0), 5020, 42},
      {"script in a data: frame", frame(0), 32, 1},
  };
  const std::vector<int32_t> sizes = {0, 1, 7, 64};
  for (const auto& row : rows) {
    ASSERT_EQ(row.page[row.nul], '\0') << row.what;
    EXPECT_EQ(Differing(row.page, sizes, row.verdict), "") << row.what;
  }
  // The NUL on and around the first two read boundaries of a whole read.
  std::vector<size_t> offsets;
  for (size_t at = 4025; at <= 4040; ++at) offsets.push_back(at);
  for (size_t at = 8060; at <= 8070; ++at) offsets.push_back(at);
  for (size_t at : offsets) {
    const Bytes styled = style(400, at - 4020);
    ASSERT_EQ(styled[at], '\0');
    EXPECT_EQ(Differing(styled, sizes, 42), "") << "style value, NUL at " << at;
    const Bytes framed = frame(at - 32);
    ASSERT_EQ(framed[at], '\0');
    EXPECT_EQ(Differing(framed, sizes, 1), "") << "data: frame, NUL at " << at;
  }
}

}  // namespace

