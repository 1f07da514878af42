// Uploads to the real local queue server (VELQelServer.exe, a child process on a free port with
// its folders in a scratch folder): what it stores and serves under the link is the file, byte
// for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

extern char** environ;

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::kTestChunkSize;
using httpclienttest::LogCapture;

const std::string kServer = std::string(RDG_BIN_DIR) + "/VELQelServer.exe";

int UnusedPort() {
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

class QueueServer {
 public:
  explicit QueueServer(const rdgtest::ScratchDir& dir) : port_(UnusedPort()), cache_(dir.Join("cache")) {
    std::vector<std::string> args = {kServer, "-cache", cache_, "-out", dir.Join("out"), "-port", std::to_string(port_),
                                     "-bind", "127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, kServer.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    httplib::Client probe("127.0.0.1", port_);
    const auto start = std::chrono::steady_clock::now();
    while (pid_ > 0 && !probe.Get("/jobs") && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~QueueServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;

  int port() const { return port_; }
  const std::string& cache() const { return cache_; }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string cache_;
};

std::string RandomBytes(size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Every regular file under `folder` called `name`.
std::vector<std::string> FilesNamed(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(entry.path().string());
  }
  return found;
}

struct RoundTripCase {
  const char* name;
  std::string fileName;
  std::string content;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class QueueServerRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(QueueServerRoundTrip, StoredFileEqualsTheOriginal) {
  if (::access(kServer.c_str(), X_OK) != 0) GTEST_SKIP() << kServer << " is not built";
  const RoundTripCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("upload/" + c.fileName, c.content);
  QueueServer server(dir);

  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  VELUnicodeString link;
  LogCapture log;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_TRUE(log.LinesStartingWith("error").empty());

  // The link is the server's own: it serves the file under it.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(link.str().compare(0, prefix.size(), prefix), 0) << link.str();
  httplib::Client reader("127.0.0.1", server.port());
  const auto served = reader.Get(link.str().substr(prefix.size()).c_str());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(served->body == c.content) << "served " << served->body.size() << " bytes";

  // And it keeps it under its name, unchanged.
  const auto stored = FilesNamed(server.cache(), c.fileName);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(rdgtest::ReadFile(stored[0]) == c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueServerRoundTrip,
    ::testing::Values(RoundTripCase{"TenBytes", "ten.bin", "0123456789"},
                      RoundTripCase{"ThreeAndAHalfChunks", "scene.lmnx", CompressibleText(7 * kTestChunkSize / 2)},
                      RoundTripCase{"IncompressibleChunks", "noise.jpg", RandomBytes(3 * kTestChunkSize)},
                      RoundTripCase{"NameThatNeedsEncoding", "sc\xC3\xA8ne & co #1.json", CompressibleText(2 * kTestChunkSize + 5)}));

// With the default chunk size a file of 40 MiB goes as one chunk, which the client compresses
// in pieces on several cores and joins into one block: the server restores exactly the file,
// including the piece that does not compress and whose bytes join the literal runs around it.
TEST(QueueServerRoundTripLargeChunk, OneChunkCompressedInPiecesIsStoredUnchanged) {
  if (::access(kServer.c_str(), X_OK) != 0) GTEST_SKIP() << kServer << " is not built";
  rdgtest::ScratchDir dir;
  const size_t piece = size_t{16} << 20;
  const std::string content = CompressibleText(piece) + RandomBytes(piece) + CompressibleText(piece / 2 + 3, 9);
  const std::string path = dir.Write("large.lmnx", content);
  QueueServer server(dir);

  const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-httpclient-probe",
                                        {"upload", std::to_string(server.port()), path},
                                        {{"VELRdgChunkSize", std::nullopt}, {"VELRdgDebug", std::string("1")}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("result=0 link=http://127.0.0.1:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Creating chunk"), std::string::npos) << "one chunk expected";
  const auto stored = FilesNamed(server.cache(), "large.lmnx");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(rdgtest::ReadFile(stored[0]) == content);
}

}  // namespace
