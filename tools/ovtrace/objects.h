// The listing of the objects that a controller publishes to its object host, as a front end
// sees them: each object's declaration tree walked through the host's plain records, with the
// current values of its variables.
#ifndef OVTRACE_TOOL_OBJECTS_H
#define OVTRACE_TOOL_OBJECTS_H

#include <iosfwd>
#include <string>

namespace sim {
class Controller;
}

namespace objects {

// Lists every published object to out. Returns "" or what went wrong (host storage that the
// listing left unfreed); a member whose read fails is listed with its status, not a failure.
std::string list(sim::Controller& ctl, std::ostream& out);

}  // namespace objects

#endif
