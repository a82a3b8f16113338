// Process variables of the host runtime: names resolved by PVx_access, and the derived,
// structured and enumerated types behind them as the dts* calls describe them.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include <rtapi/rt_api.h>
#include "sim/Variables.h"

namespace {

using sim::Iec;
using sim::Type;

// Builds one set of types and variables for the tests. Types come first, since later types and the
// variables refer to them. The variables are shared by the whole process, so the pointers and type
// references kept here hold only until the next reset.
class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Variables& v = sim::variables();
    v.reset();
    // Takes 16 bytes: b at 0, c at 8, then padding so that b stays aligned in an array.
    inner_ = v.declareStruct("Inner", {{"b", Iec::LREAL}, {"c", Iec::USINT}});
    // Four elements of 16 bytes put flag at offset 64, and padding to a multiple of 8 makes the
    // whole 72 bytes.
    outer_ = v.declareStruct("Outer", {{"a", sim::arrayOf(inner_, 4)}, {"flag", Iec::BOOL}});
    myReal_ = v.declareDerived("MyReal", Iec::REAL);
    // A chain of two steps, MyReal2 to MyReal to REAL, so whoever resolves it has to loop.
    myReal2_ = v.declareDerived("MyReal2", myReal_);
    myArr_ = v.declareDerived("MyArr", sim::arrayOf(myReal_, 4));
    color_ = v.declareEnum("Color", {"RED", "GREEN", "BLUE"});
    myColor_ = v.declareDerived("MyColor", color_);
    speed_ = v.declareAs<float>("gSpeed", Iec::REAL);
    level_ = v.declareAs<int16_t>("Task1:level", Iec::INT);
    // Five elements counted from 1, so gArr[1] is arr_[0] and both gArr[0] and gArr[6] lie
    // outside. Without the third argument counting starts at 0, as with the member a of Outer.
    arr_ = v.declareAs<int32_t>("gArr", sim::arrayOf(Iec::DINT, 5, 1));
    s_ = v.declare("Task1:s", outer_);
    v.declare("Task2:level", Iec::UDINT);
    v.declare("gMyReal2", myReal2_);
    v.declare("gMyArr", myArr_);
    v.declare("gColor", color_);
    v.declare("gMyColor", myColor_);
    v.declare("gText", Iec::STRING);
    v.declare("gRef", Iec::DINT, sim::Variables::kAttributeReference);
    v.declare("gGrid", sim::arrayOf(sim::arrayOf(Iec::UINT, 3), 2));
  }
  void TearDown() override { sim::variables().reset(); }

  sim::TypeRef inner_, outer_, myReal_, myReal2_, myArr_, color_, myColor_;
  float* speed_ = nullptr;
  int16_t* level_ = nullptr;
  int32_t* arr_ = nullptr;
  void* s_ = nullptr;
};

// What a variable tracer makes of a resolved name: derived types followed to their base with
// the element counts multiplied, an enumeration of 4 bytes taken as DINT.
struct Effective {
  // Remains 0 for a structure, which has no single elementary type.
  uint32_t type;
  uint32_t count;
};
// Follows a derived type step by step. For gMyArr the first step gives base MyReal and factor 4,
// the second gives type 8, base 0 and factor 1, so the result is type 8 with count 4. An
// elementary type comes in with its code and passes through unchanged.
Effective effectiveType(uint32_t type, uint32_t length, uint32_t count, uint32_t dataType) {
  if (type == 0 && dataType != 0) {
    const uint32_t section = dtsGetDtSection();
    // Ends when the base is 0, because an elementary type was reached, or when the base is a
    // structure or an enumeration.
    while (dtsDtIsDerived(section, dataType)) {
      uint32_t base = 0, factor = 0;
      EXPECT_EQ(dtsDerivedDtGetType(section, dataType, &type, &base, &factor), 0);
      count *= factor;
      dataType = base;
    }
    // Runs after the loop, so it also catches a type derived from an enumeration: gMyColor leads
    // to Color and becomes 4.
    if (type == 0 && length == 4 && dtsDtIsEnum(section, dataType)) type = 4;
  }
  return {type, count};
}

TEST_F(VariablesTest, NamesResolveToAddressTypeAndCount) {
  auto* s = static_cast<uint8_t*>(s_);
  struct Case {
    const char* name;
    const void* address;
    uint32_t type, length, count, dataType, attribute;
    Effective effective;
  };
  const Case cases[] = {
      {"gSpeed", speed_, 8, 4, 1, 0, 0, {8, 1}},
      {"::gSpeed", speed_, 8, 4, 1, 0, 0, {8, 1}},
      {"Task1:level", level_, 3, 2, 1, 0, 0, {3, 1}},
      {"TASK1:LEVEL", level_, 3, 2, 1, 0, 0, {3, 1}},
      {"gArr", arr_, 4, 4, 5, 0, 0, {4, 5}},
      {"gArr[1]", arr_, 4, 4, 1, 0, 0, {4, 1}},
      {"gArr[3]", arr_ + 2, 4, 4, 1, 0, 0, {4, 1}},
      {"Task1:s", s, 0, 72, 1, outer_.id, 0, {0, 1}},
      {"Task1:s.a", s, 0, 16, 4, inner_.id, 0, {0, 4}},
      {"Task1:s.a[2].b", s + 32, 14, 8, 1, 0, 0, {14, 1}},
      {"Task1:s.A[3].c", s + 56, 5, 1, 1, 0, 0, {5, 1}},
      {"Task1:s.flag", s + 64, 1, 1, 1, 0, 0, {1, 1}},
      {"gMyReal2", nullptr, 0, 4, 1, myReal2_.id, 0, {8, 1}},
      {"gMyArr", nullptr, 0, 16, 1, myArr_.id, 0, {8, 4}},
      {"gMyArr[1]", nullptr, 0, 4, 1, myReal_.id, 0, {8, 1}},
      {"gColor", nullptr, 0, 4, 1, color_.id, 0, {4, 1}},
      {"gMyColor", nullptr, 0, 4, 1, myColor_.id, 0, {4, 1}},
      {"gText", nullptr, 9, 81, 1, 0, 0, {9, 1}},
      {"gRef", nullptr, 4, 4, 1, 0, 1, {4, 1}},
      {"gGrid", nullptr, 6, 2, 6, 0, 0, {6, 6}},
      {"gGrid[1]", nullptr, 6, 2, 3, 0, 0, {6, 3}},
      {"gGrid[1][2]", nullptr, 6, 2, 1, 0, 0, {6, 1}},
      {"gGrid[1,2]", nullptr, 6, 2, 1, 0, 0, {6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* address = &address;
    uint32_t length = 99, count = 99, attribute = 99, type = 99, dataType = 99;
    ASSERT_EQ(PVx_access(c.name, &address, &length, &count, &attribute, &type, &dataType), 0);
    if (c.address) {
      EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(address, sim::variables().address(c.name));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % (length >= 8 ? 8 : 1), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(dataType, c.dataType);
    EXPECT_EQ(attribute, c.attribute);
    const Effective e = effectiveType(type, length, count, dataType);
    EXPECT_EQ(e.type, c.effective.type);
    EXPECT_EQ(e.count, c.effective.count);
  }

  struct Failure {
    const char* name;
    int32_t status;
  };
  const Failure failures[] = {
      {"level", RTK_ERR_NOT_FOUND},        {"Task3:level", RTK_ERR_NOT_FOUND}, {"gArr[0]", RTK_ERR_NOT_FOUND},
      {"gArr[6]", RTK_ERR_NOT_FOUND},      {"gSpeed[0]", RTK_ERR_NOT_FOUND},   {"gSpeed.x", RTK_ERR_NOT_FOUND},
      {"Task1:s.nope", RTK_ERR_NOT_FOUND}, {"gColor.x", RTK_ERR_NOT_FOUND},    {"", RTK_ERR_ARGUMENT},
      {"gArr[", RTK_ERR_ARGUMENT},         {"gArr[x]", RTK_ERR_ARGUMENT},      {"gArr[1", RTK_ERR_ARGUMENT},
      {"Task1:s.", RTK_ERR_ARGUMENT},      {"gSpeed ", RTK_ERR_ARGUMENT},      {":gSpeed", RTK_ERR_ARGUMENT},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    void* address = &address;
    uint32_t length = 99, count = 99, attribute = 99, type = 99, dataType = 99;
    EXPECT_EQ(PVx_access(f.name, &address, &length, &count, &attribute, &type, &dataType), f.status);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(length + count + attribute + type + dataType, 0u);
    EXPECT_EQ(sim::variables().address(f.name), nullptr);
  }
  EXPECT_EQ(PVx_access(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), RTK_ERR_ARGUMENT);
}

TEST_F(VariablesTest, DataTypeSectionDescribesDeclaredTypes) {
  const uint32_t section = dtsGetDtSection();
  ASSERT_NE(section, 0u);
  EXPECT_TRUE(dtsDtIsDerived(section, myArr_.id));
  EXPECT_FALSE(dtsDtIsDerived(section, outer_.id));
  EXPECT_FALSE(dtsDtIsDerived(section, color_.id));
  EXPECT_FALSE(dtsDtIsEnum(section, outer_.id));
  // Only the enumeration itself counts as one. A type derived from it has to be followed to its
  // base first.
  EXPECT_FALSE(dtsDtIsEnum(section, myColor_.id));
  EXPECT_TRUE(dtsDtIsEnum(section, color_.id));
  EXPECT_FALSE(dtsDtIsDerived(section, 0));
  EXPECT_FALSE(dtsDtIsDerived(section + 1, myArr_.id));

  uint32_t type = 99, base = 99, count = 99;
  EXPECT_EQ(dtsDerivedDtGetType(section, myArr_.id, &type, &base, &count), 0);
  // Either the type or the base is set: MyArr names MyReal as its base and has no type code, while
  // MyReal below has code 8 and base 0.
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(base, myReal_.id);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(dtsDerivedDtGetType(section, myReal_.id, &type, &base, &count), 0);
  EXPECT_EQ(type, 8u);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(count, 1u);
  // A structure is not derived, so the call fails and clears its outputs.
  EXPECT_NE(dtsDerivedDtGetType(section, outer_.id, &type, &base, &count), 0);
  EXPECT_EQ(type + base + count, 0u);

  sim::variables().setDataTypeSection(false);
  EXPECT_EQ(dtsGetDtSection(), 0u);
  // Switching the section off also invalidates the number obtained earlier, not just new requests
  // for it.
  EXPECT_FALSE(dtsDtIsDerived(section, myArr_.id));
  EXPECT_NE(dtsDerivedDtGetType(section, myArr_.id, &type, &base, &count), 0);
}

TEST_F(VariablesTest, StorageIsStableAndSharedWithPrograms) {
  *speed_ = 2.5f;
  arr_[4] = -7;
  for (int i = 0; i < 200; ++i) sim::variables().declare("Task9:v" + std::to_string(i), Iec::LREAL);
  void* address = nullptr;
  uint32_t length = 0, count = 0, attribute = 0, type = 0, dataType = 0;
  ASSERT_EQ(PVx_access("gSpeed", &address, &length, &count, &attribute, &type, &dataType), 0);
  EXPECT_EQ(address, speed_);
  EXPECT_EQ(*static_cast<float*>(address), 2.5f);
  EXPECT_EQ(*static_cast<int32_t*>(sim::variables().address("gArr[5]")), -7);
  EXPECT_EQ(*level_, 0);  // zero-filled
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sim::variables().address("Task9:v" + std::to_string(i))) % 8, 0u);

  EXPECT_THROW(sim::variables().declare("gSpeed", Iec::INT), std::invalid_argument);
  EXPECT_THROW(sim::variables().declare("GSPEED", Iec::INT), std::invalid_argument);
  EXPECT_THROW(sim::variables().declare("bad name", Iec::INT), std::invalid_argument);
  EXPECT_THROW(sim::variables().declare("gNone", Iec::STRUCT), std::invalid_argument);
  EXPECT_THROW(sim::variables().declareStruct("Inner", {{"x", Iec::INT}}), std::invalid_argument);
  EXPECT_THROW(sim::variables().declareStruct("Dup", {{"x", Iec::INT}, {"X", Iec::INT}}), std::invalid_argument);
  EXPECT_EQ(sim::variables().findType("myreal"), myReal_);
  EXPECT_EQ(sim::variables().sizeOf(outer_), 72u);

  sim::variables().reset();
  EXPECT_EQ(PVx_access("gSpeed", &address, &length, &count, &attribute, &type, &dataType), RTK_ERR_NOT_FOUND);
}

}  // namespace
