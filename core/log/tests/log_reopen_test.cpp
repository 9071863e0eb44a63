// A log deleted or moved away while threads log: the logger opens its name
// anew at its next rotation check, and the lost file grows no more.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "../log_internal.h"
#include "log_test_util.h"
#include "zorb_log.h"

using namespace logtest;

namespace {

constexpr char kGuest[] = "0000-1111-2222";

off_t SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

size_t CountLines(const fs::path& path, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : ReadLines(path)) n += l.find(needle) != std::string::npos;
  return n;
}

bool HasContent(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Waits until one whole rotation check of every log ran after the call (the
// first one counted may have started before it), so that a state the check
// should have mended can be judged at once afterwards.
bool WaitForAWholeRotationCheck(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const uint64_t before = zorb_log_rotation_checks();
  return WaitUntil([&] { return zorb_log_rotation_checks() >= before + 2; }, deadline);
}

// Threads that log until the object goes, paced so that a lost file grows
// slowly on a logger that never lets it go.
class BusyThreads {
 public:
  BusyThreads(int count, const char* uuid) {
    for (int t = 0; t < count; ++t)
      threads_.emplace_back([this, t, uuid] {
        if (uuid) zorb_log_set_uuid(uuid);
        for (int i = 0; !stop_.load(); ++i) {
          ZORB_LOG(4, "busy t=%d i=%d;", t, i);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& th : threads_) th.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_F(LoggerTest, LostLogIsOpenedAnewByTheNextRotationCheck) {
  std::ofstream("wox_am-guest.ini") << kGuest << "\n";
  enum class Loss {
    kDeleted,
    kMoved,     // moved away in the same directory
    kReplaced,  // moved away and an empty file made under the name, as rotation tools do
  };
  const struct {
    const char* what;
    bool guest;  // the guest log is lost (every line goes to it as well)
    Loss loss;
  } cases[] = {
      {"main log deleted", false, Loss::kDeleted},
      {"main log moved", false, Loss::kMoved},
      {"main log replaced", false, Loss::kReplaced},
      {"guest log deleted", true, Loss::kDeleted},
      {"guest log moved", true, Loss::kMoved},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path logs = dir_ / ("logs" + std::to_string(++row));
    fs::create_directory(logs);
    free(zorb_log_path);
    zorb_log_path = strdup(logs.c_str());
    const std::string name = c.guest ? std::string("wox_am-guest-") + kGuest : "wox_am";
    const fs::path log = logs / (name + ".log");
    const fs::path moved = logs / "moved-away.log";

    // Results are checked once standard output is back, where failures show.
    CaptureStdout();
    zorb_log_init();
    bool started = false, checked = false, reopened = false, checkedAgain = false;
    int lost = -1;
    off_t lostSize = -1;
    {
      BusyThreads busy(4, c.guest ? kGuest : nullptr);
      started = WaitUntil([&] { return HasContent(log); });
      if (started) lost = open(log.c_str(), O_RDONLY | O_CLOEXEC);
      if (lost >= 0) {
        if (c.loss == Loss::kDeleted) {
          fs::remove(log);
        } else {
          fs::rename(log, moved);
          if (c.loss == Loss::kReplaced) std::ofstream(log).close();
        }
        // The busy threads bring a check within 1000 lines; after it the
        // name holds the reopened file and its notice, or the check is wrong.
        checked = WaitForAWholeRotationCheck();
        reopened = checked && HasContent(log);
        if (reopened) {
          lostSize = SizeOf(lost);
          // Two more checks, both on the new file.
          checkedAgain = WaitUntil([&] { return CountLines(log, "Check log rotate " + name + " ") >= 2; });
        }
      }
    }
    zorb_log_fini();
    RestoreStdout();

    ASSERT_TRUE(started) << log << " never written";
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(checked) << "no rotation check while threads log";
    EXPECT_TRUE(reopened) << "no new " << log << " after a rotation check";
    if (reopened) {
      EXPECT_TRUE(checkedAgain) << "no rotation check on the new file";
      EXPECT_EQ(SizeOf(lost), lostSize) << "the lost file still grew";
      EXPECT_GT(CountLines(log, "busy t="), 0u);
      EXPECT_EQ(CountLines(log, "reopen " + log.string() + ": the name no longer named the open log"), 1u);
    }
    if (c.loss != Loss::kDeleted) {
      EXPECT_EQ(static_cast<off_t>(fs::file_size(moved)), SizeOf(lost));
    }
    close(lost);
  }
}

// A log whose own lines are rare is checked with the others: by the count
// of all lines when other threads are busy, by time when all is quiet.
TEST_F(LoggerTest, RarelyWrittenLostLogIsOpenedAnewByTheNextCheckOfAllLogs) {
  std::ofstream("wox_am-guest.ini") << kGuest << "\n";
  zorb_log_rotate_check_seconds = 1;
  const struct {
    const char* what;
    bool guest;        // the guest log is lost, else the main log
    bool othersBusy;   // threads without a guest log many lines meanwhile
  } cases[] = {
      {"quiet guest log deleted, others busy", true, true},
      {"quiet guest log deleted, all quiet", true, false},
      {"main log deleted, all quiet", false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path logs = dir_ / ("quiet" + std::to_string(++row));
    fs::create_directory(logs);
    free(zorb_log_path);
    zorb_log_path = strdup(logs.c_str());
    const std::string name = c.guest ? std::string("wox_am-guest-") + kGuest : "wox_am";
    const fs::path log = logs / (name + ".log");

    CaptureStdout();
    zorb_log_init();
    // The rare lines come from this thread.
    zorb_log_set_uuid(c.guest ? kGuest : "");
    ZORB_LOG(4, "rare line one;");
    bool started = WaitUntil([&] { return Contains(log, "rare line one;"); });
    int lost = started ? open(log.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    bool lostWritten = false, checked = false, reopened = false;
    if (lost >= 0) {
      fs::remove(log);
      std::unique_ptr<BusyThreads> busy;
      if (c.othersBusy) busy = std::make_unique<BusyThreads>(2, nullptr);
      // One more rare line, into the lost file: the log was written since
      // its last check.
      ZORB_LOG(4, "rare line two;");
      lostWritten = WaitUntil([&] {
        char buf[1 << 16];
        ssize_t n = pread(lost, buf, sizeof buf, 0);
        return n > 0 && std::string(buf, static_cast<size_t>(n)).find("rare line two;") != std::string::npos;
      });
      // Twenty check intervals: generous for a loaded machine, and a logger
      // that never checks a quiet log fails here, not at a long timeout.
      checked = lostWritten && WaitForAWholeRotationCheck(std::chrono::seconds(20 * zorb_log_rotate_check_seconds));
      reopened = checked && HasContent(log);
    }
    zorb_log_set_uuid("");
    zorb_log_fini();
    RestoreStdout();

    ASSERT_TRUE(started) << log << " never written";
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(lostWritten) << "the rare line never reached the lost file";
    EXPECT_TRUE(checked) << "no rotation check of every log";
    EXPECT_TRUE(reopened) << "no new " << log << " after a rotation check";
    if (reopened) {
      EXPECT_EQ(CountLines(log, "reopen " + log.string() + ": the name no longer named the open log"), 1u);
    }
    close(lost);
  }
}

}  // namespace
