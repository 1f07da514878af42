#include "rdgtest/FailingAllocation.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {

// How many FailingNothrowNew objects live. Constant-initialised, so that allocations made
// before main see it already.
std::atomic<int> gFailing{0};

}  // namespace

namespace rdgtest {

FailingNothrowNew::FailingNothrowNew() { ++gFailing; }

FailingNothrowNew::~FailingNothrowNew() { --gFailing; }

}  // namespace rdgtest

// Only the nothrow form is replaced: the throwing operator new stays the default one, which
// this one calls.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gFailing.load(std::memory_order_relaxed) > 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
