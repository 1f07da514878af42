// Uploads to the real local queue server (VELQelServer.exe, a child process on a port it
// chooses, with its folders in a scratch folder): what it stores and serves under the link is the
// file, byte for byte.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::kTestChunkSize;
using rdgtest::LogCapture;

// The queue server with its cache and output folders in `dir`.
class QueueServer : public rdgtest::QueueServerProcess {
 public:
  explicit QueueServer(const rdgtest::ScratchDir& dir)
      : QueueServerProcess({"-cache", dir.Join("cache"), "-out", dir.Join("out"), "-port", "0", "-bind", "127.0.0.1"}),
        cache_(dir.Join("cache")) {}
  const std::string& cache() const { return cache_; }

 private:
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
  const RoundTripCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("upload/" + c.fileName, c.content);
  QueueServer server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();

  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  VELUnicodeString link;
  LogCapture log;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_TRUE(log.Only({"error"}).empty());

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
// including the piece that does not compress and whose bytes join the literal runs around it,
// whether the chunk goes as always or by content hash, with the pieces and the cuts of its block.
TEST(QueueServerRoundTripLargeChunk, OneChunkCompressedInPiecesIsStoredUnchanged) {
  const size_t piece = size_t{16} << 20;
  const std::string content = CompressibleText(piece) + RandomBytes(piece) + CompressibleText(piece / 2 + 3, 9);
  for (const bool byHash : {false, true}) {
    SCOPED_TRACE(byHash ? "by hash" : "as always");
    rdgtest::ScratchDir dir;
    const std::string path = dir.Write("large.lmnx", content);
    QueueServer server(dir);
    ASSERT_TRUE(server.started()) << server.Stderr();

    const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-httpclient-probe",
                                          {"upload", std::to_string(server.port()), path, "1", byHash ? "2" : "0"},
                                          {{"VELRdgChunkSize", std::nullopt}, {"VELRdgDebug", std::string("3")}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("result=0 link=http://127.0.0.1:"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Creating chunk"), std::string::npos) << "one chunk expected";
    // The debug line of every request names its target.
    EXPECT_EQ(result.out.find("&pieces=16777216&cuts=") != std::string::npos, byHash) << result.out;
    const auto stored = FilesNamed(server.cache(), "large.lmnx");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(rdgtest::ReadFile(stored[0]) == content);
  }
}

// The queue server of this build offers uploads by content hash in its answers: with the
// default setting the first upload to it goes as before and teaches the client the offer; the
// same file uploaded again, under its own name or another, is then not sent at all, and the
// server holds its content once.
TEST(QueueServerUploadExtension, AFileTheServerHoldsIsNotSentAgainAndIsStoredOnce) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("upload/scene.lmnx", content);
  const std::string other = dir.Write("upload/take2.lmnx", content);
  rdgtest::QueueServerProcess server(
      {"-v", "-cache", dir.Join("cache"), "-out", dir.Join("out"), "-port", "0", "-bind", "127.0.0.1"});
  ASSERT_TRUE(server.started()) << server.Stderr();

  // The requests of `what` in the server's log so far; its lines arrive a moment after the
  // answers, so the count waits up to two seconds for `atLeast` of them.
  const auto count = [&server](const std::string& what, size_t atLeast = 0) {
    size_t found = 0;
    for (int wait = 0; wait < 200; ++wait) {
      const std::string log = server.Stdout();
      found = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++found;
      if (found >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  };
  httplib::Client reader("127.0.0.1", server.port());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  const auto served = [&](const std::string& link) {
    EXPECT_EQ(link.compare(0, prefix.size(), prefix), 0) << link;
    const auto answer = reader.Get(link.substr(prefix.size()).c_str());
    return answer && answer->status == 200 ? answer->body : std::string("not served");
  };

  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  client.SetUploadInPieces(false);  // the chunks by content hash, not the pieces it also offers
  VELUnicodeString first;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path.c_str()), first), S_OK);
  EXPECT_EQ(count(" /upload2/lookup?"), 0u) << "asked before the server offered";
  const size_t chunks = count(" /upload2?", 3);
  EXPECT_EQ(chunks, 3u);

  LogCapture log;
  VELUnicodeString again;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path.c_str()), again), S_OK);
  VELUnicodeString renamed;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(other.c_str()), renamed), S_OK);
  EXPECT_EQ(count(" /upload2/lookup?", 2), 2u);
  EXPECT_EQ(count(" /upload2?"), chunks) << "a chunk was sent again";
  EXPECT_NE(log.Text().find("The server already holds " + other + ": nothing sent"), std::string::npos)
      << log.Text();
  EXPECT_TRUE(served(first.str()) == content);
  EXPECT_TRUE(served(again.str()) == content);
  EXPECT_NE(again.str(), first.str());
  EXPECT_EQ(renamed.str().substr(renamed.str().rfind('/') + 1), "take2.lmnx");
  EXPECT_TRUE(served(renamed.str()) == content);

  // One content on the disk, linked under each of the three uploads.
  const std::vector<std::string> held = rdgtest::List(dir.Join("cache") + "/.content");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(std::filesystem::hard_link_count(dir.Join("cache") + "/.content/" + held[0]), 4u);
}

}  // namespace
