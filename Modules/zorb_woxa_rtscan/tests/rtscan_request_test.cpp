// A scan request the walk cannot build (no memory for the request, the
// event or its dispatch result) is never sent, and the file counts as
// failed, never as scanned, and as lost, so the walk is not complete. The
// core library's allocators are swapped by this executable's own
// definitions, which fail on demand and otherwise call the library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "rtscan_internal.h"
#include "scratch_dir.h"
#include "zorb_dispatch.h"

namespace {

enum Failing { kNone, kRequest, kEvent, kResult };
std::atomic<int> g_failing{kNone};

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" zorb_scan_request* zorb_event_new_scan_request(void) {
  static auto real = Real<zorb_scan_request* (*)()>("zorb_event_new_scan_request");
  return g_failing == kRequest ? nullptr : real();
}

extern "C" _zorb_event* zorb_event_alloc(unsigned long size) {
  static auto real = Real<_zorb_event* (*)(unsigned long)>("zorb_event_alloc");
  return g_failing == kEvent ? nullptr : real(size);
}

extern "C" EventDispatchResult* EventDispatchResultCreate(uint32_t type) {
  static auto real = Real<EventDispatchResult* (*)(uint32_t)>("EventDispatchResultCreate");
  return g_failing == kResult ? nullptr : real(type);
}

namespace {

TEST(RtscanRequest, RequestThatCannotBeBuiltCountsAsFailed) {
  ScratchDir scratch("rtscan_request.");
  const std::string path = (scratch.path() / "file").string();
  std::ofstream(path) << "data";
  for (Failing failing : {kRequest, kEvent, kResult}) {
    SCOPED_TRACE(failing);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    woxa_scan_priv* priv = woxa_scan_priv_new(path.c_str(), "file", AT_FDCWD, fd);
    ASSERT_NE(priv, nullptr);
    woxa_rtscan_task task;
    snprintf(task.uuid, sizeof task.uuid, "vm-request");
    int32_t action = 0;
    g_failing = failing;
    const int rc = woxa_rtscan_scan_file(&task, 2, 1, priv, 0, path.c_str(), &action, 0, nullptr);
    g_failing = kNone;
    woxa_count_result(&task, rc, path.c_str());
    EXPECT_EQ(task.nr_failed.load(), 1) << "result code " << rc;
    // Lost for want of memory: the walk is not complete.
    EXPECT_EQ(task.nr_lost.load(), 1) << "result code " << rc;
    EXPECT_EQ(action, 1);
    woxa_scan_priv_free(priv);
  }
}

}  // namespace
