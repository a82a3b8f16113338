// The trace object's stored settings as the configuration system holds them in the data folder
// of the demo.
#ifndef OVTRACE_TOOL_SETTINGS_H
#define OVTRACE_TOOL_SETTINGS_H

#include <iosfwd>
#include <string>

namespace settings {

// The folder of the configuration system's elements under a data folder.
std::string configFolder(const std::string& dataFolder);

// Prints the stored settings of the trace object, entry by entry, or that none are stored and
// the defaults apply. Returns "" or why the stored element cannot be read.
std::string show(const std::string& dataFolder, std::ostream& out);

}  // namespace settings

#endif
