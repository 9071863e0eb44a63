// woxfc as a user runs it, with the filter driver stand-in preloaded.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "blob_fixture.h"
#include "command_output.h"
#include "file_text.h"
#include "scratch_dir.h"

namespace {

// Captured stdout and stderr of one woxfc run, plus its exit code, or -1 when the shell did not
// exit normally.
struct Result {
  std::string out, err;
  int status;
};

const char kUsage[] =
    "woxfc - Velmora Filter Control\n\nwoxfc [-h | -c | -l <file.bin>]\n\n"
    "  -h               print this help\n"
    "  -c               clear configuration\n"
    "  -l               load configuration file\n\n"
    "Example:\n  woxfc -l  /var/opt/wox_agent/config.bin\n";

// Takes the blob path through %s, so it is filled by Format before comparing.
const char kCorrupt[] =
    "ERROR: ioctl(WOXA_IOCTL_SET_FILTER_CONFIG) returned error 22.\n"
    "ERROR: driver R12.6.0.6431 didn't accept configuration.\n"
    "       The file %s could be corrupt.\n"
    "       Please reactivate your WOX Agent.\n\n"
    "ERROR: Invalid argument\n";

// Takes the blob's revision string through %s, e.g. "12.5.0.6000".
const char kUpgrade[] =
    "WARNING: driver R12.6.0.6431 didn't accept R%s configuration.\n"
    "         It's normal to see this when upgrading WOXA.  The WOX Agent will\n"
    "         start shortly and configure the driver.\n";

// Fills the single %s of fmt with arg; a result longer than 1023 characters is cut by snprintf.
std::string Format(const char* fmt, const std::string& arg) {
  char buf[1024];
  snprintf(buf, sizeof buf, fmt, arg.c_str());
  return buf;
}

class WoxfcTest : public testing::Test {
 protected:
  void SetUp() override { driver_ = dir_.dir("driver"); }

  // Runs woxfc with `args` (already quoted); the driver's state directory
  // is `driver` (empty: the stand-in is not preloaded at all).
  // `hook` (environment words) preloads the truncation hook in front.
  Result Run(const std::string& args, const std::string& driver, const std::string& hook = "") {
    std::string cmd;
    if (!driver.empty())
      cmd = hook + (hook.empty() ? std::string("LD_PRELOAD=") : std::string(" LD_PRELOAD=") + TRUNCATE_HOOK_LIB + ":") +
            WOXA_FILTER_LIB + " WOXA_FILTER_DIR=" + ShellQuote(driver) +
            // Under the sanitizers the preloaded library comes first.
            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
    // Output goes to files in the scratch directory and stdin is closed, so the tool never waits
    // on the terminal.
    cmd += std::string(WOXFC_PATH) + " " + args + " >" + ShellQuote(dir_.file("out").string()) + " 2>" +
           ShellQuote(dir_.file("err").string()) + " </dev/null";
    const int st = system(cmd.c_str());
    // Both files are read back after the run, so each Run overwrites the previous run's output.
    return {ReadFile(dir_.file("out")), ReadFile(dir_.file("err")), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  Result Run(const std::string& args) { return Run(args, driver_.string()); }

  // Different seeds give different blobs; BlobCutShortUnderTheTool relies on seeds 9 and 10
  // differing and checks it.
  std::string GoodBlob(const std::string& name, uint32_t seed = 9) {
    woxx_test::RuleSet rs(true, seed);
    EXPECT_EQ(rs.Write(dir_.file(name)), 0);
    return dir_.file(name).string();
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    return dir_.file(name).string();
  }
  // The driver's state text, e.g. "state loaded\n..." or "state empty\n".
  std::string State() { return ReadFile(driver_ / "config.txt"); }
  // The exact bytes the driver last accepted.
  std::string Loaded() { return ReadFile(driver_ / "config.bin"); }

  ScratchDir dir_{"woxfc_test."};
  std::filesystem::path driver_;
};

TEST_F(WoxfcTest, UsageErrorsAndHelp) {
  // Each of these malformed command lines prints the usage to stderr and exits 1.
  for (const char* args : {"", "-", "l", "-lx", "-hh"}) {
    const Result r = Run(args);
    EXPECT_EQ(r.err, kUsage) << "args: " << args;
    EXPECT_EQ(r.out, "") << "args: " << args;
    EXPECT_EQ(r.status, 1) << "args: " << args;
  }
  // With -h the usage goes to stdout with status 0, and the extra word is not an error.
  const Result h = Run("-h ignored");
  EXPECT_EQ(h.out, kUsage);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);
}

TEST_F(WoxfcTest, FailuresBeforeTheDriver) {
  // One byte under the 4344-byte header that passes the size check in
  // OtherRevisionIsTheUpgradeCase.
  const std::string small = Save("small.kxf", std::string(4343, '\0'));
  const struct {
    std::string args, err;
  } cases[] = {
      {"-l", "ERROR: need to specify a file to load\n"},
      {"-x", "ERROR: unknown option -x; try -h\n"},
      {"-l /nonexistent/rules.kxf", "ERROR: open /nonexistent/rules.kxf failed\nERROR: No such file or directory\n"},
      {"-l " + ShellQuote(small), "ERROR: " + small + " seems too small, 4343 bytes\n"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    // All of these failures exit 255, unlike the usage errors, which exit 1.
    EXPECT_EQ(r.status, 255) << c.args;
  }
  // None of these runs reached the driver, so it has no state text.
  EXPECT_EQ(State(), "");
}

TEST_F(WoxfcTest, GoodBlobIsLoaded) {
  const std::string blob = GoodBlob("rules.kxf");
  const Result r = Run("-l " + ShellQuote(blob));
  EXPECT_EQ(r.out, "R12.6.0.6431 (5064)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string bytes = ReadFile(blob);
  EXPECT_EQ(Loaded(), bytes);
  char digest[41];
  // The 20 bytes at offsets 28..47 become 40 hex digits; each snprintf writes two digits and a
  // NUL, which the next iteration overwrites. This leaves 40 characters plus the terminator in the
  // 41-byte buffer.
  for (int i = 0; i < 20; i++) snprintf(digest + 2 * i, 3, "%02x", static_cast<uint8_t>(bytes[28 + i]));
  const std::string state = State();
  EXPECT_EQ(state.substr(0, 13), "state loaded\n");
  EXPECT_NE(state.find("size " + std::to_string(bytes.size()) + "\n"), std::string::npos) << state;
  EXPECT_NE(state.find("digest " + std::string(digest) + "\n"), std::string::npos) << state;
  EXPECT_NE(state.find("instructions 3\nfilter_definitions 2\n"), std::string::npos) << state;
}

TEST_F(WoxfcTest, RefusedBlobKeepsTheLoadedOne) {
  const std::string good = GoodBlob("rules.kxf");
  // The refusal below is only meaningful if a good blob is already loaded.
  ASSERT_EQ(Run("-l " + ShellQuote(good)).status, 0);
  const std::string before = State();

  std::string bytes = ReadFile(good);
  // Flipping one bit in the middle keeps the size and header but makes the driver reject the blob.
  bytes[bytes.size() / 2] ^= 0x10;
  const std::string bad = Save("bad.kxf", bytes);
  const Result r = Run("-l " + ShellQuote(bad));
  EXPECT_EQ(r.out, "R12.6.0.6431 (5064)\n");
  // The version line still reaches stdout while the refusal goes to stderr with exit 255.
  EXPECT_EQ(r.err, Format(kCorrupt, bad));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(Loaded(), ReadFile(good));
}

// The blob file cut short while woxfc holds it: at the load request (the
// tool already has every byte, the driver gets all of them) and while it
// is being read (refused, the driver keeps what it had). Never a signal.
TEST_F(WoxfcTest, BlobCutShortUnderTheTool) {
  const std::string first = GoodBlob("first.kxf", 9);
  ASSERT_EQ(Run("-l " + ShellQuote(first)).status, 0);
  const struct {
    const char* at;
    int status;
    const char* err;
    bool loadsNew;
  } cases[] = {
      {"ioctl", 0, "", true},
      {"read", 255, "became shorter while it was read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // A fresh blob for each case, since the previous case's hook left next.kxf at 100 bytes.
    const std::string next = GoodBlob("next.kxf", 10);
    const std::string bytes = ReadFile(next);
    ASSERT_NE(bytes, ReadFile(first));
    const std::string before = Loaded();
    const Result r = Run("-l " + ShellQuote(next), driver_.string(),
                         std::string("TRUNCATE_HOOK_AT=") + c.at + " TRUNCATE_HOOK_PATH=" + ShellQuote(next) +
                             " TRUNCATE_HOOK_SIZE=100");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // If the file is not 100 bytes, the hook never fired and the case proves nothing.
    EXPECT_EQ(ReadFile(next).size(), 100u) << "the hook did not cut the file";
    // Compared with EXPECT_TRUE so that a failure does not print both blobs in full.
    EXPECT_TRUE(Loaded() == (c.loadsNew ? bytes : before)) << "the driver holds another blob";
    EXPECT_EQ(State().substr(0, 13), "state loaded\n");
  }
}

TEST_F(WoxfcTest, OtherRevisionIsTheUpgradeCase) {
  const std::string good = GoodBlob("rules.kxf");
  ASSERT_EQ(Run("-l " + ShellQuote(good)).status, 0);
  const std::string before = State();

  std::string bytes = ReadFile(good);
  // Overwrites the first six 32-bit words: the revision 5063 is one below the expected 5064, and
  // words 2..5 make up the reported "12.5.0.6000".
  const uint32_t words[6] = {5063, 0, 12, 5, 0, 6000};
  memcpy(bytes.data(), words, sizeof words);
  const std::string old = Save("old.kxf", bytes);
  const Result r = Run("-l " + ShellQuote(old));
  EXPECT_EQ(r.out, "config revision 5063 (expected 5064)\n");
  EXPECT_EQ(r.err, Format(kUpgrade, "12.5.0.6000"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(State(), before);

  // A bare header of zeros passes the size check and is the same case.
  const Result z = Run("-l " + ShellQuote(Save("zero.kxf", std::string(4344, '\0'))));
  EXPECT_EQ(z.out, "config revision 0 (expected 5064)\n");
  EXPECT_EQ(z.err, Format(kUpgrade, "0.0.0.0"));
  EXPECT_EQ(z.status, 0);
  EXPECT_EQ(State(), before);
}

TEST_F(WoxfcTest, NoDevice) {
  const std::string blob = GoodBlob("rules.kxf");
  const std::string err = "ERROR: open /dev/woxa failed\nERROR: No such file or directory\n";
  // Driver not loaded, and no stand-in at all.
  for (const std::string& driver : {(dir_.path() / "absent").string(), std::string()}) {
    const Result c = Run("-c", driver);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.status, 255);
    const Result l = Run("-l " + ShellQuote(blob), driver);
    // The driver version line is printed even though opening the device then fails.
    EXPECT_EQ(l.out, "R12.6.0.6431 (5064)\n");
    EXPECT_EQ(l.err, err);
    EXPECT_EQ(l.status, 255);
  }
}

TEST_F(WoxfcTest, ClearWithAndWithoutConfiguration) {
  ASSERT_EQ(Run("-l " + ShellQuote(GoodBlob("rules.kxf"))).status, 0);
  const Result first = Run("-c");
  EXPECT_EQ(first.out, "success.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(State(), "state empty\n");
  // Clearing also removes the stored blob, not just the state text.
  EXPECT_FALSE(std::filesystem::exists(driver_ / "config.bin"));
  // The driver answers -10017: nothing to clear, still a success.
  const Result again = Run("-c");
  EXPECT_EQ(again.out, "success.\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(State(), "state empty\n");
}

TEST_F(WoxfcTest, BlobOverFourGigabytesIsRefused) {
  // Sparse: no disk space taken.
  const std::string huge = dir_.file("huge.kxf").string();
  // truncate makes a sparse file of 2^32 + 8 = 4294967304 bytes, which matches the size in the
  // expected message.
  ASSERT_EQ(truncate(Save("huge.kxf", "").c_str(), (off_t{1} << 32) + 8), 0);
  const Result r = Run("-l " + ShellQuote(huge));
  EXPECT_EQ(r.err, "ERROR: " + huge + " seems too big, 4294967304 bytes\nERROR: File too large\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(State(), "");
}

}  // namespace
