// Configuration system: elements held as private copies per handle, stored one XML file each.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <pugixml.hpp>

#include "sim/Config.h"

namespace sim {
namespace {
// Counted outside the store's lock: element files are also read for listings without it.
std::atomic<uint64_t> g_pathCompares{0};
}  // namespace

struct ConfigStore::Element {
  struct Member {
    std::string path;
    bool group = false;
    bool hasValue = false;  // groups only
    std::string type;       // properties only
    std::string value;
  };
  std::string name, instance, type, owner, version;
  std::vector<Member> members;  // in the order they were first added

  Member* member(const std::string& path) {
    const auto it = byPath_.find(path);
    return it == byPath_.end() ? nullptr : &members[it->second];
  }
  // Appends a member whose path is not there yet.
  Member& add(Member m) {
    byPath_.emplace(m.path, members.size());
    members.push_back(std::move(m));
    return members.back();
  }
  void clearMembers() {
    members.clear();
    byPath_.clear();
  }

 private:
  // Counts what finding a member costs (ConfigCounters::pathCompares).
  struct CountedEqual {
    bool operator()(const std::string& a, const std::string& b) const {
      g_pathCompares.fetch_add(1, std::memory_order_relaxed);
      return a == b;
    }
  };
  // Position of each member by path, so that finding one does not walk the list: an element of
  // tens of thousands of members opens (every path is checked for a twin) in linear time.
  std::unordered_map<std::string, size_t, std::hash<std::string>, CountedEqual> byPath_;
};

namespace {

const char* const kTypes[] = {"STRING", "REAL", "LREAL", "BOOL", "SINT", "INT", "DINT", "USINT", "UINT", "UDINT"};

// The cast to unsigned char matters because toupper is undefined for negative char values, such as
// bytes of UTF-8 text where char is signed.
std::string upper(const char* s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return r;
}

bool knownType(const std::string& t) { return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes); }

bool validValue(const std::string& type, const char* v) {
  if (type == "STRING") return true;
  if (type == "BOOL") return !strcasecmp(v, "TRUE") || !strcasecmp(v, "FALSE") || !strcmp(v, "0") || !strcmp(v, "1");
  if (*v == '\0' || isspace(static_cast<unsigned char>(*v))) return false;
  char* end = nullptr;
  errno = 0;
  if (type == "REAL" || type == "LREAL") {
    strtod(v, &end);
    return *end == '\0';
  }
  const long long n = strtoll(v, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  long long lo = 0, hi = 0;
  if (type == "SINT")
    lo = -128, hi = 127;
  else if (type == "INT")
    lo = -32768, hi = 32767;
  else if (type == "DINT")
    lo = INT32_MIN, hi = INT32_MAX;
  else if (type == "USINT")
    hi = 255;
  else if (type == "UINT")
    hi = 65535;
  else
    hi = UINT32_MAX;
  return n >= lo && n <= hi;
}

bool nonEmpty(const char* s) { return s && *s; }

// Copies text with its zero; refuses when it does not fit.
int32_t copyOut(const std::string& text, uint32_t size, char* buffer, uint32_t* length) {
  // The closing zero needs room too: "REAL" takes a buffer of 5, and length then gets 4. On
  // refusal neither buffer nor length is touched.
  if (!buffer || size < text.size() + 1) return 0;
  memcpy(buffer, text.c_str(), text.size() + 1);
  if (length) *length = static_cast<uint32_t>(text.size());
  return 1;
}

// Makes a name fit for a file name and keeps different names apart. A slash becomes '+', while a
// real '+' becomes %2B, '%' becomes %25 and '.' becomes %2E. So "a/b.c" gives "a+b%2Ec", and the
// plain dots that fileName adds can't be mistaken for part of a name.
std::string encode(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '_' || c == '-') {
      r += static_cast<char>(c);
    } else if (c == '/') {
      r += '+';
    } else {
      // Room for '%', two digits and the zero. Two digits are enough because c is unsigned; a
      // negative char would be widened and print as eight.
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      r += hex;
    }
  }
  return r;
}

// Splits at the last slash, so the name may contain slashes itself: "a/b/c" gives name "a/b" and
// instance "c". Both parts must have text. On refusal the two outputs keep their old content.
bool splitFqn(const char* fqn, std::string& name, std::string& instance) {
  if (!fqn) return false;
  const char* slash = strrchr(fqn, '/');
  if (!slash || slash == fqn || slash[1] == '\0') return false;
  name.assign(fqn, slash);
  instance = slash + 1;
  return true;
}

std::string toXml(const ConfigStore::Element& e) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("element");
  root.append_attribute("name") = e.name.c_str();
  root.append_attribute("instance") = e.instance.c_str();
  root.append_attribute("type") = e.type.c_str();
  root.append_attribute("owner") = e.owner.c_str();
  root.append_attribute("version") = e.version.c_str();
  for (const auto& m : e.members) {
    pugi::xml_node n = root.append_child(m.group ? "group" : "property");
    n.append_attribute("path") = m.path.c_str();
    if (m.group) {
      // The attribute is left out for a group without a value, so that fromXml can tell it from a
      // group whose value is empty text.
      if (m.hasValue) n.append_attribute("value") = m.value.c_str();
    } else {
      n.append_attribute("type") = m.type.c_str();
      if (!m.value.empty()) n.text() = m.value.c_str();
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Parses and checks an element; error says what is wrong.
bool fromXml(const std::string& xml, ConfigStore::Element& e, std::string& error) {
  pugi::xml_document doc;
  // A value of blanks only is a value too.
  const pugi::xml_parse_result r =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) {
    error = std::string("not well-formed XML at byte ") + std::to_string(r.offset) + ": " + r.description();
    return false;
  }
  pugi::xml_node root = doc.document_element();
  if (strcmp(root.name(), "element") != 0 || root.next_sibling()) {
    error = "the root is not one <element>";
    return false;
  }
  e.name = root.attribute("name").value();
  e.instance = root.attribute("instance").value();
  e.type = root.attribute("type").value();
  e.owner = root.attribute("owner").value();
  e.version = root.attribute("version").value();
  if (e.name.empty() || e.instance.empty() || e.type.empty()) {
    error = "<element> lacks name, instance or type";
    return false;
  }
  e.clearMembers();
  for (pugi::xml_node n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    ConfigStore::Element::Member m;
    m.path = n.attribute("path").value();
    const bool group = strcmp(n.name(), "group") == 0;
    if (!group && strcmp(n.name(), "property") != 0) {
      error = std::string("unknown member <") + n.name() + ">";
      return false;
    }
    if (m.path.empty()) {
      error = std::string("<") + n.name() + "> without path";
      return false;
    }
    if (e.member(m.path)) {
      error = "member '" + m.path + "' twice";
      return false;
    }
    m.group = group;
    if (group) {
      pugi::xml_attribute v = n.attribute("value");
      m.hasValue = !v.empty();
      m.value = v.value();
    } else {
      m.type = upper(n.attribute("type").value());
      if (!knownType(m.type)) {
        error = "property '" + m.path + "' has no known type";
        return false;
      }
      m.value = n.child_value();
    }
    e.add(std::move(m));
  }
  return true;
}

// An empty file counts as read and gives empty text, which fromXml then refuses as not being a
// document.
bool readFile(const std::filesystem::path& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// write() may take fewer bytes than it was offered, or be interrupted by a signal before it takes
// any. The loop goes on from where the last call stopped; after false, part of the data may be in
// the file.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the file so that readers see the old content or the whole new one, never a part.
// partial: stop after half the data, as a full disk would.
bool writeAtomic(const std::filesystem::path& file, const std::string& text, bool partial, std::string& error) {
  std::string tmp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot create a temporary file in " + file.parent_path().string() + ": " + strerror(errno);
    return false;
  }
  bool ok = writeAll(fd, text.data(), partial ? text.size() / 2 : text.size());
  if (partial) {
    ok = false;
    errno = ENOSPC;
  }
  if (ok && fsync(fd) != 0) ok = false;
  const int why = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    error = "cannot write " + file.string() + ": " + strerror(why ? why : errno);
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

ConfigStore::ConfigStore() = default;
// Takes no lock, since nothing else may use the store while it is being destroyed.
ConfigStore::~ConfigStore() { dropOwnedFolderLocked(); }

// Name "app/Motor" with instance "1" is stored as "app+Motor.1.xml". Opening, saving, listing and
// removing all find a file through this rule, so a change here cuts off the elements already
// stored.
std::string ConfigStore::fileName(const std::string& name, const std::string& instance) {
  return encode(name) + "." + encode(instance) + ".xml";
}

// The caller holds mutex_, because even this const method may set folder_ and ownsFolder_. If the
// temporary folder can't be made, the path returned is empty and the next call tries again.
std::filesystem::path ConfigStore::folderLocked() const {
  if (folder_.empty()) {
    // Made at first use, so that a run that never stores settings leaves no folder behind.
    std::string temp = (std::filesystem::temp_directory_path() / "ovrt-config-XXXXXX").string();
    if (mkdtemp(temp.data())) {
      folder_ = temp;
      ownsFolder_ = true;
    }
  }
  return folder_;
}

// For callers that already hold mutex_. An empty result means that lastError_ has been set, so
// they need not report anything themselves.
std::filesystem::path ConfigStore::fileLocked(const std::string& name, const std::string& instance) {
  const std::filesystem::path folder = folderLocked();
  if (folder.empty()) {
    lastError_ = "no configuration folder";
    return {};
  }
  return folder / fileName(name, instance);
}

// Deletes the folder only if the store made it; one passed to setFolder or reset is just
// forgotten. The error code form of remove_all keeps a failed deletion from throwing, which
// matters in the destructor.
void ConfigStore::dropOwnedFolderLocked() {
  if (ownsFolder_) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ownsFolder_ = false;
  folder_.clear();
}

// Creating the folder comes first because it may throw, and the store is then still unchanged.
// folder_ is set after the drop, which clears it. Open handles stay valid, and their next save
// goes to the new folder.
void ConfigStore::setFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::lock_guard lk(mutex_);
  dropOwnedFolderLocked();
  folder_ = folder;
}

std::filesystem::path ConfigStore::folder() const {
  std::lock_guard lk(mutex_);
  return folderLocked();
}

std::filesystem::path ConfigStore::elementFile(const std::string& name, const std::string& instance) const {
  const std::filesystem::path f = folder();
  return f.empty() ? f : f / fileName(name, instance);
}

// Parsing serves as the check and also yields the name and instance that decide the file. An
// element already stored under them is replaced, while handles open on it keep their own copy.
bool ConfigStore::putElementText(const std::string& xml) {
  Element e;
  std::string error;
  std::lock_guard lk(mutex_);
  if (!fromXml(xml, e, error)) {
    lastError_ = "element refused: " + error;
    return false;
  }
  const std::filesystem::path file = fileLocked(e.name, e.instance);
  if (file.empty()) return false;
  // Kept as given, so that hand-made layouts and comments survive the copy.
  if (!writeAtomic(file, xml, false, error)) {
    lastError_ = error;
    return false;
  }
  return true;
}

// The element is parsed here for the name that the hooks get, and again in putElementText. The
// lock is taken just to record errors, since putElementText and notify lock for themselves. Hooks
// run after the file is in place, so they can already open the new content; their results are not
// used.
bool ConfigStore::loadElement(const std::filesystem::path& file) {
  std::string text;
  if (!readFile(file, text)) {
    std::lock_guard lk(mutex_);
    lastError_ = "cannot read " + file.string();
    return false;
  }
  Element e;
  std::string error;
  if (!fromXml(text, e, error)) {
    std::lock_guard lk(mutex_);
    lastError_ = "element refused: " + error;
    return false;
  }
  if (!putElementText(text)) return false;
  notify(YRNOT_KIND_CONFIG_LOAD, e.name + "/" + e.instance);
  return true;
}

uint32_t ConfigStore::addHook(uint32_t kind, yrnot_hook_fn hook, void* context) {
  if (hook == nullptr) return 0;
  std::lock_guard lk(mutex_);
  // 0 means that no hook was added, so the number skips it when it wraps: after 0xFFFFFFFF comes
  // 1.
  if (++lastHook_ == 0) ++lastHook_;
  hooks_[lastHook_] = Hook{kind, hook, context};
  return lastHook_;
}

int32_t ConfigStore::removeHook(uint32_t handle) {
  std::lock_guard lk(mutex_);
  return hooks_.erase(handle) == 1 ? 0 : -1;
}

size_t ConfigStore::hookCount() const {
  std::lock_guard lk(mutex_);
  return hooks_.size();
}

}  // namespace sim

// What a hook receives; it reads the name through yrnotInfoGetSysEFQName. fqn points into the
// string given to notify, so a hook that needs the name later must copy it.
struct yrnot_info_t {
  const char* fqn;
};

namespace sim {

// The matching hooks are copied under the lock and called from the copy, so a hook may add or
// remove hooks meanwhile. One that is removed during the round is still called in it.
std::vector<int32_t> ConfigStore::notify(uint32_t kind, const std::string& fqn) {
  std::vector<Hook> due;
  {
    std::lock_guard lk(mutex_);
    for (const auto& [handle, hook] : hooks_)
      if (hook.kind == kind) due.push_back(hook);
  }
  // Called without the store's lock: a hook reads the configuration system.
  const yrnot_info_t info{fqn.c_str()};
  std::vector<int32_t> results;
  for (const Hook& hook : due) results.push_back(hook.fn(&info, hook.context));
  return results;
}

// Handles that are open on the element keep their copy, and saving one of them creates the file
// again. A missing file gives false, as does an error.
bool ConfigStore::removeElement(const std::string& name, const std::string& instance) {
  std::error_code ec;
  return std::filesystem::remove(elementFile(name, instance), ec);
}

// Reads the folder anew on each call, so files put there by hand show up too. Files that can't be
// read or parsed are left out without setting lastError_, and a folder that can't be listed gives
// an empty list.
std::vector<ConfigElementInfo> ConfigStore::elements() const {
  std::vector<ConfigElementInfo> list;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
    const std::filesystem::path& p = entry.path();
    if (p.extension() != ".xml" || p.filename().string()[0] == '.') continue;
    std::string text, error;
    Element e;
    if (!readFile(p, text) || !fromXml(text, e, error)) continue;
    // openLocked finds a file by its encoded name, so an element in a file called otherwise, such
    // as a hand-made copy, could not be opened from this list.
    if (p.filename() != fileName(e.name, e.instance)) continue;
    list.push_back({e.name, e.instance, e.type, e.owner, e.version, p});
  }
  // The order of a directory iterator is unspecified; sorting gives callers and iterateElements a
  // repeatable one.
  std::sort(list.begin(), list.end(), [](const ConfigElementInfo& a, const ConfigElementInfo& b) {
    return a.name + "/" + a.instance < b.name + "/" + b.instance;
  });
  return list;
}

std::optional<std::string> ConfigStore::elementText(const std::string& name, const std::string& instance) const {
  std::string text;
  if (!readFile(elementFile(name, instance), text)) return std::nullopt;
  return text;
}

std::string ConfigStore::lastError() const {
  std::lock_guard lk(mutex_);
  return lastError_;
}

uint32_t ConfigStore::openHandles() const {
  std::lock_guard lk(mutex_);
  return static_cast<uint32_t>(open_.size());
}

// Counts the saves up to the failing one: 1 fails the next save, 3 lets two pass and fails the
// third, 0 turns it off. After the failure the count is 0, so later saves work again.
void ConfigStore::failNthSave(uint32_t nth) {
  std::lock_guard lk(mutex_);
  failSaveIn_ = nth;
}

// The next count opens fail, those made by iterateElements included. kForever is not counted down
// and lasts until it is set anew or cleared.
void ConfigStore::failOpens(uint32_t count) {
  std::lock_guard lk(mutex_);
  failOpens_ = count;
}

void ConfigStore::clearFaults() {
  std::lock_guard lk(mutex_);
  failSaveIn_ = failOpens_ = 0;
}

ConfigCounters ConfigStore::counters() const {
  std::lock_guard lk(mutex_);
  ConfigCounters c = counters_;
  c.pathCompares = g_pathCompares.load(std::memory_order_relaxed);
  return c;
}

void ConfigStore::resetCounters() {
  std::lock_guard lk(mutex_);
  counters_ = {};
  g_pathCompares.store(0, std::memory_order_relaxed);
}

void ConfigStore::reset(const std::filesystem::path& folder) {
  if (!folder.empty()) std::filesystem::create_directories(folder);
  std::lock_guard lk(mutex_);
  dropOwnedFolderLocked();
  folder_ = folder;
  open_.clear();
  failSaveIn_ = failOpens_ = 0;
  counters_ = {};
  g_pathCompares.store(0, std::memory_order_relaxed);
  lastError_.clear();
  hooks_.clear();
}

// The caller holds mutex_ and must not keep the pointer after releasing it, since close or reset
// may destroy the element.
ConfigStore::Element* ConfigStore::find(CosyHandle h) {
  auto it = open_.find(h);
  return it == open_.end() ? nullptr : it->second.get();
}

namespace {

CosyHandle addHandle(std::map<CosyHandle, std::unique_ptr<ConfigStore::Element>>& open, CosyHandle& last,
                     std::unique_ptr<ConfigStore::Element> e) {
  if (open.size() >= ConfigStore::kMaxOpen) return 0;
  do ++last;
  while (last == 0 || open.count(last));
  open.emplace(last, std::move(e));
  return last;
}

}  // namespace

// The caller holds mutex_. Each successful open reads the file into a new Element, so two handles
// on the same element don't see each other's changes, and the later save replaces the earlier one
// as a whole.
CosyHandle ConfigStore::openLocked(const std::string& name, const std::string& instance) {
  ++counters_.opens;
  if (failOpens_ > 0) {
    if (failOpens_ != kForever) --failOpens_;
    ++counters_.failedOpens;
    lastError_ = "open of " + name + "/" + instance + " failed (injected)";
    return 0;
  }
  const std::filesystem::path file = fileLocked(name, instance);
  std::string text, error;
  auto e = std::make_unique<Element>();
  CosyHandle h = 0;
  // Nothing to do here, as fileLocked has already recorded the error.
  if (file.empty()) {
  } else if (!readFile(file, text)) {
    lastError_ = "no element " + name + "/" + instance;
  } else if (!fromXml(text, *e, error)) {
    lastError_ = file.string() + " refused: " + error;
  } else if (e->name != name || e->instance != instance) {
    // save derives the file from the names inside the element, so accepting this one would later
    // write to another element's file.
    lastError_ = file.string() + " refused: it holds " + e->name + "/" + e->instance;
  } else if ((h = addHandle(open_, lastHandle_, std::move(e))) == 0) {
    lastError_ = "too many open elements";
  }
  if (h == 0) ++counters_.failedOpens;
  return h;
}

// A null or empty name is turned away before openLocked, so it changes neither the counters nor
// lastError_.
CosyHandle ConfigStore::open(const char* name, const char* instance) {
  if (!nonEmpty(name) || !nonEmpty(instance)) return 0;
  std::lock_guard lk(mutex_);
  return openLocked(name, instance);
}

CosyHandle ConfigStore::openByFqn(const char* fqn) {
  std::string name, instance;
  if (!splitFqn(fqn, name, instance)) return 0;
  std::lock_guard lk(mutex_);
  return openLocked(name, instance);
}

CosyHandle ConfigStore::create(const char* name, const char* instance, const char* type, const char* owner) {
  std::lock_guard lk(mutex_);
  ++counters_.creates;
  if (!nonEmpty(name) || !nonEmpty(instance) || !nonEmpty(type) || !nonEmpty(owner)) return 0;
  const std::filesystem::path file = fileLocked(name, instance);
  std::error_code ec;
  if (file.empty()) return 0;
  if (std::filesystem::exists(file, ec)) {
    lastError_ = std::string("element ") + name + "/" + instance + " exists";
    return 0;
  }
  auto e = std::make_unique<Element>();
  e->name = name;
  e->instance = instance;
  e->type = type;
  e->owner = owner;
  return addHandle(open_, lastHandle_, std::move(e));
}

int32_t ConfigStore::getType(CosyHandle h, uint32_t size, char* buffer) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  return e ? copyOut(e->type, size, buffer, nullptr) : 0;
}

int32_t ConfigStore::getVersion(CosyHandle h, uint32_t size, char* buffer) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  return e ? copyOut(e->version, size, buffer, nullptr) : 0;
}

int32_t ConfigStore::setVersion(CosyHandle h, const char* version) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  if (!e || !version) return 0;
  e->version = version;
  return 1;
}

int32_t ConfigStore::save(CosyHandle h) {
  std::lock_guard lk(mutex_);
  ++counters_.saves;
  Element* e = find(h);
  if (!e) {
    ++counters_.failedSaves;
    return 0;
  }
  // Decided before the count goes down: with failSaveIn_ at 2, this save passes and leaves 1,
  // which makes the next one fail. A save with an unknown handle has returned above and does not
  // count.
  const bool fail = failSaveIn_ == 1;
  if (failSaveIn_ > 0) --failSaveIn_;
  std::string error;
  const std::filesystem::path file = fileLocked(e->name, e->instance);
  if (file.empty() || !writeAtomic(file, toXml(*e), fail, error)) {
    // Without a file, error is still empty and would wipe out the reason that fileLocked stored.
    if (!file.empty()) lastError_ = error;
    ++counters_.failedSaves;
    return 0;
  }
  return 1;
}

// Drops the private copy, and with it every change since the last save.
int32_t ConfigStore::close(CosyHandle h) {
  std::lock_guard lk(mutex_);
  ++counters_.closes;
  return open_.erase(h) ? 1 : 0;
}

int32_t ConfigStore::addGroup(CosyHandle h, const char* path, const char* value) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  if (!e || !nonEmpty(path)) return 0;
  Element::Member* m = e->member(path);
  if (!m) {
    m = &e->add({path, true, false, "", ""});
  } else if (!m->group) {
    return 0;
  }
  if (value) {
    m->hasValue = true;
    m->value = value;
  }
  return 1;
}

int32_t ConfigStore::setGroupValue(CosyHandle h, const char* path, const char* value) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  Element::Member* m = e && path ? e->member(path) : nullptr;
  if (!m || !m->group) return 0;
  m->hasValue = value != nullptr;
  m->value = value ? value : "";
  return 1;
}

int32_t ConfigStore::getGroupValue(CosyHandle h, const char* path, uint32_t size, char* buffer, uint32_t* length) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  Element::Member* m = e && path ? e->member(path) : nullptr;
  if (!m || !m->group || !m->hasValue) return 0;
  return copyOut(m->value, size, buffer, length);
}

int32_t ConfigStore::setProperty(CosyHandle h, const char* path, const char* type, const char* value) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  if (!e || !nonEmpty(path) || !type || !value) return 0;
  const std::string t = upper(type);
  if (!knownType(t) || !validValue(t, value)) return 0;
  Element::Member* m = e->member(path);
  if (m && m->group) return 0;
  if (!m) {
    m = &e->add({path, false, false, "", ""});
  }
  m->type = t;
  m->value = value;
  return 1;
}

// Includes the closing zero, so "12.5" gives 5 and an empty value gives 1. That leaves 0 free to
// mean that there is no such property.
uint32_t ConfigStore::propertySize(CosyHandle h, const char* path) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  Element::Member* m = e && path ? e->member(path) : nullptr;
  if (!m || m->group) return 0;
  return static_cast<uint32_t>(m->value.size() + 1);
}

int32_t ConfigStore::getProperty(CosyHandle h, const char* path, const char* type, uint32_t size, char* buffer,
                                 uint32_t* length) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  Element::Member* m = e && path ? e->member(path) : nullptr;
  if (!m || m->group || !type || !buffer || size == 0) return 0;
  const std::string t = upper(type);
  if (t != m->type && t != "STRING") return 0;
  const size_t n = std::min<size_t>(m->value.size(), size - 1);
  memcpy(buffer, m->value.data(), n);
  buffer[n] = '\0';
  if (length) *length = static_cast<uint32_t>(n);
  return 1;
}

int32_t ConfigStore::propertyType(CosyHandle h, const char* path, uint32_t size, char* buffer) {
  std::lock_guard lk(mutex_);
  Element* e = find(h);
  Element::Member* m = e && path ? e->member(path) : nullptr;
  if (!m || m->group) return 0;
  return copyOut(m->type, size, buffer, nullptr);
}

int32_t ConfigStore::iterateMembers(CosyHandle h, const char* path, uint32_t recursive, CosyMemberVisitor visitor,
                                    void* context) {
  std::vector<std::pair<std::string, std::string>> visit;
  {
    std::lock_guard lk(mutex_);
    Element* e = find(h);
    if (!e || !visitor) return 0;
    const std::string prefix = nonEmpty(path) ? std::string(path) + "/" : std::string();
    for (const Element::Member& m : e->members) {
      if (m.path.compare(0, prefix.size(), prefix) != 0 || m.path.size() == prefix.size()) continue;
      if (!recursive && m.path.find('/', prefix.size()) != std::string::npos) continue;
      visit.emplace_back(m.path, m.group ? "GROUP" : m.type);
    }
  }
  // Outside the lock: visitors call back into the store.
  for (const auto& [p, text] : visit)
    if (visitor(context, h, p.c_str(), text.c_str()) == 0) return 0;
  return 1;
}

// Works on the list taken at the start and opens each element just for its visit. The handle
// belongs to this loop, so a visitor must not keep it. A null or empty type matches every element,
// and case is ignored.
int32_t ConfigStore::iterateElements(const char* type, CosyElementVisitor visitor, void* context) {
  if (!visitor) return 0;
  for (const ConfigElementInfo& info : elements()) {
    if (nonEmpty(type) && strcasecmp(type, info.type.c_str()) != 0) continue;
    CosyHandle h;
    {
      std::lock_guard lk(mutex_);
      // The lock covers the open alone, because the visitor calls back into the store. An element
      // that has vanished since the listing gives 0 and is skipped, though it counts as a failed
      // open.
      h = openLocked(info.name, info.instance);
    }
    if (h == 0) continue;
    const std::string fqn = info.name + "/" + info.instance;
    const int32_t go = visitor(context, h, fqn.c_str());
    close(h);
    if (go == 0) return 0;
  }
  return 1;
}

// Built at the first call, which C++ makes safe between threads, and destroyed at normal exit,
// when the destructor removes a temporary folder.
ConfigStore& configStore() {
  static ConfigStore store;
  return store;
}

}  // namespace sim

extern "C" {

CosyHandle cosyOpenElement(const char* name, const char* instance) { return sim::configStore().open(name, instance); }
CosyHandle cosyOpenElementByFqn(const char* fqn) { return sim::configStore().openByFqn(fqn); }
CosyHandle cosyCreateElement(const char* name, const char* instance, const char* type, const char* owner) {
  return sim::configStore().create(name, instance, type, owner);
}
int32_t cosyGetElementType(CosyHandle element, uint32_t bufferSize, char* buffer) {
  return sim::configStore().getType(element, bufferSize, buffer);
}
int32_t cosyGetElementVersion(CosyHandle element, uint32_t bufferSize, char* buffer) {
  return sim::configStore().getVersion(element, bufferSize, buffer);
}
int32_t cosySetElementVersion(CosyHandle element, const char* version) {
  return sim::configStore().setVersion(element, version);
}
int32_t cosySaveElement(CosyHandle element) { return sim::configStore().save(element); }
int32_t cosyCloseElement(CosyHandle element) { return sim::configStore().close(element); }
int32_t cosyAddGroup(CosyHandle element, const char* path, const char* value) {
  return sim::configStore().addGroup(element, path, value);
}
int32_t cosySetGroupValue(CosyHandle element, const char* path, const char* value) {
  return sim::configStore().setGroupValue(element, path, value);
}
int32_t cosyGetGroupValue(CosyHandle element, const char* path, uint32_t bufferSize, char* buffer, uint32_t* length) {
  return sim::configStore().getGroupValue(element, path, bufferSize, buffer, length);
}
int32_t cosySetProperty(CosyHandle element, const char* path, const char* type, const char* value, uint32_t flags) {
  (void)flags;
  return sim::configStore().setProperty(element, path, type, value);
}
uint32_t cosyGetPropertySize(CosyHandle element, const char* path) {
  return sim::configStore().propertySize(element, path);
}
int32_t cosyGetPropertyValue(CosyHandle element, const char* path, const char* type, uint32_t bufferSize, char* buffer,
                             uint32_t* length) {
  return sim::configStore().getProperty(element, path, type, bufferSize, buffer, length);
}
int32_t cosyGetPropertyType(CosyHandle element, const char* path, uint32_t bufferSize, char* buffer) {
  return sim::configStore().propertyType(element, path, bufferSize, buffer);
}
int32_t cosyIterateMembers(CosyHandle element, const char* path, uint32_t recursive, CosyMemberVisitor visitor,
                           void* context) {
  return sim::configStore().iterateMembers(element, path, recursive, visitor, context);
}
int32_t cosyIterateElements(const char* type, CosyElementVisitor visitor, void* context) {
  return sim::configStore().iterateElements(type, visitor, context);
}

uint32_t yrnotHookAdd(uint32_t kind, yrnot_hook_fn hook, void* context) {
  return sim::configStore().addHook(kind, hook, context);
}
int32_t yrnotHookRemove(uint32_t handle) { return sim::configStore().removeHook(handle); }
// An empty name is reported as null, so a hook has one case to test for.
const char* yrnotInfoGetSysEFQName(const yrnot_info_t* info) {
  return info == nullptr || info->fqn == nullptr || info->fqn[0] == '\0' ? nullptr : info->fqn;
}

}  // extern "C"
