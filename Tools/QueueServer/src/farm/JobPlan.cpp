#include "farm/JobPlan.h"

#include <algorithm>
#include <string_view>

#include "storage/Storage.h"
#include "text/Text.h"

namespace velqel {

namespace {

// What a batch file's first line starts with (its members are written in key order, but the
// reader must not rely on it: the header is parsed).
constexpr size_t kHeaderWindow = 64 * 1024;
constexpr size_t kTailWindow = 64 * 1024;
constexpr size_t kScanBlock = 1 << 20;

bool ReadAt(FileReader& file, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t filled = 0;
  while (filled < length) {
    const long long got = file.Read(offset + filled, out.data() + filled, length - filled);
    if (got < 0) return false;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  out.resize(filled);
  return true;
}

// Whether `line` is a JSON object whose "type" is `type`; `record` gets it.
bool IsRecord(std::string_view line, const char* type, nlohmann::json& record) {
  record = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (!record.is_object()) return false;
  const auto found = record.find("type");
  return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// A step line ends with its "type" member, the last of its keys in order. Only used to count the
// steps of a file cut off before its end line, whose lines cannot all be parsed cheaply.
bool LooksLikeStepLine(std::string_view line) {
  constexpr std::string_view kEnd = "\"type\":\"step\"}";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line.size() >= kEnd.size() && line.substr(line.size() - kEnd.size()) == kEnd;
}

std::string TextOf(const nlohmann::json& task, const char* member, const std::string& fallback) {
  const auto found = task.find(member);
  if (found == task.end()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  std::string text, why;
  return FromCodeUnits(*found, text, why) ? text : fallback;
}

// The member when it is of the kind `is` accepts, else `fallback`: a job document that a host
// wrote with another type is run with the default rather than refused or misread.
nlohmann::json MemberOr(const nlohmann::json& task, const char* member, bool (nlohmann::json::*is)() const noexcept,
                        nlohmann::json fallback) {
  const auto found = task.find(member);
  return found != task.end() && ((*found).*is)() ? *found : fallback;
}

}  // namespace

std::optional<uint64_t> CountBatchSteps(FileReader& file, std::string& why) {
  std::string head;
  if (!ReadAt(file, 0, static_cast<size_t>(std::min<uint64_t>(file.size(), kHeaderWindow)), head)) {
    why = "it could not be read";
    return std::nullopt;
  }
  const size_t firstEnd = head.find('\n');
  nlohmann::json record;
  if (firstEnd == std::string::npos || !IsRecord(std::string_view(head).substr(0, firstEnd), "header", record) ||
      record.value("format", std::string()) != "lmnx-batch") {
    why = "it is not a batch file (its first line is not a batch header)";
    return std::nullopt;
  }
  // A whole file ends with its end line, which counts the steps.
  const uint64_t size = file.size();
  const uint64_t tailStart = size > kTailWindow ? size - kTailWindow : 0;
  std::string tail;
  if (!ReadAt(file, tailStart, static_cast<size_t>(size - tailStart), tail)) {
    why = "it could not be read";
    return std::nullopt;
  }
  if (!tail.empty() && tail.back() == '\n') {
    const size_t lineStart = tail.rfind('\n', tail.size() - 2);
    const std::string_view last = std::string_view(tail).substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    if ((lineStart != std::string::npos || tailStart == 0) && IsRecord(last.substr(0, last.size() - 1), "end", record)) {
      const auto steps = record.find("steps");
      if (steps == record.end() || !steps->is_number_unsigned()) {
        why = "its end line has no step count";
        return std::nullopt;
      }
      return steps->get<uint64_t>();
    }
  }
  // Cut off before its end line: the whole step lines it holds, as the reader gives them.
  uint64_t steps = 0;
  std::string block, line;
  for (uint64_t offset = 0; offset < size; offset += block.size()) {
    if (!ReadAt(file, offset, static_cast<size_t>(std::min<uint64_t>(kScanBlock, size - offset)), block) ||
        block.empty()) {
      why = "it could not be read";
      return std::nullopt;
    }
    size_t start = 0;
    for (size_t newline; (newline = block.find('\n', start)) != std::string::npos; start = newline + 1) {
      line.append(block, start, newline - start);
      if (LooksLikeStepLine(line)) ++steps;
      line.clear();
    }
    line.append(block, start, std::string::npos);
  }
  return steps;  // a last line without its line feed is cut short: not a step
}

bool PlanJob(const nlohmann::json& document, const StepCounter& steps, const PlanSettings& settings,
             std::vector<TaskSpec>& tasks, std::string& why) {
  tasks.clear();
  const auto list = document.find("tasks");
  if (list == document.end()) return true;  // a job without tasks is done at once
  if (!list->is_array()) {
    why = "its \"tasks\" member is not a list";
    return false;
  }
  const uint64_t perTask = std::max<uint64_t>(settings.stepsPerTask, 1);
  size_t number = 0;
  for (const auto& task : *list) {
    ++number;
    const std::string name = "task " + std::to_string(number);
    if (!task.is_object() || !task.contains("type") || !task["type"].is_string()) {
      why = name + " has no type";
      return false;
    }
    const std::string type = task["type"].get<std::string>();
    // Everything before this task in the document, which a video or logo task waits for.
    std::vector<size_t> before(tasks.size());
    for (size_t i = 0; i < before.size(); ++i) before[i] = i;

    if (type == "render") {
      const nlohmann::json* captures = nullptr;
      if (task.contains("recording") && task["recording"].is_object() && task["recording"].contains("captures"))
        captures = &task["recording"]["captures"];
      std::string batch;
      std::string reason;
      if (!captures || !captures->is_object() || !captures->contains("file") ||
          !FromCodeUnits((*captures)["file"], batch, reason)) {
        why = name + " names no batch file";
        return false;
      }
      const auto count = steps(batch, reason);
      if (!count) {
        why = "The batch file of " + name + " cannot be rendered: " + reason + ".";
        return false;
      }
      std::string overloads;
      const auto& recording = task["recording"];
      if (recording.contains("overloads") && recording["overloads"].is_object() &&
          recording["overloads"].contains("file"))
        FromCodeUnits(recording["overloads"]["file"], overloads, reason);
      // The environment images sent with the recording, under the names its batch file uses
      // (docs/job-format.md); their files are inputs of the task like its other files.
      nlohmann::json environments = nlohmann::json::array();
      if (task.contains("environments") && task["environments"].is_array()) {
        for (const auto& environment : task["environments"]) {
          std::string imageName, link;
          if (!environment.is_object() || !environment.contains("file") ||
              !FromCodeUnits(environment["file"], link, reason))
            continue;
          imageName = TextOf(environment, "name", "");
          if (!imageName.empty()) environments.push_back({{"name", imageName}, {"link", link}});
        }
      }
      for (uint64_t first = 0; first < *count; first += perTask) {
        const uint64_t stepCount = std::min(perTask, *count - first);
        nlohmann::json parameters = {{"task", number},
                                     {"batch", batch},
                                     {"overloads", overloads},
                                     {"firstStep", first},
                                     {"stepCount", stepCount},
                                     {"backend", MemberOr(task, "backend", &nlohmann::json::is_number_integer, 0)}};
        if (!environments.empty()) parameters["environments"] = environments;
        tasks.push_back({"render", parameters.dump(), stepCount, {}});
      }
    } else if (type == "video") {
      nlohmann::json parameters = {{"task", number},
                                   {"directory", TextOf(task, "directory", "$job")},
                                   {"selector", TextOf(task, "selector", ".*")},
                                   {"video", TextOf(task, "video", "$job\\production")},
                                   {"fps", MemberOr(task, "fps", &nlohmann::json::is_number_integer, 30)},
                                   {"h264", MemberOr(task, "h264", &nlohmann::json::is_boolean, false)}};
      tasks.push_back({"video", parameters.dump(), 1, before});
    } else if (type == "logo") {
      nlohmann::json parameters = {{"task", number},
                                   {"directory", TextOf(task, "directory", "$job")},
                                   {"selector", TextOf(task, "selector", ".*")},
                                   {"logo", TextOf(task, "logo", "")},
                                   {"position", MemberOr(task, "position", &nlohmann::json::is_number_integer, 0)}};
      tasks.push_back({"logo", parameters.dump(), 1, before});
    } else {
      why = name + " is of a type the farm does not run (\"" + type + "\")";
      return false;
    }
  }
  return true;
}

}  // namespace velqel
