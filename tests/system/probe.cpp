// `probe launch <shown|hidden> <program> [args...]`: starts the program detached and exits.
// RDG_PROBE_LOG names the log file of a shown program; RDG_PROBE_BLOCK set makes the caller
// block SIGTERM and ignore SIGUSR1 first, as a host may.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/VELProcess.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "launch") != 0) return 2;
  const auto mode = std::strcmp(argv[2], "shown") == 0 ? vel::sys::WindowMode::kShown : vel::sys::WindowMode::kHidden;
  std::vector<std::string> args(argv + 4, argv + argc);
  if (std::getenv("RDG_PROBE_BLOCK") != nullptr) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGUSR1, SIG_IGN);
  }
  const char* log = std::getenv("RDG_PROBE_LOG");
  bool usedLog = false;
  const int rc = vel::sys::LaunchDetached(argv[3], args, mode, log ? log : "", &usedLog);
  std::printf("launch=%d\n", rc);
  if (usedLog) std::printf("log=1\n");
  std::fflush(stdout);
  return 0;
}
