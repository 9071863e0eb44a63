// The daemon's one watch over calls that may never return: the bound, the
// cap, the jobs and the sweep thread that gives them up (zorb_hung_watch.h).
#include "zorb_hung_watch.h"

#include <string.h>

#include <new>
#include <thread>
#include <vector>

#include "zorb_cpu_mask.h"
#include "zorb_log.h"
#include "zorb_module.h"
#include "zorb_thread_start.h"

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
  // The places given-up calls are held on, one entry per call (the same
  // place may hold several); places_held counts them for a lock-free look.
  std::mutex places_lock;
  std::vector<std::string> places;  // under places_lock
  std::atomic<int> places_held{0};
};

// Never destroyed: the sweep and given-up threads are never joined and may
// still use it while the process exits.
Watch& TheWatch() {
  alignas(Watch) static unsigned char storage[sizeof(Watch)];
  static Watch* const watch = ::new (storage) Watch;
  return *watch;
}

// The job the calling thread works for (ZorbHungJobBinding).
thread_local ZorbHungJob* t_bound_job = nullptr;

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

// `place` covers `path`: the same path, or one below it.
bool Covers(const std::string& place, std::string_view path) {
  if (path.size() < place.size() || path.compare(0, place.size(), place) != 0) return false;
  return path.size() == place.size() || place.back() == '/' || path[place.size()] == '/';
}

void ListPlace(const std::string& place) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  w.places.push_back(place);
  w.places_held.fetch_add(1);
}

void UnlistPlace(const std::string& place) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  for (auto it = w.places.begin(); it != w.places.end(); ++it) {
    if (*it == place) {
      w.places.erase(it);
      w.places_held.fetch_sub(1);
      return;
    }
  }
}

bool PlaceHeld(std::string_view path, std::string* covering = nullptr) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.places_lock);
  for (const std::string& place : w.places) {
    if (!Covers(place, path)) continue;
    if (covering != nullptr) *covering = place;
    return true;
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
        for (const Entry& entry : w.jobs) {
          const int64_t since = entry.job->clock_.load();
          if (since == 0 || now - since < bound) continue;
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

  // Under the list's lock.
  static bool Start(Watch& w) {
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

ZorbHungCall ZorbHungJob::TakeSlot(int64_t held_us) {
  Watch& w = TheWatch();
  state_ = State::kGivenUp;
  ZorbHungCall call;
  call.held_seconds = held_us / 1000000;
  call.given_up = w.given_up.fetch_add(1) + 1;
  call.cap = w.cap.load();
  call.label = label_.c_str();
  call.left_at_cap = LeftAtCap();
  zorb_hung_watch_keep_code(code_);
  if (!label_.empty()) {
    try {
      place_ = label_;
      ListPlace(place_);
      place_listed_ = true;
    } catch (...) {
      // Without memory the place is entered again: one more thread may be held there.
    }
  }
  return call;
}

void ZorbHungJob::Sweep(int64_t now_us, int64_t bound_us) noexcept {
  bool taken = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::kRunning) return;
    const int64_t since = clock_.load();
    // The call may have returned since the sweep looked.
    if (since == 0 || now_us - since < bound_us) return;
    Watch& w = TheWatch();
    if (w.given_up.load() >= w.cap.load()) {
      if (at_cap_told_) return;
      at_cap_told_ = true;
      ZorbHungCall call;
      call.held_seconds = (now_us - since) / 1000000;
      call.given_up = w.given_up.load();
      call.cap = w.cap.load();
      call.label = label_.c_str();
      RunHook(hooks_.at_cap, call);
      return;
    }
    RunHook(hooks_.given_up, TakeSlot(now_us - since));
    taken = true;
  }
  // Nothing more to watch; its Finish() frees the slot.
  if (taken) Unlist(this);
}

void ZorbHungJob::Label(std::string_view what, std::string_view name) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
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
    RunHook(hooks_.given_up, TakeSlot(since == 0 ? 0 : zorb_monotonic_us() - since));
  }
  Unlist(this);
  return true;
}

bool ZorbHungJob::given_up() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_ == State::kGivenUp || state_ == State::kGivenUpBack;
}

bool ZorbHungJob::left() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_ == State::kGivenUp || state_ == State::kGivenUpBack || LeftAtCap();
}

ZorbHungEnd ZorbHungJob::End() noexcept {
  State was;
  bool left = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    was = state_;
    left = was == State::kRunning && LeftAtCap();
    if (was == State::kRunning) state_ = State::kFinished;
    if (was == State::kGivenUp) state_ = State::kGivenUpBack;
    // The call is back: its place may be entered again.
    if (place_listed_) {
      place_listed_ = false;
      UnlistPlace(place_);
    }
  }
  if (was == State::kRunning) Unlist(this);
  if (was == State::kGivenUp) TheWatch().given_up.fetch_sub(1);
  if (was == State::kGivenUp || was == State::kGivenUpBack) return ZorbHungEnd::kGivenUp;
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

ZorbHungJobBinding::ZorbHungJobBinding(ZorbHungJob* job) noexcept : outer_(t_bound_job) { t_bound_job = job; }

ZorbHungJobBinding::~ZorbHungJobBinding() { t_bound_job = outer_; }

extern "C" int zorb_hung_watch_self_given_up(void) {
  return t_bound_job != nullptr && t_bound_job->left() ? 1 : 0;
}

extern "C" int zorb_hung_watch_place_held(const char* path) {
  if (path == nullptr || TheWatch().places_held.load() == 0) return 0;
  return PlaceHeld(path) ? 1 : 0;
}

bool ZorbHungPlaceHeld(std::string_view dir, std::string_view name, std::string* place) noexcept {
  if (TheWatch().places_held.load() == 0) return false;
  try {
    if (name.empty()) return PlaceHeld(dir, place);
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return PlaceHeld(path, place);
  } catch (...) {
    return false;  // without memory the walk enters it and is watched there
  }
}
