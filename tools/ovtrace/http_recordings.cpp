// The recordings on the export device, found by their files, and their data read back from
// those files: an export's archive unpacked in memory, or a CSV index's data files. A
// recording's data points are served in the same binary form as a live series, so that the page
// opens and overlays them as it draws the last recording.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http_routes.h"
#include "sim/Controller.h"
#include "sim/FileSystem.h"

#ifdef OVTRACE_TOOL_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace httpapi {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kArchive = ".tar.gz";
constexpr size_t kCached = 4;  // recordings kept read
// What an export's archive may unpack to, as `ovtrace convert` takes it (a gzip bomb is refused).
constexpr uint64_t kMaxUnpacked = uint64_t{512} << 20;
constexpr size_t kMaxMembers = 65536;

struct Listed {
  std::string id;  // the export's or the index's path on the device
  std::string kind;
  std::string name;
  int64_t time = 0;  // modification, microseconds since 1970
  uint64_t size = 0;
  std::vector<std::string> files;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the file name is a data file of a CSV set: X_ and three or more digits.
bool dataFileName(const std::string& file) {
  if (!endsWith(file, ".csv")) return false;
  const std::string stem = file.substr(0, file.size() - 4);
  const size_t bar = stem.rfind('_');
  return bar != std::string::npos && stem.size() - bar - 1 >= 3 && allDigits(stem.substr(bar + 1));
}

std::string numbered(const std::string& stem, size_t n) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%03zu.csv", n);
  return stem + suffix;
}

// Printable ASCII without a backslash: what the recorder's files are named (their names come
// from a data name of the trace object); a file named otherwise was put there by hand and is
// left out of the list.
bool plainName(const std::string& s) {
  for (const unsigned char c : s)
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
  return true;
}

int64_t modified(const fs::path& p, uint64_t& size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  size += static_cast<uint64_t>(st.st_size);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// The recording whose export or index file is `rel` (a path on the device), if it is one.
std::optional<Listed> recordingAt(const fs::path& root, const std::string& rel) {
  const fs::path file = root / rel;
  const std::string base = file.filename().string();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  Listed r;
  r.id = rel;
  if (endsWith(base, kArchive) && rel == base) {
    r.name = base.substr(0, base.size() - std::string(kArchive).size());
    const size_t dash = r.name.rfind('-');
    r.kind = dash != std::string::npos && dash > 0 && allDigits(r.name.substr(dash + 1)) ? "repeat" : "export";
    r.time = modified(file, r.size);
    r.files.push_back(rel);
    if (fs::is_regular_file(root / (r.name + "_qz.csv"), ec)) {
      r.files.push_back(r.name + "_qz.csv");
      modified(root / r.files.back(), r.size);
    }
    return r;
  }
  if (!endsWith(base, ".csv") || dataFileName(base) || endsWith(base, "_qz.csv")) return std::nullopt;
  const std::string stem = base.substr(0, base.size() - 4);
  // The set's data files: stem_ and a number; a rotated series may have pruned its first ones.
  std::vector<std::pair<uint64_t, std::string>> numberedFiles;
  for (const fs::directory_entry& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size() + 1, stem + "_") != 0 || !dataFileName(name))
      continue;
    const std::string digits = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
    if (allDigits(digits) && digits.size() <= 18 && e.is_regular_file(ec) && !e.is_symlink(ec))
      numberedFiles.emplace_back(std::stoull(digits), name);
  }
  if (numberedFiles.empty()) return std::nullopt;
  std::sort(numberedFiles.begin(), numberedFiles.end());
  r.name = stem;
  // The continuous mode names the file set around a trigger after its series: base_T and a number.
  const size_t t = stem.rfind("_T");
  r.kind = t != std::string::npos && allDigits(stem.substr(t + 2)) ? "trigger" : "csv";
  r.time = modified(file, r.size);
  r.files.push_back(rel);
  const std::string prefix = rel.substr(0, rel.size() - base.size());
  for (const auto& [number, name] : numberedFiles) {
    r.files.push_back(prefix + name);
    modified(file.parent_path() / name, r.size);
  }
  return r;
}

std::vector<Listed> scan(const fs::path& root) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Lexically: a link is not followed out of the device to name a file elsewhere.
    const fs::path rel = it->path().lexically_relative(root);
    if (it->is_symlink(ec)) continue;
    const std::string text = rel.generic_string();
    // The export's working folder holds a recording only while one is being written.
    if (it.depth() == 0 && it->is_directory(ec) && rel == "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (!plainName(text)) continue;
    if (const auto r = recordingAt(root, text)) out.push_back(*r);
  }
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.time != b.time ? a.time > b.time : a.id < b.id; });
  return out;
}

// ---- A recording read back from its CSV files ------------------------------------------------

struct Point {
  std::string name;
  std::string file;
  SeriesData series;
};

struct Loaded {
  int64_t trigger = 0;
  bool hasTrigger = false;
  std::vector<Point> points;
  std::vector<std::string> files;
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t next = line.find(sep, at);
    out.push_back(line.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

// "seconds<mark>micros" as the CSV writer prints a time stamp.
std::optional<int64_t> stampOf(const std::string& field) {
  size_t k = field[0] == '-' ? 1 : 0;
  const size_t digits = field.find_first_not_of("0123456789", k);
  if (digits == std::string::npos || digits == k || field.size() != digits + 7) return std::nullopt;
  // Up to 12 digits of seconds (the year 33658): more would overflow the microseconds.
  if (digits - k > 12) return std::nullopt;
  const std::string micros = field.substr(digits + 1);
  if (!allDigits(micros)) return std::nullopt;
  const int64_t seconds = std::strtoll(field.substr(0, digits).c_str(), nullptr, 10);
  const int64_t us = std::strtoll(micros.c_str(), nullptr, 10);
  return field[0] == '-' ? seconds * 1000000 - us : seconds * 1000000 + us;
}

std::optional<double> numberOf(std::string field, char mark) {
  if (field.empty()) return std::nullopt;
  if (mark != '.') std::replace(field.begin(), field.end(), mark, '.');
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size()) return std::nullopt;
  return v;
}

// One data file: "EpochTimestamp", separator, "SiosTimeUsec", separator, "RelativeTime", then
// a column per data point; its lines end in CR LF.
void readDataFile(const std::string& name, const std::string& text, Loaded& into) {
  std::istringstream lines(text);
  std::string header;
  if (!std::getline(lines, header)) return;
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const std::string head = "EpochTimestamp";
  if (header.size() <= head.size() || header.compare(0, head.size(), head) != 0) return;
  const char sep = header[head.size()];
  const std::vector<std::string> columns = split(header, sep);
  if (columns.size() < 3) return;
  std::vector<size_t> slot(columns.size(), SIZE_MAX);
  for (size_t c = 3; c < columns.size(); ++c) {
    if (columns[c].empty()) continue;
    const auto same = [&](const Point& p) { return p.name == columns[c]; };
    if (std::any_of(into.points.begin(), into.points.end(), same)) continue;  // the first file's holds
    slot[c] = into.points.size();
    into.points.push_back({columns[c], name, {}});
  }
  char mark = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = split(line, sep);
    if (fields.size() != columns.size()) continue;  // a line cut short
    if (!mark) {
      const size_t at = fields[0].find_first_not_of("-0123456789");
      mark = at == std::string::npos ? '.' : fields[0][at];
    }
    const auto stamp = stampOf(fields[0]);
    if (!stamp) continue;
    if (!into.hasTrigger) {
      if (const auto relative = numberOf(fields[2], mark); relative && std::fabs(*relative) < 1e12) {
        into.trigger = *stamp - std::llround(*relative * 1e6);
        into.hasTrigger = true;
      }
    }
    for (size_t c = 3; c < fields.size(); ++c) {
      if (slot[c] == SIZE_MAX) continue;
      const auto v = numberOf(fields[c], mark);
      if (!v) continue;  // a type the writer leaves empty
      SeriesData& s = into.points[slot[c]].series;
      s.times.push_back(*stamp);
      s.values.push_back(*v);
    }
  }
}

// The files of an export's archive, by their names without folder.
std::map<std::string, std::string> unpack(const fs::path& archive) {
  std::map<std::string, std::string> out;
#ifdef OVTRACE_TOOL_LIBARCHIVE
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archive.c_str(), 65536) != ARCHIVE_OK) {
    const std::string why = archive_error_string(a) ? archive_error_string(a) : "unknown";
    archive_read_free(a);
    throw RouteError{422, "cannot read the archive: " + why};
  }
  struct archive_entry* entry = nullptr;
  uint64_t unpacked = 0;
  int r = ARCHIVE_OK;
  size_t members = 0;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    if (++members > kMaxMembers) {
      archive_read_free(a);
      throw RouteError{422, "the archive holds more than " + std::to_string(kMaxMembers) +
                                " members: far more than any export of a recording, so it is not read"};
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string name = fs::path(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "").filename();
    std::string data;
    char buf[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0 && (unpacked += static_cast<uint64_t>(n)) <= kMaxUnpacked)
      data.append(buf, static_cast<size_t>(n));
    if (unpacked > kMaxUnpacked) {
      archive_read_free(a);
      throw RouteError{422, "the archive unpacks to more than " + std::to_string(kMaxUnpacked >> 20) +
                                " MiB: larger than any export of a recording, so it is not read"};
    }
    if (n < 0) break;
    out[name] = std::move(data);
  }
  const bool failed = r != ARCHIVE_EOF;
  const std::string why = archive_error_string(a) ? archive_error_string(a) : "cut short";
  archive_read_free(a);
  if (failed) throw RouteError{422, "cannot read the archive: " + why};
#else
  (void)archive;
  throw RouteError{501, "this build of ovtrace reads no archives (built without libarchive)"};
#endif
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw RouteError{500, "cannot read '" + p.filename().string() + "'"};
  return text.str();
}

std::shared_ptr<Loaded> load(const fs::path& root, const Listed& r) {
  auto out = std::make_shared<Loaded>();
  out->files = r.files;
  if (r.kind == "export" || r.kind == "repeat") {
    const std::map<std::string, std::string> files = unpack(root / r.id);
    // The data files are named after the recording's name when it was exported, which is the
    // archive's name unless the archive was renamed: then the set whose first file is there.
    std::string stem = r.name;
    if (!files.count(numbered(stem, 1)))
      for (const auto& [name, data] : files)
        if (endsWith(name, "_001.csv") && dataFileName(name)) stem = name.substr(0, name.size() - 8);
    if (!files.count(numbered(stem, 1))) throw RouteError{422, "the archive holds no data file " + numbered(stem, 1)};
    for (size_t n = 1;; ++n) {
      const auto it = files.find(numbered(stem, n));
      if (it == files.end()) break;
      readDataFile(it->first, it->second, *out);
    }
  } else {
    for (size_t k = 1; k < r.files.size(); ++k) readDataFile(r.files[k], readFile(root / r.files[k]), *out);
  }
  for (Point& p : out->points) {
    // The rows of a data file are in time order; keep each series so for the range searches.
    auto& s = p.series;
    if (!std::is_sorted(s.times.begin(), s.times.end())) {
      std::vector<size_t> order(s.times.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.times[a] < s.times[b]; });
      SeriesData sorted;
      for (const size_t k : order) sorted.times.push_back(s.times[k]), sorted.values.push_back(s.values[k]);
      s = std::move(sorted);
    }
  }
  return out;
}

struct Recordings {
  std::mutex mutex;  // the cache
  struct Entry {
    std::string key;  // id, time and size: a file written anew is read anew
    std::shared_ptr<Loaded> data;
  };
  std::vector<Entry> cache;  // the most recently used last
};

std::string plainId(const httplib::Request& req) {
  if (!req.has_param("id")) throw RouteError{400, "no 'id' of a recording (GET /api/recordings lists them)"};
  std::string id = req.get_param_value("id");
  bool plain = !id.empty() && id.front() != '/' && plainName(id);
  std::stringstream parts(id);
  for (std::string part; plain && std::getline(parts, part, '/');)
    if (part.empty() || part == "." || part == "..") plain = false;
  if (!plain) throw RouteError{400, "'" + id + "' is not a recording's file on the device"};
  return id;
}

std::pair<Listed, std::shared_ptr<Loaded>> opened(RouteContext& ctx, Recordings& all, const httplib::Request& req) {
  const std::string id = plainId(req);
  const fs::path root = ctx.ctl.files().deviceFolder(ctx.settings.fileDevice);
  // The device's own path check: no link on the way, so that the id does not leave the device.
  std::error_code ec;
  if (!fs::exists(root / id, ec)) throw RouteError{404, "no recording '" + id + "' on the device"};
  if (!ctx.ctl.files().hostPath(ctx.settings.fileDevice, id))
    throw RouteError{400, "'" + id + "' is not a recording's file on the device"};
  const auto r = recordingAt(root, id);
  if (!r) throw RouteError{404, "no recording '" + id + "' on the device"};
  const std::string key = r->id + "\n" + std::to_string(r->time) + "\n" + std::to_string(r->size);
  std::lock_guard<std::mutex> lock(all.mutex);
  for (auto it = all.cache.begin(); it != all.cache.end(); ++it)
    if (it->key == key) {
      auto entry = std::move(*it);
      all.cache.erase(it);
      all.cache.push_back(std::move(entry));
      return {*r, all.cache.back().data};
    }
  auto data = load(root, *r);
  all.cache.push_back({key, data});
  if (all.cache.size() > kCached) all.cache.erase(all.cache.begin());
  return {*r, data};
}

json listedJson(const Listed& r) {
  return {{"id", r.id}, {"kind", r.kind}, {"name", r.name}, {"time", r.time}, {"size", r.size}, {"files", r.files}};
}

}  // namespace

void mountRecordingRoutes(httplib::Server& server, RouteContext& ctx) {
  auto all = std::make_shared<Recordings>();
  server.Get("/api/recordings", routeHandler(ctx, false, [&ctx](const httplib::Request&, httplib::Response& res) {
               json out = json::array();
               for (const Listed& r : scan(ctx.ctl.files().deviceFolder(ctx.settings.fileDevice)))
                 out.push_back(listedJson(r));
               res.set_content(out.dump(), kJson);
             }));
  server.Get("/api/recordings/info",
             routeHandler(ctx, false, [&ctx, all](const httplib::Request& req, httplib::Response& res) {
               const auto [r, data] = opened(ctx, *all, req);
               json points = json::array();
               for (const Point& p : data->points) {
                 json e = {{"name", p.name}, {"samples", p.series.times.size()}, {"file", p.file}};
                 e["first"] = p.series.times.empty() ? json(nullptr) : json(p.series.times.front());
                 e["last"] = p.series.times.empty() ? json(nullptr) : json(p.series.times.back());
                 points.push_back(e);
               }
               json out = listedJson(r);
               out["trigger"] = data->hasTrigger ? json(data->trigger) : json(nullptr);
               out["points"] = points;
               res.set_content(out.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
             }));
  server.Get("/api/recordings/series",
             routeHandler(ctx, false, [&ctx, all](const httplib::Request& req, httplib::Response& res) {
               const auto [r, data] = opened(ctx, *all, req);
               if (!req.has_param("point")) throw RouteError{400, "no 'point' named"};
               const std::string point = req.get_param_value("point");
               const auto it = std::find_if(data->points.begin(), data->points.end(),
                                            [&](const Point& p) { return p.name == point; });
               if (it == data->points.end())
                 throw RouteError{404, "the recording '" + r.id + "' holds no data point '" + point + "'"};
               res.set_content(binaryAnswer(req, it->series), "application/octet-stream");
             }));
}

}  // namespace httpapi
