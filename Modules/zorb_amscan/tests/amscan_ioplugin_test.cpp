// The on-access module's own I/O plug-in over real files, with the engine's
// resources as the cleaned copies.
#include "amscan_ioplugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "brenx.h"
#include "file_text.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates or truncates the file with the given mode, which open narrows by the umask; an ASSERT
// failing here only returns from this helper, so the caller's test goes on and is marked failed.
void Write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Holds one plug-in record for a path and releases it when it goes out of scope; record stays null
// when creation refuses the path, which the tests check directly.
struct Plugin {
  explicit Plugin(const fs::path& path) : record(CreateAmscanIOPlugin(path.c_str(), "/usr/bin/writer", 1, 2, -1, nullptr)) {}
  ~Plugin() { zorb_ioplugin_release(record); }
  zorb_ioplugin* record;
};

// A resource whose reads fail: an engine that cannot produce the cleaned copy.
int32_t FailingRead(void*, char*, uint32_t, uint32_t*) { return -1; }
// With a ten-byte size and a seek that accepts any offset, only the read fails.
int32_t SizeTen(void*, int32_t* size) {
  *size = 10;
  return 0;
}
int32_t SeekAnywhere(void*, int32_t offset, int32_t* pos, int32_t) {
  if (pos) *pos = offset;
  return 0;
}

// dir_ is declared after scratch_, so it is initialised after the scratch directory exists; each
// test gets its own directory.
class AmscanIoPluginTest : public ::testing::Test {
 protected:
  ScratchDir scratch_{"zorb_amscan_io_"};
  const fs::path dir_ = scratch_.path();
};

// A symlink to a regular file, a FIFO, a directory, a missing name and null paths all yield no
// record; only the plain file opens, and its record reads the content but refuses a write.
TEST_F(AmscanIoPluginTest, OnlyRegularFilesAndNeverThroughALink) {
  Write(dir_ / "target", "secret");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir_ / "dir");
  // Each Plugin temporary is released at the end of its full expression.
  for (const char* name : {"link", "fifo", "dir", "missing"}) EXPECT_EQ(Plugin(dir_ / name).record, nullptr) << name;
  EXPECT_EQ(CreateAmscanIOPlugin(nullptr, nullptr, 0, 0, -1, nullptr), nullptr);
  Plugin p(dir_ / "target");
  ASSERT_NE(p.record, nullptr);
  EXPECT_EQ(p.record->header, 72u);
  EXPECT_EQ(p.record->cf_Release, FreeAmscanIOPlugin);
  char buf[16];
  uint32_t got = 0;
  ASSERT_EQ(p.record->cf_Read(p.record->context, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "secret");
  uint32_t written = 0;
  EXPECT_EQ(p.record->cf_Write(p.record->context, buf, 1, &written), -1) << "read-only descriptor";
}

// ftruncate makes a 3 GiB sparse file without writing data; the 32-bit size saturates at
// 2147483647 while the 64-bit size reports all 3 << 30 bytes.
TEST_F(AmscanIoPluginTest, SizesAndAttributes) {
  const fs::path big = dir_ / "sparse";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
  close(fd);
  Plugin p(big);
  ASSERT_NE(p.record, nullptr);
  int32_t narrow = 0;
  uint64_t wide = 0;
  ASSERT_EQ(p.record->cf_GetSize(p.record->context, &narrow), 0);
  ASSERT_EQ(p.record->GetSizeEx(p.record->context, &wide), 0);
  EXPECT_EQ(narrow, 2147483647);
  EXPECT_EQ(wide, 3ULL << 30);
  // The attribute call checks the caller's size field: 31 is refused and 32 accepted, after which
  // flags and write time are compared with stat of the same file.
  FILETIMEDATA times{};
  times.size = 31;
  EXPECT_EQ(p.record->cf_GetAttr(p.record->context, 1, &times), -99);
  times.size = 32;
  ASSERT_EQ(p.record->cf_GetAttr(p.record->context, 1, &times), 0);
  struct stat st {};
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(times.flags, 7u);
  EXPECT_EQ(times.last_write_time, st.st_mtime);
  EXPECT_EQ(p.record->cf_GetAttr(p.record->context, 2, &times), -91);
  // A 176-byte buffer is accepted for selector 0x1001 with its size left unchanged; selector 0x8
  // is refused.
  uint8_t records[176];
  int32_t size = sizeof records;
  EXPECT_EQ(p.record->cf_GetAttrEx(p.record->context, 0x1001, records, &size), 0);
  EXPECT_EQ(size, 176);
  size = sizeof records;
  EXPECT_EQ(p.record->cf_GetAttrEx(p.record->context, 0x8, records, &size), -54);
}

// The file was renamed after it was opened: the delete finds it through its
// descriptor and removes it under its new name.
TEST_F(AmscanIoPluginTest, DeleteFollowsAMovedFile) {
  Write(dir_ / "infected", "x");
  Plugin p(dir_ / "infected");
  ASSERT_NE(p.record, nullptr);
  fs::rename(dir_ / "infected", dir_ / "moved");
  // A null resource asks for a delete, which succeeds although the name opened no longer exists.
  EXPECT_EQ(p.record->cf_Replace(p.record->context, nullptr), 0);
  EXPECT_FALSE(fs::exists(dir_ / "moved"));
}

TEST_F(AmscanIoPluginTest, ReplaceKeepsModeAndOwner) {
  Write(dir_ / "file", "infected content", 0640);
  // chmod pins the mode exactly, since open applied the umask to 0640; the owner is changed only
  // as root, so the uid and gid checks run only then.
  ASSERT_EQ(chmod((dir_ / "file").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((dir_ / "file").c_str(), 1234, 4321), 0);
  }
  Write(dir_ / "clean", "cleaned");
  VSResource* res = nullptr;
  // The cleaned copy is opened as an engine file resource for reading, and closed after the
  // replace.
  ASSERT_EQ(VSOpenResource((void*)(dir_ / "clean").c_str(), VS_RT_FILE, VS_MODE_READ, 0, 0, &res), 0);
  Plugin p(dir_ / "file");
  ASSERT_NE(p.record, nullptr);
  EXPECT_EQ(p.record->cf_Replace(p.record->context, res), 0);
  VSCloseResource(res);
  EXPECT_EQ(ReadFile((dir_ / "file").string()), "cleaned");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "not 0555";
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  // Two entries remain, the replaced file and the clean source, so no temporary of the replace is
  // left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "no temporary left";
}

// A copy that fails leaves the original file as it was.
TEST_F(AmscanIoPluginTest, FailedCopyKeepsTheOriginal) {
  Write(dir_ / "file", "original");
  // A hand-built plug-in record with only size, seek and read filled in; its failing read makes
  // the replace return -96 and leaves the single file as written.
  zorb_ioplugin source{};
  source.header = 72;
  source.cf_GetSize = SizeTen;
  source.cf_Seek = SeekAnywhere;
  source.cf_Read = FailingRead;
  VSResource* res = nullptr;
  ASSERT_EQ(VSOpenResource(&source, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
  Plugin p(dir_ / "file");
  ASSERT_NE(p.record, nullptr);
  EXPECT_EQ(p.record->cf_Replace(p.record->context, res), -96);
  VSCloseResource(res);
  EXPECT_EQ(ReadFile((dir_ / "file").string()), "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
}

// A link planted under the name while the file was scanned is replaced by
// the cleaned file, and its target is never written.
TEST_F(AmscanIoPluginTest, ReplaceNeverWritesThroughAPlantedLink) {
  Write(dir_ / "file", "infected");
  Write(dir_ / "victim", "keep me");
  Plugin p(dir_ / "file");
  ASSERT_NE(p.record, nullptr);
  // The name is swapped for a link after the plug-in opened the file, so the replace must act on
  // the name without following it.
  fs::remove(dir_ / "file");
  fs::create_symlink(dir_ / "victim", dir_ / "file");
  Write(dir_ / "clean", "cleaned");
  VSResource* res = nullptr;
  ASSERT_EQ(VSOpenResource((void*)(dir_ / "clean").c_str(), VS_RT_FILE, VS_MODE_READ, 0, 0, &res), 0);
  // The return value is not checked; only the victim's content matters here.
  p.record->cf_Replace(p.record->context, res);
  VSCloseResource(res);
  EXPECT_EQ(ReadFile((dir_ / "victim").string()), "keep me");
}

}  // namespace
