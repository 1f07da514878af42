// The dispatch of failed checks: the SDK's default handler, a handler a program installs, and
// RaiseAssertionFailure never returning whatever the handler does.
#include <stdexcept>
#include <string>

#include "LumenixTestSupport.h"

namespace {

using lmnx::detail::AssertionFailure;
using lmnx::detail::AssertionHandler;
using lmnx::detail::AssertionInfo;
using lmnx::detail::RaiseAssertionFailure;
using lmnx::detail::SetAssertionHandler;

// The handler is a plain function without a context argument, so its calls are counted in a global
// that SetUp clears.
int gCalls = 0;
void CountingHandler(const AssertionInfo&) { ++gCalls; }
// Carries the failed expression out as the message, so a test can tell which check reached the
// handler.
void ThrowingHandler(const AssertionInfo& info) { throw std::runtime_error(info.expression); }

// Every test starts and ends with the SDK's default handler.
class AssertionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAssertionHandler(nullptr);
    gCalls = 0;
  }
  void TearDown() override { SetAssertionHandler(nullptr); }
};

TEST_F(AssertionHandlerTest, TheDefaultReportsOnStandardErrorAndThrowsTheFailure) {
  struct Case {
    AssertionInfo info;
    const char* report;
    const char* what;
  };
  // The report puts expression and message on lines of their own, while what() joins them with
  // spaces. Empty parts keep their separators, hence the trailing space after "x > 0", and null
  // texts count as empty.
  const Case cases[] = {
      {{"lmnx/Error.h", 226, "checked_ || success()", "Error should not be left unchecked."},
       "lmnx/Error.h:226: Assertion failed\nchecked_ || success()\nError should not be left unchecked.\n",
       "lmnx/Error.h:226: Assertion failed: checked_ || success() Error should not be left unchecked."},
      {{"a", 7, "x > 0", ""}, "a:7: Assertion failed\nx > 0\n\n", "a:7: Assertion failed: x > 0 "},
      {{nullptr, 0, nullptr, nullptr}, ":0: Assertion failed\n\n\n", ":0: Assertion failed:  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ::testing::internal::CaptureStderr();
    bool thrown = false;
    try {
      RaiseAssertionFailure(c.info);
    } catch (const AssertionFailure& failure) {
      thrown = true;
      EXPECT_STREQ(failure.what(), c.what);
      EXPECT_EQ(failure.info.line, c.info.line);
      // A copy, as a catch by value makes, carries the same text.
      const AssertionFailure copy(failure);
      EXPECT_STREQ(copy.what(), c.what);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
    // Catches a return from the call, which would otherwise pass through the try block unnoticed.
    EXPECT_TRUE(thrown);
  }
}

TEST_F(AssertionHandlerTest, SettingAHandlerReturnsThePreviousOneAndNullRestoresTheDefault) {
  const AssertionHandler original = SetAssertionHandler(&CountingHandler);
  // The default is a real function, so the setter never has to hand out null for it.
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(SetAssertionHandler(&ThrowingHandler), &CountingHandler);
  EXPECT_EQ(SetAssertionHandler(nullptr), &ThrowingHandler);
  // The call before installed the default by passing null; this one gets it back as the previous
  // handler, which proves the restoration.
  EXPECT_EQ(SetAssertionHandler(nullptr), original);
}

TEST_F(AssertionHandlerTest, AFailedCheckOfTheSdkGoesToTheInstalledHandler) {
  SetAssertionHandler(&ThrowingHandler);
  try {
    (void)lmnx::Optional<int>().value();
    // Reached only if reading the empty optional returned normally.
    FAIL() << "the check did not raise";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "hasValue()");
  }
}

TEST_F(AssertionHandlerTest, AHandlerThatReturnsIsFollowedByTheFailureWithoutAReport) {
  SetAssertionHandler(&CountingHandler);
  ::testing::internal::CaptureStderr();
  // The handler returns here, so the raising function goes on to throw the failure itself.
  // Standard error stays empty because the report belongs to the default handler, which was
  // replaced.
  const lmnxtest::CaughtCheck caught = lmnxtest::CatchCheck([] { (void)lmnx::Value().type(); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(caught.raised);
  // File, line and expression are those the check passes on, so they are pinned exactly.
  EXPECT_EQ(caught.file, "lmnx/Type.h");
  EXPECT_EQ(caught.line, 181);
  EXPECT_EQ(caught.expression, "typeobj != nullptr");
}

}  // namespace
