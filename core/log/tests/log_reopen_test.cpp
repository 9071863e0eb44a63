// A log deleted or moved away while threads log: the logger opens its name
// anew at its next rotation check, and the lost file grows no more.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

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
    bool started = false, reopened = false, checkedAgain = false;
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
        // Lines reach the new file only after the lost one was closed.
        reopened = WaitUntil([&] { return HasContent(log); });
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
    EXPECT_TRUE(reopened) << "no new " << log << " while threads log";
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

}  // namespace
