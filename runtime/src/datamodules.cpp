// The data-module store behind moFindByName and the other mo* calls.
#include "sim/DataModules.h"

#include <string.h>

#include <stdexcept>

#include <rtapi/rt_api.h>

namespace sim {
namespace {

// Keeps named blocks of bytes in memory, each behind a header with fields at fixed offsets, and
// serves them by name or by number. A name leads through byName_ to an ident, and the ident
// through modules_ to the module. A replaced or removed module that is still attached loses its
// name but stays reachable by ident until its last detach. Public methods take mutex_ themselves,
// while retire and writeHeader run with it held. Callers find an ident first and then ask for its
// address, type or offset; the C functions pass straight on to one shared store.
void put32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof value); }

}  // namespace

void DataModules::writeHeader(Module& m, uint32_t ident) {
  uint8_t* h = m.image.get();
  memset(h, 0, kHeaderSize);
  memcpy(h, m.name.data(), m.name.size());  // zero-terminated by the cleared header
  put32(h + 32, m.type);
  put32(h + 36, ident);
  put32(h + 40, kHeaderSize);
  put32(h + 44, m.length);
}

uint32_t DataModules::create(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  return create(name, type, data.data(), data.size());
}

// The image is built before the lock is taken, so a large copy does not hold up other callers.
// Creating a name that exists replaces the module under a new ident, and the old ident keeps
// working while it is attached.
uint32_t DataModules::create(const std::string& name, uint32_t type, const void* data, size_t size) {
  if (name.empty() || name.size() > kMaxNameLength)
    throw std::invalid_argument("sim::DataModules: module name '" + name + "' is empty or too long");
  // Header plus data must fit 32 bits, because the header stores the length as a 32-bit number.
  if (size > UINT32_MAX - kHeaderSize) throw std::invalid_argument("sim::DataModules: module too large");
  Module m;
  m.name = name;
  m.type = type;
  m.length = static_cast<uint32_t>(size);
  m.image = std::make_unique<uint8_t[]>(kHeaderSize + size);
  // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
  if (size != 0) memcpy(m.image.get() + kHeaderSize, data, size);
  std::lock_guard lk(mutex_);
  const uint32_t ident = nextIdent_++;
  // Ident 0 means "no module" to callers such as find, so the counter skips it when it wraps.
  if (nextIdent_ == 0) nextIdent_ = 1;
  writeHeader(m, ident);
  auto old = byName_.find(name);
  // This has to come before the new name entry is set, because retire erases the name from
  // byName_.
  if (old != byName_.end()) retire(old->second);
  modules_.emplace(ident, std::move(m));
  byName_[name] = ident;
  ++counters_.creates;
  return ident;
}

// Takes the name away at once but frees the image only if nobody is attached; otherwise the
// removed flag leaves that to detach.
void DataModules::retire(uint32_t ident) {
  auto it = modules_.find(ident);
  if (it == modules_.end()) return;
  byName_.erase(it->second.name);
  if (it->second.attach > 0)
    it->second.removed = true;
  else
    modules_.erase(it);
}

bool DataModules::remove(const std::string& name) {
  std::lock_guard lk(mutex_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  retire(it->second);
  ++counters_.removes;
  return true;
}

bool DataModules::corrupt(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(mutex_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  Module& m = modules_.at(it->second);
  // Compares by subtraction so that a huge offset cannot wrap: with length 10 and offset 8, two
  // bytes fit and three are refused.
  if (offset > m.length || bytes.size() > m.length - offset) return false;
  if (!bytes.empty()) memcpy(m.image.get() + kHeaderSize + offset, bytes.data(), bytes.size());
  return true;
}

bool DataModules::truncate(const std::string& name, size_t length) {
  std::lock_guard lk(mutex_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  Module& m = modules_.at(it->second);
  if (length > m.length) return false;
  // An attached module keeps its block, so pointers from address stay valid and only the length
  // shrinks. Without an attachment the data moves to a smaller block and earlier pointers dangle.
  if (m.attach == 0) {
    auto image = std::make_unique<uint8_t[]>(kHeaderSize + length);
    memcpy(image.get(), m.image.get(), kHeaderSize + length);
    m.image = std::move(image);
  }
  m.length = static_cast<uint32_t>(length);
  put32(m.image.get() + 44, m.length);
  return true;
}

std::optional<DataModuleInfo> DataModules::info(const std::string& name) const {
  std::lock_guard lk(mutex_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  const Module& m = modules_.at(it->second);
  return DataModuleInfo{it->second, m.name, m.type, m.length, m.attach, m.removed};
}

std::vector<uint8_t> DataModules::data(const std::string& name) const {
  std::lock_guard lk(mutex_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return {};
  const Module& m = modules_.at(it->second);
  const uint8_t* begin = m.image.get() + kHeaderSize;
  return std::vector<uint8_t>(begin, begin + m.length);
}

std::vector<DataModuleInfo> DataModules::list() const {
  std::lock_guard lk(mutex_);
  std::vector<DataModuleInfo> all;
  // Unlike info, which goes by name, this also shows removed modules that are still attached.
  for (const auto& [ident, m] : modules_) all.push_back({ident, m.name, m.type, m.length, m.attach, m.removed});
  return all;
}

DataModuleCounters DataModules::counters() const {
  std::lock_guard lk(mutex_);
  return counters_;
}

void DataModules::resetCounters() {
  std::lock_guard lk(mutex_);
  counters_ = DataModuleCounters();
}

// Frees attached modules too, so addresses handed out before are dead afterwards. The ident
// counter runs on.
void DataModules::reset() {
  std::lock_guard lk(mutex_);
  modules_.clear();
  byName_.clear();
  counters_ = DataModuleCounters();
}

int32_t DataModules::find(const char* name, uint32_t* ident) {
  if (ident) *ident = 0;
  if (!name || !ident) return RTK_ERR_ARGUMENT;
  std::lock_guard lk(mutex_);
  // Counts failed lookups too, but not calls refused for a null argument.
  ++counters_.finds;
  auto it = byName_.find(name);
  if (it == byName_.end()) return RTK_ERR_NOT_FOUND;
  *ident = it->second;
  return 0;
}

// The pointer leads to the header, not to the data; add the result of offset to reach the data.
void* DataModules::address(uint32_t ident) const {
  std::lock_guard lk(mutex_);
  auto it = modules_.find(ident);
  return it == modules_.end() ? nullptr : it->second.image.get();
}

uint32_t DataModules::type(uint32_t ident) const {
  std::lock_guard lk(mutex_);
  auto it = modules_.find(ident);
  return it == modules_.end() ? 0 : it->second.type;
}

uint32_t DataModules::offset(uint32_t ident, uint32_t section, uint32_t index, uint32_t* length) const {
  if (length) *length = 0;
  std::lock_guard lk(mutex_);
  auto it = modules_.find(ident);
  if (it == modules_.end() || section != MO_SECTION_DATA || index != 0) return 0;
  if (length) *length = it->second.length;
  return kHeaderSize;
}

int32_t DataModules::attach(uint32_t ident) {
  std::lock_guard lk(mutex_);
  auto it = modules_.find(ident);
  if (it == modules_.end()) return RTK_ERR_HANDLE;
  ++it->second.attach;
  ++counters_.attaches;
  return 0;
}

int32_t DataModules::detach(uint32_t ident) {
  std::lock_guard lk(mutex_);
  auto it = modules_.find(ident);
  if (it == modules_.end()) return RTK_ERR_HANDLE;
  if (it->second.attach == 0) return RTK_ERR_ARGUMENT;
  ++counters_.detaches;
  // The last detach of a removed module frees its image.
  if (--it->second.attach == 0 && it->second.removed) modules_.erase(it);
  return 0;
}

DataModules& dataModules() {
  // Allocated and not deleted, so the store still works for calls made while static objects are
  // destroyed at exit.
  static DataModules* instance = new DataModules;
  return *instance;
}

}  // namespace sim

extern "C" {

RtkStatus moFindByName(const char* name, uint32_t* ident) { return sim::dataModules().find(name, ident); }

void* moGetModulePtr(uint32_t ident) { return sim::dataModules().address(ident); }

uint32_t moGetType(uint32_t ident) { return sim::dataModules().type(ident); }

uint32_t moOffset(uint32_t ident, uint32_t section, uint32_t index, uint32_t* length) {
  return sim::dataModules().offset(ident, section, index, length);
}

RtkStatus moAttach(uint32_t ident) { return sim::dataModules().attach(ident); }

RtkStatus moDetach(uint32_t ident) { return sim::dataModules().detach(ident); }

}  // extern "C"
