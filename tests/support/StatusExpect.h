// Status words compared by value and shown by name: a failure reads
// "OVTRACE_E_INVALID_IDENT, expected OVTRACE_S_OK", not two numbers.
#ifndef OVTRACE_TESTS_SUPPORT_STATUSEXPECT_H
#define OVTRACE_TESTS_SUPPORT_STATUSEXPECT_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include <ovtrace/OvTraceStatus.h>

namespace test {

inline std::string StatusText(int64_t s) {
  char text[40];
  return ovtrace::FormatStatus(static_cast<int32_t>(s), text, sizeof text);
}

inline ::testing::AssertionResult StatusEquals(const char* actualExpr, const char* expectedExpr, int64_t actual,
                                               int64_t expected) {
  if (static_cast<int32_t>(actual) == static_cast<int32_t>(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actualExpr << " is " << StatusText(actual) << ", expected "
                                       << StatusText(expected) << " (" << expectedExpr << ")";
}

}  // namespace test

#define EXPECT_STATUS(actual, expected) EXPECT_PRED_FORMAT2(::test::StatusEquals, actual, expected)
// Returns from the calling function on a mismatch, so that function must return void.
#define ASSERT_STATUS(actual, expected) ASSERT_PRED_FORMAT2(::test::StatusEquals, actual, expected)

#endif
