// How a stored job becomes the farm's tasks (docs/farm.md, "Tasks"): each render task of the job
// document is cut into render tasks of a few steps of its batch file each; every video or logo
// task waits for all the tasks before it in the document, which is the order the host gave them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm/TaskStore.h"

namespace velqel {

class FileReader;

// The steps of a batch file: the count its `end` line gives, or, for a file that stops before its
// end line, the whole step lines it holds. Nothing, with the reason, when the bytes are not a
// batch file or cannot be read.
std::optional<uint64_t> CountBatchSteps(FileReader& file, std::string& why);

struct PlanSettings {
  // The steps of one render task: a task should last seconds, so that a lost worker costs
  // little and progress moves.
  uint64_t stepsPerTask = 1;
};

// The steps of the batch file that `link` names; nothing, with the reason, when it cannot be
// read as one.
using StepCounter = std::function<std::optional<uint64_t>(const std::string& link, std::string& why)>;

// Makes the tasks of `document` (a stored job, its "file" members links). False, with a reason
// that names the task, when a task is not one the farm can run or its batch file is not
// readable.
bool PlanJob(const nlohmann::json& document, const StepCounter& steps, const PlanSettings& settings,
             std::vector<TaskSpec>& tasks, std::string& why);

}  // namespace velqel
