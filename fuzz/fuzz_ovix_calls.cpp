// The two published objects called through the object host's plain view with arbitrary names,
// containers and iterator reads, as a faulty or hostile front end might: no call may crash, break
// the host's rules for its containers (a violation of the stand-in's strict host) or leave host
// storage behind once the caller has freed what it was given.
//
// Input: a module-heap failure selector (HeapFault.h), armed for the whole sequence, then a
// sequence of calls, each one byte of operation followed by its operands. Names are either picked
// from the objects' declarations or taken from the input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <sim/Controller.h>
#include <sim/ObjectHost.h>
#include <sim/Variables.h>

#include "module/ModuleEntry.h"

#include "HeapFault.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz_ovix_calls: %s\n", what);
  abort();
}

struct Target {
  ovix_instance_base_t* object = nullptr;
  std::vector<std::string> members;  // every declared member name, arguments left out
};

struct World {
  sim::Controller* controller = nullptr;
  Target targets[2];
};

World& Runtime() {
  static World* world = [] {
    auto* w = new World();
    w->controller = new sim::Controller();
    w->controller->variables().declareAs<float>("Tank:level", sim::Iec::REAL);
    w->controller->variables().declareAs<int32_t>("gCounter", sim::Iec::DINT);
    if (module_ctor(0) != 0 || module_ctor(1) != 0) Fail("module start");
    w->controller->settle();
    sim::ObjectHost& host = w->controller->objectHost();
    const char* names[2] = {"NewTraceConfig", "NewTraceRecord"};
    for (int i = 0; i < 2; ++i) {
      Target& t = w->targets[i];
      t.object = host.find("pavo/Orvane/Trace", names[i]);
      if (t.object == nullptr) Fail("object not published");
      for (const ovix_typedecl_base_t* m : sim::ObjectHost::members(sim::ObjectHost::type(t.object)))
        t.members.emplace_back(m->name);
    }
    return w;
  }();
  return *world;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint64_t word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  std::string text() {
    const size_t n = byte() % 48;
    std::string s;
    for (size_t i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(byte()));
    return s.substr(0, s.find('\0'));
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string Name(Input& in, const Target& t) {
  const uint8_t pick = in.byte();
  if (pick < 200 && !t.members.empty()) {
    std::string name = t.members[pick % t.members.size()];
    // Numbered members are also tried with numbers beyond the declared ones.
    if ((pick & 0x40) != 0 && !name.empty() && name.back() >= '0' && name.back() <= '9')
      name = name.substr(0, name.find_first_of("0123456789")) + std::to_string(in.byte());
    return name;
  }
  return in.text();
}

// A container the host made (its texts are host storage) or a raw scalar of any type code.
ovix_var_container_t Container(Input& in, sim::ObjectHost& host, bool& hostMade) {
  const uint8_t kind = in.byte();
  hostMade = true;
  switch (kind % 6) {
    case 0:
      return host.makeString(in.text());
    case 1:
      return host.makeReal(static_cast<float>(static_cast<int16_t>(in.word() & 0xFFFF)) / 16.0f);
    case 2:
      return host.makeDint(static_cast<int32_t>(in.word()));
    case 3:
      return host.makeInteger(OVIX_TYPE_LINT, static_cast<int64_t>(in.word()));
    default: {
      hostMade = false;
      ovix_var_container_t raw = sim::ObjectHost::empty();
      raw.type = in.byte() | (static_cast<uint32_t>(in.byte() & 1) << 8);
      if (raw.type == OVIX_TYPE_STRING) raw.type = OVIX_TYPE_DINT;  // texts only from the host
      raw.value.u64 = in.word();
      return raw;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Runtime();
  sim::ObjectHost& host = w.controller->objectHost();
  const size_t storageBefore = host.liveStorage();
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  fault.arm(w.controller->heap());
  Input in(data, size);
  for (int calls = 0; calls < 24 && !in.empty(); ++calls) {
    const uint8_t op = in.byte();
    Target& t = w.targets[op & 1];
    const std::string name = Name(in, t);
    switch ((op >> 1) % 5) {
      case 0: {
        ovix_var_container_t out = sim::ObjectHost::empty();
        sim::ObjectHost::getVal(t.object, name.c_str(), out);
        host.free(out);
        break;
      }
      case 1: {
        bool hostMade = false;
        ovix_var_container_t value = Container(in, host, hostMade);
        sim::ObjectHost::setVal(t.object, name.c_str(), value);
        if (hostMade) host.free(value);
        break;
      }
      case 2: {
        // Methods that start work in other tasks or change stored state run too: the export
        // finds no file device, SaveTraceConfig writes the store's temporary folder.
        std::vector<ovix_var_container_t> args;
        std::vector<bool> made;
        const size_t n = in.byte() % 5;
        for (size_t i = 0; i < n; ++i) {
          bool hostMade = false;
          args.push_back(Container(in, host, hostMade));
          made.push_back(hostMade);
        }
        std::vector<ovix_var_container_t> out;
        sim::ObjectHost::invoke(t.object, name.c_str(), args, out, in.byte() % 3);
        host.free(out);
        for (size_t i = 0; i < args.size(); ++i)
          if (made[i]) host.free(args[i]);
        break;
      }
      case 3: {
        ovix_hda_iter_base_t* iter = nullptr;
        if (sim::ObjectHost::createIterator(t.object, name.c_str(), iter) == 0 && iter != nullptr) {
          for (int r = in.byte() % 4; r >= 0; --r) {
            uint64_t stamp = in.word();
            ovix_var_container_t out = sim::ObjectHost::empty();
            sim::ObjectHost::readHda(iter, static_cast<int32_t>(in.byte() % 6), stamp, out);
            host.free(out);
          }
          sim::ObjectHost::deleteIterator(iter);
        }
        break;
      }
      default:
        w.controller->runCycles(1, 1 + in.byte() % 16);
        break;
    }
  }
  fault.disarm(w.controller->heap());
  w.controller->settle();
  if (host.violations() != 0) {
    for (const std::string& line : host.violationLog()) fprintf(stderr, "%s\n", line.c_str());
    Fail("host rules broken");
  }
  if (host.liveStorage() != storageBefore) Fail("host storage left behind");
  return 0;
}
