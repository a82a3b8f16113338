// The listing of the objects that a controller publishes to its object host, as a front end
// sees them: each object's declaration tree walked through the host's plain records, with the
// current values of its variables.
#ifndef OVTRACE_TOOL_OBJECTS_H
#define OVTRACE_TOOL_OBJECTS_H

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {
class Controller;
}

namespace objects {

// Lists every published object to out. Returns "" or what went wrong (host storage that the
// listing left unfreed); a member whose read fails is listed with its status, not a failure.
std::string list(sim::Controller& ctl, std::ostream& out);

// One step of a session on the live controller, as words:
//   get NAME PROPERTY        the value, as the listing shows it
//   set NAME PROPERTY VALUE  VALUE converted by the property's declared type, then written
//   call NAME METHOD [ARG...] each ARG converted by its argument's declared type
//   run SECONDS              the controller's clock moves on (up to kMaxRunSeconds)
//   list                     the listing of every object
//   load FILE                an element file loaded into the configuration system
constexpr double kMaxRunSeconds = 3600;

// code: 0 done, 1 failed at run time (a negative status word, a refused load), 2 a usage
// error (an unknown object or member, a value that does not fit its type).
struct StepOutcome {
  int code = 0;
  std::string error;
};

// The form of a step, checked before the controller boots: "" or what is wrong.
std::string checkStep(const std::vector<std::string>& words);
// Runs a step that checkStep accepted; what it shows goes to out.
StepOutcome runStep(sim::Controller& ctl, const std::vector<std::string>& words, std::ostream& out);

}  // namespace objects

#endif
