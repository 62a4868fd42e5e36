#pragma once
// Runs the registered benchmarks like BENCHMARK_MAIN, then prints how each named
// run compares with a reference run of the same process: "name / reference = r"
// (real time per iteration; below 1 means faster than the reference).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using RatioPairs = std::vector<std::pair<std::string, std::string>>;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

inline int RunWithRatios(int argc, char** argv, const RatioPairs& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios against the reference run:\n");
  for (const auto& [name, reference] : pairs) {
    auto a = reporter.times.find(name);
    auto b = reporter.times.find(reference);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) {
      std::printf("  %s / %s: not run\n", name.c_str(), reference.c_str());
      continue;
    }
    std::printf("  %s / %s = %.3f\n", name.c_str(), reference.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
