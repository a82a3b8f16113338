// The object host's side of the seam: the value container, the records and function tables
// through which the host calls published objects and reads their declarations, the host
// functions behind the export "_im_ovixApiGetExport", the elementary type declarations and the
// service registry through which objects are published.
//
// Layouts are those of the 32-bit controller (ILP32); the static_asserts below hold them.
#ifndef OVTRACE_PLATFORM_OVIX_H
#define OVTRACE_PLATFORM_OVIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Value container ---- */

/* Type codes: the runtime's IEC type codes (rtapi/IecTypes.h); 256 and above hold no value. */
#define OVIX_TYPE_BOOL 1u
#define OVIX_TYPE_SINT 2u
#define OVIX_TYPE_INT 3u
#define OVIX_TYPE_DINT 4u
#define OVIX_TYPE_USINT 5u
#define OVIX_TYPE_UINT 6u
#define OVIX_TYPE_UDINT 7u
#define OVIX_TYPE_REAL 8u
#define OVIX_TYPE_STRING 9u
#define OVIX_TYPE_ULINT 10u
#define OVIX_TYPE_LREAL 14u
#define OVIX_TYPE_LWORD 20u
#define OVIX_TYPE_LINT 23u
#define OVIX_TYPE_EMPTY 256u /* what ovixInitVariable leaves */

#define OVIX_FLAG_ARRAY 0x02u /* flags: the value is the address of count 8-byte elements */

/* An array element holding a text: the address of the text and the host's mark of who owns it.
 * Only the host's string functions set it. */
typedef struct _ovix_string_impl_t {
  const char* text;
  uint32_t mark;
} _ovix_string_impl_t;

typedef struct ovix_var_container_t {
  uint32_t type;  /* IEC type code of the value or of the array's elements */
  uint16_t count; /* elements of an array */
  uint8_t host;   /* the host's mark of storage it owns; not for the library */
  uint8_t flags;  /* OVIX_FLAG_ARRAY */
  union {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float r32;
    double r64;
    const char* str; /* STRING: zero-terminated text owned by the host */
    void* elements;  /* array: count elements of 8 bytes */
    uint8_t raw[8];
  } value;
} ovix_var_container_t;

/* ---- Declaration records ---- */

typedef struct ovix_typedecl_base_t ovix_typedecl_base_t;

typedef struct ovix_typedecl_vtbl_t {
  int32_t (*acquire)(const ovix_typedecl_base_t* decl);
  int32_t (*release)(const ovix_typedecl_base_t* decl);
  int32_t (*getRawDeclAttr)(const ovix_typedecl_base_t* decl, int32_t key);
  /* Member count; the address of the first member pointer goes to *members when not null. */
  int32_t (*getRawMemberArray)(const ovix_typedecl_base_t* decl, const ovix_typedecl_base_t* const** members);
} ovix_typedecl_vtbl_t;

struct ovix_typedecl_base_t {
  const ovix_typedecl_vtbl_t* vtbl;
  const char* name;
  const ovix_typedecl_base_t* parent;
  uint32_t attributes;
  uintptr_t base; /* declaration of the member's type, or an enumeration item's value */
};

/* Attribute keys (OVIX_TYPE_ATTR_KEYS). */
#define OVIX_ATTR_CLASSIFIER 1
#define OVIX_ATTR_HOST_BITS 2
#define OVIX_ATTR_HAS_BASE 3
#define OVIX_ATTR_DIRECTION 4
#define OVIX_ATTR_HDA 5
#define OVIX_ATTR_RESERVED 6
#define OVIX_ATTR_ELEMENT_COUNT 5001
#define OVIX_ATTR_BASE_WORD 5002

/* Packed attribute word. */
#define OVIX_ATTR_CLASSIFIER_MASK 0x000003FFu
#define OVIX_ATTR_HOST_SHIFT 10
#define OVIX_ATTR_HOST_MASK 0x003FFC00u
#define OVIX_ATTR_BASE_BIT 0x00400000u
#define OVIX_ATTR_DIRECTION_SHIFT 24
#define OVIX_ATTR_HDA_BIT 0x04000000u

/* Classifiers: the library's members, and the host's elementary types. */
#define OVIX_CLASS_ELEMENTARY 1u
#define OVIX_CLASS_ENUM_GROUP 16u
#define OVIX_CLASS_ENUM_ITEM 17u
#define OVIX_CLASS_INTERFACE 32u
#define OVIX_CLASS_METHOD 33u
#define OVIX_CLASS_VARIABLE 40u
#define OVIX_CLASS_ARRAY_VARIABLE 42u
#define OVIX_CLASS_ARGUMENT 44u
#define OVIX_CLASS_ARRAY_ARGUMENT 46u

#define OVIX_DIRECTION_IN 1
#define OVIX_DIRECTION_OUT 2

/* Host bits 10 to 21 of an elementary declaration: IEC code in 5 bits, element size in bytes in
 * 4 bits (0 without a fixed size), kind of number (rtapi::IecKind) in 3 bits. */
#define OVIX_HOST_CODE(bits) ((bits)&0x1Fu)
#define OVIX_HOST_SIZE(bits) (((bits) >> 5) & 0x0Fu)
#define OVIX_HOST_KIND(bits) (((bits) >> 9) & 0x07u)
#define OVIX_HOST_BITS(code, size, kind) \
  (((uint32_t)(code)&0x1Fu) | (((uint32_t)(size)&0x0Fu) << 5) | (((uint32_t)(kind)&0x07u) << 9))

/* ---- Published objects ---- */

typedef struct ovix_instance_base_t ovix_instance_base_t;
typedef struct ovix_hda_iter_base_t ovix_hda_iter_base_t;

typedef struct ovix_instance_vtbl_t {
  const ovix_typedecl_base_t* (*GetType)(const ovix_instance_base_t* self);
  int32_t (*InternalCmd)(ovix_instance_base_t* self, uint32_t command, ...);
  int32_t (*Invoke)(ovix_instance_base_t* self, const char* name, int32_t inCount, const ovix_var_container_t* in,
                    int32_t outCount, ovix_var_container_t* out);
  int32_t (*GetVal)(const ovix_instance_base_t* self, const char* name, ovix_var_container_t* value);
  int32_t (*SetVal)(ovix_instance_base_t* self, const char* name, const ovix_var_container_t* value);
} ovix_instance_vtbl_t;

struct ovix_instance_base_t {
  const ovix_instance_vtbl_t* vtbl;
  const char* category;
  const char* name;
  const ovix_typedecl_base_t* decl;
};

/* InternalCmd command that answers the address of the iterator factory. */
#define OVIX_CMD_HDA_FACTORY 0x194C6461u
typedef int32_t (*ovix_hda_factory_fn)(ovix_instance_base_t* self, const char* name, ovix_hda_iter_base_t** iter);

/* OVIX_READ_HDA_ACTION */
#define OVIX_READ_HDA_FIRST 1
#define OVIX_READ_HDA_NEXT 2 /* first sample above the time stamp */
#define OVIX_READ_HDA_PREV 3 /* last sample below the time stamp */
#define OVIX_READ_HDA_LAST 4

typedef struct ovix_hda_iter_vtbl_t {
  void (*Delete)(ovix_hda_iter_base_t* self);
  int32_t (*InternalCmd)(ovix_hda_iter_base_t* self, uint32_t command, ...);
  int32_t (*ReadHdaValue)(ovix_hda_iter_base_t* self, int32_t action, uint64_t* timeStamp, ovix_var_container_t* value);
} ovix_hda_iter_vtbl_t;

struct ovix_hda_iter_base_t {
  const ovix_hda_iter_vtbl_t* vtbl;
};

/* ---- Host functions ----
 * "_im_ovixApiGetExport" (found with SystemGotSearch) maps an identifier below to the host
 * function's address, or to 0. Results of 0 mean failure. The Set, Attach and InitTypeArrayVar
 * calls release what the host stored in the container before; ovixInitVariable and ovixInitArgs
 * only empty it (storage it held then leaks, and shows at the host's reset). */
#define OVIX_API_EXPORT_NAME "_im_ovixApiGetExport"
typedef void* (*ovix_api_get_export_fn)(uint32_t identifier);

#define OVIX_ID_InitVariable 0x10D34E2Au
#define OVIX_ID_InitArgs 0x1E4753ECu
#define OVIX_ID_FreeVariable 0x672C31EBu
#define OVIX_ID_VarSetInt32 0xA355300Eu
#define OVIX_ID_VarSetInt64 0x3741617Eu
#define OVIX_ID_VarSetFloat 0x8C4DF8B6u
#define OVIX_ID_VarSetDouble 0x78C56B3Bu
#define OVIX_ID_VarAttachString 0x3C9C2B7Du
#define OVIX_ID_StringSetFromCString 0x90BFD769u
#define OVIX_ID_StringAttachCopy 0x2C579F48u
#define OVIX_ID_InitTypeArrayVar 0xD7BDE25Du
#define OVIX_ID_TypeGetDeclOfIecType 0xF3B636E8u

typedef void (*ovixInitVariable_fn)(ovix_var_container_t* var);
typedef void (*ovixInitArgs_fn)(int32_t count, ovix_var_container_t* vars);
typedef void (*ovixFreeVariable_fn)(ovix_var_container_t* var);
/* Integer types of up to 4 bytes (BOOL included), stored in the type's width. */
typedef int32_t (*ovixVarSetInt32_fn)(ovix_var_container_t* var, uint32_t iecType, int32_t value);
/* Integer types of 8 bytes (LINT, ULINT, LWORD). */
typedef int32_t (*ovixVarSetInt64_fn)(ovix_var_container_t* var, uint32_t iecType, int64_t value);
typedef int32_t (*ovixVarSetFloat_fn)(ovix_var_container_t* var, float value);
typedef int32_t (*ovixVarSetDouble_fn)(ovix_var_container_t* var, double value);
/* STRING holding the host's own copy of the text; a null text gives 0. */
typedef int32_t (*ovixVarAttachString_fn)(ovix_var_container_t* var, const char* text);
/* The element refers to the text, which must outlive it (constant texts). */
typedef void (*ovixStringSetFromCString_fn)(_ovix_string_impl_t* element, const char* text);
/* The element holds the host's own copy of the text; a null text gives 0. */
typedef int32_t (*ovixStringAttachCopy_fn)(_ovix_string_impl_t* element, const char* text);
/* Array of count zeroed elements of an 8-byte type (LREAL, ULINT, LINT, LWORD) or STRING. */
typedef int32_t (*ovixInitTypeArrayVar_fn)(ovix_var_container_t* var, uint32_t iecType, uint32_t count);
typedef const ovix_typedecl_base_t* (*ovixTypeGetDeclOfIecType_fn)(uint32_t iecType);

void* _im_ovixApiGetExport(uint32_t identifier);

#ifdef __cplusplus
}  // extern "C"
#endif

/* ---- Service registry ---- */
#ifdef __cplusplus
namespace KX {

struct IfIdentifierType {
  uint32_t high;
  uint32_t low;
  bool operator==(const IfIdentifierType& o) const { return high == o.high && low == o.low; }
};

class IAbstractService {
 public:
  virtual int acquire() = 0;
  virtual int release() = 0;
  virtual ~IAbstractService() {}
  virtual uint32_t getClassification() const = 0;
  virtual const char* getInstanceName() const = 0;
  virtual bool hasInterface(IfIdentifierType id) const = 0;
};

// Identifier of the service that carries a published object: the field after the service's
// virtual-table pointer is the object's ovix_instance_base_t*.
inline constexpr IfIdentifierType kOvixInstanceInterface = {0x0000024Fu, 0x32220618u};

class IServiceRegistry {
 public:
  // 0 when added; the registry acquires the service while it holds it. A service that is
  // registered already is refused (OVIX_REG_ERR_PRESENT).
  virtual int32_t addService(IAbstractService& service, uint32_t flags) = 0;
  // 0 when removed and released; OVIX_REG_ERR_ABSENT when the registry does not hold it.
  virtual int32_t removeService(IAbstractService& service) = 0;
  // The index-th held service (in order of adding) that has the interface; null after the last.
  virtual IAbstractService* findService(IfIdentifierType id, uint32_t index) const = 0;
  virtual uint32_t serviceCount() const = 0;

 protected:
  ~IServiceRegistry() {}
};

}  // namespace KX

#define OVIX_REG_ERR_PRESENT 0x2101
#define OVIX_REG_ERR_ABSENT 0x2102

/* The runtime's registry, or null when the runtime has none. */
extern "C" KX::IServiceRegistry* GetServiceRegistry(void);

static_assert(sizeof(KX::IfIdentifierType) == 8, "two words");
#endif

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ovix_var_container_t) == 16, "container");
static_assert(offsetof(ovix_var_container_t, count) == 4 && offsetof(ovix_var_container_t, host) == 6 &&
                  offsetof(ovix_var_container_t, flags) == 7 && offsetof(ovix_var_container_t, value) == 8,
              "container fields");
static_assert(sizeof(_ovix_string_impl_t) == 8, "array element");
static_assert(sizeof(ovix_typedecl_base_t) == 20 && offsetof(ovix_typedecl_base_t, attributes) == 12 &&
                  offsetof(ovix_typedecl_base_t, base) == 16,
              "declaration record");
static_assert(sizeof(ovix_instance_base_t) == 16 && offsetof(ovix_instance_base_t, decl) == 12, "instance");
static_assert(sizeof(ovix_instance_vtbl_t) == 20 && sizeof(ovix_typedecl_vtbl_t) == 16 &&
                  sizeof(ovix_hda_iter_vtbl_t) == 12 && sizeof(ovix_hda_iter_base_t) == 4,
              "function tables");
#elif !defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(sizeof(ovix_var_container_t) == 16, "container");
_Static_assert(sizeof(ovix_typedecl_base_t) == 20, "declaration record");
#endif

#ifdef __cplusplus
#include "IecTypes.h"

namespace rtapi {

// Host bits of the elementary declaration of an IEC code; 0 for a code without one (UNKNOWN,
// STRUCT, reserved codes, codes beyond the table).
constexpr uint32_t OvixHostBits(uint32_t code) {
  const IecTypeInfo& t = IecType(code);
  if (t.code == 0 || t.code == 15 || t.code == 22) return 0;
  return OVIX_HOST_BITS(t.code, t.size, static_cast<uint32_t>(t.kind));
}

static_assert(OVIX_HOST_CODE(OvixHostBits(14)) == 14 && OVIX_HOST_SIZE(OvixHostBits(14)) == 8 &&
                  OVIX_HOST_KIND(OvixHostBits(14)) == static_cast<uint32_t>(IecKind::Float),
              "LREAL");
static_assert(OvixHostBits(9) != 0 && OvixHostBits(15) == 0 && OvixHostBits(24) == 0 &&
                  (OvixHostBits(23) << OVIX_ATTR_HOST_SHIFT & ~OVIX_ATTR_HOST_MASK) == 0,
              "bits 10 to 21");

}  // namespace rtapi
#endif

#endif
