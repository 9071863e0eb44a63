// The asynchronous logger against writing the same line straight to a file:
//   one ZORB_LOG call in the caller's thread   vs  formatting the line and
//                                                  one write(2) of it
//   lines per second into wox_am.log (queue,   vs  the same lines formatted
//   logger thread, file, rotation)                 and written with write(2)
// The logger also copies every line to standard output; this program points
// its standard output at /dev/null while it runs and prints its report once
// its own standard output is back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "ratio_reporter.h"
#include "zorb_log.h"
#include "zorb_logger.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
int g_plain_fd = -1;

// Waits (untimed) until every message created so far has left the queue.
void Drain() {
  while (g_atomic_int_get(&g_log_delete_count) != g_atomic_int_get(&g_log_new_count)) g_usleep(100);
}

// The line the logger writes for a ZORB_LOG(4, ...) call, built the same way.
size_t FormatLine(char* line, size_t cap, int i) {
  char text[2048];
  snprintf(text, sizeof text, "[wox_am/%d] | bench line %d with a little payload text | %s:%d:%s", 4, i,
           __FILE_NAME__, __LINE__, __func__);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char when[64];
  strftime(when, sizeof when, "%F %R:%S", &tm);
  const int n = snprintf(line, cap, "%s.%06ld: %s | %X:%X:%d:%s:%s\n", when, static_cast<long>(tv.tv_usec), text,
                         static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()), i, "", "");
  return n < 0 ? 0 : static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void WritePlain(int i) {
  char line[2300];
  const size_t n = FormatLine(line, sizeof line, i);
  if (write(g_plain_fd, line, n) != static_cast<ssize_t>(n)) abort();
}

void BM_LogCall(benchmark::State& state) {
  const gint drops = g_atomic_int_get(&q_drop_len);
  int i = 0;
  for (auto _ : state) ZORB_LOG(4, "bench line %d with a little payload text", i++);
  if (state.thread_index() == 0) {
    Drain();
    state.counters["dropped"] = g_atomic_int_get(&q_drop_len) - drops;
  }
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(4)->UseRealTime();

// Reference: what a synchronous logger pays in the caller.
void BM_WriteCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) WritePlain(i++);
}
BENCHMARK(BM_WriteCall)->Threads(1)->Threads(4)->UseRealTime();

constexpr int kBatch = 10000;

// From the first call to the last of kBatch lines written to the file.
void BM_LogThroughput(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) ZORB_LOG(4, "bench line %d with a little payload text", i);
    Drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LogThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteThroughput(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < kBatch; i++) WritePlain(i);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriteThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zorb_log_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_plain_fd = open((g_dir / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_plain_fd < 0) return 1;

  fflush(stdout);
  const int report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || dup2(null_fd, 1) < 0) return 1;
  close(null_fd);
  // Kept in memory: a second open of the original output would write at its
  // own offset, over what this program prints through descriptor 1.
  std::ostringstream report;

  zorb_log_key_init();
  zorb_log_path = strdup(g_dir.c_str());
  zorb_log_queue_size = 4 << 20;  // the caller's cost, not the drop path
  zorb_log_mask = 0x1f;
  zorb_log_init();

  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zorb_log_fini();

  fflush(stdout);
  dup2(report_fd, 1);
  close(report_fd);
  fputs(report.str().c_str(), stdout);
  reporter.PrintRatio("BM_LogCall/real_time/threads:1", "BM_WriteCall/real_time/threads:1");
  // The caller's own work: one thread's wall time also holds the time the
  // logger thread, or a neighbour, had its CPU.
  reporter.PrintCpuRatio("BM_LogCall/real_time/threads:1", "BM_WriteCall/real_time/threads:1");
  reporter.PrintRatio("BM_LogCall/real_time/threads:4", "BM_WriteCall/real_time/threads:4");
  // Time per batch: the inverse of the lines-per-second ratio.
  reporter.PrintRatio("BM_LogThroughput/real_time", "BM_WriteThroughput/real_time");
  benchmark::Shutdown();
  close(g_plain_fd);
  fs::remove_all(g_dir);
  return 0;
}
