/*
 * Runs registered health checks on one background thread every check period, and tracks named
 * monitor threads that, once failures reach a threshold, probe a recovery callback until it
 * succeeds. HCEngine is a process-wide singleton: RegisterSrv starts its loop thread tagged with
 * the current generation, RunChecks copies the records and calls each check while holding
 * run_mutex_, and unregistering the last record bumps the generation and joins the thread. Where
 * both locks are taken, run_mutex_ comes before mutex_. Each HCMonitorThread adds itself to a
 * global list so Find can read its state by name; the tuning values are process-wide atomics.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "zorb_hc_engine.h"
#include "zorb_thread_start.h"

namespace {

// These are atomics so the setters need no lock; each setter clamps its value to at least 1.
std::atomic<int> g_max_retry{3};
std::atomic<int64_t> g_check_period_ms{60000};
std::atomic<int32_t> g_fail_open_threshold{3};
std::atomic<int64_t> g_monitor_period_ms{60000};

// Monitors alive in the process, so that their state can be read by name.
std::mutex g_monitors_mutex;
std::vector<HCMonitorThread*>& Monitors() {
  static std::vector<HCMonitorThread*> monitors;
  return monitors;
}

}  // namespace

HCEngine* HCEngine::GetInstance() {
  static HCEngine* engine = new HCEngine();  // lives until exit; threads may still use it
  return engine;
}

// result starts at -1 and message at null; Services reports a null message as an empty string.
void HCEngine::InitHCSrvData(int32_t id, int32_t type, hc_srv_data_t* data, hc_check_fn check,
                             hc_should_run_fn should_run) {
  if (data == nullptr) return;
  data->id = id;
  data->type = type;
  data->result = -1;
  data->message = nullptr;
  data->check = check;
  data->should_run = should_run;
}

bool HCEngine::RegisterSrv(hc_srv_data_t* data) {
  if (data == nullptr || data->check == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Registering the same record twice returns true and keeps one entry.
  for (const Entry& e : services_)
    if (e.data == data) return true;
  try {
    services_.reserve(services_.size() + 1);  // the push below cannot throw then
  } catch (const std::bad_alloc&) {
    return false;
  }
  // No thread to be had (a task limit, no memory): the record is not kept.
  if (!thread_.joinable() && ZorbStartThread(&thread_, &HCEngine::Loop, this, generation_) != 0) return false;
  // The record is pushed only once a loop thread exists; passing generation_ lets a later
  // UnregisterSrv end exactly that loop.
  services_.push_back({data, 0});
  return true;
}

void HCEngine::UnregisterSrv(hc_srv_data_t* data) {
  std::unique_lock<std::mutex> run(run_mutex_);  // no check runs on the record past this point
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    services_.erase(std::remove_if(services_.begin(), services_.end(),
                                   [data](const Entry& e) { return e.data == data; }),
                    services_.end());
    // While other records remain, the thread keeps running.
    if (!services_.empty()) return;
    ++generation_;
    // The thread is moved out under mutex_, so a concurrent RegisterSrv sees no joinable thread
    // and starts a new loop with the new generation.
    old = std::move(thread_);
  }
  wake_.notify_all();
  run.unlock();  // the loop may be waiting for it to end its round
  // A thread cannot join itself, so the loop's own thread is detached instead.
  if (old.joinable() && old.get_id() != std::this_thread::get_id()) old.join();
  else if (old.joinable()) old.detach();
}

int HCEngine::MaxRetryCount() { return g_max_retry.load(); }
// For example, 0 or -5 become 1.
void HCEngine::SetMaxRetryCount(int count) { g_max_retry = count < 1 ? 1 : count; }
void HCEngine::SetCheckPeriodMs(int64_t ms) {
  g_check_period_ms = ms < 1 ? 1 : ms;
  HCEngine* e = GetInstance();
  // The notify ends the loop's current wait, so a round runs at once and the next wait uses the
  // new period.
  e->wake_.notify_all();
}

// A linear list of (service, state) pairs: a known service is updated in place, and an unknown one
// is appended.
void HCEngine::UpdateServiceFailOpenState(int32_t service, bool fail_open) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : fail_open_)
    if (entry.first == service) {
      entry.second = fail_open;
      return;
    }
  fail_open_.emplace_back(service, fail_open);
}

bool HCEngine::ServiceFailOpenState(int32_t service) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : fail_open_)
    if (entry.first == service) return entry.second;
  // A service never reported reads as not fail-open.
  return false;
}

int HCEngine::RunChecks() {
  // This is held for the whole round, so UnregisterSrv cannot return while a check still uses a
  // record it removed.
  std::lock_guard<std::mutex> run(run_mutex_);
  std::vector<hc_srv_data_t*> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pointers are copied so the checks run without mutex_, letting RegisterSrv proceed meanwhile.
    for (const Entry& e : services_) records.push_back(e.data);
  }
  int ran = 0;
  for (hc_srv_data_t* data : records) {
    // A record whose should_run answers false is neither run nor counted; with three records and
    // one skipped, the result is 2.
    if (data->should_run != nullptr && !data->should_run()) continue;
    data->check(data);
    ++ran;
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is found again by pointer because services_ may have grown and moved while the
    // check ran unlocked.
    for (Entry& e : services_)
      if (e.data == data) ++e.checks;
  }
  return ran;
}

std::vector<HCServiceState> HCEngine::Services() {
  // Taking run_mutex_ first keeps the usual lock order, and result and message are not read while
  // a check is writing them.
  std::lock_guard<std::mutex> run(run_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HCServiceState> out;
  for (const Entry& e : services_)
    out.push_back({e.data->id, e.data->result, e.data->message ? e.data->message : "", e.checks});
  return out;
}

void HCEngine::Loop(uint64_t generation) {
  pthread_setname_np(pthread_self(), "HCEngine");
  // mutex_ is released around RunChecks, which takes run_mutex_ and then mutex_; holding it there
  // would invert that order.
  std::unique_lock<std::mutex> lock(mutex_);
  while (generation_ == generation) {
    // A timeout or any notify ends the wait; either way a round runs unless the generation has
    // changed.
    wake_.wait_for(lock, std::chrono::milliseconds(g_check_period_ms.load()));
    if (generation_ != generation) break;
    lock.unlock();
    RunChecks();
    lock.lock();
  }
}

HCMonitorThread::HCMonitorThread() {
  std::lock_guard<std::mutex> lock(g_monitors_mutex);
  Monitors().push_back(this);
}

HCMonitorThread::~HCMonitorThread() {
  // The monitor is stopped before it leaves the list, so its loop thread never outlives the
  // object.
  ThreadStop();
  std::lock_guard<std::mutex> lock(g_monitors_mutex);
  auto& m = Monitors();
  m.erase(std::remove(m.begin(), m.end(), this), m.end());
}

void HCMonitorThread::SetThreadName(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The name is cut to 15 characters because pthread_setname_np on Linux takes at most 16 bytes
  // including the terminator. Loop applies it only at start.
  name_.assign(name ? name : "", name ? strnlen(name, 15) : 0);
}

void HCMonitorThread::SetCounter(int32_t failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_ = failures;
}

void HCMonitorThread::SetFailOpenCallback(FailOpenCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

bool HCMonitorThread::ThreadStart() {
  // lifecycle_ serializes start and stop, so one cannot interleave with the other.
  std::lock_guard<std::mutex> life(lifecycle_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return false;
  // The flags are cleared so a restarted loop does not see an old stop or signal.
  stopping_ = false;
  signaled_ = false;
  if (ZorbStartThread(&thread_, &HCMonitorThread::Loop, this) != 0) return false;
  running_ = true;
  return true;
}

void HCMonitorThread::ThreadStop() {
  std::lock_guard<std::mutex> life(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The join happens outside mutex_ because the loop needs mutex_ to see stopping_ and exit.
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

void HCMonitorThread::IncreaseFailureCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++failures_;
  // With a threshold of 3, the third failure in a period sets fail-open, which stays set until the
  // recovery callback succeeds.
  if (failures_ >= g_fail_open_threshold.load()) fail_opened_ = true;
}

int32_t HCMonitorThread::GetFailureCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

bool HCMonitorThread::IsFailOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fail_opened_;
}

bool HCMonitorThread::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void HCMonitorThread::SendSignal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  // This ends the wait before the period is over; when fail-opened, it makes one probe happen
  // early.
  wake_.notify_all();
}

void HCMonitorThread::SetFailOpenThreshold(int32_t failures) { g_fail_open_threshold = failures < 1 ? 1 : failures; }
void HCMonitorThread::SetPeriodMs(int64_t ms) { g_monitor_period_ms = ms < 1 ? 1 : ms; }

HCMonitorThread::State HCMonitorThread::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {name_, running_, fail_opened_, failures_, probes_};
}

bool HCMonitorThread::Find(const std::string& name, State& out) {
  std::lock_guard<std::mutex> lock(g_monitors_mutex);
  const auto& m = Monitors();
  // The list is walked newest first, so when names repeat, the most recently constructed monitor
  // wins.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    State s = (*it)->Snapshot();
    if (s.name == name) {
      out = s;
      return true;
    }
  }
  return false;
}

void HCMonitorThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  pthread_setname_np(pthread_self(), name_.c_str());
  // The first period counts from thread start; the period value is read again at each renewal, so
  // SetPeriodMs takes effect from the next period.
  auto period_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_monitor_period_ms.load());
  while (!stopping_) {
    wake_.wait_until(lock, period_end, [this] { return stopping_ || signaled_; });
    if (stopping_) break;
    // A signal wakes the loop without ending the period, so period_end is renewed only once the
    // deadline has passed.
    const bool period_over = std::chrono::steady_clock::now() >= period_end;
    signaled_ = false;
    if (period_over)
      period_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_monitor_period_ms.load());
    if (!fail_opened_) {
      // Failures count per period: a quiet period forgets the old ones.
      if (period_over) failures_ = 0;
      continue;
    }
    // The callback is copied under the lock so the call can run unlocked with a stable pointer.
    FailOpenCallback callback = callback_;
    if (callback == nullptr) continue;
    ++probes_;
    // The lock is released during the callback so that setters, Snapshot and ThreadStop are not
    // blocked by it.
    lock.unlock();
    const bool recovered = callback();
    lock.lock();
    // Success clears fail-open and the failure count; failure leaves both, so the next wake probes
    // again.
    if (recovered) {
      fail_opened_ = false;
      failures_ = 0;
    }
  }
}
