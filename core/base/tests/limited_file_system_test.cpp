// New files and replacements on a file system with the limits of removable
// media and shares (tests/e2e/memory_fs.py over FUSE, mounted in a private
// mount namespace so that a kill leaves no mount): no unnamed files, no
// hard links, names checked as UTF-8.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "fuse_test_mount.h"
#include "mount_namespace.h"
#include "scratch_dir.h"
#include "zorb_file_replace.h"
#include "zorb_new_file.h"

namespace fs = std::filesystem;

namespace {

class LimitedFileSystem : public ::testing::Test {
 protected:
  // The file system served with options at dir_/m; fails the test when it
  // does not mount on a machine that can mount it.
  ::testing::AssertionResult Mount(const std::vector<std::string>& options) {
    mount_.reset();
    const fs::path at = dir_.file("m" + std::to_string(++mounts_));
    mount_ = std::make_unique<FuseTestMount>(at, ZORB_MEMORY_FS_PATH, options);
    if (!mount_->mounted()) return ::testing::AssertionFailure() << mount_->failure();
    at_ = at;
    return ::testing::AssertionSuccess();
  }
  void TearDown() override { mount_.reset(); }

  ScratchDir dir_{"zorb_limited_fs."};
  std::unique_ptr<FuseTestMount> mount_;
  fs::path at_;
  int mounts_ = 0;
};

#define RUN_IN_OWN_MOUNT_NAMESPACE()                                                             \
  do {                                                                                           \
    if (!InPrivateMountNamespace()) {                                                            \
      if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;     \
      if (!PrivateMountNamespacePossible()) GTEST_SKIP() << "no private mount namespace here";   \
      RerunInPrivateMountNamespace();                                                            \
      return;                                                                                    \
    }                                                                                            \
  } while (0)

bool DrawTemp(std::string* name) {
  static int n = 0;
  *name = ".new." + std::to_string(++n);
  return true;
}

// Without hard links the file is named by a rename that never replaces:
// placed whole under a free name, a taken name stays as it was (EEXIST),
// and no temporary is left. Where that rename is missing too, nothing is
// named and the link's refusal is the answer.
TEST_F(LimitedFileSystem, WithoutHardLinksAFileIsNamedWithoutReplacingAnything) {
  RUN_IN_OWN_MOUNT_NAMESPACE();
  const struct {
    const char* why;
    std::vector<std::string> options;
    bool taken;
    bool placed;
    int error;
    const char* after;  // the target's content, nullptr: no target
  } cases[] = {
      {"a free name", {"--no-link"}, false, true, 0, "new"},
      {"a taken name", {"--no-link"}, true, false, EEXIST, "old"},
      {"no rename that never replaces either", {"--no-link", "--no-rename2"}, false, false, EPERM, nullptr},
      {"with hard links", {}, false, true, 0, "new"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Mount(c.options));
    for (const ZorbNewFile::Kind kind : {ZorbNewFile::Kind::kNamed, ZorbNewFile::Kind::kUnnamed}) {
      SCOPED_TRACE(std::string(c.why) + (kind == ZorbNewFile::Kind::kNamed ? ", named" : ", unnamed"));
      const fs::path target = at_ / "target";
      fs::remove(target);
      if (c.taken) {
        ASSERT_TRUE(WriteText(target, "old"));
      }
      const int dir_fd = open(at_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir_fd, 0);
      {
        ZorbNewFile file(dir_fd, kind, O_RDWR, 0600, DrawTemp);
        ASSERT_TRUE(file.ok()) << strerror(file.error());
        EXPECT_FALSE(file.unnamed()) << "the file system has no unnamed files";
        ASSERT_EQ(write(file.fd(), "new", 3), 3);
        errno = 0;
        const bool placed = file.LinkAs("target");
        const int error = errno;
        EXPECT_EQ(placed, c.placed);
        if (!c.placed) {
          EXPECT_EQ(error, c.error) << strerror(error);
        }
      }
      close(dir_fd);
      if (c.after) {
        EXPECT_EQ(ReadFile(target), c.after);
        EXPECT_EQ(SortedNames(at_), std::vector<std::string>{"target"}) << "a temporary was left";
      } else {
        EXPECT_EQ(SortedNames(at_), std::vector<std::string>{});
      }
    }
  }
}

// A long name's temporary keeps the name's head cut between two
// characters, so a file system that takes only valid UTF-8 names takes the
// temporary too.
TEST_F(LimitedFileSystem, LongMultiByteNamesAreReplacedWhereNamesMustBeUtf8) {
  RUN_IN_OWN_MOUNT_NAMESPACE();
  std::string three, four;  // 82 three-byte characters (246 bytes), 63 four-byte ones (252)
  for (int i = 0; i < 82; ++i) three += "\xe6\xbc\xa2";
  for (int i = 0; i < 63; ++i) four += "\xf0\x9f\x98\x80";
  std::string two_then_three = "\xc3\xa9";  // the cut lands elsewhere in a character
  while (two_then_three.size() < 250) two_then_three += "\xe6\xbc\xa2";
  ASSERT_TRUE(Mount({"--utf8-names"}));
  for (const std::string& name : {three, four, two_then_three}) {
    for (const ZorbReplaceTemp temp : {ZorbReplaceTemp::kNamed, ZorbReplaceTemp::kUnnamed}) {
      SCOPED_TRACE(std::to_string(name.size()) + (temp == ZorbReplaceTemp::kNamed ? " bytes, named" : " bytes, unnamed"));
      const fs::path target = at_ / name;
      ASSERT_TRUE(WriteText(target, "old"));
      const int dir_fd = open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir_fd, 0);
      {
        ZorbPendingReplace pending(dir_fd, name, 0600, ZorbReplaceMode::kExact,
                                   [](int fd) { return write(fd, "new", 3) == 3; }, temp);
        EXPECT_TRUE(pending.Written()) << strerror(pending.Error());
        EXPECT_EQ(pending.Commit(), ZorbReplaceOutcome::kDone) << strerror(pending.Error());
        EXPECT_LE(pending.TmpName().size(), 255u);
      }
      close(dir_fd);
      EXPECT_EQ(ReadFile(target), "new");
      EXPECT_EQ(SortedNames(at_), std::vector<std::string>{name}) << "a temporary was left";
      fs::remove(target);
    }
  }
}

}  // namespace
