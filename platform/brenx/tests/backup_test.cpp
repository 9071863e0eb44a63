// Quarantine backups against the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "backup_format.h"
#include "brenx_test_util.h"
#include "command_output.h"
#include "file_text.h"
#include "fuse_test_mount.h"
#include "mount_namespace.h"
#include "replace_leftovers.h"
#include "scratch_dir.h"
#include "sync_pace.h"
#include "zorb_file_replace.h"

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

// Owner, group and mode come back, set-user-ID and set-group-ID bits
// included: the owner is given first, since a change of owner clears them.
TEST_F(BackupTest, RoundTripKeepsSetIdBits) {
  const bool root = geteuid() == 0;
  for (mode_t mode : {0640, 04755, 02755, 06711}) {
    const std::string src = Path("src"), qtn = Path("m.qtn"), out = Path("out");
    WriteFile(src, "mode " + std::to_string(mode));
    if (root) {
      ASSERT_EQ(chown(src.c_str(), 1234, 2345), 0);
    }
    ASSERT_EQ(chmod(src.c_str(), mode), 0);
    ASSERT_EQ(VSEncBackupFile(src.c_str(), qtn.c_str()), 0);
    VSBackupInfo info{};
    ASSERT_EQ(VSGetBackupFileInfo(qtn.c_str(), &info), 0);
    EXPECT_EQ(info.mode, mode);
    ASSERT_EQ(VSRestoreFile(qtn.c_str(), out.c_str()), 0) << std::oct << mode;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(st.st_uid, root ? 1234u : geteuid());
    std::filesystem::remove(src);
    std::filesystem::remove(out);
  }
}

// Set-ID bits belong to the recorded owner and group: a restored file
// that gets another owner or group, because the caller asks for one or
// because the change of owner is not permitted, never carries them for
// it. Owner and group are what the restore gives; the mode is the
// recorded one less those bits.
TEST_F(BackupTest, SetIdBitsOnlyForTheRecordedOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    uid_t uid;  // recorded
    gid_t gid;
    mode_t mode;
    bool as_user;   // restored by user 4242 (who may not give the group)
    uint32_t ask_uid, ask_gid;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  } cases[] = {
      {"recorded owner", 65534, 65534, 04755, false, VS_RESTORE_BACKUP_OWNER, VS_RESTORE_BACKUP_OWNER, 65534, 65534,
       04755},
      {"root asked for, recorded 65534", 65534, 65534, 04755, false, 0, 0, 0, 0, 0755},
      {"root asked for, set-gid of 65534", 65534, 65534, 06755, false, 0, 65534, 0, 65534, 02755},
      {"group not permitted", 4242, 5555, 02755, true, VS_RESTORE_BACKUP_OWNER, VS_RESTORE_BACKUP_OWNER, 4242, 4242,
       0755},
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const Case& c : cases) {
    const std::string src = Path("src"), qtn = Path("s.qtn"), home = Path("home"), out = home + "/out";
    WriteFile(src, c.what);
    ASSERT_EQ(chown(src.c_str(), c.uid, c.gid), 0) << c.what;
    ASSERT_EQ(chmod(src.c_str(), c.mode), 0) << c.what;
    ASSERT_EQ(VSEncBackupFile(src.c_str(), qtn.c_str()), 0) << c.what;
    ASSERT_EQ(chmod(qtn.c_str(), 0644), 0);
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), c.as_user ? 4242 : 0, c.as_user ? 4242 : 0), 0);
    int rc = -100;
    if (c.as_user) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(4242) != 0 || setuid(4242) != 0) _exit(99);
        _exit(VSRestoreFileAs(qtn.c_str(), out.c_str(), c.ask_uid, c.ask_gid) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      rc = WEXITSTATUS(status);
    } else {
      rc = VSRestoreFileAs(qtn.c_str(), out.c_str(), c.ask_uid, c.ask_gid);
    }
    ASSERT_EQ(rc, 0) << c.what;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, c.want_uid) << c.what;
    EXPECT_EQ(st.st_gid, c.want_gid) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << c.what << std::oct << " mode " << (st.st_mode & 07777);
    fs::remove_all(home);
    fs::remove(src);
    fs::remove(qtn);
  }
}

// A restore never replaces what is at the target, whatever it is.
TEST_F(BackupTest, RestoreNeverReplacesTheTarget) {
  WriteFile(Path("src"), "backed up");
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  WriteFile(Path("victim"), "victim");
  std::filesystem::create_symlink(Path("victim"), Path("link"));
  WriteFile(Path("empty"), "");
  for (const char* name : {"src", "link", "empty"})
    EXPECT_EQ(VSRestoreFile(Path("q.qtn").c_str(), Path(name).c_str()), VS_RC_EXISTS) << name;
  EXPECT_EQ(ReadFile(Path("victim")), "victim");
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(ReadFile(Path("empty")), "");
  ASSERT_EQ(VSRestoreFile(Path("q.qtn").c_str(), Path("fresh").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("fresh")), "backed up");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".brenx.", 0), 0u) << e.path();
    EXPECT_FALSE(zorb_replace_temporary_of(e.path().filename().string(), nullptr)) << e.path();
  }
}

// The target's directories and the links on the way. A directory another
// user owns or others may write in, "..", or a link anyone but root and the
// file's owner could have placed is refused, and nothing is written
// anywhere; the owner's own and root's directories (a sticky one too) are
// taken, and so are links only root could have placed whose targets pass
// the same rules, and links of the owner's into the owner's directories.
struct RestoreWalkCase {
  const char* what;
  const char* target;
  int expected;
  bool needs_root;  // root-owned and other users' files cannot be made otherwise
};

class RestoreWalkTest : public BackupTest, public ::testing::WithParamInterface<RestoreWalkCase> {
 protected:
  // The tree every row walks, as its users would have made it.
  void MakeTree(bool root, uid_t owner) {
    namespace fs = std::filesystem;
    auto dir = [&](const char* name, mode_t mode, bool owners) {
      fs::create_directories(Path(name));
      ASSERT_EQ(chmod(Path(name).c_str(), mode), 0) << name;
      if (root && owners) {
        ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0) << name;
      }
    };
    dir("secret/sub", 0755, false);
    dir("secret", 0700, false);
    dir("home", 0755, false);
    dir("open", 0777, true);
    dir("groupw", 0770, false);
    dir("others757", 0757, true);
    dir("group775", 0775, true);
    dir("mine", 0755, true);
    dir("sticky", 01777, false);
    dir("sticky757", 01757, false);
    dir("system", 0755, false);
    dir("nested/inner", 0755, false);
    if (!root) return;
    fs::create_directories(Path("theirs"));
    ASSERT_EQ(chown(Path("theirs").c_str(), 5555, 5555), 0);
    // Links as root makes them, or as another user or the owner would have.
    auto link = [&](const std::string& target, const char* name, uid_t uid) {
      fs::create_symlink(target, Path(name));
      ASSERT_EQ(lchown(Path(name).c_str(), uid, uid), 0) << name;
    };
    link(Path("system"), "sys", 0);
    link("../../system", "nested/inner/up", 0);
    link(Path("mine"), "parentlink", 5555);
    link(Path("secret"), "home/gp", 5555);
    link(Path("system"), "sticky/planted", 0);
    link(Path("system"), "sticky757/planted", 0);
    link(Path("system"), "ownlink", owner);
    link("mine", "ownhome", owner);
    link(Path("system"), "mine/rootlink", 0);
    link(Path("open"), "toopen", 0);
    link("loop2", "loop1", 0);
    link("loop1", "loop2", 0);
    // chain0 -> chain1 -> ... -> chain40 -> system: 41 links from chain0.
    for (int i = 0; i <= 40; ++i)
      link(i == 40 ? Path("system") : "chain" + std::to_string(i + 1), ("chain" + std::to_string(i)).c_str(), 0);
  }
};

TEST_P(RestoreWalkTest, RestoreWalksOnlyTrustedDirectoriesAndLinks) {
  namespace fs = std::filesystem;
  const RestoreWalkCase& c = GetParam();
  const bool root = geteuid() == 0;
  if (c.needs_root && !root) GTEST_SKIP() << "needs root";
  const uid_t owner = root ? 4242 : geteuid();
  WriteFile(Path("src"), "payload");
  if (root) {
    ASSERT_EQ(chown(Path("src").c_str(), owner, owner), 0);
  }
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(MakeTree(root, owner));
  const int rc = VSRestoreFile(Path("q.qtn").c_str(), Path(c.target).c_str());
  EXPECT_EQ(rc, c.expected);
  std::set<fs::path> expected{Path("src"), Path("q.qtn")};
  if (rc == 0 && c.expected == 0) {
    EXPECT_EQ(ReadFile(Path(c.target)), "payload");
    expected.insert(fs::canonical(Path(c.target)));
    struct stat st;
    ASSERT_EQ(stat(Path(c.target).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
  }
  // A refused restore writes nothing anywhere.
  std::set<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (fs::is_regular_file(e.symlink_status())) files.insert(e.path());
  EXPECT_EQ(files, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestoreWalkTest,
    ::testing::Values(
        RestoreWalkCase{"owner's directory", "mine/evil", 0, false},
        RestoreWalkCase{"sticky directory", "sticky/evil", 0, false},
        RestoreWalkCase{"sticky directory writable by others, not its group", "sticky757/evil", 0, false},
        RestoreWalkCase{"directory writable by all", "open/evil", VS_RC_UNSAFE_PATH, false},
        RestoreWalkCase{"directory writable by its group", "groupw/evil", VS_RC_UNSAFE_PATH, false},
        RestoreWalkCase{"directory writable by others", "others757/evil", VS_RC_UNSAFE_PATH, false},
        RestoreWalkCase{"directory writable by group and read by others", "group775/evil", VS_RC_UNSAFE_PATH,
                        false},
        RestoreWalkCase{"\"..\" in the path", "mine/../secret/evil", VS_RC_UNSAFE_PATH, false},
        RestoreWalkCase{"missing directory", "missing/evil", VS_RC_NOT_FOUND, false},
        RestoreWalkCase{"another user's directory", "theirs/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"root-owned link on the path", "sys/evil_sys", 0, true},
        RestoreWalkCase{"root-owned link with \"..\" in its target", "nested/inner/up/evil_up", 0, true},
        RestoreWalkCase{"link owned by another user", "parentlink/evil_other", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"link of another user deeper in the path", "home/gp/sub/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"root-owned link in a sticky directory", "sticky/planted/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"root-owned link in a sticky directory of mode 01757", "sticky757/planted/evil",
                        VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"owner's link into root's directory", "ownlink/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"owner's link into the owner's directory", "ownhome/evil_own", 0, true},
        RestoreWalkCase{"root-owned link in the owner's directory", "mine/rootlink/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"root-owned link into a directory writable by all", "toopen/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"link loop", "loop1/evil", VS_RC_UNSAFE_PATH, true},
        RestoreWalkCase{"40 links", "chain1/evil_chain", 0, true},
        RestoreWalkCase{"41 links", "chain0/evil", VS_RC_UNSAFE_PATH, true}),
    [](const ::testing::TestParamInfo<RestoreWalkCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A target named through another mount namespace's /proc/<pid>/root is
// restored where the kernel's lookup of that name goes (that process's
// folder), never into the host's folder of the same path that the link's
// text ("/") names.
TEST_F(BackupTest, ARestoreThroughAProcessRootGoesWhereTheKernelGoes) {
  const std::string data = Path("data");
  std::filesystem::create_directory(data);
  FILE* out = popen(("exec unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=0755 brenx-holder "
                     "\"$1\" && echo $$ && exec sleep 600' holder " + data)
                        .c_str(),
                    "r");
  ASSERT_NE(out, nullptr);
  char line[64] = {};
  const pid_t pid = fgets(line, sizeof line, out) != nullptr ? atoi(line) : 0;
  struct Holder {
    pid_t pid;
    FILE* out;
    ~Holder() {
      if (pid > 0) kill(pid, SIGKILL);
      pclose(out);
    }
  } holder{pid, out};
  ASSERT_GT(pid, 0);
  WriteFile(Path("src"), "payload");
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  const std::string target = "/proc/" + std::to_string(pid) + "/root" + data + "/t";
  EXPECT_EQ(VSRestoreFile(Path("q.qtn").c_str(), target.c_str()), 0);
  EXPECT_EQ(ReadFile(target), "payload");
  EXPECT_FALSE(std::filesystem::exists(data + "/t"));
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
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".brenx.", 0), 0u) << e.path();
    EXPECT_FALSE(zorb_replace_temporary_of(e.path().filename().string(), nullptr)) << e.path();
  }
}

// A backup first clears what a killed backup to the same path left; the
// other files of the directory stay.
TEST_F(BackupTest, BackupClearsWhatAKillLeftOfItsTarget) {
  WriteFile(Path("src"), "content");
  const PlantedLeftovers planted(dir_.path(), "q.qtn");
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  EXPECT_EQ(planted.LeftoversStill(), std::vector<std::string>{});
  EXPECT_EQ(planted.BystandersGone(), std::vector<std::string>{});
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

// The path field holds at most 4095 bytes: with its NUL that fills
// original_path exactly; one byte more would put the NUL into the next
// field.
TEST(BackupHeader, PathLengthLimit) {
  struct Case {
    size_t length;
    bool accepted;
  };
  for (const Case c : {Case{1, true}, Case{4094, true}, Case{4095, true}, Case{4096, false}, Case{5000, false}}) {
    const std::string text = "BRENX-BACKUP 1\npath /" + std::string(c.length - 1, 'p') +
                             "\nsize 1\nmode 644\nuid 1\ngid 2\nsha256 " + std::string(64, '0') + "\n\n";
    VSBackupInfo out{};
    out.size = 77;
    size_t len = 0;
    const int rc = brenx::ParseBackupHeader(text, &out, &len);
    if (c.accepted) {
      ASSERT_EQ(rc, 1) << c.length;
      EXPECT_EQ(strnlen(out.original_path, sizeof out.original_path), c.length);
      EXPECT_EQ(out.size, 1u) << c.length;
      EXPECT_EQ(out.uid, 1u);
    } else {
      EXPECT_LT(rc, 0) << c.length;
      EXPECT_EQ(out.size, 77u) << "nothing written on refusal";
    }
  }
  // The writer refuses what the reader would.
  ScratchDir dir("zorb_brenx_bak.");
  const std::string src = dir.file("src").string();
  WriteFile(src, "x");
  const int fd = open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case c : {Case{4095, true}, Case{4096, false}}) {
    const std::string name = "/" + std::string(c.length - 1, 'n');
    const std::string qtn = dir.file("long.qtn").string();
    EXPECT_EQ(VSEncBackupFileFD(fd, name.c_str(), qtn.c_str()), c.accepted ? 0 : VS_BACKUP_SOURCE_ERROR) << c.length;
    VSBackupInfo info{};
    if (c.accepted) {
      ASSERT_EQ(VSGetBackupFileInfo(qtn.c_str(), &info), 0);
      EXPECT_EQ(std::string(info.original_path), name);
    }
  }
  close(fd);
}

}  // namespace

namespace {

// A restore whose caller says no right before the naming writes nothing
// under any name; asked again and allowed, it restores.
TEST_F(BackupTest, ARestoreTheCallerStopsNamesNothing) {
  WriteFile(Path("src"), "restored bytes");
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  ASSERT_EQ(unlink(Path("src").c_str()), 0);
  int asked = 0;
  auto answer = [](void* ctx) {
    int* n = static_cast<int*>(ctx);
    return (*n)++ == 0 ? 0 : 1;  // no the first time
  };
  EXPECT_EQ(VSRestoreFileAsUnless(Path("q.qtn").c_str(), Path("src").c_str(), VS_RESTORE_BACKUP_OWNER,
                                  VS_RESTORE_BACKUP_OWNER, answer, &asked),
            VS_RC_STOPPED);
  EXPECT_EQ(asked, 1) << "asked once, after the content was complete";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"q.qtn"});
  EXPECT_EQ(VSRestoreFileAsUnless(Path("q.qtn").c_str(), Path("src").c_str(), VS_RESTORE_BACKUP_OWNER,
                                  VS_RESTORE_BACKUP_OWNER, answer, &asked),
            0);
  EXPECT_EQ(ReadFile(Path("src")), "restored bytes");
}

// A stepped restore tells each call on the target's file systems before it
// makes it: the lookups of the path from "/", then the writes (one a chunk),
// the sync and the link, each with the directory it is made in and that
// directory's device; stopped at the first step of any kind, it leaves
// nothing.
TEST_F(BackupTest, AStepperIsToldEachCallAndMayStopAtAny) {
  std::string original(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 13);
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile(Path("src"), original);
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  const std::string target = Path("d") + "/restored";
  struct stat dir_st;
  ASSERT_EQ(stat(Path("d").c_str(), &dir_st), 0);

  struct Told {
    std::vector<int> kinds;
    std::vector<std::string> names;
    std::vector<uint64_t> devices;
    int stop_at = 0;  // the first step of this kind says no; 0: none
    static int Step(void* self, const VSRestoreCall* call) {
      auto* t = static_cast<Told*>(self);
      t->kinds.push_back(call->kind);
      t->names.push_back(call->name);
      t->devices.push_back(call->dir_device);
      return call->kind == t->stop_at ? 0 : 1;
    }
  };
  auto only_backup_left = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path("d"))) names.insert(e.path().filename().string());
    return names.empty();
  };
  for (int kind : {VS_RESTORE_LOOKUP, VS_RESTORE_WRITE, VS_RESTORE_SYNC, VS_RESTORE_LINK}) {
    Told told;
    told.stop_at = kind;
    EXPECT_EQ(VSRestoreFileAsStepped(Path("q.qtn").c_str(), target.c_str(), VS_RESTORE_BACKUP_OWNER,
                                     VS_RESTORE_BACKUP_OWNER, Told::Step, &told),
              VS_RC_STOPPED)
        << kind;
    EXPECT_EQ(told.kinds.back(), kind);
    EXPECT_TRUE(only_backup_left()) << kind;
  }

  Told told;
  ASSERT_EQ(VSRestoreFileAsStepped(Path("q.qtn").c_str(), target.c_str(), VS_RESTORE_BACKUP_OWNER,
                                   VS_RESTORE_BACKUP_OWNER, Told::Step, &told),
            0);
  EXPECT_EQ(ReadFile(target), original);
  // The path's lookups, "/" first, "d" last.
  const size_t lookups = static_cast<size_t>(std::count(told.kinds.begin(), told.kinds.end(), VS_RESTORE_LOOKUP));
  ASSERT_GE(lookups, 2u);
  EXPECT_EQ(told.names[0], "/");
  EXPECT_EQ(told.devices[0], VS_NO_DEVICE);
  EXPECT_EQ(told.names[lookups - 1], "d");
  // Then the copy: the file made, a write a chunk, its owner and mode, the
  // syncs as it copies; the last sync and the link last, all in the
  // target's directory.
  const size_t writes = static_cast<size_t>(std::count(told.kinds.begin(), told.kinds.end(), VS_RESTORE_WRITE));
  const size_t syncs = static_cast<size_t>(std::count(told.kinds.begin(), told.kinds.end(), VS_RESTORE_SYNC));
  EXPECT_GE(writes, original.size() / (64 * 1024) + 2);
  EXPECT_GE(syncs, 1u);
  ASSERT_EQ(told.kinds.size(), lookups + writes + syncs + 1);
  EXPECT_EQ(told.kinds[told.kinds.size() - 2], VS_RESTORE_SYNC);
  EXPECT_EQ(told.kinds.back(), VS_RESTORE_LINK);
  for (size_t i = lookups; i < told.kinds.size(); ++i) {
    EXPECT_EQ(told.names[i], "restored") << i;
    EXPECT_EQ(told.devices[i], static_cast<uint64_t>(dir_st.st_dev)) << i;
  }
}

// A restore syncs the file as it copies it, each sync a step of its own:
// between two syncs go at most SyncPace::kMost bytes of writes, so the last
// sync, right before the link, carries little whatever the file's size.
TEST_F(BackupTest, ALargeRestoreSyncsAsItCopies) {
  std::string original(12 << 20, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 + (i >> 16));
  WriteFile(Path("src"), original);
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  const std::string target = Path("restored");
  struct Told {
    std::vector<int> kinds;
    static int Step(void* self, const VSRestoreCall* call) {
      static_cast<Told*>(self)->kinds.push_back(call->kind);
      return 1;
    }
  } told;
  ASSERT_EQ(VSRestoreFileAsStepped(Path("q.qtn").c_str(), target.c_str(), VS_RESTORE_BACKUP_OWNER,
                                   VS_RESTORE_BACKUP_OWNER, Told::Step, &told),
            0);
  EXPECT_EQ(ReadFile(target), original);
  size_t syncs = 0, writes = 0, most = 0;
  for (int kind : told.kinds) {
    if (kind == VS_RESTORE_WRITE) ++writes;
    if (kind != VS_RESTORE_SYNC) continue;
    ++syncs;
    most = std::max(most, writes);
    writes = 0;
  }
  // The first after one write, then at most 8 MiB apart, then the last.
  EXPECT_GE(syncs, 3u);
  // A write a 64-KB chunk; the file made and its owner and mode are steps too.
  EXPECT_LE(most, brenx::SyncPace::kMost / (64 << 10) + 3);
  ASSERT_GE(told.kinds.size(), 2u);
  EXPECT_EQ(told.kinds[told.kinds.size() - 2], VS_RESTORE_SYNC);
  EXPECT_EQ(told.kinds.back(), VS_RESTORE_LINK);
}

// How much one sync carries follows how long the last one took: about a
// quarter of a second of the disk's writing, within one write and 8 MiB.
TEST(SyncPace, CarriesWhatTheDiskWritesInAQuarterSecond) {
  using brenx::SyncPace;
  using std::chrono::milliseconds;
  brenx::SyncPace fresh;
  EXPECT_FALSE(fresh.Due(SyncPace::kFirst - 1));
  EXPECT_TRUE(fresh.Due(SyncPace::kFirst));
  struct Row {
    uint64_t bytes;
    milliseconds took;
    uint64_t every;
  };
  const Row rows[] = {
      {1 << 20, milliseconds(1000), 256 << 10},  // 1 MiB/s
      {4 << 20, milliseconds(250), 4 << 20},     // as aimed
      {1 << 20, milliseconds(0), SyncPace::kMost},
      {64ull << 30, milliseconds(1), SyncPace::kMost},  // no overflow
      {1 << 20, milliseconds(60000), SyncPace::kLeast},
  };
  for (const Row& r : rows) {
    SyncPace pace;
    pace.Took(r.bytes, r.took);
    EXPECT_EQ(pace.every(), r.every) << r.bytes << " in " << r.took.count() << " ms";
    EXPECT_TRUE(pace.Due(r.every));
    EXPECT_FALSE(pace.Due(r.every - 1));
  }
}

// Onto a file system without hard links and without unnamed files (as
// vfat, exFAT and many shares; tests/e2e/memory_fs.py over FUSE, mounted in
// a private mount namespace): the file is restored whole under its name, a
// file already at the target stays as it was (VS_RC_EXISTS), and no
// temporary is left.
TEST_F(BackupTest, RestoresOntoAFileSystemWithoutHardLinks) {
  if (!InPrivateMountNamespace()) {
    if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!PrivateMountNamespacePossible()) GTEST_SKIP() << "no private mount namespace here";
    RerunInPrivateMountNamespace();
    return;
  }
  std::string original;
  for (int i = 0; i < (3 << 20) + 17; ++i) original += static_cast<char>((i * 131 + i / 4093) & 0xff);
  WriteFile(Path("src"), original);
  chmod(Path("src").c_str(), 0640);
  ASSERT_EQ(VSEncBackupFile(Path("src").c_str(), Path("q.qtn").c_str()), 0);
  const std::filesystem::path media = dir_.file("media");
  FuseTestMount mount(media, ZORB_MEMORY_FS_PATH, {"--no-link"});
  ASSERT_TRUE(mount.mounted()) << mount.failure();
  WriteFile(media / "taken", "already here");
  ASSERT_NE(link((media / "taken").c_str(), (media / "probe").c_str()), 0);
  ASSERT_EQ(errno, EPERM) << "a file system with hard links";
  ASSERT_LT(open(media.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), 0) << "a file system with unnamed files";

  EXPECT_EQ(VSRestoreFile(Path("q.qtn").c_str(), (media / "taken").c_str()), VS_RC_EXISTS);
  EXPECT_EQ(ReadFile(media / "taken"), "already here");
  ASSERT_EQ(VSRestoreFile(Path("q.qtn").c_str(), (media / "restored").c_str()), 0);
  const std::string sha256 = "sha256sum < ";
  EXPECT_EQ(RunCommand(sha256 + ShellQuote((media / "restored").string())).out,
            RunCommand(sha256 + ShellQuote(Path("src"))).out);
  struct stat st {};
  ASSERT_EQ(stat((media / "restored").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(media)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"restored", "taken"})) << "a temporary was left";
}

}  // namespace
