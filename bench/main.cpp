// Runs the registered benchmarks, keeps the real time per iteration of each, and prints the
// registered ratio lines.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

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

// The console output as usual (none while quiet), and the fastest real time per iteration of
// every benchmark (in nanoseconds) for the ratios.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  bool ReportContext(const Context& context) override { return quiet || ConsoleReporter::ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      auto it = nsPerIteration.find(run.benchmark_name());
      if (it == nsPerIteration.end() || ns < it->second) nsPerIteration[run.benchmark_name()] = ns;
    }
    if (!quiet) ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerIteration;
  bool quiet = false;
};

std::vector<std::string>& RepeatedPatterns() {
  static std::vector<std::string> patterns;
  return patterns;
}

constexpr int kPasses = 3;

}  // namespace

sim::Controller& Runtime() {
  std::optional<sim::Controller>& holder = Holder();
  if (!holder) {
    holder.emplace();
    module_ctor(0);  // the module's static objects; phase 0 starts no processor
  }
  return *holder;
}

PinnedToOneCpu::PinnedToOneCpu() {
  static const int cpu = sched_getcpu();
  cpu_set_t set;
  if (cpu < 0 || sched_getaffinity(0, sizeof set, &set) != 0) return;
  before_.assign(reinterpret_cast<const unsigned char*>(&set),
                 reinterpret_cast<const unsigned char*>(&set) + sizeof set);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) before_.clear();
}

PinnedToOneCpu::~PinnedToOneCpu() {
  if (before_.size() != sizeof(cpu_set_t)) return;
  cpu_set_t set;
  memcpy(&set, before_.data(), sizeof set);
  sched_setaffinity(0, sizeof set, &set);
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

bool AddRepeatedBenchmarks(const char* pattern) {
  RepeatedPatterns().push_back(pattern);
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
  const std::string filter = benchmark::GetBenchmarkFilter();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if ((filter.empty() || filter == "." || filter == "all") && !bench::RepeatedPatterns().empty()) {
    std::string spec;
    for (const std::string& pattern : bench::RepeatedPatterns()) spec += (spec.empty() ? "(" : "|(") + pattern + ")";
    reporter.quiet = true;
    for (int pass = 2; pass <= bench::kPasses; ++pass) {
      printf("The benchmarks of a few nanoseconds again, pass %d of %d (not shown: the ratio lines take the fastest)\n",
             pass, bench::kPasses);
      fflush(stdout);
      benchmark::RunSpecifiedBenchmarks(&reporter, spec);
    }
  }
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
