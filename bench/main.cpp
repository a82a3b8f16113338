// Runs the registered benchmarks, keeps the real time per iteration of each, and prints the
// registered ratio lines.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchMain.h"
#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"

namespace bench {
namespace {

// A plain ratio has one numerator and one denominator; a max/min ratio names its set in
// numerators and leaves denominator empty; a time line has one numerator and a unit; a worst
// ratio line pairs each of numerators with the denominator at the same index in denominators.
struct RatioLine {
  std::string label;
  std::vector<std::string> numerators;
  std::string denominator;
  std::string unit;
  std::vector<std::string> denominators;
};

std::vector<RatioLine>& Lines() {
  static std::vector<RatioLine> lines;
  return lines;
}

std::optional<sim::Controller>& Holder() {
  static std::optional<sim::Controller> controller;
  return controller;
}

// The console output as usual, and the fastest real time per iteration of every benchmark (in
// nanoseconds) for the ratios.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      auto it = nsPerIteration.find(run.benchmark_name());
      if (it == nsPerIteration.end() || ns < it->second) nsPerIteration[run.benchmark_name()] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerIteration;
};

}  // namespace

sim::Controller& Runtime() {
  std::optional<sim::Controller>& holder = Holder();
  if (!holder) {
    holder.emplace();
    module_ctor(0);  // the module's static objects; phase 0 starts no processor
  }
  return *holder;
}

bool AddRatioLine(const char* label, const char* numerator, const char* denominator) {
  Lines().push_back({label, {numerator}, denominator, std::string(), {}});
  return true;
}

bool AddMaxMinRatioLine(const char* label, std::vector<std::string> benchmarks) {
  Lines().push_back({label, std::move(benchmarks), std::string(), std::string(), {}});
  return true;
}

bool AddWorstRatioLine(const char* label, std::vector<std::pair<std::string, std::string>> pairs) {
  RatioLine line{label, {}, std::string(), std::string(), {}};
  for (auto& [numerator, denominator] : pairs) {
    line.numerators.push_back(std::move(numerator));
    line.denominators.push_back(std::move(denominator));
  }
  Lines().push_back(std::move(line));
  return true;
}

bool AddTimeLine(const char* label, const char* benchmark, const char* unit) {
  Lines().push_back({label, {benchmark}, std::string(), unit, {}});
  return true;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const bench::RatioLine& line : bench::Lines()) {
    if (!line.denominators.empty()) {
      double worst = 0.0;
      size_t at = 0;
      bool measured = true;
      for (size_t k = 0; k < line.numerators.size() && measured; ++k) {
        const auto n = reporter.nsPerIteration.find(line.numerators[k]);
        const auto d = reporter.nsPerIteration.find(line.denominators[k]);
        measured = n != reporter.nsPerIteration.end() && d != reporter.nsPerIteration.end() && d->second > 0.0;
        if (measured && n->second / d->second > worst) {
          worst = n->second / d->second;
          at = k;
        }
      }
      if (!measured)
        printf("%s: not measured\n", line.label.c_str());
      else
        printf("%s: %.2f (%s)\n", line.label.c_str(), worst, line.numerators[at].c_str());
      continue;
    }
    if (!line.unit.empty()) {
      const auto it = reporter.nsPerIteration.find(line.numerators.front());
      if (it == reporter.nsPerIteration.end())
        printf("%s: not measured\n", line.label.c_str());
      else
        printf("%s: %.0f %s\n", line.label.c_str(), it->second, line.unit.c_str());
      continue;
    }
    double numerator = 0.0, denominator = 0.0;
    bool measured = !line.numerators.empty();
    for (const std::string& name : line.numerators) {
      const auto it = reporter.nsPerIteration.find(name);
      if (it == reporter.nsPerIteration.end()) {
        measured = false;
        break;
      }
      if (line.denominator.empty()) {
        numerator = std::max(numerator, it->second);
        denominator = denominator == 0.0 ? it->second : std::min(denominator, it->second);
      } else {
        numerator = it->second;
      }
    }
    if (measured && !line.denominator.empty()) {
      const auto d = reporter.nsPerIteration.find(line.denominator);
      measured = d != reporter.nsPerIteration.end();
      if (measured) denominator = d->second;
    }
    if (!measured || denominator <= 0.0) {
      printf("%s: not measured\n", line.label.c_str());
      continue;
    }
    printf("%s: %.2f\n", line.label.c_str(), numerator / denominator);
  }
  fflush(stdout);

  if (bench::Holder()) {
    module_dtor(0);
    bench::Holder().reset();
  }
  return 0;
}
