// Running one claimed task (docs/farm.md, "The worker"): fetching its inputs, rendering the steps
// of a render task, assembling the video of a video task, stamping the logo of a logo task;
// uploading every output by content hash; reporting progress with a latest preview, then done
// with the outputs or failed with the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/Queue.h"

namespace qelworker {

struct WorkerSettings {
  std::string worker;                     // this worker's id in claims
  std::string cache;                      // the inputs, by content hash
  std::string work;                       // a folder of each task's outputs while it runs
  uint32_t samples = 64;                  // samples per pixel of a render step
  uint32_t threads = 0;                   // 0: one per core
  std::vector<std::string> searchPaths;   // where environment images are looked for besides the task's own files
  std::string logos;                      // the folder of the logo images, by name
  int videoQuality = 23;                  // libx264's constant rate factor
  unsigned finishThreads = 1;             // threads that finish a step beside the next one's render; 0: none
  unsigned uploadThreads = 4;             // outputs of a step written and uploaded at once
};

// What became of a task, for the worker's log.
struct TaskOutcome {
  bool done = false;       // reported done
  bool abandoned = false;  // the lease was lost or the job cancelled: nothing was reported
  std::string summary;     // one line: what was done or why it failed
};

// Runs the task of `claim` (the claim's answer) to its report. `stopping` ends it early (the
// worker is stopped): the task is reported failed so that another worker takes it at once.
TaskOutcome RunTask(Queue& queue, const nlohmann::json& claim, const WorkerSettings& settings,
                    const std::atomic<bool>& stopping, const std::function<void(const std::string&)>& log);

}  // namespace qelworker
