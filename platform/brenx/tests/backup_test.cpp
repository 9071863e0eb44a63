// Quarantine backups against the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_format.h"
#include "brenx_test_util.h"
#include "file_text.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

std::string Openssl(const std::string& args) {
  return std::string("openssl enc -aes-256-cbc -pbkdf2 -pass pass:") + brenx::kBackupPassphrase + " " + args;
}

class BackupTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n) { return dir_.file(n).string(); }
  ScratchDir dir_{"zorb_brenx_bak."};
};

TEST_F(BackupTest, DecryptsWithOpensslToTheOriginalAfterItsHeader) {
  std::string original;
  for (int i = 0; i < 100000; ++i) original += static_cast<char>(i * 7);
  WriteFile(Path("src"), original);
  chmod(Path("src").c_str(), 0640);
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  ASSERT_EQ(system((Openssl("-d -in '" + Path("q.qtn") + "' -out '" + Path("plain") + "'")).c_str()), 0);
  std::string plain = ReadFile(Path("plain"));
  ASSERT_GT(plain.size(), original.size());
  EXPECT_EQ(plain.substr(plain.size() - original.size()), original);
  std::string header = plain.substr(0, plain.size() - original.size());
  VSBackupInfo info{};
  size_t len = 0;
  ASSERT_EQ(brenx::ParseBackupHeader(header, &info, &len), 1);
  EXPECT_EQ(len, header.size());
  EXPECT_STREQ(info.original_path, Path("src").c_str());
  EXPECT_EQ(info.size, original.size());
  EXPECT_EQ(info.mode, 0640u);
  VSBackupInfo got{};
  ASSERT_EQ(VSGetBackupFileInfo(Path("q.qtn").c_str(), &got), 0);
  EXPECT_STREQ(got.original_path, Path("src").c_str());
  // The descriptor form reads what was scanned, whatever the path says now.
  int fd = open(Path("src").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(VSEncBackupFileFD(fd, "/shown/name", Path("fd.qtn").c_str()), 0);
  close(fd);
  ASSERT_EQ(VSGetBackupFileInfo(Path("fd.qtn").c_str(), &got), 0);
  EXPECT_STREQ(got.original_path, "/shown/name");
}

TEST_F(BackupTest, OpensslMadeBackupRestoresWithOwnerAndMode) {
  std::string data = "restore me\nbyte for byte\x01\x02";
  VSBackupInfo info{};
  strcpy(info.original_path, "/some where/orig.bin");
  info.size = data.size();
  info.mode = 0751;
  bool root = geteuid() == 0;
  info.uid = root ? 1234 : geteuid();
  info.gid = root ? 2345 : getegid();
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), info.sha256);
  WriteFile(Path("plain"), brenx::FormatBackupHeader(info) + data);
  ASSERT_EQ(system(Openssl("-e -in '" + Path("plain") + "' -out '" + Path("o.qtn") + "'").c_str()), 0);
  ASSERT_EQ(VSRestoreFile(Path("o.qtn").c_str(), Path("restored").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("restored")), data);
  struct stat st;
  ASSERT_EQ(stat(Path("restored").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_uid, info.uid);
  EXPECT_EQ(st.st_gid, info.gid);
  VSBackupInfo got{};
  ASSERT_EQ(VSGetBackupFileInfo(Path("o.qtn").c_str(), &got), 0);
  EXPECT_STREQ(got.original_path, "/some where/orig.bin");
}

TEST_F(BackupTest, FlippedBitFailsAndLeavesNoTarget) {
  std::string original(50000, 'z');
  WriteFile(Path("src"), original);
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  std::string good = ReadFile(Path("q.qtn"));
  for (size_t at : {size_t{20}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x10;
    WriteFile(Path("bad.qtn"), bad);
    EXPECT_NE(VSRestoreFile(Path("bad.qtn").c_str(), Path("new").c_str()), 0) << at;
    EXPECT_FALSE(std::filesystem::exists(Path("new"))) << at;
    WriteFile(Path("old"), "keep");
    EXPECT_NE(VSRestoreFile(Path("bad.qtn").c_str(), Path("old").c_str()), 0) << at;
    EXPECT_EQ(ReadFile(Path("old")), "keep");
  }
  // No temporary files stay behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".brenx.", 0), 0u) << e.path();
}

TEST_F(BackupTest, FailuresAreReportedByKind) {
  EXPECT_EQ(VSEncBackupFile(Path("missing").c_str(), Path("q.qtn").c_str()), VS_BACKUP_SOURCE_ERROR);
  WriteFile(Path("src"), "x");
  EXPECT_EQ(VSEncBackupFile(Path("src").c_str(), Path("no/dir/q.qtn").c_str()), VS_BACKUP_TARGET_ERROR);
  EXPECT_EQ(VSEncBackupFile(dir_.path().c_str(), Path("q.qtn").c_str()), VS_BACKUP_SOURCE_ERROR);
  VSBackupInfo info{};
  EXPECT_EQ(VSGetBackupFileInfo(Path("missing").c_str(), &info), VS_RC_NOT_FOUND);
  WriteFile(Path("junk.qtn"), "Salted__12345678 not really ciphertext");
  EXPECT_NE(VSGetBackupFileInfo(Path("junk.qtn").c_str(), &info), 0);
}

TEST(BackupHeader, RejectsMalformedHeaders) {
  VSBackupInfo info{};
  strcpy(info.original_path, "/a\nb%c");
  info.size = 3;
  std::string good = brenx::FormatBackupHeader(info);
  VSBackupInfo out{};
  size_t len = 0;
  ASSERT_EQ(brenx::ParseBackupHeader(good + "abc", &out, &len), 1);
  EXPECT_STREQ(out.original_path, "/a\nb%c");
  EXPECT_EQ(brenx::ParseBackupHeader(good.substr(0, 30), &out, &len), 0);  // needs more
  std::string cases[] = {
      "BRENX-BACKUP 2\n",
      good.substr(0, good.find("size")) + good.substr(good.find("mode")),  // size missing
      good.substr(0, good.size() - 1) + "size 1\n\n",                       // repeated key
      "BRENX-BACKUP 1\npath %zz\nsize 1\nmode 1\nuid 1\ngid 1\nsha256 " + std::string(64, '0') + "\n\n",
      "BRENX-BACKUP 1\npath %00\nsize 1\nmode 1\nuid 1\ngid 1\nsha256 " + std::string(64, '0') + "\n\n",
      "BRENX-BACKUP 1\n" + std::string(brenx::kMaxBackupHeader, 'x'),
  };
  for (const auto& c : cases) EXPECT_LT(brenx::ParseBackupHeader(c, &out, &len), 0) << c.substr(0, 80);
}

}  // namespace
