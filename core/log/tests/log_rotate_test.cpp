// Size-based rotation of one log record, on prepared files.
#include "../log_internal.h"
#include "log_test_util.h"

using namespace logtest;

namespace {

// One mebibyte; with zorb_log_file_MB set to 1, a file of this size or a little more is over the
// rotation limit, while kMiB - 4096 stays below it.
constexpr size_t kMiB = 1048576;

// Calls zorb_log_rotate directly on a record opened over files prepared in dir_, with no logger
// thread running.
class RotateTest : public LoggerTest {
 protected:
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // A main-log record over the prepared wox_am.log.
  _zorb_log_info* Open() {
    _zorb_log_info* info = zorb_log_info_new(nullptr, "wox_am");
    EXPECT_NE(info, nullptr);
    EXPECT_NE(info->fp, nullptr);
    return info;
  }
  // Standard output is captured because the logger copies each notice it writes there.
  void Rotate(_zorb_log_info* info) {
    CaptureStdout();
    zorb_log_rotate(info);
    RestoreStdout();
  }
};

TEST_F(RotateTest, FullSetShiftsEveryFileAndDropsTheOldest) {
  // current is 4 + kMiB + 1 bytes, just over the 1 MiB limit, and zorb_log_file_count stays 5 from
  // SetUp, which the notice shows as 0/5.
  zorb_log_file_MB = 1;
  const std::string current = "cur\n" + std::string(kMiB, 'c') + "\n";
  Write("wox_am.log", current);
  const char* older[] = {"one\n", "two\n", "three\n", "four\n"};
  // wox_am-01 to -04 make the set full for a count of 5, so the shift has to overwrite the oldest
  // copy.
  for (int n = 1; n <= 4; ++n) Write("wox_am-0" + std::to_string(n) + ".log", older[n - 1]);

  _zorb_log_info* info = Open();
  Rotate(info);
  EXPECT_EQ(info->rotate_count, 1);
  ASSERT_NE(info->fp, nullptr);
  zorb_log_info_free(info);

  EXPECT_EQ(ReadFile(dir_ / "wox_am.log"), "");
  const std::string rotated = ReadFile(dir_ / "wox_am-01.log");
  EXPECT_EQ(rotated.substr(0, current.size()), current);
  // The notices went into the rotated log before it was closed.
  const std::string notices = rotated.substr(current.size());
  const std::string d = dir_.string();
  // The moves run from the highest number down, so -03 replaces -04 (dropping "four") before
  // anything is moved onto -03.
  for (const std::string& want :
       {std::string("[wox_am/5] | Check log rotate wox_am 0/5 drop:"),
        "| mv " + d + "/wox_am-03.log -> " + d + "/wox_am-04.log success | ",
        "| mv " + d + "/wox_am-02.log -> " + d + "/wox_am-03.log success | ",
        "| mv " + d + "/wox_am-01.log -> " + d + "/wox_am-02.log success | ",
        "| mv " + d + "/wox_am.log -> " + d + "/wox_am-01.log success | "})
    EXPECT_NE(notices.find(want), std::string::npos) << want << "\n" << notices;
  EXPECT_EQ(ReadFile(dir_ / "wox_am-02.log"), "one\n");
  EXPECT_EQ(ReadFile(dir_ / "wox_am-03.log"), "two\n");
  EXPECT_EQ(ReadFile(dir_ / "wox_am-04.log"), "three\n");
  EXPECT_FALSE(fs::exists(dir_ / "wox_am-05.log"));
}

TEST_F(RotateTest, CasesTable) {
  const struct {
    const char* what;
    int file_count;
    size_t size;
    const char* notice;       // expected in the current log's notices
    bool rotated;
  } cases[] = {
      // The check notice itself lands in the file before its size is taken.
      {"below the limit", 5, kMiB - 4096, "Check log rotate wox_am 0/5", false},
      {"one file disables rotation", 1, kMiB, "Disable log rotate because log count = 1", false},
      {"missing older files are reported", 3, kMiB, "acceess file ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files of the previous case, so each case starts from its own wox_am.log only.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    zorb_log_file_MB = 1;
    zorb_log_file_count = c.file_count;
    Write("wox_am.log", std::string(c.size, 'x'));
    _zorb_log_info* info = Open();
    Rotate(info);
    zorb_log_info_free(info);
    const std::string log = ReadFile(dir_ / (c.rotated ? "wox_am-01.log" : "wox_am.log"));
    EXPECT_EQ(log.substr(0, c.size), std::string(c.size, 'x'));
    // On failure, prints only the notice text after the filler.
    EXPECT_NE(log.find(c.notice), std::string::npos) << log.substr(c.size);
    EXPECT_EQ(fs::exists(dir_ / "wox_am-01.log"), c.rotated);
    EXPECT_FALSE(fs::exists(dir_ / "wox_am-02.log"));
  }
}

TEST_F(RotateTest, RotationCountStopsBelowFileCount) {
  zorb_log_file_MB = 1;
  zorb_log_file_count = 3;
  _zorb_log_info* info = Open();
  for (int round = 1; round <= 4; ++round) {
    std::string fill(kMiB, static_cast<char>('0' + round));
    // Writing through info->fp and flushing makes the size seen by the rotation check grow by kMiB
    // each round.
    fwrite(fill.data(), 1, fill.size(), info->fp);
    fflush(info->fp);
    Rotate(info);
    // With a count of 3, round 1 gives 1 and round 2 gives 2; rounds 3 and 4 stay at 2, since only
    // -01 and -02 exist beside the current file.
    EXPECT_EQ(info->rotate_count, std::min(round, 2));
  }
  zorb_log_info_free(info);
  // The first byte names the round: -01 holds round 4's fill and -02 round 3's, while rounds 1 and
  // 2 were shifted out.
  EXPECT_EQ(ReadFile(dir_ / "wox_am-01.log")[0], '4');
  EXPECT_EQ(ReadFile(dir_ / "wox_am-02.log")[0], '3');
  EXPECT_FALSE(fs::exists(dir_ / "wox_am-03.log"));
}

// Two files: the current log and one rotated copy, which each rotation
// replaces.
TEST_F(RotateTest, TwoFilesKeepOneRotatedCopy) {
  zorb_log_file_MB = 1;
  zorb_log_file_count = 2;
  // A prepared copy that the first rotation must replace.
  Write("wox_am-01.log", "oldest\n");
  _zorb_log_info* info = Open();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string fill(kMiB, static_cast<char>('0' + round));
    fwrite(fill.data(), 1, fill.size(), info->fp);
    fflush(info->fp);
    Rotate(info);
    EXPECT_EQ(info->rotate_count, 1);
    const std::string rotated = ReadFile(dir_ / "wox_am-01.log");
    EXPECT_EQ(rotated.substr(0, fill.size()), fill);
    const std::string d = dir_.string();
    EXPECT_NE(rotated.find("| mv " + d + "/wox_am.log -> " + d + "/wox_am-01.log success | "), std::string::npos);
    // Unlike a count of 1, two files still rotate.
    EXPECT_EQ(rotated.find("Disable log rotate"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "wox_am.log"), "");
    EXPECT_FALSE(fs::exists(dir_ / "wox_am-02.log"));
  }
  zorb_log_info_free(info);
}

}  // namespace
