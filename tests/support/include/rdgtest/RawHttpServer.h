// A loopback TCP server for fault tests. Every accepted connection is handed, on a thread of
// its own, to a handler that the test writes against raw bytes, so that it can do what a
// well-behaved HTTP server never does: reset the connection at once, drop it in the middle of a
// body, answer with any bytes at all, or stall and send nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rdgtest {

// One HTTP message as read from a connection: a request or a response.
struct RawMessage {
  std::string startLine;  // "POST /jobs HTTP/1.1" or "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;  // the start line and header lines as received, with the blank line
  size_t contentLength = 0;  // from Content-Length, 0 without one
  std::string body;          // what was read of the body so far

  // Request line parts; empty for a response.
  std::string Method() const;
  std::string Target() const;
  // The header's value (case-insensitive name), or "" when absent.
  std::string Header(const std::string& name) const;
};

class RawConnection {
 public:
  // Takes over a connected socket. `stopping` (may be null) ends Stall() early; `registry` (may
  // be null) is the list of open sockets of the server that accepted it.
  RawConnection(int socket, int index, const std::atomic<bool>* stopping, std::vector<int>* registry = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // A connection to 127.0.0.1:port; false from connected() when nothing listens, with the
  // reason in lastError(). A connect() interrupted by a signal is waited for, not given up.
  static std::unique_ptr<RawConnection> Connect(int port);

  bool connected() const { return socket_ >= 0; }
  // 0 for the first connection the server accepted, 1 for the next, ...
  int index() const { return index_; }

  // Reads the start line and headers. False when the peer closed or reset first.
  bool ReadHead(RawMessage& message);
  // Reads up to `count` more bytes of the body into message.body (fewer when the body ends).
  bool ReadBody(RawMessage& message, size_t count);
  // ReadHead, then the whole body by its Content-Length.
  bool ReadMessage(RawMessage& message);
  bool Write(const std::string& bytes);
  // Bytes already received beyond the messages read so far.
  size_t buffered() const { return pending_.size(); }
  // The errno of the last read or write that failed, 0 when the peer had closed.
  int lastError() const { return lastError_; }

  // Ends the connection with a reset (RST) rather than an orderly close.
  void Reset();
  // Ends the connection with an orderly close (FIN).
  void Close();
  // Sends nothing more and returns once the peer gives up (closes or resets the connection)
  // or the server stops. Bytes the peer sends meanwhile are read and dropped, or, when `read` is
  // false, left unread, so that a peer's upload fills the socket buffers and stands still.
  void Stall(bool read = true);

 private:
  int socket_;
  int index_;
  const std::atomic<bool>* stopping_;
  std::vector<int>* registry_;
  int lastError_ = 0;
  std::string pending_;  // bytes read past the end of the current message's head or body
};

// A whole HTTP/1.1 response with a Content-Length (and no Content-Type when contentType is
// empty).
std::string RawResponse(int status, const std::string& contentType, const std::string& body,
                        const std::vector<std::string>& extraHeaders = {});

class RawHttpServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  // Binds an unused port of 127.0.0.1. When `listening` is false the port is bound but not
  // listened on, so that connections to it are refused until Listen() is called.
  explicit RawHttpServer(Handler handler, bool listening = true);
  // Stops accepting, wakes every stalled connection, and joins the connection threads.
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  void Listen();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Blocks until `count` connection handlers have returned, or `timeoutMs` passed.
  bool WaitForFinished(int count, int timeoutMs) const;

 private:
  void AcceptLoop();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int finished_ = 0;
  std::vector<int> sockets_;  // open connection sockets, to wake them when stopping
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace rdgtest
