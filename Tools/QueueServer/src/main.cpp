// VELQelServer.exe: the local render queue server. It stores the files and job documents that
// the batch rendering client sends and serves them back; see docs/queue-protocol.md.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <lz4.h>
#include <string>
#include <thread>

#include "QueueServer.h"
#include "Store.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultPort = 10001;

const char kUsage[] =
    "Usage: VELQelServer.exe [-v] [-cache DIR] [-out DIR] [-port N] [-bind ADDR]\n"
    "                        [-max-file-size BYTES] [-max-chunk-length BYTES] [-max-chunk-count N]\n"
    "                        [-max-unfinished-size BYTES] [-max-unfinished-uploads N]\n"
    "                        [-max-client-uploads N] [-idle-upload-seconds N]\n"
    "                        [-body-seconds N] [-min-body-rate BYTES]\n"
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
    "  -body-seconds N          a request's body must arrive within N seconds plus one second\n"
    "  -min-body-rate BYTES     for every BYTES it announces (defaults 10 and 64K)\n"
    "  -h                       print this help\n"
    "BYTES is a number of bytes with an optional K, M or G suffix (powers of 1024).\n"
    "SIGTERM or SIGINT stops the server; unfinished uploads are removed.\n";

struct Options {
  int verbosity = 0;  // each -v adds one; -vv is two
  fs::path cache;
  fs::path out;
  int port = kDefaultPort;
  std::string bind = "127.0.0.1";
  velqel::Limits limits;
  velqel::HttpServer::BodyDeadline bodyDeadline;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "VELQelServer: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// The default base folder: $XDG_CACHE_HOME/RenderingBatch, else ~/.cache/RenderingBatch.
bool DefaultBase(fs::path& base) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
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

// 0 when the options are good, 1 when -h asked for the usage, otherwise the exit code.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "-help" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (option == "-v" || option == "-vv") {
      options.verbosity += static_cast<int>(option.size()) - 1;
      continue;
    }
    static const char* const kValued[] = {"-cache", "-out", "-port", "-bind", "-max-file-size",
                                          "-max-chunk-length", "-max-chunk-count", "-max-unfinished-size",
                                          "-max-unfinished-uploads", "-max-client-uploads",
                                          "-idle-upload-seconds", "-body-seconds", "-min-body-rate"};
    if (std::find(std::begin(kValued), std::end(kValued), option) == std::end(kValued)) {
      return UsageError("unknown option " + option);
    }
    if (i + 1 >= argc) return UsageError("the option " + option + " needs a value");
    const std::string value = argv[++i];
    uint64_t number = 0;
    if (option == "-cache" || option == "-out") {
      if (value.empty()) return UsageError("the option " + option + " needs a folder");
      (option == "-cache" ? options.cache : options.out) = fs::absolute(value).lexically_normal();
    } else if (option == "-port") {
      if (!velqel::ParseDecimal(value, number) || number > 65535) {
        return UsageError("the port must be a number from 0 to 65535");
      }
      options.port = static_cast<int>(number);
    } else if (option == "-bind") {
      if (value.empty()) return UsageError("the option -bind needs an address");
      options.bind = value;
    } else if (option == "-max-file-size") {
      if (!velqel::ParseByteCount(value, number) || number == 0 || number > (uint64_t(1) << 62)) {
        return UsageError("bad -max-file-size " + value);
      }
      options.limits.maxFileSize = number;
    } else if (option == "-max-chunk-length") {
      if (!velqel::ParseByteCount(value, number) || number == 0 || number > LZ4_MAX_INPUT_SIZE) {
        return UsageError("bad -max-chunk-length " + value + " (1 to " +
                          std::to_string(LZ4_MAX_INPUT_SIZE) + " bytes)");
      }
      options.limits.maxChunkLength = number;
    } else if (option == "-max-chunk-count") {
      if (!velqel::ParseDecimal(value, number) || number == 0) {
        return UsageError("bad -max-chunk-count " + value);
      }
      options.limits.maxChunkCount = number;
    } else if (option == "-max-unfinished-size") {
      if (!velqel::ParseByteCount(value, number) || number == 0) {
        return UsageError("bad -max-unfinished-size " + value);
      }
      options.limits.maxUnfinishedSize = number;
    } else if (option == "-max-unfinished-uploads" || option == "-max-client-uploads") {
      if (!velqel::ParseDecimal(value, number) || number == 0 || number > (uint64_t(1) << 30)) {
        return UsageError("bad " + option + " " + value);
      }
      (option == "-max-client-uploads" ? options.limits.maxClientUploads : options.limits.maxUnfinishedUploads) =
          static_cast<size_t>(number);
    } else if (option == "-idle-upload-seconds" || option == "-body-seconds") {
      if (!velqel::ParseDecimal(value, number) || number > uint64_t(365) * 24 * 3600 ||
          (option == "-body-seconds" && number == 0)) {
        return UsageError("bad " + option + " " + value);
      }
      if (option == "-idle-upload-seconds") {
        options.limits.idleUploadTime = std::chrono::seconds(number);
      } else {
        options.bodyDeadline.base = std::chrono::seconds(number);
      }
    } else if (option == "-min-body-rate") {
      if (!velqel::ParseByteCount(value, number) || number == 0) return UsageError("bad -min-body-rate " + value);
      options.bodyDeadline.minRate = number;
    }
  }
  if (options.cache.empty() || options.out.empty()) {
    fs::path base;
    if (!DefaultBase(base)) return UsageError("no HOME or XDG_CACHE_HOME: give -cache and -out");
    if (options.cache.empty()) options.cache = base / "Cache";
    if (options.out.empty()) options.out = base / "Images";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed == 1) return 0;
  if (parsed != 0) return parsed;

  // Every thread inherits this mask; the stop signals are taken by the watcher thread only.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  velqel::Store store(options.cache, options.out, options.limits);
  std::string error;
  if (!store.Open(error)) {
    std::fprintf(stderr, "VELQelServer: %s\n", error.c_str());
    return 1;
  }
  velqel::QueueServer server(store, options.verbosity);
  server.SetBodyDeadline(options.bodyDeadline);
  if (!server.Bind(options.bind, options.port, error)) {
    std::fprintf(stderr, "VELQelServer: %s\n", error.c_str());
    return 1;
  }

  std::atomic<bool> stopRequested{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopRequested = true;
    // The server may not have begun to listen yet; stop it once it has, or leave when it never will.
    while (!server.IsRunning() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server.IsRunning()) server.Stop();
  });

  const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  std::printf("VELQelServer listening on http://%s:%d (cache %s, out %s)\n", host.c_str(), server.port(),
              options.cache.c_str(), options.out.c_str());
  std::fflush(stdout);

  bool served = true;
  if (!stopRequested) served = server.Run();
  finished = true;
  const bool signalled = stopRequested;
  if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);  // wakes the watcher
  watcher.join();
  store.Close();
  if (options.verbosity > 0) {
    std::printf("VELQelServer stopped\n");
    std::fflush(stdout);
  }
  return served || signalled ? 0 : 1;
}
