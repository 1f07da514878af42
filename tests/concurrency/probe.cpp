// Child program of the concurrency tests:
//   probe logger <threads> <lines>   every thread writes <lines> warn lines at once
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VELRdgBatchUtilities.h"

using lre::utilities::client::Logger;

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "logger") == 0) {
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    // A long argument makes each write take long enough for the threads to collide.
    const std::string padding(300, '.');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, lines, &padding] {
        for (int l = 0; l < lines; ++l) Logger::Instance().Write(1, "thread %d line %d %s", t, l, padding.c_str());
      });
    }
    for (auto& w : workers) w.join();
    return 0;
  }
  return 2;
}
