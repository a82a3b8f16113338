// The object host: value containers with host-owned storage, the elementary declarations, the
// service registry, the export that hands the host functions to the module, and the harness's
// client view (sim::ObjectHost).
#include "ovix_host.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include <rtapi/ovix.h>
#include "sim/ObjectHost.h"

namespace ovrt {
namespace {

// Host byte of a container whose value is storage the host made.
constexpr uint8_t kHostOwned = 0xA5;
// Marks of string elements: a constant text the element refers to, or the host's own copy.
constexpr uint32_t kMarkConst = 0x43535452;  // "RTSC"
constexpr uint32_t kMarkOwned = 0x4F535452;  // "RTSO"

// The two allocation shapes: String blocks come from new char[], Array blocks from new uint64_t[].
// The kind picks the matching delete[] in dropAll and lets forget refuse a pointer offered as the
// wrong sort.
enum class BlockKind { String, Array };

// The element count is kept for arrays; copyText records strings with 0.
struct Block {
  BlockKind kind;
  uint32_t elements;
};

// Holds no data of its own. The service list sits in HostState, so registry calls and dropAll
// share one lock.
class Registry final : public KX::IServiceRegistry {
 public:
  int32_t addService(KX::IAbstractService& service, uint32_t flags) override;
  int32_t removeService(KX::IAbstractService& service) override;
  KX::IAbstractService* findService(KX::IfIdentifierType id, uint32_t index) const override;
  uint32_t serviceCount() const override;
};

// All fields behind m are shared by the host functions, the registry and the harness view. The
// mutex is not recursive, so code that holds it must not call violation, forget or remember.
struct HostState {
  std::mutex m;
  // Keyed by address, with an entry for each block from copyText or InitTypeArrayVar that is still
  // to be freed. A second free is noticed because the entry is gone.
  std::map<const void*, Block> live;
  uint64_t violations = 0;
  std::vector<std::string> log;
  // In order of registration; findService counts its index along this order.
  std::vector<KX::IAbstractService*> services;
  bool registryAvailable = true;
  Registry registry;
};

// Created on first use and never deleted, so the state can still be reached while static objects
// are being destroyed.
HostState& host() {
  static HostState* s = new HostState;
  return *s;
}

// For callers that already hold s.m. The counter goes up first, so it is right even when the log
// cannot grow.
void violationLocked(HostState& s, const std::string& what) {
  ++s.violations;
  try {
    s.log.push_back(what);
  } catch (const std::bad_alloc&) {
    // The counter stays the record.
  }
}

// Takes the lock itself, for callers that do not hold it.
void violation(const std::string& what) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  violationLocked(s, what);
}

// Forgets a live block of that kind; false (and a violation) when the host holds no such block.
bool forget(const void* p, BlockKind kind, const char* what) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  auto it = s.live.find(p);
  // A block known under the other kind is refused too, and its entry stays live.
  if (it == s.live.end() || it->second.kind != kind) {
    violationLocked(s, std::string(what) + ": not host storage, or freed already");
    return false;
  }
  // The entry goes before the caller deletes the block. In the other order another thread could be
  // given the same address and have its new entry erased here.
  s.live.erase(it);
  return true;
}

void remember(const void* p, BlockKind kind, uint32_t elements) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  s.live[p] = Block{kind, elements};
}

// Copies the text with its terminator, so "abc" takes 4 bytes, and records the copy as live. Null
// means the allocation failed and nothing was recorded.
char* copyText(const char* text) {
  const size_t n = strlen(text) + 1;
  char* p = new (std::nothrow) char[n];
  if (!p) return nullptr;
  memcpy(p, text, n);
  remember(p, BlockKind::String, 0);
  return p;
}

// Puts an element back to null text and mark 0. An owned copy is freed, a constant is only let go,
// and an element already in the zero state passes silently. With any other mark the text is
// reported and not freed, as its origin is unknown.
void clearElement(_ovix_string_impl_t* e) {
  if (e->mark == kMarkOwned) {
    if (forget(e->text, BlockKind::String, "string element")) delete[] e->text;
  } else if (e->mark != kMarkConst && (e->mark != 0 || e->text != nullptr)) {
    violation("string element not set by the host");
  }
  e->text = nullptr;
  e->mark = 0;
}

// Overwrites without looking at the old content, which makes it fit for uninitialised memory. On a
// filled container use release, or its block stays live until dropAll.
void emptyContainer(ovix_var_container_t* v) {
  memset(v, 0, sizeof *v);
  v->type = OVIX_TYPE_EMPTY;
}

// Releases the host storage a container holds, then empties it.
void release(ovix_var_container_t* v) {
  // Containers with a type code of 256 or more are only emptied; no storage is looked for in them.
  if (v->type < 256) {
    if (v->flags & OVIX_FLAG_ARRAY) {
      if (v->value.elements) {
        // Without the host byte the array is reported and left alone, and the container is emptied
        // all the same.
        if (v->host != kHostOwned) {
          violation("array not made by the host");
        } else if (forget(v->value.elements, BlockKind::Array, "array")) {
          // The block was allocated as uint64_t[] and must be deleted as such. String elements lie
          // over these words, and their owned texts are blocks of their own, so they are cleared
          // before the array goes.
          auto* e = static_cast<uint64_t*>(v->value.elements);
          if (v->type == OVIX_TYPE_STRING)
            for (uint32_t i = 0; i < v->count; ++i) clearElement(reinterpret_cast<_ovix_string_impl_t*>(e + i));
          delete[] e;
        }
      }
    } else if (v->type == OVIX_TYPE_STRING && v->value.str) {
      // The same rule as for arrays: a foreign pointer is reported and dropped, not freed.
      if (v->host != kHostOwned)
        violation("string not attached by the host");
      else if (forget(v->value.str, BlockKind::String, "string"))
        delete[] v->value.str;
    }
  }
  // Runs in every case, so releasing the same container again finds no storage and reports
  // nothing.
  emptyContainer(v);
}

bool integerType(uint32_t code, bool wide) {
  if (code >= rtapi::kIecTypeCount) return false;
  const rtapi::IecTypeInfo& t = rtapi::IecType(code);
  const bool integer =
      t.kind == rtapi::IecKind::Bool || t.kind == rtapi::IecKind::Signed || t.kind == rtapi::IecKind::Unsigned;
  return integer && (wide ? t.size == 8 : (t.size >= 1 && t.size <= 4));
}

// ---- Host functions ----

void InitVariable(ovix_var_container_t* v) {
  if (!v) return violation("ovixInitVariable: null container");
  emptyContainer(v);
}

// A count of 0 is fine even with a null pointer. Bad arguments leave the containers untouched. Old
// content is not released, so this is for fresh containers.
void InitArgs(int32_t count, ovix_var_container_t* vars) {
  if (count < 0 || (count > 0 && !vars)) return violation("ovixInitArgs: bad count or null containers");
  for (int32_t i = 0; i < count; ++i) emptyContainer(vars + i);
}

void FreeVariable(ovix_var_container_t* v) {
  if (!v) return violation("ovixFreeVariable: null container");
  release(v);
}

int32_t VarSetInt32(ovix_var_container_t* v, uint32_t type, int32_t value) {
  if (!v) return violation("ovixVarSetInt32: null container"), 0;
  // Checked before release, so a wrong type leaves the previous value in place.
  if (!integerType(type, false)) return violation("ovixVarSetInt32: wrong type " + std::to_string(type)), 0;
  release(v);
  v->type = type;
  const uint32_t bits = static_cast<uint32_t>(value);
  const uint8_t size = rtapi::IecSize(type);
  // Stores the low bytes, lowest first, without a range check: -2 in a 2-byte type becomes FE FF,
  // and 300 in a 1-byte type becomes 2C, which is 44. The remaining bytes are 0 from release.
  for (uint8_t i = 0; i < size; ++i) v->value.raw[i] = static_cast<uint8_t>(bits >> (8 * i));
  return 1;
}

// Counterpart of VarSetInt32 for the 8-byte types; a narrower type is a violation here and leaves
// the container as it was.
int32_t VarSetInt64(ovix_var_container_t* v, uint32_t type, int64_t value) {
  if (!v) return violation("ovixVarSetInt64: null container"), 0;
  if (!integerType(type, true)) return violation("ovixVarSetInt64: wrong type " + std::to_string(type)), 0;
  release(v);
  v->type = type;
  v->value.i64 = value;
  return 1;
}

// The type is fixed, so a null container is the one way to fail.
int32_t VarSetFloat(ovix_var_container_t* v, float value) {
  if (!v) return violation("ovixVarSetFloat: null container"), 0;
  release(v);
  v->type = OVIX_TYPE_REAL;
  v->value.r32 = value;
  return 1;
}

int32_t VarSetDouble(ovix_var_container_t* v, double value) {
  if (!v) return violation("ovixVarSetDouble: null container"), 0;
  release(v);
  v->type = OVIX_TYPE_LREAL;
  v->value.r64 = value;
  return 1;
}

// The old value is released first. A null text or a failed copy therefore returns 0 with the
// container empty, not with its former value.
int32_t VarAttachString(ovix_var_container_t* v, const char* text) {
  if (!v) return violation("ovixVarAttachString: null container"), 0;
  release(v);
  if (!text) return 0;
  char* copy = copyText(text);
  if (!copy) return 0;
  v->type = OVIX_TYPE_STRING;
  // This byte is what release looks at before it frees the text; without it the copy would be
  // reported and stay live.
  v->host = kHostOwned;
  v->value.str = copy;
  return 1;
}

// Keeps the pointer itself, so the text must outlive the element. The constant mark stops
// clearElement from deleting it. A null text leaves the element in the zero state.
void StringSetFromCString(_ovix_string_impl_t* e, const char* text) {
  if (!e) return violation("ovixStringSetFromCString: null element");
  clearElement(e);
  e->text = text;
  e->mark = text ? kMarkConst : 0;
}

// Unlike StringSetFromCString this stores a copy, which the host frees with the element or its
// array. On failure the element has already been cleared.
int32_t StringAttachCopy(_ovix_string_impl_t* e, const char* text) {
  if (!e) return violation("ovixStringAttachCopy: null element"), 0;
  clearElement(e);
  if (!text) return 0;
  char* copy = copyText(text);
  if (!copy) return 0;
  e->text = copy;
  e->mark = kMarkOwned;
  return 1;
}

int32_t InitTypeArrayVar(ovix_var_container_t* v, uint32_t type, uint32_t count) {
  if (!v) return violation("ovixInitTypeArrayVar: null container"), 0;
  if (type != OVIX_TYPE_STRING &&
      (type >= rtapi::kIecTypeCount || rtapi::IecSize(type) != 8 || rtapi::IecType(type).kind == rtapi::IecKind::None))
    return violation("ovixInitTypeArrayVar: wrong element type " + std::to_string(type)), 0;
  release(v);
  if (count > 0xFFFF) return 0;
  uint64_t* e = nullptr;
  if (count) {
    e = new (std::nothrow) uint64_t[count]();
    if (!e) return 0;
    remember(e, BlockKind::Array, count);
  }
  v->type = type;
  v->count = static_cast<uint16_t>(count);
  v->flags = OVIX_FLAG_ARRAY;
  v->host = e ? kHostOwned : 0;
  v->value.elements = e;
  return 1;
}

// ---- Elementary declarations ----

int32_t DeclRefCount(const ovix_typedecl_base_t* d) { return d ? 0x7FFFFFFE : -1; }

int32_t DeclAttr(const ovix_typedecl_base_t* d, int32_t key) {
  if (!d || d->attributes == 0) return 0;
  const uint32_t a = d->attributes;
  switch (key) {
    case OVIX_ATTR_CLASSIFIER:
      return static_cast<int32_t>(a & OVIX_ATTR_CLASSIFIER_MASK);
    case OVIX_ATTR_HOST_BITS:
      return static_cast<int32_t>((a & OVIX_ATTR_HOST_MASK) >> OVIX_ATTR_HOST_SHIFT);
    case OVIX_ATTR_HAS_BASE:
      return (a & OVIX_ATTR_BASE_BIT) ? 1 : 0;
    case OVIX_ATTR_DIRECTION:
      return static_cast<int32_t>((a >> OVIX_ATTR_DIRECTION_SHIFT) & 3u);
    case OVIX_ATTR_HDA:
      return (a & OVIX_ATTR_HDA_BIT) ? 1 : 0;
    case OVIX_ATTR_RESERVED:
      return static_cast<int32_t>((a >> 27) & 1u);
    case OVIX_ATTR_BASE_WORD:
      return static_cast<int32_t>(d->base);
    default:
      return 0;
  }
}

// Elementary types have no members: the answer is 0 with a null array, or -1 for a null
// declaration. The members pointer may be null if only the count is wanted.
int32_t DeclMembers(const ovix_typedecl_base_t* d, const ovix_typedecl_base_t* const** members) {
  if (!d) return -1;
  if (members) *members = nullptr;
  return 0;
}

// DeclRefCount fills both leading slots. The declarations are static, so nothing is counted and a
// fixed large number is returned.
constexpr ovix_typedecl_vtbl_t kDeclTable = {DeclRefCount, DeclRefCount, DeclAttr, DeclMembers};

struct ElementaryDecls {
  ovix_typedecl_base_t decl[rtapi::kIecTypeCount];
  ElementaryDecls() {
    for (uint32_t code = 0; code < rtapi::kIecTypeCount; ++code) {
      // Codes without host bits still get an entry, so that the index equals the type code, but
      // with attributes 0. TypeGetDeclOfIecType does not hand these out.
      const uint32_t bits = rtapi::OvixHostBits(code);
      decl[code] = ovix_typedecl_base_t{&kDeclTable, rtapi::kIecTypes[code].name, nullptr,
                                        bits ? (OVIX_CLASS_ELEMENTARY | bits << OVIX_ATTR_HOST_SHIFT) : 0u, 0};
    }
  }
};

// The table is built once, on the first call, and the same pointer is returned for a code each
// time. The indexing relies on OvixHostBits being 0 for codes outside the table.
const ovix_typedecl_base_t* TypeGetDeclOfIecType(uint32_t type) {
  static const ElementaryDecls decls;
  return rtapi::OvixHostBits(type) ? &decls.decl[type] : nullptr;
}

// ---- Registry ----

int32_t Registry::addService(KX::IAbstractService& service, uint32_t) {
  HostState& s = host();
  {
    std::lock_guard lk(s.m);
    // The same object is not entered twice, so the registry takes one reference for each entry.
    if (std::find(s.services.begin(), s.services.end(), &service) != s.services.end()) return OVIX_REG_ERR_PRESENT;
    s.services.push_back(&service);
  }
  // Called after the lock is released, because acquire runs the service's own code, which may call
  // back into the host.
  service.acquire();
  return 0;
}

int32_t Registry::removeService(KX::IAbstractService& service) {
  HostState& s = host();
  {
    std::lock_guard lk(s.m);
    auto it = std::find(s.services.begin(), s.services.end(), &service);
    if (it == s.services.end()) return OVIX_REG_ERR_ABSENT;
    s.services.erase(it);
  }
  // Gives back the reference from addService, again outside the lock. An absent service returned
  // earlier, so it is not released.
  service.release();
  return 0;
}

KX::IAbstractService* Registry::findService(KX::IfIdentifierType id, uint32_t index) const {
  // Works on a copy of the list so that hasInterface runs without the lock. The result carries no
  // extra reference for the caller.
  std::vector<KX::IAbstractService*> held;
  {
    HostState& s = host();
    std::lock_guard lk(s.m);
    held = s.services;
  }
  // The index is counted down only by services that have the interface. With A and C matching
  // among A, B, C, index 1 passes A, skips B and returns C.
  for (KX::IAbstractService* service : held)
    if (service->hasInterface(id) && index-- == 0) return service;
  return nullptr;
}

uint32_t Registry::serviceCount() const {
  HostState& s = host();
  std::lock_guard lk(s.m);
  return static_cast<uint32_t>(s.services.size());
}

// Drops storage and services; each live block is a leak. Returns the leaked blocks.
size_t dropAll(bool countLeaks) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  // Taken before the list is emptied; the number is returned whether or not leaks are reported.
  const size_t leaked = s.live.size();
  // Array elements need no walk, as each owned text has its own entry. A container still pointing
  // at a dropped block causes a violation if it is freed later, unless the address is live again.
  for (const auto& [p, block] : s.live) {
    if (countLeaks)
      violationLocked(s, std::string("leak: ") + (block.kind == BlockKind::String ? "string" : "array") +
                             " of the host never freed");
    if (block.kind == BlockKind::String)
      delete[] static_cast<const char*>(p);
    else
      delete[] static_cast<const uint64_t*>(p);
  }
  s.live.clear();
  s.services.clear();
  s.registryAvailable = true;
  return leaked;
}

}  // namespace

void* ovixExportEntry() { return reinterpret_cast<void*>(&_im_ovixApiGetExport); }

// Blocks are dropped without reports before the counters are cleared. The lock is taken only after
// dropAll, which locks the same mutex.
void objectHostBoot() {
  dropAll(false);
  HostState& s = host();
  std::lock_guard lk(s.m);
  s.violations = 0;
  s.log.clear();
}

void objectHostShutdown() {
  const size_t leaked = dropAll(true);
  if (leaked) fprintf(stderr, "sim::ObjectHost: %zu block(s) of host storage leaked\n", leaked);
}

}  // namespace ovrt

using namespace ovrt;

extern "C" {

void* _im_ovixApiGetExport(uint32_t identifier) {
  switch (identifier) {
    case OVIX_ID_InitVariable:
      return reinterpret_cast<void*>(&InitVariable);
    case OVIX_ID_InitArgs:
      return reinterpret_cast<void*>(&InitArgs);
    case OVIX_ID_FreeVariable:
      return reinterpret_cast<void*>(&FreeVariable);
    case OVIX_ID_VarSetInt32:
      return reinterpret_cast<void*>(&VarSetInt32);
    case OVIX_ID_VarSetInt64:
      return reinterpret_cast<void*>(&VarSetInt64);
    case OVIX_ID_VarSetFloat:
      return reinterpret_cast<void*>(&VarSetFloat);
    case OVIX_ID_VarSetDouble:
      return reinterpret_cast<void*>(&VarSetDouble);
    case OVIX_ID_VarAttachString:
      return reinterpret_cast<void*>(&VarAttachString);
    case OVIX_ID_StringSetFromCString:
      return reinterpret_cast<void*>(&StringSetFromCString);
    case OVIX_ID_StringAttachCopy:
      return reinterpret_cast<void*>(&StringAttachCopy);
    case OVIX_ID_InitTypeArrayVar:
      return reinterpret_cast<void*>(&InitTypeArrayVar);
    case OVIX_ID_TypeGetDeclOfIecType:
      return reinterpret_cast<void*>(&TypeGetDeclOfIecType);
    default:
      return nullptr;
  }
}

// Null while the harness has switched the registry off. The registry is part of the host state, so
// the pointer itself stays valid.
KX::IServiceRegistry* GetServiceRegistry(void) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  return s.registryAvailable ? &s.registry : nullptr;
}

}  // extern "C"

// ---- Harness view ----

namespace sim {

ObjectHost& objectHost() {
  static ObjectHost h;
  return h;
}

// Affects GetServiceRegistry only; registered services stay, and dropAll switches the registry on
// again.
void ObjectHost::setRegistryAvailable(bool available) {
  HostState& s = host();
  std::lock_guard lk(s.m);
  s.registryAvailable = available;
}

// Bypasses the availability switch, so the harness can still inspect services while the module
// gets null.
KX::IServiceRegistry& ObjectHost::registry() { return host().registry; }

std::vector<PublishedObject> ObjectHost::objects() const {
  std::vector<PublishedObject> out;
  for (uint32_t i = 0;; ++i) {
    KX::IAbstractService* service = host().registry.findService(KX::kOvixInstanceInterface, i);
    if (!service) break;
    ovix_instance_base_t* instance;
    // The pointer itself is copied out of the record's second word.
    memcpy(&instance, reinterpret_cast<const char*>(service) + sizeof(void*),
           sizeof instance);  // NOLINT(bugprone-sizeof-expression)
    out.push_back(PublishedObject{service, instance});
  }
  return out;
}

// Returns the first match in registration order. Instances without a category or name are passed
// over, since comparing with a null text is not allowed.
ovix_instance_base_t* ObjectHost::find(const std::string& category, const std::string& name) const {
  for (const PublishedObject& o : objects()) {
    const ovix_instance_base_t* i = o.instance;
    if (i && i->category && i->name && category == i->category && name == i->name) return o.instance;
  }
  return nullptr;
}

ovix_var_container_t ObjectHost::empty() {
  ovix_var_container_t v;
  emptyContainer(&v);
  return v;
}

// The text ends at its first NUL, as it goes through a C string. If the copy fails the result is
// an empty container; otherwise the caller has to free it.
ovix_var_container_t ObjectHost::makeString(const std::string& text) {
  ovix_var_container_t v = empty();
  VarAttachString(&v, text.c_str());
  return v;
}

ovix_var_container_t ObjectHost::makeReal(float value) {
  ovix_var_container_t v = empty();
  VarSetFloat(&v, value);
  return v;
}

ovix_var_container_t ObjectHost::makeLReal(double value) {
  ovix_var_container_t v = empty();
  VarSetDouble(&v, value);
  return v;
}

ovix_var_container_t ObjectHost::makeDint(int32_t value) { return makeInteger(OVIX_TYPE_DINT, value); }

ovix_var_container_t ObjectHost::makeBool(bool value) { return makeInteger(OVIX_TYPE_BOOL, value ? 1 : 0); }

// Chooses the setter by width. For narrow types the low 32 bits are kept, so 4294967295 passes as
// -1 and is stored as FF FF FF FF. A code that is no integer type ends in a violation and an empty
// container.
ovix_var_container_t ObjectHost::makeInteger(uint32_t type, int64_t value) {
  ovix_var_container_t v = empty();
  if (integerType(type, true))
    VarSetInt64(&v, type, value);
  else
    VarSetInt32(&v, type, static_cast<int32_t>(value));
  return v;
}

// Empty input gives a valid array with null elements, which must not reach memcpy. More than 65535
// values give an empty container.
ovix_var_container_t ObjectHost::makeLRealArray(const std::vector<double>& values) {
  ovix_var_container_t v = empty();
  if (InitTypeArrayVar(&v, OVIX_TYPE_LREAL, static_cast<uint32_t>(values.size())) && !values.empty())
    memcpy(v.value.elements, values.data(), values.size() * sizeof(double));
  return v;
}

// Each text becomes a separate block, so three texts add four to liveStorage: the array and its
// three copies.
ovix_var_container_t ObjectHost::makeStringArray(const std::vector<std::string>& texts) {
  ovix_var_container_t v = empty();
  if (InitTypeArrayVar(&v, OVIX_TYPE_STRING, static_cast<uint32_t>(texts.size())))
    for (size_t i = 0; i < texts.size(); ++i)
      StringAttachCopy(static_cast<_ovix_string_impl_t*>(v.value.elements) + i, texts[i].c_str());
  return v;
}

void ObjectHost::free(ovix_var_container_t& var) { FreeVariable(&var); }

// The containers are emptied but stay in the vector, so its size is unchanged.
void ObjectHost::free(std::vector<ovix_var_container_t>& vars) {
  for (ovix_var_container_t& v : vars) FreeVariable(&v);
}

namespace {
// An array carries the type code of its elements, so the flag must be checked as well; otherwise
// its pointer would be read as a value.
bool scalar(const ovix_var_container_t& v, uint32_t type) { return v.type == type && !(v.flags & OVIX_FLAG_ARRAY); }
}  // namespace

// A string container with a null pointer reads as no value, not as an empty text.
std::optional<std::string> ObjectHost::readString(const ovix_var_container_t& v) {
  if (!scalar(v, OVIX_TYPE_STRING) || !v.value.str) return std::nullopt;
  return std::string(v.value.str);
}

std::optional<float> ObjectHost::readReal(const ovix_var_container_t& v) {
  if (!scalar(v, OVIX_TYPE_REAL)) return std::nullopt;
  return v.value.r32;
}

std::optional<double> ObjectHost::readLReal(const ovix_var_container_t& v) {
  if (!scalar(v, OVIX_TYPE_LREAL)) return std::nullopt;
  return v.value.r64;
}

std::optional<int32_t> ObjectHost::readDint(const ovix_var_container_t& v) {
  if (!scalar(v, OVIX_TYPE_DINT)) return std::nullopt;
  return v.value.i32;
}

// A nonzero byte of whatever value counts as true.
std::optional<bool> ObjectHost::readBool(const ovix_var_container_t& v) {
  if (!scalar(v, OVIX_TYPE_BOOL)) return std::nullopt;
  return v.value.u8 != 0;
}

std::optional<int64_t> ObjectHost::readInteger(const ovix_var_container_t& v) {
  // The width passed on is that of the type itself, so both narrow and 8-byte integers are
  // accepted.
  if (v.flags & OVIX_FLAG_ARRAY || !integerType(v.type, rtapi::IecSize(v.type) == 8)) return std::nullopt;
  const rtapi::IecTypeInfo& t = rtapi::IecType(v.type);
  uint64_t bits = 0;
  // Reverses the byte order of VarSetInt32, using just the bytes that belong to the type.
  for (uint8_t i = 0; i < t.size; ++i) bits |= static_cast<uint64_t>(v.value.raw[i]) << (8 * i);
  // Extends the sign of narrow values: -2 in 2 bytes gives FFFE, bit 15 is set, and the upper 48
  // bits are filled with ones. Size 8 is left out because a shift by 64 is undefined. An unsigned
  // 8-byte value above the int64_t maximum comes out negative.
  if (t.kind == rtapi::IecKind::Signed && t.size < 8 && (bits >> (8 * t.size - 1)) & 1u)
    bits |= ~uint64_t{0} << (8 * t.size);
  return static_cast<int64_t>(bits);
}

std::optional<std::vector<double>> ObjectHost::readLRealArray(const ovix_var_container_t& v) {
  if (v.type != OVIX_TYPE_LREAL || !(v.flags & OVIX_FLAG_ARRAY) || (v.count && !v.value.elements)) return std::nullopt;
  std::vector<double> out(v.count);
  if (v.count) memcpy(out.data(), v.value.elements, v.count * sizeof(double));
  return out;
}

std::optional<std::vector<std::string>> ObjectHost::readStringArray(const ovix_var_container_t& v) {
  if (v.type != OVIX_TYPE_STRING || !(v.flags & OVIX_FLAG_ARRAY) || (v.count && !v.value.elements)) return std::nullopt;
  std::vector<std::string> out;
  const auto* e = static_cast<const _ovix_string_impl_t*>(v.value.elements);
  for (uint16_t i = 0; i < v.count; ++i) out.emplace_back(e[i].text ? e[i].text : "");
  return out;
}

const ovix_typedecl_base_t* ObjectHost::elementaryDecl(uint32_t type) { return TypeGetDeclOfIecType(type); }

// A missing declaration or table answers 0, which cannot be told apart from an attribute that is
// 0.
int32_t ObjectHost::attr(const ovix_typedecl_base_t* d, int32_t key) {
  return d && d->vtbl ? d->vtbl->getRawDeclAttr(d, key) : 0;
}

std::vector<const ovix_typedecl_base_t*> ObjectHost::members(const ovix_typedecl_base_t* d) {
  std::vector<const ovix_typedecl_base_t*> out;
  if (!d || !d->vtbl) return out;
  // Starts as null so that a callee that sets no array gives an empty result, whatever count it
  // returns.
  const ovix_typedecl_base_t* const* m = nullptr;
  const int32_t n = d->vtbl->getRawMemberArray(d, &m);
  if (m)
    for (int32_t i = 0; i < n; ++i) out.push_back(m[i]);
  return out;
}

const ovix_typedecl_base_t* ObjectHost::type(const ovix_instance_base_t* o) {
  return o && o->vtbl ? o->vtbl->GetType(o) : nullptr;
}

// The answer 0 may come from the command or mean that there is no object or table.
int32_t ObjectHost::internalCmd(ovix_instance_base_t* o, uint32_t command) {
  return o && o->vtbl ? o->vtbl->InternalCmd(o, command) : 0;
}

// The old content is freed first, so out must be an initialised container. Unlike type and
// internalCmd, this needs a non-null object.
int32_t ObjectHost::getVal(const ovix_instance_base_t* o, const char* name, ovix_var_container_t& out) {
  FreeVariable(&out);
  return o->vtbl->GetVal(o, name, &out);
}

int32_t ObjectHost::setVal(ovix_instance_base_t* o, const char* name, const ovix_var_container_t& value) {
  return o->vtbl->SetVal(o, name, &value);
}

int32_t ObjectHost::invoke(ovix_instance_base_t* o, const char* name, const std::vector<ovix_var_container_t>& in,
                           std::vector<ovix_var_container_t>& out, size_t outCount) {
  // Storage from an earlier call goes back to the host before assign overwrites the containers.
  // The new ones are empty, so copying them shares no storage.
  for (ovix_var_container_t& v : out) FreeVariable(&v);
  out.assign(outCount, empty());
  return o->vtbl->Invoke(o, name, static_cast<int32_t>(in.size()), in.empty() ? nullptr : in.data(),
                         static_cast<int32_t>(outCount), out.empty() ? nullptr : out.data());
}

int32_t ObjectHost::createIterator(ovix_instance_base_t* o, const char* name, ovix_hda_iter_base_t*& iter) {
  iter = nullptr;
  // The answer is the factory's address in an int, as on the 32-bit controller.
  const int32_t answer = internalCmd(o, OVIX_CMD_HDA_FACTORY);
  // 0 also covers a missing object or table, as internalCmd returns it for both.
  if (answer == 0 || answer == -1) return -1;
  // The step through uint32_t keeps an address with the top bit set from being sign-extended where
  // pointers are wider than an int.
  auto factory = reinterpret_cast<ovix_hda_factory_fn>(static_cast<uintptr_t>(static_cast<uint32_t>(answer)));
  return factory(o, name, &iter);
}

// The time stamp is passed by address, so the iterator can both read and change it. Old storage in
// out is freed first.
int32_t ObjectHost::readHda(ovix_hda_iter_base_t* it, int32_t action, uint64_t& timeStamp, ovix_var_container_t& out) {
  FreeVariable(&out);
  return it->vtbl->ReadHdaValue(it, action, &timeStamp, &out);
}

void ObjectHost::deleteIterator(ovix_hda_iter_base_t* it) {
  if (it && it->vtbl) it->vtbl->Delete(it);
}

uint64_t ObjectHost::violations() const {
  HostState& s = host();
  std::lock_guard lk(s.m);
  return s.violations;
}

// Returns a copy, so the caller can read it while new violations are logged.
std::vector<std::string> ObjectHost::violationLog() const {
  HostState& s = host();
  std::lock_guard lk(s.m);
  return s.log;
}

// Clears the reports only; live blocks remain and can still be counted as leaks.
void ObjectHost::clearViolations() {
  HostState& s = host();
  std::lock_guard lk(s.m);
  s.violations = 0;
  s.log.clear();
}

size_t ObjectHost::liveStorage() const {
  HostState& s = host();
  std::lock_guard lk(s.m);
  return s.live.size();
}

// Adds each leak to the violation count and log instead of clearing them; clearViolations does
// that.
size_t ObjectHost::reset() { return dropAll(true); }

}  // namespace sim
