// The configuration-load block against stored elements: what reaches the configuration, which
// items fail, stop the load or are passed over, the element checks, and the block's hold of the
// configuration it made.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <sim/Config.h>
#include <sim/Logbooks.h>

#include "drive/DrivoxTracer.h"
#include "engine/LocalTracer.h"
#include "module/FbFixture.h"
#include "persistence/OvixTraceConfig.h"
#include "support/FaultLoop.h"

namespace fb_test {
namespace {

constexpr char kTrigger1[] = "TrcTriggerSettings/TrcTriggerCondition[1]/";

// Path and value go into the XML as they are, without escaping, so neither may hold a quote, an
// ampersand or an angle bracket.
std::string Property(const std::string& path, const char* type, const std::string& value) {
  return "  <property path=\"" + path + "\" type=\"" + type + "\">" + value + "</property>\n";
}
std::string Group(const std::string& path, const char* value = nullptr) {
  return "  <group path=\"" + path + "\"" + (value ? std::string(" value=\"") + value + "\"" : "") + " />\n";
}
std::string DataPoint(int n, const std::string& name) {
  return Property("TrcDataPointList/TrcDataPoint[" + std::to_string(n) + "]", "STRING", name);
}
std::string ErrorReaction(const char* text) {
  return Property("TrcErrorHandlingSettings/TrcErrorReactionSelection", "STRING", text);
}
// A trigger group below base ("...[n]/"); a null text leaves its member out.
std::string Trigger(const std::string& base, const char* dataPoint, const char* condition, const char* threshold,
                    const char* window) {
  const std::string selection = base + "TrcTriggerConditionSelection";
  // The condition group is written even for a null text, then without its value attribute, whereas
  // the other members vanish altogether.
  std::string s = Group(selection, condition);
  if (window) s += Property(selection + "/TrcWindow", "REAL", window);
  if (threshold) s += Property(selection + "/TrcThreshold", "REAL", threshold);
  if (dataPoint) s += Property(base + "TrcTriggerDataPoint", "STRING", dataPoint);
  return s;
}
// Tests that store in a loop use the same instance again and count on the new text replacing the
// old one.
std::string Element(const std::string& members, const std::string& instance = "Stored", const char* type = "tracecfg") {
  return "<?xml version=\"1.0\"?>\n<element name=\"pavoOrvane/TraceCfg\" instance=\"" + instance + "\" type=\"" + type +
         "\" owner=\"pavoOrvane\" version=\"5.5.0\">\n" + members + "</element>\n";
}

// If getConfigParam leaves the value alone, -99 comes back, a number that no test expects.
float Param(TraceConfig& config, OvTraceConfigParamEnum p) {
  float value = -99.0f;
  config.getConfigParam(p, value);
  return value;
}

LocalTracer* Variables(TraceConfig& config) { return static_cast<LocalTracer*>(config.provider(LocalTracer::kSlot)); }

bool Recorded(TraceConfig& config, const char* name) {
  LocalTracer* tracer = Variables(config);
  const LocalTracer::PV* entry = tracer ? tracer->findVarEntry(name) : nullptr;
  return entry != nullptr && entry->active != 0;
}

// A stored element with every kind of entry, texts in other cases where case is ignored.
std::string FullElement(const std::string& instance = "Stored") {
  // The type ID, the empty name at index 2 and the recorded-data name must leave no mark, and the
  // gap between index 3 and 40 must not end the list of data points. ExpectFullConfiguration()
  // holds the values that have to come out, so the two change together.
  return Element(Property("pavoOrvaneTypeID", "STRING", "TraceCfg") + Group("TrcDataPointList") + DataPoint(1, "gVal") +
                     DataPoint(2, "") + DataPoint(3, "gOther") + DataPoint(40, "gThird") +
                     Group("TrcTriggerSettings/TrcTriggerCondition[1]") +
                     Trigger(kTrigger1, "gOther", "ovtrace_goes_above_WINDOW_event", "5", "0.5") +
                     Group("TrcTimingSettings") + Group("TrcTimingSettings/TrcPVTaskClass", "TrcCyclic_2") +
                     Property("TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", "REAL", "0.01") +
                     Property("TrcTimingSettings/TrcTotalRecordingTime", "REAL", "3") +
                     Property("TrcTimingSettings/trctriggeroffsettime", "REAL", "-1") +
                     Property("TrcTimingSettings/TrcDRIVOXSampleTime", "REAL", "0.002") +
                     ErrorReaction("TrcarCONTINUE") +
                     Property("TrcRecordedSettings/TrcRecordedDataName", "STRING", "Ignored"),
                 instance);
}

void ExpectFullConfiguration(TraceConfig& config) {
  EXPECT_FLOAT_EQ(Param(config, ovTRACE_PV_TASK_CLASS), 2.0f);
  EXPECT_FLOAT_EQ(Param(config, ovTRACE_PLC_SAMPLE_TIME), 0.01f);
  EXPECT_FLOAT_EQ(Param(config, ovTRACE_TOTAL_RECORDING_TIME), 3.0f);
  EXPECT_FLOAT_EQ(Param(config, ovTRACE_TRIGGER_OFFSET_TIME), -1.0f);
  EXPECT_FLOAT_EQ(Param(config, ovTRACE_DRIVOX_SAMPLE_TIME), 0.002f);
  for (const char* name : {"gVal", "gOther", "gThird"}) EXPECT_TRUE(Recorded(config, name)) << name;
  EXPECT_EQ(config.provider(DrivoxTracer::kSlot), nullptr);
  LocalTracer* tracer = Variables(config);
  ASSERT_NE(tracer, nullptr);
  ASSERT_EQ(tracer->triggerCount(), 1u);
  EXPECT_EQ(tracer->trigger(0)->condition, GOES_ABOVE_WINDOW);
  EXPECT_FLOAT_EQ(tracer->trigger(0)->threshold, 5.0f);
  EXPECT_FLOAT_EQ(tracer->trigger(0)->window, 0.5f);
  EXPECT_EQ(config.state(), READY_TO_APPLY);
}

// A logbook text as the logging keeps it: 79 characters at most.
std::string Cut(const std::string& text) { return text.substr(0, 79); }

struct Logged {
  int32_t eventId;
  std::string text;
  bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << test::StatusText(l.eventId) << " '" << l.text << "'";
}

class ConfigLoad : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    // The names that stored elements may refer to. "NoSuch" is not among them, which is what makes
    // adding it fail in the item tests.
    for (const char* name : {"gVal", "gThird"}) ctl().variables().declare(name, sim::Iec::DINT);
    ctl().variables().declare("gOther", sim::Iec::REAL);
  }

  void store(const std::string& xml) { ASSERT_TRUE(ctl().config().putElementText(xml)) << ctl().config().lastError(); }

  // The block's entries in the logbook since the last call.
  std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const sim::LogEntry& e : ctl().logbooks().entries("$diag"))
      if (e.text().rfind("OvTraceConfigLoad", 0) == 0) out.push_back({e.eventId, e.text()});
    ctl().logbooks().clear("$diag");
    return out;
  }
};

void SetInstance(LoadFb& fb, const std::string& name) {
  // A name of 36 bytes or more fills the array, leaves no terminator and loses the rest. Shorter
  // names end in the zeros set here.
  memset(fb->Name, 0, sizeof fb->Name);
  memcpy(fb->Name, name.data(), std::min(name.size(), sizeof fb->Name));
}

TEST_F(ConfigLoad, AppliesAStoredElementAndHoldsItWhileExecuteStaysTrue) {
  store(FullElement());
  const unsigned before = liveItems();
  LoadFb fb(ctl(), Caller::Cyclic);
  SetInstance(fb, "Stored");
  fb.expectCycles({{true, "B", 0}});
  EXPECT_EQ(fb->Ident, 0u);
  fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
  const uint32_t ident = fb->Ident;
  TraceConfig* config = TraceConfig::FromIdent(ident);
  ASSERT_NE(config, nullptr);
  ExpectFullConfiguration(*config);
  EXPECT_EQ(logged(), std::vector<Logged>{});

  // The Ident serves the other blocks like one of the create block.
  DataPointFb point(ctl(), Caller::NonCyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  point.expectCycles({{true, "D", OVTRACE_I_ALREADY_DONE}, {false, "-", 0}});

  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_EQ(fb->Ident, 0u);
  EXPECT_EQ(fb->Handle, 0u);
  EXPECT_EQ(liveItems(), before);
  point.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}}, "released");

  // A new rising edge makes a new configuration.
  fb.expectCycles({{true, "B", 0}, {true, "BD", 0}}, "again");
  EXPECT_NE(TraceConfig::FromIdent(fb->Ident), nullptr);
  fb.expectCycles({{false, "B", 0}});
  EXPECT_EQ(liveItems(), before);
}

TEST_F(ConfigLoad, ExecuteFallingWhilePendingGivesTheConfigurationUpOnceItArrives) {
  store(FullElement());
  const unsigned before = liveItems();
  LoadFb fb(ctl(), Caller::Cyclic);
  SetInstance(fb, "Stored");
  holdProcessor();
  fb.expectCycles({{true, "B", 0}, {false, "B", OVTRACE_E_BUSY}});
  releaseProcessor();
  EXPECT_NE(fb->Handle, 0u);
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_EQ(fb->Ident, 0u);
  EXPECT_EQ(liveItems(), before);
}

// The trace object's own stored settings are an element like any other.
TEST_F(ConfigLoad, LoadsTheTraceObjectsOwnElement) {
  Trace::OvixTraceConfig record;
  record.dataPoints[0] = "gVal";
  record.dataPoints[1] = "gThird";
  record.totalRecordingTime = 2.0f;
  record.plcTaskClass = 3;
  // In order: condition, threshold, window and data point. The number 24 has to come back as
  // ENTER_WINDOW, so the block must know the text that save() writes for it.
  record.startTriggers[0] = {24, 1.5f, 0.25f, "gVal"};
  record.errorReaction = 20;
  ASSERT_STATUS(record.save(), 0);
  LoadFb fb(ctl(), Caller::NonCyclic);
  SetInstance(fb, "NewTraceConfig");
  fb.expectCycles({{true, "BD", 0}});
  TraceConfig* config = TraceConfig::FromIdent(fb->Ident);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(Recorded(*config, "gVal"));
  EXPECT_TRUE(Recorded(*config, "gThird"));
  EXPECT_FLOAT_EQ(Param(*config, ovTRACE_TOTAL_RECORDING_TIME), 2.0f);
  EXPECT_FLOAT_EQ(Param(*config, ovTRACE_PV_TASK_CLASS), 3.0f);
  ASSERT_EQ(Variables(*config)->triggerCount(), 1u);
  EXPECT_EQ(Variables(*config)->trigger(0)->condition, ENTER_WINDOW);
  EXPECT_FLOAT_EQ(Variables(*config)->trigger(0)->threshold, 1.5f);
  EXPECT_FLOAT_EQ(Variables(*config)->trigger(0)->window, 0.25f);
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
}

// Names and elements that cannot be loaded: nothing is created, nothing held.
TEST_F(ConfigLoad, RefusesNamesAndElementsThatCannotBeLoaded) {
  store(FullElement("Stored"));
  store(Element(DataPoint(1, "gVal"), "Front", "ovzcfg"));
  store(Element(DataPoint(1, "gVal"), "Upper", "TRACECFG"));
  const std::string longest(35, 'L');
  store(Element(DataPoint(1, "gVal"), longest));
  struct Case {
    std::string name;
    const char* flags;
    int32_t status;
  };
  const Case cases[] = {
      {"", "E", OVTRACE_E_INVALID_ARGUMENT},
      {" Stored", "E", OVTRACE_E_INVALID_ARGUMENT},
      {"\x1FStored", "E", OVTRACE_E_INVALID_ARGUMENT},
      {"\xC3"
       "Stored",
       "E", OVTRACE_E_INVALID_ARGUMENT},
      {"Missing", "E", OVTRACE_E_INVALID_ARGUMENT},
      {"Front", "E", OVTRACE_E_INVALID_ARGUMENT},
      {"Upper", "BD", 0},
      {longest + "XYZ", "BD", 0},  // all 36 bytes filled
  };
  const unsigned before = liveItems();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFb fb(ctl(), Caller::NonCyclic);
    SetInstance(fb, c.name);
    fb.expectCycles({{true, c.flags, c.status}, {true, c.flags, c.status}});
    EXPECT_EQ(fb->Ident != 0, c.status == 0);
    fb.expectCycles({{false, c.status == 0 ? "B" : "-", 0}, {false, "-", 0}});
    EXPECT_EQ(liveItems(), before);
  }
  EXPECT_EQ(logged(), std::vector<Logged>{});
}

// Failing items stop the load when the error reaction says so (in any case), else they are
// logged and passed over.
TEST_F(ConfigLoad, FailingItemsStopTheLoadOrAreIgnored) {
  const std::string badPoint = DataPoint(1, "gVal") + DataPoint(2, "NoSuch") + DataPoint(3, "gOther");
  // Would be logged if the triggers were visited after a stop.
  const std::string badTrigger = Trigger(kTrigger1, "gOther", "ovTRACE_IN_WINDOW_EVENT", nullptr, nullptr);
  const std::string name767(767, 'n'), name768(768, 'n');
  struct Case {
    const char* what;
    std::string members;
    const char* flags;
    int32_t status;
    std::vector<Logged> log;
  };
  const Case cases[] = {
      {"stop, lower case",
       ErrorReaction("trcarstop") + badPoint + badTrigger,
       "E",
       OVTRACE_E_UNKNOWN_DATAPOINT,
       {{OVTRACE_E_UNKNOWN_DATAPOINT, "OvTraceConfigLoad: Adding DP 'NoSuch' failed !"}}},
      {"continue",
       ErrorReaction("TrcarCONTINUE") + badPoint,
       "BD",
       0,
       {{OVTRACE_E_UNKNOWN_DATAPOINT, "OvTraceConfigLoad: Adding DP 'NoSuch' failed (ignored)"}}},
      {"no error reaction",
       badPoint,
       "BD",
       0,
       {{OVTRACE_E_UNKNOWN_DATAPOINT, "OvTraceConfigLoad: Adding DP 'NoSuch' failed (ignored)"}}},
      {"stop at a parameter",
       ErrorReaction("TRCARSTOP") + DataPoint(1, "gVal") + Group("TrcTimingSettings/TrcPVTaskClass", "TrcCyclic_12"),
       "E",
       OVTRACE_E_INVALID_ARGUMENT,
       {{OVTRACE_E_INVALID_ARGUMENT,
         Cut("OvTraceConfigLoad: Setting parameter 'TrcTimingSettings/TrcPVTaskClass' failed !")}}},
      {"stop at a trigger",
       ErrorReaction("TrcarSTOP") + DataPoint(1, "gVal") + badTrigger,
       "E",
       OVTRACE_E_NOTHING_TO_RECORD,
       {{OVTRACE_E_NOTHING_TO_RECORD, "OvTraceConfigLoad: Set trigger 'gOther' failed !"}}},
      {"nothing applicable",
       DataPoint(1, "NoSuch"),
       "E",
       OVTRACE_E_INTERNAL,
       {{OVTRACE_E_UNKNOWN_DATAPOINT, "OvTraceConfigLoad: Adding DP 'NoSuch' failed (ignored)"}}},
      {"only an error-handling entry",
       Group("TrcErrorHandlingSettings") + ErrorReaction("TrcarSTOP"),
       "E",
       OVTRACE_E_INTERNAL,
       {}},
      {"empty element", "", "E", OVTRACE_E_INTERNAL, {}},
      {"longest name that fits",
       DataPoint(1, "gVal") + DataPoint(2, name767),
       "BD",
       0,
       {{OVTRACE_E_UNKNOWN_DATAPOINT, Cut("OvTraceConfigLoad: Adding DP '" + name767)}}},
      {"name too long for the buffer is not cut to another",
       DataPoint(1, "gVal") + DataPoint(2, name768),
       "BD",
       0,
       {{OVTRACE_E_INVALID_ARGUMENT, Cut("OvTraceConfigLoad: Adding DP '" + name768)}}},
  };
  const unsigned before = liveItems();
  logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(Element(c.members));
    LoadFb fb(ctl(), Caller::NonCyclic);
    SetInstance(fb, "Stored");
    fb.expectCycles({{true, c.flags, c.status}, {true, c.flags, c.status}});
    EXPECT_EQ(fb->Ident != 0, c.status == 0);
    EXPECT_EQ(logged(), c.log);
    fb.expectCycles({{false, c.status == 0 ? "B" : "-", 0}, {false, "-", 0}});
    EXPECT_EQ(liveItems(), before) << "a failed load keeps nothing";
  }
}

// Entries that are not data points, known timing parameters or trigger data points are passed
// over without a word, and so are entries of the wrong type.
TEST_F(ConfigLoad, IgnoresEverythingElse) {
  // The one good entry is gVal at index 2; without it the load would end with kNothingApplied. The
  // others fail on a wrong type, an unknown member, a value that is no number or a path outside
  // the expected group.
  store(Element(Property("pavoOrvaneTypeID", "STRING", "Other") +
                Property("TrcDataPointList/TrcDataPoint[1]", "REAL", "1") + DataPoint(2, "gVal") +
                Property("TrcTimingSettings/Unknown", "REAL", "1") +
                Property("TrcTimingSettings/TrcTotalRecordingTime", "STRING", "2") +
                Property("TrcTimingSettings/TrcTriggerOffsetTime", "REAL", "abc") +
                Property("TrcTimingSettings", "REAL", "1") + Property("Other/TrcTriggerDataPoint", "STRING", "gOther") +
                Property("TrcTriggerSettings/TrcTriggerCondition[1]/TrcOther", "STRING", "gOther") +
                Property("TrcRecordedSettings/TrcRecordedDataName", "STRING", "Rec")));
  LoadFb fb(ctl(), Caller::NonCyclic);
  SetInstance(fb, "Stored");
  fb.expectCycles({{true, "BD", 0}});
  TraceConfig& config = *ConfigOf(fb->Ident);
  EXPECT_TRUE(Recorded(config, "gVal"));
  EXPECT_EQ(Variables(config)->findVarEntry("gOther"), nullptr);
  EXPECT_EQ(Variables(config)->triggerCount(), 0u);
  float unset = 0;
  EXPECT_EQ(config.getConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, unset), 0);
  EXPECT_EQ(config.getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, unset), 0);
  EXPECT_EQ(logged(), std::vector<Logged>{});
  // Releases the configuration, so the reference taken above must not be used from here on.
  fb.call(false);
}

TEST_F(ConfigLoad, TaskClassTexts) {
  struct Case {
    std::string member;
    float taskClass;
    std::vector<Logged> log;
  };
  const std::string group = "TrcTimingSettings/TrcPVTaskClass";
  const Case cases[] = {
      {Group(group, "TrcCyclic_2"), 2.0f, {}},
      {Group(group, "TrcCyclic_8"), 8.0f, {}},
      {Group("trctimingsettings/trcpvtaskclass", "TrcCyclic_5"), 1.0f, {}},  // the prefix is exact
      {Group("TrcTimingSettings/TRCPVTASKCLASS", "TrcCyclic_5"), 5.0f, {}},
      {Group(group, "TrcCyclic_4x"), 4.0f, {}},
      {Property(group, "REAL", "3"), 3.0f, {}},
      {Group(group, "TrcCyclic_12"),
       1.0f,
       {{OVTRACE_E_INVALID_ARGUMENT, Cut("OvTraceConfigLoad: Setting parameter '" + group + "' failed (ignored)")}}},
      {Group(group, "TrcCyclic_0"), 1.0f, {}},
      {Group(group, "TrcCyclic_"), 1.0f, {}},
      {Group(group, "trccyclic_3"), 1.0f, {}},
      {Group(group, ""), 1.0f, {}},
      {Group(group), 1.0f, {}},
  };
  logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    store(Element(DataPoint(1, "gVal") + c.member));
    LoadFb fb(ctl(), Caller::NonCyclic);
    SetInstance(fb, "Stored");
    fb.expectCycles({{true, "BD", 0}});
    EXPECT_FLOAT_EQ(Param(*ConfigOf(fb->Ident), ovTRACE_PV_TASK_CLASS), c.taskClass);
    EXPECT_EQ(logged(), c.log);
    fb.call(false);
  }
}

TEST_F(ConfigLoad, TriggerConditionThresholdAndWindow) {
  struct Case {
    const char* what;
    const char* condition;
    const char* threshold;
    const char* window;
    bool added;
    float expectedWindow;
  };
  const Case cases[] = {
      {"window", "ovTRACE_IN_WINDOW_EVENT", "2.5", "0.25", true, 0.25f},
      {"missing window", "ovTRACE_IN_WINDOW_EVENT", "2.5", nullptr, true, 0.0f},
      {"negative window", "ovTRACE_IN_WINDOW_EVENT", "2.5", "-1", true, 0.0f},
      {"window not a number", "ovTRACE_IN_WINDOW_EVENT", "2.5", "1x", true, 0.0f},
      {"missing threshold", "ovTRACE_IN_WINDOW_EVENT", nullptr, "1", false, 0},
      {"threshold not complete", "ovTRACE_IN_WINDOW_EVENT", "2.5 m", "1", false, 0},
      {"threshold NaN", "ovTRACE_IN_WINDOW_EVENT", "nan", "1", false, 0},
      {"unknown condition", "ovTRACE_SOMETIMES", "2.5", "1", false, 0},
      {"empty condition", "", "2.5", "1", false, 0},
      {"condition group without value", nullptr, "2.5", "1", false, 0},
  };
  logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(Element(DataPoint(1, "gVal") + Trigger(kTrigger1, "gOther", c.condition, c.threshold, c.window)));
    LoadFb fb(ctl(), Caller::NonCyclic);
    SetInstance(fb, "Stored");
    fb.expectCycles({{true, "BD", 0}});
    LocalTracer* tracer = Variables(*ConfigOf(fb->Ident));
    ASSERT_EQ(tracer->triggerCount(), c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(tracer->trigger(0)->condition, IN_WINDOW);
      EXPECT_FLOAT_EQ(tracer->trigger(0)->threshold, 2.5f);
      EXPECT_FLOAT_EQ(tracer->trigger(0)->window, c.expectedWindow);
      EXPECT_EQ(logged(), std::vector<Logged>{});
    } else {
      EXPECT_EQ(logged(), (std::vector<Logged>{{OVTRACE_E_NOTHING_TO_RECORD,
                                                "OvTraceConfigLoad: Set trigger 'gOther' failed (ignored)"}}));
    }
    fb.call(false);
  }
}

// The trigger's other member paths are built from its data point path, 22 characters longer: a
// path whose built paths do not fit in the block's work buffer fails the trigger and writes
// nothing beyond the buffer.
TEST_F(ConfigLoad, TriggerPathJustAtAndBeyondTheWorkBuffer) {
  constexpr size_t kLongestPath = 772 - 22 - 1;
  logged();
  for (size_t length : {kLongestPath, kLongestPath + 1}) {
    SCOPED_TRACE(length);
    const std::string head = "TrcTriggerSettings/TrcTriggerCondition[";
    const std::string tail = "1]/";
    std::string base = head;
    base.append(length - head.size() - tail.size() - 19, '0').append(tail);
    ASSERT_EQ((base + "TrcTriggerDataPoint").size(), length);
    store(Element(DataPoint(1, "gVal") + Trigger(base, "gOther", "ovTRACE_ABOVE_THRESHOLD_EVENT", "1", "0")));
    LoadFb fb(ctl(), Caller::NonCyclic);
    SetInstance(fb, "Stored");
    fb.expectCycles({{true, "BD", 0}});
    const bool fits = length == kLongestPath;
    EXPECT_EQ(Variables(*ConfigOf(fb->Ident))->triggerCount(), fits ? 1u : 0u);
    const std::vector<Logged> failed = {
        {OVTRACE_E_NOTHING_TO_RECORD, "OvTraceConfigLoad: Set trigger 'gOther' failed (ignored)"}};
    EXPECT_EQ(logged(), fits ? std::vector<Logged>{} : failed);
    fb.call(false);
  }
}

// Whichever allocation of a load fails, the block reports the shortage (a configuration that
// lacks an item is never reported as loaded) and keeps nothing.
TEST_F(ConfigLoad, HeapFailureOnEachAllocationOfALoad) {
  store(FullElement());
  LoadFb fb(ctl(), Caller::NonCyclic);
  SetInstance(fb, "Stored");
  const test::FaultLoopResult result = test::FaultLoop(
      ctl().heap(), nullptr, [&] { return fb.call(true); },
      [&](const test::FaultRun& run, const Outputs& first) {
        if (first.flags() == "E") {
          EXPECT_TRUE(run.injected);
          EXPECT_STATUS(first.status, OVTRACE_E_NO_MEMORY);
          EXPECT_EQ(fb->Ident, 0u);
          fb.expectCycles({{false, "-", 0}});
        } else {
          EXPECT_EQ(first.flags(), "BD");
          EXPECT_STATUS(first.status, 0);
          ExpectFullConfiguration(*ConfigOf(fb->Ident));
          fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
        }
      });
  EXPECT_GT(result.failingPoints, 3u);
}

}  // namespace
}  // namespace fb_test
