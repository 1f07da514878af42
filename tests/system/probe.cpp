// `probe launch <shown|hidden> <program> [args...]`: starts the program detached and exits.
#include <cstdio>
#include <cstring>

#include "System/VELProcess.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "launch") != 0) return 2;
  const auto mode = std::strcmp(argv[2], "shown") == 0 ? vel::sys::WindowMode::kShown : vel::sys::WindowMode::kHidden;
  std::vector<std::string> args(argv + 4, argv + argc);
  const int rc = vel::sys::LaunchDetached(argv[3], args, mode);
  std::printf("launch=%d\n", rc);
  std::fflush(stdout);
  return 0;
}
