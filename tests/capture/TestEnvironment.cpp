// The environment of the capture test programs, set before anything of the library runs.
//
// The library takes its snapshot of VELTemp while it is loaded and the logger reads VELRdgDebug
// at its first message. Both are set here by a constructor that runs ahead of every ordinary
// static initialiser, so that each test process records into a working directory of its own
// (tests run in parallel, and unique names are not reserved on disk) and shows debug lines.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// A plain array: a std::string would be constructed again by the ordinary initialisers.
char gWorkingBase[256];

void RemoveWorkingBase() {
  std::error_code error;
  std::filesystem::remove_all(gWorkingBase, error);
}

__attribute__((constructor(101))) void PrepareEnvironment() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
  std::strncpy(gWorkingBase, tmp, sizeof gWorkingBase - 32);
  std::strcat(gWorkingBase, "/rdg-capture-XXXXXX");
  if (::mkdtemp(gWorkingBase) != nullptr) {
    ::setenv("VELTemp", gWorkingBase, 1);
    std::atexit(RemoveWorkingBase);
  }
  ::setenv("VELRdgDebug", "2", 1);
}

}  // namespace
