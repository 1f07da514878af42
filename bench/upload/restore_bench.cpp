// rdg-bench-restore: how fast the queue server takes in one large chunk, the way the client
// compresses it (CompressBlock: pieces of 16 MiB joined into one block), posted with and without
// the promise pieces=16777216, and with the cuts of its pieces announced too; and 8 clients
// posting 128 MiB each at once.
//
//   rdg-bench-restore <VELQelServer.exe> [input file] [runs]
//
// Each figure is timed from the first byte sent to the end of the answer (the compression is
// done before), over plain sockets on 127.0.0.1, and is the median of the runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include "restore/BlockProgress.h"
#include "VELRdgBatchBlockCompressor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rdg-bench-restore: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Block {
  std::vector<char> bytes;
  size_t length = 0;  // uncompressed
  std::string cuts;   // the value of `cuts`: where the pieces start
};

// What a chunk's query says of its block.
enum class Promise { kNone, kPieces, kCuts };

Block Compress(const char* data, size_t length) {
  lre::utilities::client::BlockCompression how;
  Block block;
  block.length = length;
  block.bytes.resize(lre::utilities::client::BlockCompressBound(static_cast<int>(length), how));
  const int n = lre::utilities::client::CompressBlock(data, block.bytes.data(), static_cast<int>(length), how);
  if (n <= 0) Fail("CompressBlock failed");
  block.bytes.resize(static_cast<size_t>(n));
  // The client announces the sequences where its pieces start; the server's walk finds the same.
  velqel::BlockProgress progress(length);
  progress.RecordCuts(how.pieceLength, 1);
  progress.Advance(block.bytes.data(), block.bytes.size());
  for (const velqel::BlockCut& cut : progress.cuts()) {
    block.cuts += (block.cuts.empty() ? "" : ",") + std::to_string(cut.position) + ":" + std::to_string(cut.output);
  }
  return block;
}

// Posts the block as a whole file; the seconds from the first byte sent to the whole answer.
double Post(int port, const Block& block, const std::string& name, Promise promise) {
  const int fd = Connect(port);
  if (fd < 0) Fail("cannot connect to the server");
  std::string head = "POST /upload2?filename=" + name + "&length=" + std::to_string(block.length) +
                     (promise != Promise::kNone ? "&pieces=16777216" : "") +
                     (promise == Promise::kCuts ? "&cuts=" + block.cuts : "") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nCache-control: no-cache\r\nContent-Length: " + std::to_string(block.bytes.size()) +
                     "\r\n\r\n";
  const auto start = Clock::now();
  const auto sendAll = [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) Fail("sending failed");
      p += sent;
      n -= static_cast<size_t>(sent);
    }
  };
  sendAll(head.data(), head.size());
  sendAll(block.bytes.data(), block.bytes.size());
  std::string answer;
  char buffer[4096];
  size_t bodyStart = std::string::npos;
  size_t contentLength = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (bodyStart == std::string::npos) {
      const size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      bodyStart = end + 4;
      const size_t at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < end) contentLength = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
    }
    if (answer.size() >= bodyStart + contentLength) break;
  }
  const double seconds = Seconds(start);
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) Fail("the server refused the chunk: " + answer.substr(0, 300));
  return seconds;
}

// Finished uploads are removed between runs, so that the disk does not fill, and so are the
// contents the server holds: every run then stores its file as new content, as a first upload
// does, rather than dropping it for the copy held (whose removal of hundreds of megabytes of
// fresh pages would be timed too).
void RemoveUploads(const std::filesystem::path& cache) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cache, ec)) {
    if (entry.path().filename().string().rfind('.', 0) == 0) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
  for (const auto& entry : std::filesystem::directory_iterator(cache / ".content", ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: rdg-bench-restore <VELQelServer.exe> [input file] [runs]");
  const std::string server = argv[1];
  const std::string input = argc > 2 ? argv[2] : "/tmp/rdg-bench-upload-512M.bin";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  std::ifstream in(input, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t whole = size_t(512) << 20;
  if (data.size() < whole) Fail("the input " + input + " holds less than 512 MiB");
  data.resize(whole);

  const auto startCompress = Clock::now();
  const Block big = Compress(data.data(), whole);
  const double compressSeconds = Seconds(startCompress);
  constexpr int kClients = 8;
  const size_t small = size_t(128) << 20;
  std::vector<Block> smalls;
  for (int i = 0; i < 4; ++i) smalls.push_back(Compress(data.data() + i * small, small));
  data = std::vector<char>();

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("rdg-bench-restore." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const int port = FreePort();
  std::vector<std::string> args = {server, "-cache", (folder / "cache").string(), "-out", (folder / "out").string(),
                                   "-port", std::to_string(port), "-bind", "127.0.0.1"};
  std::vector<char*> argvServer;
  for (auto& a : args) argvServer.push_back(a.data());
  argvServer.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, server.c_str(), nullptr, nullptr, argvServer.data(), environ) != 0) Fail("cannot start " + server);
  for (const auto start = Clock::now(); Seconds(start) < 10;) {
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const double mb = static_cast<double>(whole) / 1e6;
  std::printf("Input: %s, 512 MiB compressed by CompressBlock to %.1f MB in %.0f ms (%.0f MB/s), median of %d runs\n",
              input.c_str(), big.bytes.size() / 1e6, compressSeconds * 1e3, mb / compressSeconds, runs);
  // The server's own steps on one thread, for reference: the walk of the sequences as the body
  // arrives, and one decode of the whole block into touched memory.
  {
    std::vector<double> walks;
    std::vector<double> decodes;
    std::vector<char> out(whole, 1);
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      velqel::BlockProgress progress(whole);
      progress.RecordCuts(16 << 20, 4 << 20);
      for (size_t received = 0; received < big.bytes.size();) {
        received = std::min(big.bytes.size(), received + 65536);
        progress.Advance(big.bytes.data(), received);
      }
      uint64_t restored = 0;
      if (!progress.Finish(big.bytes.data(), big.bytes.size(), restored) || restored != whole) Fail("the walk failed");
      walks.push_back(Seconds(start));
      start = Clock::now();
      if (LZ4_decompress_safe(big.bytes.data(), out.data(), static_cast<int>(big.bytes.size()), static_cast<int>(whole)) !=
          static_cast<int>(whole)) {
        Fail("the block does not decode");
      }
      decodes.push_back(Seconds(start));
    }
    std::printf("walk of the sequences alone: %5.0f ms; LZ4_decompress_safe into touched memory: %5.0f ms\n",
                Median(walks) * 1e3, Median(decodes) * 1e3);
  }
  const auto said = [](Promise promise) {
    return promise == Promise::kNone     ? "                         "
           : promise == Promise::kPieces ? ", pieces=16777216        "
                                         : ", pieces=16777216 & cuts";
  };
  const Promise promises[] = {Promise::kNone, Promise::kPieces, Promise::kCuts};
  for (const Promise promise : promises) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      times.push_back(Post(port, big, "big.bin", promise));
      RemoveUploads(folder / "cache");
    }
    const double t = Median(times);
    std::printf("one client, 512 MiB%s: %7.0f ms  %7.1f MB/s restored\n", said(promise), t * 1e3, mb / t);
  }
  for (const Promise promise : promises) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      std::vector<std::thread> clients;
      const auto start = Clock::now();
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { Post(port, smalls[i % 4], "part" + std::to_string(i) + ".bin", promise); });
      }
      for (auto& client : clients) client.join();
      times.push_back(Seconds(start));
      RemoveUploads(folder / "cache");
    }
    const double t = Median(times);
    const double restored = static_cast<double>(small) * kClients / 1e9;
    std::printf("%d clients at once, 128 MiB each%s: %7.0f ms  %5.2f GB/s restored in all\n", kClients, said(promise),
                t * 1e3, restored / t);
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
