// Held places by file system: a call given up on an opened descriptor, or a
// lookup, holds a device, on real mounts (a tmpfs, a bind of it, a tmpfs
// mounted inside it, a new tmpfs at the same path after a lazy unmount), in
// a private mount namespace of each row's own; and a wait behind a call past
// the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "mount_namespace.h"
#include "wait_until.h"
#include "zorb_hung_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kUs = 1000000;

uint64_t DeviceOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_dev);
}

// A scratch directory with a tmpfs at m (holding d and d2) and a bind of it
// at bind; everything is detached at the end. Each row runs again in a
// private mount namespace (Elsewhere()), so a kill leaves no mount.
class HeldDevice : public ::testing::Test {
 protected:
  // True in the row's first run: it ran in its namespace meanwhile.
  bool Elsewhere() {
    if (InPrivateMountNamespace()) return false;
    RerunInPrivateMountNamespace();
    return true;
  }
  void SetUp() override {
    if (!InPrivateMountNamespace()) return;
    zorb_hung_watch_set_bound_seconds(30);
    zorb_hung_watch_set_cap(32);
    char room[] = "/tmp/held-device-XXXXXX";
    ASSERT_NE(mkdtemp(room), nullptr);
    root_ = room;
    mnt_ = root_ / "m";
    bind_ = root_ / "bind";
    fs::create_directories(mnt_);
    fs::create_directories(bind_);
    ASSERT_EQ(mount("held-device", mnt_.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    fs::create_directories(mnt_ / "d");
    fs::create_directories(mnt_ / "d2");
    ASSERT_EQ(mount(mnt_.c_str(), bind_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    device_ = DeviceOf(mnt_);
    ASSERT_NE(device_, DeviceOf(root_));
  }
  void TearDown() override {
    if (!InPrivateMountNamespace()) return;
    if (kept_ >= 0) close(kept_);
    for (int i = 0; i < 4; ++i) {
      if (!inner_.empty()) umount2(inner_.c_str(), MNT_DETACH);
      umount2(bind_.c_str(), MNT_DETACH);
      umount2(mnt_.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    EXPECT_TRUE(WaitUntil([] { return zorb_hung_watch_given_up() == 0; })) << "a given-up slot was never freed";
  }
  // A new file system at m, where the old one is lazily unmounted; the old
  // one stays alive (as a held call keeps it), so its device is not reused.
  void MountAgain() {
    kept_ = open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(kept_, 0) << strerror(errno);
    ASSERT_EQ(umount2(mnt_.c_str(), MNT_DETACH), 0) << strerror(errno);
    ASSERT_EQ(mount("held-device-2", mnt_.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    fs::create_directories(mnt_ / "d" / "sub");
    ASSERT_NE(DeviceOf(mnt_), device_);
  }
  // A tmpfs of its own at m/d/inner; its device.
  uint64_t MountInner() {
    inner_ = mnt_ / "d" / "inner";
    fs::create_directories(inner_);
    EXPECT_EQ(mount("held-device-inner", inner_.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    fs::create_directories(inner_ / "e");
    return DeviceOf(inner_);
  }
  int Held(const fs::path& path) { return zorb_hung_watch_place_held(path.c_str()); }
  std::string S(const fs::path& path) { return path.string(); }

  fs::path root_, mnt_, bind_, inner_;
  uint64_t device_ = 0;
  int kept_ = -1;
};

// A read that never answered holds its file system by every road to it,
// never by the path alone, and only until it is back.
TEST_F(HeldDevice, AGivenUpCallOnADescriptorHoldsItsFileSystemByEveryRoad) {
  if (Elsewhere()) return;
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->LabelOpened(S(mnt_ / "d" / "f.txt"), device_);
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "nothing is held before a give-up";
  ASSERT_TRUE(job->GiveUp());
  job->Label("/elsewhere");  // back from its call, labelling the next one
  ZorbHungPlace place;
  EXPECT_TRUE(ZorbHungDeviceHeld(device_, &place));
  EXPECT_EQ(place.call, S(mnt_ / "d" / "f.txt"));
  EXPECT_EQ(place.file_system, S(mnt_));
  // Its line names the file system passed over, and the call holding it.
  EXPECT_EQ(ZorbHungPlaceTold(place),
            "the file system at " + S(mnt_) + " is held by a call given up that has not come back (on " +
                S(mnt_ / "d" / "f.txt") +
                "): the whole file system is passed over, what lies on it counted as failed, not entered");
  struct Road {
    std::string path;
    int held;
  } const roads[] = {
      {S(mnt_), 1},
      {S(mnt_ / "d" / "f.txt"), 1},
      {S(mnt_ / "d2" / "other"), 1},
      {S(mnt_) + "/./d", 1},
      {S(mnt_) + "/d2/../d", 1},
      {S(mnt_) + "//d", 1},
      {S(bind_ / "d"), 1},
      {S(root_), 0},
      {S(root_) + "/mx", 0},
      {S(root_ / "m" / ".." / "bindx"), 0},
  };
  for (const Road& road : roads) EXPECT_EQ(Held(road.path), road.held) << road.path;
  // Asked by a walk with the device of the directory it reads.
  EXPECT_TRUE(ZorbHungPlaceHeld(S(bind_), "d2", nullptr, device_));
  EXPECT_FALSE(ZorbHungPlaceHeld(S(mnt_ / "d"), "f.txt", nullptr, DeviceOf(root_)))
      << "a place held by its device is not held by its path";
  // A new file system at the path: a new device, scanned.
  umount2(bind_.c_str(), MNT_DETACH);
  MountAgain();
  EXPECT_EQ(Held(mnt_ / "d"), 0);
  EXPECT_EQ(Held(mnt_), 0);
  EXPECT_FALSE(ZorbHungPlaceHeld(S(mnt_), "d", nullptr, DeviceOf(mnt_)));
  EXPECT_TRUE(ZorbHungDeviceHeld(device_)) << "the old call is still out";
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "cleared once the call is back";
}

// A lookup that never answered holds the file system of the directory it
// was made in: a client looking names up in parallel would meet the next
// name's lookup held too. What lies below its entry is held only while that
// file system is: a new one mounted at the path is scanned, entry and all
// that lies under it, while the old lookup is still out.
TEST_F(HeldDevice, AGivenUpLookupHoldsTheFileSystemOfItsDirectory) {
  if (Elsewhere()) return;
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->Label(S(mnt_), "d", device_);
  ASSERT_TRUE(job->GiveUp());
  ZorbHungPlace place;
  EXPECT_TRUE(ZorbHungDeviceHeld(device_, &place));
  EXPECT_EQ(place.call, S(mnt_ / "d"));
  EXPECT_EQ(place.file_system, S(mnt_));
  struct Ask {
    std::string dir, name;
    uint64_t device;
    bool held;
  } const asks[] = {
      {S(mnt_), "d", device_, true},
      {S(mnt_) + "/.", "d", device_, true},
      {S(mnt_) + "//d2/..", "d", device_, true},
      {S(mnt_), "d2", device_, true},
      {S(bind_), "d2", device_, true},
      {S(root_), "m", DeviceOf(root_), true},  // its mount point, passed over before any call on it
      {S(root_), "x", DeviceOf(root_), false},
  };
  for (const Ask& a : asks)
    EXPECT_EQ(ZorbHungPlaceHeld(a.dir, a.name, nullptr, a.device), a.held) << a.dir << " + " << a.name;
  EXPECT_EQ(Held(mnt_ / "d" / "x"), 1);
  EXPECT_EQ(Held(mnt_ / "d2"), 1);
  EXPECT_EQ(Held(bind_ / "d"), 1);
  EXPECT_EQ(Held(root_), 0);
  umount2(bind_.c_str(), MNT_DETACH);
  MountAgain();
  const uint64_t now = DeviceOf(mnt_);
  for (const Ask& a : {Ask{S(mnt_), "d", now, false}, Ask{S(mnt_ / "d"), "sub", now, false},
                       Ask{S(mnt_ / "d" / "sub"), "s.txt", now, false}})
    EXPECT_EQ(ZorbHungPlaceHeld(a.dir, a.name, nullptr, a.device), a.held) << a.dir << " + " << a.name;
  EXPECT_EQ(Held(mnt_ / "d"), 0) << "the directory it was looked up in is another file system now";
  EXPECT_EQ(Held(mnt_ / "d" / "sub"), 0);
  EXPECT_TRUE(ZorbHungDeviceHeld(device_)) << "the old lookup is still out";
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "cleared once the call is back";
}

// A lookup of a mount point that never answered was held by the file
// system mounted there: that one alone is held, its siblings in the
// directory it was looked up in are not.
TEST_F(HeldDevice, AGivenUpLookupOfAMountPointHoldsTheMountedFileSystemOnly) {
  if (Elsewhere()) return;
  const uint64_t inner = MountInner();
  ASSERT_NE(inner, device_);
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->Label(S(mnt_ / "d"), "inner", device_);
  ASSERT_TRUE(job->GiveUp());
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "the directory's own file system is not held";
  ZorbHungPlace place;
  EXPECT_TRUE(ZorbHungDeviceHeld(inner, &place));
  EXPECT_EQ(place.file_system, S(inner_));
  // Its entry, asked before a walk makes any call on it, and what lies on it.
  EXPECT_TRUE(ZorbHungPlaceHeld(S(mnt_ / "d"), "inner", nullptr, device_));
  EXPECT_TRUE(ZorbHungPlaceHeld(S(inner_), "e", nullptr, inner));
  EXPECT_FALSE(ZorbHungPlaceHeld(S(mnt_ / "d"), "sibling", nullptr, device_));
  EXPECT_FALSE(ZorbHungPlaceHeld(S(mnt_), "d2", nullptr, device_));
  EXPECT_EQ(Held(inner_ / "e"), 1);
  EXPECT_EQ(Held(mnt_ / "d" / "sibling"), 0);
  EXPECT_EQ(Held(mnt_ / "d2"), 0);
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
  EXPECT_FALSE(ZorbHungDeviceHeld(inner));
}

// A wait behind a call past the bound ends no later than that call's
// give-up, even when the call cannot be given up yet (the cap is reached):
// asked at its own bound, the call's place answers held.
TEST_F(HeldDevice, AWaitBehindACallPastTheBoundEndsAsHeldNotPastItsOwnBound) {
  if (Elsewhere()) return;
  zorb_hung_watch_set_bound_seconds(1);
  zorb_hung_watch_set_cap(1);
  auto other = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(other, nullptr);
  other->clock()->store(zorb_monotonic_us() - 10 * kUs);
  ASSERT_TRUE(WaitUntil([&] { return other->given_up(); }));
  auto holder = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(holder, nullptr);
  const std::string file = S(mnt_ / "d" / "f.txt");
  holder->LabelOpened(file, device_);
  holder->clock()->store(zorb_monotonic_us());
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock<std::mutex> hold(lock);
  const ZorbWaitEnd end = ZorbWaitBounded(
      hold, cond, [] { return false; }, [&] { return zorb_hung_watch_place_held(file.c_str()) != 0; }, 1000ms);
  hold.unlock();
  EXPECT_EQ(end, ZorbWaitEnd::kCancelled);
  EXPECT_FALSE(holder->given_up()) << "at the cap";
  holder->clock()->store(0);
  EXPECT_EQ(holder->Finish(), ZorbHungEnd::kFinished);
  EXPECT_EQ(other->Finish(), ZorbHungEnd::kGivenUp);
  zorb_hung_watch_set_bound_seconds(30);
  zorb_hung_watch_set_cap(32);
}

}  // namespace
