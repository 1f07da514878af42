// UploadFile and the queue's upload-hash extension, against a queue of the tests' own on raw
// sockets that records every request as it came: a server that never offered the extension, one
// that is never asked, and one that refused the question see today's requests byte for byte;
// a server that speaks it is asked once the file is hashed and is sent nothing, the chunks it
// lacks, or the whole file with its size and hash.
#include <gtest/gtest.h>

#include <lz4.h>
#include <xxhash.h>

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Query.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::Decompress;
using httpclienttest::kTestChunkSize;
using nlohmann::json;
using rdgtest::LogCapture;
using rdgtest::QueryValue;
using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;
using rdgtest::RawResponse;
using Stage = lre::VELRdgBatchProgress::Stage;

constexpr char kOffer[] = "VELQel-Extensions: upload-hash";

// The hash as the server writes it: XXH3-128, high 64 bits first, in lowercase hexadecimal.
std::string HashOf(const std::string& data) {
  const XXH128_hash_t hash = XXH3_128bits(data.data(), data.size());
  char text[33];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(hash.high64),
                static_cast<uint64_t>(hash.low64));
  return text;
}

std::string JsonAnswer(int status, const json& body) { return RawResponse(status, "application/json", body.dump()); }

// The server's link of upload `id` of scene.lmnx, on the address the client reached.
std::string LinkOf(int port, const std::string& id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/files/" + id + "/scene.lmnx";
}

// The port a request was sent to, by its Host header.
int PortOf(const RawMessage& request) {
  const std::string host = request.Header("Host");
  return std::atoi(host.substr(host.rfind(':') + 1).c_str());
}

json Units(const std::string& text) {
  std::u16string units;
  for (const char c : text) units += static_cast<char16_t>(c);
  return rdgtest::UnitsOf(units);
}

// The answer of a question that found upload `id` in `state`, with the link the server gives.
json Found(const RawMessage& request, const std::string& state, const std::string& id) {
  json answer{{"state", state}, {"complete", state == "complete"}, {"id", id}};
  answer["file"] = Units(LinkOf(PortOf(request), id));
  return answer;
}

// The answer to a chunk of upload `id`: complete with the last one.
json Taken(const RawMessage& request, const std::string& id) {
  json answer = Found(request, "partial", id);
  answer.erase("state");
  const std::string chunk = QueryValue(request.Target(), "chunk");
  const std::string count = QueryValue(request.Target(), "chunk_count");
  answer["complete"] = chunk == "<absent>" || std::stoi(chunk) + 1 == std::stoi(count);
  return answer;
}

// A "partial" answer that holds chunks 0 to chunk-1.
json Partial(const RawMessage& request, const std::string& id, int chunk) {
  json answer = Found(request, "partial", id);
  answer["chunk"] = chunk;
  return answer;
}

bool IsQuestion(const RawMessage& request) { return request.Target().rfind("/upload2/lookup?", 0) == 0; }

// A queue on raw sockets. Every answer carries the header line `offer` (none when empty); a
// question is answered by `question` and a chunk by `chunk` (by default the first chunk's JSON
// of upload "u1"). Both get the request and how many of its kind came before it.
//
// The client remembers what a server offered or refused by its port for the whole process, so
// a port must not serve two tests: each queue's listener stays bound until the program ends
// (answering 503 once its test is over), and no later server of the program gets its port.
class ScriptedQueue {
 public:
  using Script = std::function<std::string(const RawMessage& request, int before)>;

  ScriptedQueue(std::string offer, Script question, Script chunk = nullptr)
      : state_(std::make_shared<State>(std::move(offer), std::move(question), std::move(chunk))),
        server_(std::make_unique<RawHttpServer>([state = state_](RawConnection& connection) { state->Serve(connection); })) {}
  ~ScriptedQueue() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->over = true;
    }
    static std::mutex keptMutex;
    static auto* const kept = new std::vector<std::unique_ptr<RawHttpServer>>();  // never destroyed
    std::lock_guard<std::mutex> lock(keptMutex);
    kept->push_back(std::move(server_));
  }
  ScriptedQueue(const ScriptedQueue&) = delete;
  ScriptedQueue& operator=(const ScriptedQueue&) = delete;

  int port() const { return server_->port(); }
  // The header line of every later answer (none when empty): another server on the same port.
  void SetOffer(std::string offer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->offer = std::move(offer);
  }
  std::vector<RawMessage> Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    State(std::string offerLine, Script questionScript, Script chunkScript)
        : offer(std::move(offerLine)), question(std::move(questionScript)), chunk(std::move(chunkScript)) {}

    void Serve(RawConnection& connection) {
      RawMessage request;
      while (connection.ReadMessage(request)) {
        std::string answer;
        std::string offerLine;
        {
          std::lock_guard<std::mutex> lock(mutex);
          offerLine = offer;
          if (over) {
            answer = RawResponse(503, "text/plain", "this test is over\n");
          } else {
            requests.push_back(request);
            if (IsQuestion(request)) {
              answer = question ? question(request, questions++) : RawResponse(404, "text/plain", "not found\n");
            } else {
              answer = chunk ? chunk(request, chunks) : JsonAnswer(200, Taken(request, "u1"));
              ++chunks;
            }
          }
        }
        if (!offerLine.empty()) answer.insert(answer.find("\r\n") + 2, offerLine + "\r\n");
        if (!connection.Write(answer)) return;
      }
    }

    std::string offer;
    const Script question;
    const Script chunk;
    std::mutex mutex;
    bool over = false;  // the test has ended: its scripts may refer to what is gone
    std::vector<RawMessage> requests;
    int questions = 0;
    int chunks = 0;
  };

  std::shared_ptr<State> state_;
  std::unique_ptr<RawHttpServer> server_;
};

// A request as the client sent it: its head and its body.
std::string Bytes(const RawMessage& request) { return request.head + request.body; }

// The request of one plain chunk exactly as the client has always sent it.
std::string TodaysChunk(int port, const std::string& target, const std::string& chunk) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(chunk.size()))), '\0');
  block.resize(static_cast<size_t>(LZ4_compress_default(chunk.data(), block.data(), static_cast<int>(chunk.size()),
                                                        static_cast<int>(block.size()))));
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCache-control: no-cache\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n" + block;
}

// Today's requests of a plain upload of `content` as scene.lmnx to a server whose first answer
// gives the id "u1".
std::vector<std::string> TodaysUpload(int port, const std::string& content) {
  const size_t count = (content.size() + kTestChunkSize - 1) / kTestChunkSize;
  std::vector<std::string> requests;
  for (size_t i = 0; i < count; ++i) {
    const std::string chunk = content.substr(i * kTestChunkSize, kTestChunkSize);
    std::string target = "/upload2?filename=scene.lmnx&length=" + std::to_string(chunk.size());
    if (count > 1) {
      if (i > 0) target += "&id=u1";
      target += "&chunk=" + std::to_string(i) + "&chunk_count=" + std::to_string(count);
    }
    requests.push_back(TodaysChunk(port, target, chunk));
  }
  return requests;
}

struct Upload {
  long result = E_FAIL;
  std::string link = "before";
  std::vector<RawMessage> requests;  // of this upload only
  std::vector<std::string> log;
  std::vector<lre::VELRdgBatchProgress> progress;
};

Upload UploadWith(const lre::VELRdgBatchHttpClient& client, const ScriptedQueue& queue, const std::string& path) {
  Upload upload;
  const size_t before = queue.Requests().size();
  client.SetProgressHandler([&upload](const lre::VELRdgBatchProgress& p) {
    upload.progress.push_back(p);
    return true;
  });
  VELUnicodeString link = "before";
  {
    LogCapture log;
    upload.result = client.UploadFile(VELUnicodeString(path), link);
    upload.log = log.Lines();
  }
  upload.link = link.str();
  const std::vector<RawMessage> all = queue.Requests();
  upload.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  return upload;
}

std::vector<std::string> Targets(const std::vector<RawMessage>& requests) {
  std::vector<std::string> targets;
  for (const RawMessage& request : requests) targets.push_back(request.Target());
  return targets;
}

std::vector<std::string> Errors(const std::vector<std::string>& log) {
  return rdgtest::LinesStartingWith(log, {"error", "warn "});
}

// ---- Today's requests, byte for byte ----

struct PlainCase {
  const char* name;
  int mode;
  bool offers;
  ScriptedQueue::Script question;  // null: 404
  std::vector<int> asking;         // the uploads, of three in a row, that ask the question first
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class TodaysRequests : public ::testing::TestWithParam<PlainCase> {};

TEST_P(TodaysRequests, EveryChunkGoesAsAlwaysAndARefusedQuestionIsAskedOnce) {
  const PlainCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(c.offers ? kOffer : "", c.question);
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(queue.port()));
  client.SetUploadExtension(c.mode);
  const std::vector<std::string> today = TodaysUpload(queue.port(), content);
  const std::string question = "/upload2/lookup?filename=scene.lmnx&size=" + std::to_string(content.size()) +
                               "&hash=" + HashOf(content) + "&length=" + std::to_string(kTestChunkSize) +
                               "&chunk_count=3";

  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("upload " + std::to_string(n));
    const Upload upload = UploadWith(client, queue, path);
    EXPECT_EQ(upload.result, S_OK);
    EXPECT_EQ(upload.link, LinkOf(queue.port(), "u1"));
    std::vector<RawMessage> chunks = upload.requests;
    const bool asks = std::find(c.asking.begin(), c.asking.end(), n) != c.asking.end();
    if (asks) {
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks.front().Target(), question);
      chunks.erase(chunks.begin());
    }
    ASSERT_EQ(chunks.size(), today.size()) << ::testing::PrintToString(Targets(upload.requests));
    for (size_t i = 0; i < today.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_TRUE(Bytes(chunks[i]) == today[i]) << chunks[i].head << "\nexpected:\n"
                                                << today[i].substr(0, today[i].find("\r\n\r\n"));
    }
  }
}

std::string Refusal(const RawMessage&, int) { return RawResponse(404, "text/plain", "not found\n"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TodaysRequests,
    ::testing::Values(
        PlainCase{"ServerThatNeverOffered", 1, false, nullptr, {}},
        PlainCase{"NeverAskedWhenTheSettingSaysNever", 0, true,
                  [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "none"}}); }, {}},
        // The first upload learns the offer from its answers; the refusal is remembered.
        PlainCase{"OfferedThenRefused", 1, true, Refusal, {1}},
        PlainCase{"OfferedThenATextAnswer", 1, true,
                  [](const RawMessage&, int) { return RawResponse(200, "text/plain", "ok"); }, {1}},
        PlainCase{"OfferedThenAnUnknownState", 1, true,
                  [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "maybe"}}); }, {1}},
        PlainCase{"OfferedThenPartialFromChunkZero", 1, true,
                  [](const RawMessage& request, int) { return JsonAnswer(200, Partial(request, "p1", 0)); },
                  {1}},
        PlainCase{"OfferedThenALinkOfText", 1, true,
                  [](const RawMessage& request, int) {
                    json answer = Found(request, "complete", "c1");
                    answer["file"] = "http://q/files/c1/scene.lmnx";
                    return JsonAnswer(200, answer);
                  },
                  {1}},
        PlainCase{"AlwaysAsksAPlainServerOnce", 2, false, Refusal, {0}}));

// The offer is the token "upload-hash" in the comma list of the header, as it is written.
TEST(UploadByHash, TheOfferIsTheTokenInTheListOfExtensions) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", "0123456789");
  const struct {
    std::string line;
    bool offers;
  } cases[] = {{"VELQel-Extensions: zstd-chunks, upload-hash", true},
               {"velqel-extensions:upload-hash ,x", true},
               {"VELQel-Extensions: upload-hashes, upload", false},
               {"VELQel-Extensions: Upload-Hash", false},
               {"X-VELQel-Extensions: upload-hash", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedQueue queue(c.line,
                        [](const RawMessage& request, int) { return JsonAnswer(200, Found(request, "complete", "c1")); });
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(queue.port()));
    ASSERT_EQ(UploadWith(client, queue, path).result, S_OK);  // learns what the server offers
    const Upload second = UploadWith(client, queue, path);
    EXPECT_EQ(second.result, S_OK);
    ASSERT_EQ(second.requests.size(), 1u);
    EXPECT_EQ(IsQuestion(second.requests[0]), c.offers);
  }
}

// ---- A server that speaks the extension ----

// A client that asks every server that has not refused.
struct AskingClient {
  explicit AskingClient(const ScriptedQueue& queue) : client("127.0.0.1", static_cast<unsigned>(queue.port())) {
    client.SetUploadExtension(2);
  }
  lre::VELRdgBatchHttpClient client;
};

TEST(UploadByHash, AFileTheServerHoldsIsNotSentAndTheLinkIsTheServers) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(kOffer,
                      [](const RawMessage& request, int) { return JsonAnswer(200, Found(request, "complete", "c9")); });
  const AskingClient asking(queue);
  const Upload upload = UploadWith(asking.client, queue, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, LinkOf(queue.port(), "c9"));
  ASSERT_EQ(upload.requests.size(), 1u);
  const std::string question = "/upload2/lookup?filename=scene.lmnx&size=" + std::to_string(content.size()) +
                               "&hash=" + HashOf(content) + "&length=" + std::to_string(kTestChunkSize) +
                               "&chunk_count=3";
  EXPECT_EQ(upload.requests[0].head, "POST " + question + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(queue.port()) +
                                         "\r\nCache-control: no-cache\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(rdgtest::LinesStartingWith(upload.log, {"info : The server already holds"}) ==
              std::vector<std::string>{"info : The server already holds " + path + ": nothing sent"});
  EXPECT_TRUE(Errors(upload.log).empty()) << Errors(upload.log)[0];
  ASSERT_FALSE(upload.progress.empty());
  EXPECT_EQ(upload.progress.back().stage, Stage::kDone);
  EXPECT_EQ(upload.progress.back().bytesDone, content.size());
}

TEST(UploadByHash, APartialUploadGoesOnFromTheFirstChunkTheServerLacks) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(4 * kTestChunkSize + 100);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(kOffer, [](const RawMessage& request, int) { return JsonAnswer(200, Partial(request, "p7", 3)); });
  const AskingClient asking(queue);
  const Upload upload = UploadWith(asking.client, queue, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, LinkOf(queue.port(), "p7"));
  const std::string prefix = "/upload2?filename=scene.lmnx&length=";
  ASSERT_EQ(upload.requests.size(), 3u);
  EXPECT_TRUE(IsQuestion(upload.requests[0]));
  EXPECT_EQ(upload.requests[1].Target(), prefix + std::to_string(kTestChunkSize) + "&id=p7&chunk=3&chunk_count=5");
  EXPECT_EQ(upload.requests[2].Target(), prefix + "100&id=p7&chunk=4&chunk_count=5");
  EXPECT_EQ(Decompress(upload.requests[1].body, kTestChunkSize) + Decompress(upload.requests[2].body, 100),
            content.substr(3 * kTestChunkSize));
  EXPECT_TRUE(Errors(upload.log).empty()) << Errors(upload.log)[0];
  // The chunks the server holds count as done from the first report of a sent chunk on.
  for (const auto& p : upload.progress) {
    if (p.stage == Stage::kSending) {
      EXPECT_EQ(p.chunk, 3u);
      EXPECT_GE(p.bytesDone, 3 * kTestChunkSize);
      break;
    }
  }
  EXPECT_EQ(upload.progress.back().bytesDone, content.size());
}

struct NewUploadCase {
  const char* name;
  size_t size;
};

void PrintTo(const NewUploadCase& c, std::ostream* os) { *os << c.name; }

class NewUploadByHash : public ::testing::TestWithParam<NewUploadCase> {};

TEST_P(NewUploadByHash, TheFirstChunkAnnouncesSizeAndHashOfTheFile) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(GetParam().size, 3);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(kOffer, [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "none"}}); });
  const AskingClient asking(queue);
  const Upload upload = UploadWith(asking.client, queue, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, LinkOf(queue.port(), "u1"));
  const std::vector<std::string> today = TodaysUpload(queue.port(), content);
  ASSERT_EQ(upload.requests.size(), today.size() + 1);
  EXPECT_EQ(QueryValue(upload.requests[0].Target(), "hash"), HashOf(content));
  // Chunk 0 is today's with the two parameters after the others; every later chunk is today's.
  std::string first = today[0];
  first.insert(first.find(" HTTP/1.1"), "&size=" + std::to_string(content.size()) + "&hash=" + HashOf(content));
  EXPECT_TRUE(Bytes(upload.requests[1]) == first) << upload.requests[1].head;
  for (size_t i = 1; i < today.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Bytes(upload.requests[i + 1]) == today[i]) << upload.requests[i + 1].head;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NewUploadByHash,
                         ::testing::Values(NewUploadCase{"OneChunk", 10}, NewUploadCase{"ThreeChunks", 3 * kTestChunkSize - 1}));

TEST(UploadByHash, ARefusedChunkMakesTheClientAskAgainAndGoOnAsTheAnswerSays) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(3 * kTestChunkSize);
  const std::string path = dir.Write("scene.lmnx", content);
  const std::string prefix = "/upload2?filename=scene.lmnx&length=" + std::to_string(kTestChunkSize);
  struct Case {
    const char* name;
    int status;            // of the first try of chunk 1
    std::function<json(const RawMessage&)> secondAnswer;  // to the question asked again
    std::vector<std::string> after;  // the chunks' targets after the second question
  };
  const auto resume = [](const RawMessage& request) { return Partial(request, "u1", 1); };
  const auto none = [](const RawMessage&) { return json{{"state", "none"}}; };
  const auto finished = [](const RawMessage& request) { return Found(request, "complete", "c2"); };
  const Case cases[] = {
      // Another client is ahead with the same file: it has chunk 1 by now.
      {"Conflict", 409, resume, {prefix + "&id=u1&chunk=1&chunk_count=3", prefix + "&id=u1&chunk=2&chunk_count=3"}},
      // The upload was forgotten: a new one from chunk 0.
      {"Forgotten", 404, none,
       {prefix + "&chunk=0&chunk_count=3&size=12288&hash=" + HashOf(content), prefix + "&id=u1&chunk=1&chunk_count=3",
        prefix + "&id=u1&chunk=2&chunk_count=3"}},
      {"FinishedMeanwhile", 409, finished, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQueue queue(
        kOffer,
        [&c](const RawMessage& request, int before) {
          return before == 0 ? JsonAnswer(200, {{"state", "none"}}) : JsonAnswer(200, c.secondAnswer(request));
        },
        [&c](const RawMessage& request, int before) {
          if (before == 1) return RawResponse(c.status, "text/plain", "refused\n");
          return JsonAnswer(200, Taken(request, "u1"));
        });
    const AskingClient asking(queue);
    const Upload upload = UploadWith(asking.client, queue, path);

    EXPECT_EQ(upload.result, S_OK);
    EXPECT_EQ(upload.link, LinkOf(queue.port(), std::string(c.name) == "FinishedMeanwhile" ? "c2" : "u1"));
    const std::vector<std::string> targets = Targets(upload.requests);
    ASSERT_EQ(targets.size(), 4 + c.after.size()) << ::testing::PrintToString(targets);
    EXPECT_TRUE(IsQuestion(upload.requests[0]));
    EXPECT_EQ(QueryValue(targets[1], "chunk"), "0");
    EXPECT_EQ(targets[2], prefix + "&id=u1&chunk=1&chunk_count=3");
    EXPECT_EQ(targets[3], upload.requests[0].Target());  // the same question again
    EXPECT_EQ(std::vector<std::string>(targets.begin() + 4, targets.end()), c.after);
    // Every chunk sent restores to its part of the file.
    for (size_t i = 1; i < upload.requests.size(); ++i) {
      if (IsQuestion(upload.requests[i])) continue;
      const size_t index = std::stoul(QueryValue(targets[i], "chunk"));
      EXPECT_EQ(Decompress(upload.requests[i].body, kTestChunkSize), content.substr(index * kTestChunkSize, kTestChunkSize));
    }
  }
}

TEST(UploadByHash, AChunkRefusedAgainAndAgainFailsAfterThreeMoreQuestions) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", CompressibleText(2 * kTestChunkSize));
  ScriptedQueue queue(
      kOffer,
      [](const RawMessage& request, int before) {
        return before == 0 ? JsonAnswer(200, {{"state", "none"}}) : JsonAnswer(200, Partial(request, "u1", 1));
      },
      [](const RawMessage& request, int) {
        if (QueryValue(request.Target(), "chunk") == "1") return RawResponse(409, "text/plain", "busy\n");
        return JsonAnswer(200, Taken(request, "u1"));
      });
  const AskingClient asking(queue);
  const Upload upload = UploadWith(asking.client, queue, path);

  EXPECT_EQ(upload.result, E_FAIL);
  EXPECT_EQ(upload.link, "before");
  size_t questions = 0;
  for (const RawMessage& request : upload.requests) questions += IsQuestion(request) ? 1 : 0;
  EXPECT_EQ(questions, 4u);
  EXPECT_EQ(upload.requests.size(), 4u + 1u + 4u);  // chunk 0 once, chunk 1 after every question
  EXPECT_EQ(Errors(upload.log).back(), "error: Failed to send chunk 1 of " + path + ": Aborting upload.");
}

TEST(UploadByHash, AFileThatDoesNotMatchItsHashFailsTheUpload) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", CompressibleText(2 * kTestChunkSize));
  ScriptedQueue queue(
      kOffer, [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "none"}}); },
      [](const RawMessage& request, int) {
        if (QueryValue(request.Target(), "chunk") == "1") {
          return RawResponse(422, "text/plain", "the stored file's hash 00ff is not the announced 11ee\n");
        }
        return JsonAnswer(200, Taken(request, "u1"));
      });
  const AskingClient asking(queue);
  const Upload upload = UploadWith(asking.client, queue, path);

  EXPECT_EQ(upload.result, E_FAIL);
  EXPECT_EQ(upload.link, "before");
  EXPECT_EQ(upload.requests.size(), 3u);  // no question again
  EXPECT_EQ(Errors(upload.log),
            (std::vector<std::string>{
                "error: Request failed (HTTP 422)",
                "error: The server's reason: the stored file's hash 00ff is not the announced 11ee",
                "error: The server found that the uploaded " + path + " does not match its content hash: upload failed"}));
}

// A question that gets no answer the client can take (here one larger than the transport
// accepts, which is not asked again) is no refusal: the file goes as before, and the next upload
// asks again.
TEST(UploadByHash, NoAnswerToTheQuestionUploadsAsBeforeAndIsNotRemembered) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(2 * kTestChunkSize);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(kOffer, [](const RawMessage&, int) { return RawResponse(200, "text/plain", std::string(5000, 'x')); });
  ::setenv("VELHttpMaxAnswerSize", "4096", 1);  // read when the client's transport is made
  const AskingClient asking(queue);
  ::unsetenv("VELHttpMaxAnswerSize");
  const std::vector<std::string> today = TodaysUpload(queue.port(), content);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const Upload upload = UploadWith(asking.client, queue, path);
    EXPECT_EQ(upload.result, S_OK);
    ASSERT_EQ(upload.requests.size(), 1 + today.size());
    EXPECT_TRUE(IsQuestion(upload.requests[0]));
    for (size_t i = 0; i < today.size(); ++i) EXPECT_TRUE(Bytes(upload.requests[i + 1]) == today[i]) << i;
    EXPECT_EQ(rdgtest::LinesStartingWith(upload.log, {"warn "}),
              std::vector<std::string>{
                  "warn : No answer to the question whether the server holds the file: uploading it as before"});
  }
}

// ---- What the client takes of a server's answers ----

// A link the client takes without sending the file must be the asked server's own link of that
// upload: any other answer is no documented one, and the file goes as it always did.
TEST(UploadByHash, ALinkThatIsNotTheAskedServersOwnIsARefusal) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("scene.lmnx", content);
  const struct {
    const char* name;
    std::function<json(const RawMessage&)> answer;  // to the question
  } cases[] = {
      {"ElsewhereAltogether",
       [](const RawMessage& r) {
         json a = Found(r, "complete", "c1");
         a["file"] = Units("http://evil.example/x");
         return a;
       }},
      {"TheRightPathOnAnotherHost",
       [](const RawMessage& r) {
         json a = Found(r, "complete", "c1");
         a["file"] = Units("http://evil.example:" + std::to_string(PortOf(r)) + "/files/c1/scene.lmnx");
         return a;
       }},
      {"AnotherPort",
       [](const RawMessage& r) {
         json a = Found(r, "complete", "c1");
         a["file"] = Units(LinkOf(PortOf(r) + 1, "c1"));
         return a;
       }},
      {"AnotherUpload", [](const RawMessage& r) {
         json a = Found(r, "complete", "c1");
         a["file"] = Units(LinkOf(PortOf(r), "c2"));
         return a;
       }},
      {"ALoneSurrogate",
       [](const RawMessage& r) {
         json a = Found(r, "complete", "c1");
         a["file"].back() = 0xD800;
         return a;
       }},
      {"APartialUploadElsewhere", [](const RawMessage& r) {
         json a = Partial(r, "p1", 1);
         a["file"] = Units("http://evil.example/files/p1/scene.lmnx");
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQueue queue(kOffer, [&c](const RawMessage& request, int) { return JsonAnswer(200, c.answer(request)); });
    const AskingClient asking(queue);
    const Upload upload = UploadWith(asking.client, queue, path);
    EXPECT_EQ(upload.result, S_OK);
    EXPECT_EQ(upload.link, LinkOf(queue.port(), "u1"));  // the plain upload's
    const std::vector<std::string> today = TodaysUpload(queue.port(), content);
    ASSERT_EQ(upload.requests.size(), 1 + today.size()) << ::testing::PrintToString(Targets(upload.requests));
    EXPECT_TRUE(IsQuestion(upload.requests[0]));
    for (size_t i = 0; i < today.size(); ++i) EXPECT_TRUE(Bytes(upload.requests[i + 1]) == today[i]) << i;
  }
}

// The server names the address it was reached on: a client that asked by name takes the link
// on the address its connection reached.
TEST(UploadByHash, ALinkOnTheAddressANameReachedIsTheServersOwn) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", CompressibleText(100));
  ScriptedQueue queue(kOffer,
                      [](const RawMessage& request, int) { return JsonAnswer(200, Found(request, "complete", "c3")); });
  lre::VELRdgBatchHttpClient client("LocalHost", static_cast<unsigned>(queue.port()));
  client.SetUploadExtension(2);
  const Upload upload = UploadWith(client, queue, path);
  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, LinkOf(queue.port(), "c3"));
  EXPECT_EQ(upload.requests.size(), 1u);
}

// An upload by hash ends well only when the last chunk's answer says the file is complete.
TEST(UploadByHash, ALastChunkNotAnsweredCompleteFailsTheUpload) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", CompressibleText(2 * kTestChunkSize));
  for (const char* last : {"false", "missing", "text"}) {
    SCOPED_TRACE(last);
    ScriptedQueue queue(
        kOffer, [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "none"}}); },
        [last](const RawMessage& request, int before) {
          json answer = Taken(request, "u1");
          if (before == 0) return JsonAnswer(200, answer);
          if (std::string(last) == "text") return RawResponse(200, "text/plain", "stored\n");
          if (std::string(last) == "missing") {
            answer.erase("complete");
          } else {
            answer["complete"] = false;
          }
          return JsonAnswer(200, answer);
        });
    const AskingClient asking(queue);
    const Upload upload = UploadWith(asking.client, queue, path);
    EXPECT_EQ(upload.result, E_FAIL);
    EXPECT_EQ(upload.link, "before");
    EXPECT_EQ(upload.requests.size(), 3u);
    EXPECT_EQ(Errors(upload.log),
              std::vector<std::string>{"error: The server did not take " + path + " as complete: upload failed"});
  }
}

// A question whose answer is dripped, never comes, or has a header line beyond the transport's
// bound is asked once, within its own deadline (VELRdgLookupTimeout), and the file then goes as
// before: the question adds no retries and no error line to the plain upload.
enum class Question { kDripped, kStalled, kLongHeaderLine };

struct SlowQuestionCase {
  const char* name;
  Question question;
  std::string reason;  // in an info line of the question's failure
};

void PrintTo(const SlowQuestionCase& c, std::ostream* os) { *os << c.name; }

class SlowQuestions : public ::testing::TestWithParam<SlowQuestionCase> {};

TEST_P(SlowQuestions, AreAskedOnceWithinTheirDeadlineAndTheFileGoesAsBefore) {
  const SlowQuestionCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("scene.lmnx", content);
  std::mutex mutex;
  std::vector<RawMessage> requests;
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
      }
      if (!IsQuestion(request)) {
        std::string answer = JsonAnswer(200, Taken(request, "u1"));
        answer.insert(answer.find("\r\n") + 2, std::string(kOffer) + "\r\n");
        if (!connection.Write(answer)) return;
        continue;
      }
      const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(kOffer) + "\r\nContent-Type: application/json\r\n";
      switch (c.question) {
        case Question::kDripped:  // 2.5 KB/s, above the low-speed limit, for ever
          if (!connection.Write(head + "Content-Length: 10000000\r\n\r\n")) return;
          while (connection.Write(std::string(256, ' '))) ::usleep(100 * 1000);
          return;
        case Question::kStalled:
          connection.Stall();
          return;
        case Question::kLongHeaderLine:
          if (!connection.Write(head + "X-Padding: " + std::string(size_t{2} << 20, 'a') +
                                "\r\nContent-Length: 2\r\n\r\n{}")) {
            return;
          }
          break;
      }
    }
  });
  // The plain transport's deadline is short too, so that a question retried as often as a chunk
  // shows without waiting long.
  ::setenv("VELRdgLookupTimeout", "1", 1);
  ::setenv("VELHttpTimeout", "2", 1);
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  ::unsetenv("VELRdgLookupTimeout");
  ::unsetenv("VELHttpTimeout");
  client.SetUploadExtension(2);
  VELUnicodeString link = "before";
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_EQ(link.str(), LinkOf(server.port(), "u1"));

  std::vector<RawMessage> sent;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent = requests;
  }
  const std::vector<std::string> today = TodaysUpload(server.port(), content);
  ASSERT_EQ(sent.size(), 1 + today.size()) << ::testing::PrintToString(Targets(sent));
  EXPECT_TRUE(IsQuestion(sent[0]));
  for (size_t i = 0; i < today.size(); ++i) EXPECT_TRUE(Bytes(sent[i + 1]) == today[i]) << i;
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(rdgtest::LinesStartingWith(lines, {"error"}).empty()) << log.Text();
  EXPECT_EQ(rdgtest::LinesStartingWith(lines, {"warn "}),
            std::vector<std::string>{
                "warn : No answer to the question whether the server holds the file: uploading it as before"});
  EXPECT_NE(log.Text().find(c.reason), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowQuestions,
    ::testing::Values(
        SlowQuestionCase{"Dripped", Question::kDripped, "info : Could not reach"},
        SlowQuestionCase{"Stalled", Question::kStalled, "no answer in time"},
        SlowQuestionCase{"ALongHeaderLine", Question::kLongHeaderLine,
                         "info : Answer refused: a header line of the answer is longer than the transport takes"}));

// Another server may take over the port of one that offered the extension: once an answer no
// longer carries the offer, the next upload goes as it always did; a question that meets the
// plain server is refused without an error line; an offer made again is taken again.
TEST(UploadByHash, AnOfferIsForgottenOnceAnAnswerNoLongerCarriesIt) {
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(5 * kTestChunkSize / 2);
  const std::string path = dir.Write("scene.lmnx", content);
  std::atomic<bool> offering{true};
  ScriptedQueue queue(kOffer, [&offering](const RawMessage&, int) {
    // The plain server that takes over answers the question as any unknown path.
    return offering ? JsonAnswer(200, {{"state", "none"}}) : RawResponse(404, "text/plain", "not found\n");
  });
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(queue.port()));
  const std::vector<std::string> today = TodaysUpload(queue.port(), content);
  const auto plain = [&](const Upload& upload) {
    EXPECT_EQ(upload.result, S_OK);
    EXPECT_TRUE(Errors(upload.log).empty()) << Errors(upload.log)[0];
    std::vector<RawMessage> chunks = upload.requests;
    if (!chunks.empty() && IsQuestion(chunks[0])) chunks.erase(chunks.begin());
    ASSERT_EQ(chunks.size(), today.size());
    for (size_t i = 0; i < today.size(); ++i) EXPECT_TRUE(Bytes(chunks[i]) == today[i]) << i;
  };
  const auto ping = [&] {
    json answer;
    LogCapture quiet;
    client.SendRequest("GET", "/jobs", answer, nullptr, 0, nullptr);
  };

  ASSERT_EQ(UploadWith(client, queue, path).result, S_OK);  // learns the offer
  offering = false;
  queue.SetOffer("");
  ping();
  {
    SCOPED_TRACE("an answer without the offer came before");
    const Upload upload = UploadWith(client, queue, path);
    plain(upload);
    EXPECT_FALSE(IsQuestion(upload.requests.at(0)));
  }
  offering = true;
  queue.SetOffer(kOffer);
  ping();
  {
    SCOPED_TRACE("offered again");
    const Upload upload = UploadWith(client, queue, path);
    EXPECT_EQ(upload.result, S_OK);
    EXPECT_TRUE(IsQuestion(upload.requests.at(0)));
    EXPECT_EQ(QueryValue(upload.requests.at(1).Target(), "hash"), HashOf(content));
  }
  offering = false;
  queue.SetOffer("");
  {
    SCOPED_TRACE("the question meets the plain server");
    const Upload upload = UploadWith(client, queue, path);
    plain(upload);
    EXPECT_TRUE(IsQuestion(upload.requests.at(0)));
  }
}

// The cuts of "&cuts=p:o,p:o,...", read strictly: decimal numbers only, nothing else.
std::vector<std::pair<uint64_t, uint64_t>> ReadCuts(const std::string& value) {
  std::vector<std::pair<uint64_t, uint64_t>> cuts;
  EXPECT_FALSE(value.empty() || value.back() == ',') << value;
  size_t at = 0;
  const auto number = [&](char end) {
    const size_t stop = value.find(end, at);
    const std::string digits = value.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    at = stop == std::string::npos ? value.size() : stop + 1;
    EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << value;
    return std::strtoull(digits.c_str(), nullptr, 10);
  };
  while (at < value.size()) {
    const uint64_t position = number(':');
    cuts.emplace_back(position, number(','));
  }
  return cuts;
}

// A chunk larger than one piece of the compressor (16 MiB) is announced as compressed in pieces,
// with the cuts of its block; the chunk size is read once per process, hence the child program
// with the default chunk size (one chunk). Its first upload learns the offer and goes as always,
// its second asks and sends the file by hash.
TEST(UploadByHash, AChunkCompressedInPiecesSaysSoAndWhereItsPiecesStart) {
  rdgtest::ScratchDir dir;
  const size_t piece = size_t{16} << 20;
  const std::string content = CompressibleText(2 * piece + 1000, 5);
  const std::string path = dir.Write("scene.lmnx", content);
  ScriptedQueue queue(kOffer, [](const RawMessage&, int) { return JsonAnswer(200, {{"state", "none"}}); });
  const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-httpclient-probe",
                                        {"upload", std::to_string(queue.port()), path, "2"},
                                        {{"VELRdgChunkSize", std::nullopt}, {"VELRdgDebug", std::string("1")}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<RawMessage> requests = queue.Requests();
  const std::string length = "/upload2?filename=scene.lmnx&length=" + std::to_string(content.size());
  ASSERT_EQ(requests.size(), 3u) << ::testing::PrintToString(Targets(requests));
  EXPECT_EQ(requests[0].Target(), length);  // neither pieces nor cuts without the extension
  EXPECT_TRUE(IsQuestion(requests[1]));
  const std::string byHash = length + "&size=" + std::to_string(content.size()) + "&hash=" + HashOf(content) +
                             "&pieces=" + std::to_string(piece) + "&cuts=";
  const std::string target = requests[2].Target();
  ASSERT_EQ(target.substr(0, byHash.size()), byHash);
  EXPECT_TRUE(Decompress(requests[2].body, content.size()) == content);
  // Text of three pieces cuts its block at the first sequence of the second and the third.
  const std::vector<std::pair<uint64_t, uint64_t>> cuts = ReadCuts(target.substr(byHash.size()));
  ASSERT_EQ(cuts.size(), 2u) << target;
  uint64_t position = 0;
  uint64_t output = 0;
  for (const auto& cut : cuts) {
    EXPECT_GT(cut.first, position) << target;
    EXPECT_GT(cut.second, output) << target;
    position = cut.first;
    output = cut.second;
  }
  EXPECT_LT(position, requests[2].body.size()) << target;
  EXPECT_LT(output, content.size()) << target;
  // The last segment, from the last cut to the block's end, restores alone to the chunk's end.
  const std::string last = requests[2].body.substr(static_cast<size_t>(position));
  EXPECT_TRUE(Decompress(last, content.size() - output) == content.substr(static_cast<size_t>(output)));
}

}  // namespace
