// What the engine callbacks answer once the file's work is asked to stop,
// and the bound of a result's detection list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "scanctrl_internal.h"
#include "scanctrl_scan.h"
#include "zorb_ctx.h"
#include "zorb_work_stop.h"

namespace {

bool Flag(const void* arg) { return static_cast<const std::atomic<bool>*>(arg)->load(); }

// A stopped task (the question bound to the scanning thread) makes every
// callback answer "stop", and the file stays left once it was; before it,
// the same object is scanned on.
TEST(ScanCallbacks, AnswerStopOnceTheFilesWorkIsAskedToStop) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  ScanUserData d{r, nullptr, 0};
  VSCallbackRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.size = sizeof rec;
  rec.layer = 1;
  strcpy(rec.file_name, "member");
  int action = VS_ACTION_NONE;
  EXPECT_EQ(sctrl_process_file(&d, &rec, VS_TIME_SCANNED, &action), 0);
  EXPECT_EQ(sctrl_pre_exact_arch(&d, "file", "member", &d), 0);
  std::atomic<bool> stopped{false};
  {
    ZorbWorkStopBinding task(Flag, &stopped);
    EXPECT_EQ(sctrl_process_file(&d, &rec, VS_TIME_SCANNED, &action), 0);
    stopped = true;
    EXPECT_EQ(sctrl_pre_exact_arch(&d, "file", "member", &d), VS_RC_STOP_SCAN);
    EXPECT_EQ(sctrl_process_file(&d, &rec, VS_TIME_SCANNED, &action), VS_RC_STOP_SCAN);
  }
  EXPECT_EQ(sctrl_process_file(&d, &rec, VS_TIME_SCANNED, &action), VS_RC_STOP_SCAN);
  EXPECT_TRUE(d.left);
  zorb_event_free_scan_result(r);
}

// Which stop left the file decides what becomes of it: a reload's marks it
// to be asked again of the new copy (never a failed answer); a task's own
// stop and the daemon's stop leave it unmarked, also during a reload.
TEST(ScanCallbacks, OnlyAReloadMarksTheLeftFileToBeAskedAgain) {
  struct Case {
    const char* name;
    bool task_stopped;
    int32_t going_to_stop, reload_leave;
    bool marked;
  };
  const Case cases[] = {
      {"reload", false, 0, 1, true},
      {"daemon stop", false, 1, 0, false},
      {"task stop", true, 0, 0, false},
      {"task stop during a reload", true, 0, 1, false},
      {"daemon stop during a reload", false, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorb_scan_result* r = zorb_event_new_scan_result();
    ScanUserData d{r, nullptr, 0};
    sctrl_is_going_to_stop = c.going_to_stop;
    sctrl_reload_leave = c.reload_leave;
    std::atomic<bool> stopped{c.task_stopped};
    {
      ZorbWorkStopBinding task(Flag, &stopped);
      EXPECT_EQ(sctrl_pre_exact_arch(&d, "file", "member", &d), VS_RC_STOP_SCAN);
    }
    EXPECT_TRUE(d.left);
    EXPECT_EQ(V(r).left_by_reload != 0, c.marked);
    sctrl_is_going_to_stop = 0;
    sctrl_reload_leave = 0;
    zorb_event_free_scan_result(r);
  }
}

// A result keeps 4,096 detections, whatever the option says; the rest are
// counted.
TEST(ScanLists, DetectionsPastTheBoundAreCountedOnly) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  for (int i = 0; i < 5000; ++i) sctrl_scan_add_virus_info(r, "(member)", "Name", 1, 1);
  EXPECT_EQ(r->virus_count, 4096);
  EXPECT_EQ(V(r).nr_unlisted, 904u);
  zorb_event_free_scan_result(r);
}

}  // namespace
