#include "engine/OvTraceDynDpApi.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <ovtrace/OvTrace.h>
#include <sim/Controller.h>
#include <sim/Logbooks.h>

#include "engine/ITraceItem.h"
#include "module/ModuleEntry.h"
#include "platform/EventLog.h"

#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

// Writes the eight bytes of a double, which matches IEC_TYPE_LREAL. The tests below register it
// and compare its address; the value 2.5 is not checked.
int32_t Getter(const char*, uint32_t, void* buffer) {
  const double v = 2.5;
  memcpy(buffer, &v, sizeof v);
  return 1;
}

class DynDpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ctor(0);  // the module's static objects; phase 0 starts no processor
  }
  void TearDown() override {
    controller_.heap().failNth(0);
    controller_.heap().failFrom(0);
    controller_.heap().failAll(false);
    module_dtor(0);
  }
  OvTraceDDpLibIdent registerLib(const char* name) {
    OvTraceDDpLibIdent lib = nullptr;
    EXPECT_STATUS(_im_RegisterDDpTraceLibrary(&lib, name), OVTRACE_S_OK) << name;
    return lib;
  }
  static int16_t query(const char* name, IEC_TYPE& type, const void*& address, unsigned short& size) {
    type = IEC_TYPE_BOOL;
    address = &type;
    size = 99;
    return QueryRtvTraceVariable(name, type, address, size);
  }
  static bool isUnknown(const char* name) {
    IEC_TYPE type;
    const void* address;
    unsigned short size;
    return query(name, type, address, size) == -1 && type == IEC_TYPE_UNKNOWN && address == nullptr && size == 0;
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so the heap exists
  // for the whole life of the module.
  sim::Controller controller_;
};

TEST(DynDpNameTest, NameFormOfTheRegistry) {
  for (const char* good : {"*DDP:a", "*DDp:a", "*TRK:a", "*Trk:a", "*TrK:Z9", "*TRk:x_y.z"}) {
    EXPECT_TRUE(MayValidVarName(good)) << good;
  }
  for (const char* bad :
       {"*ddp:a", "*tRK:a", "*DDP:1a", "*DDP:", "*DDP", "DDP:a", "*DdP:a", "*DDPa", "*DVX:a", "", "*"}) {
    EXPECT_FALSE(MayValidVarName(bad)) << bad;
  }
  EXPECT_FALSE(MayValidVarName(nullptr));
}

TEST_F(DynDpTest, LibraryRegistration) {
  OvTraceDDpLibIdent lib = reinterpret_cast<OvTraceDDpLibIdent>(0x1234);
  EXPECT_STATUS(_im_RegisterDDpTraceLibrary(nullptr, "Lib1"), OVTRACE_E_INVALID_ARGUMENT);
  for (const char* bad : {"1lib", "_lib", ""}) {
    EXPECT_STATUS(_im_RegisterDDpTraceLibrary(&lib, bad), OVTRACE_E_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(lib, nullptr);
  }
  EXPECT_STATUS(_im_RegisterDDpTraceLibrary(&lib, nullptr), OVTRACE_E_INVALID_ARGUMENT);

  const OvTraceDDpLibIdent lib1 = registerLib("Lib1");
  ASSERT_NE(lib1, nullptr);
  EXPECT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "LIB1"), OVTRACE_E_CONFLICT);
  EXPECT_EQ(lib, nullptr);
  const OvTraceDDpLibIdent lib2 = registerLib("Lib2");
  EXPECT_NE(lib2, lib1);

  // After unregistering, the ident is refused everywhere and the name is free again.
  const int32_t v = 0;
  ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib1, "*DDP:speed", IEC_TYPE_DINT, &v), OVTRACE_S_OK);
  EXPECT_STATUS(_im_UnregisterDDpTraceLibrary(lib1), OVTRACE_S_OK);
  EXPECT_STATUS(_im_UnregisterDDpTraceLibrary(lib1), OVTRACE_E_INVALID_IDENT);
  EXPECT_STATUS(_im_UnregisterDDpTraceLibrary(nullptr), OVTRACE_E_INVALID_IDENT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib1, "*DDP:other", IEC_TYPE_DINT, &v), OVTRACE_E_INVALID_IDENT);
  EXPECT_STATUS(_im_RegisterDDpValueGetter(lib1, "*DDP:other", IEC_TYPE_DINT, &Getter), OVTRACE_E_INVALID_IDENT);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib1, "*DDP:speed"), OVTRACE_E_INVALID_IDENT);
  EXPECT_TRUE(isUnknown("*DDP:speed"));
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib2, "*DDP:speed", IEC_TYPE_DINT, &v), OVTRACE_S_OK);
  EXPECT_NE(registerLib("lib1"), nullptr);
}

TEST_F(DynDpTest, RegisteringAndQueryingItems) {
  const OvTraceDDpLibIdent lib = registerLib("Lib1");
  const OvTraceDDpLibIdent other = registerLib("Lib2");
  float speed = 0;
  float elsewhere = 0;
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:speed", IEC_TYPE_REAL, &speed), OVTRACE_S_OK);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:speed", IEC_TYPE_REAL, &speed), OVTRACE_I_ALREADY_DONE);
  // The kind is not compared: the same address as a getter is the same registration.
  EXPECT_STATUS(_im_RegisterDDpValueGetter(lib, "*DDP:speed", IEC_TYPE_REAL,
                                           reinterpret_cast<DDpValueGetter>(reinterpret_cast<void*>(&speed))),
                OVTRACE_I_ALREADY_DONE);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:speed", IEC_TYPE_DINT, &speed), OVTRACE_E_CONFLICT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:speed", IEC_TYPE_REAL, &elsewhere), OVTRACE_E_CONFLICT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(other, "*DDP:speed", IEC_TYPE_REAL, &speed), OVTRACE_E_CONFLICT);
  EXPECT_STATUS(_im_RegisterDDpValueGetter(lib, "*TRK:pos", IEC_TYPE_LREAL, &Getter), OVTRACE_S_OK);

  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:n", IEC_TYPE_REAL, nullptr), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_RegisterDDpValueGetter(lib, "*DDP:n", IEC_TYPE_REAL, nullptr), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*ddp:n", IEC_TYPE_REAL, &speed), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, nullptr, IEC_TYPE_REAL, &speed), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(nullptr, "*DDP:n", IEC_TYPE_REAL, &speed), OVTRACE_E_INVALID_IDENT);
  EXPECT_STATUS(
      _im_RegisterDDpTraceVariable(reinterpret_cast<OvTraceDDpLibIdent>(&speed), "*DDP:n", IEC_TYPE_REAL, &speed),
      OVTRACE_E_INVALID_IDENT);

  IEC_TYPE type;
  const void* address;
  unsigned short size;
  EXPECT_EQ(query("*DDP:speed", type, address, size), 0);
  EXPECT_EQ(type, IEC_TYPE_REAL);
  EXPECT_EQ(address, &speed);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(query("*TRK:pos", type, address, size), 17);
  EXPECT_EQ(type, IEC_TYPE_LREAL);
  EXPECT_EQ(address, reinterpret_cast<const void*>(&Getter));
  EXPECT_EQ(size, 8);
  EXPECT_TRUE(isUnknown("*DDP:never"));
  EXPECT_TRUE(isUnknown("*DDP:Speed"));  // names compare exactly
  EXPECT_TRUE(isUnknown(""));
  EXPECT_TRUE(isUnknown(nullptr));
}

TEST_F(DynDpTest, UnsupportedTypesAreRefusedAndLogged) {
  const OvTraceDDpLibIdent lib = registerLib("Lib1");
  const uint64_t v = 0;
  for (int32_t code : {9, 15, 21, 22, 0, 24, -1}) {
    EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:v", static_cast<IEC_TYPE>(code), &v),
                  OVTRACE_E_TYPE_NOT_SUPPORTED)
        << code;
    const auto entries = controller_.logbooks().entries("$diag");
    ASSERT_FALSE(entries.empty());
    EXPECT_STATUS(entries.back().eventId, OVTRACE_E_TYPE_NOT_SUPPORTED);
    EXPECT_EQ(entries.back().text(), "IEC-type #" + std::to_string(code) + " isn't supported");
  }
  EXPECT_TRUE(isUnknown("*DDP:v"));
  for (int32_t code = 1; code <= 23; ++code) {
    if (code == 9 || code == 15 || code == 21 || code == 22) continue;
    const std::string name = "*DDP:v" + std::to_string(code);
    EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, name.c_str(), static_cast<IEC_TYPE>(code), &v), OVTRACE_S_OK)
        << code;
  }
}

TEST_F(DynDpTest, UnregisteringItems) {
  const OvTraceDDpLibIdent lib = registerLib("Lib1");
  const OvTraceDDpLibIdent other = registerLib("Lib2");
  const int32_t v = 0;
  ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:a", IEC_TYPE_DINT, &v), OVTRACE_S_OK);
  ASSERT_STATUS(_im_RegisterDDpTraceVariable(other, "*DDP:b", IEC_TYPE_DINT, &v), OVTRACE_S_OK);

  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, "*DDP:never"), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, "*DDP:b"), OVTRACE_E_CONFLICT);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, "*ddp:a"), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, ""), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, nullptr), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(nullptr, "*DDP:a"), OVTRACE_E_INVALID_IDENT);

  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, "*DDP:a"), OVTRACE_S_OK);
  EXPECT_TRUE(isUnknown("*DDP:a"));
  // The pooled name was given up with the item.
  EXPECT_EQ(_FindHashedString("*DDP:a"), nullptr);
  EXPECT_STATUS(_im_UnregisterDDpTraceVariable(lib, "*DDP:a"), OVTRACE_E_NOT_FOUND);
  // Now free for another library.
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(other, "*DDP:a", IEC_TYPE_DINT, &v), OVTRACE_S_OK);
}

TEST_F(DynDpTest, UnloadDestroysTheLibrariesStillRegistered) {
  const int64_t before = controller_.heap().blocksInUse();
  const OvTraceDDpLibIdent lib = registerLib("Lib1");
  const int32_t v = 0;
  ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:a", IEC_TYPE_DINT, &v), OVTRACE_S_OK);
  ASSERT_STATUS(_im_RegisterDDpValueGetter(lib, "*DDP:b", IEC_TYPE_LREAL, &Getter), OVTRACE_S_OK);
  ovtrace::DynDpRegistryStaticDestroy();
  ovtrace::DynDpRegistryStaticConstruct();
  EXPECT_TRUE(isUnknown("*DDP:a"));
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:a", IEC_TYPE_DINT, &v), OVTRACE_E_INVALID_IDENT);
  for (const char* name : {"Lib1", "*DDP:a", "*DDP:b"}) EXPECT_EQ(_HashedStringRefCount(name), 0u) << name;
  // Only the three pooled texts remain; the pool keeps its entries until the module goes.
  EXPECT_EQ(controller_.heap().blocksInUse(), before + 3);
}

TEST_F(DynDpTest, AllocationFailureRegistersNothing) {
  const int32_t v = 0;
  sim::Heap& heap = controller_.heap();
  // Each run ends with a fresh module, so that the names are pooled afresh: the pool keeps what it
  // once held, and the allocations of the names are to fail as well.
  auto restart = [] {
    module_dtor(0);
    module_ctor(0);
  };
  // Every failure must leave the registry and the string pool as they were.
  OvTraceDDpLibIdent lib = nullptr;
  const test::FaultLoopResult library = test::FaultLoop(
      heap, nullptr,
      [&] {
        // The restart after the previous run made its ident stale, so each attempt begins with
        // null.
        lib = nullptr;
        return _im_RegisterDDpTraceLibrary(&lib, "Lib1");
      },
      [&](const test::FaultRun& run, int32_t status) {
        if (run.injected) {
          EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
          EXPECT_EQ(lib, nullptr);
          EXPECT_EQ(_FindHashedString("Lib1"), nullptr);
        } else {
          EXPECT_STATUS(status, OVTRACE_S_OK);
          OvTraceDDpLibIdent dup = nullptr;
          EXPECT_STATUS(_im_RegisterDDpTraceLibrary(&dup, "Lib1"), OVTRACE_E_CONFLICT);  // exactly one registered
        }
        restart();
      });
  EXPECT_GE(library.failingPoints, 2u);  // the record and its name at least
  EXPECT_STATUS(_im_RegisterDDpTraceLibrary(nullptr, "x"), OVTRACE_E_INVALID_ARGUMENT);

  // The item: everything fails while the switch is on.
  const OvTraceDDpLibIdent lib2 = registerLib("Lib2");
  // Switched on only after the library exists, so that the failure hits the item's registration,
  // and off again before the lookups and the restart.
  heap.failAll(true);
  EXPECT_STATUS(_im_RegisterDDpTraceVariable(lib2, "*DDP:fresh", IEC_TYPE_DINT, &v), OVTRACE_E_NO_MEMORY);
  heap.failAll(false);
  EXPECT_TRUE(isUnknown("*DDP:fresh"));
  EXPECT_EQ(_FindHashedString("*DDP:fresh"), nullptr);
  // Also removes "Lib2"; otherwise the preparation of the next loop would meet a conflict when it
  // registers that name.
  restart();

  // The library is registered in the preparation step, apart from the call under test. It has to
  // be done for each run because the restart invalidates the ident.
  const test::FaultLoopResult item = test::FaultLoop(
      heap, [&] { lib = registerLib("Lib2"); },
      [&] { return _im_RegisterDDpTraceVariable(lib, "*DDP:item", IEC_TYPE_DINT, &v); },
      [&](const test::FaultRun& run, int32_t status) {
        if (run.injected) {
          EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
          EXPECT_TRUE(isUnknown("*DDP:item"));
          EXPECT_EQ(_HashedStringRefCount("*DDP:item"), 0u);
        } else {
          EXPECT_STATUS(status, OVTRACE_S_OK);
          // Exactly one reference, the item's own; a higher count would keep the name held after
          // the item is unregistered.
          EXPECT_EQ(_HashedStringRefCount("*DDP:item"), 1u);
        }
        restart();
      });
  EXPECT_GE(item.failingPoints, 2u);  // the pooled name and the map node
}

}  // namespace
