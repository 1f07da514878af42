// Finding and starting the local queue server and the queue monitor.
#include "VELRdgBatchQueueLaunch.h"

#include <string>
#include <system_error>
#include <vector>

#include "HostFramework/VELSystem.h"
#include "System/VELProcess.h"
#include "VELRdgBatchDefs.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchWorkingFiles.h"
#include "velqel/WireText.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

constexpr const char* kServerProgram = "VELQelServer.exe";
constexpr const char* kServerScript = "VELQelServer.bat";
constexpr const char* kMonitorProgram = "VELQelMonitor.exe";
constexpr size_t kMaxProcesses = 1024;
constexpr int kServerChecks = 11;
constexpr unsigned int kCheckPauseMs = 500;

// The folder of the started programs' log files: the state directory, else the working
// directory. Never the working directory when a state folder is known: what lies there is
// uploaded with the recordings.
VELUnicodeString LogFolder() {
  const VELUnicodeString state = StateDirectory();
  return state.IsEmpty() ? WorkingDirectory() : state;
}

// Starts `program` from `path` with its output in "<program>.log" in LogFolder(), which an info
// line names. Never on the host's terminal, even when the host has one: the program outlives
// the host and would write into the host's progress line and after its end.
void LaunchLogged(const char* program, const std::string& path, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}) {
  VELUnicodeString log = LogFolder();
  VELMakePath(log, (std::string(program) + ".log").c_str());
  CreateParentDirectories(log);
  bool usedLog = false;
  const int error =
      vel::sys::LaunchDetached(path, arguments, vel::sys::WindowMode::kLogged, log.str(), &usedLog, environment);
  if (error == 0 && usedLog) LogInfo("The output of %s goes to %s", program, log.CastToCharPtr());
}

}  // namespace

VELUnicodeString GetProcessName(unsigned int processId) {
  std::string name;
  if (!vel::sys::GetProcessExecutableName(processId, name)) return VELUnicodeString("<unknown>");
  return VELUnicodeString(name);
}

namespace {

// The first of the first 1024 listed processes whose executable's base name is `name`, or 0.
uint32_t FindProcess(const VELUnicodeString& name) {
  std::vector<uint32_t> ids;
  if (!vel::sys::ListProcesses(ids, kMaxProcesses)) return 0;
  for (const uint32_t id : ids) {
    if (id != 0 && GetProcessName(id) == name) return id;
  }
  return 0;
}

}  // namespace

bool IsProcessRunning(const VELUnicodeString& name) { return FindProcess(name) != 0; }

long StartLocalQueueServer(unsigned int port) {
  if (const uint32_t running = FindProcess(kServerProgram); running != 0) {
    // Only a connection is tried, and closed at once: the server sees no request of this check.
    const int error = os::ConnectToLocalPort(port, 2000);
    if (error != 0) {
      LogWarn("No local queue server was started: %s runs on this machine (process %u), but nothing answers at "
              "localhost:%u (%s); it may be another user's server or serve another port: stop it, or send to the "
              "port it serves",
              kServerProgram, running, port, std::generic_category().message(error).c_str());
    }
    return 1;
  }
  const char* commandPath = Environment().commandPath;
  if (!commandPath) {
    LogWarn("The local queue server was not started: VELCommandPath is not set; set it to the folder of %s "
            "(the bin folder of the installation) before the program starts",
            kServerScript);
    return E_FAIL;
  }
  const char* script = VELFindPath(kServerScript, commandPath);
  if (!script) {
    LogWarn("The local queue server was not started: no %s in the folders of VELCommandPath (%s)", kServerScript,
            commandPath);
    return E_FAIL;
  }

  // The options go to the script as separate arguments, never through a shell, so no folder
  // name can run a command.
  std::vector<std::string> arguments;
  if (VELGetEnv("VELRdgDebug")) arguments.emplace_back("-v");
  if (port != kDefaultQueuePort) arguments.insert(arguments.end(), {"-port", std::to_string(port)});
  const char* testDirectory = Environment().testTmp;
  if (IsTestMode() && testDirectory && *testDirectory) {
    VELUnicodeString cache(testDirectory);
    VELMakePath(cache, "Cache");
    VELUnicodeString images(testDirectory);
    VELMakePath(images, "Images");
    arguments.insert(arguments.end(), {"-cache", cache.CastToCharPtr(), "-out", images.CastToCharPtr()});
  }
  const bool shown = VELGetEnv("VELRdgShowLog") != nullptr || IsTestMode();
  if (shown) {
    LaunchLogged(kServerProgram, script, arguments);
  } else {
    vel::sys::LaunchDetached(script, arguments, vel::sys::WindowMode::kHidden);
  }

  for (int check = 0; check < kServerChecks; ++check) {
    if (check > 0) VELSleep(kCheckPauseMs);
    if (IsProcessRunning(kServerProgram)) break;
  }
  if (IsProcessRunning(kServerProgram)) return 0;
  LogWarn("The local queue server did not start: %s was run but no %s appeared within 5 seconds; run it by hand to "
          "see why",
          script, kServerProgram);
  return E_FAIL;
}

void StartQueueMonitor(const VELUnicodeString& address, unsigned int port) {
  if (IsProcessRunning(kMonitorProgram) || IsTestMode()) return;
  // The monitor keeps its start without arguments; the queue reaches it in its environment.
  const std::string host = velqel::wire::UrlHost(address.CastToCharPtr());
  LaunchLogged(kMonitorProgram, kMonitorProgram, {}, {"VELQelMonitorQueue=" + host + ":" + std::to_string(port)});
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
