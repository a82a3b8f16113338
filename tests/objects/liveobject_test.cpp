// The live object "OvTraceLive" through the object host's plain view: published only on request,
// GetRecordedDataArray declared and answered as the records object does it but from the running
// recording's ring, the missed counts, and withdrawal at unload.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectsFixture.h"
#include "engine/ITraceItem.h"
#include "engine/LiveReader.h"
#include "engine/LocalTracer.h"
#include "engine/TraceConfig.h"
#include "objects/OvHdaRecs.h"
#include "objects/OvTraceLive.h"
#include "sim/Variables.h"
#include "support/StatusExpect.h"

namespace {

using objects_test::ObjectsFixture;

constexpr const char* kLiveObject = "OvTraceLive";
constexpr int32_t kNoValue = static_cast<int32_t>(0x81600102u);
constexpr int32_t kArguments = static_cast<int32_t>(0x816000CBu);
constexpr int32_t kUnknownMember = static_cast<int32_t>(0x816000FBu);

struct Series {
  int32_t status = 0;
  std::vector<double> values;
  std::vector<uint64_t> times;
};

class LiveObjectTest : public ObjectsFixture {
 protected:
  void TearDown() override {
    if (started_) {
      OvHdaRecs::ExchangeTraceObject(nullptr);
      if (config_ != nullptr) config_->release();
      ctl().runCycles(1, 3);
    }
    ObjectsFixture::TearDown();
  }
  ovix_instance_base_t* live() { return host().find(objects_test::kCategory, kLiveObject); }

  // A running recording of a cycle counter (a ring of 12 rows), handed to the records object as
  // the trace object's activation hands it.
  void record(bool continuous = false) {
    int32_t* counter = ctl().variables().declareAs<int32_t>("Task1:cycle", sim::Iec::DINT);
    ctl().addProgram(
        1, [counter] { ++*counter; }, 10);
    config_ = TraceConfig::CreateObject("live");
    ASSERT_NE(config_, nullptr);
    ASSERT_STATUS(config_->setRecordTiming(0.01f, 0.0f), OVTRACE_S_OK);
    TraceConfig::IProvider* p = nullptr;
    ASSERT_STATUS(config_->determineProvider(p, "Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(p->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    if (continuous) {
      ASSERT_STATUS(Trace::LiveReader::SetContinuous(*config_, true), OVTRACE_S_OK);
    }
    ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
    OvHdaRecs::ExchangeTraceObject(config_);
  }

  Series get(const char* point, int64_t max, uint64_t above) {
    std::vector<ovix_var_container_t> in = {host().makeString(point), host().makeInteger(OVIX_TYPE_UINT, max),
                                            host().makeInteger(OVIX_TYPE_LINT, static_cast<int64_t>(above))};
    std::vector<ovix_var_container_t> out;
    Series s;
    s.status = sim::ObjectHost::invoke(live(), "GetRecordedDataArray", in, out, 2);
    if (out.size() == 2) {
      if (auto v = sim::ObjectHost::readLRealArray(out[0])) s.values = *v;
      if (out[1].value.elements != nullptr) {
        const auto* e = static_cast<const uint64_t*>(out[1].value.elements);
        s.times.assign(e, e + out[1].count);
      }
    }
    host().free(in);
    host().free(out);
    return s;
  }
  int64_t counter(const char* name) {
    ovix_var_container_t out = sim::ObjectHost::empty();
    EXPECT_STATUS(sim::ObjectHost::getVal(live(), name, out), 0);
    EXPECT_EQ(out.type, OVIX_TYPE_ULINT);
    const int64_t v = sim::ObjectHost::readInteger(out).value_or(-1);
    host().free(out);
    return v;
  }

  TraceConfig* config_ = nullptr;
};

TEST_F(LiveObjectTest, PublishedOnlyOnRequest) {
  EXPECT_EQ(host().objects().size(), 2u);
  EXPECT_EQ(live(), nullptr);
  ASSERT_STATUS(OvTraceLivePublish(1), 0);
  ASSERT_STATUS(OvTraceLivePublish(1), 0);  // once
  const auto objects = host().objects();
  ASSERT_EQ(objects.size(), 3u);
  ovix_instance_base_t* o = live();
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->category, objects_test::kCategory);
  // The series method as the records object declares it, and the two counts.
  const ovix_typedecl_base_t* type = sim::ObjectHost::type(o);
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type->name, "TraceLiveRecs");
  std::vector<std::string> names;
  for (const ovix_typedecl_base_t* m : sim::ObjectHost::members(type)) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"GetRecordedDataArray", "MissedCount", "LastMissedCount"}));
  const auto args = sim::ObjectHost::members(sim::ObjectHost::members(type)[0]);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_STREQ(args[0]->name, "DataPointName");
  EXPECT_STREQ(args[4]->name, "TimeValues");
  EXPECT_EQ(sim::ObjectHost::attr(args[3], OVIX_ATTR_ELEMENT_COUNT), 8192);

  ASSERT_STATUS(OvTraceLivePublish(0), 0);
  EXPECT_EQ(live(), nullptr);
  EXPECT_EQ(host().objects().size(), 2u);
  ASSERT_STATUS(OvTraceLivePublish(1), 0);
  EXPECT_NE(live(), nullptr);
  // Unloading withdraws it with the others.
  module_dtor(0);
  started_ = false;
  EXPECT_TRUE(host().objects().empty());
}

// A PLC task that asks for the object is refused: publishing takes the object's lock and the
// host's memory, which a cyclic task must not wait for; nothing is published.
TEST_F(LiveObjectTest, PublishingFromAPlcTaskIsRefused) {
  DINT fromCycle = 1;
  const uint32_t program = ctl().addProgram(1, [&] { fromCycle = OvTraceLivePublish(1); });
  ctl().runCycles(1, 1);
  ctl().removeProgram(program);
  EXPECT_STATUS(fromCycle, OVTRACE_E_WRONG_STATE);
  EXPECT_EQ(live(), nullptr);
  EXPECT_EQ(host().objects().size(), 2u);
}

TEST_F(LiveObjectTest, SeriesOfTheRunningRecordingWithTheMissedRows) {
  ASSERT_STATUS(OvTraceLivePublish(1), 0);
  EXPECT_EQ(get("Task1:cycle", 10, 0).status, kNoValue);  // nothing held yet
  record();
  ctl().runCycles(1, 4);
  Series s = get("Task1:cycle", 100, 0);
  ASSERT_STATUS(s.status, 0);
  ASSERT_EQ(s.values.size(), 5u);
  EXPECT_EQ(s.values.front(), 1.0);
  EXPECT_EQ(counter("LastMissedCount"), 0);
  // Nothing newer yet.
  EXPECT_EQ(get("Task1:cycle", 100, s.times.back()).status, kNoValue);
  // The ring turned over: the next read from the last time stamp counts what it lost.
  ctl().runCycles(1, 30);
  const double last = s.values.back();
  s = get("Task1:cycle", 100, s.times.back());
  ASSERT_STATUS(s.status, 0);
  ASSERT_FALSE(s.values.empty());
  EXPECT_EQ(counter("LastMissedCount"), static_cast<int64_t>(s.values.front() - last - 1));
  EXPECT_GT(counter("MissedCount"), 0);

  struct Bad {
    const char* point;
    int64_t max;
    int32_t status;
  } const bad[] = {{"Task1:nope", 10, kUnknownMember},
                   {"", 10, kArguments},
                   {"Task1:cycle", 0, kArguments},
                   {"Task1:cycle", 16385, kArguments}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.point);
    EXPECT_STATUS(get(b.point, b.max, 0).status, b.status);
  }
}

// The module is unloaded in the middle of a continuous recording that the live object reads: the
// object goes with the others, the recording and its ring are freed, nothing is left behind.
TEST_F(LiveObjectTest, UnloadDuringAContinuousRecordingThatIsRead) {
  ASSERT_STATUS(OvTraceLivePublish(1), 0);
  record(true);
  ctl().runCycles(1, 50);
  const Series s = get("Task1:cycle", 100, 0);
  ASSERT_STATUS(s.status, 0);
  EXPECT_EQ(s.values.back(), 51.0);                 // the activation ran the first cycle
  EXPECT_EQ(config_->state(), WAIT_START_TRIGGER);  // no trigger: still waiting, never full
  config_ = nullptr;                                // the unload deletes it with every other item
  module_dtor(0);
  started_ = false;
  EXPECT_TRUE(host().objects().empty());
  EXPECT_EQ(host().liveStorage(), 0u);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  EXPECT_TRUE(ctl().programs().size() == 1u);  // the counter's program only: the tracer's is gone
  ctl().runCycles(1, 3);
}

}  // namespace
