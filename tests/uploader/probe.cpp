// Child program of the uploader suites, for what is fixed when the library loads (the command
// path, test mode) and for the fatal assertion:
//   probe [-out FILE] send ADDRESS PORT [JOB...]   queues the jobs, sends them, prints
//                                                  "result=<n> seconds=<s>"
//   probe [-out FILE] default [JOB...]             the same with the settings constructor
//   probe fatal address|settings                   makes an uploader with allocation failing
// A JOB is a comma-separated list of file paths, each named by a "file" member of its task,
// or "-" for a job without files. With -out, standard output and error go to FILE from the
// start, so that a server started with the window shown does not hold the caller's pipes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/FailingAllocation.h"
#include "rdgtest/JobDocuments.h"

namespace {

lre::VELRdgBatchJob MakeJob(int index, const std::string& fileList) {
  nlohmann::json inputs = nlohmann::json::array();
  size_t start = 0;
  while (fileList != "-" && start <= fileList.size()) {
    size_t end = fileList.find(',', start);
    if (end == std::string::npos) end = fileList.size();
    inputs.push_back({{"file", rdgtest::FileUrl(fileList.substr(start, end - start))}});
    start = end + 1;
  }
  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias(("job" + std::to_string(index)).c_str());
  job.AppendTask(rdgtest::JsonTask({{"type", "files"}, {"inputs", inputs}}));
  return job;
}

int Send(const lre::VELRdgBatchUploader& uploader, char** jobs, int count) {
  for (int i = 0; i < count; ++i) uploader.AddPayload(MakeJob(i + 1, jobs[i]));
  const auto start = std::chrono::steady_clock::now();
  const long result = uploader.Send();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("result=%ld seconds=%.1f\n", result, seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  if (argc > next + 1 && std::strcmp(argv[next], "-out") == 0) {
    const int fd = ::open(argv[next + 1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return 3;
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    next += 2;
  }
  if (argc <= next) return 2;
  const std::string command = argv[next++];
  if (command == "send" && argc >= next + 2) {
    const lre::VELRdgBatchUploader uploader(argv[next], static_cast<unsigned>(std::atoi(argv[next + 1])));
    return Send(uploader, argv + next + 2, argc - next - 2);
  }
  if (command == "default") {
    const lre::VELRdgBatchUploader uploader;
    return Send(uploader, argv + next, argc - next);
  }
  if (command == "fatal" && argc > next) {
    const std::string what = argv[next];
    {
      const rdgtest::FailingNothrowNew failing;
      if (what == "address") lre::VELRdgBatchUploader made("127.0.0.1", 1);
      if (what == "settings") lre::VELRdgBatchUploader made("RenderingBatchSettings");
    }
    std::printf("made\n");
    return 0;
  }
  return 2;
}
