// Where the threads of a scan run. With one scan thread the walk and the
// pool's worker hand every file to each other (one file in flight); on two
// CPUs each hand-off wakes the other, often halted, CPU, which costs far
// more than the hand-off itself. So a walk keeps to one CPU and, while it is
// the only walk, the worker follows it there: a hand-off is then a switch on
// that CPU. Walks that run at the same time take different CPUs.
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "rtscan_internal.h"

namespace {

std::mutex g_place_lock;
// Walks kept on each CPU, by CPU number; under g_place_lock.
int g_walks_on[CPU_SETSIZE] = {};
std::atomic<int32_t> g_walks{0};
// The worker following a walk, by thread id (0: none).
std::atomic<pid_t> g_follower{0};

// The worker's own state: the CPUs it may run on when it follows no walk.
thread_local cpu_set_t t_free_mask;
thread_local bool t_free_saved = false;
thread_local int t_following = -1;

bool PinSelf(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

pid_t OwnTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

int woxa_place_walk(cpu_set_t* free_mask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Nothing to choose on one CPU (or a mask this build cannot hold).
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
  if (free_mask != nullptr) *free_mask = allowed;
  const int here = sched_getcpu();
  std::lock_guard<std::mutex> hold(g_place_lock);
  // The CPU it runs on unless another has fewer walks; ties go to the first
  // found upward from it, so walks started together spread.
  int best = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    const int cpu = ((here < 0 ? 0 : here) + i) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (best < 0 || g_walks_on[cpu] < g_walks_on[best]) best = cpu;
  }
  if (best < 0 || !PinSelf(best)) return -1;
  ++g_walks_on[best];
  g_walks.fetch_add(1);
  ZORB_LOG(7, "[RTSCAN]walk kept on CPU %d", best);
  return best;
}

void woxa_unplace_walk(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  std::lock_guard<std::mutex> hold(g_place_lock);
  --g_walks_on[cpu];
  g_walks.fetch_sub(1);
}

void woxa_worker_follow(const woxa_rtscan_task* task, bool single_thread) {
  // Only a lone walk and a lone worker pair up; otherwise the worker serves
  // several walks or shares the queue, and runs wherever it may.
  const int cpu = single_thread && g_walks.load() == 1 ? task->cpu.load() : -1;
  if (cpu == t_following) return;
  if (cpu >= 0) {
    if (!t_free_saved) t_free_saved = sched_getaffinity(0, sizeof t_free_mask, &t_free_mask) == 0;
    if (t_free_saved && PinSelf(cpu)) {
      t_following = cpu;
      g_follower.store(OwnTid());
    }
    return;
  }
  if (t_free_saved) sched_setaffinity(0, sizeof t_free_mask, &t_free_mask);
  t_following = -1;
  pid_t self = OwnTid();
  g_follower.compare_exchange_strong(self, 0);
}

int woxa_free_inherited(int cpu, const cpu_set_t& free_mask) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  const pid_t walk = OwnTid();
  const pid_t follower = g_follower.load();
  int freed = 0;
  while (const struct dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
    if (tid <= 0 || tid == walk || tid == follower) continue;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
    if (CPU_COUNT(&mask) != 1 || !CPU_ISSET(cpu, &mask)) continue;
    if (sched_setaffinity(tid, sizeof free_mask, &free_mask) == 0) ++freed;
  }
  closedir(tasks);
  if (freed > 0) ZORB_LOG(7, "[RTSCAN]%d thread(s) started on CPU %d given every CPU back", freed, cpu);
  return freed;
}
