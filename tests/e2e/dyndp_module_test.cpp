// The registry's exported functions and the time base as another library on the controller sees
// them: found by symbol name in the loaded module; unloading destroys what is still registered
// and a reload starts empty.
#include <gtest/gtest.h>

#include <ovtrace/OvTrace.h>
#include <ovtrace/OvTraceDynDpApi.h>

#include "sim/Controller.h"
#include "sim/Logbooks.h"
#include "support/StatusExpect.h"

namespace {

template <class F>
F Symbol(const sim::Controller& ctl, const char* name) {
  return reinterpret_cast<F>(ctl.findSymbol(name));
}

TEST(DynDpModule, ExportedRegistryAcrossReload) {
  sim::Options options;
  options.calendarStartUs = 1735603200000000;  // 2024-12-31 00:00:00
  sim::Controller ctl(options);
  const int64_t blocks = ctl.heap().blocksInUse();
  const float speed = 1.5f;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_TRUE(ctl.load(OVTRACE_MODULE_PATH, {0})) << ctl.loadError();
    auto registerLib = Symbol<decltype(&_im_RegisterDDpTraceLibrary)>(ctl, "_im_RegisterDDpTraceLibrary");
    auto registerVar = Symbol<decltype(&_im_RegisterDDpTraceVariable)>(ctl, "_im_RegisterDDpTraceVariable");
    auto epochTicks = Symbol<int64_t (*)(unsigned long*)>(ctl, "GetCurrentEpochTicks");
    ASSERT_NE(registerLib, nullptr);
    ASSERT_NE(registerVar, nullptr);
    ASSERT_NE(Symbol<void*>(ctl, "_im_UnregisterDDpTraceLibrary"), nullptr);
    ASSERT_NE(Symbol<void*>(ctl, "_im_RegisterDDpValueGetter"), nullptr);
    ASSERT_NE(Symbol<void*>(ctl, "_im_UnregisterDDpTraceVariable"), nullptr);
    ASSERT_NE(epochTicks, nullptr);

    // A fresh module: the name is free although the last round left it registered.
    OvTraceDDpLibIdent lib = nullptr;
    EXPECT_STATUS(registerLib(&lib, "Lib1"), OVTRACE_S_OK);
    EXPECT_STATUS(registerVar(lib, "*DDP:speed", IEC_TYPE_REAL, &speed), OVTRACE_S_OK);
    // Phase 0 enabled the logbook: the refusal is logged into a newly created "$diag".
    EXPECT_STATUS(registerVar(lib, "*DDP:text", IEC_TYPE_STRING, &speed), OVTRACE_E_TYPE_NOT_SUPPORTED);
    const auto texts = ctl.logbooks().texts("$diag");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "IEC-type #9 isn't supported");

    unsigned long usec = 1;
    EXPECT_EQ(epochTicks(&usec), 1735603200000000 + static_cast<int64_t>(ctl.now()));
    EXPECT_EQ(usec, 0u + static_cast<uint32_t>(ctl.now()));

    EXPECT_EQ(ctl.unload(0), 0);
    ctl.advance(1000);
  }
  EXPECT_EQ(ctl.heap().blocksInUse(), blocks) << "the registry keeps nothing after unload";
}

}  // namespace
