// The bridge between the object host and the library's published objects: the base classes whose
// plain records the host holds, the function tables through which it calls them, and the keys of
// the member-name tables.
//
// The host sees an object as its ovix_instance_base_t and an iterator as its ovix_hda_iter_base_t;
// each class below holds that record as its base, after its own virtual-table pointer, and every
// table function converts the record back to the object before it calls the virtual operation.
#ifndef OVTRACE_OBJECTS_OVIXOBJECT_H
#define OVTRACE_OBJECTS_OVIXOBJECT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <rtapi/ovix.h>

class AbstractBaseOvixInstance : public ovix_instance_base_t {
 public:
  static const ovix_instance_vtbl_t VTblRedir;

  AbstractBaseOvixInstance(const char* category, const char* name, const ovix_typedecl_base_t* decl);
  // Clears the table word first, so a host that still holds the record calls nothing.
  virtual ~AbstractBaseOvixInstance();
  AbstractBaseOvixInstance(const AbstractBaseOvixInstance&) = delete;
  AbstractBaseOvixInstance& operator=(const AbstractBaseOvixInstance&) = delete;

  // Command OVIX_CMD_HDA_FACTORY answers the address of Redir_HdaIteratorFactory, 0 answers -1,
  // every other command 0. args points at the first variadic argument.
  virtual int32_t do_InternalCmd(uint32_t command, va_list* args);
  // The defaults empty what they are given to fill and answer 0x816000D0 (not supported).
  virtual int32_t do_Invoke(const char* name, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                            ovix_var_container_t* out);
  virtual int32_t do_GetVal(const char* name, ovix_var_container_t* value);
  virtual int32_t do_SetVal(const char* name, const ovix_var_container_t* value);
  virtual int32_t createHdaIterator(const char* name, ovix_hda_iter_base_t*& iterator);

  ovix_instance_base_t* record() { return this; }
  static AbstractBaseOvixInstance* FromRecord(ovix_instance_base_t* record) {
    return static_cast<AbstractBaseOvixInstance*>(record);
  }

  // The checks of an invoke's arguments: 0 or 0x816000CB.
  static int32_t CheckInvokeArgs(const char* name, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                                 const ovix_var_container_t* out);
};

class AbstractBaseHdaIterator : public ovix_hda_iter_base_t {
 public:
  static const ovix_hda_iter_vtbl_t VTblRedir;

  AbstractBaseHdaIterator();
  virtual ~AbstractBaseHdaIterator();
  AbstractBaseHdaIterator(const AbstractBaseHdaIterator&) = delete;
  AbstractBaseHdaIterator& operator=(const AbstractBaseHdaIterator&) = delete;

  // 0 answers -1, every other command 0.
  virtual int32_t do_InternalCmd(uint32_t command, va_list* args);
  // The default sets the time stamp to 0, empties the container when there is one and answers
  // 0x816000D0.
  virtual int32_t do_ReadHdaValue(int32_t action, uint64_t& timeStamp, ovix_var_container_t* value);

  ovix_hda_iter_base_t* record() { return this; }
};

// The host-side plain functions, for tests and the host's lookups.
extern "C" {
const ovix_typedecl_base_t* Redir_GetType(const ovix_instance_base_t* self);
int32_t Redir_InternalCmd(ovix_instance_base_t* self, uint32_t command, ...);
int32_t Redir_Invoke(ovix_instance_base_t* self, const char* name, int32_t inCount, const ovix_var_container_t* in,
                     int32_t outCount, ovix_var_container_t* out);
int32_t Redir_GetVal(const ovix_instance_base_t* self, const char* name, ovix_var_container_t* value);
int32_t Redir_SetVal(ovix_instance_base_t* self, const char* name, const ovix_var_container_t* value);
int32_t Redir_HdaIteratorFactory(ovix_instance_base_t* self, const char* name, ovix_hda_iter_base_t** iterator);
void _DeleteByCallingVirtualDestruct(ovix_hda_iter_base_t* self);
int32_t Redir_IterInternalCmd(ovix_hda_iter_base_t* self, uint32_t command, ...);
int32_t Redir_ReadHdaValue(ovix_hda_iter_base_t* self, int32_t action, uint64_t* timeStamp,
                           ovix_var_container_t* value);
}

// h = h * 33 + byte over the text (mod 2^32); 0 for null or empty.
uint32_t CalculateDjbHash(const char* text);

// Key of the member-name tables: a read-only text, equal by pointer or by content.
struct OvixRawStringWrapper {
  const char* text;

  bool operator==(const OvixRawStringWrapper& o) const {
    if (text == o.text) return true;
    return text != nullptr && o.text != nullptr && text[0] == o.text[0] && strcmp(text, o.text) == 0;
  }
};

struct OvixRawStringHash {
  size_t operator()(const OvixRawStringWrapper& key) const { return CalculateDjbHash(key.text); }
};

#endif
