// The environment of the capture test programs, set before anything of the library runs.
//
// The library takes its snapshot of VELTemp while it is loaded and the logger reads VELRdgDebug
// at its first message. Both are set here by a constructor that runs ahead of every ordinary
// static initialiser, so that each test process records into a working directory of its own
// (tests run in parallel) and shows debug lines.
#include <cstdlib>

#include "rdgtest/WorkingBase.h"

namespace {

__attribute__((constructor(101))) void PrepareEnvironment() {
  rdgtest::MakeWorkingBase("capture");
  ::setenv("VELRdgDebug", "2", 1);
}

}  // namespace
