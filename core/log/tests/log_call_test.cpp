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

// Each argument is taken once: a level with a side effect steps once and the
// line carries the level that was checked; the text's arguments are taken once
// when the line is written and never when it is not.
TEST(LogCall, EachArgumentIsTakenOnce) {
  struct Case {
    const char* name;
    uint32_t mask;
    int first_level;  // the level the expression gives the first time it is taken
    size_t lines;
    const char* prefix;
  } const cases[] = {
      {"written", 1u << 3, 3, 1, "[wox_am/3] | arg 1 |"},
      {"not written", 1u << 4, 3, 0, ""},
  };
  const uint32_t mask = zorb_log_mask;
  for (const Case& c : cases) {
    LogCapture capture;
    zorb_log_mask = c.mask;
    int levels_taken = 0, args_taken = 0;
    // A second taking of the level gives another one, as a counter would.
    ZORB_LOG(levels_taken++ == 0 ? c.first_level : c.first_level + 1, "arg %d", ++args_taken);
    zorb_log_mask = mask;
    EXPECT_EQ(levels_taken, 1) << c.name;
    EXPECT_EQ(args_taken, static_cast<int>(c.lines)) << c.name;
    ASSERT_EQ(capture.Lines().size(), c.lines) << c.name;
    if (c.lines != 0) {
      EXPECT_EQ(capture.Lines()[0].rfind(c.prefix, 0), 0u) << capture.Lines()[0];
    }
  }
}
