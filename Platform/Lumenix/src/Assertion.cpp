#include "lmnx/Assertion.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace lmnx {
namespace detail {

namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Reports the check on standard error, then throws it.
void DefaultAssertionHandler(const AssertionInfo& info) {
  std::fprintf(stderr, "%s:%d: Assertion failed\n%s\n%s\n", OrEmpty(info.file), info.line, OrEmpty(info.expression),
               OrEmpty(info.message));
  std::fflush(stderr);
  throw AssertionFailure(info);
}

// Constant-initialised: it holds the default before any static initialiser runs, so a handler
// that another library installs while it is loaded is never overwritten.
std::atomic<AssertionHandler> gHandler{&DefaultAssertionHandler};

}  // namespace

AssertionFailure::AssertionFailure(const AssertionInfo& assertion) : info(assertion) {
  const char* format = "%s:%d: Assertion failed: %s %s";
  const int n = std::snprintf(nullptr, 0, format, OrEmpty(info.file), info.line, OrEmpty(info.expression),
                              OrEmpty(info.message));
  if (n > 0) {
    text = new (std::nothrow) char[static_cast<size_t>(n) + 1];
    if (text) {
      std::snprintf(text, static_cast<size_t>(n) + 1, format, OrEmpty(info.file), info.line,
                    OrEmpty(info.expression), OrEmpty(info.message));
    }
  }
}

AssertionFailure::AssertionFailure(const AssertionFailure& other) : std::exception(other), info(other.info) {
  if (other.text) {
    const size_t n = std::strlen(other.text);
    text = new (std::nothrow) char[n + 1];
    if (text) std::memcpy(text, other.text, n + 1);
  }
}

AssertionFailure::~AssertionFailure() { delete[] text; }

const char* AssertionFailure::what() const noexcept { return text ? text : "Assertion failed"; }

AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept {
  return gHandler.exchange(handler ? handler : &DefaultAssertionHandler);
}

void RaiseAssertionFailure(const AssertionInfo& info) {
  gHandler.load()(info);
  throw AssertionFailure(info);
}

}  // namespace detail
}  // namespace lmnx
