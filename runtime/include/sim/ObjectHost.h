// The harness's view of the object host: the published objects in the service registry, value
// containers made and read the way the host does, client calls through an object's function
// table, and the host's strictness counters. It knows only the host's plain records
// (rtapi/ovix.h), never the library's classes.
//
// Strictness: the host functions count a violation, instead of accepting it silently, when a
// container or element of the wrong type is handed to them, when a string or array they free
// was not made by the host (or was freed already through a copy of its container), and, at
// reset, for every block of host storage still live (a leak). Boot of a Controller starts with
// an empty host; its destruction reports leaks on stderr.
#ifndef OVRT_SIM_OBJECTHOST_H
#define OVRT_SIM_OBJECTHOST_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <rtapi/ovix.h>

namespace sim {

struct PublishedObject {
  KX::IAbstractService* service = nullptr;
  ovix_instance_base_t* instance = nullptr;  // the field after the service's table pointer
};

class ObjectHost {
 public:
  // ---- Registry ----
  // Without a registry GetServiceRegistry() gives null; the held services stay for later.
  void setRegistryAvailable(bool available);
  KX::IServiceRegistry& registry();
  // Services that carry an object (KX::kOvixInstanceInterface), in order of adding.
  std::vector<PublishedObject> objects() const;
  // The object of that category and instance name; null when none is registered.
  ovix_instance_base_t* find(const std::string& category, const std::string& name) const;

  // ---- Containers (the host's functions; free() releases what make* stored) ----
  static ovix_var_container_t empty();
  ovix_var_container_t makeString(const std::string& text);
  ovix_var_container_t makeReal(float value);
  ovix_var_container_t makeLReal(double value);
  ovix_var_container_t makeDint(int32_t value);
  ovix_var_container_t makeBool(bool value);
  ovix_var_container_t makeInteger(uint32_t iecType, int64_t value);  // any integer type
  ovix_var_container_t makeLRealArray(const std::vector<double>& values);
  ovix_var_container_t makeStringArray(const std::vector<std::string>& texts);
  void free(ovix_var_container_t& var);
  void free(std::vector<ovix_var_container_t>& vars);
  // Readers give nothing when the container does not hold exactly that kind of value.
  static std::optional<std::string> readString(const ovix_var_container_t& var);
  static std::optional<float> readReal(const ovix_var_container_t& var);
  static std::optional<double> readLReal(const ovix_var_container_t& var);
  static std::optional<int32_t> readDint(const ovix_var_container_t& var);
  static std::optional<bool> readBool(const ovix_var_container_t& var);
  // Any integer type of up to 8 bytes, sign- or zero-extended by its type.
  static std::optional<int64_t> readInteger(const ovix_var_container_t& var);
  static std::optional<std::vector<double>> readLRealArray(const ovix_var_container_t& var);
  static std::optional<std::vector<std::string>> readStringArray(const ovix_var_container_t& var);

  // ---- Declarations ----
  // The host's declaration of an elementary IEC type; null when it has none.
  static const ovix_typedecl_base_t* elementaryDecl(uint32_t iecType);
  static int32_t attr(const ovix_typedecl_base_t* decl, int32_t key);  // through its table
  static std::vector<const ovix_typedecl_base_t*> members(const ovix_typedecl_base_t* decl);

  // ---- Client calls through the object's function table ----
  static const ovix_typedecl_base_t* type(const ovix_instance_base_t* object);
  static int32_t internalCmd(ovix_instance_base_t* object, uint32_t command);
  // out is released first (so it must hold a container), then filled; free(out) releases it.
  static int32_t getVal(const ovix_instance_base_t* object, const char* name, ovix_var_container_t& out);
  static int32_t setVal(ovix_instance_base_t* object, const char* name, const ovix_var_container_t& value);
  // The outputs are outCount empty containers before the call.
  static int32_t invoke(ovix_instance_base_t* object, const char* name, const std::vector<ovix_var_container_t>& in,
                        std::vector<ovix_var_container_t>& out, size_t outCount);
  // Iterators through the factory that InternalCmd(OVIX_CMD_HDA_FACTORY) answers; the
  // factory's status, or -1 when the object answers no factory.
  static int32_t createIterator(ovix_instance_base_t* object, const char* name, ovix_hda_iter_base_t*& iter);
  static int32_t readHda(ovix_hda_iter_base_t* iter, int32_t action, uint64_t& timeStamp, ovix_var_container_t& out);
  static void deleteIterator(ovix_hda_iter_base_t* iter);

  // ---- Strictness ----
  uint64_t violations() const;
  std::vector<std::string> violationLog() const;  // one line per violation, oldest first
  void clearViolations();
  size_t liveStorage() const;  // blocks of host storage not yet freed
  // Releases every live block, each counted as a leak, and empties the registry; returns the
  // number of leaked blocks.
  size_t reset();
};

ObjectHost& objectHost();

}  // namespace sim

#endif
