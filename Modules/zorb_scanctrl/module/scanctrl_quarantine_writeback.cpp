// The restore's write-back: the engine writes the item to its original
// path, which may lie on a file system that does not answer (a share whose
// server is down). It runs as the core's one watched call
// (zorb_watched_call.h); the restore waits at most the bound for it.
#include <errno.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "brenx.h"
#include "scanctrl_quarantine_files.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"
#include "zorb_watched_call.h"

namespace qtn {

namespace {

// Shared by the restore and its writer; the writer owns the descriptor.
struct WriteBack {
  Fd qtn;
  std::string backup;  // the descriptor's name in /proc, which the engine reads
  std::string stem, target;
  uint64_t device = kZorbHungNoDevice;  // of the target's directory, by the mount table
  uint32_t uid = 0, gid = 0;
  std::mutex lock;
  // The engine's answer, set only by a writer not given up when it came
  // back: the give-up and this slot are looked at under `lock` by both
  // sides, so either the restore reads the answer or the writer lets the
  // claim go, never neither.
  std::optional<int> rc;  // under lock
};

// A writer given up came back: the restore answered that it did not
// answer, and that answer stays the last word. Whatever it wrote, the item
// is left as it is (a restore asked again, or a purge, decides); only its
// claim goes, so it can be asked for again.
void FinishLate(const WriteBack& w, int rc) {
  std::lock_guard<std::mutex> hold(qtn_info_lock);
  ZORB_LOG(3, "[SCAN] restore of %s came back after it was given up: %d, the item stays", w.stem.c_str(), rc);
  ItemsInRestore().erase(w.stem);
}

// The engine asks this right before it names the restored file: a writer
// given up meanwhile names nothing, since its restore has answered already.
int NotGivenUp(void*) { return zorb_hung_watch_self_given_up() == 0 ? 1 : 0; }

// The place a restore's calls are on: the target's directory (every call
// but the last looks up or writes in it or above it).
std::string PlaceOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : target.substr(0, slash);
}

void Write(WriteBack* w) {
  int rc;
  {
    // Held, it holds the file system of the target's directory, as a walk's
    // call on it does: later restores anywhere on it and scans of it answer
    // at once, not only those of that directory.
    ZorbHungJob* job = ZorbHungJob::Bound();
    if (job != nullptr && w->device != kZorbHungNoDevice) job->LabelOpened(PlaceOf(w->target), w->device);
    else if (job != nullptr) job->Label(PlaceOf(w->target));
    ZorbCallClockMark call(job != nullptr ? job->clock() : nullptr);
    rc = VSRestoreFileAsUnless(w->backup.c_str(), w->target.c_str(), w->uid, w->gid, NotGivenUp, nullptr);
  }
  w->qtn.Reset();
  bool late;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    late = zorb_hung_watch_self_given_up() != 0;
    if (!late) w->rc = rc;
  }
  if (late) FinishLate(*w, rc);
}

ZorbHungJob::Hooks WriteHooks(const std::string& target) {
  ZorbHungJob::Hooks hooks;
  hooks.given_up = [target](const ZorbHungCall& call) {
    ZORB_LOG(2, "[SCAN] restore to %s has not answered for %ld s: given up", target.c_str(),
             static_cast<long>(call.held_seconds));
  };
  return hooks;
}

// One restore at a time into each file system: restores asked at once into
// a share that stopped answering wait behind the first, and share its
// give-up, instead of each holding a thread of its own there.
class DeviceTurn {
 public:
  explicit DeviceTurn(uint64_t device) : device_(device) {}
  ~DeviceTurn() {
    if (!taken_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      busy_.erase(device_);
    }
    freed_.notify_all();
  }
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;

  // False when the file system became held while waiting, or the one in
  // front did not end within twice the bound (it is given up by then).
  bool Take() {
    if (device_ == kZorbHungNoDevice) return true;
    std::unique_lock<std::mutex> hold(lock_);
    const auto bound = std::chrono::seconds(2 * zorb_hung_watch_bound_seconds());
    const ZorbWaitEnd end = ZorbWaitBounded(
        hold, freed_, [&] { return busy_.count(device_) == 0; },
        [&] { return ZorbHungDeviceHeld(device_); }, bound);
    if (end != ZorbWaitEnd::kDone) return false;
    busy_.insert(device_);
    taken_ = true;
    return true;
  }

 private:
  static std::mutex lock_;
  static std::condition_variable freed_;
  static std::set<uint64_t> busy_;  // under lock_
  const uint64_t device_;
  bool taken_ = false;
};

std::mutex DeviceTurn::lock_;
std::condition_variable DeviceTurn::freed_;
std::set<uint64_t> DeviceTurn::busy_;

// Answered at once, as a write given up, without a thread.
int HeldAnswer(const std::string& stem, const std::string& target) {
  ZORB_LOG(3, "[SCAN] restore of %s: %s lies where a call given up is still held; the item stays", stem.c_str(),
           target.c_str());
  return QTN_ERR_NO_ANSWER;
}

}  // namespace

int WriteBackItem(int qtn_fd, const std::string& stem, const std::string& target, uint32_t uid, uint32_t gid,
                  bool* claim_taken) {
  *claim_taken = false;
  Fd qtn(qtn_fd);
  // A place a given-up call is still held on answers no sooner for this
  // write. Asked by the file system of the target's directory (from the
  // mount table, never by a call into it), then by the path.
  const uint64_t device = ZorbHungDeviceOfPath(PlaceOf(target));
  if (ZorbHungDeviceHeld(device) || zorb_hung_watch_place_held(target.c_str()) != 0) return HeldAnswer(stem, target);
  std::shared_ptr<WriteBack> w;
  ZorbWatchedEnd end = ZorbWatchedEnd::kRefused;
  try {
    DeviceTurn turn(device);
    if (!turn.Take()) return HeldAnswer(stem, target);
    // The one in front may have been given up just as this one's turn came.
    if (ZorbHungDeviceHeld(device)) return HeldAnswer(stem, target);
    w = std::make_shared<WriteBack>();
    w->device = device;
    w->backup = "/proc/self/fd/" + std::to_string(qtn.get());
    w->stem = stem;
    w->target = target;
    w->qtn.Reset(qtn.Release());
    w->uid = uid;
    w->gid = gid;
    end = ZorbWatchedCall::Run(
        reinterpret_cast<const void*>(&restore_file), [w] { Write(w.get()); }, WriteHooks(target),
        [] { return false; });
  } catch (...) {
    return -ENOMEM;
  }
  if (end == ZorbWatchedEnd::kRefused) {
    // Never started, the item untouched: at the cap refused like a scan.
    if (zorb_hung_watch_full() != 0) {
      ZORB_LOG(3, "[SCAN] restore of %s refused: %d threads are given up already", stem.c_str(),
               zorb_hung_watch_given_up());
      return ZORB_ODS_REFUSED_HELD;
    }
    ZORB_LOG(3, "[SCAN] restore of %s: no thread for the write", stem.c_str());
    return -EAGAIN;
  }
  std::lock_guard<std::mutex> hold(w->lock);
  // Given up just as it came back: its answer is what was done.
  if (w->rc.has_value()) return *w->rc;
  *claim_taken = true;
  ZORB_LOG(3, "[SCAN] restore of %s: no answer from %s within %d s; the item stays until the write comes back",
           stem.c_str(), target.c_str(), zorb_hung_watch_bound_seconds());
  return QTN_ERR_NO_ANSWER;
}

}  // namespace qtn
