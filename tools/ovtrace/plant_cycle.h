// The operating cycle of `ovtrace serve`'s plant: an operator program in the plant's task class
// that steps the level setpoint through fills and drains, round after round, so that the level
// keeps crossing its thresholds and the drain pump keeps switching for as long as the server
// runs (the conveyor's axis shuttles by itself). It writes the plant's command variables as an
// operator would; "gOperatingCycle" switches it off, and then the commands hold what the
// operator writes.
#ifndef OVTRACE_TOOL_PLANT_CYCLE_H
#define OVTRACE_TOOL_PLANT_CYCLE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "http_api.h"

namespace sim {
class Variables;
}

namespace plantcycle {

constexpr const char* kCycleVariable = "gOperatingCycle";

// One step of the cycle: from `at` seconds into a round on, the setpoint is `setpoint`.
struct Step {
  double at;
  float setpoint;
};
// A fill to 1.8 m (past 1.0 and 1.6 m, the pump switches on above 1.55 m), a drain to 0.4 m, a
// smaller fill to 1.3 m and a drain to 0.6 m.
const std::vector<Step>& steps();
constexpr double kRoundSeconds = 30.0;

// The command variables an operator may write, with their ranges.
std::vector<httpapi::Command> commands();

class OperatingCycle {
 public:
  // Declares gOperatingCycle (on) among the controller's variables and finds the plant's
  // command variables. ok() is false when the plant does not declare them.
  explicit OperatingCycle(sim::Variables& vars);
  bool ok() const { return setpoint_ && start_ && on_; }

  // One cycle of dt seconds: while on, the round's time advances and its step's setpoint
  // holds; every round begins with the fill command.
  void step(double dt);

 private:
  float* setpoint_ = nullptr;
  uint8_t* start_ = nullptr;
  uint8_t* on_ = nullptr;
  double time_ = 0;  // in the round
  size_t current_ = SIZE_MAX;
};

}  // namespace plantcycle

#endif
