// ZORB_LOG's own formatting against the text GLib's formatting gave.
#include <errno.h>
#include <locale.h>
#include <wchar.h>


#include <string>

#include "log_capture.h"
#include "log_test_util.h"
#include "zorb_log.h"

using namespace logtest;

namespace {

struct CallCase {
  const char* name;
  std::string payload;  // printed through "%s"
  int errno_value;      // set before the call, for "%m"
};

const CallCase kCases[] = {
    {"plain", "plain text", 0},
    {"empty", "", 0},
    {"percent and errno", "100% of %d, %m stays literal", ENOENT},
    {"line breaks", "a\nb\rc", 0},
    {"cut by the record", std::string(5000, 'x'), 0},
    {"just below the cut", std::string(2048 - 40, 'y'), 0},
};

// The text GLib made of the call ZORB_LOG used to make.
std::string GLibText(int level, const std::string& payload, int err, int line, const char* func) {
  errno = err;
  gchar* text = g_strdup_printf("[wox_am/%d] | %s %m | %s:%d:%s", level, payload.c_str(), __FILE_NAME__, line, func);
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace

// While the logger runs, the text goes straight to the queue: the record
// must hold what GLib's handler call queued, cut at the same place.
TEST_F(LoggerTest, DirectTextEqualsTheGLibRoute) {
  zorb_log_init();
  for (const CallCase& c : kCases) {
    // Both calls go through the logger's handler; only the first skips GLib.
    errno = c.errno_value;
    ZORB_LOG(4, "%s %m", c.payload.c_str()); const int line = __LINE__;
    EXPECT_EQ(errno, c.errno_value) << c.name;
    const std::string expected = GLibText(4, c.payload, c.errno_value, line, __func__);
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", expected.c_str());
  }
  zorb_log_fini();

  const auto lines = ReadLines(MainLog());
  std::vector<std::string> texts;
  for (const auto& raw : lines) {
    Line l;
    if (ParseLine(raw, l) && l.text.rfind("[wox_am/4] | ", 0) == 0) texts.push_back(l.text);
  }
  ASSERT_EQ(texts.size(), 2 * std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(texts[2 * i], texts[2 * i + 1]) << kCases[i].name;
    EXPECT_LE(texts[2 * i].size(), 2048u) << kCases[i].name;
  }
}

// A format vsnprintf cannot print (a wide string that has no multibyte
// form) leaves the record's text empty, as GLib's failed formatting did.
TEST_F(LoggerTest, UnprintableTextEndsAsGLibEndsIt) {
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  static const wchar_t kWide[] = {0x4e2d, 0};
  errno = 0;
  char probe[64];
  ASSERT_LT(snprintf(probe, sizeof probe, "%ls", kWide), 0) << "the C library printed it";
  zorb_log_init();
  ZORB_LOG(4, "unprintable %ls", kWide);
  ZORB_LOG(4, "after the unprintable one");
  zorb_log_fini();
  // The logger's own notes go to the file directly: look at queued lines.
  std::vector<Line> queued;
  for (const auto& raw : ReadLines(MainLog())) {
    Line l;
    if (ParseLine(raw, l) && l.text.find("[wox_am/5]") == std::string::npos) queued.push_back(l);
  }
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].text, "");
  EXPECT_NE(queued[1].text.find("after the unprintable one"), std::string::npos);
}

// Without the logger another handler gets the call through GLib, whole.
TEST(LogCall, OtherHandlersGetTheWholeTextThroughGLib) {
  for (const CallCase& c : kCases) {
    LogCapture capture;
    errno = c.errno_value;
    ZORB_LOG(4, "%s %m", c.payload.c_str()); const int line = __LINE__;
    EXPECT_EQ(errno, c.errno_value) << c.name;
    const std::string expected = GLibText(4, c.payload, c.errno_value, line, __func__);
    ASSERT_EQ(capture.Lines().size(), 1u) << c.name;
    EXPECT_EQ(capture.Lines()[0], expected) << c.name;
  }
}
