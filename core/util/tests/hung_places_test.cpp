// The naming of held places by what the kernel reached: a lookup given up
// in a directory opened by any road (its real path, a link, ".." after a
// link, "//", a relative name, a recursive bind of its parent, a directory
// renamed after the mount table was read) holds the file system mounted at
// its entry when that is a mount point, else the directory's own; on real
// mounts, in a private mount namespace of each row's own. A table that
// could not be read (no descriptor free when the watch started and at the
// give-up) holds the entry alone, never the directory's file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "sanitizer_descriptors.h"
#include "mount_namespace.h"
#include "wait_until.h"
#include "zorb_hung_watch.h"

namespace {

namespace fs = std::filesystem;

uint64_t DeviceOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_dev);
}

// What a row's lookup must hold: the file system mounted at its entry, the
// file system of the directory it was made in, or (where the table names a
// mount of that name on the directory's mount elsewhere, so which it is
// cannot be known) the entry alone.
enum class Holds { kMounted, kDirectory, kEntry };

struct Road {
  const char* name;
  const char* dir;    // opened relative to the scratch directory (the working directory)
  const char* entry;  // looked up in it
  Holds holds;
  bool rename_after_read = false;  // real -> moved once the table was read, dir named by its new name
  bool relative = false;           // labelled by the relative name itself
  bool no_descriptor_free = false; // the process's descriptors all taken from before the watch starts
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

// The scratch tree, its own tmpfs (the "host's" file system of the row):
//   real/            a directory
//   real/share       a tmpfs mount point (the file system a dead share would be)
//   real/docs/       a plain directory
//   link -> real     lnk2 -> real/docs
//   bind/            a recursive bind of real
class HeldNaming : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!InPrivateMountNamespace()) return;
    zorb_hung_watch_set_bound_seconds(30);
    zorb_hung_watch_set_cap(32);
    char room[] = "/tmp/held-naming-XXXXXX";
    ASSERT_NE(mkdtemp(room), nullptr);
    root_ = room;
    ASSERT_EQ(mount("held-naming-host", root_.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    fs::create_directories(root_ / "real" / "share");
    fs::create_directories(root_ / "real" / "docs");
    fs::create_directories(root_ / "bind");
    ASSERT_EQ(mount("held-naming-share", (root_ / "real" / "share").c_str(), "tmpfs", 0, "size=1m"), 0)
        << strerror(errno);
    fs::create_symlink("real", root_ / "link");
    fs::create_symlink("real/docs", root_ / "lnk2");
    ASSERT_EQ(mount((root_ / "real").c_str(), (root_ / "bind").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
        << strerror(errno);
    host_ = DeviceOf(root_);
    share_ = DeviceOf(root_ / "real" / "share");
    ASSERT_NE(host_, share_);
    ASSERT_EQ(chdir(root_.c_str()), 0) << strerror(errno);
  }
  void TearDown() override {
    if (!InPrivateMountNamespace()) return;
    if (dir_fd_ >= 0) close(dir_fd_);
    EXPECT_EQ(chdir("/"), 0);
    umount2(root_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; })) << "a given-up slot was never freed";
  }

  fs::path root_;
  uint64_t host_ = 0, share_ = 0;
  int dir_fd_ = -1;
};

TEST_P(HeldNaming, ALookupHoldsWhatTheKernelReached) {
  if (GetParam().no_descriptor_free) SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
  if (!InPrivateMountNamespace()) {
    RerunInPrivateMountNamespace();
    return;
  }
  const Road& road = GetParam();
  if (road.rename_after_read) {
    // The table is read now, then a directory above the mount point moves:
    // no mount event tells of a rename.
    ASSERT_EQ(ZorbHungDeviceOfPath((root_ / "real" / "share").string()), share_);
    ASSERT_EQ(rename("real", "moved"), 0) << strerror(errno);
  }
  dir_fd_ = open(road.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd_, 0) << road.dir << ": " << strerror(errno);
  ZorbHungDir dir;
  ASSERT_TRUE(ZorbHungDirOf(dir_fd_, &dir));
  EXPECT_EQ(dir.device, host_);
  EXPECT_NE(dir.mount_id, 0u);

  // No descriptor free: the open-file limit at the lowest free one, from
  // before the watch starts until after the give-up.
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (road.no_descriptor_free) {
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit none = was;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0) << strerror(errno);
  }
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  // Labelled by the road's own name, as a walk names it (absolute but for
  // the relative row).
  const std::string text = road.relative ? std::string(road.dir) : (root_ / road.dir).string();
  job->LabelLookup(text, road.entry, dir);
  ASSERT_TRUE(job->GiveUp());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0) << strerror(errno);
  if (road.holds == Holds::kEntry) {
    EXPECT_FALSE(ZorbHungDeviceHeld(host_)) << "no file system is held";
    EXPECT_FALSE(ZorbHungDeviceHeld(share_)) << "no file system is held";
    EXPECT_EQ(zorb_hung_watch_place_held((root_ / road.dir / road.entry).c_str()), 1);
    EXPECT_EQ(zorb_hung_watch_place_held((root_ / road.dir / "other").c_str()), 0);
    EXPECT_EQ(zorb_hung_watch_given_up(), 1);
    job->Finish();
    EXPECT_EQ(zorb_hung_watch_given_up(), 0);
    return;
  }
  const uint64_t held = road.holds == Holds::kMounted ? share_ : host_;
  const uint64_t free = road.holds == Holds::kMounted ? host_ : share_;
  ZorbHungPlace place;
  EXPECT_TRUE(ZorbHungDeviceHeld(held, &place)) << road.dir << " + " << road.entry;
  EXPECT_FALSE(ZorbHungDeviceHeld(free)) << "the other file system is not held";
  EXPECT_EQ(zorb_hung_watch_given_up(), 1);
  if (road.holds == Holds::kMounted) {
    // Its line names the mount point as the kernel has it now (the bind's
    // own for the bind), and a walk that comes by the same road passes
    // over the entry without a call.
    const char* under = road.rename_after_read ? "moved" : std::string(road.dir) == "bind" ? "bind" : "real";
    EXPECT_EQ(place.file_system, (root_ / under / "share").string());
    EXPECT_TRUE(ZorbHungPlaceHeld(text, road.entry, dir, nullptr));
  }
  job->Finish();
  EXPECT_FALSE(ZorbHungDeviceHeld(held)) << "cleared once the call is back";
}

const Road kRoads[] = {
    {"real_path", "real", "share", Holds::kMounted},
    {"through_a_link", "link", "share", Holds::kMounted},
    {"dot_dot_after_a_link", "lnk2/..", "share", Holds::kMounted},
    {"dot_dot_after_a_link_then_the_entry", "lnk2/../share/..", "share", Holds::kMounted},
    {"double_slash_through_a_link", "link//", "share", Holds::kMounted},
    {"relative_with_dot_dot", "real/docs/../../link", "share", Holds::kMounted, false, true},
    {"recursive_bind_of_the_parent", "bind", "share", Holds::kMounted},
    {"renamed_after_the_table_was_read", "moved", "share", Holds::kMounted, true},
    {"plain_entry_through_a_link", "link", "docs", Holds::kDirectory},
    {"plain_entry_named_like_a_mount_elsewhere", "real/docs", "share", Holds::kEntry},
    {"mount_point_with_a_table_that_could_not_be_read", "real", "share", Holds::kEntry, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Roads, HeldNaming, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
