// Console reporter that keeps each run's time and counters so a benchmark
// program can print "ratio" lines against its named references at the end.
// With repetitions, a ratio is the median of the per-repetition ratios, with
// their range beside it. The time is the one the benchmark is timed by: wall
// time for those marked UseRealTime, CPU time for the others (on a shared
// machine a single thread's wall time mostly measures its neighbours).
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so redirected reports stay plain text.
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const bool wall = !run.run_name.time_type.empty();
      time_[name].push_back(wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime());
      cpu_[name].push_back(run.GetAdjustedCPUTime());
      for (const auto& [counter, value] : run.counters) counters_[name][counter].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Subject time / reference time (per iteration).
  void PrintRatio(const std::string& subject, const std::string& reference) const {
    auto s = time_.find(subject), r = time_.find(reference);
    if (s == time_.end() || r == time_.end()) return;
    Print(subject, reference, s->second, r->second);
  }

  // The same by the CPU time of the benchmark's threads, for a pair timed by
  // the wall clock whose wall time also holds waits for the machine.
  void PrintCpuRatio(const std::string& subject, const std::string& reference) const {
    auto s = cpu_.find(subject), r = cpu_.find(reference);
    if (s == cpu_.end() || r == cpu_.end()) return;
    Print(subject + "[cpu]", reference + "[cpu]", s->second, r->second);
  }

  // Subject counter / reference counter, e.g. bytes against bytes.
  void PrintCounterRatio(const std::string& subject, const std::string& subject_counter, const std::string& reference,
                         const std::string& reference_counter) const {
    const std::vector<double>* s = Counter(subject, subject_counter);
    const std::vector<double>* r = Counter(reference, reference_counter);
    if (!s || !r) return;
    Print(subject + "[" + subject_counter + "]", reference + "[" + reference_counter + "]", *s, *r);
  }

 private:
  // Pairs the i-th run of the subject with the i-th run of the reference.
  static void Print(const std::string& left, const std::string& right, const std::vector<double>& s,
                    const std::vector<double>& r) {
    std::vector<double> ratios;
    for (size_t i = 0; i < s.size() && i < r.size(); ++i)
      if (r[i] > 0) ratios.push_back(s[i] / r[i]);
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    if (n == 1) {
      printf("ratio %-40s / %-40s = %.2f\n", left.c_str(), right.c_str(), median);
    } else {
      printf("ratio %-40s / %-40s = %.2f (median of %zu, %.2f-%.2f)\n", left.c_str(), right.c_str(), median, n,
             ratios.front(), ratios.back());
    }
  }

  const std::vector<double>* Counter(const std::string& run, const std::string& counter) const {
    auto it = counters_.find(run);
    if (it == counters_.end()) return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
  }

  std::map<std::string, std::vector<double>> time_;
  std::map<std::string, std::vector<double>> cpu_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

// Set (to anything) in ZORB_BENCH_SMOKE by the smoke run, which runs every
// benchmark once with tiny sizes to show that it still runs: fixed counts
// and minimum times then shrink to next to nothing.
inline bool BenchSmoke() {
  static const bool on = getenv("ZORB_BENCH_SMOKE") != nullptr;
  return on;
}
template <typename T>
T SmokeOr(T full, T tiny) {
  return BenchSmoke() ? tiny : full;
}
// Google Benchmark's name part for a minimum time, as "min_time:2.000".
inline std::string MinTimeName(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "min_time:%.3f", seconds);
  return text;
}

// benchmark::Initialize with "--benchmark_repetitions=<n>" added unless the
// command line names a repetition count itself, so that every ratio is a
// median of n runs. interleaved adds "--benchmark_enable_random_interleaving"
// (unless given): the repetitions of all benchmarks then run round by round
// in random order, so that the i-th runs of a subject and its reference are
// taken close together in time and a change in the machine's load between
// them shows in fewer pairs.
inline void InitializeRepeated(int argc, char** argv, int n, bool interleaved = false) {
  static std::string flag;
  static std::string interleave_flag = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  flag = "--benchmark_repetitions=" + std::to_string(n);
  args.assign(argv, argv + argc);
  bool given = false, interleave_given = false;
  for (int i = 1; i < argc; ++i) {
    given = given || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    interleave_given = interleave_given || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  if (!given) args.push_back(flag.data());
  if (interleaved && !interleave_given) args.push_back(interleave_flag.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}
