/*
 * Turns each call the host makes through a plain function table into a virtual call on the C++
 * object that holds the record. The table functions test the host's pointers first, then regain
 * the class through Object or Iterator, so the virtual operations can rely on those tests. The
 * operations of the two base classes are the fallback for whatever a derived class does not
 * override: outputs are emptied and the request is refused. The hash at the end serves the
 * name-table keys and takes no part in this path.
 */
#include "objects/OvixObject.h"

#include "objects/HostApi.h"
#include "ovtrace/OvTrace.h"

// The slots are filled by position, so their order must follow the fields of ovix_instance_vtbl_t.
const ovix_instance_vtbl_t AbstractBaseOvixInstance::VTblRedir = {&Redir_GetType, &Redir_InternalCmd, &Redir_Invoke,
                                                                  &Redir_GetVal, &Redir_SetVal};

const ovix_hda_iter_vtbl_t AbstractBaseHdaIterator::VTblRedir = {&_DeleteByCallingVirtualDestruct,
                                                                 &Redir_IterInternalCmd, &Redir_ReadHdaValue};

AbstractBaseOvixInstance::AbstractBaseOvixInstance(const char* categoryText, const char* nameText,
                                                   const ovix_typedecl_base_t* declaration)
    : ovix_instance_base_t{&VTblRedir, categoryText, nameText, declaration} {}

AbstractBaseOvixInstance::~AbstractBaseOvixInstance() { vtbl = nullptr; }

int32_t AbstractBaseOvixInstance::do_InternalCmd(uint32_t command, va_list*) {
  if (command == OVIX_CMD_HDA_FACTORY)
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(&Redir_HdaIteratorFactory));
  return command == 0 ? -1 : 0;
}

int32_t AbstractBaseOvixInstance::do_Invoke(const char*, int32_t, const ovix_var_container_t*, int32_t outCount,
                                            ovix_var_container_t* out) {
  // On the host's path CheckInvokeArgs has already refused a positive count with a null array; the
  // test covers callers that reach do_Invoke directly.
  if (outCount > 0 && out != nullptr) OvixApi::InitArgs(outCount, out);
  return OVTRACE_E_HOST_NOT_SUPPORTED;
}

int32_t AbstractBaseOvixInstance::do_GetVal(const char*, ovix_var_container_t* value) {
  // There is no null test because Redir_GetVal refuses a null container first; a direct caller
  // must do the same.
  OvixApi::InitVariable(value);
  return OVTRACE_E_HOST_NOT_SUPPORTED;
}

int32_t AbstractBaseOvixInstance::do_SetVal(const char*, const ovix_var_container_t*) {
  return OVTRACE_E_HOST_NOT_SUPPORTED;
}

int32_t AbstractBaseOvixInstance::createHdaIterator(const char*, ovix_hda_iter_base_t*& iterator) {
  iterator = nullptr;
  return OVTRACE_E_HOST_NOT_SUPPORTED;
}

int32_t AbstractBaseOvixInstance::CheckInvokeArgs(const char* name, int32_t inCount, const ovix_var_container_t* in,
                                                  int32_t outCount, const ovix_var_container_t* out) {
  // A null array passes when its count is 0, but a count of 2 with a null array fails. An empty
  // name is refused here, while Redir_GetVal and Redir_SetVal hand one on to the object.
  if (name == nullptr || name[0] == '\0' || inCount < 0 || (inCount > 0 && in == nullptr) || outCount < 0 ||
      (outCount > 0 && out == nullptr))
    return OVTRACE_E_HOST_ARGUMENTS;
  return 0;
}

AbstractBaseHdaIterator::AbstractBaseHdaIterator() : ovix_hda_iter_base_t{&VTblRedir} {}

AbstractBaseHdaIterator::~AbstractBaseHdaIterator() { vtbl = nullptr; }

int32_t AbstractBaseHdaIterator::do_InternalCmd(uint32_t command, va_list*) { return command == 0 ? -1 : 0; }

int32_t AbstractBaseHdaIterator::do_ReadHdaValue(int32_t, uint64_t& timeStamp, ovix_var_container_t* value) {
  timeStamp = 0;
  // Redir_ReadHdaValue lets a null container through when the caller wants the time stamp alone,
  // so overrides need this test too.
  if (value != nullptr) OvixApi::InitVariable(value);
  return OVTRACE_E_HOST_NOT_SUPPORTED;
}

namespace {
// Drops const because do_GetVal is not a const operation although Redir_GetVal receives a const
// record.
AbstractBaseOvixInstance* Object(const ovix_instance_base_t* self) {
  return static_cast<AbstractBaseOvixInstance*>(const_cast<ovix_instance_base_t*>(self));
}
AbstractBaseHdaIterator* Iterator(ovix_hda_iter_base_t* self) { return static_cast<AbstractBaseHdaIterator*>(self); }
}  // namespace

extern "C" {

const ovix_typedecl_base_t* Redir_GetType(const ovix_instance_base_t* self) {
  return self == nullptr ? nullptr : self->decl;
}

int32_t Redir_InternalCmd(ovix_instance_base_t* self, uint32_t command, ...) {
  if (self == nullptr) return 0;
  va_list args;
  va_start(args, command);
  // Passing the list's address lets an override take arguments from it, while va_end stays in the
  // function that called va_start.
  const int32_t result = Object(self)->do_InternalCmd(command, &args);
  va_end(args);
  return result;
}

int32_t Redir_Invoke(ovix_instance_base_t* self, const char* name, int32_t inCount, const ovix_var_container_t* in,
                     int32_t outCount, ovix_var_container_t* out) {
  if (self == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  const int32_t check = AbstractBaseOvixInstance::CheckInvokeArgs(name, inCount, in, outCount, out);
  if (check != 0) return check;
  return Object(self)->do_Invoke(name, inCount, in, outCount, out);
}

int32_t Redir_GetVal(const ovix_instance_base_t* self, const char* name, ovix_var_container_t* value) {
  if (self == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  if (name == nullptr || value == nullptr) return OVTRACE_E_HOST_MISSING;
  return Object(self)->do_GetVal(name, value);
}

int32_t Redir_SetVal(ovix_instance_base_t* self, const char* name, const ovix_var_container_t* value) {
  if (self == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  if (name == nullptr || value == nullptr) return OVTRACE_E_HOST_MISSING;
  return Object(self)->do_SetVal(name, value);
}

int32_t Redir_HdaIteratorFactory(ovix_instance_base_t* self, const char* name, ovix_hda_iter_base_t** iterator) {
  if (self == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  if (iterator == nullptr) return OVTRACE_E_HOST_MISSING;
  *iterator = nullptr;
  // Tested after the output is cleared, so a missing name still leaves the caller with a null
  // iterator.
  if (name == nullptr) return OVTRACE_E_HOST_MISSING;
  return Object(self)->createHdaIterator(name, *iterator);
}

void _DeleteByCallingVirtualDestruct(ovix_hda_iter_base_t* self) {
  // The conversion comes before the delete because the virtual destructor belongs to the class,
  // not to the plain record. The iterator must therefore have been created with new.
  if (self != nullptr) delete Iterator(self);
}

int32_t Redir_IterInternalCmd(ovix_hda_iter_base_t* self, uint32_t command, ...) {
  if (self == nullptr) return 0;
  va_list args;
  va_start(args, command);
  const int32_t result = Iterator(self)->do_InternalCmd(command, &args);
  va_end(args);
  return result;
}

int32_t Redir_ReadHdaValue(ovix_hda_iter_base_t* self, int32_t action, uint64_t* timeStamp,
                           ovix_var_container_t* value) {
  if (self == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  uint64_t local = 0;
  // do_ReadHdaValue takes the time stamp by reference and needs real storage, so a caller who
  // wants only the value gets a local one that is dropped. Asking for neither is an error.
  if (timeStamp == nullptr) {
    if (value == nullptr) return OVTRACE_E_HOST_ARGUMENTS;
    timeStamp = &local;
  }
  return Iterator(self)->do_ReadHdaValue(action, *timeStamp, value);
}

}  // extern "C"

uint32_t CalculateDjbHash(const char* text) {
  uint32_t h = 0;
  if (text == nullptr) return 0;
  // Bytes are read unsigned, so a character above 0x7F adds the same amount whether char is signed
  // or not. "AB" gives 65, then 65 * 33 + 66 = 2211.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) h = h * 33u + *p;
  return h;
}
