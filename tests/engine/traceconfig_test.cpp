// The trace configuration: parameters, data-point names and their routing, the sample-block
// list, activation, and allocation failures.
#include "engine/TraceConfig.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sim/Controller.h>
#include <sim/Logbooks.h>

#include "drive/DrivoxTracer.h"
#include "engine/ConfigScope.h"
#include "engine/ITraceItem.h"
#include "engine/LocalTracer.h"
#include "engine/ProviderRegistry.h"
#include "engine/SampleBlock.h"
#include "engine/Trigger.h"
#include "module/ModuleEntry.h"
#include "platform/EventLog.h"

#include "support/FakeProvider.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

using test::Event;
using test::FakeConfig;
using test::FakeProvider;

constexpr float kNotSet = NAN;

// The cast lets the tables name keys by number, including ones such as 0 or 12 that setConfigParam
// must refuse.
OvTraceConfigParamEnum P(int key) { return static_cast<OvTraceConfigParamEnum>(key); }

class TraceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ctor(0);  // the module's static objects; phase 0 starts no processor
  }
  void TearDown() override {
    // The limit is set through a static function and so outlives the configuration a test used it
    // for. Putting it back to 0 keeps the short limit of one test out of the next.
    TraceConfig::SetApplyWaitLimitUsec(0);
    module_dtor(0);
  }

  // getConfigParam returns 0 for a parameter without a value and leaves its output alone, so the
  // result is turned into kNotSet here and a test can check both cases with one call.
  static float Param(const TraceConfig& c, int key) {
    float v = kNotSet;
    return c.getConfigParam(P(key), v) ? v : kNotSet;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so the simulated
  // controller is there for both module_ctor and module_dtor.
  sim::Controller controller_;
};

// A value or "not set", compared exactly.
void ExpectParam(float actual, float expected) {
  // An EXPECT_EQ of two NaNs would fail, so "not set" needs a check of its own.
  if (isnan(expected))
    EXPECT_TRUE(isnan(actual)) << actual;
  else
    EXPECT_EQ(actual, expected);
}

// One rule for every way of holding a configuration: only a live configuration is reached, and
// each hold gives back exactly what it took.
// One guard on an Ident: nothing for an Ident that names no live configuration; for a live one,
// what the guard takes while it lasts (references, sample readers), all given back at its end.
template <class Guard, class ReadsSamples>
void ExpectGuardReachesOnlyLiveConfigurations(TraceConfig* c, const std::vector<uint32_t>& refused, int references,
                                              ReadsSamples readsSamples) {
  for (uint32_t ident : refused) {
    Guard guard(ident);
    EXPECT_FALSE(guard) << std::hex << ident;
  }
  {
    Guard guard(c->ident());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard.get(), c);
    EXPECT_EQ(c->references(), references);
    const bool reads = readsSamples(guard);
    EXPECT_EQ(c->sampleReaderCount(), reads ? 1 : 0);
  }
  EXPECT_EQ(c->references(), 1);
  EXPECT_EQ(c->sampleReaderCount(), 0);
}

TEST_F(TraceConfigTest, ConfigGuardsReachOnlyLiveConfigurations) {
  TraceConfig* c = TraceConfig::CreateObject(nullptr);
  TraceConfig::IProvider* provider = nullptr;
  ASSERT_EQ(c->determineProvider(provider, "x"), 0);
  int local = 0;
  const std::vector<uint32_t> refused = {
      0, 4095, 0xFFFFF000u, 0xFFFFFFFFu, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local)), provider->ident()};
  {
    SCOPED_TRACE("lock");
    ExpectGuardReachesOnlyLiveConfigurations<ConfigLock>(c, refused, 1, [](ConfigLock&) { return false; });
  }
  {
    SCOPED_TRACE("reference");
    ExpectGuardReachesOnlyLiveConfigurations<ConfigRef>(c, refused, 2, [](ConfigRef& r) {
      EXPECT_TRUE(r.readSamples());
      return true;
    });
  }
  {
    SCOPED_TRACE("reader");
    ExpectGuardReachesOnlyLiveConfigurations<ConfigReader>(c, refused, 1, [](ConfigReader& r) {
      EXPECT_TRUE(r.readingSamples());
      return true;
    });
  }
  {
    ConfigRef scope(c->ident());
    EXPECT_EQ(scope.keep(), c);
  }
  EXPECT_EQ(c->references(), 2) << "kept";
  const uint32_t ident = c->ident();
  c->release();
  c->release();
  ConfigRef gone(ident);
  EXPECT_FALSE(gone);
}

TEST_F(TraceConfigTest, NewConfigurationHasTheDefaultParameters) {
  TraceConfig* c = TraceConfig::CreateObject(nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name(), "TraceConfig");
  EXPECT_EQ(c->state(), NOT_CONFIGURED);
  EXPECT_EQ(c->flags(), 0);
  ExpectParam(Param(*c, 1), 1.0f);
  ExpectParam(Param(*c, 10), 32.0f);
  // 7.0 is an arbitrary start value: if the call for an unset parameter wrote to its output, the
  // value would change.
  float untouched = 7.0f;
  EXPECT_EQ(c->getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, untouched), 0);
  EXPECT_EQ(untouched, 7.0f);
  EXPECT_EQ(TraceConfig::FromIdent(c->ident()), c);
  EXPECT_EQ(TraceConfig::FromIdent(4095), nullptr);
  EXPECT_EQ(c->release(), 0);
}

TEST_F(TraceConfigTest, ParameterValidation) {
  struct Row {
    std::vector<std::pair<int, float>> before;  // set first, each must succeed
    int key;
    float value;
    int32_t status;
    float stored;  // the parameter afterwards
  };
  const Row rows[] = {
      {{}, 1, 3.5f, OVTRACE_E_INVALID_ARGUMENT, 1.0f},
      {{}, 1, 8.0f, 0, 8.0f},
      {{}, 1, 9.0f, OVTRACE_E_INVALID_ARGUMENT, 1.0f},
      {{}, 1, 0.0f, OVTRACE_E_INVALID_ARGUMENT, 1.0f},
      {{}, 1, NAN, OVTRACE_E_INVALID_ARGUMENT, 1.0f},
      {{}, 10, 65536.0f, 0, 65536.0f},
      {{}, 10, 65537.0f, OVTRACE_E_INVALID_ARGUMENT, 32.0f},
      {{}, 10, 1.5f, OVTRACE_E_INVALID_ARGUMENT, 32.0f},
      {{}, 2, 0.0009f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 2, 0.001f, 0, 0.001f},
      {{}, 2, 1000000.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 2, 999999.0f, 0, 999999.0f},
      {{{3, -2.0f}}, 2, 1.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{{3, -2.0f}}, 2, 2.0f, 0, 2.0f},
      {{}, 3, -1000000.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 3, -999999.0f, 0, -999999.0f},
      {{}, 3, 1000000.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{{2, 1.0f}}, 3, -2.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{{2, 1.0f}}, 3, -1.0f, 0, -1.0f},
      {{{2, 1.0f}}, 3, 5.0f, 0, 5.0f},
      {{}, 5, 0.00004f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 5, -0.001f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 5, 0.0f, 0, 0.0f},
      {{}, 5, 0.00005f, 0, static_cast<float>(10.0 / 200000.0)},
      {{}, 5, 100000.0f, 0, 100000.0f},
      {{}, 5, 100001.0f, OVTRACE_E_INVALID_ARGUMENT, kNotSet},
      {{}, 11, 0.000123f, 0, static_cast<float>(25.0 / 200000.0)},
      {{}, 11, 0.0021f, 0, 0.0021f},
      {{}, 0, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
      {{}, 4, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
      {{}, 6, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
      {{}, 7, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
      {{}, 9, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
      {{}, 12, 1.0f, OVTRACE_E_NOT_AVAILABLE, kNotSet},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "key " << row.key << " value " << row.value);
    TraceConfig* c = TraceConfig::CreateObject("Params");
    ASSERT_NE(c, nullptr);
    for (const auto& [key, value] : row.before) ASSERT_EQ(c->setConfigParam(P(key), value), 0);
    EXPECT_STATUS(c->setConfigParam(P(row.key), row.value), row.status);
    ExpectParam(Param(*c, row.key), row.stored);
    c->release();
  }
}

TEST_F(TraceConfigTest, RecordTimingIsOneChange) {
  TraceConfig* c = TraceConfig::CreateObject("Timing");
  ASSERT_EQ(c->setRecordTiming(5.0f, -1.0f), 0);
  EXPECT_STATUS(c->setRecordTiming(1.0f, -2.0f), OVTRACE_E_INVALID_ARGUMENT);
  ExpectParam(Param(*c, 2), 5.0f);
  ExpectParam(Param(*c, 3), -1.0f);
  EXPECT_STATUS(c->setRecordTiming(3.0f, -2000000.0f), OVTRACE_E_INVALID_ARGUMENT);
  ExpectParam(Param(*c, 3), -1.0f);
  // The new offset is what the new total is checked against.
  EXPECT_EQ(c->setRecordTiming(3.0f, -2.0f), 0);
  ExpectParam(Param(*c, 2), 3.0f);
  ExpectParam(Param(*c, 3), -2.0f);
  c->release();
}

// PLC tasks set parameters while the background task reads them for an activation under the
// trace mutex: a change waits for the mutex instead of rebuilding the map under the reader.
TEST_F(TraceConfigTest, ParameterChangesWaitForTheTraceMutex) {
  TraceConfig* c = TraceConfig::CreateObject("Locked");
  using Change = std::function<int32_t()>;
  // Each entry takes a different path that changes the parameters: a single value, a refused pair
  // that has to be undone, and a full reset.
  const Change changes[] = {
      [c] { return c->setConfigParam(ovTRACE_PLC_SAMPLE_TIME, 0.001f); },
      [c] { return c->setRecordTiming(1.0f, 2000000.0f); },  // refused: restores a copy
      [c] { return c->resetParameterList(); },
  };
  for (const Change& change : changes) {
    // Two threads use this flag, so it has to be atomic.
    std::atomic<bool> done{false};
    EnterTraceMutex();
    std::thread plc([&] {
      change();
      done = true;
    });
    // The loop polls for up to about 50 ms and stops early if the change gets through. The passing
    // case therefore takes the full time, and the failing one shows quickly.
    for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done);
    // The mutex has to be left before the join, otherwise the two threads would wait for each
    // other for good.
    LeaveTraceMutex();
    plc.join();
    EXPECT_TRUE(done);
  }
  c->release();
}

// Two tasks route the first name of one configuration at the same time: both get the one
// provider that is kept, and the other one made meanwhile is given up.
TEST_F(TraceConfigTest, ConcurrentFirstUseKeepsOneProvider) {
  TraceConfig* c = TraceConfig::CreateObject("Race");
  // The count is taken after the configuration was created and includes it. One kept provider then
  // makes items + 1, and releasing the configuration with its provider makes items - 1.
  const unsigned items = ITraceItem::TrackedCount();
  TraceConfig::IProvider* theirs = nullptr;
  EnterTraceMutex();
  // It finds the slot empty and then waits for the mutex to enter its new provider.
  std::thread other([&] { c->determineProvider(theirs, "gVar"); });
  // The pause gives the other thread time to find the slot empty and reach the mutex, which this
  // thread holds. It makes that order likely but does not enforce it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TraceConfig::IProvider* mine = nullptr;
  // This thread already holds the mutex, so the call relies on an owner being able to enter it
  // again.
  EXPECT_EQ(c->determineProvider(mine, "gVar"), 0);
  LeaveTraceMutex();
  other.join();
  // theirs is written by the other thread and may only be read after the join.
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(ITraceItem::TrackedCount(), items + 1);
  c->release();
  EXPECT_EQ(ITraceItem::TrackedCount(), items - 1);
}

TEST_F(TraceConfigTest, NoParameterChangesOnceActivated) {
  std::vector<Event> events;
  auto* c = new FakeConfig;
  c->addProvider(LocalTracer::kSlot, events).set(READY_TO_APPLY);
  ASSERT_EQ(c->setRecordTiming(1.0f, 0.0f), 0);
  ASSERT_EQ(c->activateTrace(), 0);
  EXPECT_TRUE(c->isActivated());
  EXPECT_STATUS(c->setConfigParam(ovTRACE_PV_TASK_CLASS, 2.0f), OVTRACE_E_RECORDER_STATE);
  EXPECT_STATUS(c->setConfigParam(P(7), 1.0f), OVTRACE_E_RECORDER_STATE);
  EXPECT_STATUS(c->setRecordTiming(2.0f, 0.0f), OVTRACE_E_RECORDER_STATE);
  ExpectParam(Param(*c, 1), 1.0f);
  ExpectParam(Param(*c, 2), 1.0f);
  c->release();
}

TEST_F(TraceConfigTest, DataPointNameSyntax) {
  const char* accepted[] = {"Task1:var", "::Task1:var.member[3]", "gVar", ".x", "*TRK:abc", "a::b", "_[0]"};
  const char* malformed[] = {"a..b", "a.", "a b", "a[-1]", "", "*", "a:::b", ":::a", "a+b", "a,b", "*DVX:", "**x"};
  for (const char* name : accepted) EXPECT_EQ(TraceConfig::CheckDataPointSyntax(name), 0) << name;
  for (const char* name : malformed)
    EXPECT_STATUS(TraceConfig::CheckDataPointSyntax(name), OVTRACE_E_UNKNOWN_DATAPOINT) << name;
  EXPECT_STATUS(TraceConfig::CheckDataPointSyntax(nullptr), OVTRACE_E_INVALID_ARGUMENT);

  struct Prefix {
    const char* name;
    bool drive, dynDp;
  };
  const Prefix prefixes[] = {{"*DVX:a", true, false}, {"*Dvx:a", true, false}, {"*dvx:a", false, false},
                             {"*DdP:a", false, true}, {"*TRK:a", false, true}, {"*tRK:a", false, false},
                             {"DVX:a", false, false}, {"*DV", false, false},   {nullptr, false, false}};
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.name ? p.name : "(null)");
    EXPECT_EQ(TraceConfig::HasDrivoxPrefix(p.name), p.drive);
    EXPECT_EQ(TraceConfig::HasDynDpPrefix(p.name), p.dynDp);
  }
}

// Every provider that registers itself has a slot of its own, so no two can take one name's
// place in a configuration.
TEST(ProviderRegistry, EachRegisteredProviderHasItsOwnSlot) {
  std::vector<std::string> names;
  bool slots[TraceConfig::kSlotCount] = {};
  for (const Trace::ProviderKind* k = Trace::ProvidersBegin(); k != Trace::ProvidersEnd(); ++k) {
    names.push_back(k->name);
    ASSERT_LT(k->slot, TraceConfig::kSlotCount) << k->name;
    EXPECT_FALSE(slots[k->slot]) << k->name;
    slots[k->slot] = true;
    // Rows hold 8-byte fields: aligned to a power of 2 of at least 8.
    EXPECT_GE(k->blocks.rowAlignment, 8u) << k->name;
    EXPECT_EQ(k->blocks.rowAlignment & (k->blocks.rowAlignment - 1), 0u) << k->name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DrivoxTracer", "LocalTracer"}));
  // The drive tracer in the first slot, so that it is applied and signalled first; the
  // variable tracer in the second.
  const Trace::ProviderKind* drive = Trace::ProviderFor("*DVX:Drive1:1");
  const Trace::ProviderKind* variables = Trace::ProviderFor("Task:x");
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(variables, nullptr);
  EXPECT_EQ(drive->slot, 0u);
  EXPECT_EQ(variables->slot, 1u);
  EXPECT_EQ(drive->blocks.rowAlignment, 16u);
  EXPECT_EQ(drive->blocks.reserve, 142u);
  EXPECT_EQ(drive->blocks.bytesPerEntry, 0u);
  EXPECT_EQ(variables->blocks.rowAlignment, 8u);
  EXPECT_EQ(variables->blocks.reserve, 63u);
  EXPECT_EQ(variables->blocks.bytesPerEntry, 8u);
  EXPECT_STREQ(Trace::ProviderFor("*DVX:Drive1:1")->name, "DrivoxTracer");
  EXPECT_STREQ(Trace::ProviderFor("*DDP:x")->name, "LocalTracer");
  EXPECT_STREQ(Trace::ProviderFor("Task:x")->name, "LocalTracer");
  EXPECT_EQ(Trace::ProviderFor("*XYZ:x"), nullptr);
}

TEST_F(TraceConfigTest, NamesAreRoutedToTheirProvider) {
  TraceConfig* c = TraceConfig::CreateObject("Routing");
  TraceConfig::IProvider* p = reinterpret_cast<TraceConfig::IProvider*>(1);
  EXPECT_STATUS(c->determineProvider(p, nullptr), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_EQ(p, nullptr);
  EXPECT_STATUS(c->determineProvider(p, "a b"), OVTRACE_E_UNKNOWN_DATAPOINT);
  EXPECT_STATUS(c->determineProvider(p, "*XYZ:abc"), OVTRACE_E_UNKNOWN_PREFIX);
  EXPECT_STATUS(c->determineProvider(p, "*dvx:abc"), OVTRACE_E_UNKNOWN_PREFIX);
  EXPECT_EQ(c->provider(DrivoxTracer::kSlot), nullptr);
  EXPECT_EQ(c->provider(LocalTracer::kSlot), nullptr);

  ASSERT_EQ(c->determineProvider(p, "*TRK:abc"), 0);
  EXPECT_EQ(p, c->provider(LocalTracer::kSlot));
  TraceConfig::IProvider* variable = p;
  ASSERT_EQ(c->determineProvider(p, "::Task1:var"), 0);
  EXPECT_EQ(p, variable);

  TraceConfig::IProvider* drive = nullptr;
  ASSERT_EQ(c->determineProvider(drive, "*DVX:Drive1:1234"), 0);
  EXPECT_EQ(drive, c->provider(DrivoxTracer::kSlot));
  ASSERT_EQ(c->determineProvider(p, "*Dvx:Drive2_Axis2:5"), 0);
  EXPECT_EQ(p, drive);
  EXPECT_NE(drive, variable);
  EXPECT_TRUE(drive->isClassOrDerived(TraceConfig::IProvider::kClassId));
  EXPECT_FALSE(drive->isClassOrDerived(TraceConfig::kClassId));
  EXPECT_EQ(TraceConfig::FromIdent(drive->ident()), nullptr);

  // No drive driver on this controller.
  EXPECT_STATUS(drive->addDataPoint("*DVX:Drive1:1234"), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_STATUS(drive->addStartTrigger("*DVX:Drive1:1234", Trace::Trigger()), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_STATUS(drive->removeDataPoint("*DVX:Drive1:1234"), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_STATUS(drive->addDataPoint(""), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(drive->applyConfig(), OVTRACE_E_CONFLICT);
  EXPECT_EQ(drive->state(), NOT_CONFIGURED);
  c->release();
}

// The test only compares the address of this function and does not call it.
int32_t FakeDriverAction(uint32_t, void*, uint32_t) { return 0; }

TEST_F(TraceConfigTest, DriveDriverIsLookedUpByName) {
  EXPECT_STATUS(InitDvxDrvWrapper(), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_EQ(DvxDrvActionEntry(), nullptr);
  controller_.addSymbol("qvtDvxDrv_action", reinterpret_cast<void*>(&FakeDriverAction));
  EXPECT_EQ(InitDvxDrvWrapper(), 0);
  EXPECT_EQ(DvxDrvActionEntry(), &FakeDriverAction);
  controller_.removeSymbol("qvtDvxDrv_action");
  EXPECT_STATUS(InitDvxDrvWrapper(), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_EQ(DvxDrvActionEntry(), nullptr);
}

TEST_F(TraceConfigTest, SampleBlocksKeepArrivalOrderAndTheEarliestTrigger) {
  struct Row {
    std::vector<int64_t> triggers;
    int64_t expected;
  };
  const Row rows[] = {{{0, 500, 300}, 300}, {{500, 0}, 500}, {{0, 0}, 0}, {{-5, 7}, -5}, {{700, 800}, 700}};
  TraceConfig::CreateObject("Samples")->release();  // pools the name, which stays
  const int64_t blocksBefore = sim::heap().blocksInUse();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.triggers.size());
    TraceConfig* c = TraceConfig::CreateObject("Samples");
    std::vector<Trace::SampleBlock*> blocks;
    for (int64_t t : row.triggers) {
      Trace::SampleBlock* b = Trace::SampleBlock::Allocate(LocalTracer::kBlockPlacement, 1, 24, 1, nullptr);
      ASSERT_NE(b, nullptr);
      b->triggerTime = t;
      b->next = reinterpret_cast<Trace::SampleBlock*>(8);  // overwritten on append
      c->addSampleBlock(b);
      blocks.push_back(b);
    }
    c->addSampleBlock(nullptr);
    EXPECT_EQ(c->triggerTime(), row.expected);
    const Trace::SampleBlock* b = c->samples();
    for (Trace::SampleBlock* expected : blocks) {
      ASSERT_EQ(b, expected);
      b = b->next;
    }
    EXPECT_EQ(b, nullptr);
    c->release();  // frees the blocks
  }
  EXPECT_EQ(sim::heap().blocksInUse(), blocksBefore);
}

// activateTrace with two fake providers.
class ActivationTest : public TraceConfigTest {
 protected:
  void SetUp() override {
    TraceConfigTest::SetUp();
    config_ = new FakeConfig;
    drive_ = &config_->addProvider(DrivoxTracer::kSlot, events_);
    variable_ = &config_->addProvider(LocalTracer::kSlot, events_);
  }
  void TearDown() override {
    config_->release();
    TraceConfigTest::TearDown();
  }

  std::vector<Event> eventsOf(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  void addBlock() {
    config_->addSampleBlock(Trace::SampleBlock::Allocate(LocalTracer::kBlockPlacement, 1, 24, 1, nullptr));
  }

  std::vector<Event> events_;
  // The fixture owns the reference from creation. The two provider pointers below are only
  // borrowed and end with the configuration.
  FakeConfig* config_ = nullptr;
  FakeProvider* drive_ = nullptr;
  FakeProvider* variable_ = nullptr;
};

TEST_F(ActivationTest, Outcomes) {
  struct Row {
    const char* what;
    OvTraceRecorderStateEnum drive, variable;
    int32_t driveApply, variableApply;
    int variableChecksBusy;
    int32_t variableCheck;
    int32_t result;
    bool activated;
    bool blocksDropped;
    int applies;  // applyConfig calls
  };
  const Row rows[] = {
      {"provider recording", WAIT_STOP_EVENT, READY_TO_APPLY, 0, 0, 0, 0, OVTRACE_E_RECORDER_STATE, false, false, 0},
      {"provider processing", READY_TO_APPLY, CONFIG_PROCESSING, 0, 0, 0, 0, OVTRACE_E_RECORDER_STATE, false, false, 0},
      {"provider failed", RECORD_FAILURE, READY_TO_APPLY, 0, 0, 0, 0, OVTRACE_E_RECORDER_STATE, false, false, 0},
      {"nothing ready", NOT_CONFIGURED, NOT_CONFIGURED, 0, 0, 0, 0, OVTRACE_E_NOTHING_TO_RECORD, false, true, 0},
      {"applied at once", NOT_CONFIGURED, READY_TO_APPLY, 0, 0, 0, 0, 0, true, true, 1},
      {"again after delivery and abort", DATA_AVAILABLE, RECORD_ABORTED, 0, 0, 0, 0, 0, true, true, 2},
      {"first apply fails, the rest is not applied", READY_TO_APPLY, READY_TO_APPLY, OVTRACE_E_INTERNAL, 0, 0, 0,
       OVTRACE_E_INTERNAL, false, true, 1},
      {"applied asynchronously", READY_TO_APPLY, READY_TO_APPLY, 0, OVTRACE_E_BUSY, 3, 0, 0, true, true, 2},
      {"asynchronous apply fails", READY_TO_APPLY, READY_TO_APPLY, 0, OVTRACE_E_BUSY, 2, OVTRACE_E_NO_MEMORY,
       OVTRACE_E_NO_MEMORY, false, true, 2},
      {"a failure is kept while the other finishes", READY_TO_APPLY, READY_TO_APPLY, OVTRACE_E_BUSY, OVTRACE_E_CONFLICT,
       0, 0, OVTRACE_E_CONFLICT, false, true, 2},
      {"information passes", NOT_CONFIGURED, READY_TO_APPLY, 0, OVTRACE_I_ALREADY_DONE, 0, 0, OVTRACE_I_ALREADY_DONE,
       true, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    config_->force(NOT_CONFIGURED, 0);
    drive_->set(row.drive);
    variable_->set(row.variable);
    drive_->applyResult = row.driveApply;
    drive_->checksBusy = 1;
    drive_->checkResult = 0;
    variable_->applyResult = row.variableApply;
    variable_->checksBusy = row.variableChecksBusy;
    variable_->checkResult = row.variableCheck;
    addBlock();
    events_.clear();

    EXPECT_STATUS(config_->activateTrace(), row.result);
    EXPECT_EQ(config_->isActivated(), row.activated);
    EXPECT_EQ(config_->samples() == nullptr, row.blocksDropped);
    EXPECT_EQ(static_cast<int>(eventsOf(Event::Apply).size()), row.applies);
    if (row.result == OVTRACE_E_RECORDER_STATE) {
      EXPECT_TRUE(events_.empty());
    } else {
      // Every provider leaves queueing, also those that were not applied.
      EXPECT_EQ(eventsOf(Event::Leave).size(), 2u);
    }
    EXPECT_FALSE(drive_->isStateQueueing());
    EXPECT_FALSE(variable_->isStateQueueing());
  }
}

TEST_F(ActivationTest, SignalsDuringApplyingAreActedOnAfterwards) {
  drive_->set(READY_TO_APPLY);
  variable_->set(READY_TO_APPLY);
  // The drive is triggered while the variable tracer is still applying.
  drive_->reportOnApply = WAIT_STOP_EVENT;
  variable_->applyResult = OVTRACE_E_BUSY;
  variable_->checksBusy = 2;
  ASSERT_EQ(config_->activateTrace(), 0);
  EXPECT_EQ(config_->state(), WAIT_STOP_EVENT);

  const std::vector<Event> expected = {
      {Event::Enter, drive_, nullptr, 0},
      {Event::Enter, variable_, nullptr, 0},
      {Event::Apply, drive_, nullptr, 0},
      {Event::Signal, variable_, drive_, WAIT_STOP_EVENT},
      {Event::Apply, variable_, nullptr, 0},
      {Event::Check, variable_, nullptr, 0},
      {Event::Check, variable_, nullptr, 0},
      {Event::Check, variable_, nullptr, 0},
      {Event::Leave, drive_, nullptr, 0},
      {Event::Leave, variable_, nullptr, 0},
      {Event::Acted, variable_, drive_, WAIT_STOP_EVENT},
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(ActivationTest, ProviderThatNeverFinishesEndsTheActivation) {
  TraceConfig::SetApplyWaitLimitUsec(2000);
  drive_->set(READY_TO_APPLY);
  variable_->set(READY_TO_APPLY);
  variable_->applyResult = OVTRACE_E_BUSY;
  variable_->checksBusy = -1;

  EXPECT_STATUS(config_->activateTrace(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(eventsOf(Event::Check).size(), 2000u / TraceConfig::kApplyPollUsec);
  EXPECT_FALSE(config_->isActivated());
  EXPECT_EQ(config_->state(), CONFIGURE_FAILED);
  EXPECT_TRUE(config_->isEnded());
  // The stuck provider is told to abort once queueing ends.
  const std::vector<Event> acted = eventsOf(Event::Acted);
  ASSERT_FALSE(acted.empty());
  EXPECT_EQ(acted.front(), (Event{Event::Acted, variable_, nullptr, RECORD_ABORTED}));

  bool logged = false;
  for (const sim::LogEntry& e : controller_.logbooks().entries("$diag"))
    logged |= e.eventId == OVTRACE_E_INTERNAL && e.text().find("timed out") != std::string::npos;
  EXPECT_TRUE(logged);

  // A failed configuration is not activated again.
  variable_->set(RECORD_ABORTED);
  EXPECT_STATUS(config_->activateTrace(), OVTRACE_E_RECORDER_STATE);
}

TEST_F(TraceConfigTest, AllocationFailuresLeaveNothingBehind) {
  sim::Heap& heap = sim::heap();
  const unsigned items = ITraceItem::TrackedCount();

  {
    SCOPED_TRACE("creation");
    test::FaultLoop(
        heap, nullptr, [] { return TraceConfig::CreateObject("Heap"); },
        [&](const test::FaultRun& run, TraceConfig* c) {
          if (!run.injected) {
            EXPECT_NE(c, nullptr);
          }
          if (c != nullptr) c->release();
          EXPECT_EQ(ITraceItem::TrackedCount(), items);
        });
  }

  TraceConfig* c = nullptr;
  {
    SCOPED_TRACE("timing");
    test::FaultLoop(
        heap,
        [&] {
          c = TraceConfig::CreateObject("Heap");
          ASSERT_EQ(c->setRecordTiming(5.0f, -1.0f), 0);
        },
        [&] { return c->setRecordTiming(2.0f, 0.5f); },
        [&](const test::FaultRun& run, int32_t r) {
          if (!run.injected) {
            EXPECT_STATUS(r, OVTRACE_S_OK);
          } else {
            EXPECT_STATUS(r, OVTRACE_E_NO_MEMORY);
            ExpectParam(Param(*c, 2), 5.0f);
            ExpectParam(Param(*c, 3), -1.0f);
          }
          c->release();
        });
  }

  const int64_t blocks = heap.blocksInUse();
  c = TraceConfig::CreateObject("Heap");
  ASSERT_EQ(c->setRecordTiming(2.0f, 0.5f), 0);
  heap.failAll(true);
  TraceConfig::IProvider* p = nullptr;
  EXPECT_STATUS(c->determineProvider(p, "*DVX:Drive1:1"), OVTRACE_E_NO_MEMORY);
  EXPECT_STATUS(c->setConfigParam(ovTRACE_PLC_SAMPLE_TIME, 0.001f), OVTRACE_E_NO_MEMORY);
  heap.failAll(false);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(c->provider(DrivoxTracer::kSlot), nullptr);
  ExpectParam(Param(*c, 5), kNotSet);
  c->release();
  EXPECT_EQ(heap.blocksInUse(), blocks);
  EXPECT_EQ(ITraceItem::TrackedCount(), items);
}

}  // namespace
