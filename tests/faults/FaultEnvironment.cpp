// The environment of the fault test programs, set before anything of the library runs.
//
// The library takes its snapshot of VELTemp while it is loaded, the logger reads VELRdgDebug at
// its first message and the chunk size is looked up at the first upload. A constructor that runs
// ahead of every ordinary static initialiser gives each test process a working directory of its
// own (tests run in parallel), every log level, uploads cut into 64 KiB chunks, bounded retries,
// and a stand-in for the queue monitor that every Send outside test mode starts.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "rdgtest/WorkingBase.h"

namespace {

// A plain array: a std::string would be constructed again by the ordinary initialisers.
char gPath[8192];

__attribute__((constructor(101))) void PrepareEnvironment() {
  const char* base = rdgtest::MakeWorkingBase("faults");
  if (base == nullptr) return;

  char programs[300];
  std::snprintf(programs, sizeof programs, "%s/programs", base);
  ::mkdir(programs, 0755);
  char monitor[340];
  std::snprintf(monitor, sizeof monitor, "%s/VELQelMonitor.exe", programs);
  if (std::FILE* script = std::fopen(monitor, "w")) {
    std::fputs("#!/bin/sh\nexit 0\n", script);
    std::fclose(script);
    ::chmod(monitor, 0755);
  }
  const char* path = std::getenv("PATH");
  std::snprintf(gPath, sizeof gPath, "%s:%s", programs, path ? path : "/usr/bin:/bin");
  ::setenv("PATH", gPath, 1);

  ::setenv("VELRdgDebug", "2", 1);
  ::setenv("VELRdgChunkSize", "65536", 1);
  ::unsetenv("ReplayPurify");
  ::unsetenv("ReplayPurcov");
}

}  // namespace
