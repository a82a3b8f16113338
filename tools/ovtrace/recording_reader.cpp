#include "recording_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <httplib.h>
#include <rtapi/IecTypes.h>
#include <nlohmann/json.hpp>

#ifdef OVTRACE_TOOL_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace recording {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// How long a server's answer may take (its connection, and each read of a request's answer).
constexpr int kServerTimeoutS = 30;
constexpr int64_t kWrap = int64_t{1} << 32;
// The time base lets the calendar time follow the counter while the two differ by less than
// 0.1 s; a larger step between them is a clock jump, reported as a warning.
constexpr int64_t kClockJumpUs = 100000;

bool readFile(const fs::path& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read '" + path.string() + "': " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = "cannot read '" + path.string() + "': " + std::strerror(errno);
    return false;
  }
  text = std::move(s).str();
  return true;
}

// A UTF-8 byte order mark, which an editor or a spreadsheet may put before the first line.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
std::string_view withoutBom(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

// The lines of a text, without their CR LF (or LF).
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

void splitFields(std::string_view line, char separator, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// "S.ffffff" (any decimal mark) as microseconds, exactly; a time between -1 s and 0 carries its
// sign on the seconds ("-0.250000").
bool parseMicros(std::string_view text, int64_t& out) {
  if (text.size() < 8) return false;
  const std::string_view fraction = text.substr(text.size() - 6);
  std::string_view seconds = text.substr(0, text.size() - 7);
  bool negative = false;
  if (!seconds.empty() && seconds.front() == '-') {
    negative = true;
    seconds.remove_prefix(1);
  }
  uint64_t s = 0, f = 0;
  auto r = std::from_chars(seconds.data(), seconds.data() + seconds.size(), s);
  if (r.ec != std::errc() || r.ptr != seconds.data() + seconds.size() || seconds.empty()) return false;
  r = std::from_chars(fraction.data(), fraction.data() + fraction.size(), f);
  if (r.ec != std::errc() || r.ptr != fraction.data() + fraction.size()) return false;
  // Up to 10^12 s (the year 33658) either side of 1970: the steps between two such times, and
  // the counter's wraps in them, stay within 64 bits.
  if (s >= 1000000000000u) return false;
  const int64_t magnitude = static_cast<int64_t>(s) * 1000000 + static_cast<int64_t>(f);
  out = negative ? -magnitude : magnitude;
  return true;
}

template <class T>
bool parseInteger(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// A float field with the file's decimal mark; the text is read straight into the type, so a
// REAL is rounded once, not through a double first.
template <class T>
bool parseFloat(std::string_view text, char decimalMark, T& out) {
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  if (decimalMark != '.')
    if (char* mark = static_cast<char*>(std::memchr(buffer, decimalMark, text.size()))) *mark = '.';
  const char* begin = buffer;
  const char* end = buffer + text.size();
  if (*begin == '+') ++begin;
  const auto r = std::from_chars(begin, end, out);
  if (r.ec == std::errc() && r.ptr == end) return true;
  if (r.ec != std::errc::result_out_of_range || r.ptr != end) return false;
  // Beyond the type's range (the 15 digits of the largest LREAL round up past it) or below its
  // smallest: what strtod and strtof make of it, infinity or the nearest subnormal or zero.
  if constexpr (sizeof(T) == sizeof(float))
    out = std::strtof(buffer, nullptr);
  else
    out = std::strtod(buffer, nullptr);
  return true;
}

Kind kindOf(uint32_t code) {
  const rtapi::IecTypeInfo& t = rtapi::IecType(code);
  switch (t.kind) {
    case rtapi::IecKind::Bool:
      return Kind::Bool;
    case rtapi::IecKind::Signed:
      return t.size == 1 ? Kind::Int8 : t.size == 2 ? Kind::Int16 : t.size == 4 ? Kind::Int32 : Kind::Int64;
    case rtapi::IecKind::Unsigned:
      return t.size == 1 ? Kind::UInt8 : t.size == 2 ? Kind::UInt16 : t.size == 4 ? Kind::UInt32 : Kind::UInt64;
    case rtapi::IecKind::Float:
      return t.size == 4 ? Kind::Real : Kind::LReal;
    case rtapi::IecKind::None:
      break;
  }
  return Kind::Int64;
}

template <class T>
bool inRange(int64_t v) {
  return v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
         v <= static_cast<int64_t>(std::numeric_limits<T>::max());
}

// One field into a column of a known kind; false when the text is not a value of it.
bool storeTyped(Column& c, std::string_view field, char decimalMark) {
  switch (c.kind) {
    case Kind::Bool:
      if (field == "0" || field == "1") {
        c.values.push_back(field == "1" ? 1 : 0);
        return true;
      }
      return false;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: {
      int64_t v = 0;
      if (!parseInteger(field, v)) return false;
      const bool fits = c.kind == Kind::Int8    ? inRange<int8_t>(v)
                        : c.kind == Kind::Int16 ? inRange<int16_t>(v)
                        : c.kind == Kind::Int32 ? inRange<int32_t>(v)
                                                : true;
      if (!fits) return false;
      c.values.push_back(static_cast<uint64_t>(v));
      return true;
    }
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64: {
      uint64_t v = 0;
      if (!parseInteger(field, v)) return false;
      const uint64_t max = c.kind == Kind::UInt8    ? 0xFFu
                           : c.kind == Kind::UInt16 ? 0xFFFFu
                           : c.kind == Kind::UInt32 ? 0xFFFFFFFFu
                                                    : std::numeric_limits<uint64_t>::max();
      // BYTE and WORD are written from their whole slot word, so their text may exceed their size.
      if (v > max && !(c.kind != Kind::UInt64 && v <= 0xFFFFFFFFu && c.iecType != 0 &&
                       rtapi::IecTextOf(c.iecType) == rtapi::IecText::Word))
        return false;
      c.values.push_back(v);
      return true;
    }
    case Kind::Real: {
      float v = 0;
      if (!parseFloat(field, decimalMark, v)) return false;
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      c.values.push_back(bits);
      return true;
    }
    case Kind::LReal: {
      double v = 0;
      if (!parseFloat(field, decimalMark, v)) return false;
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      c.values.push_back(bits);
      return true;
    }
  }
  return false;
}

uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

double doubleOf(const Column& c, uint64_t bits) {
  if (c.kind == Kind::LReal) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  if (c.kind == Kind::UInt64) return static_cast<double>(bits);
  return static_cast<double>(static_cast<int64_t>(bits));
}

// One field into a column whose type is not known: integers while every field is one (signed,
// or unsigned once a value needs it), doubles from the first that is not.
void storeUntyped(Column& c, std::string_view field, char decimalMark) {
  if (c.kind == Kind::Int64 || c.kind == Kind::UInt64) {
    int64_t s = 0;
    uint64_t u = 0;
    if (c.kind == Kind::Int64 && parseInteger(field, s)) {
      c.values.push_back(static_cast<uint64_t>(s));
      return;
    }
    if (parseInteger(field, u) &&
        (c.kind == Kind::UInt64 ||
         std::none_of(c.values.begin(), c.values.end(), [](uint64_t v) { return static_cast<int64_t>(v) < 0; }))) {
      c.kind = Kind::UInt64;
      c.values.push_back(u);
      return;
    }
    for (uint64_t& v : c.values) v = bitsOf(doubleOf(c, v));
    c.kind = Kind::LReal;
  }
  double d = std::numeric_limits<double>::quiet_NaN();
  if (!parseFloat(field, decimalMark, d)) ++c.missing;
  c.values.push_back(bitsOf(d));
}

bool isFloat(Kind k) { return k == Kind::Real || k == Kind::LReal; }
bool isSigned(Kind k) { return k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int64; }

// An integer column with empty fields among its values goes on as LREAL, NaN where a field is
// empty: called at the first row that mixes the two, when either every row so far is empty (its
// placeholders become NaN) or none is.
void toLRealWithGaps(Column& c) {
  const bool allMissing = c.missing == c.values.size();
  for (uint64_t& v : c.values) v = bitsOf(allMissing ? std::numeric_limits<double>::quiet_NaN() : doubleOf(c, v));
  c.kind = Kind::LReal;
}

void storeMissing(Column& c) {
  if (!isFloat(c.kind) && c.missing == 0 && !c.values.empty()) toLRealWithGaps(c);
  ++c.missing;
  if (c.kind == Kind::Real) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t bits;
    std::memcpy(&bits, &nan, sizeof bits);
    c.values.push_back(bits);
  } else if (c.kind == Kind::LReal) {
    c.values.push_back(bitsOf(std::numeric_limits<double>::quiet_NaN()));
  } else {
    c.values.push_back(0);
  }
}

// The axis of a drive data point's full name (*DVX:AXIS:PARID), "" for any other name.
std::string axisOf(const std::string& name) {
  if (name.rfind("*DVX:", 0) != 0) return {};
  const size_t colon = name.rfind(':');
  return colon > 5 ? name.substr(5, colon - 5) : std::string();
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Whether path lies within folder once both are resolved (links followed, "." and ".." taken).
bool insideFolder(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(base);
  return !rel.empty() && rel.is_relative() && *rel.begin() != "..";
}

// The recording's name from a data file's name: tank_002.csv gives tank.
std::string recordingName(const std::string& file) {
  std::string stem = fs::path(file).stem().string();
  const size_t underscore = stem.rfind('_');
  if (underscore != std::string::npos && underscore + 1 < stem.size() &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(underscore) + 1, stem.end(),
                  [](char ch) { return ch >= '0' && ch <= '9'; }))
    stem.resize(underscore);
  return stem;
}

// A line a continuous recording's index holds beside those naming data files: "Gap" (rows the
// drain lost, their time range) or "Trigger" (a trigger's time), each followed by the separator.
bool continuousNote(std::string_view line) {
  for (std::string_view word : {std::string_view("Gap"), std::string_view("Trigger")}) {
    if (line.size() > word.size() && line.substr(0, word.size()) == word) {
      const unsigned char next = static_cast<unsigned char>(line[word.size()]);
      if (!std::isalnum(next) && next != '_' && next != '.') return true;
    }
  }
  return false;
}

// An index file's lines: the data file each names and the header the index gives for it.
struct IndexLine {
  std::string file;
  std::string header;
};

bool parseIndex(std::string_view text, const std::string& file, std::vector<IndexLine>& out, std::string& error,
                Rows rows) {
  for (std::string_view line : linesOf(withoutBom(text))) {
    if (line.empty() || continuousNote(line)) continue;
    const size_t at = line.find("EpochTimestamp");
    if ((at == std::string_view::npos || at < 2) && rows == Rows::Salvage) continue;  // a note
    if (at == std::string_view::npos || at < 2) {
      error = "'" + file + "' is not an index file: a line names no data file followed by its header";
      return false;
    }
    out.push_back({std::string(line.substr(0, at - 1)), std::string(line.substr(at))});
  }
  if (out.empty()) {
    error = "the index file '" + file + "' names no data file (the recording has no samples)";
    return false;
  }
  return true;
}

bool looksLikeIndex(std::string_view text) {
  for (std::string_view line : linesOf(withoutBom(text.substr(0, 4096)))) {
    if (continuousNote(line)) continue;
    const size_t at = line.find("EpochTimestamp");
    return at != std::string_view::npos && at >= 2;
  }
  return false;
}

void addWarnings(Recording& out, const Block& block) {
  if (block.maxDeviationUs > kClockJumpUs)
    out.warnings.push_back("in '" + block.file + "' the counter and EpochTimestamp disagree by up to " +
                           std::to_string(block.maxDeviationUs) + " us (a clock jump); the time follows the counter");
}

bool readBlocks(const std::vector<std::pair<std::string, std::string>>& files, const Symbols& symbols, Recording& out,
                std::string& error, Rows rows) {
  for (const auto& [name, text] : files) {
    Block block;
    if (!parseDataFile(text, name, symbols, block, error, rows)) return false;
    out.blocks.push_back(std::move(block));
  }
  std::optional<int64_t> trigger;
  bool agree = true;
  for (Block& b : out.blocks) {
    addWarnings(out, b);
    if (!b.triggerUs) continue;
    if (trigger && *trigger != *b.triggerUs) agree = false;
    trigger = b.triggerUs;
  }
  if (!agree) out.warnings.push_back("the data files measure RelativeTime from different trigger times");
  // A recording that ended without a trigger measures from 0.
  if (agree && trigger && *trigger != 0) out.triggerUs = trigger;
  return true;
}

// Appends block b to a: the rows of a continuous recording's next file.
void append(Block& a, Block&& b) {
  a.epochTime.insert(a.epochTime.end(), b.epochTime.begin(), b.epochTime.end());
  a.siosTime.insert(a.siosTime.end(), b.siosTime.begin(), b.siosTime.end());
  a.relativeUs.insert(a.relativeUs.end(), b.relativeUs.begin(), b.relativeUs.end());
  for (size_t k = 0; k < a.columns.size(); ++k) {
    Column& c = a.columns[k];
    Column& d = b.columns[k];
    if (c.kind != d.kind) {
      // Untyped columns that one file read as integers and the next as floats.
      if (c.kind != Kind::LReal)
        for (uint64_t& v : c.values) v = bitsOf(doubleOf(c, v));
      if (d.kind != Kind::LReal)
        for (uint64_t& v : d.values) v = bitsOf(doubleOf(d, v));
      c.kind = Kind::LReal;
    }
    c.values.insert(c.values.end(), d.values.begin(), d.values.end());
    c.missing += d.missing;
  }
  a.file += ", " + b.file;
}

std::string headerOf(std::string_view text) {
  text = withoutBom(text);
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

#ifdef OVTRACE_TOOL_LIBARCHIVE
bool readArchive(const std::string& path, std::vector<std::pair<std::string, std::string>>& entries,
                 std::string& error) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool ok = true;
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    error = "cannot read the archive '" + path +
            "': " + (archive_error_string(a) ? archive_error_string(a) : "not a gzip-compressed tar file");
    ok = false;
  } else {
    struct archive_entry* entry = nullptr;
    uint64_t unpacked = 0;
    int r;
    size_t members = 0;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      if (++members > kMaxArchiveMembers) {
        error = "the archive '" + path + "' holds more than " + std::to_string(kMaxArchiveMembers) +
                " members: far more than any export of a recording, so it is not read";
        ok = false;
        break;
      }
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* member = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      std::string content;
      char buffer[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
        unpacked += static_cast<uint64_t>(n);
        if (unpacked > kMaxUnpackedBytes) break;
        content.append(buffer, static_cast<size_t>(n));
      }
      if (unpacked > kMaxUnpackedBytes) {
        error = "the archive '" + path + "' unpacks to more than " + std::to_string(kMaxUnpackedBytes >> 20) +
                " MiB (at '" + member + "'): larger than any export of a recording, so it is not read";
        ok = false;
        break;
      }
      if (n < 0) {
        r = ARCHIVE_FATAL;
        break;
      }
      entries.emplace_back(member, std::move(content));
    }
    if (ok && r != ARCHIVE_EOF) {
      error = "the archive '" + path +
              "' is damaged: " + (archive_error_string(a) ? archive_error_string(a) : "it ends inside an entry");
      ok = false;
    }
  }
  archive_read_free(a);
  return ok;
}
#else
bool readArchive(const std::string& path, std::vector<std::pair<std::string, std::string>>&, std::string& error) {
  error = "cannot read the archive '" + path + "': this build of ovtrace has no libarchive";
  return false;
}
#endif

// A data point's entry: by its name, or a drive parameter's full name (*DVX:Drive_Axis1:PARID)
// by the drive's name (*DVX:Drive:PARID), as a symbol table lists it.
Symbols::const_iterator findSymbol(const Symbols& symbols, const std::string& name) {
  auto it = symbols.find(name);
  if (it != symbols.end() || name.rfind("*DVX:", 0) != 0) return it;
  const size_t axis = name.find("_Axis");
  const size_t colon = name.rfind(':');
  if (axis == std::string::npos || colon == std::string::npos || axis > colon) return symbols.end();
  return symbols.find(name.substr(0, axis) + name.substr(colon));
}

bool isArchive(const std::string& path) {
  const std::string name = baseName(path);
  return name.size() > 7 && (name.ends_with(".tar.gz") || name.ends_with(".tgz"));
}

// The symbols of /api/symbols's answer; throws json::exception when it has another form.
Symbols symbolsOf(const json& doc) {
  Symbols out;
  for (const char* list : {"variables", "driveParameters"}) {
    if (!doc.contains(list)) continue;
    for (const json& s : doc.at(list)) {
      Symbol sym;
      sym.type = s.value("type", "");
      sym.unit = s.value("unit", "");
      sym.description = s.value("description", "");
      out[s.at("name").get<std::string>()] = sym;
    }
  }
  if (doc.contains("units"))
    for (const auto& [name, unit] : doc.at("units").items()) out[name].unit = unit.get<std::string>();
  return out;
}

// ---- The records object of a running controller, through `ovtrace serve` ----

std::string pathEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    if (std::isalnum(ch) || std::strchr("-._~", ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// GET path as JSON; false with error naming the request when it fails.
bool getJson(httplib::Client& client, const std::string& url, const std::string& path, json& out, std::string& error) {
  const httplib::Result r = client.Get(path);
  if (!r) {
    const httplib::Error e = r.error();
    error = "cannot reach '" + url + "': " +
            (e == httplib::Error::Connection ? "no connection (is `ovtrace serve` running there?)"
             : e == httplib::Error::Read  ? "no answer to " + path + " within " + std::to_string(kServerTimeoutS) + " s"
             : e == httplib::Error::Write ? "the request to " + path + " could not be sent"
                                          : httplib::to_string(e));
    return false;
  }
  out = json::parse(r->body, nullptr, false);
  if (r->status != 200 || out.is_discarded()) {
    error = "'" + url + path + "' answered " + std::to_string(r->status) +
            (out.is_object() && out.contains("error") ? ": " + out["error"].dump()
             : out.is_discarded()                     ? " without JSON (is it `ovtrace serve`?)"
                                                      : std::string());
    return false;
  }
  return true;
}

bool readServerAnswers(const std::string& url, const Symbols& given, Recording& out, std::string& error);

// The records object's recording; an answer of another form than `ovtrace serve` gives is an
// error naming the server, not a crash.
bool readServer(const std::string& url, const Symbols& given, Recording& out, std::string& error) {
  try {
    return readServerAnswers(url, given, out, error);
  } catch (const json::exception& e) {
    error = "'" + url + "' answered JSON of another form than `ovtrace serve` gives: " + e.what();
    return false;
  }
}

bool readServerAnswers(const std::string& url, const Symbols& given, Recording& out, std::string& error) {
  httplib::Client client(url);
  client.set_connection_timeout(kServerTimeoutS, 0);
  client.set_read_timeout(kServerTimeoutS, 0);
  const std::string records = "/api/objects/NewTraceRecord";
  json doc;
  Symbols symbols = given;
  if (symbols.empty() && getJson(client, url, "/api/symbols", doc, error)) symbols = symbolsOf(doc);
  // A server that does not answer at all ends it here; one without a symbol table goes on.
  if (error.rfind("cannot reach", 0) == 0) return false;
  error.clear();
  if (!getJson(client, url, records + "/properties/TriggerTime", doc, error)) return false;
  const int64_t trigger = doc.value("value", int64_t{0});
  out.name = "NewTraceRecord";
  if (trigger != 0) out.triggerUs = trigger;
  // The data points in the records object's numbering; those with the same time stamps, one
  // after the other, came from one sample block.
  std::vector<int64_t> lastTimes;
  for (uint32_t n = 1; n <= 4096; ++n) {
    if (!getJson(client, url, records + "/properties/RecordedDataPointName" + std::to_string(n), doc, error))
      return false;
    const std::string name = doc.value("value", "");
    if (name.empty()) break;
    std::vector<int64_t> times;
    std::vector<double> values;
    for (uint64_t above = 0;;) {
      const std::string query = records + "/series/" + pathEncoded(name) + "?above=" + std::to_string(above);
      if (!getJson(client, url, query, doc, error)) return false;
      const json& t = doc["times"];
      const json& v = doc["values"];
      if (!t.is_array() || !v.is_array() || t.size() != v.size()) {
        error = "'" + url;
        error += query + "' answered no series";
        return false;
      }
      for (size_t i = 0; i < t.size(); ++i) {
        times.push_back(t[i].get<int64_t>());
        values.push_back(v[i].is_number() ? v[i].get<double>() : std::numeric_limits<double>::quiet_NaN());
      }
      if (t.empty()) break;
      // Each answer continues above the last time stamp; one that does not would be asked again
      // for ever.
      if (t.back().get<uint64_t>() <= above) {
        error = "'" + url;
        error += query + "' answered time stamps that do not rise above the one asked for";
        return false;
      }
      above = t.back().get<uint64_t>();
    }
    if (out.blocks.empty() || times != lastTimes) {
      out.blocks.emplace_back();
      Block& b = out.blocks.back();
      b.file = url + records + " from data point " + std::to_string(n);
      b.epochTime = times;
      for (const int64_t time : times) b.relativeUs.push_back(time - trigger);
      lastTimes = times;
    }
    Block& b = out.blocks.back();
    Column c;
    c.name = name;
    if (auto it = findSymbol(symbols, name); it != symbols.end()) {
      c.type = it->second.type;
      c.unit = it->second.unit;
      c.description = it->second.description;
      c.iecType = iecCode(c.type);
    }
    // The records object hands out LREAL numbers: exact for every type but the 8-byte integers,
    // of which it gives the low 32 bits; those are left out rather than shown wrong.
    const bool wide =
        c.iecType != 0 && rtapi::IecSize(c.iecType) == 8 && rtapi::IecType(c.iecType).kind != rtapi::IecKind::Float;
    c.kind = c.iecType != 0 && !wide ? kindOf(c.iecType) : Kind::LReal;
    for (const double v : values) {
      if (wide || v != v) {
        storeMissing(c);
      } else if (c.kind == Kind::Real) {
        const float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        c.values.push_back(bits);
      } else if (c.kind == Kind::LReal) {
        c.values.push_back(bitsOf(v));
      } else if (isSigned(c.kind)) {
        c.values.push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
      } else {
        c.values.push_back(static_cast<uint64_t>(v));
      }
    }
    if (wide)
      out.warnings.push_back("'" + name + "' is a " + c.type +
                             ": the records object hands out only its low 32 bits, so its values are left out");
    b.columns.push_back(std::move(c));
  }
  for (Block& b : out.blocks) finish(b);
  // The controller's completeness figures, one per provider in the order of the blocks; taken
  // only when they pair up with the blocks (a module without them answers 404).
  std::string ignored;
  if (getJson(client, url, "/api/completeness", doc, ignored) && doc.is_array() && doc.size() == out.blocks.size()) {
    for (size_t k = 0; k < doc.size(); ++k) {
      const json& f = doc[k];
      Block::Completeness c;
      c.provider = f.value("provider", "");
      c.expectedRows = f.value("expectedRows", uint64_t{0});
      c.recordedRows = f.value("recordedRows", uint64_t{0});
      c.missedCycles = f.value("missedCycles", uint64_t{0});
      c.largestGapUs = f.value("largestGapUsec", int64_t{0});
      c.sampleTimeUs = f.value("sampleTimeUsec", int64_t{0});
      const bool variables = c.provider == "LocalTracer";
      if (variables != (out.blocks[k].provider == "variables") ||
          (!variables && out.blocks[k].axis.find(c.provider) == std::string::npos &&
           c.provider.find(out.blocks[k].axis) == std::string::npos)) {
        out.warnings.push_back("the controller's completeness figures do not pair up with the blocks: left out");
        for (Block& b : out.blocks) b.completeness.reset();
        break;
      }
      out.blocks[k].completeness = c;
    }
  }
  return true;
}

}  // namespace

uint32_t iecCode(std::string_view name) {
  for (const rtapi::IecTypeInfo& t : rtapi::kIecTypes)
    if (t.traceable && name == t.name) return t.code;
  return 0;
}

Symbols readSymbols(const std::string& file, std::string& error) {
  std::string text;
  if (!readFile(file, text, error)) return {};
  try {
    return symbolsOf(json::parse(text));
  } catch (const json::exception& e) {
    error = "cannot read the symbol table '" + file + "': " + e.what();
    return {};
  }
}

bool parseDataFile(std::string_view text, const std::string& file, const Symbols& symbols, Block& block,
                   std::string& error, Rows rows) {
  const bool salvage = rows == Rows::Salvage;
  std::vector<bool> guessed;  // per row: its RelativeTime was not readable
  block = Block{};
  block.file = file;
  text = withoutBom(text);
  if (text.empty()) {
    finish(block);
    return true;  // a block without rows: the writer leaves its file empty
  }
  size_t start = text.find('\n');
  std::string_view header = text.substr(0, start);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  constexpr std::string_view kFirst = "EpochTimestamp";
  if (header.substr(0, kFirst.size()) != kFirst || header.size() <= kFirst.size()) {
    error = "'" + file + "' is not a data file of a recording: its first line does not begin with EpochTimestamp";
    return false;
  }
  const char separator = header[kFirst.size()];
  std::vector<std::string_view> fields;
  splitFields(header, separator, fields);
  if (fields.size() < 3 || fields[1] != "SiosTimeUsec" || fields[2] != "RelativeTime") {
    error = "'" + file + "' is not a data file of a recording: its header lacks SiosTimeUsec and RelativeTime";
    return false;
  }
  const size_t width = fields.size();
  for (size_t k = 3; k < width; ++k) {
    Column c;
    c.name = std::string(fields[k]);
    if (auto it = findSymbol(symbols, c.name); it != symbols.end()) {
      c.type = it->second.type;
      c.unit = it->second.unit;
      c.description = it->second.description;
      c.iecType = iecCode(c.type);
    }
    c.kind = c.iecType != 0 ? kindOf(c.iecType) : Kind::Int64;
    block.columns.push_back(std::move(c));
  }
  char decimalMark = 0;
  size_t lineNumber = 1;
  while (start != std::string_view::npos && start + 1 < text.size()) {
    ++lineNumber;
    const size_t end = text.find('\n', start + 1);
    std::string_view line =
        text.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    splitFields(line, separator, fields);
    const auto fault = [&](const std::string& what) {
      error = "'" + file + "' line " + std::to_string(lineNumber);
      error += ": " + what;
      return false;
    };
    int64_t epoch = 0, relative = 0;
    uint32_t sios = 0;
    if (salvage && (fields.size() != width || !parseMicros(fields[0], epoch) || !parseInteger(fields[1], sios))) {
      ++block.skippedRows;
      continue;
    }
    if (fields.size() != width)
      return fault(std::to_string(fields.size()) + " fields where the header has " + std::to_string(width));
    if (decimalMark == 0) decimalMark = fields[0].size() >= 7 ? fields[0][fields[0].size() - 7] : '.';
    if (!parseMicros(fields[0], epoch))
      return fault("EpochTimestamp '" + std::string(fields[0]) +
                   "' is not a time (seconds and six decimals, within 10^12 s of 1970)");
    if (!parseInteger(fields[1], sios))
      return fault("SiosTimeUsec '" + std::string(fields[1]) + "' is not a 32-bit counter value");
    const bool relativeRead = parseMicros(fields[2], relative);
    if (salvage) guessed.push_back(!relativeRead);
    if (!relativeRead && !salvage)
      return fault("RelativeTime '" + std::string(fields[2]) +
                   "' is not a time (seconds and six decimals, within 10^12 s of 1970)");
    block.epochTime.push_back(epoch);
    block.siosTime.push_back(sios);
    block.relativeUs.push_back(relative);
    for (size_t k = 3; k < width; ++k) {
      Column& c = block.columns[k - 3];
      const std::string_view f = fields[k];
      if (!f.empty() && c.missing != 0 && c.missing == c.values.size() && !isFloat(c.kind)) toLRealWithGaps(c);
      if (f.empty())
        storeMissing(c);
      else if (c.iecType == 0)
        storeUntyped(c, f, decimalMark);
      else if (!storeTyped(c, f, decimalMark) && !salvage)
        return fault("'" + std::string(f) + "' is not a value of " + c.name + "'s type " + c.type);
      else if (c.values.size() < block.epochTime.size())
        storeMissing(c);
    }
  }
  // The rows without a readable RelativeTime are measured from the trigger the first one with it
  // gives (from 0 when none has it).
  const auto known = std::find(guessed.begin(), guessed.end(), false);
  const int64_t trigger = known == guessed.end() ? 0
                                                 : block.epochTime[static_cast<size_t>(known - guessed.begin())] -
                                                       block.relativeUs[static_cast<size_t>(known - guessed.begin())];
  for (size_t i = 0; i < guessed.size(); ++i)
    if (guessed[i]) {
      block.relativeUs[i] = block.epochTime[i] - trigger;
      ++block.guessedRelative;
    }
  finish(block);
  return true;
}

void finish(Block& block) {
  const size_t rows = block.epochTime.size();
  block.time.assign(rows, 0);
  for (const Column& c : block.columns) {
    const std::string axis = axisOf(c.name);
    if (!axis.empty()) block.axis = axis;
  }
  block.provider = block.axis.empty() ? "variables" : "drive";
  if (rows == 0) return;
  block.time[0] = block.epochTime[0];
  block.counterWraps = 0;
  block.maxDeviationUs = 0;
  // Without the counter (the records object's series) the rows' epoch ticks are the time.
  if (block.siosTime.size() != rows) block.time = block.epochTime;
  for (size_t i = 1; i < rows && block.siosTime.size() == rows; ++i) {
    const int64_t step = static_cast<uint32_t>(block.siosTime[i] - block.siosTime[i - 1]);
    const int64_t calendar = block.epochTime[i] - block.epochTime[i - 1];
    // Whole wraps that the calendar step shows beyond the counter's step (a gap of 71.6 minutes
    // or more between two rows).
    const int64_t wraps = (calendar - step + kWrap / 2) >= 0 ? (calendar - step + kWrap / 2) / kWrap
                                                             : -((kWrap / 2 - (calendar - step)) / kWrap);
    const int64_t advance = step + wraps * kWrap;
    block.time[i] = block.time[i - 1] + advance;
    if (static_cast<uint64_t>(block.siosTime[i - 1]) + static_cast<uint64_t>(advance) >= static_cast<uint64_t>(kWrap))
      block.counterWraps +=
          static_cast<uint32_t>((static_cast<uint64_t>(block.siosTime[i - 1]) + static_cast<uint64_t>(advance)) >> 32);
    block.maxDeviationUs = std::max(block.maxDeviationUs, std::abs(block.time[i] - block.epochTime[i]));
  }
  const int64_t trigger = block.epochTime[0] - block.relativeUs[0];
  bool same = true;
  for (size_t i = 1; i < rows && same; ++i) same = block.epochTime[i] - block.relativeUs[i] == trigger;
  if (same) block.triggerUs = trigger;
  if (rows < 2) {
    block.expectedRows = rows;
    return;
  }
  // The median step: the sample time, also where the rows come with jitter.
  std::vector<int64_t> steps(rows - 1);
  for (size_t i = 1; i < rows; ++i) steps[i - 1] = block.time[i] - block.time[i - 1];
  const size_t middle = (steps.size() - 1) / 2;  // the lower one of an even count
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(middle), steps.end());
  block.intervalUs = steps[middle];
  if (block.intervalUs <= 0) return;
  for (size_t i = 1; i < rows; ++i) {
    const int64_t step = block.time[i] - block.time[i - 1];
    if (2 * step > 3 * block.intervalUs) {
      ++block.gaps;
      block.largestGapUs = std::max(block.largestGapUs, step);
    }
  }
  const int64_t span = block.time[rows - 1] - block.time[0];
  block.expectedRows = static_cast<uint64_t>((span + block.intervalUs / 2) / block.intervalUs) + 1;
}

bool read(const std::vector<std::string>& paths, const Symbols& symbols, Recording& out, std::string& error,
          const ReadOptions& options) {
  const Rows rows = options.rows;
  out = Recording{};
  if (paths.empty()) {
    error = "no recording given";
    return false;
  }
  if (paths.size() == 1 && paths[0].rfind("http://", 0) == 0) {
    out.source = paths[0];
    return readServer(paths[0], symbols, out, error);
  }
  out.source = paths[0];
  for (size_t k = 1; k < paths.size(); ++k) out.source += ", " + paths[k];
  for (const std::string& p : paths) {
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      error = "no file '" + p + "'";
      return false;
    }
  }
  std::vector<std::pair<std::string, std::string>> files;  // data files in block order
  if (paths.size() == 1 && isArchive(paths[0])) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!readArchive(paths[0], entries, error)) return false;
    const auto index = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.first.ends_with(".csv") && looksLikeIndex(e.second);
    });
    if (index == entries.end()) {
      error = "the archive '" + paths[0] + "' holds no index file (a CSV file whose lines name data files)";
      return false;
    }
    std::vector<IndexLine> lines;
    if (!parseIndex(index->second, paths[0] + ":" + index->first, lines, error, rows)) return false;
    out.name = fs::path(index->first).stem().string();
    for (const IndexLine& line : lines) {
      // The index names the files as the writer was told to (tmp/N/N_001.csv); the archive
      // holds them under the name it packed them with.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == line.file; });
      if (it == entries.end())
        it = std::find_if(entries.begin(), entries.end(),
                          [&](const auto& e) { return baseName(e.first) == baseName(line.file); });
      if (it == entries.end()) {
        error = "the data file '" + line.file + "' that the index '" + index->first +
                "' names is not in the archive '" + paths[0] + "' (not under that name nor as '" + baseName(line.file) +
                "')";
        return false;
      }
      if (headerOf(it->second) != line.header)
        out.warnings.push_back("'" + it->first + "' has another header than its line in the index");
      files.emplace_back(paths[0] + ":" + it->first, it->second);
    }
    return readBlocks(files, symbols, out, error, rows);
  }
  std::string first;
  if (!readFile(paths[0], first, error)) return false;
  if (paths.size() == 1 && looksLikeIndex(first)) {
    std::vector<IndexLine> lines;
    if (!parseIndex(first, paths[0], lines, error, rows)) return false;
    out.name = fs::path(paths[0]).stem().string();
    const fs::path folder = fs::path(paths[0]).parent_path();
    for (const IndexLine& line : lines) {
      // The name as the writer was given it, relative to the index's folder; else the file of
      // that name beside the index (an index copied with its files, or named for the device).
      // Only files within the index's folder count, also after their links are followed: an
      // index (one on a server's device, too) must not reach files elsewhere.
      const std::vector<fs::path> candidates = {folder / line.file, folder / baseName(line.file)};
      std::error_code ec;
      const auto refused = [&](const fs::path& c) { return options.accepts && !options.accepts(c.string()); };
      const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const fs::path& c) {
        return fs::is_regular_file(c, ec) && insideFolder(folder, c) && !refused(c);
      });
      if (found == candidates.end()) {
        const auto link = std::find_if(candidates.begin(), candidates.end(), [&](const fs::path& c) {
          return fs::exists(fs::symlink_status(c, ec)) && insideFolder(folder, c) && refused(c);
        });
        if (link != candidates.end()) {
          error = "the data file '" + line.file + "' that the index '" + paths[0] + "' names is refused: '" +
                  link->string() + "' is a link or lies behind one, and links on the device are not followed";
          return false;
        }
      }
      if (found == candidates.end() && rows == Rows::Salvage &&
          std::none_of(candidates.begin(), candidates.end(), [&](const fs::path& c) { return fs::exists(c, ec); })) {
        out.warnings.push_back("the data file '" + line.file + "' that the index names is gone: left out");
        continue;
      }
      if (found == candidates.end()) {
        const auto outside =
            std::find_if(candidates.begin(), candidates.end(), [&](const fs::path& c) { return fs::exists(c, ec); });
        error = "the data file '" + line.file + "' that the index '" + paths[0] + "' names is " +
                (outside != candidates.end()
                     ? "outside the index's folder ('" + outside->string() +
                           "' is not taken; the data files lie beside their index)"
                     : "missing (looked for " + candidates[0].string() +
                           (candidates[1] != candidates[0] ? " and " + candidates[1].string() : std::string()) + ")");
        return false;
      }
      std::string text;
      if (!readFile(*found, text, error)) return false;
      if (headerOf(text) != line.header)
        out.warnings.push_back("'" + found->string() + "' has another header than its line in the index");
      files.emplace_back(found->string(), std::move(text));
    }
    return readBlocks(files, symbols, out, error, rows);
  }
  // Data files: consecutive files with the same header are one block's series.
  out.name = recordingName(paths[0]);
  files.emplace_back(paths[0], std::move(first));
  for (size_t k = 1; k < paths.size(); ++k) {
    std::string text;
    if (!readFile(paths[k], text, error)) return false;
    files.emplace_back(paths[k], std::move(text));
  }
  Recording parsed;
  if (!readBlocks(files, symbols, parsed, error, rows)) return false;
  std::string lastHeader;
  for (size_t k = 0; k < parsed.blocks.size(); ++k) {
    const std::string header = headerOf(files[k].second);
    if (k > 0 && !header.empty() && header == lastHeader && !out.blocks.empty()) {
      append(out.blocks.back(), std::move(parsed.blocks[k]));
      finish(out.blocks.back());
    } else {
      out.blocks.push_back(std::move(parsed.blocks[k]));
    }
    lastHeader = header;
  }
  out.triggerUs = parsed.triggerUs;
  out.warnings = parsed.warnings;
  return true;
}

}  // namespace recording

namespace recording {

std::vector<PointSeries> pointSeries(const Recording& recording) {
  std::vector<PointSeries> out;
  for (const Block& b : recording.blocks)
    for (const Column& c : b.columns) {
      if (c.name.empty()) continue;
      auto at = std::find_if(out.begin(), out.end(), [&](const PointSeries& p) { return p.name == c.name; });
      if (at == out.end()) at = out.insert(out.end(), PointSeries{c.name, b.file, {}, {}});
      PointSeries& p = *at;
      // An integer column with every field empty holds 0s; one with some empty became LREAL
      // with NaN where they are.
      const bool none = c.missing == c.values.size();
      for (size_t i = 0; i < c.values.size() && i < b.epochTime.size() && !none; ++i) {
        double v = 0;
        if (c.kind == Kind::Real) {
          float f;
          const auto bits = static_cast<uint32_t>(c.values[i]);
          std::memcpy(&f, &bits, sizeof f);
          v = f;
        } else if (c.kind == Kind::Bool || c.kind == Kind::UInt8 || c.kind == Kind::UInt16 || c.kind == Kind::UInt32) {
          v = static_cast<double>(c.values[i]);
        } else {
          v = doubleOf(c, c.values[i]);
        }
        if (c.missing != 0 && v != v) continue;
        p.times.push_back(b.epochTime[i]);
        p.values.push_back(v);
      }
    }
  return out;
}

}  // namespace recording
