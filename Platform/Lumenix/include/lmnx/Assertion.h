// Inline value checks of the renderer SDK.
//
// A failed check describes itself in an AssertionInfo and hands it to RaiseAssertionFailure,
// which passes it to the process's assertion handler. The default handler reports the check on
// standard error and throws AssertionFailure; a program may install its own.
#pragma once

#include <exception>

namespace lmnx {
namespace detail {

struct AssertionInfo {
  const char* file;
  int line;
  const char* expression;
  const char* message;
};

// Visible across libraries so that a host can catch it by its own type.
#define LMNX_VISIBLE __attribute__((visibility("default")))

struct LMNX_VISIBLE AssertionFailure : public std::exception {
  explicit AssertionFailure(const AssertionInfo& info);
  AssertionFailure(const AssertionFailure& other);
  AssertionFailure& operator=(const AssertionFailure&) = delete;
  ~AssertionFailure() override;
  const char* what() const noexcept override;

  AssertionInfo info;
  char* text = nullptr;  // owned; null when it could not be made
};

// Receives every failed check; it is expected to throw (AssertionFailure or another exception).
using AssertionHandler = void (*)(const AssertionInfo& info);

// Makes `handler` (null: the default one) the handler of every later failed check, in every
// thread, and returns the handler it replaces.
LMNX_VISIBLE AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

// Calls the current handler; when the handler returns, throws AssertionFailure(info) itself.
[[noreturn]] LMNX_VISIBLE void RaiseAssertionFailure(const AssertionInfo& info);

}  // namespace detail
}  // namespace lmnx

// Checks `condition`; when it is false, raises an assertion failure naming this file and the
// given line of the SDK's own headers, with `message` (may be empty).
#define LMNX_CHECK_AT(condition, line, message)                                               \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      ::lmnx::detail::RaiseAssertionFailure(                                                 \
          ::lmnx::detail::AssertionInfo{__FILE__, (line), #condition, (message)});           \
    }                                                                                        \
  } while (false)

// Checks `condition`; when it is false, raises an assertion failure that names the SDK header
// `file` (for example "lmnx/Camera.h") and its `line`, the condition as written and `message`.
// The file and line are fixed constants of lmnx/Checks.h, so a report does not depend on where
// the SDK was installed.
#define LMNX_CHECK_IN(condition, file, line, message)                                         \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      ::lmnx::detail::RaiseAssertionFailure(                                                 \
          ::lmnx::detail::AssertionInfo{(file), (line), #condition, (message)});             \
    }                                                                                        \
  } while (false)
