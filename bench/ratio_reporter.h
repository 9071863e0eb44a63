// Console reporter that keeps each run's time and counters so a benchmark
// program can print "ratio" lines against its named references at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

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
      time_[name] = run.GetAdjustedRealTime();
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Subject time / reference time (per iteration).
  void PrintRatio(const std::string& subject, const std::string& reference) const {
    auto s = time_.find(subject), r = time_.find(reference);
    if (s == time_.end() || r == time_.end() || r->second <= 0) return;
    printf("ratio %-40s / %-40s = %.2f\n", subject.c_str(), reference.c_str(), s->second / r->second);
  }

  // Subject counter / reference counter, e.g. bytes against bytes.
  void PrintCounterRatio(const std::string& subject, const std::string& subject_counter, const std::string& reference,
                         const std::string& reference_counter) const {
    const double s = Counter(subject, subject_counter), r = Counter(reference, reference_counter);
    if (s < 0 || r <= 0) return;
    const std::string left = subject + "[" + subject_counter + "]", right = reference + "[" + reference_counter + "]";
    printf("ratio %-40s / %-40s = %.2f\n", left.c_str(), right.c_str(), s / r);
  }

 private:
  double Counter(const std::string& run, const std::string& counter) const {
    auto it = counters_.find(run);
    if (it == counters_.end()) return -1;
    auto c = it->second.find(counter);
    return c == it->second.end() ? -1 : c->second;
  }

  std::map<std::string, double> time_;
  std::map<std::string, std::map<std::string, double>> counters_;
};
