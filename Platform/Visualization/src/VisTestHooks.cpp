#include "VisTestHooks.h"

namespace velvis {
namespace detail {

TestHooks& Hooks() {
  static TestHooks hooks;
  return hooks;
}

}  // namespace detail
}  // namespace velvis
