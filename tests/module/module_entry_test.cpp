// The module glue: glue states, exit handlers between the stop and the destruction of the static
// objects, and a clean start after an unload.
#include <optional>
#include <vector>

#include "engine/ITraceItem.h"
#include "module/FrameFixture.h"
#include "objects/Interface.h"
#include "support/FaultLoop.h"

namespace frame_test {
namespace {

struct ExitRecord {
  char which;
  uint8_t glueState;
  uint32_t processorTask;
  unsigned trackedItems;
};
std::vector<ExitRecord> g_exits;

void RecordExit(char which) {
  g_exits.push_back({which, ovtrace::GetGlueState(), GetTraceProcessor().task, ITraceItem::TrackedCount()});
}
void ExitA() { RecordExit('A'); }
void ExitB() { RecordExit('B'); }
void ExitSpare() {}

class Item : public ITraceItem {
 public:
  Item() : ITraceItem("exit") {}
  bool isClassOrDerived(unsigned int id) const override { return id == 0; }
};

class ModuleEntryTest : public FrameTest {
 protected:
  std::vector<uint32_t> phases() const override { return {0, 1}; }
};

TEST_F(ModuleEntryTest, ExitHandlersRunAfterTheStopAndBeforeTheStaticObjectsGo) {
  g_exits.clear();
  EXPECT_EQ(ovtrace::GetGlueState(), ovtrace::kGlueConstructed);
  ctl().settle();
  const unsigned published = ITraceItem::TrackedCount();  // the trace object's configuration
  new Item;
  EXPECT_EQ(ovtrace::RegisterExitHandler(&ExitA), 0);
  EXPECT_EQ(ovtrace::RegisterExitHandler(&ExitB), 0);
  EXPECT_EQ(ovtrace::RegisterExitHandler(&ExitA), 0) << "registered once";
  EXPECT_EQ(ovtrace::RegisterExitHandler(nullptr), -1);
  ctl().settle();
  ASSERT_NE(GetTraceProcessor().task, 0u);
  EXPECT_EQ(module_dtor(0), 0);
  ASSERT_EQ(g_exits.size(), 2u);
  EXPECT_EQ(g_exits[0].which, 'B') << "the last registered first";
  EXPECT_EQ(g_exits[1].which, 'A');
  for (const ExitRecord& r : g_exits) {
    EXPECT_EQ(r.glueState, ovtrace::kGlueDestructing);
    EXPECT_EQ(r.processorTask, 0u);
    EXPECT_EQ(r.trackedItems, published + 1);
  }
  EXPECT_EQ(ovtrace::GetGlueState(), ovtrace::kGlueUnloaded);
  EXPECT_EQ(module_dtor(0), 0) << "nothing to do when not constructed";

  // A new load has no handlers of the old one and starts its processor again.
  g_exits.clear();
  ASSERT_EQ(module_ctor(0), 0);
  ASSERT_EQ(module_ctor(1), 0);
  ctl().settle();
  EXPECT_EQ(liveTasks("OvTraceSys1"), 1);
  module_dtor(0);
  EXPECT_TRUE(g_exits.empty());
  ASSERT_EQ(module_ctor(0), 0);
}

TEST_F(ModuleEntryTest, ExitHandlerTableIsBounded) {
  // The processor's set-up, in its own task, registers the withdrawal of the published objects:
  // once it has run that entry is in the table, and registering it again adds nothing. So the
  // table holds one entry whichever task came first.
  ctl().settle();
  ASSERT_EQ(ovtrace::RegisterExitHandler(&_RemoveOvixInstance), 0);
  // Fifteen distinct handlers more fill the table.
  static void (*const handlers[])() = {
      [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {},
  };
  static_assert(sizeof handlers / sizeof handlers[0] + 1 == ovtrace::kMaxExitHandlers);
  for (auto* h : handlers) EXPECT_EQ(ovtrace::RegisterExitHandler(h), 0);
  EXPECT_EQ(ovtrace::RegisterExitHandler(&ExitSpare), -1);
}

}  // namespace
}  // namespace frame_test

namespace {

// The module started with its n-th allocation failing (once, or from then on), for every n its
// start makes, and unloaded again: whatever the start could not build, the unload leaves no module memory behind.
TEST(ModuleStart, StartShortOfHeapLeavesNothingAfterUnload) {
  std::optional<sim::Controller> ctl;
  test::FreshFaultLoop(
      [&]() -> sim::Controller& {
        ctl.reset();
        return ctl.emplace();
      },
      [&] {
        module_ctor(0);
        module_ctor(1);
        ctl->settle();
      },
      [&](const test::FaultRun&) { module_dtor(0); });
}

}  // namespace
