#include "objects/TypeDecl.h"

#include <string.h>

#include <initializer_list>
#include <new>

#include "objects/HostApi.h"
#include "platform/StaticObject.h"

namespace {

// The answer for every non-null record: nothing is counted, so the host's calls never decide when
// a declaration is freed.
constexpr int32_t kStaticRefCount = 0x7FFFFFFE;

const AbstractOvixTypeDecl* Decl(const ovix_typedecl_base_t* record) {
  return static_cast<const AbstractOvixTypeDecl*>(record);
}

int32_t StaticRefCount(const ovix_typedecl_base_t* record) { return record == nullptr ? -1 : kStaticRefCount; }

int32_t RedirGetRawDeclAttr(const ovix_typedecl_base_t* record, int32_t key) {
  return record == nullptr ? 0 : Decl(record)->getRawDeclAttr(key);
}

int32_t RedirGetRawMemberArray(const ovix_typedecl_base_t* record, const ovix_typedecl_base_t* const** members) {
  return record == nullptr ? -1 : Decl(record)->getRawMemberArray(members);
}

}  // namespace

// The first two slots share one function because both give the same fixed answer.
const ovix_typedecl_vtbl_t AbstractOvixTypeDecl::VTblRedir = {&StaticRefCount, &StaticRefCount, &RedirGetRawDeclAttr,
                                                              &RedirGetRawMemberArray};

// The mask keeps stray bits of the classifier out of the other attribute fields. Host bits, base
// bit and direction start at 0 and are set later by the derived constructors.
AbstractOvixTypeDecl::AbstractOvixTypeDecl(AbstractOvixTypeGroup* parentGroup, const char* nameText,
                                           uint32_t classifier)
    : ovix_typedecl_base_t{&VTblRedir, nameText, nullptr, classifier & OVIX_ATTR_CLASSIFIER_MASK, 0} {
  (void)parentGroup;  // registered by the concrete constructors, once their record is complete
}

AbstractOvixTypeDecl::~AbstractOvixTypeDecl() { vtbl = nullptr; }

int32_t AbstractOvixTypeDecl::DefaultAttr(const ovix_typedecl_base_t* record, int32_t key) {
  // An attribute word of 0 ends the query for every key, so even OVIX_ATTR_BASE_WORD gives 0 then,
  // whatever base holds.
  if (record == nullptr || record->attributes == 0) return 0;
  const uint32_t a = record->attributes;
  switch (key) {
    case OVIX_ATTR_CLASSIFIER:
      return static_cast<int32_t>(a & OVIX_ATTR_CLASSIFIER_MASK);
    case OVIX_ATTR_HOST_BITS:
      return static_cast<int32_t>((a & OVIX_ATTR_HOST_MASK) >> OVIX_ATTR_HOST_SHIFT);
    case OVIX_ATTR_HAS_BASE:
      return (a & OVIX_ATTR_BASE_BIT) != 0 ? 1 : 0;
    case OVIX_ATTR_DIRECTION:
      return static_cast<int32_t>((a >> OVIX_ATTR_DIRECTION_SHIFT) & 0x3u);
    case OVIX_ATTR_HDA:
      return (a & OVIX_ATTR_HDA_BIT) != 0 ? 1 : 0;
    case OVIX_ATTR_RESERVED:
      return static_cast<int32_t>((a >> 27) & 0x1u);
    // For an enumeration item this word is the item's value, not an address: RECORD_ABORTED
    // answers 81.
    case OVIX_ATTR_BASE_WORD:
      return static_cast<int32_t>(record->base);
    default:
      return 0;
  }
}

int32_t AbstractOvixTypeDecl::getRawDeclAttr(int32_t key) const { return DefaultAttr(this, key); }

int32_t AbstractOvixTypeDecl::getRawMemberArray(const ovix_typedecl_base_t* const** members) const {
  if (members != nullptr) *members = nullptr;
  return 0;
}

void AbstractOvixTypeDecl::setBaseDecl(const ovix_typedecl_base_t* baseDecl) {
  // Clearing first makes a second call replace the earlier base instead of mixing the bits of
  // both; the enumeration variables and arguments depend on this. Classifier and direction are
  // left alone.
  attributes &= ~(OVIX_ATTR_HOST_MASK | OVIX_ATTR_BASE_BIT);
  base = reinterpret_cast<uintptr_t>(baseDecl);
  if (baseDecl != nullptr) attributes |= (baseDecl->attributes & OVIX_ATTR_HOST_MASK) | OVIX_ATTR_BASE_BIT;
}

void AbstractOvixTypeDecl::setDirection(int32_t direction) {
  // Only the two low bits count, so a direction of 5 is stored as 1. The old field is cleared
  // first, otherwise a second call would merge both values.
  attributes = (attributes & ~(0x3u << OVIX_ATTR_DIRECTION_SHIFT)) |
               ((static_cast<uint32_t>(direction) & 0x3u) << OVIX_ATTR_DIRECTION_SHIFT);
}

void AbstractOvixTypeDecl::registerIn(AbstractOvixTypeGroup* parentGroup) {
  if (parentGroup == nullptr) return;
  // The vector may throw while it grows; since parent is set afterwards, a failed registration
  // leaves parent as it was. The group does not own the member, and nothing takes the pointer out
  // again when the member is destroyed.
  parentGroup->addMember(this);
  parent = parentGroup;
}

int32_t AbstractOvixTypeGroup::getRawMemberArray(const ovix_typedecl_base_t* const** members) const {
  // The array is the vector's own storage: a later addMember may move it, so the host may only
  // keep it once the tree is complete. An empty group gives null and 0.
  if (members != nullptr) *members = members_.empty() ? nullptr : members_.data();
  return static_cast<int32_t>(members_.size());
}

// A root has no parent, so it is the one that never calls registerIn.
OvixInterfaceType::OvixInterfaceType(const char* nameText)
    : AbstractOvixTypeGroup(nullptr, nameText, OVIX_CLASS_INTERFACE) {}

OvixParametrizedMethodType::OvixParametrizedMethodType(AbstractOvixTypeGroup* parentGroup, const char* nameText)
    : AbstractOvixTypeGroup(parentGroup, nameText, OVIX_CLASS_METHOD) {
  registerIn(parentGroup);
}

// Carries the same classifier as OvixParametrizedMethodType but is no group, so it cannot take
// arguments and its member query answers 0 with a null array.
OvixSimpleFunctionType::OvixSimpleFunctionType(AbstractOvixTypeGroup* parentGroup, const char* nameText)
    : AbstractOvixTypeDecl(parentGroup, nameText, OVIX_CLASS_METHOD) {
  registerIn(parentGroup);
}

AbstractOvixTypeIecMember::AbstractOvixTypeIecMember(AbstractOvixTypeGroup* parentGroup, const char* nameText,
                                                     uint32_t classifier, uint32_t iecType)
    : AbstractOvixTypeDecl(parentGroup, nameText, classifier) {
  setBaseDecl(OvixApi::TypeGetDeclOfIecType(iecType));
  // Runs before the constructors of derived classes, which may still change base or direction. The
  // group holds a pointer and not a copy, so those changes show through it, but the tree must not
  // be read until construction has ended.
  registerIn(parentGroup);
}

OvixSimpleVariableType::OvixSimpleVariableType(AbstractOvixTypeGroup* parentGroup, const char* nameText,
                                               uint32_t iecType)
    : AbstractOvixTypeIecMember(parentGroup, nameText, OVIX_CLASS_VARIABLE, iecType) {}

OvixTypeEnumVarType::OvixTypeEnumVarType(AbstractOvixTypeGroup* parentGroup, const char* nameText,
                                         const AbstractOvixTypeGroup& group)
    : OvixSimpleVariableType(parentGroup, nameText, OVIX_TYPE_DINT) {
  // Replaces the DINT declaration set by the base constructor with the enumeration group. The host
  // bits stay those of DINT, because the group took its own from the same declaration.
  setBaseDecl(group.record());
}

OvixSimpleArgumentType::OvixSimpleArgumentType(OvixParametrizedMethodType* method, const char* nameText,
                                               uint32_t iecType, int32_t direction)
    : AbstractOvixTypeIecMember(method, nameText, OVIX_CLASS_ARGUMENT, iecType) {
  setDirection(direction);
}

OvixTypeEnumArgumentType::OvixTypeEnumArgumentType(OvixParametrizedMethodType* method, const char* nameText,
                                                   const AbstractOvixTypeGroup& group, int32_t direction)
    : OvixSimpleArgumentType(method, nameText, OVIX_TYPE_DINT, direction) {
  setBaseDecl(group.record());
}

OvixSimpleArrayVarType::OvixSimpleArrayVarType(AbstractOvixTypeGroup* parentGroup, const char* nameText,
                                               uint32_t iecType, uint32_t elementCount)
    : AbstractOvixTypeIecMember(parentGroup, nameText, OVIX_CLASS_ARRAY_VARIABLE, iecType),
      elementCount_(elementCount) {}

int32_t OvixSimpleArrayVarType::getRawDeclAttr(int32_t key) const {
  // DefaultAttr has no case for this key, so the count has to be answered before the call falls
  // through to it.
  if (key == OVIX_ATTR_ELEMENT_COUNT) return static_cast<int32_t>(elementCount_);
  return AbstractOvixTypeDecl::getRawDeclAttr(key);
}

OvixSimpleArrayParamType::OvixSimpleArrayParamType(OvixParametrizedMethodType* method, const char* nameText,
                                                   uint32_t iecType, uint32_t elementCount, int32_t direction)
    : AbstractOvixTypeIecMember(method, nameText, OVIX_CLASS_ARRAY_ARGUMENT, iecType), elementCount_(elementCount) {
  // The array arguments do not derive from OvixSimpleArgumentType, so they set their direction
  // themselves.
  setDirection(direction);
}

int32_t OvixSimpleArrayParamType::getRawDeclAttr(int32_t key) const {
  if (key == OVIX_ATTR_ELEMENT_COUNT) return static_cast<int32_t>(elementCount_);
  return AbstractOvixTypeDecl::getRawDeclAttr(key);
}

template <class Value>
OvixTypeEnumTypeGroup<Value>::OvixTypeEnumTypeGroup(const char* nameText)
    : AbstractOvixTypeGroup(nullptr, nameText, OVIX_CLASS_ENUM_GROUP) {
  // Must happen before any item is added, since each item copies the group's host bits once, in
  // its constructor.
  setBaseDecl(OvixApi::TypeGetDeclOfIecType(OVIX_TYPE_DINT));
}

OvixTypeEnumTypeItem::OvixTypeEnumTypeItem(AbstractOvixTypeGroup* group, const char* nameText, int32_t value)
    : AbstractOvixTypeDecl(group, nameText, OVIX_CLASS_ENUM_ITEM) {
  // Copies the host bits alone and leaves the base bit clear, because base holds a number here and
  // must not be taken for a declaration.
  if (group != nullptr) attributes |= group->attributes & OVIX_ATTR_HOST_MASK;
  // Going through uint32_t keeps a negative value from spreading into the upper half of a 64-bit
  // word: -1 is stored as 0xFFFFFFFF, and the cast in DefaultAttr turns it back into -1.
  base = static_cast<uintptr_t>(static_cast<uint32_t>(value));
  registerIn(group);
}

AbstractOvixTypeGroup::~AbstractOvixTypeGroup() = default;
OvixInterfaceType::~OvixInterfaceType() = default;
OvixParametrizedMethodType::~OvixParametrizedMethodType() = default;
OvixSimpleFunctionType::~OvixSimpleFunctionType() = default;
AbstractOvixTypeIecMember::~AbstractOvixTypeIecMember() = default;
OvixSimpleVariableType::~OvixSimpleVariableType() = default;
OvixTypeEnumVarType::~OvixTypeEnumVarType() = default;
OvixSimpleArgumentType::~OvixSimpleArgumentType() = default;
OvixTypeEnumArgumentType::~OvixTypeEnumArgumentType() = default;
OvixSimpleArrayVarType::~OvixSimpleArrayVarType() = default;
OvixSimpleArrayParamType::~OvixSimpleArrayParamType() = default;
template <class Value>
OvixTypeEnumTypeGroup<Value>::~OvixTypeEnumTypeGroup() = default;
OvixTypeEnumTypeItem::~OvixTypeEnumTypeItem() = default;

// Has to follow the template's member definitions, which exist only in this source; a group with
// another Value type needs its own line here.
template class OvixTypeEnumTypeGroup<long>;

namespace {

struct EnumItem {
  const char* name;
  int32_t value;
};

constexpr EnumItem kRecorderStates[] = {
    {"DISABLED", 1},        {"NOT_CONFIGURED", 2},      {"READY_TO_APPLY", 3},   {"CONFIG_PROCESSING", 10},
    {"CONFIG_APPLIED", 11}, {"WAIT_START_TRIGGER", 20}, {"WAIT_STOP_EVENT", 21}, {"PROCESS_DATA", 22},
    {"DATA_AVAILABLE", 23}, {"CONFIGURE_FAILED", 80},   {"RECORD_ABORTED", 81},  {"RECORD_FAILURE", 82},
};
// Items are registered in the order written, not by value, and the host receives them in that
// order: index 4 is ENTER_WINDOW with 24, after BELOW_THRESHOLD with 50.
constexpr EnumItem kTriggerConditions[] = {
    {"IN_WINDOW", 20},    {"OUT_OF_WINDOW", 30}, {"ABOVE_THRESHOLD", 40},   {"BELOW_THRESHOLD", 50},
    {"ENTER_WINDOW", 24}, {"LEAVE_WINDOW", 34},  {"GOES_ABOVE_WINDOW", 44}, {"GOES_BELOW_WINDOW", 54},
};
constexpr EnumItem kTaskClasses[] = {
    {"TC #1", 1}, {"TC #2", 2}, {"TC #3", 3}, {"TC #4", 4}, {"TC #5", 5}, {"TC #6", 6}, {"TC #7", 7}, {"TC #8", 8},
};

// The three enumerations with their items, in static storage.
class EnumDeclContainer {
 public:
  EnumDeclContainer()
      : recorderStates_("OvTraceRecorderStateEnum"),
        triggerConditions_("OvTraceTriggerConditionEnum"),
        taskClasses_("OvTraceTaskClassEnum") {
    // The groups are complete by now, having been built in the initializer list, so the items can
    // copy their host bits and register.
    fill(recorderStates_, kRecorderStates, states_);
    fill(triggerConditions_, kTriggerConditions, conditions_);
    fill(taskClasses_, kTaskClasses, classes_);
  }
  // The items go first, while the groups that point to them still exist; the groups follow as
  // ordinary members after this body.
  ~EnumDeclContainer() {
    for (auto& item : states_) item.destroy();
    for (auto& item : conditions_) item.destroy();
    for (auto& item : classes_) item.destroy();
  }
  // A copy's groups would still point to the items of the container it was copied from.
  EnumDeclContainer(const EnumDeclContainer&) = delete;
  EnumDeclContainer& operator=(const EnumDeclContainer&) = delete;

  const AbstractOvixTypeGroup& recorderStates() const { return recorderStates_; }
  const AbstractOvixTypeGroup& triggerConditions() const { return triggerConditions_; }
  const AbstractOvixTypeGroup& taskClasses() const { return taskClasses_; }

 private:
  using Item = KX::Core::StaticObject<OvixTypeEnumTypeItem>;

  // N is deduced from the table and from the slots, so arrays of different length do not compile.
  template <size_t N>
  static void fill(AbstractOvixTypeGroup& group, const EnumItem (&items)[N], Item (&slots)[N]) {
    for (size_t i = 0; i < N; ++i) slots[i].construct(&group, items[i].name, items[i].value);
  }

  OvixTypeEnumTypeGroup<long> recorderStates_;
  OvixTypeEnumTypeGroup<long> triggerConditions_;
  OvixTypeEnumTypeGroup<long> taskClasses_;
  Item states_[sizeof(kRecorderStates) / sizeof(kRecorderStates[0])];
  Item conditions_[sizeof(kTriggerConditions) / sizeof(kTriggerConditions[0])];
  Item classes_[sizeof(kTaskClasses) / sizeof(kTaskClasses[0])];
};

// constinit guarantees that no dynamic initializer runs for this object, so it can be tested and
// built at any moment of the load.
constinit KX::Core::StaticObject<EnumDeclContainer> g_enums;

// Unlike TypeDeclStaticConstruct this catches nothing, so a bad_alloc during the late build
// reaches the caller of GetDecl.
const EnumDeclContainer& Enums() {
  // Built by the static unit at load, before anything that refers to an enumeration; a load whose
  // heap could not hold it builds it here (the loader's own thread, before any host task).
  if (!g_enums.constructed()) g_enums.construct();
  return g_enums.get();
}

}  // namespace

// Each enumeration needs its own specialization, as the primary template has no definition of
// GetDecl. The reference is good until TypeDeclStaticDestroy.
template <>
const AbstractOvixTypeGroup& OvixTypeEnumTypeGroup_helper<OvTraceRecorderStateEnum, long>::GetDecl() {
  return Enums().recorderStates();
}
template <>
const AbstractOvixTypeGroup& OvixTypeEnumTypeGroup_helper<OvTraceTriggerConditionEnum, long>::GetDecl() {
  return Enums().triggerConditions();
}
template <>
const AbstractOvixTypeGroup& OvixTypeEnumTypeGroup_helper<OvTraceTaskClassEnum, long>::GetDecl() {
  return Enums().taskClasses();
}

const AbstractOvixTypeGroup* FindEnumDecl(const char* name) {
  const EnumDeclContainer& enums = Enums();
  for (const AbstractOvixTypeGroup* group : {&enums.recorderStates(), &enums.triggerConditions(), &enums.taskClasses()})
    if (strcmp(group->name, name) == 0) return group;
  return nullptr;
}

namespace ovtrace {
void TypeDeclStaticConstruct() {
  // Registering the items grows the groups' vectors, which can run out of memory. That must not
  // fail the load, because Enums tries again on first use; other exceptions pass through.
  try {
    g_enums.construct();
  } catch (const std::bad_alloc&) {
    g_enums.destroy();
  }
}
// Ends the life of every group that GetDecl handed out, so declarations that use one as their base
// must no longer be read.
void TypeDeclStaticDestroy() { g_enums.destroy(); }
}  // namespace ovtrace
