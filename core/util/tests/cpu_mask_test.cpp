#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "thread_cpus.h"
#include "zorb_cpu_mask.h"

namespace {

cpu_set_t Own() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof mask, &mask);
  return mask;
}

}  // namespace

// A thread kept to one CPU runs on the process's CPUs inside the scope, and
// on its one CPU again after it; a thread on the process's CPUs is left as
// it is. A thread started inside the scope starts with the process's CPUs.
TEST(ZorbCpuMask, StartScopeWidensAThreadKeptToOneCpuAndNarrowsItAgain) {
  cpu_set_t process;
  ASSERT_EQ(zorb_process_cpus(&process), 0);
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "a single CPU: nothing to widen";
  std::thread kept([&] {
    {
      ZorbThreadStartScope untouched;
      const cpu_set_t inside = Own();
      EXPECT_TRUE(CPU_EQUAL(&inside, &process));
    }
    ASSERT_TRUE(KeepToOneCpu());
    const cpu_set_t one = Own();
    cpu_set_t started_with;
    {
      ZorbThreadStartScope starting;
      const cpu_set_t inside = Own();
      EXPECT_TRUE(CPU_EQUAL(&inside, &process));
      std::thread started([&] { started_with = Own(); });
      started.join();
    }
    const cpu_set_t after = Own();
    EXPECT_TRUE(CPU_EQUAL(&after, &one));
    EXPECT_TRUE(CPU_EQUAL(&started_with, &process));
    // Not starting anything: the scope leaves the thread alone.
    {
      ZorbThreadStartScope idle(false);
      const cpu_set_t inside = Own();
      EXPECT_TRUE(CPU_EQUAL(&inside, &one));
    }
    EXPECT_EQ(zorb_thread_take_process_cpus(0), 0);
    const cpu_set_t taken = Own();
    EXPECT_TRUE(CPU_EQUAL(&taken, &process));
  });
  kept.join();
}

// An administrator narrows the running process (`taskset -a -p`): the
// process's set is the new one from then on, for a thread given it back
// after keeping to one CPU and for the threads a scope starts.
TEST(ZorbCpuMask, AProcessNarrowedWhileRunningStaysNarrowed) {
  NarrowedProcess narrowed;
  if (!narrowed.narrowed()) GTEST_SKIP() << "fewer than three CPUs, or the set cannot be changed";
  const cpu_set_t& now = narrowed.set();
  cpu_set_t process;
  ASSERT_EQ(zorb_process_cpus(&process), 0);
  EXPECT_TRUE(CPU_EQUAL(&process, &now)) << CPU_COUNT(&process) << " CPUs";
  std::thread kept([&] {
    ASSERT_TRUE(KeepToOneCpu());
    cpu_set_t started_with;
    {
      ZorbThreadStartScope starting;
      std::thread started([&] { started_with = Own(); });
      started.join();
    }
    EXPECT_TRUE(CPU_EQUAL(&started_with, &now)) << CPU_COUNT(&started_with) << " CPUs";
    EXPECT_EQ(zorb_thread_take_process_cpus(0), 0);
    const cpu_set_t taken = Own();
    EXPECT_TRUE(CPU_EQUAL(&taken, &now)) << CPU_COUNT(&taken) << " CPUs";
  });
  kept.join();
}
