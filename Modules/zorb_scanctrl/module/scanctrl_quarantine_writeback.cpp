// The restore's write-back: the engine writes the item to its original
// path, which may lie on a file system that does not answer (a share whose
// server is down). It runs on a thread of its own, never joined, under the
// daemon's hung-call watch; the restore waits at most the bound for it.
#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "brenx.h"
#include "scanctrl_quarantine_files.h"
#include "zorb_cpu_mask.h"
#include "zorb_hung_watch.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"
#include "zorb_thread_start.h"

namespace qtn {

namespace {

// Shared by the restore and its writer; the writer owns the descriptor.
struct WriteBack {
  Fd qtn;
  std::string backup;  // the descriptor's name in /proc, which the engine reads
  std::string stem, target;
  uint32_t uid = 0, gid = 0;
  std::shared_ptr<ZorbHungJob> job;
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;      // under lock: the answer is in rc
  bool given_up = false;  // under lock: the restore answered without it
  int rc = 0;
};

// A writer given up came back: the restore answered long ago that it did
// not answer, and that answer stays the last word. Whatever it wrote, the
// item is left as it is (a restore asked again, or a purge, decides); only
// its claim goes, so it can be asked for again.
void FinishLate(const WriteBack& w, int rc) {
  std::lock_guard<std::mutex> hold(qtn_info_lock);
  ZORB_LOG(3, "[SCAN] restore of %s came back after it was given up: %d, the item stays", w.stem.c_str(), rc);
  ItemsInRestore().erase(w.stem);
}

void Writer(std::shared_ptr<WriteBack> w) {
  int rc;
  {
    ZorbCallClockMark call(w->job != nullptr ? w->job->clock() : nullptr);
    rc = VSRestoreFileAs(w->backup.c_str(), w->target.c_str(), w->uid, w->gid);
  }
  w->qtn.Reset();
  bool late = w->job != nullptr && w->job->Finish() == ZorbHungEnd::kGivenUp;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    late = late || w->given_up;
    if (!late) {
      w->rc = rc;
      w->done = true;
    }
  }
  if (late)
    FinishLate(*w, rc);
  else
    w->cond.notify_all();
}

void Watch(const std::shared_ptr<WriteBack>& w) {
  ZorbHungJob::Hooks hooks;
  try {
    std::weak_ptr<WriteBack> weak = w;
    hooks.given_up = [weak](const ZorbHungCall& call) {
      const std::shared_ptr<WriteBack> held = weak.lock();
      if (held == nullptr) return;
      ZORB_LOG(2, "[SCAN] restore to %s has not answered for %ld s: given up", held->target.c_str(),
               static_cast<long>(call.held_seconds));
      {
        std::lock_guard<std::mutex> hold(held->lock);
        held->given_up = true;
      }
      held->cond.notify_all();
    };
  } catch (...) {
    return;  // no memory: the restore's own bounded wait still holds
  }
  w->job = ZorbHungJob::Register(reinterpret_cast<const void*>(&restore_file), std::move(hooks));
  if (w->job != nullptr) w->job->Label("restore to", w->target);
}

}  // namespace

int WriteBackItem(int qtn_fd, const std::string& stem, const std::string& target, uint32_t uid, uint32_t gid,
                  bool* claim_taken) {
  *claim_taken = false;
  Fd qtn(qtn_fd);
  if (zorb_hung_watch_full() != 0) {
    // Never started: refused like a scan at the cap, the item untouched.
    ZORB_LOG(3, "[SCAN] restore of %s refused: %d threads are given up already", stem.c_str(),
             zorb_hung_watch_given_up());
    return ZORB_ODS_REFUSED_HELD;
  }
  std::shared_ptr<WriteBack> w;
  try {
    w = std::make_shared<WriteBack>();
    w->backup = "/proc/self/fd/" + std::to_string(qtn.get());
    w->stem = stem;
    w->target = target;
  } catch (...) {
    return -ENOMEM;
  }
  w->qtn.Reset(qtn.Release());
  w->uid = uid;
  w->gid = gid;
  Watch(w);
  std::thread writer;
  int rc;
  {
    ZorbThreadStartScope starting;
    rc = ZorbStartThread(&writer, Writer, w);
  }
  if (rc != 0) {
    ZORB_LOG(3, "[SCAN] restore of %s: no thread for the write: %s(%d)", stem.c_str(), strerror(rc), rc);
    if (w->job != nullptr) w->job->Finish();
    return -rc;
  }
  // Never joined: it may be held in the target's file system for good.
  writer.detach();

  std::unique_lock<std::mutex> hold(w->lock);
  const auto answered = [&w] { return w->done || w->given_up; };
  ZorbWaitBounded(hold, w->cond, answered, [] { return false; });
  if (!answered()) {
    // Past the bound before the sweep saw it: given up here, at the cap too.
    hold.unlock();
    const bool gave_up = w->job == nullptr || w->job->GiveUp();
    hold.lock();
    if (gave_up) {
      w->given_up = true;
    } else {
      w->cond.wait(hold, [&w] { return w->done; });  // it came back meanwhile
    }
  }
  if (w->done) return w->rc;
  *claim_taken = true;
  ZORB_LOG(3, "[SCAN] restore of %s: no answer from %s within %d s; the item stays until the write comes back",
           stem.c_str(), target.c_str(), zorb_hung_watch_bound_seconds());
  return QTN_ERR_NO_ANSWER;
}

}  // namespace qtn
