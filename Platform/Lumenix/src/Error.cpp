/*
 * Turns numeric error codes into readable text and carries them in Error and Exception. A custom
 * message takes precedence, and the table text is used only when the message is empty.
 */
#include "lmnx/Error.h"

#include <utility>

namespace lmnx {

const char* errorText(int32_t code) noexcept {
  // The code is the index, so the order of these entries must follow the code values. Code 0 gives
  // the first text and 19 the last; -1 and 20 are caught by the range check below.
  static const char* const kTexts[] = {
      "No error",
      "Input arguments are invalid",
      "Invalid operation",
      "Feature is not supported",
      "Parse failed",
      "Compilation failed",
      "Buffer type does not match",
      "Invalid filesystem path",
      "Directory not found",
      "File not found",
      "IO error",
      "Access is denied",
      "Connection failed",
      "Operation timed out",
      "Missing buffer binding",
      "No or unsupported OpenGL context set",
      "Out of graphics memory",
      "Version mismatch",
      "Internal error",
      "Memory allocation failure",
  };
  if (code < 0 || code >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0])) return "Unknown error";
  return kTexts[code];
}

Error::Error(ErrorCode code, std::string message) : code_(static_cast<int32_t>(code)), message_(std::move(message)) {}

// Keeps a raw code as given, even one that has no entry in the table.
Error::Error(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

std::string Error::text() const { return message_.empty() ? std::string(errorText(code_)) : message_; }

// The text is stored because text() returns a temporary string, while what() hands out a pointer
// that must stay valid as long as the exception does. error_ has to be initialised before text_.
Exception::Exception(Error error) : error_(std::move(error)), text_(error_.text()) {}
Exception::Exception(const Exception&) = default;
Exception& Exception::operator=(const Exception&) = default;
Exception::~Exception() = default;

const char* Exception::what() const noexcept { return text_.c_str(); }

namespace detail {
void throwException(const Error& error) { throw Exception(error); }
}  // namespace detail

}  // namespace lmnx
