// The trace object's methods through the object host: the data-point list and the two trigger
// slots with their status words and logbook entries, a whole recording driven by the object and
// read through the records object, the reset to the stored settings, the saving of the settings,
// the configuration-load notification and the export.
#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rtapi/cosy.h>
#include <rtapi/ovix.h>
#include <sim/FileSystem.h>
#include <sim/Logbooks.h>
#include <sim/Variables.h>

#include "ObjectsFixture.h"
#include "ovtrace/OvTrace.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace objects_test {
namespace {

using sim::ObjectHost;
using Args = std::vector<ovix_var_container_t>;

// The logbook that diag() reads. Tests take its size as a mark before a call and look only at what
// was added after it, so entries written at start-up do not disturb the counts.
constexpr const char* kDiag = "$diag";

// The coded blob of one text item, one 32-bit integer item and one word item.
std::vector<uint8_t> TextBlob(const std::string& text) {
  // Tag byte 0x01, the characters, then a terminating zero: "gA" becomes 01 67 41 00. The zero is
  // added as a one-character string because appending the literal "\0" would add nothing.
  const std::string blob = std::string(1, '\x01') + text + std::string(1, '\0');
  return std::vector<uint8_t>(blob.begin(), blob.end());
}
// Tag byte 0x45, then the value with its low byte first: 32 gives 45 20 00 00 00, and -3, passed
// as 0xFFFFFFFD, gives 45 FD FF FF FF.
std::vector<uint8_t> IntBlob(uint32_t value) {
  return {0x45, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}
// Tag 100 and a zero word: the entry expected when the caller passed no STRING at all. For an
// empty STRING the word is an address that cannot be predicted, so there only the tag and the
// length are checked.
const std::vector<uint8_t> kNullWordBlob = {100, 0, 0, 0, 0};

class MethodsTest : public ObjectsFixture {
 protected:
  // Declares the variables that the tests use as data points and triggers. The typed ones hand
  // back an address, through which a test changes the value that the running task class sees.
  void prepare(sim::Controller& c) override {
    gA = c.variables().declareAs<float>("gA", sim::Iec::REAL);
    gB = c.variables().declareAs<float>("gB", sim::Iec::REAL);
    gOn = c.variables().declareAs<uint8_t>("gOn", sim::Iec::BOOL);
    // One more than the 32 places of the list. The 33rd name is a real variable too, so its
    // refusal can only come from the full list and not from an unknown name.
    for (int i = 0; i < 33; ++i) c.variables().declare("gN" + std::to_string(i), sim::Iec::DINT);
  }

  // Looked up anew on each call, so a test that restarts the controller gets the new object and
  // not a stale pointer. A missing object is reported here, but the null pointer still goes back
  // to the caller.
  ovix_instance_base_t* object() {
    ovix_instance_base_t* found = traceObject();
    EXPECT_NE(found, nullptr) << "the trace object is not published";
    return found;
  }

  int32_t invoke(const char* name, Args in = {}) {
    Args out;
    const int32_t status = ObjectHost::invoke(object(), name, in, out, 0);
    host().free(in);
    host().free(out);
    return status;
  }
  int32_t setValue(const char* name, ovix_var_container_t value) {
    const int32_t status = ObjectHost::setVal(object(), name, value);
    host().free(value);
    return status;
  }
  int32_t add(const std::string& name) { return invoke("AddDataPoint", {host().makeString(name)}); }
  int32_t remove(const std::string& name) { return invoke("RemoveDataPoint", {host().makeString(name)}); }
  Args trigger(int32_t condition, const std::string& name, float threshold, float window) {
    return {host().makeDint(condition), host().makeString(name), host().makeReal(threshold), host().makeReal(window)};
  }

  std::string text(const char* name) {
    ovix_var_container_t out = ObjectHost::empty();
    EXPECT_STATUS(ObjectHost::getVal(object(), name, out), OVTRACE_S_OK) << name;
    std::string value = ObjectHost::readString(out).value_or("<not a STRING>");
    host().free(out);
    return value;
  }
  double number(const char* name) {
    ovix_var_container_t out = ObjectHost::empty();
    EXPECT_STATUS(ObjectHost::getVal(object(), name, out), OVTRACE_S_OK) << name;
    double value = -999.0;
    if (auto i = ObjectHost::readInteger(out)) value = static_cast<double>(*i);
    if (auto r = ObjectHost::readReal(out)) value = *r;
    host().free(out);
    return value;
  }
  int32_t status() { return static_cast<int32_t>(number("TraceStatus")); }
  std::vector<std::string> list() {
    std::vector<std::string> names;
    for (int n = 1; n <= 32; ++n) {
      const std::string name = text(("DataPoint" + std::to_string(n)).c_str());
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }
  struct Slot {
    int32_t condition;
    std::string name;
    float threshold;
    float window;
    bool operator==(const Slot&) const = default;
  };
  Slot slot(int n) {
    const std::string p = "StartTrigger" + std::to_string(n) + "_";
    return {static_cast<int32_t>(number((p + "Condition").c_str())), text((p + "DataPoint").c_str()),
            static_cast<float>(number((p + "Threshold").c_str())), static_cast<float>(number((p + "Window").c_str()))};
  }
  static Slot Free() { return {IN_WINDOW, "", 0.0f, 0.0f}; }

  std::vector<sim::LogEntry> diag() { return ctl().logbooks().entries(kDiag); }
  // The entries written since the mark.
  std::vector<sim::LogEntry> since(size_t mark) {
    // With a mark of 5 and 7 entries this gives the last two. The mark is limited to the current
    // size, so a mark beyond the end gives an empty vector instead of an iterator outside the
    // range.
    std::vector<sim::LogEntry> all = diag();
    return std::vector<sim::LogEntry>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }

  // Polls the object (which moves the recorder on) while task class 1 runs.
  bool runUntilStatus(int32_t wanted, uint32_t cycles = 2000) {
    // The status is read before each cycle, so no cycle runs if the wanted state is already there.
    // The check after the loop covers the state that the last cycle brought about.
    for (uint32_t i = 0; i < cycles; ++i) {
      if (status() == wanted) return true;
      ctl().runCycles(1, 1);
    }
    return status() == wanted;
  }

  // The recorded series of a data point through the records object.
  struct Series {
    // Values stay empty unless the call succeeded and its first output was an LREAL array, so
    // tests check the status before they look at the values.
    int32_t status = 0;
    std::vector<double> values;
  };
  // Asks for two outputs and uses only the first, the array of samples. The values are copied out
  // before the containers are freed, so the series remains valid afterwards.
  Series recorded(const std::string& name) {
    Args in = {host().makeString(name), host().makeInteger(OVIX_TYPE_UINT, 1000),
               host().makeInteger(OVIX_TYPE_LINT, 0)};
    Args out;
    Series s;
    s.status = ObjectHost::invoke(recordsObject(), "GetRecordedDataArray", in, out, 2);
    if (s.status == OVTRACE_S_OK && !out.empty()) s.values = ObjectHost::readLRealArray(out[0]).value_or(s.values);
    host().free(in);
    host().free(out);
    return s;
  }

  // Addresses of the variables declared in prepare(), null until then. Writing through them
  // between two runCycles() calls sets what the next cycle finds.
  float* gA = nullptr;
  float* gB = nullptr;
  uint8_t* gOn = nullptr;
};

// ---- Data-point list ------------------------------------------------------------------------

TEST_F(MethodsTest, AddDataPointKeepsTheListAndLogsWhatHappened) {
  struct Step {
    const char* name;
    int32_t logged;
    std::vector<std::string> list;
  };
  const Step steps[] = {
      {"gA", OVTRACE_I_DATAPOINT_ADDED, {"gA"}},
      {"gB", OVTRACE_I_DATAPOINT_ADDED, {"gA", "gB"}},
      // Already there: the engine's answer (a success), the list unchanged.
      {"gA", OVTRACE_I_DATAPOINT_LISTED, {"gA", "gB"}},
      {"::gB", OVTRACE_I_DATAPOINT_LISTED, {"gA", "gB"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t mark = diag().size();
    const int32_t r = add(s.name);
    EXPECT_GE(r, 0);
    const std::vector<sim::LogEntry> entries = since(mark);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STATUS(entries[0].eventId, s.logged);
    EXPECT_EQ(entries[0].dataFormat, 2u);
    EXPECT_EQ(entries[0].data, TextBlob(s.name));
    EXPECT_EQ(list(), s.list);
  }
}

TEST_F(MethodsTest, AddDataPointRefusesMissingNamesAndKeepsTheListOnEngineFailures) {
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
  struct Case {
    const char* label;
    Args args;
    int32_t status;
  };
  const Case cases[] = {
      {"no argument", {}, OVTRACE_E_DATAPOINT_ARGUMENT},
      {"not a STRING", {host().makeDint(7)}, OVTRACE_E_DATAPOINT_ARGUMENT},
      {"empty", {host().makeString("")}, OVTRACE_E_DATAPOINT_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = diag().size();
    EXPECT_STATUS(invoke("AddDataPoint", c.args), c.status);
    const std::vector<sim::LogEntry> entries = since(mark);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STATUS(entries[0].eventId, c.status);
    ASSERT_EQ(entries[0].data.size(), 5u);  // the word item: tag and the text's address
    EXPECT_EQ(entries[0].data[0], 100);
    if (c.args.empty() || c.args[0].type != OVIX_TYPE_STRING) {
      EXPECT_EQ(entries[0].data, kNullWordBlob);
    }
  }

  const size_t mark = diag().size();
  const int32_t r = add("gMissing");
  EXPECT_LT(r, 0);
  const std::vector<sim::LogEntry> entries = since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STATUS(entries[0].eventId, r);
  EXPECT_EQ(entries[0].text(), "AddDataPoint('gMissing') failed (see EventID).");
  EXPECT_EQ(list(), std::vector<std::string>{"gA"});
}

TEST_F(MethodsTest, The33rdDataPointIsRefusedBeforeTheEngine) {
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) {
    names.push_back("gN" + std::to_string(i));
    ASSERT_STATUS(add(names.back()), OVTRACE_S_OK) << names.back();
  }
  const size_t mark = diag().size();
  EXPECT_STATUS(add("gN32"), OVTRACE_E_LIST_FULL);
  const std::vector<sim::LogEntry> entries = since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STATUS(entries[0].eventId, OVTRACE_E_LIST_FULL);
  EXPECT_EQ(entries[0].data, IntBlob(32));
  EXPECT_EQ(list(), names);
  // A free place again takes it.
  EXPECT_STATUS(remove("gN0"), OVTRACE_S_OK);
  EXPECT_STATUS(add("gN32"), OVTRACE_S_OK);
  EXPECT_EQ(text("DataPoint32"), "gN32");
}

TEST_F(MethodsTest, RemoveDataPointCompactsTheListAndAlwaysAsksTheEngine) {
  const size_t first = diag().size();
  EXPECT_STATUS(remove("gA"), OVTRACE_E_NOTHING_TO_REMOVE);
  ASSERT_EQ(since(first).size(), 1u);
  EXPECT_EQ(since(first)[0].data, IntBlob(32));

  for (const char* name : {"gA", "gB", "gOn"}) ASSERT_STATUS(add(name), OVTRACE_S_OK) << name;
  struct Step {
    const char* name;
    int32_t status;
    int32_t logged;
    std::vector<std::string> list;
  };
  const Step steps[] = {
      {"::gA", OVTRACE_S_OK, OVTRACE_I_DATAPOINT_REMOVED, {"gB", "gOn"}},
      // Not in the list: the engine is asked all the same and answers that it has no such point.
      {"gA", OVTRACE_E_NOT_FOUND, OVTRACE_E_NOT_FOUND, {"gB", "gOn"}},
      {"gOn", OVTRACE_S_OK, OVTRACE_I_DATAPOINT_REMOVED, {"gB"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t mark = diag().size();
    EXPECT_STATUS(remove(s.name), s.status);
    const std::vector<sim::LogEntry> entries = since(mark);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STATUS(entries[0].eventId, s.logged);
    if (s.status < 0) {
      EXPECT_EQ(entries[0].text(), std::string("RemoveDataPoint('") + s.name + "') failed (see EventID).");
    } else {
      EXPECT_EQ(entries[0].data, TextBlob(s.name));
    }
    EXPECT_EQ(list(), s.list);
    EXPECT_EQ(text("DataPoint2"), s.list.size() > 1 ? s.list[1] : "");
  }
  EXPECT_STATUS(invoke("RemoveDataPoint"), OVTRACE_E_DATAPOINT_ARGUMENT);
  EXPECT_EQ(list(), std::vector<std::string>{"gB"});
}

// ---- Start triggers ---------------------------------------------------------------------------

TEST_F(MethodsTest, SetStartTriggerFillsSlotOneThenSlotTwo) {
  const size_t mark = diag().size();
  EXPECT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 1.5f, 0.0f)), OVTRACE_S_OK);
  EXPECT_STATUS(invoke("SetStartTrigger", trigger(IN_WINDOW, "gB", 2.0f, 0.5f)), OVTRACE_S_OK);
  EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gA", 1.5f, 0.0f}));
  EXPECT_EQ(slot(2), (Slot{IN_WINDOW, "gB", 2.0f, 0.5f}));
  const std::vector<sim::LogEntry> entries = since(mark);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STATUS(entries[0].eventId, OVTRACE_I_TRIGGER_SET);
  EXPECT_EQ(entries[0].data, TextBlob("gA"));
  EXPECT_EQ(entries[1].data, TextBlob("gB"));

  // Both used: refused before the arguments are looked at.
  const size_t full = diag().size();
  EXPECT_STATUS(invoke("SetStartTrigger"), OVTRACE_E_TRIGGERS_IN_USE);
  ASSERT_EQ(since(full).size(), 1u);
  EXPECT_EQ(since(full)[0].data, IntBlob(2));
}

TEST_F(MethodsTest, SetStartTriggerRefusesBadArgumentsAndKeepsRefusedTriggersOut) {
  struct Case {
    const char* label;
    Args args;
    int32_t status;
    std::vector<uint8_t> blob;  // empty: a text entry
  };
  const Case cases[] = {
      {"no arguments", {}, OVTRACE_E_TRIGGER_NAME_MISSING, kNullWordBlob},
      {"name not a STRING",
       {host().makeDint(ABOVE_THRESHOLD), host().makeDint(1)},
       OVTRACE_E_TRIGGER_NAME_MISSING,
       kNullWordBlob},
      {"condition 0", trigger(0, "gA", 1.0f, 0.0f), OVTRACE_E_TRIGGER_CONDITION, IntBlob(0)},
      {"condition -3", trigger(-3, "gA", 1.0f, 0.0f), OVTRACE_E_TRIGGER_CONDITION, IntBlob(0xFFFFFFFDu)},
      {"unknown variable", trigger(ABOVE_THRESHOLD, "gMissing", 1.0f, 0.0f), 0, {}},
      {"negative window", trigger(IN_WINDOW, "gA", 1.0f, -1.0f), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = diag().size();
    const int32_t r = invoke("SetStartTrigger", c.args);
    if (c.status != 0) {
      EXPECT_STATUS(r, c.status);
    } else {
      EXPECT_LT(r, 0);
    }
    const std::vector<sim::LogEntry> entries = since(mark);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STATUS(entries[0].eventId, r);
    if (!c.blob.empty()) {
      EXPECT_EQ(entries[0].data, c.blob);
    } else {
      EXPECT_NE(entries[0].text().find("SetStartTrigger('"), std::string::npos) << entries[0].text();
    }
    EXPECT_EQ(slot(1), Free());
  }
}

TEST_F(MethodsTest, RemoveStartTriggerMatchesWithoutTheWindowAndMovesSlotTwoUp) {
  const size_t none = diag().size();
  EXPECT_STATUS(invoke("RemoveStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 1.5f, 0.0f)), OVTRACE_E_NO_TRIGGER_SET);
  EXPECT_EQ(since(none).at(0).data, IntBlob(2));
  EXPECT_STATUS(invoke("RemoveStartTrigger1"), OVTRACE_E_NO_TRIGGER_SET);

  ASSERT_STATUS(invoke("SetStartTrigger", trigger(IN_WINDOW, "gA", 1.5f, 0.25f)), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(BELOW_THRESHOLD, "gB", -2.0f, 0.0f)), OVTRACE_S_OK);

  // A different threshold or condition matches no slot.
  EXPECT_STATUS(invoke("RemoveStartTrigger", trigger(IN_WINDOW, "gA", 1.0f, 0.25f)), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(invoke("RemoveStartTrigger", trigger(0, "gA", 1.5f, 0.25f)), OVTRACE_E_TRIGGER_CONDITION);
  EXPECT_STATUS(invoke("RemoveStartTrigger", trigger(IN_WINDOW, "", 1.5f, 0.25f)), OVTRACE_E_TRIGGER_NAME_MISSING);
  EXPECT_EQ(slot(1), (Slot{IN_WINDOW, "gA", 1.5f, 0.25f}));

  // Slot 1 by name with "::" and another window: emptied, and slot 2 moves up.
  const size_t mark = diag().size();
  EXPECT_STATUS(invoke("RemoveStartTrigger", trigger(IN_WINDOW, "::gA", 1.5f, 9.0f)), OVTRACE_S_OK);
  EXPECT_EQ(slot(1), (Slot{BELOW_THRESHOLD, "gB", -2.0f, 0.0f}));
  EXPECT_EQ(slot(2), Free());
  ASSERT_EQ(since(mark).size(), 1u);
  EXPECT_STATUS(since(mark)[0].eventId, OVTRACE_I_TRIGGER_REMOVED);
  EXPECT_EQ(since(mark)[0].data, TextBlob("::gA"));

  // The slot methods take the slot's own values; a free slot has no name.
  EXPECT_STATUS(invoke("RemoveStartTrigger2"), OVTRACE_E_TRIGGER_NAME_MISSING);
  const size_t last = diag().size();
  EXPECT_STATUS(invoke("RemoveStartTrigger1"), OVTRACE_S_OK);
  EXPECT_EQ(slot(1), Free());
  ASSERT_EQ(since(last).size(), 1u);
  EXPECT_EQ(since(last)[0].data, TextBlob("gB"));
  // The engine no longer has it either: setting it again is a fresh trigger.
  EXPECT_STATUS(invoke("SetStartTrigger", trigger(BELOW_THRESHOLD, "gB", -2.0f, 0.0f)), OVTRACE_S_OK);
}

TEST_F(MethodsTest, RemoveStartTrigger2KeepsSlotOne) {
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 1.0f, 0.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gB", 2.0f, 0.0f)), OVTRACE_S_OK);
  EXPECT_STATUS(invoke("RemoveStartTrigger2"), OVTRACE_S_OK);
  EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gA", 1.0f, 0.0f}));
  EXPECT_EQ(slot(2), Free());
}

// The trigger methods' numbers are refused in a container of another type, logged with the
// argument's position, and the slots stay as they were.
TEST_F(MethodsTest, TriggerArgumentsOfAnotherTypeAreRefused) {
  struct Case {
    const char* label;
    std::function<Args()> args;
    uint32_t position;
  };
  const Case cases[] = {
      {"condition as STRING",
       [&] {
         return Args{host().makeString("40"), host().makeString("gB"), host().makeReal(-1.0f)};
       },
       1},
      {"condition as REAL",
       [&] {
         return Args{host().makeReal(40.0f), host().makeString("gB")};
       },
       1},
      {"threshold as STRING",
       [&] {
         return Args{host().makeDint(BELOW_THRESHOLD), host().makeString("gB"), host().makeString("-1")};
       },
       3},
      {"window as DINT",
       [&] {
         return Args{host().makeDint(BELOW_THRESHOLD), host().makeString("gB"), host().makeReal(-1.0f),
                     host().makeDint(0)};
       },
       4},
  };
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(BELOW_THRESHOLD, "gB", -1.0f, 0.0f)), OVTRACE_S_OK);
  for (const Case& c : cases) {
    for (const char* method : {"SetStartTrigger", "RemoveStartTrigger"}) {
      SCOPED_TRACE(::testing::Message() << method << ", " << c.label);
      const size_t mark = diag().size();
      EXPECT_STATUS(invoke(method, c.args()), OVTRACE_E_HOST_ARGUMENTS);
      ASSERT_EQ(since(mark).size(), 1u);
      EXPECT_STATUS(since(mark)[0].eventId, OVTRACE_E_HOST_ARGUMENTS);
      EXPECT_EQ(since(mark)[0].data, IntBlob(c.position));
      EXPECT_EQ(slot(1), (Slot{BELOW_THRESHOLD, "gB", -1.0f, 0.0f}));
      EXPECT_EQ(slot(2), Free());
    }
  }
}

// ---- Recording --------------------------------------------------------------------------------

TEST_F(MethodsTest, ForcedRecordingRunsThroughTheObjectAndIsReadThroughTheRecords) {
  ovix_var_container_t t = host().makeReal(0.05f);
  ASSERT_STATUS(ObjectHost::setVal(object(), "Timing_TotalRecordingTime", t), OVTRACE_S_OK);
  host().free(t);
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);

  // Nothing to force before the activation.
  EXPECT_STATUS(invoke("ForceStart"), OVTRACE_E_RECORDER_STATE);
  EXPECT_STATUS(invoke("ForceStop"), OVTRACE_E_RECORDER_STATE);

  const size_t mark = diag().size();
  ASSERT_STATUS(invoke("Activate"), OVTRACE_S_OK);
  ASSERT_FALSE(since(mark).empty());
  EXPECT_STATUS(since(mark).back().eventId, OVTRACE_I_SUCCEEDED);
  EXPECT_EQ(since(mark).back().text(), "Activate: succeeded.");
  ASSERT_TRUE(runUntilStatus(WAIT_START_TRIGGER));

  const size_t again = diag().size();
  EXPECT_STATUS(invoke("Activate"), OVTRACE_I_ALREADY_DONE);
  ASSERT_EQ(since(again).size(), 1u);
  EXPECT_EQ(since(again)[0].text(), "Activate: already done");
  EXPECT_STATUS(invoke("ForceStop"), OVTRACE_E_RECORDER_STATE);

  EXPECT_GE(invoke("ForceStart"), 0);
  for (int i = 0; i < 5 && status() == WAIT_START_TRIGGER; ++i) ctl().runCycles(1, 1);
  ASSERT_EQ(status(), WAIT_STOP_EVENT);
  EXPECT_STATUS(invoke("ForceStart"), OVTRACE_E_RECORDER_STATE);

  float value = 0.0f;
  for (int i = 0; i < 200 && status() == WAIT_STOP_EVENT; ++i) {
    *gA = value;
    value += 1.0f;
    ctl().runCycles(1, 1);
  }
  ASSERT_TRUE(runUntilStatus(DATA_AVAILABLE));

  const Series s = recorded("gA");
  ASSERT_STATUS(s.status, OVTRACE_S_OK);
  ASSERT_GE(s.values.size(), 10u);
  for (size_t i = 1; i < s.values.size(); ++i) EXPECT_GE(s.values[i], s.values[i - 1]) << i;
  EXPECT_GT(s.values.back(), 0.0);
  EXPECT_NE(number("TriggerTime"), 0.0);

  // Reset keeps the finished recording readable; the object is ready for the next activation.
  ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  EXPECT_NE(status(), DATA_AVAILABLE);
  const Series kept = recorded("gA");
  EXPECT_STATUS(kept.status, OVTRACE_S_OK);
  EXPECT_EQ(kept.values, s.values);
}

TEST_F(MethodsTest, TriggeredRecordingStartsWhenTheTriggerFires) {
  ovix_var_container_t t = host().makeReal(0.02f);
  ASSERT_STATUS(ObjectHost::setVal(object(), "Timing_TotalRecordingTime", t), OVTRACE_S_OK);
  host().free(t);
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
  ASSERT_STATUS(add("gOn"), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 10.0f, 0.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("Activate"), OVTRACE_S_OK);
  ASSERT_TRUE(runUntilStatus(WAIT_START_TRIGGER));
  *gA = 5.0f;
  // 5 lies below the threshold of 10, so twenty cycles must leave the recorder waiting. The later
  // jump to 20 goes above the threshold and starts the recording.
  ctl().runCycles(1, 20);
  EXPECT_EQ(status(), WAIT_START_TRIGGER);
  *gA = 20.0f;
  *gOn = 1;
  ASSERT_TRUE(runUntilStatus(DATA_AVAILABLE));
  EXPECT_NE(number("TriggerTime"), 0.0);
  const Series on = recorded("gOn");
  ASSERT_STATUS(on.status, OVTRACE_S_OK);
  ASSERT_FALSE(on.values.empty());
  // gOn was set together with the jump that fired the trigger, so the last sample must show it.
  // The records object delivers the BOOL as an LREAL, hence 1.0.
  EXPECT_EQ(on.values.back(), 1.0);
}

// ---- Reset, stored settings, load notification ----------------------------------------------

class StoredMethodsTest : public MethodsTest {
 protected:
  // Starts the controller itself, with a settings folder, instead of using the base set-up. The
  // folder name contains the random seed and the test name, which keeps tests apart, and leftovers
  // of an earlier run are removed before the start.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ovtrace-methods-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    Start(options());
  }
  // The folder goes last, after the base teardown, because the controller keeps its stored
  // settings in it.
  void TearDown() override {
    MethodsTest::TearDown();
    std::filesystem::remove_all(folder_);
  }
  sim::Options options() const {
    sim::Options o;
    o.configFolder = folder_.string();
    return o;
  }
  // A fresh controller over the same stored settings.
  void Restart() {
    // The order matters: the module ends while its controller still exists, then the controller is
    // destroyed, and only then a new one starts over the same folder. A container still held at
    // this point fails the test before anything is torn down.
    ASSERT_EQ(host().liveStorage(), 0u);
    module_dtor(0);
    started_ = false;
    controller_.reset();
    Start(options());
  }
  std::filesystem::path folder_;
};

TEST_F(StoredMethodsTest, SavedSettingsComeBackInAFreshControllerAndOnReset) {
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
  ASSERT_STATUS(add("gB"), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gB", 3.0f, 0.0f)), OVTRACE_S_OK);
  ovix_var_container_t v = host().makeReal(2.5f);
  ASSERT_STATUS(ObjectHost::setVal(object(), "Timing_TotalRecordingTime", v), OVTRACE_S_OK);
  host().free(v);
  v = host().makeString("Saved");
  ASSERT_STATUS(ObjectHost::setVal(object(), "RecordedDataName", v), OVTRACE_S_OK);
  host().free(v);
  ASSERT_STATUS(invoke("SaveTraceConfig"), OVTRACE_S_OK);

  Restart();
  EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB"}));
  EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gB", 3.0f, 0.0f}));
  EXPECT_FLOAT_EQ(static_cast<float>(number("Timing_TotalRecordingTime")), 2.5f);
  EXPECT_EQ(text("RecordedDataName"), "Saved");

  // Edits without saving are dropped by Reset; the data points reach the engine again.
  ASSERT_STATUS(remove("gA"), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("RemoveStartTrigger1"), OVTRACE_S_OK);
  ASSERT_STATUS(add("gOn"), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB"}));
  EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gB", 3.0f, 0.0f}));
  EXPECT_STATUS(add("gA"), OVTRACE_I_ALREADY_DONE) << "the engine has gA again";
  EXPECT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 1.0f, 0.0f)), OVTRACE_S_OK);
  // The stored trigger took slot 1 again and the call above filled slot 2, so both are in use now.
  EXPECT_STATUS(invoke("SetStartTrigger"), OVTRACE_E_TRIGGERS_IN_USE);
}

TEST_F(StoredMethodsTest, SaveTraceConfigReportsAFailedSave) {
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
  // Makes the next save fail. The restart below then shows that the failed save left nothing to
  // load.
  ctl().config().failNthSave(1);
  EXPECT_STATUS(invoke("SaveTraceConfig"), OVTRACE_E_INTERNAL);
  Restart();
  EXPECT_TRUE(list().empty());
}

TEST_F(StoredMethodsTest, LoadingTheStoredConfigurationResetsTheObject) {
  ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SaveTraceConfig"), OVTRACE_S_OK);
  const std::optional<std::string> saved = ctl().config().elementText("pavoOrvane/TraceCfg", "NewTraceConfig");
  ASSERT_TRUE(saved.has_value());

  // The stored element as another tool would load it: a different data point.
  std::string loaded = *saved;
  // Searching with the angle brackets finds the text content of the property and not a "gA" that
  // is part of some longer text.
  const size_t at = loaded.find(">gA<");
  ASSERT_NE(at, std::string::npos) << loaded;
  loaded.replace(at, 4, ">gB<");
  const std::filesystem::path file = folder_ / "incoming.xml";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before loadElement() reads it.
  std::ofstream(file) << loaded;

  // An unsaved edit that must be gone after the load: the list checked below holds the loaded gB
  // alone.
  ASSERT_STATUS(add("gOn"), OVTRACE_S_OK);
  ASSERT_TRUE(ctl().config().loadElement(file)) << ctl().config().lastError();
  EXPECT_EQ(list(), std::vector<std::string>{"gB"});

  // Only the trace object's element resets it, its name compared ignoring case.
  ASSERT_STATUS(add("gOn"), OVTRACE_S_OK);
  // One result comes back for each registered hook, here one. A nonzero result means that the
  // trace object did not take the element as its own, and the unsaved gOn stays in the list.
  std::vector<int32_t> results = ctl().config().notify(YRNOT_KIND_CONFIG_LOAD, "pavoOrvane/Settings/Other");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0], 0);
  EXPECT_EQ(list(), (std::vector<std::string>{"gB", "gOn"}));
  results = ctl().config().notify(YRNOT_KIND_CONFIG_LOAD, "PAVOORVANE/tracecfg/newTraceConfig");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_STATUS(results[0], OVTRACE_S_OK);
  EXPECT_EQ(list(), std::vector<std::string>{"gB"});
}

// ---- Stored settings that cannot be read or applied -----------------------------------------

constexpr const char* kElement = "pavoOrvane/TraceCfg";
constexpr const char* kInstance = "NewTraceConfig";
constexpr const char* kFqn = "pavoOrvane/TraceCfg/NewTraceConfig";

// A stored element with the data points, a start trigger on gB above 3, 2.5 s of recording and a
// recorded data name.
std::string StoredXml(const std::vector<std::string>& dataPoints) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" "
      "type=\"tracecfg\" owner=\"pavoOrvane\" version=\"5.5.0\">\n";
  for (size_t i = 0; i < dataPoints.size(); ++i)
    xml += "  <property path=\"TrcDataPointList/TrcDataPoint[" + std::to_string(i + 1) + "]\" type=\"STRING\">" +
           dataPoints[i] + "</property>\n";
  const std::string p = "TrcTriggerSettings/TrcTriggerCondition[1]/TrcTrigger";
  xml += "  <group path=\"" + p + "ConditionSelection\" value=\"ovTRACE_ABOVE_THRESHOLD_EVENT\" />\n";
  xml += "  <property path=\"" + p + "ConditionSelection/TrcThreshold\" type=\"REAL\">3</property>\n";
  xml += "  <property path=\"" + p + "DataPoint\" type=\"STRING\">gB</property>\n";
  xml += "  <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"REAL\">2.5</property>\n";
  // Long enough to need a block of the module heap when it is read.
  xml +=
      "  <property path=\"TrcRecordedSettings/TrcRecordedDataName\" "
      "type=\"STRING\">NightShift_TankRecording</property>\n";
  return xml + "</element>\n";
}

// The object started over the stored settings gA, gB (see StoredXml).
class StoredElementTest : public StoredMethodsTest {
 protected:
  void prepare(sim::Controller& c) override {
    MethodsTest::prepare(c);
    ASSERT_TRUE(c.config().putElementText(StoredXml(stored()))) << c.config().lastError();
    if (failFirstOpen()) c.config().failOpens(1);
  }
  virtual std::vector<std::string> stored() const { return {"gA", "gB"}; }
  virtual bool failFirstOpen() const { return false; }

  std::optional<std::string> element() { return ctl().config().elementText(kElement, kInstance); }
  // The texts of the entries written since mark.
  std::vector<std::string> texts(size_t mark) {
    std::vector<std::string> out;
    for (const sim::LogEntry& e : since(mark)) out.push_back(e.text());
    return out;
  }
  bool logged(size_t mark, int32_t eventId, const std::string& text) {
    for (const sim::LogEntry& e : since(mark))
      if (e.eventId == eventId && e.text() == text) return true;
    return false;
  }
  // The settings of StoredXml, shown and in the engine.
  void expectStoredSettings() {
    EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB"}));
    EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gB", 3.0f, 0.0f}));
    EXPECT_FLOAT_EQ(static_cast<float>(number("Timing_TotalRecordingTime")), 2.5f);
    EXPECT_EQ(text("RecordedDataName"), "NightShift_TankRecording");
    EXPECT_STATUS(add("gA"), OVTRACE_I_ALREADY_DONE) << "the engine has gA";
    EXPECT_STATUS(add("gB"), OVTRACE_I_ALREADY_DONE) << "the engine has gB";
  }
};

class UnreadableAtStartTest : public StoredElementTest {
 protected:
  bool failFirstOpen() const override { return true; }
};

// The store failing once at the start: the object shows its defaults and says why, and a save
// of those untouched defaults may not replace the stored settings.
TEST_F(UnreadableAtStartTest, TheDefaultsNeverReplaceTheStoredSettings) {
  EXPECT_TRUE(list().empty());
  EXPECT_FLOAT_EQ(static_cast<float>(number("Timing_TotalRecordingTime")), 5.0f);
  EXPECT_TRUE(logged(0, OVTRACE_E_INTERNAL, "NewTraceConfig: stored settings not loaded, defaults used"))
      << ::testing::PrintToString(texts(0));
  const std::optional<std::string> before = element();

  const size_t mark = diag().size();
  EXPECT_STATUS(invoke("SaveTraceConfig"), OVTRACE_E_INTERNAL);
  EXPECT_EQ(texts(mark), std::vector<std::string>{"SaveTraceConfig: stored settings unread, none edited: not saved"});
  EXPECT_STATUS(since(mark)[0].eventId, OVTRACE_E_INTERNAL);
  EXPECT_EQ(element(), before);

  // Once the store answers, the stored settings come back, and saving them is fine again.
  ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  expectStoredSettings();
  EXPECT_STATUS(invoke("SaveTraceConfig"), OVTRACE_S_OK);
}

// A failed read on Reset or on the reset that a load from outside brings keeps the settings the
// object had, edits included, in the engine too; the stored element stays as it is.
TEST_F(StoredElementTest, AFailedReadKeepsTheSettingsAndTheStoredElement) {
  const struct {
    const char* what;
    std::function<int32_t()> run;
  } cases[] = {
      {"Reset", [&] { return invoke("Reset"); }},
      {"load notification",
       [&] {
         const std::vector<int32_t> results = ctl().config().notify(YRNOT_KIND_CONFIG_LOAD, kFqn);
         return results.size() == 1 ? results[0] : -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
    ASSERT_STATUS(add("gOn"), OVTRACE_S_OK);
    const std::optional<std::string> before = element();
    const size_t mark = diag().size();
    ctl().config().failOpens(1);
    EXPECT_STATUS(c.run(), OVTRACE_E_INTERNAL);
    EXPECT_TRUE(logged(mark, OVTRACE_E_INTERNAL, "Reset: stored settings not loaded, settings kept"))
        << ::testing::PrintToString(texts(mark));
    EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB", "gOn"}));
    EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gB", 3.0f, 0.0f}));
    EXPECT_STATUS(add("gOn"), OVTRACE_I_ALREADY_DONE) << "the engine has the kept settings";
    EXPECT_STATUS(invoke("SaveTraceConfig"), OVTRACE_E_INTERNAL);
    EXPECT_EQ(element(), before);
  }
}

// After a failed read, what the user changes makes the settings the user's to save; a write that
// changes nothing does not.
TEST_F(StoredElementTest, AnEditAfterAFailedReadMayBeSaved) {
  const struct {
    const char* what;
    std::function<int32_t()> edit;
    bool edits;
    const char* stored;  // a text the saved element holds
  } cases[] = {
      {"ErrorReaction unchanged", [&] { return setValue("ErrorReaction", host().makeDint(10)); }, false, nullptr},
      {"RecordedDataName unchanged",
       [&] { return setValue("RecordedDataName", host().makeString("NightShift_TankRecording")); }, false, nullptr},
      {"AddDataPoint of a listed one", [&] { return add("gA"); }, false, nullptr},
      {"RemoveStartTrigger of none held",
       [&] { return invoke("RemoveStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 9.0f, 0.0f)); }, false, nullptr},
      {"ErrorReaction", [&] { return setValue("ErrorReaction", host().makeDint(20)); }, true, ">TrcarSTOP<"},
      {"Timing_TotalRecordingTime", [&] { return setValue("Timing_TotalRecordingTime", host().makeReal(4.0f)); }, true,
       ">4<"},
      {"Timing_PlcTaskClass", [&] { return setValue("Timing_PlcTaskClass", host().makeInteger(OVIX_TYPE_INT, 2)); },
       true, "TrcCyclic_2"},
      {"RecordedDataName", [&] { return setValue("RecordedDataName", host().makeString("Edited")); }, true, ">Edited<"},
      {"AddDataPoint", [&] { return add("gOn"); }, true, ">gOn<"},
      {"RemoveDataPoint", [&] { return remove("gOn"); }, true, nullptr},
      {"SetStartTrigger", [&] { return invoke("SetStartTrigger", trigger(BELOW_THRESHOLD, "gA", 1.0f, 0.0f)); }, true,
       "ovTRACE_BELOW_THRESHOLD_EVENT"},
      {"RemoveStartTrigger2", [&] { return invoke("RemoveStartTrigger2"); }, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl().config().failOpens(1);
    ASSERT_STATUS(invoke("Reset"), OVTRACE_E_INTERNAL);
    c.edit();
    const std::optional<std::string> before = element();
    EXPECT_STATUS(invoke("SaveTraceConfig"), c.edits ? OVTRACE_S_OK : OVTRACE_E_INTERNAL);
    if (!c.edits) {
      EXPECT_EQ(element(), before);
    } else if (c.stored != nullptr) {
      EXPECT_NE(element().value_or("").find(c.stored), std::string::npos) << element().value_or("");
    }
  }
}

// Heap failure at every allocation of a Reset and of the reset a load from outside brings: the
// answer says whether it worked, a failure is logged, and the object shows the stored settings
// either way; what an earlier failure kept out of the engine goes in as soon as it is needed.
TEST_F(StoredElementTest, ResetShortOfHeapReportsItAndKeepsShowingWhatItHolds) {
  const struct {
    const char* what;
    std::function<int32_t()> run;
  } cases[] = {
      {"Reset", [&] { return invoke("Reset"); }},
      {"load notification",
       [&] {
         const std::vector<int32_t> results = ctl().config().notify(YRNOT_KIND_CONFIG_LOAD, kFqn);
         return results.size() == 1 ? results[0] : -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = 0;
    const test::FaultLoopResult result = test::FaultLoop(
        ctl().heap(), [&] { mark = diag().size(); }, c.run,
        [&](const test::FaultRun& run, int32_t status) {
          if (status != OVTRACE_S_OK) {
            EXPECT_TRUE(run.injected);
            EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
            bool seen = false;
            for (const sim::LogEntry& e : since(mark)) seen = seen || e.eventId == OVTRACE_E_NO_MEMORY;
            EXPECT_TRUE(seen) << "the failure is logged: " << ::testing::PrintToString(texts(mark));
          }
          expectStoredSettings();
          ctl().settle();
        });
    EXPECT_GT(result.failingPoints, 5u);
  }
}

// The module started with its n-th allocation failing (once, or from then on), over stored
// settings: the object shows either the stored settings, all of them in the engine, or its
// defaults with the failure logged, and then does not let those defaults replace the stored
// settings.
TEST_F(StoredElementTest, AStartShortOfHeapShowsWhatItHolds) {
  uint32_t stored = 0;
  uint32_t defaults = 0;
  module_dtor(0);
  started_ = false;
  test::FreshFaultLoop(
      [&]() -> sim::Controller& {
        controller_.reset();
        controller_.emplace(options());
        prepare(*controller_);
        return ctl();
      },
      [&] {
        module_ctor(0);
        module_ctor(1);
        ctl().settle();
      },
      [&](const test::FaultRun&) {
        if (traceObject() != nullptr) {
          if (list().empty()) {
            ++defaults;
            EXPECT_EQ(text("RecordedDataName"), "RecordedData");
            bool seen = false;
            for (const sim::LogEntry& e : diag()) seen = seen || e.eventId == OVTRACE_E_NO_MEMORY;
            EXPECT_TRUE(seen) << ::testing::PrintToString(texts(0));
            const std::optional<std::string> before = element();
            EXPECT_STATUS(invoke("SaveTraceConfig"), OVTRACE_E_INTERNAL);
            EXPECT_EQ(element(), before);
          } else {
            ++stored;
            expectStoredSettings();
          }
        }
        EXPECT_EQ(host().liveStorage(), 0u);
        EXPECT_EQ(host().violations(), 0u) << ViolationText();
        module_dtor(0);
      });
  EXPECT_GT(stored, 0u);
  EXPECT_GT(defaults, 0u) << "stored " << stored;
}

// A stored data point or trigger the engine refuses is logged with its name, and is not listed
// as part of the recording; the rest is applied.
class RefusedStoredDataPointTest : public StoredElementTest {
 protected:
  std::vector<std::string> stored() const override { return {"gA", "gTypo", "gB", std::string(60, 'q')}; }
};

TEST_F(RefusedStoredDataPointTest, IsLoggedAndNotListed) {
  const int32_t refusal = OVTRACE_E_UNKNOWN_DATAPOINT;
  const std::vector<std::string> expected = {"Stored data point 'gTypo' refused (see EventID).",
                                             "Stored data point '" + std::string(36, 'q') + "' refused (see EventID)."};
  std::vector<std::string> refused;
  for (const sim::LogEntry& e : diag()) {
    if (e.text().rfind("Stored data point", 0) != 0) continue;
    refused.push_back(e.text());
    EXPECT_STATUS(e.eventId, refusal);
    EXPECT_LE(e.text().size(), 79u);
  }
  EXPECT_EQ(refused, expected);
  expectStoredSettings();

  // A Reset reads them again, and says so again.
  const size_t mark = diag().size();
  ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  EXPECT_TRUE(logged(mark, refusal, expected[0])) << ::testing::PrintToString(texts(mark));
  expectStoredSettings();
}

// A refused name is not the user's to lose: saving other edits keeps it in the stored element,
// a Reset once the name is known lists it, and removing it is what takes it out for good.
TEST_F(RefusedStoredDataPointTest, IsKeptInTheStoredElementUntilRemoved) {
  const std::string longName(60, 'q');
  ovix_var_container_t t = host().makeReal(3.0f);
  ASSERT_STATUS(ObjectHost::setVal(object(), "Timing_TotalRecordingTime", t), OVTRACE_S_OK);
  host().free(t);
  ASSERT_STATUS(invoke("SaveTraceConfig"), OVTRACE_S_OK);
  ASSERT_TRUE(element().has_value());
  EXPECT_NE(element()->find(">gTypo<"), std::string::npos) << *element();
  EXPECT_NE(element()->find(">" + longName + "<"), std::string::npos) << *element();
  EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB"}));

  ctl().variables().declare("gTypo", sim::Iec::DINT);
  ASSERT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  EXPECT_EQ(list(), (std::vector<std::string>{"gA", "gB", "gTypo"}));
  EXPECT_STATUS(add("gTypo"), OVTRACE_I_ALREADY_DONE) << "the engine has gTypo";

  EXPECT_STATUS(remove(longName), OVTRACE_S_OK);
  ASSERT_STATUS(invoke("SaveTraceConfig"), OVTRACE_S_OK);
  EXPECT_EQ(element()->find(longName), std::string::npos) << *element();
  EXPECT_NE(element()->find(">gTypo<"), std::string::npos);
}

TEST_F(MethodsTest, TheLoadNotificationEndsWithTheModule) {
  EXPECT_EQ(ctl().config().hookCount(), 1u);
  module_dtor(0);
  started_ = false;
  EXPECT_EQ(ctl().config().hookCount(), 0u);
}

// ---- Export --------------------------------------------------------------------------------

// Exports go to the device "USER".
class ExportMethodsTest : public StoredMethodsTest {
 protected:
  // The file device lies inside the settings folder and is removed with it at the end. The stored
  // element names this device for the export, so it has to be in place when the object saves its
  // data.
  void prepare(sim::Controller& c) override {
    MethodsTest::prepare(c);
    c.files().addDevice("USER", folder_ / "USER");
    ASSERT_TRUE(c.config().putElementText(
        "<?xml version=\"1.0\"?>\n"
        "<element name=\"pavoOrvane\" instance=\"Settings\" type=\"ovzcfg\" owner=\"pavoOrvane\" version=\"1.0\">\n"
        "  <property path=\"FileDeviceName\" type=\"STRING\">USER</property>\n"
        "</element>\n"))
        << c.config().lastError();
  }

  // A finished forced recording of gA.
  void record() {
    ovix_var_container_t t = host().makeReal(0.02f);
    ASSERT_STATUS(ObjectHost::setVal(object(), "Timing_TotalRecordingTime", t), OVTRACE_S_OK);
    host().free(t);
    ASSERT_STATUS(add("gA"), OVTRACE_S_OK);
    ASSERT_STATUS(invoke("Activate"), OVTRACE_S_OK);
    ASSERT_TRUE(runUntilStatus(WAIT_START_TRIGGER));
    ASSERT_GE(invoke("ForceStart"), 0);
    ASSERT_TRUE(runUntilStatus(DATA_AVAILABLE));
  }

  // The export's own outcome entry, once it is there.
  std::optional<sim::LogEntry> outcome(size_t mark) {
    // Looks for an entry that begins with "SaveData: " and skips whatever else is written
    // meanwhile. The export advances with the cycles, so one cycle runs after each look without a
    // find, up to 2000.
    for (int i = 0; i < 2000; ++i) {
      for (const sim::LogEntry& e : since(mark))
        if (e.text().rfind("SaveData: ", 0) == 0) return e;
      ctl().runCycles(1, 1);
    }
    return std::nullopt;
  }
};

TEST_F(ExportMethodsTest, SaveDataExportsWithTheTextsGivenOrTheDefaults) {
  record();
  struct Case {
    const char* label;
    Args args;
    std::string header;  // the start of the data file's column line
  };
  const Case cases[] = {
      {"no arguments", {}, ","},
      {"semicolon and comma", {host().makeString(";"), host().makeString(",")}, ";"},
      // A present argument without a text counts as absent.
      {"not STRINGs", {host().makeDint(59), host().makeReal(1.0f)}, ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t mark = diag().size();
    EXPECT_STATUS(invoke("SaveData", c.args), OVTRACE_E_BUSY);
    const std::optional<sim::LogEntry> done = outcome(mark);
    ASSERT_TRUE(done.has_value());
    EXPECT_STATUS(done->eventId, OVTRACE_I_SUCCEEDED);
    EXPECT_EQ(done->text(), "SaveData: succeeded.");
    EXPECT_TRUE(ctl().files().exists("USER", "RecordedData.tar.gz"));
    const std::optional<std::string> chart = ctl().files().readFile("USER", "RecordedData_qz.csv");
    ASSERT_TRUE(chart.has_value());
    EXPECT_NE(chart->find("gA"), std::string::npos);
  }
}

TEST_F(ExportMethodsTest, SaveDataWithoutDataReportsTheFailureLater) {
  const size_t mark = diag().size();
  // Nothing was recorded, yet the call answers as if an export had begun. Callers that look only
  // at the return value do not learn of the failure.
  EXPECT_STATUS(invoke("SaveData"), OVTRACE_E_BUSY);
  const std::optional<sim::LogEntry> done = outcome(mark);
  ASSERT_TRUE(done.has_value());
  EXPECT_LT(done->eventId, 0);
  EXPECT_EQ(done->text(), "SaveData: failed (see EventID).");
}

TEST_F(ExportMethodsTest, ResetAndASecondExportWaitWhileAnExportRuns) {
  record();
  ASSERT_STATUS(invoke("SetStartTrigger", trigger(ABOVE_THRESHOLD, "gA", 1.0f, 0.0f)), OVTRACE_S_OK);
  // The device stays busy, so the export keeps retrying.
  ctl().files().injectBusy("USER", 1000000);
  const size_t mark = diag().size();
  ASSERT_STATUS(invoke("SaveData"), OVTRACE_E_BUSY);

  const size_t refused = diag().size();
  EXPECT_STATUS(invoke("Reset"), OVTRACE_E_RECORDER_STATE);
  ASSERT_EQ(since(refused).size(), 1u);
  EXPECT_STATUS(since(refused)[0].eventId, OVTRACE_E_RECORDER_STATE);
  EXPECT_EQ(since(refused)[0].text(), "Reset: currently not possible");
  // Nothing changed.
  EXPECT_EQ(status(), DATA_AVAILABLE);
  EXPECT_EQ(slot(1), (Slot{ABOVE_THRESHOLD, "gA", 1.0f, 0.0f}));
  EXPECT_STATUS(invoke("SaveData"), OVTRACE_E_RECORDER_STATE);

  ctl().files().clearFaults();
  const std::optional<sim::LogEntry> done = outcome(mark);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->text(), "SaveData: succeeded.");
  EXPECT_STATUS(invoke("Reset"), OVTRACE_S_OK);
  EXPECT_EQ(slot(1), Free());
}

}  // namespace
}  // namespace objects_test
