// The progress handler of an upload: the stages and bytes it is told, a cancel between chunks
// and while a chunk's request is in flight, and a handler that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::FirstChunkAnswer;
using httpclienttest::kTestChunkSize;
using rdgtest::LogCapture;
using rdgtest::TestHttpServer;
using Stage = lre::VELRdgBatchProgress::Stage;

struct Seen {
  Stage stage;
  uint64_t done;
  uint64_t total;
  uint32_t chunk;
  uint32_t chunkCount;
};

TEST(UploadProgress, TellsEveryStageOfEveryChunkWithTheBytesDone) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("three.bin", CompressibleText(2 * kTestChunkSize + 100));
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"link", "u1"));
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  std::vector<Seen> seen;
  client.SetProgressHandler([&](const lre::VELRdgBatchProgress& p) {
    EXPECT_EQ(std::string(p.file), path);
    EXPECT_GE(p.bytesPerSecond, 0.0);
    if (p.stage == Stage::kReading || seen.empty() || seen.back().stage != p.stage || seen.back().chunk != p.chunk) {
      seen.push_back({p.stage, p.bytesDone, p.bytesTotal, p.chunk, p.chunkCount});
    } else {
      EXPECT_GE(p.bytesDone, seen.back().done);  // within a stage the bytes only grow
      seen.back().done = p.bytesDone;
    }
    return true;
  });
  VELUnicodeString link;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);

  const uint64_t size = 2 * kTestChunkSize + 100;
  std::vector<Stage> stages;
  for (const Seen& s : seen) stages.push_back(s.stage);
  EXPECT_EQ(stages, (std::vector<Stage>{Stage::kReading, Stage::kCompressing, Stage::kSending, Stage::kCompressing,
                                        Stage::kSending, Stage::kCompressing, Stage::kSending, Stage::kDone}));
  EXPECT_EQ(seen.front().total, 0u);  // not known while the file is read
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].total, size);
    EXPECT_EQ(seen[i].chunkCount, 3u);
    EXPECT_LE(seen[i].done, size);
  }
  EXPECT_EQ(seen[1].chunk, 0u);
  EXPECT_EQ(seen[3].chunk, 1u);
  EXPECT_EQ(seen[3].done, kTestChunkSize);  // the first chunk is with the server
  EXPECT_EQ(seen.back().done, size);
}

TEST(UploadProgress, ACancelBetweenChunksEndsTheUploadBeforeTheNextRequest) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("three.bin", CompressibleText(3 * kTestChunkSize));
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"link", "u1"));
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  client.SetProgressHandler([](const lre::VELRdgBatchProgress& p) { return !(p.stage == Stage::kCompressing && p.chunk == 1); });
  VELUnicodeString link("before");
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  EXPECT_EQ(link.str(), "before");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(log.Only({"error"}), std::vector<std::string>{"error: Upload cancelled"});
}

TEST(UploadProgress, ACancelWhileTheChunksRequestIsInFlightStopsItAtOnce) {
  // The server reads the head and then neither reads nor answers: the request would stand until
  // the low-speed limit gave up on it a minute later.
  rdgtest::RawHttpServer server([](rdgtest::RawConnection& connection) {
    rdgtest::RawMessage request;
    if (connection.ReadHead(request)) connection.Stall(/*read=*/false);
  });
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("one.bin", CompressibleText(1000));
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  std::atomic<int> sendingReports{0};
  client.SetProgressHandler([&](const lre::VELRdgBatchProgress& p) {
    if (p.stage != Stage::kSending) return true;
    return ++sendingReports < 3;  // the stage change, one report in flight, then cancel
  });
  VELUnicodeString link;
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  EXPECT_EQ(sendingReports.load(), 3);
  EXPECT_EQ(log.Only({"error"}), std::vector<std::string>{"error: Upload cancelled"});
  EXPECT_EQ(log.Count("debug: Sending request..."), 1u);  // a cancel is not retried
}

TEST(UploadProgress, WhatTheHandlerThrowsReachesTheCallerAndTheClientServesAgain) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("two.bin", CompressibleText(2 * kTestChunkSize));
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"link", "u1"));
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  for (const Stage thrownAt : {Stage::kReading, Stage::kSending}) {
    SCOPED_TRACE(static_cast<int>(thrownAt));
    int sending = 0;
    client.SetProgressHandler([&](const lre::VELRdgBatchProgress& p) {
      // At kSending the second report comes from within the transfer.
      if (p.stage == thrownAt && (thrownAt != Stage::kSending || ++sending == 2)) throw std::runtime_error("host");
      return true;
    });
    VELUnicodeString link;
    EXPECT_THROW(client.UploadFile(VELUnicodeString(path), link), std::runtime_error);
  }
  client.SetProgressHandler(nullptr);
  VELUnicodeString link;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_EQ(link.str(), "link");
}

std::u16string Ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A server that takes uploads by content hash and holds the first `heldChunks` chunks of every
// file (all of them when that is the file's chunk count): the upload sends only the rest.
class HoldingQueue {
 public:
  explicit HoldingQueue(int heldChunks)
      : server_([heldChunks](rdgtest::RawConnection& connection) {
          rdgtest::RawMessage request;
          while (connection.ReadMessage(request)) {
            const bool question = request.Target().rfind("/upload2/lookup?", 0) == 0;
            const std::string chunkCount = request.Target().substr(request.Target().find("chunk_count=") + 12);
            const bool all = question && std::stoi(chunkCount) == heldChunks;
            // A chunk's answer says complete at the last chunk, as the server's does.
            const size_t chunkAt = request.Target().find("&chunk=");
            const bool last = !question && chunkAt != std::string::npos &&
                              std::stoi(request.Target().substr(chunkAt + 7)) + 1 == std::stoi(chunkCount);
            nlohmann::json answer{{"state", all ? "complete" : "partial"}, {"complete", all || last}, {"id", "h1"},
                                  {"file", rdgtest::UnitsOf(Ascii16("http://" + request.Header("Host") + "/files/h1/held.bin"))}};
            if (question && !all) answer["chunk"] = heldChunks;
            std::string response = rdgtest::RawResponse(200, "application/json", answer.dump());
            response.insert(response.find("\r\n") + 2, "VELQel-Extensions: upload-hash\r\n");
            if (!connection.Write(response)) return;
          }
        }) {}
  int port() const { return server_.port(); }

 private:
  rdgtest::RawHttpServer server_;
};

// The rate counts the bytes that moved: after a resume not those the server held, and none for
// a file the server had whole. At the end the chunk is the chunk count and every byte is done.
TEST(UploadProgress, TheRateCountsOnlyTheBytesSentAndTheEndIsTheChunkCount) {
  const int kChunks = 40;
  const struct {
    const char* name;
    int held;
  } cases[] = {{"resumed after 36 chunks", 36}, {"held whole", kChunks}};
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("held.bin", CompressibleText(kChunks * kTestChunkSize));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingQueue queue(c.held);
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(queue.port()));
    client.SetUploadExtension(2);
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{};
    Clock::time_point last{};
    lre::VELRdgBatchProgress done;
    client.SetProgressHandler([&](const lre::VELRdgBatchProgress& p) {
      last = Clock::now();
      if (first == Clock::time_point{}) first = last;
      done = p;
      return true;
    });
    const Clock::time_point before = Clock::now();
    VELUnicodeString link;
    ASSERT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
    EXPECT_EQ(done.stage, Stage::kDone);
    EXPECT_EQ(done.bytesDone, done.bytesTotal);
    EXPECT_EQ(done.chunk, done.chunkCount);
    EXPECT_EQ(done.chunkCount, static_cast<uint32_t>(kChunks));
    // The rate is bytes over the time since the upload started, which lies between the first
    // report and the call: bytes counted that never moved would show several times the bytes sent.
    const double moved = static_cast<double>((kChunks - c.held) * kTestChunkSize);
    const double sinceFirst = std::chrono::duration<double>(last - first).count();
    const double sinceCall = std::chrono::duration<double>(last - before).count();
    EXPECT_LE(done.bytesPerSecond * sinceFirst, 3 * moved) << done.bytesPerSecond;
    EXPECT_GE(done.bytesPerSecond * sinceCall, moved / 3) << done.bytesPerSecond;
  }
}

}  // namespace
