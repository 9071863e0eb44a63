// The logger thread: queueing, dropping, draining, per-guest logs, rotation
// and reopening of the main log.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>

#include "log_test_util.h"
#include "zorb_log.h"

using namespace logtest;

namespace {

// Returns, in file order, every line of the file that contains needle.
std::vector<std::string> LinesWith(const fs::path& path, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : ReadLines(path))
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// The logger thread takes standard output's lock for every batch it writes:
// while the test holds that lock the thread can take at most one batch, so
// all but a queue's worth of a flood must be dropped, and the caller never
// waits for the writer.
TEST_F(LoggerTest, FullQueueDropsAndCountsWithoutBlockingTheCaller) {
  constexpr int kMessages = 2000;
  zorb_log_queue_size = 10;
  zorb_log_init();
  // Drops are measured as a difference, so only this flood's drops count.
  const gint drops_before = g_atomic_int_get(&q_drop_len);
  flockfile(stdout);
  for (int i = 0; i < kMessages; ++i) ZORB_LOG(4, "queued i=%d;", i);
  const gint dropped = g_atomic_int_get(&q_drop_len) - drops_before;
  funlockfile(stdout);
  // One batch taken before the thread blocked (the message it woke for plus
  // a queue's worth pushed meanwhile), and a full queue behind it.
  EXPECT_GE(dropped, kMessages - (2 * zorb_log_queue_size + 1));

  // zorb_log_fini drains what is still queued, and its stdout copies go to the capture file.
  CaptureStdout();
  zorb_log_fini();
  RestoreStdout();

  auto lines = LinesWith(MainLog(), "queued i=");
  ASSERT_EQ(static_cast<int>(lines.size()), kMessages - dropped);
  int last = -1;
  for (const auto& line : lines) {
    // 9 is the length of "queued i=", so stoi reads the message number.
    const int i = std::stoi(line.substr(line.find("queued i=") + 9));
    // Drops leave gaps, but the kept messages must stay strictly increasing.
    EXPECT_GT(i, last) << line;
    last = i;
  }
}

TEST_F(LoggerTest, FloodFromManyThreadsKeepsEveryUndroppedLineInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  zorb_log_init();
  CaptureStdout();
  gint drops_before = g_atomic_int_get(&q_drop_len);
  std::vector<std::thread> threads;
  std::vector<uint32_t> tids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &tids] {
      // Each thread writes only its own slot, and the slots are read after join.
      tids[t] = static_cast<uint32_t>(gettid());
      for (int i = 0; i < kPerThread; ++i) ZORB_LOG(4, "flood t=%d i=%d;", t, i);
    });
  for (auto& th : threads) th.join();
  // Drops are counted after every producer has finished, so none can come later.
  gint drops = g_atomic_int_get(&q_drop_len) - drops_before;
  zorb_log_fini();
  RestoreStdout();

  std::map<int, int> last;
  size_t count = 0;
  for (const auto& raw : LinesWith(MainLog(), "flood t=")) {
    Line l;
    ASSERT_TRUE(ParseLine(raw, l)) << raw;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.text.c_str(), "[wox_am/4] | flood t=%d i=%d;", &t, &i), 2) << raw;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // The thread field is the writer's thread id in uppercase hex, as Hex formats it.
    EXPECT_EQ(l.thread, Hex(tids[t]));
    auto it = last.find(t);
    if (it != last.end()) {
      EXPECT_GT(i, it->second) << "thread " << t << " out of order";
    }
    last[t] = i;
    ++count;
  }
  // Every message is either in the log or counted as dropped.
  EXPECT_EQ(count + static_cast<size_t>(drops), static_cast<size_t>(kThreads) * kPerThread);
  EXPECT_EQ(LinesWith(StdoutCopy(), "flood t=").size(), count);
}

TEST_F(LoggerTest, RotatesBySizeIntoNumberedFiles) {
  zorb_log_file_MB = 1;
  zorb_log_file_count = 3;
  constexpr int kLines = 2500;  // rotation is checked at lines 1, 1001 and 2001
  // At about 1.5 KB a line, the 1000 lines between checks pass 1 MiB, so the checks at 1001 and
  // 2001 both rotate, giving -01 and -02 and nothing beyond with a count of 3.
  const std::string pad(1500, 'r');
  zorb_log_init();
  CaptureStdout();
  for (int i = 0; i < kLines; ++i) {
    ZORB_LOG(4, "rot i=%d %s", i, pad.c_str());
    // Stay below the queue capacity so nothing is dropped.
    if (i % 1000 == 999) WaitUntil([] { return g_atomic_int_get(&g_log_delete_count) >= g_atomic_int_get(&g_log_new_count) - 10; });
  }
  zorb_log_fini();
  RestoreStdout();

  EXPECT_TRUE(fs::exists(dir_ / "wox_am-01.log"));
  EXPECT_TRUE(fs::exists(dir_ / "wox_am-02.log"));
  EXPECT_FALSE(fs::exists(dir_ / "wox_am-03.log"));
  std::vector<int> seen;
  // Reads the files oldest to newest, so the numbers should run from 0 to 2499 in order.
  for (const char* name : {"wox_am-02.log", "wox_am-01.log", "wox_am.log"})
    for (const auto& raw : LinesWith(dir_ / name, "rot i=")) seen.push_back(std::stoi(raw.substr(raw.find("rot i=") + 6)));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], i);
  // This notice comes from the second rotation's check, written before that file became -01, when
  // one rotation had run.
  EXPECT_TRUE(Contains(dir_ / "wox_am-01.log", "Check log rotate wox_am 1/3"));
}

TEST_F(LoggerTest, GuestLogsFollowTheSettingsFile) {
  const std::string host = "0000-0000-0000";
  std::ofstream("wox_am-guest.ini") << host << "\n";
  const fs::path guest_log = dir_ / ("wox_am-guest-" + host + ".log");
  CaptureStdout();
  zorb_log_init();
  zorb_log_set_uuid(host.c_str());
  ZORB_LOG(4, "guest one");
  ASSERT_TRUE(WaitUntil([&] { return Contains(guest_log, "guest one"); }));

  // New contents with a modification time of another second.
  std::ofstream("wox_am-guest.ini", std::ios::trunc) << "1111-2222-3333\n";
  // Ten seconds ahead, so the modification time differs even when the rewrite falls in the same
  // second.
  struct utimbuf times = {time(nullptr) + 10, time(nullptr) + 10};
  ASSERT_EQ(utime("wox_am-guest.ini", &times), 0);
  // The test waits for four change notices before logging again.
  ASSERT_TRUE(WaitUntil([&] { return LinesWith(MainLog(), "modifytime changed!").size() >= 4; }));
  ZORB_LOG(4, "guest two");
  zorb_log_fini();
  RestoreStdout();

  // Once the settings file names another uuid, this thread's lines stop reaching the host's guest
  // log but still reach the main log.
  EXPECT_EQ(LinesWith(guest_log, "guest one").size(), 1u);
  EXPECT_TRUE(LinesWith(guest_log, "guest two").empty());
  EXPECT_EQ(LinesWith(MainLog(), "guest one").size(), 1u);
  EXPECT_EQ(LinesWith(MainLog(), "guest two").size(), 1u);
  EXPECT_EQ(LinesWith(MainLog(), ">>create log for " + host + " | ").size(), 1u);
  EXPECT_EQ(LinesWith(MainLog(), "[wox_am/5] | >> LOG: wox_am-guest.ini modifytime changed! ").size(), 4u);
}

TEST_F(LoggerTest, MainLogThatCannotOpenIsRetried) {
  free(zorb_log_path);
  // A directory that does not exist yet, so the main log cannot open at first.
  zorb_log_path = strdup((dir_ / "later").c_str());
  const fs::path log = dir_ / "later" / "wox_am.log";
  CaptureStdout();
  zorb_log_init();
  ZORB_LOG(4, "while closed");
  // While the file is closed, the line still shows up in the stdout copy.
  ASSERT_TRUE(WaitUntil([&] { return Contains(StdoutCopy(), "while closed"); }));
  fs::create_directory(dir_ / "later");
  // The logger retries and creates the file once the directory exists.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(log); }));
  ZORB_LOG(4, "after reopen");
  zorb_log_fini();
  RestoreStdout();
  EXPECT_TRUE(Contains(log, "after reopen"));
  // Lines logged while the file was closed are not written into it later.
  EXPECT_FALSE(Contains(log, "while closed"));
}

TEST_F(LoggerTest, DefaultDirectoryIsOwnedAndFreed) {
  free(zorb_log_path);
  // With no directory set, init uses "." and fini frees it back to nullptr.
  zorb_log_path = nullptr;
  CaptureStdout();
  zorb_log_init();
  EXPECT_STREQ(zorb_log_path, ".");
  ZORB_LOG(4, "in the current directory");
  zorb_log_fini();
  RestoreStdout();
  EXPECT_EQ(zorb_log_path, nullptr);
  EXPECT_TRUE(Contains(dir_ / "wox_am.log", "in the current directory"));
  // A second start after a stop works the same way.
  zorb_log_init();
  ZORB_LOG(4, "second run");
  zorb_log_fini();
  EXPECT_TRUE(Contains(dir_ / "wox_am.log", "second run"));
}

TEST_F(LoggerTest, NothingIsQueuedWhileStopped) {
  gint created = g_atomic_int_get(&g_log_new_count);
  // Called before zorb_log_init: no record is created and no file appears.
  zorb_log_handler(nullptr, G_LOG_LEVEL_MESSAGE, "lost", nullptr);
  EXPECT_EQ(g_atomic_int_get(&g_log_new_count), created);
  EXPECT_FALSE(fs::exists(MainLog()));
}

}  // namespace
