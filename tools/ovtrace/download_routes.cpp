#include "download_routes.h"

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "convert.h"
#include "recording_reader.h"
#include "sim/Controller.h"
#include "sim/FileSystem.h"

namespace downloads {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Failed {
  int status;
  std::string what;
};

void fail(httplib::Response& res, const Failed& f) {
  res.status = f.status;
  res.set_content(json{{"error", f.what}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// A recording's name: a plain file name without a folder part.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A name as it may stand between the quotes of a header's filename: no quote, no control.
std::string quotable(std::string name) {
  for (char& c : name)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return name;
}

// The recording {name} on the device: its export archive, else its Save-CSV index.
recording::Recording readRecording(sim::Controller& ctl, const httpapi::Settings& settings, const std::string& name) {
  if (!plainName(name)) throw Failed{400, "'" + name + "' is not a plain name of a recording"};
  const fs::path folder = ctl.files().deviceFolder(settings.fileDevice);
  std::error_code ec;
  // Through the device's own path check, which takes no link: a link on the device does not
  // hand out a file elsewhere.
  const auto onDevice = [&](const std::string& file) {
    const std::optional<fs::path> p = ctl.files().hostPath(settings.fileDevice, file);
    return p && fs::is_regular_file(*p, ec) ? *p : fs::path();
  };
  fs::path source = onDevice(name + ".tar.gz");
  if (source.empty()) source = onDevice(name + ".csv");
  if (source.empty())
    throw Failed{404, "no recording '" + name + "' on the device (neither " + name + ".tar.gz nor " + name + ".csv)"};
  recording::Symbols symbols;
  for (const auto* list : {&settings.variables, &settings.driveParameters})
    for (const httpapi::Symbol& s : *list) symbols[s.name] = {s.type, s.unit, s.description};
  recording::Recording rec;
  std::string error;
  if (!recording::read({source.string()}, symbols, rec, error)) {
    // Names of the device's folder stay out of the answer: the device's own names say enough.
    std::string text = error;
    for (size_t at; (at = text.find(folder.string() + "/")) != std::string::npos;)
      text.erase(at, folder.string().size() + 1);
    throw Failed{error.find("missing") != std::string::npos || error.find("no file") != std::string::npos ? 404 : 422,
                 text};
  }
  return rec;
}

// Writes with write(rec, path) into a temporary folder and hands the file's bytes out.
template <class Write>
std::string converted(const recording::Recording& rec, const std::string& fileName, Write write) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "ovtrace-download-XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data()))
    throw Failed{500, std::string("cannot make a temporary folder: ") + std::strerror(errno)};
  const fs::path file = fs::path(pattern) / fileName;
  const std::string error = write(rec, file.string());
  std::string bytes;
  if (error.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes = std::move(s).str();
  }
  fs::remove_all(pattern, ec);
  if (!error.empty()) throw Failed{500, error};
  return bytes;
}

}  // namespace

void mount(httplib::Server& server, sim::Controller& ctl, const httpapi::Settings& settings) {
  server.Get(R"(/api/recordings/([^/]+)\.h5)", [&ctl, &settings](const httplib::Request& req, httplib::Response& res) {
    try {
      const std::string name = req.matches[1];
      if (!convert::haveHdf5()) throw Failed{501, convert::writeHdf5({}, "")};
      const recording::Recording rec = readRecording(ctl, settings, name);
      res.set_content(converted(rec, name + ".h5", convert::writeHdf5), "application/x-hdf5");
      res.set_header("Content-Disposition", "attachment; filename=\"" + quotable(name) + ".h5\"");
    } catch (const Failed& f) {
      fail(res, f);
    }
  });
  server.Get(R"(/api/recordings/([^/]+)\.merged\.csv)",
             [&ctl, &settings](const httplib::Request& req, httplib::Response& res) {
               try {
                 const std::string name = req.matches[1];
                 const recording::Recording rec = readRecording(ctl, settings, name);
                 convert::MergedOptions options;
                 options.unitsRow = true;
                 res.set_content(converted(rec, name + "_merged.csv",
                                           [&options](const recording::Recording& r, const std::string& path) {
                                             return convert::writeMergedCsv(r, path, options);
                                           }),
                                 "text/csv");
                 res.set_header("Content-Disposition", "attachment; filename=\"" + quotable(name) + "_merged.csv\"");
               } catch (const Failed& f) {
                 fail(res, f);
               }
             });
}

}  // namespace downloads
