// The declarations that tell the host what the published objects offer, read the way the host
// reads them: through each record's function table (sim::ObjectHost::attr and members).
#include "objects/TypeDecl.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "objects/ObjectsFixture.h"

namespace objects_test {
namespace {

using Decl = const ovix_typedecl_base_t*;

// Answers null for a type the host does not declare, as with type 15 in the tree below.
Decl Elementary(uint32_t iecType) { return sim::ObjectHost::elementaryDecl(iecType); }
int32_t Attr(Decl d, int32_t key) { return sim::ObjectHost::attr(d, key); }
// Attributes travel as 32-bit integers, so a declaration's address is cut to the same width before
// it is compared with a base word. Null becomes 0.
int32_t Word(Decl d) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(d)); }

// These helpers return the plain record, which is also what parent pointers and base words refer
// to, so the results can be compared directly by address.
Decl RecorderStates() { return OvixTypeEnumTypeGroup_helper<OvTraceRecorderStateEnum, long>::GetDecl().record(); }
Decl TriggerConditions() { return OvixTypeEnumTypeGroup_helper<OvTraceTriggerConditionEnum, long>::GetDecl().record(); }
Decl TaskClasses() { return OvixTypeEnumTypeGroup_helper<OvTraceTaskClassEnum, long>::GetDecl().record(); }

using DeclarationsTest = ObjectsFixture;

// ---- Enumerations ----

TEST_F(DeclarationsTest, EnumerationsWithTheirItems) {
  struct Item {
    const char* name;
    int32_t value;
  };
  struct Case {
    Decl group;
    const char* name;
    std::vector<Item> items;
  };
  const Case cases[] = {
      {RecorderStates(),
       "OvTraceRecorderStateEnum",
       {{"DISABLED", 1},
        {"NOT_CONFIGURED", 2},
        {"READY_TO_APPLY", 3},
        {"CONFIG_PROCESSING", 10},
        {"CONFIG_APPLIED", 11},
        {"WAIT_START_TRIGGER", 20},
        {"WAIT_STOP_EVENT", 21},
        {"PROCESS_DATA", 22},
        {"DATA_AVAILABLE", 23},
        {"CONFIGURE_FAILED", 80},
        {"RECORD_ABORTED", 81},
        {"RECORD_FAILURE", 82}}},
      {TriggerConditions(),
       "OvTraceTriggerConditionEnum",
       {{"IN_WINDOW", 20},
        {"OUT_OF_WINDOW", 30},
        {"ABOVE_THRESHOLD", 40},
        {"BELOW_THRESHOLD", 50},
        {"ENTER_WINDOW", 24},
        {"LEAVE_WINDOW", 34},
        {"GOES_ABOVE_WINDOW", 44},
        {"GOES_BELOW_WINDOW", 54}}},
      {TaskClasses(),
       "OvTraceTaskClassEnum",
       {{"TC #1", 1},
        {"TC #2", 2},
        {"TC #3", 3},
        {"TC #4", 4},
        {"TC #5", 5},
        {"TC #6", 6},
        {"TC #7", 7},
        {"TC #8", 8}}},
  };
  const Decl dint = Elementary(OVIX_TYPE_DINT);
  ASSERT_NE(dint, nullptr);
  const int32_t dintBits = Attr(dint, OVIX_ATTR_HOST_BITS);
  // A type unknown to the host has 0 bits, so without this check the comparisons below could pass
  // on two zeros.
  ASSERT_NE(dintBits, 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.group, nullptr);
    EXPECT_STREQ(c.group->name, c.name);
    EXPECT_EQ(c.group->parent, nullptr);
    EXPECT_EQ(Attr(c.group, OVIX_ATTR_CLASSIFIER), 16);
    EXPECT_EQ(Attr(c.group, OVIX_ATTR_HOST_BITS), dintBits);
    EXPECT_EQ(Attr(c.group, OVIX_ATTR_HAS_BASE), 1);
    // The base word has two meanings. For the enumeration itself it is the address of the DINT
    // declaration, and HAS_BASE is 1. For an item it is the item's number, such as 23 for
    // DATA_AVAILABLE, and HAS_BASE is 0, so a reader must check that attribute before using the
    // word as a pointer.
    EXPECT_EQ(Attr(c.group, OVIX_ATTR_BASE_WORD), Word(dint));
    const auto items = sim::ObjectHost::members(c.group);
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(items.size(), c.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(c.items[i].name);
      EXPECT_STREQ(items[i]->name, c.items[i].name);
      // An item points back to its enumeration by address, so the declaration of the enumeration
      // has to stay in place as long as its items are used.
      EXPECT_EQ(items[i]->parent, c.group);
      EXPECT_EQ(Attr(items[i], OVIX_ATTR_CLASSIFIER), 17);
      EXPECT_EQ(Attr(items[i], OVIX_ATTR_HOST_BITS), dintBits);
      EXPECT_EQ(Attr(items[i], OVIX_ATTR_HAS_BASE), 0);
      EXPECT_EQ(items[i]->attributes & (3u << 22), 0u) << "bits 22 and 23 clear";
      EXPECT_EQ(Attr(items[i], OVIX_ATTR_BASE_WORD), c.items[i].value);
      EXPECT_TRUE(sim::ObjectHost::members(items[i]).empty());
    }
  }
}

// Acquiring and releasing both answer 0x7FFFFFFE and change nothing, so the host's references do
// not control how long a declaration lives. Null answers -1 from acquire, release and the member
// query, but 0 from the attribute query.
TEST_F(DeclarationsTest, ReferenceCountIsConstantAndNullIsRefused) {
  const ovix_typedecl_vtbl_t& table = AbstractOvixTypeDecl::VTblRedir;
  std::vector<Decl> decls = {RecorderStates(), TriggerConditions(), TaskClasses()};
  for (Decl d : sim::ObjectHost::members(RecorderStates())) decls.push_back(d);
  for (ovix_instance_base_t* o : {traceObject(), recordsObject()}) {
    // An object that is not published is passed over here; the interface tests further down are
    // the ones that fail for it.
    if (o == nullptr) continue;
    const Decl iface = sim::ObjectHost::type(o);
    decls.push_back(iface);
    for (Decl m : sim::ObjectHost::members(iface)) decls.push_back(m);
  }
  for (Decl d : decls) {
    SCOPED_TRACE(d->name);
    // One shared function table serves enumerations, items, interfaces and members alike, which is
    // why the null checks at the end need to test just this one table.
    ASSERT_EQ(d->vtbl, &table);
    EXPECT_EQ(d->vtbl->acquire(d), 0x7FFFFFFE);
    EXPECT_EQ(d->vtbl->release(d), 0x7FFFFFFE);
    EXPECT_NE(Attr(d, OVIX_ATTR_CLASSIFIER), 0) << "still usable";
  }
  EXPECT_EQ(table.acquire(nullptr), -1);
  EXPECT_EQ(table.release(nullptr), -1);
  EXPECT_EQ(table.getRawDeclAttr(nullptr, OVIX_ATTR_CLASSIFIER), 0);
  Decl const* array = nullptr;
  EXPECT_EQ(table.getRawMemberArray(nullptr, &array), -1);
}

// ---- The classes and the attribute scheme, on a small tree of their own ----

// Built once the module has started, since the members take their types from the host.
struct Tree {
  // Members are built in the order written here, and the later ones take the address of their
  // parent. The interface must therefore stand before its members and the method before its
  // arguments; the same order is what the host sees as the member order.
  OvixInterfaceType iface{"Probe"};
  OvixSimpleVariableType real{&iface, "Real", OVIX_TYPE_REAL};
  OvixParametrizedMethodType method{&iface, "Method"};
  OvixSimpleArgumentType in{&method, "In", OVIX_TYPE_STRING, OVIX_DIRECTION_IN};
  // An enumeration argument takes a declaration object where a simple one takes a type number, so
  // its base word leads to the enumeration and not to DINT.
  OvixTypeEnumArgumentType enumIn{&method, "Condition",
                                  OvixTypeEnumTypeGroup_helper<OvTraceTriggerConditionEnum, long>::GetDecl(),
                                  OVIX_DIRECTION_IN};
  OvixSimpleArrayParamType outArray{&method, "Values", OVIX_TYPE_LREAL, 8192, OVIX_DIRECTION_OUT};
  // A function without arguments, to show that an empty member list is valid and that its
  // classifier equals that of a method.
  OvixSimpleFunctionType function{&iface, "Function"};
  OvixSimpleArrayVarType array{&iface, "Array", OVIX_TYPE_STRING, 10};
  OvixTypeEnumVarType enumVar{&iface, "State", OvixTypeEnumTypeGroup_helper<OvTraceRecorderStateEnum, long>::GetDecl()};
  OvixSimpleVariableType undeclared{&iface, "Undeclared", 15};  // the host has no declaration of it
};

class DeclarationTreeTest : public ObjectsFixture {
 protected:
  void SetUp() override {
    ObjectsFixture::SetUp();
    // The tree has to wait until the base SetUp has started the module, because its constructors
    // ask the host for the declarations of their types.
    tree_.emplace();
  }
  void TearDown() override {
    // The tree goes first, while the module and the controller that supplied its base declarations
    // still exist.
    tree_.reset();
    ObjectsFixture::TearDown();
  }
  std::optional<Tree> tree_;
};

TEST_F(DeclarationTreeTest, DefaultKeyScheme) {
  const Decl real = Elementary(OVIX_TYPE_REAL);
  const Decl string = Elementary(OVIX_TYPE_STRING);
  const Decl lreal = Elementary(OVIX_TYPE_LREAL);
  const int32_t dintBits = Attr(Elementary(OVIX_TYPE_DINT), OVIX_ATTR_HOST_BITS);
  // The rows for the undeclared member rest on this: if the host knew type 15, their expected
  // zeros would be wrong.
  ASSERT_EQ(Elementary(15), nullptr);
  struct Case {
    Decl d;
    int32_t key;
    int32_t expected;
  };
  // The classifiers follow a pattern: a plain variable is 40, an array adds 2 and an argument adds
  // 4, so an array argument is 46. Methods and functions share 33, and the interface is 32. Keys
  // outside the scheme, such as 0, 7, 4711 and -1, answer 0 instead of an error.
  const Case cases[] = {
      {tree_->iface.record(), OVIX_ATTR_CLASSIFIER, 32},
      {tree_->iface.record(), OVIX_ATTR_HAS_BASE, 0},
      {tree_->iface.record(), OVIX_ATTR_BASE_WORD, 0},
      {tree_->real.record(), OVIX_ATTR_CLASSIFIER, 40},
      {tree_->real.record(), OVIX_ATTR_HOST_BITS, Attr(real, OVIX_ATTR_HOST_BITS)},
      {tree_->real.record(), OVIX_ATTR_HAS_BASE, 1},
      {tree_->real.record(), OVIX_ATTR_DIRECTION, 0},
      {tree_->real.record(), OVIX_ATTR_HDA, 0},
      {tree_->real.record(), OVIX_ATTR_RESERVED, 0},
      {tree_->real.record(), OVIX_ATTR_ELEMENT_COUNT, 0},
      {tree_->real.record(), OVIX_ATTR_BASE_WORD, Word(real)},
      {tree_->real.record(), 0, 0},
      {tree_->real.record(), 7, 0},
      {tree_->real.record(), 4711, 0},
      {tree_->real.record(), -1, 0},
      {tree_->method.record(), OVIX_ATTR_CLASSIFIER, 33},
      {tree_->function.record(), OVIX_ATTR_CLASSIFIER, 33},
      {tree_->in.record(), OVIX_ATTR_CLASSIFIER, 44},
      {tree_->in.record(), OVIX_ATTR_DIRECTION, 1},
      {tree_->in.record(), OVIX_ATTR_BASE_WORD, Word(string)},
      {tree_->enumIn.record(), OVIX_ATTR_CLASSIFIER, 44},
      {tree_->enumIn.record(), OVIX_ATTR_DIRECTION, 1},
      {tree_->enumIn.record(), OVIX_ATTR_HOST_BITS, dintBits},
      {tree_->enumIn.record(), OVIX_ATTR_HAS_BASE, 1},
      {tree_->enumIn.record(), OVIX_ATTR_BASE_WORD, Word(TriggerConditions())},
      {tree_->outArray.record(), OVIX_ATTR_CLASSIFIER, 46},
      {tree_->outArray.record(), OVIX_ATTR_DIRECTION, 2},
      {tree_->outArray.record(), OVIX_ATTR_ELEMENT_COUNT, 8192},
      {tree_->outArray.record(), OVIX_ATTR_BASE_WORD, Word(lreal)},
      {tree_->outArray.record(), OVIX_ATTR_HOST_BITS, Attr(lreal, OVIX_ATTR_HOST_BITS)},
      {tree_->array.record(), OVIX_ATTR_CLASSIFIER, 42},
      {tree_->array.record(), OVIX_ATTR_DIRECTION, 0},
      {tree_->array.record(), OVIX_ATTR_ELEMENT_COUNT, 10},
      {tree_->array.record(), OVIX_ATTR_BASE_WORD, Word(string)},
      {tree_->enumVar.record(), OVIX_ATTR_CLASSIFIER, 40},
      {tree_->enumVar.record(), OVIX_ATTR_HOST_BITS, dintBits},
      {tree_->enumVar.record(), OVIX_ATTR_HAS_BASE, 1},
      {tree_->enumVar.record(), OVIX_ATTR_BASE_WORD, Word(RecorderStates())},
      {tree_->undeclared.record(), OVIX_ATTR_CLASSIFIER, 40},
      {tree_->undeclared.record(), OVIX_ATTR_HOST_BITS, 0},
      {tree_->undeclared.record(), OVIX_ATTR_HAS_BASE, 0},
      {tree_->undeclared.record(), OVIX_ATTR_BASE_WORD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d->name << ", key " << c.key);
    EXPECT_EQ(Attr(c.d, c.key), c.expected);
  }
  // The list holds base pointers because the six declarations have different classes. Bit 23 and
  // the five bits from 27 upwards must stay clear in the attribute word; a new attribute placed
  // there would break this.
  for (const AbstractOvixTypeDecl* d : std::initializer_list<const AbstractOvixTypeDecl*>{
           &tree_->iface, &tree_->real, &tree_->method, &tree_->in, &tree_->outArray, &tree_->array}) {
    EXPECT_EQ(d->attributes & (1u << 23), 0u) << d->name;
    EXPECT_EQ(d->attributes >> 27, 0u) << d->name;
  }

  // A record whose attribute word is 0 answers 0 to every key, its base word too.
  const ovix_typedecl_base_t blank{&AbstractOvixTypeDecl::VTblRedir, "blank", nullptr, 0, 0x1234};
  for (int32_t key : {1, 2, 3, 4, 5, 6, 5001, 5002, 9})
    EXPECT_EQ(AbstractOvixTypeDecl::DefaultAttr(&blank, key), 0) << "key " << key;
  EXPECT_EQ(AbstractOvixTypeDecl::DefaultAttr(nullptr, OVIX_ATTR_CLASSIFIER), 0);
}

// A group lists its direct members and not those further down: the interface has 6 entries, and
// the method's 3 arguments appear under the method alone.
TEST_F(DeclarationTreeTest, MembersInOrderOfConstructionWithTheirParent) {
  struct Case {
    Decl group;
    std::vector<Decl> members;
  };
  const Case cases[] = {
      {tree_->iface.record(),
       {tree_->real.record(), tree_->method.record(), tree_->function.record(), tree_->array.record(),
        tree_->enumVar.record(), tree_->undeclared.record()}},
      {tree_->method.record(), {tree_->in.record(), tree_->enumIn.record(), tree_->outArray.record()}},
      {tree_->function.record(), {}},
      {tree_->real.record(), {}},
      {tree_->outArray.record(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group->name);
    EXPECT_EQ(sim::ObjectHost::members(c.group), c.members);
    for (Decl m : c.members) EXPECT_EQ(m->parent, c.group);

    Decl const* array = reinterpret_cast<Decl const*>(&c);  // must be overwritten
    // The call returns the number of members and sets the array pointer, which must become null
    // for an empty group and not keep what the caller had in it.
    EXPECT_EQ(c.group->vtbl->getRawMemberArray(c.group, &array), static_cast<int32_t>(c.members.size()));
    if (c.members.empty()) {
      EXPECT_EQ(array, nullptr);
    }
    // A caller that wants just the number may pass null for the array.
    EXPECT_EQ(c.group->vtbl->getRawMemberArray(c.group, nullptr), static_cast<int32_t>(c.members.size()));
  }
  EXPECT_EQ(tree_->iface.parent, nullptr);
}

// ---- The published interfaces against their member tables ----

struct Member {
  // One expected row of a member table. The defaults describe a plain variable, so a row names
  // just what differs; a null base means that HAS_BASE, the base word and the host bits are all
  // expected to be 0.
  std::string name;
  uint32_t classifier;
  Decl base;
  int32_t direction = 0;
  int32_t elements = 0;
  int32_t hda = 0;
  std::vector<Member> args = {};
};

// The elementary declaration is fetched when the row is built, so these helpers have to be called
// after the fixture has started the controller.
Member Var(const std::string& name, uint32_t iecType) { return {name, 40, Elementary(iecType)}; }
Member EnumVar(const std::string& name, Decl group) { return {name, 40, group}; }
Member ArrayVar(const std::string& name, uint32_t iecType, int32_t elements) {
  return {name, 42, Elementary(iecType), 0, elements};
}
Member In(const std::string& name, uint32_t iecType) { return {name, 44, Elementary(iecType), OVIX_DIRECTION_IN}; }
Member EnumIn(const std::string& name, Decl group) { return {name, 44, group, OVIX_DIRECTION_IN}; }
Member ArrayOut(const std::string& name, uint32_t iecType, int32_t elements) {
  return {name, 46, Elementary(iecType), OVIX_DIRECTION_OUT, elements};
}
// A method has no type of its own, hence the null base; its arguments hang below it as nested
// rows.
Member Method(const std::string& name, std::vector<Member> args = {}) {
  return {name, 33, nullptr, 0, 0, 0, std::move(args)};
}

// Checks a member and then calls itself for the arguments, with the member as their parent. An
// ASSERT that fails leaves just the current level, and the callers carry on with the next member.
void ExpectMember(Decl actual, Decl parent, const Member& expected) {
  SCOPED_TRACE(expected.name);
  ASSERT_NE(actual, nullptr);
  // The expected name is a std::string, so this compares the text and not two addresses.
  EXPECT_EQ(actual->name, expected.name);
  EXPECT_EQ(actual->parent, parent);
  EXPECT_EQ(Attr(actual, OVIX_ATTR_CLASSIFIER), static_cast<int32_t>(expected.classifier));
  EXPECT_EQ(Attr(actual, OVIX_ATTR_BASE_WORD), Word(expected.base));
  EXPECT_EQ(Attr(actual, OVIX_ATTR_HAS_BASE), expected.base != nullptr ? 1 : 0);
  // The member must report the bits of its base type, so a change of the type shows up here as
  // well as in the base word.
  EXPECT_EQ(Attr(actual, OVIX_ATTR_HOST_BITS), expected.base != nullptr ? Attr(expected.base, OVIX_ATTR_HOST_BITS) : 0);
  EXPECT_EQ(Attr(actual, OVIX_ATTR_DIRECTION), expected.direction);
  EXPECT_EQ(Attr(actual, OVIX_ATTR_ELEMENT_COUNT), expected.elements);
  EXPECT_EQ(Attr(actual, OVIX_ATTR_HDA), expected.hda);
  EXPECT_EQ(Attr(actual, OVIX_ATTR_RESERVED), 0);
  const auto args = sim::ObjectHost::members(actual);
  // Reading past the shorter list is ruled out here, before the loop indexes both.
  ASSERT_EQ(args.size(), expected.args.size());
  for (size_t i = 0; i < args.size(); ++i) ExpectMember(args[i], actual, expected.args[i]);
}

void ExpectInterface(const ovix_instance_base_t* object, const char* name, const std::vector<Member>& expected) {
  SCOPED_TRACE(name);
  ASSERT_NE(object, nullptr) << "not published";
  const Decl iface = sim::ObjectHost::type(object);
  ASSERT_NE(iface, nullptr);
  EXPECT_STREQ(iface->name, name);
  EXPECT_EQ(iface->parent, nullptr);
  EXPECT_EQ(Attr(iface, OVIX_ATTR_CLASSIFIER), 32);
  EXPECT_EQ(Attr(iface, OVIX_ATTR_HAS_BASE), 0);
  const auto members = sim::ObjectHost::members(iface);
  std::vector<std::string> names;
  for (Decl m : members) names.push_back(m->name);
  std::vector<std::string> expectedNames;
  for (const Member& m : expected) expectedNames.push_back(m.name);
  // Comparing the names as whole lists makes a missing, extra or moved member easy to read in the
  // failure. It also guarantees equal lengths for the loop that follows.
  ASSERT_EQ(names, expectedNames);
  for (size_t i = 0; i < members.size(); ++i) ExpectMember(members[i], iface, expected[i]);
}

TEST_F(DeclarationsTest, TraceObjectInterface) {
  std::vector<Member> expected;
  // The numbering starts at 1, so the names run from DataPoint1 to DataPoint32. They come before
  // the other members, and the order counts because the name lists are compared in sequence.
  for (int i = 1; i <= 32; ++i) expected.push_back(Var("DataPoint" + std::to_string(i), OVIX_TYPE_STRING));
  const Decl conditions = TriggerConditions();
  const std::vector<Member> rest = {
      EnumVar("TraceStatus", RecorderStates()),
      Var("TriggerTime", OVIX_TYPE_LINT),
      EnumVar("StartTrigger1_Condition", conditions),
      Var("StartTrigger1_DataPoint", OVIX_TYPE_STRING),
      Var("StartTrigger1_Threshold", OVIX_TYPE_REAL),
      Var("StartTrigger1_Window", OVIX_TYPE_REAL),
      EnumVar("StartTrigger2_Condition", conditions),
      Var("StartTrigger2_DataPoint", OVIX_TYPE_STRING),
      Var("StartTrigger2_Threshold", OVIX_TYPE_REAL),
      Var("StartTrigger2_Window", OVIX_TYPE_REAL),
      Var("Timing_DrivoxSampleTime", OVIX_TYPE_REAL),
      Var("Timing_PlcTaskClass", OVIX_TYPE_INT),
      Var("Timing_TotalRecordingTime", OVIX_TYPE_REAL),
      Var("Timing_TriggerOffsetTime", OVIX_TYPE_REAL),
      Var("Timing_PlcSampleTime", OVIX_TYPE_REAL),
      Var("Timing_ConfiguredPlcCycleTime", OVIX_TYPE_REAL),
      Var("RecordedDataName", OVIX_TYPE_STRING),
      Var("ErrorReaction", OVIX_TYPE_DINT),
      Method("AddDataPoint", {In("DataPointName", OVIX_TYPE_STRING)}),
      Method("RemoveDataPoint", {In("DataPointName", OVIX_TYPE_STRING)}),
      Method("Activate"),
      Method("ForceStart"),
      Method("ForceStop"),
      Method("Reset"),
      Method("SetStartTrigger", {EnumIn("Condition", conditions), In("DataPoint", OVIX_TYPE_STRING),
                                 In("Threshold", OVIX_TYPE_REAL), In("Window", OVIX_TYPE_REAL)}),
      Method("RemoveStartTrigger", {EnumIn("Condition", conditions), In("DataPoint", OVIX_TYPE_STRING),
                                    In("Threshold", OVIX_TYPE_REAL), In("Window", OVIX_TYPE_REAL)}),
      Method("SaveData", {In("ColumnSeparator", OVIX_TYPE_STRING), In("DecimalMark", OVIX_TYPE_STRING)}),
      Method("SaveTraceConfig"),
      Method("RemoveStartTrigger1"),
      Method("RemoveStartTrigger2"),
      ArrayVar("strArraySeverity", OVIX_TYPE_STRING, 10),
      ArrayVar("strArrayEventID", OVIX_TYPE_STRING, 10),
      ArrayVar("strArrayDescription", OVIX_TYPE_STRING, 10),
      ArrayVar("strArrayTime", OVIX_TYPE_STRING, 10),
  };
  // 32 data points and 34 further members make 66 in total. A member added to the interface needs
  // a row here at the same position.
  expected.insert(expected.end(), rest.begin(), rest.end());
  ExpectInterface(traceObject(), "OvTrace2", expected);
}

TEST_F(DeclarationsTest, RecordsObjectInterface) {
  std::vector<Member> expected;
  // Name and value alternate, so point n stands at places 2n - 2 and 2n - 1 counted from 0: point
  // 3 has its name at 4 and its value at 5. Declaring the names first and the values after them
  // would fail.
  for (int i = 1; i <= 32; ++i) {
    expected.push_back(Var("RecordedDataPointName" + std::to_string(i), OVIX_TYPE_STRING));
    Member value = Var("RecordedDataPoint" + std::to_string(i), OVIX_TYPE_LREAL);
    value.hda = 1;  // read through iterators
    expected.push_back(value);
  }
  // The three inputs come before the two output arrays. Both arrays declare 8192 elements, but the
  // values are LREAL and the times ULINT, while the AboveTimestamp input is a LINT.
  expected.push_back(Method(
      "GetRecordedDataArray",
      {In("DataPointName", OVIX_TYPE_STRING), In("MaxReadCount", OVIX_TYPE_UINT), In("AboveTimestamp", OVIX_TYPE_LINT),
       ArrayOut("DataValues", OVIX_TYPE_LREAL, 8192), ArrayOut("TimeValues", OVIX_TYPE_ULINT, 8192)}));
  expected.push_back(Var("TriggerTime", OVIX_TYPE_LINT));
  ExpectInterface(recordsObject(), "TraceHdaRecs", expected);
}

}  // namespace
}  // namespace objects_test
