#include "RecordingTestSupport.h"

#include <cstdio>

namespace recordingtest {

void RunProbe(ProbeRun& run, Mode mode, const std::vector<std::string>& steps, std::vector<rdgtest::EnvChange> env) {
  std::vector<rdgtest::EnvChange> all = {
      {"VELTemp", run.scratch.path()},
      {"WEX_TSR_IN", mode == Mode::Test ? std::optional<std::string>("1") : std::nullopt},
      {"VELRdgDebug", std::string("2")},
      {"TZ", std::string("UTC")},
  };
  all.insert(all.end(), env.begin(), env.end());
  run.result = rdgtest::RunChild(kProbe, steps, all);
}

std::string TestName(int n, const std::string& extension) {
  char name[64];
  std::snprintf(name, sizeof name, "1970_01_01-%02d-%02d-%02d-000", n / 3600, n / 60 % 60, n % 60);
  return extension.empty() ? name : std::string(name) + "." + extension;
}

}  // namespace recordingtest
