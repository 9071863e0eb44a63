/*
 * Tests print_state_file on files made in a scratch directory. Every file that is not a whole
 * regular block must give status 1, print nothing on standard output and give one exact reason
 * line on standard error. Block builds a zero-filled block of ZORBStates::kBlockSize bytes with
 * only restart_reason set. The success test looks for its value, and for a zero field, in the
 * printed text.
 */
#include "state_print.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "scratch_dir.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Block(uint32_t reason) {
  std::string bytes(ZORBStates::kBlockSize, '\0');
  // The reason is copied in host byte order at its field's offset in zorb_shared_states.
  memcpy(&bytes[offsetof(zorb_shared_states, restart_reason)], &reason, sizeof reason);
  return bytes;
}

struct Printed {
  int status;
  std::string out, err;
};

Printed Print(const std::string& path) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Printed p;
  p.status = print_state_file(path);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(StatePrint, AFileThatIsNotAWholeRegularBlockPrintsOnlyItsReason) {
  ScratchDir dir("wox_am_state_print.");
  const std::string path = dir.file("wox_am.shm");
  const std::string whole = dir.file("whole");
  WriteFile(whole, Block(3));
  // The expected texts assume a 176-byte block; the short row is one byte less, hence 175. The
  // link points at a whole valid block, so only the link itself can cause the refusal.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } rows[] = {
      {"missing", [] {}, "No such file or directory"},
      {"empty", [&] { WriteFile(path, ""); }, "it holds 0 bytes, less than a state block (176)"},
      {"short", [&] { WriteFile(path, Block(3).substr(1)); }, "it holds 175 bytes, less than a state block (176)"},
      {"link", [&] { ASSERT_EQ(symlink(whole.c_str(), path.c_str()), 0); }, "it is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "it is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's file, FIFO or empty directory is removed first, so each row starts with
    // nothing at the path; the missing row then makes nothing.
    std::filesystem::remove(path);
    row.make();
    const Printed p = Print(path);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "wox_am: cannot read the state file " + path + ": " + row.why + "\n");
  }
}

TEST(StatePrint, AWholeBlockIsPrintedFromItsFirstBytes) {
  ScratchDir dir("wox_am_state_print.");
  const std::string path = dir.file("wox_am.shm");
  // The second file is a block followed by 100 extra bytes; only the first block is read, so its
  // reason is 2.
  for (const std::string& bytes : {Block(3), Block(2) + std::string(100, '\x7f')}) {
    WriteFile(path, bytes);
    const Printed p = Print(path);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    const uint32_t reason = static_cast<uint8_t>(bytes[offsetof(zorb_shared_states, restart_reason)]);
    EXPECT_NE(p.out.find("Restart reason (" + std::to_string(reason) + ") count:\n"), std::string::npos) << p.out;
    // The zero-filled block also has a thread pool mode of 0.
    EXPECT_NE(p.out.find("\tChange thread pool mode: 0\n"), std::string::npos) << p.out;
  }
}

}  // namespace
