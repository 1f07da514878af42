// VELQelWorker.exe: a render worker of the farm. It asks the queue server for tasks, runs each
// (render steps with the renderer SDK's renderer, a video, a logo) and sends back what it made;
// see docs/farm.md.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ToolOptions.h"
#include "worker/Queue.h"
#include "worker/Tasks.h"

namespace fs = std::filesystem;

namespace {

// Runs a loop that claims a task from the queue server, runs it, trims the input cache and claims
// again, pausing only when no task came. ParseOptions fills an Options, from which main builds the
// settings that every task shares. A watcher thread waits for a stop signal and raises gStopping,
// which the loop, its pause and the running task are all given to look at. The signals must be
// blocked before the first thread starts, and both folders must exist before the first claim.
const char kCommand[] = "VELQelWorker.exe";
const char kPrefix[] = "VELQelWorker";

const char kSynopsis[] =
    "Usage: VELQelWorker.exe [-queue URL] [-id NAME] [-cache DIR] [-cache-size BYTES]\n"
    "                        [-samples N] [-threads N] [-finish-threads N] [-upload-threads N]\n"
    "                        [-logos DIR] [-assets DIR]... [-poll-seconds N] [-once] [-h] [-version]\n";

const char kDescription[] =
    "A render worker of the farm: asks the queue server for tasks, runs each (the steps of a\n"
    "batch file rendered with the renderer, a video, a logo) and sends back what it made.\n"
    "  -queue URL        the queue server (default http://127.0.0.1:10001)\n"
    "  -id NAME          this worker's name in the farm (default <host name>-<process id>)\n"
    "  -cache DIR        where fetched inputs are kept by content hash, and the tasks' work\n"
    "                    (default $XDG_CACHE_HOME/RenderingBatch/Worker, else\n"
    "                    ~/.cache/RenderingBatch/Worker)\n"
    "  -cache-size BYTES the most the cache of inputs holds; the inputs used least recently go\n"
    "                    first (default 20G; K, M and G are powers of 1024)\n"
    "  -samples N        samples per pixel of a render step (default 64)\n"
    "  -threads N        render threads, 0 for one per core (default 0)\n"
    "  -finish-threads N threads that write and upload a step's outputs while the next step\n"
    "                    renders, 0 to finish each step before the next begins (default 1)\n"
    "  -upload-threads N outputs of one step written and uploaded at once, 1 to 16 (default 4)\n"
    "  -logos DIR        folder of the logo images, NAME.png for the logo NAME (default the\n"
    "                    share/VELRdgBatchClient/logos folder beside the program's bin folder)\n"
    "  -assets DIR       another folder where environment images are looked for\n"
    "  -poll-seconds N   how long to wait before asking again when no task is ready (default 1)\n"
    "  -once             exit when no task is ready instead of waiting for one\n"
    "  -h, -help         print this help and exit\n"
    "  -version          print the version and exit\n"
    "Every option may also be written with two dashes (--queue URL), and one that takes a value\n"
    "as --name=value. SIGTERM or SIGINT stops the worker: a task under way is reported failed,\n"
    "so that another worker takes it at once.\n"
    "Exit status: 0 after a stop signal (or with -once when nothing is left), 1 when the queue\n"
    "server cannot be used, 2 for bad options.\n";

// The values here apply when an option is not given. The id and cache start empty, and
// ParseOptions fills them in once all arguments are read.
struct Options {
  std::string queue = "http://127.0.0.1:10001";
  std::string id;
  fs::path cache;
  unsigned long samples = 64;
  unsigned long threads = 0;
  unsigned long finishThreads = 1;
  unsigned long uploadThreads = 4;
  std::string logos;
  std::vector<std::string> assets;
  unsigned long pollSeconds = 1;
  // Widened to 64 bits before the shift, as 20 * 2^30 = 21474836480 does not fit in 32 bits.
  uint64_t cacheSize = uint64_t(20) << 30;
  bool once = false;
};

// Raised by the watcher thread and read by others, hence atomic. Nothing lowers it again.
std::atomic<bool> gStopping{false};

// Stamps each line in UTC. gmtime_r fills a local structure where gmtime would use one shared by
// all threads, and the flush makes each line appear at once even when the output is a pipe or a
// file.
void Log(const std::string& line) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::fprintf(stdout, "%s %s\n", stamp, line.c_str());
  std::fflush(stdout);
}

std::string ExecutableFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// Nine digits at most keeps the number below 2^32, so stoul cannot throw for range on any
// platform. The value is stored before it is compared with the limit, so after a false result it
// may hold a number that is too large.
bool Number(const std::string& text, unsigned long most, unsigned long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoul(text);
  return value <= most;
}

// Returns -1 when the worker should start, or else the exit status to end with. Defaults that
// depend on the environment are worked out last, so that they are needed only when the option was
// not given.
int ParseOptions(int argc, char** argv, Options& options) {
  static const std::vector<rdgtools::OptionRule> kRules = {
      {"queue", true}, {"id", true},      {"cache", true},        {"cache-size", true},        {"samples", true}, {"threads", true}, {"finish-threads", true}, {"upload-threads", true},
      {"logos", true}, {"assets", true},  {"poll-seconds", true}, {"once", false}};
  std::string error;
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv, kRules,
      [&](const rdgtools::Argument& a) -> std::string {
        // A plain argument arrives with an empty name; the worker takes none.
        if (a.name.empty()) return "unexpected argument " + a.value;
        if (a.name == "queue") {
          std::string host;
          int port = 0;
          // Parsed here only so that a bad URL is refused as a usage error; the host and port are
          // dropped and main takes them from the stored text.
          const qelworker::Status parsed = qelworker::Queue::Parse(a.value, host, port);
          if (!parsed) return parsed.error();
          options.queue = a.value;
        } else if (a.name == "id") {
          if (a.value.empty() || a.value.size() > 128) return "bad " + a.spelled + ": give 1 to 128 characters";
          options.id = a.value;
        } else if (a.name == "cache") {
          options.cache = a.value;
        } else if (a.name == "cache-size") {
          unsigned long number = 0;
          // Splits at the first unit letter: "20G" gives "20" and "G". Without a letter,
          // find_first_of returns npos and the whole text counts as digits. "5KM" leaves a suffix
          // of two letters and is refused, as is "G", which has no digits.
          const std::string digits = a.value.substr(0, a.value.find_first_of("KMG"));
          const std::string suffix = a.value.substr(digits.size());
          if (!Number(digits, 999999999, number) || suffix.size() > 1)
            return "bad " + a.spelled + " " + a.value + "; give a number of bytes with an optional K, M or G";
          // "512M" becomes 512 * 2^20 = 536870912 bytes. The largest input, 999999999G, stays
          // below 2^60, so the shift cannot overflow.
          options.cacheSize = uint64_t(number) << (suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : 0);
        } else if (a.name == "samples") {
          // Number tests only the upper limit, so zero is refused separately here and for the
          // other options that need at least 1.
          if (!Number(a.value, 1u << 20, options.samples) || options.samples == 0)
            return "bad " + a.spelled + " " + a.value + "; give a number from 1 to 1048576";
        } else if (a.name == "threads") {
          if (!Number(a.value, 1024, options.threads)) return "bad " + a.spelled + " " + a.value + "; give 0 to 1024";
        } else if (a.name == "finish-threads") {
          if (!Number(a.value, 8, options.finishThreads)) return "bad " + a.spelled + " " + a.value + "; give 0 to 8";
        } else if (a.name == "upload-threads") {
          if (!Number(a.value, 16, options.uploadThreads) || options.uploadThreads == 0)
            return "bad " + a.spelled + " " + a.value + "; give 1 to 16";
        } else if (a.name == "logos") {
          options.logos = a.value;
        } else if (a.name == "assets") {
          options.assets.push_back(a.value);
        } else if (a.name == "poll-seconds") {
          if (!Number(a.value, 3600, options.pollSeconds) || options.pollSeconds == 0)
            return "bad " + a.spelled + " " + a.value + "; give a number from 1 to 3600";
        } else if (a.name == "once") {
          options.once = true;
        }
        return {};
      },
      error);
  const int concluded =
      rdgtools::Conclude(outcome, kPrefix, kCommand, error, std::string(kSynopsis) + kDescription, kSynopsis);
  if (concluded >= 0) return concluded;
  if (options.cache.empty()) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME is passed over, as the XDG rules ask, and an empty one counts as
    // not set; HOME is tried next.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
      options.cache = fs::path(xdg) / "RenderingBatch" / "Worker";
    } else if (home && *home) {
      options.cache = fs::path(home) / ".cache" / "RenderingBatch" / "Worker";
    } else {
      return rdgtools::UsageError(kPrefix, kCommand, "no HOME or XDG_CACHE_HOME: give -cache", kSynopsis);
    }
  }
  if (options.id.empty()) {
    // gethostname need not end a shortened name with a zero. The array starts zeroed and its last
    // byte is held back, so the text ends in every case. The process id keeps two workers on one
    // host apart, as in "node7-4242".
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    options.id = std::string(host) + "-" + std::to_string(::getpid());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;

  // The stop signals are taken by a watcher thread, which lets the task under way end cleanly.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // New threads inherit this mask, so blocking here, before any is started, covers all of them. A
  // thread that left the signals unblocked could receive one, and its default action would end the
  // process in the middle of a task.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Waits for a single signal and then ends. The set is captured by reference, which holds because
  // it lives in main.
  std::thread watcher([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    gStopping = true;
  });
  // With -once the program may end while the watcher is still waiting: joining it would then block
  // for good, and destroying it while joinable would terminate the process.
  watcher.detach();

  std::string host;
  int port = 0;
  qelworker::Queue::Parse(options.queue, host, port);
  qelworker::Queue queue(host, port);

  qelworker::WorkerSettings settings;
  settings.worker = options.id;
  settings.cache = (options.cache / "inputs").string();
  // The worker's id is part of the path, so workers with different ids can share the inputs of one
  // cache and still have separate work folders.
  settings.work = (options.cache / "work" / options.id).string();
  settings.samples = static_cast<uint32_t>(options.samples);
  settings.threads = static_cast<uint32_t>(options.threads);
  settings.finishThreads = static_cast<unsigned>(options.finishThreads);
  settings.uploadThreads = static_cast<unsigned>(options.uploadThreads);
  settings.searchPaths = options.assets;
  const std::string exe = ExecutableFolder();
  // Stays empty when the program's own folder is unknown; it is then not searched, and the default
  // logo folder becomes the relative path "logos".
  const fs::path share = exe.empty() ? fs::path() : fs::path(exe) / ".." / "share" / "VELRdgBatchClient";
  if (!share.empty()) settings.searchPaths.push_back(share.string());
  settings.logos = !options.logos.empty() ? options.logos : (share / "logos").string();
  std::error_code ec;
  for (const std::string& folder : {settings.cache, settings.work}) {
    fs::create_directories(folder, ec);
    // Inputs are taken from the cache by name: no other user may put files there.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Whatever the calls above put in ec, this test decides, so a folder left from an earlier run
    // is accepted.
    if (!fs::is_directory(folder, ec)) {
      std::fprintf(stderr, "VELQelWorker: cannot make the folder %s; give -cache DIR of a folder it may write\n",
                   folder.c_str());
      return 1;
    }
  }
  Log("VELQelWorker " + options.id + " working for " + options.queue + " (cache " + options.cache.string() + ")");

  const std::vector<std::string> kinds = {"render", "video", "logo"};
  int status = 0;
  bool reached = false;
  // Counts failed claims only until the server has answered for the first time.
  int unreachable = 0;
  while (!gStopping) {
    std::optional<nlohmann::json> task;
    const qelworker::Status claimed = queue.Claim(options.id, kinds, task);
    if (!claimed) {
      // A server that refuses this worker stays wrong; one that does not answer may come back.
      if (claimed.error().find("does not answer") == std::string::npos || (!reached && ++unreachable >= 10) || options.once) {
        std::fprintf(stderr, "VELQelWorker: %s\n", claimed.error().c_str());
        status = 1;
        break;
      }
      Log("waiting for the queue server: " + claimed.error());
    } else {
      reached = true;
      unreachable = 0;
      // A claim can succeed without a task, which means that none is ready.
      if (task) {
        const qelworker::TaskOutcome outcome = qelworker::RunTask(queue, *task, settings, gStopping, Log);
        Log(outcome.summary);
        // Trimming follows each task, since running one may have added inputs.
        qelworker::Queue::TrimCache(settings.cache, options.cacheSize);
        // Asks again without the pause, so a full queue is worked through without gaps; the loop
        // condition still sees a stop first.
        continue;
      }
      if (options.once) break;
    }
    // Sleeps in slices of a tenth of a second, ten for each second of the poll time, so a stop
    // signal is noticed within about 0.1 s even when the poll time is an hour.
    for (unsigned long waited = 0; waited < options.pollSeconds * 10 && !gStopping; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (gStopping) Log("stopped");
  return status;
}
