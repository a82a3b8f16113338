// ovtrace: command-line program of the trace recorder.
//
// Exit status: 0 on success, 1 when the command failed at run time, 2 on a usage error. Help and
// version go to stdout, errors to stderr.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "demo.h"
#include "http_api.h"
#include "objects.h"
#include "serve.h"
#include "settings.h"
#include "sim/Config.h"
#include "sim/Controller.h"

namespace {

// Turns a command line into one run of a command and an exit status. runProgram reads the options
// in front of the command word, then hands the rest of argv, with that word in the place of
// argv[0], to runDemo, runObjects, runConfig or runServe. These read their own options through
// parseOptions, answer a help request first, check the values and only then start work through
// demo::run, serve::run or settings::show. Faults in the command line end in usageError, run-time
// failures as a text on stderr with status 1. The parsing passes share getopt's globals optind,
// optopt and optarg, so they must run one after the other.
constexpr int kFailure = 1;
// runSteps compares a step outcome's code with this value, so the number has to agree with what
// objects::runStep reports for a usage error.
constexpr int kUsageError = 2;

const char kProgramUsage[] =
    "usage: ovtrace [--help] [--version] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  demo         boot a simulated controller with a small tank plant and a conveyor drive,\n"
    "               record both with the trace recorder's function blocks and write the\n"
    "               recording as CSV files\n"
    "  objects      run the demo's recording, then list the objects the module publishes to\n"
    "               the object host with their members, types and current values; or read,\n"
    "               write and call them: objects get|set|call ... [-- STEP]...\n"
    "  serve        run the demo's controller in real time and serve a web page that records\n"
    "               it through the object host, with an HTTP/JSON interface to the objects\n"
    "  convert      turn a recording's CSV files or export archive into HDF5 or one merged CSV\n"
    "  config show  print the trace object's stored settings\n"
    "  config load  load an element file into the controller's configuration system\n"
    "  help         show this help, or a command's help (ovtrace help demo)\n";

const char kProgramOptions[] =
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  print the version of the program and of its trace recorder module, and exit\n"
    "\n"
    "Run 'ovtrace COMMAND --help' for the options of a command.\n";

const char kDemoUsage[] =
    "usage: ovtrace demo [--data DIR] [--module PATH] [--drive-driver PATH] [--separator C]\n"
    "                    [--decimal-mark C] [--quiet-log] [--continuous SECONDS]\n";

const char kDemoHelp[] =
    "\n"
    "Boots a simulated controller with a small tank plant and a conveyor axis on the simulated\n"
    "drive bus, records nine variables of the plant and three parameters of the axis in one\n"
    "configuration with the trace recorder's function blocks, reads the records back and writes\n"
    "them as CSV files to the file device \"USER\", one data file for the variables and one for\n"
    "the axis.\n"
    "\n"
    "Then it records once more as a diagnostics front end does, through the object host alone:\n"
    "it sets up the trace object \"NewTraceConfig\", activates it, reads values back through\n"
    "\"NewTraceRecord\" and exports the recording with SaveData to \"USER\"\n"
    "(RecordedData.tar.gz with the CSV files, RecordedData_qz.csv), then prints the archive's\n"
    "entries and the trace object's event list. The front end's file device is named by the\n"
    "element \"pavoOrvane/Settings\" that the demo keeps in DIR/config.\n"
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
    "  --continuous SECONDS\n"
    "                      record continuously for SECONDS of controller time instead (the\n"
    "                      clock is stepped: an hour takes seconds): the plant fills and drains\n"
    "                      in turn, every fill is a trigger recording of its own (tank_T001.csv\n"
    "                      ...), the stream goes to tank_001.csv ... rotated every 10 minutes\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when the recording was written, 1 when the demo failed, 2 on a usage error.\n";

const char kObjectsUsage[] =
    "usage: ovtrace objects [--data DIR] [--module PATH] [--drive-driver PATH]\n"
    "       ovtrace objects [OPTIONS] STEP [-- STEP]...\n"
    "       ovtrace objects [OPTIONS] --script FILE\n";

const char kObjectsHelp[] =
    "\n"
    "Without steps: boots the demo's simulated controller, runs its recording (the CSV files go\n"
    "to DIR/USER, the summary is left out), then lists every object that\n"
    "the module publishes to the object host, as a front end sees it: category, instance name\n"
    "and interface, then each member in declaration order. A variable shows its type and current\n"
    "value (an enumeration value with its item's name, a failed read with its status word); a\n"
    "variable whose values are read through iterators shows its sample count and first sample;\n"
    "a method shows its arguments with direction and type. The enumerations used come last.\n"
    "\n"
    "With steps: boots the same controller but without the demo's recording, so that the trace\n"
    "object is the only one recording: the plant runs from boot and its fill is commanded 1 s\n"
    "later (Tank:level then rises from 0.2 m past 1.0 m about 0.9 s after that), the conveyor\n"
    "shuttles all the time. The steps run one after the other on that one live controller; the\n"
    "first that fails ends the run with its exit status. NAME is an object's instance name\n"
    "(NewTraceConfig, NewTraceRecord). Steps:\n"
    "  get NAME PROPERTY          print the property as the listing shows it\n"
    "  set NAME PROPERTY VALUE    convert VALUE by the property's declared type (REAL, INT,\n"
    "                             DINT, STRING, ..., an enumeration by item name or number)\n"
    "                             and write it\n"
    "  call NAME METHOD [ARG...]  convert each ARG by its argument's declared type and invoke;\n"
    "                             prints the status word and the method's outputs\n"
    "  run SECONDS                let the controller run that long (up to 3600 s)\n"
    "  list                       list every object as above\n"
    "  load FILE                  load an element file into the configuration system\n"
    "On the command line the steps are separated by '--'; in a script (--script FILE) each line\n"
    "is a step, words are separated by blanks, \"...\" quotes a word with blanks (\\\" and \\\\\n"
    "inside), and blank lines and lines starting with '#' are skipped.\n"
    "\n"
    "The settings the trace object keeps live in DIR/config: 'set' changes them for this run,\n"
    "'call NewTraceConfig SaveTraceConfig' stores them for the next one. SaveData exports to\n"
    "the device \"USER\" (DIR/USER). Without --data, DIR is a temporary folder of this run,\n"
    "removed at its end: the trace object starts from its defaults and nothing is kept (a note\n"
    "on stderr names what a step saved there).\n"
    "\n"
    "Options (before the steps):\n"
    "  --data DIR          the data folder, as for 'ovtrace demo' (default: a temporary folder,\n"
    "                      removed at the end); the trace object loads its stored settings\n"
    "                      from DIR/config\n"
    "  --module PATH       load this build of the trace recorder module\n"
    "  --drive-driver PATH load this build of the simulated drive driver (ovdrive.so)\n"
    "  --script FILE       read the steps from FILE, one per line\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when every step succeeded (a status word of 0 or above, or 0x9000FFFF: the\n"
    "request is pending, as SaveData answers while its export runs), 1 when the run failed or a\n"
    "step got a negative status word, 2 on a usage error (also an unknown object, property or\n"
    "method, or a value that does not fit its type).\n";

const char kConfigUsage[] =
    "usage: ovtrace config show [--data DIR]\n"
    "       ovtrace config load FILE [--data DIR] [--module PATH] [--drive-driver PATH]\n";

const char kConfigHelp[] =
    "\n"
    "show: prints the settings that the trace object \"NewTraceConfig\" keeps in the\n"
    "configuration system: the element \"pavoOrvane/TraceCfg\", stored as the file\n"
    "DIR/config/pavoOrvane+TraceCfg.NewTraceConfig.xml. Each entry is one line 'path = value',\n"
    "in the order of the file; texts are quoted, numbers as stored, a group's value (the text of\n"
    "an enumeration such as TrcCyclic_1) as it stands. Without the file, it says that the trace\n"
    "object starts from its defaults.\n"
    "\n"
    "load: boots the demo's controller (without its recording), loads the element in FILE into\n"
    "the configuration system, as a controller takes a new configuration from outside, and\n"
    "keeps it in DIR/config. Loading \"pavoOrvane/TraceCfg\" \"NewTraceConfig\" resets the trace\n"
    "object to it; its settings are printed afterwards as the object shows them, and what it\n"
    "refused (a data point it does not know, a value it cannot read) is listed on stderr.\n"
    "Without --data the controller's data folder is a temporary one: the load is shown,\n"
    "nothing is kept.\n"
    "\n"
    "Options:\n"
    "  --data DIR          the data folder, as for 'ovtrace demo' (show: default demo-data;\n"
    "                      load: default a temporary folder, removed at the end)\n"
    "  --module PATH       (load) load this build of the trace recorder module\n"
    "  --drive-driver PATH (load) load this build of the simulated drive driver\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when the settings (or their absence) were shown or the file was loaded, 1\n"
    "when the stored file or FILE cannot be read (malformed, or not an element) or the trace\n"
    "object refused part of FILE, 2 on a usage error.\n";

const char kServeUsage[] =
    "usage: ovtrace serve [--port N] [--host NAME[:PORT]]... [--data DIR] [--web DIR] [--module PATH]\n"
    "                     [--drive-driver PATH] [--extra-points N]\n";

const char kServeHelp[] =
    "\n"
    "Boots the demo's simulated controller on the real-time clock (the tank plant, whose fill is\n"
    "commanded 1 s after boot, and the conveyor axis), without its recording, and serves on\n"
    "127.0.0.1 only: the front end's web page and an HTTP/JSON interface to the objects of the\n"
    "object host (GET /api/objects, /api/objects/NAME, .../properties/P, PUT .../properties/P,\n"
    "POST .../methods/M, GET .../series/DATAPOINT, /api/events, /api/files, /api/symbols),\n"
    "charts' series as typed arrays or min/max columns (GET .../series/DATAPOINT/bin), the\n"
    "recordings on the device read back and converted (GET /api/recordings, /api/recordings/\n"
    "NAME.h5 and NAME.merged.csv), the plant's commands (GET /api/operator, PUT\n"
    "/api/operator/NAME) and the live stream (GET /api/live); tools/ovtrace/http_api.h and the\n"
    "README give each one.\n"
    "It prints the page's address with this start's access token; requests that change\n"
    "something need the token in the header X-Ovtrace-Token. It answers only requests whose\n"
    "Host header names it: 127.0.0.1:PORT, localhost:PORT and the names given with --host\n"
    "(anything else gets 421, so that a foreign site's name resolved to this machine reaches\n"
    "nothing). It runs until SIGINT (Ctrl-C) or SIGTERM, then shuts the controller down.\n"
    "\n"
    "Options:\n"
    "  --port N            the TCP port, 1 to 65535, or 0 for any free one (default: 8080)\n"
    "  --host NAME[:PORT]  answer also for the Host NAME:PORT, or NAME on the server's port\n"
    "                      (for a tunnel or a proxy in front of it); may be repeated\n"
    "  --data DIR          the data folder: the device \"USER\" is DIR/USER, where SaveData\n"
    "                      exports, the stored settings are in DIR/config (default: serve-data)\n"
    "  --web DIR           the page's files (default: the page built with this program)\n"
    "  --module PATH       load this build of the trace recorder module\n"
    "  --drive-driver PATH load this build of the simulated drive driver (ovdrive.so)\n"
    "  --extra-points N    N more REAL variables Load:p01 to Load:pNN (0 to 32, default 0), each\n"
    "                      changing every 1 ms cycle, so that a recording of 32 data points can be\n"
    "                      measured (the plant has fewer)\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 after a stop by signal, 1 when the server cannot start (a data folder,\n"
    "module or port that cannot be used), 2 on a usage error.\n";

// Long options get values above any character, also those with a short form, so that getopt's
// optopt tells which form of an option was faulty.
enum : int {
  OptHelp = 256,
  OptVersion,
  OptData,
  OptModule,
  OptDriveDriver,
  OptSeparator,
  OptDecimalMark,
  OptQuietLog,
  OptScript,
  OptPort,
  OptWeb,
  OptHost,
  OptExtraPoints,
  OptContinuous
};

// With a null flag pointer getopt_long returns the entry's last field. The all-null entry ends the
// table for getopt and also for the loops in optionName and optionFault, so every table needs it.
const option kProgramOptionTable[] = {
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

const option kObjectsOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"module", required_argument, nullptr, OptModule},
    {"drive-driver", required_argument, nullptr, OptDriveDriver},
    {"script", required_argument, nullptr, OptScript},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

// Serves the pass in front of the action and, for show, the pass behind it as well. So --module
// and --drive-driver are accepted only after the word load.
const option kConfigOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

// config load boots a controller, so it takes the module and the drive driver too.
const option kConfigLoadOptionTable[] = {
    {"data", required_argument, nullptr, OptData},
    {"module", required_argument, nullptr, OptModule},
    {"drive-driver", required_argument, nullptr, OptDriveDriver},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

const option kServeOptionTable[] = {
    {"port", required_argument, nullptr, OptPort},
    {"data", required_argument, nullptr, OptData},
    {"web", required_argument, nullptr, OptWeb},
    {"host", required_argument, nullptr, OptHost},
    {"module", required_argument, nullptr, OptModule},
    {"drive-driver", required_argument, nullptr, OptDriveDriver},
    {"extra-points", required_argument, nullptr, OptExtraPoints},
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
    {"continuous", required_argument, nullptr, OptContinuous},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

// Thrown by parseOptions and caught by the command function that called it, which knows the usage
// text to print with it. It does not derive from std::exception, so the handler in main would not
// catch one that got away.
struct UsageError {
  std::string what;
};

namespace fs = std::filesystem;

// The data folder of one run of a command that boots a controller without --data: what the
// controller writes (the recording's CSV files, its configuration elements, exports) goes there
// and is removed at the end, so that a command the user runs to look at something leaves
// nothing behind, least of all in the demo's folder.
class PrivateDataFolder {
 public:
  PrivateDataFolder() = default;
  PrivateDataFolder(const PrivateDataFolder&) = delete;
  PrivateDataFolder& operator=(const PrivateDataFolder&) = delete;
  ~PrivateDataFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

  // "" when made, else why not.
  std::string make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
      const char* tmpdir = std::getenv("TMPDIR");
      return "cannot make a temporary data folder" +
             (tmpdir ? std::string(" in TMPDIR '") + tmpdir + "'" : std::string()) + ": " + ec.message();
    }
    std::string pattern = (base / "ovtrace-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return "cannot make a temporary data folder in '" + base.string() + "': " + std::strerror(errno);
    path_ = pattern;
    return {};
  }
  const std::string& path() const { return path_; }
  // Makes the folder and names it in dataFolder; false, with the reason on stderr, when it
  // cannot be made.
  bool use(std::string& dataFolder) {
    const std::string error = make();
    if (!error.empty()) {
      std::cerr << "ovtrace: " << error << "\n";
      return false;
    }
    dataFolder = path_;
    return true;
  }

  // The files that steps saved there (exports on "USER", stored configuration elements besides
  // the front end's settings, which every boot writes), by name.
  std::vector<std::string> saved() const {
    std::vector<std::string> names;
    if (path_.empty()) return names;
    const std::string frontEndSettings = sim::ConfigStore::fileName("pavoOrvane", "Settings");
    std::error_code ec;
    for (const char* sub : {"USER", "config"}) {
      for (fs::directory_iterator it(fs::path(path_) / sub, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != frontEndSettings) names.push_back(name);
      }
    }
    return names;
  }

  // Says on stderr what is lost with the folder, if anything.
  void warnOfSaved() const {
    const std::vector<std::string> names = saved();
    if (names.empty()) return;
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    std::cout.flush();
    std::cerr << "ovtrace: note: without --data this run's data folder was temporary; removed with it: " << list
              << " (give --data DIR to keep them)\n";
  }

 private:
  std::string path_;
};

// Spells an option value as the user would type it: 'h' gives "-h", and OptData is looked up in
// the table and gives "--data". A long value that the table lacks gives "?".
std::string optionName(const option* table, int val) {
  if (val < 256) return std::string("-") + static_cast<char>(val);
  for (const option* o = table; o->name; ++o)
    if (o->val == val) return std::string("--") + o->name;
  return "?";
}

// What getopt_long found wrong with the argument it just looked at (opterr is off, so that the
// messages have this program's form).
std::string optionFault(int code, char** argv, const option* table) {
  // getopt answers ':' for a missing value, instead of '?', only because the short option strings
  // have a ':' in front (after the '+', if there is one). optopt then holds the option's value
  // from the table.
  if (code == ':') return "option '" + optionName(table, optopt) + "' needs a value";
  // A '?' with a long option's value in optopt means that the option is known but was given a
  // value it does not take, as in --help=x.
  if (optopt >= 256) return "option '" + optionName(table, optopt) + "' takes no value";
  // What remains with optopt set is an unknown short option, whose character optopt holds: -x is
  // reported as '-x'. For a long option that was not resolved, optopt is 0.
  if (optopt != 0) return "unknown option '" + optionName(table, optopt) + "'";
  // An unknown or ambiguous long option; getopt has stepped past it.
  std::string arg = argv[optind - 1];
  // Drops a value given with '=', so that --foo=1 is reported as '--foo'. Without a '=' find
  // returns npos and the whole argument stays.
  arg = arg.substr(0, arg.find('='));
  // Collects the long names that begin with what was typed, since getopt accepts an abbreviation
  // only if it is unique. With the demo's table, --d gives "--data, --drive-driver,
  // --decimal-mark".
  std::string candidates;
  for (const option* o = table; o->name; ++o)
    if ((std::string("--") + o->name).rfind(arg, 0) == 0)
      candidates += (candidates.empty() ? "--" : ", --") + std::string(o->name);
  // The list holds a comma only when there are at least two candidates; this relies on no option
  // name containing one.
  if (candidates.find(',') != std::string::npos) return "ambiguous option '" + arg + "' (" + candidates + ")";
  // Reached for a name that begins none of the table's options.
  return "unknown option '" + arg + "'";
}

// Runs getopt_long over argv[1..argc) from the start; calls handle(val) for each option and
// throws UsageError for a faulty one.
template <class Handle>
int parseOptions(int argc, char** argv, const char* shortOptions, const option* table, Handle handle) {
  // Zero, unlike 1, also makes glibc read the '+' and ':' prefixes again and forget its place in a
  // group of short options. Scanning then begins at argv[1]; argv[0] is skipped, so callers leave
  // the command word there.
  optind = 0;  // glibc: start afresh, also for a second command line
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, shortOptions, table, nullptr);
    // optind is now the index of the first operand. By default getopt has moved the operands
    // behind the options, so "demo x --data d" still reads --data; with a leading '+' it stops at
    // the first operand and leaves the order alone.
    if (code == -1) return optind;
    if (code == '?' || code == ':') throw UsageError{optionFault(code, argv, table)};
    // The handlers take the option's value from the global optarg, which the next call of
    // getopt_long overwrites, so they must store it at once.
    handle(code);
  }
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The separators the Save-CSV block keeps as given; it would turn any other into ','.
std::optional<char> parseSeparator(const std::string& value) {
  // The names are matched in any case, so "TAB" works too. The characters themselves are accepted
  // by the last test.
  if (lower(value) == "tab") return '\t';
  if (lower(value) == "space") return ' ';
  // The length test must come first: strchr also finds the terminating null of its string, so an
  // empty value, whose value[0] is '\0', would otherwise be accepted as a separator.
  if (value.size() == 1 && std::strchr("\t ,;:|", value[0])) return value[0];
  return std::nullopt;
}

// Prints the fault, the short usage and a pointer to the full help, all to stderr. It returns the
// exit status so that callers can end with "return usageError(...)".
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
  std::optional<std::string> continuous;
  bool help = false;
  int first = 0;
  try {
    first = parseOptions(argc, argv, ":h", kDemoOptionTable, [&](int code) {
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
        case OptSeparator:
          separator = optarg;
          break;
        case OptDecimalMark:
          decimalMark = optarg;
          break;
        case OptQuietLog:
          options.printLogbook = false;
          break;
        case OptContinuous:
          continuous = optarg;
          break;
        case 'h':
        case OptHelp:
          help = true;
          break;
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
  if (first < argc)
    fault = std::string("unexpected argument '") + argv[first] + "'";
  else if (options.dataFolder.empty())
    fault = "option '--data' needs a value";
  else if (options.modulePath.empty())
    fault = "option '--module' needs a value";
  else if (options.driveDriverPath.empty())
    fault = "option '--drive-driver' needs a value";
  if (fault.empty() && separator) {
    if (const auto c = parseSeparator(*separator))
      options.separator = *c;
    else
      fault = "invalid separator '" + *separator + "' (use ';', ',', ':', '|', tab or space)";
  }
  if (fault.empty() && decimalMark) {
    if (*decimalMark == "." || *decimalMark == ",")
      options.decimalMark = (*decimalMark)[0];
    else
      fault = "invalid decimal mark '" + *decimalMark + "' (use '.' or ',')";
  }
  if (fault.empty() && options.separator == ',' && options.decimalMark == ',')
    fault = "the decimal mark ',' needs a separator other than ','";
  if (fault.empty() && continuous) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(continuous->c_str(), &end);
    if (continuous->empty() || *end != 0 || errno != 0 || !(seconds >= 1 && seconds <= 1e6))
      fault = "invalid duration '" + *continuous + "' for --continuous (controller seconds, 1 to 1000000)";
    else
      options.continuousSeconds = seconds;
  }
  if (!fault.empty()) return usageError(fault, kDemoUsage, "ovtrace demo --help");

  const demo::Result result = demo::run(options, std::cout);
  if (result.ok) return 0;
  std::cout.flush();  // what the demo printed so far comes before the error
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

// A step of a session with where it came from, for its messages.
struct Step {
  // The step's verb comes first, then its operands, as in get NewTraceConfig ErrorReaction. The
  // list is empty for a step without words, such as the one after a trailing "--".
  std::vector<std::string> words;
  std::string origin;  // "" (the only step), "step 2" or "FILE:3"
};

// The words of a script line: separated by blanks, "..." quotes a word (with \" and \\ inside),
// a line starting with '#' is a comment. False with the reason when a quote is not closed.
bool splitLine(const std::string& line, std::vector<std::string>& words, std::string& error) {
  // The caller passes an empty words vector: the test for a comment below takes "no word yet" to
  // mean the start of the line.
  size_t at = 0;
  for (;;) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    // A '#' counts as a comment only before the first word, so in "get A #1" the word "#1" is
    // kept. A blank line or a comment succeeds and leaves words empty.
    if (at >= line.size() || (words.empty() && line[at] == '#')) return true;
    std::string word;
    bool quoted = false;
    // Blanks end a word only outside quotes, and quotes may open in the middle of one: a"b c"d is
    // the single word "ab cd".
    while (at < line.size() && (quoted || !std::isspace(static_cast<unsigned char>(line[at])))) {
      const char c = line[at++];
      if (c == '"') {
        // The quote itself is not added to the word. A pair with nothing between them still yields
        // an empty word, which is how a script writes an empty value.
        quoted = !quoted;
      } else if (quoted && c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) {
        // A backslash is dropped only inside quotes and only before a quote or another backslash.
        // Everywhere else it is an ordinary character, so C:\dir stays as written.
        word += line[at++];
      } else {
        word += c;
      }
    }
    if (quoted) {
      // The words read before the open quote are still in the vector; on false the caller must not
      // use them.
      error = "a quote is not closed";
      return false;
    }
    // Pushed even when empty, because reaching this point means that the line held at least a pair
    // of quotes.
    words.push_back(word);
  }
}

// For messages only: words that contain blanks are not quoted again, so the result cannot be split
// back into the same words.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Puts the step in front of its message: origin "step 2" with the words run and 5 gives "step 2
// (run 5): ...". A step without an origin gets the bare message, and one without words gets no
// brackets.
std::string prefixed(const Step& step, const std::string& what) {
  if (step.origin.empty()) return what;
  return step.origin + (step.words.empty() ? "" : " (" + joined(step.words) + ")") + ": " + what;
}

// Runs the steps on the demo's controller booted without its recording. Returns the exit status.
int runSteps(demo::Options options, const std::vector<Step>& steps) {
  // options is a copy, so switching off the demo's own recording here does not touch the caller's
  // settings.
  options.record = false;
  options.frontEnd = false;
  // code and usage are captured by reference and usage is read after demo::run has returned, so
  // they have to be declared outside the callback.
  int code = 0;
  std::string usage;  // a usage error found on the live controller
  options.whileLoaded = [&](sim::Controller& ctl) -> std::string {
    for (const Step& step : steps) {
      // Each step acts on the same controller and sees what the steps before it changed. The
      // output goes to std::cout, not to the stream handed to demo::run.
      const objects::StepOutcome outcome = objects::runStep(ctl, step.words, std::cout);
      if (outcome.code == 0) continue;
      // The first step that does not succeed leaves the loop, so the steps after it are not run.
      code = outcome.code;
      if (code == kUsageError) usage = prefixed(step, outcome.error);
      // A usage error returns an empty text, so that the demo is not told of a failure; its
      // message waits in usage and is printed below with the usage text. Any other failure returns
      // its message.
      return code == kUsageError ? std::string() : prefixed(step, outcome.error);
    }
    return {};
  };
  // A stream without a buffer is in the bad state from the start, so whatever the demo writes to
  // it is dropped.
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(options, discard);
  std::cout.flush();
  // Must come before the test of result.ok: after a usage error the callback returned an empty
  // text, so the result alone would not show it.
  if (!usage.empty()) return usageError(usage, kObjectsUsage, "ovtrace objects --help");
  if (result.ok) return 0;
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

int runObjects(int argc, char** argv) {
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.printLogbook = false;
  options.frontEnd = false;
  std::optional<std::string> script;
  bool help = false;
  bool dataGiven = false;
  int first = 0;
  try {
    // '+': options end at the first step, so that a value such as -0.5 stays a value.
    first = parseOptions(argc, argv, "+:h", kObjectsOptionTable, [&](int code) {
      switch (code) {
        case OptData:
          options.dataFolder = optarg;
          dataGiven = true;
          break;
        case OptModule:
          options.modulePath = optarg;
          break;
        case OptDriveDriver:
          options.driveDriverPath = optarg;
          break;
        case OptScript:
          script = optarg;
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
  if (options.dataFolder.empty())
    fault = "option '--data' needs a value";
  else if (options.modulePath.empty())
    fault = "option '--module' needs a value";
  else if (options.driveDriverPath.empty())
    fault = "option '--drive-driver' needs a value";
  else if (script && script->empty())
    fault = "option '--script' needs a value";
  else if (script && first < argc)
    fault = std::string("unexpected argument '") + argv[first] + "' (the steps come from the script)";
  if (!fault.empty()) return usageError(fault, kObjectsUsage, "ovtrace objects --help");

  std::vector<Step> steps;
  if (script) {
    std::ifstream in(*script);
    if (!in) {
      std::cerr << "ovtrace: cannot read script '" << *script << "': " << std::strerror(errno) << "\n";
      return kFailure;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      Step step{{}, *script + ":" + std::to_string(number)};
      std::string error;
      if (!splitLine(line, step.words, error))
        return usageError(step.origin + ": " + error, kObjectsUsage, "ovtrace objects --help");
      if (!step.words.empty()) steps.push_back(step);
    }
    if (in.bad()) {
      std::cerr << "ovtrace: cannot read script '" << *script << "': " << std::strerror(errno) << "\n";
      return kFailure;
    }
    if (steps.empty())
      return usageError("script '" + *script + "' holds no step", kObjectsUsage, "ovtrace objects --help");
  } else {
    steps.emplace_back();
    for (int k = first; k < argc; ++k) {
      if (std::string(argv[k]) == "--")
        steps.emplace_back();
      else
        steps.back().words.push_back(argv[k]);
    }
    if (steps.size() == 1 && steps[0].words.empty()) steps.clear();
    for (size_t k = 0; steps.size() > 1 && k < steps.size(); ++k) steps[k].origin = "step " + std::to_string(k + 1);
  }
  // Every step's form is checked before the controller boots.
  if (!script && !steps.empty() && !steps[0].words.empty() &&
      objects::checkStep(steps[0].words).rfind("unknown step", 0) == 0)
    return usageError(
        "unexpected argument '" + steps[0].words[0] + "' (a step begins with get, set, call, run, list or load)",
        kObjectsUsage, "ovtrace objects --help");
  for (const Step& step : steps) {
    const std::string error = objects::checkStep(step.words);
    if (!error.empty()) return usageError(prefixed(step, error), kObjectsUsage, "ovtrace objects --help");
  }
  PrivateDataFolder privateData;
  if (!dataGiven && !privateData.use(options.dataFolder)) return kFailure;
  if (!steps.empty()) {
    const int code = runSteps(options, steps);
    privateData.warnOfSaved();
    return code;
  }

  // The listing alone goes to stdout: the demo's own account of the recording is dropped.
  options.whileLoaded = [](sim::Controller& ctl) { return objects::list(ctl, std::cout); };
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(options, discard);
  if (result.ok) return 0;
  std::cout.flush();
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

int runServe(int argc, char** argv) {
  serve::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.webDir = OVTRACE_WEB_DIR;
  std::optional<std::string> port;
  std::optional<std::string> extra;
  bool help = false;
  int first = 0;
  try {
    first = parseOptions(argc, argv, ":h", kServeOptionTable, [&](int code) {
      if (code == OptPort) port = optarg;
      if (code == OptData) options.dataFolder = optarg;
      if (code == OptWeb) options.webDir = optarg;
      if (code == OptHost) options.hosts.push_back(optarg);
      if (code == OptExtraPoints) extra = optarg;
      if (code == OptModule) options.modulePath = optarg;
      if (code == OptDriveDriver) options.driveDriverPath = optarg;
      if (code == 'h' || code == OptHelp) help = true;
    });
  } catch (const UsageError& e) {
    return usageError(e.what, kServeUsage, "ovtrace serve --help");
  }
  if (help) {
    std::cout << kServeUsage << kServeHelp;
    return 0;
  }
  std::string fault;
  if (first < argc) {
    fault = std::string("unexpected argument '") + argv[first] + "'";
  } else if (port) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(port->c_str(), &end, 10);
    if (port->empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535)
      fault = "invalid port '" + *port + "' (use 0 to 65535)";
    else
      options.port = static_cast<int>(n);
  }
  if (fault.empty() && extra) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(extra->c_str(), &end, 10);
    if (extra->empty() || *end != '\0' || errno != 0 || n < 0 || n > serve::kMaxExtraPoints)
      fault =
          "invalid count of extra points '" + *extra + "' (use 0 to " + std::to_string(serve::kMaxExtraPoints) + ")";
    else
      options.extraPoints = static_cast<int>(n);
  }
  for (const std::string& host : options.hosts) {
    std::string name;
    int hostPort = 0;
    if (fault.empty() && !httpapi::splitHost(host, name, hostPort))
      fault = "invalid host name '" + host + "' (use NAME or NAME:PORT, PORT 1 to 65535)";
  }
  if (fault.empty() && options.dataFolder.empty()) fault = "option '--data' needs a value";
  if (fault.empty() && options.webDir.empty()) fault = "option '--web' needs a value";
  if (!fault.empty()) return usageError(fault, kServeUsage, "ovtrace serve --help");
  std::error_code ec;
  if (!std::filesystem::is_directory(options.webDir, ec)) {
    std::cerr << "ovtrace: cannot serve the page from '" << options.webDir
              << "': " << (ec ? ec.message() : std::string("not a folder")) << "\n";
    return kFailure;
  }

  // The signals are taken by sigwait alone: blocked here, before any thread starts, so that
  // every thread of the controller and of the server inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const std::string failure = serve::run(
      options,
      [](const serve::Started& started) {
        std::cout << "ovtrace serve: the front end is at " << started.url << "\n"
                  << "(requests that change something need the header X-Ovtrace-Token: " << started.token
                  << "; Ctrl-C stops)" << std::endl;
      },
      [&stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cout << "ovtrace serve: stopping (" << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
      });
  if (failure.empty()) return 0;
  std::cout.flush();
  std::cerr << "ovtrace: " << failure << "\n";
  return kFailure;
}

// The name and instance in the root of an element file; empty when they cannot be found.
std::pair<std::string, std::string> elementOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  // If the file cannot be opened nothing is copied; the text stays empty and the search below
  // returns two empty strings.
  text << in.rdbuf();
  std::smatch root;
  const std::string xml = text.str();
  // Takes the first element tag up to its closing '>'. The \b keeps a longer word such as
  // "<elements" from matching.
  if (!std::regex_search(xml, root, std::regex("<element\\b[^>]*>"))) return {};
  // The two matches below hold iterators into this string, so it has to be a named variable that
  // lives as long as they do.
  const std::string tag = root.str();
  std::smatch name, instance;
  // The blank required before the attribute's name keeps a longer name that merely ends in "name"
  // from matching. The value is returned as it stands in the file, with no entities decoded.
  std::regex_search(tag, name, std::regex("\\sname=\"([^\"]*)\""));
  std::regex_search(tag, instance, std::regex("\\sinstance=\"([^\"]*)\""));
  // A search without a match leaves size() at 0, and the attribute is then returned as an empty
  // string.
  return {name.size() > 1 ? name.str(1) : "", instance.size() > 1 ? instance.str(1) : ""};
}

int loadConfig(demo::Options options, const std::string& file) {
  if (::access(file.c_str(), R_OK) != 0) {
    std::cerr << "ovtrace: cannot load '" << file << "': " << std::strerror(errno) << "\n";
    return kFailure;
  }
  options.record = false;
  options.frontEnd = false;
  options.printLogbook = false;
  options.whileLoaded = [&](sim::Controller& ctl) -> std::string {
    const size_t mark = settings::logMark(ctl);
    const objects::StepOutcome loaded = objects::runStep(ctl, {"load", file}, std::cout);
    if (loaded.code != 0) return loaded.error;
    const auto [name, instance] = elementOf(file);
    std::cout << "element \"" << name << "\" instance \"" << instance << "\", kept in "
              << ctl.config().elementFile(name, instance).string() << "\n";
    if (name != "pavoOrvane/TraceCfg" || instance != "NewTraceConfig") return {};
    std::cout << "\nThe trace object \"NewTraceConfig\" after the load:\n";
    std::vector<std::vector<std::string>> gets;
    for (const std::string& property : settings::properties()) gets.push_back({"get", "NewTraceConfig", property});
    for (const auto& get : gets) {
      std::ostringstream line;
      const objects::StepOutcome outcome = objects::runStep(ctl, get, line);
      if (outcome.code != 0) return outcome.error;
      // Data points that are not set are left out.
      if (get[2].rfind("DataPoint", 0) == 0 && line.str().find("= \"\"\n") != std::string::npos) continue;
      std::cout << "  " << line.str();
    }
    // What the trace object refused of the element (data points, triggers, values) it logged.
    const std::vector<std::string> refused = settings::failuresLogged(ctl, mark);
    if (refused.empty()) return {};
    std::string failure = "the trace object did not take all of the loaded settings:";
    for (const std::string& line : refused) failure += "\n  " + line;
    return failure;
  };
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(options, discard);
  std::cout.flush();
  if (result.ok) return 0;
  std::cerr << "ovtrace: " << result.failure << "\n";
  return kFailure;
}

int runConfig(int argc, char** argv) {
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  bool help = false;
  bool dataGiven = false;
  int action = 0;   // the action's index in argv
  int rest = argc;  // the first argument after the action's options
  const auto handle = [&](int code) {
    if (code == 'h' || code == OptHelp) help = true;
    if (code == OptData) {
      options.dataFolder = optarg;
      dataGiven = true;
    }
    if (code == OptModule) options.modulePath = optarg;
    if (code == OptDriveDriver) options.driveDriverPath = optarg;
  };
  std::string verb;
  try {
    // '+': options end at the action; those after it are read in a second pass.
    action = parseOptions(argc, argv, "+:h", kConfigOptionTable, handle);
    if (action < argc) verb = argv[action];
    if (!help && (verb == "show" || verb == "load"))
      rest = action + parseOptions(argc - action, argv + action, ":h",
                                   verb == "load" ? kConfigLoadOptionTable : kConfigOptionTable, handle);
  } catch (const UsageError& e) {
    return usageError(e.what, kConfigUsage, "ovtrace config --help");
  }
  if (help) {
    std::cout << kConfigUsage << kConfigHelp;
    return 0;
  }
  std::string fault;
  const int operands = verb == "load" ? 1 : 0;
  if (action >= argc)
    fault = "missing action (show) or 'load FILE'";
  else if (verb != "show" && verb != "load")
    fault = "unknown action '" + verb + "'";
  else if (verb == "load" && rest >= argc)
    fault = "load needs the FILE to load";
  else if (rest + operands < argc)
    fault = std::string("unexpected argument '") + argv[rest + operands] + "'";
  else if (options.dataFolder.empty())
    fault = "option '--data' needs a value";
  else if (options.modulePath.empty())
    fault = "option '--module' needs a value";
  else if (options.driveDriverPath.empty())
    fault = "option '--drive-driver' needs a value";
  if (!fault.empty()) return usageError(fault, kConfigUsage, "ovtrace config --help");

  if (verb == "load") {
    // Without --data the element is loaded into this run's controller alone.
    PrivateDataFolder privateData;
    if (!dataGiven && !privateData.use(options.dataFolder)) return kFailure;
    const int code = loadConfig(options, argv[rest]);
    privateData.warnOfSaved();
    return code;
  }
  const std::string failure = settings::show(options.dataFolder, std::cout);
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
    // The program and the module it loads are built apart: both versions count in a report.
    std::cout << "ovtrace " << OVTRACE_VERSION << "\n";
    std::string error;
    const std::string module = demo::moduleVersion(OVTRACE_MODULE_PATH, error);
    if (module.empty()) {
      std::cout.flush();
      std::cerr << "ovtrace: " << error << "\n";
      return kFailure;
    }
    std::cout << "trace recorder module " << module << " (" << OVTRACE_MODULE_PATH << ")\n";
    return 0;
  }
  if (first >= argc) return usageError("missing command", kProgramUsage, "ovtrace --help");
  const std::string command = argv[first];
  if (command == "demo") return runDemo(argc - first, argv + first);
  if (command == "objects") return runObjects(argc - first, argv + first);
  if (command == "config") return runConfig(argc - first, argv + first);
  if (command == "serve") return runServe(argc - first, argv + first);
  if (command == "convert") return convert::runCommand(argc - first, argv + first);
  if (command == "help") {
    if (first + 1 >= argc) {
      std::cout << kProgramUsage << kProgramOptions;
      return 0;
    }
    const std::string topic = argv[first + 1];
    if (first + 2 < argc) return usageError("help takes one command name", kProgramUsage, "ovtrace --help");
    if (topic == "--help" || topic == "-h" || topic == "help")
      std::cout << kProgramUsage << kProgramOptions;
    else if (topic == "demo")
      std::cout << kDemoUsage << kDemoHelp;
    else if (topic == "objects")
      std::cout << kObjectsUsage << kObjectsHelp;
    else if (topic == "config")
      std::cout << kConfigUsage << kConfigHelp;
    else if (topic == "serve")
      std::cout << kServeUsage << kServeHelp;
    else if (topic == "convert")
      std::cout << convert::kUsage << convert::kHelp;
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
    // Flushed first so that what was already printed appears before the error when both streams go
    // to the same place.
    std::cout.flush();
    std::cerr << "ovtrace: " << e.what() << "\n";
    return kFailure;
  }
  // A full disk or a closed pipe on stdout is a failure too, not a silent loss of the output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // This covers std::cout as well, because by default it writes through stdio's stdout.
    std::cerr << "ovtrace: cannot write to standard output: " << std::strerror(errno) << "\n";
    return kFailure;
  }
  return code;
}
