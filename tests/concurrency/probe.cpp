// Child program of the concurrency tests:
//   probe logger <threads> <lines>   every thread writes <lines> warn lines at once
//   probe recordings <threads> SCENE every thread loads a viewer of its own from SCENE and
//                                    records one capture of it, all at once; exit status 1
//                                    when a recording failed
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchUtilities.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELVisSceneFile.h"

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
  if (argc >= 4 && std::strcmp(argv[1], "recordings") == 0) {
    const int threads = std::atoi(argv[2]);
    const std::string scene = argv[3];
    std::atomic<int> failed{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::string error;
        VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(scene.c_str(), error));
        // Every thread makes its recording at the same moment.
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        if (!support) {
          failed.fetch_add(1);
          return;
        }
        lre::VELRdgBatchRecording recording(*support);
        lre::VELRdgBatchOverload overload(nullptr);
        overload.width = 64;
        overload.height = 36;
        if (recording.Start() < 0 || recording.Capture(overload) < 0 || recording.Stop() < 0) failed.fetch_add(1);
      });
    }
    for (auto& w : workers) w.join();
    return failed.load() == 0 ? 0 : 1;
  }
  return 2;
}
