// POST /upload2 and GET /files against the real server program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/ScratchDir.h"

using rdgtest::Answer;
using rdgtest::Block;
using rdgtest::ChunkTarget;
using rdgtest::QueueServerProcess;

namespace {

// Uploads files in chunks over HTTP and compares three views of the result: the status of each
// answer, the bytes served under /files/, and the contents of the cache folder. The first chunk's
// answer gives an id that the later chunks must carry. Until the last chunk arrives the bytes lie
// in .partial under that id; then they appear in a folder named by the id, under the file's own
// name. StoredUploads and Unfinished look at these two places. Each test calls Start before its
// first request, in some cases with limits that its numbers are built around.
class UploadTest : public rdgtest::QueueServerFixture {
 protected:
  // The upload folders in the cache: everything but the lock and the unfinished uploads.
  std::vector<std::string> StoredUploads() const {
    std::vector<std::string> names;
    for (const auto& name : rdgtest::List(cache())) {
      // Only these two names are skipped, so any other stray entry in the cache also makes the
      // emptiness checks fail.
      if (name != ".lock" && name != ".partial") names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> Unfinished() const { return rdgtest::List(cache() + "/.partial"); }
};

TEST_F(UploadTest, StoresFilesOfOneAndOfSeveralChunksByteForByte) {
  Start();
  // The expected request count is the size divided by the chunk size, rounded up. With k = 65536,
  // two and a half chunks are 163840 bytes, sent as 65536 + 65536 + 32768, which makes three
  // requests. In the last case the third chunk holds just 5 bytes.
  const size_t k = 64 * 1024;
  struct Case {
    const char* what;
    size_t size;
    size_t chunkSize;
    size_t requests;
  };
  const Case cases[] = {
      {"ten bytes", 10, size_t(1) << 30, 1},
      {"a large single chunk", 6 * 1024 * 1024 + 123, size_t(1) << 30, 1},
      {"exactly one chunk size", k, k, 1},
      {"three chunk sizes", 3 * k, k, 3},
      {"two and a half chunk sizes", 5 * k / 2, k, 3},
      {"large chunks, the later ones at odd offsets", 2 * (5 * 1024 * 1024 + 7) + 5, 5 * 1024 * 1024 + 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = rdgtest::RealisticData(c.size);
    const std::string name = std::string("capture-") + std::to_string(c.size) + ".lmnx";
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, data, c.chunkSize);
    // Stops the test if the client split the file differently, as the case would then no longer
    // cover the chunking it is named for.
    ASSERT_EQ(upload.answers.size(), c.requests);
    for (const Answer& answer : upload.answers) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.contentType, "application/json");
    }
    EXPECT_EQ(upload.id.size(), 32u);
    EXPECT_EQ(upload.link, "http://127.0.0.1:" + std::to_string(port()) + "/files/" + upload.id + "/" + name);
    // The stored file is read straight from disk, then fetched through the link, so a fault in
    // storing can be told from a fault in serving.
    EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + upload.id + "/" + name), data);
    const Answer served = rdgtest::Get(port(), rdgtest::LinkPath(upload.link));
    EXPECT_EQ(served.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the served size and not megabytes of
    // data.
    EXPECT_TRUE(served.body == data) << "served " << served.body.size() << " bytes";
  }
  EXPECT_TRUE(Unfinished().empty());
}

TEST_F(UploadTest, KeepsNamesThatNeedPercentEncoding) {
  Start();
  // The names hold characters with a meaning in URLs, multi-byte UTF-8, and punctuation that a URL
  // may carry unencoded. The list elements are C strings, so each pass builds its own std::string.
  for (const std::string name : {"a b&c#d%e+f=g?.txt", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.json", "~-_.x"}) {
    SCOPED_TRACE(name);
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, "payload of " + name, 1 << 20);
    ASSERT_EQ(upload.answers.size(), 1u);
    ASSERT_EQ(upload.answers[0].status, 200) << upload.answers[0].body;
    EXPECT_EQ(upload.link, "http://127.0.0.1:" + std::to_string(port()) + "/files/" + upload.id + "/" +
                               rdgtest::Encode(name));
    // The folder holds the plain name while the link holds the encoded one: encoding belongs to
    // the URL and must not reach the disk.
    EXPECT_EQ(rdgtest::List(cache() + "/" + upload.id), std::vector<std::string>{name});
    EXPECT_EQ(rdgtest::Get(port(), rdgtest::LinkPath(upload.link)).body, "payload of " + name);
  }
}

TEST_F(UploadTest, ServesAFileOnlyOnceItsLastChunkArrived) {
  Start();
  const std::string data = rdgtest::RealisticData(3000);
  // 3000 bytes go out as three chunks of 1000; the last two arguments of the target are the chunk
  // index, counted from 0, and the chunk count.
  const Answer first = rdgtest::Post(port(), ChunkTarget("part.bin", 1000, "", 0, 3), Block(data.substr(0, 1000)));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Json()["id"];
  // The link is already in the first answer, as code units, so the same path can be requested
  // before and after the upload is complete.
  const std::string path = rdgtest::LinkPath(rdgtest::AsciiOfUnits(first.Json()["file"]));
  EXPECT_EQ(first.Json()["complete"], false);
  EXPECT_EQ(rdgtest::Get(port(), path).status, 404);
  EXPECT_TRUE(StoredUploads().empty());
  // An unfinished upload is a single entry in .partial whose name is the id.
  EXPECT_EQ(Unfinished(), std::vector<std::string>{id});

  ASSERT_EQ(rdgtest::Post(port(), ChunkTarget("part.bin", 1000, id, 1, 3), Block(data.substr(1000, 1000))).status, 200);
  EXPECT_EQ(rdgtest::Get(port(), path).status, 404);
  // Index 2 of 3 is the last chunk, and its answer is the one that must turn "complete" to true.
  const Answer last = rdgtest::Post(port(), ChunkTarget("part.bin", 1000, id, 2, 3), Block(data.substr(2000)));
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(last.Json()["complete"], true);
  EXPECT_EQ(rdgtest::Get(port(), path).body, data);
  EXPECT_TRUE(Unfinished().empty());
}

// Each refusal is a 4xx with a text/plain reason and leaves nothing stored.
TEST_F(UploadTest, RefusesBadChunksAndStoresNothing) {
  Start({"-max-chunk-length", "600", "-max-chunk-count", "4", "-max-file-size", "1000"});
  const std::string ten = "0123456789";
  const std::string unknownId(32, 'a');
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"no filename", "/upload2?length=10", Block(ten), 400, "parameter-missing"},
      {"no length", "/upload2?filename=a.bin", Block(ten), 400, "parameter-missing"},
      {"length not a number", "/upload2?filename=a.bin&length=ten", Block(ten), 400, "parameter-invalid"},
      {"negative length", "/upload2?filename=a.bin&length=-10", Block(ten), 400, "parameter-invalid"},
      {"length with a sign", "/upload2?filename=a.bin&length=%2B10", Block(ten), 400, "parameter-invalid"},
      {"filename twice", "/upload2?filename=a.bin&filename=b.bin&length=10", Block(ten), 400, "parameter-repeated"},
      {"slash in the name", "/upload2?filename=..%2Fescape&length=10", Block(ten), 400, "file-name-invalid"},
      {"absolute name", "/upload2?filename=%2Ftmp%2Fx&length=10", Block(ten), 400, "file-name-invalid"},
      {"backslash in the name", "/upload2?filename=a%5Cb&length=10", Block(ten), 400, "file-name-invalid"},
      {"dot dot", "/upload2?filename=..&length=10", Block(ten), 400, "file-name-invalid"},
      {"dot dot inside", "/upload2?filename=a..b&length=10", Block(ten), 400, "file-name-invalid"},
      {"dot", "/upload2?filename=.&length=10", Block(ten), 400, "file-name-invalid"},
      {"NUL in the name", "/upload2?filename=a%00b&length=10", Block(ten), 400, "file-name-invalid"},
      {"empty name", "/upload2?filename=&length=10", Block(ten), 400, "file-name-invalid"},
      {"name too long", "/upload2?filename=" + std::string(256, 'n') + "&length=10", Block(ten), 400, "file-name-invalid"},
      {"block restores fewer bytes", "/upload2?filename=a.bin&length=11", Block(ten), 400, "block-invalid"},
      {"block restores more bytes", "/upload2?filename=a.bin&length=9", Block(ten), 400, "block-invalid"},
      {"not a block", "/upload2?filename=a.bin&length=10", std::string("\xFF\xFF\xFF\xFF garbage", 12), 400, "block-invalid"},
      {"empty body", "/upload2?filename=a.bin&length=10", "", 400, "block-invalid"},
      {"bytes after the block", "/upload2?filename=a.bin&length=10", Block(ten) + "x", 400, "block-invalid"},
      {"body longer than any block", "/upload2?filename=a.bin&length=10", std::string(100, 'x'), 400, "block-invalid"},
      {"chunk without chunk_count", "/upload2?filename=a.bin&length=10&chunk=0", Block(ten), 400, "parameter-invalid"},
      {"chunk_count without chunk", "/upload2?filename=a.bin&length=10&chunk_count=2", Block(ten), 400, "parameter-invalid"},
      {"chunk count 0", "/upload2?filename=a.bin&length=10&chunk=0&chunk_count=0", Block(ten), 400, "parameter-invalid"},
      {"chunk index past the count", "/upload2?filename=a.bin&length=10&chunk=2&chunk_count=2", Block(ten), 400, "parameter-invalid"},
      {"id on the first chunk", "/upload2?filename=a.bin&length=10&id=" + unknownId + "&chunk=0&chunk_count=2",
       Block(ten), 400, "upload-id"},
      {"later chunk without id", "/upload2?filename=a.bin&length=10&chunk=1&chunk_count=2", Block(ten), 400, "upload-id"},
      {"empty id", "/upload2?filename=a.bin&length=10&id=&chunk=1&chunk_count=2", Block(ten), 400, "parameter-invalid"},
      {"unknown id", "/upload2?filename=a.bin&length=10&id=" + unknownId + "&chunk=1&chunk_count=2", Block(ten), 404, "upload-unknown"},
      {"id that is a path", "/upload2?filename=a.bin&length=10&id=..%2F..&chunk=1&chunk_count=2", Block(ten), 404, "upload-unknown"},
      {"chunk above the length limit", "/upload2?filename=a.bin&length=601", Block(std::string(601, 'x')), 413, "chunk-too-long"},
      {"chunk count above the limit", "/upload2?filename=a.bin&length=10&chunk=0&chunk_count=5", Block(ten), 413, "too-many-chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.code) << answer.body;
    EXPECT_EQ(answer.contentType, "text/plain");
    EXPECT_GT(answer.body.size(), 1u);
    EXPECT_TRUE(StoredUploads().empty());
    EXPECT_TRUE(Unfinished().empty());
  }
  EXPECT_EQ(rdgtest::List(dir_.path()), (std::vector<std::string>{"Cache", "Images"}));
}

TEST_F(UploadTest, RefusesBodiesOfUnknownLength) {
  Start();
  const std::string block = Block("0123456789");
  char size[16];
  // Chunked transfer encoding writes sizes in hexadecimal: a block of 26 bytes would be announced
  // as 1a. The closing chunk of size 0 makes the body complete, so the missing Content-Length is
  // the reason left for a 411.
  std::snprintf(size, sizeof size, "%zx", block.size());
  const std::string chunked = "POST /upload2?filename=a.bin&length=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + block + "\r\n0\r\n\r\n";
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(rdgtest::RawExchange(port(), chunked).rfind("HTTP/1.1 411", 0), 0u);
  // A body that is announced far larger than it is: refused without waiting for it.
  const std::string huge = "POST /upload2?filename=a.bin&length=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Length: 10000000000\r\n\r\n" + block;
  const std::string answer = rdgtest::RawExchange(port(), huge);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  // The announced body never arrives in full, so the connection cannot carry another request and
  // the server has to say that it closes it.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(StoredUploads().empty());
  EXPECT_TRUE(Unfinished().empty());
}

// A refused later chunk changes nothing: the upload goes on from where it was.
TEST_F(UploadTest, RefusedChunkLeavesTheUploadWhereItWas) {
  Start({"-max-file-size", "2500"});
  const std::string data = rdgtest::RealisticData(2400);
  const auto part = [&](int i) { return data.substr(static_cast<size_t>(i) * 800, 800); };
  const Answer first = rdgtest::Post(port(), ChunkTarget("f.bin", 800, "", 0, 3), Block(part(0)));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Json()["id"];

  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    const char* code;
  };
  const Case refused[] = {
      {"bad block", ChunkTarget("f.bin", 800, id, 1, 3), Block(part(1).substr(1)), 400, "block-invalid"},
      {"out of order", ChunkTarget("f.bin", 800, id, 2, 3), Block(part(2)), 409, "chunk-out-of-order"},
      {"repeated first chunk", ChunkTarget("f.bin", 800, id, 0, 3), Block(part(0)), 400, "upload-id"},
      {"other name", ChunkTarget("g.bin", 800, id, 1, 3), Block(part(1)), 400, "upload-mismatch"},
      {"other chunk count", ChunkTarget("f.bin", 800, id, 1, 4), Block(part(1)), 400, "upload-mismatch"},
      {"above the file size limit", ChunkTarget("f.bin", 1800, id, 1, 3), Block(std::string(1800, 'z')), 413, "file-too-large"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.code) << answer.body;
    EXPECT_EQ(answer.contentType, "text/plain");
    EXPECT_EQ(rdgtest::ReadFile(cache() + "/.partial/" + id), part(0));
  }
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 1, 3), Block(part(1))).status, 200);
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 2, 3), Block(part(2))).status, 200);
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + id + "/f.bin"), data);
  // The last chunk sent again with other bytes: a complete upload takes nothing more.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 2, 3), Block(part(1))).status, 409);
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + id + "/f.bin"), data);
}

TEST_F(UploadTest, RefusesAChunkWhileAnotherOfTheSameUploadIsArriving) {
  Start();
  const std::string data = rdgtest::RealisticData(2000);
  const Answer first = rdgtest::Post(port(), ChunkTarget("f.bin", 1000, "", 0, 2), Block(data.substr(0, 1000)));
  ASSERT_EQ(first.status, 200);
  const std::string id = first.Json()["id"];
  // Both senders use this same valid block, so the second can be refused only because the first is
  // still busy with the upload.
  const std::string block = Block(data.substr(1000));

  // The first sender stops halfway through its body.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Content-Length announces the whole block but only half of it follows, which keeps the server
  // waiting inside this request. A raw socket is used because the request has to be sent in two
  // pieces.
  const std::string head = "POST " + ChunkTarget("f.bin", 1000, id, 1, 2) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Content-Length: " + std::to_string(block.size()) + "\r\n\r\n" +
                           block.substr(0, block.size() / 2);
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; without it SIGPIPE
  // would end the test program.
  ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Gives the server time to take up the first request. If the second one were handled first, it
  // would be a normal next chunk and not a conflict.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const Answer second = rdgtest::Post(port(), ChunkTarget("f.bin", 1000, id, 1, 2), block);
  EXPECT_EQ(second.status, 409) << second.body;

  // The refusal must not have disturbed the first sender: once the other half arrives, its request
  // completes the upload.
  const std::string rest = block.substr(block.size() / 2);
  ASSERT_EQ(::send(sock, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  char answer[16] = {};
  // "HTTP/1.1 200" has 12 characters, so more than that must arrive. At most 15 bytes are read
  // into the zeroed buffer of 16, which keeps it terminated for the string comparison.
  ASSERT_GT(::recv(sock, answer, sizeof answer - 1, MSG_WAITALL), 12);
  ::close(sock);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + id + "/f.bin"), data);
}

TEST_F(UploadTest, ServesOnlyFinishedUploadsUnderTheirNames) {
  Start();
  const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), "real.json", "{}", 1 << 20);
  ASSERT_EQ(upload.answers.at(0).status, 200);
  // The targets are a wrong name under a real id, an unknown id with the right name, two encoded
  // climbs towards the lock file, an id without a name, and the folder of unfinished uploads. All
  // get the same 404.
  for (const std::string& target : std::vector<std::string>{"/files/" + upload.id + "/other.json", "/files/" + std::string(32, 'b') + "/real.json",
        "/files/" + upload.id + "/..%2F..%2F.lock", std::string("/files/..%2F.lock/x"), "/files/" + upload.id,
        "/files/.partial/" + upload.id}) {
    SCOPED_TRACE(target);
    const Answer answer = rdgtest::Get(port(), target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.contentType, "text/plain");
  }
}

}  // namespace
