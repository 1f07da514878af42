// A scriptable HTTP server on 127.0.0.1 for tests: it records every request it receives and
// answers with what the test scripted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace rdgtest {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with its query, as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remotePort = -1;  // tells connections apart

  // The value of a header (case-insensitive name), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Listens on an unused port of `address` (an IPv4 or IPv6 literal) and serves on a thread of
  // its own until destroyed.
  explicit TestHttpServer(const std::string& address = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // Every request is answered with this response (200 and an empty body by default).
  void Respond(ScriptedResponse response);
  // Every request is answered by the handler.
  void SetHandler(Handler handler);
  std::vector<RecordedRequest> Requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace rdgtest
