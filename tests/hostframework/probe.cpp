// A child program for the host framework tests: `probe fatal` stops through VELFatalError.
#include <cstring>

#include "HostFramework/VELSystem.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fatal") == 0) {
    VELFatalError("Something broke", nullptr, nullptr, nullptr, "RenderingBatch/Some/File", 42);
  }
  return 2;
}
