// Child program for the queue launch tests (the command path and test mode are read at load):
//   probe server    prints the result of StartLocalQueueServer and the seconds it took
//   probe monitor [ADDRESS PORT]  starts the monitor when needed, for ADDRESS:PORT (localhost:10001)
//   probe name <pid>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VELRdgBatchQueueLaunch.h"

using namespace lre::utilities::client;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "server") == 0) {
    const auto start = std::chrono::steady_clock::now();
    const long result = StartLocalQueueServer();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("result=%ld seconds=%.1f\n", result, seconds);
    return 0;
  }
  if (std::strcmp(argv[1], "monitor") == 0) {
    StartQueueMonitor(argc >= 4 ? argv[2] : "localhost",
                      argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 10001u);
    return 0;
  }
  if (std::strcmp(argv[1], "name") == 0 && argc >= 3) {
    std::printf("%s\n", GetProcessName(static_cast<unsigned>(std::atoi(argv[2]))).CastToCharPtr());
    return 0;
  }
  return 2;
}
