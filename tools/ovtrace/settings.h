// The trace object's stored settings as the configuration system holds them in the data folder
// of the demo.
#ifndef OVTRACE_TOOL_SETTINGS_H
#define OVTRACE_TOOL_SETTINGS_H

#include <stddef.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {
class Controller;
}

namespace settings {

// The folder of the configuration system's elements under a data folder.
std::string configFolder(const std::string& dataFolder);

// Prints the stored settings of the trace object, entry by entry, or that none are stored and
// the defaults apply. An entry that is none of the stored settings is marked. Returns "" or why the stored element
// cannot be read.
std::string show(const std::string& dataFolder, std::ostream& out);

// The trace object's properties that show its stored settings, in the order they are stored
// (DataPoint1 to DataPoint32 first).
std::vector<std::string> properties();

// Entries in the library's logbook "$diag" so far: the mark from which failuresLogged reads.
size_t logMark(sim::Controller& ctl);
// The failures the library logged from mark on, one line each: the entry's text (or that it is
// coded) and its status word with its name. What the trace object did not take of a load.
std::vector<std::string> failuresLogged(sim::Controller& ctl, size_t mark);

}  // namespace settings

#endif
