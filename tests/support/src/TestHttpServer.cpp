/*
 * Runs a cpp-httplib server on its own thread, records each request it serves and answers with
 * what the current handler returns. One mutex guards the handler and the recorded list, which the
 * test's thread and the server's threads share. A test can replace the answer at any time and read
 * back a copy of the requests.
 */
#include "rdgtest/TestHttpServer.h"

#include <strings.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace rdgtest {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() && ::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return std::string();
}

// Tells a header sent with an empty value from one not sent, which Header cannot.
bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() && ::strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

TestHttpServer::TestHttpServer(const std::string& address) : server_(new httplib::Server()) {
  handler_ = [](const RecordedRequest&) { return ScriptedResponse{}; };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    for (const auto& h : req.headers) {
      // cpp-httplib adds the socket's addresses as pseudo headers; they were not on the wire.
      if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(h.first, h.second);
    }
    recorded.body = req.body;
    recorded.remotePort = req.remote_port;
    // The handler is copied under the lock and called outside it, so it may block or call Requests
    // and SetHandler without deadlock. The request is recorded first and is visible while the
    // handler still runs.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
      handler = handler_;
    }
    const ScriptedResponse scripted = handler(recorded);
    res.status = scripted.status;
    if (!scripted.contentType.empty()) {
      res.set_content(scripted.body, scripted.contentType.c_str());
    } else {
      res.body = scripted.body;
    }
  };
  const std::string any = R"(.*)";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Delete(any, serve);
  server_->Patch(any, serve);
  port_ = server_->bind_to_any_port(address);
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  // The constructor returns only once the server reports that it runs, so a test can connect at
  // once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() {
  // Makes listen_after_bind return; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpServer::Respond(ScriptedResponse response) {
  SetHandler([response](const RecordedRequest&) { return response; });
}

void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace rdgtest
