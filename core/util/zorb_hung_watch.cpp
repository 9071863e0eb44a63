// The daemon's one watch over calls that may never return: the bound, the
// cap, the jobs and the sweep thread that gives them up (zorb_hung_watch.h).
#include "zorb_hung_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>
#include <thread>
#include <vector>

#include "zorb_cpu_mask.h"
#include "zorb_log.h"
#include "zorb_module.h"
#include "zorb_thread_start.h"
#include "zorb_static_tls.h"

namespace {

constexpr int kDefaultBoundSeconds = 30;
// As many as the on-demand scan's pool may have threads.
constexpr int kDefaultCap = 32;
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
// A stop waits this long for the sweep to leave; it runs only short hooks.
constexpr auto kStopWait = std::chrono::seconds(2);

struct Entry {
  ZorbHungJob* job;  // valid while listed: its destructor unlists it first
  std::weak_ptr<ZorbHungJob> ref;
};

// A place given-up calls are held on. `by_device`: the file system
// `device` is held whole, mounted at `file_system` when the mount table
// says where ("" when it does not). Otherwise the call was a lookup whose
// directory's file system is not known, and `path` is held: it and what
// lies under it. However many calls are held there, the place takes one
// slot of the cap, freed when the last of them is back.
struct Place {
  uint64_t id;
  std::string path;  // the call's label, as ZorbHungNormalPath gives it
  std::string key;   // held by path: the entry held (what lies under it too)
  uint64_t device;
  bool by_device;
  std::string file_system;
  int calls;  // given-up calls held here and not back yet
};

struct Watch {
  std::mutex lock;
  std::condition_variable cond;    // wakes the sweep: a job came, a stop
  std::condition_variable exited;  // a sweep left
  std::vector<Entry> jobs;         // under lock
  uint64_t generation = 0;         // under lock: the running sweep's; a stop moves it on
  bool running = false;            // under lock
  int sweeps_alive = 0;            // under lock
  std::atomic<int> bound_seconds{kDefaultBoundSeconds};
  std::atomic<int> cap{kDefaultCap};
  std::atomic<int> given_up{0};
  // The places given-up calls are held on, one entry per place with the
  // count of its calls; places_held counts them for a lock-free look.
  std::mutex places_lock;
  std::vector<Place> places;  // under places_lock
  uint64_t next_place = 1;    // under places_lock
  std::atomic<int> places_held{0};
  // Held places that are file systems (by_device): while there is one, the
  // sweep looks at every call in progress, since one on such a file system
  // is given up with it at once.
  std::atomic<int> devices_held{0};
};

// Never destroyed: the sweep and given-up threads are never joined and may
// still use it while the process exits.
Watch& TheWatch() {
  alignas(Watch) static unsigned char storage[sizeof(Watch)];
  static Watch* const watch = ::new (storage) Watch;
  return *watch;
}

// The job the calling thread works for (ZorbHungJobBinding).
ZORB_STATIC_TLS thread_local ZorbHungJob* t_bound_job = nullptr;

// Thread marks (ZorbHungJob::ThreadMark): never freed, handed to the next
// thread when theirs ends, so a reader holding one never reads freed memory.
std::mutex& MarksLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<std::atomic<int>*>& FreeMarks() {
  static auto* marks = new std::vector<std::atomic<int>*>;
  return *marks;
}
ZORB_STATIC_TLS thread_local std::atomic<int>* t_mark = nullptr;
struct MarkReturn {
  ~MarkReturn() {
    if (t_mark == nullptr) return;
    t_mark->store(0);
    std::lock_guard<std::mutex> hold(MarksLock());
    try {
      FreeMarks().push_back(t_mark);
    } catch (...) {
      // Without memory the mark stays unused: a few bytes.
    }
    t_mark = nullptr;
  }
};
thread_local MarkReturn t_mark_return;

// The calling thread's mark, taken at its first binding; NULL without memory.
std::atomic<int>* OwnMark() noexcept {
  if (t_mark != nullptr) return t_mark;
  std::atomic<int>* mark = nullptr;
  {
    std::lock_guard<std::mutex> hold(MarksLock());
    if (!FreeMarks().empty()) {
      mark = FreeMarks().back();
      FreeMarks().pop_back();
    }
  }
  if (mark == nullptr) mark = new (std::nothrow) std::atomic<int>(0);
  if (mark == nullptr) return nullptr;
  (void)&t_mark_return;  // its destructor gives the mark back at the thread's end
  t_mark = mark;
  return mark;
}

// Takes `job` off the list. Never called under a job's lock by a holder of
// the list's lock: the order is job, then list.
void Unlist(const ZorbHungJob* job) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.lock);
  for (auto it = w.jobs.begin(); it != w.jobs.end(); ++it) {
    if (it->job == job) {
      w.jobs.erase(it);
      return;
    }
  }
}

// What a call given up holds, named by the room for places: on a
// descriptor, its file system; a lookup, what the kernel reached there (the
// file system mounted at its entry, its directory's, or its entry alone).
// `label` is its normal label; `mount` and `reached` its directory's mount
// id and its entry's real path when known. Under places_lock.
Place PlaceOf(std::string label, uint64_t device, bool opened, uint64_t mount, const std::string& reached) {
  ZorbHungNamed named = opened && device != kZorbHungNoDevice
                            ? ZorbHungNameOpened(device, reached.empty() ? std::string_view(label) : reached)
                            : ZorbHungNameLookup(device, mount, reached, label);
  Place place{0, std::move(label), std::move(named.path), named.device, named.by_device,
              std::move(named.file_system), 1};
  return place;
}

// The held place `wanted` (as PlaceOf gives it) is, when one is listed:
// the same file system whatever the call on it, or the same path. Under
// places_lock.
Place* SamePlace(Watch& w, const Place& wanted) {
  for (Place& place : w.places) {
    if (place.by_device != wanted.by_device) continue;
    if (wanted.by_device ? place.device == wanted.device : place.key == wanted.key) return &place;
  }
  return nullptr;
}

// Joins the call to the held place it belongs to: its id, or 0 when none is
// held (nothing is counted then).
uint64_t JoinPlace(std::string path, uint64_t device, bool opened, uint64_t mount, const std::string& reached) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  Place* place = SamePlace(w, PlaceOf(std::move(path), device, opened, mount, reached));
  if (place == nullptr) return 0;
  ++place->calls;
  return place->id;
}

// Lists a new held place for the call; the caller took its slot.
uint64_t ListPlace(std::string path, uint64_t device, bool opened, uint64_t mount, const std::string& reached) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  Place place = PlaceOf(std::move(path), device, opened, mount, reached);
  const uint64_t id = place.id = w.next_place++;
  const bool by_device = place.by_device;
  w.places.push_back(std::move(place));
  w.places_held.fetch_add(1);
  if (by_device) w.devices_held.fetch_add(1);
  return id;
}

// One call held on place `id` is back; the last one frees the place and
// its slot.
void LeavePlace(uint64_t id) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  for (auto it = w.places.begin(); it != w.places.end(); ++it) {
    if (it->id != id) continue;
    if (--it->calls > 0) return;
    if (it->by_device) w.devices_held.fetch_sub(1);
    w.places.erase(it);
    w.places_held.fetch_sub(1);
    w.given_up.fetch_sub(1);
    return;
  }
}

bool Told(const Place& place, ZorbHungPlace* covering) {
  if (covering != nullptr) {
    covering->call = place.by_device || place.key.empty() ? place.path : place.key;
    covering->file_system = place.file_system;
    covering->by_device = place.by_device;
  }
  return true;
}

// `path` is normal (the road's name); `dir_device`: the device of its
// directory when the asker knows it (a walk's entry), or kZorbHungNoDevice
// (asked by path); `dir_mount` and `reached`: that directory's mount id and
// the entry's real path, when known (0, "").
bool PlaceHeld(std::string_view path, uint64_t dir_device, uint64_t dir_mount, std::string_view reached,
               ZorbHungPlace* covering) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  for (const Place& place : w.places)
    if (place.by_device && place.device == dir_device) return Told(place, covering);
  // Asked by path: the device the path is mounted from. Asked by a walk
  // (with its directory): the device mounted at the entry when it is a
  // mount point, by what the kernel reached, so a held file system's mount
  // point is passed over before any call is made on it, whatever road led
  // there.
  uint64_t path_device = kZorbHungNoDevice;
  bool path_device_read = false;
  // An entry of another mount namespace is named by its mount, never by a
  // real path that names another place here.
  std::string foreign;
  bool foreign_read = false;
  for (const Place& place : w.places) {
    if (place.by_device) {
      if (!path_device_read) {
        if (dir_mount != 0 || !reached.empty()) {
          const ZorbHungNamed named = ZorbHungNameLookup(dir_device, dir_mount, reached, path);
          if (named.by_device) path_device = named.device;
        } else {
          path_device = dir_device == kZorbHungNoDevice ? ZorbHungDeviceOfPath(path) : ZorbHungDeviceMountedAt(path);
        }
        path_device_read = true;
      }
      if (path_device == place.device) return Told(place, covering);
      continue;
    }
    if (!foreign_read) {
      foreign = ZorbHungForeignKey(dir_mount, reached);
      foreign_read = true;
    }
    const std::string_view entry = foreign.empty() ? reached : std::string_view(foreign);
    if (ZorbHungCovers(place.key, path) || (!entry.empty() && ZorbHungCovers(place.key, entry)))
      return Told(place, covering);
  }
  return false;
}

}  // namespace

// The sweep thread's body; a friend of the job for its Sweep().
struct ZorbHungSweeper {
  static void Run(uint64_t generation) noexcept {
    Watch& w = TheWatch();
    std::vector<std::shared_ptr<ZorbHungJob>> due;
    std::unique_lock<std::mutex> hold(w.lock);
    while (w.generation == generation) {
      try {
        if (w.jobs.empty())
          w.cond.wait(hold, [&] { return w.generation != generation || !w.jobs.empty(); });
        else
          w.cond.wait_for(hold, kSweepPeriod, [&] { return w.generation != generation; });
        if (w.generation != generation) break;
        const int64_t now = zorb_monotonic_us();
        const int64_t bound = static_cast<int64_t>(w.bound_seconds.load()) * 1000000;
        // A call in progress on a held file system goes with it, bound or not.
        const bool any_device = w.devices_held.load() != 0;
        for (const Entry& entry : w.jobs) {
          const int64_t since = entry.job->clock_.load();
          if (since == 0 || (!any_device && now - since < bound)) continue;
          // A reference taken under the list's lock is dropped only after
          // it is let go: the last drop unlists the job.
          if (std::shared_ptr<ZorbHungJob> job = entry.ref.lock()) due.push_back(std::move(job));
        }
        hold.unlock();
        for (const std::shared_ptr<ZorbHungJob>& job : due) job->Sweep(now, bound);
        due.clear();
        hold.lock();
      } catch (...) {
        // Only an allocation can throw here; the next round tries again.
        // References are dropped with the list let go (see above).
        if (hold.owns_lock()) hold.unlock();
        due.clear();
        hold.lock();
      }
    }
    --w.sweeps_alive;
    w.exited.notify_all();
  }

  // Given up meanwhile counts too: the question may have looked at the
  // places just before the sweep listed this one.
  static bool LabelIs(ZorbHungJob& job, std::string_view path) {
    std::lock_guard<std::mutex> hold(job.lock_);
    using State = ZorbHungJob::State;
    if ((job.state_ != State::kRunning && job.state_ != State::kGivenUp && job.state_ != State::kCancelled) ||
        job.label_.empty())
      return false;
    try {
      return ZorbHungNormalPath(job.label_) == path;
    } catch (...) {
      return false;
    }
  }

  // A call past the bound that the sweep has not given up yet, on `path` (a
  // normal path): its give-up is due, and a wait behind it ends now.
  static bool CallDueOn(std::string_view path) {
    Watch& w = TheWatch();
    std::vector<std::shared_ptr<ZorbHungJob>> due;
    {
      std::lock_guard<std::mutex> hold(w.lock);
      if (w.jobs.empty()) return false;
      const int64_t now = zorb_monotonic_us();
      const int64_t bound = static_cast<int64_t>(w.bound_seconds.load()) * 1000000;
      for (const Entry& entry : w.jobs) {
        const int64_t since = entry.job->clock()->load();
        if (since == 0 || now - since < bound) continue;
        if (std::shared_ptr<ZorbHungJob> job = entry.ref.lock()) due.push_back(std::move(job));
      }
    }
    // Looked at with the list let go: the order is job, then list.
    bool found = false;
    for (const std::shared_ptr<ZorbHungJob>& job : due)
      if (!found && LabelIs(*job, path)) found = true;
    // The references go with the list let go (the last drop unlists the job).
    due.clear();
    return found;
  }

  // Under the list's lock.
  static bool Start(Watch& w) {
    // Before any give-up: one made with no descriptor free still has the
    // table, read again through the descriptor kept open.
    ZorbHungPlacesOpen();
    const uint64_t generation = ++w.generation;
    // Started by whoever registers first, maybe a walk kept to one CPU;
    // never joined: a stop only tells it to leave.
    const int rc = ZorbStartDetached(Run, generation);
    if (rc != 0) {
      ZORB_LOG(3, "hung-call watch: no thread for its sweep: %s(%d); calls go unwatched", strerror(rc), rc);
      return false;
    }
    w.running = true;
    ++w.sweeps_alive;
    return true;
  }
};

extern "C" void zorb_hung_watch_set_bound_seconds(int seconds) {
  TheWatch().bound_seconds.store(seconds < 1 ? 1 : seconds);
}

extern "C" int zorb_hung_watch_bound_seconds(void) { return TheWatch().bound_seconds.load(); }

extern "C" void zorb_hung_watch_set_cap(int threads) { TheWatch().cap.store(threads < 1 ? 1 : threads); }

extern "C" int zorb_hung_watch_cap(void) { return TheWatch().cap.load(); }

extern "C" int zorb_hung_watch_given_up(void) { return TheWatch().given_up.load(); }

extern "C" int zorb_hung_watch_full(void) {
  const Watch& w = TheWatch();
  return w.given_up.load() >= w.cap.load() ? 1 : 0;
}

extern "C" void zorb_hung_watch_keep_code(const void* code) {
  if (code == nullptr) return;
  if (zorb_module_keep_loaded(code) != 0)
    ZORB_LOG(3, "hung-call watch: the code of a thread given up may be unmapped under it");
}

extern "C" void zorb_hung_watch_stop(void) {
  Watch& w = TheWatch();
  std::unique_lock<std::mutex> hold(w.lock);
  if (!w.running) return;
  w.running = false;
  ++w.generation;
  w.cond.notify_all();
  if (!w.exited.wait_for(hold, kStopWait, [&] { return w.sweeps_alive == 0; }))
    ZORB_LOG(3, "hung-call watch: its sweep is still in a hook; left to end by itself");
}

std::shared_ptr<ZorbHungJob> ZorbHungJob::Register(const void* code, Hooks hooks) noexcept {
  try {
    std::shared_ptr<ZorbHungJob> job(new ZorbHungJob(code, std::move(hooks)));
    Watch& w = TheWatch();
    // Released before `job` goes on a failure: its destructor takes it.
    std::lock_guard<std::mutex> hold(w.lock);
    if (!w.running && !ZorbHungSweeper::Start(w)) return nullptr;
    w.jobs.push_back(Entry{job.get(), job});
    // Only an idle sweep sleeps without a bound; a busy one looks anyway.
    if (w.jobs.size() == 1) w.cond.notify_all();
    return job;
  } catch (...) {
    return nullptr;
  }
}

void ZorbHungJob::RunHook(const std::function<void(const ZorbHungCall&)>& hook, const ZorbHungCall& call) noexcept {
  if (!hook) return;
  try {
    hook(call);
  } catch (...) {
    ZORB_LOG(3, "hung-call watch: a hook failed; the job stays as it was counted");
  }
}

bool ZorbHungJob::JoinHeld() {
  if (label_.empty()) return false;
  try {
    place_id_ = JoinPlace(ZorbHungNormalPath(label_), label_device_, label_opened_, label_mount_, label_reached_);
  } catch (...) {
    place_id_ = 0;  // without memory it waits for its own bound
  }
  return place_id_ != 0;
}

void ZorbHungJob::TakeNewSlot() {
  TheWatch().given_up.fetch_add(1);
  own_slot_ = true;
  if (label_.empty()) return;
  try {
    place_id_ = ListPlace(ZorbHungNormalPath(label_), label_device_, label_opened_, label_mount_, label_reached_);
    own_slot_ = false;  // the place's now
  } catch (...) {
    // Without memory the place is entered again: one more thread may be held there.
  }
}

ZorbHungCall ZorbHungJob::GiveUpCounted(int64_t held_us, bool with_held_place) {
  Watch& w = TheWatch();
  const bool told = state_ == State::kCancelled;
  state_ = State::kGivenUp;
  MarkThread();
  zorb_hung_watch_keep_code(code_);
  ZorbHungCall call;
  call.held_seconds = held_us / 1000000;
  call.given_up = w.given_up.load();
  call.cap = w.cap.load();
  call.label = label_.c_str();
  call.left_at_cap = LeftAtCap();
  call.with_held_place = with_held_place;
  // Its owner was told at the cancel and counted the work then.
  if (!told) RunHook(hooks_.given_up, call);
  return call;
}

void ZorbHungJob::Sweep(int64_t now_us, int64_t bound_us) noexcept {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::kRunning && state_ != State::kCancelled) return;
    const int64_t since = clock_.load();
    // The call may have returned since the sweep looked.
    if (since == 0) return;
    const bool past = now_us - since >= bound_us;
    // In progress on a place held already: given up with it, no slot more.
    const bool joined = JoinHeld();
    if (!joined) {
      if (!past) return;
      Watch& w = TheWatch();
      if (w.given_up.load() >= w.cap.load()) {
        if (at_cap_told_ || state_ != State::kRunning) return;
        at_cap_told_ = true;
        if (leave_at_cap_) MarkThread();
        ZorbHungCall call;
        call.held_seconds = (now_us - since) / 1000000;
        call.given_up = w.given_up.load();
        call.cap = w.cap.load();
        call.label = label_.c_str();
        RunHook(hooks_.at_cap, call);
        return;
      }
      TakeNewSlot();
    }
    GiveUpCounted(now_us - since, joined);
  }
  // Nothing more to watch; its Finish() frees the slot.
  Unlist(this);
}

void ZorbHungJob::LabelOpened(std::string_view what, uint64_t device) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  SetLabel(what, {}, device);
  label_opened_ = device != kZorbHungNoDevice;
}

void ZorbHungJob::LabelLookup(std::string_view what, std::string_view name, const ZorbHungDir& dir,
                              std::string_view entry) noexcept {
  if (entry.empty()) entry = name;
  if (entry.empty()) {
    const size_t slash = what.rfind('/');
    entry = slash == std::string_view::npos ? what : what.substr(slash + 1);
  }
  std::lock_guard<std::mutex> hold(lock_);
  SetLabel(what, name, dir.device);
  if (entry == "." && dir.device != kZorbHungNoDevice) {
    // The directory itself: never another file system than its own.
    label_opened_ = true;
    return;
  }
  // ".." may leave the directory's mount: what it reaches is not known, and
  // the entry alone is held (nothing of a device named).
  if (entry == ".." || entry.empty() || dir.real.empty()) {
    if (entry == "..") label_device_ = kZorbHungNoDevice;
    return;
  }
  try {
    label_reached_.assign(dir.real);
    if (label_reached_.back() != '/') label_reached_ += '/';
    label_reached_ += entry;
    label_mount_ = dir.mount_id;
  } catch (...) {
    label_reached_.clear();  // without memory named by its device, as before
  }
}

void ZorbHungJob::Label(std::string_view what, std::string_view name, uint64_t dir_device) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  SetLabel(what, name, dir_device);
}

void ZorbHungJob::SetLabel(std::string_view what, std::string_view name, uint64_t dir_device) noexcept {
  label_device_ = dir_device;
  label_opened_ = false;
  label_mount_ = 0;
  label_reached_.clear();
  try {
    label_.assign(what);
    if (!name.empty()) {
      if (label_.empty() || label_.back() != '/') label_ += '/';
      label_ += name;
    }
  } catch (...) {
    // Without memory the line names less; the call is watched all the same.
    label_.clear();
  }
}

bool ZorbHungJob::GiveUp() noexcept {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::kRunning) return false;
    const int64_t since = clock_.load();
    const bool joined = JoinHeld();
    if (!joined) TakeNewSlot();
    GiveUpCounted(since == 0 ? 0 : zorb_monotonic_us() - since, joined);
  }
  Unlist(this);
  return true;
}

bool ZorbHungJob::Cancel() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != State::kRunning) return false;
  state_ = State::kCancelled;
  // Its owner no longer waits for it; neither does a stop of its module.
  MarkThread();
  zorb_hung_watch_keep_code(code_);
  Watch& w = TheWatch();
  ZorbHungCall call;
  const int64_t since = clock_.load();
  call.held_seconds = since == 0 ? 0 : (zorb_monotonic_us() - since) / 1000000;
  call.given_up = w.given_up.load();
  call.cap = w.cap.load();
  call.label = label_.c_str();
  call.left_at_cap = LeftAtCap();
  call.cancelled = true;
  RunHook(hooks_.given_up, call);
  // Still listed: the sweep gives it up for good if its call passes the bound.
  return true;
}

bool ZorbHungJob::given_up() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_ != State::kRunning && state_ != State::kFinished;
}

bool ZorbHungJob::left() const {
  std::lock_guard<std::mutex> hold(lock_);
  return (state_ != State::kRunning && state_ != State::kFinished) || LeftAtCap();
}

ZorbHungEnd ZorbHungJob::End() noexcept {
  State was;
  bool left = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    was = state_;
    left = was == State::kRunning && LeftAtCap();
    if (was == State::kRunning) state_ = State::kFinished;
    if (was == State::kGivenUp || was == State::kCancelled) state_ = State::kGivenUpBack;
    // The call is back: its place may be entered again once its last call is.
    if (place_id_ != 0) {
      LeavePlace(place_id_);
      place_id_ = 0;
    }
    if (own_slot_) {
      TheWatch().given_up.fetch_sub(1);
      own_slot_ = false;
    }
  }
  if (was == State::kRunning || was == State::kCancelled) Unlist(this);
  if (was != State::kRunning && was != State::kFinished) return ZorbHungEnd::kGivenUp;
  return left ? ZorbHungEnd::kLeftAtCap : ZorbHungEnd::kFinished;
}

ZorbHungEnd ZorbHungJob::Finish() noexcept { return End(); }

ZorbHungEnd ZorbHungJob::Next() noexcept {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ == State::kRunning) {
      const bool left = LeftAtCap();
      at_cap_told_ = false;
      return left ? ZorbHungEnd::kLeftAtCap : ZorbHungEnd::kFinished;
    }
  }
  return End();
}

ZorbHungJob::~ZorbHungJob() { End(); }

void ZorbHungJob::DropHooks() noexcept {
  Hooks dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::swap(dropped, hooks_);
  }
}

ZorbHungJob* ZorbHungJob::Bound() noexcept { return t_bound_job; }

void ZorbHungJob::MarkThread() noexcept {
  marked_.store(true, std::memory_order_seq_cst);
  if (std::atomic<int>* mark = thread_mark_.load(std::memory_order_seq_cst); mark != nullptr) mark->store(1);
}

// Each file of a scan binds its thread: a job never marked takes no lock.
// A marker publishes marked_ before it reads thread_mark_, a binder
// thread_mark_ before it reads marked_, so one of the two always sees the
// other; a binder that sees marked_ settles the mark under lock_, where
// every marker works.
void ZorbHungJob::BindThread(std::atomic<int>* mark) noexcept {
  if (mark != nullptr) mark->store(0);
  thread_mark_.store(mark, std::memory_order_seq_cst);
  if (!marked_.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (mark != nullptr) mark->store((state_ == State::kGivenUp || state_ == State::kCancelled || LeftAtCap()) ? 1 : 0);
}

const std::atomic<int>* ZorbHungJob::ThreadMark() noexcept { return t_mark; }

ZorbHungJobBinding::ZorbHungJobBinding(ZorbHungJob* job) noexcept : outer_(t_bound_job) {
  t_bound_job = job;
  if (job != nullptr) job->BindThread(OwnMark());
}

ZorbHungJobBinding::~ZorbHungJobBinding() {
  if (t_bound_job != nullptr) t_bound_job->BindThread(nullptr);
  if (t_mark != nullptr) t_mark->store(0);
  t_bound_job = outer_;
  if (outer_ != nullptr) outer_->BindThread(t_mark);
}

extern "C" int zorb_hung_watch_self_given_up(void) {
  return t_bound_job != nullptr && t_bound_job->left() ? 1 : 0;
}

extern "C" int zorb_hung_watch_place_held(const char* path) {
  if (path == nullptr) return 0;
  try {
    const std::string normal = ZorbHungNormalPath(path);
    // The calls first: one the sweep gives up meanwhile has its place
    // listed before it leaves the jobs' list.
    if (ZorbHungSweeper::CallDueOn(normal)) return 1;
    return TheWatch().places_held.load() != 0 && PlaceHeld(normal, kZorbHungNoDevice, 0, {}, nullptr) ? 1 : 0;
  } catch (...) {
    return 0;  // without memory the caller goes on, watched as any call
  }
}

bool ZorbHungPlaceHeld(std::string_view dir, std::string_view name, ZorbHungPlace* place,
                       uint64_t dir_device) noexcept {
  if (TheWatch().places_held.load() == 0) return false;
  try {
    std::string path(dir);
    if (!name.empty()) {
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
    }
    return PlaceHeld(ZorbHungNormalPath(path), dir_device, 0, {}, place);
  } catch (...) {
    return false;  // without memory the walk enters it and is watched there
  }
}

bool ZorbHungPlaceHeld(std::string_view dir, std::string_view name, const ZorbHungDir& in,
                       ZorbHungPlace* place) noexcept {
  if (TheWatch().places_held.load() == 0) return false;
  try {
    std::string path(dir);
    std::string reached;
    if (!name.empty()) {
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (!in.real.empty() && name != "." && name != "..") {
        reached = in.real;
        if (reached.back() != '/') reached += '/';
        reached += name;
      }
    }
    return PlaceHeld(ZorbHungNormalPath(path), in.device, reached.empty() ? 0 : in.mount_id, reached, place);
  } catch (...) {
    return false;  // without memory the walk enters it and is watched there
  }
}

bool ZorbHungDeviceHeld(uint64_t device, ZorbHungPlace* place) noexcept {
  Watch& w = TheWatch();
  if (w.places_held.load() == 0 || device == kZorbHungNoDevice) return false;
  try {
    std::lock_guard<std::mutex> hold(w.places_lock);
    for (const Place& held : w.places)
      if (held.by_device && held.device == device) return Told(held, place);
  } catch (...) {
  }
  return false;
}

std::string ZorbHungPlaceTold(const ZorbHungPlace& place) noexcept {
  constexpr const char* kHeld = " is held by a call given up that has not come back";
  try {
    if (!place.by_device) return place.call + kHeld + ": what lies under it is counted as failed, not entered";
    std::string told = place.file_system.empty() ? "the file system of " + place.call
                                                 : "the file system at " + place.file_system;
    told += kHeld;
    if (!place.file_system.empty()) told += " (on " + place.call + ")";
    return told + ": the whole file system is passed over, what lies on it counted as failed, not entered";
  } catch (...) {
    return {};
  }
}
