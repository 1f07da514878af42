// rdg-bench-soak: a thousand Sends of a job with a small recording to the local queue server, in
// one process, watching the process's resident memory and open file descriptors.
//
//   rdg-bench-soak [--sends N] [--server PATH]
//
// The queue server (default: VELQelServer.exe beside this program) runs as a child on a free
// port of 127.0.0.1 with its folders in a scratch folder. The figures after the first 100 Sends
// are the reference: at the end the resident memory must be within 5 % of it and the open file
// descriptors the same. Run it through bench/soak/run-soak.sh, which prepares the environment.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRenderTask.h"
#include "VELRdgBatchUploader.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELVisSceneFile.h"

namespace fs = std::filesystem;

namespace {

// Resident memory in KiB (VmRSS) of a process, "self" for this one.
long ResidentKiB(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int OpenDescriptors(const std::string& pid = "self") {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The queue server as a child, with its output in a file; the port from its first line.
struct Server {
  pid_t pid = -1;
  int port = 0;

  bool Start(const std::string& program, const std::string& folder) {
    const std::string log = folder + "/server.log";
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string cache = folder + "/cache";
      const std::string images = folder + "/out";
      ::execl(program.c_str(), program.c_str(), "-port", "0", "-cache", cache.c_str(), "-out", images.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line)) {
        const size_t at = line.find("listening on http://");
        const size_t end = at == std::string::npos ? at : line.find(" (", at);
        if (end != std::string::npos) port = std::atoi(line.c_str() + line.rfind(':', end) + 1);
      }
      if (port == 0) ::usleep(10000);
    }
    return port > 0;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Sample {
  int sends;
  long clientKiB;
  int clientFds;
  long serverKiB;
  int serverFds;
};

}  // namespace

int main(int argc, char** argv) {
  int sends = 1000;
  std::string server = (fs::path(argv[0]).parent_path() / "VELQelServer.exe").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--sends") sends = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--server") server = argv[i + 1];
  }
  if (sends < 100) {
    std::fprintf(stderr, "usage: rdg-bench-soak [--sends N (at least 100)] [--server PATH]\n");
    return 2;
  }
  const char* temp = std::getenv("VELTemp");
  if (!temp) {
    std::fprintf(stderr, "VELTemp must name the scratch folder (run bench/soak/run-soak.sh)\n");
    return 2;
  }
  const std::string folder = std::string(temp) + "/queue";
  fs::create_directories(folder);
  Server queue;
  if (!queue.Start(server, folder)) {
    std::fprintf(stderr, "the queue server %s did not start\n", server.c_str());
    return 1;
  }

  // A small recording: one capture of one box, 160 × 120 pixels.
  const char* const kScene = R"({
    "size": [160, 120],
    "objects": [{"name": "box", "mesh": {"type": "box", "size": [1000, 1000, 1000]},
                 "transform": {"translate": [0, 0, 500]}}],
    "viewpoints": [{"name": "front", "current": true, "position": [0, -5000, 1000],
                    "target": [0, 0, 1000], "fieldAngle": 30, "filmHeight": 24}]
  })";
  std::string error;
  const VELRefPtr<VELSupport> viewer = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneText(kScene, "soak", error));
  if (!viewer) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  lre::VELRdgBatchRecording recording(*viewer);
  if (recording.Start() != S_OK || recording.Capture(lre::VELRdgBatchOverload(nullptr)) != S_OK ||
      recording.Stop() != S_OK) {
    std::fprintf(stderr, "the recording failed\n");
    return 1;
  }
  lre::VELRdgBatchJob job("soak", "bench");
  job.SetAlias("soak");
  job.AppendTask(lre::VELRdgBatchRenderTask(recording, lre::VELRdgBatchRenderTask::Cpu, "", 9000, ""));

  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(queue.port));
  const std::string serverPid = std::to_string(queue.pid);
  std::vector<Sample> samples;
  int accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= sends; ++i) {
    uploader.AddPayload(job);
    if (uploader.Send() == S_OK) ++accepted;
    if (i % 100 == 0 || i == sends) {
      samples.push_back({i, ResidentKiB(), OpenDescriptors(), ResidentKiB(serverPid), OpenDescriptors(serverPid)});
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%-8s %14s %12s %14s %12s\n", "Sends", "client RSS KiB", "client fds", "server RSS KiB", "server fds");
  for (const Sample& s : samples) {
    std::printf("%-8d %14ld %12d %14ld %12d\n", s.sends, s.clientKiB, s.clientFds, s.serverKiB, s.serverFds);
  }
  const Sample& reference = samples.front();
  const Sample& last = samples.back();
  const double growth = 100.0 * static_cast<double>(last.clientKiB - reference.clientKiB) /
                        static_cast<double>(reference.clientKiB);
  bool fdsConstant = true;
  for (const Sample& s : samples) fdsConstant = fdsConstant && s.clientFds == reference.clientFds;
  std::printf("\naccepted: %d of %d Sends in %.1f s (%.1f ms per Send of 3 uploads and 1 job post)\n", accepted,
              sends, seconds, 1000.0 * seconds / sends);
  std::printf("client resident memory: %ld KiB after 100 Sends, %ld KiB after %d: %+.2f %% (target within 5 %%)\n",
              reference.clientKiB, last.clientKiB, last.sends, growth);
  std::printf("client open file descriptors: %d after 100 Sends, %d after %d, %s\n", reference.clientFds,
              last.clientFds, last.sends, fdsConstant ? "the same at every sample" : "CHANGING");
  const bool met = accepted == sends && growth <= 5.0 && growth >= -5.0 && fdsConstant;
  std::printf("%s\n", met ? "all targets met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
