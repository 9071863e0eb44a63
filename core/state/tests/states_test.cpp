/*
 * Drives the ZORBStates singleton against the real state file at its fixed path. It covers which
 * process types create, extend, zero or merely read the file, refusal of a symbolic link,
 * restart-reason counting, a reason crossing a fork, and the reader's printed report. The
 * fixture's FileRestorer member saves the file before SetUp deletes it and restores it when the
 * fixture is destroyed. Block contents are written and read as raw bytes, with 176 as the block's
 * length.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "state_paths.h"
#include "zorb_states.h"

namespace {

std::string ShmPath() { return ZORBPrefix::GetInstance()->GetUnixSHMPath(); }

// lstat makes a link report its own size, and -1 means nothing is at the path.
off_t FileSize(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each test starts without a state file and with the block unmapped, and
// leaves the shared file as it found it.
class StatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeWorkDir();
    states_->DeinitSharedMem();
    unlink(ShmPath().c_str());
  }
  void TearDown() override {
    states_->DeinitSharedMem();
    states_->SetProcessType(PROCESS_TYPE_NONE);
  }
  bool Init(PROCESS_TYPE type) {
    states_->SetProcessType(type);
    return states_->InitStates();
  }

  FileRestorer restore_{ShmPath()};
  ZORBStates* states_ = ZORBStates::GetInstance();
};

TEST_F(StatesTest, MonitorCreatesAZeroedPrivateBlock) {
  ASSERT_TRUE(Init(PROCESS_TYPE_MONITOR));
  // Creation sizes a new file to the full block, leaves it all zero, and gives access to the owner
  // only.
  EXPECT_EQ(FileSize(ShmPath()), 176);
  struct stat st;
  ASSERT_EQ(stat(ShmPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(ShmPath()), std::string(176, '\0'));
}

// A foreground worker on a fresh install is the first to open the file: it
// must not map past the end of an empty file.
TEST_F(StatesTest, DaemonOnAMissingOrEmptyFileExtendsIt) {
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "missing file");
    states_->DeinitSharedMem();
    unlink(ShmPath().c_str());
    if (empty_file) WriteAll(ShmPath(), "");
    ASSERT_TRUE(Init(PROCESS_TYPE_DAEMON));
    EXPECT_EQ(FileSize(ShmPath()), 176);
    // Storing through the mapping shows the file was extended; a store past the end of a short
    // file would fault.
    ASSERT_TRUE(states_->SetRestartReason(ZORB_RESTART_REASON_OOM));
    zorb_restart_reason_count_t counts{};
    ASSERT_TRUE(states_->GetRestartReasonCount(counts));
    EXPECT_EQ(counts.count[0], 1u);
  }
}

TEST_F(StatesTest, DaemonBindsTheCacheStatisticsAndKeepsTheCounts) {
  std::string block(176, '\0');
  block[148] = 7;  // count of reason 1, little-endian
  WriteAll(ShmPath(), block);
  // The daemon neither zeroes the block nor drops the stored count, and binding the caches is
  // expected to fill each cache's max.
  ASSERT_TRUE(Init(PROCESS_TYPE_DAEMON));
  const zorb_shared_states* b = states_->Block();
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_GT(b->cache_stats[i].max, 0u) << "cache " << i;
  EXPECT_EQ(b->restart_count.count[0], 7u);
  states_->DeinitStates();
  EXPECT_EQ(states_->Block(), nullptr);
}

TEST_F(StatesTest, LongerFileIsKeptAndOnlyTheBlockZeroed) {
  WriteAll(ShmPath(), std::string(300, 'x'));
  // Allocation never shrinks a longer file, and the monitor's zeroing covers only the mapped
  // block.
  ASSERT_TRUE(Init(PROCESS_TYPE_MONITOR));
  std::string data = ReadAll(ShmPath());
  ASSERT_EQ(data.size(), 300u);
  EXPECT_EQ(data.substr(0, 176), std::string(176, '\0'));
  EXPECT_EQ(data.substr(176), std::string(124, 'x'));
}

// The -s reader (type 0) never creates or extends the file.
TEST_F(StatesTest, ReaderNeedsAnExistingFullBlock) {
  // A reader does not pass O_CREAT, so a missing file stays missing.
  EXPECT_FALSE(Init(PROCESS_TYPE_NONE));
  EXPECT_EQ(FileSize(ShmPath()), -1);

  WriteAll(ShmPath(), std::string(100, 'y'));
  // 100 bytes is shorter than a block, so the file is refused and left as it was.
  EXPECT_FALSE(Init(PROCESS_TYPE_NONE));
  EXPECT_EQ(ReadAll(ShmPath()), std::string(100, 'y'));

  WriteAll(ShmPath(), std::string(176, '\0'));
  EXPECT_TRUE(Init(PROCESS_TYPE_NONE));
  EXPECT_NE(states_->Block(), nullptr);
}

TEST_F(StatesTest, SymbolicLinkAtThePathIsRefused) {
  const std::string target = WorkDir() + "states_test_link_target";
  WriteAll(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), ShmPath().c_str()), 0);
  // O_NOFOLLOW makes the open fail for every process type, so the link's target is never written.
  for (PROCESS_TYPE type : {PROCESS_TYPE_MONITOR, PROCESS_TYPE_DAEMON, PROCESS_TYPE_NONE})
    EXPECT_FALSE(Init(type)) << type;
  EXPECT_EQ(ReadAll(target), "keep");
  unlink(ShmPath().c_str());
  unlink(target.c_str());
}

TEST_F(StatesTest, RestartReasonTable) {
  ASSERT_TRUE(Init(PROCESS_TYPE_MONITOR));
  struct Case {
    int reason;
    uint32_t stored;
    zorb_restart_reason_count_t counts;
  } cases[] = {
      {3, 3, {{0, 0, 1, 0}}}, {3, 3, {{0, 0, 2, 0}}}, {1, 1, {{1, 0, 2, 0}}},
      {0, 0, {{1, 0, 2, 0}}}, {4, 4, {{1, 0, 2, 1}}}, {5, 0, {{1, 0, 2, 1}}},
      {-1, 0, {{1, 0, 2, 1}}}, {2, 2, {{1, 1, 2, 1}}},
  };
  // Traced: reason 3 bumps count[2] twice, 1 bumps count[0], 0 stores None without counting, and 4
  // bumps count[3]. Both 5 and -1 fall outside the range and store None, and the last set, 2, is
  // what the first GetAndClear returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_TRUE(states_->SetRestartReason(static_cast<ZORB_RESTART_REASON>(c.reason)));
    zorb_restart_reason_count_t got{};
    ASSERT_TRUE(states_->GetRestartReasonCount(got));
    EXPECT_EQ(0, memcmp(&got, &c.counts, sizeof got));
    EXPECT_EQ(states_->Block()->restart_reason, c.stored);
  }
  EXPECT_EQ(states_->GetAndClearRestartReason(), 2u);
  EXPECT_EQ(states_->GetAndClearRestartReason(), 0u);
}

TEST_F(StatesTest, CallsWithoutABlockChangeNothing) {
  // The 9s must survive, and no file may appear, since SetUp left nothing mapped.
  zorb_restart_reason_count_t counts{{9, 9, 9, 9}};
  EXPECT_FALSE(states_->SetRestartReason(ZORB_RESTART_REASON_OOM));
  EXPECT_EQ(states_->GetAndClearRestartReason(), 0u);
  EXPECT_FALSE(states_->GetRestartReasonCount(counts));
  EXPECT_EQ(counts.count[0], 9u);
  EXPECT_FALSE(states_->SetAggressiveModeExpireTime(1));
  EXPECT_EQ(FileSize(ShmPath()), -1);
}

TEST_F(StatesTest, ReasonTextsIncludingValuesOutsideTheTable) {
  const char* want[] = {"None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};
  for (uint32_t r = 0; r < 5; ++r) EXPECT_STREQ(zorb_restart_reason_text(r), want[r]);
  EXPECT_STREQ(zorb_restart_reason_text(5), "Unknown");
  EXPECT_STREQ(zorb_restart_reason_text(0xffffffffu), "Unknown");
}

// The point of the block: a reason stored by the worker is seen by its parent.
TEST_F(StatesTest, ReasonCrossesProcesses) {
  ASSERT_TRUE(Init(PROCESS_TYPE_MONITOR));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZORBStates* s = ZORBStates::GetInstance();
    // The child drops the mapping it inherited and maps the same file as a reader, so the store
    // reaches the parent only through the shared file.
    s->DeinitSharedMem();
    s->SetProcessType(PROCESS_TYPE_NONE);
    _exit(s->InitSharedMem() && s->SetRestartReason(ZORB_RESTART_REASON_CHANGE_THREAD_POOL) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(states_->GetAndClearRestartReason(), 3u);
  zorb_restart_reason_count_t counts{};
  ASSERT_TRUE(states_->GetRestartReasonCount(counts));
  EXPECT_EQ(counts.count[2], 1u);
}

TEST_F(StatesTest, PrintStatesWritesTheBlockForTheReader) {
  std::string block(176, '\0');
  block[144] = 3;                      // reason
  block[148 + 8] = 5;                  // count of reason 3
  block[4] = 42;                       // cache 0 size
  block[36 + 28] = 9;                  // cache 1 hit
  uint64_t far_future = 4102444800u;   // 2100-01-01
  memcpy(&block[168], &far_future, 8);
  WriteAll(ShmPath(), block);
  // A reader prints through the logger's default branch straight to stdout, which the capture
  // collects.
  ASSERT_TRUE(Init(PROCESS_TYPE_NONE));
  testing::internal::CaptureStdout();
  states_->PrintStates();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AM:\t max=0 \tsize=42 \tadd=0"), std::string::npos) << out;
  EXPECT_NE(out.find("  \t query=0 \thit=9 \tmiss=0"), std::string::npos) << out;
  EXPECT_NE(out.find("Restart reason (3) count:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tChange thread pool mode: 5\n"), std::string::npos) << out;
  // The stored expiry lies ahead of the current time, so aggressive mode reads 1.
  EXPECT_NE(out.find("\tMoxel aggressive mode: 1\n"), std::string::npos) << out;
  // The report prints only the first three reason counts, so no FD line appears.
  EXPECT_EQ(out.find("FD"), std::string::npos) << out;
}

}  // namespace
