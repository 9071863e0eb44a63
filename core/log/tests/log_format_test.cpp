// The line format, message records and per-thread machine ids.
#include <limits.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../log_internal.h"
#include "log_test_util.h"
#include "zorb_log.h"

using namespace logtest;

namespace {

// Rebuilds the line's stamp in microseconds from its local date, time and microsecond fields.
int64_t LineTimeUs(const Line& l) {
  struct tm tm = {};
  EXPECT_NE(strptime(l.when.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  // -1 lets mktime decide whether daylight saving applied at that moment.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000000 + std::stoll(l.usec);
}

// Wall-clock microseconds, on the same scale as LineTimeUs, so two readings can bracket a line's
// stamp.
int64_t NowUs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Returns the first line containing needle, or an empty string when no line does.
std::string FindLine(const fs::path& path, const std::string& needle) {
  for (const auto& l : ReadLines(path))
    if (l.find(needle) != std::string::npos) return l;
  return "";
}

TEST_F(LoggerTest, QueuedLineCarriesCallerFields) {
  zorb_log_init();
  zorb_log_set_uuid("0000-0000-0000");
  int64_t before = NowUs();
  // The line's sequence number must be greater than the count of records made before the call.
  gint seq_before = g_atomic_int_get(&g_log_new_count);
  CaptureStdout();
  // __LINE__ is taken on the same source line as the call, so it equals the line number the record
  // prints.
  ZORB_LOG(4, "hello %d", 7); const int call_line = __LINE__;
  int64_t after = NowUs();
  // fini joins the logger thread, which drains the queue, so the line is on disk before it is
  // read.
  zorb_log_fini();
  RestoreStdout();

  const std::string raw = FindLine(MainLog(), "hello 7");
  Line l;
  ASSERT_TRUE(ParseLine(raw, l)) << raw;
  // The expected text is level, text, file, line and function; TestBody is the function that holds
  // a TEST_F body.
  EXPECT_EQ(l.text, "[wox_am/4] | hello 7 | log_format_test.cpp:" + std::to_string(call_line) + ":TestBody");
  EXPECT_EQ(l.pid, Hex(getpid()));
  EXPECT_EQ(l.thread, Hex(gettid()));
  EXPECT_GT(std::stoi(l.seq), seq_before);
  EXPECT_EQ(l.uuid, "0000-0000-0000");
  EXPECT_EQ(l.domain, "");
  // Stamped by the writer: whole seconds of local time plus microseconds.
  int64_t t = LineTimeUs(l);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // The same line also goes to standard output.
  EXPECT_EQ(FindLine(StdoutCopy(), "hello 7"), raw);
}

TEST_F(LoggerTest, LinesAreWrittenByTheLoggerThread) {
  zorb_log_init();
  // The logger thread publishes its id only once Run starts, so the test polls instead of reading
  // it at once.
  ASSERT_TRUE(WaitUntil([] { return __atomic_load_n(&zorb_log_tid, __ATOMIC_ACQUIRE) != 0; }));
  uint32_t writer = __atomic_load_n(&zorb_log_tid, __ATOMIC_ACQUIRE);
  EXPECT_NE(writer, static_cast<uint32_t>(gettid()));
  // A /proc/self/task entry proves the id belongs to a thread of this process.
  EXPECT_TRUE(fs::exists("/proc/self/task/" + std::to_string(writer)));
  zorb_log_fini();
  EXPECT_EQ(__atomic_load_n(&zorb_log_tid, __ATOMIC_ACQUIRE), 0u);
  // fini frees the log path and resets it to null.
  EXPECT_EQ(zorb_log_path, nullptr);
}

TEST_F(LoggerTest, EmbeddedLineBreaksBecomeBlanks) {
  zorb_log_init();
  ZORB_LOG(4, "first\nsecond\rthird");
  zorb_log_fini();
  const std::string raw = FindLine(MainLog(), "first");
  // Each \n and \r becomes one blank, so three words joined by two breaks come out separated by
  // single spaces.
  EXPECT_NE(raw.find("| first second third |"), std::string::npos) << raw;
  Line l;
  EXPECT_TRUE(ParseLine(raw, l)) << raw;
}

TEST_F(LoggerTest, FormatPadsMicrosecondsAndPrintsMissingFieldsEmpty) {
  // Zero-initialized: uuid and domain are null and print as empty fields, which gives the trailing
  // "::".
  _zorb_log_message msg = {};
  msg.time.tv_sec = 1700000000;
  msg.time.tv_usec = 42;
  msg.pid = 0xabc;
  msg.thread = 0x1f;
  msg.seq = 12;
  char text[] = "a\r\nb";
  msg.text = text;
  char line[kZorbLogLineMax];
  size_t len = zorb_log_format_line(&msg, line, sizeof line);
  std::string s(line, len);
  char when[64];
  struct tm tm;
  time_t sec = msg.time.tv_sec;
  localtime_r(&sec, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // "a\r\nb" becomes "a  b" with two blanks; pid 0xabc prints as ABC, thread 0x1f as 1F, sequence
  // 12 in decimal, and 42 microseconds as 000042.
  EXPECT_EQ(s, std::string(when) + ".000042: a  b | ABC:1F:12::");
}

TEST_F(LoggerTest, DirectWriterGoesToStreamAndStdout) {
  const fs::path target = dir_ / "direct.log";
  FILE* fp = fopen(target.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  CaptureStdout();
  zorb_log_log(fp, "direct %s %d", "x", 5);
  RestoreStdout();
  fclose(fp);
  auto lines = ReadLines(target);
  ASSERT_EQ(lines.size(), 1u);
  Line l;
  ASSERT_TRUE(ParseLine(lines[0], l)) << lines[0];
  EXPECT_EQ(l.text, "direct x 5");
  EXPECT_EQ(l.domain, "log");
  EXPECT_EQ(ReadLines(StdoutCopy()), lines);
  // At most 2047 characters of text.
  fp = fopen(target.c_str(), "w");
  // 5000 characters of text are cut to 2047.
  zorb_log_log(fp, "%s", std::string(5000, 'y').c_str());
  fclose(fp);
  ASSERT_TRUE(ParseLine(ReadLines(target).at(0), l));
  EXPECT_EQ(l.text, std::string(2047, 'y'));
}

TEST_F(LoggerTest, MachineIdsTable) {
  const struct {
    const char* set;
    const char* attached;  // uuid field of the line
    bool bug_notice;
  } cases[] = {
      {"0000-0000-0000", "0000-0000-0000", false},
      {"guest-A1", "guest-A1", false},
      {"bad/id", "", false},         // other characters: not attached at all
      {"-starts-with-dash", "-starts-with-dash", true},
      {"0123456789012345678901234567890123456789012345678901", "01234567890123456789012345678901234567890123456", false},
  };
  zorb_log_init();
  for (size_t i = 0; i < std::size(cases); ++i) {
    zorb_log_set_uuid(cases[i].set);
    ZORB_LOG(4, "id case %zu", i);
  }
  // Clears the id so later lines from this thread carry none.
  zorb_log_set_uuid("");
  zorb_log_fini();

  auto lines = ReadLines(MainLog());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].set);
    // The trailing blank keeps the needle for one case number from matching the start of a longer
    // number.
    const std::string needle = "id case " + std::to_string(i) + " ";
    size_t at = 0;
    while (at < lines.size() && lines[at].find(needle) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size());
    Line l;
    ASSERT_TRUE(ParseLine(lines[at], l)) << lines[at];
    EXPECT_EQ(l.uuid, cases[i].attached);
    // The notice must be the line directly before the message: the handler writes it to the main
    // log before the message's own line.
    const bool notice = at > 0 && lines[at - 1].find(std::string(">> BUG below message should be fixed: (") +
                                                     cases[i].attached + ")  | ") != std::string::npos;
    EXPECT_EQ(notice, cases[i].bug_notice);
  }
}

TEST_F(LoggerTest, UuidIsPerThread) {
  zorb_log_set_uuid("main-id");
  std::string other = "unset";
  std::thread([&] {
    const char* id = zorb_log_get_uuid();
    other = id ? id : "null";
  }).join();
  // A thread that never set an id has no buffer, so the getter returns null.
  EXPECT_EQ(other, "null");
  EXPECT_STREQ(zorb_log_get_uuid(), "main-id");
}

}  // namespace

namespace {

// 0 when a record made now carries the caller's own pid and kernel tid.
int StampsMatchTheCaller() {
  _zorb_log_message* msg = zorb_log_message_new(4, nullptr, "ids");
  // 2 means the record could not be made, 1 that its ids differ from the caller's.
  if (!msg) return 2;
  const bool same = msg->pid == static_cast<uint32_t>(getpid()) && msg->thread == static_cast<uint32_t>(gettid());
  zorb_log_message_delete(msg);
  return same ? 0 : 1;
}

}  // namespace

// The ids are cached per process and per thread; the cache must follow a new
// thread and a fork child, whose pid and only thread are new.
TEST(LogIds, RecordsCarryTheCallersPidAndThreadAfterThreadsAndFork) {
  ASSERT_EQ(StampsMatchTheCaller(), 0);  // fills this thread's cache
  int in_thread = -1;
  std::thread([&] { in_thread = StampsMatchTheCaller(); }).join();
  EXPECT_EQ(in_thread, 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit reports the child's result as its status without running the test framework's exit
  // handling in the child.
  if (child == 0) _exit(StampsMatchTheCaller());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent must still stamp its own ids after the fork.
  EXPECT_EQ(StampsMatchTheCaller(), 0);
}

namespace {

// The line as the format string gives it, through snprintf.
std::string ReferenceLine(const _zorb_log_message& msg, size_t cap) {
  struct tm tm;
  time_t sec = msg.time.tv_sec;
  localtime_r(&sec, &tm);
  char when[64];
  // "%F %R:%S" spells out the same date and time as "%Y-%m-%d %H:%M:%S".
  strftime(when, sizeof when, "%F %R:%S", &tm);
  std::vector<char> buf(cap);
  int n = snprintf(buf.data(), cap, "%s.%06ld: %s | %X:%X:%d:%s:%s", when, static_cast<long>(msg.time.tv_usec),
                   msg.text ? msg.text : "", msg.pid, msg.thread, msg.seq, msg.uuid ? msg.uuid : "",
                   msg.domain ? msg.domain : "");
  // snprintf returns the untruncated length, so the reference keeps at most cap - 1 bytes; a
  // failed print, or a cap of 1, gives an empty line.
  std::string line(buf.data(), n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1));
  // Breaks are replaced after the cut and in every field, as the formatter does.
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

}  // namespace

// Lines are built by hand for speed: byte for byte what the format string
// gives, for edge values and for every cut length.
TEST(LogLineFormat, MatchesTheFormatStringByteForByte) {
  static char text[] = "scan done\r\nfile=/tmp/a b";
  static char uuid[] = "0000-1111-2222";
  // Breaks in the text and domain check that replacement reaches fields other than the text.
  static char domain[] = "GLib\nx";
  static std::string long_text(2047, 'q');
  struct Case {
    long sec, usec;
    uint32_t pid, thread;
    int32_t seq;
    const char* text;
    const char* uuid;
    const char* domain;
  } cases[] = {
      {1700000000, 0, 1, 1, 0, text, uuid, domain},
      {1700000001, 42, 0xabc, 0x1f, 12, nullptr, nullptr, nullptr},
      {1700000002, 999999, 0xffffffff, 0x7fffffff, INT32_MAX, "", "", ""},
      {0, 1234567, 0, 0, INT32_MIN, text, nullptr, domain},
      {86399, -42, 0x10, 0xdeadbeef, -1, long_text.c_str(), uuid, nullptr},
  };
  for (const Case& c : cases) {
    _zorb_log_message msg = {};
    msg.time.tv_sec = c.sec;
    msg.time.tv_usec = c.usec;
    msg.pid = c.pid;
    msg.thread = c.thread;
    msg.seq = c.seq;
    msg.text = const_cast<char*>(c.text);
    msg.uuid = const_cast<char*>(c.uuid);
    msg.domain = const_cast<char*>(c.domain);
    // With six-digit microseconds, 19 bytes of date and time fill a cap of 20 exactly, 27 ends
    // after the microseconds, and 28 adds the colon, so the cuts land at each field boundary.
    for (size_t cap : {size_t{1}, size_t{2}, size_t{20}, size_t{27}, size_t{28}, size_t{40}, size_t{64},
                       size_t{kZorbLogLineMax}}) {
      char line[kZorbLogLineMax];
      // Filling with 'Z' exposes any byte written past the result or a missing terminator.
      memset(line, 'Z', sizeof line);
      const size_t len = zorb_log_format_line(&msg, line, cap);
      const std::string want = ReferenceLine(msg, cap);
      ASSERT_EQ(std::string(line, len), want) << "usec " << c.usec << " cap " << cap;
      ASSERT_EQ(line[len], '\0');
    }
  }
}
