// Data modules of the host runtime: found by name through the mo* calls, attached while read,
// and the harness's create, replace, corrupt, truncate and delete.
#include <gtest/gtest.h>
#include <string.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"
#include "sim/DataModules.h"

namespace {

// The values count up from first and would wrap after 255, so Bytes(150, 10) holds 10 to 159 and
// neighbouring bytes differ. A shifted or shortened copy therefore fails a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The data area as a reader finds it through the runtime calls; empty when there is none.
std::vector<uint8_t> DataOf(uint32_t ident) {
  uint32_t length = 0;
  const uint32_t offset = moOffset(ident, MO_SECTION_DATA, 0, &length);
  const auto* base = static_cast<const uint8_t*>(moGetModulePtr(ident));
  // An unknown ident gives a null address, so the check has to come before the offset is added. A
  // data area of no bytes ends here as well.
  if (!base || length == 0) return {};
  return std::vector<uint8_t>(base + offset, base + offset + length);
}

// 0 stands for not found, which works because a created module has an ident other than 0.
uint32_t Find(const char* name) {
  uint32_t ident = 0;
  return moFindByName(name, &ident) == 0 ? ident : 0;
}

class DataModulesTest : public ::testing::Test {
 protected:
  sim::Controller ctl_;
  // store_ refers into ctl_, so ctl_ must stay declared before it. Each test gets a fresh
  // controller, which is why counter checks can expect exact totals.
  sim::DataModules& store_ = ctl_.dataModules();
};

TEST_F(DataModulesTest, NameLeadsToTypeAddressAndDataArea) {
  const std::vector<uint8_t> data = Bytes(200, 1);
  const uint32_t made = store_.create("Mod1", sim::DataModules::kDataModuleType, data);
  uint32_t ident = 0;
  ASSERT_EQ(moFindByName("Mod1", &ident), 0);
  EXPECT_EQ(ident, made);
  EXPECT_EQ(moGetType(ident), 70u);
  uint32_t length = 0;
  EXPECT_EQ(moOffset(ident, MO_SECTION_DATA, 0, &length), sim::DataModules::kHeaderSize);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(DataOf(ident), data);
  EXPECT_STREQ(static_cast<const char*>(moGetModulePtr(ident)), "Mod1");  // the header holds the name
  EXPECT_EQ(store_.data("Mod1"), data);
  // One lookup by name has been made so far: DataOf starts from the ident, and reading through
  // store_ does not count. The check has to stay ahead of the lookups below.
  EXPECT_EQ(store_.counters().finds, 1u);

  // What readers get for what is not there.
  ident = 7;
  // The 7 put into ident shows that a failed lookup writes 0 instead of leaving the old value.
  // length = 5 does the same job for moOffset further down.
  EXPECT_EQ(moFindByName("mod1", &ident), RTK_ERR_NOT_FOUND);  // names are exact
  EXPECT_EQ(ident, 0u);
  EXPECT_EQ(moFindByName(nullptr, &ident), RTK_ERR_ARGUMENT);
  EXPECT_EQ(moFindByName("Mod1", nullptr), RTK_ERR_ARGUMENT);
  EXPECT_EQ(moGetType(made + 1), 0u);
  EXPECT_EQ(moGetModulePtr(made + 1), nullptr);
  for (uint32_t section : {0u, 1u, 3u}) {
    length = 5;
    EXPECT_EQ(moOffset(made, section, 0, &length), 0u);
    EXPECT_EQ(length, 0u);
  }
  length = 5;
  EXPECT_EQ(moOffset(made, MO_SECTION_DATA, 1, &length), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(moOffset(made + 1, MO_SECTION_DATA, 0, &length), 0u);
  EXPECT_EQ(moAttach(made + 1), RTK_ERR_HANDLE);
  EXPECT_EQ(moDetach(made + 1), RTK_ERR_HANDLE);
  EXPECT_EQ(moDetach(made), RTK_ERR_ARGUMENT);  // not attached
}

TEST_F(DataModulesTest, ReplacedOrDeletedWhileAttachedStaysReadableUntilTheLastDetach) {
  struct Case {
    const char* what;
    bool replace;
  };
  for (const Case& c : {Case{"replaced", true}, Case{"deleted", false}}) {
    SCOPED_TRACE(c.what);
    store_.create("Res", 70, Bytes(150, 10));
    const uint32_t old = Find("Res");
    ASSERT_EQ(moAttach(old), 0);
    // Two attaches, so that the first detach below can be seen to leave the module readable and
    // the second to release it.
    ASSERT_EQ(moAttach(old), 0);
    const void* address = moGetModulePtr(old);
    if (c.replace) {
      const uint32_t fresh = store_.create("Res", 71, Bytes(120, 99));
      EXPECT_NE(fresh, old);
      EXPECT_EQ(Find("Res"), fresh);
      EXPECT_EQ(moGetType(fresh), 71u);
    } else {
      EXPECT_TRUE(store_.remove("Res"));
      EXPECT_EQ(Find("Res"), 0u);
      EXPECT_FALSE(store_.remove("Res"));
    }
    // The attached module keeps its memory, contents and type.
    EXPECT_EQ(moGetModulePtr(old), address);
    EXPECT_EQ(moGetType(old), 70u);
    EXPECT_EQ(DataOf(old), Bytes(150, 10));
    bool listed = false;
    for (const sim::DataModuleInfo& m : store_.list())
      if (m.ident == old) listed = m.removed && m.attachCount == 2;
    EXPECT_TRUE(listed);
    EXPECT_EQ(moDetach(old), 0);
    EXPECT_NE(moGetModulePtr(old), nullptr);
    EXPECT_EQ(moDetach(old), 0);
    EXPECT_EQ(moGetModulePtr(old), nullptr);  // gone with the last detach
    EXPECT_EQ(moDetach(old), RTK_ERR_HANDLE);
    // Takes away the replacement, so that the next case starts without Res. After the deleted case
    // nothing is left to remove and the call does not count.
    store_.remove("Res");
  }
  const sim::DataModuleCounters n = store_.counters();
  EXPECT_EQ(n.attaches, 4u);
  EXPECT_EQ(n.detaches, 4u);
  // Replacing counts as a create: two in the first case, one in the second. Each case has one
  // successful remove; refused removes and detaches add nothing.
  EXPECT_EQ(n.creates, 3u);
  EXPECT_EQ(n.removes, 2u);
  store_.resetCounters();
  EXPECT_EQ(store_.counters().attaches, 0u);
}

TEST_F(DataModulesTest, CorruptAndTruncateChangeWhatReadersSee) {
  store_.create("M", 70, Bytes(64, 0));
  const uint32_t ident = Find("M");
  // 60 + 4 is exactly the 64 bytes of data, the last position where four bytes fit.
  EXPECT_TRUE(store_.corrupt("M", 60, {0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_FALSE(store_.corrupt("M", 61, {1, 2, 3, 4}));  // would end past the data
  EXPECT_FALSE(store_.corrupt("N", 0, {1}));
  std::vector<uint8_t> want = Bytes(64, 0);
  want[60] = 0xAA, want[61] = 0xBB, want[62] = 0xCC, want[63] = 0xDD;
  EXPECT_EQ(DataOf(ident), want);

  // Attached: the memory stays, only the length shrinks.
  ASSERT_EQ(moAttach(ident), 0);
  const void* address = moGetModulePtr(ident);
  EXPECT_TRUE(store_.truncate("M", 40));
  EXPECT_EQ(moGetModulePtr(ident), address);
  EXPECT_EQ(DataOf(ident), std::vector<uint8_t>(want.begin(), want.begin() + 40));
  EXPECT_EQ(moDetach(ident), 0);
  // Not attached: the same ident, exactly as long as it says.
  EXPECT_TRUE(store_.truncate("M", 10));
  EXPECT_EQ(Find("M"), ident);
  EXPECT_EQ(store_.info("M")->length, 10u);
  EXPECT_EQ(DataOf(ident), std::vector<uint8_t>(want.begin(), want.begin() + 10));
  // Truncating cannot lengthen a module: 11 is more than the 10 bytes left. 0 is allowed and
  // leaves a module without data.
  EXPECT_FALSE(store_.truncate("M", 11));
  EXPECT_TRUE(store_.truncate("M", 0));
  EXPECT_TRUE(DataOf(ident).empty());
  EXPECT_FALSE(store_.info("N").has_value());
  EXPECT_TRUE(store_.data("N").empty());
}

TEST_F(DataModulesTest, NamesMayNotBeEmptyOrTooLong) {
  EXPECT_THROW(store_.create("", 70, {}), std::invalid_argument);
  EXPECT_THROW(store_.create(std::string(32, 'x'), 70, {}), std::invalid_argument);
  // 31 characters is the longest name taken. With Keep that makes two modules in the list, so the
  // refused names left nothing behind.
  EXPECT_NE(store_.create(std::string(31, 'x'), 70, {}), 0u);
  store_.create("Keep", 70, Bytes(8, 0));
  EXPECT_EQ(store_.list().size(), 2u);
}

TEST(DataModulesBoot, ABootStartsWithoutModules) {
  {
    sim::Controller ctl;
    ctl.dataModules().create("Left", 70, Bytes(8, 0));
  }
  sim::Controller ctl;
  EXPECT_EQ(Find("Left"), 0u);
  EXPECT_TRUE(ctl.dataModules().list().empty());
}

}  // namespace
