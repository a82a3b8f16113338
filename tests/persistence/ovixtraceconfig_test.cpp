// The trace object's stored settings against the host configuration store: round trips, the
// rules for reading hand-edited elements, the REAL texts, store faults and heap faults.
#include <ctype.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sim/Config.h>
#include <sim/Controller.h>
#include <sim/Logbooks.h>

#include "module/ModuleEntry.h"
#include "ovtrace/OvTrace.h"
#include "persistence/OvixTraceConfig.h"
#include "persistence/SettingsSchema.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

using Trace::OvixTraceConfig;

// Together with kInstance this is the key under which a default-constructed record is stored.
// Stored() and the elementText() calls look the element up by it, and Element() spells the same
// two names out in its XML.
constexpr const char* kName = "pavoOrvane/TraceCfg";
constexpr const char* kInstance = "NewTraceConfig";

// The checks are non-fatal, so one run reports every differing field. REALs compare within 4 ULPs,
// which forgives parsing noise but not the rounding to six digits on save: 12.3456789 against a
// stored 12.3457 would fail, so records used for round trips need values with short decimal texts.
void ExpectSameRecord(const OvixTraceConfig& actual, const OvixTraceConfig& expected) {
  EXPECT_EQ(actual.typeId, expected.typeId);
  for (uint32_t i = 0; i < OvixTraceConfig::kDataPoints; ++i)
    EXPECT_EQ(actual.dataPoints[i], expected.dataPoints[i]) << "data point " << i + 1;
  EXPECT_FLOAT_EQ(actual.totalRecordingTime, expected.totalRecordingTime);
  EXPECT_FLOAT_EQ(actual.triggerOffsetTime, expected.triggerOffsetTime);
  EXPECT_FLOAT_EQ(actual.drivoxSampleTime, expected.drivoxSampleTime);
  EXPECT_EQ(actual.plcTaskClass, expected.plcTaskClass);
  EXPECT_FLOAT_EQ(actual.plcSampleTime, expected.plcSampleTime);
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(::testing::Message() << "start trigger " << t + 1);
    EXPECT_EQ(actual.startTriggers[t].condition, expected.startTriggers[t].condition);
    EXPECT_FLOAT_EQ(actual.startTriggers[t].threshold, expected.startTriggers[t].threshold);
    EXPECT_FLOAT_EQ(actual.startTriggers[t].window, expected.startTriggers[t].window);
    EXPECT_EQ(actual.startTriggers[t].dataPoint, expected.startTriggers[t].dataPoint);
  }
  EXPECT_EQ(actual.errorReaction, expected.errorReaction);
  EXPECT_EQ(actual.recordedDataName, expected.recordedDataName);
}

// Every field away from its default, names long enough to live on the heap.
OvixTraceConfig FullRecord() {
  OvixTraceConfig r;
  for (uint32_t i = 0; i < 20; ++i) {
    const std::string name = "Program:variableNumber" + std::to_string(i + 1);
    r.dataPoints[i].assign(name.data(), name.size());
  }
  r.totalRecordingTime = 3.0f;
  r.triggerOffsetTime = 1.0f;
  r.drivoxSampleTime = 0.002f;
  r.plcTaskClass = 8;
  r.plcSampleTime = 0.01f;
  r.startTriggers[0] = {44, 1.5f, 0.25f, "Program:variableNumber3"};
  r.startTriggers[1] = {34, -2.0f, 1e-5f, "*DVX:Conveyor:111"};
  r.errorReaction = 20;
  r.recordedDataName = "TankFillRecording_2026";
  return r;
}

// Builds an element without going through save, so load can be given texts that save does not
// write. Name and instance must stay equal to kName and kInstance; otherwise load would find no
// element, return success and leave the defaults, and the cases that expect no change would pass
// for the wrong reason.
std::string Element(const std::string& members) {
  return std::string(
             "<?xml version=\"1.0\"?>\n<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" "
             "type=\"tracecfg\" owner=\"pavoOrvane\" version=\"5.5.0\">\n") +
         members + "</element>\n";
}

// A hand-edited element: members in an order of their own, one the settings do not know, a third
// trigger, the task class's group with a stale value.
constexpr const char* kHandEdited =
    R"(  <property path="TrcTimingSettings/TrcTotalRecordingTime" type="REAL">2.5</property>
  <group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_7" />
  <property path="Notes/Author" type="STRING">me</property>
  <property path="TrcDataPointList/TrcDataPoint[2]" type="STRING">Tank:old</property>
  <group path="TrcTriggerSettings/TrcTriggerCondition[3]/TrcTriggerConditionSelection" value="ovTRACE_IN_WINDOW_EVENT" />
)";

constexpr const char* kFreshElement = R"(<?xml version="1.0"?>
<element name="pavoOrvane/TraceCfg" instance="NewTraceConfig" type="tracecfg" owner="pavoOrvane" version="5.5.0">
  <property path="pavoOrvaneTypeID" type="STRING">TraceCfg</property>
  <group path="TrcDataPointList" />
  <property path="TrcDataPointList/TrcDataPoint[1]" type="STRING">Program:variableNumber1</property>
  <property path="TrcDataPointList/TrcDataPoint[2]" type="STRING">Program:variableNumber2</property>
  <property path="TrcDataPointList/TrcDataPoint[3]" type="STRING">Program:variableNumber3</property>
  <property path="TrcDataPointList/TrcDataPoint[4]" type="STRING">Program:variableNumber4</property>
  <property path="TrcDataPointList/TrcDataPoint[5]" type="STRING">Program:variableNumber5</property>
  <property path="TrcDataPointList/TrcDataPoint[6]" type="STRING">Program:variableNumber6</property>
  <property path="TrcDataPointList/TrcDataPoint[7]" type="STRING">Program:variableNumber7</property>
  <property path="TrcDataPointList/TrcDataPoint[8]" type="STRING">Program:variableNumber8</property>
  <property path="TrcDataPointList/TrcDataPoint[9]" type="STRING">Program:variableNumber9</property>
  <property path="TrcDataPointList/TrcDataPoint[10]" type="STRING">Program:variableNumber10</property>
  <property path="TrcDataPointList/TrcDataPoint[11]" type="STRING">Program:variableNumber11</property>
  <property path="TrcDataPointList/TrcDataPoint[12]" type="STRING">Program:variableNumber12</property>
  <property path="TrcDataPointList/TrcDataPoint[13]" type="STRING">Program:variableNumber13</property>
  <property path="TrcDataPointList/TrcDataPoint[14]" type="STRING">Program:variableNumber14</property>
  <property path="TrcDataPointList/TrcDataPoint[15]" type="STRING">Program:variableNumber15</property>
  <property path="TrcDataPointList/TrcDataPoint[16]" type="STRING">Program:variableNumber16</property>
  <property path="TrcDataPointList/TrcDataPoint[17]" type="STRING">Program:variableNumber17</property>
  <property path="TrcDataPointList/TrcDataPoint[18]" type="STRING">Program:variableNumber18</property>
  <property path="TrcDataPointList/TrcDataPoint[19]" type="STRING">Program:variableNumber19</property>
  <property path="TrcDataPointList/TrcDataPoint[20]" type="STRING">Program:variableNumber20</property>
  <property path="TrcDataPointList/TrcDataPoint[21]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[22]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[23]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[24]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[25]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[26]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[27]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[28]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[29]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[30]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[31]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[32]" type="STRING" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[1]" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection" value="ovTRACE_GOES_ABOVE_WINDOW_EVENT" />
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerDataPoint" type="STRING">Program:variableNumber3</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcWindow" type="REAL">0.25</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">1.5</property>
  <group path="TrcTriggerSettings/TrcTriggerCondition[2]" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection" value="ovTRACE_LEAVE_WINDOW_EVENT" />
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerDataPoint" type="STRING">*DVX:Conveyor:111</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcWindow" type="REAL">1e-05</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">-2</property>
  <group path="TrcTimingSettings" />
  <group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_8" />
  <property path="TrcTimingSettings/TrcTotalRecordingTime" type="REAL">3</property>
  <property path="TrcTimingSettings/TrcTriggerOffsetTime" type="REAL">1</property>
  <property path="TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime" type="REAL">0.01</property>
  <property path="TrcTimingSettings/TrcDRIVOXSampleTime" type="REAL">0.002</property>
  <group path="TrcErrorHandlingSettings" />
  <property path="TrcErrorHandlingSettings/TrcErrorReactionSelection" type="STRING">TrcarSTOP</property>
  <group path="TrcRecordedSettings" />
  <property path="TrcRecordedSettings/TrcRecordedDataName" type="STRING">TankFillRecording_2026</property>
</element>
)";
constexpr const char* kResavedElement = R"(<?xml version="1.0"?>
<element name="pavoOrvane/TraceCfg" instance="NewTraceConfig" type="tracecfg" owner="pavoOrvane" version="5.5.0">
  <property path="TrcTimingSettings/TrcTotalRecordingTime" type="REAL">5</property>
  <group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_3" />
  <property path="Notes/Author" type="STRING">me</property>
  <property path="TrcDataPointList/TrcDataPoint[2]" type="STRING" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[3]/TrcTriggerConditionSelection" value="ovTRACE_IN_WINDOW_EVENT" />
  <property path="pavoOrvaneTypeID" type="STRING">TraceCfg</property>
  <group path="TrcDataPointList" />
  <property path="TrcDataPointList/TrcDataPoint[1]" type="STRING">Tank:level</property>
  <property path="TrcDataPointList/TrcDataPoint[3]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[4]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[5]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[6]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[7]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[8]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[9]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[10]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[11]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[12]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[13]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[14]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[15]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[16]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[17]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[18]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[19]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[20]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[21]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[22]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[23]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[24]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[25]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[26]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[27]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[28]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[29]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[30]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[31]" type="STRING" />
  <property path="TrcDataPointList/TrcDataPoint[32]" type="STRING" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[1]" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection" value="ovTRACE_ENTER_WINDOW_EVENT" />
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerDataPoint" type="STRING">Tank:level</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcWindow" type="REAL">1.25</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">0.5</property>
  <group path="TrcTriggerSettings/TrcTriggerCondition[2]" />
  <group path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection" value="ovTRACE_IN_WINDOW_EVENT" />
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerDataPoint" type="STRING" />
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcWindow" type="REAL">0</property>
  <property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">0</property>
  <group path="TrcTimingSettings" />
  <property path="TrcTimingSettings/TrcTriggerOffsetTime" type="REAL">0</property>
  <property path="TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime" type="REAL">0</property>
  <property path="TrcTimingSettings/TrcDRIVOXSampleTime" type="REAL">0.0004</property>
  <group path="TrcErrorHandlingSettings" />
  <property path="TrcErrorHandlingSettings/TrcErrorReactionSelection" type="STRING">TrcarCONTINUE</property>
  <group path="TrcRecordedSettings" />
  <property path="TrcRecordedSettings/TrcRecordedDataName" type="STRING">RecordedData</property>
</element>
)";

// Gives each test its own controller, whose configuration store and heap can be told to fail.
// Elements saved or faults armed in one test therefore do not reach the next.
class OvixTraceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller has to exist before the module starts and must outlive it, so TearDown goes
    // in the opposite order. If the assertion on module_ctor fails, GoogleTest skips the test body
    // but still runs TearDown.
    controller_.emplace();
    ASSERT_EQ(module_ctor(0), 0);
  }
  void TearDown() override {
    module_dtor(0);
    controller_.reset();
  }

  // Valid only between SetUp and TearDown, as it dereferences the optional controller; the same
  // holds for heap().
  sim::ConfigStore& store() { return controller_->config(); }
  sim::Heap& heap() { return controller_->heap(); }

  // A stored property's text, or a group's value (nullopt when missing).
  std::optional<std::string> Stored(const char* path, bool group = false) {
    // Opens the element through the host interface instead of calling load, so save can be checked
    // without trusting load to be right. An entry that exists but is empty gives "", which is
    // distinct from nullopt for a missing one.
    const CosyHandle h = cosyOpenElement(kName, kInstance);
    if (h == 0) return std::nullopt;
    char buffer[256] = {};
    uint32_t length = 0;
    // Group values and properties are read by different calls, so the flag must match how save
    // stores the path. REAL entries are requested as STRING too, which yields their text for
    // comparison.
    const int32_t ok = group ? cosyGetGroupValue(h, path, sizeof buffer, buffer, &length)
                             : cosyGetPropertyValue(h, path, "STRING", sizeof buffer, buffer, &length);
    // Closed before the result is examined, so the handle is released on the failure path as well.
    cosyCloseElement(h);
    if (ok == 0) return std::nullopt;
    return std::string(buffer, length);
  }

  // Held in an optional so that SetUp and TearDown, not the fixture's own construction and
  // destruction, decide when the controller lives.
  std::optional<sim::Controller> controller_;
};

TEST_F(OvixTraceConfigTest, SaveCreatesTheElementAndLoadReadsEveryFieldBack) {
  const OvixTraceConfig saved = FullRecord();
  EXPECT_STATUS(saved.save(), OVTRACE_S_OK);
  const auto elements = store().elements();
  // Fatal, because the lines below index elements[0].
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].name, kName);
  EXPECT_EQ(elements[0].instance, kInstance);
  EXPECT_EQ(elements[0].type, "tracecfg");
  EXPECT_EQ(elements[0].owner, "pavoOrvane");
  EXPECT_EQ(elements[0].version, "5.5.0");

  OvixTraceConfig loaded;
  EXPECT_STATUS(loaded.load(), OVTRACE_S_OK);
  ExpectSameRecord(loaded, saved);

  // A second save overwrites every entry, the emptied ones too.
  OvixTraceConfig fewer = saved;
  // Entry 0 keeps its name; the other entries are cleared.
  for (uint32_t i = 1; i < OvixTraceConfig::kDataPoints; ++i) fewer.dataPoints[i].clear();
  EXPECT_STATUS(fewer.save(), OVTRACE_S_OK);
  // Entry 20 held a name after the first save, while entry 32 was empty already. Both must read
  // back as "", not as missing: an old name left in entry 20 would reappear at the next load.
  EXPECT_EQ(Stored("TrcDataPointList/TrcDataPoint[20]"), "");
  EXPECT_EQ(Stored("TrcDataPointList/TrcDataPoint[32]"), "");
  OvixTraceConfig reloaded;
  EXPECT_STATUS(reloaded.load(), OVTRACE_S_OK);
  ExpectSameRecord(reloaded, fewer);

  // An instance of its own is a separate element.
  OvixTraceConfig other("OtherConfig");
  EXPECT_STATUS(other.save(), OVTRACE_S_OK);
  EXPECT_EQ(store().elements().size(), 2u);
}

// The element a save writes, byte for byte: a fresh one, and one saved over a hand-edited element,
// whose members keep their places and whose foreign members stay.
TEST_F(OvixTraceConfigTest, SavedElementIsByteForByteTheStoredForm) {
  ASSERT_STATUS(FullRecord().save(), OVTRACE_S_OK);
  EXPECT_EQ(store().elementText(kName, kInstance), std::string(kFreshElement));

  ASSERT_TRUE(store().putElementText(Element(kHandEdited))) << store().lastError();
  OvixTraceConfig r;
  r.startTriggers[0] = {24, 0.5f, 1.25f, "Tank:level"};
  r.plcTaskClass = 3;
  r.dataPoints[0] = "Tank:level";
  ASSERT_STATUS(r.save(), OVTRACE_S_OK);
  EXPECT_EQ(store().elementText(kName, kInstance), std::string(kResavedElement));
}

// Every row of the table of stored settings is saved at its path in the form of its kind and read
// back into its field, with no code of its own: what a new row needs is its field.
TEST_F(OvixTraceConfigTest, EveryRowIsSavedAtItsPathAndReadBack) {
  namespace Schema = Trace::SettingsSchema;
  using Schema::Kind;
  OvixTraceConfig saved;
  std::vector<std::pair<std::string, std::string>> texts;  // path (or a group's), stored text
  float real = 1.25f;
  for (const Schema::Setting& s : Schema::kSettings) {
    SCOPED_TRACE(s.path);
    switch (s.kind) {
      case Kind::Group:
        break;
      case Kind::Real: {
        s.real(saved) = real;
        char text[OvixTraceConfig::kRealTextSize + 1];
        OvixTraceConfig::FormatReal(real, text);
        texts.emplace_back(s.path, text);
        real += 1.0f;
        break;
      }
      case Kind::Choice:
      case Kind::ChoiceGroup: {
        // The last text, none of them the default.
        const Schema::EnumText& last = s.enumeration->items[s.enumeration->count - 1];
        ASSERT_NE(s.choice(saved), last.value);
        s.choice(saved) = last.value;
        texts.emplace_back(std::string(s.kind == Kind::ChoiceGroup ? "group " : "") + s.path, last.text);
        break;
      }
      case Kind::Text:
        // NOLINTNEXTLINE(readability-redundant-string-cstr): the record's strings are another type
        s.text(saved, 0) = (std::string("Text of ") + s.path).c_str();
        texts.emplace_back(s.path, s.fixedText != nullptr ? s.fixedText : std::string("Text of ") + s.path);
        break;
      case Kind::TextList:
        for (uint32_t n = 1; n <= s.count; ++n) {
          const std::string path = s.path + std::to_string(n) + "]";
          // NOLINTNEXTLINE(readability-redundant-string-cstr): the record's strings are another type
          s.text(saved, n - 1) = ("Entry " + std::to_string(n)).c_str();
          texts.emplace_back(path, "Entry " + std::to_string(n));
        }
        break;
    }
  }
  ASSERT_STATUS(saved.save(), OVTRACE_S_OK);
  for (const auto& [path, text] : texts) {
    const bool group = path.rfind("group ", 0) == 0;
    EXPECT_EQ(Stored((group ? path.substr(6) : path).c_str(), group), text) << path;
  }
  OvixTraceConfig loaded;
  ASSERT_STATUS(loaded.load(), OVTRACE_S_OK);
  // The type id is read back as stored, the fixed text.
  saved.typeId = OvixTraceConfig::kTypeId;
  ExpectSameRecord(loaded, saved);
}

TEST_F(OvixTraceConfigTest, StoredTexts) {
  OvixTraceConfig r;
  // Codes without a text are treated differently on save. Task class 0 is written as
  // "TrcCyclic_1", while condition 0 and reaction 11 are written as "unknown".
  r.plcTaskClass = 0;
  r.startTriggers[0].condition = 0;
  r.startTriggers[1].condition = 54;
  r.errorReaction = 11;
  r.totalRecordingTime = 12.3456789f;
  // Has no effect on the stored text: the first case below still expects "TraceCfg", so save does
  // not write the record's own typeId.
  r.typeId = "Changed";
  ASSERT_STATUS(r.save(), OVTRACE_S_OK);

  const struct {
    const char* path;
    bool group;
    const char* text;
  } cases[] = {
      {"pavoOrvaneTypeID", false, "TraceCfg"},
      {"TrcTimingSettings/TrcPVTaskClass", true, "TrcCyclic_1"},
      {"TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection", true, "unknown"},
      {"TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection", true,
       "ovTRACE_GOES_BELOW_WINDOW_EVENT"},
      {"TrcErrorHandlingSettings/TrcErrorReactionSelection", false, "unknown"},
      {"TrcTimingSettings/TrcDRIVOXSampleTime", false, "0.0004"},
      {"TrcTimingSettings/TrcTotalRecordingTime", false, "12.3457"},
      {"TrcTimingSettings/TrcTriggerOffsetTime", false, "0"},
      {"TrcRecordedSettings/TrcRecordedDataName", false, "RecordedData"},
      {"TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerDataPoint", false, ""},
  };
  // A missing entry fails here too, since nullopt never equals a text.
  for (const auto& c : cases) EXPECT_EQ(Stored(c.path, c.group), c.text) << c.path;

  // "unknown" reads back as unknown: the loaded record keeps its values.
  OvixTraceConfig loaded;
  // Set to known codes other than the saved 0 and 11, so that a load which wrote anything into
  // these fields would show.
  loaded.startTriggers[0].condition = 30;
  loaded.errorReaction = 20;
  ASSERT_STATUS(loaded.load(), OVTRACE_S_OK);
  EXPECT_EQ(loaded.startTriggers[0].condition, 30u);
  EXPECT_EQ(loaded.errorReaction, 20u);
  // The saved 0 returns as 1 because the text stored for it was "TrcCyclic_1".
  EXPECT_EQ(loaded.plcTaskClass, 1u);
  // Exact comparison is possible because the stored text has the same digits as the literal, and
  // both convert to the same float.
  EXPECT_EQ(loaded.totalRecordingTime, 12.3457f);
}

TEST(OvixTraceConfigEnums, TablesMapBothWays) {
  const struct {
    const char* (*text)(uint32_t);
    bool (*value)(const char*, uint32_t&);
    std::vector<std::pair<uint32_t, const char*>> pairs;
  } tables[] = {
      {OvixTraceConfig::EventText,
       OvixTraceConfig::EventValue,
       {{20, "ovTRACE_IN_WINDOW_EVENT"},
        {30, "ovTRACE_OUT_OF_WINDOW_EVENT"},
        {40, "ovTRACE_ABOVE_THRESHOLD_EVENT"},
        {50, "ovTRACE_BELOW_THRESHOLD_EVENT"},
        {24, "ovTRACE_ENTER_WINDOW_EVENT"},
        {34, "ovTRACE_LEAVE_WINDOW_EVENT"},
        {44, "ovTRACE_GOES_ABOVE_WINDOW_EVENT"},
        {54, "ovTRACE_GOES_BELOW_WINDOW_EVENT"}}},
      {OvixTraceConfig::TaskClassText,
       OvixTraceConfig::TaskClassValue,
       {{1, "TrcCyclic_1"},
        {2, "TrcCyclic_2"},
        {3, "TrcCyclic_3"},
        {4, "TrcCyclic_4"},
        {5, "TrcCyclic_5"},
        {6, "TrcCyclic_6"},
        {7, "TrcCyclic_7"},
        {8, "TrcCyclic_8"}}},
      {OvixTraceConfig::ErrorReactionText,
       OvixTraceConfig::ErrorReactionValue,
       {{10, "TrcarCONTINUE"}, {20, "TrcarSTOP"}}},
  };
  for (const auto& t : tables) {
    uint32_t known = 0;
    // Scanning every code from 0 to 99 also catches a code that has a text but is absent from the
    // expected pairs; walking the pairs alone would not. For the event table the scan must find
    // exactly eight.
    for (uint32_t v = 0; v < 100; ++v) {
      const char* text = t.text(v);
      if (text == nullptr) continue;
      ++known;
      uint32_t back = 0;
      EXPECT_TRUE(t.value(text, back)) << text;
      EXPECT_EQ(back, v) << text;
    }
    EXPECT_EQ(known, t.pairs.size());
    for (const auto& [value, text] : t.pairs) {
      EXPECT_STREQ(t.text(value), text);
      // Matching is exact: neither a lower-case spelling nor a trailing space is accepted.
      std::string lower(text);
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // A failed lookup must leave its output argument alone. The 999 is no code of these tables,
      // so a stray write would be noticed.
      uint32_t untouched = 999;
      EXPECT_FALSE(t.value(lower.c_str(), untouched)) << lower;
      EXPECT_FALSE(t.value((std::string(text) + " ").c_str(), untouched)) << text;
      EXPECT_EQ(untouched, 999u);
    }
    uint32_t untouched = 999;
    EXPECT_FALSE(t.value("", untouched));
    EXPECT_FALSE(t.value(nullptr, untouched));
  }
}

TEST(OvixTraceConfigReal, TextsAreThoseOfPercentGInTheCLocale) {
  // snprintf takes its decimal separator from LC_NUMERIC, so the reference texts depend on this
  // call. The setting applies to the whole process and stays in force after the test.
  ASSERT_NE(setlocale(LC_NUMERIC, "C"), nullptr);
  const float inf = std::numeric_limits<float>::infinity();
  // Several values sit at the edges where %g changes form. With six significant digits, 999999
  // stays plain while 999999.5 rounds up to 1e+06; 0.0001 stays plain while 0.00009999 becomes
  // 9.999e-05.
  const struct {
    float value;
    const char* text;  // null: only compared with snprintf
  } cases[] = {
      {5.0f, "5"},
      {0.0004f, "0.0004"},
      {1e-5f, "1e-05"},
      {1234567.0f, "1.23457e+06"},
      {12.3456789f, "12.3457"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {100000.0f, "100000"},
      {999999.0f, "999999"},
      {999999.5f, "1e+06"},
      {0.0001f, "0.0001"},
      {0.00009999f, "9.999e-05"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.333333"},
      {3.4028235e38f, "3.40282e+38"},
      {1.17549435e-38f, "1.17549e-38"},
      {1.4e-45f, "1.4013e-45"},
      {inf, "inf"},
      {-inf, "-inf"},
      {123456.7f, "123457"},
      {-1e-10f, "-1e-10"},
  };
  for (const auto& c : cases) {
    char expected[64];
    snprintf(expected, sizeof expected, "%g", static_cast<double>(c.value));
    // One more than kRealTextSize leaves room for the terminating zero; the returned length does
    // not count it.
    char text[OvixTraceConfig::kRealTextSize + 1];
    const size_t length = OvixTraceConfig::FormatReal(c.value, text);
    EXPECT_STREQ(text, expected) << c.value;
    EXPECT_EQ(length, strlen(expected));
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
    }
  }
}

TEST(OvixTraceConfigReal, ParseReadsTheNumberPrefixAndZeroOtherwise) {
  // Leading blanks and one sign are accepted, and reading stops at the first character that does
  // not fit: "\t7,5" gives 7 and "+-1" gives 0. A value beyond float range, such as 1e40, gives 0
  // and not infinity, as do "nan" and "-inf".
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"12.3457", 12.3457f},
      {"0.0004", 0.0004f},
      {"1e-05", 1e-5f},
      {"  +2.5e-1xyz", 0.25f},
      {"-3", -3.0f},
      {"\t7,5", 7.0f},
      {"abc", 0.0f},
      {"+-1", 0.0f},
      {".5", 0.5f},
      {"1e40", 0.0f},
      {"nan", 0.0f},
      {"-inf", 0.0f},
      {"", 0.0f},
      {"5.", 5.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(OvixTraceConfig::ParseReal(c.text), c.value) << '"' << c.text << '"';
}

// Each case: the stored members, and what loading them changes in a default record.
struct LoadCase {
  const char* what;
  const char* members;
  // Applied to a fresh default record, so an empty function states that loading must change
  // nothing.
  std::function<void(OvixTraceConfig&)> expect;
};

TEST_F(OvixTraceConfigTest, LoadRulesForHandEditedElements) {
  const LoadCase cases[] = {
      {"no members", "", [](OvixTraceConfig&) {}},
      {"duplicates and empty names are skipped",
       R"(<property path="TrcDataPointList/TrcDataPoint[1]" type="STRING">A</property>
<property path="TrcDataPointList/TrcDataPoint[2]" type="STRING"></property>
<property path="TrcDataPointList/TrcDataPoint[3]" type="STRING">B</property>
<property path="TrcDataPointList/TrcDataPoint[4]" type="STRING">A</property>
)",
       [](OvixTraceConfig& r) {
         r.dataPoints[0] = "A";
         r.dataPoints[1] = "B";
       }},
      {"gaps close up, entries beyond 32 and other types are read as text",
       R"(<property path="TrcDataPointList/TrcDataPoint[33]" type="STRING">Z</property>
<property path="TrcDataPointList/TrcDataPoint[7]" type="STRING">Task:seven</property>
<property path="TrcDataPointList/TrcDataPoint[32]" type="DINT">32</property>
<property path="TrcDataPointList/TrcDataPoint[0]" type="STRING">Zero</property>
)",
       [](OvixTraceConfig& r) {
         r.dataPoints[0] = "Task:seven";
         r.dataPoints[1] = "32";
       }},
      {"known enumeration texts",
       R"(<group path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection" value="ovTRACE_BELOW_THRESHOLD_EVENT" />
<group path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection" value="ovTRACE_ENTER_WINDOW_EVENT" />
<group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_3" />
<property path="TrcErrorHandlingSettings/TrcErrorReactionSelection" type="STRING">TrcarSTOP</property>
)",
       [](OvixTraceConfig& r) {
         r.startTriggers[0].condition = 50;
         r.startTriggers[1].condition = 24;
         r.plcTaskClass = 3;
         r.errorReaction = 20;
       }},
      {"unknown, miscased and valueless enumeration texts keep the fields",
       R"(<group path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection" value="ovtrace_below_threshold_event" />
<group path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection" />
<group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_9" />
<property path="TrcErrorHandlingSettings/TrcErrorReactionSelection" type="STRING">TrcarSTOP </property>
)",
       [](OvixTraceConfig&) {}},
      {"a task class stored as a property is no group value",
       R"(<property path="TrcTimingSettings/TrcPVTaskClass" type="STRING">TrcCyclic_2</property>
)",
       [](OvixTraceConfig&) {}},
      {"REALs: numbers, not numbers (kept), empty, cut at 20 characters",
       R"(<property path="TrcTimingSettings/TrcTotalRecordingTime" type="REAL">abc</property>
<property path="TrcTimingSettings/TrcTriggerOffsetTime" type="REAL"></property>
<property path="TrcTimingSettings/TrcDRIVOXSampleTime" type="REAL">0.000000000000000000012345</property>
<property path="TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime" type="REAL">12.3457</property>
<property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcWindow" type="REAL"> 2.5</property>
<property path="TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">1e40</property>
<property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcWindow" type="STRING">3</property>
<property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcThreshold" type="REAL">-7.25e-3</property>
)",
       [](OvixTraceConfig& r) {
         r.drivoxSampleTime = 0.0f;
         r.plcSampleTime = 12.3457f;
         r.startTriggers[0].window = 2.5f;
         r.startTriggers[0].threshold = 0.0f;
         r.startTriggers[1].threshold = -7.25e-3f;
       }},
      {"names: type id unchecked, empty recorded data name kept, trigger data points",
       R"(<property path="pavoOrvaneTypeID" type="STRING">SomethingElse</property>
<property path="TrcRecordedSettings/TrcRecordedDataName" type="STRING"></property>
<property path="TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerDataPoint" type="STRING">Tank:level</property>
)",
       [](OvixTraceConfig& r) {
         r.typeId = "SomethingElse";
         r.startTriggers[1].dataPoint = "Tank:level";
       }},
      {"recorded data name",
       R"(<property path="TrcRecordedSettings/TrcRecordedDataName" type="STRING">Run 7</property>
)",
       [](OvixTraceConfig& r) { r.recordedDataName = "Run 7"; }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store().putElementText(Element(c.members))) << store().lastError();
    OvixTraceConfig loaded;
    EXPECT_STATUS(loaded.load(), OVTRACE_S_OK);
    OvixTraceConfig expected;
    c.expect(expected);
    ExpectSameRecord(loaded, expected);
  }
}

TEST_F(OvixTraceConfigTest, LoadAddsNamesAfterThoseTheRecordHolds) {
  ASSERT_TRUE(
      store().putElementText(Element(R"(<property path="TrcDataPointList/TrcDataPoint[1]" type="STRING">B</property>
<property path="TrcDataPointList/TrcDataPoint[2]" type="STRING">C</property>
)")));
  OvixTraceConfig r;
  // The record starts with A and B while the store holds B and C. B is already present and is not
  // added again, so C lands in the first free slot, index 2.
  r.dataPoints[0] = "A";
  r.dataPoints[1] = "B";
  EXPECT_STATUS(r.load(), OVTRACE_S_OK);
  EXPECT_EQ(r.dataPoints[0], "A");
  EXPECT_EQ(r.dataPoints[1], "B");
  EXPECT_EQ(r.dataPoints[2], "C");
  EXPECT_EQ(r.dataPoints[3], "");
}

TEST_F(OvixTraceConfigTest, MissingOrUnopenableElementKeepsTheRecord) {
  const OvixTraceConfig before = FullRecord();
  OvixTraceConfig r = before;
  EXPECT_STATUS(r.load(), OVTRACE_S_OK);
  ExpectSameRecord(r, before);

  ASSERT_STATUS(OvixTraceConfig().save(), OVTRACE_S_OK);
  store().failOpens(1);
  EXPECT_STATUS(r.load(), OVTRACE_E_INTERNAL);
  ExpectSameRecord(r, before);
}

// A stored element that cannot be read is told from a missing one, so that the owner does not
// take its defaults for the stored settings; the probe stores nothing.
TEST_F(OvixTraceConfigTest, UnreadableElementIsReportedMissingOneIsNot) {
  OvixTraceConfig r = FullRecord();
  EXPECT_STATUS(r.load(), OVTRACE_S_OK);
  EXPECT_TRUE(store().elements().empty()) << "looking for the element stored one";
  EXPECT_EQ(store().openHandles(), 0u);

  ASSERT_STATUS(OvixTraceConfig().save(), OVTRACE_S_OK);
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"one failing open", [&] { store().failOpens(1); }},
      {"every open failing", [&] { store().failOpens(sim::ConfigStore::kForever); }},
      {"malformed file", [&] { std::ofstream(store().elementFile(kName, kInstance)) << "<element name=\"x\""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    EXPECT_STATUS(r.load(), OVTRACE_E_INTERNAL);
    ExpectSameRecord(r, FullRecord());
    EXPECT_EQ(store().openHandles(), 0u);
    store().clearFaults();
  }
  // Nor is the malformed file replaced by a save.
  EXPECT_STATUS(OvixTraceConfig().save(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(store().elementText(kName, kInstance), "<element name=\"x\"");
}

// A stored REAL that is no number, not finite as a REAL, or negative where a time cannot be keeps
// the field, and the logbook names it with the text found.
TEST_F(OvixTraceConfigTest, UnreadableRealKeepsTheFieldAndIsLogged) {
  using Field = float& (*)(OvixTraceConfig&);
  const Field total = [](OvixTraceConfig& r) -> float& { return r.totalRecordingTime; };
  const Field offset = [](OvixTraceConfig& r) -> float& { return r.triggerOffsetTime; };
  const Field drive = [](OvixTraceConfig& r) -> float& { return r.drivoxSampleTime; };
  const Field plc = [](OvixTraceConfig& r) -> float& { return r.plcSampleTime; };
  const Field window2 = [](OvixTraceConfig& r) -> float& { return r.startTriggers[1].window; };
  const Field threshold1 = [](OvixTraceConfig& r) -> float& { return r.startTriggers[0].threshold; };
  constexpr const char* kWindow2 = "TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcWindow";
  constexpr const char* kThreshold1 =
      "TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcThreshold";
  const struct {
    const char* path;
    const char* text;
    Field field;
    const char* logged;  // null: read, nothing logged
    float read;
  } cases[] = {
      {"TrcTimingSettings/TrcTotalRecordingTime", "abc", total,
       "Stored REAL TrcTotalRecordingTime unreadable: 'abc', kept", 0},
      {"TrcTimingSettings/TrcTotalRecordingTime", "inf", total,
       "Stored REAL TrcTotalRecordingTime unreadable: 'inf', kept", 0},
      {"TrcTimingSettings/TrcTotalRecordingTime", "1e39", total,
       "Stored REAL TrcTotalRecordingTime unreadable: '1e39', kept", 0},
      {"TrcTimingSettings/TrcTotalRecordingTime", "-3", total,
       "Stored REAL TrcTotalRecordingTime unreadable: '-3', kept", 0},
      {"TrcTimingSettings/TrcDRIVOXSampleTime", "nan", drive, "Stored REAL TrcDRIVOXSampleTime unreadable: 'nan', kept",
       0},
      {"TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", "-0.01", plc,
       "Stored REAL TrcPLCSampleTime unreadable: '-0.01', kept", 0},
      {kWindow2, "1e39", window2, "Stored REAL TrcWindow (trigger 2) unreadable: '1e39', kept", 0},
      {kThreshold1, "-1e39xxxxxxxxxxxxxxxxxxxxxx", threshold1,
       "Stored REAL TrcThreshold (trigger 1) unreadable: '-1e39xxxxxxxxxxxxxxx', kept", 0},
      // Negative is a time before the trigger, a threshold like any other, and a window the
      // engine refuses with its trigger.
      {"TrcTimingSettings/TrcTriggerOffsetTime", "-3", offset, nullptr, -3.0f},
      {kThreshold1, "-3", threshold1, nullptr, -3.0f},
      {kWindow2, "-1", window2, nullptr, -1.0f},
      {"TrcTimingSettings/TrcTotalRecordingTime", "0.5", total, nullptr, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " = " << c.text);
    ASSERT_TRUE(store().putElementText(
        Element(std::string("<property path=\"") + c.path + "\" type=\"REAL\">" + c.text + "</property>\n")))
        << store().lastError();
    // Away from the defaults, so that a kept field shows.
    OvixTraceConfig r = FullRecord();
    const size_t mark = controller_->logbooks().entries("$diag").size();
    EXPECT_STATUS(r.load(), OVTRACE_S_OK);
    OvixTraceConfig expected = FullRecord();
    if (c.logged == nullptr) c.field(expected) = c.read;
    ExpectSameRecord(r, expected);
    const std::vector<sim::LogEntry> entries = controller_->logbooks().entries("$diag");
    std::vector<std::string> texts;
    for (size_t i = mark; i < entries.size(); ++i) {
      texts.push_back(entries[i].text());
      EXPECT_STATUS(entries[i].eventId, OVTRACE_E_INVALID_ARGUMENT);
      EXPECT_LE(entries[i].text().size(), 79u);
    }
    EXPECT_EQ(texts, c.logged != nullptr ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST_F(OvixTraceConfigTest, FailedSaveIsReportedAndLeavesTheStoredFile) {
  ASSERT_STATUS(FullRecord().save(), OVTRACE_S_OK);
  // The whole element text is kept, so the comparisons below catch any change to the stored file,
  // not just to fields that load reads.
  const std::optional<std::string> before = store().elementText(kName, kInstance);
  ASSERT_TRUE(before.has_value());

  OvixTraceConfig changed;
  changed.recordedDataName = "Changed";
  store().failNthSave(1);
  EXPECT_STATUS(changed.save(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(store().elementText(kName, kInstance), before);

  // Not openable although stored: creating it is refused too.
  store().failOpens(1);
  // This save uses up the single refused open, which is why the load at the end of the test can
  // open the element again.
  EXPECT_STATUS(changed.save(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(store().elementText(kName, kInstance), before);
  // Neither failed save may leave its element handle open.
  EXPECT_EQ(store().openHandles(), 0u);

  OvixTraceConfig loaded;
  ASSERT_STATUS(loaded.load(), OVTRACE_S_OK);
  ExpectSameRecord(loaded, FullRecord());
}

TEST_F(OvixTraceConfigTest, HeapFailuresDuringLoadLeaveTheRecordWhole) {
  ASSERT_STATUS(FullRecord().save(), OVTRACE_S_OK);
  // An optional lets each run of the loop build a fresh default record and destroy it again, so
  // one run's strings do not carry over into the next.
  std::optional<OvixTraceConfig> r;
  const test::FaultLoopResult result = test::FaultLoop(
      heap(), [&] { r.emplace(); }, [&] { return r->load(); },
      [&](const test::FaultRun& run, Status status) {
        EXPECT_STATUS(status, run.injected ? OVTRACE_E_NO_MEMORY : OVTRACE_S_OK);
        // Load is all or nothing: whichever allocation fails, the record must still equal a
        // default one. Writing fields straight into the record while names are still being read
        // would break this.
        ExpectSameRecord(*r, run.injected ? OvixTraceConfig() : FullRecord());
        // The element must be closed on every way out of load, including a failed allocation.
        EXPECT_EQ(store().openHandles(), 0u);
        r.reset();
      });
  // Guards against a loop that injects few or no faults and so proves nothing. FullRecord has
  // twenty long data point names besides its other texts, so more than 20 points are expected.
  EXPECT_GT(result.failingPoints, 20u);
}

TEST_F(OvixTraceConfigTest, SaveTakesNothingFromTheModuleHeap) {
  // Built before the counters are read and the fault is armed, since its long names need heap
  // memory themselves.
  const OvixTraceConfig r = FullRecord();
  const uint64_t before = heap().allocations();
  const int64_t blocks = heap().blocksInUse();
  heap().failFrom(1);
  const Status status = r.save();
  // Allocation is restored before any check runs, which is why the status is kept in a variable
  // first. An unchanged allocation count rules out temporary use, and an unchanged block count
  // shows that nothing was released either.
  heap().failFrom(0);
  EXPECT_STATUS(status, OVTRACE_S_OK);
  EXPECT_EQ(heap().allocations(), before);
  EXPECT_EQ(heap().blocksInUse(), blocks);
}

}  // namespace
