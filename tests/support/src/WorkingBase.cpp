#include "rdgtest/WorkingBase.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// A plain array: a std::string would be constructed again by the ordinary initialisers, after
// the caller's constructor filled it.
char gBase[256];

void RemoveBase() {
  std::error_code error;
  std::filesystem::remove_all(gBase, error);
}

}  // namespace

namespace rdgtest {

const char* MakeWorkingBase(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
  const int length = std::snprintf(gBase, sizeof gBase, "%s/rdg-%s-XXXXXX", tmp, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof gBase || ::mkdtemp(gBase) == nullptr) {
    gBase[0] = '\0';
    return nullptr;
  }
  std::atexit(RemoveBase);
  ::setenv("VELTemp", gBase, 1);
  return gBase;
}

}  // namespace rdgtest
