// The ovtrace program run as a user runs it: exit codes, which stream a message goes to, what it
// says, the files the demo writes with the options given, the objects the module publishes and
// the stored settings it reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunTool.h"

namespace {

namespace fs = std::filesystem;

// Splits a file at LF and demands a CR before each one. For example, "a;b\r\nc;d\r\n" gives the
// two lines "a;b" and "c;d", without an empty third one. A missing file gives no lines at all, so
// callers check the size before they index.
std::vector<std::string> csvLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A line without its CR is reported and still returned, so the caller's checks go on
    // with it.
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << path << ": a line without CR LF";
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// One row of the tables below, filled by position. A row that brings files but runs no demo
// therefore has to write 0, 0 for the two marks before its list of files. The name becomes part of
// the test's name and of its folder, so it may hold only letters, digits and underscores and must
// be unique within its suite.
struct Case {
  const char* name;
  std::vector<std::string> args;  // {tmp}: the test's folder, {file}: a regular file in it
  int code;
  std::vector<std::string> out;  // parts stdout must contain; none: stdout stays empty
  std::vector<std::string> err;  // parts stderr must contain; none: stderr stays empty
  // Also the switch for the second half of Runs: 0 ends the test after the stream checks, any
  // other value sends it on to the CSV files under {tmp}/d. A demo row must therefore pass {tmp}/d
  // as its data folder.
  char separator = 0;            // a demo that ran: the files' separator and decimal mark
  char decimalMark = 0;
  // Files put into the test's folder before the run: path below it, content.
  std::vector<std::pair<std::string, std::string>> files = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be shown as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Gives each row a folder of its own, which serves as the working folder of the program, as the
// value of {tmp} and as the place of the captured streams. Nothing carries over from one row to
// the next.
class OvtraceCli : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id keeps apart test processes that run at the same time, and the row's name
    // keeps apart the rows. The removal that follows clears what an aborted process with the same
    // id may have left, since old settings or CSV files would change the result.
    tmp_ = fs::temp_directory_path() / ("ovtrace-cli-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // The regular file behind {file}. Rows use it where a folder, a module or a driver is wanted,
    // to get the errors for a path that exists but is of the wrong kind. The temporary stream
    // closes at the end of the statement, so the content is written before the program starts.
    std::ofstream(tmp_ / "file") << "not a folder\n";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Replaces each occurrence of the two placeholders. With the folder /tmp/t, "--data={file}/sub"
  // becomes "--data=/tmp/t/file/sub". Arguments and expected fragments both pass through here, so
  // a row can expect a message that quotes its own path.
  std::string expand(std::string s) const {
    // Only the first entry spells out its type: the element type of the list is deduced from it,
    // and the bare braces of the second are converted to it. The inner loop searches from the
    // front again after each replacement, so a value must not contain its own key.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{tmp}", tmp_.string()}, {"{file}", (tmp_ / "file").string()}})
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
  }

  fs::path tmp_;
};

// Sets up the row's files, runs the program once and checks the result. The checks of the code and
// the streams do not stop the test, so one run shows all that differs; the CSV part uses fatal
// ones where later steps index into the lines.
TEST_P(OvtraceCli, Runs) {
  const Case& c = GetParam();
  for (const auto& [path, content] : c.files) {
    // Creates folders such as d/config ahead of the program, so that it starts with settings
    // already stored. For a file directly in the test's folder the parent exists already, which is
    // no error. Paths and contents are taken as they stand; placeholders in them are not expanded.
    fs::create_directories((tmp_ / path).parent_path());
    std::ofstream(tmp_ / path, std::ios::binary) << content;
  }
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(expand(a));
  const Outcome o = runTool(args, tmp_);

  // The streams are cut to 2000 characters because the output can be long; substr accepts shorter
  // text as well. They are part of the message since a wrong code alone does not tell which step
  // failed.
  EXPECT_EQ(o.code, c.code) << "stdout:\n" << o.out.substr(0, 2000) << "stderr:\n" << o.err.substr(0, 2000);
  // Reads as an implication: a row without expected fragments demands an empty stream, while a row
  // with fragments allows other text around them. A row whose program prints on both streams must
  // therefore list a fragment for each, as module_not_elf does with "Booting".
  EXPECT_TRUE(!c.out.empty() || o.out.empty()) << "stdout should be empty:\n" << o.out.substr(0, 2000);
  EXPECT_TRUE(!c.err.empty() || o.err.empty()) << "stderr should be empty:\n" << o.err.substr(0, 2000);
  // Each fragment is searched on its own from the start, so their order in the output is not
  // checked. Where the place matters, the fragment carries its line breaks: "\n  TriggerTime :
  // LINT = 0\n" matches only a whole line, and several lines in one fragment must follow each
  // other directly.
  for (const auto& part : c.out) EXPECT_NE(o.out.find(expand(part)), std::string::npos) << part << " in\n" << o.out;
  for (const auto& part : c.err) {
    EXPECT_NE(o.err.find(expand(part)), std::string::npos) << part << " in\n" << o.err;
    // An error message must not be repeated on stdout, where it would mix with the results that a
    // caller may be reading from there.
    EXPECT_EQ(o.out.find(expand(part)), std::string::npos) << part << " on stdout too";
  }
  // Without --data the demo would write to demo-data in the working folder: only a run may.
  if (c.separator == 0) {
    // Covers help, usage errors and failed starts as well as the other commands, since all of
    // these rows leave the separator at 0.
    EXPECT_FALSE(fs::exists(tmp_ / "demo-data"));
    return;
  }

  // One data file per sample block, the variables' and the drive axis's, named in the index.
  const auto index = csvLines(tmp_ / "d" / "USER" / "tank.csv");
  // Fatal, because the loop below derives the file names from the number of index lines and the
  // final comparison expects two entries.
  ASSERT_EQ(index.size(), 2u);
  // The mark that must not turn up in the numbers: ',' for a run with '.', and '.' for a run with
  // ','.
  const char otherMark = c.decimalMark == '.' ? ',' : '.';
  std::vector<long> separators;
  for (size_t k = 0; k < index.size(); ++k) {
    // Gives tank_001.csv for k = 0 and tank_002.csv for k = 1. The fixed "00" fits a single digit,
    // which the check for two index lines ensures.
    const std::string name = "tank_00" + std::to_string(k + 1) + ".csv";
    const auto rows = csvLines(tmp_ / "d" / "USER" / name);
    // Shows that a real recording was written and not just a header; it also makes rows[0] valid
    // for the lines below.
    ASSERT_GT(rows.size(), 300u) << name;
    // An index line is the data file's name, the separator and then that file's header row, so it
    // repeats the column names exactly.
    EXPECT_EQ(index[k], name + std::string(1, c.separator) + rows[0]);
    // The header sets the number of separators for its file, and each later row is held to it. A
    // value that contained the separator, or a missing column, would break the count.
    separators.push_back(std::count(rows[0].begin(), rows[0].end(), c.separator));
    for (const auto& row : rows) {
      ASSERT_EQ(std::count(row.begin(), row.end(), c.separator), separators.back()) << name << ": " << row;
      // Compares addresses to recognise the header, which works because row is a reference into
      // rows; a copy would never match.
      if (&row == &rows[0]) continue;  // the header's names hold '.' of their own
      ASSERT_NE(row.find(c.decimalMark), std::string::npos) << row;
      // With ',' as separator and '.' as decimal mark, the other mark is the separator itself and
      // stands in each row, so the check would fail on correct files. In the runs with ';' or a
      // tab it applies: demo_decimal_comma must show no '.' in its data rows.
      if (otherMark != c.separator) {
        ASSERT_EQ(row.find(otherMark), std::string::npos) << row;
      }
    }
  }
  // Three time columns, then the three drive parameters or the nine variables.
  std::sort(separators.begin(), separators.end());
  // Sorted first, so that the test does not depend on which block gets which file number.
  // Separators are one fewer than columns: 3 + 3 columns give 5, and 3 + 9 give 11.
  EXPECT_EQ(separators, (std::vector<long>{5, 11}));
}

// Stops after the program's name and so matches the usage line of whichever command printed it.
// The longer texts below tie an answer to one command, so a row can tell the help of objects from
// that of config.
const std::string kUsage = "usage: ovtrace ";
const std::string kDemoHelp = "--decimal-mark C";
const std::string kObjectsUsage = "usage: ovtrace objects [--data DIR]";
const std::string kConfigUsage = "usage: ovtrace config show [--data DIR]";

// Where the demo's data folder d keeps the trace object's settings, and an element in the store's
// form, as an engineer would edit it.
const std::string kStoredFile = "d/config/pavoOrvane+TraceCfg.NewTraceConfig.xml";
// The values differ from the defaults on purpose: 2.5 for the total recording time, where a fresh
// trace object has 5, shows that the file was read. TrcCyclic_2 is expected back as task class 2
// with a cycle time of 0.01. The group without a value gives no line in config show, where the
// first data point is expected directly after pavoOrvaneTypeID.
const std::string kStoredSettings =
    "<?xml version=\"1.0\"?>\n"
    "<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" type=\"tracecfg\" owner=\"pavoOrvane\""
    " version=\"5.5.0\">\n"
    "  <property path=\"pavoOrvaneTypeID\" type=\"STRING\">TraceCfg</property>\n"
    "  <group path=\"TrcDataPointList\" />\n"
    "  <property path=\"TrcDataPointList/TrcDataPoint[1]\" type=\"STRING\">Tank:level</property>\n"
    "  <property path=\"TrcDataPointList/TrcDataPoint[2]\" type=\"STRING\"></property>\n"
    "  <group path=\"TrcTimingSettings/TrcPVTaskClass\" value=\"TrcCyclic_2\" />\n"
    "  <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"REAL\">2.5</property>\n"
    "</element>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OvtraceCli,
    testing::Values(
        Case{"help", {"--help"}, 0, {kUsage, "demo", "--version"}, {}},
        Case{"help_command", {"help", "demo"}, 0, {kDemoHelp}, {}},
        Case{"demo_help", {"demo", "--help"}, 0, {kDemoHelp}, {}},
        Case{"demo_help_wins_over_bad_value", {"demo", "--separator", "x", "-h"}, 0, {kDemoHelp}, {}},
        Case{"version", {"--version"}, 0, {"ovtrace " OVTRACE_VERSION "\n"}, {}},
        Case{"no_command", {}, 2, {}, {"ovtrace: missing command", kUsage}},
        Case{"unknown_command", {"record"}, 2, {}, {"ovtrace: unknown command 'record'", kUsage, "demo"}},
        Case{"unknown_option", {"--verbose"}, 2, {}, {"ovtrace: unknown option '--verbose'"}},
        Case{"unknown_short_option", {"-x"}, 2, {}, {"ovtrace: unknown option '-x'"}},
        Case{"demo_unknown_option",
             {"demo", "--colour=red"},
             2,
             {},
             {"unknown option '--colour'", "ovtrace demo --help"}},
        Case{"data_without_value", {"demo", "--data"}, 2, {}, {"ovtrace: option '--data' needs a value"}},
        Case{"data_empty", {"demo", "--data="}, 2, {}, {"ovtrace: option '--data' needs a value"}},
        Case{"flag_with_value", {"demo", "--quiet-log=yes"}, 2, {}, {"option '--quiet-log' takes no value"}},
        Case{"ambiguous_option",
             {"demo", "--d", "x"},
             2,
             {},
             {"ambiguous option '--d' (--data, --drive-driver, --decimal-mark)"}},
        Case{"extra_argument", {"demo", "now"}, 2, {}, {"ovtrace: unexpected argument 'now'"}},
        Case{"invalid_separator", {"demo", "--separator", ";;"}, 2, {}, {"ovtrace: invalid separator ';;'"}},
        Case{"invalid_decimal_mark", {"demo", "--decimal-mark=;"}, 2, {}, {"ovtrace: invalid decimal mark ';'"}},
        Case{"decimal_comma_with_comma_separator",
             {"demo", "--separator", ",", "--decimal-mark", ","},
             2,
             {},
             {"decimal mark ',' needs a separator other than ','"}},
        Case{"data_is_a_file",
             {"demo", "--data", "{file}"},
             1,
             {},
             {"ovtrace: cannot use data folder '{file}': Not a directory"}},
        Case{"data_under_a_file",
             {"demo", "--data={file}/sub"},
             1,
             {},
             {"ovtrace: cannot use data folder '{file}/sub': Not a directory"}},
        Case{"module_missing",
             {"demo", "--module", "{tmp}/none.so", "--data", "{tmp}/d"},
             1,
             {},
             {"ovtrace: cannot load module '{tmp}/none.so': No such file or directory"}},
        Case{"module_not_elf",
             {"demo", "--module", "{file}", "--data", "{tmp}/d"},
             1,
             {"Booting"},
             {"ovtrace: cannot load module '{file}'", "no ELF file"}},
        Case{"drive_driver_empty",
             {"demo", "--drive-driver="},
             2,
             {},
             {"ovtrace: option '--drive-driver' needs a value"}},
        Case{"drive_driver_missing",
             {"demo", "--drive-driver", "{tmp}/none.so", "--data", "{tmp}/d"},
             1,
             {},
             {"ovtrace: cannot load drive driver '{tmp}/none.so': No such file or directory"}},
        // A name without a folder is the file in the working folder, not one on the library path.
        Case{"drive_driver_not_a_library",
             {"demo", "--drive-driver", "file", "--data", "{tmp}/d"},
             1,
             {"Booting the simulated controller and loading the drive driver"},
             {"ovtrace: cannot load drive driver 'file': {file}: "}},
        Case{"demo_defaults",
             {"demo", "--data={tmp}/d", "--quiet-log"},
             0,
             {"pandas.read_csv('{tmp}/d/USER/tank_001.csv', sep=';', decimal='.')", "SiosTimeUsec is the exact"},
             {},
             ';',
             '.'},
        Case{"demo_decimal_comma",
             {"demo", "--data", "{tmp}/d", "--separator", ";", "--decimal-mark", ","},
             0,
             {"sep=';', decimal=','", "decimal mark \",\""},
             {},
             ';',
             ','},
        Case{"demo_tab",
             {"demo", "--data", "{tmp}/d", "--separator", "tab"},
             0,
             {"sep='\\t', decimal='.'"},
             {},
             '\t',
             '.'},
        Case{"demo_comma", {"demo", "--data", "{tmp}/d", "--separator=,"}, 0, {"sep=',', decimal='.'"}, {}, ',', '.'}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Expected lines longer than a line of this file are split into adjacent literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
INSTANTIATE_TEST_SUITE_P(
    ObjectsAndSettings, OvtraceCli,
    testing::Values(
        // Both objects as the front end sees them, after the demo's recording; the defaults of
        // the trace object, since the data folder holds no stored settings.
        Case{"objects",
             {"objects", "--data", "{tmp}/d"},
             0,
             {"Objects published to the object host: 2\n",
              "\nNewTraceConfig  category \"pavo/Orvane/Trace\", interface \"OvTrace2\"\n",
              "\n  TraceStatus : OvTraceRecorderStateEnum = ",
              "\n  StartTrigger1_Condition : OvTraceTriggerConditionEnum = 20 (IN_WINDOW)\n",
              "\n  Timing_TotalRecordingTime : REAL = 5\n", "\n  Timing_DrivoxSampleTime : REAL = 0.0004\n",
              "\n  RecordedDataName : STRING = \"RecordedData\"\n", "\n  DataPoint1 : STRING = \"\"\n",
              "\n  AddDataPoint(in DataPointName : STRING)\n",
              "\n  SetStartTrigger(in Condition : OvTraceTriggerConditionEnum, in DataPoint : STRING, in Threshold : "
              "REAL, in Window : REAL)\n",
              "\n  strArraySeverity : ARRAY[0..9] OF STRING",
              "\n  enumeration OvTraceRecorderStateEnum: DISABLED = 1, NOT_CONFIGURED = 2, READY_TO_APPLY = 3,",
              "\nNewTraceRecord  category \"pavo/Orvane/Trace\", interface \"TraceHdaRecs\"\n",
              "\n  RecordedDataPointName1 : STRING = \"\"\n",
              "\n  RecordedDataPoint1 : LREAL, read through iterators: no samples (0x81600102 "
              "OVTRACE_E_HOST_NO_VALUE)\n",
              "\n  GetRecordedDataArray(in DataPointName : STRING, in MaxReadCount : UINT, in AboveTimestamp : "
              "LINT, "
              "out "
              "DataValues : ARRAY[0..8191] OF LREAL, out TimeValues : ARRAY[0..8191] OF ULINT)\n",
              "\n  TriggerTime : LINT = 0\n"},
             {}},
        // Settings stored in the data folder are what the trace object starts from.
        Case{"objects_with_stored_settings",
             {"objects", "--data={tmp}/d"},
             0,
             {"\n  DataPoint1 : STRING = \"Tank:level\"\n", "\n  DataPoint2 : STRING = \"\"\n",
              "\n  Timing_TotalRecordingTime : REAL = 2.5\n", "\n  Timing_PlcTaskClass : INT = 2\n",
              "\n  Timing_ConfiguredPlcCycleTime : REAL = 0.01\n"},
             {},
             0,
             0,
             {{kStoredFile, kStoredSettings}}},
        Case{"objects_help", {"objects", "--help"}, 0, {kObjectsUsage, "declaration order"}, {}},
        Case{"help_objects", {"help", "objects"}, 0, {kObjectsUsage}, {}},
        Case{"objects_unknown_option",
             {"objects", "--separator", ";"},
             2,
             {},
             {"ovtrace: unknown option '--separator'", kObjectsUsage, "ovtrace objects --help"}},
        Case{
            "objects_extra_argument", {"objects", "all"}, 2, {}, {"ovtrace: unexpected argument 'all'", kObjectsUsage}},
        Case{"objects_module_missing",
             {"objects", "--module", "{tmp}/none.so", "--data", "{tmp}/d"},
             1,
             {},
             {"ovtrace: cannot load module '{tmp}/none.so': No such file or directory"}},
        Case{"config_help", {"config", "--help"}, 0, {kConfigUsage, "pavoOrvane+TraceCfg.NewTraceConfig.xml"}, {}},
        Case{"config_show_help", {"config", "show", "-h"}, 0, {kConfigUsage}, {}},
        Case{"help_config", {"help", "config"}, 0, {kConfigUsage}, {}},
        Case{"config_show_defaults",
             {"config", "show", "--data", "{tmp}/d"},
             0,
             {"No stored trace settings ({tmp}/d/config/pavoOrvane+TraceCfg.NewTraceConfig.xml does not exist)",
              "\"NewTraceConfig\" starts from its defaults"},
             {}},
        Case{"config_show_stored",
             {"config", "--data", "{tmp}/d", "show"},
             0,
             {"element \"pavoOrvane/TraceCfg\", type tracecfg, version 5.5.0",
              "in {tmp}/d/config/pavoOrvane+TraceCfg.NewTraceConfig.xml:\n",
              "\npavoOrvaneTypeID = \"TraceCfg\"\n"
              "TrcDataPointList/TrcDataPoint[1] = \"Tank:level\"\n"
              "TrcTimingSettings/TrcPVTaskClass = TrcCyclic_2\n"
              "TrcTimingSettings/TrcTotalRecordingTime = 2.5\n"
              "(1 empty data-point entry left out)\n"},
             {},
             0,
             0,
             {{kStoredFile, kStoredSettings}}},
        // Entries the trace object does not read (a typing error, a third trigger) are marked.
        Case{"config_show_marks_foreign_entries",
             {"config", "show", "--data", "{tmp}/d"},
             0,
             {"\nTrcTimingSettings/TrcTotalRecordingTme = 2.5  (not read by the trace object)\n"
              "TrcTriggerSettings/TrcTriggerCondition[3]/TrcTriggerDataPoint = \"Tank:level\"  (not read by the "
              "trace object)\n"
              "TrcDataPointList/TrcDataPoint[33] = \"Tank:far\"  (not read by the trace object)\n"
              "TrcDataPointList/TrcDataPoint[32] = \"Tank:last\"\n"
              "TrcTimingSettings/TrcPVTaskClass = TrcCyclic_2\n"},
             {},
             0,
             0,
             {{kStoredFile,
               "<?xml version=\"1.0\"?>\n"
               "<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" type=\"tracecfg\" "
               "owner=\"pavoOrvane\" version=\"5.5.0\">\n"
               "  <property path=\"TrcTimingSettings/TrcTotalRecordingTme\" type=\"REAL\">2.5</property>\n"
               "  <property path=\"TrcTriggerSettings/TrcTriggerCondition[3]/TrcTriggerDataPoint\" "
               "type=\"STRING\">Tank:level</property>\n"
               "  <property path=\"TrcDataPointList/TrcDataPoint[33]\" type=\"STRING\">Tank:far</property>\n"
               "  <property path=\"TrcDataPointList/TrcDataPoint[32]\" type=\"STRING\">Tank:last</property>\n"
               "  <group path=\"TrcTimingSettings/TrcPVTaskClass\" value=\"TrcCyclic_2\" />\n"
               "</element>\n"}}},
        // A malformed file is named with the reason and left as it is.
        Case{"config_show_malformed",
             {"config", "show", "--data={tmp}/d"},
             1,
             {},
             {"ovtrace: cannot read the stored trace settings: {tmp}/" + kStoredFile + " refused: not well-formed XML"},
             0,
             0,
             {{kStoredFile, "<element name=\"pavoOrvane/TraceCfg\"\n"}}},
        Case{"config_show_data_is_a_file",
             {"config", "show", "--data", "{file}"},
             1,
             {},
             {"ovtrace: cannot use data folder '{file}'"}},
        Case{"config_missing_action", {"config"}, 2, {}, {"ovtrace: missing action (show)", kConfigUsage}},
        Case{"config_unknown_action", {"config", "list"}, 2, {}, {"ovtrace: unknown action 'list'", kConfigUsage}},
        Case{"config_show_extra_argument", {"config", "show", "now"}, 2, {}, {"ovtrace: unexpected argument 'now'"}},
        Case{"config_show_unknown_option",
             {"config", "show", "--module", "x"},
             2,
             {},
             {"ovtrace: unknown option '--module'", "ovtrace config --help"}}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });
// NOLINTEND(bugprone-suspicious-missing-comma)

// Settings as they might come from another controller, loaded into this one.
const std::string kLoadedSettings =
    "<?xml version=\"1.0\"?>\n"
    "<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" type=\"tracecfg\" owner=\"pavoOrvane\""
    " version=\"5.5.0\">\n"
    "  <property path=\"TrcDataPointList/TrcDataPoint[1]\" type=\"STRING\">Tank:valvePos</property>\n"
    "  <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"REAL\">4</property>\n"
    "</element>\n";
const std::string kSession = "objects";
// Leaves out the "usage: " that the texts above begin with, so it matches the load form wherever
// it stands in the usage text.
const std::string kConfigLoadUsage = "ovtrace config load FILE [--data DIR]";

// The objects read, written and called on a live controller, one step or a session of them.
INSTANTIATE_TEST_SUITE_P(
    ObjectCommands, OvtraceCli,
    testing::Values(
        Case{"get_real",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "Timing_TotalRecordingTime"},
             0,
             {"Timing_TotalRecordingTime : REAL = 5\n"},
             {}},
        Case{"get_enumeration",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "StartTrigger1_Condition"},
             0,
             {"StartTrigger1_Condition : OvTraceTriggerConditionEnum = 20 (IN_WINDOW)\n"},
             {}},
        Case{"get_series",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceRecord", "RecordedDataPoint1"},
             0,
             {"RecordedDataPoint1 : LREAL, read through iterators: no samples (0x81600102"},
             {}},
        // Each value goes in by the declared type of its property and reads back as written.
        Case{"set_real",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_TriggerOffsetTime", "-0.5", "--", "get",
              "NewTraceConfig", "Timing_TriggerOffsetTime"},
             0,
             {"Timing_TriggerOffsetTime := -0.5  -> 0x00000000 OVTRACE_S_OK\n",
              "Timing_TriggerOffsetTime : REAL = -0.5\n"},
             {}},
        Case{"set_int",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_PlcTaskClass", "2", "--", "get",
              "NewTraceConfig", "Timing_ConfiguredPlcCycleTime"},
             0,
             {"Timing_PlcTaskClass := 2  -> 0x", "Timing_ConfiguredPlcCycleTime : REAL = 0.01\n"},
             {}},
        Case{"set_string",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "RecordedDataName", "Tank", "--", "get",
              "NewTraceConfig", "RecordedDataName"},
             0,
             {"RecordedDataName : STRING = \"Tank\"\n"},
             {}},
        Case{"set_not_a_real",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_TotalRecordingTime", "fast"},
             2,
             {},
             {"ovtrace: 'fast' is not REAL (for Timing_TotalRecordingTime)", kObjectsUsage}},
        Case{"set_int_out_of_range",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_PlcTaskClass", "40000"},
             2,
             {},
             {"'40000' is not INT (for Timing_PlcTaskClass) (from -32768 to 32767)"}},
        Case{"set_read_only",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_ConfiguredPlcCycleTime", "1"},
             1,
             {},
             {"ovtrace: writing NewTraceConfig.Timing_ConfiguredPlcCycleTime failed with 0x816000FC"}},
        Case{"unknown_object",
             {"objects", "--data", "{tmp}/d", "get", "NewTrace", "TraceStatus"},
             2,
             {},
             {"ovtrace: unknown object 'NewTrace' (objects: NewTraceConfig, NewTraceRecord)"}},
        Case{"unknown_property",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "Speed"},
             2,
             {},
             {"ovtrace: NewTraceConfig has no variable 'Speed'"}},
        Case{"get_of_a_method",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "Activate"},
             2,
             {},
             {"'Activate' is a method of NewTraceConfig, not a variable"}},
        Case{"unknown_method",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "Launch"},
             2,
             {},
             {"ovtrace: NewTraceConfig has no method 'Launch'"}},
        Case{"call_too_many_arguments",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "Activate", "now"},
             2,
             {},
             {"ovtrace: Activate takes 0 arguments, 1 given"}},
        Case{"call_not_an_item",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "SetStartTrigger", "RISING", "Tank:level", "1",
              "0"},
             2,
             {},
             {"'RISING' is not OvTraceTriggerConditionEnum (for Condition): use an item (IN_WINDOW, "}},
        Case{"call_adds_a_data_point",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "AddDataPoint", "Tank:level", "--", "get",
              "NewTraceConfig", "DataPoint1"},
             0,
             {"AddDataPoint(\"Tank:level\")  -> 0x", "DataPoint1 : STRING = \"Tank:level\"\n"},
             {}},
        // Nothing waits for a trigger: the force is refused, a negative status word.
        Case{"call_refused",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "ForceStart"},
             1,
             {},
             {"ovtrace: NewTraceConfig.ForceStart() failed with 0x816000"}},
        // The front end's whole recording on one controller: the plant's fill starts 1 s after
        // boot and the level passes 1.0 m a little later.
        Case{"session",
             {"objects",
              "--data",
              "{tmp}/d",
              "set",
              "NewTraceConfig",
              "Timing_TotalRecordingTime",
              "1",
              "--",
              "set",
              "NewTraceConfig",
              "Timing_PlcSampleTime",
              "0.01",
              "--",
              "call",
              "NewTraceConfig",
              "AddDataPoint",
              "Tank:level",
              "--",
              "call",
              "NewTraceConfig",
              "SetStartTrigger",
              "GOES_ABOVE_WINDOW",
              "Tank:level",
              "1.0",
              "0",
              "--",
              "call",
              "NewTraceConfig",
              "Activate",
              "--",
              "run",
              "4",
              "--",
              "get",
              "NewTraceConfig",
              "TraceStatus",
              "--",
              "call",
              "NewTraceRecord",
              "GetRecordedDataArray",
              "Tank:level",
              "3",
              "0",
              "--",
              "call",
              "NewTraceConfig",
              "SaveData",
              ";",
              ".",
              "--",
              "run",
              "1",
              "--",
              "get",
              "NewTraceConfig",
              "strArrayDescription"},
             0,
             {"SetStartTrigger(44 (GOES_ABOVE_WINDOW), \"Tank:level\", 1, 0)  -> 0x00000000", "Activate()  -> 0x",
              "ran 4 s\n", "TraceStatus : OvTraceRecorderStateEnum = 23 (DATA_AVAILABLE)\n",
              "GetRecordedDataArray(\"Tank:level\", 3, 0)  -> 0x00000000 OVTRACE_S_OK\n  DataValues = [",
              "\n  TimeValues = [", "SaveData(\";\", \".\")  -> 0x9000FFFF OVTRACE_E_BUSY\n",
              "\"SaveData: succeeded.\""},
             {}},
        Case{"script",
             {"objects", "--data", "{tmp}/d", "--script", "{tmp}/steps"},
             0,
             {"RecordedDataName := \"My run\"", "RecordedDataName : STRING = \"My run\"\n", "ran 0.5 s\n"},
             {},
             0,
             0,
             {{"steps",
               "# name the export\nset NewTraceConfig RecordedDataName \"My run\"\n\n  run 0.5\n"
               "get NewTraceConfig RecordedDataName\n"}}},
        Case{"script_open_quote",
             {"objects", "--data", "{tmp}/d", "--script={tmp}/steps"},
             2,
             {},
             {"ovtrace: {tmp}/steps:2: a quote is not closed"},
             0,
             0,
             {{"steps", "list\nset NewTraceConfig RecordedDataName \"My run\n"}}},
        Case{"script_bad_step",
             {"objects", "--data", "{tmp}/d", "--script", "{tmp}/steps"},
             2,
             {},
             {"ovtrace: {tmp}/steps:1 (run soon): run: 'soon' is not a number of seconds"},
             0,
             0,
             {{"steps", "run soon\n"}}},
        Case{"script_missing",
             {"objects", "--data", "{tmp}/d", "--script", "{tmp}/none"},
             1,
             {},
             {"ovtrace: cannot read script '{tmp}/none': No such file or directory"}},
        Case{"script_and_steps",
             {"objects", "--script", "{tmp}/steps", "list"},
             2,
             {},
             {"unexpected argument 'list' (the steps come from the script)"}},
        // The form of every step is checked before anything runs.
        Case{"step_incomplete",
             {"objects", "--data", "{tmp}/d", "list", "--", "get", "NewTraceConfig"},
             2,
             {},
             {"ovtrace: step 2 (get NewTraceConfig): get takes NAME PROPERTY"}},
        Case{"step_unknown",
             {"objects", "fly"},
             2,
             {},
             {"ovtrace: unexpected argument 'fly' (a step begins with get, set, call, run, list or load)"}},
        Case{"step_unknown_later",
             {"objects", "list", "--", "fly"},
             2,
             {},
             {"ovtrace: step 2 (fly): unknown step 'fly' (get, set, call, run, list, load)"}},
        Case{"step_empty", {"objects", "list", "--", "--", "list"}, 2, {}, {"ovtrace: step 2: empty step"}},
        // A failing step ends the session with what the steps before it printed.
        Case{"session_stops_at_failure",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "TraceStatus", "--", "get", "NewTraceConfig",
              "Nothing", "--", "list"},
             2,
             {"TraceStatus : OvTraceRecorderStateEnum = "},
             {"ovtrace: step 2 (get NewTraceConfig Nothing): NewTraceConfig has no variable 'Nothing'"}},
        // Loading a trace configuration from outside resets the trace object to it.
        Case{"config_load",
             {"config", "load", "{tmp}/new.xml", "--data", "{tmp}/d"},
             0,
             {"loaded {tmp}/new.xml into the configuration system\n",
              "kept in {tmp}/d/config/pavoOrvane+TraceCfg.NewTraceConfig.xml\n",
              "  DataPoint1 : STRING = \"Tank:valvePos\"\n", "  Timing_TotalRecordingTime : REAL = 4\n"},
             {},
             0,
             0,
             {{"new.xml", kLoadedSettings}}},
        // What the trace object refuses of a loaded element is said on stderr, and the load fails.
        Case{"config_load_refused_data_point",
             {"config", "load", "{tmp}/new.xml", "--data", "{tmp}/d"},
             1,
             {"  DataPoint1 : STRING = \"Tank:valvePos\"\n", "  Timing_TotalRecordingTime : REAL = 5\n"},
             {"ovtrace: the trace object did not take all of the loaded settings:\n",
              "  Stored data point 'Tank:valvPos' refused (see EventID). (0x81600012 OVTRACE_E_UNKNOWN_DATAPOINT)\n",
              "  Stored REAL TrcTotalRecordingTime unreadable: '1e39', kept (0x81600002 OVTRACE_E_INVALID_ARGUMENT)\n"},
             0,
             0,
             {{"new.xml",
               "<?xml version=\"1.0\"?>\n"
               "<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" type=\"tracecfg\" "
               "owner=\"pavoOrvane\" version=\"5.5.0\">\n"
               "  <property path=\"TrcDataPointList/TrcDataPoint[1]\" type=\"STRING\">Tank:valvPos</property>\n"
               "  <property path=\"TrcDataPointList/TrcDataPoint[2]\" type=\"STRING\">Tank:valvePos</property>\n"
               "  <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"REAL\">1e39</property>\n"
               "</element>\n"}}},
        Case{"config_load_resets_the_trace_object",
             {"objects", "--data", "{tmp}/d", "set", "NewTraceConfig", "Timing_TotalRecordingTime", "9", "--", "load",
              "{tmp}/new.xml", "--", "get", "NewTraceConfig", "Timing_TotalRecordingTime", "--", "get",
              "NewTraceConfig", "DataPoint1"},
             0,
             {"Timing_TotalRecordingTime := 9", "Timing_TotalRecordingTime : REAL = 4\n",
              "DataPoint1 : STRING = \"Tank:valvePos\"\n"},
             {},
             0,
             0,
             {{"new.xml", kLoadedSettings}}},
        Case{"config_load_malformed",
             {"config", "load", "{tmp}/new.xml", "--data", "{tmp}/d"},
             1,
             {},
             {"ovtrace: cannot load '{tmp}/new.xml': ", "not well-formed"},
             0,
             0,
             {{"new.xml", "<element name=\"pavoOrvane/TraceCfg\"\n"}}},
        Case{"config_load_missing",
             {"config", "load", "{tmp}/none.xml", "--data", "{tmp}/d"},
             1,
             {},
             {"ovtrace: cannot load '{tmp}/none.xml': No such file or directory"}},
        Case{"config_load_without_file",
             {"config", "load"},
             2,
             {},
             {"ovtrace: load needs the FILE to load", kConfigLoadUsage}},
        Case{
            "config_load_extra_argument", {"config", "load", "a.xml", "b.xml"}, 2, {}, {"unexpected argument 'b.xml'"}},
        Case{"config_load_unknown_option",
             {"config", "load", "a.xml", "--separator", ";"},
             2,
             {},
             {"ovtrace: unknown option '--separator'"}}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// What a new user meets first: help on help, both versions, a call short of its arguments.
INSTANTIATE_TEST_SUITE_P(
    UsageAndVersion, OvtraceCli,
    testing::Values(
        Case{"help_of_help", {"help", "--help"}, 0, {kUsage, "Commands:"}, {}},
        Case{"help_of_help_short", {"help", "-h"}, 0, {kUsage, "Commands:"}, {}},
        Case{"help_help", {"help", "help"}, 0, {kUsage, "Commands:"}, {}},
        Case{"help_unknown_topic", {"help", "--colour"}, 2, {}, {"ovtrace: unknown command '--colour'", kUsage}},
        // The program and the module it loads, each with its own version.
        Case{"version_of_both",
             {"-V"},
             0,
             {"ovtrace " OVTRACE_VERSION "\n", "\ntrace recorder module 5.5.0, build 660 ("},
             {}},
        // A call short of its inputs is the caller's mistake: the usage, not the object's status.
        Case{"call_without_its_argument",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "AddDataPoint"},
             2,
             {},
             {"ovtrace: AddDataPoint takes 1 argument, 0 given: AddDataPoint(in DataPointName : STRING)\n",
              kObjectsUsage}},
        Case{"call_short_of_arguments",
             {"objects", "--data", "{tmp}/d", "call", "NewTraceConfig", "SetStartTrigger", "GOES_ABOVE_WINDOW",
              "Tank:level"},
             2,
             {},
             {"ovtrace: SetStartTrigger takes 4 arguments, 2 given: SetStartTrigger(in Condition : ", kObjectsUsage}},
        Case{"call_short_in_a_session",
             {"objects", "--data", "{tmp}/d", "get", "NewTraceConfig", "TraceStatus", "--", "call", "NewTraceRecord",
              "GetRecordedDataArray", "Tank:level"},
             2,
             {"TraceStatus : OvTraceRecorderStateEnum = "},
             {"ovtrace: step 2 (call NewTraceRecord GetRecordedDataArray Tank:level): GetRecordedDataArray takes 3 "
              "arguments, 1 given",
              kObjectsUsage}}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// config show after a save: the store keeps all 32 data-point entries, only the one in use is shown.
TEST(OvtraceCliShow, ShowsOnlyTheDataPointsInUse) {
  const fs::path tmp = fs::temp_directory_path() / ("ovtrace-cli-" + std::to_string(getpid()) + "-show");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string data = (tmp / "d").string();
  Outcome o = runTool({"objects", "--data", data, "call", "NewTraceConfig", "AddDataPoint", "Tank:level", "--", "call",
                       "NewTraceConfig", "SaveTraceConfig"},
                      tmp);
  ASSERT_EQ(o.code, 0) << o.err;
  o = runTool({"config", "show", "--data", data}, tmp);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\nTrcDataPointList/TrcDataPoint[1] = \"Tank:level\"\nTrcTriggerSettings/"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("TrcDataPoint[2]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n(31 empty data-point entries left out)\n"), std::string::npos) << o.out;
  fs::remove_all(tmp);
}

// A command that boots a controller without --data writes nothing into the working folder and
// leaves nothing in TMPDIR: its data folder is its own and goes at the end. What a step saved
// there is named on stderr, since it is lost.
struct PrivateCase {
  const char* name;
  std::vector<std::string> args;  // {cwd}: the working folder
  std::vector<std::string> out;   // parts stdout must contain
  std::string note;               // the part of the note on stderr; "": stderr stays empty
};

void PrintTo(const PrivateCase& c, std::ostream* os) { *os << c.name; }

class OvtraceCliPrivateData : public testing::TestWithParam<PrivateCase> {};

TEST_P(OvtraceCliPrivateData, LeavesNothingBehind) {
  const PrivateCase& c = GetParam();
  const fs::path tmp = fs::temp_directory_path() / ("ovtrace-cli-" + std::to_string(getpid()) + "-" + c.name);
  const fs::path cwd = tmp / "cwd", tmpdir = tmp / "tmpdir", outputs = tmp / "outputs";
  fs::remove_all(tmp);
  for (const fs::path& p : {cwd, tmpdir, outputs}) fs::create_directories(p);
  std::ofstream(outputs / "new.xml") << kLoadedSettings;
  std::vector<std::string> args;
  for (std::string a : c.args) {
    for (size_t at; (at = a.find("{outputs}")) != std::string::npos;) a.replace(at, 9, outputs.string());
    args.push_back(a);
  }

  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(OVTRACE_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = open((outputs / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((outputs / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        setenv("TMPDIR", tmpdir.c_str(), 1) != 0)
      _exit(126);
    execv(OVTRACE_TOOL, argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = slurp(outputs / "stdout.txt"), err = slurp(outputs / "stderr.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  for (const auto& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
  if (c.note.empty())
    EXPECT_EQ(err, "");
  else
    EXPECT_NE(
        err.find("ovtrace: note: without --data this run's data folder was temporary; removed with it: " + c.note),
        std::string::npos)
        << err;

  for (const fs::path& folder : {cwd, tmpdir}) {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << folder;
  }
  fs::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OvtraceCliPrivateData,
    testing::Values(
        // The listing runs the demo's recording: its CSV files go with the private folder.
        PrivateCase{"listing", {"objects"}, {"Objects published to the object host: 2\n"}, ""},
        PrivateCase{"step", {"objects", "get", "NewTraceConfig", "Timing_TotalRecordingTime"}, {"= 5\n"}, ""},
        PrivateCase{"saved_settings",
                    {"objects", "call", "NewTraceConfig", "SaveTraceConfig"},
                    {"SaveTraceConfig()  -> 0x00000000"},
                    "pavoOrvane+TraceCfg.NewTraceConfig.xml"},
        PrivateCase{"config_load",
                    {"config", "load", "{outputs}/new.xml"},
                    {"DataPoint1 : STRING = \"Tank:valvePos\""},
                    "pavoOrvane+TraceCfg.NewTraceConfig.xml"},
        PrivateCase{"version", {"--version"}, {"trace recorder module "}, ""}),
    [](const testing::TestParamInfo<PrivateCase>& p) { return std::string(p.param.name); });

// set, then SaveTraceConfig: the next run starts from the stored settings; without the save it
// does not.
TEST(OvtraceCliSettings, SavedSettingsComeBackInTheNextRun) {
  // Built by hand and not by the fixture, since the fixture serves one run for each folder and
  // this test needs five runs that share one. The suffix "-saved" takes the place of the row's
  // name.
  const fs::path tmp = fs::temp_directory_path() / ("ovtrace-cli-" + std::to_string(getpid()) + "-saved");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  // Only the parent folder is created here; d itself is left to the program, so the first run
  // starts without stored settings.
  const std::string data = (tmp / "d").string();
  // Changes two settings and ends without saving. The values live in this process only and must be
  // gone in the next one.
  Outcome o = runTool({"objects", "--data", data, "set", "NewTraceConfig", "Timing_TotalRecordingTime", "7", "--",
                       "set", "NewTraceConfig", "RecordedDataName", "unsaved"},
                      tmp);
  // Fatal, because a first run that failed would leave the default in place as well, and the next
  // check would then pass without having tested anything.
  ASSERT_EQ(o.code, 0) << o.err;
  o = runTool({"objects", "--data", data, "get", "NewTraceConfig", "Timing_TotalRecordingTime"}, tmp);
  // Compares the whole of stdout and not a fragment: a single get prints its one line and nothing
  // else. The 5 is the default, so the 7 of the run before was not kept.
  EXPECT_EQ(o.out, "Timing_TotalRecordingTime : REAL = 5\n") << o.err;

  // The same change with the save as a second step of the same session. Both have to be in one
  // run, since a save in a later process would store that process's own values.
  o = runTool({"objects", "--data", data, "set", "NewTraceConfig", "Timing_TotalRecordingTime", "7", "--", "call",
               "NewTraceConfig", "SaveTraceConfig"},
              tmp);
  ASSERT_EQ(o.code, 0) << o.err;
  // The exit code alone does not show the status, so the line printed for the call is checked too,
  // with the status word that means success.
  EXPECT_NE(o.out.find("SaveTraceConfig()  -> 0x00000000 OVTRACE_S_OK\n"), std::string::npos) << o.out;
  // A new process without a set step: a 7 here can only come from the data folder.
  o = runTool({"objects", "--data", data, "get", "NewTraceConfig", "Timing_TotalRecordingTime"}, tmp);
  EXPECT_EQ(o.out, "Timing_TotalRecordingTime : REAL = 7\n") << o.err;
  // Reads the same value through the other command, which shows the stored settings under their
  // stored path and not under the property's name. This ties Timing_TotalRecordingTime to
  // TrcTimingSettings/TrcTotalRecordingTime.
  o = runTool({"config", "show", "--data", data}, tmp);
  EXPECT_NE(o.out.find("TrcTimingSettings/TrcTotalRecordingTime = 7\n"), std::string::npos) << o.out;
  // Reached only when no fatal check has ended the test. A folder left by a failed run is cleared
  // by the removal at the start if the process id comes up again.
  fs::remove_all(tmp);
}

}  // namespace
