// Where the threads of a scan run. With one scan thread the walk and the
// pool's worker hand every file to each other (one file in flight); on two
// CPUs each hand-off wakes the other, often halted, CPU, which costs far
// more than the hand-off itself. So a walk keeps to one CPU and, while it is
// the only walk, the worker follows it there: a hand-off is then a switch on
// that CPU. That pays only while the CPU is the pair's: a walk that waits
// for it longer than it runs lets it go.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "rtscan_internal.h"
#include "zorb_cpu_mask.h"

namespace {

// How often a walk looks at its waits for the CPU.
constexpr int64_t kLookEveryUs = 20000;

std::mutex g_place_lock;
// Walks kept on each CPU, by CPU number; under g_place_lock.
int g_walks_on[CPU_SETSIZE] = {};
// Walks in progress, kept to a CPU or not; changed under g_place_lock.
std::atomic<int32_t> g_walks{0};
// The worker following a walk, its thread id and the CPU it keeps to (0, 0
// and -1: none); changed under g_place_lock, the thread and the CPU read
// without it by the worker's quick check.
std::atomic<pthread_t> g_follower{0};
pid_t g_follower_tid = 0;
std::atomic<int> g_followed_cpu{-1};

bool PinSelf(int cpu) {
  // The main thread's set stands for the process's.
  if (zorb_thread_is_main()) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Run and run-queue wait of the calling thread in nanoseconds.
bool ReadOwnSchedstat(uint64_t* run_ns, uint64_t* wait_ns) {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[96];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  unsigned long long run = 0, wait = 0;
  if (sscanf(text, "%llu %llu", &run, &wait) != 2) return false;
  *run_ns = run;
  *wait_ns = wait;
  return true;
}

// The worker following the walk on cpu, if any, runs on every CPU again.
// Under g_place_lock.
void ReleaseFollowerOf(int cpu) {
  if (g_follower.load() == 0 || g_followed_cpu.load() != cpu) return;
  zorb_thread_take_process_cpus(g_follower_tid);
  g_followed_cpu.store(-1);
  g_follower.store(0);
  g_follower_tid = 0;
}

// The walk stops keeping to its CPU; under g_place_lock.
void LetGo(woxa_rtscan_task* task) {
  const int cpu = task->cpu.load();
  if (cpu < 0) return;
  --g_walks_on[cpu];
  task->cpu.store(-1);
  ReleaseFollowerOf(cpu);
  zorb_thread_take_process_cpus(0);
}

// The CPU a walk starting now takes: the one it runs on unless another
// allowed CPU keeps fewer walks; ties go to the first found upward from it,
// so walks started together spread. Under g_place_lock.
int ChooseCpu(const cpu_set_t& allowed) {
  const int here = sched_getcpu();
  int best = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    const int cpu = ((here < 0 ? 0 : here) + i) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (best < 0 || g_walks_on[cpu] < g_walks_on[best]) best = cpu;
  }
  return best;
}

// The first allowed CPU after cpu that no walk keeps to, or -1; under
// g_place_lock.
int NextFreeCpu(const cpu_set_t& allowed, int cpu) {
  for (int i = 1; i < CPU_SETSIZE; ++i) {
    const int next = (cpu + i) % CPU_SETSIZE;
    if (CPU_ISSET(next, &allowed) && g_walks_on[next] == 0) return next;
  }
  return -1;
}

// Keeps the walk to cpu; under g_place_lock.
bool KeepTo(woxa_rtscan_task* task, int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE || !PinSelf(cpu)) return false;
  ++g_walks_on[cpu];
  task->cpu.store(cpu);
  return true;
}

}  // namespace

int woxa_place_walk(woxa_rtscan_task* task) {
  task->place = woxa_walk_place();
  task->cpu.store(-1);
  // A walk starts from the thread that asked for the task, whatever that
  // thread keeps to.
  zorb_thread_take_process_cpus(0);
  cpu_set_t allowed;
  // Nothing to choose on one CPU (or a set this build cannot hold).
  if (zorb_process_cpus(&allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
  std::lock_guard<std::mutex> hold(g_place_lock);
  g_walks.fetch_add(1);
  task->place.placed = true;
  ReadOwnSchedstat(&task->place.run_ns, &task->place.wait_ns);
  task->place.next_look_us = zorb_monotonic_us() + kLookEveryUs;
  if (!KeepTo(task, ChooseCpu(allowed))) return -1;
  ZORB_LOG(7, "[RTSCAN]walk kept on CPU %d", task->cpu.load());
  return task->cpu.load();
}

void woxa_walk_check_cpu(woxa_rtscan_task* task) {
  woxa_walk_place& place = task->place;
  if (!place.placed) return;
  const int64_t now = zorb_monotonic_us();
  if (now < place.next_look_us) return;
  place.next_look_us = now + kLookEveryUs;
  uint64_t run = 0, wait = 0;
  if (!ReadOwnSchedstat(&run, &wait)) return;
  const uint64_t ran = run - place.run_ns, waited = wait - place.wait_ns;
  place.run_ns = run;
  place.wait_ns = wait;
  // Taken by others: it waited for its CPU longer than it ran there.
  const bool taken = waited > ran;
  std::lock_guard<std::mutex> hold(g_place_lock);
  const int cpu = task->cpu.load();
  if (cpu >= 0 && !taken) {
    place.moves = 0;
  } else if (cpu >= 0) {
    LetGo(task);
    // The scheduler would mostly keep the pair where it is: it moves on to
    // the next CPU itself, and only once it found every CPU taken in turn
    // does it leave the choice to the scheduler.
    cpu_set_t allowed;
    const int next = ++place.moves < CPU_SETSIZE && zorb_process_cpus(&allowed) == 0 &&
                             place.moves < CPU_COUNT(&allowed)
                         ? NextFreeCpu(allowed, cpu)
                         : -1;
    if (next >= 0 && KeepTo(task, next)) {
      ZORB_LOG(7, "[RTSCAN]walk moves from CPU %d to %d: waited %llu us for it, ran %llu us", cpu, next,
               static_cast<unsigned long long>(waited / 1000), static_cast<unsigned long long>(ran / 1000));
      return;
    }
    place.moves = 0;
    ZORB_LOG(7, "[RTSCAN]walk lets CPU %d go: waited %llu us for it, ran %llu us", cpu,
             static_cast<unsigned long long>(waited / 1000), static_cast<unsigned long long>(ran / 1000));
  } else if (!taken) {
    // Where the scheduler runs it now, unless another walk keeps to that CPU.
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && g_walks_on[here] == 0 && KeepTo(task, here))
      ZORB_LOG(7, "[RTSCAN]walk kept on CPU %d again", here);
  }
}

void woxa_unplace_walk(woxa_rtscan_task* task) {
  if (!task->place.placed) return;
  task->place.placed = false;
  std::lock_guard<std::mutex> hold(g_place_lock);
  LetGo(task);
  g_walks.fetch_sub(1);
}

void woxa_worker_follow(const woxa_rtscan_task* task, bool single_thread) {
  // Only a lone walk and a lone worker pair up; otherwise the worker serves
  // several walks or shares the queue, and runs wherever it may.
  const pthread_t self = pthread_self();
  const int want = single_thread && g_walks.load() == 1 ? task->cpu.load() : -1;
  const bool following = g_follower.load() == self;
  if (want < 0 ? !following : following && g_followed_cpu.load() == want) return;
  std::lock_guard<std::mutex> hold(g_place_lock);
  // Again under the lock: the walk may have moved or ended meanwhile.
  const int cpu = single_thread && g_walks.load() == 1 ? task->cpu.load() : -1;
  if (cpu >= 0 && PinSelf(cpu)) {
    g_follower.store(self);
    g_follower_tid = static_cast<pid_t>(syscall(SYS_gettid));
    g_followed_cpu.store(cpu);
    return;
  }
  if (g_follower.load() != self) return;
  zorb_thread_take_process_cpus(0);
  g_followed_cpu.store(-1);
  g_follower.store(0);
  g_follower_tid = 0;
}
