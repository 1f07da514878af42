// VELQelServer.exe: the local render queue server. It stores the files and job documents that
// the batch rendering client sends and serves them back; see docs/queue-protocol.md.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <lz4.h>
#include <string>
#include <thread>
#include <vector>

#include "farm/LocalWorkers.h"
#include "server/QueueServer.h"
#include "ToolOptions.h"
#include "server/Store.h"
#include "text/Text.h"
#include "velqel/WireText.h"

namespace fs = std::filesystem;

namespace {

// The help text and the synopsis are plain strings, so a new value here must also be written into
// kDescription.
constexpr int kDefaultPort = 10001;

const char kCommand[] = "VELQelServer.exe";
const char kPrefix[] = "VELQelServer";

// Goes alone with usage errors and is joined with kDescription for the full help. A new option
// needs a place here, a paragraph in kDescription, a rule in ParseOptions and a branch in
// TakeOption.
const char kSynopsis[] =
    "Usage: VELQelServer.exe [-v] [-cache DIR] [-out DIR] [-port N] [-bind ADDR]\n"
    "                        [-max-file-size BYTES] [-max-chunk-length BYTES] [-max-chunk-count N]\n"
    "                        [-max-unfinished-size BYTES] [-max-unfinished-uploads N]\n"
    "                        [-max-client-uploads N] [-idle-upload-seconds N]\n"
    "                        [-keep-unfinished-hours N] [-keep-unreferenced-hours H]\n"
    "                        [-max-cache-size BYTES]\n"
    "                        [-body-seconds N] [-min-body-rate BYTES]\n"
    "                        [-steps-per-task N] [-task-lease-seconds N] [-workers N]\n"
    "                        [-h] [-version]\n";

// The defaults quoted here are typed by hand. Those for the port, the address and the workers
// repeat the initializers in Options; the limits, the body deadline and the farm settings take
// theirs from their own types. Change both sides together.
const char kDescription[] =
    "The local render queue server: keeps the files and jobs that the batch rendering client\n"
    "uploads and serves them over HTTP; its monitor page, http://ADDR:N/, shows the jobs.\n"
    "  -v                       log each request on standard output, but the polling of\n"
    "                           monitors (VELQelMonitor.exe, the page's GET /monitor/jobs)\n"
    "  -v -v, -vv               log the monitors' polling too\n"
    "  -cache DIR               folder of the uploaded files\n"
    "                           (default $XDG_CACHE_HOME/RenderingBatch/Cache, else\n"
    "                           ~/.cache/RenderingBatch/Cache)\n"
    "  -out DIR                 folder of the jobs (default .../RenderingBatch/Images)\n"
    "  -port N                  TCP port, 0 for any free one (default 10001)\n"
    "  -bind ADDR               address to listen on (default 127.0.0.1)\n"
    "  -max-file-size BYTES     largest file one upload may store (default 16G)\n"
    "  -max-chunk-length BYTES  largest uncompressed chunk (default 1G, at most 2113929216)\n"
    "  -max-chunk-count N       most chunks in one upload (default 1048576)\n"
    "  -max-unfinished-size BYTES  what all unfinished uploads may hold at once (default 32G)\n"
    "  -max-unfinished-uploads N  most uploads unfinished at once (default 1024)\n"
    "  -max-client-uploads N    most unfinished uploads of one client address (default 64)\n"
    "  -idle-upload-seconds N   when either is reached, the upload idle longest beyond N seconds\n"
    "                           makes room for a new one (default 60)\n"
    "  -keep-unfinished-hours N an unfinished upload by content hash is kept over a restart when\n"
    "                           its last chunk came within N hours, and forgotten after N hours\n"
    "                           idle (at least one) while the server runs (default 24)\n"
    "  -keep-unreferenced-hours H  a finished upload that no stored job names is removed H hours\n"
    "                           after its last use (default 24; H may have decimals)\n"
    "  -max-cache-size BYTES    above this, the least recently used uploads that no stored job\n"
    "                           names are removed (default: no limit)\n"
    "  -body-seconds N          a request's body must receive at least BYTES a second in every\n"
    "  -min-body-rate BYTES     N seconds, or it is cut off (defaults 10 and 64K)\n"
    "  -steps-per-task N        render steps of a batch file in one task of the farm (default 1)\n"
    "  -task-lease-seconds N    a claimed task goes back to the queue when its worker has not\n"
    "                           reported for N seconds (default 30)\n"
    "  -workers N               render workers (VELQelWorker.exe beside the server) to start\n"
    "                           on this machine, each with its share of the cores; 0 for none,\n"
    "                           when workers of other machines render (default 1)\n"
    "  -h, -help                print this help and exit\n"
    "  -version                 print the version and exit\n"
    "Every option may also be written with two dashes (--port 10001), and one that takes a value\n"
    "as --name=value (--port=10001).\n"
    "BYTES is a number of bytes with an optional K, M or G suffix (powers of 1024).\n"
    "SIGTERM, SIGINT or SIGHUP (the closing of the terminal it runs in; ignored when the server\n"
    "was started with it ignored, as by nohup) stops the server; unfinished uploads are removed,\n"
    "but those by content hash, which the next start goes on with.\n"
    "Exit status: 0 after a stop signal, 1 when the server cannot start (the folders are in use\n"
    "by another queue server, the port is taken, ...), 2 for bad options.\n";

// What the command line sets. Members without an option given keep the defaults of their types; an
// empty cache or out means that the folder was not given, and ParseOptions then fills it in.
struct Options {
  int verbosity = 0;  // each -v adds one; -vv is two
  fs::path cache;
  fs::path out;
  int port = kDefaultPort;
  std::string bind = "127.0.0.1";
  velqel::Limits limits;
  velqel::HttpServer::BodyDeadline bodyDeadline;
  velqel::Farm::Settings farm;
  int workers = 1;
};

// The default base folder: $XDG_CACHE_HOME/RenderingBatch, else ~/.cache/RenderingBatch.
bool DefaultBase(fs::path& base) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty or relative XDG_CACHE_HOME is passed over in favour of HOME, so the cache does not
  // depend on the folder the server was started in.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = fs::path(xdg) / "RenderingBatch";
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    base = fs::path(home) / ".cache" / "RenderingBatch";
    return true;
  }
  return false;
}

// What a bad value of a BYTES option is told to be instead, before its range.
const char kGiveBytes[] = "; give a number of bytes, with an optional K, M or G suffix,";

// Checks one option's value into `options`: an empty string when it is good, else the reason
// and what to give instead.
std::string TakeOption(const rdgtools::Argument& argument, Options& options) {
  // Messages quote the option as the user spelled it, while the branches compare the bare name, so
  // one branch serves -port and --port.
  const std::string& option = argument.spelled;
  const std::string& name = argument.name;
  const std::string& value = argument.value;
  if (name.empty()) return "unexpected argument '" + value + "' (the server takes options only)";
  uint64_t number = 0;
  if (name == "v" || name == "vv") {
    // The length of the name is the amount to add: v adds 1 and vv adds 2, so -v -vv gives 3.
    options.verbosity += static_cast<int>(name.size());
  } else if (name == "cache" || name == "out") {
    // The path is made absolute and normalized while options are read, so it is fixed to the
    // folder the server was started in: from /srv/a, the value ../c becomes /srv/c.
    if (value.empty()) return "the option " + option + " needs a folder";
    (name == "cache" ? options.cache : options.out) = fs::absolute(value).lexically_normal();
  } else if (name == "port") {
    // Port 0 passes, for any free port; the real one is known from server.port() after Bind. The
    // range check also keeps the cast to int below from losing bits.
    if (!velqel::ParseDecimal(value, number) || number > 65535) return "the port must be a number from 0 to 65535";
    options.port = static_cast<int>(number);
  } else if (name == "bind") {
    // Only an empty address is refused here. One that cannot be bound fails later in Bind and ends
    // with status 1, not the status 2 of a bad option.
    if (value.empty()) return "the option " + option + " needs an address";
    options.bind = value;
  } else if (name == "max-file-size") {
    if (!velqel::ParseByteCount(value, number) || number == 0 || number > (uint64_t(1) << 62)) {
      return "bad " + option + " " + value + kGiveBytes + " from 1 to " + std::to_string(uint64_t(1) << 62);
    }
    options.limits.maxFileSize = number;
  } else if (name == "max-chunk-length") {
    // The upper bound is the largest input LZ4 compresses in one call, 2113929216 bytes, so 2G
    // (2147483648) is refused while 1G passes. The help text repeats this number.
    if (!velqel::ParseByteCount(value, number) || number == 0 || number > LZ4_MAX_INPUT_SIZE) {
      return "bad " + option + " " + value + " (1 to " + std::to_string(LZ4_MAX_INPUT_SIZE) + " bytes)" + kGiveBytes +
             " in that range";
    }
    options.limits.maxChunkLength = number;
  } else if (name == "max-chunk-count") {
    if (!velqel::ParseDecimal(value, number) || number == 0) {
      return "bad " + option + " " + value + "; give a number from 1";
    }
    options.limits.maxChunkCount = number;
  } else if (name == "max-unfinished-size") {
    if (!velqel::ParseByteCount(value, number) || number == 0) {
      return "bad " + option + " " + value + kGiveBytes + " from 1";
    }
    options.limits.maxUnfinishedSize = number;
  } else if (name == "max-unfinished-uploads" || name == "max-client-uploads") {
    // Both counts share one range; the cap of 2^30 lets the value fit a size_t of 32 bits too.
    if (!velqel::ParseDecimal(value, number) || number == 0 || number > (uint64_t(1) << 30)) {
      return "bad " + option + " " + value + "; give a number from 1 to " + std::to_string(uint64_t(1) << 30);
    }
    (name == "max-client-uploads" ? options.limits.maxClientUploads : options.limits.maxUnfinishedUploads) =
        static_cast<size_t>(number);
  } else if (name == "idle-upload-seconds" || name == "body-seconds") {
    // Zero is good for the idle time, where it lets an upload make room as soon as it is idle, but
    // not for the body window, over which a rate is measured. The cap is one year, 31536000
    // seconds.
    if (!velqel::ParseDecimal(value, number) || number > uint64_t(365) * 24 * 3600 ||
        (name == "body-seconds" && number == 0)) {
      return "bad " + option + " " + value + "; give a number of seconds from " + (name == "body-seconds" ? "1" : "0") +
             " to " + std::to_string(uint64_t(365) * 24 * 3600);
    }
    if (name == "idle-upload-seconds") {
      options.limits.idleUploadTime = std::chrono::seconds(number);
    } else {
      options.bodyDeadline.window = std::chrono::seconds(number);
    }
  } else if (name == "keep-unfinished-hours") {
    // Ten years are 87600 hours; the bound keeps the later conversion to finer time units far from
    // overflow.
    if (!velqel::ParseDecimal(value, number) || number > uint64_t(10) * 365 * 24) {
      return "bad " + option + " " + value + "; give a number of hours from 0 to " +
             std::to_string(uint64_t(10) * 365 * 24);
    }
    options.limits.keepUnfinished = std::chrono::hours(number);
  } else if (name == "keep-unreferenced-hours") {
    // Whole or decimal hours, from a second to ten years.
    const bool digits = !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos &&
                        value.find('.') == value.rfind('.') && value != ".";
    // strtod sees only digits with at most one point, so signs, exponents, hexadecimal, inf and
    // nan never get this far. A bad value becomes 0.0 and is refused by the digits test below.
    const double hours = digits ? std::strtod(value.c_str(), nullptr) : 0.0;
    // The lower bound is one second: 0.0003 hours are 1.08 s and pass, 0.0002 hours are 0.72 s and
    // do not.
    if (!digits || hours * 3600.0 < 1.0 || hours > 10.0 * 365 * 24) {
      return "bad " + option + " " + value + " (hours, from 0.0003 to 87600, decimals allowed)";
    }
    // Kept in milliseconds so that decimals survive: 1.5 hours become 5400000. The cast cuts off
    // what is left below a millisecond.
    options.limits.keepUnreferenced = std::chrono::milliseconds(static_cast<int64_t>(hours * 3600.0 * 1000.0));
  } else if (name == "max-cache-size") {
    if (!velqel::ParseByteCount(value, number) || number == 0) {
      return "bad " + option + " " + value + kGiveBytes + " from 1";
    }
    options.limits.maxCacheSize = number;
  } else if (name == "steps-per-task" || name == "task-lease-seconds") {
    // The two options differ only in their upper bound: a million steps, or a lease of one hour.
    const uint64_t most = name == "steps-per-task" ? 1000000 : 3600;
    if (!velqel::ParseDecimal(value, number) || number == 0 || number > most) {
      return "bad " + option + " " + value + "; give a number from 1 to " + std::to_string(most);
    }
    if (name == "steps-per-task") {
      options.farm.stepsPerTask = number;
    } else {
      options.farm.lease = std::chrono::seconds(number);
    }
  } else if (name == "workers") {
    // Zero is good here: the server then starts no worker of its own and leaves rendering to other
    // machines.
    if (!velqel::ParseDecimal(value, number) || number > 256) {
      return "bad " + option + " " + value + "; give a number from 0 to 256";
    }
    options.workers = static_cast<int>(number);
  } else if (name == "min-body-rate") {
    if (!velqel::ParseByteCount(value, number) || number == 0) {
      return "bad " + option + " " + value + kGiveBytes + " from 1";
    }
    options.bodyDeadline.minRate = number;
  }
  // An empty string means the value was taken. A name without a branch above would end here too,
  // so each rule in ParseOptions must have its branch.
  return {};
}

// -1 when the server is to start, otherwise the exit status (0 after the usage or the version).
int ParseOptions(int argc, char** argv, Options& options) {
  // The flag tells whether the option takes a value; only the verbosity options take none. The
  // names must match those TakeOption compares.
  static const std::vector<rdgtools::OptionRule> kRules = {
      {"v", false},
      {"vv", false},
      {"cache", true},
      {"out", true},
      {"port", true},
      {"bind", true},
      {"max-file-size", true},
      {"max-chunk-length", true},
      {"max-chunk-count", true},
      {"max-unfinished-size", true},
      {"max-unfinished-uploads", true},
      {"max-client-uploads", true},
      {"idle-upload-seconds", true},
      {"keep-unfinished-hours", true},
      {"keep-unreferenced-hours", true},
      {"max-cache-size", true},
      {"body-seconds", true},
      {"min-body-rate", true},
      {"steps-per-task", true},
      {"task-lease-seconds", true},
      {"workers", true}};
  std::string error;
  // TakeOption writes into options while the arguments are read, so after an error options may be
  // partly filled; the caller exits then and does not use them.
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv, kRules, [&](const rdgtools::Argument& argument) { return TakeOption(argument, options); }, error);
  const int concluded = rdgtools::Conclude(outcome, kPrefix, kCommand, error,
                                           std::string(kSynopsis) + kDescription, kSynopsis);
  // A status of zero or more ends the program; a negative one means that the options are good and
  // the start goes on.
  if (concluded >= 0) return concluded;
  // The base folder is looked up only when it is needed, so a service without HOME can run with
  // both folders given. With HOME=/home/u and only -cache given, jobs go to
  // /home/u/.cache/RenderingBatch/Images.
  if (options.cache.empty() || options.out.empty()) {
    fs::path base;
    if (!DefaultBase(base)) {
      return rdgtools::UsageError(kPrefix, kCommand, "no HOME or XDG_CACHE_HOME: give -cache and -out", kSynopsis);
    }
    if (options.cache.empty()) options.cache = base / "Cache";
    if (options.out.empty()) options.out = base / "Images";
  }
  return -1;
}

}  // namespace

// The order of the steps is the point here: the signal mask comes before any thread, the store is
// opened and the port bound while returning early is still simple, then the watcher and the
// workers start, and the server runs in this thread. Shutdown goes the other way: the watcher is
// joined, the workers are stopped, and the store is closed last.
int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;

  // Every thread inherits this mask; the stop signals are taken by the watcher thread only.
  // SIGHUP is one of them, so that closing the terminal that started the server stops it as
  // cleanly as SIGTERM. A server started with SIGHUP ignored (nohup) keeps it ignored: a blocked
  // signal is queued for sigwait even when its action is to ignore it.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  struct sigaction hangup {};
  // With a null new action, sigaction only reports the present one. If the query fails, SIGHUP is
  // treated as a stop signal.
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGHUP);
  // A thread started before this line would keep the signals unblocked, and a SIGTERM delivered to
  // it would end the process by the default action, without the shutdown below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  velqel::Store store(options.cache.string(), options.out.string(), options.limits);
  store.EnableFarm(options.farm);
  std::string error;
  if (!store.Open(error)) {
    std::fprintf(stderr, "VELQelServer: %s\n", error.c_str());
    return 1;
  }
  velqel::QueueServer server(store, options.verbosity);
  server.SetBodyDeadline(options.bodyDeadline);
  // This is the last plain return on failure. Once the watcher runs, leaving main without joining
  // it would end in std::terminate.
  if (!server.Bind(options.bind, options.port, error)) {
    std::fprintf(stderr, "VELQelServer: %s\n", error.c_str());
    return 1;
  }

  // Shared by this thread and the watcher: stopRequested tells that a signal was taken, finished
  // that Run has returned or was skipped.
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    int signal = 0;
    // Takes one pending signal of the set without running a handler. It is either a real stop
    // signal or the SIGTERM that main sends to wake this thread.
    sigwait(&stopSignals, &signal);
    // Set before the wait below, so that main can still skip Run when the signal came early.
    stopRequested = true;
    // The server may not have begun to listen yet; stop it once it has, or leave when it never will.
    while (!server.IsRunning() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked again because the loop also ends when main has finished, and then there is nothing to
    // stop.
    if (server.IsRunning()) server.Stop();
  });

  // The workers of this machine, once the port is known; they ask until the server listens.
  velqel::LocalWorkers workers(options.workers, server.port(), (options.cache / ".workers").string());
  std::string warning;
  // A failure to start workers is only a warning: the server still takes jobs, and workers
  // elsewhere can render them.
  if (!workers.Start(warning)) velqel::Warn(warning);

  const std::string host = velqel::wire::UrlHost(options.bind);
  // Prints the bound port, not the requested one, so that with -port 0 the user learns which was
  // chosen.
  std::printf("VELQelServer listening on http://%s:%d (cache %s, out %s)\n", host.c_str(), server.port(),
              options.cache.c_str(), options.out.c_str());
  // Standard output is fully buffered when it is a pipe or a file; without the flush, a program
  // waiting for this line would not see it while the server runs.
  std::fflush(stdout);

  bool served = true;
  // A signal that comes after this test is not lost: the watcher waits until the server is running
  // and then stops it.
  if (!stopRequested) served = server.Run();
  // Must be set before the join, or a watcher that took a signal while Run was skipped or failed
  // would wait forever for a running server.
  finished = true;
  // Read before the watcher is woken, because waking it sets stopRequested as well; read later, a
  // failed Run would look like a stop by signal and exit with 0.
  const bool signalled = stopRequested;
  // SIGTERM is blocked in the watcher and in its sigwait set, so it is consumed there and does not
  // kill the process.
  if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);  // wakes the watcher
  watcher.join();
  workers.Stop();
  // Closed after the server and the local workers have stopped, so neither is still using it.
  store.Close();
  if (options.verbosity > 0) {
    std::printf("VELQelServer stopped\n");
    std::fflush(stdout);
  }
  // A stop signal gives 0 even when Run reports failure or was skipped; 1 is left for a Run that
  // failed on its own.
  return served || signalled ? 0 : 1;
}
