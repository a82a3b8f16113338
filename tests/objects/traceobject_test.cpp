// The trace object "NewTraceConfig" as the diagnostics front end sees it: its declaration, its
// properties with their edge cases, the stored settings it starts from, and its behaviour under
// concurrent host calls and heap shortage.
#include <stdint.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rtapi/ovix.h>
#include <sim/Logbooks.h>
#include <sim/Variables.h>

#include "ObjectsFixture.h"
#include "ovtrace/OvTrace.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace objects_test {
namespace {

using sim::ObjectHost;

// The logbook that diag() reads for the checks on written events.
constexpr const char* kDiag = "$diag";

// Reads and writes single properties by name and keeps the container handling out of the tests.
// get() leaves the status to the caller, while text(), real() and dint() expect success and return
// just the value.
class TraceObjectTest : public ObjectsFixture {
 protected:
  // Reports a missing object as a failure but still returns the null pointer. Tests that use the
  // pointer directly assert on it once more before doing so.
  ovix_instance_base_t* object() {
    ovix_instance_base_t* found = traceObject();
    EXPECT_NE(found, nullptr) << "the trace object is not published";
    return found;
  }

  // Reads a property; the container is released before returning.
  struct Read {
    // The three optionals stay empty unless the container held that kind of value, and the raw
    // type code is kept beside them. A test can therefore tell a wrong type from a wrong value.
    int32_t status = 0;
    uint32_t type = OVIX_TYPE_EMPTY;
    std::optional<std::string> text;
    std::optional<float> real;
    std::optional<int64_t> integer;
  };
  // Does not judge the status, so tests can also use it for names that must be refused. The values
  // are copied before the container is freed and remain valid afterwards.
  Read get(const char* name) {
    ovix_var_container_t out = ObjectHost::empty();
    Read r;
    r.status = ObjectHost::getVal(object(), name, out);
    r.type = out.type;
    r.text = ObjectHost::readString(out);
    r.real = ObjectHost::readReal(out);
    r.integer = ObjectHost::readInteger(out);
    host().free(out);
    return r;
  }
  std::string text(const char* name) {
    const Read r = get(name);
    EXPECT_STATUS(r.status, OVTRACE_S_OK) << name;
    return r.text.value_or("<not a STRING>");
  }
  // If the property is no REAL, the fallback of -999 makes the comparison in the test fail instead
  // of passing as zero.
  float real(const char* name) {
    const Read r = get(name);
    EXPECT_STATUS(r.status, OVTRACE_S_OK) << name;
    return r.real.value_or(-999.0f);
  }
  // The value of a DINT property (type code 4).
  int64_t dint(const char* name) {
    // The type is checked as well as the value, because an integer of another width would
    // otherwise be read without notice.
    const Read r = get(name);
    EXPECT_STATUS(r.status, OVTRACE_S_OK) << name;
    EXPECT_EQ(r.type, OVIX_TYPE_DINT) << name;
    return r.integer.value_or(-999);
  }

  // Writes a property; the container is released afterwards.
  int32_t set(const char* name, ovix_var_container_t value) {
    const int32_t status = ObjectHost::setVal(object(), name, value);
    host().free(value);
    return status;
  }

  // Like set(), it uses up its inputs. The outputs are freed unseen, since these tests look only
  // at the status.
  int32_t invoke(const char* name, std::vector<ovix_var_container_t> in = {}) {
    std::vector<ovix_var_container_t> out;
    const int32_t status = ObjectHost::invoke(object(), name, in, out, 0);
    host().free(in);
    host().free(out);
    return status;
  }

  std::vector<sim::LogEntry> diag() { return ctl().logbooks().entries(kDiag); }
};

// ---- Declaration ----------------------------------------------------------------------------

TEST_F(TraceObjectTest, DeclaresItsMembersInOrderWithTheirKinds) {
  const ovix_typedecl_base_t* iface = ObjectHost::type(object());
  ASSERT_NE(iface, nullptr);
  EXPECT_STREQ(iface->name, "OvTrace2");
  const std::vector<const ovix_typedecl_base_t*> members = ObjectHost::members(iface);

  // The expected order is built group by group: 32 data points, 18 further variables, 12 methods
  // and 4 arrays, 66 members in all. Both the order and the kind are compared, so a member added
  // to the object needs its place here too.
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (int n = 1; n <= 32; ++n) expected.push_back({"DataPoint" + std::to_string(n), OVIX_CLASS_VARIABLE});
  for (const char* name :
       {"TraceStatus", "TriggerTime", "StartTrigger1_Condition", "StartTrigger1_DataPoint", "StartTrigger1_Threshold",
        "StartTrigger1_Window", "StartTrigger2_Condition", "StartTrigger2_DataPoint", "StartTrigger2_Threshold",
        "StartTrigger2_Window", "Timing_DrivoxSampleTime", "Timing_PlcTaskClass", "Timing_TotalRecordingTime",
        "Timing_TriggerOffsetTime", "Timing_PlcSampleTime", "Timing_ConfiguredPlcCycleTime", "RecordedDataName",
        "ErrorReaction"})
    expected.push_back({name, OVIX_CLASS_VARIABLE});
  for (const char* name :
       {"AddDataPoint", "RemoveDataPoint", "Activate", "ForceStart", "ForceStop", "Reset", "SetStartTrigger",
        "RemoveStartTrigger", "SaveData", "SaveTraceConfig", "RemoveStartTrigger1", "RemoveStartTrigger2"})
    expected.push_back({name, OVIX_CLASS_METHOD});
  for (const char* name : {"strArraySeverity", "strArrayEventID", "strArrayDescription", "strArrayTime"})
    expected.push_back({name, OVIX_CLASS_ARRAY_VARIABLE});

  // An assertion rather than an expectation, because the loop below uses the index of one vector
  // for the other.
  ASSERT_EQ(members.size(), expected.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i]->name, expected[i].first) << "member " << i;
    EXPECT_EQ(static_cast<uint32_t>(ObjectHost::attr(members[i], OVIX_ATTR_CLASSIFIER)), expected[i].second)
        << expected[i].first;
    EXPECT_EQ(members[i]->parent, iface) << expected[i].first;
  }
  // The last member is strArrayTime, which is declared with ten elements.
  EXPECT_EQ(ObjectHost::attr(members.back(), OVIX_ATTR_ELEMENT_COUNT), 10);
}

TEST_F(TraceObjectTest, MethodArgumentsAreInputsOfTheirTypes) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, uint32_t>> arguments;  // name, IEC type (0: an enumeration)
  };
  // A sample of the methods: those with arguments, and two without any, which must have an empty
  // member list.
  const Case cases[] = {
      {"AddDataPoint", {{"DataPointName", OVIX_TYPE_STRING}}},
      {"RemoveDataPoint", {{"DataPointName", OVIX_TYPE_STRING}}},
      {"SetStartTrigger",
       {{"Condition", 0}, {"DataPoint", OVIX_TYPE_STRING}, {"Threshold", OVIX_TYPE_REAL}, {"Window", OVIX_TYPE_REAL}}},
      {"RemoveStartTrigger",
       {{"Condition", 0}, {"DataPoint", OVIX_TYPE_STRING}, {"Threshold", OVIX_TYPE_REAL}, {"Window", OVIX_TYPE_REAL}}},
      {"SaveData", {{"ColumnSeparator", OVIX_TYPE_STRING}, {"DecimalMark", OVIX_TYPE_STRING}}},
      {"Activate", {}},
      {"RemoveStartTrigger2", {}},
  };
  const std::vector<const ovix_typedecl_base_t*> members = ObjectHost::members(ObjectHost::type(object()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const ovix_typedecl_base_t* method = nullptr;
    // Searches the member list by name. The pointer stays null if the method is not declared, and
    // the assertion below stops before it is used.
    for (const ovix_typedecl_base_t* m : members)
      if (std::string(m->name) == c.method) method = m;
    ASSERT_NE(method, nullptr);
    const std::vector<const ovix_typedecl_base_t*> args = ObjectHost::members(method);
    ASSERT_EQ(args.size(), c.arguments.size());
    for (size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(args[i]->name, c.arguments[i].first);
      EXPECT_EQ(ObjectHost::attr(args[i], OVIX_ATTR_DIRECTION), OVIX_DIRECTION_IN);
      // The attribute carries the address of the argument's type declaration as a 32-bit word.
      // Going through uint32_t widens it without sign extension: 0x80001000 stays that address
      // instead of gaining leading ones.
      const auto* base = reinterpret_cast<const ovix_typedecl_base_t*>(
          static_cast<uintptr_t>(static_cast<uint32_t>(ObjectHost::attr(args[i], OVIX_ATTR_BASE_WORD))));
      if (c.arguments[i].second == 0) {
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(base->name, "OvTraceTriggerConditionEnum");
      } else {
        // Compared by address and not by content: an elementary type has to refer to the very
        // declaration that the host itself supplies for it.
        EXPECT_EQ(base, ObjectHost::elementaryDecl(c.arguments[i].second));
      }
    }
  }
}

// ---- Properties from the defaults -------------------------------------------------------------

TEST_F(TraceObjectTest, ReadsTheDefaultsWithTheirTypes) {
  // Each row fills one of the three optionals, the one that matches its type. The others stay
  // empty and are not compared.
  struct Case {
    const char* name;
    uint32_t type;
    std::optional<std::string> text;
    std::optional<float> real;
    std::optional<int64_t> integer;
  };
  const Case cases[] = {
      // Not activated: the recorder block reports DISABLED.
      {"TraceStatus", OVIX_TYPE_DINT, {}, {}, DISABLED},
      {"TriggerTime", OVIX_TYPE_LINT, {}, {}, 0},
      {"StartTrigger1_Condition", OVIX_TYPE_DINT, {}, {}, IN_WINDOW},
      {"StartTrigger1_DataPoint", OVIX_TYPE_STRING, "", {}, {}},
      {"StartTrigger1_Threshold", OVIX_TYPE_REAL, {}, 0.0f, {}},
      {"StartTrigger2_Window", OVIX_TYPE_REAL, {}, 0.0f, {}},
      {"Timing_DrivoxSampleTime", OVIX_TYPE_REAL, {}, 0.0004f, {}},
      {"Timing_PlcTaskClass", OVIX_TYPE_DINT, {}, {}, 1},
      {"Timing_TotalRecordingTime", OVIX_TYPE_REAL, {}, 5.0f, {}},
      {"Timing_TriggerOffsetTime", OVIX_TYPE_REAL, {}, 0.0f, {}},
      {"Timing_PlcSampleTime", OVIX_TYPE_REAL, {}, 0.0f, {}},
      {"Timing_ConfiguredPlcCycleTime", OVIX_TYPE_REAL, {}, 0.001f, {}},
      {"RecordedDataName", OVIX_TYPE_STRING, "RecordedData", {}, {}},
      {"ErrorReaction", OVIX_TYPE_DINT, {}, {}, 10},
      {"DataPoint1", OVIX_TYPE_STRING, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = get(c.name);
    EXPECT_STATUS(r.status, OVTRACE_S_OK);
    EXPECT_EQ(r.type, c.type);
    // An empty text in a row still counts as given, so properties that read as "" by default are
    // really compared and not skipped.
    if (c.text) {
      EXPECT_EQ(r.text, c.text);
    }
    if (c.real) {
      ASSERT_TRUE(r.real.has_value());
      // Compared with a small tolerance, because defaults such as 0.0004 have no exact float
      // value.
      EXPECT_FLOAT_EQ(*r.real, *c.real);
    }
    if (c.integer) {
      EXPECT_EQ(r.integer, c.integer);
    }
  }
}

TEST_F(TraceObjectTest, NamesOutsideTheTablesAnswerTheirStatus) {
  struct Case {
    const char* name;
    int32_t read;
    int32_t write;
  };
  // "DataPoint" followed by a positive number is recognised as a name of the list, whatever the
  // number. Reading beyond 32 is then an argument error, while writing is refused as read-only
  // before the range matters. The long row of nines does not fit in 64 bits and must not wrap
  // round to a valid place. Anything else, also the name of a method, is an unknown member.
  const Case cases[] = {
      {"DataPoint32", OVTRACE_S_OK, OVTRACE_E_HOST_READ_ONLY},
      {"DataPoint33", OVTRACE_E_HOST_ARGUMENTS, OVTRACE_E_HOST_READ_ONLY},
      {"DataPoint99999999999999999999", OVTRACE_E_HOST_ARGUMENTS, OVTRACE_E_HOST_READ_ONLY},
      {"DataPoint0", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"DataPoint-1", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"DataPoint", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"DataPointX", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"Timing_Nothing", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
      {"Activate", OVTRACE_E_HOST_UNKNOWN_MEMBER, OVTRACE_E_HOST_UNKNOWN_MEMBER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STATUS(get(c.name).status, c.read);
    // The value is a valid STRING, so the refusal comes from the name and not from what is
    // written.
    EXPECT_STATUS(set(c.name, host().makeString("x")), c.write);
  }
}

TEST_F(TraceObjectTest, ReadOnlyPropertiesRefuseWritesAndKeepTheirValue) {
  for (const char* name : {"DataPoint1", "TraceStatus", "TriggerTime", "StartTrigger1_Condition",
                           "StartTrigger1_DataPoint", "StartTrigger2_Threshold", "StartTrigger2_Window",
                           "Timing_ConfiguredPlcCycleTime", "strArraySeverity", "strArrayTime"}) {
    SCOPED_TRACE(name);
    // A DINT is written to STRING, REAL and array properties alike. The answer is read-only each
    // time, never a complaint about the type.
    EXPECT_STATUS(set(name, host().makeDint(40)), OVTRACE_E_HOST_READ_ONLY);
  }
  // 40 was written above; the slot still reads as free, with IN_WINDOW and no name.
  EXPECT_EQ(dint("StartTrigger1_Condition"), IN_WINDOW);
  EXPECT_EQ(text("DataPoint1"), "");
}

TEST_F(TraceObjectTest, EventListArraysAreServedNewestFirst) {
  // The start of the module has already written to the logbook, so the test needs no event of its
  // own.
  ASSERT_FALSE(diag().empty());
  const int32_t newest = diag().back().eventId;
  std::vector<std::vector<std::string>> arrays;
  for (const char* name : {"strArraySeverity", "strArrayEventID", "strArrayDescription", "strArrayTime"}) {
    ovix_var_container_t out = ObjectHost::empty();
    EXPECT_STATUS(ObjectHost::getVal(object(), name, out), OVTRACE_S_OK) << name;
    // An answer that is no string array becomes an empty vector. For the event IDs the assertion
    // below then stops the test before the first element is read.
    arrays.push_back(ObjectHost::readStringArray(out).value_or(std::vector<std::string>{}));
    host().free(out);
  }
  ASSERT_FALSE(arrays[1].empty());
  // Index 1 is strArrayEventID, with the IDs as decimal text. The last logbook entry comes first
  // in the array.
  EXPECT_EQ(arrays[1][0], std::to_string(newest));
  // The four arrays run in parallel: equal length lets one index pick severity, ID, description
  // and time of the same event.
  for (const std::vector<std::string>& array : arrays) EXPECT_EQ(array.size(), arrays[1].size());
}

// ---- Writable properties ----------------------------------------------------------------------

TEST_F(TraceObjectTest, TimingWritesShowWhatTheEngineAccepted) {
  struct Case {
    const char* name;
    float written;
    int32_t status;
    float readBack;  // the engine's value: the previous accepted one when it refuses
  };
  // The rows depend on their order, as each starts from the values accepted before. An offset of
  // -1 fits into the total time of 2.5, while -3 would need more time before the trigger than the
  // whole recording has and leaves -1 in force.
  const Case cases[] = {
      {"Timing_TotalRecordingTime", 2.5f, OVTRACE_S_OK, 2.5f},
      {"Timing_TotalRecordingTime", 0.0f, OVTRACE_E_INVALID_ARGUMENT, 2.5f},
      {"Timing_TotalRecordingTime", -3.0f, OVTRACE_E_INVALID_ARGUMENT, 2.5f},
      {"Timing_TriggerOffsetTime", -1.0f, OVTRACE_S_OK, -1.0f},
      // More time before the trigger than the whole recording.
      {"Timing_TriggerOffsetTime", -3.0f, OVTRACE_E_INVALID_ARGUMENT, -1.0f},
      {"Timing_PlcSampleTime", 0.002f, OVTRACE_S_OK, 0.002f},
      {"Timing_PlcSampleTime", 200000.0f, OVTRACE_E_INVALID_ARGUMENT, 0.002f},
      {"Timing_DrivoxSampleTime", 0.0008f, OVTRACE_S_OK, 0.0008f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " = " << c.written);
    EXPECT_STATUS(set(c.name, host().makeReal(c.written)), c.status);
    // Read back after refused writes too. The property has to show what the engine uses, not what
    // was last written.
    EXPECT_FLOAT_EQ(real(c.name), c.readBack);
  }
}

TEST_F(TraceObjectTest, TaskClassIsAnIntReadBackAsDint) {
  struct Case {
    int64_t written;
    int32_t status;
    int64_t readBack;
  };
  // 8 is accepted and 9 is not, and 0 and -1 are refused at the other end. Each refused row must
  // still read the 3 accepted first, which also differs from the default of 1.
  const Case cases[] = {
      {3, OVTRACE_S_OK, 3},
      {9, OVTRACE_E_INVALID_ARGUMENT, 3},
      {0, OVTRACE_E_INVALID_ARGUMENT, 3},
      {-1, OVTRACE_E_INVALID_ARGUMENT, 3},
      {8, OVTRACE_S_OK, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_STATUS(set("Timing_PlcTaskClass", host().makeInteger(OVIX_TYPE_INT, c.written)), c.status);
    // dint() insists on the DINT type, so this also checks that a value written as INT comes back
    // in the wider type.
    EXPECT_EQ(dint("Timing_PlcTaskClass"), c.readBack);
  }
}

TEST_F(TraceObjectTest, ConfiguredCycleTimeFollowsTheTaskClass) {
  // The stand-in's classes 2 and 3 run every 10000 and 100000 microseconds.
  ASSERT_STATUS(set("Timing_PlcTaskClass", host().makeInteger(OVIX_TYPE_INT, 2)), OVTRACE_S_OK);
  // 10000 microseconds are 0.01 s: the property reads in seconds and changes with the task class,
  // without a write of its own.
  EXPECT_FLOAT_EQ(real("Timing_ConfiguredPlcCycleTime"), 0.01f);
  ASSERT_STATUS(set("Timing_PlcTaskClass", host().makeInteger(OVIX_TYPE_INT, 3)), OVTRACE_S_OK);
  EXPECT_FLOAT_EQ(real("Timing_ConfiguredPlcCycleTime"), 0.1f);
}

TEST_F(TraceObjectTest, ErrorReactionIsKeptUnchecked) {
  // The list ends with a number that is no known reaction: the property takes it with success and
  // gives it back. 20 comes before the default of 10, so the write of 10 is a real change as well.
  for (int32_t value : {20, 10, 12345}) {
    EXPECT_STATUS(set("ErrorReaction", host().makeDint(value)), OVTRACE_S_OK);
    EXPECT_EQ(dint("ErrorReaction"), value);
  }
}

// A value reaches a number property only in a container of its kind: a REAL for the REAL ones,
// an integer (of any width, in range) for the integer ones. Any other container, a STRING
// above all, is refused before anything is stored, and the property keeps its value.
TEST_F(TraceObjectTest, NumberPropertiesRefuseContainersOfAnotherType) {
  using Make = ovix_var_container_t (*)(ObjectHost&);
  struct Case {
    const char* property;
    const char* label;
    Make make;
    int32_t status;
    double readBack;
  };
  const Case cases[] = {
      {"Timing_TotalRecordingTime", "STRING", [](ObjectHost& h) { return h.makeString("2.5"); },
       OVTRACE_E_HOST_ARGUMENTS, 5.0},
      {"Timing_TotalRecordingTime", "DINT", [](ObjectHost& h) { return h.makeDint(2); }, OVTRACE_E_HOST_ARGUMENTS, 5.0},
      {"Timing_TotalRecordingTime", "LREAL", [](ObjectHost& h) { return h.makeLReal(2.5); }, OVTRACE_E_HOST_ARGUMENTS,
       5.0},
      {"Timing_TotalRecordingTime", "REAL array", [](ObjectHost& h) { return h.makeLRealArray({2.5}); },
       OVTRACE_E_HOST_ARGUMENTS, 5.0},
      {"Timing_TotalRecordingTime", "REAL", [](ObjectHost& h) { return h.makeReal(2.5f); }, OVTRACE_S_OK, 2.5},
      {"Timing_PlcSampleTime", "STRING", [](ObjectHost& h) { return h.makeString("x"); }, OVTRACE_E_HOST_ARGUMENTS,
       0.0},
      {"Timing_DrivoxSampleTime", "BOOL", [](ObjectHost& h) { return h.makeBool(true); }, OVTRACE_E_HOST_ARGUMENTS,
       0.0004},
      {"Timing_TriggerOffsetTime", "STRING", [](ObjectHost& h) { return h.makeString("-1"); }, OVTRACE_E_HOST_ARGUMENTS,
       0.0},
      {"Timing_PlcTaskClass", "STRING", [](ObjectHost& h) { return h.makeString("2"); }, OVTRACE_E_HOST_ARGUMENTS, 1},
      {"Timing_PlcTaskClass", "REAL", [](ObjectHost& h) { return h.makeReal(2.0f); }, OVTRACE_E_HOST_ARGUMENTS, 1},
      {"Timing_PlcTaskClass", "DINT beyond INT", [](ObjectHost& h) { return h.makeDint(65538); },
       OVTRACE_E_HOST_ARGUMENTS, 1},
      // What the property reads back as (a DINT) is taken back.
      {"Timing_PlcTaskClass", "DINT", [](ObjectHost& h) { return h.makeDint(2); }, OVTRACE_S_OK, 2},
      {"ErrorReaction", "STRING", [](ObjectHost& h) { return h.makeString("20"); }, OVTRACE_E_HOST_ARGUMENTS, 10},
      {"ErrorReaction", "REAL", [](ObjectHost& h) { return h.makeReal(20.0f); }, OVTRACE_E_HOST_ARGUMENTS, 10},
      {"ErrorReaction", "LINT beyond 32 bits", [](ObjectHost& h) { return h.makeInteger(OVIX_TYPE_LINT, 1LL << 32); },
       OVTRACE_E_HOST_ARGUMENTS, 10},
      {"ErrorReaction", "UINT", [](ObjectHost& h) { return h.makeInteger(OVIX_TYPE_UINT, 20); }, OVTRACE_S_OK, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.property << " from " << c.label);
    EXPECT_STATUS(set(c.property, c.make(host())), c.status);
    const Read r = get(c.property);
    ASSERT_STATUS(r.status, OVTRACE_S_OK);
    if (r.real) {
      EXPECT_FLOAT_EQ(*r.real, static_cast<float>(c.readBack));
    } else {
      EXPECT_EQ(r.integer.value_or(-999), static_cast<int64_t>(c.readBack));
    }
  }
}

TEST_F(TraceObjectTest, RecordedDataNameTakesPlainNamesAndFallsBackToTheDefault) {
  struct Case {
    const char* label;
    // A function instead of a ready container, because the container needs the running host and is
    // freed by set(). Lambdas without captures convert to this plain pointer type.
    ovix_var_container_t (*make)(ObjectHost&);
    const char* readBack;
  };
  // Values that are no STRING, and the empty STRING, are accepted and select the default name
  // instead of failing. 61 characters is the longest name taken here; the next test has 62
  // refused. Dots are fine as part of a name.
  const Case cases[] = {
      {"plain", [](ObjectHost& h) { return h.makeString("Run_42"); }, "Run_42"},
      {"empty STRING", [](ObjectHost& h) { return h.makeString(""); }, "RecordedData"},
      {"dots inside", [](ObjectHost& h) { return h.makeString("run..2.old"); }, "run..2.old"},
      {"DINT", [](ObjectHost& h) { return h.makeDint(7); }, "RecordedData"},
      {"61 characters", [](ObjectHost& h) { return h.makeString(std::string(61, 'n')); }, nullptr},
      {"REAL", [](ObjectHost& h) { return h.makeReal(1.0f); }, "RecordedData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STATUS(set("RecordedDataName", c.make(host())), OVTRACE_S_OK);
    // A null readBack stands for the name of 61 characters, which is built here because the table
    // holds only literals.
    EXPECT_EQ(text("RecordedDataName"), c.readBack != nullptr ? c.readBack : std::string(61, 'n'));
  }
}

TEST_F(TraceObjectTest, RecordedDataNameRefusesWhatIsNoPlainFileName) {
  ASSERT_STATUS(set("RecordedDataName", host().makeString("Kept")), OVTRACE_S_OK);
  const std::string refused[] = {
      "a/b",
      "/abs",
      "a\\b",
      "..\\up",
      ".",
      "..",
      "../x",
      "tab\there",
      "new\nline",
      "esc\x1b[0m",
      "del\x7f",
      // Every export would fail on these: the archive cannot carry them, or the name is that of
      // the working folder's marker file.
      "Mess\xC3\xA9",
      "Mess\xE9",
      "\xFF",
      ".ovtrace-export",
      std::string(62, 'n'),
      std::string(4000, 'n'),
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const size_t entriesBefore = diag().size();
    EXPECT_STATUS(set("RecordedDataName", host().makeString(name)), OVTRACE_E_INVALID_ARGUMENT);
    EXPECT_EQ(text("RecordedDataName"), "Kept");
    const std::vector<sim::LogEntry> entries = diag();
    ASSERT_EQ(entries.size(), entriesBefore + 1);
    EXPECT_STATUS(entries.back().eventId, OVTRACE_E_INVALID_ARGUMENT);
    EXPECT_NE(entries.back().text().find("RecordedDataName"), std::string::npos) << entries.back().text();
  }
}

// ---- Methods ----------------------------------------------------------------------------------

TEST_F(TraceObjectTest, UnknownMethodNamesAreRefused) {
  EXPECT_STATUS(invoke("Nope"), OVTRACE_E_HOST_UNKNOWN_METHOD);
  // DataPoint1 is a member of the object but a property, so it cannot be invoked. The last call
  // shows that method names are compared with regard to case.
  EXPECT_STATUS(invoke("DataPoint1"), OVTRACE_E_HOST_UNKNOWN_METHOD);
  EXPECT_STATUS(invoke("activate"), OVTRACE_E_HOST_UNKNOWN_METHOD);
}

// Goes through the function table directly, because the helper takes vectors, whose counts and
// pointers fit together. Mismatched counts and null pointers can only be passed this way.
TEST_F(TraceObjectTest, InvokeChecksItsArgumentsFirst) {
  ovix_instance_base_t* o = object();
  ASSERT_NE(o, nullptr);
  ovix_var_container_t one = ObjectHost::empty();
  struct Case {
    const char* label;
    const char* name;
    int32_t inCount;
    const ovix_var_container_t* in;
    int32_t outCount;
    ovix_var_container_t* out;
    int32_t status;
  };
  // "Nope" with a missing input array gets the argument status and not the one for an unknown
  // method, so the arguments are checked before the name is looked up. The last two rows have
  // valid arguments and reach ForceStop itself.
  const Case cases[] = {
      {"null name", nullptr, 0, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"empty name", "", 0, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"negative inCount", "ForceStop", -1, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"inputs missing", "ForceStop", 1, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"negative outCount", "ForceStop", 0, nullptr, -1, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"outputs missing", "ForceStop", 0, nullptr, 1, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"unknown with bad arguments", "Nope", 1, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      // Nothing recording: the method itself answers.
      {"no inputs, none given", "ForceStop", 0, nullptr, 0, nullptr, OVTRACE_E_RECORDER_STATE},
      {"one output", "ForceStop", 0, nullptr, 1, &one, OVTRACE_E_RECORDER_STATE},
  };
  for (const Case& c : cases)
    EXPECT_STATUS(o->vtbl->Invoke(o, c.name, c.inCount, c.in, c.outCount, c.out), c.status) << c.label;
  // The output offered to a method without results must stay empty; there is then nothing in it to
  // free.
  EXPECT_EQ(one.type, OVIX_TYPE_EMPTY);
}

// ---- Stored settings --------------------------------------------------------------------------

// The stored element in the configuration store's form.
std::string StoredElement(const std::vector<std::string>& dataPoints, const std::string& trigger2Name,
                          float trigger2Window) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" type=\"tracecfg\" owner=\"pavoOrvane\""
      " version=\"5.5.0\">\n"
      "  <property path=\"pavoOrvaneTypeID\" type=\"STRING\">TraceCfg</property>\n"
      "  <group path=\"TrcDataPointList\" />\n";
  // The store counts its elements from 1, so the first name goes to TrcDataPoint[1], which the
  // object shows as DataPoint1.
  for (size_t i = 0; i < dataPoints.size(); ++i)
    xml += "  <property path=\"TrcDataPointList/TrcDataPoint[" + std::to_string(i + 1) + "]\" type=\"STRING\">" +
           dataPoints[i] + "</property>\n";
  const auto trigger = [&](int n, const char* condition, const std::string& name, const std::string& threshold,
                           const std::string& window) {
    // The prefix ends in the middle of a name on purpose: "ConditionSelection" and "DataPoint" are
    // appended to it, giving TrcTriggerConditionSelection and TrcTriggerDataPoint.
    const std::string g = "TrcTriggerSettings/TrcTriggerCondition[" + std::to_string(n) + "]";
    const std::string p = g + "/TrcTrigger";
    xml += "  <group path=\"" + g + "\" />\n";
    xml += "  <group path=\"" + p + "ConditionSelection\" value=\"" + condition + "\" />\n";
    xml += "  <property path=\"" + p + "ConditionSelection/TrcWindow\" type=\"REAL\">" + window + "</property>\n";
    xml += "  <property path=\"" + p + "ConditionSelection/TrcThreshold\" type=\"REAL\">" + threshold + "</property>\n";
    xml += "  <property path=\"" + p + "DataPoint\" type=\"STRING\">" + name + "</property>\n";
  };
  // The first trigger is the same for all parameters and always valid, so a test can see that a
  // refused second trigger does not take the first one with it.
  trigger(1, "ovTRACE_ABOVE_THRESHOLD_EVENT", "gA", "1.5", "0");
  trigger(2, "ovTRACE_IN_WINDOW_EVENT", trigger2Name, "2", std::to_string(trigger2Window));
  // These values differ from the defaults: task class 3 instead of 1, 2 s instead of 5, an offset
  // of -0.5 instead of 0 and another name. A setting that was not applied would show.
  xml +=
      "  <group path=\"TrcTimingSettings/TrcPVTaskClass\" value=\"TrcCyclic_3\" />\n"
      "  <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"REAL\">2</property>\n"
      "  <property path=\"TrcTimingSettings/TrcTriggerOffsetTime\" type=\"REAL\">-0.5</property>\n"
      "  <property path=\"TrcErrorHandlingSettings/TrcErrorReactionSelection\" type=\"STRING\">TrcarSTOP</property>\n"
      "  <property path=\"TrcRecordedSettings/TrcRecordedDataName\" type=\"STRING\">Stored</property>\n"
      "</element>\n";
  return xml;
}

// A variable whose name fills the blocks' whole STRING[767].
const std::string kLongestName(767, 'g');

// One variant of the second stored trigger. The label also becomes the name of the test instance,
// so it may contain only letters, digits and underscores.
struct StoredTrigger {
  const char* label;
  std::string name;
  float window;
  bool kept;  // the engine takes it
};

class StoredSettingsTest : public TraceObjectTest, public ::testing::WithParamInterface<StoredTrigger> {
 protected:
  // Puts the settings into the store before the object is built, since the test is about what the
  // construction does with them. The longest name is declared as a real variable so that a trigger
  // on it can be accepted.
  void prepare(sim::Controller& c) override {
    c.variables().declare("gA", sim::Iec::REAL);
    c.variables().declare("gB", sim::Iec::REAL);
    c.variables().declare(kLongestName, sim::Iec::REAL);
    ASSERT_TRUE(c.config().putElementText(StoredElement({"gA", "gB"}, GetParam().name, GetParam().window)))
        << c.config().lastError();
  }
};

TEST_P(StoredSettingsTest, ConstructionAppliesTheStoredSettings) {
  EXPECT_EQ(text("DataPoint1"), "gA");
  EXPECT_EQ(text("DataPoint2"), "gB");
  EXPECT_EQ(text("DataPoint3"), "");
  EXPECT_FLOAT_EQ(real("Timing_TotalRecordingTime"), 2.0f);
  EXPECT_FLOAT_EQ(real("Timing_TriggerOffsetTime"), -0.5f);
  EXPECT_EQ(dint("Timing_PlcTaskClass"), 3);
  EXPECT_EQ(dint("ErrorReaction"), 20);
  EXPECT_EQ(text("RecordedDataName"), "Stored");

  // Trigger 1 must be there for every parameter, also when the engine refuses trigger 2.
  EXPECT_EQ(dint("StartTrigger1_Condition"), ABOVE_THRESHOLD);
  EXPECT_EQ(text("StartTrigger1_DataPoint"), "gA");
  EXPECT_FLOAT_EQ(real("StartTrigger1_Threshold"), 1.5f);

  const StoredTrigger& t = GetParam();
  // A refused trigger leaves its slot free instead of showing stored values that the engine does
  // not use. The condition is IN_WINDOW in both cases, so name, threshold and window have to tell
  // them apart.
  EXPECT_EQ(text("StartTrigger2_DataPoint"), t.kept ? t.name : "");
  EXPECT_EQ(dint("StartTrigger2_Condition"), IN_WINDOW);
  EXPECT_FLOAT_EQ(real("StartTrigger2_Threshold"), t.kept ? 2.0f : 0.0f);
  EXPECT_FLOAT_EQ(real("StartTrigger2_Window"), t.kept ? t.window : 0.0f);
}

// One trigger that is taken, two that the engine refuses for their window or variable, and two at
// the length limit: 767 characters are kept, 768 are not.
INSTANTIATE_TEST_SUITE_P(Triggers, StoredSettingsTest,
                         ::testing::Values(StoredTrigger{"taken", "gB", 0.5f, true},
                                           StoredTrigger{"negative_window", "gB", -1.0f, false},
                                           StoredTrigger{"unknown_variable", "gMissing", 0.5f, false},
                                           StoredTrigger{"longest_name", kLongestName, 0.5f, true},
                                           // Cut to what the blocks carry it would name the variable
                                           // above; it is refused instead.
                                           StoredTrigger{"name_too_long", kLongestName + "X", 0.5f, false}),
                         [](const ::testing::TestParamInfo<StoredTrigger>& param) { return param.param.label; });

// ---- Concurrency and heap shortage ------------------------------------------------------------

TEST_F(TraceObjectTest, ConcurrentHostCallsStayConsistent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  // The values that a read may return: the defaults and what any thread writes. A thread can see
  // another one's value, so the test asks only that each read gives a complete value from the set.
  // A mixture of two writes would fall outside it.
  const std::set<float> times = {5.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  const std::set<std::string> names = {"RecordedData", "Name_0", "Name_1", "Name_2", "Name_3"};
  ovix_instance_base_t* o = object();
  ASSERT_NE(o, nullptr);
  // Counts wrong answers across the threads. The check itself is made once, after all threads have
  // been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference and outlives them, as they are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      ObjectHost& h = host();
      const std::string name = "Name_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        ovix_var_container_t v = h.makeReal(static_cast<float>(t + 1));
        if (ObjectHost::setVal(o, "Timing_TotalRecordingTime", v) != OVTRACE_S_OK) ++wrong;
        h.free(v);
        v = h.makeString(name);
        if (ObjectHost::setVal(o, "RecordedDataName", v) != OVTRACE_S_OK) ++wrong;
        h.free(v);

        ovix_var_container_t out = ObjectHost::empty();
        if (ObjectHost::getVal(o, "Timing_TotalRecordingTime", out) != OVTRACE_S_OK ||
            times.count(ObjectHost::readReal(out).value_or(-1.0f)) == 0)
          ++wrong;
        if (ObjectHost::getVal(o, "RecordedDataName", out) != OVTRACE_S_OK ||
            names.count(ObjectHost::readString(out).value_or("")) == 0)
          ++wrong;
        // No thread activates the trace, so DISABLED is the only right answer. For the same reason
        // ForceStop is always refused below.
        if (ObjectHost::getVal(o, "TraceStatus", out) != OVTRACE_S_OK || ObjectHost::readDint(out) != DISABLED) ++wrong;
        h.free(out);
        std::vector<ovix_var_container_t> none;
        if (ObjectHost::invoke(o, "ForceStop", {}, none, 0) != OVTRACE_E_RECORDER_STATE) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // After the join one of the written values must remain, whichever thread came last.
  EXPECT_EQ(times.count(real("Timing_TotalRecordingTime")), 1u);
  EXPECT_EQ(names.count(text("RecordedDataName")), 1u);
}

TEST_F(TraceObjectTest, HeapShortageOnTheNameCopyKeepsTheOldName) {
  // The allocation is the point of the test: a shorter text would be kept inside the string object
  // and there would be no allocation to fail.
  const std::string longName(40, 'L');  // beyond the in-place text of a string
  ASSERT_STATUS(set("RecordedDataName", host().makeString("Short")), OVTRACE_S_OK);
  test::FaultLoop(
      ctl().heap(), nullptr,
      [&] {
        // Returns the status together with the name read back, so the checks below can judge both
        // for each run.
        const int32_t status = set("RecordedDataName", host().makeString(longName));
        return std::make_pair(status, text("RecordedDataName"));
      },
      [&](const test::FaultRun& run, const std::pair<int32_t, std::string>& outcome) {
        // Two outcomes are allowed: the new name with success, or the old name with the memory
        // status. A failed copy must not leave an empty or partly written name behind.
        EXPECT_STATUS(outcome.first, run.injected ? OVTRACE_E_NO_MEMORY : OVTRACE_S_OK);
        EXPECT_EQ(outcome.second, run.injected ? "Short" : longName);
        // Back to the short name, whose text needs no block.
        EXPECT_STATUS(set("RecordedDataName", host().makeString("Short")), OVTRACE_S_OK);
      });
  EXPECT_EQ(host().liveStorage(), 0u);
}

}  // namespace
}  // namespace objects_test

namespace objects_test {
namespace {

// The module started with its n-th allocation failing (once, or from then on), for every n that
// start makes: whatever the object could not build at its construction, a timing edit afterwards
// builds the engine configuration and reaches it.
class TraceObjectStartTest : public TraceObjectTest {
 protected:
  // Deliberately empty: the test creates and starts a controller of its own in every round, with
  // the fault set before the module starts.
  void SetUp() override {}
};

TEST_F(TraceObjectStartTest, EditsReachTheEngineAfterAStartShortOfHeap) {
  uint32_t published = 0;
  test::FreshFaultLoop(
      [&]() -> sim::Controller& {
        controller_.reset();
        return controller_.emplace();
      },
      [&] {
        module_ctor(0);
        module_ctor(1);
        ctl().settle();
      },
      [&](const test::FaultRun&) {
        if (ovix_instance_base_t* o = traceObject()) {
          ++published;
          ovix_var_container_t v = host().makeReal(2.0f);
          EXPECT_STATUS(ObjectHost::setVal(o, "Timing_TotalRecordingTime", v), OVTRACE_S_OK);
          host().free(v);
          EXPECT_FLOAT_EQ(real("Timing_TotalRecordingTime"), 2.0f);
        }
        EXPECT_EQ(host().liveStorage(), 0u);
        module_dtor(0);
      });
  controller_.reset();
  EXPECT_GT(published, 0u);
}

}  // namespace
}  // namespace objects_test
