// ZORB_LOG's own formatting against the text GLib's formatting gave.
#include <errno.h>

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
