// Held places by file system: a call given up on an opened descriptor holds
// its device, on real mounts (a tmpfs, a bind of it, a new tmpfs at the same
// path after a lazy unmount), and a wait behind a call past the bound.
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
// at bind; everything is detached at the end. Each row mounts only in a
// private mount namespace, where its mounts go with it however it ends:
// outside one it runs itself again in one, and that run is its outcome.
class HeldDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateMountNamespace()) {
      if (!PrivateMountNamespacePossible()) GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)";
      RerunInPrivateMountNamespace();
      ran_elsewhere_ = true;
      return;
    }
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
    if (kept_ >= 0) close(kept_);
    for (int i = 0; i < 4; ++i) {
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
    fs::create_directories(mnt_ / "d");
    ASSERT_NE(DeviceOf(mnt_), device_);
  }
  int Held(const fs::path& path) { return zorb_hung_watch_place_held(path.c_str()); }
  std::string S(const fs::path& path) { return path.string(); }

  fs::path root_, mnt_, bind_;
  bool ran_elsewhere_ = false;
  uint64_t device_ = 0;
  int kept_ = -1;
};

// A read that never answered holds its file system by every road to it,
// never by the path alone, and only until it is back.
TEST_F(HeldDevice, AGivenUpCallOnADescriptorHoldsItsFileSystemByEveryRoad) {
  if (ran_elsewhere_) return;
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->LabelOpened(S(mnt_ / "d" / "f.txt"), device_);
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "nothing is held before a give-up";
  ASSERT_TRUE(job->GiveUp());
  job->Label("/elsewhere");  // back from its call, labelling the next one
  std::string place;
  EXPECT_TRUE(ZorbHungDeviceHeld(device_, &place));
  EXPECT_EQ(place, S(mnt_ / "d" / "f.txt"));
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

// A lookup that never answered holds its path (its entry may be another
// file system's mount point), as long as the directory it was made in is
// the file system it was.
TEST_F(HeldDevice, AGivenUpLookupHoldsItsPathWhileItsDirectoryIsTheSameFileSystem) {
  if (ran_elsewhere_) return;
  auto job = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(job, nullptr);
  job->Label(S(mnt_), "d", device_);
  ASSERT_TRUE(job->GiveUp());
  EXPECT_FALSE(ZorbHungDeviceHeld(device_)) << "a lookup holds no file system";
  struct Ask {
    std::string dir, name;
    uint64_t device;
    bool held;
  } const asks[] = {
      {S(mnt_), "d", device_, true},
      {S(mnt_) + "/.", "d", device_, true},
      {S(mnt_) + "//d2/..", "d", device_, true},
      {S(mnt_ / "d"), "x", DeviceOf(root_), true},
      {S(mnt_), "d2", device_, false},
      {S(mnt_), "d", DeviceOf(root_), false},
  };
  for (const Ask& a : asks)
    EXPECT_EQ(ZorbHungPlaceHeld(a.dir, a.name, nullptr, a.device), a.held) << a.dir << " + " << a.name;
  EXPECT_EQ(Held(mnt_ / "d" / "x"), 1);
  EXPECT_EQ(Held(mnt_), 0);
  EXPECT_EQ(Held(bind_ / "d"), 0) << "a path place covers its path only";
  MountAgain();
  EXPECT_EQ(Held(mnt_ / "d"), 0) << "the directory it was looked up in is another file system now";
  EXPECT_EQ(job->Finish(), ZorbHungEnd::kGivenUp);
}

// A wait behind a call past the bound ends no later than that call's
// give-up, even when the call cannot be given up yet (the cap is reached):
// asked at its own bound, the call's place answers held.
TEST_F(HeldDevice, AWaitBehindACallPastTheBoundEndsAsHeldNotPastItsOwnBound) {
  if (ran_elsewhere_) return;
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
