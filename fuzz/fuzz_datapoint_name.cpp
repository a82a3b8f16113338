// Data-point names as PLC programs and the front end hand them in: the syntax check must agree
// with a grammar written here independently of it, and the routing must send each accepted name
// to the provider its prefix selects. Names that reach the variable tracer are also added and
// removed there, which must not crash whatever the name. Names with a '*' are also offered to the
// dynamic data-point registry: one it takes must reach the variable tracer and, when its syntax
// holds, be added there.
//
// The input's first byte selects a module-heap failure (HeapFault.h). With one selected the name
// goes through once with the failure armed, where any step that allocates may also answer
// 0xC1600001 (and only once a failure was injected), leaving no item, name reference or
// registration behind; then once more with the memory back, where every answer must be exact.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include <sim/Controller.h>
#include <sim/Variables.h>

#include "drive/DrivoxTracer.h"
#include "engine/ITraceItem.h"
#include "engine/LocalTracer.h"
#include "engine/OvTraceDynDpApi.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"
#include "ovtrace/OvTraceDynDpApi.h"
#include "platform/EventLog.h"

#include "HeapFault.h"

namespace {

[[noreturn]] void Fail(const char* what, const char* name, long expected, long actual) {
  fprintf(stderr, "fuzz_datapoint_name: %s for \"%s\": expected 0x%08lX, got 0x%08lX\n", what, name,
          static_cast<unsigned long>(expected), static_cast<unsigned long>(actual));
  abort();
}

bool IsPartChar(char c) {
  return strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_[]", c) != nullptr && c != '\0';
}
bool IsSeparatorChar(char c) { return c == '.' || c == ':'; }

// The grammar as runs of characters: after an optional '*', the name falls into maximal runs of
// part characters and of separator characters, which alternate by construction. It is valid
// when no other character occurs, every separator run is ".", ":" or "::", and the last run is a
// part (so there is at least one part, and a separator run may only come first or between
// parts).
bool ReferenceSyntax(const char* name) {
  const char* s = name[0] == '*' ? name + 1 : name;
  bool lastWasPart = false;
  while (*s != '\0') {
    const char* run = s;
    if (IsPartChar(*s)) {
      while (IsPartChar(*s)) ++s;
      lastWasPart = true;
    } else if (IsSeparatorChar(*s)) {
      while (IsSeparatorChar(*s)) ++s;
      const size_t n = static_cast<size_t>(s - run);
      const bool known = (n == 1) || (n == 2 && run[0] == ':' && run[1] == ':');
      if (!known) return false;
      lastWasPart = false;
    } else {
      return false;
    }
  }
  return lastWasPart;
}

// '*', the prefix's second character exactly, and the whole prefix without regard to case.
bool ReferencePrefix(const char* name, const char* prefix) {
  return name[0] == '*' && name[1] == prefix[1] && strncasecmp(name, prefix, strlen(prefix)) == 0;
}

sim::Controller* Rt = nullptr;
OvTraceDDpLibIdent Lib = nullptr;
constexpr const char* kRegisteredAtStart = "*DDP:Motor.speed";
float DynamicValue = 1.5f;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Rt = new sim::Controller();
  module_ctor(0);  // the module's static objects; phase 0 starts no processor
  // A few variables, so that some names resolve in the variable tracer.
  sim::Variables& vars = Rt->variables();
  const sim::TypeRef point = vars.declareStruct("Point", {{"x", sim::Iec::REAL}, {"y", sim::Iec::LREAL}});
  vars.declare("gVar", sim::Iec::REAL);
  vars.declare("Task1:var", sim::Iec::DINT);
  vars.declare("Task1:p", point);
  vars.declare("Task1:arr", sim::arrayOf(point, 4, 1));
  vars.declare("gText", sim::Type::string(10));
  if (_im_RegisterDDpTraceLibrary(&Lib, "FuzzLib") != OVTRACE_S_OK ||
      _im_RegisterDDpTraceVariable(Lib, kRegisteredAtStart, IEC_TYPE_REAL, &DynamicValue) != OVTRACE_S_OK)
    Fail("registry set-up", "", 0, 1);

  TraceConfig::IProvider* p = nullptr;
  if (TraceConfig::CheckDataPointSyntax(nullptr) != OVTRACE_E_INVALID_ARGUMENT) Fail("null syntax", "", 0, 1);
  TraceConfig* c = TraceConfig::CreateObject("fuzz");
  if (c == nullptr || c->determineProvider(p, nullptr) != OVTRACE_E_INVALID_ARGUMENT || p != nullptr)
    Fail("null name", "", OVTRACE_E_INVALID_ARGUMENT, 0);
  c->release();
  return 0;
}

namespace {

uint64_t FailuresBefore = 0;  // injected failures before the pass

// Whether status is the out-of-memory answer of a pass in which a failure was injected; that
// answer without one is a fault.
bool ShortOfMemory(const char* what, const char* name, int32_t status) {
  if (status != OVTRACE_E_NO_MEMORY) return false;
  if (Rt->heap().failuresInjected() == FailuresBefore) Fail(what, name, 0, status);
  return true;
}

void Pass(const char* name) {
  FailuresBefore = Rt->heap().failuresInjected();
  const bool valid = ReferenceSyntax(name);
  const int32_t syntax = TraceConfig::CheckDataPointSyntax(name);
  const int32_t expectedSyntax = valid ? OVTRACE_S_OK : OVTRACE_E_UNKNOWN_DATAPOINT;
  if (syntax != expectedSyntax) Fail("syntax", name, expectedSyntax, syntax);

  const bool drive = ReferencePrefix(name, "*DVX:");
  const bool dynamic = ReferencePrefix(name, "*DDP:") || ReferencePrefix(name, "*TRK:");
  if (TraceConfig::HasDrivoxPrefix(name) != drive) Fail("drive prefix", name, drive, !drive);
  if (TraceConfig::HasDynDpPrefix(name) != dynamic) Fail("dynamic prefix", name, dynamic, !dynamic);

  bool registered = false;
  if (name[0] == '*') {
    const int32_t registration = _im_RegisterDDpTraceVariable(Lib, name, IEC_TYPE_REAL, &DynamicValue);
    ShortOfMemory("registration", name, registration);
    registered = registration == OVTRACE_S_OK;
  }
  if (registered && !dynamic) Fail("registered without a dynamic prefix", name, 0, 1);

  // A fixed name: the string pool keeps every text it ever held, which would slow each run.
  TraceConfig* c = TraceConfig::CreateObject("fuzz");
  if (c == nullptr && Rt->heap().failuresInjected() == FailuresBefore) Fail("create", name, 1, 0);
  if (c != nullptr) {
    TraceConfig::IProvider* p = reinterpret_cast<TraceConfig::IProvider*>(1);
    const int32_t routed = c->determineProvider(p, name);
    int32_t expected = OVTRACE_S_OK;
    unsigned slot = LocalTracer::kSlot;
    if (!valid) {
      expected = OVTRACE_E_UNKNOWN_DATAPOINT;
    } else if (name[0] == '*') {
      if (drive)
        slot = DrivoxTracer::kSlot;
      else if (!dynamic)
        expected = OVTRACE_E_UNKNOWN_PREFIX;
    }
    if (routed != expected && !ShortOfMemory("routing", name, routed)) Fail("routing", name, expected, routed);
    if (routed != OVTRACE_S_OK) {
      if (p != nullptr) Fail("provider after failure", name, 0, 1);
      for (unsigned s = 0; s < TraceConfig::kSlotCount; ++s)
        if (c->provider(s) != nullptr) Fail("provider created after failure", name, 0, static_cast<long>(s));
    } else {
      if (p == nullptr || p != c->provider(slot)) Fail("provider slot", name, static_cast<long>(slot), -1);
      if (c->provider(1 - slot) != nullptr) Fail("other provider", name, 0, 1);
      TraceConfig::IProvider* again = nullptr;
      if (c->determineProvider(again, name) != OVTRACE_S_OK || again != p) Fail("second routing", name, 0, 1);
      if (slot == LocalTracer::kSlot) {
        const int32_t added = p->addDataPoint(name);
        if (registered && added != OVTRACE_S_OK && !ShortOfMemory("add", name, added))
          Fail("registered name not added", name, 0, added);
        if (added >= 0) {
          if (p->addDataPoint(name) != OVTRACE_I_ALREADY_DONE) Fail("second add", name, OVTRACE_I_ALREADY_DONE, 0);
          const int32_t removed = p->removeDataPoint(name);
          if (removed != OVTRACE_S_OK) Fail("remove", name, OVTRACE_S_OK, removed);
        }
      }
    }
    c->release();
  }
  if (registered) {
    const int32_t unregistered = _im_UnregisterDDpTraceVariable(Lib, name);
    if (unregistered != OVTRACE_S_OK) Fail("unregister", name, 0, unregistered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  // Exactly the bytes and one zero, so that reading past the name's end is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* name = text.data();

  sim::Heap& heap = Rt->heap();
  if (fault.selected()) {
    const unsigned items = ITraceItem::TrackedCount();
    const uint32_t references = _HashedStringRefCount(name);
    fault.arm(heap);
    Pass(name);
    fault.disarm(heap);
    if (ITraceItem::TrackedCount() != items)
      Fail("items left after a pass short of memory", name, items, ITraceItem::TrackedCount());
    if (_HashedStringRefCount(name) != references)
      Fail("name references left after a pass short of memory", name, references, _HashedStringRefCount(name));
    if (name[0] == '*' && strcmp(name, kRegisteredAtStart) != 0 &&
        _im_UnregisterDDpTraceVariable(Lib, name) == OVTRACE_S_OK)
      Fail("registered after a pass short of memory", name, 0, 1);
  }
  Pass(name);
  return 0;
}
