#include "settings.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "declarations.h"
#include "persistence/SettingsSchema.h"
#include "sim/Config.h"
#include "sim/Controller.h"
#include "sim/Logbooks.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

namespace Schema = Trace::SettingsSchema;

constexpr const char* kElement = Trace::OvixTraceConfig::kElementName;
constexpr const char* kInstance = Trace::OvixTraceConfig::kDefaultInstance;
constexpr const char* kLogbook = "$diag";

// The row of the stored settings that an entry of the element is, null for one the trace object
// does not read. A list's entries are its path, a number from 1 to its count and "]".
const Schema::Setting* rowOf(const std::string& path) {
  for (const Schema::Setting& s : Schema::kSettings) {
    if (s.kind != Schema::Kind::TextList) {
      if (path == s.path) return &s;
      continue;
    }
    const std::string prefix = s.path;
    if (path.size() < prefix.size() + 2 || path.compare(0, prefix.size(), prefix) != 0 || path.back() != ']') continue;
    const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - 1);
    if (digits.empty() || digits[0] == '0' || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (std::stoul(digits) <= s.count) return &s;
  }
  return nullptr;
}

// After an entry that the trace object does not read: a typing error in a hand-edited element, or
// an entry only the configuration-load block reads (a third trigger).
constexpr const char* kNotASetting = "  (not read by the trace object)";

struct Entry {
  std::string path;
  std::string kind;  // the property's type, or "GROUP"
};

// The context is the vector that show hands to iterateMembers. Path and kind are copied into
// strings, so the entries stay usable after the walk.
int32_t collect(void* context, CosyHandle, const char* path, const char* kind) {
  static_cast<std::vector<Entry>*>(context)->push_back({path, kind});
  return 1;
}

// Escapes quotes and backslashes and writes a line break as \n, so each value stays on one line of
// the output.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A text of the element, "" when there is none.
template <class Get>
std::string text(Get get) {
  // The buffer starts zeroed, so a getter that succeeds without writing gives an empty text.
  std::vector<char> buffer(256);
  if (!get(static_cast<uint32_t>(buffer.size()), buffer.data())) return {};
  return buffer.data();
}

}  // namespace

std::string configFolder(const std::string& dataFolder) { return (fs::path(dataFolder) / "config").string(); }

std::string show(const std::string& dataFolder, std::ostream& out) {
  std::error_code ec;
  const fs::path folder = configFolder(dataFolder);
  for (const fs::path& p : {fs::path(dataFolder), folder})
    if (fs::exists(p, ec) && !fs::is_directory(p, ec))
      return "cannot use data folder '" + dataFolder + "': '" + p.string() + "' is not a directory";
  const fs::path file = folder / sim::ConfigStore::fileName(kElement, kInstance);
  if (!fs::exists(file, ec)) {
    out << "No stored trace settings (" << file.string() << " does not exist):\n"
        << "the trace object \"" << kInstance << "\" starts from its defaults.\n";
    return {};
  }

  sim::ConfigStore& store = sim::configStore();
  store.setFolder(folder);
  const CosyHandle h = store.open(kElement, kInstance);
  if (!h) return "cannot read the stored trace settings: " + store.lastError();
  std::vector<Entry> entries;
  store.iterateMembers(h, "", 1, collect, &entries);
  const std::string type = text([&](uint32_t n, char* b) { return store.getType(h, n, b); });
  const std::string version = text([&](uint32_t n, char* b) { return store.getVersion(h, n, b); });
  out << "Stored trace settings of \"" << kInstance << "\" (element \"" << kElement << "\", type " << type
      << ", version " << version << ")\nin " << fs::absolute(file).string() << ":\n\n";
  // The store keeps all 32 data-point entries, the unused ones empty: only those that name a
  // data point are shown, with a count of the others.
  size_t emptyPoints = 0;
  for (const Entry& e : entries) {
    if (e.kind == "GROUP") {
      // A group holds a setting only when it carries a value (an enumeration's text).
      std::vector<char> buffer(4096);
      uint32_t length = 0;
      if (store.getGroupValue(h, e.path.c_str(), static_cast<uint32_t>(buffer.size()), buffer.data(), &length))
        out << e.path << " = " << buffer.data() << (rowOf(e.path) ? "" : kNotASetting) << "\n";
      continue;
    }
    std::vector<char> buffer(store.propertySize(h, e.path.c_str()) + 1);
    uint32_t length = 0;
    store.getProperty(h, e.path.c_str(), "STRING", static_cast<uint32_t>(buffer.size()), buffer.data(), &length);
    const std::string value(buffer.data(), length);
    const Schema::Setting* row = rowOf(e.path);
    if (value.empty() && row && row->kind == Schema::Kind::TextList) {
      ++emptyPoints;
      continue;
    }
    out << e.path << " = " << (e.kind == "STRING" ? quoted(value) : value) << (row ? "" : kNotASetting) << "\n";
  }
  if (emptyPoints != 0)
    out << "(" << emptyPoints << " empty data-point entr" << (emptyPoints == 1 ? "y" : "ies") << " left out)\n";
  store.close(h);
  return {};
}

std::vector<std::string> properties() {
  std::vector<std::string> names;
  for (const Schema::Setting& s : Schema::kSettings) {
    if (!s.property) continue;
    if (s.kind != Schema::Kind::TextList) {
      names.emplace_back(s.property);
      continue;
    }
    for (uint32_t n = 1; n <= s.count; ++n) names.push_back(s.property + std::to_string(n));
  }
  return names;
}

size_t logMark(sim::Controller& ctl) { return ctl.logbooks().entries(kLogbook).size(); }

std::vector<std::string> failuresLogged(sim::Controller& ctl, size_t mark) {
  const std::vector<sim::LogEntry> entries = ctl.logbooks().entries(kLogbook);
  std::vector<std::string> lines;
  for (size_t i = mark; i < entries.size(); ++i) {
    const sim::LogEntry& e = entries[i];
    if (e.eventId >= 0) continue;
    lines.push_back((e.dataFormat == 1 ? e.text() : std::string("(coded arguments)")) + " (" +
                    decl::statusText(e.eventId) + ")");
  }
  return lines;
}

}  // namespace settings
