// Answers the client cannot use: every error status, content types with parameters, in upper
// case or garbage, upload and job answers whose "file" or "id" have the wrong JSON type, and
// answers of several hundred megabytes. Each gives its documented result and log lines, and the
// recording's files stay as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FaultTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/RawHttpServer.h"

namespace {

using faulttest::json;
using faulttest::FailedUploadLines;
using faulttest::Problems;
using faulttest::QueueAnswer;
using faulttest::Snapshot;
using faulttest::StoppedRecording;
using faulttest::WorkingDirectory;
using rdgtest::LogCapture;
using rdgtest::Units;
using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;
using rdgtest::RawResponse;

// Put into `response` before a request that must fail, so a later comparison shows that the client
// left the caller's value untouched instead of clearing or overwriting it.
const json kKept = {{"keep", true}};

// A server whose answer to each request is made by `answer`, on kept-alive connections.
class AnsweringServer {
 public:
  using Answer = std::function<std::string(const RawMessage&)>;
  // The handler serves one connection until ReadMessage returns false, or until a write fails
  // because the peer has gone. Each target is recorded before its answer is made, so a refused
  // request is counted as well.
  explicit AnsweringServer(Answer answer)
      : answer_(std::move(answer)), server_([this](RawConnection& connection) {
          RawMessage request;
          while (connection.ReadMessage(request)) {
            std::string response;
            {
              // One lock covers both the recording and the call of `answer_`, so answers run one
              // at a time even when several connections are open, and counters or strings they
              // capture need no lock against each other. An answer must not call SetAnswer or
              // Targets, which take this same non-recursive mutex. The write happens after the
              // lock is released, so a slow client does not hold up the test's own calls.
              std::lock_guard<std::mutex> lock(mutex_);
              targets_.push_back(request.Target());
              response = answer_(request);
            }
            if (!connection.Write(response)) return;
          }
        }) {}

  int port() const { return server_.port(); }
  // Takes effect from the next request that reaches the handler's lock. The recorded targets are
  // kept, so a test that counts requests after a switch has to note the count first.
  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy made under the lock, because a connection may append to the vector while the
  // test is reading it.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> targets_;
  // Declared last on purpose: members are constructed in order and destroyed in reverse, so the
  // mutex, the answer and the list exist before the handler can run and outlive the server that
  // uses them.
  RawHttpServer server_;
};

// The well-behaved queue's answer, numbered by the requests seen.
AnsweringServer::Answer GoodQueue() {
  // std::function copies its target, so the counter is held by shared pointer and all copies of
  // one answer go on with the same count. It starts at 0 and is incremented before use, giving the
  // first request number 1. Requests that a test answers itself never reach this counter.
  auto count = std::make_shared<int>(0);
  return [count](const RawMessage& request) { return QueueAnswer(request, ++*count); };
}

TEST(ErrorStatuses, EveryStatusFrom400To599FailsTheRequestAndLeavesTheResponse) {
  AnsweringServer server([](const RawMessage& request) {
    // Skips the eight characters of "/status/", so "/status/404" gives 404. The status travels in
    // the path, which lets one server and one client serve the whole loop.
    const int status = std::atoi(request.Target().c_str() + std::string("/status/").size());
    // Half of them carry a body the client could have decoded.
    return status % 2 ? RawResponse(status, "application/json", R"({"id":"job-1"})")
                      : RawResponse(status, "text/plain", "refused\n");
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  for (int status = 400; status <= 599; ++status) {
    SCOPED_TRACE(status);
    json response = kKept;
    LogCapture log;
    EXPECT_EQ(client.SendRequest("GET", VELUnicodeString("/status/" + std::to_string(status)), response, nullptr, 0,
                                 nullptr),
              E_FAIL);
    EXPECT_EQ(response, kKept);
    std::vector<std::string> expected{"error: Request failed (HTTP " + std::to_string(status) + ")"};
    // Even statuses are answered in plain text and odd ones in JSON, so 404 gives two lines and
    // 405 only the first.
    if (status % 2 == 0) expected.push_back("error: The server's reason: refused");  // a text reason is shown
    EXPECT_EQ(Problems(log), expected);
    EXPECT_EQ(log.Count("debug: Sending request..."), 1u);  // a refusal is an answer: no retry
  }
  // 400 to 599 inclusive is 200 statuses with one request each; a retry of any of them would raise
  // the total.
  EXPECT_EQ(server.Targets().size(), 200u);
}

struct StatusCase {
  const char* where;  // "upload" or "job": the request that is refused
  int status;
};

// GoogleTest finds this by argument-dependent lookup and shows a case as "upload 404" in its
// messages instead of dumping the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.where << " " << c.status; }

class RefusedSends : public ::testing::TestWithParam<StatusCase> {};

// Refuses either the uploads or the job post and lets the good queue answer the rest, then sends a
// second time to see what became of the job. Unlike a type error in an answer, a refusal removes
// the job from the queue.
TEST_P(RefusedSends, FailTheSendDropTheJobAndKeepTheRecording) {
  const StatusCase& c = GetParam();
  const StoppedRecording recording;
  const bool atUpload = std::string(c.where) == "upload";
  auto good = GoodQueue();
  AnsweringServer server([&](const RawMessage& request) {
    // rfind with position 0 can only match at the start, so this is a prefix test that ignores the
    // query behind "/upload2?".
    const bool upload = request.Target().rfind("/upload2?", 0) == 0;
    // Equal flags mean that this request is the kind under test: in an "upload" case uploads are
    // refused, in a "job" case everything that is not an upload.
    if (upload == atUpload) return RawResponse(c.status, "text/plain", "refused\n");
    return good(request);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("refused")), S_OK);
  {
    LogCapture log;
    EXPECT_EQ(uploader.Send(), E_FAIL);
    const std::string failed = "error: Request failed (HTTP " + std::to_string(c.status) + ")";
    const std::string reason = "error: The server's reason: refused";
    if (atUpload) {
      std::vector<std::string> expected{failed, reason};
      // The expected lines are built from the captured log, so this has to come after Send. They
      // follow the two lines of the HTTP failure.
      for (const std::string& line : FailedUploadLines(log, 0, "refused")) expected.push_back(line);
      EXPECT_EQ(Problems(log), expected);
      EXPECT_EQ(server.Targets().size(), 1u);  // the walk stops at the first failed upload
    } else {
      EXPECT_EQ(Problems(log), (std::vector<std::string>{failed, reason}));
      // Three uploads succeed and the fourth request, the job post, is refused.
      EXPECT_EQ(server.Targets().size(), 4u);
    }
    // The closing line is written on failure too, so its presence says nothing about success.
    EXPECT_EQ(log.Lines().back(), "info : Sending jobs... done");
  }
  // A fresh capture, so that the empty text below speaks for the second Send alone: with an empty
  // queue it fails without logging anything.
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);  // the job was dropped: nothing is left to send
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedSends,
                         ::testing::Values(StatusCase{"upload", 400}, StatusCase{"upload", 404},
                                           StatusCase{"upload", 409}, StatusCase{"upload", 413},
                                           StatusCase{"upload", 429}, StatusCase{"upload", 500},
                                           StatusCase{"upload", 503}, StatusCase{"upload", 507},
                                           StatusCase{"job", 400}, StatusCase{"job", 411}, StatusCase{"job", 415},
                                           StatusCase{"job", 500}, StatusCase{"job", 502}, StatusCase{"job", 599}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                           // Joins the two fields without a separator, as in "upload400", because
                           // GoogleTest names must be unique and may not contain spaces or
                           // punctuation.
                           return std::string(info.param.where) + std::to_string(info.param.status);
                         });

// Content types the client does not decode: only "application/json" and "text/plain", byte
// for byte, are taken. `header` is the raw header line, or null for none.
struct TypeCase {
  const char* name;
  const char* header;
  std::string logged;  // the warn line's content type
};

// The table is shared by the test loop, which picks a case by index, and the server's handler,
// which gets the same index from the path. The static is built once at first use, and C++ makes
// that safe across threads. The entry with format directives must come out in the log verbatim,
// which shows that the type is logged as data and not as a format string.
const std::vector<TypeCase>& TypeCases() {
  static const std::vector<TypeCase> cases = {
      {"Charset", "Content-Type: application/json; charset=utf-8", "application/json; charset=utf-8"},
      {"CharsetNoSpace", "Content-Type: application/json;charset=UTF-8", "application/json;charset=UTF-8"},
      {"TextCharset", "Content-Type: text/plain; charset=us-ascii", "text/plain; charset=us-ascii"},
      {"MixedCase", "Content-Type: Application/Json", "Application/Json"},
      {"UpperCase", "Content-Type: APPLICATION/JSON", "APPLICATION/JSON"},
      {"UpperCaseText", "Content-Type: TEXT/PLAIN", "TEXT/PLAIN"},
      {"Longer", "Content-Type: application/jsonp", "application/jsonp"},
      {"List", "Content-Type: application/json, text/plain", "application/json, text/plain"},
      {"Bare", "Content-Type: json", "json"},
      {"FormatDirectives", "Content-Type: %s%n%x%s", "%s%n%x%s"},
      {"ControlBytes", "Content-Type: \x01\x02garbage\x7f\xff\xfe", "\x01\x02garbage\x7f\xff\xfe"},
      {"Empty", "Content-Type:", ""},
  };
  return cases;
}

TEST(ContentTypes, ThatAreNotExactlyJsonOrTextAreIgnoredWithAWarning) {
  AnsweringServer server([](const RawMessage& request) {
    // "/type/" is six characters, so "/type/3" selects entry 3, the same one the loop is checking.
    const size_t index = std::strtoul(request.Target().c_str() + std::string("/type/").size(), nullptr, 10);
    const std::string body = R"({"id":"job-1"})";
    // The answer is put together by hand because the header line must go out exactly as the table
    // has it, including the empty value and the control bytes. Status and body are good, which
    // leaves the content type as the only reason to fail.
    return "HTTP/1.1 200 OK\r\n" + std::string(TypeCases()[index].header) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  for (size_t i = 0; i < TypeCases().size(); ++i) {
    const TypeCase& c = TypeCases()[i];
    SCOPED_TRACE(c.name);
    json response = kKept;
    LogCapture log;
    EXPECT_EQ(client.SendRequest("GET", VELUnicodeString("/type/" + std::to_string(i)), response, nullptr, 0, nullptr),
              E_FAIL);
    EXPECT_EQ(response, kKept);
    EXPECT_EQ(Problems(log),
              std::vector<std::string>{"warn : Response ignored: Content type (" + c.logged + ") not supported."});
  }
}

// The type is 4000 characters long. The warning must begin as usual and stay below 1000
// characters, so the test accepts a cut without fixing its exact place.
TEST(ContentTypes, AVeryLongOneIsLoggedCutToTheLineLimit) {
  const std::string type(4000, 't');
  AnsweringServer server(
      [&](const RawMessage&) { return RawResponse(200, type, R"({"id":"job-1"})"); });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = kKept;
  LogCapture log;
  EXPECT_EQ(client.SendRequest("GET", "/jobs", response, nullptr, 0, nullptr), E_FAIL);
  EXPECT_EQ(response, kKept);
  const auto problems = Problems(log);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("warn : Response ignored: Content type (tttt", 0), 0u);
  EXPECT_LT(problems[0].size(), 1000u);
}

TEST(ContentTypes, AnUploadAnswerWithACharsetFailsTheSend) {
  const StoppedRecording recording;
  AnsweringServer server([](const RawMessage& request) {
    std::string answer = QueueAnswer(request, 1);
    const std::string json = "Content-Type: application/json\r\n";
    // Only the header is swapped, so the body is still an answer the uploader could have used. The
    // search relies on QueueAnswer writing this exact line. The local string `json` hides the type
    // alias of that name inside the lambda.
    answer.replace(answer.find(json), json.size(), "Content-Type: application/json; charset=utf-8\r\n");
    return answer;
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("charset")), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);
  // The client's warning comes first, then the uploader's two lines. An ignored answer counts as
  // "invalid-answer", whereas an error status counts as "refused".
  EXPECT_EQ(Problems(log),
            (std::vector<std::string>{"warn : Response ignored: Content type (application/json; charset=utf-8) not "
                                      "supported.",
                                      FailedUploadLines(log, 0, "invalid-answer")[0],
                                      FailedUploadLines(log, 0, "invalid-answer")[1]}));
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

// Upload and job answers whose members have the wrong JSON type. The conversion raises the JSON
// library's type error, which reaches the caller of Send; the job stays queued.
struct TypeErrorCase {
  const char* name;
  const char* uploadAnswer;  // the first upload's JSON answer, or null for the good one
  const char* jobAnswer;     // the job post's answer, or null for the good one
  // The default lets most cases leave the type out; only the plain text job answer sets it.
  const char* jobType = "application/json";
};

void PrintTo(const TypeErrorCase& c, std::ostream* os) { *os << c.name; }

class WrongMemberTypes : public ::testing::TestWithParam<TypeErrorCase> {};

// Each case spoils one answer and leaves the other to the good queue. The first Send must throw,
// and a second one against a sound server must then succeed, which proves that the exception left
// the job in the queue.
TEST_P(WrongMemberTypes, RaiseTheTypeErrorAndKeepTheJobQueued) {
  const TypeErrorCase& c = GetParam();
  const StoppedRecording recording;
  auto good = GoodQueue();
  AnsweringServer server([&](const RawMessage& request) {
    const bool upload = request.Target().rfind("/upload2?", 0) == 0;
    // A case sets only one of the two answers; the null one falls through to the good queue at the
    // end.
    if (upload && c.uploadAnswer) return RawResponse(200, "application/json", c.uploadAnswer);
    if (!upload && c.jobAnswer) return RawResponse(200, c.jobType, c.jobAnswer);
    return good(request);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("typed")), S_OK);
  {
    LogCapture log;
    EXPECT_THROW(uploader.Send(), nlohmann::json::type_error);
    // The streamed message is evaluated only when the expectation fails, so the index is not used
    // on the empty list of a passing run.
    EXPECT_TRUE(log.Only({"error", "warn "}).empty()) << Problems(log)[0];
    // The exception leaves Send before its closing line, in contrast to a refusal, where that line
    // is still logged.
    EXPECT_EQ(log.Count("info : Sending jobs... done"), 0u);
  }
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());

  // The job is still at the front of the queue: a later Send to a sound server posts it.
  server.SetAnswer(GoodQueue());
  // The failed Send has already left requests in the list, and how many depends on which answer
  // was spoilt, so only the growth is checked. It is always four, three uploads and the job post,
  // which means that uploads completed before a bad job answer are made again.
  const size_t before = server.Targets().size();
  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  EXPECT_EQ(server.Targets().size(), before + 4);
  EXPECT_EQ(server.Targets().back(), "/jobs");
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WrongMemberTypes,
    ::testing::Values(TypeErrorCase{"FileString", R"({"file":"http://queue/files/1/a","id":"u1"})", nullptr},
                      TypeErrorCase{"FileNumber", R"({"file":104,"id":"u1"})", nullptr},
                      TypeErrorCase{"FileObject", R"({"file":{"0":104},"id":"u1"})", nullptr},
                      TypeErrorCase{"FileNull", R"({"file":null,"id":"u1"})", nullptr},
                      TypeErrorCase{"FileOfStrings", R"({"file":["h","t"],"id":"u1"})", nullptr},
                      TypeErrorCase{"FileOfArrays", R"({"file":[[104]],"id":"u1"})", nullptr},
                      TypeErrorCase{"IdNumber", R"({"file":[104],"id":7})", nullptr},
                      TypeErrorCase{"IdNull", R"({"file":[104],"id":null})", nullptr},
                      TypeErrorCase{"IdArray", R"({"file":[104],"id":["u1"]})", nullptr},
                      TypeErrorCase{"JobIdNumber", nullptr, R"({"id":5})"},
                      TypeErrorCase{"JobIdNull", nullptr, R"({"id":null})"},
                      TypeErrorCase{"JobIdBoolean", nullptr, R"({"id":true})"},
                      TypeErrorCase{"JobIdObject", nullptr, R"({"id":{"value":"job-1"}})"},
                      TypeErrorCase{"JobIdMissing", nullptr, R"({"job":"job-1"})"},
                      TypeErrorCase{"JobAnswerArray", nullptr, R"(["job-1"])"},
                      TypeErrorCase{"JobAnswerString", nullptr, R"("job-1")"},
                      TypeErrorCase{"JobAnswerText", nullptr, "job-1", "text/plain"}),
    [](const ::testing::TestParamInfo<TypeErrorCase>& info) { return std::string(info.param.name); });

// An empty id is still a string, so the conversion does not throw. The send fails with a logged
// error and the job is dropped, as the silent second Send shows, where an id of the wrong type
// would have kept it queued.
TEST(WrongMemberTypes, AnEmptyJobIdFailsTheSendAndDropsTheJob) {
  const StoppedRecording recording;
  auto good = GoodQueue();
  AnsweringServer server([&](const RawMessage& request) {
    if (request.Target() == "/jobs") return RawResponse(200, "application/json", R"({"id":""})");
    return good(request);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("empty id")), S_OK);
  {
    LogCapture log;
    EXPECT_EQ(uploader.Send(), E_FAIL);
    EXPECT_EQ(Problems(log), std::vector<std::string>{"error: No job id in response"});
  }
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

// A missing "file" is treated more mildly than one of the wrong type: each of the three uploads
// logs an error, yet the walk goes on, the job is posted and Send succeeds.
TEST(WrongMemberTypes, AnUploadAnswerWithoutALinkIsLoggedAndTheEmptyLinkPosted) {
  const StoppedRecording recording;
  std::string posted;
  auto good = GoodQueue();
  AnsweringServer server([&](const RawMessage& request) {
    // Keeps the body of the job post for the checks below. The handler's thread writes it, and the
    // test reads it only after Send has returned, when the post has been answered.
    if (request.Target() == "/jobs") posted = request.body;
    if (request.Target() != "/jobs") return RawResponse(200, "application/json", R"({"id":"u1"})");
    return good(request);
  });
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("no link")), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), S_OK);
  EXPECT_EQ(Problems(log), std::vector<std::string>(3, "error: No resource link in response"));
  const json document = json::parse(posted);
  // The absent link reaches the job document as an empty array, not as null or a missing member.
  EXPECT_EQ(document["tasks"][0]["recording"]["captures"]["file"], json::array());
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

// Answers of several hundred megabytes, sent in pieces so that the server holds only one.
constexpr size_t kHugeSize = size_t{300} << 20;

// Announces 314572800 body bytes, which is 300 times 1048576. WriteHuge must follow with exactly
// that many, counting its `start`, or a kept-alive connection would lose its place between
// messages.
std::string HugeHead(int status, const std::string& type) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(kHugeSize) + "\r\n\r\n";
}

// Writes the head and then kHugeSize bytes: `start` first, the rest filled with `fill`.
bool WriteHuge(RawConnection& connection, const std::string& head, const std::string& start, char fill) {
  if (!connection.Write(head + start)) return false;
  const std::string piece(size_t{1} << 20, fill);
  // `start` counts towards the announced length. With the five bytes of "start", 314572795 are
  // left: 299 full pieces and a last one of 1048571. With an empty `start` it is 300 full pieces.
  for (size_t left = kHugeSize - start.size(); left > 0;) {
    const size_t n = left < piece.size() ? left : piece.size();
    // A failed write means that the client has stopped taking the answer; the caller then leaves
    // its handler instead of waiting for another request.
    if (!connection.Write(piece.substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Raises the transport's answer limit above kHugeSize for the clients made while it lives.
class HugeAnswerLimit {
 public:
  // One byte above the body size, so an answer of exactly kHugeSize fits. The object must be
  // declared before the client or uploader it is meant for.
  HugeAnswerLimit() { ::setenv("VELHttpMaxAnswerSize", std::to_string(kHugeSize + 1).c_str(), 1); }
  ~HugeAnswerLimit() { ::unsetenv("VELHttpMaxAnswerSize"); }
};

// No HugeAnswerLimit is made here, so the usual limit applies and 300 MiB exceeds it. The single
// "Sending request..." line shows that the failure is final and not taken for a broken connection
// worth another try.
TEST(HugeAnswers, BeyondTheAnswerLimitTheRequestFailsAtOnceWithoutRetries) {
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      if (!WriteHuge(connection, HugeHead(200, "text/plain"), "start", 'x')) return;
    }
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = json::object();
  LogCapture log;
  EXPECT_EQ(client.SendRequest("GET", "/huge", response, nullptr, 0, nullptr), E_FAIL);
  EXPECT_EQ(Problems(log), (std::vector<std::string>{
                               "error: Answer too large: the server sent more than VELHttpMaxAnswerSize allows",
                               "error: Request failed (63)"}));
  EXPECT_EQ(log.Only({"debug: Sending request..."}).size(), 1u);
  EXPECT_EQ(response, json::object());
}

// A header line beyond the transport's bound is the server's answer being too large, not the
// client's memory running out: refused at once, with that reason.
TEST(HugeAnswers, AHeaderLineBeyondTheTransportsBoundFailsAtOnceWithItsReason) {
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      // The padding header alone is 2 MiB while the body is two bytes, so the answer size limit
      // cannot be what refuses it.
      if (!connection.Write("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(size_t{2} << 20, 'a') +
                            "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")) {
        return;
      }
    }
  });
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = json::object();
  LogCapture log;
  EXPECT_EQ(client.SendRequest("GET", "/long", response, nullptr, 0, nullptr), E_FAIL);
  EXPECT_EQ(Problems(log),
            (std::vector<std::string>{
                "error: Answer refused: a header line of the answer is longer than the transport takes",
                "error: Request failed (12151)"}));
  EXPECT_EQ(log.Only({"debug: Sending request..."}).size(), 1u);
  EXPECT_EQ(response, json::object());
}

// The counterpart of the limit test: the same answer, but with the limit raised before the client
// is made. It checks the length, the seam between `start` and the filling, and every byte after
// it, so a lost, repeated or damaged piece would show.
TEST(HugeAnswers, ATextAnswerOfSeveralHundredMegabytesWithinTheLimitIsTakenWhole) {
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      if (!WriteHuge(connection, HugeHead(200, "text/plain"), "start", 'x')) return;
    }
  });
  const HugeAnswerLimit limit;
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response;
  LogCapture log;
  EXPECT_EQ(client.SendRequest("GET", "/huge", response, nullptr, 0, nullptr), S_OK);
  EXPECT_TRUE(Problems(log).empty());
  // Plain text arrives under the key "text". Taking a reference avoids copying 300 MiB.
  const std::string& text = response["text"].get_ref<const std::string&>();
  EXPECT_EQ(text.size(), kHugeSize);
  // Five characters of `start` and the first filling byte.
  EXPECT_EQ(text.substr(0, 6), "startx");
  EXPECT_EQ(text.find_first_not_of('x', 5), std::string::npos);
}

struct HugeCase {
  const char* name;
  int status;
  const char* type;
  const char* start;
  // Compared as prefixes, so an entry may stop where the logged text becomes long or depends on
  // the library's wording.
  std::vector<std::string> problems;  // the first lines; the upload's failure lines follow
  const char* kind;                    // of the upload's failure
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

class HugeUploadAnswers : public ::testing::TestWithParam<HugeCase> {};

// Covers three ways for a huge upload answer to be unusable: a body that does not parse, an error
// status and an undecoded type. In each, Send has to report the failure through its normal result,
// and the recording must stay whole.
TEST_P(HugeUploadAnswers, FailTheSendAndKeepTheRecording) {
  const HugeCase& c = GetParam();
  const StoppedRecording recording;
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    while (connection.ReadMessage(request)) {
      // Filled with blanks, which JSON allows as white space, so the parse error comes from
      // "<html>" at the start and not from the filling.
      if (!WriteHuge(connection, HugeHead(c.status, c.type), c.start, ' ')) return;
    }
  });
  // Without the raised limit the cases would end in the "too large" error before status, type or
  // content could be judged.
  const HugeAnswerLimit limit;
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("huge")), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);
  std::vector<std::string> expected = c.problems;
  for (const std::string& line : FailedUploadLines(log, 0, c.kind)) expected.push_back(line);
  const auto problems = Problems(log);
  // Stops the test on a different count, since the loop below indexes both lists. The log in the
  // message is cut to 4000 characters because it may quote a huge answer.
  ASSERT_EQ(problems.size(), expected.size()) << log.Text().substr(0, 4000);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(problems[i].substr(0, expected[i].size()), expected[i]);
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HugeUploadAnswers,
    ::testing::Values(HugeCase{"JsonThatIsNot", 200, "application/json", "<html>",
                               {"error: Invalid json response: [json.exception.parse_error.101]"}, "invalid-answer"},
                      HugeCase{"ErrorStatus", 500, "text/plain", "disk full",
                               {"error: Request failed (HTTP 500)", "error: The server's reason: disk full"}, "refused"},
                      HugeCase{"OtherType", 200, "application/octet-stream", "",
                               {"warn : Response ignored: Content type (application/octet-stream) not supported."}, "invalid-answer"}),
    [](const ::testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

}  // namespace
