// Every status word the library defines has its own name, and the names read back to the word.
// The public header first: it stands on its own, as the tools use it without the module.
#include <ovtrace/OvTraceStatus.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/Status.h"
#include "support/StatusExpect.h"

namespace {

using ovtrace::FormatStatus;
using ovtrace::StatusName;

// FormatStatus names known words, shows a runtime error with its number in four hex digits, and
// falls back to plain hex for a word it does not know.
TEST(Status, NamesAndFormats) {
  const struct {
    ovtrace::Status status;
    const char* text;
  } rows[] = {
      {OVTRACE_S_OK, "OVTRACE_S_OK"},
      {OVTRACE_I_ALREADY_DONE, "OVTRACE_I_ALREADY_DONE"},
      {OVTRACE_E_BUSY, "OVTRACE_E_BUSY"},
      {OVTRACE_E_INVALID_IDENT, "OVTRACE_E_INVALID_IDENT"},
      {OVTRACE_E_RUNTIME(5), "OVTRACE_E_RUNTIME(0x0005)"},
      {static_cast<ovtrace::Status>(0x81607777u), "0x81607777"},
  };
  for (const auto& row : rows) {
    char text[40];
    EXPECT_STREQ(FormatStatus(row.status, text, sizeof text), row.text);
  }
  char tiny[4];
  // Four bytes hold three characters and the terminator, so a long name is cut and not refused.
  EXPECT_STREQ(FormatStatus(OVTRACE_E_BUSY, tiny, sizeof tiny), "OVT");
  // The runtime errors are a family with a number inside, so there is no single fixed name to
  // return; only FormatStatus can write them.
  EXPECT_EQ(StatusName(OVTRACE_E_RUNTIME(5)), nullptr);
  EXPECT_TRUE(ovtrace::IsSuccess(OVTRACE_I_ALREADY_DONE));
  EXPECT_FALSE(ovtrace::IsSuccess(OVTRACE_E_BUSY));
  EXPECT_TRUE(ovtrace::IsPending(OVTRACE_E_BUSY));
}

// One name per code and one code per name, so that a name always reads back to its word.
TEST(Status, TableNamesEveryCodeOnce) {
  static_assert(StatusName(OVTRACE_E_NO_MEMORY) != nullptr, "names are there at compile time");
  std::set<int32_t> codes;
  std::set<std::string> names;
  for (const ovtrace::StatusNameEntry& e : ovtrace::kStatusNames) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(codes.insert(e.status).second) << "code named twice";
    EXPECT_TRUE(names.insert(e.name).second) << "name given twice";
    EXPECT_EQ(std::string(e.name).rfind("OVTRACE_", 0), 0u);
    EXPECT_STREQ(StatusName(e.status), e.name);
  }
  EXPECT_EQ(codes.size(), 49u) << "a new code in OvTrace.h gets its row";
}

TEST(Status, ExpectStatusNamesBothSides) {
  const ::testing::AssertionResult r = test::StatusEquals("f()", "OVTRACE_S_OK", OVTRACE_E_NO_MEMORY, OVTRACE_S_OK);
  ASSERT_FALSE(r);
  // The expected side appears twice, first as the expression in the source and then as the name of
  // its value. Here the two happen to be the same.
  EXPECT_EQ(std::string(r.message()), "f() is OVTRACE_E_NO_MEMORY, expected OVTRACE_S_OK (OVTRACE_S_OK)");
  EXPECT_STATUS(OVTRACE_E_RUNTIME(3), static_cast<ovtrace::Status>(0xD0000003u));
}

}  // namespace
