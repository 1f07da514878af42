// Upload benchmark: how close UploadFile comes to the LZ4 compressor alone, what it gains over
// sending the file uncompressed on a 1 Gb/s link, and how much memory the client needs.
//
//   rdg-bench-upload [--data PATH] [--size MiB] [--runs N] [--server PATH] [--no-server] [--no-link]
//                    [--idle SECONDS] [--busy THREADS]
//
// Without --data the input is made once from the shared libraries of the system (realistic,
// about 2x compressible) and kept as $TMPDIR/rdg-bench-upload-<size>M.bin. Every figure is the
// median of --runs runs (5); figures 2 and 3 also show every run. Throughputs are input bytes
// per second, 1 MB = 10^6 bytes.
//
// --idle sleeps that long before each upload, so that the memory the previous one freed has
// gone back to the host as it has after a pause on a quiet machine; --busy runs that many
// spinning threads beside figures 1 to 4, a machine busy with other work. The load average is
// printed at the start and the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VELRdgBatchHttpClient.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rdg-bench-upload: %s\n", what.c_str());
  std::exit(1);
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string OwnFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Concatenated shared libraries of the system, cut to `size` bytes; made once and kept.
std::string MakeData(uint64_t size) {
  const std::string path = TempDir() + "/rdg-bench-upload-" + std::to_string(size >> 20) + "M.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return path;
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           "/usr/lib/x86_64-linux-gnu", std::filesystem::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && !entry.is_symlink() && entry.path().filename().string().find(".so") != std::string::npos) {
      inputs.push_back(entry.path().string());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) Fail("no shared libraries to make the input from; pass --data");
  const std::string partial = path + ".part";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  uint64_t written = 0;
  for (size_t i = 0; written < size; i = (i + 1) % inputs.size()) {
    std::ifstream in(inputs[i], std::ios::binary);
    while (written < size && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), size - written)));
      out.write(buffer.data(), in.gcount());
      written += static_cast<uint64_t>(in.gcount());
    }
  }
  out.close();
  std::filesystem::rename(partial, path);
  return path;
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) Fail("cannot read " + path);
  std::vector<char> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Reads the file into fresh memory: as plain heap pages, or as an anonymous mapping advised
// to use huge pages. Returns the seconds it took.
double TimeFreshRead(const std::string& path, uint64_t size, bool hugePages) {
  const auto start = Clock::now();
  char* buffer = nullptr;
  void* mapping = nullptr;
  const size_t huge = size_t{2} << 20;
  if (hugePages) {
    mapping = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) Fail("mmap failed");
    buffer = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapping) + huge - 1) & ~(uintptr_t{huge} - 1));
    ::madvise(buffer, size, MADV_HUGEPAGE);
  } else {
    buffer = static_cast<char*>(std::malloc(size));
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, std::min<uint64_t>(size - done, uint64_t{1} << 30));
    if (n <= 0) Fail("read failed");
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  const double seconds = Seconds(start);
  if (hugePages) {
    ::munmap(mapping, size + huge);
  } else {
    std::free(buffer);
  }
  return seconds;
}

// Seconds to write every byte of `size` bytes of fresh huge-page memory, allocated `idleMs`
// milliseconds after the same amount was touched and freed. A virtual machine that reports
// free memory to its host gets it back zeroed by the host, page by page, on the next touch.
double TimeFreshTouch(uint64_t size, int idleMs) {
  const size_t huge = size_t{2} << 20;
  const auto touch = [&] {
    void* mapping = ::mmap(nullptr, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) Fail("mmap failed");
    char* buffer = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapping) + huge - 1) & ~(uintptr_t{huge} - 1));
    ::madvise(buffer, size, MADV_HUGEPAGE);
    const auto start = Clock::now();
    std::memset(buffer, 1, size);
    const double seconds = Seconds(start);
    ::munmap(mapping, size + huge);
    return seconds;
  };
  touch();
  std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  return touch();
}

// An HTTP receiver on 127.0.0.1 that reads each request body with large buffers and throws it
// away, optionally no faster than a given rate, and answers like the queue server's first chunk.
class Sink {
 public:
  explicit Sink(double bytesPerSecond) : rate_(bytesPerSecond) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rate_ > 0) {
      // A fixed, small receive window, as a real link has: no megabytes buffered ahead.
      const int window = 1 << 20;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      Fail("sink cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  uint64_t lastBody() const { return lastBody_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> inner(mutex_);
        connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
        ::close(fd);
      });
    }
  }

  // Requests one after the other on one connection, until the client closes it.
  void Serve(int fd) {
    std::vector<char> buffer(size_t{4} << 20);
    std::string head;
    for (;;) {
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer.data(), 65536, 0);
        if (n <= 0) return;
        head.append(buffer.data(), static_cast<size_t>(n));
      }
      std::string headers = head.substr(0, end + 2);
      std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
      uint64_t length = 0;
      const size_t cl = headers.find("\r\ncontent-length:");
      if (cl != std::string::npos) length = std::strtoull(headers.c_str() + cl + 17, nullptr, 10);
      if (headers.find("\r\nexpect: 100-continue") != std::string::npos) Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      const uint64_t early = std::min<uint64_t>(head.size() - (end + 4), length);
      head.erase(0, end + 4 + early);
      uint64_t received = early;
      const auto start = Clock::now();
      while (received < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - received, buffer.size()));
        if (rate_ > 0) {
          const double allowed = rate_ * Seconds(start) + 65536.0 - static_cast<double>(received);
          if (allowed < 65536.0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
          }
          want = std::min<size_t>(want, static_cast<size_t>(allowed));
        }
        const ssize_t n = ::recv(fd, buffer.data(), want, 0);
        if (n <= 0) return;
        received += static_cast<uint64_t>(n);
      }
      lastBody_ = length;
      static const std::string kAnswer = R"({"file":[115,105,110,107],"id":"b"})";
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer);
    }
  }

  static void Send(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  double rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lastBody_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Runs a program with arguments (no shell) and returns its pid; output to /dev/null when quiet.
pid_t Spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + argv[0]);
  return pid;
}

int WaitFor(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  ::wait4(pid, &status, 0, usage ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Seconds of one UploadFile; fails the benchmark when the upload fails.
double TimeUpload(const lre::VELRdgBatchHttpClient& client, const std::string& path) {
  VELUnicodeString link;
  const auto start = Clock::now();
  const long result = client.UploadFile(VELUnicodeString(path), link);
  const double seconds = Seconds(start);
  if (result != S_OK || link.IsEmpty()) Fail("UploadFile failed");
  return seconds;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (1 min), %.2f (5 min)", one, five);
  return text;
}

// Threads that spin until destroyed: the other work of a busy machine.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string EveryRun(const std::vector<double>& lz4Times, const std::vector<double>& uploadTimes) {
  std::string text;
  for (size_t i = 0; i < uploadTimes.size(); ++i) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", i ? " " : "", lz4Times[i] / uploadTimes[i]);
    text += one;
  }
  return text;
}

double MedianOf(int runs, const std::function<double()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(run());
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode for the memory figure: one upload in a fresh process.
  if (argc == 4 && std::string(argv[1]) == "--upload-once") {
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(std::atoi(argv[2])));
    TimeUpload(client, argv[3]);
    // The process's own high-water mark: a spawned child's rusage would start from the parent's.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) std::printf("peak_kB=%s\n", line.c_str() + 6);
    }
    return 0;
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string data;
  uint64_t sizeMiB = 512;
  int runs = 5;
  std::string server = OwnFolder() + "/VELQelServer.exe";
  bool withServer = true;
  bool withLink = true;
  double idle = 0;
  int busy = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--data" && more) {
      data = argv[++i];
    } else if (arg == "--size" && more) {
      sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && more) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--server" && more) {
      server = argv[++i];
    } else if (arg == "--no-server") {
      withServer = false;
    } else if (arg == "--no-link") {
      withLink = false;
    } else if (arg == "--idle" && more) {
      idle = std::max(0.0, std::strtod(argv[++i], nullptr));
    } else if (arg == "--busy" && more) {
      busy = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: rdg-bench-upload [--data PATH] [--size MiB] [--runs N] [--server PATH] [--no-server] "
                   "[--no-link] [--idle SECONDS] [--busy THREADS]\n");
      return 2;
    }
  }
  if (data.empty()) data = MakeData(sizeMiB << 20);

  // The input, in the page cache and in touched memory.
  std::vector<char> input = ReadAll(data);
  const uint64_t size = input.size();
  if (size == 0 || size > 0x7E000000) Fail("the input must hold 1 byte to 2016 MiB");
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("Input: %s, %.1f MiB, median of %d runs\n", data.c_str(), static_cast<double>(size) / 1048576.0, runs);
  std::printf("  load average at the start: %s; %d busy threads beside figures 1 to 4, %.1f s idle before each upload\n",
              LoadAverage().c_str(), busy, idle);

  // What a naive read would add, and what the client's read path costs.
  const double plainRead = MedianOf(runs, [&] { return TimeFreshRead(data, size, false); });
  const double hugeRead = MedianOf(runs, [&] { return TimeFreshRead(data, size, true); });
  const double warmTouch = MedianOf(runs, [&] { return TimeFreshTouch(size, 0); });
  const double idleTouch = MedianOf(runs, [&] { return TimeFreshTouch(size, 3000); });

  auto busyLoops = std::make_unique<BusyLoops>(busy);
  const auto upload = [&](const lre::VELRdgBatchHttpClient& client) {
    if (idle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    return TimeUpload(client, data);
  };

  // 1 to 3 run side by side, one of each in turn, so that they share the machine's state.
  const int bound = LZ4_compressBound(static_cast<int>(size));
  std::vector<char> output(static_cast<size_t>(bound), 1);
  int compressed = 0;
  Sink sink(0);
  lre::VELRdgBatchHttpClient sinkClient("127.0.0.1", static_cast<unsigned>(sink.port()));

  pid_t serverPid = -1;
  std::string serverFolder;
  std::unique_ptr<lre::VELRdgBatchHttpClient> serverClient;
  if (withServer && ::access(server.c_str(), X_OK) == 0) {
    serverFolder = TempDir() + "/rdg-bench-upload-server." + std::to_string(::getpid());
    std::filesystem::create_directories(serverFolder);
    const int port = FreePort();
    serverPid = Spawn({server, "-cache", serverFolder + "/cache", "-out", serverFolder + "/out", "-port",
                       std::to_string(port), "-bind", "127.0.0.1"},
                      true);
    const auto start = Clock::now();
    while (!Accepts(port) && Seconds(start) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    serverClient = std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(port));
  }

  // Each upload figure alternates with runs of the ceiling, so that both see the same machine.
  const auto compress = [&] {
    const auto start = Clock::now();
    compressed = LZ4_compress_default(input.data(), output.data(), static_cast<int>(size), bound);
    return Seconds(start);
  };
  std::vector<double> lz4Times;
  std::vector<double> sinkTimes;
  for (int run = 0; run < runs; ++run) {
    lz4Times.push_back(compress());
    sinkTimes.push_back(upload(sinkClient));
  }
  std::vector<double> lz4ServerTimes;
  std::vector<double> serverTimes;
  for (int run = 0; serverClient && run < runs; ++run) {
    lz4ServerTimes.push_back(compress());
    serverTimes.push_back(upload(*serverClient));
  }
  output = std::vector<char>();
  input = std::vector<char>();
  serverClient.reset();
  if (serverPid > 0) {
    ::kill(serverPid, SIGTERM);
    WaitFor(serverPid);
    std::filesystem::remove_all(serverFolder);
  }

  const double lz4 = Median(lz4Times);
  const double ceiling = mb / lz4;
  std::printf("  LZ4 ratio %.2f (%d bytes compressed)\n", static_cast<double>(size) / compressed, compressed);
  std::printf("  reading the file into fresh memory: %.0f ms with 4 KiB pages, %.0f ms with huge pages\n",
              plainRead * 1e3, hugeRead * 1e3);
  std::printf("  first touch of fresh memory of that size: %.0f ms right after a free, %.0f ms after 3 s idle\n",
              warmTouch * 1e3, idleTouch * 1e3);
  std::printf("1. LZ4_compress_default alone, touched buffers:  %7.1f MB/s  (%.0f ms, the ceiling)\n", ceiling,
              lz4 * 1e3);
  const double toSink = Median(sinkTimes);
  std::printf("2. UploadFile to a discard sink:                  %7.1f MB/s  (%.0f ms) %.2f of 1 (target >= 1.0)\n",
              mb / toSink, toSink * 1e3, lz4 / toSink);
  std::printf("   every run, against the ceiling run beside it: %s\n", EveryRun(lz4Times, sinkTimes).c_str());
  if (!serverTimes.empty()) {
    const double toServer = Median(serverTimes);
    const double lz4Server = Median(lz4ServerTimes);
    std::printf("3. UploadFile to the local queue server:          %7.1f MB/s  (%.0f ms) %.2f of 1 (target >= 0.70;"
                " ceiling in these runs %.1f MB/s)\n",
                mb / toServer, toServer * 1e3, lz4Server / toServer, mb / lz4Server);
    std::printf("   every run, against the ceiling run beside it: %s\n", EveryRun(lz4ServerTimes, serverTimes).c_str());
  } else if (withServer) {
    std::printf("3. UploadFile to the local queue server:          skipped (%s not found)\n", server.c_str());
  }

  // 4. On an emulated 1 Gb/s link: compressed upload against curl sending the file as it is.
  if (withLink) {
    Sink link(125e6);
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(link.port()));
    const double uploaded = MedianOf(runs, [&] { return upload(client); });
    const std::string url = "http://127.0.0.1:" + std::to_string(link.port()) + "/upload2?filename=raw&length=" +
                            std::to_string(size);
    const double curl = MedianOf(runs, [&] {
      const auto start = Clock::now();
      const pid_t pid = Spawn({"curl", "-s", "-o", "/dev/null", "--data-binary", "@" + data, url}, false);
      if (WaitFor(pid) != 0) Fail("curl failed");
      if (link.lastBody() != size) Fail("curl did not send the whole file");
      return Seconds(start);
    });
    std::printf("4. 1 Gb/s link: UploadFile %.2f s, curl --data-binary %.2f s:  %.2fx curl (target >= 1.8)\n", uploaded,
                curl, curl / uploaded);
  }

  busyLoops.reset();

  // 5. Peak resident memory of a process that uploads the file once.
  {
    Sink once(0);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) Fail("pipe failed");
    std::vector<std::string> args = {"/proc/self/exe", "--upload-once", std::to_string(once.port()), data};
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv2.data(), environ) != 0) Fail("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (WaitFor(pid) != 0) Fail("the upload child failed");
    const size_t marker = text.find("peak_kB=");
    if (marker == std::string::npos) Fail("the upload child did not tell its peak memory");
    const double peak = std::strtod(text.c_str() + marker + 8, nullptr) / 1024.0;
    // The default chunk is 1 GiB, so the whole input (at most 2016 MiB) is one or two chunks.
    const uint64_t chunkSize = std::min<uint64_t>(size, uint64_t{1} << 30);
    const double limit = LZ4_compressBound(static_cast<int>(chunkSize)) / 1048576.0 + 128.0;
    std::printf("5. Peak resident memory of the client:           %7.0f MiB  (limit %.0f MiB: bound of one chunk + 128 MiB)\n",
                peak, limit);
  }
  std::printf("  load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
