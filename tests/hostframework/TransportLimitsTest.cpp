// The transport's limits against servers that never let a request end: an answer trickled for
// ever, an answer too large to hold, and proxy variables that would send the queue's requests
// elsewhere.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "HostFramework/VELHttpClient.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;
using rdgtest::RawResponse;

// Posts to servers that stall, overfill or stand in as a proxy, and checks the code SendData
// returns. Each test sets its limits on a fresh client, or in the environment before the client is
// made, then sends one request through this helper. Scripted raw servers control the timing and
// the exact bytes of the answer, while the recording server counts what reached the queue.
int Post(VELHttpClient& client, int port, const std::string& body, const char* host = "127.0.0.1") {
  const std::string url = std::string("http://") + host + ":" + std::to_string(port) + "/upload2";
  EXPECT_EQ(client.OpenRequest("POST", url.c_str(), VELHttpClient::kKeepConnection, 0), 0);
  return client.SendData(body.data(), body.size());
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(TransportLimits, AnAnswerTrickledAboveTheLowSpeedLimitEndsAtTheDeadline) {
  // 2 KB/s for ten seconds would pass the low-speed check for ever; the deadline ends it first.
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    if (!connection.ReadMessage(request)) return;
    connection.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n");
    // 200 bytes every 100 ms is 2000 bytes per second, above the limit of 1024 set below. The loop
    // sends at most 20000 of the 1000000 bytes announced, so the answer never completes, and it
    // stops early once a write fails because the client has gone.
    for (int i = 0; i < 100 && connection.Write(std::string(200, 'x')); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  VELHttpClient client(nullptr, 1, 1);
  client.SetLowSpeedLimit(1024, 60);
  // The body has 3 bytes, which at 65536 bytes per second add almost nothing to the base of 1
  // second.
  client.SetDeadline(1, 65536);
  EXPECT_EQ(Post(client, server.port(), "abc"), CURLE_OPERATION_TIMEDOUT);
}

TEST(TransportLimits, TheDeadlineGrowsWithTheBodySent) {
  // Deadline 1 s + 3000 bytes at 1000 bytes per second: an answer after 2 s still arrives.
  RawHttpServer server([](RawConnection& connection) {
    RawMessage request;
    if (!connection.ReadMessage(request)) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    connection.Write(RawResponse(200, "text/plain", "done"));
  });
  VELHttpClient client(nullptr, 1, 1);
  // The deadline becomes 1 + 3000 / 1000 = 4 seconds. Without the share for the body it would be 1
  // second and the answer after 2 seconds would be lost.
  client.SetDeadline(1, 1000);
  EXPECT_EQ(Post(client, server.port(), std::string(3000, 'b')), 0);
}

// An announced answer shows its size in Content-Length, a chunked one only as the data comes in,
// and both must end with the same code. The chunk header 1388 is hexadecimal for 5000. An answer
// of exactly 1000 bytes passes, so the limit itself is still allowed.
TEST(TransportLimits, AnAnswerBeyondTheLimitFailsWithItsOwnCode) {
  const std::string big(5000, 'a');
  struct Case {
    const char* name;
    std::string answer;
    int expected;
  } cases[] = {
      {"announced", RawResponse(200, "text/plain", big), VELHttpClient::kErrorAnswerTooLarge},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n",
       VELHttpClient::kErrorAnswerTooLarge},
      {"at the limit", RawResponse(200, "text/plain", std::string(1000, 'a')), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](RawConnection& connection) {
      RawMessage request;
      if (connection.ReadMessage(request)) connection.Write(c.answer);
    });
    VELHttpClient client(nullptr, 1, 1);
    client.SetAnswerLimit(1000);
    EXPECT_EQ(Post(client, server.port(), "abc"), c.expected);
  }

  // The limit of a new transport comes from the environment.
  RawHttpServer server([&](RawConnection& connection) {
    RawMessage request;
    if (connection.ReadMessage(request)) connection.Write(RawResponse(200, "text/plain", big));
  });
  // One byte less than the 5000 of the answer. The variable has to be set before the client is
  // constructed.
  const ScopedEnv limit("VELHttpMaxAnswerSize", "4999");
  VELHttpClient client(nullptr, 1, 1);
  EXPECT_EQ(Post(client, server.port(), "abc"), VELHttpClient::kErrorAnswerTooLarge);
}

// Both proxy variables point at a server that answers 502, so a request sent the wrong way would
// show in the status as well as in the counts.
TEST(TransportLimits, TheQueueOnThisMachineIsReachedDirectlyWhateverTheProxySays) {
  RawHttpServer proxy([](RawConnection& connection) {
    RawMessage request;
    if (connection.ReadMessage(request)) connection.Write(RawResponse(502, "text/plain", "proxy"));
  });
  rdgtest::TestHttpServer queue;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const ScopedEnv http("http_proxy", proxyUrl);
  const ScopedEnv all("ALL_PROXY", proxyUrl);
  // The address and the host name are tried separately, because a rule that exempts one from the
  // proxy need not cover the other.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    VELHttpClient client(nullptr, 1, 1);
    ASSERT_EQ(Post(client, queue.port(), "abc", host), 0);
    char* status = nullptr;
    size_t length = 0;
    ASSERT_EQ(client.QueryInfo(&status, &length, 0, VELHttpClient::kStatusCode, nullptr), 0);
    EXPECT_STREQ(status, "200");
    VELHttpClient::ReleaseBuffer(status);
  }
  EXPECT_EQ(queue.Requests().size(), 2u);
  // Counts connections, not requests, so even an attempt to reach the proxy would be noticed.
  EXPECT_EQ(proxy.accepted(), 0);
}

}  // namespace
