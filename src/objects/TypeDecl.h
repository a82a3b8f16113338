// Declarations that tell the object host what a published object offers: a tree of plain records
// (ovix_typedecl_base_t) with one function table, built once when the module loads and read only
// afterwards. The root is an interface; its variables, methods and, below the methods, their
// arguments hang from it. Enumerations are separate trees that members refer to as their type.
//
// A constructor takes the parent group first and the name second, and registers the record in
// the parent; the record points to the name text itself, so names are constant texts.
//
// Every class declares its destructor out of line, so that its virtual table and deleting
// destructor exist once, in the module: a copy in another image would free a declaration that
// the module allocated with an operator delete that is not the module heap's.
#ifndef OVTRACE_OBJECTS_TYPEDECL_H
#define OVTRACE_OBJECTS_TYPEDECL_H

#include <stdint.h>

#include <vector>

#include <rtapi/ovix.h>

#include "ovtrace/OvTrace.h"

class AbstractOvixTypeGroup;

class AbstractOvixTypeDecl : public ovix_typedecl_base_t {
 public:
  static const ovix_typedecl_vtbl_t VTblRedir;

  virtual ~AbstractOvixTypeDecl();
  AbstractOvixTypeDecl(const AbstractOvixTypeDecl&) = delete;
  AbstractOvixTypeDecl& operator=(const AbstractOvixTypeDecl&) = delete;

  // The attribute scheme of the keys OVIX_ATTR_*: a null record or an attribute word of 0 gives 0.
  virtual int32_t getRawDeclAttr(int32_t key) const;
  // Writes null to *members (when given) and answers 0; groups answer their members.
  virtual int32_t getRawMemberArray(const ovix_typedecl_base_t* const** members) const;

  const ovix_typedecl_base_t* record() const { return this; }
  static int32_t DefaultAttr(const ovix_typedecl_base_t* record, int32_t key);

 protected:
  AbstractOvixTypeDecl(AbstractOvixTypeGroup* parentGroup, const char* nameText, uint32_t classifier);
  // Takes bits 10 to 21 from the base declaration and sets bit 22; null clears both.
  void setBaseDecl(const ovix_typedecl_base_t* baseDecl);
  void setDirection(int32_t direction);
  void registerIn(AbstractOvixTypeGroup* parentGroup);
};

class AbstractOvixTypeGroup : public AbstractOvixTypeDecl {
 public:
  ~AbstractOvixTypeGroup() override;
  int32_t getRawMemberArray(const ovix_typedecl_base_t* const** members) const override;
  void addMember(const ovix_typedecl_base_t* member) { members_.push_back(member); }

 protected:
  AbstractOvixTypeGroup(AbstractOvixTypeGroup* parentGroup, const char* nameText, uint32_t classifier)
      : AbstractOvixTypeDecl(parentGroup, nameText, classifier) {}

 private:
  std::vector<const ovix_typedecl_base_t*> members_;
};

class OvixInterfaceType : public AbstractOvixTypeGroup {
 public:
  explicit OvixInterfaceType(const char* nameText);
  ~OvixInterfaceType() override;
};

class OvixParametrizedMethodType : public AbstractOvixTypeGroup {
 public:
  OvixParametrizedMethodType(AbstractOvixTypeGroup* parentGroup, const char* nameText);
  ~OvixParametrizedMethodType() override;
};

class OvixSimpleFunctionType : public AbstractOvixTypeDecl {
 public:
  OvixSimpleFunctionType(AbstractOvixTypeGroup* parentGroup, const char* nameText);
  ~OvixSimpleFunctionType() override;
};

class AbstractOvixTypeIecMember : public AbstractOvixTypeDecl {
 public:
  AbstractOvixTypeIecMember(AbstractOvixTypeGroup* parentGroup, const char* nameText, uint32_t classifier,
                            uint32_t iecType);
  ~AbstractOvixTypeIecMember() override;
};

class OvixSimpleVariableType : public AbstractOvixTypeIecMember {
 public:
  OvixSimpleVariableType(AbstractOvixTypeGroup* parentGroup, const char* nameText, uint32_t iecType);
  ~OvixSimpleVariableType() override;
  // The records object's value variables are read through iterators.
  void setHdaAccess() { attributes |= OVIX_ATTR_HDA_BIT; }
};

class OvixTypeEnumVarType : public OvixSimpleVariableType {
 public:
  OvixTypeEnumVarType(AbstractOvixTypeGroup* parentGroup, const char* nameText, const AbstractOvixTypeGroup& group);
  ~OvixTypeEnumVarType() override;
};

class OvixSimpleArgumentType : public AbstractOvixTypeIecMember {
 public:
  OvixSimpleArgumentType(OvixParametrizedMethodType* method, const char* nameText, uint32_t iecType, int32_t direction);
  ~OvixSimpleArgumentType() override;
};

class OvixTypeEnumArgumentType : public OvixSimpleArgumentType {
 public:
  OvixTypeEnumArgumentType(OvixParametrizedMethodType* method, const char* nameText, const AbstractOvixTypeGroup& group,
                           int32_t direction);
  ~OvixTypeEnumArgumentType() override;
};

class OvixSimpleArrayVarType : public AbstractOvixTypeIecMember {
 public:
  OvixSimpleArrayVarType(AbstractOvixTypeGroup* parentGroup, const char* nameText, uint32_t iecType,
                         uint32_t elementCount);
  ~OvixSimpleArrayVarType() override;
  int32_t getRawDeclAttr(int32_t key) const override;

 private:
  uint32_t elementCount_;
};

class OvixSimpleArrayParamType : public AbstractOvixTypeIecMember {
 public:
  OvixSimpleArrayParamType(OvixParametrizedMethodType* method, const char* nameText, uint32_t iecType,
                           uint32_t elementCount, int32_t direction);
  ~OvixSimpleArrayParamType() override;
  int32_t getRawDeclAttr(int32_t key) const override;

 private:
  uint32_t elementCount_;
};

// An enumeration with 32-bit signed item values; its type is the host's DINT.
template <class Value>
class OvixTypeEnumTypeGroup : public AbstractOvixTypeGroup {
 public:
  explicit OvixTypeEnumTypeGroup(const char* nameText);
  ~OvixTypeEnumTypeGroup() override;
};

// Its one instantiation lives in the module.
extern template class OvixTypeEnumTypeGroup<long>;

class OvixTypeEnumTypeItem : public AbstractOvixTypeDecl {
 public:
  OvixTypeEnumTypeItem(AbstractOvixTypeGroup* group, const char* nameText, int32_t value);
  ~OvixTypeEnumTypeItem() override;
};

// The enumerations the library declares, one group per enumeration type.
template <class E, class Value>
struct OvixTypeEnumTypeGroup_helper {
  static const AbstractOvixTypeGroup& GetDecl();
};

// The library's enumeration of that name (an enumeration type's name); null for none.
const AbstractOvixTypeGroup* FindEnumDecl(const char* name);

namespace ovtrace {
// The enumeration container is built at load, before the interfaces that refer to it; a load
// whose heap cannot hold it leaves it empty, and GetDecl then builds it on first use.
void TypeDeclStaticConstruct();
void TypeDeclStaticDestroy();
}  // namespace ovtrace

#endif
