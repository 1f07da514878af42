#include "TestHooks.h"

namespace lmnx {
namespace detail {

TestHooks& testHooks() {
  static TestHooks* hooks = new TestHooks();  // never destroyed: read until the process ends
  return *hooks;
}

}  // namespace detail
}  // namespace lmnx
