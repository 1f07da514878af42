// The queue server served in this process for the fuzz targets of its handlers: its store in
// a scratch folder with small limits, its HTTP server on a free port of 127.0.0.1 on a thread,
// and one kept-alive client connection that sends well-framed requests and reads the answers.
// The server starts afresh every few thousand inputs, so that the jobs and files the inputs
// leave behind do not pile up.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "server/QueueServer.h"
#include "server/Store.h"
#include "rdgtest/RawHttpServer.h"

namespace rdgfuzz {

struct QueueAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

class QueueHarness {
 public:
  static constexpr int kInputsPerServer = 4000;
  static constexpr uint64_t kMaxFileSize = 1 << 20;
  static constexpr uint64_t kMaxChunkLength = 256 << 10;
  static constexpr uint64_t kMaxChunkCount = 64;

  QueueHarness() { Start(); }
  ~QueueHarness() { Shutdown(); }

  // Counts an input; every kInputsPerServer inputs the server starts afresh on empty folders.
  // Returns true when it did.
  bool NextInput() {
    if (++inputs_ < kInputsPerServer) return false;
    inputs_ = 0;
    Shutdown();
    Start();
    return true;
  }

  int port() const { return server_->port(); }

  // Sends one request and reads its answer. A kept-alive connection may have been closed by
  // the server meanwhile (it keeps idle connections for a few seconds and serves a hundred
  // requests on one): then the request goes once more on a new connection, where it must be
  // answered.
  QueueAnswer Exchange(const std::string& method, const std::string& target,
                       const std::string& headers, const std::string& body) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    rdgtest::RawMessage message;
    bool answered = false;
    std::string failure;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      const bool fresh = !connection_ || !connection_->connected() || attempt > 0;
      if (fresh) connection_ = rdgtest::RawConnection::Connect(server_->port());
      const bool written = connection_->Write(request);
      answered = written && connection_->ReadMessage(message);
      if (!answered) {
        failure = std::string(connection_->connected() ? "" : "no connection; ") + (written ? "read" : "write") +
                  " failed, errno " + std::to_string(connection_->lastError()) + ", " +
                  std::to_string(message.head.size()) + " bytes of head";
      }
      if (!answered && fresh) break;
    }
    if (!answered) {
      Broken("the queue server closed a new connection without an answer (" + failure + ") to " + method + " " +
             target);
    }
    if (connection_->buffered() != 0) Broken("more than one answer to " + method + " " + target);
    QueueAnswer answer;
    const size_t space = message.startLine.find(' ');
    answer.status = space == std::string::npos ? 0 : std::atoi(message.startLine.c_str() + space + 1);
    answer.contentType = message.Header("Content-Type");
    answer.body = message.body;
    if (message.Header("Connection") == "close") connection_.reset();
    return answer;
  }

 private:
  void Start() {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(ScratchFolder()) / "queue";
    std::error_code error;
    fs::remove_all(base, error);
    velqel::Limits limits;
    limits.maxFileSize = kMaxFileSize;
    limits.maxChunkLength = kMaxChunkLength;
    limits.maxChunkCount = kMaxChunkCount;
    // Small tables that give way at once, so that inputs reach the making of room.
    limits.maxUnfinishedUploads = 32;
    limits.maxClientUploads = 16;
    limits.idleUploadTime = std::chrono::seconds(0);
    store_ = std::make_unique<velqel::Store>((base / "cache").string(), (base / "out").string(), limits);
    std::string why;
    if (!store_->Open(why)) Broken("the store does not open: " + why);
    server_ = std::make_unique<velqel::QueueServer>(*store_, /*verbosity=*/0);
    if (!server_->Bind("127.0.0.1", 0, why)) Broken("the server does not bind: " + why);
    thread_ = std::thread([this] { server_->Run(); });
    while (!server_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Shutdown() {
    connection_.reset();
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    if (store_) store_->Close();
    server_.reset();
    store_.reset();
  }

  std::unique_ptr<velqel::Store> store_;
  std::unique_ptr<velqel::QueueServer> server_;
  std::thread thread_;
  std::unique_ptr<rdgtest::RawConnection> connection_;
  int inputs_ = 0;
};

// A text made safe for a request line: no blank, CR, LF or NUL, which would end the target.
inline std::string TargetText(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == '\t') c = '+';
  }
  return safe;
}

// A refusal is a real HTTP error with a one-line text reason.
inline void CheckRefusal(const QueueAnswer& answer, const std::string& what) {
  if (answer.contentType.rfind("text/plain", 0) != 0) Broken(what + ": a refusal that is not text/plain");
  if (answer.body.empty() || answer.body.back() != '\n' || answer.body.find('\n') != answer.body.size() - 1) {
    Broken(what + ": a refusal whose reason is not one line: " + answer.body);
  }
}

}  // namespace rdgfuzz
