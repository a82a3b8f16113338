// Process variables and data types of the host controller, and the PVx_access / dts* calls.
#include "sim/Variables.h"

#include <stddef.h>

#include <algorithm>
#include <stdexcept>

#include <rtapi/rt_api.h>

namespace sim {

namespace {

// Ids run upward from here in the order of declaration: addType returns kFirstRef plus the index
// into types_, and decl subtracts it again. A default TypeRef with id 0 lies below the range and
// so names no type.
constexpr uint32_t kFirstRef = 0x0D700001;
// Token given out by section(). isDerived, isEnum and derivedType compare it before they look at
// the type id.
constexpr uint32_t kSection = 0x05EC7001;
// Keeps sizes and element counts far from 32-bit overflow.
constexpr uint64_t kMaxSize = 0x10000000;
// A plain STRING takes 81 bytes in sizeLocked (80 characters and the terminator), a plain WSTRING
// 162.
constexpr uint32_t kDefaultStringLength = 80;

// Changes only ASCII letters, so the result does not depend on the locale. The keys of vars_ and
// typeIndex_ are stored folded; every lookup must fold its name too or it will miss them.
std::string fold(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

bool isIdentifier(const std::string& text) {
  // The empty test must come first because text[0] is examined next. A digit is refused here but
  // accepted in the later positions.
  if (text.empty() || !isIdentStart(text[0])) return false;
  for (char c : text) {
    if (!isIdentChar(c)) return false;
  }
  return true;
}

// Splits "Task:name" into its folded key; empty when the name has no valid form.
std::string variableKey(const std::string& name) {
  // Only the first colon separates. In "a:b:c" the variable part becomes "b:c", which is no
  // identifier, so the key is empty. A name without a colon is a key of its own and never matches
  // one with a task.
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return isIdentifier(name) ? fold(name) : std::string();
  const std::string task = name.substr(0, colon);
  const std::string var = name.substr(colon + 1);
  if (!isIdentifier(task) || !isIdentifier(var)) return std::string();
  return fold(task) + ":" + fold(var);
}

}  // namespace

Type::Type(Iec elementary) : iec_(elementary) {
  if (elementary == Iec::STRING || elementary == Iec::WSTRING) stringLength_ = kDefaultStringLength;
}

Type::Type(TypeRef named) : ref_(named) {}

Type Type::string(uint32_t maxLength, bool wide) {
  Type t(wide ? Iec::WSTRING : Iec::STRING);
  t.stringLength_ = maxLength;
  return t;
}

// Drops the leftmost dimensions, as indexing does. The count is limited to the dimensions present,
// so asking for more yields the plain element type instead of erasing past the end.
Type Type::element(size_t indexes) const {
  Type t = *this;
  t.dims_.erase(t.dims_.begin(), t.dims_.begin() + static_cast<ptrdiff_t>(std::min(indexes, dims_.size())));
  return t;
}

// The new dimension goes in front, so the call applied last is the outermost: three elements from
// 0, wrapped as two from 1, gives [1..2, 0..2].
Type arrayOf(Type element, uint32_t count, int32_t lower) {
  if (count == 0) throw std::invalid_argument("array without elements");
  element.dims_.insert(element.dims_.begin(), Type::Dim{lower, count});
  return element;
}

// What resolve found. The address points into the storage of the variable and owns nothing.
struct Variables::Resolved {
  Type type = Type(Iec::None);
  uint8_t* address = nullptr;
  uint32_t attribute = 0;
};

// Call with mutex_ held. The pointer refers into the vector types_, so it must not be kept across
// addType, which may move the elements, or across reset.
const Variables::TypeDecl* Variables::decl(TypeRef ref) const {
  if (ref.id < kFirstRef) return nullptr;
  const uint32_t index = ref.id - kFirstRef;
  return index < types_.size() ? &types_[index] : nullptr;
}

// Call with mutex_ held. Zero means there is no usable size: an unknown type, an elementary type
// of size 0, or a result above kMaxSize. The declaring methods turn it into an exception. A [2,3]
// array of STRING with 80 characters gives 81 * 2 * 3 = 486.
uint32_t Variables::sizeLocked(const Type& type) const {
  uint64_t size = 0;
  if (type.ref()) {
    const TypeDecl* d = decl(type.ref());
    size = d ? d->size : 0;
  } else if (type.iec() == Iec::STRING) {
    size = uint64_t{type.stringLength()} + 1;
  } else if (type.iec() == Iec::WSTRING) {
    size = 2 * (uint64_t{type.stringLength()} + 1);
  } else {
    size = iecSize(type.iec());
  }
  for (const Type::Dim& d : type.dims()) {
    size *= d.count;
    if (size > kMaxSize) return 0;
  }
  return size > kMaxSize ? 0 : static_cast<uint32_t>(size);
}

// Dimensions play no part, since an array is aligned like its element. Unknown and sizeless types
// give 1, never 0, because declareStruct divides by the result.
uint32_t Variables::alignLocked(const Type& type) const {
  if (type.ref()) {
    const TypeDecl* d = decl(type.ref());
    return d ? d->align : 1;
  }
  if (type.iec() == Iec::STRING) return 1;
  if (type.iec() == Iec::WSTRING) return 2;
  const uint32_t size = iecSize(type.iec());
  return size == 0 ? 1 : size;
}

// Takes the lock for outside callers. Methods that already hold mutex_ must use sizeLocked, since
// std::mutex cannot be locked twice by one thread.
uint32_t Variables::sizeOf(const Type& type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizeLocked(type);
}

// Call with mutex_ held. All checks run before the first change, so a refused type leaves types_
// and typeIndex_ as they were. The key is built before the move, which takes the name out of d.
TypeRef Variables::addType(TypeDecl d) {
  if (!isIdentifier(d.name)) throw std::invalid_argument("invalid type name '" + d.name + "'");
  const std::string key = fold(d.name);
  if (typeIndex_.count(key) != 0) throw std::invalid_argument("type '" + d.name + "' declared twice");
  if (d.size == 0) throw std::invalid_argument("type '" + d.name + "' has no size");
  const auto index = static_cast<uint32_t>(types_.size());
  types_.push_back(std::move(d));
  typeIndex_[key] = index;
  return TypeRef{kFirstRef + index};
}

TypeRef Variables::declareStruct(const std::string& name, const std::vector<Member>& members) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (members.empty()) throw std::invalid_argument("structure '" + name + "' without members");
  TypeDecl d;
  d.kind = Kind::Struct;
  d.name = name;
  uint64_t offset = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (!isIdentifier(m.name)) throw std::invalid_argument("invalid member name '" + m.name + "'");
    for (size_t j = 0; j < i; ++j) {
      if (fold(members[j].name) == fold(m.name)) throw std::invalid_argument("member '" + m.name + "' declared twice");
    }
    const uint32_t size = sizeLocked(m.type);
    if (size == 0) throw std::invalid_argument("member '" + m.name + "' has no size");
    const uint32_t align = alignLocked(m.type);
    offset = (offset + align - 1) / align * align;
    d.offsets.push_back(static_cast<uint32_t>(offset));
    offset += size;
    if (align > d.align) d.align = align;
  }
  offset = (offset + d.align - 1) / d.align * d.align;
  if (offset > kMaxSize) throw std::invalid_argument("structure '" + name + "' too large");
  d.size = static_cast<uint32_t>(offset);
  d.members = members;
  return addType(std::move(d));
}

// Size and alignment are fixed at declaration. The base is the single element of d.base, which
// resolve and derivedType read with front(). A base without size is refused by addType.
TypeRef Variables::declareDerived(const std::string& name, const Type& base) {
  std::lock_guard<std::mutex> lock(mutex_);
  TypeDecl d;
  d.kind = Kind::Derived;
  d.name = name;
  d.size = sizeLocked(base);
  d.align = alignLocked(base);
  d.base.push_back(base);
  return addType(std::move(d));
}

// Values of an enumeration take 4 bytes whatever the number of items.
TypeRef Variables::declareEnum(const std::string& name, const std::vector<std::string>& items) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items.empty()) throw std::invalid_argument("enumeration '" + name + "' without items");
  for (const std::string& item : items) {
    if (!isIdentifier(item)) throw std::invalid_argument("invalid enumeration item '" + item + "'");
  }
  TypeDecl d;
  d.kind = Kind::Enum;
  d.name = name;
  d.size = 4;
  d.align = 4;
  d.items = items;
  return addType(std::move(d));
}

// An unknown name gives the empty TypeRef and no exception.
TypeRef Variables::findType(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = typeIndex_.find(fold(name));
  return it == typeIndex_.end() ? TypeRef{} : TypeRef{kFirstRef + it->second};
}

void* Variables::declare(const std::string& name, const Type& type, uint32_t attribute) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = variableKey(name);
  if (key.empty()) throw std::invalid_argument("invalid variable name '" + name + "'");
  if (vars_.count(key) != 0) throw std::invalid_argument("variable '" + name + "' declared twice");
  if (type.ref() && !decl(type.ref())) throw std::invalid_argument("unknown type for '" + name + "'");
  const uint32_t size = sizeLocked(type);
  if (size == 0) throw std::invalid_argument("variable '" + name + "' has no size");
  // Rounds up to whole 64-bit words, which aligns the storage for 8-byte values: 81 bytes take 11
  // words. make_unique also zeroes them, so each variable starts at 0.
  Var var{type, attribute, std::make_unique<uint64_t[]>((size + 7) / 8)};
  // Read before the move, which empties var. The heap block itself stays in place, so the returned
  // address holds until reset.
  void* storage = var.storage.get();
  vars_.emplace(key, std::move(var));
  return storage;
}

// Walks a name such as "Task1:s.a[2,1].b" from its variable through members and indexes.
int32_t Variables::resolve(const std::string& fullName, Resolved& out) const {
  // Call with mutex_ held. Malformed names give RTK_ERR_ARGUMENT, well-formed ones that lead
  // nowhere RTK_ERR_NOT_FOUND. The result is written only at the end, so a failure leaves out
  // unchanged.
  std::string name = fullName;
  if (name.rfind("::", 0) == 0) name.erase(0, 2);
  size_t end = 0;
  while (end < name.size() && name[end] != '.' && name[end] != '[') ++end;
  const std::string key = variableKey(name.substr(0, end));
  if (key.empty()) return RTK_ERR_ARGUMENT;
  auto it = vars_.find(key);
  if (it == vars_.end()) return RTK_ERR_NOT_FOUND;
  Type type = it->second.type;
  auto* address = reinterpret_cast<uint8_t*>(it->second.storage.get());

  // Derived types without dimensions stand for their base when a member or element is taken.
  auto unalias = [this](Type t) {
    // Stops at a type with dimensions, since those must be indexed before its base matters. It
    // ends because a base can only be a type declared earlier.
    while (t.dims().empty() && t.ref()) {
      const TypeDecl* d = decl(t.ref());
      if (!d || d->kind != Kind::Derived) break;
      t = d->base.front();
    }
    return t;
  };

  size_t pos = end;
  while (pos < name.size()) {
    if (name[pos] == '.') {
      size_t stop = pos + 1;
      while (stop < name.size() && isIdentChar(name[stop])) ++stop;
      const std::string member = name.substr(pos + 1, stop - pos - 1);
      if (!isIdentifier(member)) return RTK_ERR_ARGUMENT;
      const Type t = unalias(type);
      // An array that still has dimensions yields no declaration here, so "a.x" on an array of
      // structures is not found while "a[1].x" is.
      const TypeDecl* d = t.dims().empty() ? decl(t.ref()) : nullptr;
      if (!d || d->kind != Kind::Struct) return RTK_ERR_NOT_FOUND;
      size_t i = 0;
      while (i < d->members.size() && fold(d->members[i].name) != fold(member)) ++i;
      if (i == d->members.size()) return RTK_ERR_NOT_FOUND;
      address += d->offsets[i];
      type = d->members[i].type;
      pos = stop;
    } else if (name[pos] == '[') {
      ++pos;
      for (;;) {
        size_t stop = pos;
        // A sign is accepted because lower bounds may be negative.
        if (stop < name.size() && name[stop] == '-') ++stop;
        const size_t digits = stop;
        while (stop < name.size() && name[stop] >= '0' && name[stop] <= '9') ++stop;
        // At least one digit, at most ten, and a character after them. The limit keeps stoll
        // within 64 bits, so it cannot throw.
        if (stop == digits || stop - digits > 10 || stop >= name.size()) return RTK_ERR_ARGUMENT;
        const int64_t index = std::stoll(name.substr(pos, stop - pos));
        // Done for each index, so one bracket can run from an outer array into a derived type that
        // is itself an array.
        const Type t = unalias(type);
        if (t.dims().empty()) return RTK_ERR_NOT_FOUND;
        const Type::Dim dim = t.dims().front();
        // The upper bound is summed in 64 bits so it cannot wrap. Lower bound -2 with 5 elements
        // accepts -2 to 2.
        if (index < dim.lower || index >= int64_t{dim.lower} + dim.count) return RTK_ERR_NOT_FOUND;
        type = t.element(1);
        // With one dimension removed, the remaining size is the stride. For [1..2, 0..2] of 4-byte
        // elements, "[2,1]" adds 1 * 12 and then 1 * 4, so 16 bytes.
        address += static_cast<uint32_t>(index - dim.lower) * sizeLocked(type);
        // Steps over the separator, which is tested next. After ']' the outer loop goes on, so
        // "a[2][1]" reaches the same element as "a[2,1]".
        pos = stop + 1;
        if (name[stop] == ']') break;
        if (name[stop] != ',') return RTK_ERR_ARGUMENT;
      }
    } else {
      return RTK_ERR_ARGUMENT;
    }
  }
  out.type = type;
  out.address = address;
  out.attribute = it->second.attribute;
  return 0;
}

// The address is used after the lock is released; it stays valid until reset.
void* Variables::address(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Resolved r;
  return resolve(name, r) == 0 ? r.address : nullptr;
}

int32_t Variables::access(const char* name, void** address, uint32_t* length, uint32_t* count, uint32_t* attribute,
                          uint32_t* type, uint32_t* dataType) const {
  uint32_t outLength = 0, outCount = 0, outAttribute = 0, outType = 0, outDataType = 0;
  void* outAddress = nullptr;
  int32_t status = RTK_ERR_ARGUMENT;
  if (name && *name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Resolved r;
    status = resolve(name, r);
    if (status == 0) {
      // An array reports its element type and length and the number of all its elements.
      const Type element = r.type.element();
      uint64_t elements = 1;
      for (const Type::Dim& d : r.type.dims()) elements *= d.count;
      outAddress = r.address;
      outLength = sizeLocked(element);
      outCount = static_cast<uint32_t>(elements);
      outAttribute = r.attribute;
      outType = element.ref() ? 0 : code(element.iec());
      outDataType = element.ref().id;
    }
  }
  if (address) *address = outAddress;
  if (length) *length = outLength;
  if (count) *count = outCount;
  if (attribute) *attribute = outAttribute;
  if (type) *type = outType;
  if (dataType) *dataType = outDataType;
  return status;
}

uint32_t Variables::section() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sectionPresent_ ? kSection : 0;
}

void Variables::setDataTypeSection(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  sectionPresent_ = present;
}

int32_t Variables::isDerived(uint32_t sec, uint32_t dataType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sec != kSection || !sectionPresent_) return 0;
  const TypeDecl* d = decl(TypeRef{dataType});
  return d && d->kind == Kind::Derived ? 1 : 0;
}

int32_t Variables::isEnum(uint32_t sec, uint32_t dataType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sec != kSection || !sectionPresent_) return 0;
  const TypeDecl* d = decl(TypeRef{dataType});
  return d && d->kind == Kind::Enum ? 1 : 0;
}

int32_t Variables::derivedType(uint32_t sec, uint32_t dataType, uint32_t* type, uint32_t* baseDataType,
                               uint32_t* count) const {
  uint32_t outType = 0, outBase = 0, outCount = 0;
  int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const TypeDecl* d = decl(TypeRef{dataType});
    if (sec != kSection || !sectionPresent_) {
      status = RTK_ERR_HANDLE;
    } else if (!d || d->kind != Kind::Derived) {
      status = RTK_ERR_ARGUMENT;
    } else {
      const Type& base = d->base.front();
      const Type element = base.element();
      uint64_t elements = 1;
      for (const Type::Dim& dim : base.dims()) elements *= dim.count;
      outType = element.ref() ? 0 : code(element.iec());
      outBase = element.ref().id;
      outCount = static_cast<uint32_t>(elements);
    }
  }
  if (type) *type = outType;
  if (baseDataType) *baseDataType = outBase;
  if (count) *count = outCount;
  return status;
}

// Frees all variable storage, so addresses from declare, address and access become invalid. Ids
// start again at kFirstRef, so an old id may then name a different type.
void Variables::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  vars_.clear();
  types_.clear();
  typeIndex_.clear();
  sectionPresent_ = true;
}

// Built on the first call, which C++ guards against concurrent threads. The C functions below all
// work on this one instance.
Variables& variables() {
  static Variables instance;
  return instance;
}

}  // namespace sim

extern "C" {

RtkStatus PVx_access(const char* name, void** address, uint32_t* length, uint32_t* count, uint32_t* attribute,
                     uint32_t* type, uint32_t* dataType) {
  return sim::variables().access(name, address, length, count, attribute, type, dataType);
}

uint32_t dtsGetDtSection(void) { return sim::variables().section(); }

int32_t dtsDtIsDerived(uint32_t section, uint32_t dataType) { return sim::variables().isDerived(section, dataType); }

int32_t dtsDtIsEnum(uint32_t section, uint32_t dataType) { return sim::variables().isEnum(section, dataType); }

RtkStatus dtsDerivedDtGetType(uint32_t section, uint32_t dataType, uint32_t* type, uint32_t* baseDataType,
                              uint32_t* count) {
  return sim::variables().derivedType(section, dataType, type, baseDataType, count);
}

}  // extern "C"
