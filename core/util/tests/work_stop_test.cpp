#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zorb_event.h"
#include "zorb_work_stop.h"

namespace {

bool Flag(const void* arg) { return static_cast<const std::atomic<bool>*>(arg)->load(); }

}  // namespace

// The question bound to a thread answers for its work there, an inner one
// beside the outer, and neither after its binding; other threads never see
// it. The daemon's stop answers for every thread.
TEST(ZorbWorkStop, BoundQuestionsAndTheDaemonsStopAnswer) {
  std::atomic<bool> outer{false}, inner{false};
  EXPECT_EQ(zorb_work_stop_asked(), 0);
  {
    ZorbWorkStopBinding a(Flag, &outer);
    EXPECT_EQ(zorb_work_stop_asked(), 0);
    {
      ZorbWorkStopBinding b(Flag, &inner);
      outer = true;
      EXPECT_EQ(zorb_work_stop_asked(), 1);
      int other = -1;
      std::thread([&] { other = zorb_work_stop_asked(); }).join();
      EXPECT_EQ(other, 0);
      outer = false;
      inner = true;
      EXPECT_EQ(zorb_work_stop_asked(), 1);
    }
    EXPECT_EQ(zorb_work_stop_asked(), 0);
  }
  EXPECT_EQ(zorb_work_stop_asked(), 0);
  zorb_event_stop_waits(1);
  EXPECT_EQ(zorb_work_stop_asked(), 1);
  zorb_event_stop_waits(0);
  EXPECT_EQ(zorb_work_stop_asked(), 0);
}
