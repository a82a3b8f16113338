// The trace object's declarations as the host reads them, dumped as text: names, order,
// attribute words, types, element counts and the enumerations they refer to. They are
// prescribed to the byte; the properties of the stored settings are declared from the settings
// table's rows, and this dump shows that the rows still build exactly the declarations the host
// was always served.
#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <rtapi/ovix.h>

#include "ObjectsFixture.h"
#include "objects/TypeDecl.h"
#include "persistence/SettingsSchema.h"

namespace objects_test {
namespace {

using Decl = const ovix_typedecl_base_t*;
using sim::ObjectHost;

std::string Hex(uint32_t word) {
  char text[16];
  snprintf(text, sizeof text, "%08x", word);
  return text;
}

// An elementary type by its code, anything else by its name; an enumeration's items are dumped
// once, after the interface.
std::string BaseName(Decl base, std::string& enumerations) {
  for (uint32_t code = 0; code < 32; ++code)
    if (base == ObjectHost::elementaryDecl(code)) return "iec" + std::to_string(code);
  std::string name = base->name;
  if (enumerations.find("enum " + name + "\n") == std::string::npos) {
    enumerations += "enum " + name + "\n";
    const std::string type = BaseName(reinterpret_cast<Decl>(base->base), enumerations);
    enumerations += "  attributes " + Hex(base->attributes) + " base " + type + "\n";
    for (Decl item : ObjectHost::members(base))
      enumerations += "  " + std::string(item->name) + " = " + std::to_string(static_cast<int32_t>(item->base)) +
                      " attributes " + Hex(item->attributes) + "\n";
  }
  return name;
}

void Dump(Decl d, const std::string& indent, std::string& out, std::string& enumerations) {
  out += indent + d->name + " attributes " + Hex(d->attributes);
  if (ObjectHost::attr(d, OVIX_ATTR_HAS_BASE) != 0)
    out += " base " + BaseName(reinterpret_cast<Decl>(d->base), enumerations);
  else
    out += " word " + Hex(static_cast<uint32_t>(d->base));
  if (const int32_t count = ObjectHost::attr(d, OVIX_ATTR_ELEMENT_COUNT)) out += " count " + std::to_string(count);
  out += "\n";
  for (Decl m : ObjectHost::members(d)) {
    EXPECT_EQ(m->parent, d) << m->name;
    Dump(m, indent + "  ", out, enumerations);
  }
}

constexpr const char* kServed = R"(OvTrace2 attributes 00000020 word 00000000
  DataPoint1 attributes 00402428 base iec9
  DataPoint2 attributes 00402428 base iec9
  DataPoint3 attributes 00402428 base iec9
  DataPoint4 attributes 00402428 base iec9
  DataPoint5 attributes 00402428 base iec9
  DataPoint6 attributes 00402428 base iec9
  DataPoint7 attributes 00402428 base iec9
  DataPoint8 attributes 00402428 base iec9
  DataPoint9 attributes 00402428 base iec9
  DataPoint10 attributes 00402428 base iec9
  DataPoint11 attributes 00402428 base iec9
  DataPoint12 attributes 00402428 base iec9
  DataPoint13 attributes 00402428 base iec9
  DataPoint14 attributes 00402428 base iec9
  DataPoint15 attributes 00402428 base iec9
  DataPoint16 attributes 00402428 base iec9
  DataPoint17 attributes 00402428 base iec9
  DataPoint18 attributes 00402428 base iec9
  DataPoint19 attributes 00402428 base iec9
  DataPoint20 attributes 00402428 base iec9
  DataPoint21 attributes 00402428 base iec9
  DataPoint22 attributes 00402428 base iec9
  DataPoint23 attributes 00402428 base iec9
  DataPoint24 attributes 00402428 base iec9
  DataPoint25 attributes 00402428 base iec9
  DataPoint26 attributes 00402428 base iec9
  DataPoint27 attributes 00402428 base iec9
  DataPoint28 attributes 00402428 base iec9
  DataPoint29 attributes 00402428 base iec9
  DataPoint30 attributes 00402428 base iec9
  DataPoint31 attributes 00402428 base iec9
  DataPoint32 attributes 00402428 base iec9
  TraceStatus attributes 00521028 base OvTraceRecorderStateEnum
  TriggerTime attributes 00545c28 base iec23
  StartTrigger1_Condition attributes 00521028 base OvTraceTriggerConditionEnum
  StartTrigger1_DataPoint attributes 00402428 base iec9
  StartTrigger1_Threshold attributes 00622028 base iec8
  StartTrigger1_Window attributes 00622028 base iec8
  StartTrigger2_Condition attributes 00521028 base OvTraceTriggerConditionEnum
  StartTrigger2_DataPoint attributes 00402428 base iec9
  StartTrigger2_Threshold attributes 00622028 base iec8
  StartTrigger2_Window attributes 00622028 base iec8
  Timing_DrivoxSampleTime attributes 00622028 base iec8
  Timing_PlcTaskClass attributes 00510c28 base iec3
  Timing_TotalRecordingTime attributes 00622028 base iec8
  Timing_TriggerOffsetTime attributes 00622028 base iec8
  Timing_PlcSampleTime attributes 00622028 base iec8
  Timing_ConfiguredPlcCycleTime attributes 00622028 base iec8
  RecordedDataName attributes 00402428 base iec9
  ErrorReaction attributes 00521028 base iec4
  AddDataPoint attributes 00000021 word 00000000
    DataPointName attributes 0140242c base iec9
  RemoveDataPoint attributes 00000021 word 00000000
    DataPointName attributes 0140242c base iec9
  Activate attributes 00000021 word 00000000
  ForceStart attributes 00000021 word 00000000
  ForceStop attributes 00000021 word 00000000
  Reset attributes 00000021 word 00000000
  SetStartTrigger attributes 00000021 word 00000000
    Condition attributes 0152102c base OvTraceTriggerConditionEnum
    DataPoint attributes 0140242c base iec9
    Threshold attributes 0162202c base iec8
    Window attributes 0162202c base iec8
  RemoveStartTrigger attributes 00000021 word 00000000
    Condition attributes 0152102c base OvTraceTriggerConditionEnum
    DataPoint attributes 0140242c base iec9
    Threshold attributes 0162202c base iec8
    Window attributes 0162202c base iec8
  SaveData attributes 00000021 word 00000000
    ColumnSeparator attributes 0140242c base iec9
    DecimalMark attributes 0140242c base iec9
  SaveTraceConfig attributes 00000021 word 00000000
  RemoveStartTrigger1 attributes 00000021 word 00000000
  RemoveStartTrigger2 attributes 00000021 word 00000000
  strArraySeverity attributes 0040242a base iec9 count 10
  strArrayEventID attributes 0040242a base iec9 count 10
  strArrayDescription attributes 0040242a base iec9 count 10
  strArrayTime attributes 0040242a base iec9 count 10
enum OvTraceRecorderStateEnum
  attributes 00521010 base iec4
  DISABLED = 1 attributes 00121011
  NOT_CONFIGURED = 2 attributes 00121011
  READY_TO_APPLY = 3 attributes 00121011
  CONFIG_PROCESSING = 10 attributes 00121011
  CONFIG_APPLIED = 11 attributes 00121011
  WAIT_START_TRIGGER = 20 attributes 00121011
  WAIT_STOP_EVENT = 21 attributes 00121011
  PROCESS_DATA = 22 attributes 00121011
  DATA_AVAILABLE = 23 attributes 00121011
  CONFIGURE_FAILED = 80 attributes 00121011
  RECORD_ABORTED = 81 attributes 00121011
  RECORD_FAILURE = 82 attributes 00121011
enum OvTraceTriggerConditionEnum
  attributes 00521010 base iec4
  IN_WINDOW = 20 attributes 00121011
  OUT_OF_WINDOW = 30 attributes 00121011
  ABOVE_THRESHOLD = 40 attributes 00121011
  BELOW_THRESHOLD = 50 attributes 00121011
  ENTER_WINDOW = 24 attributes 00121011
  LEAVE_WINDOW = 34 attributes 00121011
  GOES_ABOVE_WINDOW = 44 attributes 00121011
  GOES_BELOW_WINDOW = 54 attributes 00121011
)";

using TraceObjectDeclarationDumpTest = ObjectsFixture;

TEST_F(TraceObjectDeclarationDumpTest, ServedDeclarationsStayByteForByte) {
  ASSERT_NE(traceObject(), nullptr);
  std::string out, enumerations;
  Dump(ObjectHost::type(traceObject()), "", out, enumerations);
  EXPECT_EQ(out + enumerations, kServed);
}

// A setting declared as an enumeration gets the host's enumeration of its name, whose values
// are the ones it has stored texts for.
TEST_F(TraceObjectDeclarationDumpTest, EnumeratedSettingsHaveTheHostEnumerationOfTheirValues) {
  namespace Schema = Trace::SettingsSchema;
  size_t enumerated = 0;
  for (const Schema::Setting& row : Schema::kSettings) {
    if (row.declared != Schema::Declared::Enumerated) continue;
    SCOPED_TRACE(row.property);
    ++enumerated;
    const AbstractOvixTypeGroup* group = FindEnumDecl(row.enumeration->name);
    ASSERT_NE(group, nullptr);
    std::set<int64_t> declared, stored;
    for (Decl item : ObjectHost::members(group->record())) declared.insert(static_cast<int32_t>(item->base));
    for (const Schema::EnumText& e : *row.enumeration) stored.insert(e.value);
    EXPECT_EQ(declared, stored);
  }
  EXPECT_EQ(enumerated, 2u) << "the two trigger conditions";
  EXPECT_EQ(FindEnumDecl("OvTraceErrorReactionEnum"), nullptr) << "declared as a plain DINT";
}

}  // namespace
}  // namespace objects_test
