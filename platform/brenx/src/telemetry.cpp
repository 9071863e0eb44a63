#include "telemetry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "zorb_thread_start.h"

namespace brenx {
namespace {

struct ScanRecord {
  uint64_t bytes;
  uint32_t objects, detections;
  std::string first_name;
};

// Everything below is guarded by mu. The queue is bounded: a burst beyond it
// is counted as dropped rather than held in memory. Not every scan wakes a
// worker: that would cost each one a thread wake-up, more than the scan of a
// small file itself. A worker is woken by the first record queued; it lets
// a batch gather, or kFoldEvery pass, before it folds them, and a reader
// folds what is left first.
constexpr size_t kMaxQueued = 10000;
constexpr size_t kBatch = 256;
constexpr auto kFoldEvery = std::chrono::milliseconds(100);
struct Service {
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<ScanRecord> queue;
  std::vector<std::thread> workers;
  bool stopping = false;
  size_t running = 0;
  uint64_t scans = 0, bytes = 0, objects = 0, detections = 0, dropped = 0;
  std::deque<std::string> recent;  // last detection names, newest last
};
Service& S() {
  static auto* s = new Service();
  return *s;
}
std::atomic<bool> g_enabled{false};

// Folds every queued record into the counters; mu held.
void FoldQueued(Service& s) {
  while (!s.queue.empty()) {
    ScanRecord r = std::move(s.queue.front());
    s.queue.pop_front();
    ++s.scans;
    s.bytes += r.bytes;
    s.objects += r.objects;
    s.detections += r.detections;
    if (!r.first_name.empty()) {
      s.recent.push_back(r.first_name);
      if (s.recent.size() > 16) s.recent.pop_front();
    }
  }
}

void Worker() {
  Service& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
    s.wake.wait_for(lock, kFoldEvery, [&] { return s.stopping || s.queue.size() >= kBatch; });
    FoldQueued(s);
    if (s.stopping) break;
  }
  --s.running;
  s.idle.notify_all();
}

std::string JsonEscape(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void SetTelemetryEnabled(bool on) { g_enabled = on; }
bool TelemetryEnabled() { return g_enabled; }

void RecordScan(uint64_t bytes, uint32_t objects, uint32_t detections, const char* first_name) {
  if (!g_enabled) return;
  Service& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.workers.empty() || s.stopping) return;
  if (s.queue.size() >= kMaxQueued) {
    ++s.dropped;
    return;
  }
  s.queue.push_back({bytes, objects, detections, first_name ? first_name : ""});
  if (s.queue.size() == 1 || s.queue.size() == kBatch) s.wake.notify_one();
}

}  // namespace brenx

using namespace brenx;

extern "C" int VSStartService(int thread_count) {
  if (thread_count < 1 || thread_count > 16) return VS_RC_OUT_OF_RANGE;
  Service& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.workers.empty()) {
    // Still draining after a stop that timed out: a later stop joins them.
    return s.stopping ? VS_RC_FAILED : static_cast<int>(s.workers.size());
  }
  s.stopping = false;
  for (int i = 0; i < thread_count; ++i) {
    if (ZorbStartThreadInto(&s.workers, Worker) != 0) {
      // No thread to be had (a task limit, no memory): all or none, so the
      // ones started go again and the caller learns the service is off.
      s.stopping = true;
      s.wake.notify_all();
      std::vector<std::thread> started;
      started.swap(s.workers);
      lock.unlock();
      for (auto& t : started) t.join();
      lock.lock();
      s.stopping = false;
      return VS_RC_NO_MEMORY;
    }
    ++s.running;
  }
  return thread_count;
}

extern "C" int VSStopService(int timeout_seconds) {
  Service& s = S();
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.workers.empty()) return 0;
    s.stopping = true;
    s.wake.notify_all();
    if (!s.idle.wait_for(lock, std::chrono::seconds(timeout_seconds < 0 ? 0 : timeout_seconds),
                         [&] { return s.running == 0; }))
      return VS_RC_FAILED;  // still draining; a later stop joins them
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  return 0;
}

extern "C" int VSGetGenericData(VSCTYPE handle, int kind, char* buf, uint32_t size) {
  (void)handle;
  if (!buf || size == 0) return VS_RC_BAD_ARGUMENT;
  Service& s = S();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    FoldQueued(s);  // the counters of every scan recorded so far
    char tmp[512];
    if (kind == VS_GENERIC_METRICS) {
      snprintf(tmp, sizeof tmp,
               "{\"scans\":%llu,\"bytes\":%llu,\"objects\":%llu,\"detections\":%llu,\"dropped\":%llu,"
               "\"workers\":%zu}",
               (unsigned long long)s.scans, (unsigned long long)s.bytes, (unsigned long long)s.objects,
               (unsigned long long)s.detections, (unsigned long long)s.dropped, s.workers.size());
      text = tmp;
    } else if (kind == VS_GENERIC_TELEMETRY) {
      text = "{\"enabled\":" + std::string(g_enabled ? "true" : "false") + ",\"recent_detections\":[";
      for (size_t i = 0; i < s.recent.size(); ++i) {
        if (i) text += ',';
        text += '"' + JsonEscape(s.recent[i]) + '"';
      }
      text += "]}";
    } else {
      return VS_RC_BAD_ARGUMENT;
    }
  }
  if (text.size() >= size) return VS_RC_OUT_OF_RANGE;
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}
