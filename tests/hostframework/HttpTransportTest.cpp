// The HTTP transport against a real loopback server that records what it received.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "HostFramework/VELHttpClient.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using rdgtest::RecordedRequest;
using rdgtest::ScriptedResponse;
using rdgtest::TestHttpServer;

// Drives one HTTP client through open, add headers, send and read back, and compares both ends:
// what the loopback server recorded and what the client's queries return. The helpers turn the
// client's buffer-and-length results into strings and give each buffer back through ReleaseBuffer,
// so the tests handle plain values. Most cases rely on the call order: OpenRequest comes before
// AddHeaders and SendData, and the answer can be read only after SendData. Tests that need exact
// header bytes on the wire use a raw server in place of the recording one.
std::string Url(const TestHttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Reads one item of the last answer as a string. A failed query and an empty value both come back
// as an empty string, so a caller that must tell them apart passes `code`.
std::string Info(VELHttpClient& client, unsigned long level, int* code = nullptr) {
  char* text = nullptr;
  size_t length = 0;
  const int rc = client.QueryInfo(&text, &length, 0, level, nullptr);
  if (code) *code = rc;
  std::string value = text ? std::string(text, length) : std::string();
  // The buffer is released after the copy is made, and also when the query failed and `text` is
  // still null.
  VELHttpClient::ReleaseBuffer(text);
  return value;
}

// Takes the whole answer body. A null buffer becomes "<null>", which keeps it distinct from an
// empty body: the 201 case below expects an empty string and would fail on a null buffer.
std::string Body(VELHttpClient& client) {
  char* body = nullptr;
  size_t length = 0;
  EXPECT_EQ(client.ReadResponse(&length, &body), 0);
  std::string value = body ? std::string(body, length) : std::string("<null>");
  if (body) {
    // The terminator lies one past `length` and is not counted in it, so callers may also use the
    // body as a C string.
    EXPECT_EQ(body[length], '\0');
  }
  VELHttpClient::ReleaseBuffer(body);
  return value;
}

// Lower-cases the names because HTTP header names ignore case. The result is a set, so a header
// sent twice shows up once and repeats are not detected here.
std::set<std::string> HeaderNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& h : request.headers) {
    std::string lower = h.first;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

// Compares the full set of names, so a header the transport adds by itself, such as Accept,
// User-Agent or Expect, fails the test just as a missing one does.
TEST(VELHttpClient, SendsExactlyTheHeadersAskedForAndNoOthers) {
  TestHttpServer server;
  VELHttpClient client(nullptr, 1, 1);
  const std::string small = "abc";
  const std::string large(3 << 20, 'x');  // large enough that a transport would ask to continue
  struct Case {
    const char* method;
    const std::string* body;
    const char* extra;  // a content-type line, or null
    std::set<std::string> expected;
  } cases[] = {
      {"POST", &small, nullptr, {"host", "content-length", "cache-control"}},
      {"POST", &large, nullptr, {"host", "content-length", "cache-control"}},
      {"POST", &small, "Content-Type: application/json\r\n", {"host", "content-length", "cache-control", "content-type"}},
      {"GET", nullptr, nullptr, {"host", "cache-control"}},
  };
  // One client serves all cases in turn, so the order matters: the GET follows the POST with a
  // Content-Type and would show a header left over from the earlier request.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body ? c.body->size() : 0) + (c.extra ? " typed" : ""));
    ASSERT_EQ(client.OpenRequest(c.method, Url(server, "/jobs").c_str(), VELHttpClient::kKeepConnection, 0), 0);
    ASSERT_EQ(client.AddHeaders("Cache-control: no-cache\r\n", VELHttpClient::kCoalesceWithComma), 0);
    if (c.extra) {
      ASSERT_EQ(client.AddHeaders(c.extra, VELHttpClient::kCoalesceWithComma), 0);
    }
    // A case without a body sends a null pointer with size 0, and its expected set then has no
    // content-length.
    ASSERT_EQ(client.SendData(c.body ? c.body->data() : nullptr, c.body ? c.body->size() : 0), 0);
    const RecordedRequest request = server.Requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, "/jobs");
    EXPECT_EQ(HeaderNames(request), c.expected);
    EXPECT_EQ(request.Header("Cache-control"), "no-cache");
    if (c.extra) {
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
    }
    EXPECT_EQ(request.body, c.body ? *c.body : std::string());
  }
}

// The first call passes two header lines in one string, the second repeats X-Tag with the coalesce
// flag. The server must see one value, "one, two", in the order of the calls.
TEST(VELHttpClient, CoalescesARepeatedHeaderWithAComma) {
  TestHttpServer server;
  VELHttpClient client(nullptr, 1, 1);
  ASSERT_EQ(client.OpenRequest("POST", Url(server, "/x").c_str(), 0, 0), 0);
  ASSERT_EQ(client.AddHeaders("X-Tag: one\r\nX-Other: 1\r\n", 0), 0);
  ASSERT_EQ(client.AddHeaders("X-Tag: two\r\n", VELHttpClient::kCoalesceWithComma), 0);
  ASSERT_EQ(client.SendData("", 0), 0);
  EXPECT_EQ(server.Requests().back().Header("X-Tag"), "one, two");
  // A line without a colon is refused by AddHeaders itself with the invalid-argument code.
  EXPECT_EQ(client.AddHeaders("no colon\r\n", 0), VELHttpClient::kErrorInvalidArgument);
}

TEST(VELHttpClient, ReadsBackContentTypeStatusAndBody) {
  TestHttpServer server;
  VELHttpClient client(nullptr, 1, 1);
  struct Case {
    ScriptedResponse response;
    std::string status;
  } cases[] = {
      {{200, "application/json", R"({"id":"1"})"}, "200"},
      {{404, "text/plain", "no such job"}, "404"},
      {{503, "application/json; charset=utf-8", "{}"}, "503"},
      {{201, "", ""}, "201"},
  };
  // The scripted answer is set before each send. The client is reused, so status, type and body
  // must each belong to the latest request, not to the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.Respond(c.response);
    ASSERT_EQ(client.OpenRequest("POST", Url(server, "/jobs").c_str(), 0, 0), 0);
    ASSERT_EQ(client.SendData("{}", 2), 0);  // any status is a transport success
    int code = -1;
    const std::string type = Info(client, VELHttpClient::kContentType, &code);
    // An empty content type in the script stands for an answer without that header, which has to
    // be reported as not found and not as an empty value.
    if (c.response.contentType.empty()) {
      EXPECT_EQ(code, VELHttpClient::kErrorHeaderNotFound);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(type, c.response.contentType);  // as sent, parameters included
    }
    EXPECT_EQ(Info(client, VELHttpClient::kStatusCode), c.status);
    EXPECT_EQ(Body(client), c.response.body);
  }
}

// The value QueryHeader gives for `name`, or "<code N>" when it fails.
std::string Header(VELHttpClient& client, const char* name) {
  char* text = nullptr;
  size_t length = 0;
  const int code = client.QueryHeader(name, &text, &length);
  // The string is built from `text` only on success. The failure form lets a test compare a value
  // or an error code with one EXPECT_EQ.
  std::string value = code == 0 ? std::string(text, length) : "<code " + std::to_string(code) + ">";
  if (code != 0) {
    EXPECT_EQ(text, nullptr);
  }
  VELHttpClient::ReleaseBuffer(text);
  return value;
}

// Covers name matching without regard to case, trimming of blanks around the value, joining of
// repeated lines with a comma and a space, and the difference between an empty header and an
// absent one. A longer name that merely ends in the wanted one must not match.
TEST(VELHttpClient, ReadsANamedHeaderOfTheFinalAnswerOnly) {
  const std::string notFound = "<code " + std::to_string(VELHttpClient::kErrorHeaderNotFound) + ">";
  struct Case {
    const char* name;
    std::string answerHead;  // the status line and header lines, each with CR LF
    std::string value;       // of "VELQel-Extensions"
  } cases[] = {
      {"OneLine", "HTTP/1.1 200 OK\r\nvelqel-extensions:  upload-hash \t\r\n", "upload-hash"},
      {"TwoLinesJoined", "HTTP/1.1 404 Not Found\r\nVELQel-Extensions: a\r\nX: y\r\nVELQel-Extensions: b, c\r\n",
       "a, b, c"},
      {"Empty", "HTTP/1.1 200 OK\r\nVELQel-Extensions:\r\n", ""},
      {"Absent", "HTTP/1.1 200 OK\r\nX-VELQel-Extensions: upload-hash\r\n", notFound},
      {"OnlyOnAnInterimAnswer", "HTTP/1.1 100 Continue\r\nVELQel-Extensions: upload-hash\r\n\r\nHTTP/1.1 200 OK\r\n",
       notFound},
      // Beyond the bound of what the transport keeps of one answer's headers.
      {"AfterTooManyHeaders",
       "HTTP/1.1 200 OK\r\n" + [] {
         std::string pad;
         // Each line is 7 + 60 + 2 = 69 bytes, so the padding is 138000 bytes in front of the
         // header that is looked up.
         for (int i = 0; i < 2000; ++i) pad += "X-Pad: " + std::string(60, 'p') + "\r\n";
         return pad;
       }() + "VELQel-Extensions: upload-hash\r\n",
       notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rdgtest::RawHttpServer server([&c](rdgtest::RawConnection& connection) {
      rdgtest::RawMessage request;
      // The head in each case ends with CR LF, so Content-Length can be appended directly. In the
      // interim case it therefore lands in the final 200 answer, after the 100 block.
      if (connection.ReadMessage(request)) connection.Write(c.answerHead + "Content-Length: 2\r\n\r\nok");
    });
    VELHttpClient client(nullptr, 1, 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload2";
    ASSERT_EQ(client.OpenRequest("POST", url.c_str(), 0, 0), 0);
    // Before SendData there is no answer yet, which has its own code, different from a header that
    // the answer lacks.
    EXPECT_EQ(Header(client, "VELQel-Extensions"), "<code " + std::to_string(VELHttpClient::kErrorNoRequest) + ">");
    ASSERT_EQ(client.SendData("x", 1), 0);
    EXPECT_EQ(Header(client, "VELQel-Extensions"), c.value);
    // The body arrives in every case, including the one with too many headers: passing the header
    // bound drops headers but does not fail the request.
    EXPECT_EQ(Body(client), "ok");
    // The next request forgets the answer's headers.
    ASSERT_EQ(client.OpenRequest("POST", url.c_str(), 0, 0), 0);
    EXPECT_EQ(Header(client, "VELQel-Extensions"), "<code " + std::to_string(VELHttpClient::kErrorNoRequest) + ">");
  }
}

// Alternates POST and GET, so reuse must also survive a change of method and of having a body.
TEST(VELHttpClient, ReusesOneConnectionAcrossRequests) {
  TestHttpServer server;
  VELHttpClient client(nullptr, 1, 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client.OpenRequest(i % 2 ? "GET" : "POST", Url(server, "/jobs").c_str(), VELHttpClient::kKeepConnection, 0), 0);
    ASSERT_EQ(client.SendData(i % 2 ? nullptr : "x", i % 2 ? 0 : 1), 0);
  }
  std::set<int> ports;
  // The client's port names its connection: a second connection open beside the first would have
  // another port, so five requests from one port mean one connection.
  for (const auto& r : server.Requests()) ports.insert(r.remotePort);
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(VELHttpClient, FailsWithANonzeroCodeWhenNothingListens) {
  // A port that was free a moment ago and has no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still zero, so the system picks a free one. getsockname then reads it
  // back before the socket is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);

  VELHttpClient client(nullptr, 1, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jobs";
  ASSERT_EQ(client.OpenRequest("POST", url.c_str(), 0, 0), 0);
  EXPECT_NE(client.SendData("x", 1), 0);
  char* text = nullptr;
  size_t n = 0;
  // After a failed send there is no answer to query, and the output pointer must stay null so that
  // nothing is left to release.
  EXPECT_NE(client.QueryInfo(&text, &n, 0, VELHttpClient::kContentType, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_NE(client.ReadResponse(&n, &text), 0);
}

// No request is ever opened here, since the only OpenRequest call has a null method and must fail.
// Adding headers, sending and reading each have to report an error in that state.
TEST(VELHttpClient, OperationsOutOfOrderFail) {
  VELHttpClient client(nullptr, 1, 1);
  EXPECT_NE(client.AddHeaders("A: b\r\n", 0), 0);
  EXPECT_NE(client.SendData("x", 1), 0);
  EXPECT_NE(client.OpenRequest(nullptr, "http://127.0.0.1:1/", 0, 0), 0);
  size_t n = 0;
  char* body = nullptr;
  EXPECT_NE(client.ReadResponse(&n, &body), 0);
}

}  // namespace
