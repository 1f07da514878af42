/*
 * Serves the probe canned HTTP replies, runs it as a child process with a fixed environment, and
 * predicts the file names of test mode. The queue keeps no tallies of its own: Uploads and Jobs
 * filter the server's recorded requests on each call, so they are read after the probe has
 * finished.
 */
#include "RecordingTestSupport.h"

#include <cstdio>

namespace recordingtest {

AcceptingQueue::AcceptingQueue() {
  server_.SetHandler([](const rdgtest::RecordedRequest& request) -> rdgtest::ScriptedResponse {
    if (request.path == "/upload2") return {200, "application/json", R"({"file": [104, 116, 116, 112], "id": "u"})"};
    return {200, "application/json", R"({"id": "job-1"})"};
  });
}

std::string AcceptingQueue::SendStep(const std::string& handle) const {
  return "send:" + handle + ":" + std::to_string(server_.port());
}

std::vector<std::string> AcceptingQueue::Uploads() const {
  std::vector<std::string> targets;
  for (const auto& request : server_.Requests()) {
    if (request.path == "/upload2") targets.push_back(request.target);
  }
  return targets;
}

size_t AcceptingQueue::Jobs() const {
  size_t jobs = 0;
  for (const auto& request : server_.Requests()) jobs += request.path == "/jobs" ? 1 : 0;
  return jobs;
}

void RunProbe(ProbeRun& run, Mode mode, const std::vector<std::string>& steps, std::vector<rdgtest::EnvChange> env) {
  std::vector<rdgtest::EnvChange> all = {
      {"VELTemp", run.scratch.path()},
      {"WEX_TSR_IN", mode == Mode::Test ? std::optional<std::string>("1") : std::nullopt},
      {"VELRdgDebug", std::string("2")},
      {"TZ", std::string("UTC")},
  };
  // If `env` replaces VELTemp, run.Work() still names the scratch folder, not the one the probe
  // used.
  all.insert(all.end(), env.begin(), env.end());
  run.result = rdgtest::RunChild(kProbe, steps, all);
}

std::string TestName(int n, const std::string& extension) {
  char name[64];
  // The counter is taken as seconds after midnight: 3661 gives "1970_01_01-01-01-01-000".
  std::snprintf(name, sizeof name, "1970_01_01-%02d-%02d-%02d-000", n / 3600, n / 60 % 60, n % 60);
  return extension.empty() ? name : std::string(name) + "." + extension;
}

}  // namespace recordingtest
