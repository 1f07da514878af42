// rdg-demo: a host application in small. It loads a viewer from a scene file, records a few
// captures of it with the batch rendering client, builds a job of a render, a video and a logo
// task and sends it to the render queue server, then prints where the server keeps it.
//
// The library reads VELCommandPath, where it looks for the local queue server's launch script,
// once while it is loaded, before main runs. So the demo sets it to its own folder (where the
// build puts VELQelServer.bat) and runs itself again when it was not set so already.
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DemoOptions.h"
#include "ToolOptions.h"
#include "HostFramework/VELSystem.h"
#include "QueueLink.h"
#include "System/VELProcess.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchLogoTask.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRenderTask.h"
#include "VELRdgBatchUploader.h"
#include "VELRdgBatchVideoTask.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELViewpoint.h"
#include "Visualization/VELVisSceneFile.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Room for the recording handle of --keep: never destroyed, so that the last handle of the
// recording outlives the program and its files stay (and the state stays reachable).
alignas(lre::VELRdgBatchRecording) unsigned char gKeptRecording[sizeof(lre::VELRdgBatchRecording)];

constexpr const char* kRepository = "RenderingBatchSettings";
constexpr const char* kLocalHost = "localhost";  // the only address for which the library starts a server
constexpr int kLocalPort = 10001;                // the queue's port when none is given
constexpr const char* kServerProgram = "VELQelServer.exe";
constexpr const char* kServerScript = "VELQelServer.bat";
constexpr const char* kRestartMark = "RDG_DEMO_RESTARTED";

// One line on standard error: what is wrong and what to do. Returns the exit status.
int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "rdg-demo: %s\n", message.c_str());
  return status;
}

std::string OwnFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// Makes VELCommandPath name the demo's own folder for the library, which reads it while it is
// loaded: sets it and runs the program again. Returns only when it is set (or cannot be).
void EnsureCommandPath(const std::string& folder, char** argv) {
  const char* current = std::getenv("VELCommandPath");
  if (folder.empty() || (current != nullptr && folder == current)) {
    ::unsetenv(kRestartMark);
    return;
  }
  if (std::getenv(kRestartMark) != nullptr) return;  // set once already: do not loop
  ::setenv("VELCommandPath", folder.c_str(), 1);
  ::setenv(kRestartMark, "1", 1);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "rdg-demo: cannot run itself again with VELCommandPath set (%s); going on without it\n",
               std::strerror(errno));
}

// The library starts the queue monitor by its bare name: the build's folder is searched last,
// so that a monitor installed on PATH is preferred.
void AppendToPath(const std::string& folder) {
  const char* path = std::getenv("PATH");
  std::string value = path ? path : "";
  const std::string wrapped = ":" + value + ":";
  if (wrapped.find(":" + folder + ":") != std::string::npos) return;
  value = value.empty() ? folder : value + ":" + folder;
  ::setenv("PATH", value.c_str(), 1);
}

std::string UserName() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
  return "demo";
}

std::string LocalTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

// One line of the summary: a label column, then the value.
void Row(const char* label, const std::string& value) { std::printf("  %-15s%s\n", label, value.c_str()); }

bool IsLoopback(const std::string& host) {
  return host == kLocalHost || host.rfind("127.", 0) == 0 || host == "::1";
}

// The settings the demo relies on, checked before anything is recorded: the library would take
// a missing or mistyped value silently as its default.
struct SettingsCheck {
  std::string queueAddress = kLocalHost;
  int queuePort = kLocalPort;
};

enum class Kind { kNumber, kText, kTexts };

struct KnownKey {
  const char* name;
  Kind kind;
};

const KnownKey kKnownKeys[] = {
    {"ProductionWidth", Kind::kNumber}, {"ProductionHeight", Kind::kNumber}, {"Units", Kind::kText},
    {"DPI", Kind::kNumber}, {"RenderPassCount", Kind::kNumber}, {"CanvasArray", Kind::kTexts},
    {"SaveLimit", Kind::kNumber}, {"SaveFrameLimit", Kind::kNumber}, {"SaveTimeLimit", Kind::kNumber},
    {"SaveTimeUnit", Kind::kNumber}, {"SaveErrorThreshold", Kind::kNumber}, {"SaveType", Kind::kNumber},
    {"Denoiser", Kind::kNumber}, {"Distortion", Kind::kText}, {"StereoMode", Kind::kNumber},
    {"StereoViewNumber", Kind::kNumber}, {"StereoInterocularDist", Kind::kNumber}, {"StereoDist", Kind::kNumber},
    {"StereoDepthScaleFactor", Kind::kNumber}, {"StereoScreenViewHeight", Kind::kNumber},
    {"RenderEngine", Kind::kNumber}, {"RenderMode", Kind::kText}, {"SequenceFramerate", Kind::kNumber},
    {"Compression", Kind::kText}, {"LogoName", Kind::kText}, {"QueueAddress", Kind::kText},
    {"QueuePort", Kind::kNumber}, {"DistributedRendering", Kind::kNumber}, {"HostName", Kind::kText},
    {"Port", Kind::kNumber},
};

bool IsTexts(const json& value) {
  if (!value.is_array()) return false;
  for (const json& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

// A repository file: one JSON object whose values are numbers, texts or arrays of texts.
bool CheckRepositoryFile(const fs::path& file, json& content, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  content = json::parse(text.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (content.is_discarded() || !content.is_object()) {
    error = file.string() + " is not a JSON object; fix it (see docs/settings.md) or pass --settings DIR";
    return false;
  }
  for (auto it = content.begin(); it != content.end(); ++it) {
    const json& value = it.value();
    if (!value.is_number() && !value.is_string() && !IsTexts(value)) {
      error = file.string() + ": the value of \"" + it.key() +
              "\" is neither a number, a text nor an array of texts; fix it (see docs/settings.md)";
      return false;
    }
    for (const KnownKey& known : kKnownKeys) {
      if (it.key() != known.name) continue;
      const bool fits = known.kind == Kind::kNumber ? value.is_number()
                        : known.kind == Kind::kText ? value.is_string()
                                                    : IsTexts(value);
      if (!fits) {
        const char* wanted = known.kind == Kind::kNumber ? "a number" : known.kind == Kind::kText ? "a text" : "an array of texts";
        error = file.string() + ": \"" + it.key() + "\" must be " + wanted + "; fix it (see docs/settings.md)";
        return false;
      }
    }
  }
  return true;
}

bool CheckSettings(const std::string& folder, SettingsCheck& check, std::string& error) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    error = "the settings folder " + folder + " does not exist; pass --settings DIR with a folder that holds " +
            kRepository + ".json";
    return false;
  }
  if (!fs::is_directory(folder, ec)) {
    error = folder + " is not a folder; pass --settings DIR with a folder that holds " + kRepository + ".json";
    return false;
  }
  const fs::path main = fs::path(folder) / (std::string(kRepository) + ".json");
  if (!fs::is_regular_file(main, ec)) {
    error = "the settings folder " + folder + " holds no " + kRepository +
            ".json; add one (see Examples/settings) or pass --settings DIR";
    return false;
  }
  json content;
  if (!CheckRepositoryFile(main, content, error)) return false;
  if (content.contains("QueueAddress")) {
    const std::string address = content["QueueAddress"].get<std::string>();
    std::string host;
    int port = 0;
    if (!rdgdemo::ParseHostPort(address + ":1", host, port) || host != address) {
      error = main.string() + ": \"QueueAddress\" must be a host name or address, not \"" + address + "\"";
      return false;
    }
    check.queueAddress = address;
  }
  if (content.contains("QueuePort")) {
    const json& port = content["QueuePort"];
    if (!port.is_number_integer() || port.get<int64_t>() < 0 || port.get<int64_t>() > 65535) {
      error = main.string() + ": \"QueuePort\" must be a port number from 0 to 65535";
      return false;
    }
    check.queuePort = port.get<int>() == 0 ? kLocalPort : port.get<int>();
  }
  const fs::path precise = fs::path(folder) / "LumenixPreciseRepository.json";
  json ignored;
  if (fs::exists(precise, ec) && !CheckRepositoryFile(precise, ignored, error)) return false;
  return true;
}

// Processes of the local queue server that run now.
std::vector<uint32_t> LocalServers() {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> found;
  if (!vel::sys::ListProcesses(ids, 1u << 16)) return found;
  for (const uint32_t id : ids) {
    std::string name;
    if (id != 0 && vel::sys::GetProcessExecutableName(id, name) && name == kServerProgram) found.push_back(id);
  }
  return found;
}

// Whether the job can go to the queue: a queue server answers, or the library will start the
// local one. Otherwise the message says what is wrong and what to do.
bool CheckQueue(const std::string& host, int port, const std::string& folder, bool& willStart, std::string& error) {
  const std::string url = rdgdemo::BaseUrl(host, port);
  const rdgdemo::QueueProbe probe = rdgdemo::ProbeQueue(host, port);
  willStart = false;
  switch (probe.state) {
    case rdgdemo::QueueState::kAnswers:
      return true;
    case rdgdemo::QueueState::kSomethingElse:
      error = "the port " + std::to_string(port) + " on " + host +
              " is in use by a program that is not a render queue server (" + probe.detail +
              "); stop that program, or pass --queue HOST:PORT with the address of a queue server";
      return false;
    case rdgdemo::QueueState::kUnreachable:
      error = "no render queue server answers at " + url + " (" + probe.detail +
              "); check the address, or pass --queue HOST:PORT with the address of a queue server";
      return false;
    case rdgdemo::QueueState::kNothingListens:
      break;
  }
  if (host != kLocalHost) {
    error = "no render queue server answers at " + url + " (" + probe.detail +
            "); start one there, or pass --queue HOST:PORT with the address of one that runs";
    return false;
  }
  const std::vector<uint32_t> servers = LocalServers();
  if (!servers.empty()) {
    error = "a local queue server runs (process " + std::to_string(servers.front()) + ") but nothing answers at " +
            url + ", so the library will not start another; stop it with kill " + std::to_string(servers.front()) +
            ", or pass --queue HOST:PORT with the address it listens on";
    return false;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(folder) / kServerScript, ec)) {
    error = std::string("no queue server answers at ") + url + " and the launch script " + kServerScript +
            " is not in " + folder + "; build the target VELQelServer, or pass --queue HOST:PORT";
    return false;
  }
  willStart = true;
  return true;
}

// The viewpoints of the captures: the shown one first, then the viewer's other 3D viewpoints,
// then, for more captures than that, views around the shown viewpoint's target.
std::vector<VELViewpoint*> CaptureViewpoints(const VELSupport& viewer, int count,
                                             std::vector<VELRefPtr<VELViewpoint>>& made) {
  std::vector<VELViewpoint*> shots;
  VELViewpoint* shown = viewer.GetShownViewpoint();
  shots.push_back(shown);
  for (VELViewpoint* viewpoint : viewer.GetViewpoints()) {
    if (static_cast<int>(shots.size()) >= count) break;
    if (viewpoint != shown && viewpoint->Is3DViewpoint()) shots.push_back(viewpoint);
  }
  const int extra = count - static_cast<int>(shots.size());
  const std::array<float, 3> position = shown->GetPosition();
  const std::array<float, 3> sight = shown->GetSightDirection();
  const float distance = shown->GetSubjectDistance() > 0 ? shown->GetSubjectDistance() : 5000.0f;
  const std::array<double, 3> target = {position[0] + sight[0] * distance, position[1] + sight[1] * distance,
                                        position[2] + sight[2] * distance};
  for (int k = 1; k <= extra; ++k) {
    VELRefPtr<VELViewpoint> around = VELRefPtr<VELViewpoint>::Adopt(shown->CreateViewpointForSameView());
    if (!around) break;
    const double angle = 2.0 * M_PI * k / (extra + 1);
    const double dx = position[0] - target[0];
    const double dy = position[1] - target[1];
    const std::array<double, 3> eye = {target[0] + dx * std::cos(angle) - dy * std::sin(angle),
                                       target[1] + dx * std::sin(angle) + dy * std::cos(angle), position[2]};
    if (!around->LookAt(eye, target)) continue;
    shots.push_back(around.get());
    made.push_back(std::move(around));
  }
  return shots;
}
// The progress line of an upload on a terminal: which file, how much of it the server has, the rate.
bool ShowProgress(const lre::VELRdgBatchProgress& progress) {
  const char* name = std::strrchr(progress.file, '/');
  name = name ? name + 1 : progress.file;
  const double share = progress.bytesTotal ? 100.0 * static_cast<double>(progress.bytesDone) /
                                                 static_cast<double>(progress.bytesTotal)
                                           : 0.0;
  std::printf("\r\033[K  uploading %s: %3.0f %% of %.1f MB, %.1f MB/s", name, share,
              static_cast<double>(progress.bytesTotal) / 1e6, progress.bytesPerSecond / 1e6);
  std::fflush(stdout);
  return true;
}


struct Queue {
  std::string host;
  int port = 0;
  bool fromSettings = false;
};

// Waits for job `id` on a server that renders (GetJobStatus), showing its progress, then prints
// the links of what it made and of its page. 0 when it was rendered or the server renders
// nothing (it was not waited for), 1 when it failed, was cancelled or did not end in time.
int WaitForJob(const std::string& host, int port, const std::string& id, int seconds) {
  const lre::VELRdgBatchHttpClient client(host.c_str(), static_cast<unsigned int>(port));
  lre::VELRdgBatchJobStatus status;
  if (client.GetJobStatus(id.c_str(), status) != S_OK) {
    std::printf("The queue server renders nothing itself: a render farm of its own takes the job from there.\n");
    return 0;
  }
  std::printf("\nWaiting for the job to render (--no-wait does not; Ctrl-C stops waiting, not the job)\n");
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  std::string shown;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  while (!status.Ended() && std::chrono::steady_clock::now() < deadline) {
    // A farm without a worker renders nothing: a worker of the server's own asks within a second
    // or two of its start.
    if (status.workers == 0 && status.state == "queued" &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      if (terminal) std::printf("\r\033[K");
      std::printf("No worker takes jobs from this queue server: the job waits there for one\n"
                  "(start VELQelWorker.exe -queue http://HOST:PORT, or the server without -workers 0)\n");
      Row("Job page:", status.page);
      return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "  %s, %.0f %%%s", status.state.c_str(), std::floor(status.progress * 100),
                  status.secondsLeft >= 0 ? (", about " + std::to_string(static_cast<long>(status.secondsLeft)) +
                                             " s left").c_str()
                                          : "");
    // On a terminal one line that changes; otherwise a line per change of state or tenth done.
    const std::string key = status.state + std::to_string(static_cast<int>(status.progress * 10));
    if (terminal) {
      std::printf("\r\033[K%s", line);
    } else if (key != shown) {
      std::printf("%s\n", line);
    }
    shown = key;
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (client.GetJobStatus(id.c_str(), status) != S_OK) break;
  }
  if (terminal) std::printf("\r\033[K");
  if (status.state != "done") {
    std::printf("The job was not rendered: %s%s\n", status.Ended() ? status.state.c_str() : "it is still running",
                status.reason.empty() ? "" : (" (" + status.reason + ")").c_str());
    Row("Job page:", status.page);
    return 1;
  }
  std::printf("The job was rendered\n");
  const char* frames = "Frames:";
  for (const auto& output : status.outputs) {
    const bool video = output.name.size() > 4 && output.name.compare(output.name.size() - 4, 4, ".mp4") == 0;
    if (video) continue;
    Row(frames, output.link + " (" + Size(output.size) + ")");
    frames = "";
  }
  for (const auto& output : status.outputs) {
    if (output.name.size() > 4 && output.name.compare(output.name.size() - 4, 4, ".mp4") == 0)
      Row("Video:", output.link + " (" + Size(output.size) + ")");
  }
  Row("Job page:", status.page);
  return 0;
}

int Run(int argc, char** argv) {
  const std::string folder = OwnFolder();
  const fs::path data = fs::path(folder).parent_path() / "share" / "VELRdgBatchClient" / "examples";
  rdgdemo::Options options;
  std::string error;
  if (!rdgdemo::ParseOptions(argc, argv, (data / "scenes" / "default.json").string(), (data / "settings").string(),
                             options, error)) {
    return rdgtools::UsageError("rdg-demo", "rdg-demo", error, rdgdemo::kSynopsis);
  }
  if (options.help) {
    std::fputs(rdgdemo::kSynopsis, stdout);
    std::fputs(rdgdemo::kDescription, stdout);
    return 0;
  }
  if (options.version) {
    rdgtools::PrintVersion("rdg-demo");
    return 0;
  }

  // Everything is checked before the first working file is made.
  SettingsCheck settings;
  if (!CheckSettings(options.settings, settings, error)) return Fail(error);
  ::setenv("VELSettingsPath", options.settings.c_str(), 1);

  std::string sceneError;
  VELRefPtr<VELSupport> viewer = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(options.scene, sceneError));
  if (!viewer) {
    return Fail("cannot load the scene: " + sceneError + "; pass --scene FILE with a scene file (see docs/scene-format.md)");
  }

  Queue queue{options.queueGiven ? options.queueHost : settings.queueAddress,
              options.queueGiven ? options.queuePort : settings.queuePort, !options.queueGiven};
  bool willStart = false;
  if (!CheckQueue(queue.host, queue.port, folder, willStart, error)) return Fail(error);
  const std::string url = rdgdemo::BaseUrl(queue.host, queue.port);

  const std::string sceneName = fs::path(options.scene).filename().string();
  std::printf("Recording %d capture%s of %s with the settings of %s\n", options.captures,
              options.captures == 1 ? "" : "s", sceneName.c_str(), options.settings.c_str());
  std::fflush(stdout);

  std::vector<VELRefPtr<VELViewpoint>> madeViewpoints;
  const std::vector<VELViewpoint*> viewpoints = CaptureViewpoints(*viewer, options.captures, madeViewpoints);
  if (static_cast<int>(viewpoints.size()) < options.captures) {
    return Fail("the scene's viewpoints give only " + std::to_string(viewpoints.size()) +
                " different views; ask for fewer --captures");
  }

  lre::VELRdgBatchRecording recording(*viewer);
  if (recording.Start() != S_OK) {
    return Fail("the recording did not start (the library's error line above says why); check that the temporary "
                "folder is writable");
  }
  // The first capture takes everything from the settings (the stereo views of the example);
  // the others place the camera on another viewpoint and take a single view.
  if (recording.Capture(kRepository) != S_OK) {
    return Fail("the first capture failed (the library's error line above says why)");
  }
  for (int i = 1; i < options.captures; ++i) {
    lre::VELRdgBatchOverload overload(kRepository);
    overload.viewpoint = viewpoints[static_cast<size_t>(i)];
    overload.stereoViews = 0;
    if (recording.Capture(overload) != S_OK) {
      return Fail("capture " + std::to_string(i + 1) + " failed (the library's error line above says why)");
    }
  }
  if (recording.Stop() != S_OK) {
    return Fail("the recording could not be completed (the library's error line above says why)");
  }
  if (options.keep) {
    // A handle that is never destroyed keeps the recording's working files on disk.
    new (gKeptRecording) lre::VELRdgBatchRecording(recording);
  }

  const std::string user = UserName();
  const std::string alias = "rdg-demo " + sceneName + ", " + std::to_string(options.captures) + " captures, " +
                            LocalTime("%Y-%m-%d %H:%M:%S") + " (process " + std::to_string(::getpid()) + ")";
  lre::VELRdgBatchJob job(user.c_str(), "Rendering Batch demo");
  job.SetAlias(alias.c_str());
  job.AppendTask(lre::VELRdgBatchRenderTask(recording, kRepository, ""));
  job.AppendTask(lre::VELRdgBatchVideoTask(kRepository));
  job.AppendTask(lre::VELRdgBatchLogoTask(kRepository));

  std::printf(willStart ? "Sending the job to %s (starting the local queue server)\n" : "Sending the job to %s\n",
              url.c_str());
  std::fflush(stdout);
  long sent = E_FAIL;
  std::vector<std::string> ids;
  {
    const lre::VELRdgBatchUploader uploader = queue.fromSettings
        ? lre::VELRdgBatchUploader(kRepository)
        : lre::VELRdgBatchUploader(VELUnicodeString(queue.host.c_str()), static_cast<unsigned int>(queue.port));
    uploader.AddPayload(job);
    // On a terminal, one line that the progress handler rewrites: the file, its share sent, the rate.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (terminal) uploader.SetProgressHandler(ShowProgress);
    sent = uploader.Send();
    if (terminal) std::printf("\r\033[K");
    ids = uploader.GetSentJobIds();
  }
  if (sent != S_OK) {
    const rdgdemo::QueueProbe after = rdgdemo::ProbeQueue(queue.host, queue.port);
    if (willStart && after.state != rdgdemo::QueueState::kAnswers) {
      return Fail("the local queue server did not start (nothing answers at " + url + "); run " +
                  (fs::path(folder) / kServerScript).string() + " -v by hand to see why");
    }
    return Fail("the queue server at " + url +
                " did not accept the job (the library's error lines above say why); check that it runs and has room, "
                "or pass --queue HOST:PORT with another one");
  }

  if (ids.size() != 1) return Fail("the job was sent, but the library gave no job id; look at " + url + "/");
  const std::string id = ids.front();
  json monitor;
  json entry;
  json server;
  if (rdgdemo::MonitorData(queue.host, queue.port, monitor, error)) {
    server = monitor.value("server", json::object());
    for (const json& shown : monitor["jobs"]) {
      if (shown.is_object() && shown.value("id", "") == id) entry = shown;
    }
  }

  std::printf("\nThe job is with the render queue server at %s\n", url.c_str());
  Row("Job id:", id);
  Row("Alias:", alias);
  std::string thumbnail;
  if (entry.is_object()) {
    if (entry.contains("folder")) Row("Job stored in:", entry["folder"].get<std::string>());
    const char* label = "Files stored:";
    for (const json& file : entry.value("files", json::array())) {
      const std::string stored = file.value("stored", "");
      Row(label, stored + " (" + file.value("role", "") + ", " + Size(file.value("size", uint64_t(0))) + ")");
      if (file.value("role", "") == "thumbnail") thumbnail = stored;
      label = "";
    }
  } else {
    std::printf("  (this server gives no monitor data: where it keeps the files is its own affair)\n");
  }
  if (!thumbnail.empty()) Row("Thumbnail:", thumbnail);
  if (options.keep && entry.is_object()) {
    // The server keeps the working files' names.
    const char* base = std::getenv("VELTemp");
    const fs::path working = fs::path(base && *base ? base : VELGetTempDirectory()) / "BatchRendering";
    const char* label = "Working files:";
    for (const json& file : entry.value("files", json::array())) {
      std::error_code ec;
      const fs::path kept = working / file.value("name", "");
      if (!fs::is_regular_file(kept, ec)) continue;
      Row(label, kept.string());
      label = "";
    }
  }
  Row("Monitor page:", url + "/");
  const int rendered = options.wait ? WaitForJob(queue.host, queue.port, id, options.waitSeconds) : 0;
  if (IsLoopback(queue.host) && server.contains("pid")) {
    std::printf("The queue server keeps running. To stop it: kill %lld\n",
                static_cast<long long>(server["pid"].get<int64_t>()));
  } else {
    std::printf("The queue server keeps running on its machine; stop it there (SIGTERM).\n");
  }
  return rendered;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = OwnFolder();
  EnsureCommandPath(folder, argv);
  if (!folder.empty()) AppendToPath(folder);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Fail(std::string("stopped by an unexpected error: ") + e.what());
  }
}
