// Shared parts of the benchmark executable: one runtime stand-in for all benchmarks, and the
// ratio lines that main prints after the run.
#ifndef OVTRACE_BENCH_BENCHMAIN_H
#define OVTRACE_BENCH_BENCHMAIN_H

#include <string>
#include <utility>
#include <vector>

#include <sim/Controller.h>

namespace bench {

// The runtime stand-in (stepped clock, default options) with the module's engine objects built,
// made on first use and torn down by main after the run. Only one can exist per process, so every
// benchmark uses this one.
sim::Controller& Runtime();

// While it lives, the calling thread runs on one CPU, the same for every such scope in the run
// (the one the first scope found it on); the thread's CPUs before it are restored at its end. A
// benchmark of a few nanoseconds that the scheduler moves between CPUs reads differently from one
// process to the next, its reference as much as itself, so the two of a ratio are pinned alike.
// Threads started inside a scope would inherit the pin: start the runtime's first.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu();
  ~PinnedToOneCpu();
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  std::vector<unsigned char> before_;  // the thread's CPU set before, empty when it was not read
};

// After the run, main prints "<label>: R" on a line of its own, R being the real time per
// iteration of the benchmark named numerator divided by that of denominator (full names as the
// library reports them, e.g. "BM_SamplingRun/32"), both measured in this run. Call at static
// initialisation: static const bool registered = bench::AddRatioLine(...);
bool AddRatioLine(const char* label, const char* numerator, const char* denominator);

// As AddRatioLine, R being the real time per iteration of the slowest of the named benchmarks
// divided by that of the fastest; "not measured" unless all of them ran.
bool AddMaxMinRatioLine(const char* label, std::vector<std::string> benchmarks);

// As AddRatioLine over pairs of (numerator, denominator): R is the greatest of their ratios, and
// the line names the pair it comes from; "not measured" unless all of them ran.
bool AddWorstRatioLine(const char* label, std::vector<std::pair<std::string, std::string>> pairs);

// The benchmarks whose full names match pattern (a filter expression) run twice more after the
// whole run, unseen, when no filter was given; the ratio lines take the fastest of the three.
// For benchmarks of a few nanoseconds, which a second of the host's noise can spoil in one run.
bool AddRepeatedBenchmarks(const char* pattern);

// After the run, main prints "<label>: T <unit>", T being the real time per iteration of the
// benchmark in nanoseconds: for figures that have no fair reference to divide by.
bool AddTimeLine(const char* label, const char* benchmark, const char* unit);

}  // namespace bench

#endif
