// The queue server against clients that try to keep others out: bodies trickled in behind large
// announcements, unfinished uploads that squat the quota, and questions that keep uploads looking
// active. Each case runs the real server program over 127.0.0.1, scaled down with the server's
// own settings (small quotas, short times) so that it takes seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"

using rdgtest::Answer;
using rdgtest::Block;
using rdgtest::ChunkTarget;

namespace {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port from the loopback address `source`; -1 when it fails.
int ConnectFrom(const char* source, int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

bool SendAll(int sock, const std::string& bytes) {
  return ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends `request` and returns the status of the answer, 0 when none came within `timeout`.
int StatusWithin(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int sock = ConnectFrom("127.0.0.1", port);
  if (sock < 0 || !SendAll(sock, request)) return 0;
  std::string answer;
  const auto until = Clock::now() + timeout;
  while (answer.size() < 12 && Clock::now() < until) {
    pollfd entry{sock, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(sock);
  return answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string PlainChunk(int port, const std::string& name, const std::string& data) {
  const std::string block = Block(data);
  return "POST " + ChunkTarget(name, data.size(), "", 0, 1) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(block.size()) +
         "\r\n\r\n" + block;
}

// The query of a chunk of an upload by hash: size and hash on the first chunk.
std::string HashChunkTarget(const std::string& name, const std::string& data, size_t chunkSize, const std::string& id,
                            size_t chunk) {
  const size_t count = (data.size() + chunkSize - 1) / chunkSize;
  const size_t length = std::min(chunkSize, data.size() - chunk * chunkSize);
  std::string target = ChunkTarget(name, length, id, chunk, count);
  if (chunk == 0) target += "&size=" + std::to_string(data.size()) + "&hash=" + rdgtest::ContentHashOf(data);
  return target;
}

// Connections that announce a body and send a byte of it now and then, until the server ends
// them; how long each stayed open.
class Tricklers {
 public:
  explicit Tricklers(std::chrono::milliseconds pace) : pace_(pace) {}
  ~Tricklers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Conn& conn : conns_) ::close(conn.sock);
  }
  // Opens one that sends `head` and a first byte; false when it cannot.
  bool Open(const char* source, int port, const std::string& head) {
    const int sock = ConnectFrom(source, port);
    if (sock < 0 || !SendAll(sock, head + "x")) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    conns_.push_back({sock, Clock::now(), {}});
    return true;
  }
  void Go() {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (Conn& conn : conns_) {
            if (conn.ended != Clock::time_point()) continue;
            pollfd entry{conn.sock, POLLIN, 0};
            // An answer or the end: the server let go of it.
            if (::poll(&entry, 1, 0) > 0 || !SendAll(conn.sock, "x")) conn.ended = Clock::now();
          }
        }
        std::this_thread::sleep_for(pace_);
      }
    });
  }
  // How many are still open after `timeout` of waiting for them all to end.
  size_t StillOpenAfter(std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      size_t open = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Conn& conn : conns_) open += conn.ended == Clock::time_point() ? 1 : 0;
      }
      if (open == 0 || Clock::now() >= until) return open;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  struct Conn {
    int sock;
    Clock::time_point opened;
    Clock::time_point ended;
  };
  const std::chrono::milliseconds pace_;
  std::mutex mutex_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DenialOfServiceTest : public rdgtest::QueueServerFixture {};

// Bodies that announce large chunks and trickle in hold neither the unfinished uploads' quota
// (what they announce is not reserved) nor the workers (each must keep to the floor over its
// window, and the slowest give way while others wait), however long the length they announce
// would have taken at the floor.
TEST_F(DenialOfServiceTest, SlowBodiesHoldNeitherTheQuotaNorTheWorkers) {
  Start({"-max-unfinished-size", "64M", "-body-seconds", "3"});
  const std::string oneMiB = rdgtest::RealisticData(size_t(1) << 20);
  Tricklers slow(std::chrono::milliseconds(500));
  // Four first chunks announcing 16 MiB each, the whole quota, in bodies of 1 MiB.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slow.Open("127.0.0.2", port(),
                          "POST " + ChunkTarget("big.bin", size_t(16) << 20, "", 0, 2) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n"));
  }
  slow.Go();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(StatusWithin(port(), PlainChunk(port(), "while-squatted.bin", oneMiB), std::chrono::seconds(5)), 200)
      << "an upload beside four trickled bodies that announce the whole quota";

  // As many job documents of 20 MB as there are workers, each a byte every half second: 300 s
  // at the floor of 64 KiB/s had the announced length counted.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(slow.Open("127.0.0.3", port(),
                          "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 20000000\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto asked = Clock::now();
  EXPECT_EQ(StatusWithin(port(), PlainChunk(port(), "while-busy.bin", oneMiB), std::chrono::seconds(8)), 200)
      << "an upload while trickled bodies take every worker";
  EXPECT_EQ(StatusWithin(port(), "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(8)),
            200);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(6));
  // Each trickled body is cut off within its window of 3 s once it has a worker.
  EXPECT_EQ(slow.StillOpenAfter(std::chrono::seconds(12)), 0u);
  EXPECT_TRUE(JobFolders().empty());
  EXPECT_EQ(rdgtest::Get(port(), "/jobs").status, 200);
}

// Unfinished uploads by hash whose small bodies restored to a large first chunk fill the quota;
// once they stop progressing, the least recently progressed gives its room to a new upload, also
// after a restart that loaded them.
TEST_F(DenialOfServiceTest, UnfinishedUploadsByHashGiveTheirRoomOnceTheyStop) {
  Start({"-max-unfinished-size", "3M", "-idle-upload-seconds", "2"});
  const size_t kChunk = size_t(1) << 20;
  std::vector<std::string> ids;
  std::vector<std::string> files;
  for (const char letter : {'a', 'b', 'c'}) {
    files.push_back(std::string(2 * kChunk, letter));
    const std::string name = std::string(1, letter) + ".bin";
    const std::string body = Block(files.back().substr(0, kChunk));
    ASSERT_LT(body.size(), 8192u);
    const Answer first = rdgtest::Post(port(), HashChunkTarget(name, files.back(), kChunk, "", 0), body);
    ASSERT_EQ(first.status, 200) << first.body;
    ids.push_back(first.Json()["id"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string data = rdgtest::RealisticData(kChunk);
  // While they progress, the quota is theirs.
  const Answer refused = rdgtest::Post(port(), ChunkTarget("new.bin", kChunk, "", 0, 1), Block(data));
  EXPECT_EQ(refused.status, 507) << refused.body;

  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const Answer admitted = rdgtest::Post(port(), ChunkTarget("new.bin", kChunk, "", 0, 1), Block(data));
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  const auto next = [&](size_t i) {
    return rdgtest::Post(port(), HashChunkTarget(std::string(1, "abc"[i]) + ".bin", files[i], kChunk, ids[i], 1),
                         Block(files[i].substr(kChunk)));
  };
  EXPECT_EQ(next(0).status, 404);  // progressed least recently: forgotten
  EXPECT_TRUE(server_->WaitForStderr("to make room within 3145728 bytes (-max-unfinished-size)"))
      << server_->Stderr();

  // After a restart the two left are loaded, idle since their last chunk: a chunk of 2 MiB
  // takes the room of the older one.
  Restart({"-max-unfinished-size", "3M", "-idle-upload-seconds", "2"});
  const std::string twoMiB = rdgtest::RealisticData(2 * kChunk);
  const Answer afterRestart = rdgtest::Post(port(), ChunkTarget("two.bin", twoMiB.size(), "", 0, 1), Block(twoMiB));
  EXPECT_EQ(afterRestart.status, 200) << afterRestart.body;
  EXPECT_EQ(next(1).status, 404);
  const Answer last = next(2);
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.Json()["complete"], true);
}

// Questions about unfinished uploads are no progress: uploads that only questions keep asking
// about give their places to new uploads of their client once idle.
TEST_F(DenialOfServiceTest, QuestionsKeepNoUploadActive) {
  Start({"-max-client-uploads", "3", "-idle-upload-seconds", "1"});
  std::vector<std::string> files;
  std::vector<std::string> questions;
  for (const char letter : {'a', 'b', 'c'}) {
    files.push_back(std::string(2000, letter));
    const std::string name = std::string(1, letter) + ".bin";
    const Answer first =
        rdgtest::Post(port(), HashChunkTarget(name, files.back(), 1000, "", 0), Block(files.back().substr(0, 1000)));
    ASSERT_EQ(first.status, 200) << first.body;
    questions.push_back("/upload2/lookup?filename=" + name + "&size=2000&hash=" + rdgtest::ContentHashOf(files.back()) +
                        "&length=1000&chunk_count=2");
  }
  const auto began = Clock::now();
  while (Clock::now() - began < std::chrono::milliseconds(1500)) {
    for (const std::string& question : questions) {
      const Answer answer = rdgtest::Post(port(), question, "");
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.Json()["state"], "partial");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string data = rdgtest::RealisticData(1000);
  const Answer fresh = rdgtest::Post(port(), ChunkTarget("fresh.bin", data.size(), "", 0, 2), Block(data));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(rdgtest::Post(port(), questions[0], "").Json()["state"], "none");
}

}  // namespace
