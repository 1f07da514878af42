// Uploads by content hash against the real queue server under faults: a connection cut and a
// server killed in the middle of an upload, a server restarted between two chunks, a byte
// changed on the way, two clients sending the same file at once, another file under the same
// name, and no room left for the rest of a resumed upload. Nothing but whole files the client
// sent is ever stored under a final name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FaultTestSupport.h"
#include "QueueProxy.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Ports.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using faulttest::FinalFiles;
using faulttest::Problems;
using faulttest::QueueProxy;
using rdgtest::LogCapture;

constexpr size_t kChunk = 65536;  // VELRdgChunkSize of the fault programs
constexpr int kAlways = 2;        // SetUploadExtension: ask every server

// A relay whose answers' links name it, as the client takes them only on the port it asked.
QueueProxy::Options OwnLinks() {
  QueueProxy::Options options;
  options.ownLinks = true;
  return options;
}

// Such a relay that holds the first request whose target contains `target`, sending none of it.
QueueProxy::Options HoldAt(const std::string& target) {
  QueueProxy::Options options = OwnLinks();
  options.holdAt = target;
  return options;
}

std::unique_ptr<rdgtest::QueueServerProcess> StartServer(const rdgtest::ScratchDir& dir,
                                                         const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"-v", "-port", "0", "-cache", dir.Join("cache"), "-out", dir.Join("out")};
  args.insert(args.end(), more.begin(), more.end());
  return std::make_unique<rdgtest::QueueServerProcess>(args);
}

// Uploads `path` through 127.0.0.1:port, asking the server about the file's hash first.
long Upload(int port, const std::string& path, std::string& link) {
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port));
  client.SetUploadExtension(kAlways);
  client.SetUploadInPieces(false);  // the chunks by content hash, not the pieces the server also offers
  VELUnicodeString got(link.c_str());
  const long result = client.UploadFile(VELUnicodeString(path.c_str()), got);
  link = got.CastToCharPtr();
  return result;
}

// The chunk uploads among the proxy's requests, by their "chunk=" values.
std::vector<std::string> ChunksSent(const QueueProxy& proxy) {
  std::vector<std::string> chunks;
  for (const std::string& target : proxy.Targets()) {
    if (target.rfind("/upload2?", 0) != 0) continue;
    const size_t at = target.find("&chunk=");
    chunks.push_back(at == std::string::npos ? "whole" : target.substr(at + 7, target.find('&', at + 7) - at - 7));
  }
  return chunks;
}

size_t Questions(const QueueProxy& proxy) {
  size_t count = 0;
  for (const std::string& target : proxy.Targets()) count += target.rfind("/upload2/lookup?", 0) == 0;
  return count;
}

std::string Served(int port, const std::string& link) {
  const rdgtest::Answer answer = rdgtest::Get(port, rdgtest::LinkPath(link));
  return answer.status == 200 ? answer.body : "HTTP " + std::to_string(answer.status);
}

TEST(UploadByHashFaults, AServerKilledInTheMiddleIsResumedByTheNextUploadAfterItsRestart) {
  const rdgtest::ScratchDir dir;
  const std::string big = faulttest::NoiseBytes(8 * kChunk, 11);
  const std::string path = dir.Write("big.bin", big);
  auto first = StartServer(dir);
  ASSERT_TRUE(first->started()) << first->Stderr();
  QueueProxy proxy(first->port(), HoldAt("&chunk=4&chunk_count=8"));

  LogCapture log;
  std::string link;
  auto sent = std::async(std::launch::async, [&] { return Upload(proxy.port(), path, link); });
  ASSERT_TRUE(proxy.WaitUntilHeld(60)) << first->Stdout();
  EXPECT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
  first.reset();
  proxy.Release();
  EXPECT_EQ(sent.get(), E_FAIL);  // its retries find no server
  EXPECT_TRUE(FinalFiles(dir.Join("cache")).empty());

  // The restarted server still holds chunks 0 to 3; the next upload of the file sends the rest.
  auto second = StartServer(dir);
  ASSERT_TRUE(second->started()) << second->Stderr();
  proxy.SetUpstream(second->port());
  proxy.ClearCounts();
  ASSERT_EQ(Upload(proxy.port(), path, link), S_OK) << log.Text();
  EXPECT_EQ(Questions(proxy), 1u);
  EXPECT_EQ(ChunksSent(proxy), (std::vector<std::string>{"4", "5", "6", "7"}));
  EXPECT_LT(proxy.BodyBytes(), big.size() * 55 / 100);
  EXPECT_TRUE(Served(second->port(), link) == big);
  EXPECT_EQ(FinalFiles(dir.Join("cache")).count("big.bin"), 1u);
  EXPECT_EQ(second->Stop(SIGTERM), 0);
}

TEST(UploadByHashFaults, AServerRestartedBetweenTwoChunksTakesTheClientsRetry) {
  const rdgtest::ScratchDir dir;
  const std::string big = faulttest::NoiseBytes(6 * kChunk + 7, 12);
  const std::string path = dir.Write("big.bin", big);
  auto first = StartServer(dir);
  ASSERT_TRUE(first->started()) << first->Stderr();
  QueueProxy proxy(first->port(), HoldAt("&chunk=3&chunk_count=7"));

  std::string link;
  auto sent = std::async(std::launch::async, [&] { return Upload(proxy.port(), path, link); });
  ASSERT_TRUE(proxy.WaitUntilHeld(60)) << first->Stdout();
  // A server that stops keeps an unfinished upload by hash; the next one loads it.
  EXPECT_EQ(first->Stop(SIGTERM), 0);
  first.reset();
  auto second = StartServer(dir);
  ASSERT_TRUE(second->started()) << second->Stderr();
  proxy.SetUpstream(second->port());
  proxy.Release();
  EXPECT_EQ(sent.get(), S_OK);
  EXPECT_TRUE(Served(second->port(), link) == big);
  EXPECT_EQ(second->Stop(SIGTERM), 0);
}

TEST(UploadByHashFaults, AByteChangedOnTheWayIsRefusedAndNothingIsStored) {
  const rdgtest::ScratchDir dir;
  const std::string big = faulttest::NoiseBytes(3 * kChunk, 13);
  const std::string path = dir.Write("big.bin", big);
  auto server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();
  // The block of chunk 1 still restores to its length, but not to the client's bytes.
  QueueProxy::Options tampering = OwnLinks();
  tampering.tamper = [](const rdgtest::RawMessage& request, std::string& body) {
    return request.Target().find("&chunk=1&") != std::string::npos && faulttest::ChangeFirstLiteral(body);
  };
  QueueProxy proxy(server->port(), tampering);

  LogCapture log;
  std::string link = "none";
  EXPECT_EQ(Upload(proxy.port(), path, link), E_FAIL);
  EXPECT_EQ(link, "none");
  const auto problems = Problems(log);
  bool saysHash = false;
  for (const std::string& line : problems) saysHash |= line.find("hash") != std::string::npos;
  EXPECT_TRUE(saysHash) << log.Text();
  EXPECT_NE(log.Text().find("HTTP 422"), std::string::npos) << log.Text();
  EXPECT_TRUE(FinalFiles(dir.Join("cache")).empty());
  EXPECT_TRUE(rdgtest::List(dir.Join("cache") + "/.content").empty());

  // Sent again unchanged, the file goes through whole.
  ASSERT_EQ(Upload(server->port(), path, link), S_OK) << log.Text();
  EXPECT_TRUE(Served(server->port(), link) == big);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST(UploadByHashFaults, TwoClientsSendingTheSameFileAtOnceBothSucceedAndItIsStoredOnce) {
  const rdgtest::ScratchDir dir;
  const std::string big = faulttest::NoiseBytes(12 * kChunk, 14);
  const std::string one = dir.Write("one.bin", big);
  const std::string two = dir.Write("two.bin", big);
  auto server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();

  std::string linkOne;
  std::string linkTwo;
  auto first = std::async(std::launch::async, [&] { return Upload(server->port(), one, linkOne); });
  auto second = std::async(std::launch::async, [&] { return Upload(server->port(), two, linkTwo); });
  EXPECT_EQ(first.get(), S_OK);
  EXPECT_EQ(second.get(), S_OK);
  EXPECT_TRUE(Served(server->port(), linkOne) == big);
  EXPECT_TRUE(Served(server->port(), linkTwo) == big);
  EXPECT_NE(linkOne, linkTwo);
  // One content, linked under both names.
  const auto contents = rdgtest::List(dir.Join("cache") + "/.content");
  ASSERT_EQ(contents.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((dir.Join("cache") + "/.content/" + contents[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 3u);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST(UploadByHashFaults, AnotherFileUnderTheSameNameIsNotResumedFromTheFirstOne) {
  const rdgtest::ScratchDir dir;
  const std::string before = faulttest::NoiseBytes(6 * kChunk, 15);
  const std::string after = faulttest::NoiseBytes(6 * kChunk, 16);
  const std::string path = dir.Write("scene.bin", before);
  auto server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();
  {
    QueueProxy proxy(server->port(), HoldAt("&chunk=3&chunk_count=6"));
    std::string link;
    auto sent = std::async(std::launch::async, [&] { return Upload(proxy.port(), path, link); });
    ASSERT_TRUE(proxy.WaitUntilHeld(60));
    proxy.SetUpstream(rdgtest::UnusedPort());
    proxy.Release();
    EXPECT_EQ(sent.get(), E_FAIL);
  }
  dir.Write("scene.bin", after);
  QueueProxy proxy(server->port(), OwnLinks());
  std::string link;
  ASSERT_EQ(Upload(proxy.port(), path, link), S_OK);
  EXPECT_EQ(ChunksSent(proxy), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(Served(server->port(), link) == after);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST(UploadByHashFaults, NoRoomForTheRestOfAResumedUploadFailsItAndKeepsWhatTheServerHolds) {
  const rdgtest::ScratchDir dir;
  const std::string big = faulttest::NoiseBytes(8 * kChunk, 17);
  const std::string path = dir.Write("big.bin", big);
  auto server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();
  {
    QueueProxy proxy(server->port(), HoldAt("&chunk=4&chunk_count=8"));
    std::string link;
    auto sent = std::async(std::launch::async, [&] { return Upload(proxy.port(), path, link); });
    ASSERT_TRUE(proxy.WaitUntilHeld(60));
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    proxy.Release();
    EXPECT_EQ(sent.get(), E_FAIL);
  }
  // The cache folder has room for one more chunk only.
  server = StartServer(dir, {"-max-unfinished-size", std::to_string(5 * kChunk)});
  ASSERT_TRUE(server->started()) << server->Stderr();
  {
    LogCapture log;
    std::string link;
    EXPECT_EQ(Upload(server->port(), path, link), E_FAIL);
    EXPECT_NE(log.Text().find("HTTP 507"), std::string::npos) << log.Text();
  }
  EXPECT_TRUE(FinalFiles(dir.Join("cache")).empty());
  EXPECT_EQ(server->Stop(SIGTERM), 0);

  // With room again the upload goes on from the chunk after the last one the server took.
  server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();
  QueueProxy proxy(server->port(), OwnLinks());
  std::string link;
  ASSERT_EQ(Upload(proxy.port(), path, link), S_OK);
  EXPECT_EQ(ChunksSent(proxy), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_TRUE(Served(server->port(), link) == big);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// A plain queue that takes over the port the client knew an offering server on: the client's
// first question meets it and is refused without an error line, and the uploads after it go as
// they always did; the offering server's own links come through a relay that names itself.
TEST(UploadByHashFaults, APlainServerThatTakesOverThePortIsAskedOnceAndLogsNoError) {
  const rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.bin", faulttest::NoiseBytes(3 * kChunk, 18));
  auto server = StartServer(dir);
  ASSERT_TRUE(server->started()) << server->Stderr();
  std::atomic<int> answered{0};
  rdgtest::RawHttpServer plain([&answered](rdgtest::RawConnection& connection) {
    rdgtest::RawMessage request;
    while (connection.ReadMessage(request)) {
      if (!connection.Write(faulttest::QueueAnswer(request, ++answered))) return;
    }
  });
  QueueProxy proxy(server->port(), OwnLinks());
  // A client of its own for each upload, as the uploader makes one per Send: a connection kept
  // from before the takeover would still reach the first server through the relay.
  const auto upload = [&] {
    const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(proxy.port()));  // once offered
    client.SetUploadInPieces(false);
    VELUnicodeString link;
    const long result = client.UploadFile(VELUnicodeString(path.c_str()), link);
    return result == S_OK ? std::string(link.CastToCharPtr()) : std::string("failed");
  };

  ASSERT_NE(upload(), "failed");  // learns the offer
  proxy.ClearCounts();
  const std::string held = upload();
  EXPECT_EQ(Questions(proxy), 1u);
  EXPECT_TRUE(ChunksSent(proxy).empty());  // the server's link, on the relay, is taken
  EXPECT_EQ(held.rfind("http://127.0.0.1:" + std::to_string(proxy.port()) + "/files/", 0), 0u) << held;

  proxy.SetUpstream(plain.port());
  LogCapture log;
  for (const size_t questions : {1u, 0u}) {
    SCOPED_TRACE(questions);
    proxy.ClearCounts();
    const std::string link = upload();
    EXPECT_EQ(link.rfind("http://queue/files/", 0), 0u) << link;
    EXPECT_EQ(Questions(proxy), questions);
    EXPECT_EQ(ChunksSent(proxy), (std::vector<std::string>{"0", "1", "2"}));
  }
  EXPECT_TRUE(Problems(log).empty()) << log.Text();
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

}  // namespace
