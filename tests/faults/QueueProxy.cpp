/*
 * Relays requests from each client connection over a server connection of its own, one request and
 * answer at a time, and breaks the exchange where the options say so. Serve does the relaying; the
 * counts and the flags held_, released_ and lost_ are shared by all connections and guarded by
 * mutex_, while changed_ signals a hold and its release. A test waits with WaitUntilHeld, does
 * something to the server, and then calls Release to let the client go on.
 */
#include "QueueProxy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace faulttest {

using rdgtest::RawConnection;
using rdgtest::RawMessage;

QueueProxy::QueueProxy(int upstream, Options options)
    : upstream_(upstream), options_(std::move(options)), server_([this](RawConnection& c) { Serve(c); }) {}

// Runs before server_ is destroyed, so a Serve still waiting in a hold wakes up and returns
// instead of blocking the shutdown.
QueueProxy::~QueueProxy() { Release(); }

bool QueueProxy::WaitUntilHeld(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // held_ is never cleared, so a call made after the hold began returns true at once.
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return held_; });
}

void QueueProxy::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set: a request held after this is reset without waiting.
  released_ = true;
  changed_.notify_all();
}

std::vector<std::string> QueueProxy::Targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

size_t QueueProxy::BodyBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bodyBytes_;
}

namespace {

bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal would read past the end of a
  // shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::vector<std::string> QueueProxy::HeaderOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> values;
  for (const auto& headers : headers_) {
    std::string value;
    for (const auto& header : headers) {
      if (SameName(header.first, name)) value = header.second;
    }
    // Requests without the header add an empty string, so that entry i belongs to entry i of
    // Targets(). If a header is repeated, its last value counts.
    values.push_back(value);
  }
  return values;
}

void QueueProxy::ClearCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.clear();
  headers_.clear();
  bodyBytes_ = 0;
}

bool QueueProxy::ShouldLose(const RawMessage& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole start line is searched, so the pattern can include the method and a closing space:
  // "POST /jobs " matches "POST /jobs HTTP/1.1" but not "POST /jobs/5 HTTP/1.1".
  if (options_.loseAnswerAt.empty() || lost_ || request.startLine.find(options_.loseAnswerAt) == std::string::npos) {
    return false;
  }
  lost_ = true;
  return true;
}

bool QueueProxy::ShouldHold(const RawMessage& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does not set held_ itself: Serve does so after sending the half body, so that WaitUntilHeld
  // returns only once that part has been written.
  return !options_.holdAt.empty() && !held_ && request.Target().find(options_.holdAt) != std::string::npos;
}

// The answer's head without the lines of `name` (any case).
std::string WithoutHeader(const RawMessage& answer, const std::string& name) {
  std::string head = answer.startLine + "\r\n";
  for (const auto& header : answer.headers) {
    if (header.first.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.first.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      continue;
    }
    head += header.first + ": " + header.second + "\r\n";
  }
  return head + "\r\n";
}

// The answer's head with `body` in place of its own: Content-Length says its size.
std::string WithBody(const RawMessage& answer, const std::string& body) {
  std::string head = answer.startLine + "\r\n";
  for (const auto& header : answer.headers) {
    // 14 is the length of "content-length"; checking it first keeps std::equal inside the literal.
    const bool length = header.first.size() == 14 &&
                        std::equal(header.first.begin(), header.first.end(), "content-length",
                                   [](char a, char b) { return std::tolower(a) == b; });
    head += header.first + ": " + (length ? std::to_string(body.size()) : header.second) + "\r\n";
  }
  return head + "\r\n";
}

// The server names the address and port it was reached on in the links it answers; this puts
// the relay's port `own` in their place. False, and the body as it was, for other answers.
bool RewriteLink(std::string& body, int upstream, int own) {
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
  // returns false.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.contains("file") || !answer["file"].is_array()) return false;
  std::string link;
  for (const auto& unit : answer["file"]) {
    if (!unit.is_number_unsigned() || unit.get<unsigned>() > 0x7E) return false;
    link += static_cast<char>(unit.get<unsigned>());
  }
  // The closing slash keeps port 80 from matching a link to port 8080.
  const std::string from = "http://127.0.0.1:" + std::to_string(upstream) + "/";
  if (link.rfind(from, 0) != 0) return false;
  link = "http://127.0.0.1:" + std::to_string(own) + "/" + link.substr(from.size());
  nlohmann::json units = nlohmann::json::array();
  for (const char c : link) units.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  answer["file"] = units;
  body = answer.dump();
  return true;
}

void QueueProxy::Serve(RawConnection& client) {
  // upstream_ is read once per client connection, so SetUpstream affects only connections opened
  // later, such as the one a client makes after a reset.
  auto server = RawConnection::Connect(upstream_);
  if (!server->connected()) return client.Reset();
  RawMessage request;
  while (client.ReadHead(request)) {
    if (ShouldHold(request)) {
      if (options_.holdHalfBody) {
        // The head still announces the full Content-Length, so the server goes on waiting: of a
        // 65536-byte body it gets 32768 bytes.
        client.ReadBody(request, request.contentLength / 2);
        server->Write(request.head + request.body);
      } else {
        server.reset();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return client.Reset();
    }
    if (!client.ReadBody(request, request.contentLength)) return client.Reset();
    // The head is forwarded as it was received, so a tamper must keep the body's size, as
    // ChangeFirstLiteral does.
    if (options_.tamper) options_.tamper(request, request.body);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before forwarding, so a request whose answer is lost is counted, and its repeat
      // is counted again.
      targets_.push_back(request.Target());
      headers_.push_back(request.headers);
      bodyBytes_ += request.body.size();
    }
    RawMessage answer;
    if (!server->Write(request.head + request.body) || !server->ReadMessage(answer)) return client.Reset();
    if (options_.ownLinks && RewriteLink(answer.body, upstream_, server_.port())) {
      answer.head = WithBody(answer, answer.body);
    }
    // Checked only after the server's answer was read, so the server has already acted on the
    // request when the client sees the reset.
    if (ShouldLose(request)) return client.Reset();
    const std::string head = options_.hideOffer ? WithoutHeader(answer, "VELQel-Extensions") : answer.head;
    if (!client.Write(head + answer.body)) return client.Reset();
  }
}

bool ChangeFirstLiteral(std::string& block) {
  if (block.empty()) return false;
  // The high four bits of an LZ4 token give the literal count, and 15 means that further bytes are
  // added until one is below 255. For the bytes F0 FF 0A that makes 15 + 255 + 10 = 280 literals,
  // the first of them at index 3.
  size_t literals = static_cast<unsigned char>(block[0]) >> 4;
  size_t at = 1;
  if (literals == 15) {
    unsigned char more = 255;
    while (more == 255 && at < block.size()) {
      more = static_cast<unsigned char>(block[at++]);
      literals += more;
    }
  }
  if (literals == 0 || at >= block.size()) return false;
  // XOR with a nonzero value always changes the byte, and the block's lengths stay untouched.
  block[at] = static_cast<char>(block[at] ^ 0x5A);
  return true;
}

}  // namespace faulttest
