/*
 * Tests woxFopen on scratch files. A file opened with "w" is created with mode 0600 and
 * close-on-exec set, and reads back its 17 bytes. Opening with "a+" adds one byte, and "wx" on an
 * existing path returns null with EEXIST. A missing file gives ENOENT, and empty, unknown or null
 * modes give EINVAL.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <woxa_core/file_util.h>

using WoxaCore::woxFopen;

namespace {

// The process id in the name keeps test processes running at the same time from sharing one file.
std::string ScratchPath(const char* name) {
  return ::testing::TempDir() + "woxfopen-" + std::to_string(getpid()) + "-" + name;
}

TEST(WoxFopen, CreatesOwnerOnlyCloseOnExecFilesAndReadsThemBack) {
  const std::string path = ScratchPath("cfg.xml");
  FILE* out = woxFopen(wxString::FromUTF8(path), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(fcntl(fileno(out), F_GETFD) & FD_CLOEXEC);
  fputs("<AmGlobalConfig/>", out);
  fclose(out);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FILE* in = woxFopen(wxString::FromUTF8(path), "rb");
  ASSERT_NE(in, nullptr);
  char buf[64] = {};
  // 17 is the length of the text written above; asking for up to 63 bytes shows nothing more was
  // written.
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, in), 17u);
  fclose(in);
  EXPECT_STREQ(buf, "<AmGlobalConfig/>");

  FILE* append = woxFopen(wxString::FromUTF8(path), "a+");
  ASSERT_NE(append, nullptr);
  fputs("x", append);
  fclose(append);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 18);

  // errno is cleared first so that a value left from an earlier call cannot pass the EEXIST check.
  errno = 0;
  EXPECT_EQ(woxFopen(wxString::FromUTF8(path), "wx"), nullptr) << "exclusive create of an existing file";
  EXPECT_EQ(errno, EEXIST);
  unlink(path.c_str());
}

TEST(WoxFopen, FailsWithErrnoOnMissingFilesAndBadModes) {
  errno = 0;
  EXPECT_EQ(woxFopen(wxString::FromUTF8(ScratchPath("missing")), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (const char* mode : {"", "q", "rz", static_cast<const char*>(nullptr)}) {
    errno = 0;
    EXPECT_EQ(woxFopen(wxString::FromUTF8(ScratchPath("m")), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(woxFopen(wxString(), "r"), nullptr);
}

}  // namespace
