// Results, errors and the exception of the renderer SDK.
#include <stdexcept>

#include "LumenixTestSupport.h"

namespace {

using lmnx::Error;
using lmnx::ErrorCode;
using lmnx::Result;
using lmnxtest::CatchCheck;

// Checks how errors get their text and that a failed Result must be examined before it is
// destroyed or overwritten. CatchCheck runs each action in a lambda, so a Result created there
// also dies there, and turns a raised check into plain data to compare. The later tests follow
// that obligation through value(), moves, assignment and stack unwinding.
TEST(ErrorTextTest, EveryCodeHasItsText) {
  const std::pair<int, const char*> cases[] = {
      {0, "No error"},
      {1, "Input arguments are invalid"},
      {2, "Invalid operation"},
      {3, "Feature is not supported"},
      {4, "Parse failed"},
      {5, "Compilation failed"},
      {6, "Buffer type does not match"},
      {7, "Invalid filesystem path"},
      {8, "Directory not found"},
      {9, "File not found"},
      {10, "IO error"},
      {11, "Access is denied"},
      {12, "Connection failed"},
      {13, "Operation timed out"},
      {14, "Missing buffer binding"},
      {15, "No or unsupported OpenGL context set"},
      {16, "Out of graphics memory"},
      {17, "Version mismatch"},
      {18, "Internal error"},
      {19, "Memory allocation failure"},
      {20, "Unknown error"},
      {-1, "Unknown error"},
      {1000, "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_STREQ(lmnx::errorText(c.first), c.second);
    EXPECT_EQ(Error(c.first, "").text(), c.second);
  }
  // A message given with the code replaces the code's own text, which would be "File not found".
  EXPECT_EQ(Error(ErrorCode::FileNotFound, "File not found: /x").text(), "File not found: /x");
}

TEST(ResultTest, DroppingAnUnexaminedFailureFailsTheCheck) {
  // The result dies as the lambda returns, so the check is thrown out of its destructor and has to
  // be able to leave it.
  const auto caught = CatchCheck([] { Result<int> result(Error(ErrorCode::IOError)); });
  ASSERT_TRUE(caught.raised);
  EXPECT_EQ(caught.file, "lmnx/Error.h");
  EXPECT_EQ(caught.line, 226);
  EXPECT_EQ(caught.expression, "checked_ || success()");
  EXPECT_EQ(caught.message, "Error should not be left unchecked.");

  const auto caughtVoid = CatchCheck([] { Result<void> result(Error(ErrorCode::Timeout)); });
  EXPECT_TRUE(caughtVoid.raised);
  // Both forms of Result are expected to report the same position.
  EXPECT_EQ(caughtVoid.line, 226);
}

// Each entry takes a const reference, so an examination has to be noted even through a const
// Result.
TEST(ResultTest, AnyExaminationClearsTheObligation) {
  using Examine = void (*)(const Result<int>&);
  const std::pair<const char*, Examine> cases[] = {
      {"success", [](const Result<int>& r) { (void)r.success(); }},
      {"failed", [](const Result<int>& r) { (void)r.failed(); }},
      {"bool", [](const Result<int>& r) { (void)static_cast<bool>(r); }},
      {"error", [](const Result<int>& r) { (void)r.error(); }},
      {"errorText", [](const Result<int>& r) { (void)r.errorText(); }},
      {"ignore", [](const Result<int>& r) { r.ignore(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_FALSE(CatchCheck([&] {
                   // A fresh failure for each entry keeps one examination from covering for
                   // another.
                   Result<int> result(Error(ErrorCode::InvalidOperation));
                   c.second(result);
                 }).raised);
  }
  // A success needs no examination.
  EXPECT_FALSE(CatchCheck([] { Result<int> result(7); }).raised);
  EXPECT_FALSE(CatchCheck([] { Result<void> result; }).raised);
}

TEST(ResultTest, ValueOfAFailureThrowsTheSdkException) {
  Result<int> failed(Error(ErrorCode::MissingBufferBinding));
  try {
    (void)failed.value();
    // Reached only if value() returns instead of throwing.
    FAIL() << "no exception";
  } catch (const lmnx::Exception& e) {
    EXPECT_STREQ(e.what(), "Missing buffer binding");
    // 14 is the number that the table in the first test pairs with this text.
    EXPECT_EQ(e.code(), 14);
  }
  Result<void> failedVoid(Error(ErrorCode::IOError, "disk full"));
  EXPECT_THROW(failedVoid.value(), lmnx::Exception);
  // Reading the value examined both results: dropping them raises nothing more.
}

TEST(ResultTest, ValueOfASuccessWithoutValueFailsTheOptionalCheck) {
  // An empty success fails an inline check here, while a failed result throws lmnx::Exception.
  const auto caught = CatchCheck([] { (void)Result<int>::none().value(); });
  ASSERT_TRUE(caught.raised);
  EXPECT_EQ(caught.file, "lmnx/Optional.h");
  EXPECT_EQ(caught.line, 34);
  EXPECT_EQ(caught.expression, "hasValue()");
  EXPECT_EQ(caught.message, "");
  Result<int> none = Result<int>::none();
  // success() alone is therefore not enough before value(); hasValue() tells the two kinds of
  // success apart.
  EXPECT_TRUE(none.success());
  EXPECT_FALSE(none.hasValue());
}

TEST(ResultTest, MovingPassesTheObligationOn) {
  // The moved-from result owes nothing; the one it moved to does.
  const auto caught = CatchCheck([] {
    Result<int> first(Error(ErrorCode::ParseFailed));
    // Locals die in reverse order, so second raises the check and first is destroyed during the
    // unwinding.
    Result<int> second(std::move(first));
  });
  EXPECT_TRUE(caught.raised);
  EXPECT_FALSE(CatchCheck([] {
                 Result<int> first(Error(ErrorCode::ParseFailed));
                 Result<int> second(std::move(first));
                 // With second settled, first is destroyed with no exception in flight, so an
                 // obligation left behind by the move would show here.
                 second.ignore();
               }).raised);
  // Overwriting an unexamined failure drops it.
  EXPECT_TRUE(CatchCheck([] {
                Result<int> first(Error(ErrorCode::ParseFailed));
                // After this line first holds a success, so the check can only come from the
                // assignment itself.
                first = Result<int>(3);
              }).raised);
}

// The destructor must notice that an exception is already under way and stay silent, so that the
// runtime_error reaches EXPECT_THROW.
TEST(ResultTest, AFailureDroppedWhileUnwindingDoesNotEndTheProgram) {
  // Raising the check here would call std::terminate.
  EXPECT_THROW(
      {
        Result<int> result(Error(ErrorCode::IOError));
        throw std::runtime_error("first failure");
      },
      std::runtime_error);
}

}  // namespace
