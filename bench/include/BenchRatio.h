#pragma once
// Runs the registered benchmarks like BENCHMARK_MAIN, then prints how each named
// run compares with a reference run of the same process: "name / reference = r"
// (real time per iteration; below 1 means faster than the reference). Pairs
// in `throughputPairs` are printed the other way round, as the ratio of their
// throughputs (the same bytes moved; above 1 means faster). Pairs in
// `differencePairs` are also printed as the difference of their times, in the
// runs' own time unit.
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

inline int RunWithRatios(int argc, char** argv, const RatioPairs& pairs, const RatioPairs& throughputPairs = {},
                         const RatioPairs& differencePairs = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios against the reference run:\n");
  const auto print = [&](const RatioPairs& list, const char* what, bool throughput) {
    for (const auto& [name, reference] : list) {
      auto a = reporter.times.find(name);
      auto b = reporter.times.find(reference);
      if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0 || b->second <= 0) {
        std::printf("  %s%s / %s: not run\n", what, name.c_str(), reference.c_str());
        continue;
      }
      const double ratio = throughput ? b->second / a->second : a->second / b->second;
      std::printf("  %s%s / %s = %.3f\n", what, name.c_str(), reference.c_str(), ratio);
    }
  };
  print(pairs, "", false);
  print(throughputPairs, "throughput ", true);
  for (const auto& [name, reference] : differencePairs) {
    auto a = reporter.times.find(name);
    auto b = reporter.times.find(reference);
    if (a != reporter.times.end() && b != reporter.times.end())
      std::printf("  %s - %s = %.3f\n", name.c_str(), reference.c_str(), a->second - b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
