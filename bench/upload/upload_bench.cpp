// Upload benchmark: how close UploadFile comes to the LZ4 compressor alone, what it gains over
// sending the file uncompressed on a 1 Gb/s link, how much memory the client needs, and what
// uploads by content hash cost and save.
//
//   rdg-bench-upload [--data PATH] [--size MiB] [--runs N] [--server PATH] [--no-server] [--no-link]
//                    [--no-extension] [--idle SECONDS] [--busy THREADS]
//   rdg-bench-upload --compare OTHER [--server PATH] [--runs N] [--data PATH]
//   rdg-bench-upload --idle-memory [--server PATH] [--data PATH]
//
// --compare measures figure 3 by hash against 2h (two uploads to a fresh server), figure 6 (two
// rounds to a fresh server) and the peak memory of figure 6's server for the server (A) and
// OTHER (B), A and B in turn, --runs runs each, and prints the min/median/max and the spread of
// each. --idle-memory times a fresh server's first upload of
// the input against four later ones (--runs fresh servers, the client warmed on a sink first),
// then uploads 16 files of 128 MiB at once to the last one and follows its resident memory for
// 60 s of idleness.
//
// Besides, the uploads by content hash: figure 2 against a sink that offers the extension (2h),
// figure 3 with fresh content in every run, eight clients at once to the server (6), the re-send
// of a file the server holds on the 1 Gb/s link (7), the resumption of a broken upload there (8)
// and the disk space of ten uploads of one file under ten names (9). --no-extension leaves them
// out; 7 and 8 also need the link, 3 and 6 to 9 the server.
//
// Without --data the input is made once from the shared libraries of the system (realistic,
// about 2x compressible) and kept as $TMPDIR/rdg-bench-upload-<size>M.bin. Every figure is the
// median of --runs runs (5); figures 2 and 3 also show every run. Throughputs are input bytes
// per second, 1 MB = 10^6 bytes.
//
// --idle sleeps that long before each upload of figures 2 to 4, so that the memory the previous
// one freed has gone back to the host as it has after a pause on a quiet machine; --busy runs
// that many spinning threads beside figures 1 to 4 and 6 to 8, a machine busy with other work. The load average is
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

// The children started by Spawn and not yet waited for (servers, daemons, curl).
std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

// Ends the benchmark: its children are stopped first, so that no server or daemon of a failed
// run keeps running (a queue server left on the machine changes what rdg-demo finds).
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rdg-bench-upload: %s\n", what.c_str());
  {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    for (const pid_t pid : g_children) ::kill(pid, SIGTERM);
  }
  std::exit(1);
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string OwnFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The system's shared libraries (regular files, not links), in path order.
std::vector<std::string> SharedLibraries() {
  std::vector<std::string> libraries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           "/usr/lib/x86_64-linux-gnu", std::filesystem::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && !entry.is_symlink() && entry.path().filename().string().find(".so") != std::string::npos) {
      libraries.push_back(entry.path().string());
    }
  }
  std::sort(libraries.begin(), libraries.end());
  return libraries;
}

// Concatenated shared libraries of the system, cut to `size` bytes; made once and kept.
std::string MakeData(uint64_t size) {
  const std::string path = TempDir() + "/rdg-bench-upload-" + std::to_string(size >> 20) + "M.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return path;
  const std::vector<std::string> inputs = SharedLibraries();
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

// A socket listening on a free port of 127.0.0.1 (its number in `port`); with `linkWindow` a
// fixed, small receive window, as a real link has: no megabytes buffered ahead.
int ListenOnLoopback(int backlog, bool linkWindow, int& port, const char* what) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (linkWindow) {
    const int window = 1 << 20;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, backlog) != 0) {
    Fail(std::string(what) + " cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// The head of a request read from a connection: its line, its header lines in lower case, its
// Content-Length and the bytes of the head with the blank line that ends it.
struct RequestHead {
  std::string line;
  std::string lowerHeaders;
  uint64_t length = 0;
  size_t size = 0;
};

// Reads from `fd` into `pending` (using `buffer`) until it holds a whole request head at its
// start, and reads that head; false when the connection ends first.
bool ReadRequestHead(int fd, std::vector<char>& buffer, std::string& pending, RequestHead& head) {
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min<size_t>(buffer.size(), 65536), 0);
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<size_t>(n));
  }
  head.line = pending.substr(0, pending.find("\r\n"));
  head.lowerHeaders = pending.substr(0, end + 2);
  std::transform(head.lowerHeaders.begin(), head.lowerHeaders.end(), head.lowerHeaders.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  head.length = 0;
  const size_t cl = head.lowerHeaders.find("\r\ncontent-length:");
  if (cl != std::string::npos) head.length = std::strtoull(head.lowerHeaders.c_str() + cl + 17, nullptr, 10);
  head.size = end + 4;
  return true;
}

// How much of `want` bytes may be read now so that a body passes at `bytesPerSecond` from `start`
// (with 64 KiB of slack), `received` bytes read so far; 0 after a short pause when none may.
size_t PacedLength(double bytesPerSecond, Clock::time_point start, uint64_t received, size_t want) {
  const double allowed = bytesPerSecond * Seconds(start) + 65536.0 - static_cast<double>(received);
  if (allowed < 65536.0) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return 0;
  }
  return std::min<size_t>(want, static_cast<size_t>(allowed));
}

// A server on a free port of 127.0.0.1 that serves each connection on a thread of its own. A
// derived class calls Start() at the end of its constructor and Stop() first in its destructor,
// so that no connection is served by a half-built or half-destroyed object.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  virtual ~LoopbackServer() { Stop(); }
  int port() const { return port_; }

 protected:
  LoopbackServer(int backlog, bool linkWindow, const char* what)
      : listener_(ListenOnLoopback(backlog, linkWindow, port_, what)) {}
  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Stops accepting, ends every connection and waits for their threads; once is enough.
  void Stop() {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  // Serves one connection until it ends; the connection is closed afterwards.
  virtual void Serve(int fd) = 0;

  std::mutex mutex_;  // the connections, and whatever a derived class keeps beside them
  std::atomic<bool> stop_{false};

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

  int port_ = 0;
  int listener_;
  std::thread thread_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Reads and throws away a body in chunked transfer coding from `fd`, `pending` holding what was
// read past the head; the body's length, or -1 when the connection ends first.
int64_t DiscardChunked(int fd, std::vector<char>& buffer, std::string& pending) {
  const auto fill = [&] {
    const ssize_t n = ::recv(fd, buffer.data(), std::min<size_t>(buffer.size(), 65536), 0);
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<size_t>(n));
    return true;
  };
  const auto line = [&](std::string& text) {
    size_t end;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    text = pending.substr(0, end);
    pending.erase(0, end + 2);
    return true;
  };
  uint64_t total = 0;
  for (std::string text;;) {
    if (!line(text)) return -1;
    const uint64_t chunk = std::strtoull(text.c_str(), nullptr, 16);
    if (chunk == 0) {
      do {
        if (!line(text)) return -1;
      } while (!text.empty());  // trailer lines, up to the blank one
      return static_cast<int64_t>(total);
    }
    uint64_t left = chunk + 2;  // the data and the CRLF after it
    const uint64_t early = std::min<uint64_t>(left, pending.size());
    pending.erase(0, early);
    left -= early;
    while (left > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())), 0);
      if (n <= 0) return -1;
      left -= static_cast<uint64_t>(n);
    }
    total += chunk;
  }
}

// An HTTP receiver on 127.0.0.1 that reads each request body with large buffers and throws it
// away, optionally no faster than a given rate, and answers like the queue server's first chunk.
// With `offerExtension` it also behaves as a server that takes uploads by content hash and holds
// nothing: every answer carries the offer, the question is answered {"state":"none"}, and a
// chunk with size, hash and pieces is taken like any other.
class Sink : public LoopbackServer {
 public:
  explicit Sink(double bytesPerSecond, bool offerExtension = false)
      : LoopbackServer(8, bytesPerSecond > 0, "sink"), rate_(bytesPerSecond), offer_(offerExtension) {
    Start();
  }
  ~Sink() override { Stop(); }
  uint64_t lastBody() const { return lastBody_; }
  // Chunks that named the file by its hash, and questions asked.
  uint64_t hashedChunks() const { return hashedChunks_; }
  uint64_t questions() const { return questions_; }

 private:

  // Requests one after the other on one connection, until the client closes it.
  void Serve(int fd) override {
    std::vector<char> buffer(size_t{4} << 20);
    std::string head;
    for (;;) {
      RequestHead request;
      if (!ReadRequestHead(fd, buffer, head, request)) return;
      const std::string& requestLine = request.line;
      const uint64_t length = request.length;
      if (request.lowerHeaders.find("\r\nexpect: 100-continue") != std::string::npos) {
        Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (request.lowerHeaders.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // A body of unknown length (curl -T -), taken as it comes: a paced link is a relay's work.
        head.erase(0, request.size);
        const int64_t total = DiscardChunked(fd, buffer, head);
        if (total < 0) return;
        lastBody_ = static_cast<uint64_t>(total);
      } else {
        const uint64_t early = std::min<uint64_t>(head.size() - request.size, length);
        head.erase(0, request.size + early);
        uint64_t received = early;
        const auto start = Clock::now();
        while (received < length) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(length - received, buffer.size()));
          if (rate_ > 0 && (want = PacedLength(rate_, start, received, want)) == 0) continue;
          const ssize_t n = ::recv(fd, buffer.data(), want, 0);
          if (n <= 0) return;
          received += static_cast<uint64_t>(n);
        }
        lastBody_ = length;
      }
      static const std::string kAnswer = R"({"complete":true,"file":[115,105,110,107],"id":"b"})";
      static const std::string kNone = R"({"state":"none"})";
      const bool question = requestLine.rfind("POST /upload2/lookup?", 0) == 0;
      if (offer_ && question) ++questions_;
      if (requestLine.rfind("POST /upload2?", 0) == 0 && requestLine.find("&hash=") != std::string::npos) {
        ++hashedChunks_;
      }
      const std::string& body = offer_ && question ? kNone : kAnswer;
      Send(fd, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                   (offer_ ? "VELQel-Extensions: upload-hash\r\n" : "") +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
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
  bool offer_;
  std::atomic<uint64_t> lastBody_{0};
  std::atomic<uint64_t> hashedChunks_{0};
  std::atomic<uint64_t> questions_{0};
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
  std::lock_guard<std::mutex> lock(g_childrenMutex);
  g_children.push_back(pid);
  return pid;
}

int WaitFor(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  ::wait4(pid, &status, 0, usage ? usage : &ignored);
  {
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
  }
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

// Waits up to 10 s for a program just started to accept connections on `port`; fails the
// benchmark with `failure` otherwise.
void WaitUntilAccepts(int port, const char* failure) {
  const auto start = Clock::now();
  while (!Accepts(port)) {
    if (Seconds(start) > 10) Fail(failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// VELQelServer.exe of the build folder on a free port, its folders in a scratch folder of its
// own; stopped and its folder removed when destroyed. Each figure gets a server of its own, so
// that what one figure stored neither answers another's questions nor fills the disk.
class QueueServer {
 public:
  explicit QueueServer(const std::string& program) {
    static int count = 0;
    folder_ = TempDir() + "/rdg-bench-upload-server." + std::to_string(::getpid()) + "." + std::to_string(count++);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    port_ = FreePort();
    pid_ = Spawn({program, "-cache", cache(), "-out", folder_ + "/out", "-port", std::to_string(port_), "-bind",
                  "127.0.0.1"},
                 true);
    WaitUntilAccepts(port_, "the queue server did not start");
  }
  ~QueueServer() {
    ::kill(pid_, SIGTERM);
    WaitFor(pid_);
    std::filesystem::remove_all(folder_);
  }
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;
  int port() const { return port_; }
  std::string cache() const { return folder_ + "/cache"; }
  // The server's resident memory now (VmRSS) and at its peak so far (VmHWM), in KiB.
  uint64_t residentKiB() const { return Status("VmRSS:"); }
  uint64_t peakKiB() const { return Status("VmHWM:"); }

 private:
  uint64_t Status(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
  }

  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The text of `text` as a JSON array of its code units, without the brackets ("58,52,...").
std::string CodeUnitText(const std::string& text) {
  std::string out;
  for (const char c : text) out += (out.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  return out;
}

// Passes a server's answers on to a client that reached the server through a relay on another
// port. The queue server's links name the port it listens on, and the client takes a link that
// names another server than the one it asked for no link of it; so the relay's port is written
// over the server's in the links (":<port>/" as code units), which leaves every answer's length
// as it is: both ports have five digits, each digit's code unit two.
void PassAnswers(int server, int client, int serverPort, int relayPort) {
  const std::string from = CodeUnitText(":" + std::to_string(serverPort) + "/");
  const std::string to = CodeUnitText(":" + std::to_string(relayPort) + "/");
  if (from.size() != to.size()) Fail("the relay's port and the server's have different lengths");
  std::vector<char> buffer(size_t{256} << 10);
  // Bytes held back: the end of what came that may be the start of a link's port.
  std::string pending;
  for (;;) {
    const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    for (size_t at = 0; (at = pending.find(from, at)) != std::string::npos; at += to.size()) {
      pending.replace(at, from.size(), to);
    }
    size_t keep = std::min(pending.size(), from.size() - 1);
    while (keep > 0 && pending.compare(pending.size() - keep, keep, from, 0, keep) != 0) --keep;
    if (!SendAll(client, pending.data(), pending.size() - keep)) return;
    pending.erase(0, pending.size() - keep);
  }
  SendAll(client, pending.data(), pending.size());
}

// A 1 Gb/s link in front of a server: takes connections on 127.0.0.1 and relays each to the
// server's port. Client→server bytes pass at `bytesPerSecond` with a fixed receive window of
// 1 MiB (no megabytes buffered ahead, as on the link sink); server→client bytes pass as they
// come, so the server's headers (its offer included) reach the client, only the links' port
// written over (PassAnswers). Its pace is per request: a client that sends on several
// connections at once gets the rate on each (figures 7 and 8; the raw relay below shares it). The relay
// reads the requests' heads to find their bodies, and can cut every request whose target holds
// a marker: after part of its body it resets both connections, as a broken link does.
class Relay : public LoopbackServer {
 public:
  Relay(int targetPort, double bytesPerSecond)
      : LoopbackServer(16, true, "relay"), target_(targetPort), rate_(bytesPerSecond) {
    Start();
  }
  ~Relay() override { Stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Client→server bytes passed on, heads included.
  uint64_t passed() const { return passed_; }
  uint64_t cuts() const { return cuts_; }
  // From now on every request whose target holds `marker` is cut after `bodyBytes` of its body
  // (at most half of it); an empty marker cuts none.
  void CutAt(const std::string& marker, uint64_t bodyBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    marker_ = marker;
    cutAfter_ = bodyBytes;
  }

 private:

  void Serve(int client) override {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      return;
    }
    std::atomic<bool> cut{false};
    std::thread down([&] {
      PassAnswers(server, client, target_, port());
      if (!cut) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
      }
    });
    if (Up(client, server)) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      down.join();
    } else {
      // A reset both ways: closing with a zero linger time sends RST instead of FIN.
      cut = true;
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(server, SHUT_RD);  // wakes the other direction without sending anything
      down.join();
      ++cuts_;
    }
    ::close(server);
    // The client's socket is closed by Run(), which sends the client its reset.
  }

  // Passes the client's requests on until the client closes (true) or a request is cut (false).
  bool Up(int client, int server) {
    std::vector<char> buffer(size_t{1} << 20);
    std::string head;
    for (;;) {
      RequestHead request;
      if (!ReadRequestHead(client, buffer, head, request)) return true;
      const std::string& requestLine = request.line;
      const uint64_t length = request.length;
      uint64_t cutAt = UINT64_MAX;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!marker_.empty() && requestLine.find(marker_) != std::string::npos) {
          cutAt = std::min<uint64_t>(cutAfter_, length / 2);
        }
      }
      const uint64_t early = std::min<uint64_t>(head.size() - request.size, length);
      if (!SendAll(server, head.data(), request.size + early)) return true;
      passed_ += request.size + early;
      head.erase(0, request.size + early);
      uint64_t received = early;
      const auto start = Clock::now();
      while (received < length) {
        if (received >= cutAt) return false;
        const size_t want = PacedLength(
            rate_, start, received,
            static_cast<size_t>(std::min<uint64_t>({length - received, buffer.size(), cutAt - received})));
        if (want == 0) continue;
        const ssize_t n = ::recv(client, buffer.data(), want, 0);
        if (n <= 0) return true;
        if (!SendAll(server, buffer.data(), static_cast<size_t>(n))) return true;
        received += static_cast<uint64_t>(n);
        passed_ += static_cast<uint64_t>(n);
      }
      if (received >= cutAt) return false;
    }
  }

  int target_;
  double rate_;
  std::atomic<uint64_t> passed_{0};
  std::atomic<uint64_t> cuts_{0};
  std::string marker_;
  uint64_t cutAfter_ = 0;
};

// Writes 16 bytes never written before over the start of the file: content that no server of
// this run holds yet, while the rest of the file stays in the page cache.
void Restamp(const std::string& path) {
  static uint64_t count = 0;
  char stamp[17];
  std::snprintf(stamp, sizeof stamp, "rdg%05u%08llx", static_cast<unsigned>(::getpid() % 100000),
                static_cast<unsigned long long>(count++));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, stamp, 16, 0) != 16) Fail("cannot write the start of " + path);
  ::close(fd);
}

// Writes `size` bytes of `data` as a new file.
void WriteFile(const std::string& path, const char* data, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  if (!out) Fail("cannot write " + path);
}

// The disk space of everything under `folder` as du counts it: allocated blocks, each inode once.
uint64_t DiskUsage(const std::string& folder) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  uint64_t bytes = 0;
  const auto count = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  };
  count(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) count(entry.path().string());
  return bytes;
}

// Runs this program with `args` and the environment plus `extraEnv`, and returns its exit code
// (-1 when it did not exit) and its standard output. Standard error goes to /dev/null when quiet.
std::pair<int, std::string> RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                    bool quiet) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) Fail("pipe failed");
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
      return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) Fail("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  return {WaitFor(pid), text};
}

// One answer of the server, so that the client has seen whether it offers uploads by hash
// before the timed uploads (the offer is remembered per server for the whole process).
void Greet(const lre::VELRdgBatchHttpClient& client) {
  nlohmann::json answer;
  client.SendRequest("GET", VELUnicodeString("/jobs"), answer, nullptr, 0, nullptr);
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

// Uploads each of `files` from a client of its own to the server on `port`, all released at
// once; the seconds from the release to the last answer.
double UploadAtOnce(int port, const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<lre::VELRdgBatchHttpClient>> clients;
  for (const auto& file : files) {
    clients.push_back(std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(port)));
    Greet(*clients.back());
    Restamp(file);
  }
  std::mutex mutex;
  std::condition_variable started;
  bool go = false;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        started.wait(lock, [&] { return go; });
      }
      VELUnicodeString link;
      if (clients[i]->UploadFile(VELUnicodeString(files[i]), link) != S_OK || link.IsEmpty()) ++failed;
    });
  }
  const auto start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  started.notify_all();
  for (auto& t : threads) t.join();
  if (failed > 0) Fail("an upload of the clients at once failed");
  return Seconds(start);
}

// `count` files of at most 128 MiB, slices of `whole`, in `folder`.
std::vector<std::string> ClientFiles(const std::vector<char>& whole, int count, const std::string& folder) {
  const uint64_t size = whole.size();
  const uint64_t each = std::min<uint64_t>(size, uint64_t{128} << 20);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const uint64_t offset = size > each ? (static_cast<uint64_t>(i) * each) % (size - each + 1) : 0;
    files.push_back(folder + "/client-" + std::to_string(i) + ".bin");
    WriteFile(files.back(), whole.data() + offset, each);
  }
  return files;
}

std::string MinMedianMax(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  char text[128];
  const std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), values.front(), Median(values), values.back());
  return text;
}

// --compare: the server `server` (A) against the server `other` (B), A and B taking turns in going
// first, `runs` runs each. In each run a fresh server gets two uploads of figure 3 by hash (each
// against a run of 2h beside it) and another fresh server two rounds of figure 6, so that what
// a server keeps from one upload for the next shows in the second of each; the peak memory is
// that of figure 6's server.
void CompareServers(const std::string& server, const std::string& other, int runs, const std::string& copy,
                    const std::vector<std::string>& files, const lre::VELRdgBatchHttpClient& hashSinkClient,
                    double mb6) {
  std::printf("A/B, %d runs each: A %s, B %s\n", runs, server.c_str(), other.c_str());
  // [0] the first upload or round to a fresh server, [1] the second; then A or B.
  std::vector<double> ratio[2][2], rate[2][2], peak[2];
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (run + turn) % 2;  // 0: A, 1: B
      const std::string& program = side ? other : server;
      {
        QueueServer one(program);
        lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(one.port()));
        Greet(client);
        for (int second = 0; second < 2; ++second) {
          Restamp(copy);
          const double toHashSink = TimeUpload(hashSinkClient, copy);
          Restamp(copy);
          ratio[second][side].push_back(toHashSink / TimeUpload(client, copy));
        }
      }
      QueueServer many(program);
      for (int second = 0; second < 2; ++second) rate[second][side].push_back(mb6 / UploadAtOnce(many.port(), files));
      peak[side].push_back(static_cast<double>(many.peakKiB()) / 1024.0);
    }
  }
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.back() - v.front();
  };
  const auto line = [&](const char* what, const std::vector<double>* values, const char* format) {
    std::printf("%-44s A %s  B %s  (spread A ", what, MinMedianMax(values[0], format).c_str(),
                MinMedianMax(values[1], format).c_str());
    std::printf(format, spread(values[0]));
    std::printf(", B ");
    std::printf(format, spread(values[1]));
    std::printf(")\n");
  };
  std::printf("min / median / max of each:\n");
  line("fig 3 by hash / 2h, first upload:", ratio[0], "%.2f");
  line("fig 3 by hash / 2h, second upload:", ratio[1], "%.2f");
  line("fig 6 MB/s, first round:", rate[0], "%.0f");
  line("fig 6 MB/s, second round:", rate[1], "%.0f");
  line("peak MiB of figure 6's server:", peak, "%.0f");
}

// --idle-memory: a fresh server's first upload of `copy` against its later ones, `runs` times,
// each time with a fresh server and a client that has just uploaded the same to a sink (so that
// only the server is fresh); then 16 clients at once to the last of them, and its resident
// memory while it stays idle for 60 s.
void IdleMemory(const std::string& server, const std::string& copy, const std::vector<std::string>& files,
                int runs) {
  Sink sink(0, true);
  std::vector<double> ratios;
  std::unique_ptr<QueueServer> one;
  uint64_t atStart = 0;
  for (int run = 0; run < runs; ++run) {
    one.reset();
    one = std::make_unique<QueueServer>(server);
    atStart = one->residentKiB();
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(one->port()));
    lre::VELRdgBatchHttpClient warm("127.0.0.1", static_cast<unsigned>(sink.port()));
    Greet(client);
    Greet(warm);
    Restamp(copy);
    TimeUpload(warm, copy);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      Restamp(copy);
      times.push_back(TimeUpload(client, copy) * 1e3);
    }
    const double first = times.front();
    times.erase(times.begin());
    ratios.push_back(first / Median(times));
    std::printf("first upload to a fresh server %.0f ms, the 4 later ones %s ms (min/median/max): first / median of"
                " later %.2f\n",
                first, MinMedianMax(times, "%.0f").c_str(), ratios.back());
  }
  std::printf("first / later, min/median/max of %d fresh servers: %s (target <= 1.5)\n", runs,
              MinMedianMax(ratios, "%.2f").c_str());
  const double t = UploadAtOnce(one->port(), files);
  std::printf("%zu clients at once: %.0f ms; resident at the start %.0f MiB, peak %.0f MiB\n", files.size(), t * 1e3,
              atStart / 1024.0, one->peakKiB() / 1024.0);
  const auto idleStart = Clock::now();
  for (const double at : {0.0, 5.0, 15.0, 30.0, 60.0}) {
    while (Seconds(idleStart) < at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t now = one->residentKiB();
    std::printf("  idle %2.0f s: resident %.0f MiB, %.0f MiB above its start%s\n", at, now / 1024.0,
                (static_cast<double>(now) - static_cast<double>(atStart)) / 1024.0,
                at == 60.0 ? " (target <= 128)" : "");
  }
}

// ---- Changed files, first sends and the hash cache: uploads against rsync and zstd | curl ----

// A 1 Gb/s link for any TCP protocol: takes connections on 127.0.0.1 and relays each to a port,
// client→server bytes at `bytesPerSecond` for all its connections together (one token bucket of
// 512 KiB, 4 ms of the link, so that an idle link saves up little credit and a thread woken late
// on a busy machine loses none) through a fixed 1 MiB receive window each, server→client bytes
// as they come. It counts the client→server bytes it passes. Unlike Relay it reads no HTTP:
// rsync's protocol and curl's chunked bodies pass the same way as the client's requests.
// Answers pass through PassAnswers, which writes the relay's port over the server's in the
// links.
class RawRelay : public LoopbackServer {
 public:
  RawRelay(int targetPort, double bytesPerSecond)
      : LoopbackServer(16, true, "raw relay"), target_(targetPort), rate_(bytesPerSecond) {
    Start();
  }
  ~RawRelay() override { Stop(); }
  uint64_t passed() const { return passed_; }

 private:
  void Serve(int client) override {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      return;
    }
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread down([&] {
      PassAnswers(server, client, target_, port());
      ::shutdown(client, SHUT_WR);
    });
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
      // Bytes are taken only once they are there, so that an idle connection holds no credit
      // that a busy one could use.
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        if (stop_) break;
        continue;
      }
      const size_t granted = Take(buffer.size());
      if (granted == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const ssize_t n = ::recv(client, buffer.data(), granted, MSG_DONTWAIT);
      GiveBack(granted - static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      if (!SendAll(server, buffer.data(), static_cast<size_t>(n))) break;
      passed_ += static_cast<uint64_t>(n);
    }
    ::shutdown(server, SHUT_WR);
    down.join();
    ::close(server);
  }

  // The link's credit, shared by all its connections (a client may send on several at once):
  // up to `want` bytes that may pass now, 0 when fewer than 4 KiB may.
  size_t Take(size_t want) {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    Refill();
    if (tokens_ < 4096) return 0;
    const size_t granted = std::min(want, static_cast<size_t>(tokens_));
    tokens_ -= static_cast<double>(granted);
    return granted;
  }
  void GiveBack(size_t unused) {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    tokens_ = std::min(kBucket, tokens_ + static_cast<double>(unused));
  }
  void Refill() {
    const auto now = Clock::now();
    tokens_ = std::min(kBucket, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

  static constexpr double kBucket = 512 << 10;
  int target_;
  double rate_;
  std::mutex bucketMutex_;
  double tokens_ = kBucket;
  Clock::time_point last_ = Clock::now();
  std::atomic<uint64_t> passed_{0};
};

// Runs a program (no shell) and returns its exit code, its standard output, and its seconds.
struct Ran {
  int code = -1;
  std::string out;
  double seconds = 0;
};
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) Fail("pipe failed");
  std::vector<std::string> all = argv;
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  Ran ran;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) Fail("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) ran.out.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ran.code = WaitFor(pid);
  ran.seconds = Seconds(start);
  return ran;
}

// An rsync daemon on a free port of 127.0.0.1 with one writable module "m" in a scratch folder.
class RsyncDaemon {
 public:
  explicit RsyncDaemon(const std::string& scratch) : folder_(scratch) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ + "/m");
    {
      std::ofstream conf(folder_ + "/rsyncd.conf");
      conf << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid() << "\nlog file = " << folder_
           << "/rsyncd.log\n[m]\n  path = " << folder_ << "/m\n  read only = false\n";
    }
    port_ = FreePort();
    pid_ = Spawn({"rsync", "--daemon", "--no-detach", "--config=" + folder_ + "/rsyncd.conf", "--address=127.0.0.1",
                  "--port=" + std::to_string(port_)},
                 true);
    WaitUntilAccepts(port_, "the rsync daemon did not start (is rsync installed?)");
  }
  ~RsyncDaemon() {
    ::kill(pid_, SIGTERM);
    WaitFor(pid_);
    std::filesystem::remove_all(folder_);
  }
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;
  int port() const { return port_; }
  // Syncs `file` to the module through `port` (the daemon's or a relay's); fails the benchmark
  // when rsync fails. Its output holds --stats.
  Ran Sync(const std::string& file, int port) const {
    Ran ran = RunProgram({"rsync", "-a", "--stats", file,
                          "rsync://127.0.0.1:" + std::to_string(port) + "/m/" +
                              std::filesystem::path(file).filename().string()});
    if (ran.code != 0) Fail("rsync failed");
    return ran;
  }
  std::string Held(const std::string& file) const {
    return folder_ + "/m/" + std::filesystem::path(file).filename().string();
  }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A number rsync --stats prints after `label` ("Total bytes sent: 1,234"), 0 when missing.
double RsyncStat(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  std::string digits;
  for (size_t i = at + label.size(); i < out.size() && out[i] != '\n'; ++i) {
    if (std::isdigit(static_cast<unsigned char>(out[i]))) digits += out[i];
  }
  return std::strtod(digits.c_str(), nullptr);
}

// Bytes of a fixed pseudo-random sequence: data no compressor and no earlier file holds.
std::string RandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Rewrites the file at `path` in place (the same inode, a new modification time) to `content`.
void RewriteInPlace(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) Fail("cannot rewrite " + path);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) Fail("cannot rewrite " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 2 GiB input: the libraries as for the 512 MiB input but each file once (the 512 MiB input
// holds some many times: hard links and copies of one library under several names, which pieces
// send once and a stream compressor sends each time), every pass over them after the first with
// each byte XORed with the pass's number, so that no piece of one pass recurs in another (the
// distinct libraries hold about 1 GiB) while each pass compresses like the first.
std::string MakeBigData(uint64_t size) {
  const std::string path = TempDir() + "/rdg-bench-upload-" + std::to_string(size >> 20) + "M-distinct.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return path;
  const std::vector<std::string> all = SharedLibraries();
  // A file is the same as one before when its size and its first and last 64 KiB are.
  std::vector<std::string> inputs;
  std::vector<std::pair<uint64_t, size_t>> seen;
  for (const std::string& name : all) {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    const uint64_t length = static_cast<uint64_t>(in.tellg());
    std::string sample(static_cast<size_t>(std::min<uint64_t>(length, 65536)), '\0');
    in.seekg(0);
    in.read(&sample[0], static_cast<std::streamsize>(sample.size()));
    std::string end(sample.size(), '\0');
    in.seekg(static_cast<std::streamoff>(length - end.size()));
    in.read(&end[0], static_cast<std::streamsize>(end.size()));
    const std::pair<uint64_t, size_t> key{length, std::hash<std::string>()(sample + end)};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    inputs.push_back(name);
  }
  if (inputs.empty()) Fail("no shared libraries to make the input from");
  const std::string partial = path + ".part";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  uint64_t written = 0;
  unsigned pass = 0;
  for (size_t i = 0; written < size; i = (i + 1) % inputs.size()) {
    if (i == 0 && written > 0) ++pass;
    std::ifstream in(inputs[i], std::ios::binary);
    while (written < size && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), size - written)));
      const std::streamsize got = in.gcount();
      for (std::streamsize k = 0; k < got && pass > 0; ++k) buffer[static_cast<size_t>(k)] ^= static_cast<char>(pass);
      out.write(buffer.data(), got);
      written += static_cast<uint64_t>(got);
    }
  }
  out.close();
  std::filesystem::rename(partial, path);
  return path;
}

// What a child upload (--send-child) tells: its seconds, and the bytes it read (rchar counts
// every read of the process, its socket's answers included; read_bytes what came from the disk).
struct ChildSend {
  double seconds = 0;
  double rchar = 0;
  double readBytes = 0;
};
ChildSend SendInChild(int port, const std::string& file, const std::string& cacheSetting, bool sideB = false);

// --figures: the figures of uploads in pieces to run (empty: all); --ab-env NAME=VALUE (and
// --zstd-adapt-ab, which is --ab-env VELRdgZstdAdapt=off): figures 11, 12 and 14 also measure
// UploadFile with that variable set in the client's environment (side B), taking turns with side A
// (as the environment of the benchmark has it).
std::set<int> figures;
std::string abName, abValue;  // empty name: no side B
bool Figure(int figure) { return figures.empty() || figures.count(figure) != 0; }

ChildSend SendInChild(int port, const std::string& file, const std::string& cacheSetting, bool sideB) {
  std::vector<std::string> environment{"VELRdgHashCache=" + cacheSetting};
  if (sideB) environment.push_back(abName + "=" + abValue);
  const auto [code, text] = RunSelf({"--send-child", std::to_string(port), file}, environment, false);
  if (code != 0) Fail("a child upload failed");
  const auto number = [&text](const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) Fail(std::string("a child upload did not tell ") + key);
    return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
  };
  return {number("seconds="), number("rchar="), number("read_bytes=")};
}

// A file's changed form for the changed-file figures.
struct Change {
  std::string name;
  std::function<void(const std::string& path, const std::string& original, uint64_t seed)> apply;
};

// --send-child PORT FILE: one upload in a fresh process (whose hash cache the environment
// names), after one answer of the server so that the client knows its offer; prints its
// seconds and what the process read meanwhile.
int SendChild(int port, const std::string& file) {
  const auto io = [](const char* key) {
    std::ifstream in("/proc/self/io");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0ull;
  };
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port));
  Greet(client);
  const unsigned long long rchar = io("rchar: "), readBytes = io("read_bytes: ");
  VELUnicodeString link;
  const auto start = Clock::now();
  const long result = client.UploadFile(VELUnicodeString(file), link);
  const double seconds = Seconds(start);
  std::printf("seconds=%.6f rchar=%llu read_bytes=%llu\n", seconds, io("rchar: ") - rchar,
              io("read_bytes: ") - readBytes);
  return result == S_OK && !link.IsEmpty() ? 0 : 3;
}

// The figures of uploads in pieces (10 to 14), each side by side with what it is held against.

// Sets side B's variable for the uploads of this process, or gives it back the value it had
// before (no upload runs meanwhile).
void UseSideB(bool sideB) {
  static bool set = false;
  static std::optional<std::string> before;
  if (abName.empty() || sideB == set) return;
  set = sideB;
  if (sideB) {
    const char* const value = std::getenv(abName.c_str());
    before = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    ::setenv(abName.c_str(), abValue.c_str(), 1);
  } else if (before) {
    ::setenv(abName.c_str(), before->c_str(), 1);
  } else {
    ::unsetenv(abName.c_str());
  }
}

void PiecesFigures(const std::string& server, const std::string& data, const std::string& work, int runs,
                   const std::string& recordingOld, const std::string& recordingNew, bool withBig) {
  constexpr double kLink = 125e6;
  constexpr double kAveragePiece = 1048576;
  std::string original = ReadText(data);
  const std::string file = work + "/changing.bin";

  // 10. Changed files: a first send of the original (straight to the server or daemon, on
  // loopback), the change written over the file in place, then the changed file through the
  // link: client→server bytes and time of UploadFile against rsync's.
  std::vector<Change> changes = {
      {"1 MiB changed in the middle",
       [](const std::string& path, const std::string& before, uint64_t seed) {
         std::string after = before;
         after.replace(after.size() / 2, 1 << 20, RandomBytes(1 << 20, seed));
         RewriteInPlace(path, after);
       }},
      {"1 KiB inserted at 4 KiB",
       [](const std::string& path, const std::string& before, uint64_t seed) {
         RewriteInPlace(path, before.substr(0, 4096) + RandomBytes(1024, seed) + before.substr(4096));
       }},
      {"256 KiB appended",
       [](const std::string& path, const std::string&, uint64_t seed) {
         std::ofstream out(path, std::ios::binary | std::ios::app);
         const std::string tail = RandomBytes(256 << 10, seed);
         out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
       }},
  };
  std::string recordingBefore;
  if (!recordingOld.empty()) {
    recordingBefore = ReadText(recordingOld);
    const std::string after = ReadText(recordingNew);
    if (recordingBefore.empty() || after.empty()) Fail("cannot read the recordings");
    changes.push_back({"the demo's recording after one more capture",
                       [after](const std::string& path, const std::string&, uint64_t) { RewriteInPlace(path, after); }});
  }
  if (Figure(10))
  std::printf("10. Changed files on the 1 Gb/s link (client→server bytes through the link, median of %d runs;"
              " targets: bytes <= 1.5 x rsync's + 1 MiB, time <= rsync's)\n",
              runs);
  for (size_t c = 0; Figure(10) && c < changes.size(); ++c) {
    const bool recording = !recordingOld.empty() && c + 1 == changes.size();
    const std::string& before = recording ? recordingBefore : original;
    std::vector<double> ourBytes, ourTimes, rsyncBytes, rsyncTimes, rsyncSent;
    for (int run = 0; run < runs; ++run) {
      QueueServer fresh(server);
      RawRelay toServer(fresh.port(), kLink);
      RsyncDaemon daemon(work + "/rsyncd");
      RawRelay toDaemon(daemon.port(), kLink);
      lre::VELRdgBatchHttpClient direct("127.0.0.1", static_cast<unsigned>(fresh.port()));
      lre::VELRdgBatchHttpClient linked("127.0.0.1", static_cast<unsigned>(toServer.port()));
      Greet(direct);
      Greet(linked);
      WriteFile(file, before.data(), before.size());
      TimeUpload(direct, file);
      daemon.Sync(file, daemon.port());
      changes[c].apply(file, before, 1000 * c + static_cast<uint64_t>(run));
      // rsync's quick check compares whole seconds: a change within the second of the first
      // sync would go unseen, so the change is dated 10 s later, as an edit made later would be.
      {
        struct stat st {};
        ::stat(file.c_str(), &st);
        const timespec later[2] = {{st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
        ::utimensat(AT_FDCWD, file.c_str(), later, 0);
      }
      // Both sides send the same changed file; which goes first alternates.
      for (int turn = 0; turn < 2; ++turn) {
        if ((run + turn) % 2 == 0) {
          const uint64_t start = toServer.passed();
          ourTimes.push_back(TimeUpload(linked, file));
          ourBytes.push_back(static_cast<double>(toServer.passed() - start));
        } else {
          const uint64_t start = toDaemon.passed();
          const Ran ran = daemon.Sync(file, toDaemon.port());
          rsyncTimes.push_back(ran.seconds);
          rsyncBytes.push_back(static_cast<double>(toDaemon.passed() - start));
          rsyncSent.push_back(RsyncStat(ran.out, "Total bytes sent: "));
          if (ReadText(daemon.Held(file)) != ReadText(file)) Fail("rsync's copy differs from the file");
        }
      }
    }
    const double bytes = Median(ourBytes), rbytes = Median(rsyncBytes);
    const double time = Median(ourTimes), rtime = Median(rsyncTimes);
    std::printf("    %-46s UploadFile %9.0f B %s s | rsync %9.0f B (its stats: %.0f sent) %s s\n", changes[c].name.c_str(),
                bytes, MinMedianMax(ourTimes, "%.2f").c_str(), rbytes, Median(rsyncSent),
                MinMedianMax(rsyncTimes, "%.2f").c_str());
    std::printf("    %-46s bytes %.2f of the target (%.0f B), time %.2f of rsync's%s\n", "", bytes / (1.5 * rbytes + kAveragePiece),
                1.5 * rbytes + kAveragePiece, time / rtime,
                bytes <= 1.5 * rbytes + kAveragePiece && time <= rtime ? "" : "  (missed)");
  }
  std::filesystem::remove(file);

  // 11 and 12. First sends on the link: UploadFile of content the server does not hold (a fresh
  // server each run) against zstd -1 -T0 | curl -T - to a discard sink through the same link, and
  // against the wire time of the bytes UploadFile moved.
  const auto firstSends = [&](const std::string& input, const char* label) {
    Sink sink(0);
    RawRelay toSink(sink.port(), kLink);
    const std::string url = "http://127.0.0.1:" + std::to_string(toSink.port()) + "/upload2?filename=z";
    std::vector<double> ours, bytes, zstd, zbytes, plain, fixed, fixedBytes;
    const double inputBytes = static_cast<double>(std::filesystem::file_size(input));
    for (int run = 0; run < runs; ++run) {
      // The link itself: curl sending the file as it is (its length known) through the relay.
      {
        const Ran ran = RunProgram({"curl", "-s", "-o", "/dev/null", "-T", input, url});
        if (ran.code != 0) Fail("curl -T failed");
        plain.push_back(ran.seconds / (inputBytes / kLink));
      }
      const int sides = !abName.empty() ? 3 : 2;
      for (int turn = 0; turn < sides; ++turn) {
        const int side = (run + turn) % sides;
        if (side == 0 || side == 2) {
          QueueServer fresh(server);
          RawRelay toServer(fresh.port(), kLink);
          lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(toServer.port()));
          Greet(client);
          UseSideB(side == 2);
          const uint64_t start = toServer.passed();
          (side == 2 ? fixed : ours).push_back(TimeUpload(client, input));
          (side == 2 ? fixedBytes : bytes).push_back(static_cast<double>(toServer.passed() - start));
          UseSideB(false);
        } else {
          const uint64_t start = toSink.passed();
          const Ran ran = RunProgram({"sh", "-c", "zstd -q -1 -T0 -c \"$1\" | curl -s -o /dev/null -T - \"$2\"", "sh",
                                      input, url});
          if (ran.code != 0) Fail("zstd | curl failed");
          zstd.push_back(ran.seconds);
          zbytes.push_back(static_cast<double>(toSink.passed() - start));
        }
      }
    }
    const double time = Median(ours), wire = Median(bytes) / kLink, ztime = Median(zstd);
    std::printf("%s UploadFile %s s, %.1f MB moved (wire time %.2f s) | zstd -1 -T0 | curl -T - %s s, %.1f MB\n", label,
                MinMedianMax(ours, "%.2f").c_str(), Median(bytes) / 1e6, wire, MinMedianMax(zstd, "%.2f").c_str(),
                Median(zbytes) / 1e6);
    // Each run against the wire time of its own bytes.
    const auto ofWire = [&](const std::vector<double>& times, const std::vector<double>& moved) {
      std::vector<double> ratios;
      for (size_t i = 0; i < times.size() && i < moved.size(); ++i) ratios.push_back(times[i] / (moved[i] / kLink));
      return MinMedianMax(ratios, "%.3f");
    };
    std::printf("    UploadFile / zstd|curl %.2f (target <= 1.0), UploadFile / its wire time %.3f (target <= 1.05;"
                " runs %s)\n",
                time / ztime, time / wire, ofWire(ours, bytes).c_str());
    std::printf("    the link alone: curl -T of the file as it is took %s of its wire time\n",
                MinMedianMax(plain, "%.3f").c_str());
    {
      // The link's own share over a send as short as UploadFile's: curl -T of as many of the
      // input's bytes as UploadFile moved (each run right after the others, the machine as it was).
      const std::string same = input + ".moved";
      {
        std::ifstream in(input, std::ios::binary);
        std::ofstream out(same, std::ios::binary | std::ios::trunc);
        std::vector<char> buffer(size_t{1} << 20);
        for (uint64_t left = static_cast<uint64_t>(Median(bytes)); left > 0 && in;) {
          in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
          out.write(buffer.data(), in.gcount());
          left -= static_cast<uint64_t>(in.gcount());
        }
      }
      std::vector<double> shortLink;
      for (int run = 0; run < runs; ++run) {
        const Ran ran = RunProgram({"curl", "-s", "-o", "/dev/null", "-T", same, url});
        if (ran.code != 0) Fail("curl -T failed");
        shortLink.push_back(ran.seconds / (static_cast<double>(std::filesystem::file_size(same)) / kLink));
      }
      std::filesystem::remove(same);
      std::printf("    the link alone over as many bytes as UploadFile moved: curl -T took %s of their wire time\n",
                  MinMedianMax(shortLink, "%.3f").c_str());
    }
    if (!abName.empty()) {
      std::printf("    B, %s=%s: UploadFile %s s, %.1f MB moved (wire time %.2f s, runs %s of it);"
                  " / zstd|curl %.3f; A / B %.3f\n",
                  abName.c_str(), abValue.c_str(), MinMedianMax(fixed, "%.2f").c_str(), Median(fixedBytes) / 1e6,
                  Median(fixedBytes) / kLink, ofWire(fixed, fixedBytes).c_str(), Median(fixed) / ztime,
                  time / Median(fixed));
    }
  };
  const std::string firstLabel = "11. First send on the 1 Gb/s link, " + std::to_string(original.size() >> 20) + " MiB:";
  if (Figure(11)) firstSends(data, firstLabel.c_str());
  std::string big;
  if (withBig && (Figure(12) || Figure(13))) big = MakeBigData(uint64_t{2} << 30);
  if (withBig && Figure(12)) {
    firstSends(big, "12. First send on the 1 Gb/s link, 2 GiB:  ");
  }

  // 13. The 2 GiB file again with a warm hash cache, in child processes sharing a cache folder:
  // a first send, then the same file from a new process, which should read none of it.
  if (withBig && Figure(13)) {
    std::vector<double> firsts, again, rchar, readBytes;
    for (int run = 0; run < runs; ++run) {
      QueueServer fresh(server);
      RawRelay toServer(fresh.port(), kLink);
      const std::string cache = work + "/hash-cache-" + std::to_string(run);
      firsts.push_back(SendInChild(toServer.port(), big, cache).seconds);
      const ChildSend second = SendInChild(toServer.port(), big, cache);
      again.push_back(second.seconds);
      rchar.push_back(second.rchar);
      readBytes.push_back(second.readBytes);
      std::filesystem::remove_all(cache);
    }
    std::printf("13. Re-send of the unchanged 2 GiB file, warm hash cache, 1 Gb/s link: first send %s s, re-send %s s:"
                " %.4f of the first (target <= 0.02)\n",
                MinMedianMax(firsts, "%.2f").c_str(), MinMedianMax(again, "%.3f").c_str(), Median(again) / Median(firsts));
    std::printf("    the re-sending process read %.0f bytes in all (rchar, its sockets included), %.0f from the disk\n",
                Median(rchar), Median(readBytes));
  }

  // 14. What cutting and hashing cost on the send's path: on loopback, a first send of the
  // 512 MiB file to a fresh server by a process without hash cache (it reads, cuts and hashes the
  // file, and reads each piece again to send it) against the same first send to another fresh
  // server by a process whose warm hash cache gives it the list (it reads each piece to send it,
  // and nothing to cut or hash). The difference is what the cut and the hashes add to a first
  // send; the two take turns in going first.
  if (Figure(14)) {
    std::vector<double> cut, given, shares, fixed;
    const std::string cache = work + "/hash-cache-14";
    {
      QueueServer warm(server);
      SendInChild(warm.port(), data, cache);
    }
    for (int run = 0; run < runs; ++run) {
      double withCut = 0, withList = 0;
      const int sides = !abName.empty() ? 3 : 2;
      for (int turn = 0; turn < sides; ++turn) {
        QueueServer fresh(server);
        const int side = sides == 2 ? ((turn == 0) == (run % 2 == 0) ? 0 : 1) : (run + turn) % sides;
        if (side == 0) {
          withCut = SendInChild(fresh.port(), data, "off").seconds;
        } else if (side == 1) {
          withList = SendInChild(fresh.port(), data, cache).seconds;
        } else {
          fixed.push_back(SendInChild(fresh.port(), data, "off", true).seconds);
        }
      }
      cut.push_back(withCut);
      given.push_back(withList);
      shares.push_back((withCut - withList) / withCut);
    }
    std::filesystem::remove_all(cache);
    std::printf("14. Cutting and hashing on loopback: first send that cuts and hashes %s s, the same with its list given"
                " (warm hash cache) %s s: they add %s of the first send (target <= 0.10)\n",
                MinMedianMax(cut, "%.3f").c_str(), MinMedianMax(given, "%.3f").c_str(),
                MinMedianMax(shares, "%.3f").c_str());
    if (!abName.empty()) {
      std::printf("    B, %s=%s: the first send that cuts and hashes %s s; A / B %.3f\n", abName.c_str(),
                  abValue.c_str(), MinMedianMax(fixed, "%.3f").c_str(), Median(cut) / Median(fixed));
    }
  }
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
  // Child mode for the resume figure: one upload in a fresh process (VELRdgChunkSize is read once
  // per process) with the given extension mode; prints its seconds, exits with 3 when it fails.
  if (argc == 5 && std::string(argv[1]) == "--upload-child") {
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(std::atoi(argv[2])));
    client.SetUploadExtension(std::atoi(argv[4]));
    VELUnicodeString link;
    const auto start = Clock::now();
    const long result = client.UploadFile(VELUnicodeString(argv[3]), link);
    std::printf("seconds=%.6f\n", Seconds(start));
    return result == S_OK && !link.IsEmpty() ? 0 : 3;
  }

  // Child mode for the figures of uploads in pieces: one upload in a fresh process whose hash
  // cache the environment names; prints its seconds and the bytes it read.
  if (argc == 4 && std::string(argv[1]) == "--send-child") return SendChild(std::atoi(argv[2]), argv[3]);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string data;
  uint64_t sizeMiB = 512;
  int runs = 5;
  std::string server = OwnFolder() + "/VELQelServer.exe";
  bool withServer = true;
  bool withLink = true;
  bool withExtension = true;
  double idle = 0;
  int busy = 0;
  std::string other;  // --compare
  bool idleMemory = false;
  bool withPieces = true;
  bool piecesOnly = false;
  bool withBig = true;
  std::string recordingOld, recordingNew;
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
    } else if (arg == "--no-extension") {
      withExtension = false;
    } else if (arg == "--idle" && more) {
      idle = std::max(0.0, std::strtod(argv[++i], nullptr));
    } else if (arg == "--busy" && more) {
      busy = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--compare" && more) {
      other = argv[++i];
    } else if (arg == "--idle-memory") {
      idleMemory = true;
    } else if (arg == "--no-pieces") {
      withPieces = false;
    } else if (arg == "--pieces-only") {
      piecesOnly = true;
    } else if (arg == "--figures" && more) {
      std::stringstream list(argv[++i]);
      std::string figure;
      while (std::getline(list, figure, ',')) figures.insert(std::atoi(figure.c_str()));
    } else if (arg == "--zstd-adapt-ab" || (arg == "--ab-env" && more && std::strchr(argv[i + 1], '=') != nullptr)) {
      const std::string setting = arg == "--ab-env" ? argv[++i] : "VELRdgZstdAdapt=off";
      abName = setting.substr(0, setting.find('='));
      abValue = setting.substr(setting.find('=') + 1);
    } else if (arg == "--no-big") {
      withBig = false;
    } else if (arg == "--recordings" && i + 2 < argc) {
      recordingOld = argv[++i];
      recordingNew = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: rdg-bench-upload [--data PATH] [--size MiB] [--runs N] [--server PATH] [--no-server] "
                   "[--no-link] [--no-extension] [--idle SECONDS] [--busy THREADS] [--compare OTHER] [--idle-memory]\n"
                   "       [--no-pieces | --pieces-only] [--no-big] [--recordings OLD NEW]\n"
                   "       [--figures 11,12,14] [--zstd-adapt-ab | --ab-env NAME=VALUE]\n");
      return 2;
    }
  }
  if (data.empty()) data = MakeData(sizeMiB << 20);

  // The input, in the page cache and in touched memory.
  std::vector<char> input = ReadAll(data);
  const uint64_t size = input.size();
  if (size == 0 || size > 0x7E000000) Fail("the input must hold 1 byte to 2016 MiB");
  if (withExtension && size < 16) Fail("the figures with uploads by hash need an input of at least 16 bytes");
  const double mb = static_cast<double>(size) / 1e6;
  const bool haveServer = withServer && ::access(server.c_str(), X_OK) == 0;
  std::printf("Input: %s, %.1f MiB, median of %d runs\n", data.c_str(), static_cast<double>(size) / 1048576.0, runs);
  std::printf("  load average at the start: %s; %d busy threads beside figures 1 to 4 and 6 to 8, %.1f s idle before"
              " each upload of figures 2 to 4\n",
              LoadAverage().c_str(), busy, idle);

  // The uploads by hash need content that the server does not hold yet: they upload a copy of
  // the input whose first 16 bytes are written anew before each upload (Restamp), outside the
  // timed part. The copy is written here, so it is in the page cache like the input.
  const std::string work = TempDir() + "/rdg-bench-upload-work." + std::to_string(::getpid());
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string copy = work + "/" + std::filesystem::path(data).filename().string();
  // Uploads in pieces keep what they cut in a hash cache: this run's own, never the user's.
  ::setenv("VELRdgHashCache", (work + "/hash-cache").c_str(), 1);
  if (withExtension) WriteFile(copy, input.data(), size);
  // Figure 3 uploads the copy whenever there is one: the same bytes as the input but for the stamp.
  const std::string serverInput = withExtension ? copy : data;

  if (!other.empty() || idleMemory) {
    if (!withExtension || !haveServer) Fail("--compare and --idle-memory need the server and the extension");
    std::vector<std::string> files = ClientFiles(input, idleMemory ? 16 : 8, work);
    const double mb6 = 8 * static_cast<double>(std::min<uint64_t>(size, uint64_t{128} << 20)) / 1e6;
    input = std::vector<char>();
    if (idleMemory) {
      IdleMemory(server, copy, files, runs);
    } else {
      Sink hashSink(0, true);
      lre::VELRdgBatchHttpClient hashSinkClient("127.0.0.1", static_cast<unsigned>(hashSink.port()));
      Greet(hashSinkClient);
      CompareServers(server, other, runs, copy, files, hashSinkClient, mb6);
    }
    std::filesystem::remove_all(work);
    std::printf("  load average at the end: %s\n", LoadAverage().c_str());
    return 0;
  }

  // What a naive read would add, and what the client's read path costs.
  const double plainRead = MedianOf(runs, [&] { return TimeFreshRead(data, size, false); });
  const double hugeRead = MedianOf(runs, [&] { return TimeFreshRead(data, size, true); });
  const double warmTouch = MedianOf(runs, [&] { return TimeFreshTouch(size, 0); });
  const double idleTouch = MedianOf(runs, [&] { return TimeFreshTouch(size, 3000); });

  auto busyLoops = std::make_unique<BusyLoops>(busy);
  const auto uploadOf = [&](const lre::VELRdgBatchHttpClient& client, const std::string& path) {
    if (idle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    return TimeUpload(client, path);
  };
  const auto upload = [&](const lre::VELRdgBatchHttpClient& client) { return uploadOf(client, data); };

  // 1 to 3 run side by side, one of each in turn, so that they share the machine's state.
  const int bound = LZ4_compressBound(static_cast<int>(size));
  std::vector<char> output(static_cast<size_t>(bound), 1);
  int compressed = 0;
  Sink sink(0);
  lre::VELRdgBatchHttpClient sinkClient("127.0.0.1", static_cast<unsigned>(sink.port()));
  std::unique_ptr<Sink> hashSink;
  std::unique_ptr<lre::VELRdgBatchHttpClient> hashSinkClient;
  if (withExtension) {
    hashSink = std::make_unique<Sink>(0, true);
    hashSinkClient = std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(hashSink->port()));
    Greet(*hashSinkClient);  // the default mode: the extension once the sink offered it
  }

  std::unique_ptr<QueueServer> queueServer;
  std::unique_ptr<lre::VELRdgBatchHttpClient> serverClient;
  if (haveServer) {
    queueServer = std::make_unique<QueueServer>(server);
    serverClient = std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(queueServer->port()));
    // Without the extension figures every run sends the same file as it always did; by hash the
    // server would hold it from the second run on and nothing would be sent.
    if (withExtension) {
      Greet(*serverClient);
    } else {
      serverClient->SetUploadExtension(0);
    }
  }

  // Each upload figure alternates with runs of the ceiling, so that both see the same machine.
  const auto compress = [&] {
    const auto start = Clock::now();
    compressed = LZ4_compress_default(input.data(), output.data(), static_cast<int>(size), bound);
    return Seconds(start);
  };
  std::vector<double> lz4Times;
  std::vector<double> sinkTimes;
  std::vector<double> hashSinkTimes;
  for (int run = 0; run < runs; ++run) {
    lz4Times.push_back(compress());
    // 2 and 2h take turns in going first, so that neither always meets the memory the other
    // has just freed.
    if (hashSinkClient && run % 2 == 1) hashSinkTimes.push_back(uploadOf(*hashSinkClient, serverInput));
    sinkTimes.push_back(upload(sinkClient));
    if (hashSinkClient && run % 2 == 0) hashSinkTimes.push_back(uploadOf(*hashSinkClient, serverInput));
  }
  if (hashSink && (hashSink->hashedChunks() != static_cast<uint64_t>(runs) ||
                   hashSink->questions() != static_cast<uint64_t>(runs))) {
    Fail("the uploads to the sink that offers the extension did not all ask and name the file by its hash");
  }
  if (piecesOnly) {
    // Figures 1 and 2 as above, then the figures of uploads in pieces alone.
    const double lz4 = Median(lz4Times);
    std::printf("1. LZ4_compress_default alone, touched buffers:  %7.1f MB/s  (%.0f ms, the ceiling)\n", mb / lz4,
                lz4 * 1e3);
    std::printf("2. UploadFile to a discard sink:                  %7.1f MB/s  (%.0f ms) %.2f of 1 (target >= 1.0)\n",
                mb / Median(sinkTimes), Median(sinkTimes) * 1e3, lz4 / Median(sinkTimes));
    std::printf("   every run, against the ceiling run beside it: %s\n", EveryRun(lz4Times, sinkTimes).c_str());
    output = std::vector<char>();
    input = std::vector<char>();
    serverClient.reset();
    queueServer.reset();
    if (!haveServer) Fail("the figures of uploads in pieces need the server");
    PiecesFigures(server, data, work, runs, recordingOld, recordingNew, withBig);
    std::filesystem::remove_all(work);
    std::printf("  load average at the end: %s\n", LoadAverage().c_str());
    return 0;
  }
  std::vector<double> lz4ServerTimes;
  std::vector<double> serverTimes;
  for (int run = 0; serverClient && run < runs; ++run) {
    if (withExtension) Restamp(copy);
    lz4ServerTimes.push_back(compress());
    serverTimes.push_back(uploadOf(*serverClient, serverInput));
  }
  output = std::vector<char>();
  serverClient.reset();
  queueServer.reset();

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
  const double toHashSink = hashSinkTimes.empty() ? 0 : Median(hashSinkTimes);
  if (!hashSinkTimes.empty()) {
    std::printf("2h. the same by content hash (sink offers it):    %7.1f MB/s  (%.0f ms) %.2f of 2 (target >= 0.90)\n",
                mb / toHashSink, toHashSink * 1e3, toSink / toHashSink);
    std::printf("   every run, against the run of 2 beside it:    %s\n", EveryRun(sinkTimes, hashSinkTimes).c_str());
  }
  if (!serverTimes.empty()) {
    const double toServer = Median(serverTimes);
    const double lz4Server = Median(lz4ServerTimes);
    std::printf("3. UploadFile to the local queue server:          %7.1f MB/s  (%.0f ms) %.2f of 1 (target >= 0.70;"
                " ceiling in these runs %.1f MB/s)\n",
                mb / toServer, toServer * 1e3, lz4Server / toServer, mb / lz4Server);
    std::printf("   every run, against the ceiling run beside it: %s\n", EveryRun(lz4ServerTimes, serverTimes).c_str());
    if (withExtension) {
      std::printf("   by content hash, fresh content in every run:  %.2f of 2h (target >= 0.75), %.2f of 2\n",
                  toHashSink / toServer, toSink / toServer);
    }
  } else if (withServer) {
    std::printf("3. UploadFile to the local queue server:          skipped (%s not found)\n", server.c_str());
  }
  input = std::vector<char>();

  // 6. Eight clients at once, each with its own file of 128 MiB, to one server.
  if (withExtension && haveServer) {
    constexpr int kClients = 8;
    const uint64_t each = std::min<uint64_t>(size, uint64_t{128} << 20);
    std::vector<std::string> files;
    {
      const std::vector<char> whole = ReadAll(copy);
      for (int i = 0; i < kClients; ++i) {
        const uint64_t offset = size > each ? (static_cast<uint64_t>(i) * each) % (size - each + 1) : 0;
        files.push_back(work + "/client-" + std::to_string(i) + ".bin");
        WriteFile(files.back(), whole.data() + offset, each);
      }
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      QueueServer many(server);
      std::vector<std::unique_ptr<lre::VELRdgBatchHttpClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(many.port())));
        Greet(*clients.back());
        Restamp(files[static_cast<size_t>(i)]);
      }
      std::mutex mutex;
      std::condition_variable started;
      bool go = false;
      std::atomic<int> failed{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
          {
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&] { return go; });
          }
          VELUnicodeString link;
          if (clients[static_cast<size_t>(i)]->UploadFile(VELUnicodeString(files[static_cast<size_t>(i)]), link) != S_OK ||
              link.IsEmpty()) {
            ++failed;
          }
        });
      }
      const auto start = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
      }
      started.notify_all();
      for (auto& t : threads) t.join();
      times.push_back(Seconds(start));
      if (failed > 0) Fail("an upload of the eight clients failed");
    }
    for (const auto& f : files) std::filesystem::remove(f);
    const double t = Median(times);
    std::printf("6. 8 clients at once, 128 MiB each, to the server: %7.1f MB/s restored  (%.0f ms for %.0f MB;"
                " target >= 1500)\n",
                kClients * static_cast<double>(each) / 1e6 / t, t * 1e3, kClients * static_cast<double>(each) / 1e6);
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

  // 7. On the 1 Gb/s link to the server: the first send of fresh content, then the same file
  // again, which the server holds (the question answers "complete" and nothing is sent).
  if (withExtension && withLink && haveServer) {
    QueueServer linked(server);
    Relay relay(linked.port(), 125e6);
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(relay.port()));
    Greet(client);  // through the relay: the offer reaches the client untouched
    std::vector<double> firsts;
    std::vector<double> again;
    std::vector<double> againBytes;
    for (int run = 0; run < runs; ++run) {
      Restamp(copy);
      firsts.push_back(TimeUpload(client, copy));
      const uint64_t before = relay.passed();
      again.push_back(TimeUpload(client, copy));
      againBytes.push_back(static_cast<double>(relay.passed() - before));
    }
    const double first = Median(firsts);
    const double second = Median(again);
    std::printf("7. 1 Gb/s link to the server: first send %.2f s, re-send %.3f s (%.0f bytes sent):  %.3f of the first"
                " (target <= 0.10)\n",
                first, second, Median(againBytes), second / first);
  }

  // 8. Resume on the 1 Gb/s link: chunks of 64 MiB in child processes. A full send, then a send
  // cut when chunk 4 of 8 starts (chunks 0 to 3 accepted), then a new process that sends the same
  // file again and goes on from chunk 4.
  if (withExtension && withLink && haveServer) {
    QueueServer resumed(server);
    Relay relay(resumed.port(), 125e6);
    const std::vector<std::string> env = {"VELRdgChunkSize=64M"};
    // A fresh process has seen no offer yet: the children ask the question of every server (2).
    const std::vector<std::string> child = {"--upload-child", std::to_string(relay.port()), copy, "2"};
    const auto secondsOf = [](const std::string& text) {
      const size_t at = text.find("seconds=");
      if (at == std::string::npos) Fail("an upload child did not tell its time");
      return std::strtod(text.c_str() + at + 8, nullptr);
    };
    const uint64_t chunk = uint64_t{64} << 20;
    const uint64_t chunks = (size + chunk - 1) / chunk;
    std::vector<double> fullTimes, fullBytes, resumeTimes, resumeBytes;
    for (int run = 0; run < runs && chunks >= 2; ++run) {
      Restamp(copy);
      uint64_t before = relay.passed();
      auto full = RunSelf(child, env, false);
      if (full.first != 0) Fail("the full send of the resume figure failed");
      fullTimes.push_back(secondsOf(full.second));
      fullBytes.push_back(static_cast<double>(relay.passed() - before));

      Restamp(copy);
      const uint64_t cutsBefore = relay.cuts();
      relay.CutAt("&chunk=" + std::to_string(chunks / 2) + "&", uint64_t{4} << 20);
      auto broken = RunSelf(child, env, true);  // its error lines are expected
      relay.CutAt("", 0);
      if (broken.first != 3 || relay.cuts() == cutsBefore) Fail("the cut send of the resume figure did not fail as cut");

      before = relay.passed();
      auto resume = RunSelf(child, env, false);
      if (resume.first != 0) Fail("the resumed send failed");
      resumeTimes.push_back(secondsOf(resume.second));
      resumeBytes.push_back(static_cast<double>(relay.passed() - before));
    }
    if (!fullTimes.empty()) {
      const double bytes = Median(resumeBytes) / Median(fullBytes);
      const double time = Median(resumeTimes) / Median(fullTimes);
      std::printf("8. resume on the 1 Gb/s link, %llu chunks of 64 MiB, cut at chunk %llu: full send %.2f s %.0f MB,"
                  " resumed %.2f s %.0f MB\n",
                  static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(chunks / 2),
                  Median(fullTimes), Median(fullBytes) / 1e6, Median(resumeTimes), Median(resumeBytes) / 1e6);
      std::printf("   resumed / full: bytes %.3f (target <= 0.55), time %.3f (target <= 0.6)\n", bytes, time);
    }
  }

  busyLoops.reset();

  // 5. Peak resident memory of a process that uploads the file once.
  {
    Sink once(0);
    const auto [code, text] = RunSelf({"--upload-once", std::to_string(once.port()), data}, {}, false);
    if (code != 0) Fail("the upload child failed");
    const size_t marker = text.find("peak_kB=");
    if (marker == std::string::npos) Fail("the upload child did not tell its peak memory");
    const double peak = std::strtod(text.c_str() + marker + 8, nullptr) / 1024.0;
    // The default chunk is 1 GiB, so the whole input (at most 2016 MiB) is one or two chunks.
    const uint64_t chunkSize = std::min<uint64_t>(size, uint64_t{1} << 30);
    const double limit = LZ4_compressBound(static_cast<int>(chunkSize)) / 1048576.0 + 128.0;
    std::printf("5. Peak resident memory of the client:           %7.0f MiB  (limit %.0f MiB: bound of one chunk + 128 MiB)\n",
                peak, limit);
  }

  // 9. Disk: ten uploads of one file under ten names (hard links) to a fresh server.
  if (withExtension && haveServer) {
    std::vector<double> shares;
    for (int run = 0; run < runs; ++run) {
      QueueServer fresh(server);
      lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(fresh.port()));
      Greet(client);
      Restamp(copy);
      std::vector<std::string> names;
      for (int i = 0; i < 10; ++i) {
        names.push_back(work + "/take-" + std::to_string(i) + ".bin");
        std::filesystem::remove(names.back());
        std::filesystem::create_hard_link(copy, names.back());
        TimeUpload(client, names.back());
      }
      shares.push_back(static_cast<double>(DiskUsage(fresh.cache())) / static_cast<double>(size));
      for (const auto& n : names) std::filesystem::remove(n);
    }
    const double share = Median(shares);
    std::printf("9. Disk: 10 uploads of one file under 10 names:  %7.0f MiB in the cache folder, %.3f of the file"
                " (target <= 1.05)\n",
                share * static_cast<double>(size) / 1048576.0, share);
  }

  if (withPieces && haveServer) PiecesFigures(server, data, work, runs, recordingOld, recordingNew, withBig);

  std::filesystem::remove_all(work);
  std::printf("  load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
