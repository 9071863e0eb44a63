/*
 * Tests the file helpers. zorb_fopen_regular opens only regular files, and zorb_fopen_write writes
 * only to regular files, creating them with a given mode. zorb_read_line reads lines and cuts them
 * at a length cap. Each test builds its files in its own ScratchDir and checks the results with
 * ReadFile.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_text.h"
#include "scratch_dir.h"
#include "zorb_file.h"

namespace {

void Write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The FIFO has no writer, so any open of it that blocked would hang this test rather than fail it.
TEST(ZorbFile, RefusesLinksFifosAndDevicesWithoutBlocking) {
  ScratchDir dir("zorb_file.");
  Write(dir.file("decoy"), "keep");
  ASSERT_EQ(symlink(dir.file("decoy").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Write(dir.file("plain"), "text");
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {{dir.file("link"), false}, {dir.file("fifo"), false}, {"/dev/zero", false},
               {dir.path().string(), false}, {dir.file("missing"), false}, {dir.file("plain"), true}};
  for (const Case& c : cases) {
    FILE* r = zorb_fopen_regular(c.path.c_str());
    EXPECT_EQ(r != nullptr, c.opens) << c.path;
    if (r) fclose(r);
    // The directory and /dev/zero are only tried for reading. The link, FIFO and missing rows go
    // on to the write check.
    if (c.path == dir.path().string() || c.path == "/dev/zero") continue;
    FILE* w = zorb_fopen_write(c.path.c_str(), true, 0600);
    // A missing path is created, so it is the one case that writes but does not read. The link is
    // refused for writing too, which is why decoy still reads "keep" below.
    EXPECT_EQ(w != nullptr, c.opens || c.path == dir.file("missing").string()) << c.path;
    if (w) {
      fputs("x", w);
      fclose(w);
    }
  }
  EXPECT_EQ(ReadFile(dir.file("decoy")), "keep");
  // With true, the plain file keeps its text and "x" follows it. Compare the false case in the
  // next test, which leaves only "2".
  EXPECT_EQ(ReadFile(dir.file("plain")), "textx");
}

TEST(ZorbFile, WriteCreatesWithTheGivenModeAndTruncatesOnlyRegularFiles) {
  ScratchDir dir("zorb_file.");
  // umask is cleared so the mode on disk is exactly 0640. It is restored right after the call so
  // other tests see the usual mask.
  const mode_t old = umask(0);
  FILE* w = zorb_fopen_write(dir.file("new").c_str(), false, 0640);
  umask(old);
  ASSERT_NE(w, nullptr);
  fputs("one", w);
  fclose(w);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  w = zorb_fopen_write(dir.file("new").c_str(), false, 0640);
  ASSERT_NE(w, nullptr);
  fputs("2", w);
  fclose(w);
  EXPECT_EQ(ReadFile(dir.file("new")), "2");
}

TEST(ZorbFile, ReadLineCutsLongLinesWhileReading) {
  ScratchDir dir("zorb_file.");
  // The last line has no newline, so it must still come back whole.
  Write(dir.file("lines"), std::string(5000, 'a') + "\nshort\n\nlast");
  FILE* fp = zorb_fopen_regular(dir.file("lines").c_str());
  ASSERT_NE(fp, nullptr);
  std::string line;
  const char* expected[] = {nullptr, "short", "", "last"};
  // With a cap of 1023, the 5000-character line yields 1023 characters. The next call returns
  // "short", so the rest of the long line is dropped, not returned as a further line.
  ASSERT_TRUE(zorb_read_line(fp, line, 1023));
  EXPECT_EQ(line, std::string(1023, 'a'));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(zorb_read_line(fp, line, 1023));
    EXPECT_EQ(line, expected[i]);
  }
  // After "last" there is nothing left, and the call answers false.
  EXPECT_FALSE(zorb_read_line(fp, line, 1023));
  fclose(fp);
}

}  // namespace
