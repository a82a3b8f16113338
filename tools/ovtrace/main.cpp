// ovtrace: command-line program of the trace recorder.
//
// Exit status: 0 on success, 1 when the command failed at run time, 2 on a usage error. Help and
// version go to stdout, errors to stderr.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "demo.h"
#include "objects.h"
#include "settings.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

const char kProgramUsage[] =
    "usage: ovtrace [--help] [--version] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  demo         boot a simulated controller with a small tank plant and a conveyor drive,\n"
    "               record both with the trace recorder's function blocks and write the\n"
    "               recording as CSV files\n"
    "  objects      run the demo's recording, then list the objects the module publishes to\n"
    "               the object host with their members, types and current values\n"
    "  config show  print the trace object's stored settings\n"
    "  help         show this help, or a command's help (ovtrace help demo)\n";

const char kProgramOptions[] =
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Run 'ovtrace COMMAND --help' for the options of a command.\n";

const char kDemoUsage[] =
    "usage: ovtrace demo [--data DIR] [--module PATH] [--drive-driver PATH] [--separator C]\n"
    "                    [--decimal-mark C] [--quiet-log]\n";

const char kDemoHelp[] =
    "\n"
    "Boots a simulated controller with a small tank plant and a conveyor axis on the simulated\n"
    "drive bus, records nine variables of the plant and three parameters of the axis in one\n"
    "configuration with the trace recorder's function blocks, reads the records back and writes\n"
    "them as CSV files to the file device \"USER\", one data file for the variables and one for\n"
    "the axis.\n"
    "\n"
    "Options:\n"
    "  --data DIR          the device \"USER\" is the folder DIR/USER, made if missing\n"
    "                      (default: demo-data)\n"
    "  --module PATH       load this build of the trace recorder module\n"
    "                      (default: the one built with this program)\n"
    "  --drive-driver PATH load this build of the simulated drive driver (ovdrive.so)\n"
    "                      (default: the one built with this program)\n"
    "  --separator C       column separator: ';' (default), ',', ':', '|', tab or space\n"
    "  --decimal-mark C    decimal mark: '.' (default) or ',' (not with the separator ',');\n"
    "                      --separator ';' --decimal-mark ',' suits spreadsheets that use\n"
    "                      the decimal comma\n"
    "  --quiet-log         leave out the entries of the \"$diag\" logbook\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when the recording was written, 1 when the demo failed, 2 on a usage error.\n";

const char kObjectsUsage[] = "usage: ovtrace objects [--data DIR] [--module PATH] [--drive-driver PATH]\n";

const char kObjectsHelp[] =
    "\n"
    "Boots the demo's simulated controller, runs its recording (the CSV files go to DIR/USER as\n"
    "with 'ovtrace demo', the summary is left out), then lists every object that the module\n"
    "publishes to the object host, as a front end sees it: category, instance name and\n"
    "interface, then each member in declaration order. A variable shows its type and current\n"
    "value (an enumeration value with its item's name, a failed read with its status word); a\n"
    "variable whose values are read through iterators shows its sample count and first sample;\n"
    "a method shows its arguments with direction and type. The enumerations used come last.\n"
    "\n"
    "Options:\n"
    "  --data DIR          the data folder, as for 'ovtrace demo' (default: demo-data); the\n"
    "                      trace object loads its stored settings from DIR/config\n"
    "  --module PATH       load this build of the trace recorder module\n"
    "  --drive-driver PATH load this build of the simulated drive driver (ovdrive.so)\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when the objects were listed, 1 when the run failed, 2 on a usage error.\n";

const char kConfigUsage[] = "usage: ovtrace config show [--data DIR]\n";

const char kConfigHelp[] =
    "\n"
    "Prints the settings that the trace object \"NewTraceConfig\" keeps in the configuration\n"
    "system: the element \"pavoOrvane/TraceCfg\", stored as the file\n"
    "DIR/config/pavoOrvane+TraceCfg.NewTraceConfig.xml. Each entry is one line 'path = value',\n"
    "in the order of the file; texts are quoted, numbers as stored, a group's value (the text of\n"
    "an enumeration such as TrcCyclic_1) as it stands. Without the file, it says that the trace\n"
    "object starts from its defaults.\n"
    "\n"
    "Options:\n"
    "  --data DIR   the data folder, as for 'ovtrace demo' (default: demo-data)\n"
    "  -h, --help   show this help and exit\n"
    "\n"
    "Exit status: 0 when the settings (or their absence) were shown, 1 when the stored file\n"
    "cannot be read (malformed, or not the element), 2 on a usage error.\n";

// Long options get values above any character, also those with a short form, so that getopt's
// optopt tells which form of an option was faulty.
enum : int { OptHelp = 256, OptVersion, OptData, OptModule, OptDriveDriver, OptSeparator, OptDecimalMark, OptQuietLog };

const option kProgramOptionTable[] = {
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

const option kObjectsOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"module", required_argument, nullptr, OptModule},
    {"drive-driver", required_argument, nullptr, OptDriveDriver},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

const option kConfigOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

const option kDemoOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"module", required_argument, nullptr, OptModule},
    {"drive-driver", required_argument, nullptr, OptDriveDriver},
    {"separator", required_argument, nullptr, OptSeparator},
    {"decimal-mark", required_argument, nullptr, OptDecimalMark},
    {"quiet-log", no_argument, nullptr, OptQuietLog},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

struct UsageError {
  std::string what;
};

std::string optionName(const option* table, int val) {
  if (val < 256) return std::string("-") + static_cast<char>(val);
  for (const option* o = table; o->name; ++o)
    if (o->val == val) return std::string("--") + o->name;
  return "?";
}

// What getopt_long found wrong with the argument it just looked at (opterr is off, so that the
// messages have this program's form).
std::string optionFault(int code, char** argv, const option* table) {
  if (code == ':') return "option '" + optionName(table, optopt) + "' needs a value";
  if (optopt >= 256) return "option '" + optionName(table, optopt) + "' takes no value";
  if (optopt != 0) return "unknown option '" + optionName(table, optopt) + "'";
  // An unknown or ambiguous long option; getopt has stepped past it.
  std::string arg = argv[optind - 1];
  arg = arg.substr(0, arg.find('='));
  std::string candidates;
  for (const option* o = table; o->name; ++o)
    if ((std::string("--") + o->name).rfind(arg, 0) == 0)
      candidates += (candidates.empty() ? "--" : ", --") + std::string(o->name);
  if (candidates.find(',') != std::string::npos)
    return "ambiguous option '" + arg + "' (" + candidates + ")";
  return "unknown option '" + arg + "'";
}

// Runs getopt_long over argv[1..argc) from the start; calls handle(val) for each option and
// throws UsageError for a faulty one.
template <class Handle>
int parseOptions(int argc, char** argv, const char* shortOptions, const option* table, Handle handle) {
  optind = 0;  // glibc: start afresh, also for a second command line
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, shortOptions, table, nullptr);
    if (code == -1) return optind;
    if (code == '?' || code == ':') throw UsageError{optionFault(code, argv, table)};
    handle(code);
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The separators the Save-CSV block keeps as given; it would turn any other into ','.
std::optional<char> parseSeparator(const std::string& value) {
  if (lower(value) == "tab") return '\t';
  if (lower(value) == "space") return ' ';
  if (value.size() == 1 && std::strchr("\t ,;:|", value[0])) return value[0];
  return std::nullopt;
}

int usageError(const std::string& what, const char* usage, const char* helpCommand) {
  std::cerr << "ovtrace: " << what << "\n" << usage << "Try '" << helpCommand << "' for more information.\n";
  return kUsageError;
}

int runDemo(int argc, char** argv) {
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  std::optional<std::string> separator;
  std::optional<std::string> decimalMark;
  bool help = false;
  int first = 0;
  try {
    first = parseOptions(argc, argv, ":h", kDemoOptionTable, [&](int code) {
      switch (code) {
        case OptData: options.dataFolder = optarg; break;
        case OptModule: options.modulePath = optarg; break;
        case OptDriveDriver: options.driveDriverPath = optarg; break;
        case OptSeparator: separator = optarg; break;
        case OptDecimalMark: decimalMark = optarg; break;
        case OptQuietLog: options.printLogbook = false; break;
        case 'h':
        case OptHelp: help = true; break;
      }
    });
  } catch (const UsageError& e) {
    return usageError(e.what, kDemoUsage, "ovtrace demo --help");
  }
  // Values are checked after all options are read, so that --help wins over a bad one.
  if (help) {
    std::cout << kDemoUsage << kDemoHelp;
    return 0;
  }
  std::string fault;
  if (first < argc) fault = std::string("unexpected argument '") + argv[first] + "'";
  else if (options.dataFolder.empty()) fault = "option '--data' needs a value";
  else if (options.modulePath.empty()) fault = "option '--module' needs a value";
  else if (options.driveDriverPath.empty()) fault = "option '--drive-driver' needs a value";
  if (fault.empty() && separator) {
    if (const auto c = parseSeparator(*separator)) options.separator = *c;
    else fault = "invalid separator '" + *separator + "' (use ';', ',', ':', '|', tab or space)";
  }
  if (fault.empty() && decimalMark) {
    if (*decimalMark == "." || *decimalMark == ",") options.decimalMark = (*decimalMark)[0];
    else fault = "invalid decimal mark '" + *decimalMark + "' (use '.' or ',')";
  }
  if (fault.empty() && options.separator == ',' && options.decimalMark == ',')
    fault = "the decimal mark ',' needs a separator other than ','";
  if (!fault.empty()) return usageError(fault, kDemoUsage, "ovtrace demo --help");

  const demo::Result result = demo::run(options, std::cout);
  if (result.ok) return 0;
  std::cout.flush();  // what the demo printed so far comes before the error
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

int runObjects(int argc, char** argv) {
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.printLogbook = false;
  bool help = false;
  int first = 0;
  try {
    first = parseOptions(argc, argv, ":h", kObjectsOptionTable, [&](int code) {
      switch (code) {
        case OptData:
          options.dataFolder = optarg;
          break;
        case OptModule:
          options.modulePath = optarg;
          break;
        case OptDriveDriver:
          options.driveDriverPath = optarg;
          break;
        case 'h':
        case OptHelp:
          help = true;
          break;
      }
    });
  } catch (const UsageError& e) {
    return usageError(e.what, kObjectsUsage, "ovtrace objects --help");
  }
  if (help) {
    std::cout << kObjectsUsage << kObjectsHelp;
    return 0;
  }
  std::string fault;
  if (first < argc)
    fault = std::string("unexpected argument '") + argv[first] + "'";
  else if (options.dataFolder.empty())
    fault = "option '--data' needs a value";
  else if (options.modulePath.empty())
    fault = "option '--module' needs a value";
  else if (options.driveDriverPath.empty())
    fault = "option '--drive-driver' needs a value";
  if (!fault.empty()) return usageError(fault, kObjectsUsage, "ovtrace objects --help");

  // The listing alone goes to stdout: the demo's own account of the recording is dropped.
  options.whileLoaded = [](sim::Controller& ctl) { return objects::list(ctl, std::cout); };
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(options, discard);
  if (result.ok) return 0;
  std::cout.flush();
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

int runConfig(int argc, char** argv) {
  std::string dataFolder = demo::Options().dataFolder;
  bool help = false;
  int action = 0;   // the action's index in argv
  int rest = argc;  // the first argument after the action's options
  const auto handle = [&](int code) {
    if (code == 'h' || code == OptHelp) help = true;
    if (code == OptData) dataFolder = optarg;
  };
  try {
    // '+': options end at the action; those after it are read in a second pass.
    action = parseOptions(argc, argv, "+:h", kConfigOptionTable, handle);
    if (!help && action < argc && std::string(argv[action]) == "show")
      rest = action + parseOptions(argc - action, argv + action, ":h", kConfigOptionTable, handle);
  } catch (const UsageError& e) {
    return usageError(e.what, kConfigUsage, "ovtrace config --help");
  }
  if (help) {
    std::cout << kConfigUsage << kConfigHelp;
    return 0;
  }
  std::string fault;
  if (action >= argc)
    fault = "missing action (show)";
  else if (std::string(argv[action]) != "show")
    fault = std::string("unknown action '") + argv[action] + "'";
  else if (rest < argc)
    fault = std::string("unexpected argument '") + argv[rest] + "'";
  else if (dataFolder.empty())
    fault = "option '--data' needs a value";
  if (!fault.empty()) return usageError(fault, kConfigUsage, "ovtrace config --help");

  const std::string failure = settings::show(dataFolder, std::cout);
  if (failure.empty()) return 0;
  std::cout.flush();
  std::cerr << "ovtrace: " << failure << "\n";
  return kFailure;
}

int runProgram(int argc, char** argv) {
  bool help = false;
  bool version = false;
  int first = 0;
  try {
    // '+': options end at the command; the command reads its own.
    first = parseOptions(argc, argv, "+:hV", kProgramOptionTable, [&](int code) {
      if (code == 'h' || code == OptHelp) help = true;
      if (code == 'V' || code == OptVersion) version = true;
    });
  } catch (const UsageError& e) {
    return usageError(e.what, kProgramUsage, "ovtrace --help");
  }
  if (help) {
    std::cout << kProgramUsage << kProgramOptions;
    return 0;
  }
  if (version) {
    std::cout << "ovtrace " << OVTRACE_VERSION << "\n";
    return 0;
  }
  if (first >= argc) return usageError("missing command", kProgramUsage, "ovtrace --help");
  const std::string command = argv[first];
  if (command == "demo") return runDemo(argc - first, argv + first);
  if (command == "objects") return runObjects(argc - first, argv + first);
  if (command == "config") return runConfig(argc - first, argv + first);
  if (command == "help") {
    if (first + 1 >= argc) {
      std::cout << kProgramUsage << kProgramOptions;
      return 0;
    }
    const std::string topic = argv[first + 1];
    if (first + 2 < argc) return usageError("help takes one command name", kProgramUsage, "ovtrace --help");
    if (topic == "demo")
      std::cout << kDemoUsage << kDemoHelp;
    else if (topic == "objects")
      std::cout << kObjectsUsage << kObjectsHelp;
    else if (topic == "config")
      std::cout << kConfigUsage << kConfigHelp;
    else
      return usageError("unknown command '" + topic + "'", kProgramUsage, "ovtrace --help");
    return 0;
  }
  return usageError("unknown command '" + command + "'", kProgramUsage, "ovtrace --help");
}

}  // namespace

int main(int argc, char** argv) {
  int code = kFailure;
  try {
    code = runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "ovtrace: " << e.what() << "\n";
    return kFailure;
  }
  // A full disk or a closed pipe on stdout is a failure too, not a silent loss of the output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "ovtrace: cannot write to standard output: " << std::strerror(errno) << "\n";
    return kFailure;
  }
  return code;
}
