// The fatal stop: the terminate handler's messages and the immediate-exit path end in an
// error-log entry and a reset of the controller.
#include <stdexcept>
#include <string>
#include <thread>

#include "module/FrameFixture.h"

namespace frame_test {
namespace {

// A type whose name is longer than the message can hold.
struct TypeWithAVeryLongNameThatDoesNotFitIntoTheMessageOfTheFatalStopBecauseItGoesOnAndOnAndOnForever {};

// The fixed text adds 22 characters before the name and one quote after it, so the 100-character
// name gives a message of 22 + 77 + 1 = 100. A leading asterisk is dropped from the name, null
// prints as <null>, and the returned length leaves out the terminator.
TEST(UnhandledMessage, NameIsCutTo77CharactersAndQuoted) {
  const std::string name100(100, 'n');
  const struct {
    const char* name;
    std::string want;
  } rows[] = {
      {"St13runtime_error", "unhandled exception: 'St13runtime_error'"},
      {"*N12_GLOBAL__N_14LocalE", "unhandled exception: 'N12_GLOBAL__N_14LocalE'"},
      {nullptr, "unhandled exception: '<null>'"},
      {"", "unhandled exception: ''"},
      {name100.c_str(), "unhandled exception: '" + std::string(77, 'n') + "'"},
  };
  for (const auto& row : rows) {
    char buffer[ovtrace::kUnhandledMessageSize];
    const size_t length = ovtrace::FormattedUnhandledMessage(buffer, sizeof buffer, row.name);
    EXPECT_EQ(std::string(buffer), row.want);
    EXPECT_EQ(length, row.want.size());
  }
}

class FatalStopDeathTest : public FrameTest {
 protected:
  // The threadsafe style runs the test binary anew for the child process, which matters because
  // other threads may be running here. The flag has to be set before a test reaches its
  // EXPECT_EXIT.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameTest::SetUp();
  }
};

void ThrowThrough() noexcept {
  // The noexcept boundary turns the exception into std::terminate, as a task entry does.
  [] { throw std::runtime_error("lost"); }();
}

TEST_F(FatalStopDeathTest, UnhandledExceptionNamesItsType) {
  // The statement runs in a child process, so its end leaves this test run alive. The pattern
  // wants the log entry first and the reset after it.
  EXPECT_EXIT(ThrowThrough(), ::testing::ExitedWithCode(sim::kResetExitCode),
              "ER_write_string\\(25206, flags 1\\): unhandled exception: 'St13runtime_error'\n.*SYS_reset\\(64\\)");
}

TEST_F(FatalStopDeathTest, LongTypeNameIsCut) {
  const std::string name =
      typeid(TypeWithAVeryLongNameThatDoesNotFitIntoTheMessageOfTheFatalStopBecauseItGoesOnAndOnAndOnForever).name();
  // With a name of 77 characters or fewer, substr would return it whole and the test would pass
  // without any cut.
  ASSERT_GT(name.size(), 77u);
  // The closing quote and the line end right after character 77 prove that nothing more of the
  // name was printed.
  const std::string expected = "unhandled exception: '" + name.substr(0, 77) + "'\n";
  EXPECT_EXIT(
      [] {
        try {
          throw TypeWithAVeryLongNameThatDoesNotFitIntoTheMessageOfTheFatalStopBecauseItGoesOnAndOnAndOnForever{};
        } catch (...) {
          // Calling terminate inside the handler keeps the thrown object the current exception, so
          // its type can still be named.
          std::terminate();
        }
      }(),
      ::testing::ExitedWithCode(sim::kResetExitCode), expected);
}

TEST_F(FatalStopDeathTest, TerminateWithoutAnException) {
  EXPECT_EXIT(std::terminate(), ::testing::ExitedWithCode(sim::kResetExitCode),
              "ER_write_string\\(25206, flags 1\\): terminate without an exception");
}

TEST_F(FatalStopDeathTest, ExceptionInAnotherTaskStopsTheController) {
  // The calling thread throws nothing itself. It sleeps to give the task time to end the process;
  // if that did not happen, the statement would return after ten seconds and the expectation would
  // fail.
  EXPECT_EXIT(
      {
        RtkHandle task = 0;
        RtkCreateTask(
            "thrower", 50, 32768, 0, 0, [](void*) noexcept { ThrowThrough(); }, nullptr, &task);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(sim::kResetExitCode), "unhandled exception: 'St13runtime_error'");
}

TEST_F(FatalStopDeathTest, ImmediateExit) {
  // The entry number is 25205 here, against 25206 for the terminate handler, and the argument 3
  // does not become the exit code of the process.
  EXPECT_EXIT(ovtrace::ImmediateExit(3), ::testing::ExitedWithCode(sim::kResetExitCode),
              "ER_write_string\\(25205, flags 1\\): abort \\(I.e. _exit\\) called!");
}

TEST_F(FrameTest, UnloadRestoresThePreviousTerminateHandler) {
  EXPECT_EQ(std::get_terminate(), &ovtrace::OvTraceTerminateHandler);
  // Unloading by hand lets the test look at the handler in between; the later module_ctor puts the
  // module back as the fixture had it.
  module_dtor(0);
  EXPECT_NE(std::get_terminate(), &ovtrace::OvTraceTerminateHandler);
  ASSERT_EQ(module_ctor(0), 0);
  EXPECT_EQ(std::get_terminate(), &ovtrace::OvTraceTerminateHandler);
}

}  // namespace
}  // namespace frame_test
