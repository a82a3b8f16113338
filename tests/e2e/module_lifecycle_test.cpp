// The real module through the runtime's loader: loaded, started in phases, a function-block
// request from a PLC task, stopped and unloaded, twice in one process.
#include <gtest/gtest.h>

#include <cstring>

#include <exception>
#include <vector>

#include <ovtrace/OvTrace.h>

#include "sim/Controller.h"
#include "sim/Variables.h"
#include "support/StatusExpect.h"

namespace {

using CreateBlock = void (*)(struct OvTraceConfigCreate*);

// A null name counts the live tasks of all names. Ended tasks can still be in the list, so they
// are skipped.
int liveTasks(const sim::Controller& ctl, const char* name) {
  int n = 0;
  for (const auto& t : ctl.tasks())
    if (!t.ended && (name == nullptr || t.name == name)) ++n;
  return n;
}

TEST(ModuleLifecycle, LoadStartStopUnloadTwice) {
  sim::Controller ctl;
  const std::terminate_handler hostHandler = std::get_terminate();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const int64_t blocks = ctl.heap().blocksInUse();
    ASSERT_TRUE(ctl.load(OVTRACE_MODULE_PATH, {0})) << ctl.loadError();
    EXPECT_EQ(ctl.ctorResults(), std::vector<int32_t>{0});
    EXPECT_NE(std::get_terminate(), hostHandler) << "the module's handler while loaded";
    ctl.settle();
    EXPECT_EQ(liveTasks(ctl, "OvTraceSys1"), 0) << "phase 0 starts no processor";
    EXPECT_EQ(ctl.callCtor(1), 0);
    EXPECT_EQ(ctl.callCtor(1), 0);
    ctl.settle();
    EXPECT_EQ(liveTasks(ctl, "OvTraceSys1"), 1);
    EXPECT_NE(ctl.findSymbol("OvTraceSysInit"), nullptr);
    EXPECT_NE(ctl.findSymbol("module_dtor"), nullptr);

    // A create block in a PLC task: queued, run by the processor, reported in a later cycle.
    auto create = reinterpret_cast<CreateBlock>(ctl.moduleSymbol("OvTraceConfigCreate"));
    ASSERT_NE(create, nullptr);
    struct OvTraceConfigCreate block {};
    block.Execute = 1;
    std::vector<bool> busy;
    const uint32_t program = ctl.addProgram(1, [&] {
      create(&block);
      busy.push_back(block.Busy != 0);
    });
    ASSERT_TRUE(ctl.runUntil([&] { return block.Done != 0; }, 100000));
    EXPECT_TRUE(busy.front());
    EXPECT_STATUS(block.Status, OVTRACE_S_OK);
    EXPECT_NE(block.Ident, 0u);
    block.Execute = 0;
    ctl.runCycles(1, 2);
    EXPECT_EQ(block.Ident, 0u);
    EXPECT_EQ(block.Done, 0);
    ctl.removeProgram(program);

    EXPECT_EQ(ctl.unload(0), 0);
    ctl.settle();
    EXPECT_EQ(liveTasks(ctl, nullptr), 0);
    EXPECT_EQ(std::get_terminate(), hostHandler);
    EXPECT_EQ(ctl.heap().blocksInUse(), blocks) << "the module keeps nothing after unload";
    EXPECT_EQ(ctl.findSymbol("OvTraceSysInit"), nullptr);
  }
}

TEST(ModuleLifecycle, UnloadWithAConfigurationStillHeld) {
  sim::Controller ctl;
  const int64_t blocks = ctl.heap().blocksInUse();
  ASSERT_TRUE(ctl.load(OVTRACE_MODULE_PATH, {0, 1})) << ctl.loadError();
  auto create = reinterpret_cast<CreateBlock>(ctl.moduleSymbol("OvTraceConfigCreate"));
  ASSERT_NE(create, nullptr);
  struct OvTraceConfigCreate block {};
  block.Execute = 1;
  create(&block);  // not cyclic: done in this call
  EXPECT_EQ(block.Done, 1);
  EXPECT_NE(block.Ident, 0u);
  // A data point gives the configuration a provider, which unload deletes before it.
  *ctl.variables().declareAs<float>("Task1:speed", sim::Iec::REAL) = 1.0f;
  auto addPoint =
      reinterpret_cast<void (*)(struct OvTraceConfigAddDataPoint*)>(ctl.moduleSymbol("OvTraceConfigAddDataPoint"));
  ASSERT_NE(addPoint, nullptr);
  struct OvTraceConfigAddDataPoint point {};
  point.Ident = block.Ident;
  std::strcpy(point.DataPoint, "Task1:speed");
  point.Execute = 1;
  addPoint(&point);
  EXPECT_EQ(point.Done, 1);
  EXPECT_EQ(ctl.unload(0), 0);
  ctl.settle();
  EXPECT_EQ(ctl.heap().blocksInUse(), blocks);
}

}  // namespace
