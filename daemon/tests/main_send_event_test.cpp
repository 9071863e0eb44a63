// zorb_main_send_event with the event allocation made to fail: this
// executable's own zorb_event_alloc stands before the library's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

#include "log_capture.h"
#include "main_events.h"
#include "zorb_event.h"

namespace {
std::atomic<bool> g_failAllocation{false};
}  // namespace

extern "C" _zorb_event* zorb_event_alloc(unsigned long size) {
  if (g_failAllocation.load()) return nullptr;
  using Alloc = _zorb_event* (*)(unsigned long);
  static const auto real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "zorb_event_alloc"));
  return real(size);
}

TEST(MainSendEvent, AllocationFailureIsLoggedAndReported) {
  LogCapture log;
  g_failAllocation = true;
  EXPECT_EQ(zorb_main_send_event(ZORB_EVENT_DISPATCHER_STATE_READY, ZORB_EVENT_DISPATCHER_ID, 0), -1);
  g_failAllocation = false;
  EXPECT_TRUE(log.Contains("[MAIN] send event 0x00119016 to 0x00119000 failed: -1")) << log.Lines().size();
}

TEST(MainSendEvent, SentEventIsLoggedAsOk) {
  LogCapture log;
  // Nobody plays the dispatcher here: delivery drops it, the send still
  // reports 0.
  EXPECT_EQ(zorb_main_send_event(ZORB_EVENT_DISPATCHER_STATE_READY, ZORB_EVENT_DISPATCHER_ID, 1), 0);
  EXPECT_TRUE(log.Contains("[MAIN] send event 0x00119016 to 0x00119000 ok"));
}
