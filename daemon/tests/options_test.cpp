/*
 * Tests for parse_options and private_work_dir. Each call goes through Parse, which builds a real
 * argv, runs parse_options and keeps what it printed on standard output. parse_options writes
 * process-wide globals such as zorb_log_mask and zorb_log_path. OptionsTest therefore runs
 * ResetSettings before and after every test, and the table tests reset again before each row.
 * WorkDirTest adds a scratch directory, so created or refused directories never touch a real path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "options.h"
#include "scratch_dir.h"
#include "settings_reset.h"

namespace {

// The outcome says whether parsing asked the program to exit and with which status, opts holds the
// filled StartOptions, and out holds the captured standard output.
struct ParseResult {
  OptionsOutcome outcome;
  StartOptions opts;
  std::string out;
};

// The program name is inserted before any pointer is taken: an insert into args may move its
// strings, which would leave earlier data() pointers dangling. The trailing nullptr is the argv
// terminator.
ParseResult Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "wox_am");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ParseResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.outcome = parse_options(static_cast<int>(args.size()), argv.data(), r.opts);
  r.out = testing::internal::GetCapturedStdout();
  // Standard error is captured only to keep it out of the test log; the Get call ends the capture
  // and its text is dropped.
  testing::internal::GetCapturedStderr();
  return r;
}

// The expected help text, matched byte for byte, tabs and double space included. The current
// default working directory is spliced into the -d line.
std::string Usage() {
  const std::string work = ZORBPrefix::GetInstance()->GetWorkDir();
  return "Usage : zorb [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] "
         "[-M log file size]  [-m module_name] [-m module_name] ...\n"
         "Options(default)\n"
         "  -h              print help\n"
         "  -n              no daemon\n"
         "  -s              print stats\n"
         "  -v              debug level 0(off) ~ 8(verbose)\n"
         "  -d workdir      working directory(" + work + ")\n"
         "  -g logdir\t\t  log directory\n"
         "  -c              log file count (5)\n"
         "  -M              log file size\t(10) MB\n"
         "  -q              log queue size (10000)\n"
         "  -F              enable FIPS mode.\n";
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

// Each row has the arguments, a label, a reader for the global under test and the wanted value.
// Examples: "-v12" takes its value attached, and any level above 8 gives mask 0xff. For "-v 3x"
// the trailing characters are ignored, giving 0x7. -q keeps 10000 for 0, negative or hex text. -L
// reads base prefixes, so 0x100 is 256 and 010 is 8. -c raises 1 to 2 and cuts 2000 to 1000.
// Between -v and a debug_level in -o, whichever comes later sets the mask.
TEST_F(OptionsTest, ValueOptionsTable) {
  const struct {
    std::vector<std::string> args;
    const char* what;
    int64_t (*read)();
    int64_t want;
  } cases[] = {
      {{"-v", "0"}, "mask", [] { return int64_t{zorb_log_mask}; }, 0},
      {{"-v12"}, "mask", [] { return int64_t{zorb_log_mask}; }, 0xff},
      {{"-v", "3x"}, "mask", [] { return int64_t{zorb_log_mask}; }, 0x7},
      {{"-v", "0x10"}, "debug_level", [] { return int64_t{debug_level}; }, 0},  // atoi
      {{"-q", "0"}, "queue", [] { return int64_t{zorb_log_queue_size}; }, 10000},
      {{"-q", "-3"}, "queue", [] { return int64_t{zorb_log_queue_size}; }, 10000},
      {{"-q", "0x10"}, "queue", [] { return int64_t{zorb_log_queue_size}; }, 10000},  // decimal only
      {{"-q", "250"}, "queue", [] { return int64_t{zorb_log_queue_size}; }, 250},
      {{"-L", "0x100"}, "mem", [] { return int64_t{zorb_mem_limit}; }, 256},
      {{"-L", "010"}, "mem", [] { return int64_t{zorb_mem_limit}; }, 8},
      {{"-P", "1"}, "platform", [] { return int64_t{zorb_running_platform}; }, 1},
      {{"-P", "junk"}, "platform", [] { return int64_t{zorb_running_platform}; }, 0},
      {{"-c", "1"}, "count", [] { return int64_t{zorb_log_file_count}; }, 2},
      {{"-c", "2000"}, "count", [] { return int64_t{zorb_log_file_count}; }, 1000},
      {{"-c", "1", "-c", "7"}, "count", [] { return int64_t{zorb_log_file_count}; }, 7},
      {{"-M", "500"}, "MB", [] { return int64_t{zorb_log_file_MB}; }, 100},
      {{"-M", "0"}, "MB", [] { return int64_t{zorb_log_file_MB}; }, 1},
      {{"-V"}, "woxva", [] { return int64_t{zorb_running_on_woxva}; }, 1},
      {{"-V"}, "exit timeout", [] { return int64_t{zorb_exit_timeout}; }, 20},
      {{"-R"}, "rthook", [] { return int64_t{zorb_rthook_support}; }, 1},
      {{"-o", "zorb_log_file_MB=20,zorb_max_event=7"}, "max event", [] { return int64_t{zorb_max_event}; }, 7},
      {{"-v", "8", "-o", "debug_level=2"}, "mask", [] { return int64_t{zorb_log_mask}; }, 0x3},
      {{"-o", "debug_level=2", "-v", "8"}, "mask", [] { return int64_t{zorb_log_mask}; }, 0xff},
      {{"-M", "30", "-o", "zorb_log_file_MB=500"}, "MB", [] { return int64_t{zorb_log_file_MB}; }, 100},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined + "-> " + c.what);
    // The fixture resets only once per test, so each row resets again; otherwise a row would start
    // from the globals the previous row changed.
    ResetSettings();
    ParseResult r = Parse(c.args);
    EXPECT_FALSE(r.outcome.exit);
    EXPECT_EQ(c.read(), c.want);
  }
}

TEST_F(OptionsTest, SwitchesAndTexts) {
  ParseResult r = Parse({"-n", "-F", "-f", "/some/where.ini", "-g", "/logs/here"});
  EXPECT_FALSE(r.outcome.exit);
  EXPECT_TRUE(r.opts.foreground);
  EXPECT_TRUE(r.opts.fips);
  EXPECT_EQ(zorb_ini_file, "/some/where.ini");
  ASSERT_NE(zorb_log_path, nullptr);
  EXPECT_STREQ(zorb_log_path, "/logs/here");
  // Without -d the working directory is the prefix's default.
  EXPECT_EQ(r.opts.work_dir, ZORBPrefix::GetInstance()->GetWorkDir());

  ResetSettings();
  // With no arguments every switch stays off, the ini file is the prefix default and nothing is
  // printed.
  r = Parse({});
  EXPECT_FALSE(r.outcome.exit);
  EXPECT_FALSE(r.opts.foreground);
  EXPECT_FALSE(r.opts.fips);
  EXPECT_EQ(zorb_ini_file, ZORBPrefix::GetInstance()->GetConfigIni());
  EXPECT_EQ(r.out, "");
}

// The help request, a module without its other settings, an unknown option, -s and a -v without a
// value all print the usage and exit with status 0. The last list shows that parsing stops at the
// -h.
TEST_F(OptionsTest, UsageTextEndsWithStatusZero) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-m", "mod"}, {"-x"}, {"-s"}, {"-v"}, {"-n", "-h", "-v", "3"}}) {
    SCOPED_TRACE(args[0]);
    ResetSettings();
    ParseResult r = Parse(args);
    EXPECT_TRUE(r.outcome.exit);
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_EQ(r.out, Usage());
  }
  // Options before the -h have taken effect, those after it have not.
  EXPECT_EQ(zorb_log_mask, 0x1fu);
}

class WorkDirTest : public OptionsTest {
 protected:
  // scratch_ is declared before dir_ and members initialize in declaration order, so dir_ reads
  // the path of an already created directory.
  ScratchDir scratch_{"wox_am_opts."};
  const std::string dir_ = scratch_.path().string();
};

TEST_F(WorkDirTest, MissingDirectoryIsCreated0755) {
  const std::string work = dir_ + "/work";
  ParseResult r = Parse({"-d", work});
  EXPECT_FALSE(r.outcome.exit);
  EXPECT_EQ(r.opts.work_dir, work);
  struct stat st;
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can only be read by setting it, so it is set to 0 and then restored. The expected mode
  // is 0755 less the mask: with 022 that is 0755, with 077 it is 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

// Creating a directory below a regular file always fails. The message goes to standard output and
// the exit status is 1; the -n left unapplied shows that parsing stopped at the -d.
TEST_F(WorkDirTest, UnusableDirectoryEndsWithStatusOne) {
  const std::string file = dir_ + "/plain_file";
  std::ofstream(file) << "x";
  const std::string work = file + "/work";  // below a regular file: never writable
  ParseResult r = Parse({"-d", work, "-n"});
  EXPECT_TRUE(r.outcome.exit);
  EXPECT_EQ(r.outcome.status, 1);
  EXPECT_EQ(r.out, "fail to write directory " + work + ", exit.\n");
  EXPECT_FALSE(r.opts.foreground);  // nothing after -d was applied
}

}  // namespace

namespace {

// A directory is accepted only without group or other write permission. 0700 and 0755 pass, while
// 0775 (group write), 0757 (other write) and 01777 (sticky but world-writable) are refused with
// the same text. A missing directory is refused too; its reason text is not checked.
TEST_F(WorkDirTest, WorkDirectoryOthersCanWriteIsRefused) {
  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {{0700, true}, {0755, true}, {0775, false}, {0757, false}, {01777, false}};
  for (const auto& c : cases) {
    // Each row sets the full mode, so rows do not depend on one another's chmod.
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    std::string why;
    EXPECT_EQ(private_work_dir(dir_, why), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(why, "working directory " + dir_ + " is writable by others");
    }
  }
  std::string why;
  EXPECT_FALSE(private_work_dir(dir_ + "/missing", why));
}

}  // namespace
