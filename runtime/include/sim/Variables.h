// Process variables of the host controller's PLC tasks and their data types. Tests and the demo
// declare variables here and read and write them through the returned addresses; PVx_access and
// the dts* runtime calls resolve names against these declarations.
#ifndef OVRT_SIM_VARIABLES_H
#define OVRT_SIM_VARIABLES_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/IecTypes.h"

namespace sim {

// Reference to a declared structure, derived or enumerated type, as PVx_access reports it in
// its dataType output. id 0 = none.
struct TypeRef {
  uint32_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const TypeRef&) const = default;
};

// A type as used in a declaration: elementary, STRING[n], a declared type, or an array of one
// of these (possibly of arrays).
class Type {
 public:
  Type(Iec elementary);  // NOLINT: Iec::REAL reads as a type
  Type(TypeRef named);   // NOLINT
  // STRING[maxLength] (maxLength + 1 bytes) or WSTRING[maxLength] (2 * (maxLength + 1) bytes);
  // Iec::STRING and Iec::WSTRING alone have 80 characters.
  static Type string(uint32_t maxLength, bool wide = false);

  struct Dim {
    int32_t lower = 0;
    uint32_t count = 0;
  };
  Iec iec() const { return iec_; }
  TypeRef ref() const { return ref_; }
  uint32_t stringLength() const { return stringLength_; }
  const std::vector<Dim>& dims() const { return dims_; }  // outermost first
  // The type of an element after `indexes` indexes (all dimensions by default).
  Type element(size_t indexes = SIZE_MAX) const;

 private:
  friend Type arrayOf(Type element, uint32_t count, int32_t lower);
  Iec iec_ = Iec::None;
  TypeRef ref_{};
  uint32_t stringLength_ = 0;
  std::vector<Dim> dims_;
};

// ARRAY[lower .. lower + count - 1] OF element.
Type arrayOf(Type element, uint32_t count, int32_t lower = 0);

struct Member {
  std::string name;
  Type type;
};

class Variables {
 public:
  // Non-zero attribute for a variable that PVx_access reports as a reference.
  static constexpr uint32_t kAttributeReference = 1;

  // Type declarations. Names are compared without regard to case, as IEC identifiers are;
  // declaring a name twice, an empty structure or a zero-sized type throws std::invalid_argument.
  TypeRef declareStruct(const std::string& name, const std::vector<Member>& members);
  // TYPE name : base. An array base makes a derived array type.
  TypeRef declareDerived(const std::string& name, const Type& base);
  // A 4-byte enumeration; items count from 0.
  TypeRef declareEnum(const std::string& name, const std::vector<std::string>& items);
  TypeRef findType(const std::string& name) const;  // id 0 when unknown

  // Declares a variable, zero-filled, and returns its storage (8-byte aligned, stable until
  // reset()). "Task:name" declares a variable local to a task, a plain name a global one.
  // attribute is what PVx_access reports (0 for ordinary variables).
  void* declare(const std::string& name, const Type& type, uint32_t attribute = 0);
  template <class T>
  T* declareAs(const std::string& name, const Type& type, uint32_t attribute = 0) {
    return static_cast<T*>(declare(name, type, attribute));
  }
  // Address behind a full name ("Task1:s.a[2].b"), as PVx_access resolves it; null when unknown.
  void* address(const std::string& name) const;
  // Bytes a value of the type takes in memory.
  uint32_t sizeOf(const Type& type) const;

  // Controls dtsGetDtSection: without a section it returns 0 (the declarations stay).
  void setDataTypeSection(bool present);

  // Forgets every variable and type (for a controller boot); earlier addresses become invalid.
  void reset();

  // Implementation of the runtime calls (rt_api.h). Status 0 or an RTK_ERR_* number.
  int32_t access(const char* name, void** address, uint32_t* length, uint32_t* count, uint32_t* attribute,
                 uint32_t* type, uint32_t* dataType) const;
  uint32_t section() const;
  int32_t isDerived(uint32_t section, uint32_t dataType) const;
  int32_t isEnum(uint32_t section, uint32_t dataType) const;
  int32_t derivedType(uint32_t section, uint32_t dataType, uint32_t* type, uint32_t* baseDataType,
                      uint32_t* count) const;

  Variables() = default;
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  enum class Kind { Struct, Derived, Enum };
  struct TypeDecl {
    Kind kind = Kind::Struct;
    std::string name;
    uint32_t size = 0;
    uint32_t align = 1;
    std::vector<Member> members;     // Struct
    std::vector<uint32_t> offsets;   // Struct, per member
    std::vector<Type> base;          // Derived: one element
    std::vector<std::string> items;  // Enum
  };
  struct Var {
    Type type;
    uint32_t attribute = 0;
    std::unique_ptr<uint64_t[]> storage;
  };
  struct Resolved;
  const TypeDecl* decl(TypeRef ref) const;
  uint32_t sizeLocked(const Type& type) const;
  uint32_t alignLocked(const Type& type) const;
  int32_t resolve(const std::string& name, Resolved& out) const;
  TypeRef addType(TypeDecl decl);

  mutable std::mutex mutex_;
  std::vector<TypeDecl> types_;                // TypeRef id = kFirstRef + index
  std::map<std::string, uint32_t> typeIndex_;  // folded name -> index
  std::map<std::string, Var> vars_;            // folded "task:name" or "name"
  bool sectionPresent_ = true;
};

Variables& variables();

}  // namespace sim

#endif
