// Pieces of the module without a module manager: the script extension map,
// the mount table reader, the skipped file systems, the throttle, and the
// module's operations table called directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rtscan_internal.h"
#include "scratch_dir.h"
#include "thread_cpus.h"
#include "wait_until.h"
#include "zorb_cpu_mask.h"
#include "zorb_dispatch.h"
#include "zorb_module.h"

namespace {

TEST(RtscanScriptExt, LastComponentExtensionOnly) {
  woxa_rtscan_script_ext_init();
  const struct {
    const char* path;
    bool matched;
  } cases[] = {{"/opt/run.sh", true},    {"/opt/RUN.SH", false},    {"/opt/x.sh/readme", false},
               {"/opt/noext", false},    {"/a.b/c.vbscript", true}, {"plain.py", true},
               {"/opt/archive.tar", false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(woxa_rtscan_script_ext_matched(c.path), c.matched) << (c.path ? c.path : "NULL");
}

TEST(RtscanMounts, BlankSeparatedTableWithEscapes) {
  ScratchDir dir("zorb_rtscan_mnt_");
  const std::string table = dir.path().string() + "/mounts";
  std::ofstream(table) << "server:/export /mnt/with\\040blank nfs4 rw 0 0\n"
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "short line\n"
                          "tmpfs /mnt/with\\040blank tmpfs rw 0 0\n"
                          "tmpfs /a tmpfs rw 0 0\n";
  const std::vector<woxa_mount_entry> mounts = woxa_mount_fs_init(table.c_str());
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].mount_point, "/a");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/with blank");
  EXPECT_EQ(mounts[2].fstype, "nfs4");
  EXPECT_EQ(mounts[2].special, "server:/export");
  EXPECT_TRUE(woxa_mount_fs_init((table + ".missing").c_str()).empty());
  EXPECT_EQ(woxa_mount_unescape("a\\134b\\011c\\9"), "a\\b\tc\\9");
}

TEST(RtscanSkipFilesystems, ReplacedAsAWhole) {
  woxa_rtscan_clear_skip_filesystems();
  EXPECT_FALSE(woxa_rtscan_fs_is_remote("nfs"));
  woxa_rtscan_set_skip_filesystems("nfs:cifs");
  EXPECT_TRUE(woxa_rtscan_fs_is_remote("nfs"));
  EXPECT_TRUE(woxa_rtscan_fs_is_remote("cifs"));
  EXPECT_FALSE(woxa_rtscan_fs_is_remote("nfs4"));
  woxa_rtscan_set_skip_filesystems(nullptr);
  int count = 0;
  woxa_rtscan_foreach_skip_filesystems([](const char*, void* n) { ++*static_cast<int*>(n); }, &count);
  EXPECT_EQ(count, 9);
  EXPECT_TRUE(woxa_rtscan_fs_is_remote("fuse.glusterfs"));
  woxa_rtscan_set_skip_filesystems("a::b");
  EXPECT_TRUE(woxa_rtscan_fs_is_remote(""));
  woxa_rtscan_clear_skip_filesystems();
}

// (task state, command) -> state after it, through the task operations
// table and the walk's pause check. A stopped or failed task stays so;
// only a paused task resumes; the check turns a resume into a run.
TEST(RtscanTaskStates, CommandTable) {
  enum Command { kPauseCmd, kResumeCmd, kStopCmd, kCheck };
  struct Case {
    int32_t state;
    Command command;
    int32_t want;
  } cases[] = {
      {WOXA_TASK_RUN, kPauseCmd, WOXA_TASK_PAUSE},      {WOXA_TASK_PAUSE, kPauseCmd, WOXA_TASK_PAUSE},
      {WOXA_TASK_RESUME, kPauseCmd, WOXA_TASK_PAUSE},   {WOXA_TASK_STOP, kPauseCmd, WOXA_TASK_STOP},
      {WOXA_TASK_ERROR, kPauseCmd, WOXA_TASK_ERROR},    {WOXA_TASK_PAUSE, kResumeCmd, WOXA_TASK_RESUME},
      {WOXA_TASK_RUN, kResumeCmd, WOXA_TASK_RUN},       {WOXA_TASK_RESUME, kResumeCmd, WOXA_TASK_RESUME},
      {WOXA_TASK_STOP, kResumeCmd, WOXA_TASK_STOP},     {WOXA_TASK_ERROR, kResumeCmd, WOXA_TASK_ERROR},
      {WOXA_TASK_RUN, kStopCmd, WOXA_TASK_STOP},        {WOXA_TASK_PAUSE, kStopCmd, WOXA_TASK_STOP},
      {WOXA_TASK_RESUME, kStopCmd, WOXA_TASK_STOP},     {WOXA_TASK_ERROR, kStopCmd, WOXA_TASK_STOP},
      {WOXA_TASK_STOP, kStopCmd, WOXA_TASK_STOP},       {WOXA_TASK_RESUME, kCheck, WOXA_TASK_RUN},
      {WOXA_TASK_RUN, kCheck, WOXA_TASK_RUN},           {WOXA_TASK_STOP, kCheck, WOXA_TASK_STOP},
      {WOXA_TASK_ERROR, kCheck, WOXA_TASK_ERROR},
  };
  ScratchDir scratch("rtscan_states.");
  for (const Case& c : cases) {
    woxa_rtscan_task* task = woxa_task_init(nullptr, "vm-states", 2, scratch.path().c_str(), nullptr);
    ASSERT_NE(task, nullptr);
    task->state.store(c.state);
    const zorb_woxa_rtscan_task_op* op = task->op;
    int32_t after = 0;
    switch (c.command) {
      case kPauseCmd: op->pause(task); after = op->query(task); break;
      case kResumeCmd: op->resume(task); after = op->query(task); break;
      case kStopCmd: op->stop(task); after = op->query(task); break;
      case kCheck: after = woxa_task_check(task); break;
    }
    EXPECT_EQ(after, c.want) << "state " << c.state << " command " << c.command;
    EXPECT_EQ(op->query(task), after);
    woxa_task_fini(task);
  }
}

// A stop that comes between a task's making and its start (the module's
// stop while a full scan starts one) leaves it without a walk: nothing
// would join the walk, and the stop's reference no longer keeps the task.
TEST(RtscanTaskStates, AStartAfterAStopMakesNoWalk) {
  ScratchDir scratch("rtscan_stopped.");
  woxa_rtscan_task* task = woxa_task_init(nullptr, "vm-stopped", 2, scratch.path().c_str(), nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->op->stop(task), 0);
  EXPECT_NE(task->op->start(task), 0);
  EXPECT_FALSE(task->thread_started);
  EXPECT_EQ(task->op->query(task), WOXA_TASK_STOP);
  woxa_task_fini(task);
}

// (state at the walk's end, files no scanner answered) -> reason of the
// finished report: complete only for a walk that ran to its end with every
// file answered, one unanswered file being enough to say otherwise.
namespace {

// The calling thread's time run and waited for its CPU, in nanoseconds.
bool OwnSchedstat(uint64_t* run_ns, uint64_t* wait_ns) {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long run = 0, wait = 0;
  if (!(in >> run >> wait)) return false;
  *run_ns = run;
  *wait_ns = wait;
  return true;
}

cpu_set_t OwnMask(pid_t tid = 0) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(tid, sizeof mask, &mask);
  return mask;
}

cpu_set_t ProcessCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  zorb_process_cpus(&mask);
  return mask;
}

bool OnlyOn(const cpu_set_t& mask, int cpu) { return CPU_COUNT(&mask) == 1 && CPU_ISSET(cpu, &mask); }

// The mask a worker has after following task's walk (or not), in a thread
// of its own as a pool worker is.
cpu_set_t MaskAfterFollowing(int cpu, bool single_thread, bool then_multi = false) {
  cpu_set_t mask;
  std::thread worker([&] {
    woxa_rtscan_task task;
    task.cpu.store(cpu);
    woxa_worker_follow(&task, single_thread);
    if (then_multi) woxa_worker_follow(&task, false);
    mask = OwnMask();
  });
  worker.join();
  return mask;
}

// A pool worker: follows task's walk when told, then idles until the end,
// as the pool's thread does between scans.
class IdleWorker {
 public:
  explicit IdleWorker(const woxa_rtscan_task* task) : thread_([this, task] { Run(task); }) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return tid_ != 0; });
  }
  ~IdleWorker() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      end_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  void Run(const woxa_rtscan_task* task) {
    woxa_worker_follow(task, true);
    std::unique_lock<std::mutex> hold(lock_);
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    changed_.notify_all();
    changed_.wait(hold, [this] { return end_; });
  }
  std::mutex lock_;
  std::condition_variable changed_;
  pid_t tid_ = 0;
  bool end_ = false;
  std::thread thread_;
};

}  // namespace

// Walks running at once keep to different CPUs while there are CPUs to go
// round; a lone walk's worker joins it on its CPU and goes back to every CPU
// of the process once the pool has more threads or another walk starts.
TEST(RtscanPlacement, WalksSpreadAndALoneWalksWorkerFollows) {
  const cpu_set_t allowed = ProcessCpus();
  const int cpus = CPU_COUNT(&allowed);
  if (cpus < 2) GTEST_SKIP() << "a single CPU: nothing to place";
  const int walks = std::min(cpus, 4);
  std::vector<int> placed(walks, -2);
  std::vector<int> pinned(walks, 0);
  std::mutex lock;
  std::condition_variable changed;
  int ready = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < walks; ++i) {
    threads.emplace_back([&, i] {
      woxa_rtscan_task task;
      const int cpu = woxa_place_walk(&task);
      const cpu_set_t now = OwnMask();
      std::unique_lock<std::mutex> hold(lock);
      placed[i] = cpu;
      pinned[i] = cpu >= 0 && task.cpu.load() == cpu && OnlyOn(now, cpu);
      ++ready;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      hold.unlock();
      woxa_unplace_walk(&task);
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return ready == walks; }));
  }
  EXPECT_EQ(std::set<int>(placed.begin(), placed.end()).size(), static_cast<size_t>(walks));
  for (int i = 0; i < walks; ++i) EXPECT_TRUE(pinned[i]) << "walk " << i << " on " << placed[i];
  // Several walks: the shared worker follows none of them.
  cpu_set_t mask = MaskAfterFollowing(placed[0], true);
  EXPECT_TRUE(CPU_EQUAL(&mask, &allowed));
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : threads) t.join();

  std::thread lone([&] {
    woxa_rtscan_task task;
    const int cpu = woxa_place_walk(&task);
    ASSERT_GE(cpu, 0);
    cpu_set_t followed = MaskAfterFollowing(cpu, true);
    EXPECT_TRUE(OnlyOn(followed, cpu));
    // A pool of several threads: back to every CPU of the process.
    followed = MaskAfterFollowing(cpu, true, true);
    EXPECT_TRUE(CPU_EQUAL(&followed, &allowed));
    woxa_unplace_walk(&task);
  });
  lone.join();
  // No walk placed (or none known): the worker stays where it may run.
  mask = MaskAfterFollowing(-1, true);
  EXPECT_TRUE(CPU_EQUAL(&mask, &allowed));
}

// When a walk ends, its worker, idle in the pool until the next scan, and
// the walk itself run on every CPU of the process again. A walk whose CPU
// others keep busy (threads spinning there, the walk at the lowest
// priority) moves to another CPU and lets its worker go; with every CPU
// busy it lets go of its CPU altogether.
TEST(RtscanPlacement, AWalksEndAndBusyCpusMoveTheWalkAndLetItsWorkerGo) {
  const cpu_set_t allowed = ProcessCpus();
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "a single CPU: nothing to place";
  enum class Way { kWalkEnds, kItsCpuBusy, kEveryCpuBusy };
  for (Way way : {Way::kWalkEnds, Way::kItsCpuBusy, Way::kEveryCpuBusy}) {
    const char* how = way == Way::kWalkEnds ? "walk ends" : way == Way::kItsCpuBusy ? "its CPU busy" : "every CPU busy";
    std::thread walk([&] {
      woxa_rtscan_task task;
      const int cpu = woxa_place_walk(&task);
      ASSERT_GE(cpu, 0) << how;
      IdleWorker worker(&task);
      ASSERT_TRUE(OnlyOn(OwnMask(worker.tid()), cpu)) << how;
      if (way == Way::kWalkEnds) {
        woxa_unplace_walk(&task);
        const cpu_set_t walk_mask = OwnMask(), worker_mask = OwnMask(worker.tid());
        EXPECT_TRUE(CPU_EQUAL(&walk_mask, &allowed)) << how;
        EXPECT_TRUE(CPU_EQUAL(&worker_mask, &allowed)) << how;
        return;
      }
      std::atomic<bool> spin{true};
      std::vector<std::thread> spinners;
      for (int busy = 0; busy < CPU_SETSIZE; ++busy) {
        if (!CPU_ISSET(busy, &allowed) || (way == Way::kItsCpuBusy && busy != cpu)) continue;
        spinners.emplace_back([&spin, busy] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(busy, &one);
          sched_setaffinity(0, sizeof one, &one);
          setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
          while (spin.load(std::memory_order_relaxed)) {
          }
        });
      }
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
      const auto left = [&] { return way == Way::kItsCpuBusy ? task.cpu.load() != cpu : task.cpu.load() < 0; };
      // Each look the walk takes at its CPU is judged on the walk's run and
      // wait over the look's window, read here around it: one whose wait
      // clearly outweighed its run must have moved the walk off its CPU
      // then, not at some later look. (The first look's window began before
      // the spinners did: it is not judged.)
      bool stayed_though_taken = false;
      bool judging = false;
      uint64_t run0 = 0, wait0 = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!left() && !stayed_though_taken && std::chrono::steady_clock::now() < deadline) {
        const int64_t look = task.place.next_look_us;
        const int before = task.cpu.load();
        woxa_walk_check_cpu(&task);
        if (task.place.next_look_us == look) continue;  // not time to look yet
        uint64_t run = 0, wait = 0;
        if (!OwnSchedstat(&run, &wait)) continue;
        stayed_though_taken = judging && wait - wait0 > 2 * (run - run0) && before >= 0 && task.cpu.load() == before;
        judging = true;
        run0 = run;
        wait0 = wait;
      }
      spin.store(false);
      for (std::thread& t : spinners) t.join();
      EXPECT_FALSE(stayed_though_taken) << how << ": a look that found CPU " << task.cpu.load()
                                        << " taken kept the walk there";
      EXPECT_TRUE(left()) << how << ": still on CPU " << task.cpu.load();
      const cpu_set_t walk_mask = OwnMask(), worker_mask = OwnMask(worker.tid());
      if (task.cpu.load() >= 0)
        EXPECT_TRUE(OnlyOn(walk_mask, task.cpu.load())) << how;
      else
        EXPECT_TRUE(CPU_EQUAL(&walk_mask, &allowed)) << how;
      EXPECT_TRUE(CPU_EQUAL(&worker_mask, &allowed)) << how;
      woxa_unplace_walk(&task);
    });
    walk.join();
  }
}

// A daemon an administrator narrowed while it runs (`taskset -a -p`) keeps
// its walks inside the new set, spread over it, and gives the walk and its
// worker that set back at the walk's end, not the set it started with.
TEST(RtscanPlacement, ANarrowedProcessPlacesInsideItsNewSet) {
  NarrowedProcess narrowed;
  if (!narrowed.narrowed()) GTEST_SKIP() << "fewer than three CPUs, or the set cannot be changed";
  const cpu_set_t& now = narrowed.set();
  constexpr int kWalks = 3;  // more than the narrowed set's CPUs
  std::vector<int> placed(kWalks, -2);
  std::vector<int> after_end(kWalks, 0);
  std::mutex lock;
  std::condition_variable changed;
  int ready = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWalks; ++i) {
    threads.emplace_back([&, i] {
      woxa_rtscan_task task;
      const int cpu = woxa_place_walk(&task);
      std::unique_lock<std::mutex> hold(lock);
      placed[i] = cpu;
      ++ready;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      hold.unlock();
      woxa_unplace_walk(&task);
      const cpu_set_t mask = OwnMask();
      after_end[i] = CPU_EQUAL(&mask, &now);
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return ready == kWalks; }));
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWalks; ++i) {
    EXPECT_TRUE(placed[i] >= 0 && CPU_ISSET(placed[i], &now)) << "walk " << i << " on CPU " << placed[i];
    EXPECT_TRUE(after_end[i]) << "walk " << i << " after its end";
  }
  // A lone walk's worker, let go at the walk's end.
  std::thread lone([&] {
    woxa_rtscan_task task;
    const int cpu = woxa_place_walk(&task);
    ASSERT_GE(cpu, 0);
    IdleWorker worker(&task);
    ASSERT_TRUE(OnlyOn(OwnMask(worker.tid()), cpu));
    woxa_unplace_walk(&task);
    const cpu_set_t worker_mask = OwnMask(worker.tid());
    EXPECT_TRUE(CPU_EQUAL(&worker_mask, &now)) << CPU_COUNT(&worker_mask) << " CPUs";
  });
  lone.join();
}

// The pool grown from a thread that keeps to one CPU (the setting reaches
// the module from whichever thread delivers it) starts its threads on every
// CPU of the process.
TEST(RtscanPlacement, PoolThreadsStartOnEveryCpu) {
  const cpu_set_t allowed = ProcessCpus();
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "a single CPU: every thread has it";
  rtscan_pool_settings settings;
  zorb_woxa_rtscan_ctx ctx;
  ctx.settings = &settings;
  ctx.pool = g_thread_pool_new([](gpointer, gpointer) {}, nullptr, 1, TRUE, nullptr);
  ASSERT_NE(ctx.pool, nullptr);
  g_thread_pool_stop_unused_threads();
  ASSERT_TRUE(WaitUntil([] { return g_thread_pool_get_num_unused_threads() == 0; }));
  std::thread setter([&] {
    ASSERT_TRUE(KeepToOneCpu());
    zorb_global_config config{};
    config.multiThreadScan = 1;
    config.multiThreadScanCount = 4;
    woxa_worker_pool_setting(&ctx, &config);
  });
  setter.join();
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx.pool), 4);
  EXPECT_EQ(ThreadsOffProcessCpus(), std::vector<std::string>());
  g_thread_pool_free(ctx.pool, FALSE, TRUE);
}

TEST(RtscanEndReason, Table) {
  const struct {
    int32_t state, unanswered, want;
  } cases[] = {
      {WOXA_TASK_RUN, 0, kReasonCompleted},   {WOXA_TASK_RUN, 1, kReasonUnanswered},
      {WOXA_TASK_RUN, 7, kReasonUnanswered},  {WOXA_TASK_RESUME, 1, kReasonUnanswered},
      {WOXA_TASK_STOP, 0, kReasonStopped},    {WOXA_TASK_STOP, 1, kReasonStopped},
      {WOXA_TASK_ERROR, 1, kReasonStopped},
  };
  for (const auto& c : cases)
    EXPECT_EQ(woxa_end_reason(c.state, c.unanswered), c.want) << c.state << " " << c.unanswered;
}

TEST(RtscanThrottle, LimitsOutsideOneToNinetyNineNeverThrottle) {
  woxa_rtscan_task task;
  for (int32_t limit : {0, 100, 150}) {
    SetCPULimit(&task, limit);
    task.cpu_check_time = 0;
    task.cpu_baseline = -100000;
    EXPECT_EQ(CheckCPULimit(&task), 0) << limit;
  }
  SetCPULimit(&task, 150);
  EXPECT_EQ(GetCPULimit(&task), 0);
  // Half the CPU: the delay equals the CPU time used since the baseline,
  // capped at one second.
  SetCPULimit(&task, 50);
  volatile uint64_t spin = 0;
  while (get_cpu_time() < 30) spin = spin + 1;
  task.cpu_check_time = 0;
  task.cpu_baseline = get_cpu_time() - 20;
  const int32_t delay = CheckCPULimit(&task);
  EXPECT_GE(delay, 20);
  EXPECT_LE(delay, 1000);
  EXPECT_EQ(task.sleep_total_ms, delay);
}

// The module library opened directly, its table called as the manager would.
class RtscanOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(ZORB_RTSCAN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    ops_ = reinterpret_cast<get_zorb_operations_fn>(dlsym(handle_, "get_zorb_operations"))();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  uint32_t Setting(const char* name) { return *static_cast<uint32_t*>(dlsym(handle_, name)); }
  int Receive(void* instance, _zorb_event* e) {
    void* out = nullptr;
    unsigned long size = 0;
    return ops_->receive_event(instance, e, &out, &size);
  }
  void* handle_ = nullptr;
  zorb_module_operations* ops_ = nullptr;
};

TEST_F(RtscanOperations, ArgumentsStopAtTheFirstItemWithoutValue) {
  void* instance = ops_->init("rtscan_hook_mode=0x2,no_such_key=5,rtscan_hook_fallback,rtscan_hook_enable=1");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(Setting("rtscan_hook_mode"), 2u);
  EXPECT_EQ(Setting("rtscan_hook_fallback"), 0u);
  EXPECT_EQ(Setting("rtscan_hook_enable"), 0u);
  EXPECT_EQ(Setting("rtscan_async_queue_thread"), 1u);
  EXPECT_EQ(Setting("rtscan_driver_timeout"), 120u);
  EXPECT_EQ(ops_->module_id(), 0x319000u);
  ops_->destroy(instance);
}

TEST_F(RtscanOperations, EventSwitch) {
  void* instance = ops_->init("");
  ASSERT_NE(instance, nullptr);
  _zorb_event* e = zorb_event_alloc(0);
  e->type = 0x0ffffc0d;
  EXPECT_EQ(Receive(instance, e), -1);
  e->type = 0x0ffffc07;
  EXPECT_EQ(Receive(instance, e), 0);
  EXPECT_EQ(Setting("rtscan_engine_status"), 1u);
  e->type = 0x0ffffc08;
  EXPECT_EQ(Receive(instance, e), 0);
  EXPECT_EQ(Setting("rtscan_engine_status"), 0u);
  // Metrics without a result.
  e->type = 0x119010;
  EXPECT_EQ(Receive(instance, e), -1);
  // An ODS command without payload has no answer.
  e->type = 0x0ffffc0a;
  EXPECT_EQ(Receive(instance, e), -1);
  EXPECT_EQ(e->result, nullptr);
  zorb_event_release(e);

  // A pause for an unknown machine: rc -1, zero counters.
  auto* cmd = static_cast<zorb_event_ods_cmd*>(calloc(1, sizeof(zorb_event_ods_cmd)));
  strcpy(cmd->vm_uuid, "vm-none");
  e = zorb_event_alloc(0);
  e->type = 0x0ffffc0a;
  e->data = cmd;
  e->data_size = sizeof *cmd;
  e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_ods_cmd);
  Receive(instance, e);
  ASSERT_EQ(e->result_size, sizeof(woxa_ods_answer));
  const auto* answer = static_cast<const woxa_ods_answer*>(e->result);
  EXPECT_EQ(answer->rc, -1);
  EXPECT_EQ(answer->nr_file, 0u);
  zorb_event_release(e);

  // Machine query: a result is made and word 5 carries the driver status.
  e = zorb_event_alloc(0);
  e->type = 0x0ffffc04;
  EXPECT_EQ(Receive(instance, e), 0);
  ASSERT_TRUE(IsValidEventDispatchResult(static_cast<EventDispatchResult*>(e->result), 5));
  EXPECT_EQ(static_cast<uint32_t*>(static_cast<EventDispatchResult*>(e->result)->payload)[5], 1u);
  zorb_event_release(e);

  // Duplicate of a scan request: strings copied, no plug-in.
  zorb_scan_request* request = zorb_event_new_scan_request();
  request->target_path = strdup("/x/y");
  request->process_image_path = strdup("/bin/sh");
  request->ioplugin = static_cast<zorb_ioplugin*>(calloc(1, sizeof(zorb_ioplugin)));
  request->file_id = 77;
  e = zorb_event_alloc(0);
  e->type = 0x319006;
  e->data = request;
  e->data_size = sizeof *request;
  e->data_free = reinterpret_cast<zorb_free_fn>(zorb_event_free_scan_request);
  EXPECT_EQ(Receive(instance, e), 0);
  const auto* copy = static_cast<const zorb_scan_request*>(e->result);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->target_path, "/x/y");
  EXPECT_NE(copy->target_path, request->target_path);
  EXPECT_STREQ(copy->process_image_path, "/bin/sh");
  EXPECT_EQ(copy->ioplugin, nullptr);
  EXPECT_EQ(copy->file_id, 77u);
  zorb_event_release(e);
  ops_->destroy(instance);
}

}  // namespace
