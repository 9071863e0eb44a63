// Replacing files whole through the real file system: what the target holds
// after each outcome, and that no temporary is ever left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "mount_namespace.h"
#include "scratch_dir.h"
#include "zorb_file_replace.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const fs::path& dir) { return SortedNames(dir); }

void Put(const fs::path& p, const std::string& text) { ASSERT_TRUE(WriteText(p, text)) << p; }

struct Dir {
  int fd;
  explicit Dir(const fs::path& p) : fd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Dir() { close(fd); }
};

// What is in the directory before, how the replacement goes, and what the
// target holds after it.
TEST(FileReplace, EachOutcomeLeavesTheTargetWholeAndNoTemporary) {
  enum class Setup { kNothing, kOldFile, kStaleTemporaries, kLinkAtTarget, kDirectoryAtTarget };
  enum class Writer { kContent, kFails };
  struct Case {
    const char* why;
    Setup setup;
    Writer writer;
    ZorbReplaceOutcome outcome;
    const char* after;  // the target's content; nullptr: a directory still
  } cases[] = {
      {"a new file", Setup::kNothing, Writer::kContent, ZorbReplaceOutcome::kDone, "new"},
      {"an old file replaced", Setup::kOldFile, Writer::kContent, ZorbReplaceOutcome::kDone, "new"},
      {"temporaries a killed run left beside it", Setup::kStaleTemporaries, Writer::kContent,
       ZorbReplaceOutcome::kDone, "new"},
      {"a link at the name is replaced, its file kept", Setup::kLinkAtTarget, Writer::kContent,
       ZorbReplaceOutcome::kDone, "new"},
      {"a write that fails keeps the old file", Setup::kOldFile, Writer::kFails, ZorbReplaceOutcome::kWriteFailed,
       "old"},
      {"a rename that fails keeps what is there", Setup::kDirectoryAtTarget, Writer::kContent,
       ZorbReplaceOutcome::kRenameFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchDir dir("zorb_replace.");
    const fs::path target = dir.file("target");
    std::vector<std::string> kept;  // names besides the target that must stay as they are
    switch (c.setup) {
      case Setup::kNothing: break;
      case Setup::kOldFile: Put(target, "old"); break;
      case Setup::kStaleTemporaries:
        Put(target, "old");
        Put(dir.file(".target.tmp.AbC123"), "half");
        ASSERT_EQ(symlink("/etc/passwd", dir.file(".target.tmp.xYz789").c_str()), 0);
        kept = {".target.tmp.AbC123", ".target.tmp.xYz789"};
        break;
      case Setup::kLinkAtTarget:
        Put(dir.file("elsewhere"), "elsewhere");
        ASSERT_EQ(symlink("elsewhere", target.c_str()), 0);
        kept = {"elsewhere"};
        break;
      case Setup::kDirectoryAtTarget:
        fs::create_directory(target);
        Put(target / "inside", "inside");
        break;
    }
    const std::string content = "new";
    Dir d(dir.path());
    ZorbPendingReplace pending(d.fd, "target", 0640, ZorbReplaceMode::kExact, [&](int fd) {
      if (c.writer == Writer::kFails) {
        errno = ENOSPC;
        return false;
      }
      return write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    });
    EXPECT_EQ(pending.Commit(), c.outcome);
    EXPECT_EQ(pending.Error() != 0, c.outcome != ZorbReplaceOutcome::kDone);
    if (c.after) {
      EXPECT_EQ(ReadFile(target), c.after);
      struct stat st {};
      ASSERT_EQ(lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (c.outcome == ZorbReplaceOutcome::kDone) {
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
    } else {
      EXPECT_EQ(ReadFile(target / "inside"), "inside");
    }
    std::vector<std::string> expected = kept;
    expected.push_back("target");
    std::sort(expected.begin(), expected.end());
    if (c.setup == Setup::kNothing && c.outcome != ZorbReplaceOutcome::kDone) expected = {};
    EXPECT_EQ(Names(dir.path()), expected) << "a temporary was left, or a name beside it touched";
    if (c.setup == Setup::kStaleTemporaries) {
      EXPECT_EQ(ReadFile(dir.file(".target.tmp.AbC123")), "half");
    }
    if (c.setup == Setup::kLinkAtTarget) {
      EXPECT_EQ(ReadFile(dir.file("elsewhere")), "elsewhere");
    }
  }
}

// Until Commit the target keeps its old content; a replacement dropped
// uncommitted removes its temporary.
TEST(FileReplace, AnUncommittedReplacementLeavesNothing) {
  ScratchDir dir("zorb_replace.");
  const fs::path target = dir.file("target");
  Put(target, "old");
  {
    ZorbPendingReplace pending(target.string(), 0600, ZorbReplaceMode::kExact,
                               [](int fd) { return write(fd, "new", 3) == 3; });
    ASSERT_TRUE(pending.Written());
    EXPECT_TRUE(fs::exists(dir.file(pending.TmpName())));
    EXPECT_EQ(ReadFile(target), "old");
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

// Replacements through a lent directory use its descriptor and open none of
// their own: many pending at once hold no descriptor each, and the lender's
// stays open after them.
TEST(FileReplace, ALentDirectoryServesManyPendingReplacements) {
  ScratchDir dir("zorb_replace.");
  Dir lent(dir.path());
  ASSERT_GE(lent.fd, 0);
  const auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_files();
  {
    std::vector<std::unique_ptr<ZorbPendingReplace>> pending;
    for (int i = 0; i < 50; ++i) {
      const std::string text = "content " + std::to_string(i);
      pending.push_back(std::make_unique<ZorbPendingReplace>(
          ZorbLentDir{lent.fd}, "f" + std::to_string(i), 0600, ZorbReplaceMode::kExact,
          [text](int fd) { return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }));
      ASSERT_TRUE(pending.back()->Written()) << i;
    }
    EXPECT_EQ(open_files(), before);
    for (auto& p : pending) EXPECT_EQ(p->Commit(), ZorbReplaceOutcome::kDone);
  }
  EXPECT_EQ(fcntl(lent.fd, F_GETFD), FD_CLOEXEC);  // still the lender's, still open
  EXPECT_EQ(Names(dir.path()).size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFile(dir.file("f" + std::to_string(i))), "content " + std::to_string(i));
}

// An unnamed temporary has no name in the directory while it is written,
// nor while it waits for its commit; committed it is the target, dropped it
// leaves nothing.
TEST(FileReplace, AnUnnamedTemporaryHasNoNameUntilItsCommit) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    ScratchDir dir("zorb_replace.");
    const fs::path target = dir.file("target");
    Put(target, "old");
    std::vector<std::string> while_written;
    {
      ZorbPendingReplace pending(
          target.string(), 0640, ZorbReplaceMode::kExact,
          [&](int fd) {
            while_written = Names(dir.path());
            return write(fd, "new", 3) == 3;
          },
          ZorbReplaceTemp::kUnnamed);
      ASSERT_TRUE(pending.Written());
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
      EXPECT_EQ(pending.TmpName(), "");
      if (commit) {
        EXPECT_EQ(pending.Commit(), ZorbReplaceOutcome::kDone);
      }
    }
    EXPECT_EQ(while_written, std::vector<std::string>{"target"});
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(target), commit ? "new" : "old");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    if (commit) {
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
}

// The mode rule: exact whatever the umask, or as creating the file would.
TEST(FileReplace, TheModeIsExactOrLessTheUmask) {
  ScratchDir dir("zorb_replace.");
  const mode_t old_mask = umask(027);
  struct Case {
    ZorbReplaceMode rule;
    mode_t mode, expected;
  } cases[] = {{ZorbReplaceMode::kExact, 0644, 0644}, {ZorbReplaceMode::kLessUmask, 0666, 0640}};
  for (const Case& c : cases) {
    const std::string path = dir.file("target").string();
    ASSERT_EQ(zorb_replace_file(path, "x", 1, c.mode, c.rule), ZorbReplaceOutcome::kDone);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  umask(old_mask);
}

// A full file system: the write fails, the old file stays whole and no
// temporary (not even an empty one) is left.
TEST(FileReplace, AFullFileSystemKeepsTheOldFile) {
  if (!InPrivateMountNamespace()) {
    if (!PrivateMountNamespacePossible()) GTEST_SKIP() << "no private mount namespace can be made here";
    RerunInPrivateMountNamespace();
    return;
  }
  ScratchDir dir("zorb_replace.");
  ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path().string()};
  const fs::path target = dir.file("target");
  Put(target, "old");
  const std::string big(256 * 1024, 'n');
  int error = 0;
  Dir d(dir.path());
  EXPECT_EQ(zorb_replace_file_at(d.fd, "target", big.data(), big.size(), 0600, ZorbReplaceMode::kExact, &error),
            ZorbReplaceOutcome::kWriteFailed);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

// What a killed run left beside a target is recognised by its shape and
// removed, the directory named by a descriptor or by the target's path;
// every other name stays.
TEST(FileReplace, LeftTemporariesAreRemovedAndNothingElse) {
  for (const bool by_path : {false, true}) {
    SCOPED_TRACE(by_path ? "by path" : "by descriptor");
    ScratchDir dir("zorb_replace.");
    const std::vector<std::string> left = {".target.tmp.AbC123", ".target.tmp.000000"};
    const std::vector<std::string> others = {"target", ".other.tmp.AbC123", ".target.tmp.AbC12", "target.tmp.AbC123",
                                             ".target.tmp.AbC12-", ".target.tmp.AbC1234"};
    for (const std::string& name : left) Put(dir.file(name), "x");
    for (const std::string& name : others) Put(dir.file(name), "x");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file(".target.tmp.LiNk00").c_str()), 0);
    if (by_path) {
      zorb_remove_replace_temporaries(dir.file("target").string());
    } else {
      Dir d(dir.path());
      zorb_remove_replace_temporaries(d.fd, "target");
    }
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path()), expected);
  }
  std::string target;
  EXPECT_TRUE(zorb_replace_temporary_of(".a.b.tmp.Zz0099", &target));
  EXPECT_EQ(target, "a.b");
}

// Any name a file system takes can be replaced: up to 243 bytes the
// temporary holds the whole name, past it a cut one that still fits in a
// directory entry; both roads, and the temporaries of a long name are told
// apart from those of another long name with the same head.
TEST(FileReplace, NamesUpToTheLongestAreReplaced) {
  std::string wide;  // 82 three-byte characters: 246 bytes
  for (int i = 0; i < 82; ++i) wide += "\xe6\xbc\xa2";
  const std::string names[] = {std::string(243, 'a'), std::string(244, 'b'), std::string(255, 'c'), wide};
  for (const std::string& name : names) {
    for (const ZorbReplaceTemp temp : {ZorbReplaceTemp::kNamed, ZorbReplaceTemp::kUnnamed}) {
      SCOPED_TRACE(std::to_string(name.size()) + (temp == ZorbReplaceTemp::kNamed ? " bytes, named" : " bytes, unnamed"));
      ScratchDir dir("zorb_replace.");
      const fs::path target = dir.file(name);
      Put(target, "old");
      Dir d(dir.path());
      std::vector<std::string> while_written;
      ZorbPendingReplace pending(
          d.fd, name, 0600, ZorbReplaceMode::kExact,
          [&](int fd) {
            while_written = Names(dir.path());
            return write(fd, "new", 3) == 3;
          },
          temp);
      ASSERT_TRUE(pending.Written()) << strerror(pending.Error());
      EXPECT_EQ(pending.Commit(), ZorbReplaceOutcome::kDone) << strerror(pending.Error());
      EXPECT_EQ(ReadFile(target), "new");
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
      // The temporary's name, as it was while it existed.
      const std::string tmp = pending.TmpName();
      ASSERT_FALSE(tmp.empty());
      EXPECT_LE(tmp.size(), 255u);
      EXPECT_TRUE(zorb_replace_is_temporary_of(tmp, name));
      EXPECT_FALSE(zorb_replace_is_temporary_of(tmp, name.substr(0, name.size() - 1)));
      if (temp == ZorbReplaceTemp::kNamed) {
        EXPECT_EQ(while_written.size(), 2u) << "the named temporary beside the target";
      }
    }
  }
  // What a killed run left of a long name's replacement is swept with it,
  // and only for it.
  ScratchDir dir("zorb_replace.");
  const std::string mine = std::string(250, 'x') + "1", theirs = std::string(250, 'x') + "2";
  for (const std::string& name : {mine, theirs}) {
    Put(dir.file(name), "old");
    ZorbPendingReplace left(dir.file(name).string(), 0600, ZorbReplaceMode::kExact,
                            [](int fd) { return write(fd, "x", 1) == 1; });
    ASSERT_TRUE(left.Written());
    // Moved aside under another name of the same shape: dropped, the
    // replacement no longer finds it, as after a kill.
    const std::string tmp = left.TmpName();
    ASSERT_EQ(rename(dir.file(tmp).c_str(), dir.file(tmp.substr(0, tmp.size() - 6) + "Left00").c_str()), 0);
  }
  zorb_remove_replace_temporaries(dir.file(mine).string());
  const std::vector<std::string> names_left = Names(dir.path());
  ASSERT_EQ(names_left.size(), 3u);
  EXPECT_TRUE(zorb_replace_is_temporary_of(names_left[0], theirs)) << names_left[0];
}

}  // namespace
