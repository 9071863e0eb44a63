// The restore's write-back: the engine writes the item to its original
// path, which may lie on a file system that does not answer (a share whose
// server is down). It runs as the core's one watched call
// (zorb_watched_call.h), and the engine tells each call it makes on the
// target's file systems (each lookup of the path, each write, each sync, the
// link) before making it: the bound applies to each of them, so a copy that
// goes on answering is never given up, however long it takes, and one call
// that does not come back within the bound is.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "brenx.h"
#include "scanctrl_quarantine_files.h"
#include "zorb_work_stop.h"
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
  uint32_t uid = 0, gid = 0;
  std::mutex lock;
  // The engine's answer, set only by a writer not given up when it came
  // back: the give-up and this slot are looked at under `lock` by both
  // sides, so either the restore reads the answer or the writer lets the
  // claim go, never neither.
  std::optional<int> rc;  // under lock
  // Set by a writer that stopped before a call onto a place a call given up
  // is still held on: the words for that place (the restore answers as
  // held, nothing written).
  std::optional<std::string> held;  // under lock
  // Set by a writer whose turn on the target's file system did not come
  // within the bound: nothing written, nothing held.
  bool busy = false;  // under lock
  // Where the writer's last call was (its directory by descriptor, the
  // name looked up in it for a lookup), for the words of a give-up.
  std::string call_dir, call_name;  // under lock
  uint64_t call_device = kZorbHungNoDevice;  // under lock
  ZorbHungDir call_in;                        // under lock; real empty when not known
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

// One call at a time onto each file system from all restores, in the order
// they came: restores asked at once into a share that stopped answering
// wait behind the first one's call there, and share its give-up, instead
// of each holding a thread of its own there. Taken for one call only, and
// the restore that had it goes behind those waiting for its next call, so
// a long copy never keeps another restore's walk or copy on that file
// system waiting for more than a call of each restore in front.
//
// Waiting is no call on the file system: a restore waits at most the bound
// for its turn (longer only while the call in front is past the bound and
// so about to be given up, which holds its file system), and a file system
// still answering calls, only busy with other restores', makes it answer
// busy with nothing held.
class DeviceTurn {
 public:
  enum class Wait { kTaken, kHeld, kBusy };

  explicit DeviceTurn(uint64_t device) : device_(device) {}
  ~DeviceTurn() {
    if (!taken_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      lines_[device_].out = false;
      Forget();
    }
    freed_.notify_all();
  }
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;

  // kHeld when the file system became held while waiting, or the call in
  // front is past the bound when the wait ends; kBusy when the turn did
  // not come within the wait's bound while the calls in front answered.
  Wait Take() {
    if (device_ == kZorbHungNoDevice) return Wait::kTaken;
    std::unique_lock<std::mutex> hold(lock_);
    Line& line = lines_[device_];  // stays while this waits in it
    line.waiting.push_back(this);
    const auto bound = std::chrono::seconds(zorb_hung_watch_bound_seconds());
    const auto start = std::chrono::steady_clock::now();
    bool out_of_time = false, behind_a_hang = false, stopped = false;
    const ZorbWaitEnd end = ZorbWaitBounded(
        hold, freed_,
        [&] {
          if (!line.out && line.waiting.front() == this) return true;
          const auto now = std::chrono::steady_clock::now();
          behind_a_hang = line.out && now - line.since >= bound;
          if (now - start < bound || (behind_a_hang && now - start < 2 * bound)) return false;
          out_of_time = true;
          return true;
        },
        [&] {
          // The daemon's stop ends the wait too: nothing was written.
          stopped = zorb_work_stop_asked() != 0;
          return stopped || ZorbHungDeviceHeld(device_);
        },
        2 * bound + std::chrono::seconds(1));
    line.waiting.erase(std::find(line.waiting.begin(), line.waiting.end(), this));
    if (end == ZorbWaitEnd::kDone && !out_of_time) {
      line.out = true;
      line.since = std::chrono::steady_clock::now();
      taken_ = true;
      return Wait::kTaken;
    }
    // The one behind may be first now.
    Forget();
    hold.unlock();
    freed_.notify_all();
    // Still behind a call past its bound (given up on a place of its own,
    // or not given up at the watch's cap): that call holds the turn.
    if (stopped) return Wait::kBusy;
    return end == ZorbWaitEnd::kCancelled || behind_a_hang || ZorbHungDeviceHeld(device_) ? Wait::kHeld
                                                                                        : Wait::kBusy;
  }

 private:
  struct Line {
    bool out = false;                              // a call has the turn
    std::chrono::steady_clock::time_point since;   // when it took it
    std::deque<const DeviceTurn*> waiting;         // in the order they came
  };

  // Under lock_: a file system no restore calls on or waits for.
  void Forget() {
    const auto it = lines_.find(device_);
    if (it != lines_.end() && !it->second.out && it->second.waiting.empty()) lines_.erase(it);
  }

  static std::mutex lock_;
  static std::condition_variable freed_;
  static std::map<uint64_t, Line> lines_;  // under lock_
  const uint64_t device_;
  bool taken_ = false;
};

std::mutex DeviceTurn::lock_;
std::condition_variable DeviceTurn::freed_;
std::map<uint64_t, DeviceTurn::Line> DeviceTurn::lines_;

// The writer's side of the engine's steps: each call is marked on the
// job's clock on its own, labelled by the place it is on as the kernel
// reached it, and made only when that place is not held and its turn is
// taken.
class Steps {
 public:
  Steps(WriteBack* w, ZorbHungJob* job) : w_(w), job_(job) {}
  ~Steps() { Idle(); }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  static int Step(void* self, const VSRestoreCall* call) {
    try {
      return static_cast<Steps*>(self)->Before(*call) ? 1 : 0;
    } catch (...) {
      return 0;  // without memory: stopped, nothing left
    }
  }

 private:
  // Between calls: nothing of the restore's is in progress.
  void Idle() {
    if (job_ != nullptr) job_->clock()->store(0);
    turn_.reset();
  }

  bool Before(const VSRestoreCall& call) {
    Idle();
    // Given up meanwhile (its last call came back late): the restore has
    // answered already, so nothing more is done, and nothing is named.
    if (zorb_hung_watch_self_given_up() != 0) return false;
    const bool lookup = call.kind == VS_RESTORE_LOOKUP;
    const std::string name = call.name != nullptr ? call.name : "";
    // The walk's first directory ("/" or the working directory) is named
    // by its own name; every other as the kernel reached it, by its
    // descriptor (not the road that named it: a link, a renamed parent).
    ZorbHungDir in;
    const bool known = call.dir_fd >= 0 && ZorbHungDirOf(call.dir_fd, &in) && !in.real.empty();
    if (!known) in = ZorbHungDir{};
    const std::string dir = known ? in.real : call.dir_fd >= 0 ? std::string() : name;
    const std::string_view entry = lookup && call.dir_fd >= 0 ? std::string_view(name) : std::string_view();
    const uint64_t dir_device = call.dir_fd >= 0 ? call.dir_device : kZorbHungNoDevice;
    ZorbHungPlace place;
    if (known ? ZorbHungPlaceHeld(dir, entry, in, &place) : ZorbHungPlaceHeld(dir, entry, &place, dir_device))
      return Held(place);
    // The file system the call is on: a lookup of a mount point is
    // answered by what is mounted there.
    uint64_t device = dir_device;
    if (!entry.empty() && known) {
      const std::string reached = dir + "/" + name;
      const ZorbHungNamed named = ZorbHungNameLookup(in.device, in.mount_id, reached, reached);
      if (named.by_device) device = named.device;
    }
    turn_ = std::make_unique<DeviceTurn>(device);
    switch (turn_->Take()) {
      case DeviceTurn::Wait::kTaken:
        break;
      case DeviceTurn::Wait::kBusy:
        return Busy();
      case DeviceTurn::Wait::kHeld:
        if (!ZorbHungDeviceHeld(device, &place)) place = ZorbHungPlace{dir, device != kZorbHungNoDevice, {}};
        return Held(place);
    }
    {
      std::lock_guard<std::mutex> hold(w_->lock);
      w_->call_dir = dir;
      w_->call_name = std::string(entry);
      w_->call_device = dir_device;
      w_->call_in = in;
    }
    if (job_ == nullptr) return true;
    if (lookup && known) job_->LabelLookup(dir, entry, in);
    else if (lookup) job_->Label(dir, entry, dir_device);
    else job_->LabelOpened(dir, dir_device);
    job_->clock()->store(zorb_monotonic_us());
    return true;
  }

  bool Busy() {
    std::lock_guard<std::mutex> hold(w_->lock);
    w_->busy = true;
    return false;
  }

  bool Held(const ZorbHungPlace& place) {
    std::string told = ZorbHungPlaceTold(place);
    std::lock_guard<std::mutex> hold(w_->lock);
    w_->held = std::move(told);
    return false;
  }

  WriteBack* const w_;
  ZorbHungJob* const job_;
  std::unique_ptr<DeviceTurn> turn_;  // for the call in progress
};

void Write(WriteBack* w) {
  int rc;
  {
    ZorbHungJob* job = ZorbHungJob::Bound();
    // The backup's own reads before the first step count as a call too.
    ZorbCallClockMark call(job != nullptr ? job->clock() : nullptr);
    Steps steps(w, job);
    rc = VSRestoreFileAsStepped(w->backup.c_str(), w->target.c_str(), w->uid, w->gid, Steps::Step, &steps);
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
    ZORB_LOG(2, "[SCAN] restore to %s has not answered for %ld s (on %s): given up", target.c_str(),
             static_cast<long>(call.held_seconds), call.label);
  };
  return hooks;
}

// Answered at once, as a write given up: nothing was written.
int HeldAnswer(const std::string& stem, const std::string& target, const std::string& told) {
  ZORB_LOG(3, "[SCAN] restore of %s: %s lies where a call given up is still held; the item stays: %s", stem.c_str(),
           target.c_str(), told.c_str());
  return QTN_ERR_NO_ANSWER;
}

}  // namespace

int WriteBackItem(int qtn_fd, const std::string& stem, const std::string& target, uint32_t uid, uint32_t gid,
                  bool* claim_taken) {
  *claim_taken = false;
  Fd qtn(qtn_fd);
  // Whether the target lies on a held place is asked by the writer before
  // each call, where the kernel reached it: the path's text may name
  // another file system than the one the restore writes to.
  std::shared_ptr<WriteBack> w;
  ZorbWatchedEnd end = ZorbWatchedEnd::kRefused;
  try {
    w = std::make_shared<WriteBack>();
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
  std::unique_lock<std::mutex> hold(w->lock);
  if (w->held.has_value()) {
    const std::string told = *w->held;
    hold.unlock();
    return HeldAnswer(stem, target, told);
  }
  if (w->busy) {
    hold.unlock();
    ZORB_LOG(3, "[SCAN] restore of %s: the file system of %s was busy with other restores' calls for %d s; "
             "nothing written, the item stays", stem.c_str(), target.c_str(), zorb_hung_watch_bound_seconds());
    return QTN_ERR_BUSY;
  }
  // Given up just as it came back: its answer is what was done.
  if (w->rc.has_value()) return *w->rc;
  *claim_taken = true;
  const std::string dir = w->call_dir, name = w->call_name;
  const uint64_t device = w->call_device;
  const ZorbHungDir in = w->call_in;
  hold.unlock();
  ZorbHungPlace place;
  std::string told;
  if (!in.real.empty() ? ZorbHungPlaceHeld(dir, name, in, &place) : ZorbHungPlaceHeld(dir, name, &place, device))
    told = ZorbHungPlaceTold(place);
  ZORB_LOG(3, "[SCAN] restore of %s: no answer from %s within %d s; the item stays until the write comes back: %s",
           stem.c_str(), target.c_str(), zorb_hung_watch_bound_seconds(), told.c_str());
  return QTN_ERR_NO_ANSWER;
}

}  // namespace qtn
