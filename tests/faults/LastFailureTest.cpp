// What a host learns of a failed upload or Send beyond E_FAIL: the failure's kind, file, request,
// status, refusal code and reason, and, when another HTTP server holds the queue's port, a line
// that says so.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FaultTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using Kind = lre::VELRdgBatchFailure::Kind;
using faulttest::Problems;
using faulttest::QueueAnswer;
using faulttest::StoppedRecording;
using rdgtest::LogCapture;
using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;
using rdgtest::RawResponse;

// Answers every request with what `answer` makes of it, on kept-alive connections.
RawHttpServer Answering(std::function<std::string(const RawMessage&)> answer) {
  // The handler owns `answer`, which therefore outlives this function. Whatever `answer` itself
  // captures by reference must outlive the server, so tests declare those variables before it. The
  // loop ends when no further message can be read or a write fails.
  return RawHttpServer([answer = std::move(answer)](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      if (!connection.Write(answer(request))) return;
    }
  });
}

// The body of answers that come from some other HTTP server; every case that uses it expects
// kNotQueueServer.
const char* const kWebPage = "<html><body>Not Implemented</body></html>";

// One canned answer to an upload and the failure the client should make of it. `reason` is only
// the expected beginning, because the rest may be text such as the JSON parser's own message after
// "invalid JSON: ".
struct FailureCase {
  const char* name;
  std::string answer;  // to the first chunk
  Kind kind;
  int status;
  std::string code;
  std::string reason;
  bool notQueueServerLine;  // "What answers at ... is not a render queue server"
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it, a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UploadFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UploadFailures, NameTheirKindFileAndAnswer) {
  const FailureCase& c = GetParam();
  rdgtest::ScratchDir dir;
  // 3000 bytes go out as a single chunk, so the first answer decides the whole upload and the log
  // names chunk 0.
  const std::string path = dir.Write("scene.lmnx", std::string(3000, 's'));
  RawHttpServer server = Answering([&](const RawMessage&) { return c.answer; });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  VELUnicodeString link;
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);

  const lre::VELRdgBatchFailure failure = client.GetLastFailure();
  // Comparing names instead of enumerators makes a mismatch readable, and the std::string makes it
  // a comparison of contents.
  EXPECT_EQ(lre::FailureKindName(failure.kind), std::string(lre::FailureKindName(c.kind)));
  EXPECT_EQ(failure.file, path);
  EXPECT_EQ(failure.request, "POST /upload2");
  EXPECT_EQ(failure.httpStatus, c.status);
  EXPECT_EQ(failure.code, c.code);
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(failure.reason.rfind(c.reason, 0), 0u) << failure.reason;
  // The text stops before the part that differs between cases, the HTTP status or the content
  // type.
  const std::string line = "error: What answers at http://127.0.0.1:" + std::to_string(server.port()) +
                           " is not a render queue server: it answers POST /upload2 with ";
  EXPECT_EQ(log.Count(line), c.notQueueServerLine ? 1u : 0u) << log.Text();
  // Only the last problem is compared, since the lines before it depend on the answer.
  EXPECT_EQ(Problems(log).back(), "error: Failed to send chunk 0 of " + path + ": Aborting upload.");
}

// Three cases share the status 404 and still differ in kind: a web page means another server,
// while a plain-text reason counts as a refusal with or without the VELQel-Refusal header. The
// lambda at the end makes test names such as
// Answers/UploadFailures.NameTheirKindFileAndAnswer/WebPage, so each `name` must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadFailures,
    ::testing::Values(
        // Another program holds the port: an HTTP server that has no such path or method.
        FailureCase{"NotImplemented", RawResponse(501, "text/html", kWebPage), Kind::kNotQueueServer, 501, "",
                    "not a render queue server: it answers POST /upload2 with HTTP 501", true},
        FailureCase{"MethodNotAllowed", RawResponse(405, "text/html", kWebPage), Kind::kNotQueueServer, 405, "",
                    "not a render queue server", true},
        FailureCase{"NoSuchPath", RawResponse(404, "text/html", kWebPage), Kind::kNotQueueServer, 404, "",
                    "not a render queue server", true},
        FailureCase{"WebPage", RawResponse(200, "text/html; charset=utf-8", kWebPage), Kind::kNotQueueServer, 200,
                    "", "an answer of the content type 'text/html; charset=utf-8'", true},
        // A queue server's refusals, with and without its headers.
        FailureCase{"RefusedWithCode",
                    RawResponse(413, "text/plain", "the file is larger than the limit of 1024 bytes\n",
                                {"VELQel-Refusal: file-too-large"}),
                    Kind::kRefused, 413, "file-too-large", "the file is larger than the limit of 1024 bytes", false},
        FailureCase{"UnknownWithItsHeader",
                    RawResponse(404, "text/plain", "no such path\n", {"VELQel-Refusal: request-refused"}),
                    Kind::kRefused, 404, "request-refused", "no such path", false},
        FailureCase{"RefusedWithReasonOnly", RawResponse(507, "text/plain", "disk full\n"), Kind::kRefused, 507, "",
                    "disk full", false},
        FailureCase{"NotFoundWithAReason", RawResponse(404, "text/plain", "no room for uploads\n"), Kind::kRefused,
                    404, "", "no room for uploads", false},
        // Accepted, but the answer cannot be read.
        FailureCase{"InvalidJson", RawResponse(200, "application/json", "{\"file\":"), Kind::kInvalidAnswer, 200, "",
                    "invalid JSON: ", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A plain TEST can share the fixture's name because the parameterized tests are registered under
// Answers/UploadFailures, a different suite.
TEST(UploadFailures, WithoutAnAnswerOrBeforeTheFirstRequest) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", std::string(3000, 's'));
  // Nothing listens on this port, so no answer ever arrives and httpStatus stays 0. The same
  // client is used for all three failures below, which shows that each one replaces the one
  // before.
  RawHttpServer refusing([](RawConnection&) {}, /*listening=*/false);
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(refusing.port()));
  EXPECT_EQ(client.GetLastFailure().kind, Kind::kNone);
  VELUnicodeString link;
  LogCapture log;

  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  lre::VELRdgBatchFailure failure = client.GetLastFailure();
  EXPECT_EQ(failure.kind, Kind::kUnreachable);
  EXPECT_EQ(failure.file, path);
  EXPECT_EQ(failure.request, "POST /upload2");
  EXPECT_EQ(failure.httpStatus, 0);
  EXPECT_FALSE(failure.reason.empty());

  const std::string missing = dir.Join("missing.lmnx");
  EXPECT_EQ(client.UploadFile(VELUnicodeString(missing), link), E_FAIL);
  failure = client.GetLastFailure();
  EXPECT_EQ(failure.kind, Kind::kFileUnreadable);
  EXPECT_EQ(failure.file, missing);
  // The file is named although it could not be read, but no request was made for it, so `request`
  // is empty and nothing of the earlier POST is left in it.
  EXPECT_EQ(failure.request, "");

  // Returning false from the progress handler cancels the upload. The port is still dead, yet the
  // failure must be kCancelled and not kUnreachable.
  client.SetProgressHandler([](const lre::VELRdgBatchProgress&) { return false; });
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  EXPECT_EQ(client.GetLastFailure().kind, Kind::kCancelled);
  EXPECT_EQ(client.GetLastFailure().file, path);
}

TEST(UploadFailures, ASuccessClearsTheLastFailure) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("scene.lmnx", std::string(3000, 's'));
  int answers = 0;
  RawHttpServer server = Answering([&](const RawMessage& request) {
    // The first request gets a 500 and the second a proper answer with the number 2. This relies
    // on the client not repeating a request answered with 500: a silent retry would make the first
    // UploadFile succeed.
    return ++answers == 1 ? RawResponse(500, "text/plain", "busy\n") : QueueAnswer(request, answers);
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  VELUnicodeString link;
  LogCapture log;
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), E_FAIL);
  EXPECT_EQ(client.GetLastFailure().kind, Kind::kRefused);
  EXPECT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  const lre::VELRdgBatchFailure failure = client.GetLastFailure();
  EXPECT_EQ(failure.kind, Kind::kNone);
  EXPECT_EQ(failure.file, "");
  EXPECT_EQ(failure.httpStatus, 0);
}

// The wrong port of a Send: the host's log and GetLastFailure say that no queue server answers.
TEST(SendFailures, AWrongPortOnAnotherHttpServerIsNamedAsSuch) {
  const StoppedRecording recording;
  RawHttpServer server = Answering([](const RawMessage&) { return RawResponse(501, "text/html", kWebPage); });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("wrong port")), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);
  const std::vector<std::string> problems = Problems(log);
  // Fatal, because the lines below index into the vector. The log runs from the bare HTTP status,
  // through the line that names the wrong server, to the job's closing line; problems[2] is not
  // compared.
  ASSERT_EQ(problems.size(), 4u) << log.Text();
  EXPECT_EQ(problems[0], "error: Request failed (HTTP 501)");
  EXPECT_EQ(problems[1], "error: What answers at http://127.0.0.1:" + std::to_string(server.port()) +
                             " is not a render queue server: it answers POST /upload2 with HTTP 501; check the "
                             "queue's address and port");
  const lre::VELRdgBatchFailure failure = uploader.GetLastFailure();
  EXPECT_EQ(failure.kind, Kind::kNotQueueServer);
  EXPECT_EQ(failure.file, faulttest::LastUploadedFile(log));
  EXPECT_EQ(problems[3], "error: Failed to upload job resources: " + failure.file + " (not-queue-server)");

  // A job post refused as no queue server would is named the same way.
  RawHttpServer jobsRefused = Answering([](const RawMessage& request) {
    // Uploads are accepted so that Send gets as far as the job post. Each upload is answered with
    // the number 1, and the links differ only by file name.
    return request.Target().rfind("/jobs", 0) == 0 ? RawResponse(405, "", "") : QueueAnswer(request, 1);
  });
  const lre::VELRdgBatchUploader second("127.0.0.1", static_cast<unsigned>(jobsRefused.port()));
  ASSERT_EQ(second.AddPayload(recording.Job("wrong port")), S_OK);
  EXPECT_EQ(second.Send(), E_FAIL);
  EXPECT_EQ(second.GetLastFailure().kind, Kind::kNotQueueServer);
  EXPECT_EQ(second.GetLastFailure().request, "POST /jobs");
  // The uploads had succeeded and the failing request carried no file, so none is named.
  EXPECT_EQ(second.GetLastFailure().file, "");

  // An empty queue.
  EXPECT_EQ(second.Send(), E_FAIL);
  // The failed Send did not keep its job for another try, so this one finds nothing to send and
  // reports that instead of the earlier kNotQueueServer.
  EXPECT_EQ(second.GetLastFailure().kind, Kind::kNothingToSend);
}

}  // namespace
