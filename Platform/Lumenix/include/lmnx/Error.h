// Errors and results of the renderer SDK.
//
// Operations that can fail return an lmnx::Result: either a value or an Error (a code, a
// message and the mark that somebody looked at it). A failed Result must be examined before it
// is dropped: destroying or overwriting a failed Result nobody examined fails the inline check
// "checked_ || success()" with the message "Error should not be left unchecked."
// (lmnx/Checks.h, kUncheckedErrorLine). Any of success(), failed(), operator bool, error(),
// errorText(), value() or ignore() examines a Result. Results dropped while an exception unwinds
// the stack are not checked, so that a second exception never ends the program.
//
// Reading value() of a failed Result throws lmnx::Exception with the error's text; reading the
// value of a successful Result that carries none fails the check "hasValue()" (lmnx/Optional.h).
//
// Because its destructor may raise that check, a Result is meant to be examined right after the
// call that made it; do not keep Results in containers.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "lmnx/Api.h"
#include "lmnx/Assertion.h"
#include "lmnx/Checks.h"
#include "lmnx/Optional.h"

namespace lmnx {

// Error codes. The number of each is fixed.
enum class ErrorCode : int32_t {
  None = 0,
  InvalidArguments = 1,
  InvalidOperation = 2,
  NotSupported = 3,
  ParseFailed = 4,
  CompilationFailed = 5,
  BufferTypeMismatch = 6,
  InvalidPath = 7,
  DirectoryNotFound = 8,
  FileNotFound = 9,
  IOError = 10,
  AccessDenied = 11,
  ConnectionFailed = 12,
  Timeout = 13,
  MissingBufferBinding = 14,
  NoGLContext = 15,
  OutOfGraphicsMemory = 16,
  VersionMismatch = 17,
  InternalError = 18,
  AllocationFailure = 19,
};

// The standard text of an error code: 0 "No error", 1 "Input arguments are invalid", ...,
// 19 "Memory allocation failure"; any other code "Unknown error". Never null.
LMNX_API const char* errorText(int32_t code) noexcept;

class LMNX_API Error {
 public:
  Error() = default;
  explicit Error(ErrorCode code, std::string message = {});
  Error(int32_t code, std::string message);

  int32_t code() const noexcept { return code_; }
  ErrorCode errorCode() const noexcept { return static_cast<ErrorCode>(code_); }
  const std::string& message() const noexcept { return message_; }
  bool isError() const noexcept { return code_ != 0; }
  // The message when it is not empty, else the standard text of the code.
  std::string text() const;

 private:
  int32_t code_ = 0;
  std::string message_;
};

// Thrown when the value of a failed Result is read. what() is the error's text.
class LMNX_API Exception : public std::exception {
 public:
  explicit Exception(Error error);
  Exception(const Exception&);
  Exception& operator=(const Exception&);
  ~Exception() override;

  const char* what() const noexcept override;
  const Error& error() const noexcept { return error_; }
  int32_t code() const noexcept { return error_.code(); }

 private:
  Error error_;
  std::string text_;
};

namespace detail {
[[noreturn]] LMNX_API void throwException(const Error& error);
}  // namespace detail

template <typename T>
class Result {
 public:
  // A success carrying `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure when error's code is not 0; a success without a value otherwise.
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // A success that carries no value.
  static Result none() { return Result(Error()); }

  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept
      : error_(std::move(other.error_)), value_(std::move(other.value_)), checked_(other.checked_) {
    other.checked_ = true;
  }
  Result& operator=(Result&& other) noexcept(false) {
    if (this != &other) {
      checkExamined();
      error_ = std::move(other.error_);
      value_ = std::move(other.value_);
      checked_ = other.checked_;
      uncaught_ = std::uncaught_exceptions();
      other.checked_ = true;
    }
    return *this;
  }
  ~Result() noexcept(false) { checkExamined(); }

  bool success() const noexcept {
    checked_ = true;
    return !error_.isError();
  }
  bool failed() const noexcept { return !success(); }
  explicit operator bool() const noexcept { return success(); }
  const Error& error() const noexcept {
    checked_ = true;
    return error_;
  }
  std::string errorText() const { return error().text(); }
  // True for a success that carries a value.
  bool hasValue() const noexcept { return success() && value_.hasValue(); }
  // Marks the result as examined without looking at it.
  void ignore() const noexcept { checked_ = true; }

  T& value() & {
    throwIfFailed();
    return value_.value();
  }
  const T& value() const& {
    throwIfFailed();
    return value_.value();
  }
  T&& value() && {
    throwIfFailed();
    return std::move(value_).value();
  }

 private:
  void throwIfFailed() const {
    if (!success()) detail::throwException(error_);
  }
  void checkExamined() const {
    if (std::uncaught_exceptions() > uncaught_) return;
    LMNX_CHECK_IN(checked_ || success(), checks::kErrorHeader, checks::kUncheckedErrorLine,
                  checks::kUncheckedErrorMessage);
  }

  Error error_;
  Optional<T> value_;
  mutable bool checked_ = false;
  int uncaught_ = std::uncaught_exceptions();
};

template <>
class Result<void> {
 public:
  Result() = default;  // a success
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Result ok() { return Result(); }

  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept : error_(std::move(other.error_)), checked_(other.checked_) {
    other.checked_ = true;
  }
  Result& operator=(Result&& other) noexcept(false) {
    if (this != &other) {
      checkExamined();
      error_ = std::move(other.error_);
      checked_ = other.checked_;
      uncaught_ = std::uncaught_exceptions();
      other.checked_ = true;
    }
    return *this;
  }
  ~Result() noexcept(false) { checkExamined(); }

  bool success() const noexcept {
    checked_ = true;
    return !error_.isError();
  }
  bool failed() const noexcept { return !success(); }
  explicit operator bool() const noexcept { return success(); }
  const Error& error() const noexcept {
    checked_ = true;
    return error_;
  }
  std::string errorText() const { return error().text(); }
  void ignore() const noexcept { checked_ = true; }
  // Throws lmnx::Exception when the result is a failure.
  void value() const {
    if (!success()) detail::throwException(error_);
  }

 private:
  void checkExamined() const {
    if (std::uncaught_exceptions() > uncaught_) return;
    LMNX_CHECK_IN(checked_ || success(), checks::kErrorHeader, checks::kUncheckedErrorLine,
                  checks::kUncheckedErrorMessage);
  }

  Error error_;
  mutable bool checked_ = false;
  int uncaught_ = std::uncaught_exceptions();
};

}  // namespace lmnx
