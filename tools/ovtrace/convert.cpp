#include "convert.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <rtapi/IecTypes.h>

#ifdef OVTRACE_TOOL_HDF5
#include <hdf5.h>
#endif

namespace convert {

namespace fs = std::filesystem;
using recording::Block;
using recording::Column;
using recording::Kind;
using recording::Recording;

namespace {

// A file written under a temporary name in the final file's folder and renamed onto it by
// commit(); removed when it was not committed.
class TempFile {
 public:
  explicit TempFile(const std::string& final) : final_(final) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // "" when made, else why not.
  std::string make() {
    fs::path folder = fs::path(final_).parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + fs::path(final_).filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return "cannot write in '" + folder.string() + "': " + std::strerror(errno);
    // The final file gets the permissions of any file this user makes, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    path_ = pattern;
    return {};
  }
  const std::string& path() const { return path_; }
  std::string commit() {
    if (std::rename(path_.c_str(), final_.c_str()) != 0)
      return "cannot rename '" + path_ + "' to '" + final_ + "': " + std::strerror(errno);
    path_.clear();
    return {};
  }

 private:
  std::string final_;
  std::string path_;
};

bool hasValues(const Column& c) { return c.missing < c.values.size(); }

}  // namespace

std::string isoTime(int64_t us) {
  int64_t seconds = us / 1000000;
  int64_t fraction = us % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date of a day number (days since 1970-01-01), proleptic Gregorian.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                static_cast<long long>(fraction));
  return text;
}

// ---- HDF5 ----

#ifdef OVTRACE_TOOL_HDF5

bool haveHdf5() { return true; }

namespace {

const char* unitOfTime() { return "us"; }

std::string datasetName(const Column& c, size_t k) {
  if (c.name.empty()) return "unnamed_" + std::to_string(k + 1);
  std::string name = c.name;
  std::replace(name.begin(), name.end(), '/', '_');
  if (name == "." || name == "time" || name == "relative_time" || name == "sios_time_usec") name = "point_" + name;
  return name;
}

// An HDF5 identifier closed with its owner.
class Id {
 public:
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// Collects the first failure of a run of HDF5 calls.
struct Writer {
  std::string error;
  bool check(bool ok, const std::string& what) {
    if (!ok && error.empty()) error = what;
    return ok;
  }

  void text(hid_t object, const char* name, const std::string& value) {
    if (!error.empty()) return;
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    Id space(H5Screate(H5S_SCALAR), H5Sclose);
    Id attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* p = value.c_str();
    check(attr.ok() && H5Awrite(attr.get(), type.get(), &p) >= 0, std::string("cannot write the attribute ") + name);
  }
  // An empty list is left out.
  void texts(hid_t object, const char* name, const std::vector<std::string>& values) {
    if (!error.empty() || values.empty()) return;
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    const hsize_t n = values.size();
    Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Id attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    std::vector<const char*> p;
    for (const std::string& v : values) p.push_back(v.c_str());
    check(attr.ok() && H5Awrite(attr.get(), type.get(), p.data()) >= 0,
          std::string("cannot write the attribute ") + name);
  }
  template <class T>
  void number(hid_t object, const char* name, hid_t type, T value) {
    if (!error.empty()) return;
    Id space(H5Screate(H5S_SCALAR), H5Sclose);
    Id attr(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(attr.ok() && H5Awrite(attr.get(), type, &value) >= 0, std::string("cannot write the attribute ") + name);
  }
  // A one-dimensional dataset of count elements of memType at data, stored as fileType.
  hid_t dataset(hid_t group, const std::string& name, hid_t fileType, hid_t memType, const void* data, size_t count) {
    if (!error.empty()) return -1;
    const hsize_t n = count;
    Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    const hid_t set = H5Dcreate2(group, name.c_str(), fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (!check(set >= 0, "cannot create the dataset " + name)) return -1;
    if (count != 0 &&
        !check(H5Dwrite(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0, "cannot write the dataset " + name)) {
      H5Dclose(set);
      return -1;
    }
    return set;
  }
};

// The file type of a kind: little-endian, as the controller stores it.
hid_t fileTypeOf(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return -1;  // an enum, made apart
    case Kind::Int8:
      return H5T_STD_I8LE;
    case Kind::Int16:
      return H5T_STD_I16LE;
    case Kind::Int32:
      return H5T_STD_I32LE;
    case Kind::Int64:
      return H5T_STD_I64LE;
    case Kind::UInt8:
      return H5T_STD_U8LE;
    case Kind::UInt16:
      return H5T_STD_U16LE;
    case Kind::UInt32:
      return H5T_STD_U32LE;
    case Kind::UInt64:
      return H5T_STD_U64LE;
    case Kind::Real:
      return H5T_IEEE_F32LE;
    case Kind::LReal:
      return H5T_IEEE_F64LE;
  }
  return H5T_STD_I64LE;
}

// The values of a column packed to their width (the memory layout of the file type).
std::vector<uint8_t> packed(const Column& c) {
  const Kind kind = c.kind;
  const size_t width = kind == Kind::Bool || kind == Kind::Int8 || kind == Kind::UInt8     ? 1
                       : kind == Kind::Int16 || kind == Kind::UInt16                       ? 2
                       : kind == Kind::Int32 || kind == Kind::UInt32 || kind == Kind::Real ? 4
                                                                                           : 8;
  std::vector<uint8_t> out(c.values.size() * width);
  for (size_t i = 0; i < c.values.size(); ++i) {
    const uint64_t v = c.values[i];
    std::memcpy(out.data() + i * width, &v, width);  // little-endian host
  }
  return out;
}

void writeColumn(Writer& w, hid_t group, const Column& c, size_t k) {
  const std::string name = datasetName(c, k);
  const Kind kind = c.kind;
  const std::vector<uint8_t> data = packed(c);
  hid_t set = -1;
  if (kind == Kind::Bool) {
    Id type(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
    int8_t f = 0, t = 1;
    H5Tenum_insert(type.get(), "FALSE", &f);
    H5Tenum_insert(type.get(), "TRUE", &t);
    set = w.dataset(group, name, type.get(), type.get(), data.data(), c.values.size());
  } else {
    set = w.dataset(group, name, fileTypeOf(kind), fileTypeOf(kind), data.data(), c.values.size());
  }
  if (set < 0) return;
  Id closer(set, H5Dclose);
  w.text(set, "name", c.name);
  if (c.iecType != 0) w.text(set, "iec_type", rtapi::IecType(c.iecType).name);
  if (!c.type.empty() && c.type != rtapi::IecType(c.iecType).name) w.text(set, "type", c.type);
  if (!c.unit.empty()) w.text(set, "unit", c.unit);
  if (!c.description.empty()) w.text(set, "description", c.description);
  if (c.missing > 0) w.number(set, "rows_without_value", H5T_STD_U64LE, static_cast<uint64_t>(c.missing));
}

void writeBlock(Writer& w, hid_t file, const Block& b, size_t n, std::optional<int64_t> trigger) {
  const std::string groupName = "block_" + std::to_string(n);
  Id group(H5Gcreate2(file, groupName.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!w.check(group.ok(), "cannot create the group " + groupName)) return;
  const hid_t g = group.get();
  w.text(g, "data_file", b.file);
  w.text(g, "provider", b.provider);
  if (!b.axis.empty()) w.text(g, "axis", b.axis);
  const auto u64 = [&](const char* name, uint64_t v) { w.number(g, name, H5T_STD_U64LE, v); };
  const auto i64 = [&](const char* name, int64_t v) { w.number(g, name, H5T_STD_I64LE, v); };
  u64("rows", b.time.size());
  if (b.intervalUs > 0) {
    i64("sample_interval_us", b.intervalUs);
    u64("rows_expected", b.expectedRows);
    u64("gaps", b.gaps);
    i64("largest_gap_us", b.largestGapUs);
  }
  if (b.completeness) {
    // The controller's own figures, beside those the rows show.
    w.text(g, "completeness_provider", b.completeness->provider);
    u64("completeness_expected_rows", b.completeness->expectedRows);
    u64("completeness_recorded_rows", b.completeness->recordedRows);
    u64("completeness_missed_cycles", b.completeness->missedCycles);
    i64("completeness_largest_gap_us", b.completeness->largestGapUs);
    i64("completeness_sample_time_us", b.completeness->sampleTimeUs);
  }
  u64("counter_wraps", b.counterWraps);
  i64("time_deviation_max_us", b.maxDeviationUs);
  std::vector<std::string> names, without;
  for (const Column& c : b.columns) (hasValues(c) ? names : without).push_back(c.name);
  w.texts(g, "data_points", names);
  w.texts(g, "data_points_without_values", without);

  if (hid_t set = w.dataset(g, "time", H5T_STD_I64LE, H5T_NATIVE_INT64, b.time.data(), b.time.size()); set >= 0) {
    Id closer(set, H5Dclose);
    w.text(set, "unit", unitOfTime());
    w.text(set, "description", "microseconds since 1970-01-01 00:00:00 of the controller clock");
  }
  std::vector<double> relative(b.time.size());
  const int64_t from = trigger.value_or(0);
  for (size_t i = 0; i < relative.size(); ++i) relative[i] = static_cast<double>(b.time[i] - from) / 1e6;
  if (hid_t set = w.dataset(g, "relative_time", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, relative.data(), relative.size());
      set >= 0) {
    Id closer(set, H5Dclose);
    w.text(set, "unit", "s");
    w.text(set, "description", trigger ? "seconds from the trigger" : "seconds since 1970 (no trigger)");
  }
  if (hid_t set = b.siosTime.empty() ? -1
                                     : w.dataset(g, "sios_time_usec", H5T_STD_U32LE, H5T_NATIVE_UINT32,
                                                 b.siosTime.data(), b.siosTime.size());
      set >= 0) {
    Id closer(set, H5Dclose);
    w.text(set, "unit", unitOfTime());
    w.text(set, "description", "the 32-bit microsecond counter as recorded; wraps every 2^32 us (71.6 minutes)");
  }
  std::set<std::string> taken;
  for (size_t k = 0; k < b.columns.size(); ++k) {
    const Column& c = b.columns[k];
    if (!hasValues(c)) continue;
    std::string name = datasetName(c, k);
    if (!taken.insert(name).second) continue;  // the same name twice in one block: the first counts
    writeColumn(w, g, c, k);
  }
}

// ---- The same block as a pandas frame ----
//
// pandas.read_hdf reads only the layout its own "fixed" format writes: a group with the
// attributes below, the column names (axis0), the index (axis1: the exact times as
// datetime64[ns]) and one value block per column, each stored transposed (rows x 1), with fixed
// length strings as PyTables writes them.

void fixedText(Writer& w, hid_t object, const char* name, const std::string& value) {
  if (!w.error.empty()) return;
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), std::max<size_t>(value.size(), 1));
  H5Tset_strpad(type.get(), H5T_STR_NULLTERM);
  // PyTables reads a UTF-8 text back as a text; "N." in ASCII is its pickle of None.
  H5Tset_cset(type.get(), value == "N." ? H5T_CSET_ASCII : H5T_CSET_UTF8);
  Id space(H5Screate(H5S_SCALAR), H5Sclose);
  Id attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  std::string padded = value;
  padded.resize(std::max<size_t>(value.size(), 1), '\0');
  w.check(attr.ok() && H5Awrite(attr.get(), type.get(), padded.data()) >= 0,
          std::string("cannot write the attribute ") + name);
}

// A dataset of fixed-length names, as pandas keeps an index of texts.
void namesArray(Writer& w, hid_t group, const char* name, const std::vector<std::string>& names) {
  size_t width = 1;
  for (const std::string& n : names) width = std::max(width, n.size());
  std::string bytes(width * names.size(), '\0');
  for (size_t k = 0; k < names.size(); ++k) std::memcpy(&bytes[k * width], names[k].data(), names[k].size());
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), width);
  H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
  const hid_t set = w.dataset(group, name, type.get(), type.get(), bytes.data(), names.size());
  if (set < 0) return;
  Id closer(set, H5Dclose);
  fixedText(w, set, "kind", "string");
  fixedText(w, set, "name", "N.");
  w.number(set, "transposed", H5T_STD_U8LE, uint8_t{1});
}

void writeFrame(Writer& w, hid_t parent, const Block& b, size_t n) {
  const std::string groupName = "block_" + std::to_string(n);
  Id group(H5Gcreate2(parent, groupName.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!w.check(group.ok(), "cannot create the group pandas/" + groupName)) return;
  const hid_t g = group.get();
  std::vector<const Column*> columns;
  std::set<std::string> taken;
  for (const Column& c : b.columns)
    if (hasValues(c) && taken.insert(c.name).second) columns.push_back(&c);
  fixedText(w, g, "pandas_type", "frame");
  fixedText(w, g, "pandas_version", "0.15.2");
  fixedText(w, g, "encoding", "UTF-8");
  fixedText(w, g, "errors", "strict");
  w.number(g, "ndim", H5T_STD_I64LE, int64_t{2});
  w.number(g, "nblocks", H5T_STD_I64LE, static_cast<int64_t>(columns.size()));
  fixedText(w, g, "axis0_variety", "regular");
  fixedText(w, g, "axis1_variety", "regular");
  std::vector<std::string> names;
  for (const Column* c : columns) names.push_back(c->name);
  namesArray(w, g, "axis0", names);
  std::vector<int64_t> ns(b.time.size());
  for (size_t i = 0; i < ns.size(); ++i) ns[i] = b.time[i] * 1000;
  if (hid_t set = w.dataset(g, "axis1", H5T_STD_I64LE, H5T_NATIVE_INT64, ns.data(), ns.size()); set >= 0) {
    Id closer(set, H5Dclose);
    fixedText(w, set, "kind", "datetime64");
    fixedText(w, set, "index_class", "datetime");
    fixedText(w, set, "freq", "N.");
    fixedText(w, set, "name", "time");
    w.number(set, "transposed", H5T_STD_U8LE, uint8_t{1});
  }
  for (size_t k = 0; k < columns.size() && w.error.empty(); ++k) {
    const Column& c = *columns[k];
    const std::string block = "block" + std::to_string(k);
    fixedText(w, g, (block + "_items_variety").c_str(), "regular");
    namesArray(w, g, (block + "_items").c_str(), {c.name});
    const std::vector<uint8_t> data = packed(c);
    const hsize_t dims[2] = {c.values.size(), 1};
    Id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    // BOOL as PyTables keeps numpy's bool: an 8-bit bit field.
    const hid_t type = c.kind == Kind::Bool ? H5T_STD_B8LE : fileTypeOf(c.kind);
    const std::string values = block + "_values";
    std::string where = "pandas/" + groupName;
    where += "/" + values;
    Id set(H5Dcreate2(g, values.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    if (!w.check(set.ok(), "cannot create " + where)) return;
    if (!c.values.empty())
      w.check(H5Dwrite(set.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) >= 0, "cannot write " + where);
    w.number(set.get(), "transposed", H5T_STD_U8LE, uint8_t{1});
  }
}

// The length of the UTF-8 sequence at text[at], 0 when none begins there.
size_t utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  const unsigned char d = byte(at + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
    return 0;  // overlong, a surrogate, or beyond U+10FFFF
  return n;
}

bool isUtf8(const std::string& text) {
  for (size_t at = 0, n; at < text.size(); at += n)
    if ((n = utf8Length(text, at)) == 0) return false;
  return true;
}

// The text with U+FFFD for each byte that begins no UTF-8 sequence.
std::string asUtf8(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t n = utf8Length(text, at);
    out += n ? text.substr(at, n) : "\xEF\xBF\xBD";
    at += n ? n : 1;
  }
  return out;
}

// The recording's texts as the HDF5 file declares them, UTF-8 (names a data file or the
// controller gave in another encoding): h5py and pandas, which decode them, then read the file.
const Recording& withUtf8Texts(const Recording& rec, Recording& copy) {
  const auto fine = [](const Block& b) {
    return isUtf8(b.file) && isUtf8(b.axis) && std::all_of(b.columns.begin(), b.columns.end(), [](const Column& c) {
             return isUtf8(c.name) && isUtf8(c.type) && isUtf8(c.unit) && isUtf8(c.description);
           });
  };
  if (isUtf8(rec.name) && isUtf8(rec.source) && std::all_of(rec.blocks.begin(), rec.blocks.end(), fine)) return rec;
  copy = rec;
  copy.name = asUtf8(copy.name);
  copy.source = asUtf8(copy.source);
  for (Block& b : copy.blocks) {
    b.file = asUtf8(b.file);
    b.axis = asUtf8(b.axis);
    for (Column& c : b.columns) {
      c.name = asUtf8(c.name);
      c.type = asUtf8(c.type);
      c.unit = asUtf8(c.unit);
      c.description = asUtf8(c.description);
    }
  }
  return copy;
}

}  // namespace

std::string writeHdf5(const Recording& given, const std::string& path) {
  Recording copy;
  const Recording& rec = withUtf8Texts(given, copy);
  TempFile temp(path);
  if (std::string e = temp.make(); !e.empty()) return e;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Writer w;
  {
    Id file(H5Fcreate(temp.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return "cannot create the HDF5 file '" + temp.path() + "'";
    const hid_t f = file.get();
    w.text(f, "recording", rec.name);
    w.text(f, "source", rec.source);
    if (rec.triggerUs) {
      w.number(f, "trigger_time_us", H5T_STD_I64LE, *rec.triggerUs);
      w.text(f, "trigger_time", isoTime(*rec.triggerUs));
    }
    for (size_t n = 0; n < rec.blocks.size() && w.error.empty(); ++n)
      writeBlock(w, f, rec.blocks[n], n + 1, rec.triggerUs);
    Id frames(H5Gcreate2(f, "pandas", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    w.check(frames.ok(), "cannot create the group pandas");
    for (size_t n = 0; n < rec.blocks.size() && w.error.empty(); ++n) writeFrame(w, frames.get(), rec.blocks[n], n + 1);
    if (w.error.empty() && H5Fflush(f, H5F_SCOPE_GLOBAL) < 0) w.error = "cannot write '" + temp.path() + "'";
  }
  if (!w.error.empty()) return "cannot write '" + path + "': " + w.error;
  return temp.commit();
}

#else

bool haveHdf5() { return false; }

std::string writeHdf5(const Recording&, const std::string&) {
  return "this build of ovtrace writes no HDF5 (libhdf5 was not found when it was built); --to csv-merged works";
}

#endif

// ---- Merged CSV ----

namespace {

// A value's text: integers in decimal, REAL and LREAL in the shortest form that reads back to
// the same bits.
char* formatValue(char* out, Kind kind, uint64_t v) {
  char* end = out + 32;
  switch (kind) {
    case Kind::Bool:
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64:
      return std::to_chars(out, end, v).ptr;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return std::to_chars(out, end, static_cast<int64_t>(v)).ptr;
    case Kind::Real: {
      float f;
      const uint32_t b = static_cast<uint32_t>(v);
      std::memcpy(&f, &b, sizeof f);
      if (f != f) return out;
      return std::to_chars(out, end, f).ptr;
    }
    case Kind::LReal: {
      double d;
      std::memcpy(&d, &v, sizeof d);
      if (d != d) return out;
      return std::to_chars(out, end, d).ptr;
    }
  }
  return out;
}

}  // namespace

std::string writeMergedCsv(const Recording& rec, const std::string& path, const MergedOptions& options) {
  TempFile temp(path);
  if (std::string e = temp.make(); !e.empty()) return e;
  FILE* out = std::fopen(temp.path().c_str(), "wb");
  if (!out) return "cannot write '" + temp.path() + "': " + std::strerror(errno);
  const char sep = options.separator;
  std::map<std::string, int> uses;
  for (const Block& b : rec.blocks)
    for (const Column& c : b.columns) ++uses[c.name];
  std::string header = std::string("time_us") + sep + "time" + sep + "relative_time";
  std::string units = std::string("us") + sep + sep + "s";
  for (size_t n = 0; n < rec.blocks.size(); ++n)
    for (const Column& c : rec.blocks[n].columns) {
      header += sep + c.name + (uses[c.name] > 1 ? " [block_" + std::to_string(n + 1) + "]" : "");
      units += sep + c.unit;
    }
  std::string text = header + "\r\n";
  if (options.unitsRow) text += units + "\r\n";
  // The next row of each block; the lines go in the order of their exact times.
  std::vector<size_t> next(rec.blocks.size(), 0);
  const int64_t from = rec.triggerUs.value_or(0);
  char field[64];
  bool ok = true;
  for (;;) {
    std::optional<int64_t> t;
    for (size_t n = 0; n < rec.blocks.size(); ++n)
      if (next[n] < rec.blocks[n].time.size() && (!t || rec.blocks[n].time[next[n]] < *t))
        t = rec.blocks[n].time[next[n]];
    if (!t) break;
    text.append(field, std::to_chars(field, field + sizeof field, *t).ptr);
    text += sep;
    text += isoTime(*t);
    text += sep;
    const int64_t rel = *t - from;
    const uint64_t mag = rel < 0 ? 0 - static_cast<uint64_t>(rel) : static_cast<uint64_t>(rel);
    std::snprintf(field, sizeof field, "%s%llu.%06llu", rel < 0 ? "-" : "",
                  static_cast<unsigned long long>(mag / 1000000), static_cast<unsigned long long>(mag % 1000000));
    text += field;
    for (size_t n = 0; n < rec.blocks.size(); ++n) {
      const Block& b = rec.blocks[n];
      const bool here = next[n] < b.time.size() && b.time[next[n]] == *t;
      for (const Column& c : b.columns) {
        text += sep;
        if (here && hasValues(c)) text.append(field, formatValue(field, c.kind, c.values[next[n]]));
      }
      if (here) ++next[n];
    }
    text += "\r\n";
    if (text.size() > (1u << 20)) {
      ok = ok && std::fwrite(text.data(), 1, text.size(), out) == text.size();
      text.clear();
    }
  }
  ok = ok && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) return "cannot write '" + temp.path() + "': " + std::strerror(errno);
  return temp.commit();
}

}  // namespace convert
