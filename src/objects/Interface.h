// Publication of the library's objects to the runtime's object host, through the service registry.
#ifndef OVTRACE_OBJECTS_INTERFACE_H
#define OVTRACE_OBJECTS_INTERFACE_H

#include <stdint.h>

#include <rtapi/ovix.h>

namespace KX {

// What the registry holds for a published object: the instance, right after the table pointer.
class OvixIfWrapper : public IAbstractService {
 public:
  static constexpr IfIdentifierType Identifier = kOvixInstanceInterface;
  static constexpr uint32_t kClassification = 591;

  // The name ("Ovix@" and the instance address) is taken from the module heap; name() is null
  // when that failed.
  explicit OvixIfWrapper(ovix_instance_base_t* instance);
  ~OvixIfWrapper() override;
  OvixIfWrapper(const OvixIfWrapper&) = delete;
  OvixIfWrapper& operator=(const OvixIfWrapper&) = delete;

  // The wrapper list owns the wrappers: nothing is counted.
  int acquire() override { return 1; }
  int release() override { return 1; }
  uint32_t getClassification() const override { return kClassification; }
  const char* getInstanceName() const override { return name_; }
  bool hasInterface(IfIdentifierType id) const override { return id == Identifier; }

  ovix_instance_base_t* instance() const { return instance_; }

 private:
  ovix_instance_base_t* instance_;
  char* name_;
};

}  // namespace KX

// A wrapper for the instance the getter gives; null when it gives none or memory is short (for the
// wrapper or its name).
KX::OvixIfWrapper* CreateIfWrapperInstance(ovix_instance_base_t* (*getter)() noexcept);

// Publishes the trace object and the records object (at most once per load); the background
// processor's set-up runs it (through the hook the module entry sets), before it serves requests. Returns 0, or
// 0xC1600001 when memory ran out: every object is then either fully registered or not at all, and a later call
// publishes those still missing.
int32_t _SetupOvixInstance();
// Withdraws what _SetupOvixInstance published; a second call finds nothing to withdraw.
void _RemoveOvixInstance();

namespace ovtrace {
// Number of wrappers in the list (tests).
size_t PublishedWrapperCount();
void InterfaceStaticConstruct();
void InterfaceStaticDestroy();  // withdraws, so nothing stays registered past unload
}  // namespace ovtrace

#endif
