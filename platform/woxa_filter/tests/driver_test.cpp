// The filter driver stand-in's request handling, called directly.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blob_fixture.h"
#include "file_size_limit.h"
#include "file_text.h"
#include "replace_leftovers.h"
#include "scratch_dir.h"
#include "woxa_filter_driver.h"

namespace {

// Each test builds a fixture rule set, keeps its compiled blob bytes, and uses a "driver"
// subdirectory of a fresh scratch directory as the state directory.
class FilterDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    woxx_test::RuleSet rs(true, 17);
    ASSERT_EQ(rs.Write(dir_.file("rules.kxf")), 0);
    blob_ = ReadFile(dir_.file("rules.kxf"));
    state_ = dir_.dir("driver").string();
  }
  // Request for `bytes` at `shift` bytes past an 8-byte boundary.
  woxa_config_request Request(const std::string& bytes, size_t shift = 0) {
    // bytes.size()/8 + 2 words leave room for the bytes at any shift up to 9. The request's
    // address points into copy_, which is a member so the bytes outlive this call.
    copy_.assign(bytes.size() / 8 + 2, 0);
    auto* p = reinterpret_cast<uint8_t*>(copy_.data()) + shift;
    memcpy(p, bytes.data(), bytes.size());
    woxa_config_request r{};
    r.address = reinterpret_cast<uintptr_t>(p);
    r.length = static_cast<uint32_t>(bytes.size());
    return r;
  }
  int Set(const woxa_config_request& r) { return woxa_filter_set(state_.c_str(), &r); }
  // The driver's clear accepts only an all-zero request.
  int Clear() {
    const woxa_config_request zero{};
    return woxa_filter_clear(state_.c_str(), &zero);
  }
  std::string State() { return ReadFile(state_ + "/config.txt"); }

  ScratchDir dir_{"woxa_filter."};
  std::string blob_, state_;
  std::vector<uint64_t> copy_;
};

// A shift of 3 makes the caller's copy unaligned; the driver copies it into an 8-byte-aligned
// buffer before reading it in place.
TEST_F(FilterDriverTest, LoadsAnUnalignedBlobAndDescribesIt) {
  ASSERT_EQ(Set(Request(blob_, 3)), 0);
  const std::string state = State();
  EXPECT_EQ(state.substr(0, 13), "state loaded\n");
  EXPECT_NE(state.find("version 12.6.0.6431\nmicro_entries 2\nlog_rules 3\nmatchers 0\n"), std::string::npos)
      << state;
  EXPECT_NE(state.find("interface_configs 2\npacket_rules 3\n"), std::string::npos) << state;
  // config.bin holds the caller's bytes exactly, not the aligned copy.
  EXPECT_EQ(ReadFile(state_ + "/config.bin"), blob_);
}

// Every refusal comes from checks that run before the lock is taken or any file is written, so
// both state files keep the first load.
TEST_F(FilterDriverTest, BadRequestsAndBlobsKeepTheLoadedConfiguration) {
  ASSERT_EQ(Set(Request(blob_)), 0);
  const std::string before = State();
  std::string damaged = blob_;
  // A byte well past the header is changed, so the header check passes and woxx_read_filters must
  // refuse it.
  damaged[damaged.size() - 100] ^= 1;
  std::string other_revision = blob_;
  // Byte 0 lies in the first header word, the revision, which HeaderMatches compares.
  other_revision[0] ^= 1;

  woxa_config_request nonzero = Request(blob_);
  nonzero.zero8 = 1;
  woxa_config_request null_address = Request(blob_);
  null_address.address = 0;
  woxa_config_request short_length = Request(blob_);
  short_length.length = 4343;
  woxa_config_request huge = Request(blob_);
  // Above kMaxBlob, so the driver answers before allocating or copying anything.
  huge.length = 0xFFFFFFF0u;  // refused before anything is read
  const struct {
    const char* name;
    woxa_config_request req;
    int want;
  } cases[] = {
      {"damaged blob", Request(damaged), -EINVAL},
      {"other revision", Request(other_revision), -EINVAL},
      {"reserved field set", nonzero, -EINVAL},
      {"no address", null_address, -EFAULT},
      {"shorter than a header", short_length, -EINVAL},
      {"too big", huge, -EFBIG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Set(c.req), c.want) << c.name;
    EXPECT_EQ(State(), before) << c.name;
    EXPECT_EQ(ReadFile(state_ + "/config.bin"), blob_) << c.name;
  }
  // A null request is refused before any field is read.
  EXPECT_EQ(woxa_filter_set(state_.c_str(), nullptr), -EFAULT);
}

// A state file that cannot be written refuses the request with EIO and
// leaves both files of the loaded configuration as they were, with nothing
// beside them.
TEST_F(FilterDriverTest, FailedStateWriteKeepsTheLoadedConfiguration) {
  ASSERT_EQ(Set(Request(blob_)), 0);
  const std::string before = State();
  woxx_test::RuleSet rs(true, 18);
  ASSERT_EQ(rs.Write(dir_.file("other.kxf")), 0);
  const std::string other = ReadFile(dir_.file("other.kxf"));
  ASSERT_NE(other, blob_);

  {
    // The new blob is a byte too long to be written.
    FileSizeLimit limit(other.size() - 1);
    ASSERT_TRUE(limit.set());
    // Writing the new config.bin temporary fails, so the driver returns before either commit.
    EXPECT_EQ(Set(Request(other)), -EIO);
  }
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(ReadFile(state_ + "/config.bin") == blob_) << "config.bin no longer the loaded blob";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state_)) names.insert(e.path().filename().string());
  // Only the two state files and the lock file remain: no temporary is left beside them.
  EXPECT_EQ(names, (std::set<std::string>{"config.bin", "config.txt", "driver.lock"}));

  // Once the limit's scope has ended, the same request succeeds, so the earlier failure came only
  // from the limit.
  ASSERT_EQ(Set(Request(other)), 0);
  EXPECT_TRUE(ReadFile(state_ + "/config.bin") == other);
  EXPECT_NE(State(), before);
}

// Whatever lies beside the state files under a name a temporary could have
// had (here a directory) is never in the way of a write.
TEST_F(FilterDriverTest, AnEntryLeftBesideTheStateDoesNotBlockALoad) {
  for (const char* name : {"config.txt.tmp", "config.bin.tmp"})
    ASSERT_EQ(mkdir((state_ + "/" + name).c_str(), 0700), 0);
  ASSERT_EQ(Set(Request(blob_)), 0);
  EXPECT_EQ(State().substr(0, 13), "state loaded\n");
  EXPECT_TRUE(ReadFile(state_ + "/config.bin") == blob_);
  // Clear also replaces config.txt with those entries still present.
  ASSERT_EQ(Clear(), 0);
  EXPECT_EQ(State(), "state empty\n");
}

// Every request clears what a kill left of the state files' replacements,
// whatever it answers; the other files of the directory stay.
TEST_F(FilterDriverTest, EveryRequestClearsWhatAKillLeftOfTheStateFiles) {
  struct Case {
    const char* name;
    bool loaded_before;
    bool clear;
    int answer;
  };
  for (const Case& c : {Case{"load", false, false, 0}, Case{"clear", true, true, 0},
                        Case{"clear with nothing loaded", false, true, WOXA_NOTHING_LOADED}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, empty state directory.
    std::filesystem::remove_all(state_);
    ASSERT_TRUE(std::filesystem::create_directory(state_));
    if (c.loaded_before) {
      ASSERT_EQ(Set(Request(blob_)), 0);
    }
    // Temporaries of both state files are planted together with bystander files that must survive
    // the request.
    const PlantedLeftovers bin(state_, "config.bin"), txt(state_, "config.txt");
    // Even the "nothing loaded" answer sweeps, because RemoveLeftovers runs before Loaded is
    // checked.
    EXPECT_EQ(c.clear ? Clear() : Set(Request(blob_)), c.answer);
    for (const PlantedLeftovers* planted : {&bin, &txt}) {
      EXPECT_EQ(planted->LeftoversStill(), std::vector<std::string>{});
      EXPECT_EQ(planted->BystandersGone(), std::vector<std::string>{});
    }
  }
}

TEST_F(FilterDriverTest, ClearAnswersNothingLoaded) {
  // With no config.txt yet, Loaded is false.
  EXPECT_EQ(Clear(), WOXA_NOTHING_LOADED);
  ASSERT_EQ(Set(Request(blob_)), 0);
  woxa_config_request junk{};
  junk.length = 1;
  // Any nonzero byte in the request is refused, and the loaded state stays as it was.
  EXPECT_EQ(woxa_filter_clear(state_.c_str(), &junk), -EINVAL);
  EXPECT_EQ(State().substr(0, 13), "state loaded\n");
  EXPECT_EQ(Clear(), 0);
  EXPECT_EQ(State(), "state empty\n");
  // config.txt now reads "state empty", not "state loaded", so a second clear finds nothing
  // loaded.
  EXPECT_EQ(Clear(), WOXA_NOTHING_LOADED);
}

}  // namespace
