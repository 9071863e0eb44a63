// The deferred scan's workers at a host's task limit.
#include <gtest/gtest.h>

#include "amscan_deferred.h"
#include "task_limit.h"

namespace {

DeferredScan::ScanFn NoScan() {
  return [](_zorb_event*) { return false; };
}

// Room for one worker of three: the start fails whole, the one started is
// stopped and joined (the destructor has none left to wait for), and
// nothing is thrown.
TEST(DeferredScanStart, WorkersThatCannotBeHadFailTheStartWhole) {
  ThisThreadAtTaskLimit limit(1);
  if (!limit.available()) GTEST_SKIP() << "no pids control group here (needs root and the pids controller)";
  DeferredScan deferred(3, 16, 1000, 0, NoScan());
  EXPECT_EQ(deferred.Start(), EAGAIN);
  EXPECT_FALSE(deferred.IsEnable());
}

TEST(DeferredScanStart, WorkersStartWhenThreadsCanBeHad) {
  DeferredScan deferred(3, 16, 1000, 0, NoScan());
  EXPECT_EQ(deferred.Start(), 0);
  EXPECT_TRUE(deferred.IsEnable());
}

}  // namespace
