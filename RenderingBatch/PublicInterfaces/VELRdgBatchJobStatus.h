// What became of a job on a queue server that runs a farm (docs/farm.md): its state from its
// tasks, its progress, the estimate of the time left, why it failed, and what it made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lre {

struct VELRdgBatchJobStatus {
  // One file the job's tasks made: its name in the job's folder, the server's link to it (to
  // fetch with GET) and its size in bytes.
  struct Output {
    std::string name;
    std::string link;
    uint64_t size = 0;
  };

  std::string state;          // "queued", "running", "done", "failed" or "cancelled"
  double progress = 0;        // the share of the job's work done, 0 to 1
  double secondsLeft = -1;    // the estimate of the time left while it runs; -1 when there is none
  std::string reason;         // why it failed; empty otherwise
  std::vector<Output> outputs;  // in the order they came, one per name
  std::string page;           // the link of the job on the server's monitor page
  int workers = -1;           // the farm's workers that asked for work lately; -1 when the server does not say

  // Whether the job has ended: done, failed or cancelled.
  bool Ended() const { return state == "done" || state == "failed" || state == "cancelled"; }
};

}  // namespace lre
