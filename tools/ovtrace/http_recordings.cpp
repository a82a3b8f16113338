// The recordings on the export device, found by their files, and their data read back from
// those files: an export's archive unpacked in memory, or a CSV index's data files. A
// recording's data points are served in the same binary form as a live series, so that the page
// opens and overlays them as it draws the last recording.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http_routes.h"
#include "recording_reader.h"
#include "sim/Controller.h"
#include "sim/FileSystem.h"

namespace httpapi {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kArchive = ".tar.gz";
constexpr size_t kCached = 4;  // recordings kept read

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

// ---- A recording read back from its files -------------------------------------------------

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

// What a file the reader names is on the device: an archive's member by its name, a data file
// by its path from the device's root.
std::string devicePath(const fs::path& root, const std::string& id, const std::string& file) {
  const std::string archive = (root / id).string() + ":";
  if (file.rfind(archive, 0) == 0) return fs::path(file.substr(archive.size())).filename().string();
  return fs::path(file).lexically_relative(root).generic_string();
}

// The recording read as `ovtrace convert` reads it, salvaging what a damaged or hand-made file
// still holds: the page shows what there is.
std::shared_ptr<Loaded> load(RouteContext& ctx, const fs::path& root, const Listed& r) {
  recording::Recording read;
  std::string error;
  recording::ReadOptions options;
  options.rows = recording::Rows::Salvage;
  // The device's own path check for each data file: no link on the way, as for the id.
  options.accepts = [&](const std::string& path) {
    const fs::path rel = fs::path(path).lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." &&
           ctx.ctl.files().hostPath(ctx.settings.fileDevice, rel.generic_string()).has_value();
  };
  if (!recording::read({(root / r.id).string()}, {}, read, error, options)) {
    // Host paths stay out of the answer: the device's own names are what the page knows.
    for (size_t at; (at = error.find(root.string() + "/")) != std::string::npos;)
      error.erase(at, root.string().size() + 1);
    // A build without libarchive cannot read an export at all: not the recording's fault.
    throw RouteError{error.find("has no libarchive") != std::string::npos ? 501 : 422, error};
  }
  auto out = std::make_shared<Loaded>();
  out->files = r.files;
  // The time of relative time 0 as the first row that has one gives it.
  for (const recording::Block& b : read.blocks)
    if (!b.epochTime.empty() && b.guessedRelative < b.epochTime.size()) {
      out->trigger = b.epochTime[0] - b.relativeUs[0];
      out->hasTrigger = true;
      break;
    }
  for (recording::PointSeries& p : recording::pointSeries(read)) {
    Point point{p.name, devicePath(root, r.id, p.file), {}};
    point.series.times = std::move(p.times);
    point.series.values = std::move(p.values);
    // The rows of a data file are in time order; keep each series so for the range searches.
    auto& s = point.series;
    if (!std::is_sorted(s.times.begin(), s.times.end())) {
      std::vector<size_t> order(s.times.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.times[a] < s.times[b]; });
      SeriesData sorted;
      for (const size_t k : order) sorted.times.push_back(s.times[k]), sorted.values.push_back(s.values[k]);
      s = std::move(sorted);
    }
    out->points.push_back(std::move(point));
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
  auto data = load(ctx, root, *r);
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
