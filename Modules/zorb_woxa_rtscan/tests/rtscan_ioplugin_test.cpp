// The I/O plug-in callbacks over real files, with the engine's own
// resources as the cleaned copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>
#include <cstring>

#include "brenx.h"
#include "file_text.h"
#include "rtscan_internal.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

std::string Read(const fs::path& path) { return ReadFile(path.string()); }

// A walked file: its directory open, the file open as the walk opens it.
struct WalkedFile {
  WalkedFile(const fs::path& dir, const std::string& name) {
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = woxa_open_regular(dir_fd, name.c_str());
    priv = woxa_scan_priv_new((dir / name).c_str(), name.c_str(), dir_fd, fd);
  }
  ~WalkedFile() {
    woxa_scan_priv_free(priv);
    close(dir_fd);
  }
  int dir_fd;
  woxa_scan_priv* priv;
};

struct Resource {
  explicit Resource(const fs::path& path) { EXPECT_EQ(VSOpenResource((void*)path.c_str(), VS_RT_FILE, VS_MODE_READ, 0, 0, &res), 0); }
  ~Resource() { VSCloseResource(res); }
  VSResource* res = nullptr;
};

class RtscanIoPluginTest : public ::testing::Test {
 protected:
  ScratchDir scratch_{"zorb_rtscan_io_"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(RtscanIoPluginTest, ReadOpensLazilyAndKeepsTheDescriptor) {
  Write(dir_ / "f", "hello world");
  woxa_scan_priv* priv = woxa_scan_priv_new((dir_ / "f").c_str(), nullptr, -1, -1);
  char buf[5];
  uint32_t got = 0;
  ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "hello");
  const int fd = priv->fd;
  EXPECT_GE(fd, 0);
  ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), " worl");
  EXPECT_EQ(priv->fd, fd);
  int32_t pos = -1;
  ASSERT_EQ(woxa_rtscan_local_seek(priv, 0, &pos, SEEK_END), 0);
  EXPECT_EQ(pos, 11);
  uint32_t written = 0;
  // The descriptor is read-only: rewriting goes through replace.
  EXPECT_EQ(woxa_rtscan_local_write(priv, buf, 1, &written), -1);
  woxa_scan_priv_free(priv);
  EXPECT_EQ(woxa_rtscan_local_read(nullptr, buf, 1, &got), -1);
}

TEST_F(RtscanIoPluginTest, SeeksMoveThePluginsPositionWhichReadsFollow) {
  Write(dir_ / "f", "hello world");
  WalkedFile f(dir_, "f");
  char buf[5];
  uint32_t got = 0;
  int32_t pos = -1;
  struct Step {
    int32_t offset, whence, pos;
    const char* read;
  };
  const Step steps[] = {{6, SEEK_SET, 6, "world"}, {-8, SEEK_CUR, 3, "lo wo"}, {-5, SEEK_END, 6, "world"},
                        {2, SEEK_END, 13, ""},     {0, SEEK_SET, 0, "hello"}};
  for (const Step& s : steps) {
    ASSERT_EQ(woxa_rtscan_local_seek(f.priv, s.offset, &pos, s.whence), 0) << s.offset << " " << s.whence;
    EXPECT_EQ(pos, s.pos);
    ASSERT_EQ(woxa_rtscan_local_read(f.priv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), s.read) << s.offset << " " << s.whence;
  }
  // Before the start, or from an unknown origin: refused, the position kept.
  EXPECT_EQ(woxa_rtscan_local_seek(f.priv, -6, &pos, SEEK_CUR), -1);
  EXPECT_EQ(woxa_rtscan_local_seek(f.priv, 0, &pos, 7), -1);
  ASSERT_EQ(woxa_rtscan_local_read(f.priv, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), " worl");
  // Reads are positioned: the descriptor's own offset never moved.
  EXPECT_EQ(lseek(f.priv->fd, 0, SEEK_CUR), 0);
}

TEST_F(RtscanIoPluginTest, SmallFilesAreReadWholeOnceAndAGrownOneAsItComes) {
  Write(dir_ / "small", "0123456789");
  Write(dir_ / "grown", "01234");
  WalkedFile small(dir_, "small"), grown(dir_, "grown");
  // Attributes taken at the open say 5 bytes; the file has 10 by the read.
  const int fd = open((dir_ / "grown").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "56789", 5), 5);
  close(fd);
  for (woxa_scan_priv* priv : {small.priv, grown.priv}) {
    char buf[64];
    uint32_t got = 0;
    ASSERT_EQ(woxa_rtscan_local_read(priv, buf, 4, &got), 0);
    EXPECT_EQ(std::string(buf, got), "0123");
    ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "456789");
    ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    int32_t pos = -1;
    ASSERT_EQ(woxa_rtscan_local_seek(priv, 2, &pos, SEEK_SET), 0);
    ASSERT_EQ(woxa_rtscan_local_read(priv, buf, 3, &got), 0);
    EXPECT_EQ(std::string(buf, got), "234");
  }
}

// The scan's read pass rests on the one stat of the walk's open: a file
// written meanwhile is still read as it was opened, and its size and
// attributes are those of the open. The first callback of an action (the
// status record its guard takes) looks at the file again: from then on the
// file is what it is now, and the delete refuses it, changed since the scan.
TEST_F(RtscanIoPluginTest, AReadPassStatsOnceAndAnActionLooksAgain) {
  Write(dir_ / "f", "0123456789");
  const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat opened {};
  const int fd = woxa_open_regular(dir_fd, "f", &opened);
  ASSERT_GE(fd, 0);
  woxa_scan_priv* priv = woxa_scan_priv_new((dir_ / "f").c_str(), "f", dir_fd, fd, woxa_whole_room(opened.st_size));
  ASSERT_NE(priv, nullptr);
  priv->st = opened;
  priv->st_valid = true;
  char buf[64];
  uint32_t got = 0;
  ASSERT_EQ(woxa_rtscan_local_read(priv, buf, 4, &got), 0);
  EXPECT_EQ(std::string(buf, got), "0123");
  // Written in place during the pass, and grown.
  const int writer = open((dir_ / "f").c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(writer, "ABCDEFGHIJKLMNOP", 16, 0), 16);
  close(writer);
  ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "456789");
  uint64_t size = 0;
  ASSERT_EQ(woxa_rtscan_local_getsize_ex(priv, &size), 0);
  EXPECT_EQ(size, 10u);
  int32_t pos = -1;
  ASSERT_EQ(woxa_rtscan_local_seek(priv, 0, &pos, SEEK_END), 0);
  EXPECT_EQ(pos, 10);
  uint8_t basic[72] = {};
  int32_t length = sizeof basic;
  ASSERT_EQ(woxa_rtscan_local_getattr_ex(priv, 0x1, basic, &length), 0);
  memcpy(&size, basic + 48, 8);
  EXPECT_EQ(size, 10u);
  // The action's guard: the file as it is now.
  uint8_t status[104] = {};
  length = sizeof status;
  ASSERT_EQ(woxa_rtscan_local_getattr_ex(priv, 0x1000, status, &length), 0);
  memcpy(&size, status + 56, 8);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(woxa_rtscan_local_getsize_ex(priv, &size), 0);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(woxa_rtscan_local_seek(priv, 0, &pos, SEEK_SET), 0);
  ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(woxa_rtscan_local_replace(priv, nullptr), -95);
  EXPECT_EQ(Read(dir_ / "f"), "ABCDEFGHIJKLMNOP");
  woxa_scan_priv_free(priv);
  close(dir_fd);
}

// Scan control asks the file's status once before the engine's first read:
// what the file's digests and a submission copy are held to. That answer is
// the open's, the state the read pass rests on, and the pass goes on (sizes
// stay the open's, no stat per read). Any later status record is the file
// as it is now and begins the action, read or not: a guard that starts and
// checks before any read compares the open with now.
TEST_F(RtscanIoPluginTest, TheScansStatusBeforeItsFirstReadIsTheOpensAndKeepsThePass) {
  for (const bool read_between : {false, true}) {
    SCOPED_TRACE(read_between ? "a read between the two" : "no read between the two");
    Write(dir_ / "f", "0123456789");
    WalkedFile f(dir_, "f");
    uint8_t basic[72] = {};  // the request's attributes: the open's stat is taken
    int32_t basic_length = sizeof basic;
    ASSERT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x1, basic, &basic_length), 0);
    const int writer = open((dir_ / "f").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(writer, "ABCDEFGHIJKLMNOP", 16, 0), 16);
    close(writer);
    uint8_t status[104] = {};
    int32_t length = sizeof status;
    uint64_t size = 0;
    ASSERT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x1000, status, &length), 0);
    memcpy(&size, status + 56, 8);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(woxa_rtscan_local_getsize_ex(f.priv, &size), 0);
    EXPECT_EQ(size, 10u);
    if (read_between) {
      char buf[64];
      uint32_t got = 0;
      ASSERT_EQ(woxa_rtscan_local_read(f.priv, buf, sizeof buf, &got), 0);
    }
    length = sizeof status;
    ASSERT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x1000, status, &length), 0);
    memcpy(&size, status + 56, 8);
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(woxa_rtscan_local_getsize_ex(f.priv, &size), 0);
    EXPECT_EQ(size, 16u);
  }
}

// The record, its path and name and the whole-file copy of a small file
// share one block; a larger file or one with no room reserved still reads.
TEST_F(RtscanIoPluginTest, WholeCopyInTheRecordsOwnRoomOrItsOwnBuffer) {
  const std::string big(70 * 1024, 'b');
  Write(dir_ / "small", "tiny");
  Write(dir_ / "big", big);
  struct Case {
    const char* name;
    size_t room;
    std::string bytes;
  } cases[] = {{"small", woxa_whole_room(4), "tiny"}, {"small", 0, "tiny"}, {"small", 2, "tiny"},
               {"big", woxa_whole_room(static_cast<int64_t>(big.size())), big}};
  EXPECT_EQ(woxa_whole_room(4), 5u);
  EXPECT_EQ(woxa_whole_room(0), 0u);
  EXPECT_EQ(woxa_whole_room(static_cast<int64_t>(big.size())), 0u);
  for (const Case& c : cases) {
    const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = woxa_open_regular(dir_fd, c.name);
    woxa_scan_priv* priv = woxa_scan_priv_new((dir_ / c.name).c_str(), c.name, dir_fd, fd, c.room);
    ASSERT_NE(priv, nullptr);
    EXPECT_STREQ(priv->path, (dir_ / c.name).c_str());
    EXPECT_STREQ(priv->name, c.name);
    std::string all;
    for (int i = 0; i < 2; ++i) {
      all.clear();
      int32_t pos = 0;
      ASSERT_EQ(woxa_rtscan_local_seek(priv, 0, &pos, SEEK_SET), 0);
      for (;;) {
        char buf[8192];
        uint32_t got = 0;
        ASSERT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), 0);
        if (got == 0) break;
        all.append(buf, got);
      }
      EXPECT_EQ(all, c.bytes) << c.name << " room " << c.room;
    }
    woxa_scan_priv_free(priv);
    close(dir_fd);
  }
}

TEST_F(RtscanIoPluginTest, SwappedEntriesAreNeverOpened) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  Write(dir_ / "target", "secret");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // Neither blocks on the FIFO nor follows the link.
  EXPECT_EQ(woxa_open_regular(AT_FDCWD, (dir_ / "fifo").c_str()), -1);
  EXPECT_EQ(woxa_open_regular(AT_FDCWD, (dir_ / "link").c_str()), -1);
  woxa_scan_priv* priv = woxa_scan_priv_new((dir_ / "fifo").c_str(), nullptr, -1, -1);
  char buf[4];
  uint32_t got = 0;
  EXPECT_EQ(woxa_rtscan_local_read(priv, buf, sizeof buf, &got), -1);
  woxa_scan_priv_free(priv);
}

TEST_F(RtscanIoPluginTest, SizesBeyondThirtyTwoBitsFillTheWideSlot) {
  const fs::path big = dir_ / "sparse";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
  close(fd);
  WalkedFile f(dir_, "sparse");
  uint64_t wide = 0;
  ASSERT_EQ(woxa_rtscan_local_ioplugin.GetSizeEx(f.priv, &wide), 0);
  EXPECT_EQ(wide, 5ULL << 30);
  int32_t narrow = 0;
  ASSERT_EQ(woxa_rtscan_local_getsize(f.priv, &narrow), 0);
  EXPECT_EQ(narrow, INT32_MAX);
}

TEST_F(RtscanIoPluginTest, AttributeRecordsAndBufferSizes) {
  Write(dir_ / "f", "12345");
  WalkedFile f(dir_, "f");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
  uint8_t buf[176] = {};
  int32_t size = 176;
  ASSERT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x1001, buf, &size), 0);
  EXPECT_EQ(size, 176);
  uint64_t u64;
  uint32_t u32;
  memcpy(&u64, buf, 8);
  EXPECT_EQ(u64, 0x1000u);
  memcpy(&u32, buf + 8, 4);
  EXPECT_EQ(u32, 88u);
  memcpy(&u64, buf + 24, 8);
  EXPECT_EQ(u64, st.st_ino);
  memcpy(&u64, buf + 56, 8);
  EXPECT_EQ(u64, 5u);
  memcpy(&u64, buf + 88, 8);
  // The full record keeps the nanoseconds, the basic one whole seconds.
  EXPECT_EQ(u64, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec);
  memcpy(&u64, buf + 104 + 32, 8);
  EXPECT_EQ(u64, static_cast<uint64_t>(st.st_mtime) * 1000000000ULL);
  memcpy(&u64, buf + 104, 8);
  EXPECT_EQ(u64, 1u);
  memcpy(&u32, buf + 104 + 16, 4);
  EXPECT_EQ(u32, st.st_mode);
  memcpy(&u64, buf + 104 + 48, 8);
  EXPECT_EQ(u64, 5u);
  size = 175;
  EXPECT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x1001, buf, &size), -1);
  uint8_t onaccess[1048];
  size = sizeof onaccess;
  EXPECT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x8, onaccess, &size), -54);
  size = 100;
  EXPECT_EQ(woxa_rtscan_local_getattr_ex(f.priv, 0x8, onaccess, &size), -28);
}

TEST_F(RtscanIoPluginTest, CleanedFileKeepsModeAndOwner) {
  Write(dir_ / "infected", "EVIL PAYLOAD", 0640);
  ASSERT_EQ(chown((dir_ / "infected").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod((dir_ / "infected").c_str(), 04750), 0);
  Write(dir_ / "clean", std::string(3000, 'c'));
  WalkedFile f(dir_, "infected");
  Resource cleaned(dir_ / "clean");
  ASSERT_EQ(woxa_rtscan_local_replace(f.priv, cleaned.res), 0);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "infected").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(Read(dir_ / "infected"), std::string(3000, 'c'));
  // Nothing left behind in the directory.
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(RtscanIoPluginTest, PlantedSymlinkIsNeverWrittenThrough) {
  Write(dir_ / "victim", "precious");
  Write(dir_ / "infected", "EVIL");
  Write(dir_ / "clean", "cleaned");
  WalkedFile f(dir_, "infected");
  // Swapped for a link after the walk opened it.
  fs::remove(dir_ / "infected");
  fs::create_symlink(dir_ / "victim", dir_ / "infected");
  Resource cleaned(dir_ / "clean");
  EXPECT_EQ(woxa_rtscan_local_replace(f.priv, cleaned.res), -95);
  EXPECT_EQ(Read(dir_ / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_ / "infected"));
}

TEST_F(RtscanIoPluginTest, FailedCleaningKeepsTheOriginal) {
  Write(dir_ / "infected", "EVIL");
  Write(dir_ / "clean", "cleaned");
  WalkedFile f(dir_, "infected");
  Resource cleaned(dir_ / "clean");
  // A directory that takes no new entries: the copy cannot be made.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  const bool root = geteuid() == 0;
  const int32_t rc = woxa_rtscan_local_replace(f.priv, cleaned.res);
  chmod(dir_.c_str(), 0755);
  if (!root) {
    EXPECT_EQ(rc, -95);
  }
  EXPECT_EQ(Read(dir_ / "infected"), root && rc == 0 ? "cleaned" : "EVIL");
  f.priv->flags = 0x8;
  EXPECT_EQ(woxa_rtscan_local_replace(f.priv, cleaned.res), -95);
}

// A resource whose reads fail: an engine that cannot produce the cleaned copy.
int32_t FailingRead(void*, char*, uint32_t, uint32_t*) { return -1; }
int32_t SizeTen(void*, int32_t* size) {
  *size = 10;
  return 0;
}
int32_t SeekAnywhere(void*, int32_t offset, int32_t* pos, int32_t) {
  if (pos) *pos = offset;
  return 0;
}

// A cleaned copy of ten bytes that notes, at its first read, what its
// directory holds: what a process killed while the copy is written leaves.
struct ListingCopy {
  fs::path dir;
  std::vector<std::string> names;
  int32_t pos = 0;
} listing_copy;
int32_t ListingSeek(void*, int32_t offset, int32_t* pos, int32_t whence) {
  listing_copy.pos = whence == SEEK_SET ? offset : whence == SEEK_END ? 10 + offset : listing_copy.pos + offset;
  if (pos) *pos = listing_copy.pos;
  return 0;
}
int32_t ListingRead(void*, char* buf, uint32_t len, uint32_t* got) {
  if (listing_copy.names.empty()) {
    for (const auto& e : fs::directory_iterator(listing_copy.dir)) listing_copy.names.push_back(e.path().filename());
  }
  const std::string content = "0123456789";
  const uint32_t n = listing_copy.pos >= 10 ? 0 : std::min<uint32_t>(len, 10 - listing_copy.pos);
  memcpy(buf, content.data() + listing_copy.pos, n);
  listing_copy.pos += n;
  *got = n;
  return 0;
}

// The cleaned copy has no name while it is written, so a process killed
// then leaves nothing beside the user's file; it takes the file's name
// only whole.
TEST_F(RtscanIoPluginTest, TheCleanedCopyHasNoNameWhileItIsWritten) {
  Write(dir_ / "infected", "EVIL ORIGINAL", 0640);
  WalkedFile f(dir_, "infected");
  listing_copy = ListingCopy{dir_, {}, 0};
  zorb_ioplugin copy{};
  copy.header = 72;
  copy.cf_GetSize = SizeTen;
  copy.cf_Seek = ListingSeek;
  copy.cf_Read = ListingRead;
  VSResource* res = nullptr;
  ASSERT_EQ(VSOpenResource(&copy, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
  EXPECT_EQ(woxa_rtscan_local_replace(f.priv, res), 0);
  VSCloseResource(res);
  EXPECT_EQ(listing_copy.names, std::vector<std::string>{"infected"}) << "a name beside the file while it was written";
  EXPECT_EQ(Read(dir_ / "infected"), "0123456789");
}

// A hook file without the hook (rtscan_hook_mode other than 0) is cleaned
// beside and renamed like any other file: a cleaned copy that cannot be
// read leaves the original whole, never cut to nothing.
TEST_F(RtscanIoPluginTest, HookFileWithoutTheHookIsNeverCutShort) {
  const uint32_t saved_mode = rtscan_hook_mode;
  rtscan_hook_mode = 1;
  Write(dir_ / "hooked", "EVIL ORIGINAL", 0640);
  WalkedFile f(dir_, "hooked");
  f.priv->source = 1;
  zorb_ioplugin failing{};
  failing.header = 72;
  failing.cf_GetSize = SizeTen;
  failing.cf_Seek = SeekAnywhere;
  failing.cf_Read = FailingRead;
  VSResource* res = nullptr;
  ASSERT_EQ(VSOpenResource(&failing, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
  EXPECT_EQ(woxa_rtscan_local_replace(f.priv, res), -96);
  VSCloseResource(res);
  EXPECT_EQ(Read(dir_ / "hooked"), "EVIL ORIGINAL");
  Write(dir_ / "clean", "cleaned");
  Resource cleaned(dir_ / "clean");
  EXPECT_EQ(woxa_rtscan_local_replace(f.priv, cleaned.res), 0);
  rtscan_hook_mode = saved_mode;
  EXPECT_EQ(Read(dir_ / "hooked"), "cleaned");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "hooked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "no temporary left";
}

TEST_F(RtscanIoPluginTest, DeleteFollowsAMovedFileOrTruncatesAGoneOne) {
  Write(dir_ / "f", "data");
  Write(dir_ / "g", "data");
  woxa_scan_priv* keep = woxa_scan_priv_new((dir_ / "f").c_str(), nullptr, -1, -1);
  keep->flags = 0x8;
  EXPECT_EQ(woxa_rtscan_local_replace(keep, nullptr), -95);
  EXPECT_TRUE(fs::exists(dir_ / "f"));
  woxa_scan_priv_free(keep);

  // Opened, then moved away: found again through its descriptor.
  woxa_scan_priv* moved = woxa_scan_priv_new((dir_ / "f").c_str(), nullptr, -1, -1);
  char b;
  uint32_t got;
  ASSERT_EQ(woxa_rtscan_local_read(moved, &b, 1, &got), 0);
  fs::rename(dir_ / "f", dir_ / "f.moved");
  EXPECT_EQ(woxa_rtscan_local_replace(moved, nullptr), 0);
  EXPECT_FALSE(fs::exists(dir_ / "f.moved"));
  woxa_scan_priv_free(moved);

  // Gone under every name: the open descriptor is truncated instead.
  WalkedFile g(dir_, "g");
  const int fd = dup(g.priv->fd);
  fs::remove(dir_ / "g");
  EXPECT_EQ(woxa_rtscan_local_replace(g.priv, nullptr), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(fd);
}

// A thread given up in its file's scan changes the file no more, whatever
// the engine asks: a write, a new size, a cleaned copy or a delete is
// refused and the file keeps what was scanned.
TEST_F(RtscanIoPluginTest, AGivenUpThreadChangesTheFileNoMore) {
  Write(dir_ / "clean", "cleaned");
  std::shared_ptr<ZorbHungJob> job = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) {}, nullptr});
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->GiveUp());
  struct Change {
    const char* name;
    std::function<int32_t(woxa_scan_priv*, VSResource*)> call;
    int32_t refused;
  };
  const Change changes[] = {
      {"write", [](woxa_scan_priv* p, VSResource*) {
         char bytes[] = "OVERWRITTEN";
         uint32_t written = 0;
         return woxa_rtscan_local_write(p, bytes, sizeof bytes - 1, &written);
       }, -1},
      {"set size", [](woxa_scan_priv* p, VSResource*) { return woxa_rtscan_local_setsize(p, 0); }, -1},
      {"clean", [](woxa_scan_priv* p, VSResource* r) { return woxa_rtscan_local_replace(p, r); }, -95},
      {"delete", [](woxa_scan_priv* p, VSResource*) { return woxa_rtscan_local_replace(p, nullptr); }, -95},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "infected", "EVIL PAYLOAD");
    WalkedFile f(dir_, "infected");
    char b;
    uint32_t got;
    ASSERT_EQ(woxa_rtscan_local_read(f.priv, &b, 1, &got), 0) << "read while its scan still runs";
    Resource cleaned(dir_ / "clean");
    {
      ZorbHungJobBinding bound(job.get());
      EXPECT_EQ(c.call(f.priv, cleaned.res), c.refused);
    }
    EXPECT_EQ(Read(dir_ / "infected"), "EVIL PAYLOAD");
  }
  job->Finish();
}

}  // namespace

// The 32-bit seek reaches just below 2 GiB; reads from there go on past it
// on the wide position, so a reader streaming the file gets all of it.
TEST_F(RtscanIoPluginTest, ReadsGoOnPastTwoGigabytes) {
  const fs::path big = dir_ / "sparse";
  const std::string mark = "past-the-32-bit-range";
  const off_t at = (off_t{1} << 31) + 16;
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
  ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
  close(fd);
  WalkedFile f(dir_, "sparse");
  int32_t pos = -1;
  ASSERT_EQ(woxa_rtscan_local_seek(f.priv, INT32_MAX - 15, &pos, SEEK_SET), 0);
  EXPECT_EQ(pos, INT32_MAX - 15);
  std::string got;
  char buf[16];
  while (got.size() < 16 + 16 + mark.size()) {
    uint32_t n = 0;
    ASSERT_EQ(woxa_rtscan_local_read(f.priv, buf, sizeof buf, &n), 0);
    ASSERT_EQ(n, sizeof buf);
    got.append(buf, n);
  }
  EXPECT_EQ(got.substr(16 + 16, mark.size()), mark);
}
