// Shared pieces of the recording suites: running the probe in a scratch working directory and
// reading what it printed.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/ScratchDir.h"
#include "rdgtest/TestHttpServer.h"

namespace recordingtest {

const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-recording-probe";

enum class Mode { Normal, Test };

// One probe run: its steps ran in a process whose VELTemp is a fresh scratch folder, in UTC,
// with every log level shown.
struct ProbeRun {
  rdgtest::ScratchDir scratch;
  rdgtest::ChildResult result;

  // The working directory, as the library names it.
  std::string Work() const { return scratch.path() + "/BatchRendering"; }
  std::string Work(const std::string& name) const { return Work() + "/" + name; }

  // What the probe printed, a line each: log lines from their level name on
  // ("info : Start recording"), the probe's own lines ("> start a = S_OK") and continuation
  // lines as they are; the working directory written as "W".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = rdgtest::LogLines(result.out);
    for (std::string& line : lines) {
      for (size_t at; (at = line.find(Work())) != std::string::npos;) line.replace(at, Work().size(), "W");
    }
    return lines;
  }
  bool Has(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t Count(const std::string& prefix) const { return Only({prefix}).size(); }
  // The lines that start with one of the prefixes, in order.
  std::vector<std::string> Only(const std::vector<std::string>& prefixes) const {
    return rdgtest::LinesStartingWith(Lines(), prefixes);
  }
  // The value printed by a probe step ("> isnull a = true" gives "true" for "isnull a").
  std::string Value(const std::string& step) const {
    const std::string prefix = "> " + step + " = ";
    std::string value;
    for (const auto& line : Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) value = line.substr(prefix.size());
    }
    return value;
  }
  // The three paths printed by "paths:<handle>" (batch file, overloads document, thumbnail),
  // as names in the working directory ("" for a path not named).
  std::vector<std::string> Paths(const std::string& handle) const {
    std::vector<std::string> names;
    const std::string value = Value("paths " + handle);
    for (size_t at = value.find('['); at != std::string::npos; at = value.find('[', at + 1)) {
      std::string name = value.substr(at + 1, value.find(']', at) - at - 1);
      if (name.compare(0, 2, "W/") == 0) name.erase(0, 2);
      names.push_back(name);
    }
    return names;
  }
  // Entries of the working directory now, sorted.
  std::vector<std::string> Entries() const { return rdgtest::List(Work()); }
  std::string Report() const { return "stdout:\n" + result.out + "stderr:\n" + result.err; }
};

// A queue server on 127.0.0.1 that accepts every upload and every job.
class AcceptingQueue {
 public:
  AcceptingQueue();
  // The probe's step that sends a job with a render task of `handle` here.
  std::string SendStep(const std::string& handle) const;
  // The uploads' targets ("/upload2?filename=...&length=..."), in order.
  std::vector<std::string> Uploads() const;
  size_t Jobs() const;

 private:
  rdgtest::TestHttpServer server_;
};

// Runs the probe with the steps. `env` changes more of the environment (applied last).
void RunProbe(ProbeRun& run, Mode mode, const std::vector<std::string>& steps,
              std::vector<rdgtest::EnvChange> env = {});

// The name a test-mode stamp of counter value n has in UTC, with its extension.
std::string TestName(int n, const std::string& extension);

}  // namespace recordingtest
