// rdg-bench-farm [--tasks N] [--workers N] [--runs N] [--server PROGRAM]: the farm's dispatch.
// rdg-bench-farm --scaling BATCH [--samples N] [--cores N] [--runs N] [--off "OPTIONS"]
//                [--one-worker]:
// a job of BATCH's render steps on 1, 2 and 4 VELQelWorker.exe processes, side by side in every
// run: with the N cores (default all) split among the workers, and with a quarter of them each;
// one worker also with the worker's OPTIONS (default "-finish-threads 0 -upload-threads 1": each
// step finished before the next, its outputs one after the other), and lmnx-render alone on the
// same steps and cores: the times, the speed-ups against one worker, the farm's own share, and
// whether every run gave the same outputs (their content hashes). --one-worker measures only
// lmnx-render and one worker of all cores with and without OPTIONS.
// The dispatch: each run starts the queue server (no worker of its own) on a fresh folder, posts
// one job of N render tasks (a batch file whose end line counts N steps: planning reads only
// that), and lets N workers, threads speaking HTTP as VELQelWorker.exe does, claim and report
// each task done at once. It prints the tasks per second from the first claim to the last report
// and the time of a claim (its request to its answer), min/median/max over the runs.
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
#include <map>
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

// What a run of the job took, and the content hash of each of its outputs by name.
struct Rendered {
  double seconds = 0;
  std::map<std::string, std::string> hashes;
};

// `workers` worker processes (with `threads` render threads each, or 0 to split `cores` among
// them, and `extra` options) render the job of `batch`, timed from their start to the job's end.
Rendered ScalingRun(const std::string& program, const std::string& batch, int workers, int samples, unsigned cores,
                    unsigned threadsEach, const std::vector<std::string>& extra) {
  std::fflush(nullptr);  // a child would write what is buffered again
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
    // Split: every core goes to a worker, 15 cores over 4 workers are 4, 4, 4 and 3 threads.
    const unsigned share = cores / static_cast<unsigned>(workers) + (static_cast<unsigned>(w) < cores % workers ? 1 : 0);
    const std::string threads = std::to_string(threadsEach ? threadsEach : std::max(1u, share));
    const std::string cache = (folder / ("worker-" + std::to_string(w))).string();
    const std::string queue = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string count = std::to_string(samples);
    std::vector<std::string> args = {worker, "-queue", queue, "-cache", cache, "-threads", threads, "-samples", count};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execv(worker.c_str(), argv.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  std::string state;
  json last;
  while (state != "done" && state != "failed") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = progress();
    state = last.value("state", "");
  }
  Rendered rendered;
  rendered.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const json& output : last.value("outputs", json::array()))
    rendered.hashes[output.value("name", "")] = output.value("contentHash", "");
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  fs::remove_all(folder);
  if (state != "done") {
    std::fprintf(stderr, "rdg-bench-farm: the job failed\n");
    std::exit(1);
  }
  return rendered;
}

// The seconds lmnx-render takes to render and write every step of `batch` on `threads` threads.
double RendererRun(const std::string& renderer, const std::string& batch, int samples, unsigned threads) {
  std::fflush(nullptr);
  const fs::path folder = fs::temp_directory_path() / ("rdg-bench-renderer-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string count = std::to_string(samples), cores = std::to_string(threads);
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execl(renderer.c_str(), renderer.c_str(), "--samples", count.c_str(), "--threads", cores.c_str(), "--quiet",
            "--output", folder.c_str(), batch.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(folder);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "rdg-bench-farm: lmnx-render failed\n");
    std::exit(1);
  }
  return seconds;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return words;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 1000, workers = 8, runs = 5, samples = 16;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string program = std::string(RDG_BIN_DIR) + "/VELQelServer.exe";
  std::string scaling;
  std::string off = "-finish-threads 0 -upload-threads 1";
  bool oneWorker = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--one-worker") {
      oneWorker = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "--scaling") scaling = argv[i + 1];
    else if (name == "--samples") samples = std::atoi(argv[i + 1]);
    else if (name == "--cores") cores = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (name == "--tasks") tasks = std::atoi(argv[i + 1]);
    else if (name == "--workers") workers = std::atoi(argv[i + 1]);
    else if (name == "--runs") runs = std::atoi(argv[i + 1]);
    else if (name == "--server") program = argv[i + 1];
    else if (name == "--off") off = argv[i + 1];
  }
  const auto show = [](const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%s: min %.2f / median %.2f / max %.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
  };
  if (!scaling.empty()) {
    // Every configuration once per round, the rounds one after another: a busy spell of the
    // machine falls on all of them alike.
    struct Config {
      std::string label;
      int workers;
      unsigned threadsEach;  // 0: the cores split among the workers
      bool off;              // with the --off options
      bool renderer;         // lmnx-render alone
    };
    const unsigned quarter = std::max(1u, cores / 4);
    const std::vector<Config> configs = {
        {"lmnx-render alone, " + std::to_string(cores) + " threads", 1, cores, false, true},
        {"1 worker, " + std::to_string(cores) + " threads", 1, 0, false, false},
        {"1 worker, " + std::to_string(cores) + " threads, off", 1, 0, true, false},
        {"2 workers, cores split", 2, 0, false, false},
        {"4 workers, cores split", 4, 0, false, false},
        {"1 worker, " + std::to_string(quarter) + " threads", 1, quarter, false, false},
        {"1 worker, " + std::to_string(quarter) + " threads, off", 1, quarter, true, false},
        {"2 workers, " + std::to_string(quarter) + " threads each", 2, quarter, false, false},
        {"4 workers, " + std::to_string(quarter) + " threads each", 4, quarter, false, false},
    };
    // --one-worker: only lmnx-render and one worker of all cores with and without the --off
    // options, for an A/B of one option at a time.
    const size_t measured = oneWorker ? 3 : configs.size();
    const std::vector<std::string> offOptions = Words(off);
    const std::string renderer = fs::path(program).parent_path() / "lmnx-render";
    std::vector<std::vector<double>> times(configs.size());
    std::map<std::string, std::string> firstHashes;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
      std::printf("round %d, load average %s\n", r + 1, LoadAverage().c_str());
      for (size_t c = 0; c < measured; ++c) {
        const Config& config = configs[c];
        double seconds = 0;
        if (config.renderer) {
          seconds = RendererRun(renderer, scaling, samples, config.threadsEach);
        } else {
          const Rendered rendered = ScalingRun(program, scaling, config.workers, samples, cores, config.threadsEach,
                                               config.off ? offOptions : std::vector<std::string>());
          seconds = rendered.seconds;
          if (firstHashes.empty()) firstHashes = rendered.hashes;
          if (rendered.hashes != firstHashes) {
            same = false;
            std::printf("  the outputs of \"%s\" differ from the first run's\n", config.label.c_str());
          }
        }
        times[c].push_back(seconds);
        std::printf("  %s: %.2f s\n", config.label.c_str(), seconds);
        std::fflush(stdout);
      }
    }
    std::printf("%d rounds, %d samples, %u cores, off: \"%s\", load average at the end %s\n", runs, samples, cores,
                off.c_str(), LoadAverage().c_str());
    for (size_t c = 0; c < measured; ++c) show(configs[c].label.c_str(), times[c], "s");
    const auto ratio = [&](size_t base, size_t c, int workers) {
      const double speedup = Median(times[base]) / Median(times[c]);
      std::printf("  %s against %s: speed-up %.2f, %.2f of the ideal %d\n", configs[c].label.c_str(),
                  configs[base].label.c_str(), speedup, speedup / workers, workers);
    };
    if (!oneWorker) {
      std::printf("(a) a quarter of the cores each:\n");
      ratio(5, 7, 2);
      ratio(5, 8, 4);
      std::printf("(b) the cores split:\n");
      ratio(1, 3, 2);
      ratio(1, 4, 4);
    }
    const double alone = Median(times[0]), farm = Median(times[1]), farmOff = Median(times[2]);
    std::printf("the farm's own share (1 worker, all cores, against lmnx-render alone): %.1f %% (off: %.1f %%)\n",
                100 * (farm - alone) / farm, 100 * (farmOff - alone) / farmOff);
    std::printf("outputs identical in every farm run (%zu outputs): %s\n", firstHashes.size(), same ? "yes" : "NO");
    return same ? 0 : 1;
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
