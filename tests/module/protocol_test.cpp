// The execution protocol as every function-block type shows it: what a rising Execute starts, the
// order of Busy, Done, Error and Status, Execute falling while a request is pending, the call
// with Execute low that a new request needs, and the caller that is no cyclic task. One traits
// struct per block says how to give it valid and failing inputs and whether it runs within the
// call.
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <sim/Config.h>
#include <sim/FileSystem.h>

#include "engine/SampleBlock.h"
#include "module/FbFixture.h"
#include "module/FubExecute.h"
#include "support/BlockBuilder.h"
#include "support/FakeProvider.h"

namespace fb_test {
namespace {

namespace fs = std::filesystem;

// An Ident that names no configuration.
constexpr uint32_t kNoConfiguration = 4095;

// Configurations for the requests and a file device. Each request gets a configuration of its
// own, so that a second request of a block finds the same conditions as the first.
class ProtocolFixture : public FbTest {
 public:
  uint32_t freshConfig() { return keep(TraceConfig::CreateObject(nullptr)); }
  // A configuration whose variable-slot provider acts as a recorder, ready to be activated.
  uint32_t configToActivate() { return keep(test::FakeConfig::ReadyToRecord()); }
  // A configuration with a recording of one sample of one DINT.
  uint32_t configWithSamples() {
    TraceConfig* c = TraceConfig::CreateObject(nullptr);
    test::BlockBuilder block(test::VariableBlocks(), {{"gVal", IEC_TYPE_DINT, 4}}, 1, 1718000000000000);
    block.row(0, 1000, 1718000000000000).value(0, int32_t{7});
    Trace::SampleBlock* made = block.release();
    EXPECT_NE(made, nullptr);
    if (made != nullptr) c->addSampleBlock(made);
    return keep(c);
  }
  // The name of a stored configuration with one data point, for the configuration-load block.
  const char* storedConfig() {
    static constexpr const char* kName = "Protocol";
    if (!stored_) {
      const bool ok = ctl().config().putElementText(
          "<?xml version=\"1.0\"?>\n<element name=\"pavoOrvane/TraceCfg\" instance=\"Protocol\" type=\"tracecfg\" "
          "owner=\"pavoOrvane\" version=\"5.5.0\">\n"
          "  <property path=\"TrcDataPointList/TrcDataPoint[1]\" type=\"STRING\">gVal</property>\n</element>\n");
      EXPECT_TRUE(ok) << ctl().config().lastError();
      stored_ = ok;
    }
    return kName;
  }
  void exhaustMemory() { ctl().heap().failAll(true); }
  void restoreMemory() { ctl().heap().failAll(false); }

 protected:
  // A writer task of a cyclic save finishes within the settle that follows its cycle.
  sim::Options options() const override {
    sim::Options o;
    o.settleSliceUs = 1000000;
    return o;
  }
  void SetUp() override {
    FbTest::SetUp();
    ctl().variables().declare("gVal", sim::Iec::DINT);
    device_ = fs::temp_directory_path() / ("ovtrace_protocol_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(device_);
    fs::create_directories(device_);
    ctl().files().addDevice("USER", device_);
  }
  void TearDown() override {
    restoreMemory();
    ctl().settle();
    for (TraceConfig* c : configs_) c->release();
    configs_.clear();
    FbTest::TearDown();
    fs::remove_all(device_);
  }

 private:
  uint32_t keep(TraceConfig* c) {
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return 0;
    configs_.push_back(c);
    return c->ident();
  }

  std::vector<TraceConfig*> configs_;
  fs::path device_;
  bool stored_ = false;
};

// Traits of a block type:
//   Fb           the block driver (FbFixture.h)
//   kImmediate   its worker runs within the call, also from a cyclic task
//   kHolds       it holds a configuration while Execute stays TRUE: Done shows with Busy, and the
//                call in which Execute falls shows Busy once more while it lets go
//   Valid(t, b)  inputs of a request that succeeds with status 0
//   Failing(t, b) inputs (or conditions) of a request that fails; returns its status

struct CreateBlock {
  using Fb = CreateFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = true;
  static void Valid(ProtocolFixture&, struct OvTraceConfigCreate&) {}
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigCreate&) {
    t.exhaustMemory();
    return OVTRACE_E_NO_MEMORY;
  }
};

struct TimingBlock {
  using Fb = TimingFb;
  static constexpr bool kImmediate = true;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigSetTiming& b) {
    b.Ident = t.freshConfig();
    b.TotalRecordingTime = 1.0f;
    b.TriggerOffsetTime = -0.5f;
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigSetTiming& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct ParameterBlock {
  using Fb = ParameterFb;
  static constexpr bool kImmediate = true;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigOptionalParameter& b) {
    b.Ident = t.freshConfig();
    b.Parameter = ovTRACE_PV_TASK_CLASS;
    b.Value = 2.0f;
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigOptionalParameter& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct DataPointBlock {
  using Fb = DataPointFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigAddDataPoint& b) {
    b.Ident = t.freshConfig();
    SetName(b, "gVal");
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigAddDataPoint& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct TriggerBlock {
  using Fb = TriggerFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigAddStartTrigger& b) {
    b.Ident = t.freshConfig();
    SetName(b, "gVal");
    b.Condition = ABOVE_THRESHOLD;
    b.Threshold = 5.0f;
    b.Window = 0.0f;
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigAddStartTrigger& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct RecorderBlock {
  using Fb = RecorderFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = true;
  static void Valid(ProtocolFixture& t, struct OvTraceRecorder& b) { b.Ident = t.configToActivate(); }
  static int32_t Failing(ProtocolFixture&, struct OvTraceRecorder& b) {
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct ReadRecordsBlock {
  using Fb = ReadRecordsFb;
  static constexpr bool kImmediate = true;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceDataReadRecords& b) {
    b.Ident = t.configWithSamples();
    b.Position = 0;  // the request before has moved past the one sample
    b.EndOfData = 0;
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceDataReadRecords& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct LoadBlock {
  using Fb = LoadFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = true;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigLoad& b) {
    snprintf(b.Name, sizeof b.Name, "%s", t.storedConfig());
  }
  static int32_t Failing(ProtocolFixture&, struct OvTraceConfigLoad& b) {
    b.Name[0] = '\0';
    return OVTRACE_E_INVALID_ARGUMENT;
  }
};

struct SaveCsvBlock {
  using Fb = SaveCsvFb;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceDataSaveCsv& b) {
    b.Ident = t.configWithSamples();
    snprintf(b.FileDevice, sizeof b.FileDevice, "USER");
    snprintf(b.FileName, sizeof b.FileName, "protocol");
    snprintf(b.ColumnSeparator, sizeof b.ColumnSeparator, ";");
    snprintf(b.DecimalMark, sizeof b.DecimalMark, ",");
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceDataSaveCsv& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct LiveReadBlock {
  using Fb = fb_test::Fb<struct OvTraceLiveRead, &OvTraceLiveRead>;
  static constexpr bool kImmediate = false;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceLiveRead& b) {
    static double values[4];
    static uint64_t times[4];
    b.Ident = t.configWithSamples();
    snprintf(b.DataPoint, sizeof b.DataPoint, "gVal");
    b.Values = static_cast<UDINT>(reinterpret_cast<uintptr_t>(values));
    b.Times = static_cast<UDINT>(reinterpret_cast<uintptr_t>(times));
    b.MaxCount = 4;
    b.AboveTime = 0;
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceLiveRead& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

struct ContinuousFilesBlock {
  using Fb = fb_test::Fb<struct OvTraceConfigContinuousFiles, &OvTraceConfigContinuousFiles>;
  static constexpr bool kImmediate = true;
  static constexpr bool kHolds = false;
  static void Valid(ProtocolFixture& t, struct OvTraceConfigContinuousFiles& b) {
    b.Ident = t.freshConfig();
    snprintf(b.FileDevice, sizeof b.FileDevice, "USER");
    snprintf(b.FileName, sizeof b.FileName, "protocol");
  }
  static int32_t Failing(ProtocolFixture& t, struct OvTraceConfigContinuousFiles& b) {
    Valid(t, b);
    b.Ident = kNoConfiguration;
    return OVTRACE_E_INVALID_IDENT;
  }
};

template <class T>
class BlockProtocol : public ProtocolFixture {
 protected:
  using Fb = typename T::Fb;

  // The request waits for the background processor.
  static bool Queued(Caller caller) { return !T::kImmediate && caller == Caller::Cyclic; }
  static const char* DoneFlags() { return T::kHolds ? "BD" : "D"; }
  // From Execute falling after a finished request to the block at rest.
  static std::vector<Cycle> Falling() {
    if (T::kHolds) return {{false, "B", 0}, {false, "-", 0}};
    return {{false, "-", 0}};
  }
  // A request that succeeds, up to the first call that shows Done.
  static std::vector<Cycle> UntilDone(Caller caller) {
    if (Queued(caller)) return {{true, "B", 0}, {true, DoneFlags(), 0}};
    return {{true, DoneFlags(), 0}};
  }
  static std::vector<Cycle> Joined(std::vector<Cycle> a, const std::vector<Cycle>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static const char* Name(Caller caller) { return caller == Caller::Cyclic ? "cyclic" : "non-cyclic"; }
};

using Blocks = ::testing::Types<CreateBlock, TimingBlock, ParameterBlock, DataPointBlock, TriggerBlock, RecorderBlock,
                                ReadRecordsBlock, LoadBlock, SaveCsvBlock, LiveReadBlock, ContinuousFilesBlock>;

class BlockNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, CreateBlock>) return "OvTraceConfigCreate";
    if (std::is_same_v<T, TimingBlock>) return "OvTraceConfigSetTiming";
    if (std::is_same_v<T, ParameterBlock>) return "OvTraceConfigOptionalParameter";
    if (std::is_same_v<T, DataPointBlock>) return "OvTraceConfigAddDataPoint";
    if (std::is_same_v<T, TriggerBlock>) return "OvTraceConfigAddStartTrigger";
    if (std::is_same_v<T, RecorderBlock>) return "OvTraceRecorder";
    if (std::is_same_v<T, ReadRecordsBlock>) return "OvTraceDataReadRecords";
    if (std::is_same_v<T, LoadBlock>) return "OvTraceConfigLoad";
    if (std::is_same_v<T, LiveReadBlock>) return "OvTraceLiveRead";
    if (std::is_same_v<T, ContinuousFilesBlock>) return "OvTraceConfigContinuousFiles";
    return "OvTraceDataSaveCsv";
  }
};

TYPED_TEST_SUITE(BlockProtocol, Blocks, BlockNames);

// Calls with Execute low start nothing; the rising edge starts exactly one request, which Execute
// held TRUE does not repeat.
TYPED_TEST(BlockProtocol, OnlyTheRisingEdgeStartsARequest) {
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(this->Name(caller));
    typename TestFixture::Fb fb(this->ctl(), caller);
    TypeParam::Valid(*this, *fb);
    const uint32_t before = FubExecute::RequestCounter();
    fb.expectCycles({{false, "-", 0}, {false, "-", 0}});
    EXPECT_EQ(FubExecute::RequestCounter(), before);
    EXPECT_EQ(fb->Internal.Sequence, 0);
    fb.expectCycles(this->UntilDone(caller));
    EXPECT_EQ(FubExecute::RequestCounter(), before + 1);
    const uint16_t sequence = fb->Internal.Sequence;
    EXPECT_NE(sequence, 0);
    fb.expectCycles({{true, this->DoneFlags(), 0}, {true, this->DoneFlags(), 0}});
    EXPECT_EQ(FubExecute::RequestCounter(), before + 1);
    EXPECT_EQ(fb->Internal.Sequence, sequence);
    fb.expectCycles(this->Falling());
  }
}

// Busy while pending, then Done or Error with the worker's status for as long as Execute stays
// TRUE, then nothing. Busy stays beside Done only while a block holds its configuration.
TYPED_TEST(BlockProtocol, OutputsFollowTheRequestUntilExecuteFalls) {
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(this->Name(caller));
    {
      SCOPED_TRACE("succeeding");
      typename TestFixture::Fb fb(this->ctl(), caller);
      TypeParam::Valid(*this, *fb);
      fb.expectCycles(this->Joined(this->UntilDone(caller), {{true, this->DoneFlags(), 0}}));
      fb.expectCycles(this->Falling());
    }
    {
      SCOPED_TRACE("failing");
      typename TestFixture::Fb fb(this->ctl(), caller);
      const int32_t status = TypeParam::Failing(*this, *fb);
      std::vector<Cycle> cycles;
      if (this->Queued(caller)) cycles.push_back({true, "B", 0});
      fb.expectCycles(this->Joined(cycles, {{true, "E", status}, {true, "E", status}, {false, "-", 0}}));
      this->restoreMemory();
      fb.expectCycles({{false, "-", 0}});
    }
  }
}

// A cyclic caller whose Execute falls before the request is done sees Busy with the pending
// status, then the result once, then nothing. A block that runs within the call is never
// pending, not even while the background processor is held.
TYPED_TEST(BlockProtocol, ExecuteFallingWhilePendingReportsTheResultOnce) {
  typename TestFixture::Fb fb(this->ctl(), Caller::Cyclic);
  TypeParam::Valid(*this, *fb);
  this->holdProcessor();
  if (TypeParam::kImmediate) {
    fb.expectCycles({{true, "D", 0}, {false, "-", 0}});
    this->releaseProcessor();
    return;
  }
  fb.expectCycles(
      {{true, "B", 0}, {true, "B", OVTRACE_E_BUSY}, {false, "B", OVTRACE_E_BUSY}, {false, "B", OVTRACE_E_BUSY}});
  this->releaseProcessor();
  // The finished request is reported once; a block that holds lets go in the same call.
  fb.expectCycles({{false, TypeParam::kHolds ? "B" : "D", 0}, {false, "-", 0}, {false, "-", 0}});
}

// One call with Execute low between two requests is enough, and needed: held TRUE, the block
// keeps showing the first request's result.
TYPED_TEST(BlockProtocol, NewRequestNeedsExecuteLowForOneCall) {
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(this->Name(caller));
    typename TestFixture::Fb fb(this->ctl(), caller);
    TypeParam::Valid(*this, *fb);
    fb.expectCycles(this->UntilDone(caller));
    const uint16_t first = fb->Internal.Sequence;
    TypeParam::Valid(*this, *fb);  // new inputs change nothing while Execute stays TRUE
    fb.expectCycles({{true, this->DoneFlags(), 0}});
    EXPECT_EQ(fb->Internal.Sequence, first);
    fb.expectCycles({this->Falling().front()});
    const uint32_t before = FubExecute::RequestCounter();
    fb.expectCycles(this->UntilDone(caller), "second request");
    EXPECT_EQ(FubExecute::RequestCounter(), before + 1);
    EXPECT_NE(fb->Internal.Sequence, first);
    fb.expectCycles(this->Falling());
  }
}

// A caller that is no cyclic task runs every block's worker within its call, whatever the
// background processor is doing.
TYPED_TEST(BlockProtocol, NonCyclicCallerFinishesWithinTheCall) {
  this->holdProcessor();
  typename TestFixture::Fb fb(this->ctl(), Caller::NonCyclic);
  TypeParam::Valid(*this, *fb);
  fb.expectCycles({{true, this->DoneFlags(), 0}});
  EXPECT_EQ(fb->Internal.State, OVTRACE_FUB_DONE_HELD);
  fb.expectCycles(this->Falling());
  this->releaseProcessor();
}

// Any TRUE byte is TRUE. Not even 105, the protocol's immediate mode, makes a queued block run
// its worker in the PLC task; a block that runs within the call does so for every TRUE byte.
TYPED_TEST(BlockProtocol, AnyTrueByteIsTrue) {
  for (BOOL execute : {BOOL{2}, BOOL{FubExecute::kImmediate}, BOOL{255}}) {
    SCOPED_TRACE(static_cast<int>(execute));
    typename TestFixture::Fb fb(this->ctl(), Caller::Cyclic);
    TypeParam::Valid(*this, *fb);
    this->holdProcessor();
    fb->Execute = execute;
    EXPECT_EQ(fb.call().flags(), TypeParam::kImmediate ? "D" : "B");
    this->releaseProcessor();
    EXPECT_EQ(fb.call().flags(), this->DoneFlags());
    fb.expectCycles(this->Falling());
  }
}

}  // namespace
}  // namespace fb_test
