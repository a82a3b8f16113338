// Start-trigger evaluation of the variable tracer on live variables: every condition against a
// sequence of values, the order of two triggers, getters without a value, and the trigger list.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <ovtrace/OvTraceDynDpApi.h>

#include "TracerFixture.h"

namespace {

using sim::Iec;

class TriggerTest : public test::TracerFixture {};

void Write(void* var, Iec type, double v) {
  switch (type) {
    case Iec::BOOL:
      *static_cast<uint8_t*>(var) = v != 0.0 ? 1 : 0;
      break;
    case Iec::INT:
      *static_cast<int16_t*>(var) = static_cast<int16_t>(v);
      break;
    case Iec::UDINT:
      *static_cast<uint32_t*>(var) = static_cast<uint32_t>(v);
      break;
    case Iec::LREAL:
      *static_cast<double*>(var) = v;
      break;
    case Iec::LINT:
      *static_cast<int64_t*>(var) = static_cast<int64_t>(v);
      break;
    default:
      *static_cast<float*>(var) = static_cast<float>(v);
      break;
  }
}

TEST_F(TriggerTest, ConditionsFireInTheExpectedCycle) {
  const double nan = NAN;
  struct Row {
    Iec type;
    int32_t condition;
    float threshold, window;
    std::vector<double> values;  // one per cycle from the activation on
    int firesAt;                 // index of the cycle that fires, -1 for none
  } const rows[] = {
      {Iec::REAL, IN_WINDOW, 10, 2, {7.99, 12.01, 8}, 2},
      {Iec::REAL, IN_WINDOW, 10, 2, {12}, 0},
      {Iec::REAL, IN_WINDOW, 10, 2, {10}, 0},
      {Iec::REAL, IN_WINDOW, 10, 0, {10.001, 10}, 1},
      {Iec::REAL, IN_WINDOW, 10, 2, {nan}, 0},  // not a number counts as inside
      {Iec::REAL, OUT_OF_WINDOW, 10, 2, {10, 12, 12.5}, 2},
      {Iec::REAL, OUT_OF_WINDOW, 10, 2, {7}, 0},
      {Iec::REAL, ABOVE_THRESHOLD, 10, 0, {10, 10.001}, 1},
      {Iec::REAL, ABOVE_THRESHOLD, 10, 1, {11, 10.5, 11.01}, 2},
      {Iec::REAL, ABOVE_THRESHOLD, 10, 0, {nan, nan}, -1},
      {Iec::REAL, BELOW_THRESHOLD, 10, 1, {9, 8.99}, 1},
      {Iec::REAL, ENTER_WINDOW, 10, 2, {10, 11, 20, 10}, 3},  // inside at arming: must leave first
      {Iec::REAL, ENTER_WINDOW, 10, 2, {20, 10}, 1},
      {Iec::REAL, LEAVE_WINDOW, 10, 2, {20, 20, 10, 7}, 3},
      {Iec::REAL, GOES_ABOVE_WINDOW, 10, 2, {0, 20}, 1},  // straight from below
      {Iec::REAL, GOES_ABOVE_WINDOW, 10, 2, {10, 20}, 1},
      {Iec::REAL, GOES_ABOVE_WINDOW, 10, 2, {20, 20, 10, 20}, 3},
      {Iec::REAL, GOES_BELOW_WINDOW, 10, 2, {10, 0}, 1},
      {Iec::REAL, GOES_BELOW_WINDOW, 10, 2, {0, 0, 0}, -1},
      {Iec::REAL, 99, 10, 2, {10, 20, 0}, -1},  // unknown condition
      {Iec::REAL, 0, 10, 2, {10}, -1},
      {Iec::REAL, -20, 10, 2, {10}, -1},
      {Iec::BOOL, IN_WINDOW, 1, 0, {0, 0, 1}, 2},
      {Iec::UDINT, IN_WINDOW, 16777216, 0, {16777215, 16777217}, 1},  // rounded to float
      {Iec::INT, BELOW_THRESHOLD, 0, 0, {5, -3}, 1},
      {Iec::LREAL, ABOVE_THRESHOLD, 1e10f, 0, {1e9, 2e10}, 1},
      {Iec::LINT, ABOVE_THRESHOLD, 4e12f, 0, {1e12, 5e12}, 1},
  };
  // A PLC program ahead of the tracer writes the next value of the sequence in every cycle; the
  // activation runs the first cycle.
  void* var = nullptr;
  Iec type = Iec::REAL;
  const std::vector<double>* sequence = nullptr;
  size_t next = 0;
  const uint32_t writer = rt().addProgram(
      1,
      [&] {
        if (sequence != nullptr && next < sequence->size()) Write(var, type, (*sequence)[next++]);
      },
      10);
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    char name[16];
    snprintf(name, sizeof name, "v%d", i++);
    var = vars().declare(name, r.type);
    type = r.type;
    next = 0;
    sequence = &r.values;
    TraceConfig* c = makeConfig(1.0f);
    LocalTracer* t = tracerOf(*c);
    Trace::Trigger trigger(IN_WINDOW, r.threshold, r.window);
    trigger.condition = r.condition;
    ASSERT_STATUS(t->addStartTrigger(name, trigger), OVTRACE_S_OK);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    const int64_t firstCycle = test::kCalendarStart + static_cast<int64_t>(rt().now());
    rt().runCycles(1, static_cast<uint32_t>(r.values.size() - 1));
    sequence = nullptr;
    const int64_t triggerTime = t->applyRecord()->triggerEpochTime;
    const int fired = triggerTime == 0 ? -1 : static_cast<int>((triggerTime - firstCycle) / 1000);
    EXPECT_EQ(fired, r.firesAt);
    EXPECT_EQ(t->state(), fired >= 0 ? WAIT_STOP_EVENT : WAIT_START_TRIGGER);
    if (fired >= 0) {
      EXPECT_EQ(t->trigger(0)->state, Trace::Trigger::kEdgeMask);
    }
    dispose(c);
  }
  rt().removeProgram(writer);
}

TEST_F(TriggerTest, EarlierTriggerWinsAndGettersWithoutValueAreSkipped) {
  float* a = declare<float>("a", Iec::REAL);
  float* b = declare<float>("b", Iec::REAL);
  static int32_t available;
  static float getterValue;
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  ASSERT_STATUS(_im_RegisterDDpValueGetter(lib, "*DDP:g", IEC_TYPE_REAL,
                                           [](const char*, uint32_t, void* buffer) -> int32_t {
                                             memcpy(buffer, &getterValue, 4);
                                             return available;
                                           }),
                OVTRACE_S_OK);
  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  EXPECT_STATUS(t->addStartTrigger("*DDP:g", Trace::Trigger(ENTER_WINDOW, 5, 1)), OVTRACE_S_OK);
  EXPECT_EQ(t->state(), READY_TO_APPLY);  // its own state; the configuration is not told
  EXPECT_EQ(c->state(), NOT_CONFIGURED);
  EXPECT_STATUS(t->addStartTrigger("b", Trace::Trigger(ABOVE_THRESHOLD, 0, 0)), OVTRACE_S_OK);
  EXPECT_STATUS(t->addStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 0, 0)), OVTRACE_S_OK);
  EXPECT_STATUS(t->addStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 0, 7)), OVTRACE_I_ALREADY_DONE);
  EXPECT_EQ(t->findVarEntry("a")->active, 0);  // a trigger does not make a data point
  ASSERT_EQ(t->triggerCount(), 3u);

  // The getter has no value: its trigger keeps its state; the later ones are evaluated.
  available = 0;
  getterValue = 0;
  *a = *b = -1;
  EXPECT_EQ(t->testTriggerEvents(), -1);
  EXPECT_EQ(t->trigger(0)->state, 0u);
  EXPECT_EQ(t->trigger(1)->state, Trace::Trigger::kSeenFalse);
  available = 1;
  EXPECT_EQ(t->testTriggerEvents(), -1);  // outside the window: now seen not inside
  EXPECT_EQ(t->trigger(0)->state, Trace::Trigger::kSeenFalse);
  *a = *b = 1;  // both hold: the one added first is reported
  EXPECT_EQ(t->testTriggerEvents(), 1);
  *b = -1;
  EXPECT_EQ(t->testTriggerEvents(), 2);
  getterValue = 5;
  EXPECT_EQ(t->testTriggerEvents(), 0);

  // Arming forgets what the evaluations saw.
  ASSERT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
  for (size_t k = 0; k < t->triggerCount(); ++k) EXPECT_EQ(t->trigger(k)->state, 0u) << k;
  dispose(c);
}

TEST_F(TriggerTest, RemovingMatchesEntryConditionAndThreshold) {
  declare<float>("a", Iec::REAL);
  declare<float>("b", Iec::REAL);
  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  EXPECT_STATUS(t->removeStartTrigger("a", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->addStartTrigger("a", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_S_OK);
  EXPECT_STATUS(t->addStartTrigger("a", Trace::Trigger(IN_WINDOW, 11, 2)), OVTRACE_S_OK);
  EXPECT_STATUS(t->addStartTrigger("b", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_S_OK);
  EXPECT_STATUS(t->removeStartTrigger("a", Trace::Trigger(OUT_OF_WINDOW, 10, 2)), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->removeStartTrigger("::a", Trace::Trigger(IN_WINDOW, 10, 9)), OVTRACE_S_OK);  // window not compared
  EXPECT_STATUS(t->removeStartTrigger("a", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->removeStartTrigger("nope", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->removeStartTrigger("", Trace::Trigger(IN_WINDOW, 10, 2)), OVTRACE_E_INVALID_ARGUMENT);
  ASSERT_EQ(t->triggerCount(), 2u);
  EXPECT_EQ(t->trigger(0)->threshold, 11.0f);
  EXPECT_EQ(t->trigger(1)->threshold, 10.0f);
  c->release();
}

// The evaluation follows the trigger list through additions that move it in memory and removals
// that shift it: indices are those of the list as it is, edge memory is that of the list's own
// triggers.
TEST_F(TriggerTest, EvaluationFollowsTheTriggerListAsItChanges) {
  float* a = declare<float>("a", Iec::REAL);
  float* b = declare<float>("b", Iec::REAL);
  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 0, 0)), OVTRACE_S_OK);
  for (int k = 1; k <= 8; ++k)  // the list grows past several capacities
    ASSERT_STATUS(t->addStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 10.0f * k, 0)), OVTRACE_S_OK);
  ASSERT_STATUS(t->addStartTrigger("b", Trace::Trigger(ENTER_WINDOW, 0, 1)), OVTRACE_S_OK);
  ASSERT_EQ(t->triggerCount(), 10u);
  *a = 5;
  *b = 5;
  EXPECT_EQ(t->testTriggerEvents(), 0);
  EXPECT_EQ(t->trigger(0)->state, Trace::Trigger::kEdgeMask);
  *a = -1;
  EXPECT_EQ(t->testTriggerEvents(), -1);
  for (size_t k = 0; k < t->triggerCount(); ++k) EXPECT_EQ(t->trigger(k)->state, Trace::Trigger::kSeenFalse) << k;

  EXPECT_STATUS(t->removeStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 0, 0)), OVTRACE_S_OK);
  EXPECT_STATUS(t->removeStartTrigger("a", Trace::Trigger(ABOVE_THRESHOLD, 40, 0)), OVTRACE_S_OK);
  ASSERT_EQ(t->triggerCount(), 8u);
  *a = 35;  // above the thresholds 10, 20 and 30, now at 0, 1 and 2
  EXPECT_EQ(t->testTriggerEvents(), 0);
  *a = -1;
  *b = 0;  // into the window of the last trigger, which was outside before
  EXPECT_EQ(t->testTriggerEvents(), 7);
  EXPECT_EQ(t->trigger(7)->state, Trace::Trigger::kEdgeMask);
  EXPECT_EQ(t->trigger(6)->state, Trace::Trigger::kSeenFalse);
  dispose(c);
}

}  // namespace

// 8-byte values at an address that is not a multiple of 8 are read by their own path: a value
// just above and one just below the threshold, as float rounds them, decide as the buffered
// conversion decides, for each 8-byte type, with the edge state kept.
TEST_F(TriggerTest, EightByteValuesOffTheirAlignmentCompareAsAligned) {
  alignas(64) static uint8_t line[64];
  struct Row {
    Iec type;
    uint64_t below, above;  // bits of a value that does not and one that does exceed 2^40
  } const rows[] = {
      {Iec::LREAL, 0x4270000000000000ull /* 2^40 */, 0x4270000020000000ull /* 2^40 + 2^17 */},
      {Iec::LINT, (1ull << 40) + 32767, (1ull << 40) + (1ull << 17)},  // the first rounds down
      {Iec::ULINT, (1ull << 40) + 32767, 0xFFFFFFFFFFFFFFFFull},       // 2^64 as float
      {Iec::LWORD, (1ull << 40), 0x8000000000000000ull},               // 2^63 as float
  };
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  int i = 0;
  for (const Row& r : rows) {
    for (const unsigned offset : {0u, 4u}) {
      SCOPED_TRACE(testing::Message() << "row " << i << " offset " << offset);
      char name[24];
      snprintf(name, sizeof name, "*DDP:e%d_%u", i, offset);
      uint8_t* const var = line + 8 + offset;
      ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, name, static_cast<IEC_TYPE>(r.type), var), OVTRACE_S_OK);
      TraceConfig* c = makeConfig(1.0f);
      LocalTracer* t = tracerOf(*c);
      ASSERT_STATUS(t->addStartTrigger(name, Trace::Trigger(ABOVE_THRESHOLD, 1099511627776.0f, 0)), OVTRACE_S_OK);
      memcpy(var, &r.below, 8);
      EXPECT_EQ(t->testTriggerEvents(), -1);
      EXPECT_EQ(t->trigger(0)->state, Trace::Trigger::kSeenFalse);
      memcpy(var, &r.above, 8);
      EXPECT_EQ(t->testTriggerEvents(), 0);
      EXPECT_EQ(t->trigger(0)->state, Trace::Trigger::kEdgeMask);
      dispose(c);
    }
    ++i;
  }
}

namespace {

// The value of raw bytes as the comparison defines it: converted by the type, rounded to float.
float Expected(Iec type, const uint8_t* bytes) {
  uint64_t u = 0;
  memcpy(&u, bytes, 8);
  switch (type) {
    case Iec::BOOL:
      return bytes[0] != 0 ? 1.0f : 0.0f;
    case Iec::SINT:
      return static_cast<float>(static_cast<int8_t>(u));
    case Iec::INT:
      return static_cast<float>(static_cast<int16_t>(u));
    case Iec::DINT:
    case Iec::TIME:
      return static_cast<float>(static_cast<int32_t>(u));
    case Iec::USINT:
    case Iec::BYTE:
      return static_cast<float>(static_cast<uint8_t>(u));
    case Iec::UINT:
    case Iec::WORD:
      return static_cast<float>(static_cast<uint16_t>(u));
    case Iec::REAL: {
      float f;
      memcpy(&f, bytes, 4);
      return f;
    }
    case Iec::LREAL: {
      double d;
      memcpy(&d, bytes, 8);
      return static_cast<float>(d);
    }
    case Iec::LINT:
      return static_cast<float>(static_cast<int64_t>(u));
    case Iec::ULINT:
    case Iec::LWORD:
      return static_cast<float>(u);
    default:  // the unsigned 32-bit types
      return static_cast<float>(static_cast<uint32_t>(u));
  }
}

}  // namespace

// Every traceable type at an address that is a multiple of 8 and at one 4 past it, with bit
// patterns where the conversions differ (sign bits, values that round to float, not a number):
// against a threshold at the value as float and at its neighbours on either side, the value is
// classified as the type's conversion says. Three level triggers tell the class at once: the
// first that fires is above, below or inside.
TEST_F(TriggerTest, EveryTypeAndAlignmentClassifiesItsValueAsItsConversionSays) {
  const Iec types[] = {Iec::BOOL, Iec::SINT,  Iec::INT,           Iec::DINT,  Iec::USINT, Iec::UINT,  Iec::UDINT,
                       Iec::REAL, Iec::ULINT, Iec::DATE_AND_TIME, Iec::TIME,  Iec::DATE,  Iec::LREAL, Iec::TIME_OF_DAY,
                       Iec::BYTE, Iec::WORD,  Iec::DWORD,         Iec::LWORD, Iec::LINT};
  const uint64_t patterns[] = {
      0,
      1,
      2,
      0x7F,
      0x80,
      0xFF,
      0x7FFF,
      0x8000,
      0xFFFF,
      0x1000001,  // 2^24 + 1: rounds to 2^24 as float
      0x1000003,  // rounds up
      0x80000000u,
      0xFFFFFFFFu,            // sign bit and all bits of 32-bit values
      0x3FC00000u,            // 1.5f
      0x7FC00000u,            // a float that is not a number
      0x3FF8000000000000ull,  // 1.5 as LREAL
      0x7FF8000000000000ull,  // an LREAL that is not a number
      (1ull << 40) + 32767,   // rounds down as float
      0x8000000000000000ull,
      0xFFFFFFFFFFFFFFFFull,
  };
  alignas(64) static uint8_t line[64];
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  int n = 0;
  for (const Iec type : types) {
    for (const unsigned offset : {0u, 4u}) {
      uint8_t* const var = line + 8 + offset;
      char name[24];
      snprintf(name, sizeof name, "*DDP:t%d", n++);
      ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, name, static_cast<IEC_TYPE>(type), var), OVTRACE_S_OK);
      for (const uint64_t pattern : patterns) {
        memset(line, 0, sizeof line);
        memcpy(var, &pattern, sim::iecSize(type));
        const float v = Expected(type, var);
        struct {
          float threshold;
          int32_t expected;  // 0 above, 1 below, 2 inside
        } const cases[] = {
            {v, 2},
            {nextafterf(v, -INFINITY), isnan(v) || isinf(v) ? 2 : 0},
            {nextafterf(v, INFINITY), isnan(v) || isinf(v) ? 2 : 1},
        };
        for (const auto& k : cases) {
          SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " offset " << offset << " bits 0x"
                                          << std::hex << pattern << " threshold " << k.threshold);
          if (isinf(k.threshold)) continue;  // inf - inf is not a number: no class to tell
          TraceConfig* c = makeConfig(1.0f);
          LocalTracer* t = tracerOf(*c);
          ASSERT_STATUS(t->addStartTrigger(name, Trace::Trigger(ABOVE_THRESHOLD, k.threshold, 0)), OVTRACE_S_OK);
          ASSERT_STATUS(t->addStartTrigger(name, Trace::Trigger(BELOW_THRESHOLD, k.threshold, 0)), OVTRACE_S_OK);
          ASSERT_STATUS(t->addStartTrigger(name, Trace::Trigger(IN_WINDOW, k.threshold, 0)), OVTRACE_S_OK);
          EXPECT_EQ(t->testTriggerEvents(), k.expected);
          dispose(c);
        }
      }
    }
  }
}
