// rdg-bench-farm [--tasks N] [--workers N] [--runs N] [--server PROGRAM]: the farm's dispatch.
// rdg-bench-farm --scaling BATCH [--samples N] [--cores N] [--runs N]: a job of BATCH's render
// steps on 1, 2 and 4 VELQelWorker.exe processes, each with its share of N cores (default all):
// the time to render it, and the speed-up against one worker.
// Each run starts the queue server (no worker of its own) on a fresh folder, posts one job of N
// render tasks (a batch file whose end line counts N steps: planning reads only that), and lets
// N workers, threads speaking HTTP as VELQelWorker.exe does, claim and report each task done at
// once. It prints the tasks per second from the first claim to the last report and the time of
// a claim (its request to its answer), min/median/max over the runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "VELRdgBatchHttpClient.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server StartServer(const std::string& program, const fs::path& folder) {
  const fs::path log = folder / "server.log";
  Server server;
  server.pid = ::fork();
  if (server.pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    ::execl(program.c_str(), program.c_str(), "-port", "0", "-workers", "0", "-cache", (folder / "cache").c_str(), "-out",
            (folder / "out").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && server.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    const size_t at = line.find("127.0.0.1:");
    if (at != std::string::npos) server.port = std::atoi(line.c_str() + at + 10);
  }
  return server;
}

std::vector<json> Units(const std::string& text) {
  std::vector<json> units;
  for (unsigned char c : text) units.push_back(c);
  return units;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Run {
  double tasksPerSecond = 0;
  double claimMedianMs = 0;
  double claimP95Ms = 0;
};

// Posts a job of one render task over `batch` to the server on `port`; its id.
std::string PostRenderJob(int port, const std::string& batch) {
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port));
  VELUnicodeString link;
  if (client.UploadFile(VELUnicodeString(batch), link) != 0) std::exit(1);
  const json job = {{"user", "bench"},
                    {"tasks", {{{"type", "render"},
                                {"backend", 0},
                                {"host", ""},
                                {"port", 9000},
                                {"tokens", ""},
                                {"recording", {{"captures", {{"type", "application/octet-stream"},
                                                             {"file", Units(link.CastToCharPtr())}}}}}}}}};
  json answer;
  const std::string body = job.dump();
  if (client.SendRequest("POST", "/jobs", answer, body.data(), body.size(), "application/json") != 0) std::exit(1);
  return answer.value("id", "");
}

Run OneRun(const std::string& program, int tasks, int workers) {
  const fs::path folder = fs::temp_directory_path() / ("rdg-bench-farm-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const Server server = StartServer(program, folder);
  if (server.port == 0) {
    std::fprintf(stderr, "rdg-bench-farm: the server did not start\n");
    std::exit(1);
  }
  // A batch file whose end line counts the steps.
  const fs::path batch = folder / "steps.lmnx";
  std::ofstream(batch) << "{\"cpuArchitecture\":2,\"flags\":0,\"format\":\"lmnx-batch\",\"sdk\":\"1.0.0\",\"type\":\"header\","
                          "\"version\":2}\n{\"meshes\":0,\"scenes\":0,\"steps\":"
                       << tasks << ",\"type\":\"end\"}\n";
  const std::string id = PostRenderJob(server.port, batch.string());
  httplib::Client watch("127.0.0.1", server.port);
  for (int i = 0; i < 1000; ++i) {
    const auto progress = watch.Get(("/jobs/" + id + "/progress").c_str());
    if (progress && progress->status == 200 && json::parse(progress->body).value("tasks", 0) == tasks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::mutex mutex;
  std::vector<double> claims;
  std::atomic<int> done{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      httplib::Client http("127.0.0.1", server.port);
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);  // a request and its body go in two writes: no wait for an ACK
      const std::string claim =
          json{{"protocol", 1}, {"worker", "bench-" + std::to_string(w)}, {"kinds", {"render"}}}.dump();
      std::vector<double> mine;
      while (done < tasks) {
        const Clock::time_point asked = Clock::now();
        const auto result = http.Post("/tasks/claim", claim, "application/json");
        if (!result || result->status != 200) {
          if (!result) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        const json task = json::parse(result->body);
        const json report = {{"lease", task["lease"]}, {"outputs", json::array()}};
        const auto reported = http.Post(("/tasks/" + std::to_string(task["task"]["id"].get<int64_t>()) + "/done").c_str(),
                                        report.dump(), "application/json");
        if (reported && reported->status == 200) ++done;
      }
      std::lock_guard<std::mutex> lock(mutex);
      claims.insert(claims.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  fs::remove_all(folder);
  Run run;
  run.tasksPerSecond = done / seconds;
  run.claimMedianMs = Median(claims);
  std::sort(claims.begin(), claims.end());
  run.claimP95Ms = claims.empty() ? 0 : claims[claims.size() * 95 / 100];
  return run;
}

// The seconds `workers` worker processes take to render the job of `batch`, from their start to
// the job's end.
double ScalingRun(const std::string& program, const std::string& batch, int workers, int samples, unsigned cores) {
  const fs::path folder = fs::temp_directory_path() / ("rdg-bench-scaling-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const Server server = StartServer(program, folder);
  if (server.port == 0) std::exit(1);
  const std::string id = PostRenderJob(server.port, batch);
  httplib::Client watch("127.0.0.1", server.port);
  const auto progress = [&] {
    const auto answer = watch.Get(("/jobs/" + id + "/progress").c_str());
    return answer && answer->status == 200 ? json::parse(answer->body) : json::object();
  };
  for (int i = 0; i < 1000 && progress().value("tasks", 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string worker = fs::path(program).parent_path() / "VELQelWorker.exe";
  std::vector<pid_t> pids;
  const Clock::time_point start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    // Every core goes to a worker: 15 cores over 4 workers are 4, 4, 4 and 3 threads.
    const unsigned share = cores / static_cast<unsigned>(workers) + (static_cast<unsigned>(w) < cores % workers ? 1 : 0);
    const std::string threads = std::to_string(std::max(1u, share));
    const std::string cache = (folder / ("worker-" + std::to_string(w))).string();
    const std::string queue = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string count = std::to_string(samples);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execl(worker.c_str(), worker.c_str(), "-queue", queue.c_str(), "-cache", cache.c_str(), "-threads", threads.c_str(),
              "-samples", count.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  std::string state;
  while (state != "done" && state != "failed") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = progress().value("state", "");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  fs::remove_all(folder);
  if (state != "done") {
    std::fprintf(stderr, "rdg-bench-farm: the job failed\n");
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 1000, workers = 8, runs = 5, samples = 16;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string program = std::string(RDG_BIN_DIR) + "/VELQelServer.exe";
  std::string scaling;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--scaling") scaling = argv[i + 1];
    else if (name == "--samples") samples = std::atoi(argv[i + 1]);
    else if (name == "--cores") cores = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (name == "--tasks") tasks = std::atoi(argv[i + 1]);
    else if (name == "--workers") workers = std::atoi(argv[i + 1]);
    else if (name == "--runs") runs = std::atoi(argv[i + 1]);
    else if (name == "--server") program = argv[i + 1];
  }
  const auto show = [](const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%s: min %.2f / median %.2f / max %.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
  };
  if (!scaling.empty()) {
    std::vector<double> one;
    for (int count : {1, 2, 4}) {
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) times.push_back(ScalingRun(program, scaling, count, samples, cores));
      std::sort(times.begin(), times.end());
      if (count == 1) one = times;
      char label[64];
      std::snprintf(label, sizeof label, "%d worker%s", count, count == 1 ? "" : "s");
      show(label, times, "s");
      const double speedup = one[one.size() / 2] / times[times.size() / 2];
      std::printf("  speed-up of the medians %.2f, %.2f of the ideal\n", speedup, speedup / count);
    }
    return 0;
  }
  std::vector<double> rates, medians, p95s;
  for (int r = 0; r < runs; ++r) {
    const Run run = OneRun(program, tasks, workers);
    std::printf("run %d: %.0f tasks/s, claim median %.2f ms, p95 %.2f ms\n", r + 1, run.tasksPerSecond,
                run.claimMedianMs, run.claimP95Ms);
    rates.push_back(run.tasksPerSecond);
    medians.push_back(run.claimMedianMs);
    p95s.push_back(run.claimP95Ms);
  }
  std::printf("%d tasks, %d workers, %d runs\n", tasks, workers, runs);
  show("dispatch", rates, "tasks/s");
  show("claim median", medians, "ms");
  show("claim p95", p95s, "ms");
  return 0;
}
