// Process-variable names against a fixed set of declarations with structures, arrays (several
// dimensions, negative bounds), derived types, an enumeration and strings: resolving any name
// must not crash, and a resolved name must give a region (element length times count) that lies
// inside one declared variable's storage, with the same address that Variables::address gives.
//
// The input's first byte selects a module-heap failure (HeapFault.h): the name is resolved once
// with it armed, and the answer must be the same as without it, since resolving a name takes
// nothing from the module's heap.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <sim/Variables.h>

#include <rtapi/rt_api.h>

#include "HeapFault.h"

namespace {

struct Storage {
  const char* name;
  const uint8_t* begin;
  uint32_t size;
};

std::vector<Storage> Declared;

// Variables have to be declared through this function: one missing from Declared would resolve to
// an address that no entry covers and be reported as outside every variable.
void Declare(sim::Variables& vars, const char* name, const sim::Type& type) {
  const auto* p = static_cast<const uint8_t*>(vars.declare(name, type));
  Declared.push_back({name, p, vars.sizeOf(type)});
}

// Callers rely on this not returning: the region check dereferences home right after the null
// test.
[[noreturn]] void Fail(const char* what, const std::string& name) {
  fprintf(stderr, "fuzz_pv_name: %s for \"%s\"\n", what, name.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using sim::arrayOf;
  using sim::Iec;
  using sim::Type;
  sim::Variables& vars = sim::variables();
  vars.reset();
  const sim::TypeRef mode = vars.declareEnum("Mode", {"Off", "On", "Auto"});
  const sim::TypeRef inner =
      vars.declareStruct("Inner", {{"flag", Iec::BOOL}, {"value", Iec::LREAL}, {"text", Type::string(7)}});
  const sim::TypeRef vec = vars.declareDerived("Vec3", arrayOf(Iec::REAL, 3, 1));
  const sim::TypeRef speed = vars.declareDerived("Speed", Iec::INT);
  const sim::TypeRef outer = vars.declareStruct("Outer", {{"a", Iec::SINT},
                                                          {"inner", inner},
                                                          {"items", arrayOf(inner, 3, -1)},
                                                          {"grid", arrayOf(arrayOf(Iec::UINT, 4, 0), 2, 5)},
                                                          {"v", vec},
                                                          {"mode", mode},
                                                          {"w", Type::string(5, true)}});
  const sim::TypeRef alias = vars.declareDerived("OuterAlias", outer);
  const sim::TypeRef table = vars.declareDerived("Table", arrayOf(outer, 2, 0));

  Declare(vars, "gBool", Iec::BOOL);
  Declare(vars, "gReal", Iec::REAL);
  Declare(vars, "gText", Type::string(12));
  Declare(vars, "gSpeed", speed);
  Declare(vars, "gOuter", outer);
  Declare(vars, "gAlias", alias);
  Declare(vars, "gTable", table);
  Declare(vars, "gVec", vec);
  Declare(vars, "Task1:arr", arrayOf(Iec::DINT, 10, -5));
  Declare(vars, "Task1:m", arrayOf(arrayOf(arrayOf(Iec::USINT, 2, 0), 3, 1), 4, -2));
  Declare(vars, "Task1:s", outer);
  Declare(vars, "Task2:list", arrayOf(outer, 3, 1));
  Declare(vars, "Task2:lr", Iec::LREAL);
  Declare(vars, "Task2:mode", mode);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string name = input.substr(0, input.find('\0'));

  void* address = reinterpret_cast<void*>(1);
  uint32_t length = 7, count = 7, attribute = 7, type = 7, dataType = 7;
  const RtkStatus status = PVx_access(name.c_str(), &address, &length, &count, &attribute, &type, &dataType);
  if (fault.selected()) {
    void* shortAddress = reinterpret_cast<void*>(1);
    uint32_t shortLength = 7, shortCount = 7, shortAttribute = 7, shortType = 7, shortDataType = 7;
    fault.arm(sim::heap());
    const RtkStatus shortStatus =
        PVx_access(name.c_str(), &shortAddress, &shortLength, &shortCount, &shortAttribute, &shortType, &shortDataType);
    fault.disarm(sim::heap());
    if (shortStatus != status || shortAddress != address || shortLength != length || shortCount != count ||
        shortAttribute != attribute || shortType != type || shortDataType != dataType)
      Fail("another answer with the module heap failing", name);
  }
  if (status != 0) {
    if (address != nullptr || length != 0 || count != 0 || attribute != 0 || type != 0 || dataType != 0)
      Fail("outputs of a failed access not cleared", name);
    if (sim::variables().address(name) != nullptr) Fail("address() resolves what access refuses", name);
    return 0;
  }
  const auto* at = static_cast<const uint8_t*>(address);
  const Storage* home = nullptr;
  for (const Storage& s : Declared) {
    if (at >= s.begin && at < s.begin + s.size) home = &s;
  }
  if (home == nullptr) Fail("address outside every variable", name);
  const uint64_t extent = uint64_t{length} * count;
  if (length == 0 || count == 0) Fail("empty region", name);
  if (static_cast<uint64_t>(at - home->begin) + extent > home->size) Fail("region beyond the variable", name);
  if (attribute != 0) Fail("attribute", name);
  if (sim::variables().address(name) != address) Fail("address() differs", name);
  return 0;
}
