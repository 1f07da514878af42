// Faults on the wire between the client and a queue on 127.0.0.1: connections refused or reset,
// dropped in the middle of a chunk's body or of the answer, and servers that stop sending. The
// request is retried within its ten attempts; the recording's files stay as they were.
#include <gtest/gtest.h>

#include <lz4.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FaultTestSupport.h"
#include "HostFramework/VELHttpClient.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Query.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using faulttest::json;
using faulttest::FailedUploadLines;
using faulttest::Problems;
using faulttest::QueueAnswer;
using faulttest::Snapshot;
using faulttest::StoppedRecording;
using faulttest::WorkingDirectory;
using rdgtest::LogCapture;
using rdgtest::QueryValue;
using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;
using rdgtest::RawResponse;

// Must equal the size at which the client splits a file, because the tests cut the expected
// content at multiples of it. The end of a file gives a shorter last chunk.
constexpr size_t kChunk = 65536;  // VELRdgChunkSize of the fault programs

// A server that stops sending is given up after one second instead of a minute. The transport
// reads the limit whenever a client is made, so setting it before the first client will do.
const bool kShortLowSpeedLimit = [] {
  ::setenv("VELHttpLowSpeedTime", "1", 1);
  // The lambda runs once, while the constant is initialized. The returned value carries no
  // information beyond that; it gives the initializer something to assign.
  return true;
}();

// Serves requests on the connection as a well-behaved queue until the peer closes it.
void ServeQueue(RawConnection& connection, std::atomic<int>& answers) {
  // One connection may carry several requests, so the loop reuses the same message and ends when
  // no further request can be read or an answer cannot be written. The counter is raised before
  // the answer is built: the first request is answered with 1. It is shared with other connections
  // and with the test body, hence atomic.
  RawMessage request;
  while (connection.ReadMessage(request)) {
    if (!connection.Write(QueueAnswer(request, ++answers))) return;
  }
}

// A raw LZ4 block does not record its decompressed size, so the caller has to supply it. A damaged
// block gives a negative result and a short one a smaller count; both return the marker text,
// which then fails the caller's comparison.
std::string Restore(const std::string& block, size_t length) {
  std::string data(length, '\0');
  const int n = LZ4_decompress_safe(block.data(), data.data(), static_cast<int>(block.size()), static_cast<int>(length));
  return n == static_cast<int>(length) ? data : "<not a block of " + std::to_string(length) + " bytes>";
}

// The queue's answer, which closes the connection after it.
std::string ClosingAnswer(const RawMessage& request, int count) {
  // The header goes directly behind the status line. If that line is "HTTP/1.1 200 OK", the line
  // break is found at 15 and the header inserted at 17, ahead of the other headers.
  std::string answer = QueueAnswer(request, count);
  answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
  return answer;
}

// The parameter is the number of connections reset before one is served. The plain tests of the
// same name below do not use this fixture; the parameterized ones are registered under the
// "Refused/" prefix.
class RefusedConnections : public ::testing::TestWithParam<int> {};

// The first k connections are reset as soon as they are accepted.
TEST_P(RefusedConnections, TheSendSucceedsWithinTheTenAttempts) {
  ASSERT_TRUE(kShortLowSpeedLimit);
  const int refused = GetParam();
  const StoppedRecording recording;
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    // Indices count from 0: with a parameter of 4, connections 0 to 3 are reset and connection 4
    // is the first one served. This equates attempts with connections, which holds because a reset
    // connection cannot be reused.
    if (connection.index() < refused) return connection.Reset();
    ServeQueue(connection, answers);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("refused")), S_OK);

  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  // The refused attempts, then three uploads and the post on one kept-alive connection.
  EXPECT_EQ(log.Count("debug: Sending request..."), static_cast<size_t>(refused + 4));
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  EXPECT_EQ(answers.load(), 4);
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

// Nine is the highest count that can still succeed: the first request then gets through on its
// tenth and last attempt, and 9 + 4 = 13 sends are logged. The generated names are the numbers
// themselves.
INSTANTIATE_TEST_SUITE_P(Refused, RefusedConnections, ::testing::Values(1, 4, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

TEST(RefusedConnections, TenRefusalsFailTheSendAndDropOnlyThatJob) {
  const StoppedRecording recording;
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    // Connections 0 to 9 use up the ten attempts of the first job's first upload. Connection 10
    // belongs to the second call of Send and is served.
    if (connection.index() < 10) return connection.Reset();
    ServeQueue(connection, answers);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("first")), S_OK);
  ASSERT_EQ(uploader.AddPayload(recording.Job("second")), S_OK);

  {
    // The inner block ends this capture before the second send gets its own, so the errors
    // expected here do not count against the later check that there are none.
    LogCapture log;
    EXPECT_EQ(uploader.Send(), E_FAIL);
    // Ten sends and no more also show that this call stopped at the failed job and did not go on
    // to try the second one.
    EXPECT_EQ(log.Count("debug: Sending request..."), 10u);
    const auto problems = Problems(log);
    ASSERT_EQ(problems.size(), 5u) << log.Text();
    EXPECT_EQ(problems[0], "error: Request timed out!");
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means "begins with". The rest of the line holds details that the test does not pin down.
    EXPECT_EQ(problems[1].rfind("error: Request failed (", 0), 0u) << problems[1];
    EXPECT_EQ(problems[2].rfind("error: Could not reach http://127.0.0.1:" + std::to_string(server.port()) + "/upload2?", 0), 0u)
        << problems[2];
    // The first three problems describe the failed request; the remaining two must be the lines
    // that report the failed upload of the job's payload 0.
    EXPECT_EQ(std::vector<std::string>(problems.begin() + 3, problems.end()), FailedUploadLines(log, 0, "unreachable"));
    EXPECT_EQ(log.Lines().back(), "info : Sending jobs... done");
  }
  EXPECT_EQ(answers.load(), 0);

  // The server takes connections now: the second job is still queued and goes through.
  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  // Four answers are the three files and the post of the second job. Had the first job stayed in
  // the queue, its requests would have raised the count.
  EXPECT_EQ(answers.load(), 4);
  EXPECT_TRUE(Problems(log).empty());
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

TEST(RefusedConnections, TheRawClientOfTheFaultHarnessesKeepsTheReasonOfARefusal) {
  // The server has a port number but does not listen on it, so the connection attempt is turned
  // down by the system and no handler runs.
  RawHttpServer server([](RawConnection&) {}, /*listening=*/false);
  const auto connection = RawConnection::Connect(server.port());
  EXPECT_FALSE(connection->connected());
  EXPECT_EQ(connection->lastError(), ECONNREFUSED);
}

TEST(RefusedConnections, APortThatStartsListeningLateIsReachedByTheRetries) {
  const StoppedRecording recording;
  std::atomic<int> answers{0};
  // The port is known before anything listens on it, which lets the uploader be built, and start
  // sending, against a port that still refuses.
  RawHttpServer server([&](RawConnection& connection) { ServeQueue(connection, answers); }, /*listening=*/false);
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("late")), S_OK);

  LogCapture log;
  // Send blocks this thread during its retries, so the port has to be opened from another one.
  std::thread listener([&] {
    // With attempts about half a second apart, those near 0, 500 and 1000 ms are refused and the
    // one near 1500 ms connects: three refusals and four served requests make seven sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    server.Listen();
  });
  const long result = uploader.Send();
  // Joined before the first check. Leaving the test with the thread still joinable would end the
  // whole program through std::terminate.
  listener.join();
  EXPECT_EQ(result, S_OK);
  // Refused attempts every half second until the port listens, well within the ten.
  const size_t sends = log.Count("debug: Sending request...");
  // The bounds leave room for a slow or busy machine: at least two refusals must have happened,
  // and at most nine can have, since a tenth would have failed the send.
  EXPECT_GE(sends, 4u + 2u);
  EXPECT_LE(sends, 4u + 9u);
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

// What the server does to the first request for chunk 1 of a four-chunk upload; later
// attempts are served. Every answer closes its connection, so each attempt is a connection
// of its own and the transport never retries on its own behalf.
struct DropCase {
  // Also becomes part of the test's name, so it has to consist of letters and digits.
  const char* name;
  // Called when the head has been read but the body has not. It decides how much of the body to
  // take and how the connection ends; the handler does nothing more with that connection.
  std::function<void(RawConnection&, RawMessage&)> fault;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter. Without
// it the struct would be printed as raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DroppedConnections : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedConnections, AreRetriedAndTheUploadCompletes) {
  const DropCase& c = GetParam();
  const rdgtest::ScratchDir dir;
  // 3 * 65536 + 8000 = 204608 bytes: chunks 0 to 2 are full and chunk 3 holds the last 8000.
  const std::string content = faulttest::NoiseBytes(3 * kChunk + 8000, 7);
  const std::string path = dir.Write("noise.bin", content);

  // The variables that the handler captures by reference are declared before the server, so they
  // are destroyed after it.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> bodies;  // chunk index: the bodies received whole
  std::atomic<int> faults{0};
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    // Head and body are read separately so that a fault can strike while the body is still on its
    // way.
    if (!connection.ReadHead(request)) return;
    const std::string chunk = QueryValue(request.Target(), "chunk");
    // The counter moves for chunk 1 alone, because the left side is tested first. Its first
    // request sees 0 and gets the fault; the retry sees 1 and falls through to the normal path.
    if (chunk == "1" && faults++ == 0) return c.fault(connection, request);
    if (!connection.ReadBody(request, request.contentLength)) return;
    {
      // Recorded before the answer is written, so once the client has its last answer the map is
      // complete. The lock is released before the write, which keeps network waits out of it.
      std::lock_guard<std::mutex> lock(mutex);
      bodies[chunk].push_back(request.body);
    }
    connection.Write(ClosingAnswer(request, ++answers));
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));

  VELUnicodeString link;
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_EQ(link.str(), "http://queue/files/1/noise.bin");
  // Four chunks and one repeated attempt for chunk 1. A transport that resumed the whole upload
  // from chunk 0 would send more.
  EXPECT_EQ(log.Count("debug: Sending request..."), 5u);
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  EXPECT_EQ(faults.load(), 2);  // the faulty attempt and the one that went through

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(bodies.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const auto& received = bodies[std::to_string(i)];
    // Exactly one whole body per chunk: a faulty attempt is not recorded, even when the fault
    // itself read the full body, and chunks already answered are not sent again.
    ASSERT_EQ(received.size(), 1u);
    // For i = 3 this is min(65536, 204608 - 196608) = 8000; the earlier chunks give 65536.
    const size_t length = std::min(kChunk, content.size() - i * kChunk);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
    EXPECT_TRUE(Restore(received[0], length) == content.substr(i * kChunk, length));
  }
}

// The remaining bytes are left unread; the caller then decides whether the connection is reset or
// closed.
void Half(RawConnection& connection, RawMessage& request) {
  connection.ReadBody(request, request.contentLength / 2);
}

// The cases are ordered roughly by how far the exchange got. In three of them the client has
// already seen a complete 200 status line, and the attempt must still count as failed because the
// answer is not whole.
INSTANTIATE_TEST_SUITE_P(
    Faults, DroppedConnections,
    ::testing::Values(
        DropCase{"ResetAfterTheRequestHead", [](RawConnection& c, RawMessage&) { c.Reset(); }},
        DropCase{"ResetInTheMiddleOfTheBody",
                 [](RawConnection& c, RawMessage& r) {
                   Half(c, r);
                   c.Reset();
                 }},
        DropCase{"ClosedInTheMiddleOfTheBody",
                 [](RawConnection& c, RawMessage& r) {
                   Half(c, r);
                   c.Close();
                 }},
        DropCase{"ClosedWithoutAnswer",
                 [](RawConnection& c, RawMessage& r) {
                   // The whole body is taken first, so the client's upload is finished and the
                   // failure falls into its wait for the answer.
                   c.ReadBody(r, r.contentLength);
                   c.Close();
                 }},
        DropCase{"ClosedInTheMiddleOfTheAnswerHead",
                 [](RawConnection& c, RawMessage& r) {
                   c.ReadBody(r, r.contentLength);
                   // The status line is complete, but the blank line that ends the headers is
                   // missing.
                   c.Write("HTTP/1.1 200 OK\r\nContent-Type: applic");
                   c.Close();
                 }},
        DropCase{"ClosedInTheMiddleOfTheAnswerBody",
                 [](RawConnection& c, RawMessage& r) {
                   c.ReadBody(r, r.contentLength);
                   // Ten bytes of the promised hundred are sent, so the client can tell from the
                   // length that the body is cut.
                   c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"file\":[1");
                   c.Close();
                 }},
        DropCase{"ChunkedAnswerCutBeforeItsLastChunk",
                 [](RawConnection& c, RawMessage& r) {
                   c.ReadBody(r, r.contentLength);
                   // No Content-Length is given here. One complete chunk of five bytes arrives,
                   // and the cut shows only by the absence of the zero-length chunk that ends such
                   // a body.
                   c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\n{\"fil\r\n");
                   c.Close();
                 }},
        DropCase{"GarbageInsteadOfAnAnswer", [](RawConnection& c, RawMessage& r) {
                   c.ReadBody(r, r.contentLength);
                   // There is no HTTP status line, so the text must not be accepted as a
                   // successful answer.
                   c.Write("garbage\r\n\r\n");
                   c.Close();
                 }}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST(DroppedConnections, ASendWhoseChunkIsDroppedHalfwayGoesThroughAndKeepsTheRecording) {
  const StoppedRecording recording;
  const rdgtest::ScratchDir dir;
  const std::string content = faulttest::NoiseBytes(3 * kChunk + 8000, 11);
  const std::string path = dir.Write("noise.bin", content);
  std::mutex mutex;
  std::vector<std::string> targets;
  std::string chunk1;
  std::atomic<int> faults{0};
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    if (!connection.ReadHead(request)) return;
    // True for chunk index 1, the second one. The recording's own files take one request apiece,
    // so the fault can hit only the added file.
    const bool second = QueryValue(request.Target(), "chunk") == "1";
    if (second && faults++ == 0) {
      Half(connection, request);
      return connection.Reset();
    }
    if (!connection.ReadBody(request, request.contentLength)) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Reached only by requests whose body arrived whole; the dropped attempt is missing from
      // this list although it is counted in the log.
      targets.push_back(request.Target());
      if (second) chunk1 = request.body;
    }
    connection.Write(ClosingAnswer(request, ++answers));
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  // The extra payload makes the job upload a file of several chunks besides the recording's own.
  ASSERT_EQ(uploader.AddPayload(recording.Job(
                "dropped", {json{{"type", "plain"}, {"data", {{"file", rdgtest::FileUrl(path)}}}}})),
            S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  // Three files of the recording, four chunks and the post, and the one attempt dropped.
  EXPECT_EQ(log.Count("debug: Sending request..."), 9u);
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(targets.size(), 8u);
  // The job is posted after its files, since they have to be uploaded before the queue hears of
  // the job.
  EXPECT_EQ(targets.back(), "/jobs");
  EXPECT_TRUE(Restore(chunk1, kChunk) == content.substr(kChunk, kChunk));
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

TEST(DroppedConnections, EveryAttemptDroppedFailsTheUploadAtThatChunk) {
  const rdgtest::ScratchDir dir;
  const std::string path = dir.Write("noise.bin", faulttest::NoiseBytes(3 * kChunk + 8000, 7));
  std::mutex mutex;
  std::vector<std::string> chunks;
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    if (!connection.ReadHead(request)) return;
    const std::string chunk = QueryValue(request.Target(), "chunk");
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Noted before the body is read, unlike in the tests above, so that the dropped attempts are
      // counted too.
      chunks.push_back(chunk);
    }
    if (chunk == "1") {
      Half(connection, request);
      return connection.Reset();
    }
    if (connection.ReadBody(request, request.contentLength)) connection.Write(ClosingAnswer(request, ++answers));
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  // A recognizable starting value shows that a failed upload leaves the caller's link untouched.
  VELUnicodeString link("unchanged");
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  EXPECT_EQ(link.str(), "unchanged");
  // One send for chunk 0 and ten for chunk 1.
  EXPECT_EQ(log.Count("debug: Sending request..."), 11u);
  const auto problems = Problems(log);
  ASSERT_EQ(problems.size(), 4u) << log.Text();
  EXPECT_EQ(problems[0], "error: Request timed out!");
  EXPECT_EQ(problems[1].rfind("error: Request failed (", 0), 0u) << problems[1];
  EXPECT_EQ(problems[2].rfind("error: Could not reach ", 0), 0u) << problems[2];
  EXPECT_EQ(problems[3], "error: Failed to send chunk 1 of " + path + ": Aborting upload.");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "1"), 10);
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "2"), 0);  // the upload stopped there
}

// What a stalled server does with the first request; the second connection is served.
struct StallCase {
  const char* name;
  size_t bodySize;  // of the request
  std::function<void(RawConnection&, RawMessage&)> stall;
  // Whether the server can tell that the client left: not while the client's unsent body
  // holds its closing behind it.
  bool seesTheClientLeave = true;
  // The transport judges the speed over its last few seconds, so after a burst into the socket
  // buffers a stalled upload is noticed sooner with a higher limit (bytes per second).
  const char* lowSpeedLimit = nullptr;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledServers : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledServers, AreGivenUpByTheLowSpeedLimitAndRetried) {
  const StallCase& c = GetParam();
  std::atomic<int> answers{0};
  std::atomic<bool> stallEnded{false};
  RawHttpServer server([&](RawConnection& connection) {
    if (connection.index() == 0) {
      RawMessage request;
      // Only the head is read here, which leaves the case free to read the body or to let it pile
      // up.
      if (!connection.ReadHead(request)) return;
      c.stall(connection, request);
      // Set once the stall has returned, which is how the test learns that the client gave up the
      // connection.
      stallEnded = true;
      return;
    }
    ServeQueue(connection, answers);
  });
  // Present just while this client is made, then removed, so that clients of other tests get the
  // ordinary limit.
  if (c.lowSpeedLimit) ::setenv("VELHttpLowSpeedLimit", c.lowSpeedLimit, 1);
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  ::unsetenv("VELHttpLowSpeedLimit");
  const std::string body(c.bodySize, 'b');
  json response;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendRequest("POST", "/jobs", response, body.data(), body.size(), "application/json"), S_OK);
  // Shows that the first attempt ended by waiting out the limit. A quicker finish would mean that
  // the stall had not taken place.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The complete answer of the second connection is what counts; whatever the stalled one had sent
  // must not be mixed into it.
  EXPECT_EQ(response, json({{"id", "job-1"}}));
  EXPECT_EQ(log.Count("debug: Sending request..."), 2u);
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  if (c.seesTheClientLeave) {
    // The handler runs apart from the test, so the flag is checked only after waiting up to five
    // seconds for a connection to finish.
    EXPECT_TRUE(server.WaitForFinished(1, 5000));
    EXPECT_TRUE(stallEnded.load()) << "the client left the stalled connection";
  }
}

// The first three cases stall after a tiny request has been read. The last needs a body larger
// than the socket buffers can absorb: 16 << 20 is 16777216 bytes, and its limit of 8388608 bytes
// per second is half of that.
INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledServers,
    ::testing::Values(
        StallCase{"NoAnswer", 2,
                  [](RawConnection& c, RawMessage& r) {
                    c.ReadBody(r, r.contentLength);
                    c.Stall();
                  }},
        StallCase{"AnswerHeadOnly", 2,
                  [](RawConnection& c, RawMessage& r) {
                    c.ReadBody(r, r.contentLength);
                    c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n");
                    c.Stall();
                  }},
        StallCase{"HalfTheAnswerBody", 2,
                  [](RawConnection& c, RawMessage& r) {
                    c.ReadBody(r, r.contentLength);
                    // Six of the promised twenty bytes arrive, so the client has a started body
                    // that it cannot use.
                    c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"id\":");
                    c.Stall();
                  }},
        // The server stops reading: the socket buffers fill and the upload stands still.
        StallCase{"StopsReadingTheRequestBody", size_t{16} << 20,
                  [](RawConnection& c, RawMessage&) { c.Stall(/*read=*/false); }, false, "8388608"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(StalledServers, ASendWhoseFirstAnswerStallsGoesThroughAndKeepsTheRecording) {
  const StoppedRecording recording;
  std::atomic<int> answers{0};
  RawHttpServer server([&](RawConnection& connection) {
    if (connection.index() == 0) {
      RawMessage request;
      // Seven of eighty bytes are sent. The answer bypasses the shared counter, which therefore
      // still ends at four for the requests served on the second connection.
      if (connection.ReadMessage(request)) connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"file\"");
      return connection.Stall();
    }
    ServeQueue(connection, answers);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("stalled")), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  // The stalled attempt, then three uploads and the post.
  EXPECT_EQ(log.Count("debug: Sending request..."), 5u);
  EXPECT_TRUE(Problems(log).empty()) << Problems(log)[0];
  EXPECT_EQ(answers.load(), 4);
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

TEST(StalledServers, TheTransportEndsAStalledExchangeWithItsTimeoutCode) {
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    if (connection.ReadMessage(request)) connection.Stall();
  });
  // The transport is used directly here, without the batch client's retries, so the result of a
  // single exchange can be seen.
  VELHttpClient transport(nullptr, 1, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/jobs";
  // An assertion, because the exchange below makes no sense unless the request was opened.
  ASSERT_EQ(transport.OpenRequest("GET", url.c_str(), VELHttpClient::kKeepConnection, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport.SendData(nullptr, 0), 28);  // libcurl's "operation timed out"
  // The setting applies: far sooner than the default minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  char* body = nullptr;
  size_t length = 0;
  EXPECT_NE(transport.ReadResponse(&length, &body), 0);  // nothing was received
  // Together with the nonzero result this shows that the caller is given no buffer after a
  // timeout.
  EXPECT_EQ(body, nullptr);
}

TEST(DroppedConnections, TheTransportFailsAnAnswerCutInItsHeaders) {
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    if (!connection.ReadMessage(request)) return;
    // The cut falls inside the name of the third line, after the status line and one complete
    // header.
    connection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le");
    connection.Close();
  });
  VELHttpClient transport(nullptr, 1, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/jobs";
  ASSERT_EQ(transport.OpenRequest("GET", url.c_str(), VELHttpClient::kKeepConnection, 0), 0);
  EXPECT_EQ(transport.SendData(nullptr, 0), 18);  // libcurl's "partial file": the answer was cut
  char* type = nullptr;
  // The content type did arrive whole, yet a failed exchange must not hand it out: the query
  // reports an error and leaves the pointer null.
  EXPECT_NE(transport.QueryInfo(&type, nullptr, 0, VELHttpClient::kContentType, nullptr), 0);
  EXPECT_EQ(type, nullptr);
}

}  // namespace
