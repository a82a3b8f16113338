// `ovtrace convert` run as a user runs it, on small recordings written as the library writes its
// CSV files, read back with libhdf5: the values of every IEC type, exact times across counter
// wraps and gaps, blocks of two axes, an empty block, the merged CSV, and the errors that leave
// no file behind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunTool.h"
#include "convert.h"
#include "recording_reader.h"

#ifdef OVTRACE_TOOL_HDF5
#include <hdf5.h>
#endif

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `ovtrace convert` with args, its capture files removed, so that they are not taken for output.
Outcome runConvert(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> all{"convert"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o = runTool(all, cwd);
  fs::remove(cwd / "stdout.txt");
  fs::remove(cwd / "stderr.txt");
  return o;
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovtrace-convert-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The files in the folder, for "nothing was left behind".
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

// A data file as the Save-CSV block writes it, separator ';' and decimal mark '.'.
std::string dataFile(const std::string& columns, const std::vector<std::string>& rows) {
  std::string text = "EpochTimestamp;SiosTimeUsec;RelativeTime" + columns + "\r\n";
  for (const std::string& r : rows) text += r + "\r\n";
  return text;
}

#ifdef OVTRACE_TOOL_HDF5

// Reading an HDF5 file back.
class H5 {
 public:
  explicit H5(const fs::path& path) : file_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
  ~H5() {
    if (file_ >= 0) H5Fclose(file_);
  }
  bool ok() const { return file_ >= 0; }
  hid_t id() const { return file_; }

  struct Set {
    H5T_class_t cls = H5T_NO_CLASS;
    size_t size = 0;
    bool isSigned = false;
    std::vector<uint8_t> bytes;  // the elements in their stored width
    size_t count = 0;
  };
  Set dataset(const std::string& path) const {
    Set s;
    const hid_t set = H5Dopen2(file_, path.c_str(), H5P_DEFAULT);
    if (set < 0) return s;
    const hid_t type = H5Dget_type(set);
    s.cls = H5Tget_class(type);
    s.size = H5Tget_size(type);
    s.isSigned = s.cls == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_2;
    const hid_t space = H5Dget_space(set);
    s.count = static_cast<size_t>(H5Sget_simple_extent_npoints(space));
    s.bytes.resize(s.count * s.size);
    if (s.count) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.bytes.data());
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(set);
    return s;
  }
  template <class T>
  std::vector<T> values(const std::string& path) const {
    const Set s = dataset(path);
    std::vector<T> out(s.count);
    if (s.size == sizeof(T) && s.count) std::memcpy(out.data(), s.bytes.data(), s.bytes.size());
    return out;
  }
  bool has(const std::string& object, const std::string& attribute) const {
    return H5Aexists_by_name(file_, object.c_str(), attribute.c_str(), H5P_DEFAULT) > 0;
  }
  std::string text(const std::string& object, const std::string& attribute) const {
    if (!has(object, attribute)) return "<absent>";
    const hid_t a = H5Aopen_by_name(file_, object.c_str(), attribute.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    char* p = nullptr;
    H5Aread(a, type, &p);
    std::string out = p ? p : "";
    H5free_memory(p);
    H5Tclose(type);
    H5Aclose(a);
    return out;
  }
  int64_t number(const std::string& object, const std::string& attribute) const {
    int64_t v = -1;
    if (!has(object, attribute)) return v;
    const hid_t a = H5Aopen_by_name(file_, object.c_str(), attribute.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_INT64, &v);
    H5Aclose(a);
    return v;
  }

 private:
  hid_t file_;
};

// Every traceable IEC type, with values at the edges of its range: integers beyond 2^53 stay
// exact, REAL and LREAL keep the bits their text reads as in their own width.
struct TypeCase {
  const char* type;
  H5T_class_t cls;
  size_t size;
  bool isSigned;
  std::vector<std::string> texts;
};

const TypeCase kTypes[] = {
    {"BOOL", H5T_ENUM, 1, true, {"0", "1", "1"}},
    {"SINT", H5T_INTEGER, 1, true, {"-128", "127", "0"}},
    {"INT", H5T_INTEGER, 2, true, {"-32768", "32767", "-1"}},
    {"DINT", H5T_INTEGER, 4, true, {"-2147483648", "2147483647", "7"}},
    {"USINT", H5T_INTEGER, 1, false, {"0", "255", "1"}},
    {"UINT", H5T_INTEGER, 2, false, {"0", "65535", "2"}},
    {"UDINT", H5T_INTEGER, 4, false, {"0", "4294967295", "3"}},
    {"REAL", H5T_FLOAT, 4, false, {"9.9999997e-06", "1.00000005e+09", "-3.4028235e+38"}},
    {"LREAL", H5T_FLOAT, 8, false, {"123456789.125", "0.1", "-1.79769313486232e+308"}},
    {"TIME", H5T_INTEGER, 4, true, {"-5", "86400000", "0"}},
    {"DATE", H5T_INTEGER, 4, false, {"1718000000", "0", "1"}},
    {"BYTE", H5T_INTEGER, 1, false, {"0", "255", "17"}},
    {"WORD", H5T_INTEGER, 2, false, {"0", "65535", "4660"}},
    {"DWORD", H5T_INTEGER, 4, false, {"0", "4294967295", "305419896"}},
    {"LINT", H5T_INTEGER, 8, true, {"9007199254740993", "-9223372036854775808", "9223372036854775807"}},
    {"ULINT", H5T_INTEGER, 8, false, {"9007199254740993", "18446744073709551615", "0"}},
    {"LWORD", H5T_INTEGER, 8, false, {"18446744073709551557", "1", "9007199254740995"}},
};

template <class T>
T parsed(const std::string& text);
template <>
float parsed(const std::string& text) {
  return std::strtof(text.c_str(), nullptr);
}
template <>
double parsed(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

TEST_F(Convert, EveryIecTypeKeepsItsWidthAndEveryValueExactly) {
  std::string columns, symbols = R"({"variables": [)";
  for (const TypeCase& t : kTypes) {
    columns += std::string(";T:") + t.type;
    symbols += std::string(symbols.back() == '[' ? "" : ",") + R"({"name": "T:)" + t.type + R"(", "type": ")" + t.type +
               R"(", "description": "a )" + t.type + R"(", "unit": "u)" + t.type + R"("})";
  }
  symbols += "]}";
  std::vector<std::string> rows;
  for (size_t i = 0; i < 3; ++i) {
    std::string row =
        "1718000000." + std::to_string(100000 + i) + ";" + std::to_string(1000 + i) + ";0.00000" + std::to_string(i);
    for (const TypeCase& t : kTypes) row += ";" + t.texts[i];
    rows.push_back(row);
  }
  put(dir / "types_001.csv", dataFile(columns, rows));
  put(dir / "symbols.json", symbols);
  const Outcome o = runConvert({"--symbols", "symbols.json", "types_001.csv"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  const H5 h5(dir / "types.h5");
  ASSERT_TRUE(h5.ok());
  for (const TypeCase& t : kTypes) {
    SCOPED_TRACE(t.type);
    const std::string path = std::string("/block_1/T:") + t.type;
    const H5::Set s = h5.dataset(path);
    EXPECT_EQ(s.cls, t.cls);
    EXPECT_EQ(s.size, t.size);
    if (t.cls == H5T_INTEGER) {
      EXPECT_EQ(s.isSigned, t.isSigned);
    }
    EXPECT_EQ(h5.text(path, "iec_type"), t.type);
    EXPECT_EQ(h5.text(path, "unit"), std::string("u") + t.type);
    EXPECT_EQ(h5.text(path, "description"), std::string("a ") + t.type);
    ASSERT_EQ(s.count, 3u);
    for (size_t i = 0; i < 3; ++i) {
      const std::string& text = t.texts[i];
      if (t.cls == H5T_FLOAT && t.size == 4) {
        const float want = parsed<float>(text);
        uint32_t got = 0, bits = 0;
        std::memcpy(&got, &s.bytes[i * 4], 4);
        std::memcpy(&bits, &want, 4);
        EXPECT_EQ(got, bits) << text;
      } else if (t.cls == H5T_FLOAT) {
        const double want = parsed<double>(text);
        uint64_t got = 0, bits = 0;
        std::memcpy(&got, &s.bytes[i * 8], 8);
        std::memcpy(&bits, &want, 8);
        EXPECT_EQ(got, bits) << text;
      } else if (t.isSigned || t.cls == H5T_ENUM) {
        int64_t v = 0;
        std::memcpy(&v, &s.bytes[i * t.size], t.size);
        if (t.size < 8 && (v >> (8 * t.size - 1)) & 1) v |= ~int64_t{0} << (8 * t.size);  // sign-extend
        EXPECT_EQ(v, std::stoll(text));
      } else {
        uint64_t v = 0;
        std::memcpy(&v, &s.bytes[i * t.size], t.size);
        EXPECT_EQ(v, std::stoull(text));
      }
    }
  }
}

TEST_F(Convert, UnitsAndTypesAreAbsentWithoutASymbolTable) {
  put(dir / "r_001.csv",
      dataFile(";a;b", {"1718000000.000000;0;0.000000;1;1.5", "1718000000.010000;10000;0.010000;2;2"}));
  ASSERT_EQ(runConvert({"r_001.csv"}, dir).code, 0);
  const H5 h5(dir / "r.h5");
  EXPECT_EQ(h5.text("/block_1/a", "unit"), "<absent>");
  EXPECT_EQ(h5.text("/block_1/a", "iec_type"), "<absent>");
  EXPECT_EQ(h5.text("/block_1/a", "description"), "<absent>");
  EXPECT_EQ(h5.dataset("/block_1/a").cls, H5T_INTEGER);
  EXPECT_EQ(h5.dataset("/block_1/b").cls, H5T_FLOAT);
  EXPECT_EQ((h5.values<double>("/block_1/b")), (std::vector<double>{1.5, 2.0}));
}

// The exact time: the counter unwrapped from the first EpochTimestamp on, across a wrap and
// across a gap longer than a whole wrap (2 h), which only the EpochTimestamp step tells.
TEST_F(Convert, TimeIsTheCounterUnwrappedAcrossWrapsAndGaps) {
  const int64_t t0 = 1718000000000000 + 250000;
  const uint32_t s0 = 4294967295u - 5000;  // just below 2^32
  struct Row {
    int64_t t;
    uint32_t sios;
  };
  const int64_t twoHours = int64_t{7200} * 1000000;
  const std::vector<Row> rows = {
      {t0, s0},
      {t0 + 10000, static_cast<uint32_t>(s0 + 10000u)},  // wrapped
      {t0 + 20000, static_cast<uint32_t>(s0 + 20000u)},
      {t0 + 50000, static_cast<uint32_t>(s0 + 50000u)},  // a gap of 30 ms
      {t0 + 50000 + twoHours, static_cast<uint32_t>(s0 + 50000u + static_cast<uint32_t>(twoHours))}};
  std::vector<std::string> lines;
  const int64_t trigger = t0 + 20000;
  for (const Row& r : rows) {
    char line[160];
    const int64_t rel = r.t - trigger;
    std::snprintf(line, sizeof line, "%lld.%06lld;%u;%s%lld.%06lld;1", static_cast<long long>(r.t / 1000000),
                  static_cast<long long>(r.t % 1000000), r.sios, rel < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(rel) / 1000000), static_cast<long long>(std::llabs(rel) % 1000000));
    lines.push_back(line);
  }
  put(dir / "wrap_001.csv", dataFile(";x", lines));
  ASSERT_EQ(runConvert({"wrap_001.csv"}, dir).code, 0);
  const H5 h5(dir / "wrap.h5");
  const std::vector<int64_t> time = h5.values<int64_t>("/block_1/time");
  ASSERT_EQ(time.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(time[i], rows[i].t) << i;
  EXPECT_EQ(h5.number("/", "trigger_time_us"), trigger);
  EXPECT_EQ(h5.text("/", "trigger_time"), convert::isoTime(trigger));
  EXPECT_EQ(h5.number("/block_1", "counter_wraps"), 2);  // one, then one more in the 2 h gap
  EXPECT_EQ(h5.number("/block_1", "time_deviation_max_us"), 0);
  EXPECT_EQ(h5.number("/block_1", "sample_interval_us"), 10000);
  EXPECT_EQ(h5.number("/block_1", "gaps"), 2);
  EXPECT_EQ(h5.number("/block_1", "largest_gap_us"), twoHours);
  const std::vector<double> relative = h5.values<double>("/block_1/relative_time");
  EXPECT_DOUBLE_EQ(relative[0], -0.02);
  EXPECT_DOUBLE_EQ(relative[2], 0.0);
}

// An index with a variables block and two drive axes, naming its files with the folder the
// writer was given: the files beside the index are found.
TEST_F(Convert, IndexNamingFilesElsewhereFindsThemBesideIt) {
  const std::string vars =
      dataFile(";Task:x", {"1718000000.000000;100;-0.010000;1", "1718000000.010000;10100;0.000000;2"});
  const std::string axis1 = dataFile(";*DVX:D_Axis1:111", {"1718000000.002000;7;-0.008000;0.5"});
  const std::string axis2 = dataFile(";*DVX:D_Axis2:111", {"1718000000.002000;9;-0.008000;0.25"});
  put(dir / "rec_001.csv", vars);
  put(dir / "rec_002.csv", axis1);
  put(dir / "rec_003.csv", axis2);
  put(dir / "rec.csv",
      "tmp/rec/rec_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;Task:x\r\n"
      "tmp/rec/rec_002.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;*DVX:D_Axis1:111\r\n"
      "tmp/rec/rec_003.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;*DVX:D_Axis2:111\r\n");
  const Outcome o = runConvert({"rec.csv"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  const H5 h5(dir / "rec.h5");
  EXPECT_EQ(h5.text("/block_1", "provider"), "variables");
  EXPECT_EQ(h5.text("/block_2", "provider"), "drive");
  EXPECT_EQ(h5.text("/block_2", "axis"), "D_Axis1");
  EXPECT_EQ(h5.text("/block_3", "axis"), "D_Axis2");
  EXPECT_EQ(h5.number("/", "trigger_time_us"), 1718000000010000);
  EXPECT_EQ((h5.values<int64_t>("/block_3/time")), (std::vector<int64_t>{1718000000002000}));

  // The merged CSV: one line per distinct time, every block's columns.
  const Outcome m = runConvert({"--to", "csv-merged", "rec.csv"}, dir);
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(slurp(dir / "rec_merged.csv"),
            "time_us,time,relative_time,Task:x,*DVX:D_Axis1:111,*DVX:D_Axis2:111\r\n"
            "1718000000000000,2024-06-10T06:13:20.000000,-0.010000,1,,\r\n"
            "1718000000002000,2024-06-10T06:13:20.002000,-0.008000,,0.5,0.25\r\n"
            "1718000000010000,2024-06-10T06:13:20.010000,0.000000,2,,\r\n");
}

// A trigger recording of the continuous mode: its index begins with the trigger's time and may
// mark rows the drain lost; both kinds of line are notes, not data files.
TEST_F(Convert, AContinuousRecordingsIndexWithItsNotesIsRead) {
  put(dir / "tank_T001_001.csv",
      dataFile(";Task:x", {"1718000000.000000;100;-0.010000;1", "1718000000.010000;10100;0.000000;2"}));
  put(dir / "tank_T001.csv",
      "Trigger;1718000000.010000\r\n"
      "tank_T001_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;Task:x\r\n"
      "Gap;1718000000.020000;1718000000.050000;3\r\n");
  const Outcome o = runConvert({"tank_T001.csv"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  const H5 h5(dir / "tank_T001.h5");
  EXPECT_EQ((h5.values<int64_t>("/block_1/time")), (std::vector<int64_t>{1718000000000000, 1718000000010000}));
  EXPECT_EQ(h5.number("/", "trigger_time_us"), 1718000000010000);
  // A data file named Gap... is still a data file.
  put(dir / "Gaps.csv", "Gaps_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;Task:x\r\n");
  put(dir / "Gaps_001.csv", dataFile(";Task:x", {"1718000000.000000;100;0.000000;1"}));
  const Outcome g = runConvert({"Gaps.csv"}, dir);
  EXPECT_EQ(g.code, 0) << g.err;
}

TEST_F(Convert, AnEmptyBlockIsAGroupWithoutRows) {
  put(dir / "e_001.csv", dataFile(";a", {"1718000000.000000;0;0.000000;1"}));
  put(dir / "e_002.csv", "");
  const Outcome o = runConvert({"e_001.csv", "e_002.csv"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  const H5 h5(dir / "e.h5");
  EXPECT_EQ(h5.number("/block_2", "rows"), 0);
  EXPECT_EQ(h5.dataset("/block_2/time").count, 0u);
}

// A continuous recording's rotated files with one header are one block.
TEST_F(Convert, ASeriesOfDataFilesIsOneBlock) {
  put(dir / "c_001.csv", dataFile(";a", {"1718000000.000000;0;0.000000;1"}));
  put(dir / "c_002.csv", dataFile(";a", {"1718000000.010000;10000;0.010000;2"}));
  ASSERT_EQ(runConvert({"c_001.csv", "c_002.csv"}, dir).code, 0);
  const H5 h5(dir / "c.h5");
  EXPECT_EQ((h5.values<int64_t>("/block_1/a")), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h5.number("/block_1", "rows"), 2);
}

#endif  // OVTRACE_TOOL_HDF5

// Faults: a clear message naming the file, exit 1, and no file under the final name (nor a
// temporary one) left behind.
struct FaultCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  const char* message;
};

TEST_F(Convert, FaultsNameTheFileAndLeaveNothingBehind) {
  const std::string data = dataFile(";a", {"1718000000.000000;0;0.000000;1"});
  std::string gz;
  {
    // A real archive cut short.
    put(dir / "pack/x/x.csv", "x_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n");
    put(dir / "pack/x/x_001.csv", data);
    ASSERT_EQ(
        std::system(("tar -czf " + (dir / "x.tar.gz").string() + " -C " + (dir / "pack/x").string() + " .").c_str()),
        0);
    gz = slurp(dir / "x.tar.gz");
    fs::remove_all(dir / "pack");
    fs::remove(dir / "x.tar.gz");
  }
  const FaultCase cases[] = {
      {"damaged archive", {{"d.tar.gz", gz.substr(0, gz.size() / 2)}}, {"d.tar.gz"}, "d.tar.gz"},
      {"not an archive", {{"n.tar.gz", "plain text"}}, {"n.tar.gz"}, "n.tar.gz"},
      {"missing data file",
       {{"m.csv", "out/m_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n"}},
       {"m.csv"},
       "'out/m_001.csv' that the index"},
      {"no source file", {}, {"none.csv"}, "no file 'none.csv'"},
      {"a row cut short", {{"s_001.csv", data + "1718000000.010000;10000\r\n"}}, {"s_001.csv"}, "s_001.csv' line 3"},
      {"times whose step leaves 64 bits",
       {{"w_001.csv", dataFile(";a", {"-9000000000000.000000;0;0.000000;1", "9000000000000.000000;1;0.000000;1"})}},
       {"w_001.csv"},
       "w_001.csv' line 2: EpochTimestamp '-9000000000000.000000' is not a time"},
      {"a value not of its type",
       {{"v_001.csv", dataFile(";a", {"1718000000.000000;0;0.000000;1.5"})},
        {"sym.json", R"({"variables": [{"name": "a", "type": "DINT"}]})"}},
       {"--symbols", "sym.json", "v_001.csv"},
       "'1.5' is not a value of a's type DINT"},
      {"no symbol table", {{"a_001.csv", data}}, {"--symbols", "nope.json", "a_001.csv"}, "cannot read 'nope.json'"},
      {"a symbol table that is not one",
       {{"a_001.csv", data}, {"bad.json", "{\"variables\": 3"}},
       {"--symbols", "bad.json", "a_001.csv"},
       "cannot read the symbol table 'bad.json'"},
      {"the merged CSV of a missing data file",
       {{"q.csv", "q_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n"}},
       {"--to", "csv-merged", "q.csv"},
       "'q_001.csv' that the index"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) put(dir / name, text);
    const std::vector<std::string> before = files();
    // Where the program writes no HDF5, the same faults through the merged CSV.
    std::vector<std::string> args = c.args;
    if (!convert::haveHdf5() && std::find(args.begin(), args.end(), "--to") == args.end())
      args.insert(args.begin(), {"--to", "csv-merged"});
    const Outcome o = runConvert(args, dir);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(files(), before);  // no output, no temporary file
    for (const auto& [name, text] : c.files) fs::remove(dir / name);
  }
}

// Sources made to reach files elsewhere or to exhaust memory: each is refused with the reason,
// no file is written, and nothing outside the index's folder is read.
TEST_F(Convert, HostileSourcesAreRefusedWithTheReason) {
  const std::string data = dataFile(";a", {"1718000000.000000;0;0.000000;1"});
  put(dir / "outside/o_001.csv", data);
  put(dir / "in/l.csv", "l_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n");
  fs::create_symlink(dir / "outside/o_001.csv", dir / "in/l_001.csv");
  // An archive whose one member unpacks far beyond any export (zeros: a few MiB packed).
  fs::create_directories(dir / "bomb");
  ASSERT_EQ(std::system(("truncate -s 600M " + (dir / "bomb/b.csv").string() + " && tar -czf " +
                         (dir / "in/b.tar.gz").string() + " -C " + (dir / "bomb").string() + " b.csv")
                            .c_str()),
            0);
  fs::remove_all(dir / "bomb");
  // And one of empty members past any count an export has (the same file, named again and again).
  put(dir / "many/e.csv", "");
  ASSERT_EQ(std::system(("cd " + (dir / "many").string() + " && yes e.csv | head -n 65537 > list && tar -czf " +
                         (dir / "in/many.tar.gz").string() + " -T list")
                            .c_str()),
            0);
  fs::remove_all(dir / "many");
  const FaultCase cases[] = {
      {"an index naming a file above its folder",
       {{"in/u.csv", "../outside/o_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n"}},
       {"in/u.csv"},
       "outside the index's folder"},
      {"an index naming an absolute path",
       {{"in/p.csv", (dir / "outside/o_001.csv").string() + ";EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n"}},
       {"in/p.csv"},
       "outside the index's folder"},
      {"a data file beside the index that links elsewhere", {}, {"in/l.csv"}, "outside the index's folder"},
      {"a gzip bomb", {}, {"in/b.tar.gz"}, "unpacks to more than 512 MiB (at 'b.csv')"},
      {"an archive of countless members", {}, {"in/many.tar.gz"}, "holds more than 65536 members"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) put(dir / name, text);
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(dir / "in")) before.push_back(e.path().filename().string());
    std::vector<std::string> args = {"--to", "csv-merged"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runConvert(args, dir);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(dir / "in")) after.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    for (const auto& [name, text] : c.files) fs::remove(dir / name);
  }
}

// Files saved again by an editor or a spreadsheet: a byte order mark before the index's and the
// data file's first line, lines ending in LF alone.
TEST_F(Convert, AByteOrderMarkAndBareLineFeedsAreRead) {
  const std::string bom = "\xEF\xBB\xBF";
  put(dir / "k.csv", bom + "k_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\n");
  put(dir / "k_001.csv", bom + "EpochTimestamp;SiosTimeUsec;RelativeTime;a\n1718000000.000000;0;0.000000;1\n");
  const Outcome o = runConvert({"--to", "csv-merged", "-o", "out.csv", "k.csv"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");  // the index's header is the data file's: no warning
  EXPECT_EQ(slurp(dir / "out.csv"),
            "time_us,time,relative_time,a\r\n1718000000000000,2024-06-10T06:13:20.000000,0.000000,1\r\n");
}

// The output: an existing file is replaced by a whole new one and kept when the conversion
// fails (as --help says); a folder is refused before anything is written.
TEST_F(Convert, TheOutputReplacesAFileWholeAndRefusesAFolder) {
  put(dir / "a_001.csv", dataFile(";a", {"1718000000.000000;0;0.000000;1"}));
  put(dir / "out.csv", "old\n");
  EXPECT_EQ(runConvert({"--to", "csv-merged", "-o", "out.csv", "none_001.csv"}, dir).code, 1);
  EXPECT_EQ(slurp(dir / "out.csv"), "old\n");
  const Outcome replaced = runConvert({"--to", "csv-merged", "-o", "out.csv", "a_001.csv"}, dir);
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(slurp(dir / "out.csv").substr(0, 8), "time_us,");
  fs::create_directories(dir / "folder");
  const Outcome folder = runConvert({"--to", "csv-merged", "-o", "folder", "a_001.csv"}, dir);
  EXPECT_EQ(folder.code, 1);
  EXPECT_NE(folder.err.find("cannot write 'folder': it is a folder"), std::string::npos) << folder.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"a_001.csv", "folder", "out.csv"}));  // no temporary file
  // Nor a file the recording is read from: a data file, or one that the index names.
  const std::string source = slurp(dir / "a_001.csv");
  put(dir / "a.csv", "a_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--to", "csv-merged", "-o", "a_001.csv", "a_001.csv"},
                                             {"--to", "csv-merged", "-o", "./a_001.csv", "a.csv"}}) {
    const Outcome own = runConvert(args, dir);
    EXPECT_EQ(own.code, 1);
    EXPECT_NE(own.err.find("it is a file of the recording"), std::string::npos) << own.err;
    EXPECT_EQ(slurp(dir / "a_001.csv"), source);
  }
  EXPECT_NE(runConvert({"--help"}, dir).out.find("an existing file of that name is replaced"), std::string::npos);
}

// A server that answers otherwise than `ovtrace serve`: every answer ends the conversion with
// exit status 1 and a message naming the server, never a crash nor an endless loop.
TEST_F(Convert, AServerThatAnswersGarbageIsAnErrorNamingIt) {
  struct Case {
    const char* what;
    const char* trigger;  // the answer to TriggerTime
    const char* series;   // to every series read
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "<html>hello</html>", "", "without JSON"},
      {"a text for a number", R"({"value": "soon"})", "", "answered JSON of another form"},
      {"an array for an object", "[1, 2]", "", "answered JSON of another form"},
      {"times of text", R"({"value": 5})", R"({"times": ["x"], "values": [1]})", "answered JSON of another form"},
      {"times that do not rise", R"({"value": 5})", R"({"times": [7], "values": [1]})", "do not rise"},
      {"a negative time", R"({"value": 5})", R"({"times": [-7], "values": [1]})", "do not rise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Server server;
    server.Get(".*", [&c](const httplib::Request& req, httplib::Response& res) {
      const std::string& p = req.path;
      const char* body = p.find("TriggerTime") != std::string::npos              ? c.trigger
                         : p.find("RecordedDataPointName1") != std::string::npos ? R"({"value": "A"})"
                         : p.find("RecordedDataPointName") != std::string::npos  ? R"({"value": ""})"
                         : p.find("/series/") != std::string::npos               ? c.series
                                                                                 : "{}";
      res.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    const Outcome o =
        runConvert({"--to", "csv-merged", "-o", "out.csv", "http://127.0.0.1:" + std::to_string(port)}, dir);
    server.stop();
    thread.join();
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / "out.csv"));
  }
  // Nobody listening: a port that was free a moment ago.
  int port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  const Outcome o = runConvert({"--to", "csv-merged", "http://127.0.0.1:" + std::to_string(port)}, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("no connection"), std::string::npos) << o.err;
}

TEST_F(Convert, AnArchiveIsReadThroughItsIndex) {
  put(dir / "pack/x.csv", "tmp/x/x_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n");
  put(dir / "pack/x_001.csv", dataFile(";a", {"1718000000.000000;0;0.000000;1"}));
  ASSERT_EQ(std::system(("tar -czf " + (dir / "x.tar.gz").string() + " -C " + (dir / "pack").string() + " .").c_str()),
            0);
  const Outcome o = runConvert({"--to", "csv-merged", "-o", "out.csv", "x.tar.gz"}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(slurp(dir / "out.csv"),
            "time_us,time,relative_time,a\r\n1718000000000000,2024-06-10T06:13:20.000000,0.000000,1\r\n");
}

TEST_F(Convert, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--to", "xml", "a.csv"}, {"--separator", "x", "a.csv"}, {"--bogus", "a.csv"}}) {
    const Outcome o = runConvert(args, dir);
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find("usage: ovtrace convert"), std::string::npos);
  }
  const Outcome help = runConvert({"--help"}, dir);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--to FORMAT"), std::string::npos);
}

}  // namespace
