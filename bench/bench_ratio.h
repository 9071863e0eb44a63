// A console reporter that keeps each run's time per iteration, so that a
// benchmark program can end with "ratio" lines (subject / reference).
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const std::string& subject, const std::string& reference) const {
    auto s = ns_.find(subject), r = ns_.find(reference);
    if (s == ns_.end() || r == ns_.end() || r->second <= 0) return;
    printf("ratio %-32s / %-34s = %.2f\n", subject.c_str(), reference.c_str(), s->second / r->second);
  }

 private:
  std::map<std::string, double> ns_;
};
