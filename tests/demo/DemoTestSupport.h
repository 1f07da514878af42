// Helpers of the demo tests: running rdg-demo as a user would, stand-ins for the programs it
// must not really start, the summary it prints, and programs run with their output in files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace demotest {

// A folder of stand-in programs put first on PATH: a VELQelMonitor.exe that exits at once (the
// library starts the monitor at every Send) and an xdg-open that notes each of its calls.
class StandIns {
 public:
  StandIns();
  const std::string& path() const { return dir_.path(); }
  // The arguments of each xdg-open call, one line per call.
  std::vector<std::string> BrowserCalls() const;

 private:
  rdgtest::ScratchDir dir_;
};

// The environment of a demo run: working files under `temp`, the stand-ins first on PATH, no
// graphical session, no debug or test mode.
std::vector<rdgtest::EnvChange> DemoEnvironment(const std::string& temp, const StandIns& standIns);

// The summary lines "  <label> <value>": label -> values (a label continued on the next lines
// without one gets every value).
using Summary = std::map<std::string, std::vector<std::string>>;
Summary ParseSummary(const std::string& out);

// The decimal number that follows `prefix` in `text`, or -1.
long NumberAfter(const std::string& text, const std::string& prefix);

// (With --no-wait added unless the arguments say how long to wait.)
rdgtest::ChildResult RunDemo(const std::vector<std::string>& args, const std::vector<rdgtest::EnvChange>& env);

// Regular files left anywhere under `folder`.
std::vector<std::string> FilesUnder(const std::string& folder);

// Whether a process whose executable has this base name runs.
bool ProcessRuns(const std::string& name);

// The processes of that executable whose environment holds `entry` ("NAME=value").
std::vector<int> ProcessesWith(const std::string& name, const std::string& entry);

// Whether something accepts connections on the port of 127.0.0.1.
bool ProbePort(int port);

// The full path of a program on PATH, or empty.
std::string FindOnPath(const std::string& name);

// Runs a program with its standard output and error in files; kills it after `seconds`.
// Returns the exit status, or -1 when it was killed or did not start.
int RunToFiles(const std::string& program, const std::vector<std::string>& args, const std::string& outFile,
               const std::string& errFile, int seconds);

}  // namespace demotest
