// SendRequest against a scriptable server on 127.0.0.1: the request it sends, the decoding of
// the answer by status and content type, the refusals and the retries.
#include <gtest/gtest.h>

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/LogCapture.h"

namespace {

using rdgtest::LogCapture;
using nlohmann::json;
using rdgtest::ScriptedResponse;
using rdgtest::TestHttpServer;

// Headers the HTTP transport itself writes, and the server's own bookkeeping entries.
bool IsTransportHeader(const std::string& name) {
  // A transport header missing from this list would turn up in OwnHeaders and break the exact
  // comparison in RequestHeaders.
  static const char* const kNames[] = {"Host", "Content-Length", "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                       "LOCAL_PORT"};
  for (const char* known : kNames) {
    // HTTP header names are case-insensitive, so "host" has to match as well as "Host".
    if (::strcasecmp(name.c_str(), known) == 0) return true;
  }
  return false;
}

// Formats what is left as "Name: value", in the order the record holds the headers. Expected lists
// have to follow that order, as in "Cache-control" before "Content-Type".
std::vector<std::string> OwnHeaders(const rdgtest::RecordedRequest& request) {
  std::vector<std::string> own;
  for (const auto& header : request.headers) {
    if (!IsTransportHeader(header.first)) own.push_back(header.first + ": " + header.second);
  }
  return own;
}

// Writes the pointer as the client's debug line does: 16 uppercase hex digits padded with zeros,
// the "0x" left to the caller. A null pointer gives 0000000000000000, the text other tests here
// spell out. The 16 digits and the terminator fit the 32 bytes.
std::string Hex16(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// One call of SendRequest that differs only in its mime argument. A null mime means that no
// content type is given, and headers is the complete list expected at the server.
struct HeaderCase {
  const char* name;
  const char* mime;
  std::vector<std::string> headers;
};

// googletest finds this overload through the namespace of the parameter type, so it has to stay
// beside the struct. A failing case is then reported by its name.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class RequestHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeaders, CarryTheCacheLineAndTheContentTypeOnlyWhenGiven) {
  const HeaderCase& c = GetParam();
  TestHttpServer server;
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  // 14 bytes, the length the expected log line below states.
  const std::string body = R"({"alias":[97]})";
  json response;
  LogCapture log;
  EXPECT_EQ(client.SendRequest("POST", "/jobs", response, body.data(), body.size(), c.mime), S_OK);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/jobs");
  EXPECT_EQ(requests[0].body, body);
  // Compares the whole list, so a header the client adds unasked fails the test too, such as a
  // Content-Type in the NullMime case.
  EXPECT_EQ(OwnHeaders(requests[0]), c.headers);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/jobs";
  // The logged address must be that of the caller's own buffer, and a null mime is logged as an
  // empty string.
  EXPECT_EQ(log.Only({"debug: Request:"}),
            std::vector<std::string>{"debug: Request: POST, " + url + ", data=0x" + Hex16(body.data()) +
                                     ", length=14 bytes, mime='" + (c.mime ? c.mime : "") + "'"});
  // One line means one attempt: an answered request is not sent again.
  EXPECT_EQ(log.Only({"debug: Sending request..."}), std::vector<std::string>{"debug: Sending request..."});
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestHeaders,
                         ::testing::Values(HeaderCase{"NullMime", nullptr, {"Cache-control: no-cache"}},
                                           HeaderCase{"JsonMime", "application/json",
                                                      {"Cache-control: no-cache", "Content-Type: application/json"}}));

TEST(SendRequest, DefaultClientAddressesPort10001OfTheLocalMachine) {
  // An empty method makes the transport refuse to open the request, after the URL was logged.
  lre::VELRdgBatchHttpClient client;
  json response;
  LogCapture log;
  EXPECT_EQ(client.SendRequest("", "/jobs", response, nullptr, 0, nullptr), E_FAIL);
  // Compares every captured line. No "Sending request..." is among them, so the refusal comes
  // before the first attempt and is not retried, and the test needs nothing to listen on that
  // port.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "debug: Request: , http://localhost:10001/jobs, data=0x0000000000000000, length=0 "
                             "bytes, mime=''",
                             "error: Request failed (12004)"}));
}

// One scripted answer with the JSON value passed in (before) and the value expected afterwards
// (after). In the cases that expect E_FAIL both are the same: a refused answer must leave the
// caller's value alone.
struct AnswerCase {
  const char* name;
  ScriptedResponse answer;
  json before;
  long result;
  json after;
  // Compared as a prefix, so the InvalidJson case need not repeat the JSON library's whole
  // message; reason is compared in full.
  std::string logged;  // the one error or warning line expected, or "" for none
  std::string reason = "";  // the line that gives a refusal's reason after it, or ""
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, AreDecodedByStatusAndContentType) {
  const AnswerCase& c = GetParam();
  TestHttpServer server;
  server.Respond(c.answer);
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = c.before;
  LogCapture log;
  EXPECT_EQ(client.SendRequest("GET", "/jobs", response, nullptr, 0, nullptr), c.result);
  EXPECT_EQ(response, c.after);

  // Errors are collected first and warnings appended, so the order between the two levels is lost.
  // The cases with a reason expect two error lines, which keep their order: the status at index 0,
  // the reason at index 1.
  std::vector<std::string> problems = log.Only({"error"});
  for (const auto& line : log.Only({"warn"})) problems.push_back(line);
  if (c.logged.empty()) {
    // The message is evaluated only when the expectation fails, so problems[0] is read only when
    // there is such a line.
    EXPECT_TRUE(problems.empty()) << problems[0];
  } else {
    // Has to be an ASSERT, as the lines below index into the vector. The exact count also shows
    // that a case without a reason logs none: the JSON body of the HTTP 500 case is not reported.
    ASSERT_EQ(problems.size(), c.reason.empty() ? 1u : 2u);
    EXPECT_EQ(problems[0].substr(0, c.logged.size()), c.logged);
    if (!c.reason.empty()) {
      EXPECT_EQ(problems[1], c.reason);
    }
  }
}

// A value that is not null, which lets a case tell apart an answer that replaces it, one that is
// merged into it and one that leaves it untouched.
const json kKept = {{"keep", true}};

// A JSON answer replaces the whole value, so "keep" is gone in the Json case, while plain text
// only sets the member "text". Bodies end at the first NUL: the 11 bytes of "[1]\0garbage" decode
// as [1], and the 6 bytes of "hel\0lo" as "hel". A charset parameter makes a successful JSON
// answer unsupported, yet a refusal's reason is still read from "text/plain; charset=utf-8". A
// redirect is not followed but fails like other refusals.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    ::testing::Values(
        AnswerCase{"Json", {200, "application/json", R"({"id":"j1","n":[1,2]})"}, kKept, S_OK,
                   json{{"id", "j1"}, {"n", {1, 2}}}, ""},
        AnswerCase{"JsonCreated", {201, "application/json", R"({"id":"j2"})"}, json(), S_OK, json{{"id", "j2"}}, ""},
        AnswerCase{"JsonUpToFirstNul", {200, "application/json", std::string("[1]\0garbage", 11)}, json(), S_OK,
                   json{1}, ""},
        AnswerCase{"JsonWithCharset", {200, "application/json; charset=utf-8", R"({"id":"j1"})"}, kKept, E_FAIL,
                   kKept, "warn : Response ignored: Content type (application/json; charset=utf-8) not supported."},
        AnswerCase{"InvalidJson", {200, "application/json", R"({"id": // no)"}, kKept, E_FAIL, kKept,
                   "error: Invalid json response: [json.exception.parse_error"},
        AnswerCase{"TextIntoNull", {200, "text/plain", "hello"}, json(), S_OK, json{{"text", "hello"}}, ""},
        AnswerCase{"TextKeepsOtherMembers", {200, "text/plain", std::string("hel\0lo", 6)}, kKept, S_OK,
                   json{{"keep", true}, {"text", "hel"}}, ""},
        AnswerCase{"EmptyBodyLeavesNull", {200, "application/json", ""}, json(), S_OK, json(), ""},
        // No content type at all: logged, then the empty body decides (12150: header not found).
        AnswerCase{"NoContentTypeEmptyBody", {204, "", ""}, kKept, S_OK, kKept,
                   "error: Could not get response header (12150)"},
        AnswerCase{"OtherContentType", {200, "text/html", "<p>"}, kKept, E_FAIL, kKept,
                   "warn : Response ignored: Content type (text/html) not supported."},
        AnswerCase{"ServerErrorInJson", {500, "application/json", R"({"error":"disk full"})"}, kKept, E_FAIL, kKept,
                   "error: Request failed (HTTP 500)"},
        AnswerCase{"NotFoundInText", {404, "text/plain", "no such job"}, kKept, E_FAIL, kKept,
                   "error: Request failed (HTTP 404)", "error: The server's reason: no such job"},
        // Only the first line, control characters escaped, cut after 300 characters.
        AnswerCase{"ReasonOfSeveralLines", {413, "text/plain; charset=utf-8", "too \x1b[31mlarge\r\nsecond line"}, kKept,
                   E_FAIL, kKept, "error: Request failed (HTTP 413)", "error: The server's reason: too \\x1B[31mlarge"},
        AnswerCase{"LongReason", {500, "text/plain", std::string(400, 'r')}, kKept, E_FAIL, kKept,
                   "error: Request failed (HTTP 500)", "error: The server's reason: " + std::string(300, 'r') + "..."},
        AnswerCase{"BadRequestEmpty", {400, "", ""}, json(), E_FAIL, json(), "error: Request failed (HTTP 400)"},
        AnswerCase{"Redirect", {302, "text/plain", "elsewhere"}, kKept, E_FAIL, kKept,
                   "error: Request failed (HTTP 302)", "error: The server's reason: elsewhere"}));

TEST(SendRequest, ABareIpv6AddressIsBracketedInTheUrl) {
  // Needs a machine with an IPv6 loopback address.
  TestHttpServer server("::1");
  server.Respond({200, "application/json", R"({"id": "1"})"});
  // Both spellings must lead to the same URL: brackets are added to the bare address and not
  // doubled on the other.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    lre::VELRdgBatchHttpClient client(host, static_cast<unsigned>(server.port()));
    json response;
    LogCapture log;
    EXPECT_EQ(client.SendRequest("GET", "/jobs", response, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(response, json({{"id", "1"}}));
    EXPECT_EQ(log.Only({"debug: Request"}),
              std::vector<std::string>{"debug: Request: GET, http://[::1]:" + std::to_string(server.port()) +
                                       "/jobs, data=0x0000000000000000, length=0 bytes, mime=''"});
  }
}

// Text is stored under the key "text". A null value can become an object for that, but an array
// cannot take a string key, so the JSON library throws. The exception passes through SendRequest
// to the caller, and the array keeps its content.
TEST(SendRequest, TextAnswerIntoAValueThatIsNoObjectRaisesTheTypeError) {
  TestHttpServer server;
  server.Respond({200, "text/plain", "hello"});
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = json::array({1});
  EXPECT_THROW(client.SendRequest("GET", "/x", response, nullptr, 0, nullptr), json::type_error);
  EXPECT_EQ(response, json::array({1}));
}

struct RefusedCase {
  const char* name;
  const char* method;
  const char* path;
  const char* data;
  size_t length;
  const char* mime;
  const char* logged;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Two layers refuse here. The client itself rejects a null method, an empty path and a length
// without data as missing parameters; an empty method or a mime with line breaks gets as far as
// the transport, which fails to open the request. Either way the server sees no request and the
// response value stays as it was.
TEST_P(Refused, SendNothing) {
  const RefusedCase& c = GetParam();
  TestHttpServer server;
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  json response = kKept;
  LogCapture log;
  EXPECT_EQ(client.SendRequest(c.method, c.path, response, c.data, c.length, c.mime), E_FAIL);
  EXPECT_EQ(response, kKept);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(log.Only({"error"}), std::vector<std::string>{c.logged});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefusedCase{"NullMethod", nullptr, "/jobs", nullptr, 0, nullptr, "error: Missing request parameter"},
        RefusedCase{"EmptyPath", "GET", "", nullptr, 0, nullptr, "error: Missing request parameter"},
        RefusedCase{"BodyLengthWithoutData", "POST", "/jobs", nullptr, 5, nullptr, "error: Missing request parameter"},
        RefusedCase{"EmptyMethod", "", "/jobs", nullptr, 0, nullptr, "error: Request failed (12004)"},
        RefusedCase{"HeaderLinesInMime", "POST", "/jobs", "{}", 2, "application/json\r\nX-Injected: 1",
                    "error: Request failed (12004)"}));

// A port on which nothing listens, as far as a test can tell: one that a server just left.
int FreePort() {
  // The port number is read before the probe is destroyed at the end of the function, which gives
  // the port up.
  TestHttpServer probe;
  return probe.port();
}

TEST(SendRequest, NothingListeningGivesUpAfterTenAttemptsAndTenPauses) {
  const int port = FreePort();
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port));
  json response = kKept;
  LogCapture log;
  // A monotonic clock, so a change of the system time cannot disturb the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendRequest("POST", "/jobs", response, "{}", 2, "application/json"), E_FAIL);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten pauses of 500 ms make at least 5 seconds, as the client also pauses after the last
  // attempt. There is no upper bound, since a loaded machine may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10 * 500));
  EXPECT_EQ(response, kKept);
  EXPECT_EQ(log.Only({"debug: Sending request..."}).size(), 10u);
  // 7 is the transport's "could not connect".
  EXPECT_EQ(log.Only({"error"}),
            (std::vector<std::string>{"error: Request timed out!", "error: Request failed (7)",
                                      "error: Could not reach http://127.0.0.1:" + std::to_string(port) +
                                          "/jobs: nothing accepts connections there (connection refused or unreachable)"}));
}

TEST(SendRequest, ReplayOverrideKeepsTryingUntilTheServerAnswers) {
  const int port = FreePort();
  ::setenv("ReplayPurify", "1", 1);
  // Held by pointer so that the test can destroy the client before it stops the server.
  auto client = std::make_unique<lre::VELRdgBatchHttpClient>("127.0.0.1", static_cast<unsigned>(port));
  json response;
  long result = E_FAIL;
  LogCapture log;
  // The call blocks until the server answers, so it runs on its own thread. That thread writes
  // result and response, which the test reads only after the join.
  std::thread sender([&] { result = client->SendRequest("GET", "/late", response, nullptr, 0, nullptr); });

  // The server arrives after the ten attempts of the normal limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  httplib::Server late;
  late.Get("/late", [](const httplib::Request&, httplib::Response& res) { res.set_content("late", "text/plain"); });
  // listen() blocks until stop() is called, so it needs a thread too.
  std::thread serving([&] { late.listen("127.0.0.1", port); });
  // Joined before the client is destroyed, because this thread is still using it.
  sender.join();
  client.reset();  // closes the kept-alive connection, which the server would wait for
  late.stop();
  serving.join();
  ::unsetenv("ReplayPurify");

  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(response, json({{"text", "late"}}));
  // With pauses of 500 ms, about 12 attempts fit into the 6 seconds before the server arrives, and
  // one more gets the answer. More than 11 is clearly past the normal limit of ten and leaves some
  // room for slow attempts.
  EXPECT_GT(log.Only({"debug: Sending request..."}).size(), 11u);
  // Under the override the failed attempts leave no error line, unlike the run above that gives
  // up.
  EXPECT_TRUE(log.Only({"error"}).empty());
}

}  // namespace
