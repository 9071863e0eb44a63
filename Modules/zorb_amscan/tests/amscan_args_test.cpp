/*
 * These tests check `AmscanParseArgs` against a table. Each row parses into a fresh `AmscanArgs`
 * and compares every field. The empty string shows the defaults: enable -1, one worker, a queue of
 * 16384, pause 150000, rest 10000, container check on, and three image and three storage entries.
 * Further tests check that container paths are appended after the defaults, that input is cut at
 * 511 characters, and that null input keeps the defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amscan_args.h"

namespace {

// One row: the input text and the values expected after parsing. `images` and `storage` are list
// sizes, not contents.
struct ArgsCase {
  const char* text;
  int64_t enable;
  uint64_t workers;
  uint64_t queue;
  uint64_t pause;
  uint64_t rest;
  int64_t container_check;
  size_t images;
  size_t storage;
};

// Every row not naming a field expects its default. Each container path raises a list from 3 to 4.
const std::vector<ArgsCase> kCases = {
    {"", -1, 1, 16384, 150000, 10000, 1, 3, 3},
    {"deferred_scan_enable=1,deferred_scan_workers=4", 1, 4, 16384, 150000, 10000, 1, 3, 3},
    {"deferred_scan_queue_size=2,_deferred_scan_pause_interval=5,_deferred_scan_rest_interval=6", -1, 1, 2, 5, 6, 1,
     3, 3},
    {"isContainerCheckEnabled=0,unknown=7", -1, 1, 16384, 150000, 10000, 0, 3, 3},
    // The first item without a value ends the parse.
    {"deferred_scan_workers=3,broken,deferred_scan_queue_size=9", -1, 3, 16384, 150000, 10000, 1, 3, 3},
    {"deferred_scan_workers=,deferred_scan_queue_size=9", -1, 1, 16384, 150000, 10000, 1, 3, 3},
    // Runs of separators count as one; trailing text after a number is ignored.
    {",,deferred_scan_workers==5x,,", -1, 5, 16384, 150000, 10000, 1, 3, 3},
    // Unsigned conversion: a negative number wraps.
    {"deferred_scan_enable=-1,deferred_scan_workers=-1", -1, UINT64_MAX, 16384, 150000, 10000, 1, 3, 3},
    {"containerImg=/usr/bin/containerd,containerStorage=/srv/images/", -1, 1, 16384, 150000, 10000, 1, 4, 4},
};

TEST(AmscanArgsTest, Table) {
  for (const ArgsCase& c : kCases) {
    SCOPED_TRACE(c.text);
    AmscanArgs args;
    AmscanParseArgs(c.text, args);
    EXPECT_EQ(args.deferred_scan_enable, c.enable);
    EXPECT_EQ(args.deferred_scan_workers, c.workers);
    EXPECT_EQ(args.deferred_scan_queue_size, c.queue);
    EXPECT_EQ(args.deferred_scan_pause_interval, c.pause);
    EXPECT_EQ(args.deferred_scan_rest_interval, c.rest);
    EXPECT_EQ(args.container_check_enabled, c.container_check);
    EXPECT_EQ(args.container_images.size(), c.images);
    EXPECT_EQ(args.container_storage.size(), c.storage);
  }
}

// The defaults stay in front, so `front` is the first built-in image and `back` is the parsed one.
TEST(AmscanArgsTest, ContainerEntriesAreAppended) {
  AmscanArgs args;
  AmscanParseArgs("containerImg=/usr/bin/containerd,containerStorage=/srv/images/", args);
  EXPECT_EQ(args.container_images.back(), "/usr/bin/containerd");
  EXPECT_EQ(args.container_storage.back(), "/srv/images/");
  EXPECT_EQ(args.container_images.front(), "/usr/bin/dockerd");
}

TEST(AmscanArgsTest, OnlyTheFirst511CharactersCount) {
  std::string text = "deferred_scan_workers=7,";
  // The prefix is 24 characters, so the filler is 511-24-2-5 = 480 'a's. "x=", the filler and the
  // comma bring the text to 507 characters. Only "defe" of the next item fits before the cap, so
  // the queue size stays 16384.
  text += "x=" + std::string(511 - text.size() - 2 - 5, 'a') + ",";
  const std::string kept = text + "deferred_scan_queue_size=3";
  AmscanArgs args;
  AmscanParseArgs(kept.c_str(), args);
  EXPECT_EQ(args.deferred_scan_workers, 7u);
  EXPECT_EQ(args.deferred_scan_queue_size, 16384u) << "beyond the 511th character";
  // Null input is accepted and leaves every default.
  AmscanArgs null_args;
  AmscanParseArgs(nullptr, null_args);
  EXPECT_EQ(null_args.deferred_scan_workers, 1u);
}

}  // namespace
