#include "plant_cycle.h"

#include <atomic>

#include "sim/Variables.h"

namespace plantcycle {

const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps = {{0.0, 1.8f}, {9.0, 0.4f}, {18.0, 1.3f}, {24.0, 0.6f}};
  return kSteps;
}

std::vector<httpapi::Command> commands() {
  return {{"gSetpoint", "REAL", 0.0, 2.0, "m", "level setpoint"},
          {"gStartFill", "BOOL", 0, 1, "", "the operator's fill command: the level control runs"},
          {kCycleVariable, "BOOL", 0, 1, "", "the repeating operating cycle steps the setpoint"}};
}

OperatingCycle::OperatingCycle(sim::Variables& vars) {
  on_ = vars.declareAs<uint8_t>(kCycleVariable, sim::Iec::BOOL);
  *on_ = 1;
  setpoint_ = static_cast<float*>(vars.address("gSetpoint"));
  start_ = static_cast<uint8_t*>(vars.address("gStartFill"));
}

void OperatingCycle::step(double dt) {
  // The operator writes these from the server's threads.
  if (!ok() || !std::atomic_ref<uint8_t>(*on_).load(std::memory_order_relaxed)) return;
  const std::vector<Step>& s = steps();
  size_t k = 0;
  while (k + 1 < s.size() && s[k + 1].at <= time_) ++k;
  if (k != current_) {
    // A step writes once, so that an operator's setpoint holds until the next step.
    current_ = k;
    std::atomic_ref<float>(*setpoint_).store(s[k].setpoint, std::memory_order_relaxed);
    if (k == 0) std::atomic_ref<uint8_t>(*start_).store(1, std::memory_order_relaxed);
  }
  time_ += dt;
  if (time_ >= kRoundSeconds) time_ -= kRoundSeconds, current_ = SIZE_MAX;
}

}  // namespace plantcycle
